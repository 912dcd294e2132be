// MIDI files as Lua tables: the table layout, the round trips file -> table ->
// file and bytes -> table -> bytes (also through a Lua state), and tables
// that are missing keys or hold wrong or hostile values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <tuple>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Diluculum.h"
#include "MidiLuaTable.h"
#include "MidiParserStreams.h"
#include "graph/GraphTestSupport.h"

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueMap;
using GraphTest::midiEvent;

// Converts MIDI files to Lua tables and back, and checks the layout, the values that survive and
// the errors for bad input. The file built here is the common starting point: tests turn it into a
// table, in some cases edit that table, then read it into another file. Round trips are compared
// field by field or as written bytes, and one test goes through a real Lua state and a script. Bad
// types, missing keys and some invalid numbers must throw, while other numbers out of range are
// cut to fit.
cMidiFile sampleFile()
{
    cMidiFile file;
    file.fDivision = 480;
    // Microseconds per quarter note: 60,000,000 / 600,000 gives the 100 beats per minute that the
    // table shows.
    file.fTempo = 600000;
    file.fTimeSign[0] = 6;
    // The denominator is stored as a power of two, so 3 stands for 8 and the signature is 6/8.
    file.fTimeSign[1] = 3;
    file.fTimeSign[2] = 36;
    file.fTimeSign[3] = 8;
    cMidiTrack drums;
    std::snprintf(drums.fName, sizeof drums.fName, "%s", "Drums");
    drums.fEndPadding = 240;
    // Times are deltas from the event before. Program change (0xC9) and channel pressure (0xD9)
    // have a single data byte in a MIDI file, so their data2 is 0 here and can come back unchanged
    // from the byte round trip.
    drums.fEvents = {midiEvent(0, 0x99, 36, 100), midiEvent(0, 0xB9, 4, 90), midiEvent(120, 0x89, 36, 0),
                     midiEvent(360, 0xE9, 0, 64), midiEvent(5, 0xC9, 3, 0), midiEvent(7, 0xD9, 20, 0)};
    // Left without a name, so that the layout test can check that the table holds an empty string
    // for it.
    cMidiTrack other;
    other.fEvents = {midiEvent(960, 0x90, 60, 1)};
    file.fTracks = {drums, other};
    return file;
}

void expectSameFile(const cMidiFile& a, const cMidiFile& b)
{
    EXPECT_EQ(a.fDivision, b.fDivision);
    EXPECT_EQ(a.fTempo, b.fTempo);
    // The arrays are copied into vectors because comparing them directly would compare their
    // addresses.
    EXPECT_EQ(std::vector<int32_t>(a.fTimeSign, a.fTimeSign + 4), std::vector<int32_t>(b.fTimeSign, b.fTimeSign + 4));
    // A failed ASSERT leaves this helper, not the calling test, and keeps the loop from indexing
    // tracks that b lacks.
    ASSERT_EQ(a.fTracks.size(), b.fTracks.size());
    for (size_t t = 0; t < a.fTracks.size(); ++t) {
        SCOPED_TRACE(t);
        EXPECT_STREQ(a.fTracks[t].fName, b.fTracks[t].fName);
        EXPECT_EQ(a.fTracks[t].fEndPadding, b.fTracks[t].fEndPadding);
        ASSERT_EQ(a.fTracks[t].fEvents.size(), b.fTracks[t].fEvents.size());
        for (size_t i = 0; i < a.fTracks[t].fEvents.size(); ++i) {
            const PlugWrap::cMidiEvent& x = a.fTracks[t].fEvents[i];
            const PlugWrap::cMidiEvent& y = b.fTracks[t].fEvents[i];
            // The fifth member checks b alone: its spare byte must be 0, whatever a holds there.
            EXPECT_EQ(std::make_tuple(x.time, x.status, x.data1, x.data2, y.spare),
                      std::make_tuple(y.time, y.status, y.data1, y.data2, uint8_t{0}))
                << "event " << i;
        }
    }
}

LuaValueMap tableOf(const cMidiFile& file)
{
    LuaValueMap table;
    MidiFileToLuaTable(file, table);
    return table;
}

