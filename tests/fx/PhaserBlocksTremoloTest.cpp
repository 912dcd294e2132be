// The tremolo block in a graph: amplitude and auto-pan against gains worked out here for a table
// of settings, the oscillator speeds free and synchronised, the low-pass filter, restarting after
// silence, switching it on and off without clicks, and bad rows and rates that must still give
// finite output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DspRecords.h"
#include "PhaserBlocks.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

// Sample rate of the table and speed tests; the reference gains and the test tones are computed
// from the same constant.
constexpr float kRate = 44100.0f;

// Computed from frame and channel alone, so the expected output can be formed later from the same
// call. The offset of 0.1 keeps the signal off centre, between -0.3 and 0.5.
float tone(int64_t f, int c) { return 0.4f * std::sin(0.013f * f + c) + 0.1f; }

// A graph of source, tremolo and output with helpers to set rows and collect samples. The order in
// a test is build, set rows, choose the generator, then runFrames, which moves fTick on and
// gathers levels beside the samples.
class TremoloBlockTest : public cGraphFixture {
protected:
    // Writes the host rows, wires Src through FX to outAudio and prepares at the given rate once
    // the connections are in place. The returned pointer is null if the key produced another block
    // type.
    Block::cTremoloBlock* build(const std::string& conf = "", float rate = kRate)
    {
        set("HostTempo", 120.0f);
        set("HostPositionBeat", 0.0f);
        set("HostPositionFrac", 0.0f);
        fSource = addTest<cSignalSource>("Src");
        auto b = add("FX", "cTremolo", conf, "FX_");
        connect("Src.out", "FX.in");
        connect("FX.out", "outAudio");
        prepare(rate);
        fBlock = dynamic_cast<Block::cTremoloBlock*>(b.get());
        return fBlock;
    }
    // Creates the row if it is not there yet, which is why build() can write the host rows before
    // adding the block.
    void set(const std::string& name, float v) { fStore->setFloat(fStore->findOrCreate(name, Model::kFloatRow), v); }
    // Does not create a row, so the caller has to know that it exists; the defaults test checks
    // find() first.
    float get(const std::string& name) { return fStore->getFloat(fStore->find(name)); }

    // Runs whole batches of 64, so a count that is not a multiple is rounded up. Samples are
    // appended to out, which lets a test continue across several calls and use the vector's size
    // as a position.
    void runFrames(int frames, std::vector<float> out[2])
    {
        for (int done = 0; done < frames; done += 64) {
            // Samples and level are stored apart in the batch; the audible value is their product.
            // A silent batch is written as zeros, so that an index in out still matches a frame.
            const cAudioBatchBuffer& b = run(fTick);
            fLevels.push_back(b.fLevel);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    out[c].push_back(b.isSilent() ? 0.0f : b.fChannels[c][i] * b.fLevel);
            fTick += 64;
        }
    }
    // Largest jump between neighbouring samples, used as the measure of a click. A list with fewer
    // than two values gives 0.
    static float largestStep(const std::vector<float>& v)
    {
        float largest = 0.0f;
        for (size_t i = 1; i < v.size(); ++i)
            largest = std::max(largest, std::fabs(v[i] - v[i - 1]));
        return largest;
    }

    cSignalSource* fSource = nullptr;
    Block::cTremoloBlock* fBlock = nullptr;
    // First frame of the next batch. It has to go back to 0 together with freshGraph(), or the
    // source would begin at a later frame than the reference.
    int32_t fTick = 0;
    // One level per batch since the last clear; build() does not empty it, so tests that judge the
    // levels clear it themselves.
    std::vector<float> fLevels;
};

// Filled by position. rate is the FX_Rate row, not the sample rate.
struct sTremoloCase {
    const char* name;
    std::string conf;
    float rate, shape, invert, depth, xmod2Depth, panner, xmod2Panner, xmod;
};

// Shifts a setting by the cross-modulation: towards 1 for a above 0.5, towards 0 below it. A pan
// of 0.3 with x 0.7 and a 1.0 has k 0.7 and becomes 0.3 + 0.7 * 0.7 = 0.79.
double xmodulate(double v, double x, double a)
{
    if (x == 0.0 || a == 0.5)
        return v;
    const double k = (a - 0.5) * 2.0 * x;
    return k > 0.0 ? v + (1.0 - v) * k : v * (1.0 + k);
}

