// The soft-knee compressor against a model of its curve, detector and gain laws written
// here; step responses for attack and release; bypass, silence, mono/stereo and hostile
// settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "AEPlug.h"
#include "PlugTestSupport.h"

namespace {

using plugtest::kFrames;
using plugtest::sBatch;
using plugtest::sNoise;

std::shared_ptr<iAEPlug> makeComp()
{
    auto plug = createAEPlug("modernSoftComp", nullptr);
    // EXPECT only records a failure, because the ASSERT macros need a function that returns void.
    // A null plug would therefore still be returned to the calling test.
    EXPECT_TRUE(plug);
    return plug;
}

// The static curve, straight from its definition (no table).
double curveValue(double ratio, double x)
{
    // The ratio picks one of 32 curves: 1 gives curve 0, 4 gives 31 * 2 / 3 = 20.67 and so curve
    // 20, and 8 or more gives curve 31. The 1e-9 keeps a ratio of exactly 8 from being cut to 30
    // by rounding in log2.
    int k = static_cast<int>(std::min(std::max(31.0 * std::log2(ratio) / 3.0 + 1e-9, 0.0), 31.0));
    const double s = std::pow(0.125, k / 31.0);
    if (x < 0.5)
        return x;
    if (x >= 1.5)
        return std::pow(x, s);
    // The cubic joins the two branches: at l = 0 it gives 0.5 and at l = 1 it gives g, the value
    // of x^s at 1.5. With s = 1 its square and cubic terms vanish, leaving l + 0.5 = x, so ratio 1
    // changes nothing.
    const double g = std::pow(1.5, s), h = std::pow(2.5, s), l = x - 0.5;
    return (1 - 1.5 * g + 0.5 * h) * l * l * l + (2 * g - 1.75 - 0.5 * h) * l * l + (0.5 * g + 0.25) * l + 0.5;
}

// The tests fill this by position, so the field order matters. Threshold, output and makeUpRef are
// in dB, attack and release in ms, and makeUp is a switch that counts as on from 0.5.
struct sSettings {
    float threshold, ratio, attack, release, output, makeUp, makeUpRef;
    float rate;
};

// A model of one plug with fixed settings after prepare (no parameter moves, so no glides).
struct sModel {
    sSettings s;
    double det, out, kA, kR, env = 1e-9, prev, meter = 1.0;
    double rampA[4];
    explicit sModel(const sSettings& st) : s(st)
    {
        // The threshold becomes a detector gain, so that a peak at the threshold reads 1: -20 dB
        // gives c = 10.
        const double c = std::pow(10.0, -s.threshold / 20.0);
        double m = 1.0;
        if (s.makeUp >= 0.5 && c > 1.0) {
            // The share of make-up rises from 0 at threshold 0 to 0.9 at -48 dB; at -24 dB it is
            // 0.9 - 0.9 * 0.25 = 0.675.
            const double mm = 0.9 - 0.9 * std::pow(1 + s.threshold / 48.0, 2.0);
            m = std::pow(c, mm * (s.ratio - 1) / s.ratio); // make-up attack/release 0
        }
        // makeUpRef only shifts the detector: -12 dB makes it read about 4 times higher, while the
        // audio gain in out stays as it is.
        det = c * std::pow(10.0, -s.makeUpRef / 20.0);
        out = m * std::pow(10.0, s.output / 20.0);
        // The first ramp starts from the gain of an idle envelope, which is just make-up times
        // output.
        prev = out;
        // The envelope moves once per group of 4 frames. At 48000 Hz and 10 ms there are 480 / 4 =
        // 120 groups, so kA = 1 - 0.05^(1/120), about 0.0247, leaves 5% of a step after the attack
        // time.
        kA = 1 - std::pow(0.05, 4.0 / (s.rate * 0.001 * s.attack));
        kR = 1 - std::pow(0.05, 4.0 / (s.rate * 0.0025 * s.release));
        // A fast attack must not wait for the even ramp of a quarter per frame. With kA near 1, as
        // for 0.01 ms at 48000 Hz, the new gain is reached on the first frame of the group.
        for (int n = 0; n < 4; ++n)
            rampA[n] = kA > 0.25 ? std::min(kA * (n + 1), 1.0) : 0.25 * (n + 1);
    }
    double gainFor(double e) const
    {
        // Up to the knee the curve is the identity. Returning here also avoids dividing by an
        // envelope near zero.
        if (e <= 0.5)
            return 1.0;
        // The table holds the curve at steps of 1/4; between them the plug interpolates.
        const double w = 4 * e;
        // The cap keeps i + 1 at 1023 or less. For envelopes above 255.75 the last segment is
        // simply extended as a straight line.
        const double i = std::min(std::floor(w), 1022.0);
        const double a = curveValue(s.ratio, i / 4), b = curveValue(s.ratio, (i + 1) / 4);
        return (a + (b - a) * (w - i)) / e;
    }
    void run(float* l, float* r, int frames, bool stereo)
    {
        // frames must be a multiple of 4, since the loop reads and writes whole groups.
        for (int g0 = 0; g0 < frames; g0 += 4) {
            double peak = 0;
            // Stereo uses the mean of both magnitudes, so channels of opposite sign don't cancel,
            // and both get the same gain.
            for (int n = 0; n < 4; ++n)
                peak = std::max(peak, stereo ? (std::fabs(l[g0 + n]) + std::fabs(r[g0 + n])) * 0.5
                                             : double(std::fabs(l[g0 + n])));
            const double level = peak * det + 1e-9;
            // A level more than twice the envelope counts as a jump. This has to be decided before
            // the next line moves env.
            const bool jump = level - env > env;
            env += (level - env) * (level > env ? kA : kR);
            const double g = gainFor(env);
            // The meter follows a falling gain at once and glides back up, by 1 - 0.9999^4 per
            // group at 44100 Hz. It tracks g alone, so make-up and output gain don't show in it.
            meter = g >= meter ? meter + (g - meter) * (1 - std::pow(0.9999, 176400.0 / s.rate)) : g;
            const double G = g * out;
            for (int n = 0; n < 4; ++n) {
                const double ramp = jump ? rampA[n] : 0.25 * (n + 1);
                const double k = prev + (G - prev) * ramp;
                l[g0 + n] = static_cast<float>(l[g0 + n] * k);
                if (stereo)
                    r[g0 + n] = static_cast<float>(r[g0 + n] * k);
            }
            // Every branch of the ramp ends at or close to G, and the next group starts from G
            // itself.
            prev = G;
        }
    }
};

// Parameters 6, 8 and 9 keep their defaults. prepare comes last so that the settings are in force
// from the first frame; a change made after it may glide, which sModel does not follow.
void apply(iAEPlug& p, const sSettings& s)
{
    p.setParam(0, s.threshold);
    p.setParam(1, s.ratio);
    p.setParam(2, s.attack);
    p.setParam(3, s.release);
    p.setParam(4, s.output);
    p.setParam(5, s.makeUp);
    p.setParam(7, s.makeUpRef);
    p.prepare(s.rate, kFrames, true);
}

class CompressorModel : public ::testing::TestWithParam<std::tuple<sSettings, bool>> {};

TEST_P(CompressorModel, MatchesModelOverManyBatches)
{
    const sSettings s = std::get<0>(GetParam());
    const bool stereo = std::get<1>(GetParam());
    auto plug = makeComp();
    apply(*plug, s);
    sModel model(s);
    sNoise noise(7);
    for (int b = 0; b < 60; ++b) {
        sBatch in, want;
        // Bursts and gaps so the detector attacks and releases.
        const float amp = (b / 6) % 2 ? 0.02f : 1.5f;
        for (int i = 0; i < kFrames; ++i) {
            in.l[i] = want.l[i] = amp * noise.next();
            in.r[i] = want.r[i] = amp * noise.next();
        }
        bool silent = false;
        // Handing over the left buffer twice is how these tests ask for mono.
        plug->process(kFrames, false, &silent, in.l, stereo ? in.r : in.l);
        model.run(want.l, want.r, kFrames, stereo);
        EXPECT_FALSE(silent);
        for (int i = 0; i < kFrames; ++i) {
            // The error bound is relative above 1 and absolute below, so quiet samples don't ask
            // for more precision than float gives.
            ASSERT_NEAR(in.l[i], want.l[i], 2e-4 * std::max(1.0f, std::fabs(want.l[i]))) << "batch " << b << " frame " << i;
            if (stereo) {
                ASSERT_NEAR(in.r[i], want.r[i], 2e-4 * std::max(1.0f, std::fabs(want.r[i])));
            }
        }
        EXPECT_NEAR(plug->getFeedback(0), 20 * std::log10(model.meter), 2e-3) << "batch " << b;
    }
}

// Combine pairs each of the five settings with mono and stereo, which makes ten runs.
INSTANTIATE_TEST_SUITE_P(
    Settings, CompressorModel,
    ::testing::Combine(::testing::Values(sSettings{0, 1, 0.1f, 10, 0, 0, 0, 44100},      // identity curve
                                         sSettings{-20, 4, 5, 50, 0, 0, 0, 44100},       // knee and above
                                         sSettings{-30, 8, 0.01f, 1, 6, 0, 0, 48000},    // fast: attack ramp
                                         sSettings{-24, 2.5f, 1, 20, -3, 1, 0, 96000},   // make-up on
                                         sSettings{-10, 6, 20, 200, 0, 0, -12, 22050}),  // make-up reference
                       ::testing::Bool()));

// Threshold -20 dB: input 0.2 reads 2 (curve x^s region) and 3.2 reads 32. At ratio 8 the
// gain at envelope e is e^-0.875. The envelope moves 95% of a step in the attack time on
// the way up and in 2.5 times the release time on the way down.
TEST(CompressorPlug, StepGivesRequestedAttackAndRelease)
{
    struct sCase {
        float rate, attack, release;
    };
    for (const sCase c : {sCase{48000, 10, 40}, sCase{44100, 3, 100}, sCase{96000, 50, 8}}) {
        auto plug = makeComp();
        apply(*plug, sSettings{-20, 8, c.attack, c.release, 0, 0, 0, c.rate});
        auto gainAfter = [](float e) { return std::pow(e, -0.875f); };
        // Returns the number of frames until the gain reaches the target, or -1. It looks only at
        // the last frame of each group of 4, where the gain ramp is complete.
        auto runUntil = [&](float amp, float targetGain, bool falling, int maxFrames) {
            for (int f = 0; f < maxFrames; f += kFrames) {
                sBatch b;
                std::fill(b.l, b.l + kFrames, amp);
                bool silent = false;
                plug->process(kFrames, false, &silent, b.l, b.l);
                for (int g = 3; g < kFrames; g += 4) {
                    const float gain = b.l[g] / amp;
                    if (falling ? gain <= targetGain : gain >= targetGain)
                        return f + g + 1;
                }
            }
            return -1;
        };
        // Settle at envelope 2.
        const int settle = static_cast<int>(c.rate * (c.attack + 2.5f * c.release) * 0.01f);
        // A falling target of 0 is never met by a positive gain, so the call just runs for the
        // whole settling time.
        runUntil(0.2f, 0.0f, true, settle);
        const int up = runUntil(3.2f, gainAfter(2 + 0.95f * 30), true, static_cast<int>(c.rate));
        // The result can only be a multiple of 4, hence a tolerance of just over one group.
        EXPECT_NEAR(up, c.rate * c.attack * 0.001f, 4.5f) << up << " " << c.rate << " attack " << c.attack;
        runUntil(3.2f, 0.0f, true, settle); // settle at 32
        // 95% of the way from 32 back to 2 is 3.5. At 48000 Hz with release 40 this is due after
        // 48000 * 0.1 = 4800 frames.
        const int down = runUntil(0.2f, gainAfter(32 - 0.95f * 30), false, static_cast<int>(c.rate * 30));
        EXPECT_NEAR(down, c.rate * c.release * 0.0025f, 4.5f) << down << " " << c.rate << " release " << c.release;
    }
}

TEST(CompressorPlug, MakeUpLaw)
{
    struct sCase {
        float threshold, ratio, makeUp;
        double wantDb;
    };
    // The first case expects 48 * 0.9 * 0.875 = 37.8 dB. Thresholds at or above 0, the switch at 0
    // and ratio 1 each give no make-up at all.
    for (const sCase c : {sCase{-48, 8, 1, 48 * 0.9 * 0.875}, sCase{0, 8, 1, 0}, sCase{12, 8, 1, 0},
                          sCase{-48, 8, 0, 0}, sCase{-48, 1, 1, 0}, sCase{-24, 4, 1, 24 * (0.9 - 0.9 * 0.25) * 0.75}}) {
        auto plug = makeComp();
        apply(*plug, sSettings{c.threshold, c.ratio, 0.1f, 10, 0, c.makeUp, 0, 44100});
        plug->setParam(8, 0);
        plug->setParam(9, 0);
        // apply has already prepared the plug, so it is prepared again after the two make-up times
        // are set to 0, and the full make-up is there within the one batch that is measured.
        plug->prepare(44100, kFrames, true);
        sBatch b;
        std::fill(b.l, b.l + kFrames, 1e-6f); // far under the knee: gain 1
        bool silent = false;
        plug->process(kFrames, false, &silent, b.l, b.l);
        EXPECT_NEAR(20 * std::log10(b.l[kFrames - 1] / 1e-6), c.wantDb, 1e-2) << c.threshold << " " << c.makeUp;
    }
}

TEST(CompressorPlug, RatioGlidesOverCalls)
{
    auto plug = makeComp();
    apply(*plug, sSettings{-40, 1, 0.01f, 10, 0, 0, 0, 44100});
    // Setting the ratio after prepare is what makes it glide; before prepare it would take effect
    // at once, as apply relies on.
    plug->setParam(1, 8);
    std::vector<float> meters;
    for (int b = 0; b < 40; ++b) {
        sBatch x;
        std::fill(x.l, x.l + kFrames, 1.0f);
        bool silent = false;
        plug->process(kFrames, false, &silent, x.l, x.l);
        meters.push_back(plug->getFeedback(0));
    }
    // Reduction deepens over several calls (curves 27, 30, then 31) and ends at the ratio-8
    // figure: envelope 100 (40 dB over) gives -35 dB.
    EXPECT_GT(meters[0], meters[1] + 0.5f);
    EXPECT_GT(meters[1], meters.back() + 0.1f);
    for (size_t i = 1; i < meters.size(); ++i)
        EXPECT_LE(meters[i], meters[i - 1] + 1e-3f);
    EXPECT_NEAR(meters.back(), -35.0f, 0.2f);
}

TEST(CompressorPlug, BypassSilenceAndZeroFrames)
{
    auto plug = makeComp();
    apply(*plug, sSettings{-30, 8, 0.1f, 10, 0, 0, 0, 44100});
    sBatch b;
    std::fill(b.l, b.l + kFrames, 0.9f);
    // The opposite sign shows that the detector adds magnitudes: a plain sum of the channels would
    // be 0 and give no reduction.
    std::fill(b.r, b.r + kFrames, -0.9f);
    bool silent = false;
    plug->process(kFrames, false, &silent, b.l, b.r);
    EXPECT_LT(plug->getFeedback(0), -10);
    // Bypass leaves audio and flag, and forgets the envelope and meter.
    std::fill(b.l, b.l + kFrames, 0.9f);
    silent = false;
    plug->process(kFrames, true, &silent, b.l, b.r);
    EXPECT_EQ(b.l[10], 0.9f);
    EXPECT_FALSE(silent);
    EXPECT_FLOAT_EQ(plug->getFeedback(0), 0.0f);
    // Silent input with a quiet envelope stays silent and untouched.
    std::fill(b.l, b.l + kFrames, 0.0f);
    silent = true;
    plug->process(kFrames, false, &silent, b.l, b.r);
    EXPECT_TRUE(silent);
    // Zero frames: nothing touched, flag cleared.
    silent = false;
    plug->process(0, false, &silent, b.l, b.r);
    EXPECT_FALSE(silent);
    // A loud batch then a silent one: the envelope is high, so the plug runs and clears the flag.
    std::fill(b.l, b.l + kFrames, 0.9f);
    plug->process(kFrames, false, &silent, b.l, b.r);
    std::fill(b.l, b.l + kFrames, 0.0f);
    std::fill(b.r, b.r + kFrames, 0.0f);
    silent = true;
    plug->process(kFrames, false, &silent, b.l, b.r);
    EXPECT_FALSE(silent);
}

TEST(CompressorPlug, InterfaceNamesRangesAndTexts)
{
    auto plug = makeComp();
    EXPECT_TRUE(plug->isStereo());
    EXPECT_EQ(plug->getNumParams(), 10);
    EXPECT_EQ(plug->getNumFeedbacks(), 1);
    const char* names[] = {"Threshold", "Ratio",      "Attack",       "Release",      "Output",
                           "Make-up",   "Make-upMult", "Make-upRef", "Make-upAttack", "Make-upRelease"};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(plug->findParam(names[i]), i);
    EXPECT_EQ(plug->findParam("ratio"), -1);
    float lo = 123, hi = 456;
    // Index 6 has no range, so the caller's value must survive; the presets 123 and 456 make an
    // unwanted write visible.
    plug->getParamRange(6, &lo, &hi);
    EXPECT_EQ(lo, 123);
    plug->getParamRange(2, &lo, &hi);
    EXPECT_FLOAT_EQ(lo, 0.01f);
    EXPECT_FLOAT_EQ(hi, 10000);
    std::string t = "x";
    EXPECT_TRUE(plug->getParamText(1, 4, t));
    EXPECT_EQ(t, "4.00 : 1");
    EXPECT_TRUE(plug->getParamText(5, 0.5f, t));
    EXPECT_EQ(t, "In");
    EXPECT_TRUE(plug->getParamText(5, 0.49f, t));
    EXPECT_EQ(t, "Out");
    t = "keep";
    // Without a text of its own the method returns false and leaves the string alone, so the
    // caller can format the value itself.
    EXPECT_FALSE(plug->getParamText(0, 1, t));
    EXPECT_EQ(t, "keep");
}

TEST(CompressorPlug, HostileSettingsStayFinite)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {0, -inf, inf, nan, 1e30f, -1e30f};
    for (float rate : {0.0f, nan, 500.0f, 500000.0f, -44100.0f, inf}) {
        for (float v : values) {
            // The loop runs to index 10, one past the last parameter, so setting an unknown index
            // is covered too.
            for (int param = 0; param < 11; ++param) {
                auto plug = makeComp();
                // Strong reduction and make-up are set first, and then one parameter is
                // overwritten with the hostile value. A new plug per combination keeps one bad
                // value from affecting the next.
                plug->setParam(0, -60);
                plug->setParam(1, 8);
                plug->setParam(5, 1);
                plug->setParam(param, v);
                plug->prepare(rate, kFrames, true);
                sNoise noise(3);
                for (int b = 0; b < 4; ++b) {
                    sBatch x;
                    for (int i = 0; i < kFrames; ++i) {
                        x.l[i] = 4.0f * noise.next();
                        x.r[i] = (b % 2) ? 0.0f : noise.next();
                    }
                    bool silent = false;
                    plug->process(kFrames, false, &silent, x.l, x.r);
                    for (int i = 0; i < kFrames; ++i)
                        ASSERT_TRUE(std::isfinite(x.l[i]) && std::isfinite(x.r[i]))
                            << "rate " << rate << " param " << param << " value " << v;
                    ASSERT_TRUE(std::isfinite(plug->getFeedback(0)));
                }
            }
        }
    }
}

// One bad sample passes through as it is, but the detector recovers by the next batch.
TEST(CompressorPlug, DetectorRecoversFromNonFiniteInput)
{
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        auto plug = makeComp();
        apply(*plug, sSettings{-20, 8, 0.1f, 10, 0, 0, 0, 44100});
        sBatch b;
        std::fill(b.l, b.l + kFrames, 1.0f);
        std::fill(b.r, b.r + kFrames, 1.0f);
        // A single bad sample reaches both the detector and the audio of its frame, so the output
        // of this first batch is not checked.
        b.l[5] = bad;
        bool silent = false;
        plug->process(kFrames, false, &silent, b.l, b.r);
        for (int i = 0; i < 3; ++i) {
            std::fill(b.l, b.l + kFrames, 1.0f);
            std::fill(b.r, b.r + kFrames, 1.0f);
            plug->process(kFrames, false, &silent, b.l, b.r);
        }
        // Envelope 10 (20 dB over) at ratio 8: 10^-0.875.
        EXPECT_NEAR(b.l[kFrames - 1], std::pow(10.0f, -0.875f), 1e-3f) << bad;
        EXPECT_TRUE(std::isfinite(plug->getFeedback(0)));
    }
}

} // namespace