TEST(MidiUtilsLuaTable, TableLayout)
{
    LuaValueMap table;
    table[LuaValue("keep")] = LuaValue("me");
    // A key the conversion writes itself is replaced, even when it held another type, while the
    // unrelated "keep" entry stays.
    table[LuaValue("tempo")] = LuaValue("replaced");
    MidiFileToLuaTable(sampleFile(), table);
    EXPECT_EQ(table[LuaValue("keep")], LuaValue("me"));
    EXPECT_DOUBLE_EQ(table[LuaValue("tempo")].asNumber(), 100.0);
    EXPECT_EQ(table[LuaValue("deltaTicksPerQuarterNote")].asInteger(), 480);
    const LuaValue& ts = table[LuaValue("timeSignature")];
    EXPECT_EQ(ts[LuaValue(1)].asInteger(), 6);
    // The table holds the real denominator, 2 to the power 3, not the stored exponent.
    EXPECT_EQ(ts[LuaValue(2)].asInteger(), 8);
    EXPECT_EQ(ts[LuaValue(3)].asInteger(), 36);
    EXPECT_EQ(ts[LuaValue(4)].asInteger(), 8);
    const LuaValue& track = table[LuaValue("tracks")][LuaValue(1)];
    EXPECT_EQ(track[LuaValue("name")].asString(), "Drums");
    EXPECT_EQ(track[LuaValue("endPadding")].asInteger(), 240);
    // Lua counts from 1, so this is the third event, status 0x89, which the table splits into
    // status 0x80 and channel 9.
    const LuaValue& e = track[LuaValue("events")][LuaValue(3)];
    EXPECT_EQ(e[LuaValue("delta")].asInteger(), 120);
    EXPECT_EQ(e[LuaValue("status")].asInteger(), 0x80);
    EXPECT_EQ(e[LuaValue("channel")].asInteger(), 9);
    EXPECT_EQ(e[LuaValue("data1")].asInteger(), 36);
    EXPECT_EQ(e[LuaValue("data2")].asInteger(), 0);
    EXPECT_EQ(table[LuaValue("tracks")][LuaValue(2)][LuaValue("name")].asString(), "");

    // Tempo 0 (a file made in code) gives the default instead of infinity.
    cMidiFile noTempo;
    noTempo.fTempo = 0;
    EXPECT_DOUBLE_EQ(tableOf(noTempo)[LuaValue("tempo")].asNumber(), 120.0);
}

TEST(MidiUtilsLuaTable, FileTableFileRoundTrip)
{
    const cMidiFile file = sampleFile();
    cMidiFile back;
    LuaTableToMidiFile(tableOf(file), back);
    expectSameFile(file, back);

    // A name of 127 characters is the longest a track holds.
    cMidiFile longName = sampleFile();
    std::string name(200, 'x');
    LuaValueMap table = tableOf(longName);
    // Set in the table because the 200 characters are meant to reach the conversion uncut.
    table[LuaValue("tracks")][LuaValue(1)][LuaValue("name")] = LuaValue(name);
    LuaTableToMidiFile(table, back);
    EXPECT_EQ(std::string(back.fTracks[0].fName), name.substr(0, 127));

    // Bytes -> file -> table -> file -> bytes gives the same bytes.
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    // A return of 0 means success; the bytes are useless for the comparison otherwise.
    ASSERT_EQ(file.write(&sink, 0, nullptr), 0);
    cMidiFile read;
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    ASSERT_EQ(read.read(source), 0);
    cMidiFile again;
    // The second file is built from the table alone, so anything the table lost that matters to
    // the written bytes would show up in the comparison.
    LuaTableToMidiFile(tableOf(read), again);
    std::vector<uint8_t> bytesAgain;
    cMidiParserWriteStreamMem sinkAgain(bytesAgain);
    ASSERT_EQ(again.write(&sinkAgain, 0, nullptr), 0);
    EXPECT_EQ(bytesAgain, bytes);
}

