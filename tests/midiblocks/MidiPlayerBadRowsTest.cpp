// Rows with values nobody meant: the player stays safe, keeps its output
// within the batch and its room, and plays only what still makes sense.
#include <cmath>
#include <ostream>

#include "MidiPlayerTestSupport.h"

using namespace PlayerTest;
using GraphTest::midiEvent;

namespace {

// One row of the table: what to write into the player's rows before and after it is made, how it
// is started, and whether any note should be heard. The test body runs the same 300 batches for
// each of them, so a case differs only in its data.
struct cBadRowCase {
    const char* name;
    std::vector<std::pair<std::string, float>> before;  // player rows set before it is made
    std::vector<std::pair<std::string, float>> after;   // and after
    int eventBytes;                                      // bytes of the slot row; -1: a full groove
    bool synced;
    double hostPosition;
    bool expectNotes;
};

// Lets the test framework print a case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const cBadRowCase& c) { return os << c.name; }

class MidiPlayerBadRows : public cPlayerFixture, public ::testing::WithParamInterface<cBadRowCase> {};
class MidiPlayerEventRows : public cPlayerFixture {};

TEST_P(MidiPlayerBadRows, StaysSafe)
{
    const cBadRowCase& c = GetParam();
    // The usual length comes first and the case's own rows follow. They are given to addPlayer()
    // because values such as NumSlots matter while the player is being made.
    std::vector<std::pair<std::string, float>> before{{"LengthPPQ", 7680}};
    before.insert(before.end(), c.before.begin(), c.before.end());
    addPlayer(before);
    // Without slots there is no event row to fill.
    if (fPlayer->getSlotCount() > 0) {
        std::vector<cMidiEvent> events = noteGrid(7680, 120, {36, 38});
        // A count of 0 or more writes only that many bytes of the grid, so the row can end in the
        // middle of an event.
        if (c.eventBytes < 0)
            setEvents(1, events);
        else
            fStore->setData(fStore->find("P_Events_1"), events.data(), c.eventBytes);
    }
    for (const auto& r : c.after)
        set(r.first, r.second);
    // A synced player follows the host's transport and position; otherwise its own Play row starts
    // it.
    if (c.synced) {
        set("Synced", 1);
        set("UseHostTempo", 1);
        fHost.playing = true;
        fHost.position = c.hostPosition;
    } else {
        set("Play", 1);
    }
    // Taken before the run and compared afterwards, so output room that grows during playback
    // fails the test.
    const size_t capacity = fPlayer->getOutputCapacity();
    int notes = 0;
    for (int b = 0; b < 300; ++b)
        for (const cHeardEvent& h : batch()) {
            // batch() has already moved fTick on, so the batch just played covers fTick - 64 up
            // to, but not including, fTick.
            ASSERT_GE(h.frame, fTick - 64);
            ASSERT_LT(h.frame, fTick);
            // Masking off the channel counts note-ons on whichever channel they arrive.
            notes += (h.status & 0xF0) == 0x90;
        }
    EXPECT_TRUE(std::isfinite(get("Position")));
    EXPECT_EQ(fPlayer->getOutputCapacity(), capacity);
    EXPECT_EQ(notes > 0, c.expectNotes) << notes;
}

// Finite as a float but far beyond the range of 32-bit and 64-bit integers, so it tests the places
// where a row value becomes a whole number.
const float kHuge = 1.0e30f;

// Neighbouring cases mark the limits. A huge tempo still plays but an infinite one is silent; a
// length of 1 plays but 0.5 does not. A position of -500 is only a short wait, while -1e30 is not
// reached within the run. Seven bytes give no note, and 13 give one event with the rest ignored.
// Slots count from 1, so 0 and 3 of 2 are silent.
INSTANTIATE_TEST_SUITE_P(
    Player, MidiPlayerBadRows,
    ::testing::Values(
        cBadRowCase{"TempoInfinite", {}, {{"TempoBPM", INFINITY}}, -1, false, 0, false},
        cBadRowCase{"TempoNegative", {}, {{"TempoBPM", -90}}, -1, false, 0, false},
        cBadRowCase{"TempoZero", {}, {{"TempoBPM", 0}}, -1, false, 0, false},
        cBadRowCase{"TempoHuge", {}, {{"TempoBPM", kHuge}}, -1, false, 0, true},
        cBadRowCase{"TempoHugeOneTickLoop", {}, {{"TempoBPM", kHuge}, {"LengthPPQ", 1}}, -1, false, 0, true},
        cBadRowCase{"LengthNegative", {}, {{"LengthPPQ", -1}}, -1, false, 0, false},
        cBadRowCase{"LengthBelowOneTick", {}, {{"LengthPPQ", 0.5f}}, -1, false, 0, false},
        cBadRowCase{"LengthHuge", {}, {{"LengthPPQ", kHuge}}, -1, false, 0, true},
        cBadRowCase{"PositionHuge", {}, {{"Position", kHuge}}, -1, false, 0, true},
        cBadRowCase{"PositionHugeNegative", {}, {{"Position", -kHuge}}, -1, false, 0, false},
        cBadRowCase{"PositionShortWait", {}, {{"Position", -500}}, -1, false, 0, true},
        cBadRowCase{"SlotZero", {}, {{"CurrentSlot", 0}}, -1, false, 0, false},
        cBadRowCase{"SlotPastTheLast", {{"NumSlots", 2}}, {{"CurrentSlot", 3}}, -1, false, 0, false},
        cBadRowCase{"SlotNegative", {}, {{"CurrentSlot", -1}}, -1, false, 0, false},
        cBadRowCase{"SlotHuge", {}, {{"CurrentSlot", kHuge}}, -1, false, 0, false},
        cBadRowCase{"NoSlots", {{"NumSlots", 0}}, {}, -1, false, 0, false},
        cBadRowCase{"NegativeSlotCount", {{"NumSlots", -3}}, {}, -1, false, 0, false},
        cBadRowCase{"HugeSlotCount", {{"NumSlots", kHuge}}, {}, -1, false, 0, true},
        cBadRowCase{"EmptyEventRow", {}, {}, 0, false, 0, false},
        cBadRowCase{"PartOfOneEvent", {}, {}, 7, false, 0, false},
        cBadRowCase{"OneEventAndABit", {}, {}, 13, false, 0, true},
        cBadRowCase{"HostPositionHuge", {}, {}, -1, true, 1.0e30, true},
        cBadRowCase{"HostPositionHugeNegative", {}, {}, -1, true, -1.0e30, true},
        cBadRowCase{"HostPositionInfinite", {}, {}, -1, true, INFINITY, true},
        cBadRowCase{"HostPositionHugeUnlooped", {{"Looped", 0}}, {}, -1, true, -1.0e30, true}),
    [](const ::testing::TestParamInfo<cBadRowCase>& info) { return std::string(info.param.name); });

// Events in a slot row may come in any order and carry any time: they are
// played as they come, and what the player makes stays inside the batch.
TEST_F(MidiPlayerEventRows, UnorderedAndOutOfRangeEventTimesArePlayedSafely)
{
    addPlayer({{"LengthPPQ", 960}});
    // Two of the times lie close to the ends of the 32-bit range, where adding an offset to them
    // could overflow. The velocities 1 to 5 number the events in row order.
    setEvents(1, {midiEvent(500, 0x99, 36, 1), midiEvent(100, 0x99, 38, 2), midiEvent(-2000000000, 0x99, 40, 3),
                  midiEvent(2000000000, 0x99, 42, 4), midiEvent(700, 0x99, 44, 5)});
    set("Play", 1);
    batches(400);
    std::vector<int> notes;
    for (const cHeardEvent& h : fHeard)
        if ((h.status & 0xF0) == 0x90)
            notes.push_back(h.data1);
    // Each lap: 36 at 500, then 38 and 40, which are due already; the event
    // far past the end holds back the one after it.
    ASSERT_GE(notes.size(), 6u);
    // Six notes are two laps of three, which shows that the second lap starts over from the first
    // event. Neither 42 nor 44 may appear among them.
    EXPECT_EQ(std::vector<int>(notes.begin(), notes.begin() + 6), (std::vector<int>{36, 38, 40, 36, 38, 40}));
}

}  // namespace
