// The limiter and the simple compressor in a graph: their output against references worked out
// here from the clipping curve and the detector, their meters, the sidechain and its high-pass,
// switching without clicks, silence that costs nothing, and bad rows, samples and rates that
// must still give finite, bounded output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DynamicsBlocks.h"
#include "FxTestBasics.h"
#include "FxTestSupport.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

using fxtest::kRate;
using fxtest::kPi;

using tGen = std::function<float(int64_t, int)>;

tGen dynamicsSine(double amplitude, double hz, double rate = kRate) { return fxtest::sine(amplitude, hz, rate, 0.7); }

// Quiet, loud, then medium: the detector attacks and releases.
tGen steps(double rate = kRate)
{
    // The two level changes, at frames 4800 and 14400, fall on batch boundaries (75 and 225
    // batches of 64). The 0.9 rad per channel makes left and right differ, so a detector that
    // ignored one of them would miss the reference.
    return [=](int64_t n, int ch) {
        const double a = n < 4800 ? 0.02 : (n < 14400 ? 0.9 : 0.12);
        return static_cast<float>(a * std::sin(2.0 * kPi * 310.0 * n / rate + 0.9 * ch));
    };
}

class DynamicsTest : public fxtest::cFxGraphFixture {
protected:
    // Wires source, block and output, connects a second source when the conf asks for a sidechain,
    // and prepares the graph last, once everything is connected. The block's rows carry the prefix
    // FX_. Rows set before this call are there while the block is created and prepared; rows set
    // after it arrive as live changes.
    Block::iBlock* build(const char* type, const std::string& conf = "", float rate = kRate)
    {
        fSource = addTest<cSignalSource>("Src");
        auto b = add("FX", type, conf, "FX_");
        connect("Src.out", "FX.in");
        // A prefix test, and case-sensitive: an empty conf or "mono" is shorter or different and
        // leaves fSide untouched.
        if (conf.compare(0, 9, "sidechain") == 0) {
            fSide = addTest<cSignalSource>("Side");
            connect("Side.out", "FX.insidechain");
        }
        connect("FX.out", "outAudio");
        prepare(rate);
        return b.get();
    }
    // The cast gives null if the factory made another class, so a wrong type shows up at the first
    // use of the result.
    Block::cLimiterBlock* buildLimiter(const std::string& conf = "", float rate = kRate)
    {
        return dynamic_cast<Block::cLimiterBlock*>(build("cLimiter", conf, rate));
    }
    Block::cSimpleCompBlock* buildComp(const std::string& conf = "", float rate = kRate)
    {
        return dynamic_cast<Block::cSimpleCompBlock*>(build("cSimpleComp", conf, rate));
    }
    // Starts a case on a new graph. fSide is cleared here because build() only ever sets it:
    // without this, a case with no sidechain would still see the source of an earlier graph.
    void fresh()
    {
        restart();
        fSide = nullptr;
    }


    // Null unless the current graph was built with a conf that starts with "sidechain"; tests use
    // it as the sign that there is a side input to feed.
    cSignalSource* fSide = nullptr;
};

// ---- limiter ----------------------------------------------------------------

// The limiter's curve in double precision (without the rounding to 2^-20 steps).
double limiterReference(double x, float threshold)
{
    // The row's 0 to 1 becomes -10 to +10 dB, so 0.5 is 0 dB and leaves both gains without a
    // threshold part.
    const double t = (threshold - 0.5) * 20.0;
    // The threshold is taken off before the curve and put back after it. For small signals the two
    // cancel, leaving 0.72538453 * 1.54, about 1.117, at every threshold; only the ceiling moves.
    const double gIn = std::pow(10.0, -t / 20.0) * 0.72538453;
    const double gOut = std::pow(10.0, t / 20.0);
    // The clamp must come before the cubic. At +-1 the curve gives 1.54 - 0.54 = 1, so louder
    // input stays at the output gain; unclamped, the cubic term would take over and bend the
    // output back through zero.
    const double y = std::clamp(x * gIn, -1.0, 1.0);
    return (1.54 * y - 0.54 * y * y * y) * gOut;
}

