// The groove editor's event list (insert, delete with note-off, doubles) and
// the offline transform, checked on small hand-made grooves whose answers are
// known: quantise, swing, velocity filter, range, curve and accents, the
// kit-piece mixer, grid clear and insert, rotation, speed, bar count and
// humanising, and parameters that scripts may get wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "LogUtils.h"
#include "SequencerData.h"

using PlugWrap::cMidiEvent;

namespace {

using tEv = std::tuple<int32_t, int, int, int>;  // time, status, data 1, data 2

// The casts are needed because brace initialisation does not allow an int variable to narrow to
// uint8_t. The last field is left at 0.
cMidiEvent ev(int32_t time, int status, int data1, int data2)
{
    return cMidiEvent{time, uint8_t(status), uint8_t(data1), uint8_t(data2), 0};
}

// Turns events into tuples, which gtest can compare and print. The event's fifth field is left
// out, so no test here checks it.
std::vector<tEv> tuples(const std::vector<cMidiEvent>& events)
{
    std::vector<tEv> out;
    for (const cMidiEvent& e : events)
        out.emplace_back(e.time, e.status, e.data1, e.data2);
    return out;
}

// The transform changes both the list and the loop length in place; this carries the two back
// together.
struct cResult {
    std::vector<cMidiEvent> events;
    float length;
};

// Runs the transform with Enable on and the named parameters set.
cResult transform(std::vector<cMidiEvent> events, float length,
                  const std::vector<std::pair<const char*, float>>& named, int32_t numerator = 4,
                  int32_t denominator = 4)
{
    // The list comes in by value, so a test can run one groove through many settings. A misspelt
    // parameter name fails the test instead of quietly running with defaults.
    cSequencerParams params;
    params.set("Enable", 1.0f);
    for (const auto& n : named)
        EXPECT_TRUE(params.set(n.first, n.second)) << n.first;
    cVqGUISequencerData::FilterAndUpdate(length, events, params.fValues, numerator, denominator);
    return {events, length};
}

// One note-on and its note-off 100 ticks later.
std::vector<cMidiEvent> hit(int32_t time, int note, int velocity, int channel = 9)
{
    // The channel counts from 0 and fills the low four bits of the status byte, so the default 9
    // gives 0x99 and 0x89.
    return {ev(time, 0x90 | channel, note, velocity), ev(time + 100, 0x80 | channel, note, 64)};
}

std::vector<cMidiEvent> concat(std::initializer_list<std::vector<cMidiEvent>> parts)
{
    // Joins without sorting, so the parts must be given in time order.
    std::vector<cMidiEvent> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

int velocityOf(const std::vector<cMidiEvent>& events, int note)
{
    // Returns the first match in list order. -1 means the note is gone, which the mixer test
    // relies on for deleted rows.
    for (const cMidiEvent& e : events)
        if ((e.status & 0xF0) == 0x90 && e.data1 == note)
            return e.data2;
    return -1;
}

void expectWellFormed(const cResult& r)
{
    // Checks what must hold for any input: a finite length, times within the loop, and note-on
    // velocities of 1 to 127, since 0 would turn the note into a note-off. Time order is not
    // checked. The ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(std::isfinite(r.length));
    for (size_t i = 0; i < r.events.size(); ++i) {
        EXPECT_GE(r.events[i].time, 0);
        EXPECT_LE(r.events[i].time, r.length);
        if ((r.events[i].status & 0xF0) == 0x90) {
            EXPECT_GE(r.events[i].data2, 1);
            EXPECT_LE(r.events[i].data2, 127);
        }
    }
}

}  // namespace

TEST(SequencerParams, NamesIndexesAndDefaults)
{
    // Going from index to name and back also finds duplicate names, because one of the two could
    // not return to its own index.
    for (int32_t i = 0; i < kSeqParamCount; ++i)
        EXPECT_EQ(sequencerParamIndex(sequencerParamName(i)), i) << sequencerParamName(i);
    // Positions are written as plain numbers, so a reordered parameter list fails here even if the
    // enum moved along with it. The defaults are exact in binary, which allows == on floats.
    const std::vector<std::tuple<const char*, int32_t, float>> known = {
        {"Enable", 0, 0.0f},          {"BaseTime", 1, 16.0f},         {"Velocity_Max", 4, 1.0f},
        {"Quantize_Amount", 13, 1.0f}, {"Swing_Amount", 15, 0.5f},     {"Speed", 22, 0.5f},
        {"TimeWrap", 25, 0.5f},       {"Bar_Count", 26, 0.0f},        {"Mixer_KiAmt", 33, 0.5f},
        {"Mixer_KiTrans", 39, 0.0f},  {"GridClear_Hi", 43, 0.0f},     {"GridInsert_Ride", 49, 0.0f},
    };
    cSequencerParams params;
    for (const auto& k : known) {
        EXPECT_EQ(sequencerParamIndex(std::get<0>(k)), std::get<1>(k)) << std::get<0>(k);
        EXPECT_EQ(params.fValues[std::get<1>(k)], std::get<2>(k)) << std::get<0>(k);
    }
    // Lookup is case-sensitive, and -1 means the name is unknown.
    EXPECT_EQ(sequencerParamIndex("enable"), -1);
    EXPECT_FALSE(params.set("NoSuchThing", 3.0f));
    EXPECT_TRUE(params.set("Speed", 0.75f));
    EXPECT_EQ(params.fValues[kSeqSpeed], 0.75f);
}

TEST(SequencerEdits, InsertGoesAfterEqualTimes)
{
    cVqGUISequencerData data;
    // The last argument numbers the insertions. Of the two events at 100, number 1 must stay ahead
    // of number 3.
    data.InsertEvent(100, 0x99, 36, 1);
    data.InsertEvent(0, 0x99, 36, 2);
    data.InsertEvent(100, 0x99, 36, 3);
    data.InsertEvent(50, 0x99, 36, 4);
    data.InsertEvent(200, 0x99, 36, 5);
    EXPECT_EQ(tuples(data.fEvents), (std::vector<tEv>{{0, 0x99, 36, 2},
                                                      {50, 0x99, 36, 4},
                                                      {100, 0x99, 36, 1},
                                                      {100, 0x99, 36, 3},
                                                      {200, 0x99, 36, 5}}));
}

// Uses InsertEvent as the reference for insertEvents: both start from the same list, and the
// results must agree event for event.
TEST(SequencerEdits, BatchInsertMatchesOneByOneEvenOutOfOrder)
{
    // A fixed seed makes every run the same, so the round number in a failure is enough to
    // reproduce it.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        cVqGUISequencerData one;
        cVqGUISequencerData batch;
        const int n = int(rng() % 12);
        // Only eight different times for up to eleven events, so equal times are common. An
        // unsorted list also pins the exact place the search picks, which a sorted one would
        // partly hide.
        for (int i = 0; i < n; ++i)  // deliberately not in time order
            one.fEvents.push_back(ev(int32_t(rng() % 8) * 10, 0x90, i, 1));
        batch.fEvents = one.fEvents;
        std::vector<cMidiEvent> added;
        // Time 80 lies past every existing event, which covers adding at the end. Both lists can
        // be empty. Status and note number tell added events from the old ones.
        for (int i = 0, m = int(rng() % 10); i < m; ++i)
            added.push_back(ev(int32_t(rng() % 9) * 10, 0x80, 100 + i, 2));
        for (const cMidiEvent& e : added)
            one.InsertEvent(e.time, e.status, e.data1, e.data2);
        batch.insertEvents(added);
        ASSERT_EQ(tuples(batch.fEvents), tuples(one.fEvents)) << "round " << round;
    }
}

