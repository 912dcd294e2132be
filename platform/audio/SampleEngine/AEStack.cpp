// Reading a stack text: the header, layer rows with their envelopes, part gains and the slot
// table; then every slot's name becomes up to nine sources, with loops and jumps.
#include "AEStack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "StringUtils.h"
#include "VqException.h"
#include "VqTable.h"

namespace {

// Atomic, so the switch can be set and read from different threads without a lock.
std::atomic<bool> gNoSampleAlertEnabled{true};

// Codes of parts 0 to 2, in part order; resolveJumps and partCode both index this table.
const char* const kNamedPartCodes[3] = {"CL", "OH", "RM"};

locale_t cLocale() {
    // Created once on first use and kept for the life of the process. Numbers then parse with a
    // decimal point whatever locale the user has set.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// The number at the start of the text as "%lf" reads it (C locale); false when none.
bool scanLeadingDouble(const char* text, double& value) {
    char* end = nullptr;
    const double v = strtod_l(text, &end, cLocale());
    if (end == text)
        return false;
    // Written only on success, so a caller's default survives a text without a number.
    value = v;
    return true;
}

// An int as "%d" reads it after the text position (leading white space, sign, digits); values
// beyond the int range are clamped. False when there are no digits.
bool scanInt(const char* text, int& value) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text)
        return false;
    // long can be wider than int, so the value is limited before the cast.
    value = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
    return true;
}