// Each case compares the block with limiterReference sample by sample and also checks the ceiling,
// which holds whatever the input does.
TEST_F(DynamicsTest, LimiterFollowsItsClippingCurveForATableOfSettings)
{
    struct sCase {
        const char* name;
        std::string conf;
        float threshold;
        double amplitude;
        float level;  // the source's level
    };
    const sCase cases[] = {
        {"small signal at 0 dB", "", 0.5f, 0.05, 1.0f},
        {"into the knee", "", 0.5f, 1.0, 1.0f},
        {"beyond full clipping", "", 0.5f, 3.0, 1.0f},
        {"threshold -10 dB", "", 0.0f, 0.8, 1.0f},
        {"threshold +10 dB", "", 1.0f, 2.5, 1.0f},
        {"threshold 0.3", "", 0.3f, 0.6, 1.0f},
        {"mono", "mono", 0.7f, 1.2, 1.0f},
        {"source level 0.25", "", 0.5f, 2.0, 0.25f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        buildLimiter(c.conf);
        set("FX_Threshold", c.threshold);
        fSource->fGen = dynamicsSine(c.amplitude, 440.0);
        // The level is kept apart from the samples, and the reference multiplies it in. The block
        // has to do the same before its curve, since 2.0 at level 0.25 must be treated as 0.5, and
        // then report its own output at level 1.
        fSource->fLevel = c.level;
        std::vector<float> out[2];
        runFrames(64 * 20, out);
        // The two 20s cancel, which leaves 10^(threshold - 0.5): 3.16 at threshold 1 and 0.316 at
        // threshold 0, the same output gain as in limiterReference.
        const double gOut = std::pow(10.0, (c.threshold - 0.5) * 20.0 / 20.0);
        const int channels = c.conf == "mono" ? 1 : 2;
        double worst = 0.0;
        for (int ch = 0; ch < channels; ++ch)
            for (size_t n = 0; n < out[ch].size(); ++n) {
                const double x = static_cast<double>(fSource->fGen(static_cast<int64_t>(n), ch)) * c.level;
                worst = std::max(worst, std::fabs(out[ch][n] - limiterReference(x, c.threshold)));
                // The curve peaks at 1.0009 just before full clipping.
                ASSERT_LE(std::fabs(out[ch][n]), gOut * 1.001);
            }
        // The tolerance grows with the output gain, to about 9.5e-6 at +10 dB, because that gain
        // also magnifies the rounding of the curve. Below 0 dB it stays at 3e-6.
        EXPECT_LT(worst, 3e-6 * std::max(gOut, 1.0));
        for (float l : fLevels)
            EXPECT_EQ(l, 1.0f);
    }
}

TEST_F(DynamicsTest, LimiterPassesSmallSignalsWithItsGainAndPinsLoudOnesAtTheOutputGain)
{
    buildLimiter();
    const float in[] = {0.001f, -0.01f, 1.0f / 0.72538453f, -1.5f, 40.0f};
    // At the default threshold both dB gains are 1. The two small inputs see only the linear part,
    // as the cubic term of 0.01 is about 2e-7, below the tolerance. The third input lands exactly
    // on 1 after the input gain, and the last two are clamped.
    const float expected[] = {0.001f * 0.72538453f * 1.54f, -0.01f * 0.72538453f * 1.54f, 1.0f, -1.0f, 1.0f};
    // The pattern of five restarts with each batch of 64, so the first five output frames line up
    // with the two tables.
    fSource->fGen = [&](int64_t n, int) { return in[(n % 64) % 5]; };
    std::vector<float> out[2];
    runFrames(64, out);
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(out[0][i], expected[i], 2e-6) << in[i];
}

TEST_F(DynamicsTest, LimiterMeterShowsThePeakOnlyWhileTheWindowIsOpen)
{
    // The expected meter is linear in dB over the top 6 dB: (dB + 6) / 6 held to 0..1, so -3 dBFS
    // reads 0.5 and everything from -6 dBFS down reads 0.
    struct sCase {
        const char* name;
        double amplitude;
        float guiOpen;
        float meter;  // after 16 batches
    };
    const sCase cases[] = {
        {"0 dBFS", 1.0, 1.0f, 1.0f},
        {"-3 dBFS", std::pow(10.0, -3.0 / 20.0), 1.0f, 0.5f},
        {"-6 dBFS", std::pow(10.0, -6.0 / 20.0), 1.0f, 0.0f},
        {"-20 dBFS", 0.1, 1.0f, 0.0f},
        {"window closed", 1.0, 0.0f, 0.25f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        set("GuiWindowIsOpen", c.guiOpen);
        set("FX_Saturation", 0.25f);
        // The block is built after the rows are set, and 0.25 has to survive its creation and
        // prepare: the value serves as a mark that the meter has not been written yet.
        buildLimiter();
        // A constant level on every sample: the batch peak is exactly amplitude squared.
        fSource->fGen = [&](int64_t n, int) { return static_cast<float>(n % 2 ? c.amplitude : -c.amplitude); };
        std::vector<float> out[2];
        runFrames(64 * 15, out);
        EXPECT_FLOAT_EQ(get("FX_Saturation"), 0.25f) << "written before the 16th batch";
        runFrames(64, out);
        EXPECT_NEAR(get("FX_Saturation"), c.meter, 1e-4);
        // The input stops: the block may not be pulled again, so the meter drops at once.
        fSource->sound(0.0f, fTick);
        runFrames(64, out);
        // With the window closed even the drop to 0 is not written, so the mark of 0.25 is still
        // there.
        EXPECT_EQ(get("FX_Saturation"), c.guiOpen != 0.0f ? 0.0f : 0.25f);
    }
}

TEST_F(DynamicsTest, LimiterEnvelopeDecaysAtTheSameSpeedAtEveryRate)
{
    for (float rate : {22050.0f, 44100.0f, 96000.0f}) {
        SCOPED_TRACE(rate);
        fresh();
        auto* lim = buildLimiter("", rate);
        fSource->fGen = [](int64_t, int) { return 0.5f; };
        std::vector<float> out[2];
        runFrames(64, out);
        // One batch is enough to reach 0.5 squared: the envelope holds power, and it rises to a
        // new peak without any attack time.
        EXPECT_FLOAT_EQ(lim->getEnvelope(), 0.25f);
        // A near-silent input: the peak adds practically nothing while the envelope falls.
        fSource->fGen = [](int64_t, int) { return 1e-7f; };
        // Cut down to whole batches: 34, 68 and 150 for the three rates.
        const int batches = static_cast<int>(rate / 64.0f / 10.0f);  // a tenth of a second
        runFrames(64 * batches, out);
        // The decay is 0.975 per batch at 44100 Hz, and the exponent 44100 / rate stretches it for
        // other batch lengths. At 44100 Hz, 68 batches give 68 * -0.11 = -7.5 dB; at 22050 Hz, 34
        // batches of twice that decay give the same.
        const double expected = 0.25 * std::pow(std::pow(0.975, 44100.0 / rate), batches);
        EXPECT_NEAR(lim->getEnvelope(), expected, expected * 1e-3);
        // Roughly the same fall in dB whatever the rate.
        EXPECT_NEAR(10.0 * std::log10(expected / 0.25), -7.5, 0.6);
    }
}

// ---- compressor -------------------------------------------------------------

struct sCompSettings {
    // The defaults equal those of the block's rows. The case tables fill this struct by position,
    // so the order of the fields matters, and a case that gives two values sets threshold and
    // ratio only.
    float threshold = 0.0f, ratio = 0.5f, attack = 0.1133841f, release = 0.16453017f;
    float averaging = 1.0f, gainComp = 1.0f;
};

// The compressor's gain per frame in double precision; detector reads det(frame, channel).
std::vector<double> compGains(const sCompSettings& s, const tGen& det, bool stereo, int frames, double rate)
{
    const double kAvg = std::exp(-1.0 / (0.005 * rate));
    // Interpolates between the square roots of the limits and squares the result, which gives
    // short times more of the range. For the default attack: 0.1133841 * (0.7071 - 0.0224) +
    // 0.0224 = 0.1, squared 0.01 s.
    const auto seconds = [](double u, double lo, double hi) {
        const double r = u * (std::sqrt(hi) - std::sqrt(lo)) + std::sqrt(lo);
        return r * r;
    };
    const double kAtt = std::exp(-1.0 / (seconds(s.attack, 0.0005, 0.5) * rate));
    const double kRel = std::exp(-1.0 / (seconds(s.release, 0.01, 2.0) * rate));
    const double thr = -48.0 * s.threshold;
    // The ratio runs exponentially from 1:1 at 0 to 8:1 at 1; 2/3 gives 8^(2/3) = 4, so a slope of
    // 1/4.
    const double slope = 1.0 / std::pow(8.0, s.ratio);
    // A quarter of the reduction that a 0 dBFS signal would get. Full ratio and threshold give
    // -0.875 * -48 * 0.25 = 10.5 dB.
    const double makeUp = s.gainComp > 0.0f ? (slope - 1.0) * thr * 0.25 : 0.0;
    double ms = 1e-25, env = 1e-25;
    std::vector<double> g(frames);
    for (int n = 0; n < frames; ++n) {
        const double l = det(n, 0);
        // A mono detector reads 0 on the right, so both detection formulas below reduce to the
        // left channel alone.
        const double r = stereo ? det(n, 1) : 0.0;
        double level;
        if (s.averaging != 0.0f) {
            // The channels' powers are added, not averaged, so the same signal on both sides reads
            // 3 dB higher than on one.
            const double v = l * l + r * r + 1e-25;
            ms = v + (ms - v) * kAvg;
            level = std::sqrt(ms);
        } else {
            // Peak detection takes the frame as it is, without the 5 ms averaging; only attack and
            // release smooth it.
            level = std::max(std::fabs(l), std::fabs(r));
        }
        // Only the dB above the threshold count. The 1e-25 inside the logarithm keeps it finite at
        // silence, and the one outside is the envelope's resting value, which is taken off again
        // in the gain.
        const double over = std::max(20.0 * std::log10(level + 1e-25) - thr, 0.0) + 1e-25;
        // Smoothing is done on the overshoot in dB, with the attack time while it rises and the
        // release time while it falls.
        env = over + (env - over) * (over > env ? kAtt : kRel);
        // At 8:1 the slope minus one is -0.875, so 8 dB over the threshold lose 7 dB before the
        // make-up is added.
        g[n] = std::pow(10.0, ((env - 1e-25) * (slope - 1.0) + makeUp) / 20.0);
    }
    return g;
}

TEST_F(DynamicsTest, CompressorFollowsItsDetectorForATableOfSettings)
{
    struct sCase {
        const char* name;
        std::string conf;
        sCompSettings s;
    };
    const sCase cases[] = {
        {"defaults", "", {}},
        {"threshold -24 dB ratio 4", "", {0.5f, 2.0f / 3.0f}},
        {"peak detection", "", {0.25f, 1.0f, 0.1133841f, 0.16453017f, 0.0f, 1.0f}},
        {"no make-up", "", {0.6f, 0.8f, 0.1133841f, 0.16453017f, 1.0f, 0.0f}},
        {"fastest attack slowest release", "", {0.4f, 1.0f, 0.0f, 1.0f}},
        {"slowest attack fastest release", "", {0.4f, 1.0f, 1.0f, 0.0f}},
        {"ratio 1:1 changes nothing", "", {0.9f, 0.0f}},
        {"mono", "mono", {0.3f, 0.7f, 0.3f, 0.3f}},
        {"mono peak", "mono", {0.3f, 0.7f, 0.05f, 0.3f, 0.0f, 1.0f}},
    };
    const tGen gen = steps();
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        buildComp(c.conf);
        set("FX_Threshold", c.s.threshold);
        set("FX_Ratio", c.s.ratio);
        set("FX_Attack", c.s.attack);
        set("FX_Release", c.s.release);
        set("FX_Averaging", c.s.averaging);
        set("FX_GainComp", c.s.gainComp);
        fSource->fGen = gen;
        // 20480 frames leave 4800 quiet, 9600 loud and 6080 medium, so both attack and release are
        // compared.
        const int frames = 64 * 320;
        std::vector<float> out[2];
        runFrames(frames, out);
        const bool stereo = c.conf != "mono";
        const std::vector<double> g = compGains(c.s, gen, stereo, frames, kRate);
        double worst = 0.0;
        int worstAt = -1;
        for (int ch = 0; ch < (stereo ? 2 : 1); ++ch)
            for (int n = 0; n < frames; ++n) {
                const double expected = gen(n, ch) * g[n];
                // The error is measured in units of what is allowed, 0.2 percent of the expected
                // sample plus 1e-6, which is why the limit below is 1. The fixed part keeps
                // samples near a zero crossing from dominating.
                const double err = std::fabs(out[ch][n] - expected) / (std::fabs(expected) * 2e-3 + 1e-6);
                if (err > worst) {
                    worst = err;
                    worstAt = n;
                }
            }
        EXPECT_LT(worst, 1.0) << "at frame " << worstAt;
        // At ratio 0 the slope is 1, so reduction and make-up are both 0 dB and the output must
        // equal the input bit for bit.
        if (c.s.ratio == 0.0f) {
            for (int n = 0; n < frames; ++n)
                ASSERT_EQ(out[0][n], gen(n, 0));
        }
        // The loud part is really compressed (or, at 1:1, not).
        const double loudGain = g[14000] / g[4000];
        // Threshold 0 is left out because the loud part averages a summed power of 0.81, under 0
        // dBFS, so loud and quiet get the same gain.
        if (c.s.ratio > 0.0f && c.s.threshold > 0.0f) {
            EXPECT_LT(loudGain, 0.9);
        }
    }
}

TEST_F(DynamicsTest, CompressorMakeUpAndThresholdEdges)
{
    struct sCase {
        const char* name;
        float threshold, ratio, gainComp;
        double amplitude;
        double gainDb;  // steady gain
    };
    const sCase cases[] = {
        {"make-up at full ratio and threshold", 1.0f, 1.0f, 1.0f, 0.001, 10.5},
        {"make-up half threshold", 0.5f, 1.0f, 1.0f, 0.001, 5.25},
        {"make-up off", 1.0f, 1.0f, 0.0f, 0.001, 0.0},
        {"threshold 0 is 0 dBFS: below it nothing happens", 0.0f, 1.0f, 1.0f, 0.9, 0.0},
        // Peak 2 (6.02 dB over 0 dBFS) at 8:1 loses 7/8 of it.
        {"threshold 0 over it", 0.0f, 1.0f, 1.0f, 2.0, -6.0206 * 0.875},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        buildComp();
        set("FX_Threshold", c.threshold);
        set("FX_Ratio", c.ratio);
        set("FX_GainComp", c.gainComp);
        set("FX_Averaging", 0.0f);
        // With peak detection a constant input gives a constant reading, so after 400 batches the
        // envelope has settled and the last sample shows the steady gain.
        fSource->fGen = [&](int64_t, int) { return static_cast<float>(c.amplitude); };
        std::vector<float> out[2];
        runFrames(64 * 400, out);
        EXPECT_NEAR(20.0 * std::log10(out[0].back() / c.amplitude), c.gainDb, 1e-3);
        // Both channels share one gain, so equal inputs must stay equal.
        EXPECT_EQ(out[0].back(), out[1].back());
    }
}

TEST_F(DynamicsTest, CompressorMeterShowsTheReductionAndFallsToZeroWhenOff)
{
    // A full meter is 36 dB of reduction. The amplitudes are worked backwards from that: 36 /
    // 0.875 = 41.14 dB over a threshold of -48 dB is a level of -6.86 dBFS.
    struct sCase {
        const char* name;
        float threshold;
        double amplitude;
        float guiOpen;
        float meter;
    };
    // Ratio 8:1 and peak detection: the reduction is 7/8 of the level over the threshold.
    const sCase cases[] = {
        {"36 dB of reduction", 1.0f, std::pow(10.0, (36.0 / 0.875 - 48.0) / 20.0), 1.0f, 1.0f},
        {"more than 36 dB", 1.0f, 1.0, 1.0f, 1.0f},
        {"18 dB", 1.0f, std::pow(10.0, (18.0 / 0.875 - 48.0) / 20.0), 1.0f, 0.5f},
        {"below threshold", 0.5f, 0.001, 1.0f, 0.0f},
        {"window closed", 1.0f, 1.0, 0.0f, 0.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        set("GuiWindowIsOpen", c.guiOpen);
        buildComp();
        EXPECT_FLOAT_EQ(get("FX_GuiFeedback"), 0.0f) << "prepare sets it to 0";
        set("FX_Threshold", c.threshold);
        set("FX_Ratio", 1.0f);
        set("FX_Averaging", 0.0f);
        set("FX_Attack", 0.0f);
        fSource->fGen = [&](int64_t, int) { return static_cast<float>(c.amplitude); };
        std::vector<float> out[2];
        runFrames(64 * 64, out);
        EXPECT_NEAR(get("FX_GuiFeedback"), c.meter, 2e-3);
        // "Enable" must be exactly 1: 0.99 switches off and the meter falls to 0.
        set("FX_GuiFeedback", 0.7f);
        set("FX_Enable", 0.99f);
        runFrames(64 * 4, out);
        // The 0.7 planted above tells a write from no write. A meter that was showing something
        // must be set to 0, while one already at 0 leaves the planted value in place.
        const float afterOff = get("FX_GuiFeedback");
        if (c.meter != 0.0f)
            EXPECT_EQ(afterOff, 0.0f);
        else
            EXPECT_EQ(afterOff, 0.7f) << "a meter at 0 is not written again";
        // Collected separately from the first batches after the switch, which may still hold the
        // crossfade; from here on the input must come through exactly.
        std::vector<float> off[2];
        runFrames(64 * 4, off);
        for (int n = 0; n < 64 * 4; ++n)
            ASSERT_EQ(off[0][n], static_cast<float>(c.amplitude));
    }
}

TEST_F(DynamicsTest, SidechainDrivesTheReductionAndItsSilenceReleasesIt)
{
    fresh();
    auto* comp = buildComp("sidechain");
    ASSERT_TRUE(comp->hasSidechain());
    sCompSettings s;
    s.threshold = 0.5f;
    s.ratio = 1.0f;
    set("FX_Threshold", s.threshold);
    set("FX_Ratio", s.ratio);
    // The main signal peaks at -40 dBFS, under the threshold of -24 dB, so it could cause no
    // reduction by itself and any that appears comes from the sidechain.
    const tGen main = dynamicsSine(0.01, 500.0);
    const tGen side = steps();
    fSource->fGen = main;
    fSide->fGen = side;
    const int frames = 64 * 300;
    std::vector<float> out[2];
    runFrames(frames, out);
    // The reference listens to the side signal, and its gain is then applied to the main one.
    const std::vector<double> g = compGains(s, side, true, frames, kRate);
    double worst = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < frames; ++n) {
            const double expected = main(n, ch) * g[n];
            worst = std::max(worst, std::fabs(out[ch][n] - expected) / (std::fabs(expected) * 2e-3 + 1e-7));
        }
    EXPECT_LT(worst, 1.0);

    // The sidechain falls silent: the reduction releases back to the make-up gain alone
    // (its last samples are not read again).
    fSide->sound(0.0f, fTick);
    runFrames(64 * 1000, out);
    // The make-up alone is -0.875 * -24 * 0.25 = 5.25 dB, a factor of about 1.83.
    const double makeUp = std::pow(10.0, (1.0 / 8.0 - 1.0) * -24.0 * 0.25 / 20.0);
    const size_t last = out[0].size() - 1;
    EXPECT_NEAR(out[0][last] / main(static_cast<int64_t>(last), 0), makeUp, 1e-3);

    // It wakes again and compresses again.
    fSide->fGen = [](int64_t, int) { return 0.9f; };
    fSide->sound(1.0f, fTick);
    runFrames(64 * 100, out);
    // Half the make-up gain means more than 6 dB of reduction. A steady 0.9 on both channels reads
    // about 2 dB over 0 dBFS, 26 dB over the threshold, so the real reduction is far larger.
    EXPECT_LT(std::fabs(out[0].back() / main(static_cast<int64_t>(out[0].size() - 1), 0)), makeUp * 0.5);
}

TEST_F(DynamicsTest, SidechainHighPassIgnoresLowTonesButNotHighOnes)
{
    struct sCase {
        const char* name;
        double hz;
        float hiPass;
        bool reduced;  // more than 6 dB of reduction
    };
    const sCase cases[] = {
        {"20 Hz, filter off", 20.0, 0.0f, true},
        {"20 Hz, filter on", 20.0, 1.0f, false},
        {"2 kHz, filter off", 2000.0, 0.0f, true},
        {"2 kHz, filter on", 2000.0, 1.0f, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        buildComp("sidechain");
        set("FX_Threshold", 0.25f);  // -12 dB
        set("FX_Ratio", 1.0f);
        set("FX_GainComp", 0.0f);
        set("FX_HiPassSidechain", c.hiPass);
        // A constant main signal makes the output divided by 0.1 the gain itself, and with the
        // make-up off, any drop in it is reduction.
        fSource->fGen = [](int64_t, int) { return 0.1f; };
        fSide->fGen = dynamicsSine(0.7, c.hz);  // -3 dBFS: 9 dB over
        std::vector<float> out[2];
        runFrames(64 * 1000, out);
        // Starting from the unreduced 0.1 keeps the result from going below 0 dB. The minimum over
        // a stretch is used because the gain can ripple with a slow side tone.
        double worst = 0.1;
        for (size_t n = out[0].size() - 4800; n < out[0].size(); ++n)
            worst = std::min(worst, static_cast<double>(out[0][n]));
        const double reductionDb = -20.0 * std::log10(worst / 0.1);
        if (c.reduced)
            EXPECT_GT(reductionDb, 6.0);
        else
            EXPECT_LT(reductionDb, 1.0);
    }
}

// ---- both blocks ------------------------------------------------------------

TEST_F(DynamicsTest, ConfChoosesChannelsAndSidechain)
{
    struct sCase {
        const char* type;
        const char* conf;
        int channels;
        bool sidechain;
    };
    // The conf is matched with its case: "Sidechain" gives no side port and falls back to plain
    // stereo.
    const sCase cases[] = {{"cLimiter", "", 2, false},        {"cLimiter", "mono", 1, false},
                           {"cSimpleComp", "", 2, false},     {"cSimpleComp", "mono", 1, false},
                           {"cSimpleComp", "sidechain", 2, true}, {"cSimpleComp", "Sidechain", 2, false}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " '" + c.conf + "'");
        fresh();
        auto b = fFactory->create(data("D", c.type, c.conf, "D_"));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->getPortManager()->findPort("insidechain") >= 0, c.sidechain);
        if (auto* l = dynamic_cast<Block::cLimiterBlock*>(b.get()))
            EXPECT_EQ(l->getChannelCount(), c.channels);
        else if (auto* s = dynamic_cast<Block::cSimpleCompBlock*>(b.get()))
            EXPECT_EQ(s->getChannelCount(), c.channels);
        else
            ADD_FAILURE() << "wrong class";
    }
}

