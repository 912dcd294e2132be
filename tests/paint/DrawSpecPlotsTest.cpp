// The draw-spec records that plot store rows or synthesise a spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "PaintFixture.h"
#include "TraceLines.h"
#include "platform/audio/Transient/TransientAnalysis.h"

using namespace painttest;

namespace {

void drawOn(sdBitmap& surface, cFakeResources& res, const sSpec& spec) {
    cDrawSpecInterpreter interp;
    interp.draw(spec.n(), spec.f.data(), surface, res);
}

// Columns (pixels) of row y that differ from the background.
std::vector<int32_t> changedColumns(const sdBitmap& s, int32_t y) {
    std::vector<int32_t> cols;
    for (int32_t x = 0; x < s.getWidth(); ++x)
        if (pixelAt(s, x, y) != kBackground)
            cols.push_back(x);
    return cols;
}

TEST(DrawSpecPlots, BeatGridMarks) {
    struct {
        const char* name;
        float swing;
        std::vector<int32_t> columns;
    } cases[] = {
        // 16 steps, length 4 over w = 160 from x = 10: a thick mark at p = 0 and thin ones at
        // every 10 pixels up to x + w.
        {"Straight", 0.5f, {9, 10, 11, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170}},
        // Odd steps one full step right: they meet the next even step; step 15 reaches p = 1.
        {"SwingOne", 1.0f, {9, 10, 11, 30, 50, 70, 90, 110, 130, 150, 170}},
        // Odd steps one full step left: step 1 falls on step 0.
        {"SwingZero", 0.0f, {9, 10, 11, 30, 50, 70, 90, 110, 130, 150, 170}},
    };
    for (const auto& c : cases) {
        cFakeResources res;
        sdBitmap surface;
        makeSurface(surface, 180, 20, 1.0f);
        sSpec spec;
        spec.add({1016, 10, 2, 160, 10, 0xFFFFFF, 1, 4, c.swing, 16});
        drawOn(surface, res, spec);
        EXPECT_EQ(changedColumns(surface, 5), c.columns) << c.name;
    }
}

TEST(DrawSpecPlots, BeatGridWithoutEndDrawsNothing) {
    struct {
        const char* name;
        float length, steps;
        bool traced;
    } cases[] = {
        {"LengthZero", 0, 16, false}, {"StepsZero", 4, 0, false},       {"StepsBelowFour", 4, 3, false},
        {"LengthNegative", -1, 16, true}, {"LengthNaN", kNaN, 16, true}, {"LengthHuge", 1e9f, 16, true},
        {"StepsNegative", -4, -16, true}, {"StepsHuge", 4, 1e9f, true},
    };
    for (const auto& c : cases) {
        cFakeResources res;
        sdBitmap surface;
        makeSurface(surface, 60, 20, 1.0f);
        cTraceLines lines;
        sSpec spec;
        spec.add({1016, 0, 0, 60, 20, 0xFFFFFF, 1, c.length, 0.5f, c.steps});
        drawOn(surface, res, spec);
        EXPECT_EQ(changedCount(surface), 0) << c.name;
        EXPECT_EQ(lines.contains("beat grid"), c.traced) << c.name;
    }
}

// Ordinary dense grids draw: 64 steps over 16 bars is 1,040 marks.
TEST(DrawSpecPlots, DenseBeatGridDraws) {
    cFakeResources res;
    sdBitmap surface;
    makeSurface(surface, 2060, 12, 1.0f);
    cTraceLines lines;
    sSpec spec;
    spec.add({1016, 10, 0, 2048, 10, 0xFFFFFF, 1, 64, 0.5f, 64});
    drawOn(surface, res, spec);
    // A mark every 2 pixels from x = 10 (the bar marks 3 wide) up to x + w.
    const std::vector<int32_t> columns = changedColumns(surface, 5);
    ASSERT_FALSE(columns.empty());
    EXPECT_EQ(columns.front(), 9);
    EXPECT_EQ(columns.back(), 10 + 2048);
    EXPECT_GE(columns.size(), 1025u);
    EXPECT_FALSE(lines.contains("beat grid"));
}

TEST(DrawSpecPlots, MidiMarksStyleZero) {
    cFakeResources res;
    // Kick (row 5) at time 0, snare at the end (p = 1), a note-off, and a note past the end.
    const uint8_t events[] = {0, 0, 0, 0, 0x90, 36, 127, 0, 0x00, 0x1E, 0, 0, 0x90, 38, 127, 0,
                              0, 0, 0, 0, 0x80, 40, 0,   0, 0x81, 0x1E, 0, 0, 0x90, 38, 127, 0};
    const int32_t row = res.fStore->findOrCreate("events", 1);
    res.fStore->setData(row, events, sizeof events);
    // Time 0x1E00 = 7680 ticks = 4 quarters: p = 1 with length 4; 0x1E81 is past the end.
    sdBitmap surface;
    makeSurface(surface, 120, 60, 1.0f);
    sSpec spec;
    spec.add({1015, 10, 0, 100, 60, 0xFFFFFF, 1, 4, float(row), 0, 8});
    drawOn(surface, res, spec);
    // The kick's triangle starts at x = 10 in the lane of row 5 (y 50 .. 60).
    EXPECT_NE(pixelAt(surface, 10, 55), kBackground);
    EXPECT_EQ(pixelAt(surface, 9, 55), kBackground);
    // The snare at p = 1 is the 4-pixel bar at x + E * w = 106 in its lane (row 4: y 40 .. 50).
    EXPECT_EQ(changedColumns(surface, 45), (std::vector<int32_t>{106, 107, 108, 109}));
    // Nothing else: the note-off and the late note draw nothing.
    for (int32_t y = 0; y < 40; ++y)
        EXPECT_TRUE(changedColumns(surface, y).empty()) << "row " << y;
}

TEST(DrawSpecPlots, LevelBars) {
    cFakeResources res;
    const int32_t row = res.valuesRow("levels", {0.5f, 1.0f, 0.0f}, {0, 0});
    sdBitmap surface;
    makeSurface(surface, 100, 60, 1.0f);
    sSpec spec;
    // Style 1, h = 41: value 0.5 gives bh = 20 at top = y + 10.
    spec.add({1018, 0, 5, 90, 41, float(row), 3, 2, 1, 0xFFFFFF});
    drawOn(surface, res, spec);
    // barW = 90 / 3 - 2 = 28; bar k at x = 30 k, width 26.
    const sBox all = changedBox(surface);
    EXPECT_EQ(all.x, 0);
    EXPECT_EQ(all.w, 30 + 26);
    std::vector<int32_t> rows;
    for (int32_t y = 0; y < 60; ++y)
        if (pixelAt(surface, 5, y) != kBackground)
            rows.push_back(y);
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows.front(), 15);
    // Value 1: bh = 42 (41 raised to even) from top = y.
    EXPECT_NE(pixelAt(surface, 35, 5), kBackground);
    EXPECT_NE(pixelAt(surface, 35, 46), kBackground);
    EXPECT_EQ(pixelAt(surface, 35, 47), kBackground);
}