TEST(SequencerEdits, DeleteTakesTheMatchingNoteOff)
{
    struct cCase {
        const char* what;
        std::vector<cMidiEvent> events;
        int32_t index;
        std::vector<tEv> expected;
    };
    // Deleting a note-on also removes the first later event that ends the same note on the same
    // channel, whether a note-off or a note-on with velocity 0. In the first case the note-off at
    // 50 goes and the one at 60 stays. Other events go alone, and an index outside the list
    // changes nothing.
    const std::vector<cCase> cases = {
        {"note-on and its note-off",
         {ev(0, 0x99, 36, 100), ev(10, 0x99, 38, 90), ev(50, 0x89, 36, 64), ev(60, 0x89, 36, 64)},
         0,
         {{10, 0x99, 38, 90}, {60, 0x89, 36, 64}}},
        {"a silent note-on ends the note",
         {ev(0, 0x99, 36, 100), ev(50, 0x99, 36, 0), ev(60, 0x89, 36, 64)},
         0,
         {{60, 0x89, 36, 64}}},
        {"other channel's note-off stays",
         {ev(0, 0x99, 36, 100), ev(50, 0x88, 36, 64)},
         0,
         {{50, 0x88, 36, 64}}},
        {"a note-off goes alone",
         {ev(0, 0x99, 36, 100), ev(50, 0x89, 36, 64), ev(60, 0x89, 36, 64)},
         1,
         {{0, 0x99, 36, 100}, {60, 0x89, 36, 64}}},
        {"a controller goes alone", {ev(0, 0xB9, 4, 10), ev(5, 0x89, 4, 64)}, 0, {{5, 0x89, 4, 64}}},
        {"index past the end", {ev(0, 0x99, 36, 100)}, 1, {{0, 0x99, 36, 100}}},
        {"negative index", {ev(0, 0x99, 36, 100)}, -1, {{0, 0x99, 36, 100}}},
    };
    for (const cCase& c : cases) {
        cVqGUISequencerData data;
        data.fEvents = c.events;
        data.DeleteEvent(c.index);
        EXPECT_EQ(tuples(data.fEvents), c.expected) << c.what;
    }
}

TEST(SequencerEdits, DoublesMergeKeepingTheLouder)
{
    cVqGUISequencerData data;
    // Eleven events shrink to eight: a kick, a controller and one of the two kick note-offs at 40
    // go. The survivor keeps the place of the first event but takes the larger value, 110 for the
    // kick and 90 for the controller.
    data.fEvents = {ev(0, 0x99, 36, 60),  ev(0, 0x99, 38, 70),  ev(0, 0x99, 36, 110), ev(0, 0xB9, 4, 10),
                    ev(0, 0xB9, 4, 90),   ev(0, 0x98, 36, 50),  ev(10, 0x99, 36, 80), ev(40, 0x89, 36, 64),
                    ev(40, 0x89, 36, 64), ev(50, 0x89, 36, 64), ev(50, 0x89, 38, 64)};
    data.DeleteDoubles();
    // The second kick at 0 merges into the first and takes the first kick
    // note-off with it; a note-on on another channel and one at another time
    // stay; note-offs are never merged.
    EXPECT_EQ(tuples(data.fEvents),
              (std::vector<tEv>{{0, 0x99, 36, 110},
                                {0, 0x99, 38, 70},
                                {0, 0xB9, 4, 90},
                                {0, 0x98, 36, 50},
                                {10, 0x99, 36, 80},
                                {40, 0x89, 36, 64},
                                {50, 0x89, 36, 64},
                                {50, 0x89, 38, 64}}));
}

TEST(SequencerTransform, DisabledOrEmptyChangesNothing)
{
    // Chosen so that any work would show: an enabled transform turns the silent note-on into a
    // note-off, and quantising would move both times.
    const std::vector<cMidiEvent> events = {ev(250, 0x99, 36, 0), ev(700, 0x89, 36, 64)};
    std::vector<cMidiEvent> copy = events;
    float length = 7680.0f;
    cSequencerParams params;  // Enable 0
    params.set("Quantize_Enable", 1.0f);
    cVqGUISequencerData::FilterAndUpdate(length, copy, params.fValues, 4, 4);
    EXPECT_EQ(tuples(copy), tuples(events));
    EXPECT_EQ(length, 7680.0f);

    // Bar_Count 1.0 would normally make the loop longer. With no events, the length has to stay as
    // it was.
    std::vector<cMidiEvent> none;
    params.set("Enable", 1.0f);
    params.set("Bar_Count", 1.0f);
    cVqGUISequencerData::FilterAndUpdate(length, none, params.fValues, 4, 4);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(length, 7680.0f);
}

TEST(SequencerTransform, DefaultsOnlyTurnSilentNoteOnsIntoNoteOffs)
{
    // Times off the grid, a controller and two channels show that the neutral defaults really
    // leave them alone. Only the event at 400 changes: 0x99 with velocity 0 becomes 0x89 with
    // velocity 64, on the same channel.
    const std::vector<cMidiEvent> events = {ev(0, 0x99, 36, 100), ev(13, 0xB9, 4, 77), ev(250, 0x92, 38, 90),
                                            ev(400, 0x99, 36, 0), ev(777, 0x82, 38, 12)};
    const cResult r = transform(events, 3840.0f, {});
    EXPECT_EQ(tuples(r.events), (std::vector<tEv>{{0, 0x99, 36, 100},
                                                  {13, 0xB9, 4, 77},
                                                  {250, 0x92, 38, 90},
                                                  {400, 0x89, 36, 64},
                                                  {777, 0x82, 38, 12}}));
    EXPECT_EQ(r.length, 3840.0f);
}

