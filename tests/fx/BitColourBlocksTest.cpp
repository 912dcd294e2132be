// The bit colour and sample degrader blocks in a graph. Bit colour: its output against the band
// filters, step ring, quantiser and smoothing worked out here for a table of settings; the band
// that opens with clean settings and the input gain of a closed band; the wet path fading out at
// clean settings; the half-step offset of the right channel and the reset row. Sample degrader:
// its sample-and-hold and bit crush against a re-statement for a table of settings (oscillator,
// tempo sync, transient detector); the floor of 4 levels; waveforms kept for bad indexes; the
// detector channels from the conf. Both: no tail, switching without clicks, the quantiser with
// values far out of the integer range, bad rows and rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "BitColourBlocks.h"
#include "DspRecords.h"
#include "FxTestBasics.h"
#include "FxTestSupport.h"
#include "Model.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

// At this rate a batch of 64 frames lasts about 1.45 ms, the grid on which the blocks read their
// rows.
constexpr float kBitColourRate = 44100.0f;
using fxtest::kInf;
using fxtest::kNan;

using tRowList = std::vector<std::pair<std::string, float>>;
using tSignal = std::function<float(int64_t, int)>;

// Rows at a sample rate that must still give a safe sound.
struct sColourBadCase {
    const char* name;
    float rate;
    tRowList rows;
};

// At 44100 Hz the three sines lie near 218 Hz, 2035 Hz and 11.9 kHz, and the peak stays within
// 0.65. The channel number shifts the phase of the first two, so swapped or copied channels show
// up as errors.
float chord(int64_t f, int c)
{
    const float t = static_cast<float>(f);
    return 0.35f * std::sin(0.031f * t + c) + 0.2f * std::sin(0.29f * t + 2.0f * c) + 0.1f * std::sin(1.7f * t);
}

// Short decaying hits: a signal for the transient detector.
float hits(int64_t f, int c)
{
    // The envelope starts again every 3000 frames and has fallen to exp(-10) by then, while the
    // sine runs on over the whole signal. Each hit therefore begins at another point of the sine.
    const float k = static_cast<float>(f % 3000);
    return 0.8f * std::exp(-k / 300.0f) * std::sin(0.2f * static_cast<float>(f) + c);
}

using fxtest::largestStep;

// The mapped value of a meta-described row: the taper of the meta text the row is made with.
float taper(float defaultValue, int kind, float min, float max, float mid, float x)
{
    Model::cMetaData meta;
    // The curve comes from Model and is not restated here. The tests thus compare what a block
    // does with a mapped value, not the mapping itself. The limits given must match those the
    // block makes its row with.
    Model::cMetaData::parse(Model::makeMetaString(defaultValue, kind, min, max, mid), meta, false);
    return meta.toValue(x);
}

float oneStep(const cOnePole& p, float& state, float x)
{
    // Adding and taking away 0.0001 rounds away what is too small to count beside it: floats near
    // 0.0001 lie about 7e-12 apart, so a decaying state ends at exactly 0 instead of creeping on
    // through ever smaller values. The order of the operations is part of the result, so do not
    // simplify it.
    state = (p.a * x + p.c * state + 0.0001f) - 0.0001f;
    return state;
}

// A once-a-batch low-pass that arrives at its target when a step no longer moves it.
float batchStep(const cOnePole& p, float& state, float x)
{
    // Only the pole's c is used. In floats the step can stop short of x, when the change rounds to
    // nothing; the next line then jumps to x, so a settled value is exactly the target.
    const float next = x + p.c * (state - x);
    state = next == state ? x : next;
    return state;
}

// A NaN passes through, because both comparisons with it are false. The models are only given
// finite rows.
float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// Shared by the tests of both blocks through cBlockTest, not only by those of the bit colour.
class BitColourGraph : public fxtest::cFxGraphFixture {
protected:
    // The rows are set after the block is added, so it starts from its defaults and moves towards
    // the values of the case. The models start from the defaults too and depend on this order.
    template <class tBlock>
    tBlock* make(const char* key, const std::string& conf, float rate, const tRowList& rows = {})
    {
        restart();
        setHostRows();
        auto b = addFx(key, conf, rate);
        setRows(rows);
        // The local owner ends here, so the raw pointer is good only as long as the graph keeps
        // the block. It is null when the key makes a block of another type, and a test would then
        // fail at its first use.
        return dynamic_cast<tBlock*>(b.get());
    }

    // The largest difference from the second batch on (the first fades in), and its frame.
    static std::pair<double, size_t> worst(const std::vector<float>& out, const std::vector<float>& expected)
    {
        return fxtest::worstError(out, expected, 64);
    }

    // Off: the input sample for sample at its level. Then the settled effect's own largest step
    // and the largest step while switching every few batches.
    std::pair<float, float> switchingSteps(const std::string& enableRow)
    {
        set(enableRow, 0.0f);
        fxtest::sSwitching s;
        s.ownFrom = 64;
        // The base is named because this function hides the one of the same name; an unqualified
        // call would not find it.
        return cFxGraphFixture::switchingSteps(fxtest::tone(0.5f, 440.0f, kBitColourRate), enableRow, s);
    }

    // Sound, then silence: every batch after the input stops is silent at once and costs
    // nothing; the block sounds again with the input.
    template <class tBlock>
    void expectNoTail(tBlock* block)
    {
        fSource->fGen = chord;
        std::vector<float> out[2];
        runFrames(64 * 20, out);
        fSource->sound(0.0f, fTick);
        // Emptied after the sounding part, so that the loop below sees only the levels of the ten
        // silent batches.
        fLevels.clear();
        const int64_t worked = block->getProcessedBatches();
        runFrames(64 * 10, out);
        for (float level : fLevels)
            EXPECT_EQ(level, 0.0f);
        // The counter must stand still: silent batches are skipped, not worked through with zeros.
        // This holds even for the bit colour, whose step ring still has sound in it at this point.
        EXPECT_EQ(block->getProcessedBatches(), worked);
        fSource->sound(1.0f, fTick);
        runFrames(64 * 2, out);
        EXPECT_EQ(fLevels.back(), 1.0f);
        // Exactly two more: the first batch with sound again is already worked on, none is lost on
        // waking.
        EXPECT_EQ(block->getProcessedBatches(), worked + 2);
    }

    // Noise with the rows set, then silence: finite and bounded.
    void expectFinite(const tRowList& rows, float bound)
    {
        // The bad values reach a block that is already prepared, as a row change would in use, and
        // not as its starting state.
        setRows(rows);
        expectFiniteBoundedOutput(fxtest::runningNoise(777), bound, 300, 10);
    }
};

// The graph with the block of one key.
template <class tBlock, const char* kKey>
class cBlockTest : public BitColourGraph {
protected:
    // Each call makes a new graph and block, so no case of a table inherits filter, ring or
    // oscillator state from the one before.
    tBlock* build(const std::string& conf = "", float rate = kBitColourRate, const tRowList& rows = {})
    {
        fBlock = make<tBlock>(kKey, conf, rate, rows);
        return fBlock;
    }

    // Not owned. It follows the latest build; tests that make their own graph do not set it.
    tBlock* fBlock = nullptr;
};

// ---- bit colour ----------------------------------------------------------------------------

struct sBitCase {
    const char* name;
    std::string conf;
    float rate;
    // Row positions as the user would set them, mostly 0 to 1, not mapped units. The model maps
    // lo, hi, sr and bits itself. The order is that of the columns in the table of cases.
    float mix, lo, hi, sr, bits, round, stereo, focus, modRate, modDepth, alias, aa2, aa3, feedback;
};

