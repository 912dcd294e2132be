// The phaser and tremolo blocks in a graph. Phaser: its output against an allpass chain worked
// out here for a table of settings, the stage count per rate, the dry and wet gains, the
// oscillator speed per shape and sync, stages added while it runs, the short tail that rings out
// and then costs nothing. Tremolo: amplitude and auto-pan against gains worked out here, the
// oscillator speeds, the low-pass filter, restarting after silence. Both: switching on and off
// without clicks, and bad rows and rates that must still give finite output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DspRecords.h"
#include "PhaserBlocks.h"
#include "FxTestSupport.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

using fxtest::largestStep;

// Both fixtures in this file default to this rate, and the tremolo reference uses it directly, so
// the increments and hertz figures of the tremolo tests rest on it.
constexpr float kPhaserRate = 44100.0f;

// The sample depends only on the frame number and channel, so a reference can recompute the input
// without recording it. The channel shifts each sine's phase, which makes left and right differ
// and lets a mix-up of channels show. The peak stays within 0.4 + 0.2 = 0.6.
float phaserTone(int64_t f, int c)
{
    return 0.4f * std::sin(0.081f * f + c) + 0.2f * std::sin(0.53f * f + 2.0f * c);
}

// A source into the block under test into the graph's output, with the host rows the engine makes.
template <class tBlock>
class cFxBlockTest : public fxtest::cFxGraphFixture {
protected:
    // Sets the host rows, adds the block under the given key and keeps a typed pointer to it for
    // the tests' getters. The dynamic_cast gives null if the key yields another block type, so a
    // wrong key shows up as a null fBlock.
    tBlock* buildBlock(const char* key, const std::string& conf, float rate)
    {
        setHostRows();
        fBlock = dynamic_cast<tBlock*>(addFx(key, conf, rate).get());
        return fBlock;
    }
    // Each derived fixture supplies its block's key here. Default arguments of a virtual method
    // come from the static type of the call, so the defaults in the overrides must stay equal to
    // these; otherwise rebuild() and a direct build() would use different settings.
    virtual tBlock* build(const std::string& conf = "", float rate = kPhaserRate) = 0;
    // A new graph with the block, from tick 0.
    tBlock* rebuild(const std::string& conf = "", float rate = kPhaserRate)
    {
        // The restart comes first, so that oscillator phase, stage memory and row values of one
        // table case cannot reach the next. The build then replaces fBlock, so a pointer taken
        // before rebuild() must not be used after it.
        restart();
        return build(conf, rate);
    }
    // The largest difference and its frame, from the second batch on (the first fades in).
    static std::pair<double, size_t> worstError(const std::vector<float>& out, const std::vector<double>& expected)
    {
        // 64 is the number of frames skipped, exactly one batch. The references have no fade, so
        // comparing the first batch would report the fade as an error.
        return fxtest::worstError(out, expected, 64);
    }

    // Off: a 440 Hz tone passes; then the settled effect's own step and the step while switching.
    std::pair<float, float> switchingSteps() { return cFxGraphFixture::switchingSteps(fxtest::tone(0.5f, 440.0f, kPhaserRate)); }

    using sBadCase = fxtest::sBadCase;
    // Noise through the block with the rows set, then silence: finite, bounded output.
    void expectFiniteBoundedOutput(const sBadCase& c)
    {
        // The block is built at the case's own rate, since extreme rates are part of what is
        // tested.
        rebuild("", c.rate);
        set("FX_Enable", 1.0f);
        // These come after FX_Enable, so a case could override the switch as well. The fixed noise
        // seed below makes a failing case repeatable.
        setRows(c.rows);
        cFxGraphFixture::expectFiniteBoundedOutput(fxtest::runningNoise(12345), 100.0f);
    }

    // Expected effect of cross-modulation: x is the amount, a the row that sets direction and
    // strength, with 0.5 as neutral. A positive k moves v towards 1, a negative one scales it
    // towards 0. With v 0.4, x 0.7, a 0.9, k is 0.56 and the result 0.4 + 0.6 * 0.56 = 0.736.
    // Nothing is limited here; the references clamp the result themselves.
    double xmodulate(double v, double x, double a)
    {
        // Both neutral settings return v untouched, so no rounding enters the expected value.
        if (x == 0.0 || a == 0.5)
            return v;
        const double k = (a - 0.5) * 2.0 * x;
        return k > 0.0 ? v + (1.0 - v) * k : v * (1.0 + k);
    }

    // Null until the first build, then replaced by each later one.
    tBlock* fBlock = nullptr;
};

// Builds the phaser and holds its reference model. A test builds the block, sets rows, gives the
// source a generator and runs batches; only then are the getters for stages, gains and oscillator
// speed read, since they describe what the block chose while running.
class PhaserBlockTest : public cFxBlockTest<Block::cPhaserBlock> {
protected:
    Block::cPhaserBlock* build(const std::string& conf = "", float rate = kPhaserRate) override
    {
        return buildBlock("cPhaser", conf, rate);
    }
    // The struct keyword in the parameter declares sPhaserCase in the surrounding namespace, which
    // lets the method be declared before the struct is defined below.
    std::vector<double> reference(const struct sPhaserCase& c, int channel, int frames);
};

// One line of the settings table, filled by position, so a new field must go in at the same place
// in each initialiser. Switches such as invert and stereo are floats because they are written to
// float rows.
struct sPhaserCase {
    const char* name;
    std::string conf;
    float rate;
    float stages, phase, feedback, shape, invert, modRate, depth, stereo, level;
    float xmod, xmod2Feedback, xmod2Level;
    // Given by the table rather than computed by the reference, so the test checks the block's
    // count against a fixed number and then uses that same number for the chain.
    int expectedStages;
};