TEST(SequencerTransform, QuantiseMovesTowardsTheGrid)
{
    struct cCase {
        float amount, baseTime;
        cMidiEvent in;
        int32_t time;
    };
    // BaseTime divides a 7680-tick bar, so 16 gives a grid of 480, 8 gives 960 and 4 gives 1920.
    // Times round to the nearest line: 239 goes to 0 and 250 to 480. Amount 0.5 covers half the
    // way, 250 + 115 = 365. A moved note-off lands one tick before its line, but not below 0.
    const std::vector<cCase> cases = {
        {1.0f, 16.0f, ev(250, 0x99, 36, 100), 480},
        {1.0f, 16.0f, ev(900, 0x89, 36, 64), 959},  // note-offs end a tick early
        {1.0f, 16.0f, ev(700, 0x89, 36, 64), 479},  // even before their own note-on
        {1.0f, 16.0f, ev(960, 0x89, 36, 64), 960},  // on the grid: not moved, not shortened
        {0.5f, 16.0f, ev(250, 0x99, 36, 100), 365},
        {1.0f, 16.0f, ev(239, 0x99, 36, 100), 0},
        {1.0f, 8.0f, ev(500, 0x99, 36, 100), 960},
        {1.0f, 4.0f, ev(1000, 0x99, 36, 100), 1920},
        {1.0f, 16.0f, ev(100, 0x89, 36, 64), 0},  // never before the start
    };
    for (const cCase& c : cases) {
        const cResult r = transform({c.in}, 7680.0f,
                                    {{"Quantize_Enable", 1.0f}, {"Quantize_Amount", c.amount}, {"BaseTime", c.baseTime}});
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].time, c.time) << c.in.time << " amount " << c.amount << " base " << c.baseTime;
    }
}

TEST(SequencerTransform, QuantiseMergesHitsThatMeetOnTheGrid)
{
    // Both kicks land on 480 and the louder one stays. The merge also takes one note-off, leaving
    // one of the two that moved to 479. It is listed after the note-on although its time is
    // earlier, since quantising does not sort the list again.
    const std::vector<cMidiEvent> events = {ev(470, 0x99, 36, 60), ev(490, 0x99, 36, 110), ev(600, 0x89, 36, 64),
                                            ev(650, 0x89, 36, 64)};
    const cResult r = transform(events, 7680.0f, {{"Quantize_Enable", 1.0f}});
    EXPECT_EQ(tuples(r.events), (std::vector<tEv>{{480, 0x99, 36, 110}, {479, 0x89, 36, 64}}));
}

TEST(SequencerTransform, SwingDelaysTheOffBeatHalf)
{
    struct cCase {
        float amount, baseTime;
        int32_t in, out;
    };
    // Swing works on units of two grid steps, 960 ticks at BaseTime 16 and 1920 at 8. Amount 0.5
    // leaves the off-beat in the middle, 1.0 pushes it to the end of the unit and 0.0 pulls it to
    // the start. The amount is not linear: 0.75 gives 600, not 720. Hits on the unit's start stay
    // put.
    const std::vector<cCase> cases = {
        {1.0f, 16.0f, 480, 960}, {1.0f, 16.0f, 0, 0},     {1.0f, 16.0f, 960, 960},  {1.0f, 16.0f, 1440, 1920},
        {0.5f, 16.0f, 480, 480}, {0.0f, 16.0f, 480, 0},   {1.0f, 8.0f, 960, 1920},  {0.75f, 16.0f, 480, 600},
    };
    for (const cCase& c : cases) {
        const cResult r =
            transform({ev(c.in, 0x99, 42, 100)}, 7680.0f,
                      {{"Swing_Enable", 1.0f}, {"Swing_Amount", c.amount}, {"BaseTime", c.baseTime}});
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].time, c.out) << c.in << " amount " << c.amount << " base " << c.baseTime;
    }
}