const char* skipSpace(const char* text) {
    // isspace is undefined for negative char values, hence the cast.
    while (*text && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

// "Version %d".
bool scanVersion(const std::string& cell, int& version) {
    if (cell.compare(0, 7, "Version") != 0)
        return false;
    return scanInt(cell.c_str() + 7, version);
}

// " --- Layer %d ---": the number of a layer marker.
bool scanLayerMarker(const std::string& cell, int& number) {
    // White space is optional around the dashes and the word, and whatever follows the number is
    // not checked.
    const char* p = skipSpace(cell.c_str());
    if (std::strncmp(p, "---", 3) != 0)
        return false;
    p = skipSpace(p + 3);
    if (std::strncmp(p, "Layer", 5) != 0)
        return false;
    return scanInt(p + 5, number);
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

int16_t clampToInt16(double v) {
    // Written as a negated comparison so that NaN also ends here instead of reaching the cast,
    // which would be undefined for it. Values in range lose their fraction.
    if (!(v > -32768.0))
        return -32768;
    if (v > 32767.0)
        return 32767;
    return static_cast<int16_t>(v);
}

// What the text says about one layer, collected while reading. The slot numbers become sources
// only after all jumps are resolved, because a jump may lead to a slot that appears later in the
// text.
struct sLayerInfo {
    float range = 0.0f;
    int32_t envelopeCount = 0;
    std::array<sAEEnvelopePoint, kAEStackMaxEnvelopePoints> envelope{};
    float peakLevelDb = kAEStackNoPeakDb;
    bool hasMarker = false;
    std::vector<int32_t> slotNumbers;
};

}  // namespace

void setAEStackNoSampleAlertEnabled(bool enabled) { gNoSampleAlertEnabled.store(enabled); }
bool isAEStackNoSampleAlertEnabled() { return gNoSampleAlertEnabled.load(); }

scAEStack::scAEStack(std::string name) : fName(std::move(name)) {}

scAEStack::~scAEStack() = default;

// Index of the two-character part code, chosen by the separators in the name: 11 with an
// underscore at index 13, otherwise 17 with a hyphen at index 2, otherwise 24. Returns -1 when the
// name ends before both characters; a name of 25 characters without those separators fails, one of
// 26 passes.
int scAEStack::partCodePosition(const std::string& name) {
    int position;
    if (name.size() > 13 && name[13] == '_')
        position = 11;
    else if (name.size() > 2 && name[2] == '-')
        position = 17;
    else
        position = 24;
    return position + 2 <= static_cast<int>(name.size()) ? position : -1;
}

// Parses in file order: version, pitch lines, layer count, layer rows, part gains, slot table. It
// then resolves the slots and fills fLayers last. Bad input throws, possibly after fPartGains and
// fSlotParts have been filled, so a stack whose read threw must be dropped. fSlotParts is appended
// to, which is why read belongs on a new object.
void scAEStack::read(const std::string& text, int32_t format, float maximumPitch,
                     int32_t keyOffset, iAESampleManager& manager) {
    const std::string prefix = "Invalid stack file (" + fName;
    auto fail = [&](const std::string& detail) {
        VEMORA_THROW(xVqFormatException((prefix + detail).c_str()));
    };
    if (format != 1)
        VEMORA_THROW(xVqFormatException("Invalid stack file"));

    cVqTable table;
    table.parse(text);

    // A first cell that does not begin with "Version" and a number means version 1, whose table
    // starts at row 0.
    int version = 1;
    {
        const std::string cell = table.getString(0, 0, std::string());
        int scanned = 0;
        if (scanVersion(cell, scanned))
            version = scanned;
    }
    // Versions below 1 are as unknown as those above 6.
    if (version > 6 || version < 1)
        fail(", unknown version " + intToString(version) + ")");

    // row ends on the heading above the layer count: row 0 in version 1, row 2 in version 2 and
    // row 4 in version 3. From version 4 on, row 4 is where the search below begins.
    int row = version == 1 ? 0 : 2;
    if (version >= 3)
        row += 2;

    double pitch = 1.0;
    double key2Pitch = 1.0;
    double key2Gain = 0.0;
    if (version >= 4) {
        // Reads the optional adjustment lines up to the "Layers" heading. An empty cell also ends
        // the search, but there row has already moved past it, so in both cases the count is
        // expected at row + 1. Unknown lines are skipped, and a line without a number keeps its
        // default.
        for (;;) {
            const std::string s = table.getString(row, 0, std::string());
            if (startsWith(s, "Layers"))
                break;
            ++row;
            if (s.empty())
                break;
            if (startsWith(s, "Pitch "))
                scanLeadingDouble(s.c_str() + 6, pitch);
            else if (startsWith(s, "Key2Pitch "))
                scanLeadingDouble(s.c_str() + 10, key2Pitch);
            else if (startsWith(s, "Key2Gain "))
                scanLeadingDouble(s.c_str() + 9, key2Gain);
        }
    }
    if (keyOffset != 0 && key2Pitch != 0.0)
        pitch *= std::pow(2.0, key2Pitch * keyOffset / 12.0);
    // The negated comparisons refuse NaN as well as values out of range.
    if (!(pitch > 0.0) || !(pitch < maximumPitch))
        fail(", invalid pitch adjustment " + floatToString(pitch) + ")");

    const int n = table.getRequiredInt(row + 1, 0, prefix + ", invalid / missing layer count column)");
    const int range = table.getRequiredInt(row + 1, 1, prefix + ", invalid / missing dynamic range column)");
    if (n < 1)
        fail(", no layers defined)");

    // Layer records are kept only for rows that exist (version 2 on) or for at most the layer
    // markers there can be, so a huge count costs nothing before it fails.
    std::vector<sLayerInfo> layers;
    int r;
    if (version < 2) {
        layers.resize(static_cast<size_t>(std::min(n, kMaxLayerNumber)));
        // Version 1 has no range per layer, so the total is divided evenly: 60 over 4 layers gives
        // 15 each.
        for (sLayerInfo& layer : layers)
            layer.range = static_cast<float>(range) / static_cast<float>(n);
        r = row + 2;
    } else {
        r = row + 4;
        // The rows must run from layer n down to layer 1 without gaps, and r is left on the row
        // after the last one.
        for (int m = n; m >= 1; --m, ++r) {
            const int number = table.getRequiredInt(r, 0, prefix + ", invalid / missing layer number column)");
            if (number != m)
                fail(", invalid layer " + intToString(number) + ")");
            sLayerInfo info;
            const double vdr = table.getRequiredDouble(r, 1, prefix + ", invalid / missing VDR column)");
            if (!std::isfinite(vdr))
                VEMORA_THROW(xVqFormatException((prefix + ", invalid / missing VDR column)" +
                                                 cVqTable::CalcRowColumnString(r, 1)).c_str()));
            info.range = static_cast<float>(vdr);
            if (version >= 6) {
                const int points = table.getInt(r, 2, 0);
                int16_t peak = 0;
                for (int k = 0; k < points; ++k) {
                    // Each point takes three columns starting at column 3, so point 0 is in
                    // columns 3 to 5 and point 1 in columns 6 to 8. Points that are not kept are
                    // still checked.
                    const int column = 3 * k + 3;
                    const double time = table.getRequiredDouble(r, column, prefix + ", missing AmpEnv time)");
                    if (!std::isfinite(time))
                        VEMORA_THROW(xVqFormatException((prefix + ", missing AmpEnv time)" +
                                                         cVqTable::CalcRowColumnString(r, column)).c_str()));
                    const int value = table.getRequiredInt(r, column + 1, prefix + ", Missing AmpEnv value)");
                    const double curve = table.getRequiredDouble(r, column + 2, prefix + ", missing AmpEnv curve)");
                    if (!std::isfinite(curve))
                        VEMORA_THROW(xVqFormatException((prefix + ", missing AmpEnv curve)" +
                                                         cVqTable::CalcRowColumnString(r, column + 2)).c_str()));
                    // The first 11 points and the last one are kept.
                    int slot;
                    if (k < kAEStackMaxEnvelopePoints - 1)
                        slot = k;
                    else if (k == points - 1)
                        slot = kAEStackMaxEnvelopePoints - 1;
                    else
                        continue;
                    sAEEnvelopePoint& point = info.envelope[static_cast<size_t>(slot)];
                    point.time = static_cast<float>(time);
                    point.value = clampToInt16(value);
                    // Stored in thousandths: a curve of 0.25 becomes 250.
                    point.curve = clampToInt16(curve * 1000.0 + 0.5);
                    // With 20 points, indexes 0 to 10 fill slots 0 to 10 and index 19 fills slot
                    // 11, for a count of 12.
                    info.envelopeCount = slot + 1;
                    if (point.value > peak)
                        peak = point.value;
                }
                // Values count in tenths of a decibel, so a peak of 120 gives 12 dB above the
                // offset. The peak starts at 0, so negative values do not lower it, and a layer
                // without points keeps kAEStackNoPeakDb.
                if (info.envelopeCount > 0)
                    info.peakLevelDb = 0.1f * peak + kAEStackEnvelopeDbOffset;
            }
            layers.push_back(info);
        }
        // Stored softest first.
        std::reverse(layers.begin(), layers.end());
        if (layers.size() > static_cast<size_t>(kMaxLayerNumber))
            layers.resize(static_cast<size_t>(kMaxLayerNumber));
    }

    const int gainRow = r + 2;
    fPartGains.assign(kAEStackPartCount, 1.0f);
    for (int k = 0; k < kAEStackPartCount; ++k) {
        double db = table.getDouble(gainRow, k, 0.0);
        if (!std::isfinite(db))
            db = 0.0;
        // Decibels become a linear factor: 0 dB gives 1.0 and -20 dB gives 0.1. A missing column
        // counts as 0 dB, and the key offset shifts all parts by the same amount.
        fPartGains[static_cast<size_t>(k)] =
            static_cast<float>(std::pow(10.0, (key2Gain * keyOffset + db) / 20.0));
    }

    std::vector<sStackSlot> slots;
    const int layerLimit = std::min(n, kMaxLayerNumber);
    // Points into layers, which must not be resized from here on.
    sLayerInfo* current = nullptr;
    // Starts at the gain row itself; that row and any headings are passed over because current is
    // null until the first layer marker.
    for (int rowIndex = gainRow; rowIndex < table.getRowCount(); ++rowIndex) {
        if (table.getColumnCount(rowIndex) == 0)
            continue;
        const std::string cell0 = table.getString(rowIndex, 0, std::string());
        int layerNumber = 0;
        if (scanLayerMarker(cell0, layerNumber)) {
            if (layerNumber < 1 || layerNumber > kMaxLayerNumber || layerNumber > layerLimit)
                fail(", invalid layer " + intToString(layerNumber) + ")");
            sLayerInfo& layer = layers[static_cast<size_t>(layerNumber - 1)];
            if (layer.hasMarker)
                fail(", duplicate layer " + intToString(layerNumber) + ")");
            layer.hasMarker = true;
            current = &layer;
            continue;
        }
        if (!current)
            continue;
        const int slot = table.getRequiredInt(rowIndex, 0, prefix + ", invalid / missing slot column)");
        if (slot < 0 || slot > kMaxSlotNumber)
            fail(", invalid slot " + intToString(slot) + ")");
        // Slot numbers may come in any order and leave gaps. The vector grows before the reference
        // below is taken, and gaps stay undefined.
        if (slots.size() < static_cast<size_t>(slot) + 1)
            slots.resize(static_cast<size_t>(slot) + 1);
        sStackSlot& entry = slots[static_cast<size_t>(slot)];
        if (entry.defined)
            fail(", duplicate slot " + intToString(slot) + ")");
        // f is the frame to leave at, g the slot to continue in and e the frame to enter there.
        // Either all three are given or none.
        const int f = table.getInt(rowIndex, 1, -1);
        const int g = table.getInt(rowIndex, 2, -1);
        const int e = table.getInt(rowIndex, 3, -1);
        const bool allSet = f >= 0 && g >= 0 && e >= 0;
        const bool noneSet = f < 0 && g < 0 && e < 0;
        if (!allSet && !noneSet)
            fail(", slot " + intToString(slot) + " has invalid jump definition)");
        // A jump into the slot itself is a loop from e to f: slot 5 with 48000, 5, 12000 loops
        // from 12000 to 48000. With f = 0 it stays a jump, which resolveJumps refuses as a cycle.
        if (allSet && g == slot && f >= 1) {
            if (e < 0 || e > f - 1)
                fail(", slot " + intToString(slot) + ", invalid loop point)");
            entry.loopStart = e;
            entry.loopEnd = f;
        } else if (allSet) {
            entry.jumpFrom = f;
            entry.jumpSlot = g;
            entry.jumpTo = e;
            entry.loopStart = 0;
            entry.loopEnd = 0;
        } else {
            entry.loopStart = 0;
            entry.loopEnd = 0;
        }
        std::string name = table.getRequiredString(rowIndex, 4, prefix + ", invalid / missing sample file name)");
        // Only the last extension is cut; earlier dots stay in the name.
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos)
            name.erase(dot);
        const size_t minimum = name.size() > 3 && name[2] == '-' && name[3] == '-' ? 19 : 18;
        const int position = partCodePosition(name);
        // A name too short to hold its part code where the code belongs is refused as well.
        if (name.size() < minimum || position < 0)
            fail(", sample name too short: " + name + ")");
        // The code is blanked because one slot stands for all parts; resolveJumps and
        // partSampleName put the actual code back at the same position.
        name[static_cast<size_t>(position)] = 'X';
        name[static_cast<size_t>(position) + 1] = 'X';
        entry.name = name;
        entry.defined = true;
        current->slotNumbers.push_back(slot);
    }

    // Runs after the whole table is read, so jumps may point forward. Slots already resolved
    // through another slot's jump return at once.
    for (size_t slot = 0; slot < slots.size(); ++slot)
        if (slots[slot].defined)
            resolveJumps(static_cast<int32_t>(slot), fName, slots, manager);
    for (const sStackSlot& slot : slots) {
        if (!slot.defined)
            continue;
        uint32_t found = 0;
        for (int k = 0; k < kAEStackPartCount; ++k)
            if (slot.parts[static_cast<size_t>(k)])
                found |= 1u << k;
        fSlotParts.push_back(sSlotParts{slot.name, found});
    }

    // Each layer from 1 to n needs its marker. A count above kMaxLayerNumber fails here too, as no
    // record exists for the extra layers.
    for (int j = 0; j < n; ++j)
        if (j >= static_cast<int>(layers.size()) || !layers[static_cast<size_t>(j)].hasMarker)
            fail(", missing layer " + intToString(j + 1) + ")");

    fDynamicRange = static_cast<float>(range);
    fPitch.store(pitch);
    fLayers.resize(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
        const sLayerInfo& info = layers[static_cast<size_t>(j)];
        cAEStackLayer& layer = fLayers[static_cast<size_t>(j)];
        // Splits velocities 0 to 127 evenly with integer division: three layers end at 41, 84 and
        // 127, and the last layer always ends at 127.
        layer.fUpperVelocity = 128 * (j + 1) / n - 1;
        layer.fVdr = info.range;
        layer.fEnvelopeCount = info.envelopeCount;
        layer.fEnvelope = info.envelope;
        layer.fPeakLevelDb = info.peakLevelDb;
        layer.fSlots.reserve(info.slotNumbers.size());
        // Copies the source pointers in the order the slots were listed under the layer's marker.
        for (int32_t slot : info.slotNumbers)
            layer.fSlots.push_back(slots[static_cast<size_t>(slot)].parts);
    }
}

std::string scAEStack::partCode(int part) {
    if (part >= 0 && part < 3)
        return kNamedPartCodes[part];
    // Two digits with a leading zero, so part 3 gives "03". Both digits are needed because the
    // code replaces exactly two characters.
    const char code[3] = {static_cast<char>('0' + part / 10 % 10), static_cast<char>('0' + part % 10), 0};
    return code;
}

std::string scAEStack::partSampleName(const std::string& name, int part) {
    std::string file = name;
    // A name without room for a code is returned unchanged.
    const int position = partCodePosition(file);
    if (position >= 0)
        file.replace(static_cast<size_t>(position), 2, partCode(part));
    return file;
}

// Fills the slot's parts depth first: its own samples are looked up, then looped or spliced onto
// the finished parts of the slot it jumps to. resolved makes repeated calls cheap, and visiting
// marks the slots on the current chain. The table must keep its size throughout, since references
// into it are held across the recursion.
void scAEStack::resolveJumps(int32_t slot, const std::string& stackName,
                             std::vector<sStackSlot>& table, iAESampleManager& manager) {
    sStackSlot& entry = table[static_cast<size_t>(slot)];
    if (entry.resolved)
        return;
    // Reaching a slot still being resolved means the jumps lead back to it, for example 1 to 2 to
    // 1; without this check the recursion would not end.
    if (entry.visiting)
        VEMORA_THROW(xVqFormatException(
            ("Invalid stack file format (" + stackName + ", contains cyclic jump references)").c_str()));
    entry.visiting = true;

    std::string name = entry.name;
    const int position = partCodePosition(name);
    if (position >= 0) {
        // Overwrites the two code characters in the shared local name, so one string serves all
        // lookups.
        auto find = [&](const char* code) {
            name[static_cast<size_t>(position)] = code[0];
            name[static_cast<size_t>(position) + 1] = code[1];
            return manager.findSample(name);
        };
        for (int k = 0; k < 3; ++k)
            entry.parts[static_cast<size_t>(k)] = find(kNamedPartCodes[k]);
        // Parts still missing are tried under their number, including the first three: part 0 is
        // looked up as "CL" and, failing that, as "00". A part found under neither stays null.
        for (int k = 0; k < kAEStackPartCount; ++k) {
            if (entry.parts[static_cast<size_t>(k)])
                continue;
            const char code[3] = {static_cast<char>('0' + k / 10), static_cast<char>('0' + k % 10), 0};
            entry.parts[static_cast<size_t>(k)] = find(code);
        }
    }

    if (entry.jumpFrom < 0) {
        // A loop end of 0 means the slot has neither loop nor jump, and its plain samples are
        // kept.
        if (entry.loopEnd > 0)
            for (iAESampleDataSupplier*& part : entry.parts)
                if (part)
                    part = manager.getLoopedSample(part, entry.loopStart, entry.loopEnd);
    } else {
        const int32_t target = entry.jumpSlot;
        if (target < 0 || static_cast<size_t>(target) >= table.size() ||
            !table[static_cast<size_t>(target)].defined)
            VEMORA_THROW(xVqFormatException(("Invalid stack file format (" + stackName + ", missing slot " +
                                             intToString(target) + ")").c_str()));
        // The target has to be finished first, because its parts are spliced in as they stand,
        // with their own loops and jumps. In a chain 1 to 2 to 3, slot 3 is completed first and
        // slot 1 last.
        resolveJumps(target, stackName, table, manager);
        const sStackSlot& into = table[static_cast<size_t>(target)];
        for (int k = 0; k < kAEStackPartCount; ++k) {
            iAESampleDataSupplier*& part = entry.parts[static_cast<size_t>(k)];
            // A part the target lacks plays unspliced rather than into nothing.
            if (part && into.parts[static_cast<size_t>(k)])
                part = manager.getSplicedSample(part, entry.jumpFrom, into.parts[static_cast<size_t>(k)],
                                                entry.jumpTo);
        }
    }
    entry.resolved = true;
    entry.visiting = false;
}

std::shared_ptr<iMultiSample> createAEStack(const std::string& name, const std::string& text,
                                            int32_t format, float maximumPitch,
                                            int32_t keyOffset,
                                            const std::shared_ptr<iAESampleManager>& manager) {
    // Checked here because read takes the manager by reference and cannot receive a null one. An
    // exception from read passes through, and the half-filled stack is destroyed with it.
    if (!manager)
        VEMORA_THROW(xVqFormatException(("Invalid stack file (" + name + ", no sample manager)").c_str()));
    auto stack = std::make_shared<scAEStack>(name);
    stack->read(text, format, maximumPitch, keyOffset, *manager);
    return stack;
}