// The phaser worked out sample by sample in double from the row values (free-running oscillator).
std::vector<double> PhaserBlockTest::reference(const sPhaserCase& c, int channel, int frames)
{
    // Indexed by shape and then by the invert switch. It ends at shape 6; the random shape 7 has
    // no fixed curve to compare with and must not be put in the settings table.
    const tLfoWaveform waves[7][2] = {{waveTriangle, waveTriangleInv}, {waveCosine, waveNegCosine},
                                      {waveSquare, waveSquareInv},     {waveSawDown, waveSawUp},
                                      {waveStep3, waveStep3Inv},       {waveStep4, waveStep4Inv},
                                      {waveStep6, waveStep6Inv}};
    const int shape = static_cast<int>(c.shape);
    // A block configured as mono has one oscillator path whatever the stereo row says, which
    // matters for both the halved speed and the phase offset below.
    const bool stereo = c.stereo >= 0.5f && c.conf != "mono";
    const int rounded = static_cast<int>(c.stages + 0.5f);
    // The base corner uses the rounded row value, not the count scaled for the sample rate: 20
    // stages give 0.33 * 32 / 20 = 0.528 at 44.1 and at 96 kHz. A row of 0.3 rounds to 0, and the
    // inner max then divides by 1, giving 10.56 instead of infinity.
    const double base = std::max(c.phase * 32.0 / std::max(rounded, 1), 0.01);
    // The upper limit of 0.97 keeps the loop gain below 1, so the feedback dies away. The lower
    // limit means that a feedback row of 0 still counts as 0.01.
    const double fb = std::min(std::max(xmodulate(c.feedback, c.xmod, c.xmod2Feedback), 0.01), 0.97);
    const double l = std::min(std::max(xmodulate(c.level, c.xmod, c.xmod2Level), 0.0), 1.0);
    // Lowers the overall gain as feedback and level rise. At level 1 and feedback 0.75 it is 1.75
    // to the power of -0.2, about 0.894; at level 0 it is exactly 1.
    const double k = std::pow(1.0 + l * fb, -0.2);
    // Square roots keep the sum of the squared gains constant across the level: at level 0.5 both
    // are 0.707 times k.
    const double dry = std::sqrt(1.0 - l) * k, wet = std::sqrt(l) * k;
    const double r = c.modRate;
    // The speed rises steeply towards the top of the range: a rate of 0.9 gives 0.0675 / 0.16 * 12
    // = 5.06 Hz and 1.0 gives 12 Hz. The divisor reaches zero a little above 1, so table rates
    // have to stay below that; the test of bad rows covers the pole itself.
    double hz = std::max(r * 0.075 / (1.0 - 0.85 * r - 0.075) * 12.0, 0.01);
    // In stereo the square, the saw and the three-step shape run at half speed; the saw case at
    // rate 0.9 therefore sweeps at about 2.53 Hz.
    if (stereo && (shape == 2 || shape == 3 || shape == 4))
        hz *= 0.5;
    // The oscillator, its waveforms and the one-pole coefficients come from the shared DSP types,
    // while the corner, the chain and the mix are worked out here.
    cLfo lfo;
    lfo.waveform = waves[shape][c.invert >= 0.5f ? 1 : 0];
    lfo.inverseRate = 1.0f / c.rate;
    lfo.setFrequency(static_cast<float>(hz));
    // The right channel's head start depends on the shape: a quarter cycle for these four and half
    // a cycle for the others. Left, and both channels without stereo, start at 0.
    const bool quarter = shape == 0 || shape == 1 || shape == 2 || shape == 5;
    lfo.setPhase(stereo && channel == 1 ? (quarter ? 0.25f : 0.5f) : 0.0f);
    cOnePole pole;
    // This equals 44.1 / rate, so the smoothing lasts about the same time at each sample rate; at
    // 44.1 kHz the value is 0.001.
    pole.setCutoff(44100.0f / c.rate * 0.001f);
    const int n = c.expectedStages;
    std::vector<double> pin(n, 0.0), pout(n, 0.0), out(frames);
    double smooth = 0.0, feedbackSample = 0.0;
    // Limit on what enters the chain, 1.83 at the default phase. Strong feedback near a resonance
    // can build up past it, so the reference has to clip at the same point as the block to stay
    // comparable.
    const double bound = c.phase + 1.5;
    for (int f = 0; f < frames; ++f) {
        // Moves the waveform from -1..1 to 0..2 and scales it, so the corner sweeps from base up
        // to base + 4 * depth.
        double m = (lfo.next() + 1.0) * c.depth * 2.0 + base;
        // Shapes above 1 jump, so their corner is smoothed; the triangle and cosine are used as
        // they are. The smoothed value starts at 0, not at the first corner, which affects the
        // opening frames.
        if (shape > 1)
            m = smooth = pole.a * m + pole.c * smooth;
        // With m at 0 or above, the coefficient a lies between 1 (m = 0) and -1 (m very large),
        // passing 0 at m = 1, and the allpass stages stay stable.
        m = std::max(m, 0.0);
        const double a = (1.0 - m) / (1.0 + m);
        const double x = phaserTone(f, channel);
        // The feedback is the chain's output from the previous frame, so the loop contains one
        // sample of delay.
        double v = std::min(std::max(fb * feedbackSample + x, -bound), bound);
        for (int s = 0; s < n; ++s) {
            // First-order allpass: the output is a times the input, plus the last input, minus a
            // times the last output. It must be computed before pin and pout are overwritten,
            // since it needs both old values.
            const double w = (v - pout[s]) * a + pin[s];
            pin[s] = v;
            v = pout[s] = w;
        }
        // Taken after the last stage but before the wet gain, so the level row does not alter the
        // loop except through k.
        feedbackSample = v;
        out[f] = x * dry + v * wet;
    }
    return out;
}