TEST(DrawSpecPlots, HistoryDbScale) {
    // Style 0 peaks: 1.0 at the dB scale plots full height (amp = h' / 2 each way); 0.001 is
    // the floor and plots the centre pixel only.
    for (float value : {1.0f, 0.001f}) {
        cFakeResources res;
        const int32_t conf = res.historyRow("Level", std::vector<float>(40, value), 0);
        sdBitmap surface;
        makeSurface(surface, 60, 60, 1.0f);
        sSpec spec;
        spec.add({1017, 10, 10, 40, 40, 0xFFFFFF, 1, float(conf), float(conf), 0, 0xFF0000, -1, -1, 1, -60, 0.5f,
                  0, 0, -1});
        drawOn(surface, res, spec);
        // Column j at x + w - j: the newest lies just right of the clip, the oldest at x + 1.
        const sBox box = changedBox(surface);
        EXPECT_EQ(box.x, 11) << value;
        EXPECT_EQ(box.w, 39) << value;
        if (value == 1.0f) {
            EXPECT_EQ(box.y, 10);
            EXPECT_EQ(box.h, 40);
        } else {
            EXPECT_EQ(box.y, 30);
            EXPECT_EQ(box.h, 1);
        }
    }
}

TEST(DrawSpecPlots, RadialCircle) {
    cFakeResources res;
    const int32_t row = res.valuesRow("radial", std::vector<float>(64, 1.0f));
    sdBitmap surface;
    makeSurface(surface, 80, 80, 1.0f);
    sSpec spec;
    spec.add({1020, 10, 10, 59, 60, 1, 0xFFFFFF, 1, float(row), -1, 64, 0});
    drawOn(surface, res, spec);
    // cx = 30 + 10, cy = 30 + 10, r = 30: every drawn pixel lies on the ring.
    int32_t drawn = 0;
    for (int32_t y = 0; y < 80; ++y)
        for (int32_t x = 0; x < 80; ++x)
            if (pixelAt(surface, x, y) != kBackground) {
                ++drawn;
                const double d = std::hypot(x + 0.5 - 40.0, y + 0.5 - 40.0);
                EXPECT_NEAR(d, 30.0, 1.6) << x << "," << y;
            }
    EXPECT_GT(drawn, 150);
}