TEST_F(DynamicsTest, RowsAreMadeWithTheirDefaults)
{
    struct sCase {
        const char* type;
        std::vector<std::pair<const char*, float>> rows;
    };
    // These are the values right after creation. The compressor's meter row starts at 0.5 here and
    // goes to 0 only when the block is prepared.
    const sCase cases[] = {
        {"cLimiter",
         {{"D_Enable", 1.0f}, {"D_Threshold", 0.5f}, {"D_Saturation", 0.0f}, {"D_Saturation.AudioToGui", 1.0f},
          {"GuiWindowIsOpen", 0.0f}}},
        {"cSimpleComp",
         {{"D_Enable", 1.0f}, {"D_Threshold", 0.0f}, {"D_Ratio", 0.5f}, {"D_Attack", 0.1133841f},
          {"D_Release", 0.16453017f}, {"D_Averaging", 1.0f}, {"D_GainComp", 1.0f}, {"D_HiPassSidechain", 0.0f},
          {"D_GuiFeedback", 0.5f}, {"D_GuiFeedback.AudioToGui", 1.0f}, {"GuiWindowIsOpen", 0.0f}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.type);
        fresh();
        auto b = fFactory->create(data("D", c.type, "", "D_"));
        expectRowDefaults(c.rows);
    }
    // The defaults are 10 ms and 100 ms on the time curves.
    const double a = (std::sqrt(0.01) - std::sqrt(0.0005)) / (std::sqrt(0.5) - std::sqrt(0.0005));
    // The inverse of the mapping in compGains: the square root of the wanted time, placed between
    // the square roots of the limits.
    const double r = (std::sqrt(0.1) - std::sqrt(0.01)) / (std::sqrt(2.0) - std::sqrt(0.01));
    EXPECT_NEAR(a, 0.1133841, 1e-7);
    EXPECT_NEAR(r, 0.16453017, 1e-7);
}

TEST_F(DynamicsTest, OffPassesTheInputUnchangedAndSwitchingNeverClicks)
{
    struct sCase {
        const char* type;
        float offValue;
        std::vector<std::pair<const char*, float>> rows;
    };
    // The last case switches off with 0.5, since for the compressor's Enable any value other than
    // 1 means off.
    const sCase cases[] = {
        {"cLimiter", 0.0f, {{"FX_Threshold", 0.2f}}},
        {"cLimiter", 0.0f, {{"FX_Threshold", 0.9f}}},
        {"cSimpleComp", 0.0f, {{"FX_Threshold", 1.0f}, {"FX_Ratio", 1.0f}}},  // 10.5 dB of make-up
        {"cSimpleComp", 0.5f, {{"FX_Threshold", 0.3f}, {"FX_Ratio", 1.0f}, {"FX_Attack", 0.0f}}},
    };
    const tGen gen = dynamicsSine(0.8, 200.0);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.type);
        fresh();
        build(c.type);
        setRows(c.rows);
        fSource->fGen = gen;
        std::vector<float> out[2];
        const std::vector<int> switches = runSwitching("FX_Enable", c.offValue, 1.0f, 6, 40, out);
        // Off stretches (after their first batch) are the input itself.
        expectInputOnStretches(out, switches, 0, 40, gen);
        // No step at a switch beyond the largest step of the steady stretches.
        const auto [steady, atSwitch] = fxtest::stepsAwayAndAtSwitches(out, switches);
        // (A hard switch steps by the whole make-up difference, far more than this.)
        EXPECT_LT(atSwitch, steady * 2.0) << "steady " << steady;
    }
}