TEST(SequencerTransform, SwingCurve)
{
    // The middle of the unit moves to the given amount while both ends stay fixed. An amount of
    // 0.5 changes nothing.
    EXPECT_FLOAT_EQ(swingPhase(0.5f, 0.8f), 0.8f);
    EXPECT_FLOAT_EQ(swingPhase(0.0f, 1.0f), 0.0f);
    EXPECT_FLOAT_EQ(swingPhase(1.0f, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ(swingPhase(0.25f, 0.5f), 0.25f);
    // Between the grid points the phase moves monotonically.
    float last = -1.0f;
    // If the phase ever went backwards, two hits in one unit could swap places.
    for (int i = 0; i <= 100; ++i) {
        const float v = swingPhase(i / 100.0f, 0.7f);
        EXPECT_GE(v, last);
        last = v;
    }
}

TEST(SequencerTransform, VelocityFilterKeepsTheBand)
{
    struct cCase {
        float low, high;
        std::vector<int> kept, deleted;
    };
    // With low above high the filter turns round and keeps what lies outside the gap. The limits
    // themselves are kept in both forms, so the velocities sit on either side of each edge: 26 and
    // 27, 63 and 64, 25 and 26, 64 and 65.
    const std::vector<cCase> cases = {
        // low 64, high 26: the gap between them goes
        {0.5f, 0.2f, {1, 26, 64, 127}, {27, 40, 63}},
        // low 26, high 64: outside the band goes
        {0.2f, 0.5f, {26, 40, 64}, {1, 25, 65, 127}},
        {0.0f, 1.0f, {1, 64, 127}, {}},
    };
    for (const cCase& c : cases) {
        // Notes start 200 ticks apart and last 100, so they never overlap and the first note-off
        // after a note-on is its own. All share one pitch, which makes a wrongly chosen note-off
        // possible.
        std::vector<cMidiEvent> events;
        int32_t t = 0;
        for (const auto* list : {&c.kept, &c.deleted})
            for (int v : *list) {
                for (const cMidiEvent& e : hit(t, 36, v))
                    events.push_back(e);
                t += 200;
            }
        const cResult r = transform(
            events, 7680.0f,
            {{"FilterByVel_Enable", 1.0f}, {"FilterByVel_Low", c.low}, {"FilterByVel_High", c.high}});
        std::vector<int> velocities;
        size_t noteOffs = 0;
        for (const cMidiEvent& e : r.events) {
            if ((e.status & 0xF0) == 0x90)
                velocities.push_back(e.data2);
            else
                ++noteOffs;
        }
        // Kept notes were added before the deleted ones, so their velocities come back in the
        // order of the table.
        EXPECT_EQ(velocities, c.kept) << c.low << " " << c.high;
        EXPECT_EQ(noteOffs, c.kept.size()) << "a deleted note-on takes its note-off";
    }
}

TEST(SequencerTransform, VelocityRangeCurveAndAccents)
{
    struct cCase {
        const char* what;
        std::vector<std::pair<const char*, float>> params;
        int32_t time;
        int velocity, expected;
    };
    // The curve cases scale the distance to one end. At 0.25, 101 is 100 above the bottom, and
    // half of that gives 51. At 0.75, 27 is 100 below the top, and half of that gives 77. Accents
    // start from 64, the middle of 1 to 127, so full strength reaches either end and 0.75 goes
    // half as far, to 96. The medium accent spans two 960-tick units, so 960 is its weak point.
    const std::vector<cCase> cases = {
        {"range half to full, bottom", {{"Velocity_Enable", 1}, {"Velocity_Min", 0.5f}}, 0, 1, 64},
        {"range half to full, top", {{"Velocity_Enable", 1}, {"Velocity_Min", 0.5f}}, 0, 127, 127},
        {"range closed at 0", {{"Velocity_Enable", 1}, {"Velocity_Max", 0.0f}}, 0, 100, 1},
        {"range off", {{"Velocity_Min", 0.5f}}, 0, 1, 1},
        {"curve 0", {{"Velocity_Intensity", 0.0f}}, 0, 100, 1},
        {"curve 1", {{"Velocity_Intensity", 1.0f}}, 0, 2, 127},
        {"curve 0.25", {{"Velocity_Intensity", 0.25f}}, 0, 101, 51},
        {"curve 0.75", {{"Velocity_Intensity", 0.75f}}, 0, 27, 77},
        {"small accent lifts the grid", {{"Accentuate_Enable", 1}, {"Accentuate_Small", 1.0f}}, 0, 64, 127},
        {"small accent drops the off-beat", {{"Accentuate_Enable", 1}, {"Accentuate_Small", 1.0f}}, 480, 64, 1},
        {"small accent 0.75 on the grid", {{"Accentuate_Enable", 1}, {"Accentuate_Small", 0.75f}}, 960, 64, 96},
        {"medium accent at the bar of two units", {{"Accentuate_Enable", 1}, {"Accentuate_Medium", 1.0f}}, 0, 64,
         127},
        {"medium accent between", {{"Accentuate_Enable", 1}, {"Accentuate_Medium", 1.0f}}, 960, 64, 1},
        {"accents off", {{"Accentuate_Small", 1.0f}}, 480, 64, 64},
    };
    // One event per run, so neither merging nor a neighbour can affect the velocity.
    for (const cCase& c : cases) {
        const cResult r = transform({ev(c.time, 0x99, 38, c.velocity)}, 7680.0f, c.params);
        ASSERT_EQ(r.events.size(), 1u) << c.what;
        EXPECT_EQ(r.events[0].data2, c.expected) << c.what;
    }
}

TEST(SequencerTransform, AccentCurves)
{
    // -1 on whole numbers, +1 around the half, the plateau as wide as its width.
    EXPECT_FLOAT_EQ(shapedPulse(0.0f, 0.5f, 0.1f), -1.0f);
    EXPECT_FLOAT_EQ(shapedPulse(3.0f, 0.5f, 0.1f), -1.0f);
    EXPECT_FLOAT_EQ(shapedPulse(0.5f, 0.5f, 0.1f), 1.0f);
    // A plateau of width 0.1 around 0.5 runs from 0.45 to 0.55, so 0.46 already has the full
    // value.
    EXPECT_FLOAT_EQ(shapedPulse(0.46f, 0.5f, 0.1f), 1.0f);
    EXPECT_NEAR(shapedPulse(0.25f, 0.5f, 0.1f), 0.0f, 1e-5f);
    // An amount of 0.5 is neutral, 1.0 lifts the grid point, and 0.0 turns the curve over so that
    // the point between is lifted.
    EXPECT_FLOAT_EQ(accentOffset(0.0f, 0.5f, 0.5f), 0.0f);
    EXPECT_FLOAT_EQ(accentOffset(0.0f, 1.0f, 0.5f), 1.0f);
    EXPECT_FLOAT_EQ(accentOffset(0.5f, 0.0f, 0.5f), 1.0f);
    // The second argument is not a plain exponent: 2/3 squares the value, 0.25 to 0.0625. The sign
    // is put back afterwards, because a power of a negative number would otherwise lose it or
    // fail.
    EXPECT_NEAR(signedPow(-0.25f, 2.0f / 3.0f), -0.0625f, 1e-6f);
    EXPECT_EQ(signedPow(0.0f, 0.5f), 0.0f);
}

TEST(SequencerTransform, MixerRemapsRowsAndReshapesVelocities)
{
    struct cCase {
        const char* param;
        float value;
        std::vector<int> in, out;
    };
    // Each mode number selects a remapping, and the steps stop at the edge of their group. Mode 1
    // moves open hats up by one but holds 57, mode 4 moves them down by two but holds 54. Mode 17
    // sends the hats to note 60, a ride, and mode 20 changes nothing.
    const std::vector<cCase> cases = {
        {"Mixer_HiTrans", 1, {54, 55, 56, 57, 49}, {55, 56, 57, 57, 49}},
        {"Mixer_HiTrans", 2, {54, 55, 56, 57}, {56, 57, 57, 57}},
        {"Mixer_HiTrans", 3, {54, 55, 56, 57}, {54, 54, 55, 56}},
        {"Mixer_HiTrans", 4, {55, 56, 57}, {54, 54, 55}},
        {"Mixer_HiTrans", 5, {50, 52, 49}, {49, 51, 49}},
        {"Mixer_HiTrans", 6, {49, 51, 50}, {50, 52, 50}},
        {"Mixer_HiTrans", 7, {54, 57, 48, 53}, {58, 58, 53, 53}},
        {"Mixer_HiTrans", 17, {48, 54}, {60, 60}},
        {"Mixer_HiTrans", 20, {54}, {54}},
        {"Mixer_RiTrans", 1, {45, 61, 63}, {60, 60, 63}},
        {"Mixer_RiTrans", 8, {45, 60, 63}, {54, 54, 48}},
        {"Mixer_RiTrans", 12, {62, 63}, {48, 63}},
        {"Mixer_ToTrans", 1, {72, 71, 66, 65}, {71, 71, 65, 65}},
        {"Mixer_ToTrans", 2, {72, 71, 65}, {72, 72, 66}},
        {"Mixer_SnTrans", 3, {38, 40, 26}, {42, 42, 42}},
        {"Mixer_SnTrans", 6, {37}, {44}},
        // Only notes of the row follow its mode.
        {"Mixer_SnTrans", 1, {36, 49, 60}, {36, 49, 60}},
    };
    for (const cCase& c : cases) {
        // Every note gets its own time. Inputs such as 56 and 57 can map to one note, and at a
        // shared time they would count as doubles.
        std::vector<cMidiEvent> events;
        for (size_t i = 0; i < c.in.size(); ++i)
            events.push_back(ev(int32_t(i) * 240, 0x99, c.in[i], 100));
        const cResult r = transform(events, 7680.0f, {{"Mixer_Enable", 1.0f}, {c.param, c.value}});
        std::vector<int> notes;
        for (const cMidiEvent& e : r.events)
            notes.push_back(e.data1);
        EXPECT_EQ(notes, c.out) << c.param << " " << c.value;
    }

    // Amounts: 0 deletes the row, others reshape only that row's velocities.
    const std::vector<cMidiEvent> groove =
        concat({hit(0, 36, 100), hit(240, 42, 100), hit(480, 38, 101), hit(720, 45, 100), hit(960, 66, 100)});
    const cResult noKick = transform(groove, 7680.0f, {{"Mixer_Enable", 1.0f}, {"Mixer_KiAmt", 0.0f}});
    // Two events fewer: the kick's note-on and its note-off.
    EXPECT_EQ(noKick.events.size(), groove.size() - 2);
    EXPECT_EQ(velocityOf(noKick.events, 36), -1);
    for (const cMidiEvent& e : noKick.events)
        EXPECT_NE(e.data1, 36);
    const cResult quieterSnare = transform(groove, 7680.0f, {{"Mixer_Enable", 1.0f}, {"Mixer_SnAmt", 0.25f}});
    // Amount 0.25 halves the distance to 1, as the velocity curve does, so 101 becomes 51. Note 42
    // changes too, from 100, because it belongs to the snare row; the kick keeps its 100.
    EXPECT_EQ(velocityOf(quieterSnare.events, 38), 51);
    EXPECT_EQ(velocityOf(quieterSnare.events, 42), 51);
    EXPECT_EQ(velocityOf(quieterSnare.events, 36), 100);
    const cResult louderToms = transform(groove, 7680.0f, {{"Mixer_Enable", 1.0f}, {"Mixer_ToAmt", 1.0f}});
    EXPECT_EQ(velocityOf(louderToms.events, 66), 127);
    // 45 belongs to the ride row, not to the toms, so it keeps its velocity here and disappears
    // with the ride amount below.
    EXPECT_EQ(velocityOf(louderToms.events, 45), 100);
    const cResult noRide = transform(groove, 7680.0f, {{"Mixer_Enable", 1.0f}, {"Mixer_RiAmt", 0.0f}});
    EXPECT_EQ(velocityOf(noRide.events, 45), -1);
    // Mixer_Enable alone, or with neutral values, changes nothing.
    EXPECT_EQ(tuples(transform(groove, 7680.0f, {{"Mixer_Enable", 1.0f}}).events), tuples(groove));
    EXPECT_EQ(tuples(transform(groove, 7680.0f, {{"Mixer_KiAmt", 0.0f}}).events), tuples(groove));
}

TEST(SequencerTransform, KickLayerAddsALayerNote)
{
    // Pairs of mode and layer note. Mode 1 adds 65, while 2 and the negative value both give 47.
    for (const auto& c : std::vector<std::pair<float, int>>{{1.0f, 65}, {2.0f, 47}, {-3.0f, 47}}) {
        const cResult r = transform(concat({hit(0, 36, 90), hit(480, 38, 100)}), 7680.0f,
                                    {{"Mixer_Enable", 1.0f}, {"Mixer_KiTrans", c.first}});
        // The layer copies time, channel and velocity from the kick and sits directly behind it,
        // for the note-on and the note-off alike. The snare gets no layer.
        EXPECT_EQ(tuples(r.events), (std::vector<tEv>{{0, 0x99, 36, 90},
                                                      {0, 0x99, c.second, 90},
                                                      {100, 0x89, 36, 64},
                                                      {100, 0x89, c.second, 64},
                                                      {480, 0x99, 38, 100},
                                                      {580, 0x89, 38, 64}}))
            << c.first;
    }
}

TEST(SequencerTransform, KickLayerAfterAnEventMovedPastIt)
{
    // Quantising moves the snare to 480 and the kick note-off to 479, before it
    // in time; the layer still lands after the kick, once.
    const std::vector<cMidiEvent> events = {ev(0, 0x99, 36, 90), ev(250, 0x99, 38, 100), ev(300, 0x89, 36, 64)};
    const cResult r =
        transform(events, 7680.0f, {{"Quantize_Enable", 1.0f}, {"Mixer_Enable", 1.0f}, {"Mixer_KiTrans", 1.0f}});
    int layers = 0;
    int kickOffs = 0;
    for (const cMidiEvent& e : r.events) {
        layers += e.data1 == 65;
        kickOffs += e.status == 0x89 && e.data1 == 36;
    }
    // One note-on and one note-off for the layer. With the three original events that makes the
    // five checked below.
    EXPECT_EQ(layers, 2);
    EXPECT_EQ(kickOffs, 1);
    EXPECT_EQ(r.events.size(), 5u);
}

TEST(SequencerTransform, GridClearDeletesRows)
{
    // Nine notes over several kit pieces. 47 and 66 belong to none of the four rows cleared here
    // and must survive each run.
    const std::vector<cMidiEvent> groove = concat({hit(0, 36, 100), hit(240, 38, 100), hit(480, 42, 100),
                                                   hit(720, 49, 100), hit(960, 54, 100), hit(1200, 45, 100),
                                                   hit(1440, 61, 100), hit(1680, 47, 100), hit(1920, 66, 100)});
    struct cCase {
        const char* param;
        std::vector<int> gone;
    };
    const std::vector<cCase> cases = {
        {"GridClear_Ki", {36}}, {"GridClear_Sn", {38, 42}}, {"GridClear_Hi", {49, 54}}, {"GridClear_Ri", {45, 61}}};
    for (const cCase& c : cases) {
        const cResult r = transform(groove, 7680.0f, {{c.param, 1.0f}});
        // Note-offs carry the note number too, so this filter expects both halves of a cleared
        // note to go and the rest to keep their order.
        std::vector<int> expectedNotes;
        for (const cMidiEvent& e : groove)
            if (std::find(c.gone.begin(), c.gone.end(), e.data1) == c.gone.end())
                expectedNotes.push_back(e.data1);
        std::vector<int> notes;
        for (const cMidiEvent& e : r.events)
            notes.push_back(e.data1);
        EXPECT_EQ(notes, expectedNotes) << c.param;
    }
}

TEST(SequencerTransform, GridInsertStampsPatterns)
{
    // Snare on step 4 of a one-bar groove.
    cResult r = transform(hit(0, 36, 100), 7680.0f, {{"GridInsert_Snare", 16.0f}});
    // The parameter is a bit mask of steps: 16 is bit 4, and step 4 starts at 4 * 480 = 1920. The
    // note-off follows 476 ticks later, four short of the next step. Inserted notes use channel 16
    // whatever channel the groove has.
    EXPECT_EQ(tuples(r.events),
              (std::vector<tEv>{{0, 0x99, 36, 100}, {100, 0x89, 36, 64}, {1920, 0x9F, 38, 100}, {2396, 0x8F, 38, 100}}));

    // Step 0 of every bar of two, kick before open hi-hat at one time, and
    // inserted events go after the groove's own at the same time.
    r = transform({ev(0, 0x99, 38, 100)}, 15360.0f, {{"GridInsert_Kick", 1.0f}, {"GridInsert_OpenHH", 1.0f}});
    // Bit 0 is stamped again at 7680, the start of the second bar. The result is in time order, so
    // both note-offs at 476 come before the second bar.
    EXPECT_EQ(tuples(r.events), (std::vector<tEv>{{0, 0x99, 38, 100},
                                                  {0, 0x9F, 36, 60},
                                                  {0, 0x9F, 54, 30},
                                                  {476, 0x8F, 36, 60},
                                                  {476, 0x8F, 54, 30},
                                                  {7680, 0x9F, 36, 60},
                                                  {7680, 0x9F, 54, 30},
                                                  {8156, 0x8F, 36, 60},
                                                  {8156, 0x8F, 54, 30}}));

    // Every pattern's note and velocity; a note-off beyond the loop end is held to it.
    struct cCase {
        const char* param;
        int note, velocity;
    };
    for (const cCase& c : std::vector<cCase>{{"GridInsert_Kick", 36, 60},
                                             {"GridInsert_Snare", 38, 100},
                                             {"GridInsert_SideStick", 42, 80},
                                             {"GridInsert_ClosedHH", 49, 40},
                                             {"GridInsert_OpenHH", 54, 30},
                                             {"GridInsert_Ride", 60, 50}}) {
        // Bit 7 is step 7, at 3360. The controller only keeps the list from being empty, as an
        // empty one is returned unchanged.
        r = transform({ev(0, 0xB9, 4, 0)}, 3840.0f, {{c.param, float(1 << 7)}});
        EXPECT_EQ(tuples(r.events), (std::vector<tEv>{{0, 0xB9, 4, 0},
                                                      {3360, 0x9F, c.note, c.velocity},
                                                      {3836, 0x8F, c.note, c.velocity}}))
            << c.param;
        // The note-on at 3360 still fits into a loop of 3600, but its note-off would fall at 3836.
        r = transform({ev(0, 0xB9, 4, 0)}, 3600.0f, {{c.param, float(1 << 7)}});
        ASSERT_EQ(r.events.size(), 3u);
        EXPECT_EQ(r.events[2].time, 3600) << c.param;
    }
}

TEST(SequencerTransform, RotationAndSpeed)
{
    struct cCase {
        std::vector<std::pair<const char*, float>> params;
        int32_t in, out;
        float length;
    };
    // TimeWrap is neutral at 16/32, and each 32nd moves by one 480-tick step; the fine control
    // reaches 240 either way. 7440 + 480 runs past 7680 and comes back in at 240. Speed 0.5 is
    // neutral: 0 halves the times, 0.25 gives three quarters and 1 doubles them, and the loop
    // length follows.
    const std::vector<cCase> cases = {
        {{{"TimeWrap_Enable", 1}, {"TimeWrap", 17.0f / 32}}, 0, 480, 7680},
        {{{"TimeWrap_Enable", 1}, {"TimeWrap", 17.0f / 32}}, 7440, 240, 7680},
        {{{"TimeWrap_Enable", 1}, {"TimeWrap", 15.0f / 32}}, 0, 7200, 7680},
        {{{"TimeWrap_Enable", 1}, {"TimeWrap_Fine", 1.0f}}, 0, 240, 7680},
        {{{"TimeWrap_Enable", 1}, {"TimeWrap_Fine", 0.0f}}, 480, 240, 7680},
        {{{"TimeWrap", 17.0f / 32}}, 0, 0, 7680},
        {{{"Speed", 0.25f}}, 480, 360, 5760},
        {{{"Speed", 1.0f}}, 480, 960, 15360},
        {{{"Speed", 0.0f}}, 7680, 3840, 3840},
        // Rotation works on the old length, speed then scales the result.
        {{{"TimeWrap_Enable", 1}, {"TimeWrap", 17.0f / 32}, {"Speed", 1.0f}}, 7440, 480, 15360},
    };
    for (const cCase& c : cases) {
        const cResult r = transform({ev(c.in, 0x99, 38, 100)}, 7680.0f, c.params);
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].time, c.out) << c.params[0].first << " " << c.in;
        EXPECT_EQ(r.length, c.length) << c.params[0].first << " " << c.in;
    }
}

