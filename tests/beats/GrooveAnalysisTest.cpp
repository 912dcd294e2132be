// Groove analysis of grooves built here, whose feel is known by construction:
// a straight eighth-note hi-hat groove, a swung shuffle and a half-time groove;
// the first-bar rule, the type votes, the grid and its 24-bit patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "GrooveAnalysis.h"
#include "SequencerData.h"

using PlugWrap::cMidiEvent;

namespace {

// Times count from the start of the bar, not from the hit before; makeFile turns them into the
// deltas a track stores.
struct cHit {
    int32_t time;  // ticks at 1920 per quarter note
    int note, velocity;
};

// A one-track file at `division` ticks per quarter note; every hit gets a
// note-off 100 ticks (at 1920) later.
cMidiFile makeFile(const std::vector<cHit>& hits, int32_t division = 1920)
{
    // Collects note-ons and note-offs at absolute times, sorts them, then writes the differences
    // between neighbours.
    std::vector<cMidiEvent> absolute;
    for (const cHit& h : hits) {
        absolute.push_back(cMidiEvent{h.time, 0x99, uint8_t(h.note), uint8_t(h.velocity), 0});
        absolute.push_back(cMidiEvent{h.time + 100, 0x89, uint8_t(h.note), 64, 0});
    }
    // A note-off can fall after the next hit's note-on, so the list needs sorting before deltas
    // are taken. The stable sort keeps hits at one tick in the order the test gave them.
    std::stable_sort(absolute.begin(), absolute.end(),
                     [](const cMidiEvent& a, const cMidiEvent& b) { return a.time < b.time; });
    cMidiFile file;
    file.fDivision = division;
    file.fTracks.resize(1);
    int32_t last = 0;
    for (cMidiEvent e : absolute) {
        // The absolute time is scaled, not the delta, so rounding cannot add up along the track.
        // At division 480 a hit at 1920 lands on 480, and its note-off at 2020 on 505, a delta of
        // 25.
        const int32_t t = e.time * division / 1920;
        e.time = t - last;
        last = t;
        file.fTracks[0].fEvents.push_back(e);
    }
    return file;
}

// Uses 16 steps, 480 ticks each in a 4/4 bar. The last argument, 2, makes the even steps on-beats
// and the odd ones off-beats.
cGrooveAnalysis analyse(const std::vector<cHit>& hits, int32_t division = 1920)
{
    cGrooveAnalysis result;
    return analyseBeatGroove(result, makeFile(hits, division), 16, 2);
}

// Gives the filled steps in rising order and looks at the whole row up to kGrooveMaxSteps, so a
// hit beyond step 15 would show as well.
std::vector<int> hitSteps(const cGrooveAnalysis& a, int row)
{
    std::vector<int> steps;
    for (int k = 0; k < kGrooveMaxSteps; ++k)
        if (a.fGrid[row][k].fHit)
            steps.push_back(k);
    return steps;
}

// Fills a grid row by hand so the bit layout can be tested without the analysis. Steps index the
// array directly and must stay below kGrooveMaxSteps.
int32_t patternOfSteps(std::initializer_list<int> steps)
{
    cGrooveGridCell row[kGrooveMaxSteps];
    for (int k : steps)
        row[k].fHit = true;
    return gridHitsToPattern(row);
}

// Kick on 1 and 3, snare on 2 and 4, closed hi-hat eighths.
std::vector<cHit> straightEighths()
{
    // Twelve hits in all: four kicks and snares, plus eight hats on note 49, four of them at the
    // same ticks as a drum.
    std::vector<cHit> hits = {{0, 36, 110}, {1920, 38, 100}, {3840, 36, 110}, {5760, 38, 100}};
    for (int32_t t = 0; t < 7680; t += 960)
        hits.push_back({t, 49, 80});
    return hits;
}

}  // namespace

