/*
 * Converts a cMidiFile into nested Diluculum maps and back, with two thin wrappers doing the same
 * at the Lua stack. Both directions share their key names and number tracks and events from 1, so
 * a table written here can be read back. Reading goes tempo, time signature, division, tracks; bad
 * values either throw or are clamped to what the file can store. Status and channel are separate
 * keys in the table but share one byte in an event.
 */
#include "MidiLuaTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "VqException.h"

using Diluculum::LuaValue;
using Diluculum::LuaValueMap;

namespace {

// A track delta a file can hold.
constexpr int32_t kMaxTableDelta = 0x0FFFFFFF;
constexpr double kMicrosecondsPerMinute = 60000000.0;

// The value under the key, nil when absent (so that reading it as a number
// or table throws the binding's type-mismatch error).
const LuaValue& field(const LuaValueMap& table, const LuaValue& key)
{
    // The result refers into the map itself or to the binding's Nil, so it must not outlive the
    // map passed in.
    const auto found = table.find(key);
    return found != table.end() ? found->second : Diluculum::Nil;
}

// Keeps the low 8 bits and does not clamp: 300 becomes 44 and -1 becomes 255.
uint8_t lowByte(const LuaValue& value) { return static_cast<uint8_t>(value.asInteger() & 0xFF); }

void readEvent(const LuaValueMap& event, PlugWrap::cMidiEvent& e)
{
    // Negative or huge deltas would not fit the file's variable-length times.
    e.time = std::clamp(field(event, "delta").asInteger(), 0, kMaxTableDelta);
    // Status 0x90 and channel 3 join to 0x93, which MidiFileToLuaTable splits again with the masks
    // 0xF0 and 0x0F.
    e.status = static_cast<uint8_t>(lowByte(field(event, "status")) | lowByte(field(event, "channel")));
    e.data1 = lowByte(field(event, "data1"));
    e.data2 = lowByte(field(event, "data2"));
}

}  // namespace

void LuaTableToMidiFile(const LuaValueMap& table, cMidiFile& file)
{
    const double bpm = field(table, "tempo").asNumber();
    // The negated comparison also catches NaN, for which bpm > 0.0 is false.
    if (!(bpm > 0.0) || !std::isfinite(bpm))
        VEMORA_THROW(std::runtime_error("LuaTableToMidiFile() Invalid Tempo"));
    // A tempo meta holds 24 bits; 0 would be an infinite tempo.
    file.fTempo = static_cast<int32_t>(std::clamp(std::trunc(kMicrosecondsPerMinute / bpm), 1.0, 16777215.0));

    const LuaValueMap timeSign = field(table, "timeSignature").asTable();
    file.fTimeSign[0] = field(timeSign, 1).asInteger();
    const int32_t noteValue = field(timeSign, 2).asInteger();
    int32_t power = 0;
    // Looks for the exponent by trying 1, 2, 4 up to 256: a note value of 8 stops at power 3,
    // while 6 or 0 matches nothing and leaves power at 9.
    while (power <= 8 && (1 << power) != noteValue)
        ++power;
    if (power > 8)
        VEMORA_THROW(std::runtime_error("LuaTableToMidiFile() Invalid Timesign Divisor"));
    file.fTimeSign[1] = power;
    file.fTimeSign[2] = field(timeSign, 3).asInteger();
    file.fTimeSign[3] = field(timeSign, 4).asInteger();

    const int32_t division = field(table, "deltaTicksPerQuarterNote").asInteger();
    // The player conversions cast the division to 16 bits, so 65536 would act as 0 there and is
    // refused as well.
    if ((division & 0xFFFF) == 0)
        VEMORA_THROW(std::runtime_error("LuaTableToMidiFile() Invalid Division"));
    file.fDivision = division;

    const LuaValueMap tracks = field(table, "tracks").asTable();
    file.fTracks.resize(tracks.size());
    // Keys 1 to size are looked up, so a list with a gap throws: with keys 1 and 3 the size is 2,
    // and key 2 reads as nil.
    for (size_t i = 0; i < tracks.size(); ++i) {
        const LuaValueMap t = field(tracks, static_cast<int>(i + 1)).asTable();
        cMidiTrack& track = file.fTracks[i];
        const std::string& name = field(t, "name").asString();
        // One byte is kept for the terminating zero; a longer name is cut.
        const size_t length = std::min(name.size(), sizeof(track.fName) - 1);
        std::memcpy(track.fName, name.data(), length);
        track.fName[length] = 0;
        track.fEndPadding = std::clamp(field(t, "endPadding").asInteger(), 0, kMaxTableDelta);
        const LuaValueMap events = field(t, "events").asTable();
        // Resets every event first, so a field readEvent does not set, such as spare, holds no
        // leftover from an earlier fill.
        track.fEvents.assign(events.size(), PlugWrap::cMidiEvent{});
        for (size_t j = 0; j < events.size(); ++j)
            readEvent(field(events, static_cast<int>(j + 1)).asTable(), track.fEvents[j]);
    }
}

