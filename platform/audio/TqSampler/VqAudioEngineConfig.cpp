// Reading the sampler's conf text: output ports, kit-piece slots, keymap.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "LogUtils.h"
#include "Model.h"
#include "PelmorGlobals.h"
#include "StringUtils.h"
#include "VqAudioEngine.h"
#include "VqException.h"
#include "VqTable.h"

namespace Block {

namespace {

const char* const kKeymapNoteError = "Invalid keymap file format (invalid / missing midi-note column)";
const char* const kKeymapGroupError = "Invalid keymap file format (invalid group)";
const char* const kCCNumberError = "Invalid keymap file format (CCGain: invalid CC number)";

// Callers depend on this never returning: after a failed check they run straight on, with no
// return or else.
[[noreturn]] void fail(const std::string& text)
{
    VEMORA_THROW(xVqFormatException(text.c_str()));
    __builtin_unreachable();
}

// Adds the position of the offending cell to the text; the keymap section uses it for errors tied
// to one cell.
[[noreturn]] void failAt(const std::string& text, int row, int column)
{
    fail(text + cVqTable::CalcRowColumnString(row, column));
}

// The first row at or after r that has cells, or the row count.
int nextRowWithCells(const cVqTable& table, int r)
{
    // A result equal to the row count means nothing is left, so callers test r >= rowCount before
    // they read a cell. An r already at the end comes back unchanged.
    const int n = table.getRowCount();
    while (r < n && table.getColumnCount(r) == 0)
        ++r;
    return r;
}

bool endsWith(const std::string& s, const char* tail)
{
    const size_t n = std::char_traits<char>::length(tail);
    // The size test has to come first: with a shorter s, s.size() - n would wrap round to a huge
    // position and compare would throw.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool isAsciiLetter(const std::string& s)
{
    // Plain range tests keep the answer independent of the locale, and a letter's code is later
    // used directly as a group number.
    return s.size() == 1 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

bool isThreeDigits(const std::string& s)
{
    return s.size() == 3 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9';
}

// The keymap's optional columns can be left empty or hold a "-" placeholder; both leave the
// entry's field as it was.
bool isUnset(const std::string& s) { return s.empty() || s == "-"; }

// "CC<n> [INV][ GAMMA <x>]"
void parseCCGain(const std::string& text, sKeymapEntry& entry)
{
    if (text.size() < 3 || text.compare(0, 2, "CC") != 0)
        fail("Invalid keymap file format (CCGain must start with CC)");
    size_t space = std::string::npos;
    // Positions 3 to 5 allow a number of one to three digits: "CC4 " has its space at 3, "CC127 "
    // at 5. The space is required even when nothing follows, so "CC4" alone is refused.
    for (size_t p = 3; p <= 5 && p < text.size(); ++p) {
        if (text[p] == ' ') {
            space = p;
            break;
        }
    }
    if (space == std::string::npos)
        fail("Invalid keymap file format (CCGain: expected space 1)");
    int number = 0;
    // The controller table has 128 numbers per channel.
    if (!stringToInt(text.substr(2, space - 2), number) || number < 0 || number > 127)
        fail(kCCNumberError);
    entry.fCCNumber = number;
    // For "CC4 INV GAMMA 2.5" the number is 4 and rest is "INV GAMMA 2.5"; INV and its space are
    // cut off, then "GAMMA " is matched and "2.5" becomes the exponent. An empty rest is valid and
    // leaves inversion and gamma untouched.
    std::string rest = text.substr(space + 1);
    if (rest.compare(0, 3, "INV") == 0) {
        entry.fCCInvert = 1;
        rest.erase(0, 3);
        // INV may end the text; if anything follows, one space has to separate it.
        if (!rest.empty()) {
            if (rest[0] != ' ')
                fail("Invalid keymap file format (CCGain: expected space 2)");
            rest.erase(0, 1);
        }
    }
    if (!rest.empty()) {
        if (rest.compare(0, 6, "GAMMA ") != 0)
            fail("Invalid keymap file format (CCGain: expected \"GAMMA \")");
        double gamma = 0.0;
        // A negative or endless exponent would turn a controller at 0 into an endless gain.
        if (!stringToDouble(rest.substr(6), gamma) || !std::isfinite(gamma) || gamma < 0.0 || gamma > 1000.0)
            fail(kCCNumberError);
        entry.fCCGamma = static_cast<float>(gamma);
    }
}

std::string formatChannelError(const char* format, int k, const std::string& cell)
{
    // The first call only measures. The second is given size() + 1 because snprintf also writes a
    // terminator, which lands on the string's own. The format must take an int and then a C
    // string, in that order.
    const int n = std::snprintf(nullptr, 0, format, k, cell.c_str());
    std::string out(n > 0 ? static_cast<size_t>(n) : 0u, '\0');
    if (n > 0)
        std::snprintf(&out[0], out.size() + 1, format, k, cell.c_str());
    return out;
}

}  // namespace

// Reads three sections in file order, split by "---" rows: ports, slots, keymap. Each relies on
// the one before: slot cells name channels registered by the ports, and keymap rows name slots.
// Stroke indices wait for the completion step, as they need every keymap row. Results are appended
// to config and pairNames without clearing them, and a failure throws midway, leaving both partly
// filled.
void cVqAudioEngine::parseConfig(scAEGlobals& config, const cConstructData& data, std::vector<std::string>& pairNames)
{
    cVqTable table;
    table.parse(data.fConf);
    const int rowCount = table.getRowCount();

    // ---- Output ports --------------------------------------------------------
    int r = nextRowWithCells(table, 0);
    const std::string portHeader = table.getRequiredString(
        r, 0, "Invalid TqSampler file format, non empty line with empty first item before first entry");
    if (portHeader != "OutPortName")
        fail("Invalid TqSampler file format (expected OutPortName)");
    const char* const kMissingSlotSection = "Missing start of KPSlot configuration section (expexted ---)";
    for (;;) {
        r = nextRowWithCells(table, r + 1);
        if (r >= rowCount)
            fail(kMissingSlotSection);
        const std::string name = table.getRequiredString(r, 0, "-");
        if (name == "---")
            break;
        const int n = table.getRequiredInt(r, 1, "Missing specification of number of Channels in TqSampler Port spec");
        sOutputPort port;
        port.fName = name;
        // A negative count is stored as 0 and the loop below does not run, giving a port without
        // channels.
        port.fChannelCount = n > 0 ? n : 0;
        for (int c = 0; c < n; ++c) {
            const std::string channel =
                table.getRequiredString(r, 2 + c, "Missing specification of ChannelName in TqSampler Port spec");
            // Channels are numbered in order of first appearance, and a name used by several ports
            // keeps one number. If the first port lists L and R they get 0 and 1; a second port
            // listing R and Sub then gets 1 and 2.
            auto it = config.fChannelMap.find(channel);
            if (it == config.fChannelMap.end())
                it = config.fChannelMap.emplace(channel, static_cast<int32_t>(config.fChannelMap.size())).first;
            port.fChannels.push_back(it->second);
        }
        config.fOutputPorts.push_back(std::move(port));
    }
    // Nothing but empty rows after the "---" is the same as a "---" on the last row.
    r = nextRowWithCells(table, r + 1);
    if (r >= rowCount)
        fail(kMissingSlotSection);

    // ---- Kit-piece slots -------------------------------------------------------
    const std::string slotHeader = table.getRequiredString(r, 0, "-");
    if (slotHeader != "SampleSetName" && slotHeader != "KPSlotName")
        fail("Invalid TqSampler file format (expected SampleSetName or KPSlotName)");
    if (table.getRequiredString(r, 1, "-") != "VoiceStealingGroup")
        fail("Invalid TqSampler file format (expected VoiceStealingGroup)");
    if (table.getRequiredString(r, 2, "-") != "MonoMix")
        fail("Invalid TqSampler file format (expected MonoMix)");
    // Pair columns beyond the 16 routable sample channels are not read (like slot-row cells).
    const int lastPairColumn = std::min(table.getColumnCount(r) - 1, kSampleChannels + 1);
    for (int c = 3; c <= lastPairColumn; ++c) {
        const std::string cell = table.getRequiredString(r, c, "not used");
        // Pair columns alternate left and right from column 3. The left one adds the pair and the
        // right one only has to match it: "OH_L" adds "OH", then "OH_R" in column 4 is checked
        // against it.
        const bool left = (c - 3) % 2 == 0;
        if (cell.size() >= 3 && !endsWith(cell, left ? "_L" : "_R"))
            fail("Invalid TqSampler file format (expected column naming ending with _R or _L)");
        // A one-character cell such as "-" is taken whole, since it has no two-character suffix to
        // cut; size() - 2 would wrap round.
        const std::string pair = cell.size() == 1 ? cell : cell.substr(0, cell.size() - 2);
        if (left)
            pairNames.push_back(pair);
        else if (pairNames.empty() || pairNames.back() != pair)
            fail("Invalid TqSampler file format (expected matching columns)");
    }

    const char* const kMissingKeymapSection = "Missing start of keymap section (expexted ---)";
    std::map<std::string, int32_t> groupIndex;
    // Taken after the port section is complete, because the default routing below depends on the
    // final number of output channels.
    const int32_t outputChannels = config.getOutputChannelCount();
    for (;;) {
        r = nextRowWithCells(table, r + 1);
        if (r >= rowCount)
            fail(kMissingKeymapSection);
        const std::string name = table.getRequiredString(r, 0, "-");
        if (name == "---")
            break;
        const std::string group = table.getRequiredString(r, 1, "Missing column for voice stealing group");
        // Stealing groups are numbered by first appearance, so slots with the same group text
        // share a number.
        auto g = groupIndex.find(group);
        if (g == groupIndex.end())
            g = groupIndex.emplace(group, static_cast<int32_t>(groupIndex.size())).first;
        auto slot = std::make_shared<cAEKPSlot>();
        // The index equals the slot's position in fSlots. The keymap section and the completion
        // step use it to index fSlots and strokeNames, so slots must not be reordered or removed.
        slot->fIndex = static_cast<int32_t>(config.fSlots.size());
        slot->fVoiceStealingGroup = g->second;
        slot->fName = name;
        for (int k = 0; k < kSampleChannels; ++k) {
            // Sample channel k sits in column k + 2, so channel 0 is the MonoMix column and
            // channels 1 and 2 are the first pair.
            if (table.hasCell(r, k + 2)) {
                const std::string cell = table.getRequiredString(r, k + 2, "-not used-");
                // Channels 1 and 2 give pair 0, 3 and 4 give pair 1. Channel 0 also gives 0, as
                // integer division truncates toward zero, so a filled MonoMix cell needs at least
                // one pair in the header too.
                if ((k - 1) / 2 >= static_cast<int>(pairNames.size()))
                    fail(formatChannelError(
                        "Could not map Channel:%d (ChannelRef:%s), missing ChannelName in header! (KPSlot Configuration)",
                        k, cell));
                auto it = config.fChannelMap.find(cell);
                if (it == config.fChannelMap.end())
                    fail(formatChannelError("Missing Channel:%d ChannelRef:%s in KPSlot Configuration", k, cell));
                slot->fChannelMap[static_cast<size_t>(k)] = it->second;
            } else {
                // Without a cell the channel goes to the output of the same number, or to -1 if
                // there is none. With two output channels, 0 and 1 map to themselves and 2 and up
                // get -1.
                slot->fChannelMap[static_cast<size_t>(k)] = k < outputChannels ? k : -1;
            }
        }
        config.fSlots.push_back(std::move(slot));
    }
    // The map iterates in name order, not number order, so the list is sized first and each name
    // is put at its own number.
    config.fVoiceStealingGroupNames.assign(groupIndex.size(), std::string());
    for (const auto& g : groupIndex)
        config.fVoiceStealingGroupNames[static_cast<size_t>(g.second)] = g.first;

    // ---- Keymap ----------------------------------------------------------------
    r = nextRowWithCells(table, r + 1);
    if (r >= rowCount)
        fail(kMissingKeymapSection);
    // One set per slot gathers the stroke names its rows use, sorted and without duplicates; the
    // binary search at the end needs that order.
    std::vector<std::set<std::string>> strokeNames(config.fSlots.size());
    // Starting at r + 1 skips the keymap's header row without checking its text. A header with no
    // rows below it gives an empty keymap, not an error.
    for (r = nextRowWithCells(table, r + 1); r < rowCount; r = nextRowWithCells(table, r + 1)) {
        sKeymapEntry entry;
        std::string noteText = table.getRequiredString(r, 0, kKeymapNoteError);
        // A note in parentheses marks a companion row: "(36)" is read as note 36 with fCompanion
        // set.
        if (noteText.size() >= 2 && noteText.front() == '(' && noteText.back() == ')') {
            noteText = noteText.substr(1, noteText.size() - 2);
            entry.fCompanion = 1;
        }
        int v = 0;
        if (!stringToInt(noteText, v))
            failAt(kKeymapNoteError, r, 0);
        int channel = 0;
        int note = v;
        // Larger values carry a channel in the thousands: 10036 is channel 10, note 36, while a
        // plain 36 keeps channel 0, which matches every channel. 200 becomes channel 0, note 200
        // and is refused below.
        if (v > 128) {
            channel = v / 1000;
            note = v % 1000;
        }
        // Only notes 0..127 and channels 0..16 can sound; anything else is refused rather
        // than wrapped onto another note.
        if (note < 0 || note > 127 || channel < 0 || channel > kMidiChannels)
            failAt(kKeymapNoteError, r, 0);
        entry.fChannel = channel;

        const std::string slotName =
            table.getRequiredString(r, 1, "Invalid keymap file format (invalid / missing kit-piece slot column)");
        const std::string stroke =
            table.getRequiredString(r, 2, "Invalid keymap file format (invalid / missing stroke type column)");
        int32_t slotIndex = -1;
        // If two slots share a name, the first one gets the rows.
        for (const auto& s : config.fSlots) {
            if (s->fName == slotName) {
                slotIndex = s->fIndex;
                break;
            }
        }
        if (slotIndex < 0)
            failAt("Invalid keymap file format (unknown kit-piece)", r, 1);
        // Checked before the copy into fStrokeType, which completion reads back as a
        // zero-terminated string.
        if (stroke.size() > 3)
            failAt("Invalid keymap file format (stroke type too long)", r, 2);
        strokeNames[static_cast<size_t>(slotIndex)].insert(stroke);
        entry.fSlot = slotIndex;
        for (size_t i = 0; i < stroke.size(); ++i)
            entry.fStrokeType[i] = stroke[i];

        // Three-digit strokes get computed groups and their group columns are not read. With 16
        // sample channels, slot 2, channel 10, note 36 gives (32 + 2 + 10) * 128 + 36 = 5668. The
        // smallest possible result is 256, above any letter code, so computed groups cannot meet
        // lettered ones. fGroupB is 1 for note 0 and 0 for the others.
        if (isThreeDigits(stroke)) {
            entry.fGroupA = (slotIndex * kSampleChannels + 2 + channel) * 128 + note;
            entry.fGroupB = note < 2 ? 1 - note : 0;
            entry.fGroupVelocity = 0;
        } else {
            const std::string a = table.getString(r, 3, "");
            if (!isUnset(a)) {
                if (!isAsciiLetter(a))
                    failAt(kKeymapGroupError, r, 3);
                entry.fGroupA = static_cast<unsigned char>(a[0]);
            }
            std::string b = table.getString(r, 4, "");
            if (!isUnset(b)) {
                // A leading "<" sets the velocity flag and is removed: "<a" gives group 'a' with
                // the flag. A lone "<" leaves nothing and is refused. Reading b[0] is fine because
                // isUnset has ruled out an empty string.
                if (b[0] == '<') {
                    entry.fGroupVelocity = 1;
                    b.erase(0, 1);
                }
                if (!isAsciiLetter(b))
                    failAt(kKeymapGroupError, r, 4);
                entry.fGroupB = static_cast<unsigned char>(b[0]);
            }
        }

        const std::string gainRow = table.getString(r, 5, "");
        if (!isUnset(gainRow) && data.fStore)
            entry.fGainRow = Model::findOrCreateFloat(*data.fStore, gainRow, 0.0f);

        const std::string cc = table.getString(r, 6, "");
        if (!isUnset(cc))
            parseCCGain(cc, entry);

        // Rows of the same note stay in file order, which decides below which of them fit into the
        // fixed table. The note was checked to be 0 to 127, so it fits int8_t.
        config.fKeymapRows.emplace(static_cast<int8_t>(note), entry);
    }

    // ---- Completion --------------------------------------------------------------
    for (size_t s = 0; s < config.fSlots.size(); ++s) {
        cAEKPSlot& slot = *config.fSlots[s];
        // Copied from the set, so the names are sorted; the ids run parallel to them, with -1 for
        // each when there are no globals.
        slot.fStrokeTypeNames.assign(strokeNames[s].begin(), strokeNames[s].end());
        slot.fStrokeTypeIds.clear();
        for (const auto& name : slot.fStrokeTypeNames)
            slot.fStrokeTypeIds.push_back(data.fGlobals ? data.fGlobals->strokeTypeNameToId(name) : -1);
        slot.fStrokeTypeCount = static_cast<int32_t>(slot.fStrokeTypeIds.size());
    }
    for (int note = 0; note < kKeymapNotes; ++note) {
        auto range = config.fKeymapRows.equal_range(static_cast<int8_t>(note));
        int k = 0;
        for (auto it = range.first; it != range.second; ++it) {
            if (k == kKeymapEntriesPerNote) {
                VEMORA_TRACE("TqSampler: note %d has more than %d keymap rows; the rest are dropped", note,
                             kKeymapEntriesPerNote);
                break;
            }
            // The stroke index and steal group are filled in on a copy that goes into fKeymap; the
            // row in fKeymapRows stays without them.
            sKeymapEntry e = it->second;
            const cAEKPSlot& slot = *config.fSlots[static_cast<size_t>(e.fSlot)];
            const auto& names = slot.fStrokeTypeNames;
            // The name was put in the slot's set when its row was read, so the search lands on an
            // exact match. With names "A", "B" and "C", stroke "B" gets index 1.
            e.fStrokeIndex = static_cast<int32_t>(
                std::lower_bound(names.begin(), names.end(), std::string(e.fStrokeType)) - names.begin());
            e.fStealGroup = slot.fVoiceStealingGroup;
            config.fKeymap[static_cast<size_t>(note)][static_cast<size_t>(k++)] = e;
        }
    }
}

}  // namespace Block