// Rows that are not rows, and arrays shorter than the record needs: nothing outside the store
// or the data is read (the sanitizer build checks), nothing throws.
TEST(DrawSpecPlots, BadRowsAndShortArrays) {
    cFakeResources res;
    const int32_t conf = res.historyRow("H", {0.5f, 0.7f, 0.2f}, 1);
    const int32_t shortConf = res.intsRow("ShortConf", {1, 2});
    const int32_t badConf = res.intsRow("BadConf", {1, 2, 99999, 1 << 30, -5});
    const int32_t values = res.valuesRow("V", {0.5f, 0.9f}, {0, 0});
    const int32_t badValues = res.intsRow("BadV", {0, 0, 77777, -1});
    const int32_t plain = res.floatRow("Plain", 1.0f);
    const int32_t odd = res.fStore->findOrCreate("Odd", 1);
    res.fStore->setData(odd, "abcdefg", 7);
    const float huge = 1e9f;
    struct {
        const char* name;
        std::vector<float> record;
        bool draws;
    } cases[] = {
        {"MarksRowMinusOne", {1015, 0, 0, 60, 40, 0xFFFFFF, 1, 4, -1, 0, 5}, false},
        {"MarksRowHuge", {1015, 0, 0, 60, 40, 0xFFFFFF, 1, 4, huge, 0, 5}, false},
        {"MarksOddBytes", {1015, 0, 0, 60, 40, 0xFFFFFF, 1, 4, float(odd), 1, 5}, false},
        {"HistoryRowMinusOne", {1017, 0, 0, 60, 40, 0xFFFFFF, 1, -1, -1, 0, 0, -1, -1, 0, -60, 0.5f, 0, 0, -1}, false},
        {"HistoryRowHuge", {1017, 0, 0, 60, 40, 0xFFFFFF, 1, huge, huge, 0, 0, -1, -1, 0, -60, 0.5f, 0, 0, -1}, false},
        {"HistoryShortConf",
         {1017, 0, 0, 60, 40, 0xFFFFFF, 1, float(shortConf), float(shortConf), 0, 0, -1, -1, 0, -60, 0.5f, 0, 0, -1},
         false},
        {"HistoryBadStoredRows",
         {1017, 0, 0, 60, 40, 0xFFFFFF, 1, float(badConf), float(badConf), 3, 0, -1, -1, 0, -60, 0.5f, 0, 0, -1},
         false},
        {"HistoryBadGainRow",
         {1017, 0, 0, 60, 40, 0xFFFFFF, 1, float(conf), float(conf), 0, 0, -1, huge, 0, -60, 0.5f, 0, 0, -1}, false},
        {"HistoryBadRowC",
         {1017, 0, 0, 60, 40, 0xFFFFFF, 1, float(conf), float(conf), 6, 0, -7, -1, 0, -60, 0.5f, 0, 0, -1}, false},
        {"HistoryWide",
         {1017, 0, 0, 2e8f, 40, 0xFFFFFF, 1, float(conf), float(conf), 0, 0, -1, -1, 0, -60, 0.5f, 0, 0, -1}, false},
        // Three entries of a 60-column plot: only those are drawn, in every style.
        {"HistoryShortStyle0",
         {1017, 0, 0, 60, 40, 0xFFFFFF, 1, float(conf), float(conf), 0, 0, -1, -1, 0, -60, 0.5f, 0, 0, -1}, true},
        {"HistoryShortStyle3",
         {1017, 0, 0, 60, 40, 0xFFFFFF, 1, float(conf), float(conf), 3, 0xFF, float(conf), float(plain), 1, -60, 0.3f, 2, 2,
          float(plain)},
         true},
        {"HistoryShortStyle6",
         {1017, 0, 0, 60, 40, 0xFFFFFF, 1, float(conf), float(conf), 6, 0, float(conf), -1, 0, -60, 0.7f, 0, 4, -1},
         true},
        {"HistoryShortStyle9",
         {1017, 0, 0, 60, 40, 0xFFFFFF, 1, float(conf), float(conf), 9, 0xFF, float(conf), -1, 0, -60, 0.5f, 0, 0, -1},
         true},
        {"LevelsShort", {1018, 0, 0, 60, 40, float(values), 3, 1, 1, 0xFFFFFF}, true},
        {"LevelsNoBars", {1018, 0, 0, 60, 40, float(values), 0, 1, 1, 0xFFFFFF}, false},
        {"LevelsBadStoredRows", {1018, 0, 0, 60, 40, float(badValues), 2, 1, 1, 0xFFFFFF}, false},
        {"LevelsTooFew", {1018, 0, 0, 60, 40, float(shortConf), 2, 1, 2, 0xFFFFFF}, false},
        {"AnalysisRowsMinusOne", {1019, 0, 0, 60, 40, 0xFFFFFF, 1, 0xFF, 1, -1, -1, 0, 0, 0, 1, 0, 0, 0}, false},
        {"AnalysisBadRow", {1019, 0, 0, 60, 40, 0xFFFFFF, 1, 0xFF, 1, huge, -1, 0, 0, 0, 1, 0, 0, 0}, false},
        {"AnalysisShortWave", {1019, 0, 0, 60, 40, 0xFFFFFF, 1, 0xFF, 1, float(odd), float(odd), 0, 0, 0, 1, 0, 0, 0},
         true},
        {"RadialNoPoints", {1020, 0, 0, 60, 40, 1, 0xFFFFFF, 1, float(values), -1, 0, 0}, false},
        {"RadialBadRowB", {1020, 0, 0, 60, 40, 1, 0xFFFFFF, 1, float(values), huge, 4, 1}, false},
        {"RadialShort", {1020, 0, 0, 60, 40, 1, 0xFFFFFF, 1, float(conf), -1, 1000, 0}, true},
        {"RadialBadStoredRows", {1020, 0, 0, 60, 40, 1, 0xFFFFFF, 1, float(badConf), -1, 5, 0}, false},
        {"SpectrumNaN", {1012, 0, 0, 60, 40, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 3, 0xFF, 1, 0xFF, 1, 0}, false},
        {"SpectrumOddBelowZero", {1012, 0, 0, 60, 40, 0.2f, 0.3f, 0.9f, -90, 0.5f, 1, 0, 7, 0xFF, 1, 0xFF, 1, 0}, true},
        {"SpectrumHuge", {1012, -1e9f, 0, 1e9f, 1e9f, 1e9f, 1e9f, 1e9f, 1e9f, 1e9f, 1e9f, -1e9f, huge, 0xFF, 1, 0xFF, 1,
                          0},
         false},
    };
    for (const auto& c : cases) {
        sdBitmap surface;
        makeSurface(surface, 60, 40, 1.0f);
        sSpec spec;
        spec.f = c.record;
        ASSERT_NO_THROW(drawOn(surface, res, spec)) << c.name;
        EXPECT_EQ(changedCount(surface) > 0, c.draws) << c.name;
    }
}