// The bit colour worked out sample by sample from the row values (fixed for the run), starting
// from the state after prepare with the default rows.
struct cBitColourModel {
    // State of one channel: input and output memory of two high-passes, two low-passes, the
    // fraction of a step gathered so far (acc), the last output after the slew limit, the output
    // low-pass, and the ring of steps with pos at the newest.
    struct sCh {
        float hp1In = 0, hp1Out = 0, hp2In = 0, hp2Out = 0, lp1 = 0, lp2 = 0, acc = 0, last = 0, lp = 0;
        int pos = 0;
        float ring[32];
    };
    sBitCase c;
    sCh ch[2];
    cOnePole bitsPole, holdPole, gainPole, mixPole, loCut, hiCut;
    // The hold is smoothed as a row position and mapped afterwards, so it starts at the row
    // default 0.5. The bit depth is smoothed after mapping, so its start is the mapped default,
    // set in the constructor.
    float bitsState, holdState = 0.5f, gainState = 1.0f, mixState = 1.0f;
    float phase = 0.0f, prevClean = -1.0f, nHi = 1.0f, nLo = 0.0f;
    // Values no case uses, so the first batch counts as a change and works out both cutoffs.
    float lastHi = -1.0f, lastLo = -1.0f, lastFocus = -1.0f;

    // The ring stores the band plus 1, so 1.0 in each slot means silence; zeros would start as a
    // signal of -1. The right channel starts half a step ahead, which is the offset of the default
    // Stereo 1.
    explicit cBitColourModel(const sBitCase& k) : c(k)
    {
        for (sCh& s : ch)
            std::fill(s.ring, s.ring + 32, 1.0f);
        ch[1].acc = 0.5f;
        bitsState = bits(0.5f);
        // This pole and the next are stepped once a batch, so their cutoff is 64 times the one
        // wanted: 320 = 5 Hz times 64. The gain and mix poles are stepped at each frame and take
        // their 10 Hz as it is.
        bitsPole.setCutoff(320.0f / c.rate);
        holdPole.setCutoff(320.0f / c.rate);
        gainPole.setCutoff(10.0f / c.rate);
        mixPole.setCutoff(10.0f / c.rate);
    }
    static float bits(float x) { return taper(0.5f, 11, 1.0f, 24.0f, 5.0f, x); }
    static float holdRate(float x) { return taper(0.5f, 11, 10.0f, 44100.0f, 200.0f, x); }
    // Equal ratios over the row: 0.5 gives 20 times the root of 1000, about 632 Hz, and 0.75 about
    // 3557 Hz.
    static float cut(float x) { return taper(0.0f, 1, 20.0f, 20000.0f, 0.5f, x); }

    // Works on 64 frames in place. First the batch values are found (smoothing, oscillator,
    // anti-alias amounts, cutoffs), then each frame runs through band filters, ring, quantiser,
    // slew limit, low-pass and mix. Batches must be given in order from the first one, since
    // nearly all state carries over.
    void batch(float* x[2], int channels)
    {
        const float rate = c.rate;
        const float fb = c.feedback;
        // Makes up part of the level lost when a new step is blended into its slot by 1 - fb. With
        // feedback 0.5 the gain is 1.63, so one write adds 0.81 of the band; with 0.9 it is 3.26
        // and adds 0.33.
        const float gfb = 1.0f / (1.0f - 0.77f * fb);
        const float m = holdRate(batchStep(holdPole, holdState, c.sr));
        // The hold rate times 32 gives ring steps per second, so the ring goes round once per hold
        // period. 1000 Hz at 44100 is 0.726 steps a frame. Depth spreads this from 1 - depth to 1
        // + depth times the value; fourth roots are taken so that the oscillator moves between the
        // two ends along a fourth-power curve.
        const float lo4 = std::pow((1.0f - c.modDepth) * m * 32.0f / rate, 0.25f);
        const float hi4 = std::pow((1.0f + c.modDepth) * m * 32.0f / rate, 0.25f);
        float mix = c.mix;
        // The small addend keeps the quotient finite at smoothing 0, where the factor of 100000
        // makes the blend between two steps a jump.
        const float kAlias = 1.0f / (c.alias + 0.00001f);
        // The factor 0.499 keeps the rounding term between 0.001 and 0.999, always inside one
        // level. Row 0.5 gives ordinary rounding by 0.5; row 0.9 gives 0.1008, so a level is only
        // reached from 0.8992 of the way to it.
        const float bias = (c.round * 2.0f - 1.0f) * 0.499f;
        const float offset = c.stereo * 0.5f;
        const float t = batchStep(bitsPole, bitsState, bits(c.bits));
        // Levels per unit: 5 bits give 16 and a level height of 1/16, 1 bit gives a height of 1.
        const float a = std::exp2(t - 1.0f);
        const float w = 1.0f / a;
        const float bq = clamp01(1.0f - std::pow(w, 0.57f));
        // Lowers coarse settings, which would otherwise be loud: the gain is 0.2 at 1 bit, about
        // 0.77 at 5 bits and close to 1 at 24.
        const float gq = 1.0f - (1.0f - std::pow(bq, 1.5f)) * 0.8f;
        const float rounding = 0.5f - bias;
        const float r = c.modRate;
        // Row 0 stands still, row 0.5 gives 0.25 Hz and row 1 gives 440 Hz, so most of the row's
        // travel covers slow rates. The denominator reaches zero shortly above row 1.
        const float f = 440.0f * (r * 0.0005681818f) / (1.0f - r * 0.99886364f - 0.0005681818f);
        phase += f * 64.0f / rate;
        phase -= std::floor(phase);
        const float d = 2.0f * phase - 1.0f;
        // A sine of the phase by a short polynomial: y runs over a quarter turn either side of 0
        // and the sign is turned for the second half of the cycle. At the ends of y the polynomial
        // is practically 0, so the sign change makes no jump. The peak is 0.9988, and std::sin
        // would move the hold steps away from the block's.
        const float y = (std::fabs(d) - 0.5f) * 3.1415927f;
        float o = 0.9988062f - 0.49558073f * y * y + 0.03679168f * y * y * y * y;
        if (d > 0.0f)
            o = -o;
        const float base = (o + 1.0f) * 0.5f * (hi4 - lo4) + lo4;
        // Back from the fourth root to steps per frame. The cap of 8 limits one frame to 8 new
        // ring slots, so it can never run round the 32 and overwrite its own steps.
        const float e = std::min(std::max(base * base * base * base, 0.0f), 8.0f);
        const bool focusChanged = c.focus != lastFocus;
        lastFocus = c.focus;
        const bool bandOnly = c.focus == 0.0f;
        // From here to kOut the amounts of the two anti-alias stages are found. h rises from 0 to
        // 1 between hold rates of 20 and 190 Hz, v between 1 and 4 bits.
        const float h = clamp01((m - 20.0f) / 170.0f);
        const float v = clamp01((t - 1.0f) / 3.0f);
        const float aw = c.alias * (0.8f * h / (0.6f * h + 1.0f - 0.8f));
        // The slew limit acts most at 1 bit and not at all from 4 bits on. With z = 1 at 44100 Hz
        // a frame may move by 1/352.8, so a change of 1 takes 8 ms. Below 0.00001 the limit is
        // 10000, far above any step of the cases.
        const float z = c.aa2 * (1.0f - v) * aw;
        const float slew = z >= 0.00001f ? 1.0f / (z * z * 0.008f * rate) : 10000.0f;
        const float zz = clamp01((t - 4.0f) / 6.0f);
        // The output low-pass is the other half: strongest at 4 bits, absent at 1 bit and from 10
        // bits on. The next line maps b = 1 to 20000 Hz, 0.5 to 992 Hz and 0 to 200 Hz.
        const float b = 1.0f - c.aa3 * (1.0f - zz) * v * aw;
        const float kOut = 1.0f - std::exp(-6.2831855f * (b * 0.04f / (1.0f - 0.92f * b - 0.04f) * 19800.0f + 200.0f) / rate);
        // The wet path fades only when both settings are fine: the first factor runs from 21 to
        // 23.5 bits, the second from 20000 Hz to about 44100 Hz. Either one at 0 leaves the mix as
        // set.
        mix *= 1.0f - clamp01((t - 21.0f) * 0.4f) * clamp01((m - 20000.0f) * 4.149722e-5f);
        // The lesser of the two upper row halves, and 0 in the batch in which Focus changes. The
        // first batch counts as such a change, so the cuts are worked out with 0 and again in the
        // second batch if the settings are clean.
        const float clean =
            focusChanged ? 0.0f : std::min(clamp01((c.bits - 0.5f) * 2.0f), clamp01((c.sr - 0.5f) * 2.0f));
        const bool cleanChanged = clean != prevClean;
        prevClean = clean;
        if (c.hi != lastHi || focusChanged || cleanChanged) {
            lastHi = c.hi;
            // In band-only mode a clean amount moves both cuts outwards. Rows of 0.5 and an amount
            // of 0.5 give 0.75 here and 0.25 for the low cut; an amount of 1 opens the band fully.
            nHi = bandOnly ? c.hi + (1.0f - c.hi) * clean : c.hi;
            hiCut.setCutoff(cut(nHi) / rate);
        }
        if (c.lo != lastLo || focusChanged || cleanChanged) {
            lastLo = c.lo;
            nLo = bandOnly ? c.lo - c.lo * clean : c.lo;
            loCut.setCutoff(cut(nLo) / rate);
        }
        // The narrower the band, the louder its input: 1 for a fully open band, 1.75 for rows 0.25
        // and 0.75, 4 when both cuts meet. With Focus above 0 it stays 1, as the rest of the
        // signal is passed on beside the band.
        const float gainTarget = bandOnly ? 3.0f * (1.0f - nHi + nLo) * (1.0f - nHi + nLo) + 1.0f : 1.0f;
        // Ties the right hold to the left again at the start of a batch. The bound of 0.49 keeps
        // the right fraction below 1 even with the full offset of 0.5; otherwise it would carry a
        // whole step of its own.
        if (channels == 2 && ch[0].acc < 0.49f)
            ch[1].acc = ch[0].acc + offset;
        auto q = [&](float val) {
            return std::trunc(val * a + (val >= 0.0f ? rounding : -rounding)) * w * gq;
        };
        auto guard = [](float s) { return (s + 0.0001f) - 0.0001f; };
        for (int i = 0; i < 64; ++i) {
            // Stepped once per frame, outside the channel loop. Inside it, two channels would
            // smooth twice as fast as one and get different gains.
            const float mixS = oneStep(mixPole, mixState, mix);
            const float g = oneStep(gainPole, gainState, gainTarget);
            for (int k = 0; k < channels; ++k) {
                sCh& s = ch[k];
                const float in = x[k][i];
                const float u = g * in;
                float band = s.hp1Out = guard((u - s.hp1In) * (1.0f + loCut.c) / 2.0f + loCut.c * s.hp1Out);
                s.hp1In = u;
                // The second stage of the high-pass, and of the low-pass below, makes the slopes
                // steeper when the band is heard alone. With Focus above 0 their memories are not
                // touched.
                if (bandOnly) {
                    const float y2 = guard((band - s.hp2In) * (1.0f + loCut.c) / 2.0f + loCut.c * s.hp2Out);
                    s.hp2In = band;
                    band = s.hp2Out = y2;
                }
                band = s.lp1 = guard((1.0f - hiCut.c) * band + hiCut.c * s.lp1);
                if (bandOnly)
                    band = s.lp2 = guard((1.0f - hiCut.c) * band + hiCut.c * s.lp2);
                s.acc += e;
                // Whole steps due in this frame. A fraction of 0.6 plus 0.726 gives one step and
                // leaves 0.326 for the next frame.
                const int n = static_cast<int>(s.acc);
                for (int j = 1; j <= n; ++j) {
                    float& slot = s.ring[(s.pos + j) % 32];
                    // The old content of a slot was written 32 steps earlier, so the feedback is
                    // an echo one trip round the ring late. All steps of one frame take the same
                    // band value.
                    slot = slot * fb + (band * gfb + 1.0f) * (1.0f - fb);
                }
                if (n > 0) {
                    s.pos = (s.pos + n) % 32;
                    s.acc -= static_cast<float>(n);
                }
                const float qNow = q(s.ring[s.pos] - 1.0f), qBefore = q(s.ring[(s.pos + 31) % 32] - 1.0f);
                // Blends from the step before to the newest one as the fraction grows. Smoothing 1
                // is a straight line over the whole step; smoothing 0 is there as soon as the
                // fraction passes 0.00001.
                float step = (qNow - qBefore) * clamp01(kAlias * s.acc) + qBefore;
                if (std::fabs(step) < 1e-9f)
                    step = 0.0f;
                const float dd = step - s.last;
                // A change below 0.000001 is taken as it is; a larger one moves by at most the
                // slew limit and keeps its sign.
                if (std::fabs(dd) >= 1e-6f)
                    step = s.last + (dd < 0.0f ? -1.0f : 1.0f) * std::min(slew, std::fabs(dd));
                s.last = step;
                s.lp += (step - s.lp) * kOut;
                // Focus 1 adds the untouched rest of the signal, in minus band, to the coarsened
                // band. Focus 0 leaves the coarsened band alone. With the mix at 0 the input comes
                // out unchanged.
                x[k][i] = in + ((in - band) * c.focus + s.lp - in) * mixS;
            }
        }
    }
};