TEST_F(PhaserBlockTest, OutputMatchesTheAllpassChainForATableOfSettings)
{
    // Together the rows use shapes 0 to 6, both invert settings, mono and stereo. The expected
    // counts follow stages * rate / 44100, rounded: 20 at 96 kHz is 43.5, so 44, and 8 at 48 kHz
    // is 8.7, so 9. The last row would need about 131 and is held at 104.
    const sPhaserCase cases[] = {
        // name, conf, rate, stages, phase, feedback, shape, invert, modRate, depth, stereo, level, x, x2fb, x2l, n
        {"defaults", "", 44100.0f, 20, 0.33f, 0.75f, 0, 0, 0.5f, 0.7f, 1, 1, 0, 0, 0, 20},
        {"96 kHz doubles the stages", "", 96000.0f, 20, 0.33f, 0.75f, 0, 0, 0.5f, 0.7f, 1, 1, 0, 0, 0, 44},
        {"inverted cosine half level", "", 48000.0f, 8, 0.5f, 0.3f, 1, 1, 0.8f, 0.4f, 1, 0.5f, 0, 0, 0, 9},
        {"saw smoothed, half speed", "", 44100.0f, 12, 0.2f, 0.6f, 3, 0, 0.9f, 0.9f, 1, 0.8f, 0, 0, 0, 12},
        {"square mono oscillator", "", 44100.0f, 6, 0.4f, 0.9f, 2, 1, 0.7f, 0.5f, 0, 1, 0, 0, 0, 6},
        {"step 4 with cross-modulation", "", 44100.0f, 10, 0.33f, 0.5f, 5, 0, 0.6f, 0.7f, 1, 0.6f, 0.5f, 1.0f,
         0.2f, 10},
        {"step 6 inverted, mono block", "mono", 44100.0f, 16, 0.1f, 0.2f, 6, 1, 0.3f, 1.0f, 1, 0.7f, 0, 0, 0, 16},
        {"stages round to 0: one stage, finite base", "", 44100.0f, 0.3f, 0.33f, 0.75f, 0, 0, 0.5f, 0.7f, 1, 1,
         0, 0, 0, 1},
        {"many stages clamp to the chain", "", 192000.0f, 30, 0.33f, 0.4f, 4, 0, 0.5f, 0.7f, 1, 1, 0, 0, 0, 104},
    };
    for (const sPhaserCase& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild(c.conf, c.rate);
        // All rows are set before the first batch, so the block's oscillator and smoothing begin
        // at frame 0 with the same settings as the reference. FX_TempoSync is left at its default
        // of 0, which keeps the oscillator free-running.
        const std::pair<const char*, float> rows[] = {
            {"FX_Enable", 1},           {"FX_Stages", c.stages},     {"FX_Phase", c.phase},
            {"FX_Feedback", c.feedback}, {"FX_ModShape", c.shape},   {"FX_ModShapeInvert", c.invert},
            {"FX_ModRate", c.modRate},  {"FX_ModDepth", c.depth},    {"FX_ModStereo", c.stereo},
            {"FX_Level", c.level},      {"XMod", c.xmod},            {"FX_XMod2Feedback", c.xmod2Feedback},
            {"FX_XMod2Level", c.xmod2Level}};
        setRows(rows);
        fSource->fGen = phaserTone;
        const int frames = 64 * 120;
        std::vector<float> out[2];
        runFrames(frames, out);
        // Read after the run, because the count is -1 until the block has worked on sound.
        EXPECT_EQ(fBlock->getStageCount(), c.expectedStages);
        // For the mono block only the first channel is compared.
        const int channels = c.conf == "mono" ? 1 : 2;
        for (int ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(ch);
            // The reference is computed from frame 0 even though the first batch is not compared,
            // because feedback, stage memory and oscillator phase from those frames carry on into
            // the later ones.
            const auto [worst, at] = worstError(out[ch], reference(c, ch, frames));
            EXPECT_LT(worst, 2e-3) << "at frame " << at;
        }
    }
}

TEST_F(PhaserBlockTest, RowsAreMadeWithTheirDefaults)
{
    // Nothing is set or run first, so the values seen are the ones the block creates. XMod is the
    // one row in the list without the FX_ prefix.
    build();
    expectRowDefaults({{"FX_Enable", 0.0f},     {"FX_Stages", 20.0f},     {"FX_Phase", 0.33f},
                       {"FX_Feedback", 0.75f},  {"FX_XMod2Feedback", 0},  {"FX_ModShape", 0.0f},
                       {"FX_ModShapeInvert", 0}, {"FX_ModRate", 0.5f},    {"FX_ModDepth", 0.7f},
                       {"FX_ModStereo", 1.0f},  {"FX_TempoSync", 0.0f},   {"FX_Level", 1.0f},
                       {"FX_XMod2Level", 0.0f}, {"XMod", 0.0f}});
}

