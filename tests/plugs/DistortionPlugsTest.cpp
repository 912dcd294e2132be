// The saturating limiter, the single-band and the magic distortion against references written
// here from their formulas, plus bypass, silence, mono/stereo and hostile settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "DistortionPlugs.h"
#include "PlugTestSupport.h"

namespace {

using plugtest::allFinite;
using plugtest::cStereo;
using plugtest::kFrames;

// ---- Signals and the block runner ----

// Three tones and a little noise; the right channel differs from the left.
cStereo testSignal(int frames, float amp, float rate = 44100.0f, uint32_t seed = 1)
{
    cStereo s;
    s.l.resize(frames);
    s.r.resize(frames);
    uint32_t state = seed;
    auto noise = [&state]() {
        // The generator wraps modulo 2^32 by unsigned arithmetic, and its upper 24 bits are scaled
        // to -1 up to just below 1. The same seed gives the same signal, which lets tests build an
        // untouched copy of their input by calling this again.
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    };
    // The tones are fixed in Hz, so a test at another sample rate has to pass that rate here as
    // well.
    const double w = 2.0 * M_PI / rate;
    for (int i = 0; i < frames; ++i) {
        const double t = i;
        // The tone weights add up to 0.95 and the noise to 0.05, so a sample stays within about
        // amp.
        s.l[i] = amp * static_cast<float>(0.5 * std::sin(w * 110.0 * t) + 0.3 * std::sin(w * 1234.0 * t) +
                                          0.15 * std::sin(w * 5000.0 * t)) + amp * 0.05f * noise();
        s.r[i] = amp * static_cast<float>(0.6 * std::sin(w * 87.0 * t + 1.0) + 0.35 * std::sin(w * 2500.0 * t)) +
                 amp * 0.05f * noise();
    }
    return s;
}

// Runs one block through the plug from 16-byte aligned buffers; mono hands one buffer twice.
void runBlock(iAEPlug& plug, float* l, float* r, int frames, bool mono, bool bypass = false, bool* silentIo = nullptr)
{
    // frames may not exceed kFrames, the size of these buffers. The caller's pointers lie at
    // arbitrary offsets in a vector and so need not be aligned.
    alignas(16) float bl[kFrames], br[kFrames];
    std::copy(l, l + frames, bl);
    if (!mono)
        std::copy(r, r + frames, br);
    // Without silentIo the block counts as not silent and the plug's answer is dropped.
    bool silent = silentIo ? *silentIo : false;
    plug.process(frames, bypass, &silent, bl, mono ? bl : br);
    // In mono only the left result is copied back, and r is neither read nor written.
    std::copy(bl, bl + frames, l);
    if (!mono)
        std::copy(br, br + frames, r);
    if (silentIo)
        *silentIo = silent;
}

float flushTinyRef(float v)
{
    // Near 0.0001 a float step is about 7.3e-12, so anything below half of that comes back as 0
    // and the rest is rounded to that step. volatile keeps the compiler from folding the addition
    // and subtraction into nothing.
    volatile float t = v + 0.0001f;
    return t - 0.0001f;
}

// ---- The saturating limiter ----

struct cRefLimiter {
    // Both gains start at 0, which models a limiter whose threshold was never set: it puts out
    // silence.
    float inGain = 0.0f, outGain = 0.0f;
    double rate = 44100.0, decayMs = 500.0;
    int channels = 1;
    float meter = 0.0f, coef = 0.0f, norm = 0.0f;