TEST(MidiUtilsLuaTable, ThroughALuaState)
{
    Diluculum::LuaState lua;
    lua_State* L = lua.getState();
    pushMidiFileTable(L, sampleFile());
    // Pops the table that was pushed, leaving the stack empty for the balance check further down.
    lua_setglobal(L, "song");
    // A script edits the table the way the GUI scripts do.
    lua.doString("song.tracks[1].events[1].data2 = 64\n"
                 "song.tempo = 150\n"
                 "table.insert(song.tracks[2].events, {delta = 10, status = 128, channel = 0, data1 = 60, data2 = 0})\n"
                 "count = #song.tracks[1].events",
                 "edit");
    lua_getglobal(L, "count");
    EXPECT_EQ(lua_tointeger(L, -1), 6);
    lua_pop(L, 1);
    lua_getglobal(L, "song");
    cMidiFile edited;
    readMidiFileTable(L, -1, edited);
    lua_pop(L, 1);
    // Reading the table must leave nothing on the Lua stack, since each value left behind would
    // pile up over repeated calls.
    EXPECT_EQ(lua_gettop(L), 0);
    // 60,000,000 / 150 from the tempo the script set.
    EXPECT_EQ(edited.fTempo, 400000);
    EXPECT_EQ(edited.fTracks[0].fEvents[0].data2, 64);
    ASSERT_EQ(edited.fTracks[1].fEvents.size(), 2u);
    EXPECT_EQ(edited.fTracks[1].fEvents[1].status, 0x80);

    // A plain number in place of the table must be refused with a type error.
    lua_pushnumber(L, 3);
    cMidiFile notATable;
    EXPECT_THROW(readMidiFileTable(L, -1, notATable), Diluculum::TypeMismatchError);
    lua_pop(L, 1);
}

TEST(MidiUtilsLuaTable, BadTablesGiveClearErrors)
{
    using tEdit = std::function<void(LuaValueMap&)>;
    // The explicit reference return type matters: without it the lambda would return a copy, and
    // the edits would never reach the table.
    auto track1 = [](LuaValueMap& t) -> LuaValue& { return t[LuaValue("tracks")][LuaValue(1)]; };
    auto event1 = [&](LuaValueMap& t) -> LuaValue& { return track1(t)[LuaValue("events")][LuaValue(1)]; };
    struct cCase {
        const char* what;
        tEdit edit;
        const char* error;  // null: a type mismatch
    };
    // The limits are tested from both sides: a denominator must be a power of two, yet 512 is
    // refused, and a division of 0 fails as does 65536, the first value that no longer fits in 16
    // bits.
    const std::vector<cCase> cases{
        {"no tempo", [](LuaValueMap& t) { t.erase(LuaValue("tempo")); }, nullptr},
        {"tempo text", [](LuaValueMap& t) { t[LuaValue("tempo")] = LuaValue("fast"); }, nullptr},
        {"tempo 0", [](LuaValueMap& t) { t[LuaValue("tempo")] = LuaValue(0); }, "LuaTableToMidiFile() Invalid Tempo"},
        {"negative tempo", [](LuaValueMap& t) { t[LuaValue("tempo")] = LuaValue(-90); },
         "LuaTableToMidiFile() Invalid Tempo"},
        {"NaN tempo",
         [](LuaValueMap& t) { t[LuaValue("tempo")] = LuaValue(std::numeric_limits<double>::quiet_NaN()); },
         "LuaTableToMidiFile() Invalid Tempo"},
        {"no time signature", [](LuaValueMap& t) { t.erase(LuaValue("timeSignature")); }, nullptr},
        {"time signature of three", [](LuaValueMap& t) { t[LuaValue("timeSignature")][LuaValue(4)] = Diluculum::Nil; },
         nullptr},
        {"denominator 3", [](LuaValueMap& t) { t[LuaValue("timeSignature")][LuaValue(2)] = LuaValue(3); },
         "LuaTableToMidiFile() Invalid Timesign Divisor"},
        {"denominator 512", [](LuaValueMap& t) { t[LuaValue("timeSignature")][LuaValue(2)] = LuaValue(512); },
         "LuaTableToMidiFile() Invalid Timesign Divisor"},
        {"denominator 0", [](LuaValueMap& t) { t[LuaValue("timeSignature")][LuaValue(2)] = LuaValue(0); },
         "LuaTableToMidiFile() Invalid Timesign Divisor"},
        {"division 0", [](LuaValueMap& t) { t[LuaValue("deltaTicksPerQuarterNote")] = LuaValue(0); },
         "LuaTableToMidiFile() Invalid Division"},
        {"division 65536", [](LuaValueMap& t) { t[LuaValue("deltaTicksPerQuarterNote")] = LuaValue(65536); },
         "LuaTableToMidiFile() Invalid Division"},
        {"no tracks", [](LuaValueMap& t) { t.erase(LuaValue("tracks")); }, nullptr},
        {"tracks not a table", [](LuaValueMap& t) { t[LuaValue("tracks")] = LuaValue(2); }, nullptr},
        {"a hole in the tracks",
         [&](LuaValueMap& t) {
             // Works on a copy with keys 1 and 5, then stores it back. The second track is copied
             // out before its key is erased, so the table still has two entries but no unbroken
             // sequence.
             LuaValueMap tracks = t[LuaValue("tracks")].asTable();
             const LuaValue second = tracks[LuaValue(2)];
             tracks.erase(LuaValue(2));
             tracks[LuaValue(5)] = second;
             t[LuaValue("tracks")] = LuaValue(tracks);
         },
         nullptr},
        {"track without name", [&](LuaValueMap& t) { track1(t)[LuaValue("name")] = Diluculum::Nil; }, nullptr},
        {"track name a number", [&](LuaValueMap& t) { track1(t)[LuaValue("name")] = LuaValue(5); }, nullptr},
        {"event without data2", [&](LuaValueMap& t) { event1(t)[LuaValue("data2")] = Diluculum::Nil; }, nullptr},
        {"event status a boolean", [&](LuaValueMap& t) { event1(t)[LuaValue("status")] = LuaValue(true); }, nullptr},
        {"an event that is no table", [&](LuaValueMap& t) { track1(t)[LuaValue("events")][LuaValue(2)] = LuaValue(7); },
         nullptr},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh valid table for each case, so the one edit is the sole reason for the throw.
        LuaValueMap table = tableOf(sampleFile());
        c.edit(table);
        cMidiFile file;
        if (c.error) {
            EXPECT_THROW_TEXT(LuaTableToMidiFile(table, file), c.error);
        } else {
            EXPECT_THROW(LuaTableToMidiFile(table, file), Diluculum::TypeMismatchError);
        }
    }
}

