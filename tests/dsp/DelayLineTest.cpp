#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "DelayLine.h"
#include "DspTestSupport.h"

namespace {

using dsptest::kPi;

bool allZero(const float* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] != 0.0f)
            return false;
    return true;
}

// Read the oldest value, store the new one, advance: a delay of `length`.
template <typename T>
T tick(cFixedDelayLineBase<T>& d, T x) {
    const T y = d.read();
    d.write(x);
    d.advance();
    return y;
}

float tickInterpolated(cFixedDelayLine& d, float x) {
    const float y = d.readInterpolated();
    d.write(x);
    d.advance();
    return y;
}

}  // namespace

TEST(FixedDelayLine, CapacityAndLengthAreClampedAndClear) {
    cFixedDelayLineBase<float> d;
    d.setCapacity(0);
    EXPECT_EQ(d.capacity, 1);
    d.setCapacity(-7);
    EXPECT_EQ(d.capacity, 1);
    d.setCapacity(16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d.buffer) % 16, 0u);

    struct sCase {
        int request, length;
    };
    for (const sCase c : {sCase{0, 1}, sCase{-3, 1}, sCase{21, 16}, sCase{16, 16}, sCase{5, 5}}) {
        for (int i = 0; i < 16; ++i)
            d.buffer[i] = 1.0f;
        d.position = d.buffer + 3;
        d.setLength(c.request);
        EXPECT_EQ(d.length, c.length) << c.request;
        EXPECT_EQ(d.position, d.buffer);
        EXPECT_EQ(d.end, d.buffer + c.length - 1);
        EXPECT_TRUE(allZero(d.buffer, c.length));
    }
    // A new capacity keeps the length (clamped) and clears.
    d.setLength(10);
    d.setCapacity(4);
    EXPECT_EQ(d.length, 4);
    d.setCapacity(100);
    EXPECT_EQ(d.length, 4);
}

TEST(FixedDelayLine, LengthBeforeCapacityIsKept) {
    cFixedDelayLineBase<float> d;
    d.setLength(12);  // no storage yet: nothing to touch
    d.clear();
    EXPECT_EQ(d.buffer, nullptr);
    d.setCapacity(64);
    EXPECT_EQ(d.length, 12);
}

TEST(FixedDelayLine, ReadThenWriteDelaysByLengthWriteThenReadByOneLess) {
    cFixedDelayLineBase<float> d;
    d.setCapacity(32);
    d.setLength(10);
    std::vector<float> out;
    for (int i = 0; i < 40; ++i)
        out.push_back(tick(d, float(i + 1)));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(out[i], i >= 10 ? float(i + 1 - 10) : 0.0f) << i;

    d.setLength(10);
    out.clear();
    for (int i = 0; i < 40; ++i) {
        d.write(float(i + 1));
        d.advance();
        out.push_back(d.read());
    }
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(out[i], i >= 9 ? float(i + 1 - 9) : 0.0f) << i;
}

namespace {
struct sEvent {
    int32_t time;
    uint8_t bytes[4];
};
}  // namespace

TEST(FixedDelayLine, PlainRecordElements) {
    cFixedDelayLineBase<sEvent> d;
    d.setCapacity(4);
    d.setLength(3);
    for (int i = 0; i < 9; ++i) {
        const sEvent e = tick(d, sEvent{i + 1, {1, 2, 3, 4}});
        EXPECT_EQ(e.time, i >= 3 ? i - 2 : 0);
    }
    cFixedDelayLineBase<int> n;
    n.setCapacity(2);
    n.setLength(2);
    EXPECT_EQ(tick(n, 5), 0);
    EXPECT_EQ(tick(n, 6), 0);
    EXPECT_EQ(tick(n, 7), 5);
}

namespace {
// Counts live objects to check construction in place.
struct sCounted {
    static int live;
    std::vector<float> samples;
    sCounted() : samples(64, 0.0f) { ++live; }
    ~sCounted() { --live; }
};
int sCounted::live = 0;
}  // namespace

TEST(FixedDelayLine, ConstructingLineOwnsItsElements) {
    {
        cConstructingFixedDelayLine<sCounted> d;
        d.setCapacity(8);
        EXPECT_EQ(sCounted::live, 8);
        d.setLength(3);
        d.read().samples[0] = 5.0f;
        d.clear();  // leaves objects and their content alone
        EXPECT_EQ(d.read().samples[0], 5.0f);
        d.setCapacity(4);
        EXPECT_EQ(sCounted::live, 4);
        cConstructingFixedDelayLine<sCounted> moved(std::move(d));
        EXPECT_EQ(d.buffer, nullptr);
        EXPECT_EQ(sCounted::live, 4);
        EXPECT_EQ(moved.length, 3);
        EXPECT_EQ(moved.read().samples.size(), 64u);
    }
    EXPECT_EQ(sCounted::live, 0);
}

