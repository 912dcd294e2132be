// The tape saturator against a reference written here in double precision from its formulas,
// plus bypass, silence, the hold, mono/stereo and hostile settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "PlugTestSupport.h"
#include "TapeSatPlug.h"

namespace {

using plugtest::allFinite;
using plugtest::cStereo;
using plugtest::kFrames;

// Tones across the bands plus a little noise; the right channel differs from the left.
cStereo tapeSignal(int frames, float amp, double rate = 44100.0)
{
    // The filler is deterministic, so two calls with the same arguments give identical signals.
    // Tests rely on this when they build one input for a fresh plug and another for a used one.
    cStereo s{std::vector<float>(frames), std::vector<float>(frames)};
    uint32_t state = 7;
    // The top 24 bits of the state fit a float exactly. Dividing by 2^23 gives 0 up to just under
    // 2, and subtracting 1 moves that to the range from -1 up to just under 1.
    auto noise = [&state]() {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    };
    const double w = 2.0 * M_PI / rate;
    for (int i = 0; i < frames; ++i) {
        // The weights 0.5, 0.3, 0.15 and 0.05 add up to 1, so a sample stays within about amp. The
        // right channel's 0.6, 0.35 and 0.05 do the same. Both channels draw from one noise
        // sequence, left first.
        s.l[i] = amp * static_cast<float>(0.5 * std::sin(w * 60.0 * i) + 0.3 * std::sin(w * 900.0 * i) +
                                          0.15 * std::sin(w * 7000.0 * i)) + amp * 0.05f * noise();
        s.r[i] = amp * static_cast<float>(0.6 * std::sin(w * 95.0 * i + 1.0) + 0.35 * std::sin(w * 4100.0 * i)) +
                 amp * 0.05f * noise();
    }
    return s;
}

// Runs the whole signal in blocks from aligned buffers; mono hands one buffer twice.
void run(iAEPlug& plug, cStereo& s, bool mono, bool bypass = false)
{
    // The signal length must be a multiple of kFrames, because the loop copies whole blocks and a
    // shorter tail would be read past its end. Both vectors must have that length even in mono,
    // since the right one is copied in regardless.
    alignas(16) float bl[kFrames], br[kFrames];
    for (size_t o = 0; o < s.l.size(); o += kFrames) {
        std::copy(&s.l[o], &s.l[o] + kFrames, bl);
        std::copy(&s.r[o], &s.r[o] + kFrames, br);
        bool silent = false;
        // Passing the same pointer twice is how a caller asks for mono. The result then goes back
        // to the left vector and s.r keeps its input.
        plug.process(kFrames, bypass, &silent, bl, mono ? bl : br);
        std::copy(bl, bl + kFrames, &s.l[o]);
        if (!mono)
            std::copy(br, br + kFrames, &s.r[o]);
    }
}

// ---- The reference ----

struct cSettings {
    // The order matches parameter indices 0 to 7, which applySettings relies on. The brace lists
    // in the tests use this order too.
    float drive, lowStatus, lowFreq, lowWarmth, highStatus, highFreq, highComp, bias;
};

void applySettings(iAEPlug& plug, const cSettings& s)
{
    const float v[8] = {s.drive, s.lowStatus, s.lowFreq, s.lowWarmth, s.highStatus, s.highFreq, s.highComp, s.bias};
    for (int i = 0; i < 8; ++i)
        plug.setParam(i, v[i]);
}

// A first-order filter section that remembers its last input and output. The history starts at
// 1e-6 rather than zero, so even a zero first sample gives a non-zero high band, and shape can
// divide by the envelope built from it.
struct cPole {
    double c1 = 0, c2 = 0, x1 = 1e-6, y1 = 1e-6;
    // With the coefficients from lowPass, a steady input passes at gain 1. An input that flips
    // sign on every sample cancels in x + x1.
    double low(double x)
    {
        const double y = (x + x1) * c1 - c2 * y1;
        x1 = x;
        y1 = y;
        return y;
    }
    // This mirrors low: the difference x - x1 removes a steady input, while the highest frequency
    // passes at gain 1. Use it with highPass coefficients, as the sign of the feedback term
    // differs from low.
    double high(double x)
    {
        const double y = (x - x1) * c1 + c2 * y1;
        x1 = x;
        y1 = y;
        return y;
    }
};

cPole lowPass(double f, double rate)
{
    // The tangent maps the corner onto the sample rate, so f must stay below half the rate. At a
    // quarter of the rate k is 1, giving c1 = 0.5 and c2 = 0, and low then averages two
    // neighbouring samples.
    const double k = std::tan(M_PI * f / rate);
    cPole p;
    p.c1 = 1.0 / (1.0 / k + 1.0);
    p.c2 = (1.0 - 1.0 / k) * p.c1;
    return p;
}

cPole highPass(double f, double rate)
{
    // Same mapping as lowPass, but k is used directly instead of 1/k. At a quarter of the rate c1
    // is 0.5 and c2 is 0, so high returns half the difference between neighbouring samples.
    const double k = std::tan(M_PI * f / rate);
    cPole p;
    p.c1 = 1.0 / (k + 1.0);
    p.c2 = (1.0 - k) * p.c1;
    return p;
}

// A per-sample model of the expected sound. The constructor turns settings into coefficients,
// shape processes one sample of one channel, and the run methods add the meter. Filters and
// envelopes belong to a channel, while the meter is shared. State carries over between calls, so a
// comparison with a new plug needs a new model.
struct cRefTape {
    struct cChan {
        cPole low1, low2, low3, high1, high2;
        double lowEnv = 0, highEnv = 0;
    } ch[2];
    bool lowOn, highOn;
    double drive, makeup, warmth, fall, attack, release, meterRel, highGain, bias, curveExp;
    double meter = 1.0;
    int hold = 11025;