TEST(MidiUtilsLuaTable, HostileNumbersAreKeptInRange)
{
    LuaValueMap table = tableOf(sampleFile());
    // A reference into the table, so that set() changes the table that is converted below.
    LuaValue& events = table[LuaValue("tracks")][LuaValue(1)][LuaValue("events")];
    // Takes a double so that fractions, negative numbers and values beyond 32 bits can be passed
    // as a script could.
    auto set = [&](int i, const char* key, double v) { events[LuaValue(i)][LuaValue(key)] = LuaValue(v); };
    set(1, "delta", -5);
    set(2, "delta", 1e12);
    set(3, "delta", 99.9);
    set(1, "data1", 300);     // low 8 bits: 44
    set(1, "status", 0x190);  // low 8 bits: 0x90
    set(1, "channel", 17);    // 0x11: or-ed in as given
    set(2, "data2", -1);      // 0xFF
    table[LuaValue("tracks")][LuaValue(1)][LuaValue("endPadding")] = LuaValue(-40);
    // 0.001 beats per minute would be 60,000,000,000 microseconds per quarter note; the result is
    // cut to 0xFFFFFF, the largest 24-bit value.
    table[LuaValue("tempo")] = LuaValue(1e-3);  // slower than a tempo meta can hold
    cMidiFile file;
    LuaTableToMidiFile(table, file);
    const auto& e = file.fTracks[0].fEvents;
    EXPECT_EQ(e[0].time, 0);
    // The largest delta that a MIDI variable-length number of four bytes can hold, 28 bits.
    EXPECT_EQ(e[1].time, 0x0FFFFFFF);
    // The fraction is dropped, not rounded.
    EXPECT_EQ(e[2].time, 99);
    EXPECT_EQ(e[0].data1, 44);
    // 0x190 keeps 0x90, and or-ing in channel 0x11 gives 0x91, because the bit 0x10 is already set
    // in 0x90.
    EXPECT_EQ(e[0].status, 0x91);
    EXPECT_EQ(e[1].data2, 0xFF);
    EXPECT_EQ(file.fTracks[0].fEndPadding, 0);
    EXPECT_EQ(file.fTempo, 0xFFFFFF);

    // 60,000,000 / 1e12 is far below 1 and would become 0 as a whole number, so the result is
    // raised to 1. A tempo of 0 or less throws instead, as the cases above show.
    table[LuaValue("tempo")] = LuaValue(1e12);  // faster than a microsecond per quarter
    LuaTableToMidiFile(table, file);
    EXPECT_EQ(file.fTempo, 1);
}

}  // namespace