// An array with a name of its own, because a string literal cannot be a template argument.
constexpr char kBitColourKey[] = "cBitColor";
using BitColourBlockTest = cBlockTest<Block::cBitColorBlock, kBitColourKey>;

TEST_F(BitColourBlockTest, RowsAreMadeWithTheirDefaults)
{
    // No row is set, so the values read back are the ones the block made.
    build();
    expectRowDefaults({
        {"FX_Enable", 0.0f},       {"FX_Mix", 1.0f},      {"FX_FilterLo", 0.0f},       {"FX_FilterHi", 1.0f},
        {"FX_DegradeSR", 0.5f},    {"FX_BitDepth", 0.5f}, {"FX_RoundError", 0.5f},     {"FX_Stereo", 1.0f},
        {"FX_Focus", 1.0f},        {"FX_DegradeModRate", 0.1f}, {"FX_DegradeModDepth", 0.1f},
        {"FX_AliasSmoothing", 0.0f}, {"FX_AA2", 0.5f},    {"FX_AA3", 0.5f},            {"FX_Feedback", 0.5f},
        {"FX_ResetCounter", 0.0f}});
}

TEST_F(BitColourBlockTest, OutputMatchesTheStepRingWorkedOutHereForATableOfSettings)
{
    const sBitCase cases[] = {
        // name, conf, rate, mix, lo, hi, sr, bits, round, stereo, focus, modRate, modDepth, alias, aa2, aa3, fb
        {"defaults", "", 44100, 1, 0, 1, 0.5f, 0.5f, 0.5f, 1, 1, 0.1f, 0.1f, 0, 0.5f, 0.5f, 0.5f},
        {"two bits, heavy feedback, half wet", "", 44100, 0.5f, 0, 1, 0.4f, 0.1f, 0.5f, 1, 1, 0.3f, 0.6f, 0, 0.5f,
         0.5f, 0.9f},
        {"alias smoothing: slew limit and output low-pass", "", 48000, 1, 0.1f, 0.9f, 0.3f, 0.2f, 0.5f, 1, 1, 0.5f,
         0.3f, 1, 1, 1, 0.2f},
        {"a band 700 Hz to 4 kHz, the rest clean", "", 44100, 1, 0.5f, 0.77f, 0.6f, 0.3f, 0.5f, 1, 1, 0.1f, 0.1f,
         0.5f, 0.5f, 0.5f, 0.5f},
        {"band only, opened by the settings", "", 44100, 1, 0.4f, 0.6f, 0.8f, 0.7f, 0.5f, 1, 0, 0.2f, 0.2f, 0, 0.5f,
         0.5f, 0.3f},
        {"band only, closed: input gain 4", "", 44100, 0.8f, 0.5f, 0.5f, 0.3f, 0.3f, 0.5f, 0, 0, 0.9f, 1, 0.2f,
         0.3f, 0.7f, 0},
        {"rounding bias up, no stereo offset", "", 44100, 1, 0, 1, 0.45f, 0.35f, 0.9f, 0, 0.6f, 1, 0.5f, 0, 0.5f,
         0.5f, 0.5f},
        {"rounding bias down, fast oscillator", "", 96000, 1, 0, 1, 0.55f, 0.45f, 0.1f, 0.5f, 1, 1, 1, 0.3f, 0.5f,
         0.5f, 0.6f},
        {"mono block", "mono", 44100, 1, 0.2f, 0.8f, 0.5f, 0.25f, 0.5f, 1, 0.5f, 0.1f, 0.1f, 0, 0.5f, 0.5f, 0.5f},
        {"clean settings fade the wet path out", "", 44100, 1, 0, 1, 1, 1, 0.5f, 1, 1, 0.1f, 0.1f, 0, 0.5f, 0.5f,
         0.5f},
    };
    for (const sBitCase& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.conf, c.rate,
              {{"FX_Enable", 1},         {"FX_Mix", c.mix},          {"FX_FilterLo", c.lo},
               {"FX_FilterHi", c.hi},    {"FX_DegradeSR", c.sr},     {"FX_BitDepth", c.bits},
               {"FX_RoundError", c.round}, {"FX_Stereo", c.stereo},  {"FX_Focus", c.focus},
               {"FX_DegradeModRate", c.modRate}, {"FX_DegradeModDepth", c.modDepth},
               {"FX_AliasSmoothing", c.alias}, {"FX_AA2", c.aa2},    {"FX_AA3", c.aa3},
               {"FX_Feedback", c.feedback}});
        fSource->fGen = chord;
        // 0.22 s at 44100 Hz, several times the 32 ms time constant of the 5 Hz smoothing. Both
        // the approach from the defaults and the settled sound are thus compared.
        const int frames = 64 * 150;
        std::vector<float> out[2];
        runFrames(frames, out);

        const int channels = c.conf == "mono" ? 1 : 2;
        cBitColourModel model(c);
        std::vector<float> expected[2] = {std::vector<float>(frames), std::vector<float>(frames)};
        // The model has to see the same batch borders as the block, since smoothing, oscillator
        // and the tie between the holds work once a batch. It knows nothing of the block's
        // fade-in, which is why the comparison leaves out the first batch.
        for (int start = 0; start < frames; start += 64) {
            for (int k = 0; k < 2; ++k)
                for (int i = 0; i < 64; ++i)
                    expected[k][start + i] = chord(start + i, k);
            float* x[2] = {expected[0].data() + start, expected[1].data() + start};
            model.batch(x, channels);
        }
        for (int k = 0; k < channels; ++k) {
            SCOPED_TRACE(k);
            const auto [error, at] = worst(out[k], expected[k]);
            EXPECT_LT(error, 2e-5) << "at frame " << at;
            // The effect is heard (clean settings: the fade has its own test).
            float change = 0.0f;
            for (int f = frames / 2; f < frames; ++f)
                change = std::max(change, std::fabs(out[k][f] - chord(f, k)));
            // The word clean in a case's name switches this check off for that case, so think of
            // it when naming a new one. The check itself keeps a case from passing because neither
            // side does anything.
            if (std::string(c.name).find("clean") == std::string::npos) {
                EXPECT_GT(change, 0.02f);
            }
        }
    }
}