TEST(GrooveAnalysis, StraightEighthHiHatGroove)
{
    // The same groove at three resolutions must give the same numbers, which shows that file ticks
    // are scaled to 1920 per quarter note before counting.
    for (int32_t division : {1920, 960, 480}) {
        const cGrooveAnalysis a = analyse(straightEighths(), division);
        SCOPED_TRACE(division);
        EXPECT_TRUE(a.fValid);
        EXPECT_EQ(a.fOnBeat[kGrooveHits], 12);
        EXPECT_EQ(a.fOffBeat[kGrooveHits], 0);
        EXPECT_EQ(a.fOnBeat[kGrooveClosedHatHits], 8);
        EXPECT_EQ(a.fOnBeat[kGrooveSnareHits], 2);
        EXPECT_EQ(a.fOnBeat[kGrooveVelocities], 2 * 110 + 2 * 100 + 8 * 80);
        // With no off-beat hit there is no offset to average, and swing stays at its neutral 0.5.
        EXPECT_FLOAT_EQ(a.fSwing, 0.5f);
        EXPECT_FLOAT_EQ(a.fOffBeatRatio, 0.0f);
        // Intensity is half the sum of 0.05 per hit and the mean velocity over 127. Here that is
        // 0.6 plus 88.33 / 127, or 0.696, which gives about 0.648.
        EXPECT_NEAR(a.fIntensity, (12 * 0.05f + 1060.0f / 12.0f / 127.0f) * 0.5f, 1e-6f);
        EXPECT_EQ(a.fHiHatType, kGrooveHiHat);
        EXPECT_EQ(a.fSnareType, kGrooveSnare);
        EXPECT_EQ(hitSteps(a, 3), (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14}));
        EXPECT_EQ(hitSteps(a, 4), (std::vector<int>{4, 12}));
        EXPECT_EQ(hitSteps(a, 5), (std::vector<int>{0, 8}));
        EXPECT_TRUE(hitSteps(a, 0).empty() && hitSteps(a, 1).empty() && hitSteps(a, 2).empty());
        // Even step k sets bit 23 - 3k/2. Eighths therefore fill every third bit from 23 down to
        // 2, and the snare's steps 4 and 12 become bits 17 and 5.
        EXPECT_EQ(gridHitsToPattern(a.fGrid[3]), 0x924924);
        EXPECT_EQ(gridHitsToPattern(a.fGrid[4]), 0x020020);
        EXPECT_EQ(gridHitsToPattern(a.fGrid[5]), 0x800800);
    }
}

TEST(GrooveAnalysis, SwungShuffle)
{
    // Sixteenths whose off-beats sit on the triplet: 160 ticks late.
    std::vector<cHit> hits = {{0, 36, 120}, {1920, 38, 110}, {3840, 36, 120}, {5760, 38, 110}};
    // Odd sixteenths move from 480 to 640, two thirds of the 960-tick eighth.
    for (int32_t t = 0; t < 7680; t += 480)
        hits.push_back({(t / 480) % 2 ? t + 160 : t, 49, 70});
    const cGrooveAnalysis a = analyse(hits);
    EXPECT_EQ(a.fOffBeat[kGrooveHits], 8);
    EXPECT_EQ(a.fOffBeat[kGrooveOffsets], 8 * 160);
    // Swing is 0.5 plus the mean off-beat offset in steps: 160 / 480 gives 0.833.
    EXPECT_NEAR(a.fSwing, 160.0f / 480.0f + 0.5f, 1e-6f);
    // The ratio divides by the on-beat hits, not by all hits: 8 off-beats against 4 drums and 8
    // hats.
    EXPECT_FLOAT_EQ(a.fOffBeatRatio, 8.0f / 12.0f);
    EXPECT_EQ(a.fHiHatType, kGrooveHiHat);
    // An offset of 160 is under half a step (240), so each late hat still rounds to its own step.
    for (int k = 0; k < 16; ++k) {
        EXPECT_TRUE(a.fGrid[3][k].fHit) << k;
        EXPECT_EQ(a.fGrid[3][k].fOffset, k % 2 ? 160 : 0) << k;
    }

    // Early off-beats read as rushed, below 0.5.
    for (cHit& h : hits)
        if (h.note == 49 && h.time % 480 != 0)
            h.time -= 320;
    // Taking 320 from hits that were 160 late leaves them 160 early, hence 0.5 minus a third.
    EXPECT_NEAR(analyse(hits).fSwing, 0.5f - 160.0f / 480.0f, 1e-6f);
}