// A history of three entries in a 60-wide plot draws only the columns that show them.
TEST(DrawSpecPlots, HistoryShortDrawsOnlyWhatExists) {
    cFakeResources res;
    const int32_t conf = res.historyRow("H", {0.5f, 0.7f, 0.2f}, 1);
    sdBitmap surface;
    makeSurface(surface, 80, 40, 1.0f);
    sSpec spec;
    spec.add({1017, 0, 0, 60, 40, 0xFFFFFF, 1, float(conf), float(conf), 0, 0, -1, -1, 0, -60, 0.5f, 0, 0, -1});
    drawOn(surface, res, spec);
    // Column x + w - j shows entry (pos - j) modulo 60: entry 1 at 60 (outside the clip), 0 at
    // 59 and 2 at 1; the columns between show entries the history does not have.
    EXPECT_EQ(changedColumns(surface, 20), (std::vector<int32_t>{1, 59}));
}

TEST(DrawSpecPlots, SampleAnalysisMarksOnlyStrongHits) {
    cFakeResources res;
    std::vector<cTransientInfo> hits(3);
    hits[0].samplePosFrac = 0.25;
    hits[0].transVal = 0.9f;
    hits[0].peakVal = 0.9f;
    hits[0].fpEnergy = -3;
    hits[1].samplePosFrac = 0.5;
    hits[1].transVal = 0.1f; // below the threshold
    hits[1].peakVal = 0.9f;
    hits[1].fpEnergy = -3;
    hits[2].samplePosFrac = 0.75;
    hits[2].transVal = 0.9f;
    hits[2].peakVal = 0.9f;
    hits[2].fpEnergy = -3;
    const int32_t row = res.fStore->findOrCreate("hits", 1);
    res.fStore->setData(row, hits.data(), int32_t(hits.size() * sizeof(cTransientInfo)));
    sdBitmap surface;
    makeSurface(surface, 100, 40, 1.0f);
    sSpec spec;
    spec.add({1019, 10, 0, 80, 40, 0xFFFFFF, 1, 0xFF0000, 1, -1, float(row), 0.5f, 0.5f, -10, 0, 0, 0, 0});
    drawOn(surface, res, spec);
    EXPECT_EQ(changedColumns(surface, 20), (std::vector<int32_t>{30, 70}));
}