// Gain of each frame for each channel: the amplitude swing times the pan law.
std::vector<double> referenceGain(const sTremoloCase& c, int channel, int frames)
{
    const tLfoWaveform waves[4][2] = {{waveTriangle, waveTriangleInv},
                                      {waveCosine, waveNegCosine},
                                      {waveSquare, waveSquareInv},
                                      {waveSawDown, waveSawUp}};
    // Used as an index without a limit, so table rows must keep to shapes 0 to 3.
    const int shape = static_cast<int>(c.shape);
    const float hz = c.rate * 11.99f + 0.01f;
    cLfo a, b;
    a.waveform = b.waveform = waves[shape][c.invert >= 0.5f ? 1 : 0];
    a.inverseRate = 1.0f / kRate;
    // Twice the rate in the divisor halves the panner's speed against the amplitude oscillator.
    b.inverseRate = 1.0f / (2.0f * kRate);
    a.setFrequency(hz);
    b.setFrequency(hz);
    cOnePole poleA, poleB;
    poleA.setCutoff(88.2f / kRate);
    poleB.setCutoff(44.1f / kRate);
    double sa = 0.0, sb = 0.0;
    // Limited before halving, so the largest m is 0.5 and the gain can reach 0 but not turn
    // negative.
    const double m = std::min(std::max(xmodulate(c.depth, c.xmod, c.xmod2Depth), 0.0), 1.0) * 0.5;
    const double p = std::min(std::max(xmodulate(c.panner, c.xmod, c.xmod2Panner), 0.0), 1.0);
    const bool stereo = c.conf != "mono";
    std::vector<double> g(frames);
    for (int f = 0; f < frames; ++f) {
        double ga = a.next(), gb = b.next();
        // Only the jumping shapes, square and saw, pass through the one-pole smoothing, each
        // oscillator with its own memory.
        if (shape >= 2) {
            ga = sa = poleA.a * ga + poleA.c * sa;
            gb = sb = poleB.a * gb + poleB.c * sb;
        }
        double gain = 1.0 - m + m * ga;
        // Pan position between -p and p. The two channel laws mirror each other: both give 1 in
        // the middle, and at the far end one channel is at 0 and the other at 4/3.
        const double u = p * gb;
        if (stereo && p > 0.0)
            gain *= channel == 0 ? 4.0 / 3.0 - (u + 1.0) * (u + 1.0) / 3.0 : 4.0 / 3.0 - (1.0 - u) * (1.0 - u) / 3.0;
        g[f] = gain;
    }
    return g;
}

TEST_F(TremoloBlockTest, AmplitudeAndPanMatchTheGainsForATableOfSettings)
{
    const sTremoloCase cases[] = {
        // name, conf, rate, shape, invert, depth, x2depth, panner, x2panner, xmod
        {"defaults", "", 0.4f, 0, 0, 0.5f, 0.6f, 0.0f, 0.5f, 0.0f},
        {"full depth swings 0 to 1", "", 0.3f, 0, 0, 1.0f, 0.6f, 0.0f, 0.5f, 0.0f},
        {"inverted cosine with pan", "", 0.6f, 1, 1, 0.7f, 0.6f, 0.8f, 0.5f, 0.0f},
        {"square smoothed", "", 0.5f, 2, 0, 0.9f, 0.6f, 0.5f, 0.5f, 0.0f},
        {"rising saw with cross-modulation", "", 0.8f, 3, 1, 0.4f, 0.9f, 0.3f, 1.0f, 0.7f},
        {"cross-modulation lowers the depth", "", 0.2f, 1, 0, 0.8f, 0.0f, 0.6f, 0.2f, 1.0f},
        {"mono has no pan", "mono", 0.4f, 0, 0, 0.6f, 0.6f, 1.0f, 0.5f, 0.0f},
    };
    for (const sTremoloCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The graph, the tick and the block are renewed in this order for each case, so that both
        // oscillators start from phase 0 as in the reference.
        freshGraph();
        fTick = 0;
        build(c.conf);
        const std::pair<const char*, float> rows[] = {
            {"FX_Enable", 1},          {"FX_Rate", c.rate},          {"FX_Shape", c.shape},
            {"FX_ShapeInvert", c.invert}, {"FX_Depth", c.depth},     {"FX_XMod2Depth", c.xmod2Depth},
            {"FX_PannerDepth", c.panner}, {"FX_XMod2PannerDepth", c.xmod2Panner}, {"XMod", c.xmod}};
        for (const auto& [name, value] : rows)
            set(name, value);
        fSource->fGen = tone;
        // Enough frames for the full-depth case, at 3.607 Hz, to pass through a whole cycle and
        // meet both ends of its swing.
        const int frames = 64 * 200;
        std::vector<float> out[2];
        runFrames(frames, out);
        const int channels = c.conf == "mono" ? 1 : 2;
        for (int ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(ch);
            const std::vector<double> g = referenceGain(c, ch, frames);
            // The starting values lie outside the possible gains of 0 to 4/3, so the first
            // compared frame replaces both limits.
            double worst = 0.0, lowest = 2.0, highest = -1.0;
            int worstAt = -1;
            // The first batch fades in from the input.
            for (int f = 64; f < frames; ++f) {
                // The filter is off by default, so the expected sample is simply the input times
                // the gain.
                const double err = std::fabs(out[ch][f] - tone(f, ch) * g[f]);
                lowest = std::min(lowest, g[f]);
                highest = std::max(highest, g[f]);
                if (err > worst) {
                    worst = err;
                    worstAt = f;
                }
            }
            EXPECT_LT(worst, 1e-4) << "at frame " << worstAt;
            if (std::string(c.name) == "full depth swings 0 to 1") {
                EXPECT_NEAR(lowest, 0.0, 1e-3);
                EXPECT_NEAR(highest, 1.0, 1e-3);
            }
        }
    }
}