    cRefTape(const cSettings& s, double rate)
    {
        lowOn = s.lowStatus >= 0.5f;
        highOn = s.highStatus >= 0.5f;
        // Drive is exponential: 0 gives a gain of 0.5, 0.5 gives 8 and 1 gives 128.
        drive = std::pow(256.0, s.drive) * 0.5;
        // The low corner runs from about 62.5 Hz at setting 0 to about 100 Hz at 1. The high
        // corner runs from 2500 to 5000 Hz.
        const double lowCorner = std::pow((s.lowFreq + 1.0) * 0.167, 2) * 450.0 + 50.0;
        const double highCorner = (s.highFreq * s.highFreq + 1.0) * 2500.0;
        const double t = (s.lowWarmth * s.lowWarmth * 36.9 + 0.1) * 0.65;
        // Makeup falls as warmth rises, from about 13.2 at 0 to about 0.14 at 1, which offsets the
        // growth of the warmth factor from 0.39 to about 144.
        makeup = std::pow(10.0, -0.3 * s.lowWarmth) * 10.0 / (std::pow(t, 0.65) * std::pow(10.0, 0.65));
        warmth = 6.0 * t;
        // The share of the gap that the low envelope closes per sample when falling: 0.5 without
        // warmth, down to 0.07 at full warmth, so a warmer setting holds its peaks longer.
        fall = std::pow(1.0 - s.lowWarmth, 2) * 0.43 + 0.07;
        // After one period of the high corner, 0.2929 of the gap to the target is left. The
        // release exponent is 0.02 times as large, so it takes 50 times as long.
        attack = 1.0 - std::pow(0.2929, highCorner / rate);
        release = 1.0 - std::pow(0.2929, 0.02 * highCorner / rate);
        // At 44100 Hz the meter closes 1/10000 of the gap per sample. Scaling the exponent by the
        // rate keeps the recovery time the same in seconds.
        meterRel = 1.0 - std::pow(0.9999, 44100.0 / rate);
        highGain = std::pow(0.595, s.highComp);
        bias = std::pow(16.0, s.bias) * 0.25;
        // The cast cuts the compression setting to fifteenths before it bends the curve: 0.5 gives
        // 7.5, then 7, then 7/15. The linear gain in highGain uses the uncut value, so the two
        // must not be merged.
        curveExp = std::pow(0.5946, static_cast<int>(15.0 * s.highComp) / 15.0);
        // Both channels get the same coefficients but separate histories. The paired filters are
        // run in series by shape, which doubles their slope.
        for (auto& c : ch) {
            c.low1 = c.low2 = lowPass(lowCorner, rate);
            c.low3 = lowPass(lowCorner * 1.9, rate);
            c.high1 = c.high2 = highPass(highCorner, rate);
        }
    }