TEST(DrawSpecPlots, SpectrumNoiseTable) {
    cSynthSpectrum spectrum;
    spectrum.buildNoiseTable();
    const float* noise = spectrum.getNoise();
    // The first generator outputs after seeding 666, mapped as the table stores them.
    cSpecRandom random(666);
    for (int32_t e = 0; e < 15; ++e)
        EXPECT_EQ(noise[e], 0.0f);
    for (int32_t e = 15; e < 20; ++e)
        EXPECT_FLOAT_EQ(noise[e], float(random.next() % 20001) * 0.00005f - 0.5f);
    // Each smoothing row starts with a copy of the row before and leaves its last half-window at 0.
    for (int32_t r = 1; r <= 5; ++r) {
        const int32_t half = 5 * r / 2;
        for (int32_t e = 0; e < half; ++e)
            EXPECT_EQ(noise[500 * r + e], noise[500 * (r - 1) + e]) << r << " " << e;
        for (int32_t e = 500 - half; e < 500; ++e)
            EXPECT_EQ(noise[500 * r + e], 0.0f) << r << " " << e;
        for (int32_t e = 0; e < 500; ++e)
            EXPECT_TRUE(std::isfinite(noise[500 * r + e]));
    }
    // The generator is the 15-bit one: state * 214013 + 2531011, bits 16 .. 30.
    cSpecRandom first(1);
    EXPECT_EQ(first.next(), 41);
    EXPECT_EQ(first.next(), 18467);
}

}  // namespace