TEST_F(TremoloBlockTest, RowsAreMadeWithTheirDefaults)
{
    build();
    const std::pair<const char*, float> rows[] = {
        {"FX_Enable", 0.0f},          {"FX_Rate", 0.4f},              {"FX_Shape", 0.0f},
        {"FX_ShapeInvert", 0.0f},     {"FX_TempoSync", 0.0f},         {"FX_Depth", 0.5f},
        {"FX_XMod2Depth", 0.6f},      {"FX_FilterEnable", 0.0f},      {"FX_FilterCutoff", 0.46875f},
        {"FX_FilterDepth", 0.6f},     {"FX_XMod2FilterCutoff", 0.5f}, {"FX_XMod2FilterDepth", 0.8f},
        {"FX_PannerDepth", 0.0f},     {"FX_XMod2PannerDepth", 0.5f},  {"XMod", 0.0f}};
    for (const auto& [name, value] : rows) {
        // Stops the test if the row is missing, because get() needs a valid index.
        ASSERT_GE(fStore->find(name), 0) << name;
        EXPECT_FLOAT_EQ(get(name), value) << name;
    }
}

TEST_F(TremoloBlockTest, OscillatorSpeedsFreeAndSynchronised)
{
    struct sCase {
        float sync, rate, tempo, hz;
    };
    // Free speeds follow rate * 11.99 + 0.01. Synchronised ones divide the bars per second by the
    // rate, so 90 bpm at rate 1 gives 90 / 60 / 4 = 0.375 Hz; rate 0 ends at the 50 Hz limit.
    const sCase cases[] = {{0, 0.4f, 120, 4.806f}, {0, 0.0f, 120, 0.01f}, {0, 1.0f, 120, 12.0f},
                           {1, 0.25f, 120, 2.0f},  {1, 1.0f, 90, 0.375f}, {1, 0.0f, 120, 50.0f}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "sync " << c.sync << " rate " << c.rate);
        freshGraph();
        fTick = 0;
        build();
        set("FX_Enable", 1.0f);
        set("FX_TempoSync", c.sync);
        set("FX_Rate", c.rate);
        set("HostTempo", c.tempo);
        fSource->fGen = tone;
        std::vector<float> out[2];
        runFrames(64 * 3, out);
        EXPECT_NEAR(fBlock->getOscillatorFrequency(), c.hz, c.hz * 1e-5f);
        // Converts cycles per frame to hertz, so the step actually used is checked along with the
        // reported speed.
        EXPECT_NEAR(fBlock->getAmplitudeIncrement() * kRate, c.hz, c.hz * 1e-4f);
        EXPECT_NEAR(fBlock->getPannerIncrement() * kRate, c.hz * 0.5f, c.hz * 1e-4f) << "the panner runs at half";
    }
}