// Ties the two modules together: a swing amount set in the transform must come back from the
// analysis as the same number.
TEST(GrooveAnalysis, SwingFromTheTransformReadsBack)
{
    // Straight sixteenths swung by the transform: the off-beat moves to
    // 0.625 of the 960-tick unit, 120 ticks late, which reads as 0.75.
    std::vector<cMidiEvent> events;
    for (int32_t t = 0; t < 7680; t += 480) {
        events.push_back(cMidiEvent{t, 0x99, 49, 90, 0});
        events.push_back(cMidiEvent{t + 100, 0x89, 49, 64, 0});
    }
    cSequencerParams params;
    params.set("Enable", 1.0f);
    params.set("Swing_Enable", 1.0f);
    params.set("Swing_Amount", 0.75f);
    float length = 7680.0f;
    cVqGUISequencerData::FilterAndUpdate(length, events, params.fValues, 4, 4);
    std::vector<cHit> hits;
    // Only note-ons are carried over, because makeFile adds note-offs of its own.
    for (const cMidiEvent& e : events)
        if (e.status == 0x99)
            hits.push_back({e.time, e.data1, e.data2});
    const cGrooveAnalysis a = analyse(hits);
    EXPECT_NEAR(a.fSwing, 0.75f, 1e-6f);
    // Eight off-beat hits over eight on-beat hits.
    EXPECT_FLOAT_EQ(a.fOffBeatRatio, 1.0f);
}

TEST(GrooveAnalysis, HalfTimeGroove)
{
    // Kick on 1, one snare on 3, ride eighths: half the backbeats of a straight groove.
    std::vector<cHit> hits = {{0, 36, 100}, {3840, 38, 120}};
    for (int32_t t = 0; t < 7680; t += 960)
        hits.push_back({t, 51, 60});
    hits.push_back({0, 60, 60});
    hits.push_back({1920, 60, 60});
    cGrooveAnalysis a = analyse(hits);
    // 51 is counted with the closed hi-hats, 60 with the ride: two ride hits
    // lose against eight closed ones.
    EXPECT_EQ(a.fHiHatType, kGrooveHiHat);

    hits = {{0, 36, 100}, {3840, 38, 120}};
    for (int32_t t = 0; t < 7680; t += 960)
        hits.push_back({t, 60, 60});
    a = analyse(hits);
    EXPECT_TRUE(a.fValid);
    // Kick, snare and eight rides; the two extra hits of the first groove are gone.
    EXPECT_EQ(a.fOnBeat[kGrooveHits], 10);
    EXPECT_EQ(a.fOffBeat[kGrooveHits], 0);
    EXPECT_FLOAT_EQ(a.fSwing, 0.5f);
    EXPECT_FLOAT_EQ(a.fOffBeatRatio, 0.0f);
    // 700 / 10 is a mean velocity of 70, so the result is half of 0.5 + 0.551, about 0.526.
    EXPECT_NEAR(a.fIntensity, (10 * 0.05f + (100 + 120 + 8 * 60) / 10.0f / 127.0f) * 0.5f, 1e-6f);
    EXPECT_EQ(a.fHiHatType, kGrooveRide);
    EXPECT_EQ(a.fSnareType, kGrooveSnare);
    EXPECT_EQ(hitSteps(a, 4), (std::vector<int>{8}));
    EXPECT_EQ(hitSteps(a, 5), (std::vector<int>{0}));
    // Step 8 is bit 23 - 12 = 11.
    EXPECT_EQ(gridHitsToPattern(a.fGrid[4]), 1 << 11);
    EXPECT_EQ(gridHitsToPattern(a.fGrid[1]), 0x924924);
    // Compared with a straight groove: fewer hits, less intensity.
    EXPECT_LT(a.fIntensity, analyse(straightEighths()).fIntensity);
}

TEST(GrooveAnalysis, StrokeTypeVotes)
{
    struct cCase {
        const char* what;
        std::vector<int> notes;
        int32_t hiHat, snare;
    };
    // The table fixes the ties: closed hats win over open hats and ride, open hats win over the
    // ride, and the side stick wins over the snare. No votes at all is a tie too, so a lone kick
    // reads as closed hi-hat and side stick.
    const std::vector<cCase> cases = {
        {"open hats win", {54, 55, 49}, kGrooveOpenHiHat, kGrooveSideStick},
        {"closed ties open", {54, 49}, kGrooveHiHat, kGrooveSideStick},
        {"ride wins", {60, 61, 54}, kGrooveRide, kGrooveSideStick},
        {"closed ties ride", {60, 48}, kGrooveHiHat, kGrooveSideStick},
        {"open ties ride", {60, 54}, kGrooveOpenHiHat, kGrooveSideStick},
        {"side stick wins", {42, 42, 38}, kGrooveHiHat, kGrooveSideStick},
        {"side stick ties snare", {42, 38}, kGrooveHiHat, kGrooveSideStick},
        {"snare wins", {42, 38, 40}, kGrooveHiHat, kGrooveSnare},
        {"37 and 44 are snares", {37, 44}, kGrooveHiHat, kGrooveSnare},
        {"no snare at all", {36}, kGrooveHiHat, kGrooveSideStick},
    };
    for (const cCase& c : cases) {
        // Notes sit a sixteenth apart, so the second one is an off-beat. "closed ties open" has
        // its 49 there and would fail if only on-beats voted.
        std::vector<cHit> hits;
        for (size_t i = 0; i < c.notes.size(); ++i)
            hits.push_back({int32_t(i) * 480, c.notes[i], 100});
        const cGrooveAnalysis a = analyse(hits);
        EXPECT_EQ(a.fHiHatType, c.hiHat) << c.what;
        EXPECT_EQ(a.fSnareType, c.snare) << c.what;
    }
}

