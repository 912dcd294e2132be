/*
 * Takes a multi-point envelope through its life: start, one advance per step, and release. The
 * shape holds the levels, rates, curves and loop points and is passed into each call, while the
 * envelope object keeps only the running state. On each step the phase grows by rate times
 * stepScale, and the level moves from one point to the next along the segment's curve. The tests
 * follow level, phase and point index through straight, curved, held, looping and zero-length
 * segments, and check that odd shapes neither yield NaN nor lead outside the points.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "SegmentEnvelope.h"

namespace {

struct sStep {
    float level, phase;
    int32_t index;
};

sStep step(cSegmentEnvelope& e, const sEnvelopeShape& s) {
    // advance hands its results back through reference arguments; collecting them in one record
    // lets the tests compare a step as a whole.
    sStep r{};
    e.advance(s, r.level, r.phase, r.index);
    return r;
}

sStep steps(cSegmentEnvelope& e, const sEnvelopeShape& s, int n) {
    // Only the last step is returned, so n must be at least 1; with 0 the result would be zeros
    // that no envelope produced.
    sStep r{};
    for (int i = 0; i < n; ++i)
        r = step(e, s);
    return r;
}

// Two points, falling from 1 to 0 in 1000 frames; no sustain point.
sEnvelopeShape fallShape(float curve) {
    sEnvelopeShape s;
    s.count = 2;
    s.levels[0] = 1.0f;
    s.levels[1] = 0.0f;
    s.rates[0] = 0.001f;
    // A curve of 0.5 makes the segment straight, because the curve value is the height that is
    // passed at mid-segment.
    s.curves[0] = curve;
    s.stepScale = 1.0f;
    // Point 5 does not exist in a shape with two points, so the envelope neither holds nor loops
    // and runs through to its end.
    s.sustainIndex = s.releaseIndex = 5;
    return s;
}

}  // namespace

TEST(SegmentEnvelope, IdleReportsItsStateUnchanged) {
    cSegmentEnvelope e;
    // Without a call to start, advance must hand back whatever level and phase stand in the
    // object, with -1 as the index.
    e.level = 0.3f;
    e.phase = 0.7f;
    const sEnvelopeShape s = fallShape(0.5f);
    const sStep r = step(e, s);
    EXPECT_EQ(r.level, 0.3f);
    EXPECT_EQ(r.phase, 0.7f);
    EXPECT_EQ(r.index, -1);
}

TEST(SegmentEnvelope, StraightSegment) {
    const sEnvelopeShape s = fallShape(0.5f);
    cSegmentEnvelope e;
    e.start(s);
    EXPECT_EQ(e.level, 1.0f);
    // looping stands for the held gate: start sets it and release clears it.
    EXPECT_TRUE(e.looping);
    sStep r = steps(e, s, 500);
    EXPECT_NEAR(r.level, 0.5f, 1e-4);
    EXPECT_EQ(r.index, 0);
    r = steps(e, s, 500);
    EXPECT_NEAR(r.level, 0.0f, 1e-6);
    // The float phase sums to 1 one step later: the last point is reached
    // and its level stays.
    r = steps(e, s, 2);
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(r.level, 0.0f);
    EXPECT_EQ(r.phase, 0.0f);
    r = steps(e, s, 100);
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(r.level, 0.0f);
}

// y passes the curve value at mid-segment; with levels 1 -> 0 the level is y.
TEST(SegmentEnvelope, CurvedSegmentPassesItsCurveValueHalfway) {
    // The curve values reach close to both ends of the range from 0 to 1, where the bend is
    // strongest.
    for (float curve : {0.0311228f, 0.2f, 0.8f, 0.97f}) {
        const sEnvelopeShape s = fallShape(curve);
        cSegmentEnvelope e;
        e.start(s);
        float previous = 1.0f;
        for (int i = 1; i <= 1000; ++i) {
            const sStep r = step(e, s);
            // The small allowance covers float rounding; apart from that the level may never rise
            // on its way down.
            ASSERT_LE(r.level, previous + 1e-7f) << "curve " << curve << " step " << i;
            previous = r.level;
            if (i == 500) {
                EXPECT_NEAR(r.level, curve, 2e-3) << curve;
            }
        }
        EXPECT_NEAR(previous, 0.0f, 1e-3) << curve;
        const sStep end = steps(e, s, 2);
        EXPECT_EQ(end.index, 1);
        EXPECT_EQ(end.level, 0.0f);
    }
}

// A step may stand for several frames: the segment still lasts the same time.
TEST(SegmentEnvelope, StepScaleKeepsTheDuration) {
    sEnvelopeShape s = fallShape(0.3f);
    cSegmentEnvelope perFrame, perFour;
    perFrame.start(s);
    sEnvelopeShape scaled = s;
    scaled.stepScale = 4.0f;
    perFour.start(scaled);
    // 240 steps of four frames make 960 frames, so the comparison stays inside the segment of 1000
    // frames.
    for (int i = 1; i <= 240; ++i) {
        const sStep a = steps(perFrame, s, 4);
        const sStep b = step(perFour, scaled);
        ASSERT_NEAR(a.level, b.level, 2e-3) << i;
    }
}

TEST(SegmentEnvelope, LargeRatesSkipWholeSegmentsInOneStep) {
    sEnvelopeShape s;
    s.count = 5;
    const float levels[5] = {0.0f, 1.0f, 0.5f, 0.25f, 0.1f};
    for (int i = 0; i < 5; ++i) {
        s.levels[i] = levels[i];
        s.rates[i] = 4.0f;
    }
    s.stepScale = 8.0f;  // 32 per step: capped at 16 segments
    s.sustainIndex = s.releaseIndex = 7;
    cSegmentEnvelope e;
    e.start(s);
    const sStep r = step(e, s);
    // Five points have only four segments, so the cap of 16 is not what ends this step: the
    // envelope stops at the last point.
    EXPECT_EQ(r.index, 4);
    EXPECT_EQ(r.level, 0.1f);

    // A rate of exactly 16 per step crosses one segment per step.
    s.stepScale = 4.0f;
    s.rates[0] = s.rates[1] = s.rates[2] = s.rates[3] = 0.25f;  // 1 per step
    // Starting again sends an envelope that has already finished back to its first point, now with
    // the slower rates.
    e.start(s);
    EXPECT_EQ(step(e, s).index, 1);
    EXPECT_EQ(step(e, s).index, 2);
}

TEST(SegmentEnvelope, SustainPointHoldsUntilRelease) {
    sEnvelopeShape s;
    s.count = 3;
    s.levels[0] = 0.0f;
    s.levels[1] = 1.0f;
    s.levels[2] = 0.0f;
    s.rates[0] = 0.01f;
    s.rates[1] = 0.005f;
    s.curves[1] = 0.3f;
    // Equal sustain and release indices make a single holding point instead of a loop.
    s.sustainIndex = s.releaseIndex = 1;
    cSegmentEnvelope e;
    e.start(s);
    sStep r = steps(e, s, 50);
    EXPECT_NEAR(r.level, 0.5f, 1e-3);
    // The attack takes 1 / 0.01 = 100 steps, so after 110 the envelope is already holding.
    r = steps(e, s, 60);
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(r.level, 1.0f);
    for (int i = 0; i < 10000; ++i) {
        r = step(e, s);
        ASSERT_EQ(r.level, 1.0f);
        ASSERT_EQ(r.index, 1);
    }
    e.release(s);
    EXPECT_FALSE(e.looping);
    // release records the current level as the start of the segment that follows.
    EXPECT_EQ(e.startLevel, 1.0f);
    float previous = 1.0f;
    // The release lasts 1 / 0.005 = 200 steps, so the level must still be falling on each of the
    // first 199. The three steps after the loop leave room for rounding in the phase sum.
    for (int i = 0; i < 199; ++i) {
        r = step(e, s);
        ASSERT_LT(r.level, previous);
        previous = r.level;
    }
    EXPECT_NEAR(r.level, 0.0f, 5e-3);
    r = steps(e, s, 3);
    EXPECT_EQ(r.index, 2);
    EXPECT_EQ(r.level, 0.0f);
}

// A release in the middle of the attack starts from wherever the level stands.
TEST(SegmentEnvelope, ReleaseStartsFromTheCurrentLevel) {
    sEnvelopeShape s;
    s.count = 4;
    const float levels[4] = {0.0f, 1.0f, 0.6f, 0.0f};
    for (int i = 0; i < 4; ++i) {
        s.levels[i] = levels[i];
        s.rates[i] = 0.01f;
    }
    s.sustainIndex = s.releaseIndex = 2;
    cSegmentEnvelope e;
    e.start(s);
    // 30 steps at 0.01 bring the attack to about 0.3, well before the sustain point.
    const sStep mid = steps(e, s, 30);
    e.release(s);
    const sStep first = step(e, s);
    // Release jumps straight to the segment at releaseIndex and skips the rest of the attack. That
    // segment runs from 0.3 instead of the stored 0.6 towards 0, so its first step gives about
    // 0.297.
    EXPECT_EQ(first.index, 2);
    EXPECT_NEAR(first.level, mid.level - mid.level * 0.01f, 1e-4);
}

// With sustainIndex < releaseIndex the segments in between repeat while the
// gate is held.
TEST(SegmentEnvelope, LoopRepeatsWhileTheGateIsHeld) {
    sEnvelopeShape s;
    s.count = 5;
    const float levels[5] = {0.0f, 1.0f, 0.2f, 1.0f, 0.0f};
    for (int i = 0; i < 5; ++i) {
        s.levels[i] = levels[i];
        s.rates[i] = 0.1f;
    }
    // Segments 1 and 2 repeat, from 1 down to 0.2 and back up. Point 3 has the same level as point
    // 1, so the jump back is not heard as a step.
    s.sustainIndex = 1;
    s.releaseIndex = 3;
    cSegmentEnvelope e;
    e.start(s);
    int visits1 = 0;
    int previousIndex = 0;
    float lo = 1.0f, hi = 0.0f;
    for (int i = 0; i < 1000; ++i) {
        const sStep r = step(e, s);
        ASSERT_GE(r.index, 0);
        // On reaching point 3 the envelope is already back at point 1, so index 3 must not show
        // while the gate is held.
        ASSERT_LE(r.index, 2);
        if (r.index == 1 && previousIndex != 1)
            ++visits1;
        previousIndex = r.index;
        // The attack from 0 takes about 10 steps and is left out, because it would pull the
        // minimum below the loop's 0.2.
        if (i > 20) {
            lo = std::min(lo, r.level);
            hi = std::max(hi, r.level);
        }
    }
    // A lap of two segments takes 20 steps, which makes about 50 laps in 1000. Rounding can add a
    // step to a segment, and 22 steps per lap still give 45.
    EXPECT_GE(visits1, 45);
    EXPECT_NEAR(lo, 0.2f, 0.02f);
    EXPECT_NEAR(hi, 1.0f, 0.02f);
    e.release(s);
    // The last segment needs 10 steps, so 20 are enough to reach point 4.
    const sStep r = steps(e, s, 20);
    EXPECT_EQ(r.index, 4);
    EXPECT_EQ(r.level, 0.0f);
}

// Zero-length segments (an infinite, NaN or negative rate) and a rate of 0
// with a curve never produce NaN: a segment of no length yields its end
// value at once, a segment of rate 0 stands at its start.
TEST(SegmentEnvelope, DegenerateRatesNeverYieldNaN) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct sCase {
        float rate0, rate1, curve;
    };
    const sCase cases[] = {
        {inf, 0.01f, 0.5f}, {inf, inf, 0.2f},    {nan, 0.01f, 0.7f}, {0.01f, inf, 0.1f},
        {-1.0f, 0.01f, 0.3f}, {1e30f, 1e-30f, 0.9f}, {1e-30f, 1e30f, 0.05f}, {100.0f, 100.0f, 0.00001f},
        {0.01f, 0.01f, 0.99999f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate0 << " " << c.rate1 << " curve " << c.curve);
        sEnvelopeShape s;
        s.count = 4;
        const float levels[4] = {0.0f, 1.0f, 0.5f, 0.25f};
        for (int i = 0; i < 4; ++i)
            s.levels[i] = levels[i];
        s.rates[0] = c.rate0;
        s.rates[1] = c.rate1;
        s.rates[2] = 0.01f;
        s.curves[0] = s.curves[1] = s.curves[2] = c.curve;
        s.sustainIndex = s.releaseIndex = 7;
        cSegmentEnvelope e;
        e.start(s);
        sStep r = step(e, s);
        ASSERT_TRUE(std::isfinite(r.level));
        ASSERT_TRUE(std::isfinite(r.phase));
        // The negated comparison is also true for NaN, which a plain rate0 >= 16 would miss. A
        // segment without length shows either as a later index or as its end level of 1.
        if (!(c.rate0 < 16.0f) || c.rate0 < 0.0f) {
            EXPECT_TRUE(r.index >= 1 || r.level == 1.0f) << "zero-length segment 0 not passed";
        }
        for (int i = 0; i < 2000; ++i) {
            r = step(e, s);
            ASSERT_TRUE(std::isfinite(r.level)) << i;
            ASSERT_TRUE(std::isfinite(r.phase)) << i;
            // The points lie between 0 and 1, so a level outside that range would mean that a
            // curve overshoots its segment.
            ASSERT_GE(r.level, -1e-6f);
            ASSERT_LE(r.level, 1.0f + 1e-6f);
        }
        // At a rate of 1e-30 a segment cannot end within 2000 steps, so these cases are not
        // expected to reach the last point.
        if (c.rate0 != 1e-30f && c.rate1 != 1e-30f) {
            EXPECT_EQ(r.index, 3);
        }
    }
}

TEST(SegmentEnvelope, RateZeroWithACurveHoldsTheStartLevel) {
    sEnvelopeShape s;
    s.count = 3;
    s.levels[0] = 0.0f;
    s.levels[1] = 0.8f;
    s.levels[2] = 0.1f;
    s.rates[0] = 1.0f;  // reaches point 1 in one step
    s.rates[1] = 0.0f;
    s.curves[1] = 0.25f;
    s.sustainIndex = s.releaseIndex = 7;
    cSegmentEnvelope e;
    e.start(s);
    // The phase of segment 1 stays at 0, and with it the curve must give exactly the start level
    // of 0.8 rather than drift or turn into NaN.
    for (int i = 0; i < 100; ++i) {
        const sStep r = step(e, s);
        ASSERT_EQ(r.index, 1);
        ASSERT_FLOAT_EQ(r.level, 0.8f) << i;
    }
}

// Shapes whose loop points lie beyond the points never read past the arrays.
TEST(SegmentEnvelope, LoopPointsBeyondTheLastPointStayInside) {
    sEnvelopeShape s;
    s.count = 3;
    s.levels[0] = 0.0f;
    s.levels[1] = 1.0f;
    s.levels[2] = 0.5f;
    s.rates[0] = s.rates[1] = 0.5f;
    // Sustain lies beyond the last point and also behind release, so the envelope must cope with
    // loop points that are out of range and in reverse order.
    s.sustainIndex = 9;
    s.releaseIndex = 1;
    cSegmentEnvelope e;
    e.start(s);
    for (int i = 0; i < 50; ++i) {
        const sStep r = step(e, s);
        ASSERT_GE(r.index, 0);
        ASSERT_LE(r.index, 2);
        ASSERT_TRUE(std::isfinite(r.level));
    }
    // The index has to stop at 7 although count claims 40 points, so the envelope cannot rely on
    // count alone as its limit.
    s.count = 40;  // more points than the record holds
    s.sustainIndex = s.releaseIndex = 100;
    e.start(s);
    for (int i = 0; i < 50; ++i)
        ASSERT_LE(step(e, s).index, 7);
}
