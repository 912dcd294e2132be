// MIDI files as player data: absolute times at 1920 ticks per quarter, the
// playing order, the loop length rounded to bars, the way back to a file,
// the player's model rows and loading a file into them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include "MidiFileLoading.h"
#include "MidiParserStreams.h"
#include "MidiPlayerData.h"
#include "StubGlobals.h"
#include "graph/GraphTestSupport.h"

namespace {

using GraphTest::midiEvent;
using PlugWrap::cMidiEvent;
using tEvent = std::tuple<int32_t, int, int, int>;

// Reduces events to the four fields that matter for comparison, leaving out spare, which the tests
// check on its own where it counts. Two event lists can then be compared with one EXPECT_EQ.
std::vector<tEvent> tuples(const std::vector<cMidiEvent>& events)
{
    std::vector<tEvent> out;
    for (const cMidiEvent& e : events)
        out.emplace_back(e.time, e.status, e.data1, e.data2);
    return out;
}

// In a file track an event's time is the distance from the event before it, not an absolute time,
// so {1, 1} means ticks 1 and 2. endPadding is the number of ticks between the last event and the
// end of the track.
cMidiTrack track(const std::vector<cMidiEvent>& events, int32_t endPadding = 0)
{
    cMidiTrack t;
    t.fEvents = events;
    t.fEndPadding = endPadding;
    return t;
}

// The copy into fTimeSign has no bound of its own, so callers must not pass more values than that
// array holds. A shorter list leaves the remaining values at their defaults.
cMidiPlayerData playerData(float tempo, int32_t length, std::vector<int32_t> timeSign,
                           std::vector<cMidiEvent> events = {})
{
    cMidiPlayerData data;
    data.fTempo = tempo;
    data.fLength = length;
    std::copy(timeSign.begin(), timeSign.end(), data.fTimeSign);
    data.fEvents = std::move(events);
    return data;
}

// EXPECT_EQ is used because a fatal ASSERT cannot stand in a function that returns a value. If
// writing fails, the test is marked as failed but still goes on with whatever bytes were written.
std::vector<uint8_t> fileBytes(const cMidiFile& file)
{
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    EXPECT_EQ(file.write(&sink, 0, nullptr), 0);
    return bytes;
}

// Times are scaled by 1920 / division, and the tempo in microseconds per quarter becomes 60000000
// / tempo beats per minute. Each case fills a file by hand, so no parser takes part here.
TEST(MidiUtilsPlayerData, FileToPlayerDataTimesLengthAndTempo)
{
    struct cCase {
        const char* what;
        int32_t division;
        int32_t tempo;
        std::vector<int32_t> timeSign;
        std::vector<cMidiTrack> tracks;
        float bpm;
        int32_t length;
        // Absolute times expected after scaling. An event that lies past the rounded length is
        // missing from this list.
        std::vector<int32_t> times;
    };
    const cMidiEvent on = midiEvent(0, 0x90, 36, 100);
    // Copies the template note and changes its time alone, so a case is described by its deltas.
    auto at = [&](int32_t delta) { cMidiEvent e = on; e.time = delta; return e; };
    // For "3/4" the end is (480 + 480) * 4 = 3840 ticks, which is 2.67 units of 1440 and becomes 3
    // units, 4320. For "division 768" the end is 770 * 2.5 = 1925, five ticks past one unit of
    // 1920, so it goes down to 1920. The two degenerate cases ending at 100 go up to 1920, because
    // 100 is 5.2 % of a unit and so just over the 5 % limit.
    const std::vector<cCase> cases{
        {"division 960", 960, 500000, {4, 2, 24, 8}, {track({at(480)})}, 120.0f, 1920, {960}},
        // Each time is rounded from the running sum: 2.5 -> 3, 5 -> 5 (not 3 + 3).
        {"division 768 rounds the running sum", 768, 500000, {4, 2, 24, 8}, {track({at(1), at(1)}, 768)}, 120.0f,
         1920, {3, 5}},
        {"tempo 400000 is 150 bpm", 1920, 400000, {4, 2, 24, 8}, {track({at(0)})}, 150.0f, 0, {0}},
        // The length is rounded up to whole units (numerator / denominator quarters
        // of 1920 ticks), but up to 5 % of a unit is rounded down and the late event goes.
        {"4/4 ending just past a bar", 1920, 500000, {4, 2, 24, 8}, {track({at(0), at(7681)})}, 120.0f, 7680, {0}},
        {"4/4 ending well into a bar", 1920, 500000, {4, 2, 24, 8}, {track({at(0), at(7800)})}, 120.0f, 9600,
         {0, 7800}},
        {"an event exactly at the length stays", 1920, 500000, {4, 2, 24, 8}, {track({at(7680)})}, 120.0f, 7680,
         {7680}},
        {"3/4: units of 1440", 480, 500000, {3, 2, 24, 8}, {track({at(480)}, 480)}, 120.0f, 4320, {1920}},
        {"6/8: units of 1440", 960, 500000, {6, 3, 24, 8}, {track({at(960)}, 960)}, 120.0f, 4320, {1920}},
        {"end padding makes the length", 96, 500000, {4, 2, 24, 8}, {track({at(0)}, 384)}, 120.0f, 7680, {0}},
        {"the longest track wins", 1920, 500000, {4, 2, 24, 8}, {track({at(0)}, 1920), track({at(9000)})}, 120.0f,
         9600, {0, 9000}},
        {"no tracks", 960, 500000, {4, 2, 24, 8}, {}, 120.0f, 0, {}},
        // Degenerate signatures round to quarters instead of dividing by zero.
        {"numerator 0", 1920, 500000, {0, 2, 24, 8}, {track({at(2200)})}, 120.0f, 3840, {2200}},
        {"negative numerator", 1920, 500000, {-3, 2, 24, 8}, {track({at(100)})}, 120.0f, 1920, {100}},
        {"denominator power 40", 1920, 500000, {4, 40, 24, 8}, {track({at(100)})}, 120.0f, 1920, {100}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        cMidiFile file;
        file.fDivision = c.division;
        file.fTempo = c.tempo;
        std::copy(c.timeSign.begin(), c.timeSign.end(), file.fTimeSign);
        file.fTracks = c.tracks;
        cMidiPlayerData data;
        // A fatal assertion leaves the whole test function, so the cases after a refused file do
        // not run.
        ASSERT_TRUE(midiFileToPlayerData(file, data));
        EXPECT_FLOAT_EQ(data.fTempo, c.bpm);
        EXPECT_EQ(data.fLength, c.length);
        std::vector<int32_t> times;
        for (const cMidiEvent& e : data.fEvents) {
            times.push_back(e.time);
            // The comparison of times below would not notice a leftover value in spare, so it is
            // checked here event by event.
            EXPECT_EQ(e.spare, 0);
        }
        EXPECT_EQ(times, c.times);
        // The signature is handed on unchanged even when it is degenerate. The fallback to
        // quarters affects the length calculation, not the stored values.
        EXPECT_EQ(std::vector<int32_t>(data.fTimeSign, data.fTimeSign + 4), c.timeSign);
    }
}

// A refused file returns false but still leaves the player data in a defined state: no events,
// length 0 and a tempo that can be shown. The tempo is 120 if the file's own is not positive, and
// otherwise the converted one, as in 60000000 / 600000 = 100 with division 0.
TEST(MidiUtilsPlayerData, FilesWithoutTempoOrDivisionGiveNothingToPlay)
{
    struct cCase {
        const char* what;
        int32_t division;
        int32_t tempo;
        float bpm;
    };
    // The division field of a MIDI file has 16 bits, so 0x10000 is the first value that no file
    // could hold. It is refused like 0.
    const std::vector<cCase> cases{{"tempo 0", 960, 0, 120.0f},
                                   {"negative tempo", 960, -5, 120.0f},
                                   {"division 0", 0, 600000, 100.0f},
                                   {"division 0x10000", 0x10000, 500000, 120.0f}};
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        cMidiFile file;
        file.fDivision = c.division;
        file.fTempo = c.tempo;
        // The track has an event and padding, so the empty result below must come from the refusal
        // and not from a file that had nothing in it.
        file.fTracks = {track({midiEvent(10, 0x90, 36, 100)}, 100)};
        cMidiPlayerData data;
        // A leftover event from earlier use. Without it the check for an empty list would also
        // pass if the function returned early and left data untouched.
        data.fEvents.push_back(midiEvent(1, 0x90, 1, 1));
        EXPECT_FALSE(midiFileToPlayerData(file, data));
        EXPECT_TRUE(data.fEvents.empty());
        EXPECT_EQ(data.fLength, 0);
        EXPECT_FLOAT_EQ(data.fTempo, c.bpm);
    }
}

// The comparison decides how events with equal times are sorted, which fixes what a player does
// first at one tick. Controllers come before notes, and note-offs before note-ons, so a note can
// be released and struck again at the same time.
TEST(MidiUtilsPlayerData, PlayingOrderAtOneTime)
{
    struct cCase {
        const char* what;
        cMidiEvent a, b;
        // The results of comparing a with b and b with a. Both false means that the two count as
        // equal. Both true would break the strict ordering that std::sort and its relatives
        // require.
        bool aFirst, bFirst;
    };
    // The velocity case gives the quieter note the higher number, 36 against 35, so comparing by
    // note first would fail it. In the next case the channels differ, 0x90 against 0x99, to show
    // that the note decides. Controllers are an exception to the rule of the lower kind first,
    // since 0xB0 goes before 0x80.
    const std::vector<cCase> cases{
        {"earlier first", midiEvent(5, 0x90, 36, 1), midiEvent(4, 0xB0, 1, 1), false, true},
        {"note-ons by velocity", midiEvent(0, 0x90, 36, 60), midiEvent(0, 0x90, 35, 100), true, false},
        {"then by note", midiEvent(0, 0x90, 35, 60), midiEvent(0, 0x99, 36, 60), true, false},
        {"controller before note-off", midiEvent(0, 0xB0, 1, 1), midiEvent(0, 0x80, 36, 0), true, false},
        {"controller before note-on", midiEvent(0, 0xB9, 1, 1), midiEvent(0, 0x90, 36, 1), true, false},
        {"note-off before note-on", midiEvent(0, 0x80, 36, 0), midiEvent(0, 0x90, 36, 1), true, false},
        {"lower kind first", midiEvent(0, 0xC0, 1, 0), midiEvent(0, 0xE0, 0, 64), true, false},
        {"note-offs are not ordered", midiEvent(0, 0x80, 30, 0), midiEvent(0, 0x81, 40, 9), false, false},
        {"controllers are not ordered", midiEvent(0, 0xB0, 7, 0), midiEvent(0, 0xB0, 1, 9), false, false},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(midiPlayerEventLess(c.a, c.b), c.aFirst);
        EXPECT_EQ(midiPlayerEventLess(c.b, c.a), c.bFirst);
    }

    // Tracks are merged in that order.
    cMidiFile file;
    // At 1920 ticks per quarter the times are not scaled. The events are at 0 and the length is 0
    // too, and they stay because an event exactly at the length is kept.
    file.fDivision = 1920;
    file.fTracks = {track({midiEvent(0, 0x90, 36, 100), midiEvent(0, 0x90, 38, 60)}),
                    track({midiEvent(0, 0x80, 40, 0), midiEvent(0, 0xB0, 4, 90)})};
    cMidiPlayerData data;
    ASSERT_TRUE(midiFileToPlayerData(file, data));
    // Both events of the second track come before those of the first, and the first track's own
    // two notes change places. Appending the tracks or merging them by time alone would not give
    // this result.
    EXPECT_EQ(tuples(data.fEvents),
              (std::vector<tEvent>{{0, 0xB0, 4, 90}, {0, 0x80, 40, 0}, {0, 0x90, 38, 60}, {0, 0x90, 36, 100}}));
}

// The way back turns absolute times at 1920 per quarter into deltas at the file's division. Events
// after the given length are left out, and the rest of the length becomes end padding.
TEST(MidiUtilsPlayerData, EventsToFile)
{
    const std::vector<cMidiEvent> events{midiEvent(0, 0x90, 36, 100), midiEvent(1920, 0x80, 36, 0),
                                         midiEvent(3841, 0x99, 38, 90), midiEvent(9000, 0x90, 40, 1)};
    struct cCase {
        const char* what;
        float bpm;
        // A float, as the player's length row is, so values such as NaN can arrive here and must
        // be handled.
        float length;
        // The signature is taken over when it has four values. With three or none, the file keeps
        // the one it had.
        std::vector<int32_t> timeSign;
        int32_t tempo;
        std::vector<int32_t> deltas;
        int32_t endPadding;
        std::vector<int32_t> fileTimeSign;
    };
    // In "two bars" the event at 9000 is past 7680 and goes. The others land on 0, 960 and 1921,
    // giving deltas 0, 960 and 961, and the padding fills up to 7680 / 2 = 3840. With length 3840
    // the event at 3841 is one tick too late and is dropped as well. A tempo of 140 gives 60000000
    // / 140 = 428571.4, stored as 428571.
    const std::vector<cCase> cases{
        // Division 960: half the ticks; 3841 -> 1921 (rounded half up).
        {"two bars", 120.0f, 7680.0f, {3, 3, 12, 8}, 500000, {0, 960, 961}, 3840 - 1921, {3, 3, 12, 8}},
        {"three signature values keep the file's", 100.0f, 7680.0f, {3, 3, 12}, 600000, {0, 960, 961}, 1919,
         {4, 2, 24, 8}},
        {"length 0 keeps the events at 0", 140.0f, 0.0f, {}, 428571, {0}, 0, {4, 2, 24, 8}},
        {"a length before the last event", 120.0f, 3840.0f, {}, 500000, {0, 960}, 960, {4, 2, 24, 8}},
        {"NaN length: nothing after 0", 120.0f, std::numeric_limits<float>::quiet_NaN(), {}, 500000, {0}, 0,
         {4, 2, 24, 8}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        cMidiFile file;
        ASSERT_TRUE(midiFileFromEvents(events, file, c.bpm, c.length, c.timeSign));
        // Must be fatal, because the lines below index fTracks[0].
        ASSERT_EQ(file.fTracks.size(), 1u);
        EXPECT_EQ(file.fTempo, c.tempo);
        std::vector<int32_t> deltas;
        for (const cMidiEvent& e : file.fTracks[0].fEvents)
            deltas.push_back(e.time);
        EXPECT_EQ(deltas, c.deltas);
        EXPECT_EQ(file.fTracks[0].fEndPadding, c.endPadding);
        EXPECT_EQ(std::vector<int32_t>(file.fTimeSign, file.fTimeSign + 4), c.fileTimeSign);
        EXPECT_STREQ(file.fTracks[0].fName, "");
    }

    // Tempos that cannot be turned into microseconds per quarter. The call returns false, yet the
    // file is left with one empty track and its default tempo, so it can still be used as a file.
    for (float bpm : {0.0f, -120.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(bpm);
        cMidiFile file;
        EXPECT_FALSE(midiFileFromEvents(events, file, bpm, 7680.0f, {}));
        ASSERT_EQ(file.fTracks.size(), 1u);
        EXPECT_TRUE(file.fTracks[0].fEvents.empty());
        EXPECT_EQ(file.fTempo, 500000);
    }
    // Division 0 offers no scale for the times, so a valid tempo and length are not enough.
    cMidiFile noDivision;
    noDivision.fDivision = 0;
    EXPECT_FALSE(midiFileFromEvents(events, noDivision, 120.0f, 7680.0f, {}));
}

// Takes player data through the file structure, its written bytes and the parser, and back again.
// Tempo, length and events must come out the same for each division.
TEST(MidiUtilsPlayerData, PlayerDataSurvivesAFileRoundTrip)
{
    for (int32_t division : {96, 480, 960, 1920}) {
        SCOPED_TRACE(division);
        cMidiPlayerData data;
        // 60000000 / 96 is exactly 625000, so the whole microseconds in the file lose nothing of
        // this tempo.
        data.fTempo = 96.0f;
        // Eight bars of 7/8, each 7 / 8 * 1920 = 1680 ticks. A length that was not a whole number
        // of such units would be rounded on the way back and the comparison would fail.
        data.fLength = 13440;
        const int32_t ts[4] = {7, 3, 12, 8};
        std::copy(ts, ts + 4, data.fTimeSign);
        // Times on the grid of the coarsest division (20 ticks).
        data.fEvents = {midiEvent(0, 0xB0, 4, 90), midiEvent(0, 0x90, 42, 60), midiEvent(0, 0x90, 36, 110),
                        midiEvent(480, 0x90, 38, 100), midiEvent(500, 0x80, 38, 0), midiEvent(13440, 0x90, 46, 30)};
        cMidiFile file;
        file.fDivision = division;
        ASSERT_TRUE(midiFileFromEvents(data.fEvents, file, data.fTempo, static_cast<float>(data.fLength),
                                       std::vector<int32_t>(ts, ts + 4)));
        const std::vector<uint8_t> bytes = fileBytes(file);
        cMidiFile again;
        cMidiParserReadStreamMem source(bytes.size(), bytes.data());
        ASSERT_EQ(again.read(source), 0);
        cMidiPlayerData back;
        ASSERT_TRUE(midiFileToPlayerData(again, back));
        EXPECT_NEAR(back.fTempo, 96.0f, 0.001f);
        EXPECT_EQ(back.fLength, data.fLength);
        EXPECT_EQ(tuples(back.fEvents), tuples(data.fEvents));
    }
}

// Gives each test a fresh store with the rows of one player named "Player", whose events are in
// slot 2. Tests that need another player or slot call makeRows themselves.
class MidiUtilsRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        fStore = Model::createStore(256);
        makeRows("Player", 2);
    }
    // The rows a MIDI player with prefix name + "_" has.
    void makeRows(const std::string& name, int32_t slot)
    {
        fStore->setFloat(fStore->findOrCreate(name + "_LengthPPQ", Model::kFloatRow), 0.0f);
        fStore->setFloat(fStore->findOrCreate(name + "_TempoBPM", Model::kFloatRow), 120.0f);
        fStore->findOrCreate(name + "_TimeSign", Model::kObjectRow);
        fStore->findOrCreate(midiPlayerEventsRowName(name, slot), Model::kObjectRow);
    }
    // Asks for the size first, then shrinks the buffer to the count that getData returns. The max
    // with 0 matters because a negative size turned into size_t would ask for a huge buffer.
    std::vector<uint8_t> bytesOf(const std::string& row)
    {
        const int32_t r = fStore->find(row);
        std::vector<uint8_t> out(static_cast<size_t>(std::max(0, fStore->getDataSize(r))));
        out.resize(static_cast<size_t>(fStore->getData(r, out.data(), static_cast<int32_t>(out.size()))));
        return out;
    }
    float floatOf(const std::string& row) { return fStore->getFloat(fStore->find(row)); }

    Model::tStorePtr fStore;
};

// Pins the byte layout of the rows. An event takes eight bytes: the time as four bytes, lowest
// first, then status, data1, data2 and a zero. The signature is four 32-bit values, also lowest
// byte first.
TEST_F(MidiUtilsRows, WritesTheRowsAPlayerReads)
{
    // The time 0x01020304 has four different bytes, so a wrong byte order shows up as something
    // other than 4, 3, 2, 1. It is also far beyond the length of 7680, which shows that writing to
    // the rows does not cut events at the length.
    cMidiPlayerData data =
        playerData(97.5f, 7680, {3, 2, 24, 8}, {midiEvent(0, 0x90, 36, 100), midiEvent(0x01020304, 0x80, 36, 7)});
    MidiPlayerDataToModel(data, *fStore, "Player", 2);
    EXPECT_EQ(midiPlayerEventsRowName("Player", 2), "Player_Events_2");
    EXPECT_FLOAT_EQ(floatOf("Player_LengthPPQ"), 7680.0f);
    EXPECT_FLOAT_EQ(floatOf("Player_TempoBPM"), 97.5f);
    EXPECT_EQ(bytesOf("Player_TimeSign"),
              (std::vector<uint8_t>{3, 0, 0, 0, 2, 0, 0, 0, 24, 0, 0, 0, 8, 0, 0, 0}));
    EXPECT_EQ(bytesOf("Player_Events_2"),
              (std::vector<uint8_t>{0, 0, 0, 0, 0x90, 36, 100, 0, 4, 3, 2, 1, 0x80, 36, 7, 0}));
    // The player's own reader sees the same records.
    std::vector<cMidiEvent> records;
    Model::getRawDataEvents(fStore, fStore->find("Player_Events_2"), records);
    EXPECT_EQ(tuples(records), tuples(data.fEvents));

    // No events: the events row becomes empty.
    data.fEvents.clear();
    // The second write goes over rows that hold two records. The size must drop to 0, or the
    // player would go on playing the old events.
    MidiPlayerDataToModel(data, *fStore, "Player", 2);
    EXPECT_EQ(fStore->getDataSize(fStore->find("Player_Events_2")), 0);
}

TEST_F(MidiUtilsRows, MissingRowsAreReportedAndNothingIsWritten)
{
    cMidiPlayerData data;
    data.fLength = 1920;
    for (const char* name : {"Other", "Player"}) {
        // "Other" has no rows at all. "Player" with slot 3 has the length, tempo and signature
        // rows and lacks just its events row, so both a wholly and a partly missing set are tried.
        const int32_t slot = std::string(name) == "Player" ? 3 : 2;
        SCOPED_TRACE(name);
        EXPECT_THROW_TEXT(MidiPlayerDataToModel(data, *fStore, name, slot),
                          std::string("MidiPlayerDataToModel: missing model parameter(s): ") + name);
        cMidiPlayerData back;
        EXPECT_THROW_TEXT(MidiPlayerDataFromModel(back, *fStore, name, slot),
                          std::string("MidiPlayerDataFromModel: missing model parameter(s): ") + name);
    }
    // With "Player" and slot 3 the length row did exist, and data held 1920. It is still 0, so the
    // rows are looked up before the first one is written.
    EXPECT_FLOAT_EQ(floatOf("Player_LengthPPQ"), 0.0f);
}

TEST_F(MidiUtilsRows, RowRoundTrip)
{
    cMidiPlayerData data = playerData(133.0f, 11520, {6, 3, 12, 8});
    // Times grow by 48 up to 199 * 48 = 9552, below the length and without duplicates, so sorting
    // on the way back cannot change the order. Every third event is a controller, which shows that
    // other kinds than notes survive.
    for (int32_t i = 0; i < 200; ++i)
        data.fEvents.push_back(midiEvent(i * 48, static_cast<uint8_t>(i % 3 ? 0x99 : 0xB9),
                                         static_cast<uint8_t>(36 + i % 20), static_cast<uint8_t>(1 + i % 127)));
    MidiPlayerDataToModel(data, *fStore, "Player", 2);
    cMidiPlayerData back;
    MidiPlayerDataFromModel(back, *fStore, "Player", 2);
    EXPECT_FLOAT_EQ(back.fTempo, data.fTempo);
    EXPECT_EQ(back.fLength, data.fLength);
    EXPECT_EQ(std::vector<int32_t>(back.fTimeSign, back.fTimeSign + 4), (std::vector<int32_t>{6, 3, 12, 8}));
    EXPECT_EQ(tuples(back.fEvents), tuples(data.fEvents));

    // Rows as a fresh player leaves them (empty texts): the defaults, no events.
    makeRows("Fresh", 1);
    cMidiPlayerData fresh;
    MidiPlayerDataFromModel(fresh, *fStore, "Fresh", 1);
    EXPECT_TRUE(fresh.fEvents.empty());
    EXPECT_EQ(std::vector<int32_t>(fresh.fTimeSign, fresh.fTimeSign + 4), (std::vector<int32_t>{4, 2, 24, 8}));
}

// Row contents can have any size and value, so the reader must turn them into data a player can
// use. Broken numbers are replaced or clamped, incomplete records dropped and the events sorted.
TEST(MidiUtilsRowBytes, BadRowContentsGiveSafePlayerData)
{
    // Builds one raw record by hand. The time is shifted as an unsigned value so that negative
    // times split into bytes cleanly, and the last byte is 0x55 to show that the reader clears
    // spare instead of copying it.
    auto record = [](int32_t time, uint8_t status, uint8_t d1, uint8_t d2) {
        const uint32_t t = static_cast<uint32_t>(time);
        return std::vector<uint8_t>{static_cast<uint8_t>(t), static_cast<uint8_t>(t >> 8),
                                    static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 24),
                                    status, d1, d2, 0x55};
    };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct cCase {
        const char* what;
        float length, tempo;
        std::vector<uint8_t> timeSign, events;
        int32_t wantLength;
        float wantTempo;
        std::vector<int32_t> wantTimeSign;
        std::vector<tEvent> wantEvents;
    };
    const std::vector<int32_t> defaultSign{4, 2, 24, 8};
    // An infinite length becomes 2147483520, the largest float below 2^31, since the next float
    // would overflow int32_t. Seven signature bytes are too few for four values, so even the
    // complete first value, 3, is not used. In "time signature bytes" the group 1, 1, 0, 0 is 1 +
    // 256 = 257, four 0xFF bytes are -1, and the 17th byte is ignored.
    const std::vector<cCase> cases{
        {"a trailing partial record is ignored", 1920, 120, {}, join({record(5, 0x90, 1, 2), {1, 2, 3}}), 1920, 120,
         defaultSign, {{5, 0x90, 1, 2}}},
        {"a short time signature keeps the default", 1920, 120, {3, 0, 0, 0, 3, 0, 0}, {}, 1920, 120, defaultSign,
         {}},
        {"NaN tempo and length", nan, nan, {}, {}, 0, 120, defaultSign, {}},
        {"infinite tempo, huge length", inf, inf, {}, {}, 2147483520, 120, defaultSign, {}},
        {"negative tempo and length", -5, -100, {}, {}, 0, 120, defaultSign, {}},
        {"negative times become 0", 1920, 90, {}, join({record(-7, 0x90, 1, 2), record(3, 0x80, 1, 0)}), 1920, 90,
         defaultSign, {{0, 0x90, 1, 2}, {3, 0x80, 1, 0}}},
        {"events out of order are put in order", 1920, 90, {},
         join({record(10, 0x90, 1, 2), record(0, 0x90, 5, 90), record(0, 0xB0, 1, 1)}), 1920, 90, defaultSign,
         {{0, 0xB0, 1, 1}, {0, 0x90, 5, 90}, {10, 0x90, 1, 2}}},
        {"time signature bytes", 1920, 90, {7, 0, 0, 0, 3, 0, 0, 0, 1, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 9}, {}, 1920,
         90, {7, 3, 257, -1}, {}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        cMidiPlayerData data;
        // Many cases pass empty vectors, whose data() may be null, so the reader has to go by the
        // sizes and not by the pointers.
        midiPlayerDataFromRowBytes(data, c.length, c.tempo, c.timeSign.data(), c.timeSign.size(), c.events.data(),
                                   c.events.size());
        EXPECT_EQ(data.fLength, c.wantLength);
        EXPECT_FLOAT_EQ(data.fTempo, c.wantTempo);
        EXPECT_EQ(std::vector<int32_t>(data.fTimeSign, data.fTimeSign + 4), c.wantTimeSign);
        EXPECT_EQ(tuples(data.fEvents), c.wantEvents);
        for (const cMidiEvent& e : data.fEvents)
            EXPECT_EQ(e.spare, 0);
    }
}

TEST(MidiUtilsDrumRows, NotesMapToGrooveRows)
{
    struct cCase {
        int first, last, row;
    };
    // The ranges include both ends and cover 0 to 127 without a gap or overlap, so a changed
    // border shows up at the exact note.
    const std::vector<cCase> cases{{0, 25, 0},  {26, 35, 4}, {36, 36, 5}, {37, 44, 4}, {45, 45, 1}, {46, 47, 0},
                                   {48, 59, 3}, {60, 63, 1}, {64, 64, 0}, {65, 72, 2}, {73, 127, 0}};
    for (const cCase& c : cases)
        for (int n = c.first; n <= c.last; ++n)
            EXPECT_EQ(noteToDrumRow(n), c.row) << "note " << n;
    // Numbers outside the MIDI range are accepted and give row 0, the same as the outer ranges.
    EXPECT_EQ(noteToDrumRow(-1), 0);
    EXPECT_EQ(noteToDrumRow(300), 0);
}

// Globals whose raw resources are a map from path to bytes.
class cResourceGlobals : public cStubPelmorGlobals {
public:
    // Fills out and also returns it. The domain appears just in the error text and the flag is
    // ignored, so files are found by path alone.
    std::vector<uint8_t>& getRawResource(const std::string& domain, const std::string& path, bool,
                                         std::vector<uint8_t>& out) override
    {
        auto it = fFiles.find(path);
        if (it == fFiles.end())
            throw std::runtime_error("no such file " + domain + "," + path + " (note CASE SENSITIVE!)");
        out = it->second;
        // Adds a zero byte to the copy, not to the stored file. The loader therefore sees one byte
        // more than the file has, and a single zero for an empty one.
        out.push_back(0);
        return out;
    }
    std::map<std::string, std::vector<uint8_t>> fFiles;
};

// The first track ends at 480 + 1440 = 1920 ticks, four quarters at this division, which is 7680
// in player ticks. Scaled by 4, the events are at 0, 960 and 1920, with the second track's note
// between those of the first. The tempo is 100 beats per minute.
cMidiFile twoTrackFile()
{
    cMidiFile file;
    file.fDivision = 480;
    file.fTempo = 600000;
    file.fTracks = {track({midiEvent(0, 0x90, 36, 100), midiEvent(480, 0x80, 36, 0)}, 1440),
                    track({midiEvent(240, 0x99, 42, 80)})};
    return file;
}

TEST(MidiUtilsLoading, ResourceFilesAreMergedIntoOneTrack)
{
    cResourceGlobals globals;
    globals.fFiles["groove.mid"] = fileBytes(twoTrackFile());
    globals.fFiles["empty.mid"] = {};
    std::vector<uint8_t> cut = globals.fFiles["groove.mid"];
    // Ten bytes are missing from the end, so the header is still whole and the reader runs out of
    // data in the tracks.
    cut.resize(cut.size() - 10);
    globals.fFiles["cut.mid"] = cut;

    cMidiFile file;
    loadMidiFileResource(globals, "Grooves", "groove.mid", false, file);
    EXPECT_EQ(file.fDivision, 480);
    EXPECT_EQ(file.fTempo, 600000);
    ASSERT_EQ(file.fTracks.size(), 1u);
    EXPECT_EQ(file.fTracks[0].fEvents.size(), 3u);

    // No bytes: the defaults; a cut file: what was read, no error.
    loadMidiFileResource(globals, "Grooves", "empty.mid", false, file);
    EXPECT_EQ(file.fDivision, 960);
    EXPECT_EQ(file.fTempo, 500000);
    EXPECT_TRUE(file.fTracks.empty());
    EXPECT_NO_THROW(loadMidiFileResource(globals, "Grooves", "cut.mid", false, file));
    // The error comes from the globals and must reach the caller with its text unchanged.
    EXPECT_THROW_TEXT(loadMidiFileResource(globals, "Grooves", "gone.mid", false, file),
                      "no such file Grooves,gone.mid (note CASE SENSITIVE!)");
}

// Loading parses the bytes, converts them to player data and writes the rows, and returns the
// number of events. The name is given with its trailing underscore, as a row prefix, while the
// rows and the error text use it without.
TEST_F(MidiUtilsRows, LoadsAFileIntoAPlayersSlot)
{
    const std::vector<uint8_t> bytes = fileBytes(twoTrackFile());
    EXPECT_EQ(loadMidiFileIntoPlayer(*fStore, "Player_", 2, bytes), 3);
    EXPECT_FLOAT_EQ(floatOf("Player_TempoBPM"), 100.0f);
    EXPECT_FLOAT_EQ(floatOf("Player_LengthPPQ"), 7680.0f);
    std::vector<cMidiEvent> records;
    Model::getRawDataEvents(fStore, fStore->find("Player_Events_2"), records);
    EXPECT_EQ(tuples(records), (std::vector<tEvent>{{0, 0x90, 36, 100}, {960, 0x99, 42, 80}, {1920, 0x80, 36, 0}}));

    // The same from a file on disk.
    const std::string path = ::testing::TempDir() + "/midiutils_groove.mid";
    {
        // The inner block closes the stream, so the bytes are on disk before the loader opens the
        // path.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    makeRows("Other", 1);
    EXPECT_EQ(loadMidiFileIntoPlayer(*fStore, "Other_", 1, path), 3);
    EXPECT_FLOAT_EQ(floatOf("Other_TempoBPM"), 100.0f);
    // Removed here and not at the end, because the last error check below needs a path that can no
    // longer be read.
    std::remove(path.c_str());

    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 10);
    // loadMidiFileResource accepts a cut file and keeps what it could read. Here the same damage
    // is an error, and the player's rows stay as they are.
    EXPECT_THROW_TEXT(loadMidiFileIntoPlayer(*fStore, "Player_", 2, cut),
                      "loadMidiFileIntoPlayer: not a readable MIDI file");
    // The type is spelled out because bare braces would fit both the overload for bytes and the
    // one for a path.
    EXPECT_THROW_TEXT(loadMidiFileIntoPlayer(*fStore, "Player_", 2, std::vector<uint8_t>{}),
                      "loadMidiFileIntoPlayer: not a readable MIDI file");
    EXPECT_THROW_TEXT(loadMidiFileIntoPlayer(*fStore, "Player_", 7, bytes),
                      "MidiPlayerDataToModel: missing model parameter(s): Player");
    EXPECT_THROW_TEXT(loadMidiFileIntoPlayer(*fStore, "Player_", 2, path),
                      "loadMidiFileIntoPlayer: cannot read " + path);
    // The slot still holds the first load.
    EXPECT_EQ(fStore->getDataSize(fStore->find("Player_Events_2")), 24);
}

TEST_F(MidiUtilsRows, LoadingAFileWithDivisionZeroIsRefused)
{
    // The file is otherwise intact, so it parses and is refused later, at the conversion. That is
    // why the message speaks of tempo or division and not of an unreadable file.
    std::vector<uint8_t> bytes = fileBytes(twoTrackFile());
    // The division is the last two bytes of the 14-byte header.
    bytes[12] = 0;
    bytes[13] = 0;
    EXPECT_THROW_TEXT(loadMidiFileIntoPlayer(*fStore, "Player_", 2, bytes),
                      "loadMidiFileIntoPlayer: the MIDI file has no usable tempo or division");
}

}  // namespace