TEST_F(PhaserBlockTest, LevelSetsTheDryAndWetGains)
{
    struct sCase {
        float level, feedback, dry, wet;
    };
    // The third row works out as 1 + 0.25 * 0.97 = 1.2425, with dry sqrt(0.75) and wet sqrt(0.25).
    // The last one checks the limits: level 3 counts as 1 and feedback 0 as 0.01, hence 1.01.
    const sCase cases[] = {{0.0f, 0.75f, 1.0f, 0.0f},
                           {1.0f, 0.5f, 0.0f, static_cast<float>(std::pow(1.5, -0.2))},
                           {0.25f, 0.97f, static_cast<float>(std::sqrt(0.75) * std::pow(1.2425, -0.2)),
                            static_cast<float>(0.5 * std::pow(1.2425, -0.2))},
                           {3.0f, 0.0f, 0.0f, static_cast<float>(std::pow(1.01, -0.2))}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.level);
        rebuild();
        set("FX_Enable", 1.0f);
        set("FX_Level", c.level);
        set("FX_Feedback", c.feedback);
        fSource->fGen = phaserTone;
        std::vector<float> out[2];
        runFrames(64 * 4, out);
        EXPECT_NEAR(fBlock->getDryGain(), c.dry, 1e-6f);
        EXPECT_NEAR(fBlock->getWetGain(), c.wet, 1e-6f);
        // At level 0 the dry gain is exactly 1 and the wet gain exactly 0, so the samples must be
        // equal and not just close. Frames before 64 are left out because of the fade-in.
        if (c.level == 0.0f) {
            for (int f = 64; f < 256; ++f)
                ASSERT_EQ(out[0][f], phaserTone(f, 0)) << f;
        }
    }
}

TEST_F(PhaserBlockTest, OscillatorSpeedFollowsRateSyncAndShape)
{
    // hz is the expected speed after the halving for stereo and after the limits.
    struct sCase {
        float shape, stereo, sync, modRate, tempo, hz;
    };
    // Free 0.5: 0.0375 / 0.5 * 12 = 0.9 Hz. Sync: 120 bpm is 0.5 bars per second.
    const sCase cases[] = {
        {0, 1, 0, 0.5f, 120, 0.9f},  {1, 1, 0, 0.5f, 120, 0.9f},   {2, 1, 0, 0.5f, 120, 0.45f},
        {3, 1, 0, 0.5f, 120, 0.45f}, {4, 1, 0, 0.5f, 120, 0.45f},  {5, 1, 0, 0.5f, 120, 0.9f},
        {6, 1, 0, 0.5f, 120, 0.9f},  {7, 1, 0, 0.5f, 120, 0.9f},   {3, 0, 0, 0.5f, 120, 0.9f},
        {0, 1, 0, 0.0f, 120, 0.01f}, {0, 1, 1, 0.5f, 120, 1.0f},   {2, 1, 1, 0.25f, 120, 1.0f},
        {0, 1, 1, 0.0f, 120, 50.0f}, {0, 0, 1, 2.0f, 60, 0.125f},
    };
    // With sync on, the speed is bars per second divided by the rate row: 0.5 / 0.5 = 1 Hz, and
    // 0.5 / 0.25 = 2 Hz, halved to 1 for the stereo square. A rate of 0 ends at the upper limit of
    // 50 Hz, while a free rate of 0 ends at the lower limit of 0.01 Hz.
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "shape " << c.shape << " stereo " << c.stereo << " sync " << c.sync
                                        << " rate " << c.modRate);
        rebuild();
        set("FX_Enable", 1.0f);
        set("FX_ModShape", c.shape);
        set("FX_ModStereo", c.stereo);
        set("FX_TempoSync", c.sync);
        set("FX_ModRate", c.modRate);
        set("HostTempo", c.tempo);
        fSource->fGen = phaserTone;
        std::vector<float> out[2];
        runFrames(64 * 3, out);
        // The tolerance is relative, because the expected speeds span from 0.01 to 50 Hz.
        EXPECT_NEAR(fBlock->getOscillatorFrequency(0), c.hz, c.hz * 1e-5f);
    }
}

TEST_F(PhaserBlockTest, SampleAndHoldHoldsARandomCornerForEachCycle)
{
    // Stereo is switched off below so that only one oscillator path matters and the cycle length
    // is plain to work out.
    build();
    set("FX_Enable", 1.0f);
    set("FX_ModShape", 7.0f);
    set("FX_ModRate", 1.0f);  // 12 Hz: a cycle of 3675 frames
    set("FX_ModStereo", 0.0f);
    fSource->fGen = phaserTone;
    std::vector<float> out[2];
    std::vector<float> held;  // per cycle, once the corner has settled after the jump
    for (int cycle = 0; cycle < 6; ++cycle) {
        std::vector<float> late;
        // Stops before a batch that would cross the end of the cycle; that batch runs first in the
        // next cycle instead. In cycle 0 the last batch ends at 3648, since the next would end at
        // 3712, past 3675.
        while (fTick + 64 <= (cycle + 1) * 3675) {
            runFrames(64, out);
            // Only the last part of each cycle is recorded, when the smoothing after the jump has
            // had 2500 frames to die away.
            if (fTick > cycle * 3675 + 2500)
                late.push_back(fBlock->getCorner(0));
        }
        // Stops the test here if no batch was recorded, since front() and back() on an empty
        // vector are undefined.
        ASSERT_FALSE(late.empty());
        for (float m : late)
            EXPECT_NEAR(m, late.front(), 1e-4f) << "cycle " << cycle;
        held.push_back(late.back());
        // At most the top of the sweep: base 0.33 * 32 / 20 plus 4 * depth 0.7.
        EXPECT_GE(held.back(), 0.0f);
        EXPECT_LE(held.back(), 0.528f + 2.8f + 1e-3f);
    }
    int changes = 0;
    // Six held values give five neighbouring pairs. One pair is allowed to be alike, because two
    // random values can happen to fall close together.
    for (size_t i = 1; i < held.size(); ++i)
        changes += std::fabs(held[i] - held[i - 1]) > 1e-3f ? 1 : 0;
    EXPECT_GE(changes, 4) << "a new corner for (nearly) every cycle";
}

