// The crossover, the click remover and the peak meter, each built by the factory
// from its key and run in a small graph against references computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "blocks/UtilityBlocksTestSupport.h"

using namespace GraphTest;
using Block::kBatchFrames;
using GraphTest::cSignalSource;

namespace {

// Runs three audio blocks in small graphs and compares their output with references worked out in
// the tests. A test sets rows in the store, builds a graph fed by a generated source, then steps
// it in batches of 64 frames; the tick is the batch number times 64. The render helpers store
// output samples beside the source's own, so the two can be compared frame by frame or as a
// complex response. Graph, store and sample vectors are fixture state, so tests that loop over
// whole graphs call fresh() before they build again.
constexpr float kUtilityRate = 48000.0f;

// The phase comes from the absolute frame, not from a running sum, so a tone carries on over batch
// borders without a jump and the same frame gives the same sample when asked for again.
float sine(int64_t frame, double freq, double amplitude, double rate = kUtilityRate)
{
    return static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(frame) / rate));
}

// A graph of source -> block under test with the batches it produced, per channel.
class UtilityGraph : public cGraphFixture {
protected:
    int32_t row(const std::string& name, float value)
    {
        const int32_t r = fStore->findOrCreate(name, Model::kFloatRow);
        fStore->setFloat(r, value);
        return r;
    }
    float value(const std::string& name) { return fStore->getFloat(fStore->find(name)); }

    // Pulls the root's port for the tick into b (after run() handled the tick's notifications).
    void pull(const std::string& port, int32_t tick, cAudioBatchBuffer& b)
    {
        // A fatal assertion in a helper leaves only the helper: with an unknown port the test goes
        // on with b as the last pull left it.
        int32_t index = -1;
        Block::iProcessor* p = rootPort(port, &index);
        ASSERT_NE(p, nullptr) << port;
        // b is reused from tick to tick. A level left from the last pull could otherwise pass for
        // this tick's output.
        b.fTick = tick;
        b.fLevel = 0.0f;
        p->process(index, b);
    }

    // A new store, handles, drive manager and root for the next case of a table.
    void fresh()
    {
        fRoot.reset();
        fRootC = nullptr;
        fStore = Model::createStore(4096);
        fListener = fStore->createObserverHandle(nullptr, false);
        fParams = fStore->createObserverHandle(nullptr, false);
        fDrives = std::make_shared<Block::cDriveManager>();
        makeRoot("in,0,out,2");
    }

    // Set by each build(). fresh() does not clear it, so it must not be used between fresh() and
    // the next build().
    cSignalSource* fSource = nullptr;
};

// ---- crossover ---------------------------------------------------------------

class Crossover : public UtilityGraph {
protected:
    // Source -> X ("X_" rows); X.lo -> outAudio, X.hi -> outHi. Rows are set before the block is made.
    void build(float enable, float freq, float steepness, float rate = kUtilityRate)
    {
        row("X_Enable", enable);
        row("X_Freq", freq);
        row("X_Steepness", steepness);
        fSource = addTest<cSignalSource>("Src");
        add("X", "cCrossover", "", "X_");
        connect("Src.out", "X.in");
        connect("X.lo", "outAudio");
        connect("X.hi", "outHi");
        prepare(rate);
        fRate = rate;
    }
    // Renders batches [first, first + count): input, lo and hi per channel.
    void render(int first, int count)
    {
        // Successive calls must continue the batch numbers, as (0, 100) and then (100, 100) do.
        // Sample i in the vectors is then frame i of the source, which the measuring windows rely
        // on.
        for (int b = first; b < first + count; ++b) {
            const int32_t tick = b * kBatchFrames;
            cAudioBatchBuffer& lo = run(tick);
            for (int c = 0; c < 2; ++c) {
                UtilityTest::appendBatch(lo, c, fLo[c]);
                // The reference input is generated again from fGen with the level folded in, just
                // as appendBatch does for the outputs.
                for (int i = 0; i < kBatchFrames; ++i)
                    fIn[c].push_back(fSource->fLevel == 0.0f ? 0.0f
                                                              : fSource->fGen(tick + i, c) * fSource->fLevel);
            }
            pull("outHi", tick, fHiBuffer);
            for (int c = 0; c < 2; ++c)
                UtilityTest::appendBatch(fHiBuffer, c, fHi[c]);
            // One level per batch, so the index is the batch number. A level of zero marks a
            // silent batch, which the copied samples alone would not tell from a batch of zeros.
            fHiLevels.push_back(fHiBuffer.fLevel);
        }
    }
    std::complex<double> response(const std::vector<float>& out, int channel, size_t from, size_t n, double f)
    {
        // Dividing two components of the same window cancels the source's amplitude and phase and
        // leaves the block's gain and phase shift at f. The window should hold whole cycles: 4800
        // frames at 48 kHz are 0.1 s, so multiples of 10 Hz do not leak into one another.
        return UtilityTest::sineComponent(out, from, n, f, fRate) /
               UtilityTest::sineComponent(fIn[channel], from, n, f, fRate);
    }
    void freshCase()
    {
        fresh();
        for (int c = 0; c < 2; ++c) {
            fIn[c].clear();
            fLo[c].clear();
            fHi[c].clear();
        }
        fHiLevels.clear();
    }
    // Maps 0 to 1 onto 20 Hz to 20 kHz in equal ratios: 0.5 gives about 632 Hz and 0.8 about 5024
    // Hz.
    static double crossoverHz(float freq) { return 20.0 * std::pow(1000.0, static_cast<double>(freq)); }