TEST_F(BitColourBlockTest, OutsideTheBandPassesCleanInsideItTheSignalIsCoarsened)
{
    struct sCase {
        const char* name;
        float hz;
        bool coarsened;
    };
    // The band 2 kHz to 20 kHz at two bits and a 1 kHz hold.
    const sCase cases[] = {{"60 Hz below the band", 60.0f, false}, {"6 kHz in the band", 6000.0f, true}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // FilterLo 0.667 is 20 Hz times 1000 to the power 0.667, about 2 kHz. A 60 Hz tone leaves
        // some 3 % in the band, which two bits round to nothing; this missing part is the whole
        // error and lies under the limit of 0.05.
        build("", kBitColourRate,
              {{"FX_Enable", 1}, {"FX_FilterLo", 0.667f}, {"FX_FilterHi", 1}, {"FX_BitDepth", 0.1f},
               {"FX_DegradeSR", 0.58f}, {"FX_DegradeModDepth", 0}});
        fSource->fGen = [&c](int64_t f, int) { return 0.5f * std::sin(6.2831853f * c.hz * f / kBitColourRate); };
        std::vector<float> out[2];
        runFrames(64 * 300, out);
        double error = 0.0, power = 0.0;
        // Only the last 100 batches count, when bit depth, hold and gain have settled.
        for (int f = 64 * 200; f < 64 * 300; ++f) {
            const float in = fSource->fGen(f, 0);
            error += (out[0][f] - in) * (out[0][f] - in);
            power += in * in;
        }
        // The RMS of the change relative to the RMS of the input, so the tone's level does not
        // matter.
        const double ratio = std::sqrt(error / power);
        if (c.coarsened)
            EXPECT_GT(ratio, 0.3);
        else
            EXPECT_LT(ratio, 0.05);
    }
}

TEST_F(BitColourBlockTest, BandOnlyModeOpensWithCleanSettingsAndRaisesTheInputOfAClosedBand)
{
    struct sCase {
        const char* name;
        float focus, bits, sr, lo, hi;
        float clean, inputGain, loHz, hiHz;
    };
    const float lo05 = 20.0f * std::sqrt(1000.0f);  // the middle of the cut range
    // The third case traced: bits 0.75 gives (0.75 - 0.5) * 2 = 0.5 and the sample rate gives 1,
    // so the clean amount is 0.5. The cuts move to rows 0.25 and 0.75, and the gain is 3 * 0.5 *
    // 0.5 + 1 = 1.75.
    const sCase cases[] = {
        {"closed band at the middles", 0, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 4.0f, lo05, lo05},
        {"clean settings open it fully", 0, 1.0f, 1.0f, 0.5f, 0.5f, 1.0f, 1.0f, 20.0f, 20000.0f},
        {"the lesser of the two counts", 0, 0.75f, 1.0f, 0.5f, 0.5f, 0.5f, 1.75f,
         20.0f * std::pow(1000.0f, 0.25f), 20.0f * std::pow(1000.0f, 0.75f)},
        {"with focus the rows stand", 1, 1.0f, 1.0f, 0.5f, 0.5f, 1.0f, 1.0f, lo05, lo05},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build("", kBitColourRate,
              {{"FX_Enable", 1}, {"FX_Focus", c.focus}, {"FX_BitDepth", c.bits}, {"FX_DegradeSR", c.sr},
               {"FX_FilterLo", c.lo}, {"FX_FilterHi", c.hi}});
        fSource->fGen = chord;
        std::vector<float> out[2];
        runFrames(64, out);
        EXPECT_EQ(fBlock->getCleanAmount(), 0.0f) << "the batch in which Focus changed";
        // The amount counts from the batch after the Focus change; the getters are read once that
        // has taken effect.
        runFrames(64 * 2, out);
        EXPECT_NEAR(fBlock->getCleanAmount(), c.clean, 1e-6f);
        EXPECT_NEAR(fBlock->getInputGainTarget(), c.inputGain, 1e-5f);
        EXPECT_NEAR(fBlock->getLowCut(), c.loHz, c.loHz * 1e-4f);
        EXPECT_NEAR(fBlock->getHighCut(), c.hiHz, c.hiHz * 1e-4f);
    }
}

TEST_F(BitColourBlockTest, CleanSettingsFadeTheWetPathOut)
{
    struct sCase {
        float bits, sr, mix;
    };
    // 24 bits reach X = 1; DegradeSR 1 is 44100 Hz, Y = 1. Below either end the wet path stays.
    const sCase cases[] = {{1.0f, 1.0f, 0.0f}, {1.0f, 0.5f, 1.0f}, {0.5f, 1.0f, 1.0f}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " " << c.sr);
        build("", kBitColourRate, {{"FX_Enable", 1}, {"FX_BitDepth", c.bits}, {"FX_DegradeSR", c.sr}});
        fSource->fGen = chord;
        std::vector<float> out[2];
        // The mix target falls only once the smoothed bit depth and hold have come near their
        // ends, and the mix then follows at 10 Hz. 0.65 s before the first compared frame leave
        // nothing audible of the wet path.
        runFrames(64 * 500, out);
        EXPECT_NEAR(fBlock->getMixTarget(), c.mix, 1e-4f);
        if (c.mix == 0.0f) {
            for (int f = 64 * 450; f < 64 * 500; ++f)
                ASSERT_NEAR(out[0][f], chord(f, 0), 1e-5f) << f;
        }
    }
}

