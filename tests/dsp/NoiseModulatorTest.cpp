/*
 * Checks a modulation source that turns a seeded integer generator into one smoothed value per
 * step. A step draws a number, shapes it by skew, lets the level rise at once or fall by the slew
 * coefficient, smooths it and scales it by the output gain. The tests build their modulators with
 * make, which resets before it configures, and collect output with run. Several of them step the
 * generator by hand beside the modulator or set its fields directly to reach one particular stage.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "NoiseModulator.h"

namespace {

constexpr float kBatchRate = 689.0625f;  // one step per 64-frame batch at 44100

// The modulator is taken by value, so a run leaves the caller's object where it was and can be
// repeated from the same state.
std::vector<float> run(cNoiseModulator m, int n) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i)
        v.push_back(m.next());
    return v;
}

cNoiseModulator make(int index, float depth, float shape, float smoothing, float slew, bool bipolar,
                     float rate = kBatchRate) {
    // reset picks the generator words from the index and clears the running state; configure turns
    // the settings into coefficients for the given step rate.
    cNoiseModulator m;
    m.reset(index);
    m.configure(depth, shape, smoothing, slew, bipolar, rate);
    return m;
}

}  // namespace

TEST(NoiseModulator, SeedsByIndex) {
    cNoiseModulator a, b;
    a.reset(0);
    b.reset(1);
    EXPECT_EQ(a.genA, 0x67452301u);
    EXPECT_EQ(a.genB, 0x90325477u);
    EXPECT_EQ(b.genB, 1025u ^ 0x90325477u);
    cNoiseModulator c;
    c.reset(-3);  // 32-bit wrap-around of index * 1025
    // The product is formed in unsigned arithmetic, where wrapping is well defined: -3 * 1025
    // becomes 2^32 - 3075.
    EXPECT_EQ(c.genB, (uint32_t(-3) * 1025u) ^ 0x90325477u);

    const auto s0 = run(make(0, 16, 0.3f, 0.2f, 0.4f, true), 64);
    const auto s0again = run(make(0, 16, 0.3f, 0.2f, 0.4f, true), 64);
    const auto s1 = run(make(1, 16, 0.3f, 0.2f, 0.4f, true), 64);
    EXPECT_EQ(s0, s0again);
    EXPECT_NE(s0, s1);
}

TEST(NoiseModulator, ResetRestartsTheSequenceAndClearsState) {
    cNoiseModulator m = make(7, 4, 0.2f, 0.5f, 0.5f, false);
    const auto first = run(m, 32);
    // run worked on a copy, so these steps are what actually moves m away from its start before
    // the reset.
    for (int i = 0; i < 100; ++i)
        m.next();
    m.reset(7);
    EXPECT_EQ(m.level, 0.0f);
    EXPECT_EQ(m.smooth1, 0.0f);
    EXPECT_EQ(m.smooth2, 0.0f);
    // configure is not called again, so an equal sequence also shows that reset leaves the
    // coefficients alone.
    EXPECT_EQ(run(m, 32), first);
}

// With no shaping (shape 0: skew 0.5), no smoothing and no slew, and depth 16
// (outGain = 0.0625 * 16 = 1), the output is the generator's value itself:
// r / 2^31 bipolar, r / 2^32 + 0.5 unipolar, with r from the xor-add
// generator computed here by hand.
TEST(NoiseModulator, UnshapedOutputIsTheGeneratorValue) {
    for (bool bipolar : {false, true}) {
        cNoiseModulator m = make(3, 16, 0.0f, 0.0f, 0.0f, bipolar);
        EXPECT_FLOAT_EQ(m.skew, 0.5f);
        EXPECT_FLOAT_EQ(m.outGain, 1.0f);
        uint32_t a = 0x67452301u, b = (3u * 1025u) ^ 0x90325477u;
        for (int i = 0; i < 200; ++i) {
            // The order matters: a takes in the old b, then b adds the new a. For index 3 the
            // first step gives a = 0xF7777B75 and b = 0x87A9D3E9, which read as signed is about
            // -0.940 bipolar or 0.030 unipolar.
            a ^= b;
            b += a;
            const double r = double(int32_t(b));
            const double expected = bipolar ? r / 2147483648.0 : r / 4294967296.0 + 0.5;
            EXPECT_NEAR(m.next(), expected, 2e-6) << "step " << i << (bipolar ? " bipolar" : "");
        }
    }
}

TEST(NoiseModulator, OutputStaysInRangeAndHasItsPolarity) {
    struct sCase {
        float depth, shape, smoothing, slew, rate;
    };
    // The cases mix strong and weak settings at step rates from 43 to 44100. A depth of 1000 asks
    // for far more gain than 16 does, yet the output must stay within 1.
    const sCase cases[] = {
        {1, 0, 0, 0, kBatchRate},       {16, 0.1f, 0.9f, 0.1f, kBatchRate},
        {100, 0.5f, 0.5f, 0.5f, 100.0f}, {50, 0.9f, 0.99f, 0.0f, kBatchRate / 8},
        {1, 0.99f, 0.0f, 1.0f, 44100.0f}, {1000, 0.17f, 0.3f, 0.0f, kBatchRate / 16},
    };
    for (const sCase& c : cases)
        for (bool bipolar : {false, true}) {
            cNoiseModulator m = make(11, c.depth, c.shape, c.smoothing, c.slew, bipolar, c.rate);
            bool negative = false;
            for (int i = 0; i < 5000; ++i) {
                const float v = m.next();
                ASSERT_TRUE(std::isfinite(v));
                ASSERT_LE(v, 1.0f);
                ASSERT_GE(v, bipolar ? -1.0f : 0.0f);
                negative |= v < 0.0f;
            }
            // Strong shaping or smoothing can press the output so close to 0 that a negative value
            // need not show up, so the sign is demanded only in the milder cases.
            if (bipolar && c.shape < 0.9f && c.smoothing < 0.95f) {
                EXPECT_TRUE(negative) << "depth " << c.depth << " shape " << c.shape;
            }
        }
}

TEST(NoiseModulator, ShapeOneGivesSilence) {
    for (bool bipolar : {false, true}) {
        cNoiseModulator m = make(2, 16, 1.0f, 0.2f, 0.2f, bipolar);
        // Shape 0 gives skew 0.5 and shape 1 gives skew 0, which forces the level to exactly 0
        // whatever the generator draws.
        EXPECT_EQ(m.skew, 0.0f);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(m.next(), 0.0f);
            ASSERT_EQ(m.level, 0.0f);
        }
    }
}

TEST(NoiseModulator, FullSmoothingFreezesTheSmoothers) {
    cNoiseModulator m = make(5, 16, 0.2f, 1.0f, 0.3f, true);
    // With a coefficient of 0 the smoothers never leave the 0 that reset gave them, so the output
    // is exactly 0 although the level keeps moving.
    EXPECT_EQ(m.smoothCoef, 0.0f);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(m.next(), 0.0f);
    EXPECT_EQ(m.smooth1, 0.0f);
}

// The coefficients follow time, not steps: two steps at rate R smooth as much
// as one step at R / 2 (whatever the host buffer size).
TEST(NoiseModulator, CoefficientsScaleWithTheStepRate) {
    cNoiseModulator fast = make(0, 1, 0.3f, 0.9f, 0.95f, true, 2.0f * kBatchRate);
    cNoiseModulator slow = make(0, 1, 0.3f, 0.9f, 0.95f, true, kBatchRate);
    // One minus the coefficient is the share of the old value that survives a step. If 0.9
    // survives each of two fast steps, 0.81 must survive the one slow step covering the same time.
    const double keepFast = 1.0 - fast.smoothCoef, keepSlow = 1.0 - slow.smoothCoef;
    EXPECT_NEAR(keepFast * keepFast, keepSlow, 1e-5);
    const double fallFast = 1.0 - fast.slewCoef, fallSlow = 1.0 - slow.slewCoef;
    EXPECT_NEAR(fallFast * fallFast, fallSlow, 1e-5);
}

TEST(NoiseModulator, StepRateWithoutStepsKeepsTheConfiguration) {
    cNoiseModulator m = make(4, 8, 0.3f, 0.4f, 0.5f, true);
    const cNoiseModulator before = m;
    // configure must turn down such a rate before it writes any field, since even a changed
    // polarity would leave a mixture of old and new settings.
    for (float bad : {0.0f, -689.0f, NAN, INFINITY}) {
        m.configure(1, 0.9f, 0.9f, 0.9f, false, bad);
        EXPECT_EQ(m.bipolar, before.bipolar);
        EXPECT_EQ(m.smoothCoef, before.smoothCoef);
        EXPECT_EQ(m.slewCoef, before.slewCoef);
        EXPECT_EQ(m.skew, before.skew);
        EXPECT_EQ(m.outGain, before.outGain);
    }
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(std::isfinite(m.next()));
}

// Slew: a larger magnitude is taken at once, a smaller one is approached.
TEST(NoiseModulator, LevelRisesAtOnceAndFallsBySlew) {
    cNoiseModulator m = make(9, 16, 0.0f, 0.0f, 0.9f, false);
    ASSERT_GT(m.slewCoef, 0.0f);
    ASSERT_LT(m.slewCoef, 1.0f);
    float prev = m.level;
    // Copying the words before the first step keeps the hand-run generator in step with the
    // modulator.
    uint32_t a = m.genA, b = m.genB;
    for (int i = 0; i < 500; ++i) {
        a ^= b;
        b += a;
        const float u = float(double(int32_t(b)) / 4294967296.0 + 0.5);
        m.next();
        // When falling, the level covers only the share slewCoef of the distance: from 0.8 towards
        // 0.3 with a coefficient of 0.1 it would go to 0.75.
        if (u >= prev) {
            EXPECT_NEAR(m.level, u, 1e-6);
        }
        else
            EXPECT_NEAR(m.level, prev + (u - prev) * m.slewCoef, 1e-6);
        prev = m.level;
    }
}

// A shaping denominator of 0 gives 0/0: that counts as magnitude 1 (sign -1
// when bipolar), never as NaN in the smoothers. The generator words are set so
// that the step yields r = 0 (bipolar) or r = INT32_MIN (unipolar), u = 0.
TEST(NoiseModulator, ShapingThatDividesZeroByZeroCountsAsFullMagnitude) {
    for (bool bipolar : {true, false}) {
        cNoiseModulator m = make(0, 16, 0.0f, 0.0f, 0.0f, bipolar);
        m.skew = 1.0f;  // denominator (2*1 - 1)*u + 1 - 1 = u
        m.genA = 0;
        // With genA at 0 the step computes a = b and then b + b, so 0 stays 0 and 0x40000000
        // becomes 0x80000000, which is INT32_MIN as a signed number. Divided by 2^32 and raised by
        // 0.5, that gives u = 0.
        m.genB = bipolar ? 0u : 0x40000000u;
        const float v = m.next();
        EXPECT_EQ(m.level, 1.0f);
        EXPECT_NEAR(v, bipolar ? -1.0f : 1.0f, 1e-6) << (bipolar ? "bipolar" : "unipolar");
        EXPECT_FALSE(std::isnan(m.smooth1));
    }
}