void MidiFileToLuaTable(const cMidiFile& file, LuaValueMap& table)
{
    // A file made in code may hold tempo 0; the table gets the default then.
    table[LuaValue("tempo")] = LuaValue(file.fTempo > 0 ? kMicrosecondsPerMinute / file.fTempo : 120.0);
    LuaValueMap timeSign;
    timeSign[LuaValue(1)] = LuaValue(file.fTimeSign[0]);
    // Exponent 3 becomes note value 8 again; ldexp also accepts negative or large exponents, for
    // which a shift would be undefined.
    timeSign[LuaValue(2)] = LuaValue(std::ldexp(1.0, file.fTimeSign[1]));
    timeSign[LuaValue(3)] = LuaValue(file.fTimeSign[2]);
    timeSign[LuaValue(4)] = LuaValue(file.fTimeSign[3]);
    table[LuaValue("timeSignature")] = LuaValue(timeSign);
    table[LuaValue("deltaTicksPerQuarterNote")] = LuaValue(file.fDivision);

    LuaValueMap tracks;
    for (size_t i = 0; i < file.fTracks.size(); ++i) {
        const cMidiTrack& track = file.fTracks[i];
        LuaValueMap events;
        for (size_t j = 0; j < track.fEvents.size(); ++j) {
            const PlugWrap::cMidiEvent& e = track.fEvents[j];
            LuaValueMap event;
            event[LuaValue("delta")] = LuaValue(e.time);
            event[LuaValue("status")] = LuaValue(e.status & 0xF0);
            event[LuaValue("channel")] = LuaValue(e.status & 0x0F);
            event[LuaValue("data1")] = LuaValue(static_cast<int>(e.data1));
            event[LuaValue("data2")] = LuaValue(static_cast<int>(e.data2));
            events[LuaValue(static_cast<int>(j + 1))] = LuaValue(event);
        }
        LuaValueMap t;
        // The bounded length copes with a name that fills its array without a terminating zero.
        t[LuaValue("name")] = LuaValue(std::string(track.fName, strnlen(track.fName, sizeof(track.fName))));
        t[LuaValue("endPadding")] = LuaValue(track.fEndPadding);
        t[LuaValue("events")] = LuaValue(events);
        tracks[LuaValue(static_cast<int>(i + 1))] = LuaValue(t);
    }
    table[LuaValue("tracks")] = LuaValue(tracks);
}

void pushMidiFileTable(lua_State* state, const cMidiFile& file)
{
    LuaValueMap table;
    MidiFileToLuaTable(file, table);
    Diluculum::PushLuaValue(state, LuaValue(table));
}

void readMidiFileTable(lua_State* state, int index, cMidiFile& file)
{
    // The whole value is converted before the first field is read, so a value the binding cannot
    // read throws while the file is still untouched.
    LuaTableToMidiFile(Diluculum::ToLuaValue(state, index).asTable(), file);
}