    void setThreshold(double t)
    {
        // Threshold -12 dB gives an input gain of 3.98 * 0.725 = 2.89 and an output gain of 0.251.
        // A fully clipped sample therefore comes out exactly at the threshold.
        inGain = static_cast<float>(std::pow(10.0, -t / 20.0) * 0.72538453);
        outGain = static_cast<float>(std::pow(10.0, t / 20.0));
    }
    // The meter's energy falls by 10^-4.8 (48 dB) over the decay time, whatever the layout.
    void setBlock(int frames)
    {
        // n counts samples of all channels: 100 ms at 48000 Hz in stereo are 9600. A stereo block
        // of 64 frames then has coef = 10^(-4.8 * 128 / 9600), about 0.863.
        const double n = decayMs * 0.001 * rate * channels;
        const double a = std::pow(10.0, -4.8 / n);
        // For a steady error the meter settles near the error per sample divided by 1 - a, so
        // multiplying by norm turns it back into a mean, independent of the decay time.
        norm = static_cast<float>(1.0 - a);
        coef = static_cast<float>(std::pow(a, frames * channels));
    }
    float clip(float x, float& sum) const
    {
        // Adding and subtracting 8 rounds the sample to a step of about 1e-6. The brackets matter,
        // as the detour has to happen in this order to match the plug's rounding.
        const float f = (x * inGain + 8.0f) - 8.0f;
        float g = std::min(std::max(f, -1.0f), 1.0f);
        // The clamp comes first because the cubic is only meant for -1 to 1, where it ends at 1.54
        // - 0.54 = 1.
        g = 1.54f * g - 0.54f * g * g * g;
        // The meter collects the squared distance between the driven sample and the curve, so it
        // shows how much the curve changes the signal and not how loud the signal is.
        sum += (f - g) * (f - g);
        return g * outGain;
    }
    // The block's sum is added before the decay, so even the newest block is already reduced by
    // one coef.
    void endBlock(float sum) { meter = flushTinyRef((meter + sum) * coef); }
    float feedback() const
    {
        // The floor of 10^-12.5 keeps the logarithm finite and makes an empty meter read -250 dB.
        return 20.0f * std::log10(std::max(std::sqrt(meter * norm), 3.1622776e-13f));
    }
};

struct cLimiterCase {
    const char* name;
    float threshold;
    float decayMs;
    float amp;
    int frames;  // per process call
    bool stereo;
};

class LimiterReference : public ::testing::TestWithParam<cLimiterCase> {};

TEST_P(LimiterReference, OutputAndMeterFollowTheClipper)
{
    const cLimiterCase& c = GetParam();
    auto plug = createSaturatingLimiter();
    plug->setParam(0, c.threshold);
    plug->setParam(1, c.decayMs);
    plug->prepare(44100.0f, c.frames, c.stereo);

    cRefLimiter ref;
    ref.setThreshold(c.threshold);
    ref.decayMs = c.decayMs;
    ref.channels = c.stereo ? 2 : 1;
    // setBlock reads decayMs and channels, so it has to follow the two lines above.
    ref.setBlock(c.frames);

    const int blocks = 60;
    cStereo in = testSignal(blocks * c.frames, c.amp);
    // The plug works in place on out, while in keeps the input that the reference reads.
    cStereo out = in;
    for (int b = 0; b < blocks; ++b) {
        const int o = b * c.frames;
        runBlock(*plug, &out.l[o], &out.r[o], c.frames, !c.stereo);
        float sum = 0.0f;
        for (int i = o; i < o + c.frames; ++i) {
            const float el = ref.clip(in.l[i], sum);
            ASSERT_NEAR(out.l[i], el, 1e-6f * (1.0f + std::fabs(el))) << "left frame " << i;
            if (c.stereo) {
                const float er = ref.clip(in.r[i], sum);
                ASSERT_NEAR(out.r[i], er, 1e-6f * (1.0f + std::fabs(er))) << "right frame " << i;
            }
        }
        ref.endBlock(sum);
        ASSERT_NEAR(plug->getFeedback(0), ref.feedback(), 0.01f) << "block " << b;
    }
    // The limiter has a single feedback value; an index past it reads as 0.
    EXPECT_EQ(plug->getFeedback(1), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LimiterReference,
    ::testing::Values(cLimiterCase{"unity_hot_mono", 0.0f, 500.0f, 2.0f, 64, false},
                      cLimiterCase{"unity_hot_stereo", 0.0f, 500.0f, 2.0f, 64, true},
                      cLimiterCase{"low_threshold_fast_meter", -12.0f, 20.0f, 0.8f, 64, true},
                      cLimiterCase{"high_threshold_barely_clips", 6.0f, 3000.0f, 3.5f, 64, false},
                      cLimiterCase{"quiet_no_clipping", 0.0f, 500.0f, 0.2f, 64, true},
                      cLimiterCase{"short_blocks", -3.0f, 100.0f, 1.5f, 16, true}),
    [](const ::testing::TestParamInfo<cLimiterCase>& info) { return std::string(info.param.name); });

TEST(SaturatingLimiter, CurvePointsAndUnsetThreshold)
{
    auto plug = createSaturatingLimiter();
    plug->prepare(44100.0f, 4, false);
    alignas(16) float buf[4] = {1.0f, 4.0f, -4.0f, 0.5f};
    bool silent = false;
    plug->process(4, false, &silent, buf, buf);
    // No threshold yet: both gains are 0 and the plug is silent.
    for (float v : buf)
        EXPECT_EQ(v, 0.0f);

    plug->setParam(0, 0.0f);
    float in[4] = {1.0f, 4.0f, -4.0f, 0.0f};
    std::copy(in, in + 4, buf);
    plug->process(4, false, &silent, buf, buf);
    const double g = 0.72538453;
    // At input 1 the driven sample is 0.725, giving 1.1171 - 0.2061 = 0.911. Inputs of 4 and -4
    // are driven to 2.9 and clamp to exactly 1 and -1.
    EXPECT_NEAR(buf[0], 1.54 * g - 0.54 * g * g * g, 1e-5);
    EXPECT_NEAR(buf[0], 0.911, 5e-4);
    EXPECT_FLOAT_EQ(buf[1], 1.0f);
    EXPECT_FLOAT_EQ(buf[2], -1.0f);
    EXPECT_EQ(buf[3], 0.0f);
    EXPECT_FALSE(silent);
}

// The meter falls 48 dB over the decay time once the input stops, mono or stereo.
TEST(SaturatingLimiter, MeterFalls48DbOverTheDecayTime)
{
    for (bool stereo : {false, true}) {
        auto plug = createSaturatingLimiter();
        plug->setParam(0, 0.0f);
        plug->setParam(1, 100.0f);  // 4800 frames at 48000
        plug->prepare(48000.0f, 64, stereo);
        cStereo sig = testSignal(64 * 50, 3.0f);
        for (int b = 0; b < 50; ++b)
            runBlock(*plug, &sig.l[b * 64], &sig.r[b * 64], 64, !stereo);
        const float loud = plug->getFeedback(0);
        EXPECT_GT(loud, -20.0f);
        alignas(16) float zl[kFrames] = {}, zr[kFrames] = {};
        // These 75 calls cover the 4800 frames of the decay time, so the fall should be the full
        // 48 dB.
        for (int b = 0; b < 75; ++b) {
            bool silent = true;
            plug->process(kFrames, false, &silent, zl, stereo ? zr : zl);
            // The meter goes on falling although the block stays marked as silent, so silence may
            // not skip the meter's decay.
            EXPECT_TRUE(silent);
        }
        EXPECT_NEAR(loud - plug->getFeedback(0), 48.0f, 0.05f) << (stereo ? "stereo" : "mono");
        // A long silence (also after a change of block size) leaves the meter far down; the
        // rounding through 0.0001 that keeps it out of denormals holds its last tail there.
        for (int b = 0; b < 20000; ++b) {
            bool silent = true;
            plug->process(4, false, &silent, zl, stereo ? zr : zl);
        }
        EXPECT_LT(plug->getFeedback(0), -110.0f);
        EXPECT_EQ(zl[0], 0.0f);
    }
}

TEST(SaturatingLimiter, BypassLeavesAudioAndClearsMeter)
{
    auto plug = createSaturatingLimiter();
    plug->setParam(0, -6.0f);
    plug->prepare(44100.0f, 64, true);
    cStereo sig = testSignal(64 * 4, 2.0f);
    runBlock(*plug, &sig.l[0], &sig.r[0], 64, false);
    EXPECT_GT(plug->getFeedback(0), -100.0f);
    // testSignal with the same arguments repeats the signal exactly, which gives a clean copy to
    // compare the bypassed block with.
    cStereo before = testSignal(64 * 4, 2.0f);
    cStereo after = before;
    runBlock(*plug, &after.l[64], &after.r[64], 64, false, true);
    EXPECT_EQ(after.l, before.l);
    EXPECT_EQ(after.r, before.r);
    // An exact reading of the meter's floor shows that bypass emptied it instead of letting it
    // decay.
    EXPECT_NEAR(plug->getFeedback(0), -250.0f, 0.01f);
}

// A stereo-prepared limiter handed one buffer twice clips it once, not twice; prepared for
// mono it touches only the left buffer.
TEST(SaturatingLimiter, ChannelLayouts)
{
    cStereo sig = testSignal(64, 2.0f);
    cRefLimiter ref;
    ref.setThreshold(0.0f);
    // clip keeps no state except the sum it adds to, so one reference serves both plugs and the
    // sum can be ignored.
    float unused = 0.0f;

    auto stereoPrepared = createSaturatingLimiter();
    stereoPrepared->setParam(0, 0.0f);
    stereoPrepared->prepare(44100.0f, 64, true);
    // Clipping the shared buffer twice would apply the curve to its own output and miss the
    // reference below.
    std::vector<float> one = sig.l;
    runBlock(*stereoPrepared, one.data(), one.data(), 64, true);
    for (int i = 0; i < 64; ++i)
        ASSERT_NEAR(one[i], ref.clip(sig.l[i], unused), 1e-6f);

    auto monoPrepared = createSaturatingLimiter();
    monoPrepared->setParam(0, 0.0f);
    monoPrepared->prepare(44100.0f, 64, false);
    cStereo two = sig;
    runBlock(*monoPrepared, two.l.data(), two.r.data(), 64, false);
    EXPECT_EQ(two.r, sig.r);
    for (int i = 0; i < 64; ++i)
        ASSERT_NEAR(two.l[i], ref.clip(sig.l[i], unused), 1e-6f);
}

TEST(SaturatingLimiter, ParametersAndNames)
{
    auto plug = createAEPlug("satLimit", nullptr);
    ASSERT_TRUE(plug);
    EXPECT_TRUE(plug->isStereo());
    EXPECT_EQ(plug->getNumParams(), 2);
    EXPECT_EQ(plug->getNumFeedbacks(), 1);
    EXPECT_EQ(plug->findParam("threshold"), 0);
    EXPECT_EQ(plug->findParam("dispdecay"), 1);
    // Names are matched with their case, and an empty name finds nothing.
    EXPECT_EQ(plug->findParam("Threshold"), -1);
    EXPECT_EQ(plug->findParam(""), -1);
    float lo = 7.0f, hi = 8.0f;
    plug->getParamRange(0, &lo, &hi);
    EXPECT_EQ(lo, -100.0f);
    EXPECT_EQ(hi, 100.0f);
    plug->getParamRange(1, &lo, &hi);
    EXPECT_EQ(lo, 1.0f);
    EXPECT_EQ(hi, 100000.0f);
    std::string text = "keep";
    EXPECT_FALSE(plug->getParamText(0, 1.0f, text));
    EXPECT_EQ(text, "keep");
}

// ---- The distortions' shared parameter set ----

TEST(DistortionParams, NamesRangesAndTextsOfBothPlugs)
{
    struct cRow {
        const char* name;
        float min, max;
        float value;
        const char* text;  // nullptr: none
    };
    // The rows are in index order, which is also the alphabetical order of the names.
    // cDistSettings::applyTo depends on the same numbering.
    const cRow rows[9] = {
        {"amount", 0, 100, 42.4f, "42"},          {"distDB", -100, 100, 3.14159f, "3.14"},
        {"distLP", 20, 20000, 1234.6f, "1235"},   {"highFreq", 20, 20000, 20000.0f, "20000"},
        {"lowFreq", 20, 20000, 19.5f, "20"},      {"mix", 0, 100, 99.5f, "100"},
        {"passDB", -100, 100, -0.006f, "-0.01"},  {"refLevel", -100, 100, 12.0f, "12.00"},
        {"shape", 0, 3, 2.0f, nullptr},
    };
    for (const char* keyword : {"distort", "magicDistort"}) {
        SCOPED_TRACE(keyword);
        auto plug = createAEPlug(keyword, nullptr);
        ASSERT_TRUE(plug);
        EXPECT_TRUE(plug->isStereo());
        EXPECT_EQ(plug->getNumParams(), 9);
        EXPECT_EQ(plug->getNumFeedbacks(), 0);
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(plug->findParam(rows[i].name), i) << rows[i].name;
            // The presets lie outside each expected range, so a bound that was not written would
            // show up.
            float lo = -1e9f, hi = 1e9f;
            plug->getParamRange(i, &lo, &hi);
            EXPECT_EQ(lo, rows[i].min) << rows[i].name;
            EXPECT_EQ(hi, rows[i].max) << rows[i].name;
            std::string text = "keep";
            // shape has no text: the call returns false and the string keeps its old content.
            EXPECT_EQ(plug->getParamText(i, rows[i].value, text), rows[i].text != nullptr);
            EXPECT_EQ(text, rows[i].text ? rows[i].text : "keep") << rows[i].name;
        }
        for (const char* bad : {"Mix", "mix ", "", "zzz", "aaa", "shapes", "pass"})
            EXPECT_EQ(plug->findParam(bad), -1) << bad;
        // The explicit length puts a zero byte inside the name. A lookup that stopped at that byte
        // would wrongly find mix.
        EXPECT_EQ(plug->findParam(std::string("mix\0x", 5)), -1);
        EXPECT_EQ(plug->getFeedback(0), 0.0f);
    }
}

// ---- The single-band distortion reference ----

struct cDistSettings {
    int shape = 0;
    float amount = 0, distDB = 0, distLP = 20000, highFreq = 20000, lowFreq = 20, mix = 100, passDB = 0,
          refLevel = 0;
    // With withShape false the plug keeps the shape it was created with, which is how the default
    // shape gets tested.
    void applyTo(iAEPlug& plug, bool withShape = true) const
    {
        // The order has to match parameter indices 0 to 7; shape follows separately as index 8.
        const float v[8] = {amount, distDB, distLP, highFreq, lowFreq, mix, passDB, refLevel};
        for (int i = 0; i < 8; ++i)
            plug.setParam(i, v[i]);
        if (withShape)
            plug.setParam(8, static_cast<float>(shape));
    }
};

float onePoleRef(double f, double rate)
{
    // The cap at just under half the rate keeps the coefficient usable at low rates: 20000 Hz at a
    // rate of 500 Hz gives 1 - e^(-pi), about 0.957.
    return static_cast<float>(1.0 - std::exp(-2.0 * M_PI * std::min(f / rate, 0.49999)));
}

struct cRefSingleBand {
    // After changing s or rate, coefficients() must run again. It leaves the filter states in ch
    // alone, so a change in mid-signal carries on from where the filters were.
    cDistSettings s;
    double rate = 44100.0;
    float dry, wet, pass, g, k0, k0b, k1, k2, lowC, bandC, lpC;
    struct cCh {
        float low = 0, band = 0, lp = 0;
    } ch[2];