TEST_F(DynamicsTest, SilentInputGivesSilenceAtOnceAndCostsNothing)
{
    for (const char* type : {"cLimiter", "cSimpleComp"}) {
        SCOPED_TRACE(type);
        fresh();
        Block::iBlock* b = build(type);
        set("FX_Threshold", 0.8f);
        fSource->fGen = dynamicsSine(0.9, 300.0);
        std::vector<float> out[2];
        runFrames(64 * 20, out);
        // The counter is a method of each class, so the lambda looks for the one that was built.
        // Both returns must have the same type for its return type to be deduced.
        const auto processed = [&] {
            if (auto* l = dynamic_cast<Block::cLimiterBlock*>(b))
                return l->getProcessedBatches();
            return dynamic_cast<Block::cSimpleCompBlock*>(b)->getProcessedBatches();
        };
        EXPECT_EQ(processed(), 20);
        fSource->sound(0.0f, fTick);
        // Cleared so that the levels checked below come from the silent batches only.
        fLevels.clear();
        runFrames(64 * 20, out);
        for (float l : fLevels)
            EXPECT_EQ(l, 0.0f);
        // The count stays at the 20 loud batches: silence must skip the processing, not just
        // produce zeros.
        EXPECT_EQ(processed(), 20);
        if (auto* c = dynamic_cast<Block::cSimpleCompBlock*>(b)) {
            EXPECT_EQ(c->getEnvelope(), 1e-25f) << "the detector is idle again";
        }
    }
}