TEST(GrooveAnalysis, OnlyTheFirstBarCounts)
{
    struct cCase {
        const char* what;
        std::vector<cHit> hits;
        int onHits, offHits, step, offset;
    };
    // Hits round to the nearest 480-tick step. 7440 is step 15.5 and rounds to 16, outside the
    // bar, while 7439 is 7200 + 239 and stays on step 15. 1700 is nearer to 1920, so it becomes
    // step 4 with offset -220.
    const std::vector<cCase> cases = {
        {"half a step before the bar's end rounds out", {{7440, 38, 100}}, 0, 0, -1, 0},
        {"a tick earlier is step 15", {{7439, 38, 100}}, 0, 1, 15, 239},
        {"a late hit rounds back", {{200, 38, 100}}, 1, 0, 0, 200},
        {"an early hit rounds on", {{1700, 38, 100}}, 1, 0, 4, -220},
        {"the second bar is ignored", {{7680, 38, 100}, {9600, 38, 100}, {15000, 38, 100}}, 0, 0, -1, 0},
    };
    for (const cCase& c : cases) {
        const cGrooveAnalysis a = analyse(c.hits);
        EXPECT_TRUE(a.fValid) << c.what;
        EXPECT_EQ(a.fOnBeat[kGrooveHits], c.onHits) << c.what;
        EXPECT_EQ(a.fOffBeat[kGrooveHits], c.offHits) << c.what;
        const std::vector<int> steps = hitSteps(a, 4);
        // A step of -1 marks a case that must leave the snare row empty.
        if (c.step < 0) {
            EXPECT_TRUE(steps.empty()) << c.what;
        } else {
            EXPECT_EQ(steps, std::vector<int>{c.step}) << c.what;
            EXPECT_EQ(a.fGrid[4][c.step].fOffset, c.offset) << c.what;
        }
    }

    // Nothing in the first bar: valid, but nothing counted.
    const cGrooveAnalysis late = analyse({{7680, 49, 127}, {8160, 42, 127}, {9000, 60, 127}});
    // fValid says the file could be analysed, not that its first bar holds a hit. The values that
    // would divide by a hit count have to come out neutral.
    EXPECT_TRUE(late.fValid);
    EXPECT_FLOAT_EQ(late.fSwing, 0.5f);
    EXPECT_FLOAT_EQ(late.fOffBeatRatio, 0.0f);
    EXPECT_FLOAT_EQ(late.fIntensity, 0.0f);
    EXPECT_EQ(late.fHiHatType, kGrooveHiHat);
    EXPECT_EQ(late.fSnareType, kGrooveSideStick);
    for (int row = 0; row < kGrooveRows; ++row)
        EXPECT_TRUE(hitSteps(late, row).empty()) << row;
}