TEST(SequencerTransform, BarCountDoublesAShortGrooveAndClosesNotes)
{
    // Two beats in 4/4 filled to one bar; the open side stick gets one note-off at the end.
    const std::vector<cMidiEvent> events = {ev(0, 0x99, 36, 100), ev(100, 0x89, 36, 64), ev(1920, 0x99, 42, 80)};
    // Bar_Count is given in 32nds, so 1/32 asks for one bar. The 3840-tick groove is copied once,
    // moved by 3840.
    const cResult r = transform(events, 3840.0f, {{"Bar_Count", 1.0f / 32}});
    EXPECT_EQ(r.length, 7680.0f);
    EXPECT_EQ(tuples(r.events), (std::vector<tEv>{{0, 0x99, 36, 100},
                                                  {100, 0x89, 36, 64},
                                                  {1920, 0x99, 42, 80},
                                                  {3840, 0x99, 36, 100},
                                                  {3940, 0x89, 36, 64},
                                                  {5760, 0x99, 42, 80},
                                                  {7680, 0x89, 42, 64}}));
}

TEST(SequencerTransform, BarCountCutsAndRepeats)
{
    struct cCase {
        const char* what;
        float length, barCount;
        int32_t numerator, denominator;
        float newLength;
        std::vector<int32_t> kickTimes;
    };
    // A bar is 7680 * numerator / denominator, so 3/4 and 6/8 both give 5760. Only whole bars
    // repeat: of 10000 ticks the first 7680 are used, and the kick at 7680 is the copy, not the
    // original. Very short loops, here 30 ticks, are left as they are.
    const std::vector<cCase> cases = {
        {"three bars cut to one", 23040, 1.0f / 32, 4, 4, 7680, {0}},
        {"one bar repeated to four", 7680, 4.0f / 32, 4, 4, 30720, {0, 7680, 15360, 23040}},
        {"two bars repeated to four", 15360, 4.0f / 32, 4, 4, 30720, {0, 7680, 15360, 23040}},
        {"a bar of 3/4", 5760, 2.0f / 32, 3, 4, 11520, {0, 5760}},
        {"a bar of 6/8", 5760, 2.0f / 32, 6, 8, 11520, {0, 5760}},
        {"a part bar is dropped", 10000, 2.0f / 32, 4, 4, 15360, {0, 7680}},
        {"shorter than the guard", 30, 4.0f / 32, 4, 4, 30, {0}},
        {"half a bar cut from three", 23040, 0.5f / 32, 4, 4, 3840, {0}},
        {"half a bar from half a bar", 3840, 0.5f / 32, 4, 4, 3840, {0}},
    };
    for (const cCase& c : cases) {
        // A kick on each bar start of the input (4/4 bars), each with its note-off.
        std::vector<cMidiEvent> events;
        for (int32_t t = 0; t < c.length; t += 7680)
            for (const cMidiEvent& e : hit(t, 36, 100))
                events.push_back(e);
        // The usual note-off at 100 would lie beyond so short a loop.
        if (c.length <= 30)
            events = {ev(0, 0x99, 36, 100), ev(10, 0x89, 36, 64)};
        const cResult r = transform(events, c.length, {{"Bar_Count", c.barCount}}, c.numerator, c.denominator);
        EXPECT_EQ(r.length, c.newLength) << c.what;
        std::vector<int32_t> kicks;
        // Goes up on each kick and down on each note-off. Zero at the end means that cutting and
        // copying left no kick hanging and no note-off too many.
        int balance = 0;
        for (const cMidiEvent& e : r.events) {
            if (e.status == 0x99)
                kicks.push_back(e.time), ++balance;
            else if (e.status == 0x89)
                --balance;
        }
        EXPECT_EQ(kicks, c.kickTimes) << c.what;
        EXPECT_EQ(balance, 0) << c.what;
        expectWellFormed(r);
    }
}