    // With no compression the exponent is 1 and this is the straight line k / 64. More compression
    // lowers the exponent and bends the line.
    double curve(int k) const { return std::pow(k / 64.0, curveExp); }

    // Takes the input in p and overwrites it with the level just before the final curve, while the
    // return value is the output. Callers need both to work out the reduction. The high stage
    // works on what the low stage leaves, so the order of the two blocks matters.
    double shape(cChan& c, double& p) const
    {
        p *= drive;
        if (lowOn) {
            // The low band is taken out, reshaped and added back. Its envelope is signed: it jumps
            // up to a higher sample at once and sinks gradually towards a lower one, possibly
            // below zero.
            const double l2 = c.low2.low(c.low1.low(p));
            p -= l2;
            c.lowEnv = l2 > c.lowEnv ? l2 : c.lowEnv + (l2 - c.lowEnv) * fall;
            // The result stays within plus or minus warmth however large the envelope gets. At an
            // envelope of 5 it is exactly half of warmth.
            const double s = c.lowEnv * warmth / (std::fabs(c.lowEnv) + 5.0);
            p += c.low3.low(s) * makeup;
        }
        if (highOn) {
            const double h2 = c.high2.high(c.high1.high(p));
            p -= h2;
            const double v = h2 * highGain;
            // The envelope follows the size of the scaled high band, quickly upwards and slowly
            // downwards.
            c.highEnv += (std::fabs(v) - c.highEnv) * (std::fabs(v) > c.highEnv ? attack : release);
            const double g = c.highEnv;
            const double u = g * 0.5 * bias;
            // u / (u + 1) stays below 1, so x stays below 4094 and i + 1 is at most 4094. The next
            // line interpolates between the two neighbouring curve points.
            const double x = u / (u + 1.0) * 4094.0;
            const int i = static_cast<int>(x);
            const double y = curve(i) + (curve(i + 1) - curve(i)) * (x - i);
            // Dividing by g turns the curve value into a gain for v. With no compression, bias 1
            // and g = 2, u is 1, x is 2047 and y about 31.98, so v is added back at roughly half
            // its size. For a very small g the gain is close to 1.
            p += y * (v / 32.0 / bias / g);
        }
        // The cubic p - 0.15p³ peaks at 1.4907, where its slope is zero and its value is 0.993808.
        // Holding that value from there on joins without a step, and without the limit the cubic
        // would bend back down.
        if (p >= 1.4907119751)
            return 0.993808;
        if (p <= -1.4907119751)
            return -0.993808;
        return p - 0.15 * p * p * p;
    }

    // The meter drops to a lower ratio at once and creeps back up by meterRel, so it shows the
    // strongest recent reduction.
    void meterStep(double ratio) { meter = ratio >= meter ? meter + (ratio - meter) * meterRel : ratio; }
    // The small offset on both sides avoids a division by zero and makes silence read as 1,
    // meaning no reduction.
    static double ratio(double q, double p) { return (std::fabs(q) + 1e-4) / (std::fabs(p) + 1e-4); }

