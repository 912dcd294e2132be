// The host play head as transport updates: the jump rule and when no update is made.
#include "PluginTestSupport.h"

using namespace plugintest;

namespace {

// 512 frames at 32768 Hz and 120 bpm advance 1/32 beat: every position below is exact.
constexpr double kRate = 32768.0;
// One buffer lasts 512 / 32768 = 1/64 second, and 120 bpm is 2 beats a second. As these are powers
// of two, the sums below have no rounding and a case can sit exactly on the limit.
constexpr double kStep = 1.0 / 32.0;

struct sStep {
    const char* name;
    // False stands for a play head that is there but has no position to give.
    bool hasPosition;
    bool playing;
    double ppq;
    int64_t samples;
    bool expectUpdate;
    // Read only for steps that expect an update.
    bool expectJumped;
};

}  // namespace

TEST_F(FilterTest, TransportJumpRule) {
    make(false).prepareToPlay(kRate, 512);
    // The steps form one sequence: each is judged against the cache the one before left. The
    // expected position is counted from the last one reported, so small errors do not add up: the
    // step exactly 1/64 off is 3/128 away from the ideal line and still no jump. The limit itself
    // is allowed; 1/32 is over it.
    const std::vector<sStep> steps = {
        {"stopped at 0, as the reset cache", true, false, 0.0, 0, false, false},
        {"stopped and relocated", true, false, 4.0, 8 * 16384, true, true},
        {"stopped with an unchanged position", true, false, 4.0, 8 * 16384, false, false},
        {"playback starts", true, true, 4.0, 8 * 16384, true, true},
        {"position advances exactly as expected", true, true, 4.0 + kStep, 8 * 16384 + 512, true, false},
        {"1/128 beat off the expected position", true, true, 4.0 + 2 * kStep + 1.0 / 128, 8 * 16384 + 1024, true,
         false},
        {"exactly 1/64 beat off", true, true, 4.0 + 3 * kStep + 1.0 / 128 + 1.0 / 64, 8 * 16384 + 1536, true, false},
        {"the host skips 1/32 beat", true, true, 4.0 + 5 * kStep + 1.0 / 128 + 1.0 / 64, 8 * 16384 + 2048, true,
         true},
        {"playback stops where it was expected", true, false, 4.0 + 6 * kStep + 1.0 / 128 + 1.0 / 64,
         8 * 16384 + 2560, true, false},
        {"stopped, unchanged", true, false, 4.0 + 6 * kStep + 1.0 / 128 + 1.0 / 64, 8 * 16384 + 2560, false, false},
        {"no position: cache reset, no update", false, false, 0.0, 0, false, false},
        {"stopped at 0 after the reset", true, false, 0.0, 0, false, false},
    };
    for (const sStep& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.hasPosition) {
            fPlayHead.set(s.playing, s.ppq);
            fPlayHead.fPosition->setTimeInSamples(s.samples);
        } else {
            // This resets the cache, which the next step depends on: without it, stopped at 0
            // would be a relocation and send an update.
            fPlayHead.fPosition = {};
        }
        const size_t before = fLog.transports.size();
        process(512);
        ASSERT_EQ(fLog.transports.size(), before + (s.expectUpdate ? 1 : 0));
        // Without an update the last entry would belong to an earlier step, or not exist.
        if (!s.expectUpdate)
            continue;
        const sTransportCall& t = fLog.transports.back();
        EXPECT_EQ(t.jumped, s.expectJumped);
        EXPECT_EQ(t.playing, s.playing);
        EXPECT_EQ(t.ppq, s.ppq);
        EXPECT_FLOAT_EQ(t.tempo, 120.0f);
        EXPECT_EQ(t.numerator, 4);
        EXPECT_EQ(t.denominator, 4);
    }
}

TEST_F(FilterTest, TimeInSecondsAndBarStartAloneNeverCount) {
    make();
    fPlayHead.set(false, 2.0);
    process(256);
    // The first update comes from position 2 differing from the 0 of the reset cache, and it gives
    // the later counts their base.
    ASSERT_EQ(fLog.transports.size(), 1u);
    fPlayHead.fPosition->setTimeInSeconds(12.5);
    fPlayHead.fPosition->setPpqPositionOfLastBarStart(1.0);
    process(256);
    // Both fields changed and the transport is stopped, yet the count stays at 1.
    EXPECT_EQ(fLog.transports.size(), 1u);
    // Any other field does: here the tempo, with the position unchanged (not a jump).
    fPlayHead.fPosition->setBpm(90.0);
    process(256);
    ASSERT_EQ(fLog.transports.size(), 2u);
    EXPECT_FALSE(fLog.transports.back().jumped);
    EXPECT_FLOAT_EQ(fLog.transports.back().tempo, 90.0f);
}

TEST_F(FilterTest, NoPlayHeadResetsTheCache) {
    make();
    fPlayHead.set(true, 8.0, 100.0);
    process(512);
    EXPECT_TRUE(fFilter->getTransportCache().isPlaying);
    // Taking the play head away has the same effect on the cache as one without a position.
    fFilter->setPlayHead(nullptr);
    process(512);
    const sTransportCache& cache = fFilter->getTransportCache();
    EXPECT_FALSE(cache.isPlaying);
    EXPECT_EQ(cache.ppqPosition, 0.0);
    // The reset values are 120 bpm and 4/4, not zeros.
    EXPECT_EQ(cache.bpm, 120.0);
    EXPECT_EQ(cache.timeSigNumerator, 4);
    EXPECT_EQ(cache.timeSigDenominator, 4);
    // The one update is from the first buffer. The reset sends none, although playback was on.
    EXPECT_EQ(fLog.transports.size(), 1u);
    // Audio still goes to the product without a play head.
    EXPECT_EQ(fLog.processCalls, 2);
}