TEST_F(PhaserBlockTest, StagesAddedWhileRunningKeepTheSoundContinuous)
{
    // The two settings below share one corner: 0.5 * 32 / 4 = 4 before the change and 1.0 * 32 / 8
    // = 4 after it.
    build();
    set("FX_Enable", 1.0f);
    set("FX_Stages", 4.0f);
    set("FX_ModDepth", 0.0f);  // a fixed corner: only the new stages can change the sound
    set("FX_Phase", 0.5f);
    // A slow sine whose own step is at most about 0.5 * 0.02 = 0.01 per frame, so a jump from a
    // badly started stage would stand out.
    fSource->fGen = [](int64_t f, int c) { return 0.5f * std::sin(0.02f * f + c); };
    std::vector<float> out[2];
    runFrames(64 * 40, out);
    EXPECT_EQ(fBlock->getStageCount(), 4);
    // Index of the first frame made with the new stage count.
    const size_t from = out[0].size();
    set("FX_Stages", 8.0f);
    set("FX_Phase", 1.0f);  // the same corner with twice the stages
    runFrames(64 * 40, out);
    EXPECT_EQ(fBlock->getStageCount(), 8);
    for (int c = 0; c < 2; ++c) {
        // The phase of the sound moves, so the step grows a little over the settled one; new
        // stages starting from rest would jump by 0.1 to 0.8 here.
        const std::vector<float> settled(out[c].end() - 64 * 20, out[c].end());
        // Covers one batch before the change and two after it, so a jump exactly at the boundary
        // is included in the steps measured.
        const std::vector<float> change(out[c].begin() + from - 64, out[c].begin() + from + 128);
        EXPECT_LT(largestStep(change), largestStep(settled) * 4.0f) << c;
    }

    // Off and on again: the count is taken afresh at once.
    set("FX_Enable", 0.0f);
    // One batch runs with the effect off before the stage row changes, and another after it, so
    // the new count is not a change made during sound.
    runFrames(64, out);
    set("FX_Stages", 3.0f);
    runFrames(64, out);
    set("FX_Enable", 1.0f);
    runFrames(64, out);
    EXPECT_EQ(fBlock->getStageCount(), 3);
}

TEST_F(PhaserBlockTest, OffPassesTheInputUnchangedAndSwitchingNeverClicks)
{
    build();
    set("FX_Feedback", 0.9f);
    // The first value is the settled effect's largest step, the second the largest while it is
    // switched on and off. High feedback makes the effect differ strongly from the input, so a
    // hard switch would show.
    const auto [own, switching] = switchingSteps();
    // The tone's own step is 0.25 * 2 pi 440 / 44100 = 0.0157.
    EXPECT_LT(switching, std::max(own, 0.0157f) * 1.2f);
}

TEST_F(PhaserBlockTest, TheShortTailRingsOutThenTheBlockGoesSilentAndStopsWorking)
{
    struct sCase {
        const char* name;
        float stages, phase;
        // Zero means that the very first batch after the input stops must already be silent.
        int soundingBatches;  // after the input fell silent: ceil(int(phase * count + 0.99) / 64)
    };
    // Worked for the first row: int(0.33 * 20 + 0.99) = 7 samples, which need one batch. The
    // second asks for 200 stages but is held at 104, and 104 samples reach into a second batch.
    // The last, 240 samples, needs 3.75 batches, so 4.
    const sCase cases[] = {{"defaults: 7 samples", 20, 0.33f, 1},
                           {"104 stages phase 1: 104 samples", 200, 1.0f, 2},
                           {"phase 0: no tail", 20, 0.0f, 0},
                           {"phase 3, 80 stages: 240 samples", 80, 3.0f, 4}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        set("FX_Enable", 1.0f);
        set("FX_Stages", c.stages);
        set("FX_Phase", c.phase);
        fSource->fGen = phaserTone;
        std::vector<float> out[2];
        // The tone has to run first, so that the block has stages and something left to ring out.
        runFrames(64 * 4, out);
        fSource->sound(0.0f, fTick);
        // Cleared at the moment the input falls silent, so that the count below covers the tail
        // alone.
        fLevels.clear();
        runFrames(64 * 10, out);
        const int sounding = soundingBatches();
        EXPECT_EQ(sounding, c.soundingBatches);
        for (size_t n = sounding; n < fLevels.size(); ++n)
            ASSERT_EQ(fLevels[n], 0.0f) << n;
        // The counter stands for the block's work: if it stays the same over 20 more batches, the
        // silent block was skipped rather than computing zeros.
        const int64_t worked = fBlock->getProcessedBatches();
        runFrames(64 * 20, out);
        EXPECT_EQ(fBlock->getProcessedBatches(), worked) << "a rung-out block does no work";
        // Sound returning must wake the block again; stopping for good would pass the checks above
        // but fail here.
        fSource->sound(1.0f, fTick);
        runFrames(64 * 2, out);
        EXPECT_EQ(fLevels.back(), 1.0f);
    }
}

TEST_F(PhaserBlockTest, EnabledOverSilenceItHasNoTailUntilItHasStages)
{
    build();
    // Silence is set from tick 0, before the first batch, so the block is enabled without having
    // received sound.
    fSource->sound(0.0f, 0);
    set("FX_Enable", 1.0f);
    std::vector<float> out[2];
    runFrames(64 * 5, out);
    for (float level : fLevels)
        EXPECT_EQ(level, 0.0f);
    EXPECT_EQ(fBlock->getProcessedBatches(), 0);
    // -1 means that no stage count has been chosen yet, as opposed to a chain of some length at
    // rest.
    EXPECT_EQ(fBlock->getStageCount(), -1);
}