    std::vector<float> fIn[2], fLo[2], fHi[2];
    std::vector<float> fHiLevels;
    cAudioBatchBuffer fHiBuffer{2};
    float fRate = kUtilityRate;
};

TEST_F(Crossover, DisabledPassesTheInputToLoAndKeepsHiSilent)
{
    build(0.0f, 0.5f, 1.0f);
    fSource->fGen = [](int64_t n, int c) { return sine(n, 1000.0, 0.3) + 0.05f * c; };
    fSource->fLevel = 0.5f;
    render(0, 10);
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < fIn[c].size(); ++i)
            ASSERT_EQ(fLo[c][i], fIn[c][i]) << "channel " << c << " frame " << i;
    for (float level : fHiLevels)
        EXPECT_EQ(level, 0.0f);
}

// Steepness up to 0.8: 1 to 4 one-pole stages (with crossfades between counts); hi is the rest.
TEST_F(Crossover, OnePoleBandsFollowTheStageCountAndSumBackExactly)
{
    struct Case {
        float steepness;
        int stages;       // lower stage count
        double fraction;  // weight of one more stage
    };
    // The effective stage count is 1 + 4 * steepness, held at 4. For 0.6 it is 3.4: three stages
    // weigh 0.6 and four weigh 0.4. Both 0.75 and 0.8 give 4, written as 3 plus one full stage.
    const Case cases[] = {{0.0f, 1, 0.0}, {0.125f, 1, 0.5}, {0.25f, 2, 0.0}, {0.5f, 3, 0.0},
                          {0.6f, 3, 0.4}, {0.75f, 3, 1.0},  {0.8f, 3, 1.0}};
    const double tones[] = {100.0, 630.0, 2500.0, 9000.0};
    for (const Case& k : cases) {
        for (double tone : tones) {
            freshCase();
            build(1.0f, 0.5f, k.steepness);
            fSource->fGen = [tone](int64_t n, int c) { return sine(n, tone, c == 0 ? 0.5 : 0.25); };
            render(0, 100);
            const double fc = crossoverHz(0.5f);
            // One stage is y[n] = (1 - pole) * x[n] + pole * y[n - 1], and z stands for the delay
            // of one frame. Equal stages in a row multiply, hence the powers of h1. At 632 Hz the
            // pole is about 0.921.
            const double pole = std::exp(-2.0 * M_PI * fc / kUtilityRate);
            const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * tone / kUtilityRate);
            const std::complex<double> h1 = (1.0 - pole) / (1.0 - pole * z);
            const std::complex<double> expected =
                (1.0 - k.fraction) * std::pow(h1, k.stages) + k.fraction * std::pow(h1, k.stages + 1);
            for (int c = 0; c < 2; ++c) {
                // The first 1600 of the 6400 frames are left for settling. Real and imaginary
                // parts are both compared, so a wrong phase fails even when the gain is right.
                const std::complex<double> lo = response(fLo[c], c, 1600, 4800, tone);
                EXPECT_NEAR(lo.real(), expected.real(), 2e-4) << k.steepness << " at " << tone << " Hz";
                EXPECT_NEAR(lo.imag(), expected.imag(), 2e-4) << k.steepness << " at " << tone << " Hz";
                for (size_t i = 0; i < fIn[c].size(); ++i)
                    ASSERT_NEAR(fLo[c][i] + fHi[c][i], fIn[c][i], 1e-6f) << k.steepness << " frame " << i;
            }
        }
    }
}