TEST(GrooveAnalysis, SixteenthsLoudnessAndLaterHits)
{
    std::vector<cHit> hits;
    for (int32_t t = 0; t < 7680; t += 480)
        hits.push_back({t, 49, 127});
    cGrooveAnalysis a = analyse(hits);
    EXPECT_EQ(a.fOnBeat[kGrooveHits], 8);
    EXPECT_EQ(a.fOffBeat[kGrooveHits], 8);
    EXPECT_FLOAT_EQ(a.fSwing, 0.5f);
    EXPECT_FLOAT_EQ(a.fOffBeatRatio, 1.0f);
    EXPECT_EQ(a.fHiHatType, kGrooveHiHat);
    EXPECT_EQ(hitSteps(a, 3).size(), 16u);

    // 25 loud hits: intensity saturates at 1.
    for (int32_t i = 0; i < 9; ++i)
        hits.push_back({i * 480 + 5, 38, 127});
    a = analyse(hits);
    // Sixteen hats and nine snares, each snare 5 ticks behind a step.
    EXPECT_EQ(a.fOnBeat[kGrooveHits] + a.fOffBeat[kGrooveHits], 25);
    // 25 hits give 1.25 and full velocity gives 1, so half the sum would be 1.125 without the
    // limit.
    EXPECT_NEAR(a.fIntensity, 1.0f, 1e-6f);
    // A later hit on the same row and step replaces the cell.
    EXPECT_EQ(a.fGrid[4][3].fOffset, 5);
    // 480 and 500 both round to step 1. The cell keeps the later offset of 20, but both hits still
    // count in the off-beat total.
    a = analyse({{480, 38, 100}, {500, 40, 100}});
    EXPECT_EQ(a.fGrid[4][1].fOffset, 20);
    EXPECT_EQ(a.fOffBeat[kGrooveHits], 2);
}

TEST(GrooveAnalysis, EmptyFilesAndOddArguments)
{
    cGrooveAnalysis a;
    // A file without tracks gives an invalid result with zeros throughout. Its swing is 0, unlike
    // the 0.5 of a valid file with an empty first bar.
    analyseBeatGroove(a, cMidiFile(), 16, 2);
    EXPECT_FALSE(a.fValid);
    EXPECT_EQ(a.fSwing, 0.0f);
    EXPECT_EQ(a.fIntensity, 0.0f);
    EXPECT_EQ(a.fSnareType, 0);

    // A second call starts from a clear result.
    analyseBeatGroove(a, makeFile(straightEighths()), 16, 2);
    // Confirms the result was filled, so that the clearing checked next means something.
    ASSERT_TRUE(a.fValid);
    analyseBeatGroove(a, cMidiFile(), 16, 2);
    EXPECT_FALSE(a.fValid);
    EXPECT_TRUE(hitSteps(a, 3).empty());

    // With division 0 there is no tick length to scale by, so the file is refused.
    cMidiFile noDivision = makeFile(straightEighths());
    noDivision.fDivision = 0;
    EXPECT_FALSE(analyseBeatGroove(a, noDivision, 16, 2).fValid);

    // Steps outside 1..24 and a division of 0 are held to their ranges.
    const cMidiFile file = makeFile(straightEighths());
    // Pairs of step count and step division, below, at and above the limits. Only the bounds of
    // the results are checked, since no exact value is promised for held arguments.
    for (const auto& args : std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {-7, 0}, {24, 3}, {1000, -5}}) {
        analyseBeatGroove(a, file, args.first, args.second);
        EXPECT_TRUE(a.fValid);
        EXPECT_GE(a.fSwing, 0.0f);
        EXPECT_LE(a.fOffBeatRatio, 1.0f);
    }
    // With 24 steps a step is 320 ticks, so eighths fall on every third one. A division of 3 makes
    // exactly those the on-beats.
    analyseBeatGroove(a, file, 24, 3);
    EXPECT_EQ(hitSteps(a, 3), (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21}));
    EXPECT_EQ(a.fOffBeat[kGrooveHits], 0);
}

TEST(GrooveAnalysis, PatternBits)
{
    EXPECT_EQ(patternOfSteps({}), 0);
    EXPECT_EQ(patternOfSteps({0}), 0x800000);
    // Each pair of sixteenths shares three bits, the even step on the first and the odd step on
    // the last. Step 1 is bit 21, step 3 is bit 18 and step 15 is bit 0.
    EXPECT_EQ(patternOfSteps({15}), 1);
    EXPECT_EQ(patternOfSteps({0, 2, 4, 6, 8, 10, 12, 14}), 0x924924);
    EXPECT_EQ(patternOfSteps({0, 4, 8, 12}), (1 << 23) | (1 << 17) | (1 << 11) | (1 << 5));
    int32_t all = 0;
    // The bits left out, 22, 19, 16 and so on, are the middle ones of each group of three; no
    // sixteenth step sets them.
    for (int bit : {23, 21, 20, 18, 17, 15, 14, 12, 11, 9, 8, 6, 5, 3, 2, 0})
        all |= 1 << bit;
    EXPECT_EQ(patternOfSteps({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), all);
    // Steps past 15 do not count.
    EXPECT_EQ(patternOfSteps({16, 20, 23}), 0);
}