TEST(SequencerTransform, BarCountRemovesADoubleHitAtTheSeam)
{
    // When the loop repeats, the side stick at 7600 is only 120 ticks before the one at 40. The
    // late one goes, together with its note-off at 7650. The snare at the same time has no partner
    // at the start and stays.
    const std::vector<cMidiEvent> events = {ev(40, 0x99, 42, 90),   ev(100, 0x89, 42, 64), ev(7600, 0x99, 42, 80),
                                            ev(7600, 0x99, 38, 80), ev(7650, 0x89, 42, 64), ev(7660, 0x89, 38, 64)};
    const cResult r = transform(events, 7680.0f, {{"Bar_Count", 1.0f / 32}});
    EXPECT_EQ(tuples(r.events), (std::vector<tEv>{{40, 0x99, 42, 90},
                                                  {100, 0x89, 42, 64},
                                                  {7600, 0x99, 38, 80},
                                                  {7660, 0x89, 38, 64}}));
}

TEST(SequencerTransform, HashesAreFixedAndSpread)
{
    // Reference values of the published hash computed independently.
    EXPECT_EQ(sequencerHash(0), 0x6B4ED927u);
    EXPECT_EQ(sequencerHash(1), 0xB48681B6u);
    EXPECT_EQ(sequencerHash(480), 0x094B1CE6u);
    EXPECT_EQ(sequencerHash(0xDEADBEEFu), 0x7FF0EADAu);
    // Only the low 29 bits count: 0 gives -1, 2^28 gives 0, and a word with all bits set stays
    // within 1.
    EXPECT_EQ(sequencerUniform(0), -1.0f);
    EXPECT_EQ(sequencerUniform(0x10000000u), 0.0f);
    EXPECT_LE(sequencerUniform(0xFFFFFFFFu), 1.0f);

    double sumAbs = 0.0;
    bool negative = false;
    bool positive = false;
    // Negative inputs are included. Calling twice with the same value shows that the hash keeps no
    // state between calls.
    for (int32_t a = -5000; a < 5000; ++a) {
        const float g = grooveHash(a);
        EXPECT_EQ(g, grooveHash(a));
        ASSERT_GE(g, -1.0f);
        ASSERT_LE(g, 1.0f);
        sumAbs += std::fabs(g);
        negative = negative || g < 0.0f;
        positive = positive || g > 0.0f;
    }
    EXPECT_TRUE(negative && positive);
    // The product of three uniform values: mean magnitude 1/8, far below 1/2.
    EXPECT_NEAR(sumAbs / 10000.0, 0.125, 0.02);
}