TEST_F(BitColourBlockTest, TheRightHoldStartsHalfAStepLateAndTheResetRowStartsAgain)
{
    build("", kBitColourRate, {{"FX_Enable", 1}, {"FX_DegradeModDepth", 0}, {"FX_DegradeSR", 0.3f}});
    // The right hold's lead over the left, as a part of a step in -0.5..0.5.
    auto offset = [&] {
        const float d = fBlock->getHoldPhase(1) - fBlock->getHoldPhase(0);
        // Takes whole steps out of the difference. A lead of exactly half a step may come out as
        // 0.5 or -0.5, so the first check uses the absolute value.
        return d - std::round(d);
    };
    fSource->fGen = chord;
    std::vector<float> out[2];
    runFrames(64, out);
    EXPECT_NEAR(std::fabs(offset()), 0.5f, 1e-4f);
    runFrames(64 * 40, out);

    // Zeros (not silence) after loud input: the ring still holds steps until the reset row moves.
    fSource->fGen = [](int64_t, int) { return 0.0f; };
    std::vector<float> held[2];
    runFrames(64, held);
    EXPECT_GT(std::fabs(held[0].back()) + std::fabs(held[1].back()), 0.0f);
    set("FX_Stereo", 0.0f);
    set("FX_ResetCounter", 1.0f);
    std::vector<float> after[2];
    runFrames(64, after);
    // Exact zeros from the first frame. With Focus at 1 the output holds the input minus the band,
    // so a band filter that still rang would be heard: the reset has to clear the filters as well
    // as the ring.
    for (int c = 0; c < 2; ++c)
        for (float v : after[c])
            EXPECT_EQ(v, 0.0f);
    EXPECT_NEAR(offset(), 0.0f, 1e-4f) << "Stereo 0: both holds together";
}

TEST_F(BitColourBlockTest, NoTailSilenceCostsNothingAndOffKeepsTheState)
{
    build();
    set("FX_Enable", 1.0f);
    expectNoTail(fBlock);

    // Off for a while (after the batch that fades out): the hold stands where it was.
    std::vector<float> out[2];
    runFrames(64 * 3, out);
    set("FX_Enable", 0.0f);
    runFrames(64, out);
    // Taken after the batch that fades out, because the effect still runs during the fade.
    const float phase = fBlock->getHoldPhase(0);
    runFrames(64 * 5, out);
    EXPECT_EQ(fBlock->getHoldPhase(0), phase);
    // The last 64 frames are compared with the input of the same moment, so off also means no
    // delay.
    for (int f = 0; f < 64; ++f)
        EXPECT_EQ(out[0][out[0].size() - 64 + f], chord(fTick - 64 + f, 0));
}

TEST_F(BitColourBlockTest, OffPassesTheInputUnchangedAndSwitchingNeverClicks)
{
    build("", kBitColourRate, {{"FX_BitDepth", 0.2f}});
    const auto [own, switching] = switchingSteps("FX_Enable");
    // The limit depends on the effect's own largest step, since a coarse bit depth makes jumps by
    // itself. Only what switching adds to them counts as a click.
    EXPECT_LT(switching, own * 1.1f + 0.0157f);
}

TEST_F(BitColourBlockTest, TheQuantiserHoldsValuesBeyondTheIntegerRangeAtItsEnds)
{
    // 24 bits: a level of 2^23 per unit, so a band of 1e4 is far beyond 32-bit integers. Band
    // only, full range: the output is the held step.
    build("", kBitColourRate, {{"FX_Enable", 1}, {"FX_BitDepth", 1}, {"FX_DegradeSR", 0.8f}, {"FX_Focus", 0}});
    fSource->fGen = [](int64_t f, int) { return 1.0e4f * std::sin(0.01f * static_cast<float>(f)); };
    std::vector<float> out[2];
    runFrames(64 * 300, out);
    // The held step is within 2^31 / 2^23 = 256 of 0 and keeps the sign of the band (which leads
    // the input by about 32 degrees at 70 Hz).
    int sameSign = 0, counted = 0;
    for (size_t f = 64 * 200; f < out[0].size(); ++f) {
        ASSERT_TRUE(std::isfinite(out[0][f]));
        const float in = fSource->fGen(static_cast<int64_t>(f), 0);
        const float wet = out[0][f];
        // Only frames near the peaks are counted. Above 0.7 of the peak the input is between 44
        // and 136 degrees, so a lead of 32 degrees ends at 168 and does not yet reach the sign
        // change at 180.
        if (std::fabs(in) > 7000.0f) {
            ++counted;
            sameSign += (wet > 0.0f) == (in > 0.0f) ? 1 : 0;
            EXPECT_LE(std::fabs(wet), 257.0f);
        }
    }
    // Keeps the sign check from passing on few or no frames; about half of the 6400 frames should
    // count.
    EXPECT_GT(counted, 1000);
    EXPECT_GT(sameSign, counted * 9 / 10);
}

TEST_F(BitColourBlockTest, BadRowsAndRatesStillGiveFiniteBoundedOutput)
{
    // The feedback case uses rate row 1.0006, just past the zero of the denominator in the
    // oscillator formula near 1.00057, where the plain formula gives a large negative frequency.
    const sColourBadCase cases[] = {
        {"beyond range", kBitColourRate,
         {{"FX_Mix", 9}, {"FX_FilterLo", 5}, {"FX_FilterHi", -3}, {"FX_DegradeSR", 7}, {"FX_BitDepth", 4},
          {"FX_RoundError", 8}, {"FX_Stereo", 9}, {"FX_Focus", -2}, {"FX_DegradeModRate", 3},
          {"FX_DegradeModDepth", 5}, {"FX_AliasSmoothing", 9}, {"FX_AA2", 9}, {"FX_AA3", -9}, {"FX_Feedback", 1.3f}}},
        {"negative", kBitColourRate,
         {{"FX_Mix", -1}, {"FX_DegradeSR", -1}, {"FX_BitDepth", -1}, {"FX_DegradeModRate", -1},
          {"FX_DegradeModDepth", -1}, {"FX_AliasSmoothing", -1}, {"FX_Feedback", -1}}},
        {"not a number", kBitColourRate,
         {{"FX_Mix", kNan}, {"FX_FilterLo", kNan}, {"FX_FilterHi", kNan}, {"FX_DegradeSR", kNan},
          {"FX_BitDepth", kNan}, {"FX_RoundError", kNan}, {"FX_Stereo", kNan}, {"FX_Focus", kNan},
          {"FX_DegradeModRate", kNan}, {"FX_DegradeModDepth", kNan}, {"FX_AliasSmoothing", kNan},
          {"FX_AA2", kNan}, {"FX_AA3", kNan}, {"FX_Feedback", kNan}}},
        {"infinite", kBitColourRate,
         {{"FX_Mix", kInf}, {"FX_DegradeSR", kInf}, {"FX_BitDepth", -kInf}, {"FX_Feedback", kInf},
          {"FX_DegradeModRate", kInf}}},
        {"full feedback, rate pole of the oscillator", kBitColourRate,
         {{"FX_Feedback", 1}, {"FX_DegradeModRate", 1.0006f}}},
        {"one bit, alias smoothing everywhere", kBitColourRate,
         {{"FX_BitDepth", 0}, {"FX_DegradeSR", 0}, {"FX_AliasSmoothing", 1}, {"FX_AA2", 1}, {"FX_AA3", 1}}},
        {"rate 500", 500.0f, {{"FX_DegradeSR", 1}, {"FX_Focus", 0}, {"FX_AliasSmoothing", 1}}},
        {"rate 500000", 500000.0f, {{"FX_DegradeSR", 0}, {"FX_BitDepth", 1}, {"FX_DegradeModRate", 1}}},
    };
    for (const sColourBadCase& c : cases) {
        SCOPED_TRACE(c.name);
        build("", c.rate, {{"FX_Enable", 1}});
        // Only finite output below 100 is asked for. Which value a bad row is replaced by is not
        // fixed here.
        expectFinite(c.rows, 100.0f);
    }
}