TEST_F(DynamicsTest, BadRowsSamplesAndRatesStillGiveFiniteBoundedOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct sCase {
        const char* name;
        const char* type;
        std::string conf;
        float rate;
        std::vector<std::pair<const char*, float>> rows;
        float sourceLevel;
        bool badSamples;
    };
    const sCase cases[] = {
        {"limiter beyond range", "cLimiter", "", kRate, {{"FX_Threshold", 40.0f}}, 1.0f, false},
        {"limiter negative", "cLimiter", "", kRate, {{"FX_Threshold", -40.0f}}, 1.0f, false},
        {"limiter NaN rows", "cLimiter", "", kRate, {{"FX_Threshold", nan}, {"FX_Enable", nan}}, 1.0f, false},
        {"limiter infinite", "cLimiter", "", kRate, {{"FX_Threshold", inf}}, 1.0f, false},
        {"limiter NaN and huge samples", "cLimiter", "", kRate, {{"GuiWindowIsOpen", 1.0f}}, 1.0f, true},
        {"limiter infinite level", "cLimiter", "", kRate, {}, inf, false},
        {"limiter rate 500", "cLimiter", "", 500.0f, {{"GuiWindowIsOpen", 1.0f}}, 1.0f, false},
        {"limiter rate 500000", "cLimiter", "mono", 500000.0f, {{"GuiWindowIsOpen", 1.0f}}, 1.0f, false},
        {"comp beyond range", "cSimpleComp", "", kRate,
         {{"FX_Threshold", 9.0f}, {"FX_Ratio", 30.0f}, {"FX_Attack", 5.0f}, {"FX_Release", 7.0f}}, 1.0f, false},
        {"comp negative", "cSimpleComp", "", kRate,
         {{"FX_Threshold", -9.0f}, {"FX_Ratio", -30.0f}, {"FX_Attack", -5.0f}, {"FX_Release", -7.0f}}, 1.0f, false},
        {"comp NaN rows", "cSimpleComp", "", kRate,
         {{"FX_Threshold", nan}, {"FX_Ratio", nan}, {"FX_Attack", nan}, {"FX_Release", nan}, {"FX_Averaging", nan},
          {"FX_GainComp", nan}, {"FX_Enable", nan}}, 1.0f, false},
        {"comp infinite rows", "cSimpleComp", "", kRate,
         {{"FX_Threshold", inf}, {"FX_Ratio", -inf}, {"FX_Attack", inf}, {"FX_Release", -inf}}, 1.0f, false},
        {"comp NaN and huge samples", "cSimpleComp", "", kRate, {{"GuiWindowIsOpen", 1.0f}}, 1.0f, true},
        {"comp NaN and huge samples, peak", "cSimpleComp", "", kRate, {{"FX_Averaging", 0.0f}}, 1.0f, true},
        {"comp infinite level", "cSimpleComp", "", kRate, {}, inf, false},
        {"comp sidechain NaN high-passed", "cSimpleComp", "sidechain", kRate, {{"FX_HiPassSidechain", 1.0f}}, 1.0f, true},
        {"comp rate 500", "cSimpleComp", "sidechain", 500.0f,
         {{"FX_HiPassSidechain", 1.0f}, {"FX_Attack", 0.0f}, {"FX_Release", 0.0f}}, 1.0f, false},
        {"comp rate 500000", "cSimpleComp", "mono", 500000.0f, {{"FX_Attack", 1.0f}, {"FX_Release", 1.0f}}, 1.0f, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own graph, or a NaN left in the state of one block could decide the
        // result of the next.
        fresh();
        build(c.type, c.conf, c.rate);
        setRows(c.rows);
        uint32_t seed = 12345;
        const bool bad = c.badSamples;
        // The seed is captured by value, so every copy of the generator has its own state: source
        // and sidechain each start from 12345. The bad samples come at fixed frames, the first NaN
        // at 3 and the first 1e30 at 5.
        const tGen gen = [seed, bad](int64_t f, int ch) mutable {
            seed = seed * 1664525u + 1013904223u + static_cast<uint32_t>(f + ch);
            if (bad && f % 97 == 3)
                return std::numeric_limits<float>::quiet_NaN();
            if (bad && f % 89 == 5)
                return 1e30f;
            // The upper 24 bits fit a float exactly, so the good samples lie from -0.5 up to just
            // under 0.5.
            return static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        };
        fSource->fGen = gen;
        fSource->fLevel = c.sourceLevel;
        if (fSide)
            fSide->fGen = gen;
        std::vector<float> out[2];
        runFrames(64 * 300, out);
        // After the bad samples stop, everything is finite again.
        fSource->fGen = dynamicsSine(0.5, 100.0);
        // Put back to 1 because some cases ran with an infinite level, and recovery is judged on
        // ordinary input.
        fSource->fLevel = 1.0f;
        if (fSide)
            fSide->fGen = dynamicsSine(0.5, 100.0);
        std::vector<float> after[2];
        runFrames(64 * 100, after);
        for (int ch = 0; ch < 2; ++ch)
            for (float v : after[ch]) {
                ASSERT_TRUE(std::isfinite(v));
                // Leaves room above the highest gains in range, 10 dB for the limiter's ceiling
                // (3.16) and 10.5 dB of make-up (3.35), so it catches a runaway gain and not a
                // legitimate one.
                ASSERT_LT(std::fabs(v), 10.0f);
            }
        // While bad samples are going in, the output is not judged; those cases only have to
        // recover.
        if (!c.badSamples)
            for (int ch = 0; ch < 2; ++ch)
                for (float v : out[ch]) {
                    ASSERT_TRUE(std::isfinite(v));
                    ASSERT_LT(std::fabs(v), 10.0f);
                }
        // Each block has just one of these rows, so the one that is not found is passed over.
        for (const char* meter : {"FX_Saturation", "FX_GuiFeedback"})
            if (fStore->find(meter) >= 0) {
                const float m = get(meter);
                // Both comparisons are false for NaN, so a meter that became NaN fails here too.
                EXPECT_TRUE(m >= 0.0f && m <= 1.0f) << meter << " " << m;
            }
    }
}

}  // namespace
