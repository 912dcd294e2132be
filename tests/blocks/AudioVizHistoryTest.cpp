// The waveform-history record: its rows, the three fold modes, levels, pending
// values, markers and records that were never set up.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "AudioVizHistory.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;
using Block::kBatchFrames;

namespace {

// Feeds hand-made batches to cAudioVizHistory records and reads back the rows they write in the
// fixture's store. A record is bound to rows by init(), gets its frames per point from prepare(),
// and writes one point once addBatch() has taken that many frames. The first point lands in row
// _2, and after the highest row the writing wraps to _1. The shared fBatch keeps its samples and
// level until fill() or a test changes them.
class VizHistory : public cGraphFixture {
protected:
    float get(const std::string& name) { return fStore->getFloat(fStore->find(name)); }
    // A stereo batch: the left channel holds the values (the last one repeated
    // to the end), the right channel rightValue.
    void fill(const std::vector<float>& left, float rightValue, float level = 1.0f)
    {
        // The left list needs at least one value, because the index below is capped at size() - 1.
        fBatch.fLevel = level;
        for (int i = 0; i < kBatchFrames; ++i) {
            fBatch.fChannels[0][i] = left[std::min<size_t>(static_cast<size_t>(i), left.size() - 1)];
            fBatch.fChannels[1][i] = rightValue;
        }
    }
    cAudioBatchBuffer fBatch{2};
};

}  // namespace

TEST_F(VizHistory, InitBindsItsRowsAndFoldsByMode)
{
    struct Case {
        int32_t mode;
        float point1;  // after batches A and B
        float point2;  // after batches C and D
    };
    // A: left -0.3, 0.6, 0.25, right 0.2; B: left 0.3, right -0.9; C: left 0.05, right 0.02; D: silent.
    const Case cases[] = {
        {cAudioVizHistory::kLargestMagnitude, 0.9f, 0.05f},
        {cAudioVizHistory::kSmallestMagnitude, 0.2f, 0.0f},
        {cAudioVizHistory::kSignedLargest, -0.9f, 0.05f},
    };
    // The cases share one store, so each takes its own name (m0, m1, m2) to keep its rows apart.
    int n = 0;
    for (const Case& k : cases) {
        const std::string name = "m" + std::to_string(n++);
        cAudioVizHistory h;
        h.init(data("V", "test", "", "V_"), 5, 4.0f, name, k.mode);
        ASSERT_TRUE(h.isEnabled());
        EXPECT_EQ(get("V_AudioVizNonSilenceTick_" + name), 1.0f);
        EXPECT_EQ(fStore->find("V_AudioVizNonSilenceTick_" + name + ".AudioToGui"), -1);
        EXPECT_NE(fStore->find("V_AudioVizHistory_" + name + "Conf"), -1);
        h.prepare(32000.0f);
        // 4 ms at 32000 Hz is 128 frames, so two 64-frame batches make one point.
        ASSERT_EQ(h.getSamplesPerPoint(), 128);
        const std::string rows = "V_AudioVizHistory_" + name;
        fill({-0.3f, 0.6f, 0.25f}, 0.2f);
        h.addBatch(fBatch);
        fill({0.3f}, -0.9f);
        h.addBatch(fBatch);
        EXPECT_FLOAT_EQ(get(rows + "_2"), k.point1) << k.mode;
        fill({0.05f}, 0.02f);
        h.addBatch(fBatch);
        fBatch.fLevel = 0.0f;  // silent: its samples are not heard
        // If the level were ignored, this 50 would win both largest folds. As silence the batch
        // counts as 0, which leaves them at 0.05 and takes the smallest fold down to 0.
        fBatch.fChannels[0][0] = 50.0f;
        h.addBatch(fBatch);
        EXPECT_FLOAT_EQ(get(rows + "_3"), k.point2) << k.mode;
        EXPECT_EQ(get(rows), 2.0f);
        // Four batches give 4, so the silent one is counted too.
        EXPECT_EQ(get("V_AudioVizNonSilenceTick_" + name), 4.0f);
        EXPECT_EQ(h.getTickCount(), 4);
    }
}