// ---- sample degrader -----------------------------------------------------------------------

struct sDegraderCase {
    const char* name;
    std::string conf;
    float rate;
    // Row values again. The two switches count as on above 0, invert and sync from 0.5 up; shape
    // is an index into the waveform table held as a float.
    float bitOn, holdOn, bits, sr, lfoRate, shape, invert, sync, depth, attack, decay;
    tSignal gen;
};

// The degrader worked out batch by batch and frame by frame from the rows (fixed for the run).
std::vector<float> degraderReference(const sDegraderCase& c, int channels, int detectorChannels, int frames,
                                     std::vector<float>& levelsSeen)
{
    // One row for each shape index, with the inverted form second; the random waveform has only
    // one form. The index is not checked here, so a case must use 0 to 7.
    const tLfoWaveform waves[8][2] = {{waveTriangle, waveTriangleInv}, {waveCosine, waveNegCosine},
                                      {waveSquare, waveSquareInv},     {waveSawDown, waveSawUp},
                                      {waveStep3, waveStep3Inv},       {waveStep4, waveStep4Inv},
                                      {waveStep6, waveStep6Inv},       {waveRandom, waveRandom}};
    const int shape = static_cast<int>(c.shape);
    float state[2] = {0.0f, 0.0f};
    const tLfoWaveform wave = waves[shape][c.invert >= 0.5f ? 1 : 0];
    float lfoPhase = 0.0f;
    // Synchronised, lfoRate is bars per cycle with four beats to a bar: 0.25 at 120 bpm is 0.5 /
    // 0.25 = 2 Hz, and the floor of 0.01 avoids dividing by 0. Free running, the row covers 0.01
    // to 12 Hz. The 120 has to agree with the tempo of the host rows.
    const float hz = c.sync >= 0.5f ? 120.0f / 240.0f / std::max(c.lfoRate, 0.01f) : c.lfoRate * 11.99f + 0.01f;
    const float increment = hz * (64.0f / c.rate);
    cOnePole pole;
    // Stepped once a batch, so the cutoff in effect is 5644.8 / 64 = 88.2 Hz.
    pole.setCutoff(5644.8f / c.rate);
    float smooth = 0.0f;
    double position = 0.0;

    // Coefficients of a state variable filter whose high-pass output at 3840 Hz feeds the
    // detector. The damping is 0.45 at usual rates; its upper limit only takes hold when the rate
    // is so low that svfF exceeds 1.55.
    const float svfF = 2.0f * std::sin(3.1415927f * (3840.0f / c.rate));
    const float svfQ = std::min(0.45f, 2.0f - svfF);
    float low[2] = {}, band[2] = {};
    // Envelopes with time constants of 1 s, 33 ms and 0.8 ms.
    const float aSlow = std::exp(-1.0f / c.rate), aMedium = std::exp(-30.0f / c.rate),
                aFast = std::exp(-1250.0f / c.rate);
    float slow = 0.0f, medium = 0.0f, fast = 0.0f;
    // Rows of 0.5 mean no effect; below that the depth is negative and turns the effect round.
    const float ad = (c.attack - 0.5f) * 2.0f, dd = (c.decay - 0.5f) * 2.0f;

    float counter = 0.0f, held[2] = {};
    // Left and right interleaved, so frame f of channel k is at f * 2 + k.
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    for (int start = 0; start < frames; start += 64) {
        float x[2][64];
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < 64; ++i)
                x[k][i] = c.gen(start + i, k);
        // 8 levels at row 0, 128 at 0.5 and 2048 at 1.
        float levels = std::exp2(8.0f * c.bits + 3.0f);
        // Frames per held sample. The hold rate runs from 750 Hz to 48 kHz: row 0.5 is 6000 Hz, or
        // 7.35 frames at 44100. Row 1 gives 0.92 there, below 1, so nothing is held.
        float ratio = c.rate / (750.0f * std::pow(64.0f, c.sr));
        // With both effects off, oscillator, host position and detector stand still.
        if (c.bitOn > 0.0f || c.holdOn > 0.0f) {
            if (c.sync >= 0.5f) {
                // The phase comes from the host position anew in each batch, before that position
                // moves on, so errors do not add up. The increment below only decides the phase
                // left behind after the batch.
                const double cycles = position / std::max(c.lfoRate, 0.01f);
                lfoPhase = static_cast<float>(cycles - std::floor(cycles));
                position += 64.0 / c.rate * (120.0 / 240.0);
            }
            if (c.depth != 0.0f) {
                // The waveform is read before the phase moves, so the first batch uses phase 0. At
                // depth 0 the phase does not move at all.
                float l = c.depth * wave(lfoPhase, state);
                lfoPhase += increment;
                lfoPhase -= std::floor(lfoPhase);
                // Shapes from 2 on jump and are smoothed; triangle and cosine are continuous and
                // stay as they are.
                if (shape > 1)
                    l = batchStep(pole, smooth, l);
                if (c.bitOn > 0.0f)
                    levels = std::max(levels * std::exp2(4.0f * l), 4.0f);
                // The same factor, at most 16 either way, acts on levels and hold: a high
                // oscillator gives finer levels but a longer hold. The ratio needs no floor here,
                // since 1 or less just means no hold.
                ratio *= std::exp2(4.0f * l);
            }
            if (ad != 0.0f || dd != 0.0f) {
                float mostAttack = 0.0f, mostDecay = 0.0f;
                for (int i = 0; i < 64; ++i) {
                    float hi = -1e30f;
                    // Both channels are listened to only if the detector count is exactly 2 and
                    // the block is stereo; other counts, such as 0 or 12, mean the left one alone.
                    for (int k = 0; k < (detectorChannels == 2 && channels == 2 ? 2 : 1); ++k) {
                        low[k] += svfF * band[k];
                        const float h = std::fabs(x[k][i]) - svfQ * band[k] - low[k];
                        band[k] = (band[k] + svfF * h + 0.0001f) - 0.0001f;
                        hi = std::max(hi, h);
                    }
                    // The small offset keeps the envelopes away from 0 in quiet passages, where
                    // the quotients below would otherwise be 0 by 0; they settle at 1 instead.
                    const float e = hi + 0.00001f;
                    slow = ((1.0f - aSlow) * e + aSlow * slow + 0.0001f) - 0.0001f;
                    medium = ((1.0f - aMedium) * e + aMedium * medium + 0.0001f) - 0.0001f;
                    fast = ((1.0f - aFast) * e + aFast * fast + 0.0001f) - 0.0001f;
                    // On a hit the fast envelope overtakes the medium one, and as the sound dies
                    // the slow one stays above the fast. The highest quotient in the batch counts,
                    // so a short peak is not missed.
                    mostAttack = std::max(mostAttack, fast / medium);
                    mostDecay = std::max(mostDecay, slow / fast);
                }
                // The same as each quotient raised to its depth and multiplied: an attack quotient
                // of 4 at depth 0.8 gives about 3.03, at depth -0.8 about 0.33.
                const float m = std::exp(std::log(mostDecay) * dd + std::log(mostAttack) * ad);
                if (c.bitOn > 0.0f)
                    levels = std::max(levels * m, 4.0f);
                ratio *= m;
            }
        }
        levelsSeen.push_back(levels);
        const bool bitOn = c.bitOn > 0.0f;
        // Cuts towards zero: at 8 levels 0.35 becomes 2.8, then 2, and comes out as 0.25.
        auto crush = [&](float v) { return bitOn ? std::trunc(v * levels) / levels : v; };
        for (int i = 0; i < 64; ++i) {
            if (c.holdOn > 0.0f && ratio > 1.0f) {
                if (counter <= 0.0f) {
                    for (int k = 0; k < channels; ++k)
                        held[k] = crush(x[k][i]);
                    // Added, not set, so the fraction carries over. With a ratio of 7.35 new
                    // samples are taken at frames 0, 8 and 15, and the average is right. The
                    // counter is shared by the channels and runs on across batches.
                    counter += ratio;
                }
                for (int k = 0; k < channels; ++k)
                    x[k][i] = held[k];
                counter -= 1.0f;
            } else {
                // Without a hold the frames are only crushed, and the counter keeps its value for
                // when the hold returns.
                for (int k = 0; k < channels; ++k)
                    x[k][i] = crush(x[k][i]);
            }
            for (int k = 0; k < 2; ++k)
                out[static_cast<size_t>(start + i) * 2 + k] = x[k][i];
        }
    }
    return out;
}