    // Loud test signals only: the hold never runs out here.
    void runMono(std::vector<float>& x)
    {
        for (float& s : x) {
            double p = s;
            // shape must finish before ratio reads p, because it rewrites p. Putting both into one
            // expression would leave that order open.
            const double q = shape(ch[0], p);
            meterStep(ratio(q, p));
            s = static_cast<float>(q);
        }
    }
    void runStereo(cStereo& x)
    {
        for (size_t i = 0; i < x.l.size(); ++i) {
            double pl = x.l[i], pr = x.r[i];
            const double ql = shape(ch[0], pl), qr = shape(ch[1], pr);
            // One meter serves both channels, so the smaller ratio, from the channel that loses
            // more, drives it.
            meterStep(std::min(ratio(ql, pl), ratio(qr, pr)));
            x.l[i] = static_cast<float>(ql);
            x.r[i] = static_cast<float>(qr);
        }
    }
};

struct cCase {
    const char* name;
    cSettings s;
    float amp;
    float rate;
};

// The rows switch the two sections on and off separately and together, so a mismatch points to one
// stage. The names become test names, so they must be unique and free of spaces.
const cCase kTapeCases[] = {
    {"Defaults", {0.0f, 1, 0.5f, 0.0f, 1, 0.5f, 0.0f, 0.5f}, 0.8f, 44100},
    {"BothOffDriven", {0.3f, 0, 0.5f, 0.0f, 0, 0.5f, 0.0f, 0.5f}, 0.5f, 44100},
    {"WarmLowOnly", {0.2f, 1, 0.9f, 1.0f, 0, 0.5f, 0.0f, 0.5f}, 0.7f, 48000},
    {"HalfWarmLowOnly", {0.1f, 1, 0.0f, 0.5f, 0, 0.5f, 0.0f, 0.5f}, 0.9f, 44100},
    {"HighSquashed", {0.1f, 0, 0.5f, 0.0f, 1, 1.0f, 1.0f, 1.0f}, 0.8f, 44100},
    {"HighLowBias", {0.25f, 0, 0.5f, 0.0f, 1, 0.0f, 0.5f, 0.0f}, 0.6f, 96000},
    {"AllOnHot", {0.6f, 1, 0.3f, 0.7f, 1, 0.2f, 0.7f, 0.8f}, 0.9f, 44100},
    {"AllOnQuiet", {0.0f, 1, 1.0f, 0.2f, 1, 0.8f, 0.3f, 0.2f}, 0.05f, 192000},
};

class TapeSatReference : public ::testing::TestWithParam<cCase> {};

TEST_P(TapeSatReference, MonoAndStereoFollowTheFormulas)
{
    const cCase& c = GetParam();
    for (bool mono : {true, false}) {
        SCOPED_TRACE(mono ? "mono" : "stereo");
        auto plug = createTapeSat();
        applySettings(*plug, c.s);
        plug->prepare(c.rate, kFrames, !mono);
        // The model has to start from the same untouched input, so ref is copied before run
        // overwrites out.
        cStereo out = tapeSignal(kFrames * 80, c.amp, c.rate);
        cStereo ref = out;
        run(*plug, out, mono);
        cRefTape model(c.s, c.rate);
        if (mono)
            model.runMono(ref.l);
        else
            model.runStereo(ref);
        double worst = 0;
        for (size_t i = 0; i < out.l.size(); ++i) {
            worst = std::max(worst, static_cast<double>(std::fabs(out.l[i] - ref.l[i])));
            if (!mono)
                worst = std::max(worst, static_cast<double>(std::fabs(out.r[i] - ref.r[i])));
        }
        // The bound leaves room for rounding and tiny offsets between the plug and the double
        // precision model. The largest error is gathered first, so a mismatch gives one report
        // rather than one per sample.
        EXPECT_LT(worst, 2e-4);
        // The plug reports its meter in decibels, while the model keeps a plain ratio.
        EXPECT_NEAR(plug->getFeedback(0), 20.0 * std::log10(model.meter), 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, TapeSatReference, ::testing::ValuesIn(kTapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Fixed points of the curve ----

std::shared_ptr<iAEPlug> bareTape()
{
    // With both sections switched off, what remains is the drive and the final curve, so expected
    // outputs can be worked out by hand.
    auto plug = createTapeSat();
    plug->setParam(0, 0.0f);  // drive gain 0.5
    plug->setParam(1, 0.0f);
    plug->setParam(4, 0.0f);
    plug->prepare(44100.0f, kFrames, true);
    return plug;
}

TEST(TapeSat, BareDriveZeroIsTheCubicOfHalfTheInput)
{
    auto plug = bareTape();
    cStereo s{std::vector<float>(kFrames * 20), {}};
    for (size_t i = 0; i < s.l.size(); ++i)
        s.l[i] = static_cast<float>(std::sin(2.0 * M_PI * 441.0 * i / 44100.0));
    // run reads the right vector even in mono, so it needs the same length as the left one.
    s.r = s.l;
    const cStereo in = s;
    run(*plug, s, true);
    for (size_t i = 0; i < s.l.size(); ++i) {
        // The halved input peaks at 0.5, well below the limit at 1.49, so the plain cubic applies
        // throughout. A full-scale input of 1 gives 0.5 - 0.15 * 0.125 = 0.48125.
        const double p = 0.5 * in.l[i];
        ASSERT_NEAR(s.l[i], p - 0.15 * p * p * p, 1e-6) << i;
    }
    EXPECT_LE(plug->getFeedback(0), 0.0f);
}

TEST(TapeSat, OverdriveClipsToTheCeilingAndMetersReduction)
{
    auto plug = bareTape();
    plug->setParam(0, 1.0f);  // gain 128
    // The inputs become 64 and -32, both far beyond the curve's limit, so the output is the exact
    // ceiling from the first sample on.
    cStereo s{std::vector<float>(kFrames * 4, 0.5f), std::vector<float>(kFrames * 4, -0.25f)};
    run(*plug, s, false);
    for (size_t i = 0; i < s.l.size(); ++i) {
        ASSERT_EQ(s.l[i], 0.993808f);
        ASSERT_EQ(s.r[i], -0.993808f);
    }
    // The meter follows the channel that loses most: the left one, driven to 64.
    EXPECT_NEAR(plug->getFeedback(0), 20.0 * std::log10((0.993808 + 1e-4) / (64.0 + 1e-4)), 0.01);
    // The reading does not depend on the index passed in.
    EXPECT_EQ(plug->getFeedback(0), plug->getFeedback(5));
}

TEST(TapeSat, HoldSilencesExactlyAfterAQuarterSecondOfQuiet)
{
    for (bool mono : {true, false}) {
        SCOPED_TRACE(mono ? "mono" : "stereo");
        auto plug = bareTape();
        // 11025 samples are a quarter second at 44100 Hz. While the hold runs, zero input still
        // comes out as something other than zero, and this is how the test finds the exact sample
        // where it ends.
        const int loud = kFrames * 2;
        const int frames = loud + kFrames * 200;
        cStereo s{std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)};
        for (int i = 0; i < loud; ++i)
            s.l[i] = s.r[i] = 0.3f;
        run(*plug, s, mono);
        // The counter is refilled by the last loud sample, then drops once per quiet sample.
        for (int i = loud; i < loud + 11025; ++i)
            ASSERT_NE(s.l[i], 0.0f) << i;
        for (int i = loud + 11025; i < frames; ++i) {
            ASSERT_EQ(s.l[i], 0.0f) << i;
            ASSERT_EQ(s.r[i], 0.0f) << i;
        }
        // A new sound wakes it at once.
        cStereo again{std::vector<float>(kFrames, 0.2f), std::vector<float>(kFrames, 0.2f)};
        run(*plug, again, mono);
        // An input of 0.2 is halved to 0.1, and the cubic takes off 0.15 * 0.001, giving 0.09985.
        // Checking sample 0 shows that there is no fade-in.
        EXPECT_NEAR(again.l[0], 0.1 - 0.15 * 0.001, 1e-6);
    }
}

// ---- Lifecycle ----

TEST(TapeSat, SilentBatchIsUntouchedAndStaysSilent)
{
    auto plug = createTapeSat();
    plug->prepare(44100.0f, kFrames, true);
    alignas(16) float l[kFrames], r[kFrames];
    // Non-zero contents make any write visible, including clearing to zero. A batch flagged silent
    // must come back as it was, and the flag must stay set.
    std::fill(l, l + kFrames, 0.25f);
    std::fill(r, r + kFrames, -0.25f);
    bool silent = true;
    plug->process(kFrames, false, &silent, l, r);
    EXPECT_TRUE(silent);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(l[i], 0.25f);
        ASSERT_EQ(r[i], -0.25f);
    }
    silent = false;
    plug->process(kFrames, false, &silent, l, r);
    EXPECT_FALSE(silent);
}

std::shared_ptr<iAEPlug> preparedTape(const cSettings& s, float rate)
{
    auto plug = createTapeSat();
    applySettings(*plug, s);
    plug->prepare(rate, kFrames, true);
    return plug;
}

// Equal but for the tiny noise offsets, which differ between plugs that ran different histories.
void expectSameSignal(const cStereo& a, const cStereo& b)
{
    for (size_t i = 0; i < a.l.size(); ++i) {
        ASSERT_NEAR(a.l[i], b.l[i], 1e-6) << i;
        ASSERT_NEAR(a.r[i], b.r[i], 1e-6) << i;
    }
}

TEST(TapeSat, BypassLeavesAudioAndRestartsFresh)
{
    // Both sections are on with strong settings, so the filters and envelopes hold plenty of
    // history that the bypass must clear. Only the second plug hears the warm-up.
    const cSettings s{0.4f, 1, 0.6f, 0.8f, 1, 0.4f, 0.6f, 0.7f};
    auto fresh = preparedTape(s, 44100.0f);
    auto plug = preparedTape(s, 44100.0f);

    cStereo warm = tapeSignal(kFrames * 20, 0.9f);
    run(*plug, warm, false);
    cStereo by = tapeSignal(kFrames * 4, 0.9f);
    const cStereo byIn = by;
    run(*plug, by, false, true);
    EXPECT_EQ(by.l, byIn.l);
    EXPECT_EQ(by.r, byIn.r);
    EXPECT_EQ(plug->getFeedback(0), 0.0f);  // the meter starts again at unity

    // After the bypass the state is as new (the tiny noise offsets aside).
    cStereo a = tapeSignal(kFrames * 20, 0.9f), b = a;
    run(*fresh, a, false);
    run(*plug, b, false);
    expectSameSignal(a, b);
}

// Settings changed while running take effect without a new prepare: after a reset the plug
// sounds like a fresh one made with the new settings (the tiny noise offsets aside).
TEST(TapeSat, SettingsChangedWhileRunningMatchAFreshPlug)
{
    // Each row below changes one group of settings from this start, so a coefficient that is not
    // recomputed shows up under its own trace.
    const cSettings before{0.1f, 1, 0.2f, 0.1f, 1, 0.1f, 0.1f, 0.2f};
    const cSettings after[] = {
        {0.7f, 1, 0.2f, 0.1f, 1, 0.1f, 0.1f, 0.2f},  // drive
        {0.1f, 0, 0.2f, 0.1f, 0, 0.1f, 0.1f, 0.2f},  // both sections off
        {0.1f, 1, 0.9f, 0.9f, 1, 0.1f, 0.1f, 0.2f},  // low corner and warmth
        {0.1f, 1, 0.2f, 0.1f, 1, 0.9f, 0.1f, 0.2f},  // high corner (and the envelope speeds)
        {0.1f, 1, 0.2f, 0.1f, 1, 0.1f, 0.9f, 0.9f},  // high compression curve and bias
    };
    for (bool mono : {true, false}) {
        for (const cSettings& s : after) {
            SCOPED_TRACE(testing::Message() << (mono ? "mono " : "stereo ") << s.drive << " " << s.lowFreq << " "
                                            << s.highFreq << " " << s.highComp);
            auto fresh = preparedTape(s, 48000.0f);
            auto changed = preparedTape(before, 48000.0f);
            cStereo warm = tapeSignal(kFrames * 10, 0.8f, 48000.0);
            run(*changed, warm, mono);
            applySettings(*changed, s);
            // The reset clears the history of the old settings but must keep the new ones. Without
            // it the filter and envelope states would differ from those of the fresh plug.
            changed->reset();
            cStereo a = tapeSignal(kFrames * 20, 0.8f, 48000.0), b = a;
            run(*fresh, a, mono);
            run(*changed, b, mono);
            expectSameSignal(a, b);
            EXPECT_NEAR(fresh->getFeedback(0), changed->getFeedback(0), 1e-4);
        }
    }
}

TEST(TapeSat, MonoBufferMatchesEqualStereoChannels)
{
    auto mono = createTapeSat();
    auto stereo = createTapeSat();
    for (auto* p : {mono.get(), stereo.get()}) {
        applySettings(*p, {0.5f, 1, 0.2f, 0.6f, 1, 0.7f, 0.4f, 0.3f});
        // Both plugs are prepared alike, so the mono path is chosen purely by run handing over one
        // buffer twice.
        p->prepare(48000.0f, kFrames, true);
    }
    cStereo m = tapeSignal(kFrames * 30, 0.8f, 48000.0);
    m.r = m.l;
    cStereo st = m;
    run(*mono, m, true);
    run(*stereo, st, false);
    // Exact equality is intended: both plugs have the same history, so even the tiny offsets must
    // agree, also between left and right.
    EXPECT_EQ(m.l, st.l);
    EXPECT_EQ(st.l, st.r);
    EXPECT_EQ(mono->getFeedback(0), stereo->getFeedback(0));
}

TEST(TapeSat, PrepareAtANewRateRecomputesEverything)
{
    const cSettings s{0.2f, 1, 0.5f, 0.5f, 1, 0.5f, 0.5f, 0.5f};
    auto plug = createTapeSat();
    applySettings(*plug, s);
    plug->prepare(44100.0f, kFrames, true);
    cStereo warm = tapeSignal(kFrames * 10, 0.7f);
    run(*plug, warm, false);
    // The second prepare must replace the rate-dependent coefficients and clear the history too,
    // since the model below starts from nothing.
    plug->prepare(96000.0f, kFrames, true);
    cStereo out = tapeSignal(kFrames * 40, 0.7f, 96000.0), ref = out;
    run(*plug, out, false);
    cRefTape model(s, 96000.0);
    model.runStereo(ref);
    for (size_t i = 0; i < out.l.size(); ++i)
        ASSERT_NEAR(out.l[i], ref.l[i], 2e-4) << i;
}

TEST(TapeSat, NamesAndTheFeedbackSlot)
{
    auto plug = createTapeSat();
    EXPECT_TRUE(plug->isStereo());
    // Eight settings take slots 0 to 7 and the meter takes slot 8, so the meter can be found by
    // name like a parameter.
    EXPECT_EQ(plug->getNumParams(), 9);
    EXPECT_EQ(plug->getNumFeedbacks(), 1);
    const char* names[] = {"Drive", "LowStatus", "LowFreq", "LowWarmth", "HighStatus", "HighFreq", "HighComp", "Bias", "G.R."};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(plug->findParam(names[i]), i) << names[i];
    EXPECT_EQ(plug->findParam("drive"), -1);
    EXPECT_EQ(plug->findParam(""), -1);
    // The odd starting values show that getParamRange leaves its outputs alone. The text below is
    // checked in the same way.
    float lo = -7.0f, hi = 7.0f;
    plug->getParamRange(0, &lo, &hi);
    EXPECT_EQ(lo, -7.0f);
    EXPECT_EQ(hi, 7.0f);
    std::string text = "keep";
    EXPECT_FALSE(plug->getParamText(0, 0.5f, text));
    EXPECT_EQ(text, "keep");

    // Setting the meter slot or an unknown index changes nothing.
    auto other = createTapeSat();
    plug->setParam(8, 1.0f);
    plug->setParam(-1, 1.0f);
    plug->setParam(99, 1.0f);
    plug->prepare(44100.0f, kFrames, true);
    other->prepare(44100.0f, kFrames, true);
    cStereo a = tapeSignal(kFrames * 8, 0.9f), b = a;
    run(*plug, a, false);
    run(*other, b, false);
    EXPECT_EQ(a.l, b.l);
    EXPECT_EQ(a.r, b.r);
}

// ---- Hostile settings ----

TEST(TapeSat, OutOfRangeValuesClampToTheEnds)
{
    auto clamped = createTapeSat();
    auto ends = createTapeSat();
    // Each entry lies outside 0 to 1, and edge holds the end it must land on: infinity becomes 1
    // and -0.5 becomes 0. Outputs are compared exactly, so close to the end is not enough.
    const float wild[8] = {5.0f, -3.0f, 1e30f, -1e30f, 2.0f, std::numeric_limits<float>::infinity(), -0.5f, 7.0f};
    const float edge[8] = {1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    for (int i = 0; i < 8; ++i) {
        clamped->setParam(i, wild[i]);
        ends->setParam(i, edge[i]);
    }
    clamped->prepare(44100.0f, kFrames, true);
    ends->prepare(44100.0f, kFrames, true);
    cStereo a = tapeSignal(kFrames * 8, 0.5f), b = a;
    run(*clamped, a, false);
    run(*ends, b, false);
    EXPECT_EQ(a.l, b.l);
    EXPECT_EQ(a.r, b.r);
}

TEST(TapeSat, HostileSettingsAndRatesStayFinite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {nan, -inf, inf, -1.0f, 0.0f, 0.5f, 1.0f, 1e9f};
    const float rates[] = {0.0f, nan, 500.0f, 500000.0f, -44100.0f, inf, 19999.0f, 200001.0f};
    for (float rate : rates) {
        for (float v : values) {
            auto plug = createTapeSat();
            // The loop runs to 9 so that the meter slot is also written with the odd values.
            for (int i = 0; i < 9; ++i)
                plug->setParam(i, v);
            plug->prepare(rate, kFrames, true);
            // The stereo pass reuses the plug without a reset, so bad state left behind by the
            // mono pass would show up here.
            for (bool mono : {true, false}) {
                cStereo s = tapeSignal(kFrames * 6, 1.0f);
                // The cube of 1e30 is beyond the range of a float, so an unlimited curve would
                // give infinity. In mono only the left spike reaches the plug.
                s.l[3] = 1e30f;
                s.r[5] = -1e30f;
                run(*plug, s, mono);
                ASSERT_TRUE(allFinite(s.l)) << rate << " " << v;
                ASSERT_TRUE(allFinite(s.r)) << rate << " " << v;
                ASSERT_TRUE(std::isfinite(plug->getFeedback(0))) << rate << " " << v;
            }
        }
    }
}

TEST(TapeSat, RatesOutsideTheRangeRunAsTheReferenceRate)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto reference = createTapeSat();
    reference->prepare(44100.0f, kFrames, true);
    cStereo want = tapeSignal(kFrames * 8, 0.8f);
    run(*reference, want, false);
    // A rate the plug does not accept must give the same samples as 44100. Each plug here is new
    // and has the same history as the reference, so exact comparison works.
    for (float rate : {0.0f, nan, 500.0f, 500000.0f}) {
        auto plug = createTapeSat();
        plug->prepare(rate, kFrames, true);
        cStereo got = tapeSignal(kFrames * 8, 0.8f);
        run(*plug, got, false);
        EXPECT_EQ(got.l, want.l) << rate;
        EXPECT_EQ(got.r, want.r) << rate;
    }
}

}  // namespace