TEST_F(VizHistory, LevelsPendingValuesMarkersAndClearing)
{
    cAudioVizHistory h;
    h.init(data("V", "test", "", "V_"), 3, 2.0f, "a", cAudioVizHistory::kLargestMagnitude);
    h.prepare(32000.0f);
    // 2 ms at 32000 Hz is 64 frames, so here each batch completes a point.
    ASSERT_EQ(h.getSamplesPerPoint(), 64);
    fill({0.8f}, 0.1f, 0.5f);
    h.addBatch(fBatch);
    EXPECT_FLOAT_EQ(get("V_AudioVizHistory_a_2"), 0.4f) << "the level is part of the signal";
    h.setPendingValue(1234.0f);
    h.addBatch(fBatch);
    EXPECT_EQ(get("V_AudioVizHistory_a_3"), 1234.0f);
    // The third point wraps to row _1 and folds the unchanged batch again: 0.8 x 0.5 = 0.4.
    h.addBatch(fBatch);
    EXPECT_FLOAT_EQ(get("V_AudioVizHistory_a_1"), 0.4f) << "a pending value is used once";
    h.clear();
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(get("V_AudioVizHistory_a_" + std::to_string(i)), 0.0f);
    // Three batches account for 3; clear() adds the fourth count instead of resetting it.
    EXPECT_EQ(get("V_AudioVizNonSilenceTick_a"), 4.0f);

    cAudioVizHistory marker;
    marker.init(data("V", "test", "", "V_"), 2, 4.0f, "m", cAudioVizHistory::kLargestMagnitude);
    marker.setMarker(true);
    marker.prepare(32000.0f);
    fill({0.7f}, 0.7f);
    marker.addBatch(fBatch);
    marker.addBatch(fBatch);
    EXPECT_EQ(get("V_AudioVizHistory_m_2"), 0.0f) << "a marker folds nothing";
    // A point spans two batches here, so the pending value has to last until the second one
    // completes it.
    marker.setPendingValue(640.0f);
    marker.addBatch(fBatch);
    marker.addBatch(fBatch);
    EXPECT_EQ(get("V_AudioVizHistory_m_1"), 640.0f);
    EXPECT_EQ(get("V_AudioVizNonSilenceTick_m"), 4.0f);
}

TEST_F(VizHistory, RecordsThatCannotRecordStayQuietAndBadTimingsAreKeptSane)
{
    for (int32_t count : {0, -3}) {
        cAudioVizHistory h;
        h.init(data("V", "test", "", "V_"), count, 10.0f, "z" + std::to_string(-count), 0);
        EXPECT_FALSE(h.isEnabled());
        h.prepare(44100.0f);
        fill({0.5f}, 0.5f);
        h.addBatch(fBatch);
        h.clear();
        EXPECT_EQ(h.getTickCount(), 0);
        // The tick row exists and reads 1 even for a disabled record, while the history row is not
        // created.
        EXPECT_EQ(get("V_AudioVizNonSilenceTick_z" + std::to_string(-count)), 1.0f);
        EXPECT_EQ(fStore->find("V_AudioVizHistory_z" + std::to_string(-count)), -1);
    }
    cAudioVizHistory never;
    fill({0.5f}, 0.5f);
    never.addBatch(fBatch);  // never set up
    EXPECT_EQ(never.getTickCount(), 0);

    cAudioVizHistory big;
    big.init(data("V", "test", "", "V_"), 1 << 30, 10.0f, "big", 0);
    EXPECT_EQ(big.getPointCount(), cAudioVizHistory::kMaxPoints);

    struct Case {
        float ms, rate;
        int32_t frames;
    };
    // NaN, negative and too short times give one batch of 64 frames (0.5 ms would be about 22),
    // and huge ones stop at 2^30 - 1. Fractions are cut off, not rounded: 11.609977 ms is just
    // under 512 frames and gives 511.
    const Case cases[] = {{std::nanf(""), 44100.0f, 64},  {-5.0f, 44100.0f, 64}, {0.5f, 44100.0f, 64},
                          {1.0e30f, 44100.0f, (1 << 30) - 1}, {11.609977f, 44100.0f, 511}, {100.0f, 48000.0f, 4800}};
    for (const Case& k : cases) {
        cAudioVizHistory h;
        h.init(data("V", "test", "", "V_"), 2, k.ms, "t", 0);
        h.prepare(k.rate);
        EXPECT_EQ(h.getSamplesPerPoint(), k.frames) << k.ms;
        for (int i = 0; i < 4; ++i)
            h.addBatch(fBatch);
    }
}