TEST(SequencerTransform, HumanisingIsSeededAndKeepsNotesWhole)
{
    // Sixteen hits on the sixteenth grid, kicks and side sticks in turn. Velocity 64 leaves room
    // to move both ways.
    std::vector<cMidiEvent> groove;
    for (int32_t t = 0; t < 7680; t += 480)
        for (const cMidiEvent& e : hit(t, t % 960 == 0 ? 36 : 42, 64))
            groove.push_back(e);

    const auto timing = [&](float seed) {
        return transform(groove, 7680.0f,
                         {{"Humanize_Pos_Enable", 1.0f}, {"Humanize_Pos", 1.0f}, {"Humanize_Pos_Seed", seed}});
    };
    const cResult a = timing(0.0f);
    // The same seed has to give the same groove again, and another seed a different one.
    EXPECT_EQ(tuples(a.events), tuples(timing(0.0f).events));
    EXPECT_NE(tuples(a.events), tuples(timing(3.0f).events));
    EXPECT_EQ(a.length, 7680.0f);
    expectWellFormed(a);
    int moved = 0;
    // Hits may pass each other when they move, so the list must come out in time order again.
    for (size_t i = 1; i < a.events.size(); ++i)
        EXPECT_LE(a.events[i - 1].time, a.events[i].time);
    // Each note-on moves with its note-off: the notes keep their 100 ticks.
    for (size_t i = 0; i < a.events.size(); ++i) {
        if ((a.events[i].status & 0xF0) != 0x90)
            continue;
        moved += a.events[i].time % 480 != 0;
        bool found = false;
        // Looks for the partner by time and note rather than by position, since the order of
        // events may have changed.
        for (size_t j = 0; j < a.events.size(); ++j)
            if (a.events[j].status == 0x89 && a.events[j].data1 == a.events[i].data1 &&
                a.events[j].time == a.events[i].time + 100)
                found = true;
        // Clamping at the loop's ends may shorten a note.
        EXPECT_TRUE(found || a.events[i].time == 0 || a.events[i].time + 100 > 7679) << a.events[i].time;
    }
    // More than half of the sixteen hits must have left the grid, otherwise the setting would have
    // no real effect.
    EXPECT_GT(moved, 8);

    const auto velocity = [&](float seed) {
        return transform(groove, 7680.0f,
                         {{"Humanize_Vel_Enable", 1.0f}, {"Humanize_Vel", 1.0f}, {"Humanize_Vel_Seed", seed}});
    };
    const cResult v = velocity(0.0f);
    EXPECT_EQ(tuples(v.events), tuples(velocity(0.0f).events));
    EXPECT_NE(tuples(v.events), tuples(velocity(11.0f).events));
    ASSERT_EQ(v.events.size(), groove.size());
    int changed = 0;
    for (size_t i = 0; i < groove.size(); ++i) {
        // Velocity humanising moves nothing in time, so events can be compared with the groove
        // index by index.
        EXPECT_EQ(v.events[i].time, groove[i].time);
        if ((groove[i].status & 0xF0) == 0x80)
            EXPECT_EQ(v.events[i].data2, 64) << "note-offs keep their velocity";
        else
            changed += v.events[i].data2 != 64;
    }
    EXPECT_GT(changed, 8);
    // The first note-on: the hash of seed 0 + time 0 is 0x6B4ED927, uniform -0.29325, so -36.
    EXPECT_EQ(v.events[0].data2, 28);
    // Without the enable switches nothing moves.
    EXPECT_EQ(tuples(transform(groove, 7680.0f, {{"Humanize_Pos", 1.0f}, {"Humanize_Vel", 1.0f}}).events),
              tuples(groove));
}