// Above 0.8: the second-order Linkwitz-Riley pair, hi inverted, so lo + hi is an all-pass.
TEST_F(Crossover, LinkwitzRileyBandsMeetAtMinusSixDecibelsAndSumToAnAllPass)
{
    struct Case {
        float freq;
        float steepness;
    };
    const Case cases[] = {{0.0f, 1.0f}, {0.5f, 0.9f}, {0.5f, 1.0f}, {0.85f, 1.0f}};
    for (const Case& k : cases) {
        const double fc = crossoverHz(k.freq);
        // Prewarped analogue prototype: |lo| = 1 / (1 + W^2), |hi| = W^2 / (1 + W^2).
        const double tones[] = {50.0, 630.0, 3000.0, 12000.0};
        freshCase();
        build(1.0f, k.freq, k.steepness);
        fSource->fGen = [&tones](int64_t n, int c) {
            double s = 0.0;
            // Each tone has whole cycles in the 4800-frame window, so one render is enough to
            // measure the four separately. The shift by c radians makes the channels differ.
            for (double t : tones)
                s += 0.1 * std::sin(2.0 * M_PI * t * static_cast<double>(n) / kUtilityRate + c);
            return static_cast<float>(s);
        };
        // The lowest split, 20 Hz, has a time constant of about 380 frames; measuring from frame
        // 9600 leaves it ample time to settle.
        render(0, 240);
        for (double tone : tones) {
            // w is the tone relative to the split after the tangent warping of the bilinear
            // transform. At the split w = 1, so each band has a gain of 0.5, which is -6 dB.
            const double w = std::tan(M_PI * tone / kUtilityRate) / std::tan(M_PI * fc / kUtilityRate);
            const double lo = 1.0 / (1.0 + w * w);
            const double hi = w * w / (1.0 + w * w);
            for (int c = 0; c < 2; ++c) {
                std::vector<float> sum(fLo[c].size());
                for (size_t i = 0; i < sum.size(); ++i)
                    sum[i] = fLo[c][i] + fHi[c][i];
                // Only magnitudes are compared: an all-pass turns the phase of a tone, so the sum
                // has gain 1 without equalling the input.
                EXPECT_NEAR(std::abs(response(fLo[c], c, 9600, 4800, tone)), lo, 1e-3) << fc << " Hz at " << tone;
                EXPECT_NEAR(std::abs(response(fHi[c], c, 9600, 4800, tone)), hi, 1e-3) << fc << " Hz at " << tone;
                EXPECT_NEAR(std::abs(response(sum, c, 9600, 4800, tone)), 1.0, 1e-3) << fc << " Hz at " << tone;
            }
        }
    }
}

TEST_F(Crossover, AFrequencyChangeMovesTheSplit)
{
    build(1.0f, 0.5f, 1.0f);
    const double tone = 2000.0;
    fSource->fGen = [tone](int64_t n, int) { return sine(n, tone, 0.5); };
    render(0, 100);
    row("X_Freq", 0.8f);
    render(100, 100);
    for (int part = 0; part < 2; ++part) {
        const double fc = crossoverHz(part == 0 ? 0.5f : 0.8f);
        const double w = std::tan(M_PI * tone / kUtilityRate) / std::tan(M_PI * fc / kUtilityRate);
        // The windows begin at frames 1600 and 8000, each 1600 frames after its setting took hold.
        // At 2 kHz the expected gain of lo rises from about 0.09 to about 0.87 as the split moves
        // up.
        EXPECT_NEAR(std::abs(response(fLo[0], 0, 1600 + part * 6400, 4800, tone)), 1.0 / (1.0 + w * w), 1e-3)
            << fc;
    }
}