TEST_F(PhaserBlockTest, BadRowsTempoAndRatesStillGiveFiniteBoundedOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each case aims at a different hazard: limits that NaN can slip through, a rate of 2 that
    // makes the free formula negative, 0.925 / 0.85 that makes its divisor zero, and a sync rate
    // of 0 that would divide by zero.
    const sBadCase cases[] = {
        {"beyond range", kPhaserRate,
         {{"FX_Stages", 1e9f}, {"FX_Phase", 1e6f}, {"FX_Feedback", 5.0f}, {"FX_ModRate", 2.0f},
          {"FX_ModDepth", 1e9f}, {"FX_Level", 7.0f}, {"FX_ModShape", 99.0f}, {"XMod", 1e9f}}},
        {"negative", kPhaserRate,
         {{"FX_Stages", -5.0f}, {"FX_Phase", -10.0f}, {"FX_Feedback", -1.0f}, {"FX_ModRate", -1.0f},
          {"FX_ModDepth", -3.0f}, {"FX_Level", -1.0f}, {"FX_ModShape", -3.0f}, {"XMod", -1.0f},
          {"FX_XMod2Level", -4.0f}}},
        {"not a number", kPhaserRate,
         {{"FX_Stages", nan}, {"FX_Phase", nan}, {"FX_Feedback", nan}, {"FX_ModRate", nan}, {"FX_ModDepth", nan},
          {"FX_Level", nan}, {"FX_ModShape", nan}, {"FX_ModStereo", nan}, {"XMod", nan}, {"FX_TempoSync", nan}}},
        {"infinite", kPhaserRate,
         {{"FX_Stages", inf}, {"FX_Phase", inf}, {"FX_ModRate", -inf}, {"FX_ModDepth", inf}, {"XMod", inf}}},
        {"rate pole of the free formula", kPhaserRate, {{"FX_ModRate", 0.925f / 0.85f}}},
        {"full feedback and phase 0", kPhaserRate, {{"FX_Feedback", 1.0f}, {"FX_Phase", 0.0f}, {"FX_ModShape", 7.0f}}},
        {"sync tempo 0", kPhaserRate, {{"FX_TempoSync", 1.0f}, {"HostTempo", 0.0f}}},
        {"sync tempo NaN", kPhaserRate, {{"FX_TempoSync", 1.0f}, {"HostTempo", nan}, {"HostPositionBeat", nan}}},
        {"sync huge tempo, rate 0", kPhaserRate, {{"FX_TempoSync", 1.0f}, {"HostTempo", 1e30f}, {"FX_ModRate", 0.0f}}},
        {"rate 500", 500.0f, {{"FX_Stages", 100.0f}, {"FX_ModShape", 3.0f}}},
        {"rate 500000", 500000.0f, {{"FX_Stages", 100.0f}, {"FX_ModShape", 4.0f}, {"FX_TempoSync", 1.0f}}},
    };
    for (const sBadCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectFiniteBoundedOutput(c);
        // Checked after the run, so that even NaN and infinite stage rows must have ended in a
        // usable chain length of 1 to kMaxStages.
        EXPECT_GE(fBlock->getStageCount(), 1);
        EXPECT_LE(fBlock->getStageCount(), Block::cPhaserBlock::kMaxStages);
    }
}

// The tremolo.

float slowTone(int64_t f, int c) { return 0.4f * std::sin(0.013f * f + c) + 0.1f; }

// The tremolo counterpart of the phaser fixture: it reuses the same building and running helpers,
// but its model yields a gain per frame instead of finished samples, as the effect without its
// filter is a plain multiplication.
class TremoloBlockTest : public cFxBlockTest<Block::cTremoloBlock> {
protected:
    Block::cTremoloBlock* build(const std::string& conf = "", float rate = kPhaserRate) override
    {
        return buildBlock("cTremolo", conf, rate);
    }
    std::vector<double> referenceGain(const struct sTremoloCase& c, int channel, int frames);
};

// Here rate is the FX_Rate row that sets the oscillator speed, not the sample rate as in
// sPhaserCase; the table test runs at the default sample rate.
struct sTremoloCase {
    const char* name;
    std::string conf;
    float rate, shape, invert, depth, xmod2Depth, panner, xmod2Panner, xmod;
};

// Gain of each frame for each channel: the amplitude swing times the pan law.
std::vector<double> TremoloBlockTest::referenceGain(const sTremoloCase& c, int channel, int frames)
{
    // Only shapes 0 to 3 exist in this table, and the index is not limited, so a settings row must
    // stay within them.
    const tLfoWaveform waves[4][2] = {{waveTriangle, waveTriangleInv},
                                      {waveCosine, waveNegCosine},
                                      {waveSquare, waveSquareInv},
                                      {waveSawDown, waveSawUp}};
    const int shape = static_cast<int>(c.shape);
    // Linear from 0.01 Hz at rate 0 to 12 Hz at rate 1; the default 0.4 gives 4.806 Hz.
    const float hz = c.rate * 11.99f + 0.01f;
    cLfo a, b;
    a.waveform = b.waveform = waves[shape][c.invert >= 0.5f ? 1 : 0];
    a.inverseRate = 1.0f / kPhaserRate;
    // Doubling the rate in the inverse makes the panner's oscillator advance half as far per
    // frame, so one pan sweep spans two amplitude cycles.
    b.inverseRate = 1.0f / (2.0f * kPhaserRate);
    a.setFrequency(hz);
    b.setFrequency(hz);
    cOnePole poleA, poleB;
    // The panner's smoothing is half as fast as the amplitude's, in line with its halved
    // oscillator speed.
    poleA.setCutoff(88.2f / kPhaserRate);
    poleB.setCutoff(44.1f / kPhaserRate);
    double sa = 0.0, sb = 0.0;
    // The depth is limited to 0..1 first and then halved, because the waveform spans 2 from -1 to
    // 1. The gain below then runs from 1 - depth to 1.
    const double m = std::min(std::max(xmodulate(c.depth, c.xmod, c.xmod2Depth), 0.0), 1.0) * 0.5;
    const double p = std::min(std::max(xmodulate(c.panner, c.xmod, c.xmod2Panner), 0.0), 1.0);
    const bool stereo = c.conf != "mono";
    std::vector<double> g(frames);
    for (int f = 0; f < frames; ++f) {
        double ga = a.next(), gb = b.next();
        // The square and saw jump, so both oscillators are smoothed. The memories start at 0, so
        // the first gains begin near 1 - m rather than at the waveform's own start.
        if (shape >= 2) {
            ga = sa = poleA.a * ga + poleA.c * sa;
            gb = sb = poleB.a * gb + poleB.c * sb;
        }
        // At depth 0.5, m is 0.25 and the gain swings from 1 - 0.25 - 0.25 = 0.5 up to 1.
        double gain = 1.0 - m + m * ga;
        // Position of the sound, from -p to p. At 0 both channels have gain 4/3 - 1/3 = 1; at 1
        // the left falls to 4/3 - 4/3 = 0 while the right rises to 4/3, and at -1 the roles change
        // over.
        const double u = p * gb;
        if (stereo && p > 0.0)
            gain *= channel == 0 ? 4.0 / 3.0 - (u + 1.0) * (u + 1.0) / 3.0 : 4.0 / 3.0 - (1.0 - u) * (1.0 - u) / 3.0;
        g[f] = gain;
    }
    return g;
}