    void coefficients()
    {
        // This plug folds the mix into its three gains. At mix 0 wet and pass are exactly 0 and
        // dry is 1, so the input comes through bit for bit.
        dry = static_cast<float>(1.0 - s.mix * 0.01);
        wet = static_cast<float>(std::pow(10.0, s.distDB / 20.0) * s.mix * 0.01);
        pass = static_cast<float>(std::pow(10.0, s.passDB / 20.0) * s.mix * 0.01);
        // The reference level scales the band before the curve, and each shape's k1 divides by gd
        // again. It moves the point where the curve bends: -12 dB makes gd about 4.
        const double gd = std::pow(10.0, -s.refLevel / 20.0);
        g = static_cast<float>(gd);
        lowC = onePoleRef(s.lowFreq, rate);
        // The upper cutoff is never below the lower one; with lowFreq 2000 and highFreq 200 both
        // filters run at 2000 Hz.
        bandC = onePoleRef(std::max(s.lowFreq, s.highFreq), rate);
        lpC = onePoleRef(s.distLP, rate);
        const double a = s.amount;
        if (s.shape == 0) {
            // v runs from 0.5 at amount 0 to 25 at amount 100. From v = 1 on the output is turned
            // down, to sqrt(25 / 73) = 0.585 at the top; at v = 1 the root is 1, so the two cases
            // meet without a step.
            const double v = 0.5 * std::pow(50.0, a / 100.0);
            k0 = static_cast<float>(v);
            k1 = static_cast<float>(v >= 1.0 ? std::sqrt(v / (3.0 * v - 2.0)) / gd : 1.0 / gd);
        } else if (s.shape == 1) {
            // w falls from 1 at amount 0 to 100^-1.3, about 0.0025, at amount 100. A smaller w
            // bends the curve closer to zero and so distorts more.
            const double w = std::pow(100.0, -0.013 * a);
            k0 = static_cast<float>(w);
            k0b = static_cast<float>(w / 3.0);
            const double kk1 = std::sqrt(3.0) * (w + 1.0) * (w + 1.0) / (w + 3.0) / gd;
            k1 = static_cast<float>(kk1);
            // k2 is the curve's value for a band of 0. Subtracting it in shape() takes away the
            // constant that the offset k0b would otherwise add.
            k2 = static_cast<float>(kk1 * (w / 3.0) / (w / 3.0 + w));
        } else if (s.shape == 2) {
            // The fold factor grows from 0.2 to 2.4 cycles per unit of input as amount goes from 0
            // to 100.
            k0 = static_cast<float>(std::pow(12.0, a / 100.0) * 0.2 * gd);
            k1 = static_cast<float>(0.707 / gd);
        } else {
            // v is the number of steps per unit: 64 at amount 0, 8 at 50 and 1 at 100. k1 divides
            // by v to bring the step count back to signal size.
            const double v = std::pow(2.0, 6.0 - 0.06 * a);
            k0 = static_cast<float>(v * gd);
            k1 = static_cast<float>(std::sqrt(2.0 * v * v / ((2.0 * v + 1.0) * (v + 1.0))) / v / gd);
        }
    }
    float shape(float band) const
    {
        switch (s.shape) {
        case 0: {
            const float v = band * g;
            // The boost is strongest around zero, where the gain is k0 + 1, and gone at v = 1,
            // where the result is exactly 1. Beyond that the product grows again and the clamp
            // holds it.
            const float t = 1.0f - std::fabs(v);
            return std::clamp((t * t * k0 + 1.0f) * v, -1.0f, 1.0f) * k1;
        }
        case 1: {
            const float v = band * g + k0b;
            return v * k1 / (std::fabs(v) + k0) - k2;
        }
        case 2: {
            // The offset of a quarter cycle makes a band of 0 land on a zero: f = 0.25 - 0.5 =
            // -0.25, so (8 - 24) * 0.0625 + 1 = 0.
            float f = band * k0 + 0.25f;
            f = std::fabs(f - std::trunc(f)) - 0.5f;
            // With f between -0.5 and 0.5 this cubic runs from -1 at the ends to 1 in the middle,
            // a cheap cosine, so louder input folds back instead of clipping.
            return ((std::fabs(32.0f * f) - 24.0f) * f * f + 1.0f) * k1;
        }
        default:
            // Adding 0.999 before the cut rounds away from zero: half a step becomes trunc(1.499)
            // = 1, while 0 stays 0.
            return std::trunc(band * k0 + (band >= 0.0f ? 0.999f : -0.999f)) * k1;
        }
    }
    float sample(int c, float x)
    {
        cCh& h = ch[c];
        // low must be updated first, since the band filter works on what is left after taking low
        // away. Each state persists from one sample to the next, so the samples of a channel have
        // to come in order.
        h.low = h.low + (flushTinyRef(x) - h.low) * lowC;
        h.band = h.band + (flushTinyRef(x - h.low) - h.band) * bandC;
        const float d = shape(h.band);
        h.lp = flushTinyRef(h.lp + (flushTinyRef(d) - h.lp) * lpC);
        // Three parts are summed: what lies outside the band at pass gain, the distorted and
        // low-passed band at wet gain, and the untouched input at dry gain.
        return (x - h.band) * pass + h.lp * wet + x * dry;
    }
};

struct cDistCase {
    const char* name;
    cDistSettings s;
    float rate;
    float amp;
    // Blocks from this one on run as mono (the same buffer twice); -1: stereo throughout.
    int monoFrom;
    // Blocks from this one on run with amount and refLevel changed; -1: no change.
    int changeAt;
    float amount2, refLevel2;
};

// After shape, the arguments follow the parameter indices 0 to 7.
cDistSettings dist(int shape, float amount, float distDB, float distLP, float highFreq, float lowFreq, float mix,
                   float passDB, float refLevel)
{
    cDistSettings s;
    s.shape = shape;
    s.amount = amount;
    s.distDB = distDB;
    s.distLP = distLP;
    s.highFreq = highFreq;
    s.lowFreq = lowFreq;
    s.mix = mix;
    s.passDB = passDB;
    s.refLevel = refLevel;
    return s;
}

const cDistCase kSingleBandCases[] = {
    {"soft_clip_defaults", dist(0, 0, 0, 20000, 20000, 20, 100, 0, 0), 44100, 0.8f, -1, -1, 0, 0},
    {"soft_clip_hot_split", dist(0, 80, 6, 5000, 3000, 200, 70, -6, -6), 44100, 0.9f, -1, 20, 10, 3},
    {"asym_clip", dist(1, 50, -3, 8000, 4000, 120, 100, -3, 0), 48000, 0.7f, -1, 20, 100, -10},
    {"asym_clip_mono", dist(1, 100, 0, 12000, 20000, 20, 60, 0, 6), 44100, 0.9f, 0, -1, 0, 0},
    {"fold", dist(2, 30, 0, 20000, 6000, 80, 100, -12, 0), 44100, 0.6f, -1, 25, 90, 0},
    {"fold_low_above_high", dist(2, 100, -6, 3000, 200, 2000, 100, 0, -12), 96000, 0.8f, -1, -1, 0, 0},
    {"steps_of_a_64th", dist(3, 0, 0, 20000, 20000, 20, 100, -100, 0), 44100, 0.5f, -1, -1, 0, 0},
    {"steps_coarse_mono_then_stereo", dist(3, 50, 0, 9000, 5000, 100, 100, 0, 0), 44100, 0.8f, 0, -1, 0, 0},
    {"steps_one_per_unit", dist(3, 100, -6, 15000, 10000, 50, 80, 0, 0), 44100, 0.9f, -1, 20, 0, 0},
    {"low_rate", dist(0, 60, 0, 20000, 20000, 20, 100, 0, 0), 500, 0.8f, -1, -1, 0, 0},
    {"high_rate", dist(1, 60, 3, 20000, 12000, 40, 100, 0, 0), 500000, 0.8f, -1, -1, 0, 0},
};

class SingleBandReference : public ::testing::TestWithParam<cDistCase> {};

TEST_P(SingleBandReference, MatchesTheFormulas)
{
    const cDistCase& c = GetParam();
    auto plug = createSingleBandDistortion();
    c.s.applyTo(*plug);
    plug->prepare(c.rate, kFrames, c.monoFrom < 0);
    cRefSingleBand ref;
    ref.s = c.s;
    ref.rate = c.rate;
    ref.coefficients();

    // monoFrom 0 runs mono first and switches to stereo half-way, so the right states copied
    // from the left ones are checked by the stereo part.
    const int blocks = 40;
    cStereo in = testSignal(blocks * kFrames, c.amp, c.rate);
    cStereo out = in;
    // The allowed error grows with the output gains. It is worked out once from the first settings
    // and stays the same after changeAt.
    const float tol = 2e-5f * std::max({1.0f, ref.wet, ref.pass});
    for (int b = 0; b < blocks; ++b) {
        if (b == c.changeAt) {
            // The new values apply at once in this plug, so the reference switches its
            // coefficients on the same block boundary and keeps its states.
            plug->setParam(0, c.amount2);
            plug->setParam(7, c.refLevel2);
            ref.s.amount = c.amount2;
            ref.s.refLevel = c.refLevel2;
            ref.coefficients();
        }
        // A monoFrom of 0 or more makes the first 20 of the 40 blocks mono; the number itself is
        // not used any further.
        const bool mono = c.monoFrom >= 0 && b < blocks / 2;
        const int o = b * kFrames;
        if (mono)
            out.r = out.l;
        runBlock(*plug, &out.l[o], &out.r[o], kFrames, mono);
        for (int i = o; i < o + kFrames; ++i) {
            const float el = ref.sample(0, in.l[i]);
            ASSERT_NEAR(out.l[i], el, tol) << "left frame " << i;
            if (!mono) {
                const float er = ref.sample(1, in.r[i]);
                ASSERT_NEAR(out.r[i], er, tol) << "right frame " << i;
            }
        }
        if (mono) {
            // The plug copies its left states to the right after a mono block, and the reference
            // has to do the same before the stereo half begins.
            ref.ch[1] = ref.ch[0];
            in.r = in.l;  // the stereo half starts from the same signal on both sides
            out.r = out.l;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, SingleBandReference, ::testing::ValuesIn(kSingleBandCases),
                         [](const ::testing::TestParamInfo<cDistCase>& info) { return std::string(info.param.name); });

TEST(SingleBandDistortion, MixZeroPassesTheInput)
{
    auto plug = createSingleBandDistortion();
    // Large gains of 20 dB make any leak of the wet or passed part visible, which is why the
    // comparison below can ask for equality.
    dist(2, 100, 20, 500, 3000, 100, 0, 20, -20).applyTo(*plug);
    plug->prepare(44100.0f, kFrames, true);
    cStereo in = testSignal(kFrames * 8, 0.9f);
    cStereo out = in;
    for (int b = 0; b < 8; ++b)
        runBlock(*plug, &out.l[b * kFrames], &out.r[b * kFrames], kFrames, false);
    EXPECT_EQ(out.l, in.l);
    EXPECT_EQ(out.r, in.r);
}

// Shape 3 at amount 0: the middle band is cut into steps of 1/64 before the low pass.
TEST(SingleBandDistortion, StepShapeQuantisesTheBand)
{
    // This checks the reference's own curve; the step cases of SingleBandReference compare that
    // curve with the plug.
    cRefSingleBand ref;
    ref.s = dist(3, 0, 0, 20000, 20000, 20, 100, 0, 0);
    ref.coefficients();
    EXPECT_FLOAT_EQ(ref.k0, 64.0f);
    for (float band : {0.0f, 0.5f / 64, 1.0f / 64, 1.5f / 64, 10.2f / 64, -0.2f / 64, -3.5f / 64}) {
        // Dividing by k1 gives back the step count: a band of 1.5 / 64 counts trunc(2.499) = 2
        // steps, and -3.5 / 64 counts -4.
        const float steps = ref.shape(band) / ref.k1;
        EXPECT_EQ(steps, std::trunc(steps));
        EXPECT_LE(std::fabs(steps - band * 64), 1.0f) << band;
    }
}

// ---- Bypass, silence and hostile settings, for both distortions ----

using cMaker = std::function<std::shared_ptr<iAEPlug>()>;

struct cMakerCase {
    const char* name;
    cMaker make;
};

class DistortionCommon : public ::testing::TestWithParam<cMakerCase> {};

TEST_P(DistortionCommon, BypassAndSilence)
{
    auto plug = GetParam().make();
    dist(1, 70, 0, 8000, 5000, 100, 100, 0, 0).applyTo(*plug);
    plug->prepare(44100.0f, kFrames, true);

    // A silent input with quiet states costs nothing and stays silent.
    alignas(16) float zl[kFrames] = {}, zr[kFrames] = {};
    bool silent = true;
    plug->process(kFrames, false, &silent, zl, zr);
    EXPECT_TRUE(silent);

    // Bypass leaves the audio untouched and clears the split, so that afterwards the plug
    // sounds like a fresh one.
    cStereo sig = testSignal(kFrames * 6, 0.8f);
    cStereo a = sig;
    for (int b = 0; b < 3; ++b)
        runBlock(*plug, &a.l[b * kFrames], &a.r[b * kFrames], kFrames, false);
    // The block is copied before the call because runBlock writes its result back over it.
    std::vector<float> keepL(a.l.begin() + 3 * kFrames, a.l.begin() + 4 * kFrames);
    runBlock(*plug, &a.l[3 * kFrames], &a.r[3 * kFrames], kFrames, false, true);
    EXPECT_TRUE(std::equal(keepL.begin(), keepL.end(), a.l.begin() + 3 * kFrames));

    // After a ringing block, a silent input is still processed and the flag cleared.
    silent = false;
    runBlock(*plug, &a.l[4 * kFrames], &a.r[4 * kFrames], kFrames, false, false, &silent);
    EXPECT_FALSE(silent);
    std::fill(zl, zl + kFrames, 0.0f);
    std::fill(zr, zr + kFrames, 0.0f);
    silent = true;
    // The input is zero but the filters still ring, so the plug has to process the block and
    // report that its output is not silent.
    plug->process(kFrames, false, &silent, zl, zr);
    EXPECT_FALSE(silent);
}

TEST_P(DistortionCommon, ResetSoundsLikeAFreshPlug)
{
    const cDistSettings s = dist(2, 40, 0, 9000, 6000, 150, 80, -3, 0);
    auto used = GetParam().make();
    auto fresh = GetParam().make();
    s.applyTo(*used);
    s.applyTo(*fresh);
    used->prepare(44100.0f, kFrames, true);
    fresh->prepare(44100.0f, kFrames, true);
    // Another seed warms up the plug, so that leftovers of that signal in the states would disturb
    // the comparison.
    cStereo warm = testSignal(kFrames * 10, 0.9f, 44100.0f, 7);
    for (int b = 0; b < 10; ++b)
        runBlock(*used, &warm.l[b * kFrames], &warm.r[b * kFrames], kFrames, false);
    used->reset();
    cStereo a = testSignal(kFrames * 4, 0.9f);
    cStereo b = a;
    for (int k = 0; k < 4; ++k) {
        runBlock(*used, &a.l[k * kFrames], &a.r[k * kFrames], kFrames, false);
        runBlock(*fresh, &b.l[k * kFrames], &b.r[k * kFrames], kFrames, false);
    }
    // The magic stages' drive smoothers start again from 0 as well, so this holds for both.
    EXPECT_EQ(a.l, b.l);
    EXPECT_EQ(a.r, b.r);
}

TEST_P(DistortionCommon, HostileSettingsAndRatesStayFinite)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float hostile[] = {nan, inf, -inf, 1e30f, -1e30f, -1.0f, 0.0f, 1e-30f};
    for (float rate : {500.0f, 500000.0f, 0.0f, -44100.0f, nan, inf, 44100.0f}) {
        for (int shape = 0; shape < 4; ++shape) {
            for (float h : hostile) {
                for (int index = 0; index < 9; ++index) {
                    auto plug = GetParam().make();
                    // All other parameters sit at extreme but legal values while one is hostile.
                    // For index 8 the hostile value replaces the shape as well.
                    dist(shape, 100, 100, 20, 20000, 20, 100, 100, -100).applyTo(*plug);
                    plug->setParam(index, h);
                    plug->prepare(rate, kFrames, true);
                    cStereo sig = testSignal(kFrames * 6, 1.0f, 44100.0f, 3);
                    // Stereo and mono blocks alternate, so the switch between the layouts is
                    // covered with every setting.
                    for (int b = 0; b < 6; ++b)
                        runBlock(*plug, &sig.l[b * kFrames], &sig.r[b * kFrames], kFrames, b % 2 == 1);
                    ASSERT_TRUE(allFinite(sig.l) && allFinite(sig.r))
                        << "rate " << rate << " shape " << shape << " param " << index << " = " << h;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Plugs, DistortionCommon,
                         ::testing::Values(cMakerCase{"distort", createSingleBandDistortion},
                                           cMakerCase{"magicDistort", createMagicDistortion}),
                         [](const ::testing::TestParamInfo<cMakerCase>& info) { return std::string(info.param.name); });

TEST(SaturatingLimiter, HostileSettingsAndRatesStayFinite)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float rate : {500.0f, 500000.0f, 0.0f, -1.0f, nan, inf}) {
        for (float threshold : {nan, inf, -inf, 1e30f, -1e30f, -100.0f, 100.0f}) {
            for (float decay : {nan, inf, -inf, 0.0f, -5.0f, 1e30f, 1.0f}) {
                for (bool stereo : {false, true}) {
                    auto plug = createSaturatingLimiter();
                    plug->setParam(0, threshold);
                    plug->setParam(1, decay);
                    plug->prepare(rate, kFrames, stereo);
                    cStereo sig = testSignal(kFrames * 8, 4.0f, 44100.0f, 5);
                    for (int b = 0; b < 8; ++b) {
                        runBlock(*plug, &sig.l[b * kFrames], &sig.r[b * kFrames], kFrames, !stereo);
                        // The meter is checked after each block, because a bad value in it would
                        // last even when the audio is fine again.
                        ASSERT_TRUE(std::isfinite(plug->getFeedback(0)));
                    }
                    ASSERT_TRUE(allFinite(sig.l) && allFinite(sig.r))
                        << "rate " << rate << " threshold " << threshold << " decay " << decay;
                }
            }
        }
    }
}

// ---- The magic distortion reference ----
// States and arithmetic in float as the plug keeps them (a long leak of 0.99998 is only
// known to a few float steps, so a double reference drifts by 1e-4 over a second); the
// coefficients are worked out in double.

double poleRef(double f, double rate)
{
    // The cap at 0.499 of the rate keeps the pole sensible when a corner lies above half the rate:
    // 20000 Hz at a rate of 500 Hz gives about 0.043.
    return std::exp(-2.0 * M_PI * std::min(f, 0.499 * rate) / rate);
}

struct cRSmooth {
    float p = 0, b = 1, c = 0;
    void set(double f, double rate)
    {
        // 0.89285713 is 1 / 1.12, so b + c equals 1 - p and the filter settles exactly at its
        // input. That lets the same filter smooth parameters and shape tone.
        const double pd = poleRef(f, rate), bd = (1.0 - pd) * 0.89285713;
        p = static_cast<float>(pd);
        b = static_cast<float>(bd);
        c = static_cast<float>(bd * 0.12);
    }
};
struct cRSmoothState {
    float x1 = 0, y1 = 0;
    float step(const cRSmooth& k, float x)
    {
        // x1 and y1 start at 0, so a parameter run through this glides up from 0 after a reset
        // instead of starting at its target.
        const float y = k.p * y1 + k.b * x + k.c * x1;
        x1 = x;
        y1 = y;
        return y;
    }
};
struct cRDc {
    float p = 0, m = 1;
    void set(double f, double rate)
    {
        const double pd = poleRef(f, rate);
        p = static_cast<float>(pd);
        // With m = (1 + p) / 2 the filter has gain 1 at half the sample rate, while a constant
        // input decays to 0.
        m = static_cast<float>((1.0 + pd) / 2.0);
    }
};
struct cRDcState {
    float x1 = 0, y1 = 0;
    float step(const cRDc& k, float x)
    {
        const float y = flushTinyRef(k.m * x - k.m * x1 + k.p * y1);
        x1 = x;
        y1 = y;
        return y;
    }
};

struct cRSlew {
    float drive = 0, leak = 0, out = 0;
    cRSmooth sm;
    cRDc dc;
    struct cS {
        cRSmoothState d, l, o;
        cRDcState dc;
        float acc = 0, vPrev = 0;
    } st[2];
    void configure(double a, double rate)
    {
        // The drive rises from 3 at a = 0 to about 1400 at a = 1. The output gain below divides
        // most of that out again, starting from 1.2 * 0.125 / 0.3 = 0.5.
        drive = std::pow(10.0, 1.0 + 0.5 * a) * 0.3 * std::exp(5.0 * a);
        // The accumulator halves in one second at a = 0 and in 1/1337.5 of a second at a = 1,
        // whatever the sample rate.
        leak = std::pow(0.5, (4050.0 * 0.33 * a + 1.0) / rate);
        out = std::pow(10.0, (4.0 * a * a - 14.0 * a) / 20.0) * (a + 1.2 + 4.0 * a * a) * 0.125 /
              (0.3 * std::exp(5.0 * a));
        sm.set(50, rate);
        dc.set(20, rate);
    }
    float run(int c, float x)
    {
        cS& s = st[c];
        // The three smoothers step once per sample for each channel, so a channel that is not run
        // keeps its glides where they are.
        const float s1 = s.d.step(sm, drive), s2 = s.l.step(sm, leak), s3 = s.o.step(sm, out);
        const float v = x * s1;
        // The arctangent limits how far the accumulator can move in one sample to under pi / 2, so
        // steep signals lag behind. For small differences the sum just rebuilds the input.
        s.acc = s2 * (s.acc + std::atan(v - s.vPrev));
        s.vPrev = v;
        return s.dc.step(dc, s.acc * s3);
    }
};

struct cRIntegrator {
    float drive = 0, out = 0, leak = 0;
    cRSmooth sm, tone;
    float r = 0, K = 1, o = 0;
    struct cS {
        cRSmoothState d, l, o, tone;
        float acc = 0, t1 = 0, sx1 = 0, sy1 = 0;
    } st[2];
    void configure(double a, double rate)
    {
        drive = 0.03 * std::exp(2.0 * a);
        // The output gain undoes the drive: at a = 0 it is 1.2 / 0.03 = 40.
        out = (0.5 * a + 1.2) / drive;
        leak = std::pow(0.5, (25.0 * a + 1.0) / rate);
        sm.set(50, rate);
        tone.set(20000.0 - 12000.0 * a, rate);
        // e is the boost of the low shelf, 0 dB at a = 0 and 9 dB at a = 1, with a corner that
        // moves from 5 to 355 Hz.
        const double e = std::pow(10.0, 9.0 * a / 20.0);
        const double f = 350.0 * a + 5.0;
        const double rd = poleRef(f, rate), od = poleRef(e * f, rate);
        r = static_cast<float>(rd);
        // K is chosen so that the gain for a constant input, K * (1 - o) / (1 - r), equals e. At a
        // = 0 both poles agree and K is 1, so the shelf passes the signal unchanged.
        K = static_cast<float>((1.0 - rd) * e / std::fabs(od - 1.0));
        o = static_cast<float>(od);
    }
    float run(int c, float x)
    {
        cS& s = st[c];
        const float sd = s.d.step(sm, drive), sl = s.l.step(sm, leak), so = s.o.step(sm, out);
        s.acc = sl * (s.acc + sd * x);
        const float t = std::atan(s.acc);
        // The signal is summed, limited by the arctangent and then differenced. Small signals come
        // back nearly as they were, and loud low tones saturate first because they build up the
        // largest sum.
        float y = (t - s.t1) * so;
        s.t1 = t;
        y = s.tone.step(tone, y);
        const float shelf = r * s.sy1 + K * y - (K * o) * s.sx1;
        // sx1 takes the tone filter's output and not the stage's input, since that is what the
        // shelf reads.
        s.sx1 = y;
        s.sy1 = shelf;
        return shelf;
    }
};

struct cRAsym {
    float drive = 0, out = 0;
    cRSmooth sm, tone;
    cRDc dc1, dc2;
    struct cS {
        cRSmoothState g, o, tone;
        cRDcState dc1, dc2;
    } st[2];
    void configure(double a, double rate)
    {
        // The drive grows from 0.3 to about 6 and out falls with it, so the level stays in a
        // similar range.
        drive = 0.3 * std::exp(3.0 * a);
        out = (a + 1.0) / drive;
        sm.set(50, rate);
        dc1.set(25, rate);
        dc2.set(50.0 * a + 7.0, rate);
        tone.set(9000.0 - 5000.0 * a, rate);
    }
    float run(int c, float x)
    {
        cS& s = st[c];
        const float g = s.g.step(sm, drive), o = s.o.step(sm, out);
        // The sign is flipped here and again below. The first pass bends the negative half of x
        // and the second the positive half, and the output has the polarity of the input.
        float u = -g * x;
        if (u >= 0)
            u = std::atan(u);
        // Bending one half only shifts the mean, so each pass is followed by a filter that removes
        // the constant part. Without it the second pass would work around a wrong zero.
        const float v = s.dc1.step(dc1, o * u);
        float w = -v * g;
        if (w >= 0)
            w = std::atan(w);
        const float z = s.dc2.step(dc2, w * o);
        return s.tone.step(tone, z);
    }
};

struct cRefMagic {
    cDistSettings s;
    double rate = 44100.0;
    bool prepared = true;
    // Shape 3 has its own copies of the three stages, so their states are separate from those of
    // shapes 0 to 2.
    cRSlew slew, slew3;
    cRIntegrator integ, integ3;
    cRAsym asym, asym3;
    cRSmooth mixK;
    cRSmoothState mix;
    float mixTarget = 1, wet = 1, pass = 1, lowC = 0, bandC = 0, lpC = 0;
    struct cCh {
        float low = 0, band = 0, lp = 0;
    } ch[2];

    void coefficients()
    {
        // The mix stays out of wet and pass here, because it glides per frame and is multiplied in
        // by frame().
        mixTarget = s.mix * 0.01f;
        wet = static_cast<float>(std::pow(10.0, s.distDB / 20.0));
        pass = static_cast<float>(std::pow(10.0, s.passDB / 20.0));
        lowC = onePoleRef(s.lowFreq, rate);
        bandC = onePoleRef(std::max(s.lowFreq, s.highFreq), rate);
        lpC = onePoleRef(s.distLP, rate);
        const double a = s.amount / 100.0;
        if (s.shape == 0)
            asym.configure(a, rate);
        else if (s.shape == 1)
            slew.configure(a, rate);
        else if (s.shape == 2)
            integ.configure(a, rate);
        else {
            integ3.configure(a, rate);
            asym3.configure(a, rate);
            // Inside the combined shape the slew stage gets only a third of the amount.
            slew3.configure(a * 0.33, rate);
        }
        // Without prepare the mix glides at 1000 Hz for a rate of 44100 Hz, which is far quicker
        // than the 50 Hz used after prepare.
        if (prepared)
            mixK.set(50, rate);
        else
            mixK.set(1000, 44100);
    }
    float stage(int c, float band)
    {
        switch (s.shape) {
        case 0:
            return asym.run(c, band);
        case 1:
            return slew.run(c, band);
        case 2:
            return integ.run(c, band);
        default:
            // The integrator feeds the asymmetric stage, and the slew stage runs beside them on
            // the same band. Halving the sum keeps the level of the two paths together near that
            // of one.
            return 0.5f * (asym3.run(c, integ3.run(c, band)) + slew3.run(c, band));
        }
    }
    float split(int c, float x)
    {
        cCh& h = ch[c];
        // Unlike in the single-band reference, low and band are not rounded per sample but only in
        // endBlock(), so the block length affects the last digits.
        h.low += (x - h.low) * lowC;
        h.band += ((x - h.low) - h.band) * bandC;
        h.lp = flushTinyRef(h.lp + (stage(c, h.band) - h.lp) * lpC);
        return x - h.band;
    }
    void frame(float& l, float& r, bool mono)
    {
        // Both splits run before l and r are overwritten, as the formulas below still need the
        // input. The mix steps once per frame and both channels share it.
        const float restL = split(0, l);
        const float restR = mono ? 0.0 : split(1, r);
        const float e = mix.step(mixK, mixTarget);
        l = restL * (e * pass) + e * wet * ch[0].lp + (1.0f - e) * l;
        if (!mono)
            r = restR * (e * pass) + e * wet * ch[1].lp + (1.0f - e) * r;
    }
    // The split and low-pass states lose their tiny tails after each block.
    void endBlock()
    {
        for (cCh& h : ch) {
            h.low = flushTinyRef(h.low);
            h.band = flushTinyRef(h.band);
            h.lp = flushTinyRef(h.lp);
        }
    }
};

struct cMagicCase {
    const char* name;
    cDistSettings s;
    bool setShape;  // false: the plug keeps its default shape
    float rate;
    float amp;
    int monoFrom;  // as for the single-band cases
    int changeAt;
    float amount2, mix2;
    bool prepare;
};

const cMagicCase kMagicCases[] = {
    {"default_shape_is_combined", dist(3, 40, 0, 20000, 20000, 20, 100, 0, 0), false, 44100, 0.8f, -1, -1, 0, 0, true},
    {"asym", dist(0, 0, 0, 20000, 20000, 20, 100, 0, 0), true, 44100, 0.8f, -1, -1, 0, 0, true},
    {"asym_hot_split", dist(0, 90, -6, 6000, 4000, 150, 70, -3, 0), true, 48000, 0.9f, -1, 20, 20, 100, true},
    {"slew_amount_0", dist(1, 0, 0, 20000, 20000, 20, 100, 0, 0), true, 44100, 0.7f, -1, -1, 0, 0, true},
    {"slew_driven", dist(1, 75, 6, 9000, 8000, 60, 100, -6, 0), true, 44100, 0.9f, -1, 15, 20, 50, true},
    {"slew_mono_then_stereo", dist(1, 50, 0, 12000, 20000, 20, 100, 0, 0), true, 44100, 0.8f, 0, -1, 0, 0, true},
    {"integrator", dist(2, 30, 0, 20000, 10000, 80, 100, 0, 0), true, 44100, 0.8f, -1, -1, 0, 0, true},
    {"integrator_full_shelf", dist(2, 100, -3, 5000, 3000, 300, 90, 0, 0), true, 96000, 0.9f, -1, 20, 0, 100, true},
    {"combined", dist(3, 100, 0, 15000, 7000, 100, 100, -6, 0), true, 44100, 0.9f, -1, 20, 10, 100, true},
    {"combined_mono_then_stereo", dist(3, 60, 3, 20000, 20000, 20, 80, 0, 0), true, 44100, 0.8f, 0, -1, 0, 0, true},
    {"mix_to_zero", dist(2, 70, 0, 20000, 20000, 20, 100, 0, 0), true, 44100, 0.8f, -1, 10, 70, 0, true},
    {"unprepared_fast_mix", dist(1, 50, 0, 20000, 20000, 20, 100, 0, 0), true, 44100, 0.8f, -1, -1, 0, 0, false},
    {"low_rate", dist(3, 80, 0, 20000, 20000, 20, 100, 0, 0), true, 500, 0.8f, -1, -1, 0, 0, true},
    {"high_rate", dist(3, 80, 0, 20000, 8000, 20, 100, 0, 0), true, 500000, 0.8f, -1, -1, 0, 0, true},
};

class MagicReference : public ::testing::TestWithParam<cMagicCase> {};

TEST_P(MagicReference, MatchesTheStages)
{
    const cMagicCase& c = GetParam();
    auto plug = createMagicDistortion();
    c.s.applyTo(*plug, c.setShape);
    if (c.prepare)
        plug->prepare(c.rate, kFrames, c.monoFrom < 0);
    cRefMagic ref;
    ref.s = c.s;
    // An unprepared plug is expected to behave as at 44100 Hz.
    ref.rate = c.prepare ? c.rate : 44100.0;
    ref.prepared = c.prepare;
    ref.coefficients();

    const int blocks = 60;
    cStereo in = testSignal(blocks * kFrames, c.amp, c.rate);
    cStereo out = in;
    const float tol = 2e-5f * std::max({1.0f, ref.wet, ref.pass});
    float worst = 0.0f;
    for (int b = 0; b < blocks; ++b) {
        if (b == c.changeAt) {
            plug->setParam(0, c.amount2);
            plug->setParam(5, c.mix2);
            ref.s.amount = c.amount2;
            ref.s.mix = c.mix2;
            // Drive, leak, output gain and mix glide to their new targets, while the filter
            // coefficients switch at once.
            ref.coefficients();
        }
        const bool mono = c.monoFrom >= 0 && b < blocks / 2;
        const int o = b * kFrames;
        if (mono)
            out.r = out.l;
        runBlock(*plug, &out.l[o], &out.r[o], kFrames, mono);
        for (int i = o; i < o + kFrames; ++i) {
            float l = in.l[i], r = in.r[i];
            // frame() replaces its arguments, so it gets copies and in stays intact.
            ref.frame(l, r, mono);
            worst = std::max(worst, std::fabs(out.l[i] - l));
            ASSERT_NEAR(out.l[i], l, tol) << "left frame " << i;
            if (!mono) {
                worst = std::max(worst, std::fabs(out.r[i] - r));
                ASSERT_NEAR(out.r[i], r, tol) << "right frame " << i;
            }
        }
        ref.endBlock();
        if (mono) {
            // Only the split and the low pass are copied; the right stages stay as they were.
            ref.ch[1] = ref.ch[0];
            in.r = in.l;
            out.r = out.l;
        }
    }
    // This stores the largest error in the test report and checks nothing. A failed ASSERT above
    // leaves the test before it is recorded.
    RecordProperty("worst", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Settings, MagicReference, ::testing::ValuesIn(kMagicCases),
                         [](const ::testing::TestParamInfo<cMagicCase>& info) { return std::string(info.param.name); });

TEST(MagicDistortion, RefLevelDoesNotChangeTheSound)
{
    cStereo a = testSignal(kFrames * 10, 0.9f), b = a;
    // The buffers are not refilled, so each shape processes the previous shape's output. The two
    // plugs still get equal input as long as the earlier comparisons held.
    for (int shape = 0; shape < 4; ++shape) {
        auto p1 = createMagicDistortion();
        auto p2 = createMagicDistortion();
        dist(shape, 60, 0, 12000, 9000, 100, 100, 0, -40).applyTo(*p1);
        dist(shape, 60, 0, 12000, 9000, 100, 100, 0, 40).applyTo(*p2);
        p1->prepare(44100.0f, kFrames, true);
        p2->prepare(44100.0f, kFrames, true);
        for (int k = 0; k < 10; ++k) {
            runBlock(*p1, &a.l[k * kFrames], &a.r[k * kFrames], kFrames, false);
            runBlock(*p2, &b.l[k * kFrames], &b.r[k * kFrames], kFrames, false);
        }
        EXPECT_EQ(a.l, b.l) << shape;
        EXPECT_EQ(a.r, b.r) << shape;
    }
}

// With mix 0 from the start the gliding mix never leaves 0: the input passes exactly; from
// 100 to 0 it glides back to the input at 50 Hz.
TEST(MagicDistortion, MixZeroPassesTheInput)
{
    auto plug = createMagicDistortion();
    dist(3, 100, 20, 20000, 20000, 20, 0, 20, 0).applyTo(*plug);
    plug->prepare(44100.0f, kFrames, true);
    cStereo in = testSignal(kFrames * 8, 0.9f), out = in;
    for (int b = 0; b < 8; ++b)
        runBlock(*plug, &out.l[b * kFrames], &out.r[b * kFrames], kFrames, false);
    // With e at 0 the output is 0 + 0 + 1 * l, so equality is exact even at amount 100 and 20 dB
    // of gain.
    EXPECT_EQ(out.l, in.l);
    EXPECT_EQ(out.r, in.r);

    plug->setParam(5, 100.0f);
    const int blocks = 200;
    cStereo sig = testSignal(kFrames * blocks, 0.9f);
    // These 40 blocks let the mix rise to 100, so that the way back starts from a fully distorted
    // signal.
    for (int b = 0; b < 40; ++b)
        runBlock(*plug, &sig.l[b * kFrames], &sig.r[b * kFrames], kFrames, false);
    plug->setParam(5, 0.0f);
    cStereo orig = testSignal(kFrames * blocks, 0.9f);
    double early = 0.0, late = 0.0;
    for (int b = 40; b < blocks; ++b) {
        runBlock(*plug, &sig.l[b * kFrames], &sig.r[b * kFrames], kFrames, false);
        for (int i = b * kFrames; i < (b + 1) * kFrames; ++i) {
            const double d = std::fabs(sig.l[i] - orig.l[i]);
            if (b < 42)
                early = std::max(early, d);
            if (b >= blocks - 2)
                late = std::max(late, d);
        }
    }
    // The first two blocks after the change must still differ clearly, which shows a glide instead
    // of a switch. The last two must be back at the input.
    EXPECT_GT(early, 0.05);
    EXPECT_LT(late, 1e-4);
}

// A mono chain runs only the left stages: its right stages keep their (cleared) state, so a
// stereo block that follows treats the two identical channels differently.
TEST(MagicDistortion, MonoLeavesTheRightStagesAlone)
{
    auto plug = createMagicDistortion();
    dist(1, 60, 0, 20000, 20000, 20, 100, 0, 0).applyTo(*plug);
    plug->prepare(44100.0f, kFrames, false);
    cStereo sig = testSignal(kFrames * 4, 0.8f);
    for (int b = 0; b < 3; ++b)
        runBlock(*plug, &sig.l[b * kFrames], &sig.l[b * kFrames], kFrames, true);
    std::vector<float> l(sig.l.begin() + 3 * kFrames, sig.l.end()), r = l;
    // The plug was prepared for mono but now gets two buffers, so it runs both channels. The right
    // stages start from cleared states while the left ones are warm.
    runBlock(*plug, l.data(), r.data(), kFrames, false);
    EXPECT_NE(l, r);
}

TEST(SingleBandDistortion, MonoCopiesTheStatesToTheRight)
{
    auto plug = createSingleBandDistortion();
    dist(0, 60, 0, 20000, 9000, 100, 100, 0, 0).applyTo(*plug);
    plug->prepare(44100.0f, kFrames, false);
    cStereo sig = testSignal(kFrames * 4, 0.8f);
    for (int b = 0; b < 3; ++b)
        runBlock(*plug, &sig.l[b * kFrames], &sig.l[b * kFrames], kFrames, true);
    std::vector<float> l(sig.l.begin() + 3 * kFrames, sig.l.end()), r = l;
    runBlock(*plug, l.data(), r.data(), kFrames, false);
    // Equal input and copied states have to give bit-equal channels; a right side starting from
    // cleared filters would differ at once.
    EXPECT_EQ(l, r);
}

}  // namespace