TEST_F(Crossover, EnablingWakesTheSilentHighBand)
{
    // Steepness 0 means one stage, whose hi gain at 6 kHz is about 0.95; the limit of 0.85 below
    // leaves some room.
    build(0.0f, 0.5f, 0.0f);
    fSource->fGen = [](int64_t n, int) { return sine(n, 6000.0, 0.5); };
    render(0, 5);
    EXPECT_EQ(fHiLevels.back(), 0.0f);
    row("X_Enable", 1.0f);
    render(5, 40);
    EXPECT_NE(fHiLevels[5], 0.0f) << "the band starts in the batch after the change";
    // A 6 kHz tone lies well above the 632 Hz split: it is mostly in hi.
    EXPECT_GT(std::abs(response(fHi[0], 0, 1600, 960, 6000.0)), 0.85);
    row("X_Enable", 0.0f);
    render(45, 3);
    EXPECT_EQ(fHiLevels.back(), 0.0f);
    for (size_t i = 45 * kBatchFrames; i < fLo[0].size(); ++i)
        ASSERT_EQ(fLo[0][i], fIn[0][i]);
}

// Re-enabling restarts the second-order pair from rest: it then matches a crossover
// that was never enabled before.
TEST_F(Crossover, ReEnablingRestartsTheSecondOrderPairFromRest)
{
    row("A_Enable", 1.0f);
    row("A_Steepness", 1.0f);
    row("B_Enable", 0.0f);
    row("B_Steepness", 1.0f);
    fSource = addTest<cSignalSource>("Src");
    fSource->fGen = [](int64_t n, int c) { return sine(n, 180.0 + 40.0 * c, 0.7); };
    add("A", "cCrossover", "", "A_");
    add("B", "cCrossover", "", "B_");
    connect("Src.out", "A.in");
    connect("Src.out", "B.in");
    connect("A.lo", "outAudio");
    connect("B.lo", "outB");
    prepare(kUtilityRate);
    cAudioBatchBuffer b(2);
    for (int batch = 0; batch < 20; ++batch)
        run(batch * kBatchFrames);
    row("A_Enable", 0.0f);
    for (int batch = 20; batch < 25; ++batch)
        run(batch * kBatchFrames);
    row("A_Enable", 1.0f);
    row("B_Enable", 1.0f);
    // A has had 20 batches of signal and 5 disabled ones, while B is enabled for the first time
    // here. Bit-equal output means that A kept nothing of its earlier filter state.
    for (int batch = 25; batch < 30; ++batch) {
        cAudioBatchBuffer& a = run(batch * kBatchFrames);
        pull("outB", batch * kBatchFrames, b);
        ASSERT_EQ(a.fLevel, b.fLevel);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kBatchFrames; ++i)
                ASSERT_EQ(a.fChannels[c][i], b.fChannels[c][i]) << batch << " " << c << " " << i;
    }
}

TEST_F(Crossover, SilentInputSilencesBothBands)
{
    build(1.0f, 0.5f, 1.0f);
    fSource->fGen = [](int64_t n, int) { return sine(n, 300.0, 0.5); };
    render(0, 4);
    fSource->fLevel = 0.0f;
    render(4, 2);
    EXPECT_EQ(fHiLevels.back(), 0.0f);
    EXPECT_EQ(fOut.fLevel, 0.0f);
    fSource->sound(1.0f, 6 * kBatchFrames);
    render(6, 2);
    EXPECT_NE(fHiLevels.back(), 0.0f);
}

TEST_F(Crossover, BadRowsAndRatesGiveFiniteBands)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float freq, steepness, rate;
    };
    // The first five cases put NaN, infinities or far too large or small values in the rows. The
    // sixth asks for a 20 kHz split, above half of its 8 kHz rate. The last four prepare the graph
    // with a rate of zero, NaN or nearly zero.
    const Case cases[] = {{nan, 0.3f, kUtilityRate},    {-5.0f, nan, kUtilityRate}, {1e30f, -1.0f, kUtilityRate},
                          {inf, 1e9f, kUtilityRate},    {-inf, 0.5f, kUtilityRate}, {1.0f, 1.0f, 8000.0f},
                          {0.5f, 0.5f, 0.0f},           {0.5f, 1.0f, nan},          {0.7f, 1.0f, 1e-30f},
                          {0.7f, 0.2f, 1e-30f}};
    for (const Case& k : cases) {
        freshCase();
        build(1.0f, k.freq, k.steepness, k.rate);
        fSource->fGen = [](int64_t n, int) { return sine(n, 440.0, 0.5); };
        render(0, 50);
        for (int c = 0; c < 2; ++c) {
            // Finiteness needs its own check: std::max(peak, NaN) keeps peak, so the limit of 2
            // below would not notice a NaN.
            EXPECT_TRUE(UtilityTest::allFinite(fLo[c])) << k.freq << " " << k.steepness << " " << k.rate;
            EXPECT_TRUE(UtilityTest::allFinite(fHi[c])) << k.freq << " " << k.steepness << " " << k.rate;
            float peak = 0.0f;
            for (float v : fLo[c])
                peak = std::max(peak, std::fabs(v));
            EXPECT_LT(peak, 2.0f);
        }
    }
}