constexpr char kSampleDegraderKey[] = "cSampleDegrader";
using SampleDegraderBlockTest = cBlockTest<Block::cSampleDegraderBlock, kSampleDegraderKey>;

TEST_F(SampleDegraderBlockTest, RowsAreMadeWithTheirDefaults)
{
    build();
    // Unlike the bit colour, this block is on by default, so its tests do not set FX_Enable.
    expectRowDefaults({
        {"FX_Enable", 1},      {"FX_BitDepthEnable", 1}, {"FX_SampleRateEnable", 1}, {"FX_BitDepth", 0.5f},
        {"FX_SampleRate", 0.5f}, {"FX_LfoRate", 0.4f},   {"FX_LfoShape", 0},         {"FX_LfoShapeInvert", 0},
        {"FX_LfoTempoSync", 0}, {"FX_LfoDepth", 0},      {"FX_AttackDepth", 0.5f},   {"FX_DecayDepth", 0.5f}});
    EXPECT_LT(fStore->find("NumInChannels"), 0) << "looked up, never made";
}

TEST_F(SampleDegraderBlockTest, OutputMatchesTheHoldAndCrushWorkedOutHereForATableOfSettings)
{
    const sDegraderCase cases[] = {
        // name, conf, rate, bitOn, holdOn, bits, sr, lfoRate, shape, invert, sync, depth, attack, decay, gen
        {"defaults", "", 44100, 1, 1, 0.5f, 0.5f, 0.4f, 0, 0, 0, 0, 0.5f, 0.5f, chord},
        {"crush only, 8 levels", "", 44100, 1, 0, 0, 0.5f, 0.4f, 0, 0, 0, 0, 0.5f, 0.5f, chord},
        {"hold only at 750 Hz", "", 48000, 0, 1, 0.5f, 0, 0.4f, 0, 0, 0, 0, 0.5f, 0.5f, chord},
        {"full rate below 48 kHz: no hold", "", 44100, 1, 1, 0.7f, 1, 0.4f, 0, 0, 0, 0, 0.5f, 0.5f, chord},
        {"triangle oscillator", "", 44100, 1, 1, 0.3f, 0.4f, 0.8f, 0, 0, 0, 0.7f, 0.5f, 0.5f, chord},
        {"inverted cosine, negative depth", "", 44100, 1, 1, 0.4f, 0.3f, 0.6f, 1, 1, 0, -0.5f, 0.5f, 0.5f, chord},
        {"smoothed square", "", 96000, 1, 1, 0.2f, 0.6f, 1.0f, 2, 0, 0, 1, 0.5f, 0.5f, chord},
        {"rising saw synchronised to the host", "", 44100, 1, 1, 0.5f, 0.5f, 0.25f, 3, 1, 1, 0.8f, 0.5f, 0.5f,
         chord},
        {"attack and decay detector, two channels", "", 44100, 1, 1, 0.4f, 0.3f, 0.4f, 0, 0, 0, 0, 0.9f, 0.2f, hits},
        {"detector on the left only", "ch,1", 44100, 1, 1, 0.4f, 0.3f, 0.4f, 0, 0, 0, 0, 0.3f, 0.8f, hits},
        {"mono block", "mono", 44100, 1, 1, 0.35f, 0.45f, 0.5f, 5, 0, 0, 0.4f, 0.7f, 0.5f, hits},
    };
    for (const sDegraderCase& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.conf, c.rate,
              {{"FX_BitDepthEnable", c.bitOn}, {"FX_SampleRateEnable", c.holdOn}, {"FX_BitDepth", c.bits},
               {"FX_SampleRate", c.sr}, {"FX_LfoRate", c.lfoRate}, {"FX_LfoShape", c.shape},
               {"FX_LfoShapeInvert", c.invert}, {"FX_LfoTempoSync", c.sync}, {"FX_LfoDepth", c.depth},
               {"FX_AttackDepth", c.attack}, {"FX_DecayDepth", c.decay}});
        fSource->fGen = c.gen;
        const int frames = 64 * 200;
        std::vector<float> out[2];
        runFrames(frames, out);
        const int channels = c.conf == "mono" ? 1 : 2;
        std::vector<float> levels;
        // The reference is given the detector count the block itself reports, so a conf read
        // wrongly would not show here; a test of its own covers that.
        const std::vector<float> ref = degraderReference(c, channels, fBlock->getDetectorChannels(), frames, levels);
        for (int k = 0; k < channels; ++k) {
            SCOPED_TRACE(k);
            std::vector<float> expected(frames);
            for (int f = 0; f < frames; ++f)
                expected[f] = ref[static_cast<size_t>(f) * 2 + k];
            const auto [error, at] = worst(out[k], expected);
            EXPECT_LT(error, 1e-6) << "at frame " << at;
        }
        EXPECT_NEAR(fBlock->getLevels(), levels.back(), levels.back() * 1e-5f);
    }
}

TEST_F(SampleDegraderBlockTest, LevelsNeverFallBelowFour)
{
    // BitDepth 0 is 8 levels; the triangle starts at its top, so depth -1 divides by 16.
    build("", kBitColourRate, {{"FX_BitDepth", 0}, {"FX_LfoDepth", -1}, {"FX_SampleRateEnable", 0}});
    fSource->fGen = chord;
    std::vector<float> out[2];
    runFrames(64 * 2, out);
    EXPECT_EQ(fBlock->getLevels(), 4.0f);
    // Exact equality is fair, as dividing by the power of two 4 loses nothing. The first batch is
    // left out because of the fade-in.
    for (int f = 64; f < 128; ++f)
        EXPECT_EQ(out[0][f], std::trunc(chord(f, 0) * 4.0f) / 4.0f);
}

TEST_F(SampleDegraderBlockTest, WaveformIndexesBeyondTheTableKeepTheWaveformInUse)
{
    build("", kBitColourRate, {{"FX_LfoShape", 9}, {"FX_LfoDepth", 0.5f}});
    fSource->fGen = chord;
    std::vector<float> out[2];
    runFrames(64 * 2, out);
    // The sine is not in the table the shape row chooses from, so it shows that index 9 chose
    // nothing.
    EXPECT_EQ(fBlock->getWaveform(), &waveSine) << "before the first choice";
    // The steps build on each other and must keep their order: 8 and -3 leave the waveform of step
    // 3 in place, 6.5 is cut to 6, and NaN leaves that.
    const std::pair<float, tLfoWaveform> steps[] = {
        {3.0f, &waveSawDown}, {8.0f, &waveSawDown}, {-3.0f, &waveSawDown}, {6.5f, &waveStep6}, {kNan, &waveStep6}};
    for (const auto& [shape, wave] : steps) {
        set("FX_LfoShape", shape);
        runFrames(64, out);
        EXPECT_EQ(fBlock->getWaveform(), wave) << shape;
    }
    set("FX_LfoShapeInvert", 1.0f);
    runFrames(64, out);
    // The shape row is still NaN here, so inverting acts on the last index accepted and not on the
    // row.
    EXPECT_EQ(fBlock->getWaveform(), &waveStep6Inv);
}