TEST(FixedDelayLine, MovesItsStorage) {
    std::vector<cFixedDelayLine> lines(2);
    lines[0].setCapacity(8);
    lines[0].setDelay(5.0f, false, 0);
    lines.emplace_back();  // reallocation moves the lines
    EXPECT_EQ(lines[0].capacity, 8);
    EXPECT_EQ(lines[0].length, 5);
    for (int i = 0; i < 12; ++i)
        tick<float>(lines[0], float(i));
}

TEST(FractionalDelayLine, SetDelayPicksLengthAndFraction) {
    cFixedDelayLine d;
    EXPECT_EQ(d.fraction, -1.0f);
    d.setCapacity(64);
    EXPECT_EQ(d.fraction, 0.0f);
    EXPECT_EQ(d.coefficient, 1.0f);

    d.setDelay(3.25f, true, 0);
    EXPECT_EQ(d.length, 2);
    EXPECT_FLOAT_EQ(d.fraction, 1.25f);
    EXPECT_FLOAT_EQ(d.coefficient, (1.0f - 1.25f) / 2.25f);

    d.setDelay(3.75f, true, 0);
    EXPECT_EQ(d.length, 3);
    EXPECT_FLOAT_EQ(d.fraction, 0.75f);
    EXPECT_FLOAT_EQ(d.coefficient, 0.25f / 1.75f);

    // Without allpass the fraction stays; a delay at or beyond the capacity
    // takes capacity - 1.
    for (float big : {64.0f, 1000.0f, 1e30f, INFINITY}) {
        d.setDelay(big, false, 0);
        EXPECT_EQ(d.length, 63);
        EXPECT_FLOAT_EQ(d.fraction, 0.75f);
        EXPECT_FLOAT_EQ(d.coefficient, 0.25f / 1.75f);
    }
    // Short, negative and NaN delays give the shortest ring.
    for (float small : {0.0f, 0.4f, -5.0f, -1e30f, NAN}) {
        d.setDelay(small, false, 0);
        EXPECT_EQ(d.length, 1) << small;
    }
    d.setDelay(0.0f, true, 0);
    EXPECT_EQ(d.length, 1);
    EXPECT_FLOAT_EQ(d.fraction, 1.0f);  // 1 - 1 sample + an allpass of 1
}

TEST(FractionalDelayLine, WithoutStorageSetDelayDoesNothing) {
    cFixedDelayLine d;
    d.setDelay(10.5f, true, 16);
    EXPECT_EQ(d.buffer, nullptr);
    d.setCapacity(1);
    d.setDelay(10.5f, true, 16);
    EXPECT_EQ(d.length, 1);
    EXPECT_EQ(tickInterpolated(d, 1.0f), 0.0f);
}

TEST(FractionalDelayLine, SameIntegerLengthKeepsTheRing) {
    cFixedDelayLine d;
    d.setCapacity(32);
    d.setDelay(8.6f, true, 0);
    for (int i = 0; i < 5; ++i)
        tickInterpolated(d, float(i + 1));
    const float* pos = d.position;
    d.setDelay(8.9f, true, 0);  // same length 8, new fraction only
    EXPECT_EQ(d.length, 8);
    EXPECT_NEAR(d.fraction, 0.9f, 1e-6);
    EXPECT_EQ(d.position, pos);
    EXPECT_EQ(d.buffer[0], 1.0f);
    EXPECT_EQ(d.buffer[4], 5.0f);

    // Delays below 1.5 samples keep their one-element ring too, so a caller
    // that sets the delay every batch does not wipe it every batch.
    d.setDelay(1.2f, true, 0);
    tickInterpolated(d, 7.0f);
    d.setDelay(1.3f, true, 0);
    EXPECT_EQ(d.buffer[0], 7.0f);
}