TEST_F(TremoloBlockTest, AmplitudeAndPanMatchTheGainsForATableOfSettings)
{
    // In the lowered-depth row k is (0 - 0.5) * 2 * 1 = -1, so the depth of 0.8 becomes 0 and the
    // amplitude stays still, while k of -0.6 takes the pan from 0.6 to 0.24.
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
        rebuild(c.conf);
        const std::pair<const char*, float> rows[] = {
            {"FX_Enable", 1},          {"FX_Rate", c.rate},          {"FX_Shape", c.shape},
            {"FX_ShapeInvert", c.invert}, {"FX_Depth", c.depth},     {"FX_XMod2Depth", c.xmod2Depth},
            {"FX_PannerDepth", c.panner}, {"FX_XMod2PannerDepth", c.xmod2Panner}, {"XMod", c.xmod}};
        setRows(rows);
        fSource->fGen = slowTone;
        // 12800 frames are about 0.29 s. At rate 0.3 the oscillator runs at 3.607 Hz and completes
        // slightly more than one cycle, which the full-depth case needs in order to reach both 0
        // and 1.
        const int frames = 64 * 200;
        std::vector<float> out[2];
        runFrames(frames, out);
        const int channels = c.conf == "mono" ? 1 : 2;
        for (int ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(ch);
            const std::vector<double> g = referenceGain(c, ch, frames);
            std::vector<double> expected(frames);
            for (int f = 0; f < frames; ++f)
                expected[f] = slowTone(f, ch) * g[f];
            const auto [worst, at] = worstError(out[ch], expected);
            EXPECT_LT(worst, 1e-4) << "at frame " << at;
            // Taken from the reference gains, not the output: this confirms that the model really
            // spans the full swing, while the comparison above ties the block to the model.
            const double lowest = *std::min_element(g.begin() + 64, g.end());
            const double highest = *std::max_element(g.begin() + 64, g.end());
            if (std::string(c.name) == "full depth swings 0 to 1") {
                EXPECT_NEAR(lowest, 0.0, 1e-3);
                EXPECT_NEAR(highest, 1.0, 1e-3);
            }
        }
    }
}

TEST_F(TremoloBlockTest, RowsAreMadeWithTheirDefaults)
{
    // Read straight after building, before a batch runs or a row is set by the test.
    build();
    expectRowDefaults({{"FX_Enable", 0.0f},         {"FX_Rate", 0.4f},              {"FX_Shape", 0.0f},
                       {"FX_ShapeInvert", 0.0f},    {"FX_TempoSync", 0.0f},         {"FX_Depth", 0.5f},
                       {"FX_XMod2Depth", 0.6f},     {"FX_FilterEnable", 0.0f},      {"FX_FilterCutoff", 0.46875f},
                       {"FX_FilterDepth", 0.6f},    {"FX_XMod2FilterCutoff", 0.5f}, {"FX_XMod2FilterDepth", 0.8f},
                       {"FX_PannerDepth", 0.0f},    {"FX_XMod2PannerDepth", 0.5f},  {"XMod", 0.0f}});
}