// ---- click remover -----------------------------------------------------------

class ClickFix : public UtilityGraph {
protected:
    void build(const std::string& conf, float rate = kUtilityRate)
    {
        fSource = addTest<cSignalSource>("Src");
        add("F", "cClickFix", conf);
        connect("Src.out", "F.in");
        connect("F.out", "outAudio");
        prepare(rate);
    }
    void render(int first, int count)
    {
        for (int b = first; b < first + count; ++b) {
            const int32_t tick = b * kBatchFrames;
            cAudioBatchBuffer& out = run(tick);
            for (int c = 0; c < 2; ++c) {
                UtilityTest::appendBatch(out, c, fOutSamples[c]);
                for (int i = 0; i < kBatchFrames; ++i)
                    fIn[c].push_back(fSource->fLevel == 0.0f ? 0.0f : fSource->fGen(tick + i, c) * fSource->fLevel);
            }
        }
    }
    std::vector<float> fIn[2], fOutSamples[2];
};

// Sound long enough for a peak report (27 ms), a trigger, a batch falling from the last
// sample to 1/64 of it, then 100 ms of linear fade-in.
TEST_F(ClickFix, ATriggerAfterSoundFadesOutInOneBatchThenInOverAHundredMilliseconds)
{
    struct Case {
        const char* conf;
        const char* triggerRow;
        float rate;
    };
    const Case cases[] = {{"", "GlobalClickFix", 48000.0f}, {"Snare_Fix", "Snare_Fix", 44100.0f}};
    for (const Case& k : cases) {
        fresh();
        for (auto& v : fIn)
            v.clear();
        for (auto& v : fOutSamples)
            v.clear();
        build(k.conf, k.rate);
        // This has to come before row() below, which would create a missing row itself and hide
        // that the block had not made one.
        ASSERT_NE(fStore->find(k.triggerRow), -1) << k.conf;
        const float rate = k.rate;
        fSource->fGen = [rate](int64_t n, int c) { return sine(n, 220.0, c == 0 ? 0.6 : 0.3, rate) + 0.1f; };
        fSource->fLevel = 0.5f;
        // 30 batches are 1920 frames, more than the 27 ms a peak report needs (1296 frames at 48
        // kHz). Without a reported peak the trigger would do nothing.
        const int triggerBatch = 30;
        render(0, triggerBatch);
        row(k.triggerRow, 1.0f);
        render(triggerBatch, 120);
        const size_t fixStart = static_cast<size_t>(triggerBatch) * kBatchFrames;
        const double fadeFrames = 0.1 * rate;
        for (int c = 0; c < 2; ++c) {
            for (size_t i = 0; i < fixStart; ++i)
                ASSERT_FLOAT_EQ(fOutSamples[c][i], fIn[c][i]) << k.conf;
            // The output has equalled the input up to here, so this is also the last sample heard.
            // The fade-out scales this one value and does not follow the input: i = 0 gives the
            // value itself, i = 63 gives 1/64 of it.
            const float last = fIn[c][fixStart - 1];
            for (int i = 0; i < kBatchFrames; ++i)
                ASSERT_NEAR(fOutSamples[c][fixStart + i], last * (64 - i) / 64.0f, 1e-6f) << k.conf << " " << i;
            for (size_t n = 0; fixStart + kBatchFrames + n < fIn[c].size(); ++n) {
                const size_t at = fixStart + kBatchFrames + n;
                // The gain is 0 at the first frame after the fade-out and 0.5 at frame 2400 of
                // 4800 at 48 kHz. The 119 batches left are 7616 frames, so the return to full gain
                // is covered too.
                const double gain = std::min(1.0, static_cast<double>(n) / fadeFrames);
                ASSERT_NEAR(fOutSamples[c][at], fIn[c][at] * gain, 2e-4) << k.conf << " fade-in frame " << n;
            }
        }
    }
}