TEST_F(TremoloBlockTest, FilterDullsAToneBelowItsCutoff)
{
    struct sCase {
        const char* name;
        float enable, cutoff, lowestRatio, highestRatio;
    };
    // A 5 kHz tone; cutoff 0.1 is 40 Hz, 1.0 is 20 kHz; filter depth 0.5 gives no sweep.
    const sCase cases[] = {{"off", 0.0f, 0.1f, 0.999f, 1.001f},
                           {"exactly 0.5 is off", 0.5f, 0.1f, 0.999f, 1.001f},
                           {"40 Hz", 1.0f, 0.1f, 0.0f, 0.01f},
                           {"20 kHz", 1.0f, 1.0f, 0.7f, 1.5f}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        freshGraph();
        fTick = 0;
        build();
        set("FX_Enable", 1.0f);
        set("FX_Depth", 0.0f);
        set("FX_FilterEnable", c.enable);
        set("FX_FilterCutoff", c.cutoff);
        set("FX_FilterDepth", 0.5f);
        const auto hi = [](int64_t f, int) { return 0.5f * std::sin(6.2831853f * 5000.0f * f / kRate); };
        fSource->fGen = hi;
        std::vector<float> out[2];
        runFrames(64 * 100, out);
        double in = 0.0, got = 0.0;
        // The first 50 batches are left out to let the filter settle; input and output energy are
        // then summed over the same frames.
        for (int f = 64 * 50; f < 64 * 100; ++f) {
            in += hi(f, 0) * hi(f, 0);
            got += out[0][f] * out[0][f];
        }
        const double ratio = std::sqrt(got / in);
        EXPECT_GE(ratio, c.lowestRatio);
        EXPECT_LE(ratio, c.highestRatio);
    }
}

TEST_F(TremoloBlockTest, SilenceEndsAtOnceAndTheOscillatorsRestart)
{
    build();
    set("FX_Enable", 1.0f);
    set("FX_Depth", 1.0f);
    set("FX_Rate", 0.7f);
    fSource->fGen = [](int64_t, int) { return 0.5f; };
    std::vector<float> out[2];
    // Stops at about 0.45 of a cycle, near the triangle's lowest point, so that carrying on from
    // the old phase could not be mistaken for a restart.
    runFrames(64 * 37, out);
    fSource->sound(0.0f, fTick);
    fLevels.clear();
    runFrames(64 * 5, out);
    for (float level : fLevels)
        EXPECT_EQ(level, 0.0f);
    // An unchanged counter after five more silent batches shows that the block is skipped, not
    // merely multiplying zeros.
    const int64_t worked = fBlock->getProcessedBatches();
    runFrames(64 * 5, out);
    EXPECT_EQ(fBlock->getProcessedBatches(), worked);

    // Sound again: the triangle starts at its top, so the gain falls from 1.
    fSource->sound(1.0f, fTick);
    const size_t from = out[0].size();
    runFrames(64, out);
    const float increment = (0.7f * 11.99f + 0.01f) / kRate;
    // At full depth the gain is 0.5 + 0.5 * triangle, applied to the constant input of 0.5, with
    // the phase counted from the first frame after the silence.
    for (int i = 0; i < 64; ++i)
        EXPECT_NEAR(out[0][from + i], 0.5f * (0.5f + 0.5f * waveTriangle(i * increment, nullptr)), 1e-4f) << i;
}

TEST_F(TremoloBlockTest, OffPassesTheInputUnchangedAndSwitchingNeverClicks)
{
    build();
    set("FX_Depth", 1.0f);
    set("FX_Shape", 2.0f);
    set("FX_PannerDepth", 1.0f);
    set("FX_FilterEnable", 1.0f);
    fSource->fGen = [](int64_t f, int c) { return 0.5f * std::sin(6.2831853f * 440.0f * f / kRate + c); };
    // A level other than 1 shows that the disabled block hands on both the level and the raw
    // samples, rather than multiplying one into the other.
    fSource->fLevel = 0.5f;
    // FX_Enable still has its default of 0 here, so the samples must match exactly, from the very
    // first batch.
    for (int n = 0; n < 4; ++n) {
        const cAudioBatchBuffer& b = run(fTick);
        EXPECT_EQ(b.fLevel, 0.5f);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(b.fChannels[c][i], fSource->fGen(fTick + i, c));
        fTick += 64;
    }
    // The settled tremolo's own largest step, then switching every few batches.
    std::vector<float> settled[2];
    set("FX_Enable", 1.0f);
    runFrames(64 * 200, settled);
    const float own = std::max(largestStep(settled[0]), largestStep(settled[1]));
    std::vector<float> out[2];
    // The switch changes at batches 0, 7, 14 and so on, starting with off. Seven batches between
    // changes leave room for a fade to finish before the next begins.
    for (int n = 0; n < 60; ++n) {
        if (n % 7 == 0)
            set("FX_Enable", (n / 7) % 2 == 0 ? 0.0f : 1.0f);
        runFrames(64, out);
    }
    // The tone's own step is 0.25 * 2 pi 440 / 44100 = 0.0157; the fade adds at most 1/64 of the
    // difference between input and effect.
    EXPECT_LT(std::max(largestStep(out[0]), largestStep(out[1])), std::max(own, 0.0157f) + 0.0157f);
}