// The crossfade keeps the oldest values in reading order, fading out, even
// when the old read position sits in the middle of the ring.
TEST(FractionalDelayLine, CrossfadeKeepsTheOldestValuesFadingOut) {
    for (int written : {0, 3, 7, 10, 13}) {
        cFixedDelayLine d;
        d.setCapacity(64);
        d.setDelay(10.0f, false, 0);
        for (int i = 0; i < written; ++i)
            tick<float>(d, float(100 + i));
        // What the old ring would have given next, oldest first.
        std::vector<float> oldest;
        for (int k = 0; k < 4; ++k) {
            const int age = written - 10 + k;  // index of the value that comes out
            oldest.push_back(age >= 0 ? float(100 + age) : 0.0f);
        }
        d.setDelay(20.0f, false, 4);
        ASSERT_EQ(d.length, 20);
        EXPECT_EQ(d.previousIn, 0.0f);
        EXPECT_EQ(d.previousOut, 0.0f);
        std::vector<float> out;
        for (int i = 0; i < 24; ++i)
            out.push_back(tick<float>(d, float(1000 + i)));
        const float scale[4] = {1.0f, 0.75f, 0.5f, 0.25f};
        for (int k = 0; k < 4; ++k)
            EXPECT_FLOAT_EQ(out[k], oldest[k] * scale[k]) << "written " << written << " k " << k;
        for (int k = 4; k < 20; ++k)
            EXPECT_EQ(out[k], 0.0f) << k;
        for (int k = 20; k < 24; ++k)
            EXPECT_EQ(out[k], float(1000 + k - 20));
    }
}

TEST(FractionalDelayLine, CrossfadeIsLimitedByTheShorterRing) {
    cFixedDelayLine d;
    d.setCapacity(64);
    d.setDelay(10.0f, false, 0);
    for (int i = 0; i < 10; ++i)
        tick<float>(d, 1.0f);
    d.setDelay(3.0f, false, 8);  // n = min(8, 3, 10) = 3
    EXPECT_FLOAT_EQ(tick<float>(d, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ(tick<float>(d, 0.0f), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(tick<float>(d, 0.0f), 1.0f / 3.0f);
    EXPECT_EQ(tick<float>(d, 0.0f), 0.0f);
}

// A sine through a fractional delay D comes out as the same sine D samples
// later: the allpass has unit gain and, at low frequency, a phase delay equal
// to its fraction. Linear interpolation of the input by hand is the
// reference at low frequency; at high frequency the allpass keeps the full
// amplitude where linear interpolation would lose some.
TEST(FractionalDelayLine, AllpassDelayMatchesInterpolatedReference) {
    for (float delay : {2.5f, 3.25f, 7.6f, 10.3f, 20.5f}) {
        cFixedDelayLine d;
        d.setCapacity(64);
        d.setDelay(delay, true, 0);
        const double w = 2.0 * kPi * 0.005;
        std::vector<double> in;
        double maxErr = 0.0, maxLinErr = 0.0;
        for (int n = 0; n < 3000; ++n) {
            in.push_back(std::sin(w * n));
            const float y = tickInterpolated(d, float(in.back()));
            if (n < 1000)
                continue;
            const double exact = std::sin(w * (n - delay));
            const int i0 = n - int(std::floor(delay));
            const double frac = delay - std::floor(delay);
            const double lin = in[i0] * (1.0 - frac) + in[i0 - 1] * frac;
            maxErr = std::max(maxErr, std::fabs(y - exact));
            maxLinErr = std::max(maxLinErr, std::fabs(y - lin));
        }
        EXPECT_LT(maxErr, 2e-3) << delay;
        EXPECT_LT(maxLinErr, 2e-3) << delay;
    }

    cFixedDelayLine d;
    d.setCapacity(64);
    d.setDelay(5.5f, true, 0);
    const double w = 2.0 * kPi * 0.2;
    double energy = 0.0;
    for (int n = 0; n < 4000; ++n) {
        const float y = tickInterpolated(d, float(std::sin(w * n)));
        if (n >= 2000)
            energy += double(y) * y;
    }
    EXPECT_NEAR(std::sqrt(2.0 * energy / 2000.0), 1.0, 1e-3);  // amplitude from RMS
}

TEST(FloatRing, CapacityIsAPowerOfTwo) {
    struct sCase {
        int request, capacity;
    };
    for (const sCase c : {sCase{-1, 2}, sCase{0, 2}, sCase{1, 2}, sCase{2, 2}, sCase{3, 4},
                          sCase{1024, 1024}, sCase{1025, 2048}}) {
        cFloatRing r;
        r.init(c.request);
        EXPECT_EQ(r.capacity(), c.capacity) << c.request;
        EXPECT_EQ(r.mask, c.capacity - 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r.data) % 16, 0u);
        EXPECT_TRUE(allZero(r.data, c.capacity));
    }
}

TEST(FloatRing, ReadsTheValueWrittenKWritesAgo) {
    cFloatRing r;
    r.init(5);  // capacity 8
    for (int i = 1; i <= 20; ++i) {
        r.write(float(i));
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(r.read(k), i - k > 0 ? float(i - k) : 0.0f) << i << " " << k;
    }
    r.init(3);  // re-init zeroes
    EXPECT_EQ(r.capacity(), 4);
    EXPECT_EQ(r.read(0), 0.0f);
    EXPECT_EQ(r.read(3), 0.0f);
}