TEST_F(TremoloBlockTest, OscillatorSpeedsFreeAndSynchronised)
{
    struct sCase {
        float sync, rate, tempo, hz;
    };
    // The synchronised rows are bars per second over the rate: 0.5 / 0.25 = 2 Hz at 120 bpm, 0.375
    // / 1 at 90 bpm, and the limit of 50 Hz for rate 0.
    const sCase cases[] = {{0, 0.4f, 120, 4.806f}, {0, 0.0f, 120, 0.01f}, {0, 1.0f, 120, 12.0f},
                           {1, 0.25f, 120, 2.0f},  {1, 1.0f, 90, 0.375f}, {1, 0.0f, 120, 50.0f}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "sync " << c.sync << " rate " << c.rate);
        rebuild();
        set("FX_Enable", 1.0f);
        set("FX_TempoSync", c.sync);
        set("FX_Rate", c.rate);
        set("HostTempo", c.tempo);
        fSource->fGen = slowTone;
        std::vector<float> out[2];
        runFrames(64 * 3, out);
        EXPECT_NEAR(fBlock->getOscillatorFrequency(), c.hz, c.hz * 1e-5f);
        // The increment is in cycles per frame, so multiplying by the sample rate turns it back
        // into hertz. This checks what the oscillators really advance by, besides the reported
        // frequency.
        EXPECT_NEAR(fBlock->getAmplitudeIncrement() * kPhaserRate, c.hz, c.hz * 1e-4f);
        EXPECT_NEAR(fBlock->getPannerIncrement() * kPhaserRate, c.hz * 0.5f, c.hz * 1e-4f) << "the panner runs at half";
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
    // An enable row of exactly 0.5 counts as off here, unlike the invert switch, which the
    // reference treats as on from 0.5 upwards. FX_Depth at 0 holds the tremolo gain at 1, so the
    // level change comes from the filter.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        set("FX_Enable", 1.0f);
        set("FX_Depth", 0.0f);
        set("FX_FilterEnable", c.enable);
        set("FX_FilterCutoff", c.cutoff);
        set("FX_FilterDepth", 0.5f);
        const auto hi = [](int64_t f, int) { return 0.5f * std::sin(6.2831853f * 5000.0f * f / kPhaserRate); };
        fSource->fGen = hi;
        std::vector<float> out[2];
        runFrames(64 * 100, out);
        // Energy is summed over the second half only, once the filter has settled.
        double in = 0.0, got = 0.0;
        for (int f = 64 * 50; f < 64 * 100; ++f) {
            in += hi(f, 0) * hi(f, 0);
            got += out[0][f] * out[0][f];
        }
        // The root of the energy ratio is an amplitude ratio, so the limits in the table read as
        // gains.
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
    // A constant input turns the output into a direct picture of the gain.
    fSource->fGen = [](int64_t, int) { return 0.5f; };
    std::vector<float> out[2];
    // 2368 frames at 8.403 Hz are about 0.45 of a cycle, so the triangle is near its bottom when
    // the sound stops. A block that resumed there instead of restarting would fail the last check
    // clearly.
    runFrames(64 * 37, out);
    fSource->sound(0.0f, fTick);
    fLevels.clear();
    runFrames(64 * 5, out);
    // Already the first silent batch must have level 0; the tremolo has no tail to ring out.
    for (float level : fLevels)
        EXPECT_EQ(level, 0.0f);
    const int64_t worked = fBlock->getProcessedBatches();
    runFrames(64 * 5, out);
    EXPECT_EQ(fBlock->getProcessedBatches(), worked);

    // Sound again: the triangle starts at its top, so the gain falls from 1.
    fSource->sound(1.0f, fTick);
    // Marks where the returning sound begins; this batch is compared from its first frame, without
    // leaving out a fade-in.
    const size_t from = out[0].size();
    runFrames(64, out);
    const float increment = (0.7f * 11.99f + 0.01f) / kPhaserRate;
    // Input 0.5 times the gain, which at full depth is 0.5 + 0.5 * triangle. The phase is counted
    // from the returning sound, not from tick 0.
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
    // Square shape, full pan, full depth and the filter together make the effect differ strongly
    // from the input at the moment of switching.
    const auto [own, switching] = switchingSteps();
    // The fade adds at most 1/64 of the difference between input and effect.
    EXPECT_LT(switching, std::max(own, 0.0157f) + 0.0157f);
}

TEST_F(TremoloBlockTest, BadRowsTempoAndRatesStillGiveFiniteBoundedOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The filter is on in most of these, so its cutoff sees NaN, infinity and values far out of
    // range. At a rate of 500 the fully open filter asks for a cutoff far above half the sample
    // rate.
    const sBadCase cases[] = {
        {"beyond range", kPhaserRate,
         {{"FX_Rate", 50.0f}, {"FX_Shape", 9.0f}, {"FX_Depth", 7.0f}, {"FX_FilterEnable", 1.0f},
          {"FX_FilterCutoff", 5.0f}, {"FX_FilterDepth", 9.0f}, {"FX_PannerDepth", 4.0f}, {"XMod", 1e9f}}},
        {"negative", kPhaserRate,
         {{"FX_Rate", -1.0f}, {"FX_Shape", -2.0f}, {"FX_Depth", -3.0f}, {"FX_FilterEnable", 1.0f},
          {"FX_FilterCutoff", -5.0f}, {"FX_FilterDepth", -1.0f}, {"FX_PannerDepth", -4.0f}, {"XMod", -1.0f}}},
        {"not a number", kPhaserRate,
         {{"FX_Rate", nan}, {"FX_Shape", nan}, {"FX_Depth", nan}, {"FX_FilterEnable", 1.0f},
          {"FX_FilterCutoff", nan}, {"FX_FilterDepth", nan}, {"FX_PannerDepth", nan}, {"XMod", nan},
          {"FX_TempoSync", nan}}},
        {"infinite", kPhaserRate,
         {{"FX_Rate", inf}, {"FX_Depth", inf}, {"FX_FilterEnable", 1.0f}, {"FX_FilterCutoff", inf}, {"XMod", -inf}}},
        {"sync tempo 0", kPhaserRate, {{"FX_TempoSync", 1.0f}, {"HostTempo", 0.0f}, {"FX_FilterEnable", 1.0f}}},
        {"sync tempo NaN", kPhaserRate, {{"FX_TempoSync", 1.0f}, {"HostTempo", nan}, {"HostPositionBeat", nan}}},
        {"sync huge tempo", kPhaserRate, {{"FX_TempoSync", 1.0f}, {"HostTempo", 1e30f}, {"FX_Rate", 0.0f}}},
        {"rate 500, filter open", 500.0f,
         {{"FX_FilterEnable", 1.0f}, {"FX_FilterCutoff", 1.0f}, {"FX_FilterDepth", 1.0f}, {"FX_Shape", 3.0f}}},
        {"rate 500000", 500000.0f,
         {{"FX_FilterEnable", 1.0f}, {"FX_FilterCutoff", 0.0f}, {"FX_PannerDepth", 1.0f}, {"FX_TempoSync", 1.0f}}},
    };
    for (const sBadCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectFiniteBoundedOutput(c);
    }
}

}  // namespace