TEST_F(TremoloBlockTest, BadRowsTempoAndRatesStillGiveFiniteBoundedOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct sCase {
        const char* name;
        float rate;
        std::vector<std::pair<const char*, float>> rows;
    };
    // Covers limits, NaN, infinities, tempos that make the synchronised speed zero, undefined or
    // huge, and sample rates far outside the usual range.
    const sCase cases[] = {
        {"beyond range", kRate,
         {{"FX_Rate", 50.0f}, {"FX_Shape", 9.0f}, {"FX_Depth", 7.0f}, {"FX_FilterEnable", 1.0f},
          {"FX_FilterCutoff", 5.0f}, {"FX_FilterDepth", 9.0f}, {"FX_PannerDepth", 4.0f}, {"XMod", 1e9f}}},
        {"negative", kRate,
         {{"FX_Rate", -1.0f}, {"FX_Shape", -2.0f}, {"FX_Depth", -3.0f}, {"FX_FilterEnable", 1.0f},
          {"FX_FilterCutoff", -5.0f}, {"FX_FilterDepth", -1.0f}, {"FX_PannerDepth", -4.0f}, {"XMod", -1.0f}}},
        {"not a number", kRate,
         {{"FX_Rate", nan}, {"FX_Shape", nan}, {"FX_Depth", nan}, {"FX_FilterEnable", 1.0f},
          {"FX_FilterCutoff", nan}, {"FX_FilterDepth", nan}, {"FX_PannerDepth", nan}, {"XMod", nan},
          {"FX_TempoSync", nan}}},
        {"infinite", kRate,
         {{"FX_Rate", inf}, {"FX_Depth", inf}, {"FX_FilterEnable", 1.0f}, {"FX_FilterCutoff", inf}, {"XMod", -inf}}},
        {"sync tempo 0", kRate, {{"FX_TempoSync", 1.0f}, {"HostTempo", 0.0f}, {"FX_FilterEnable", 1.0f}}},
        {"sync tempo NaN", kRate, {{"FX_TempoSync", 1.0f}, {"HostTempo", nan}, {"HostPositionBeat", nan}}},
        {"sync huge tempo", kRate, {{"FX_TempoSync", 1.0f}, {"HostTempo", 1e30f}, {"FX_Rate", 0.0f}}},
        {"rate 500, filter open", 500.0f,
         {{"FX_FilterEnable", 1.0f}, {"FX_FilterCutoff", 1.0f}, {"FX_FilterDepth", 1.0f}, {"FX_Shape", 3.0f}}},
        {"rate 500000", 500000.0f,
         {{"FX_FilterEnable", 1.0f}, {"FX_FilterCutoff", 0.0f}, {"FX_PannerDepth", 1.0f}, {"FX_TempoSync", 1.0f}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        freshGraph();
        fTick = 0;
        // Cleared with the rest, because the final loop checks each recorded level and should name
        // the case that produced it.
        fLevels.clear();
        build("", c.rate);
        set("FX_Enable", 1.0f);
        // Set after FX_Enable, so the case's own rows have the last word.
        for (const auto& [name, value] : c.rows)
            set(name, value);
        uint32_t seed = 12345;
        // The lambda keeps its own copy of the seed, so each case starts from 12345 and gets the
        // same noise if the calls come in the same order. Unsigned overflow wraps by definition,
        // and dropping 8 bits leaves 24, so the samples lie from -0.5 to just under 0.5.
        fSource->fGen = [seed](int64_t f, int ch) mutable {
            seed = seed * 1664525u + 1013904223u + static_cast<uint32_t>(f + ch);
            return static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        };
        std::vector<float> out[2];
        runFrames(64 * 300, out);
        // Ten silent batches follow, so that the change from noise to silence is checked for bad
        // values too.
        fSource->sound(0.0f, fTick);
        runFrames(64 * 10, out);
        for (int ch = 0; ch < 2; ++ch)
            for (float v : out[ch]) {
                ASSERT_TRUE(std::isfinite(v));
                ASSERT_LT(std::fabs(v), 100.0f);
            }
        // Levels are checked separately, since out holds zeros for silent batches and would not
        // show their level.
        for (float level : fLevels)
            ASSERT_TRUE(std::isfinite(level));
    }
}

}  // namespace