TEST_F(ClickFix, ATriggerWhileQuietDoesNothing)
{
    build("");
    // As many batches as in the trigger test, but a peak of 0.0009 counts as quiet, so the trigger
    // must not change a single sample.
    fSource->fGen = [](int64_t n, int) { return sine(n, 220.0, 0.0009); };
    render(0, 30);
    row("GlobalClickFix", 1.0f);
    render(30, 10);
    for (size_t i = 0; i < fIn[0].size(); ++i)
        ASSERT_EQ(fOutSamples[0][i], fIn[0][i]) << i;
}

TEST_F(ClickFix, ATriggerDuringTheFadeInIsIgnored)
{
    build("");
    fSource->fGen = [](int64_t n, int) { return sine(n, 220.0, 0.5); };
    render(0, 30);
    row("GlobalClickFix", 1.0f);
    render(30, 20);
    // The fade-in began at frame 1984 and its gain is about 0.25 by now. A trigger that took
    // effect would break the single ramp checked below.
    row("GlobalClickFix", 2.0f);
    render(50, 10);
    const size_t fadeStart = 31 * kBatchFrames;
    for (size_t at = fadeStart; at < fIn[0].size(); ++at)
        ASSERT_NEAR(fOutSamples[0][at], fIn[0][at] * (at - fadeStart) / 4800.0, 2e-4) << at;
}

TEST_F(ClickFix, SilenceEndsTheFadeInAndForgetsThePeak)
{
    build("");
    fSource->fGen = [](int64_t n, int) { return sine(n, 220.0, 0.5); };
    render(0, 30);
    row("GlobalClickFix", 1.0f);
    render(30, 10);
    // The ramp stands at 0.12 when the silence comes. Sound after it is expected at full gain at
    // once, not further up the ramp.
    fSource->fLevel = 0.0f;
    render(40, 2);
    fSource->sound(1.0f, 42 * kBatchFrames);
    render(42, 5);
    // Within 27 ms of the silence a trigger finds no recent peak.
    row("GlobalClickFix", 3.0f);
    // Only 5 batches, about 6.7 ms, have sounded since the silence, so no new peak has been
    // reported, and the one from before must not count.
    render(47, 5);
    for (size_t at = 42 * kBatchFrames; at < fIn[0].size(); ++at)
        ASSERT_EQ(fOutSamples[0][at], fIn[0][at]) << at;
}

// ---- peak meter --------------------------------------------------------------

class PeakMeasure : public UtilityGraph {
protected:
    void build(const std::string& conf, float rate = kUtilityRate, bool windowOpen = true)
    {
        row("GuiWindowIsOpen", windowOpen ? 1.0f : 0.0f);
        fSource = addTest<cSignalSource>("Src");
        add("P", "cPeakMeasure", conf, "Out1_");
        connect("Src.out", "P.in");
        connect("P.out", "outAudio");
        prepare(rate);
    }
    // Batch b peaks at amplitude(b) on the left and half of it on the right (one frame each).
    static float amplitude(int64_t batch) { return 0.05f + 0.9f * static_cast<float>((batch * 37) % 19) / 19.0f; }
    void useBatchPeaks()
    {
        // For example, batch 1 peaks at about -0.90 on frame 11. The floor of 0.01 stays below the
        // smallest peak, 0.025 on the right in batch 0, so it never decides a report.
        fSource->fGen = [](int64_t n, int c) {
            const int64_t b = n / kBatchFrames;
            const int frame = static_cast<int>(n % kBatchFrames);
            const float a = amplitude(b) * (c == 0 ? 1.0f : 0.5f);
            // The peak sits on a different frame each batch; it can be negative.
            return frame == static_cast<int>((b * 11) % kBatchFrames) ? ((b & 1) ? -a : a) : 0.01f;
        };
    }
};

