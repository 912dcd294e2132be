/*
 * Merges the delta-timed tracks of a cMidiFile into one sorted list of absolute times, writes such
 * a list back as a single track, and stores it as little-endian bytes in model rows. Loading a
 * file scales, merges and sorts the events, then rounds the loop length and drops what lies behind
 * it. Both row functions look up their rows through findPlayerRows; reading then hands raw bytes
 * to midiPlayerDataFromRowBytes, which needs no store. midiPlayerEventLess defines the order for
 * both ways in.
 */
#include "MidiPlayerData.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "VqException.h"

namespace {

constexpr int64_t kMaxFileDelta = 0x0FFFFFFF;
constexpr size_t kEventBytes = 8;
constexpr size_t kTimeSignBytes = 16;

// Ticks from a double, rounded half up and kept inside int32.
int32_t roundedTicks(double ticks)
{
    const double r = std::floor(ticks + 0.5);
    // The negated test sends NaN to 0 together with negative values; the upper bound is checked as
    // a double because an out-of-range cast is undefined.
    if (!(r > 0.0))
        return 0;
    return r >= 2147483647.0 ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(r);
}

// The unit a loop length is rounded to: numerator / denominator of 1920
// ticks; 1920 when the signature gives no positive unit.
int32_t roundingUnit(const int32_t timeSign[4])
{
    if (timeSign[0] <= 0)
        return kPlayerTicksPerQuarter;
    // 6/8 is stored as 6 and 3 and gives 6 / 8 * 1920 = 1440; 4/4 gives 1920. The clamp also keeps
    // the negation from overflowing.
    const double unit =
        std::ldexp(static_cast<double>(timeSign[0]), -std::clamp(timeSign[1], -64, 64)) * kPlayerTicksPerQuarter;
    // 1/2048 would give 0.9375 and truncate to 0, and the caller divides by the unit.
    if (!(unit >= 1.0) || unit > 1.0e9)
        return kPlayerTicksPerQuarter;
    return static_cast<int32_t>(unit);
}

// The channel is masked off; -1 puts controllers ahead of note-offs (0x80) and every other kind.
int32_t kindRank(uint8_t status)
{
    const int32_t kind = status & 0xF0;
    return kind == 0xB0 ? -1 : kind;
}

// Shifting makes the byte order independent of the host: 1920, or 0x780, is stored as 80 07 00 00.
void putLE32(uint8_t* out, int32_t value)
{
    const uint32_t v = static_cast<uint32_t>(value);
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

// Bytes are widened to unsigned before shifting, since 0x80 << 24 does not fit an int.
int32_t getLE32(const uint8_t* in)
{
    return static_cast<int32_t>(static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
                                static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24);
}

// Store indices of a player's four rows; findPlayerRows returns them only when none is negative.
struct cPlayerRows {
    int32_t length, tempo, timeSign, events;
};

cPlayerRows findPlayerRows(const Model::iStore& store, const std::string& name, int32_t slot, const char* who)
{
    const cPlayerRows rows{store.find(name + "_LengthPPQ"), store.find(name + "_TempoBPM"),
                           store.find(name + "_TimeSign"), store.find(midiPlayerEventsRowName(name, slot))};
    if (rows.length < 0 || rows.tempo < 0 || rows.timeSign < 0 || rows.events < 0)
        VEMORA_THROW(std::runtime_error(std::string(who) + ": missing model parameter(s): " + name));
    return rows;
}

}  // namespace

bool midiPlayerEventLess(const PlugWrap::cMidiEvent& a, const PlugWrap::cMidiEvent& b)
{
    if (a.time != b.time)
        return a.time < b.time;
    const int32_t ka = kindRank(a.status);
    const int32_t kb = kindRank(b.status);
    if (ka != kb)
        return ka < kb;
    // A note-on with velocity 0, which MIDI treats as a note-off, thus comes before the sounding
    // notes of the same tick.
    if (ka == 0x90) {
        if (a.data2 != b.data2)
            return a.data2 < b.data2;
        return a.data1 < b.data1;
    }
    // False in both directions marks the events as equivalent, as the standard sorts require.
    return false;
}

bool midiFileToPlayerData(const cMidiFile& file, cMidiPlayerData& data)
{
    const uint16_t division = static_cast<uint16_t>(file.fDivision);
    std::copy(file.fTimeSign, file.fTimeSign + 4, data.fTimeSign);
    // Cleared before the checks, so a false return leaves no events of an earlier file.
    data.fEvents.clear();
    data.fLength = 0;
    // A tempo of 0 would be an infinite tempo, a division of 0 an infinite
    // factor: such a file gives nothing to play.
    data.fTempo = file.fTempo > 0 ? static_cast<float>(60000000.0 / file.fTempo) : 120.0f;
    if (file.fTempo <= 0 || division == 0)
        return false;

    size_t count = 0;
    for (const cMidiTrack& track : file.fTracks)
        count += track.fEvents.size();
    data.fEvents.reserve(count);
    // A division of 480 gives factor 4, so a delta of 120 becomes 480 ticks.
    const double factor = static_cast<double>(kPlayerTicksPerQuarter) / division;
    int32_t length = 0;
    for (const cMidiTrack& track : file.fTracks) {
        // Each time is rounded from the running sum, so rounding errors do not add up.
        double sum = 0.0;
        for (const PlugWrap::cMidiEvent& e : track.fEvents) {
            sum += std::max(e.time, 0) * factor;
            PlugWrap::cMidiEvent out = e;
            out.time = roundedTicks(sum);
            out.spare = 0;
            data.fEvents.push_back(out);
        }
        // The track that ends last, padding included, sets the length.
        length = std::max(length, roundedTicks(std::max(track.fEndPadding, 0) * factor + sum));
    }
    // The tracks were appended one after another; this sort interleaves them.
    std::sort(data.fEvents.begin(), data.fEvents.end(), midiPlayerEventLess);

    // Round the length up to whole units; an excess of at most 5 % of a unit
    // is taken for a late last note and rounded down.
    const int32_t unit = roundingUnit(data.fTimeSign);
    // With unit 1920, length 7700 gives 4.01 + 0.95 and truncates to 4 units (7680), while 7800
    // gives 4.06 + 0.95 and becomes 5 (9600).
    const float bars = static_cast<float>(length) / static_cast<float>(unit) + 0.95f;
    const int64_t rounded = static_cast<int64_t>(unit) * static_cast<int64_t>(bars);
    data.fLength = static_cast<int32_t>(std::min<int64_t>(rounded, std::numeric_limits<int32_t>::max()));
    // Rounding down can leave events behind the end; sorting has put them at the back. One exactly
    // at the length stays.
    while (!data.fEvents.empty() && data.fEvents.back().time > data.fLength)
        data.fEvents.pop_back();
    return true;
}

bool midiFileFromEvents(const std::vector<PlugWrap::cMidiEvent>& events, cMidiFile& file, float tempoBpm,
                        float length, const std::vector<int32_t>& timeSign)
{
    file.fTracks.emplace_back();
    cMidiTrack& track = file.fTracks.back();
    if (timeSign.size() == 4)
        std::copy(timeSign.begin(), timeSign.end(), file.fTimeSign);
    const uint16_t division = static_cast<uint16_t>(file.fDivision);
    if (!(tempoBpm > 0.0f) || !std::isfinite(tempoBpm) || division == 0)
        return false;
    // A tempo meta holds 24 bits.
    const double tempo = std::floor(60000000.0 / tempoBpm + 0.5);
    file.fTempo = static_cast<int32_t>(std::clamp(tempo, 1.0, static_cast<double>(0xFFFFFF)));

    // A negative length shuts out even events at time 0, a length of 0 keeps those, and NaN or
    // infinity counts as 0.
    const double end = std::isfinite(length) ? std::clamp(static_cast<double>(length), -1.0, 2147483647.0) : 0.0;
    const double factor = division / static_cast<double>(kPlayerTicksPerQuarter);
    int64_t previous = 0;
    track.fEvents.reserve(events.size());
    for (const PlugWrap::cMidiEvent& e : events) {
        // Stopping at the first late event relies on the events being in time order.
        if (e.time > end)
            break;
        // Absolute times are rounded and then subtracted, so errors do not add up: at division 96,
        // times 28 and 56 become 1 and 3, giving deltas 1 and 2.
        const int64_t fileTime = static_cast<int64_t>(std::floor(std::max(e.time, 0) * factor + 0.5));
        PlugWrap::cMidiEvent out = e;
        out.time = static_cast<int32_t>(std::clamp<int64_t>(fileTime - previous, 0, kMaxFileDelta));
        out.spare = 0;
        track.fEvents.push_back(out);
        // An event out of order gets delta 0 and must not pull the running time back.
        previous = std::max(previous, fileTime);
    }
    const int64_t endTime = end > 0.0 ? static_cast<int64_t>(std::floor(end * factor + 0.5)) : 0;
    track.fEndPadding = static_cast<int32_t>(std::clamp<int64_t>(endTime - previous, 0, kMaxFileDelta));
    return true;
}

std::string midiPlayerEventsRowName(const std::string& name, int32_t slot)
{
    // 32 extra bytes cover "_Events_", the up to 11 characters of an int32_t and the terminating
    // zero.
    std::vector<char> text(name.size() + 32);
    std::snprintf(text.data(), text.size(), "%s_Events_%d", name.c_str(), static_cast<int>(slot));
    return text.data();
}

void MidiPlayerDataToModel(const cMidiPlayerData& data, Model::iStore& store, const std::string& name, int32_t slot)
{
    const cPlayerRows rows = findPlayerRows(store, name, slot, "MidiPlayerDataToModel");
    // A float holds whole ticks exactly up to 16777216; longer lengths may be rounded.
    store.setFloat(rows.length, static_cast<float>(data.fLength));
    store.setFloat(rows.tempo, data.fTempo);
    uint8_t timeSign[kTimeSignBytes];
    for (size_t i = 0; i < 4; ++i)
        putLE32(timeSign + 4 * i, data.fTimeSign[i]);
    store.setData(rows.timeSign, timeSign, static_cast<int32_t>(kTimeSignBytes));
    std::vector<uint8_t> bytes(data.fEvents.size() * kEventBytes);
    // Eight bytes per event: four of time, then status, data1, data2 and a zero, independent of
    // the struct's layout in memory.
    for (size_t i = 0; i < data.fEvents.size(); ++i) {
        const PlugWrap::cMidiEvent& e = data.fEvents[i];
        uint8_t* out = bytes.data() + i * kEventBytes;
        putLE32(out, e.time);
        out[4] = e.status;
        out[5] = e.data1;
        out[6] = e.data2;
        out[7] = 0;
    }
    store.setData(rows.events, bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(bytes.size()));
}

void MidiPlayerDataFromModel(cMidiPlayerData& data, const Model::iStore& store, const std::string& name,
                             int32_t slot)
{
    const cPlayerRows rows = findPlayerRows(store, name, slot, "MidiPlayerDataFromModel");
    std::vector<uint8_t> timeSign(static_cast<size_t>(std::max(0, store.getDataSize(rows.timeSign))));
    timeSign.resize(static_cast<size_t>(
        std::max(0, store.getData(rows.timeSign, timeSign.data(), static_cast<int32_t>(timeSign.size())))));
    std::vector<uint8_t> events(static_cast<size_t>(std::max(0, store.getDataSize(rows.events))));
    events.resize(static_cast<size_t>(
        std::max(0, store.getData(rows.events, events.data(), static_cast<int32_t>(events.size())))));
    midiPlayerDataFromRowBytes(data, store.getFloat(rows.length), store.getFloat(rows.tempo), timeSign.data(),
                               timeSign.size(), events.data(), events.size());
}

void midiPlayerDataFromRowBytes(cMidiPlayerData& data, float length, float tempo, const uint8_t* timeSign,
                                size_t timeSignSize, const uint8_t* events, size_t eventsSize)
{
    data.fTempo = std::isfinite(tempo) && tempo > 0.0f ? tempo : 120.0f;
    // 2147483520 is the largest float below 2^31; INT32_MAX would round up to 2^31, which the cast
    // cannot take. NaN fails the comparison and gives 0.
    data.fLength = length > 0.0f ? static_cast<int32_t>(std::min(length, 2147483520.0f)) : 0;
    if (timeSign && timeSignSize >= kTimeSignBytes)
        for (size_t i = 0; i < 4; ++i)
            data.fTimeSign[i] = getLE32(timeSign + 4 * i);
    data.fEvents.clear();
    const size_t count = events ? eventsSize / kEventBytes : 0;
    data.fEvents.reserve(count);
    bool ordered = true;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* in = events + i * kEventBytes;
        PlugWrap::cMidiEvent e;
        e.time = std::max(getLE32(in), 0);
        e.status = in[4];
        e.data1 = in[5];
        e.data2 = in[6];
        e.spare = 0;
        // Comparing neighbours is enough to detect disorder, so rows already in order skip the
        // sort.
        if (!data.fEvents.empty() && midiPlayerEventLess(e, data.fEvents.back()))
            ordered = false;
        data.fEvents.push_back(e);
    }
    // The stable sort keeps equivalent events in their stored order.
    if (!ordered)
        std::stable_sort(data.fEvents.begin(), data.fEvents.end(), midiPlayerEventLess);
}

// The tests do not overlap, so their order is free; whatever they leave, such as 46, 47, 64 or
// anything above 72, is row 0.
int32_t noteToDrumRow(int32_t note)
{
    if (note == 36)
        return 5;
    if ((note >= 26 && note <= 35) || (note >= 37 && note <= 44))
        return 4;
    if (note >= 48 && note <= 59)
        return 3;
    if (note >= 65 && note <= 72)
        return 2;
    if (note == 45 || (note >= 60 && note <= 63))
        return 1;
    return 0;
}