// Runs every listed value with every listed length. The aim is not a particular result but that
// the output stays well formed, whatever comes in.
TEST(SequencerTransform, ScriptValuesOutOfRangeAreSafe)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Converting NaN or a float beyond the integer range to an int is undefined in C++, so such
    // values have to be bounded before a conversion. The table also holds values just past a
    // limit, zeros and negative numbers.
    const std::vector<std::pair<const char*, std::vector<float>>> cases = {
        {"BaseTime", {0.0f, -5.0f, 1e6f, 7681.0f, nan, inf}},
        {"Speed", {-10.0f, 10.0f, nan, -inf}},
        {"Bar_Count", {-1.0f, 50.0f, nan, 1e-6f}},
        {"TimeWrap", {1e30f, -1e30f, nan}},
        {"Humanize_Pos", {1e20f, nan}},
        {"Humanize_Vel", {1e20f, -1e20f}},
        {"Humanize_Pos_Seed", {1e30f, -1e30f}},
        {"Velocity_Min", {-1e30f, 1e30f}},
        {"Velocity_Intensity", {-3.0f, 7.0f, inf}},
        {"Accentuate_Small", {3e38f, -3e38f}},
        {"Mixer_HiAmt", {-2.0f, 1e30f}},
        {"Mixer_HiTrans", {1e30f, -1e30f, nan}},
        {"GridInsert_Kick", {1e30f, -1.0f, 65535.0f}},
        {"FilterByVel_Low", {-1e30f, 1e30f}},
    };
    // Hits near both ends of a bar and velocities of 1 and 127 make moves and scaling run into
    // their limits.
    const std::vector<cMidiEvent> groove =
        concat({hit(0, 36, 100), hit(250, 54, 70), hit(480, 38, 1), hit(7500, 63, 127), hit(7600, 36, 90)});
    for (const auto& c : cases)
        for (float value : c.second)
            for (float length : {0.0f, 31.0f, 7680.0f, 1e12f, -5.0f, nan}) {
                // Most stages are switched on, so an odd value also passes through the steps after
                // the one it belongs to.
                const cResult r = transform(groove, length,
                                            {{"Quantize_Enable", 1.0f},
                                             {"Swing_Enable", 1.0f},
                                             {"Swing_Amount", 0.7f},
                                             {"TimeWrap_Enable", 1.0f},
                                             {"TimeWrap_Fine", 0.7f},
                                             {"Velocity_Enable", 1.0f},
                                             {"Accentuate_Enable", 1.0f},
                                             {"Humanize_Pos_Enable", 1.0f},
                                             {"Humanize_Vel_Enable", 1.0f},
                                             {"FilterByVel_Enable", 1.0f},
                                             {"FilterByVel_High", 1.0f},
                                             {"Mixer_Enable", 1.0f},
                                             {"Mixer_KiTrans", 1.0f},
                                             {c.first, value}});
                SCOPED_TRACE(std::string(c.first) + " " + std::to_string(value) + " length " + std::to_string(length));
                expectWellFormed(r);
                EXPECT_GE(r.length, 0.0f);
                // 32 bars of 7680 ticks at double speed, plus 2^25. The input length 1e12 has to
                // be cut down to meet this, and a NaN length would fail both comparisons.
                EXPECT_LE(r.length, 32.0f * 7680.0f * 2.0f + (1 << 25));
            }
}

TEST(SequencerTransform, LengthZeroAndOddTimeSignaturesAreSafe)
{
    // A zero or negative denominator must not end up in a division, and 1000/1 asks for huge bars.
    // Bar_Count 1.0 asks for the full 32 of them.
    for (const auto& sign : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {-3, 4}, {4, -1}, {1000, 1}, {1, 1000}})
        for (float length : {0.0f, 7680.0f}) {
            const cResult r = transform(concat({hit(0, 36, 100), hit(700, 38, 90)}), length,
                                        {{"TimeWrap_Enable", 1.0f}, {"TimeWrap", 0.8f}, {"Bar_Count", 1.0f}},
                                        sign.first, sign.second);
            SCOPED_TRACE(std::to_string(sign.first) + "/" + std::to_string(sign.second));
            expectWellFormed(r);
        }
    // Rotation over a loop of length 0 leaves times where they are.
    const cResult r = transform({ev(300, 0x99, 36, 100)}, 0.0f, {{"TimeWrap_Enable", 1.0f}, {"TimeWrap", 0.8f}});
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].time, 0);  // held to the loop's end
    EXPECT_EQ(r.length, 0.0f);
}

TEST(SequencerEdits, VerboseTraceNamesEachStep)
{
    // The callback is a plain function pointer with an integer for user data, so a capturing
    // lambda would not fit. The vector's address travels in that integer.
    struct cLines {
        static void add(const char* line, intptr_t user)
        {
            reinterpret_cast<std::vector<std::string>*>(user)->push_back(line);
        }
    };
    std::vector<std::string> lines;
    // The vector must outlive the callback, which is why it is declared first and the callback is
    // removed before the test ends.
    setTraceCallback(&cLines::add, reinterpret_cast<intptr_t>(&lines));
    setTraceEnabled(true);
    cVqGUISequencerData data;
    data.InsertEvent(0, 0x99, 36, 100);
    data.DeleteDoubles();
    data.DeleteEvent(0);
    // Bar count and humanising are off here, yet their titles are expected below: each stage is
    // traced even when it has nothing to do.
    transform(hit(0, 36, 100), 7680.0f, {});
    setTraceEnabled(false);
    // Without this, a later test that turns tracing on would write into a vector that no longer
    // exists.
    setTraceCallback(nullptr, 0);
    // The lines are joined so that a title can be found anywhere within a line. The order of the
    // steps is not checked.
    std::string all;
    for (const std::string& l : lines)
        all += l + "|";
    for (const char* title : {"cVqGUISequencerData::InsertEvent", "cVqGUISequencerData::DeleteDoubles",
                              "cVqGUISequencerData::DeleteEvent", "cVqGUISequencerData::ResizeEvents",
                              "FilterAndUpdate Offline filter main loop", "FilterAndUpdate OfflineTransform Bar Count",
                              "FilterAndUpdate OfflineTransform Humanize"})
        EXPECT_NE(all.find(title), std::string::npos) << title;
}