TEST_F(PeakMeasure, ReportsTheLargestPeakOfEachTwentySevenMillisecondWindow)
{
    const float rates[] = {44100.0f, 48000.0f, 96000.0f};
    for (float rate : rates) {
        fresh();
        build("", rate);
        useBatchPeaks();
        // At 48 kHz the interval is 1296 frames, or 20.25 batches, so a report takes 21 batches;
        // at 44.1 kHz it takes 19 and at 96 kHz 41.
        const int64_t interval = static_cast<int64_t>(std::floor(rate * 0.027));
        // A report follows the batch that takes the count past the interval.
        const int64_t perReport = interval / kBatchFrames + 1;
        // The held values gather peaks since the last report, the expected ones are that report.
        // Rows keep their value until a window is full; held then restarts from 0, so a loud batch
        // counts in one window only.
        float expectL = 0.0f, expectR = 0.0f, heldL = 0.0f, heldR = 0.0f;
        for (int64_t b = 0; b < 5 * perReport + 3; ++b) {
            cAudioBatchBuffer& out = run(static_cast<int32_t>(b * kBatchFrames));
            for (int i = 0; i < kBatchFrames; ++i)
                ASSERT_EQ(out.fChannels[0][i], fSource->fGen(b * kBatchFrames + i, 0)) << "audio passes unchanged";
            heldL = std::max(heldL, amplitude(b));
            heldR = std::max(heldR, amplitude(b) * 0.5f);
            if ((b + 1) % perReport == 0) {
                expectL = heldL;
                expectR = heldR;
                heldL = heldR = 0.0f;
            }
            ASSERT_FLOAT_EQ(value("Out1_MeasuredPeakL"), expectL) << rate << " batch " << b;
            ASSERT_FLOAT_EQ(value("Out1_MeasuredPeakR"), expectR) << rate << " batch " << b;
        }
        EXPECT_EQ(value("Out1_MeasuredPeakL.AudioToGui"), 1.0f);
        EXPECT_EQ(value("Out1_MeasuredPeakR.AudioToGui"), 1.0f);
    }
}

TEST_F(PeakMeasure, ChannelAverageAndMonoShareOneValue)
{
    struct Case {
        const char* conf;
        float left, right;  // the source's constant magnitudes
        float expected;     // on both rows
    };
    // With chaverage both rows show 0.536, which is 0.67 times the sum of 0.8 and not the mean of
    // 0.4. With mono the left channel counts although the right is louder.
    const Case cases[] = {{"chaverage", 0.5f, 0.3f, 0.536f}, {"mono", 0.4f, 0.9f, 0.4f}, {"", 0.25f, 0.25f, 0.25f}};
    for (const Case& k : cases) {
        fresh();
        build(k.conf);
        const float l = k.left, r = k.right;
        fSource->fGen = [l, r](int64_t n, int c) { return (n & 1 ? -1.0f : 1.0f) * (c == 0 ? l : r); };
        for (int b = 0; b < 21; ++b)
            run(b * kBatchFrames);
        EXPECT_NEAR(value("Out1_MeasuredPeakL"), k.expected, 1e-6f) << k.conf;
        EXPECT_NEAR(value("Out1_MeasuredPeakR"), k.expected, 1e-6f) << k.conf;
    }
}

TEST_F(PeakMeasure, TheLevelCountsAndSilenceReportsZeroAtOnce)
{
    build("");
    fSource->fGen = [](int64_t, int) { return 0.8f; };
    fSource->fLevel = 0.5f;
    // 21 batches are just enough for the first report at 48 kHz. It reads 0.8 * 0.5 = 0.4, so
    // samples are measured with their level applied.
    for (int b = 0; b < 21; ++b)
        run(b * kBatchFrames);
    EXPECT_FLOAT_EQ(value("Out1_MeasuredPeakL"), 0.4f);
    fSource->fLevel = 0.0f;
    // A single silent batch must bring both rows to zero, without waiting for the window to fill.
    run(21 * kBatchFrames);
    EXPECT_EQ(value("Out1_MeasuredPeakL"), 0.0f);
    EXPECT_EQ(value("Out1_MeasuredPeakR"), 0.0f);
}

TEST_F(PeakMeasure, AClosedWindowWritesNothing)
{
    build("", kUtilityRate, false);
    // Marker values that this signal would not produce. The 50 batches span two report times, and
    // the silent batch after them would write zeros if the window were open.
    row("Out1_MeasuredPeakL", 0.77f);
    row("Out1_MeasuredPeakR", 0.66f);
    fSource->fGen = [](int64_t, int) { return 0.8f; };
    for (int b = 0; b < 50; ++b)
        run(b * kBatchFrames);
    fSource->fLevel = 0.0f;
    run(50 * kBatchFrames);
    EXPECT_EQ(value("Out1_MeasuredPeakL"), 0.77f);
    EXPECT_EQ(value("Out1_MeasuredPeakR"), 0.66f);
    // Opening the window starts the measuring.
    row("GuiWindowIsOpen", 1.0f);
    fSource->sound(1.0f, 51 * kBatchFrames);
    for (int b = 51; b < 51 + 21; ++b)
        run(b * kBatchFrames);
    EXPECT_FLOAT_EQ(value("Out1_MeasuredPeakL"), 0.8f);
}

}  // namespace