TEST_F(SampleDegraderBlockTest, DetectorChannelsFromTheConf)
{
    struct sCase {
        const char* conf;
        float numInChannels;  // below 0: no such row
        int channels, detector;
    };
    // A number is read from its leading digits and not limited: 12abc gives 12, x gives 0. A
    // missing value gives 2, as does the word in without a NumInChannels row. The detector count
    // does not depend on the block being mono.
    const sCase cases[] = {{"", -1, 2, 2},          {"ch,1", -1, 2, 1},      {"ch,x", -1, 2, 0},
                           {"ch,12abc", -1, 2, 12}, {"ch,in", 1, 2, 1},      {"ch,in", -1, 2, 2},
                           {"mono,ch,2", -1, 1, 2}, {"size,4,ch,in", 1, 2, 1}, {"ch", -1, 2, 2}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.conf);
        freshGraph();
        // Has to be there before prepare, which looks the row up and does not make it. This is why
        // the test puts its graph together by hand and does not use build.
        if (c.numInChannels >= 0.0f)
            set("NumInChannels", c.numInChannels);
        auto b = add("FX", "cSampleDegrader", c.conf, "FX_");
        b->prepare(kBitColourRate);
        auto* block = dynamic_cast<Block::cSampleDegraderBlock*>(b.get());
        EXPECT_EQ(block->getChannelCount(), c.channels);
        EXPECT_EQ(block->getDetectorChannels(), c.detector);
        if (c.numInChannels >= 0.0f) {
            set("NumInChannels", 2.0f);
            b->prepare(kBitColourRate);
            EXPECT_EQ(block->getDetectorChannels(), 2) << "read again at each prepare";
        }
    }
}

TEST_F(SampleDegraderBlockTest, SynchronisedOscillatorFollowsTheHostAndTempoZeroStandsStill)
{
    struct sCase {
        float tempo, bars, beat;
        float increment, phase;  // after the first batch (the oscillator steps once)
    };
    const float b64 = 64.0f / kBitColourRate;
    // The third case traced: 90 bpm is 90 / 240 = 0.375 bars a second, over 2 bars per cycle
    // 0.1875 Hz. Beat 4 is one bar, half a cycle, so the phase is 0.5 plus one increment. In the
    // last case 0 bars is raised to 0.01, giving 50 Hz.
    const sCase cases[] = {{120, 1, 0, 0.5f * b64, 0.5f * b64},
                           {120, 0.5f, 2, b64, 0.0f + b64},  // host at half a bar: a whole cycle
                           {90, 2, 4, 0.1875f * b64, 0.5f + 0.1875f * b64},
                           {0, 1, 1, 0.0f, 0.25f},
                           {120, 0, 0, 50.0f * b64, 50.0f * b64}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tempo << " bpm, " << c.bars << " bars, beat " << c.beat);
        build("", kBitColourRate, {{"FX_LfoTempoSync", 1}, {"FX_LfoRate", c.bars}, {"FX_LfoDepth", 0.5f}});
        set("HostTempo", c.tempo);
        set("HostPositionBeat", c.beat);
        fSource->fGen = chord;
        std::vector<float> out[2];
        runFrames(64, out);
        EXPECT_NEAR(fBlock->getOscillatorIncrement(), c.increment, 1e-7f);
        EXPECT_NEAR(fBlock->getOscillatorPhase(), c.phase, 1e-5f);
        runFrames(64 * 20, out);
        for (float v : out[0])
            ASSERT_TRUE(std::isfinite(v));
    }
}

TEST_F(SampleDegraderBlockTest, NoTailAndSwitchingNeverClicks)
{
    build();
    expectNoTail(fBlock);
    build("", kBitColourRate, {{"FX_BitDepth", 0.2f}, {"FX_LfoDepth", 0.5f}});
    const auto [own, switching] = switchingSteps("FX_Enable");
    EXPECT_LT(switching, own * 1.1f + 0.0157f);
}

TEST_F(SampleDegraderBlockTest, TheCrushHoldsValuesBeyondTheIntegerRangeAtItsEnds)
{
    // 2048 levels: 2e6 times 2048 is far beyond 32-bit integers; the sign must stay.
    build("", kBitColourRate, {{"FX_BitDepth", 1}, {"FX_SampleRateEnable", 0}});
    fSource->fGen = [](int64_t, int c) { return c == 0 ? 2.0e6f : -2.0e6f; };
    std::vector<float> out[2];
    runFrames(64 * 3, out);
    for (int f = 64; f < 64 * 3; ++f) {
        // 2147483520 is the largest float below 2^31, where floats lie 128 apart. The margin of 1
        // also accepts 2^31 itself divided by 2048.
        EXPECT_NEAR(out[0][f], 2147483520.0f / 2048.0f, 1.0f);
        EXPECT_NEAR(out[1][f], -2147483520.0f / 2048.0f, 1.0f);
    }
}

TEST_F(SampleDegraderBlockTest, BadRowsTempoAndRatesStillGiveFiniteBoundedOutput)
{
    const sColourBadCase cases[] = {
        {"beyond range", kBitColourRate,
         {{"FX_BitDepth", 50}, {"FX_SampleRate", -20}, {"FX_LfoRate", 90}, {"FX_LfoShape", 1e9f},
          {"FX_LfoDepth", 1e9f}, {"FX_AttackDepth", 9}, {"FX_DecayDepth", -9}}},
        {"not a number", kBitColourRate,
         {{"FX_BitDepth", kNan}, {"FX_SampleRate", kNan}, {"FX_LfoRate", kNan}, {"FX_LfoShape", kNan},
          {"FX_LfoShapeInvert", kNan}, {"FX_LfoTempoSync", kNan}, {"FX_LfoDepth", kNan}, {"FX_AttackDepth", kNan},
          {"FX_DecayDepth", kNan}, {"FX_BitDepthEnable", kNan}}},
        {"infinite", kBitColourRate,
         {{"FX_BitDepth", kInf}, {"FX_SampleRate", -kInf}, {"FX_LfoRate", kInf}, {"FX_LfoDepth", -kInf},
          {"FX_AttackDepth", kInf}}},
        {"detector at full depth both ways", kBitColourRate, {{"FX_AttackDepth", 1}, {"FX_DecayDepth", 0}}},
        {"detector decay only", kBitColourRate, {{"FX_AttackDepth", 0.5f}, {"FX_DecayDepth", 1}, {"FX_BitDepth", 0}}},
        {"random waveform at full depth", kBitColourRate, {{"FX_LfoShape", 7}, {"FX_LfoDepth", 1}, {"FX_LfoRate", 1}}},
        {"sync tempo 0", kBitColourRate, {{"FX_LfoTempoSync", 1}, {"HostTempo", 0}, {"FX_LfoDepth", 1}}},
        {"sync tempo NaN and negative", kBitColourRate,
         {{"FX_LfoTempoSync", 1}, {"HostTempo", kNan}, {"HostPositionBeat", -kInf}, {"FX_LfoDepth", 1}}},
        {"sync huge tempo, rate 0", kBitColourRate,
         {{"FX_LfoTempoSync", 1}, {"HostTempo", 1e30f}, {"FX_LfoRate", 0}, {"FX_LfoDepth", 1}}},
        {"rate 500 with the detector", 500.0f, {{"FX_AttackDepth", 1}, {"FX_DecayDepth", 1}, {"FX_LfoDepth", 1}}},
        {"rate 500000 with the detector", 500000.0f, {{"FX_AttackDepth", 0}, {"FX_DecayDepth", 1}, {"FX_SampleRate", 0}}},
    };
    for (const sColourBadCase& c : cases) {
        SCOPED_TRACE(c.name);
        build("", c.rate);
        // A far lower bound than for the bit colour: cutting towards zero and repeating samples
        // cannot raise the level. The rows are set after the host rows, so a HostTempo in the
        // table replaces the usual one.
        expectFinite(c.rows, 2.0f);
        EXPECT_GE(fBlock->getLevels(), 4.0f);
        // A hold of as many frames as the rate lasts one second, the longest allowed. A NaN would
        // fail this comparison and the one before it too.
        EXPECT_LE(fBlock->getHoldRatio(), c.rate);
    }
}

}  // namespace
