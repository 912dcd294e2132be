// The chorus and flutter blocks in a graph: their output against references worked out here
// from the voices (swept delays, spread, filters, mix) and from the flutter's gain (dip, wear,
// drop-outs) for tables of settings; switching without clicks; the chorus tail that rings out
// and then costs nothing; the flutter's histories and reset row; and bad rows and rates that
// must still give finite, bounded output.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ChorusBlocks.h"
#include "DspRecords.h"
#include "FxTestBasics.h"
#include "FxTestSupport.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

using fxtest::kRate;
constexpr float kFloatPi = 3.1415927f;

using fxtest::largestStep;
using fxtest::noise;
const fxtest::tGen tone = fxtest::tone(0.5f, 440.0f, kRate);

using fxtest::kInf;
using fxtest::kNan;

using fxtest::sBadCase;

// Both test suites are aliases of this template. It keeps the block under its concrete type, so a
// test can check internal state such as voice phases or histories beside the samples that come out
// of the graph.
template <class tBlock>
class cFxFixture : public fxtest::cFxGraphFixture {
protected:
    // The result is null when the factory makes a block of another type than tBlock, because of
    // the dynamic_cast. Table tests call restart() and then build() for each case, in that order,
    // so that fBlock is set anew for the graph being run.
    tBlock* build(const char* type, const std::string& conf = "", float rate = kRate)
    {
        fBlock = dynamic_cast<tBlock*>(addFx(type, conf, rate).get());
        return fBlock;
    }

    // Builds the block with the case's rows and rate, runs the input, then silence, and expects
    // every sample finite and below the bound.
    void runBadCase(const char* type, const std::string& conf, const sBadCase& c,
                    const fxtest::tGen& gen, int silentBatches, float bound)
    {
        // Graph first, then block, then rows: the rows have to be in place before the first batch
        // so that the bad values also reach the block's start-up path.
        restart();
        build(type, conf, c.rate);
        setRows(c.rows);
        expectFiniteBoundedOutput(gen, bound, 200, silentBatches);
    }

    // Set by build() and null until then. It is a plain pointer taken from what addFx() returned,
    // so the fixture must not delete it.
    tBlock* fBlock = nullptr;
};

// ---- chorus -------------------------------------------------------------------------------

using ChorusBlockTest = cFxFixture<Block::cChorusBlock>;

// The floats are raw row values, not Hz or samples; chorusReference() does the conversion. The
// cases fill them by position, so a new field in the middle would shift every value after it.
struct sChorusCase {
    const char* name;
    std::string conf;
    float voices, rate, depth, mix, xmod, xmodAmount, lo, hi, alternate, width;
};

// The chorus worked out frame by frame from its rows, enabled from frame 0: the voices sweep
// a history of the filtered input (faded in over the first batch); the gains glide from the input alone to the mix.
std::vector<std::vector<float>> chorusReference(const sChorusCase& c, int channels, int frames)
{
    // Adding 0.5 and truncating rounds to the nearest count, and the clamp comes before the cast:
    // 7.6 becomes 8.1 and then 8, while 0.4 becomes 0.9, is raised to 1 and gives one voice.
    const int n = static_cast<int>(std::min(std::max(c.voices + 0.5f, 1.0f), 8.0f));
    float mix = c.mix;
    // An amount of 0.5 is neutral. Above it the modulation moves the mix towards 1, below it
    // towards 0. With mix 0.3, XMod 0.8 and amount 1, k is 0.8 and the mix becomes 0.3 + 0.7 * 0.8
    // = 0.86.
    if (c.xmod != 0.0f && c.xmodAmount != 0.5f) {
        const float k = (c.xmodAmount - 0.5f) * 2.0f * c.xmod;
        mix = k > 0.0f ? mix + (1.0f - mix) * k : mix * (1.0f + k);
    }
    const float cs = std::cos(mix * kFloatPi / 2.0f), sn = std::sin(mix * kFloatPi / 2.0f);
    // The norm holds the level down as voices are added. Five voices at mix 0.5 have cs = sn =
    // 0.707, so norm is 1 / sqrt(4.243) = 0.485 and both targets are 0.343. At mix 0 the norm is 1
    // and the input passes at full level.
    const float norm = 1.0f / std::sqrt(cs + n * sn);
    const float targetDry = cs * norm, targetWet = sn * norm;
    const float unit = kRate * 0.01f, base = kRate * 0.013f;
    // The depth curve is steep near its end: 0.5 gives 0.1 units or 48 samples, 1 gives a whole
    // unit or 480. The denominator reaches zero at 1.125, so the formula holds only below that.
    // With the base of 624 samples the delay stays between 144 and 1104 for depths from 0 to 1.
    const float depth = 0.1f * c.depth / (1.0f - 0.8f * c.depth - 0.1f) * unit;
    // The same kind of curve for the rate: 0.5 gives 0.0390625 * 32 = 1.25 Hz and 1 gives 32 Hz.
    // Row 0 would stand still, so the floor of 0.1 Hz keeps the voices moving.
    const float hz = std::max(c.rate * 0.0390625f / (1.0f - 0.921875f * c.rate - 0.0390625f) * 32.0f, 0.1f);
    const bool alt = c.alternate >= 0.5f;
    float phase[8], inc[8];
    // Without alternate the voices share one rate and are set apart by evenly spaced start phases.
    // With it they all start at 0 and drift apart, since each voice runs at half the rate of the
    // one before.
    for (int j = 0; j < n; ++j) {
        phase[j] = alt ? 0.0f : static_cast<float>(j) / n;
        inc[j] = (alt ? hz / static_cast<float>(1 << j) : hz) * (1.0f / kRate);
    }
    // In mono, or at width 0, each voice has gain 1 and the balance factors below are skipped too,
    // even for an odd count.
    const bool spread = c.width != 0.0f && channels == 2;
    float gl[8], gr[8];
    for (int j = 0; j < n; ++j) {
        const float d = 1.0f - c.width, t = 1.0f + 0.35f * c.width;
        // With an odd count there is one more even-numbered voice, and those lean to the right.
        // The factors make up for it by raising the left to 1.08 and lowering the right to 0.84.
        // With 5 voices at width 0.5, voice 0 gets 0.5 * 1.08 = 0.54 left and 1.175 * 0.84 = 0.987
        // right.
        const float u = n % 2 ? 1.08f : 1.0f, v = n % 2 ? 0.84f : 1.0f;
        gl[j] = spread ? (j % 2 == 0 ? d : t) * u : 1.0f;
        gr[j] = spread ? (j % 2 == 0 ? t : d) * v : 1.0f;
    }
    // A 20 Hz one-pole glide. The rate is halved here because the gains step once every two
    // frames; using the full rate would make the reference glide at half the speed.
    const float pole = std::exp(-6.2831855f * (20.0f / (kRate * 0.5f)));
    // The filter rows map exponentially from 20 Hz at 0 to 20 kHz at 1, so 0.4 is about 317 Hz and
    // 0.6 about 1262 Hz. The ratio to the sample rate is capped at 0.5.
    const float loC = std::exp(-6.2831855f * std::min(20.0f * std::pow(1000.0f, c.lo) / kRate, 0.5f));
    const float hiC = std::exp(-6.2831855f * std::min(20.0f * std::pow(1000.0f, c.hi) / kRate, 0.5f));

    // The whole filtered input is kept instead of a ring, so the reference has no wrap-around that
    // could hide a mistake in the block's own.
    std::vector<std::vector<float>> y(channels, std::vector<float>(frames, 0.0f));
    std::vector<std::vector<float>> out(channels, std::vector<float>(frames, 0.0f));
    float hiState[2] = {}, loPrev[2] = {}, loOut[2] = {};
    // The glide starts from the input alone, whatever the mix, which is how the block leaves its
    // off state.
    float dry = 1.0f, wet = 0.0f;
    // Reads before frame 0 give silence, like an emptied ring. Reads ahead of f do not occur in
    // these cases, because the shortest delay is 144 frames.
    auto at = [&](int ch, int i) { return i >= 0 ? y[ch][i] : 0.0f; };
    for (int f = 0; f < frames; ++f) {
        // The gains move before the frame is mixed, so frame 0 already carries the first step of
        // the glide.
        if (f % 2 == 0) {
            wet = (1.0f - pole) * targetWet + pole * wet;
            dry = (1.0f - pole) * targetDry + pole * dry;
        }
        float delay[8];
        // The delay is taken from the phase before it advances, and once per frame for both
        // channels. Moving this into the channel loop would run the sweep twice as fast in stereo.
        for (int j = 0; j < n; ++j) {
            delay[j] = waveSine(phase[j], nullptr) * depth + base;
            phase[j] += inc[j];
            if (phase[j] >= 1.0f)
                phase[j] -= 1.0f;
        }
        for (int ch = 0; ch < channels; ++ch) {
            const float x = noise(f, ch);
            // The emptied ring takes the input in over the first batch.
            float v = f < 64 ? x * static_cast<float>(f + 1) / 64.0f : x;
            // Low-pass first, then high-pass, each skipped at the end of its range where it has
            // nothing to cut. Only the voices hear the filters and the fade-in; the dry path below
            // uses the raw input.
            if (c.hi < 1.0f)
                v = hiState[ch] = (1.0f - hiC) * v + hiC * hiState[ch];
            if (c.lo > 0.0f) {
                loOut[ch] = (1.0f + loC) / 2.0f * (v - loPrev[ch]) + loC * loOut[ch];
                loPrev[ch] = v;
                v = loOut[ch];
            }
            y[ch][f] = v;
            float sum = 0.0f;
            for (int j = 0; j < n; ++j) {
                // A larger index is an older frame, so p0 is the newest of the four points and the
                // fraction moves from p1 towards the older p2. The cubic returns exactly p1 at
                // fraction 0 and p2 at fraction 1, which keeps the sweep continuous as the whole
                // part of the delay changes.
                const int i = static_cast<int>(delay[j]);
                const float fr = delay[j] - i;
                const float p0 = at(ch, f - i + 1), p1 = at(ch, f - i), p2 = at(ch, f - i - 1), p3 = at(ch, f - i - 2);
                const float cubic = 2 * p0 - 5 * p1 + 4 * p2 - p3 + fr * (3 * p1 - 3 * p2 + p3 - p0);
                const float r = p1 + 0.5f * fr * (p2 - p0 + fr * cubic);
                sum += r * (ch == 0 ? gl[j] : gr[j]);
            }
            out[ch][f] = dry * x + wet * sum;
        }
    }
    return out;
}

TEST_F(ChorusBlockTest, OutputMatchesTheSweptVoicesForATableOfSettings)
{
    const sChorusCase cases[] = {
        {"defaults", "", 5.0f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.5f},
        {"mono", "mono", 5.0f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.5f},
        {"width 0 runs the channels apart", "", 4.0f, 0.3f, 0.7f, 0.6f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f},
        {"one voice, all wet", "", 0.4f, 0.8f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f},
        {"eight voices alternate", "", 7.6f, 0.9f, 0.3f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.8f},
        {"filters on", "", 3.0f, 0.5f, 0.5f, 0.7f, 0.0f, 0.0f, 0.4f, 0.6f, 0.0f, 0.3f},
        {"cross-modulated mix", "", 6.0f, 0.2f, 0.4f, 0.3f, 0.8f, 1.0f, 0.0f, 1.0f, 0.0f, 0.5f},
        {"dry only", "", 5.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.5f},
        {"depth 0", "", 2.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f},
    };
    for (const sChorusCase& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        build("cChorus", c.conf);
        set("FX_Voices", c.voices);
        set("FX_Rate", c.rate);
        set("FX_Depth", c.depth);
        set("FX_Mix", c.mix);
        set("XMod", c.xmod);
        set("FX_XMod2Mix", c.xmodAmount);
        set("FX_FilterLo", c.lo);
        set("FX_FilterHi", c.hi);
        set("FX_Alternate", c.alternate);
        set("FX_StereoWidth", c.width);
        set("FX_Enable", 1.0f);
        fSource->fGen = noise;
        // 9600 frames are several times the deepest delay of 1104, so the comparison covers the
        // empty start, the gain glide and the settled sound.
        const int frames = 64 * 150;
        std::vector<float> out[2];
        runFrames(frames, out);
        // With the mono entry only channel 0 has a reference, so the second buffer is not
        // compared.
        const int channels = c.conf == "mono" ? 1 : 2;
        const auto ref = chorusReference(c, channels, frames);
        for (int ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(ch);
            const auto [worst, worstAt] = fxtest::worstError(out[ch], ref[ch]);
            EXPECT_LT(worst, 2e-4) << "at frame " << worstAt;
        }
        // Mix 0 has targets of exactly 1 and 0, equal to where the glide starts, so this case can
        // be held to a much tighter limit than the table's 2e-4.
        if (c.mix == 0.0f) {
            // Settled: the input alone.
            for (int f = frames - 64; f < frames; ++f)
                ASSERT_NEAR(out[0][f], noise(f, 0), 1e-5f);
        }
    }
}

TEST_F(ChorusBlockTest, VoiceCountAlternateRatesAndSpreadGains)
{
    struct sCase {
        float voices, alternate, width;
        int count;
    };
    // 20 and -3 lie outside the range and must be clamped to 8 and 1. The alternate case uses
    // width 0, so it also covers the spread being off.
    const sCase cases[] = {{0.4f, 0.0f, 0.5f, 1}, {7.6f, 0.0f, 0.5f, 8}, {20.0f, 0.0f, 0.5f, 8},
                           {-3.0f, 0.0f, 0.5f, 1}, {4.0f, 1.0f, 0.0f, 4}, {3.0f, 0.0f, 1.0f, 3}};
    // Rate 0.9609375 / 2.171875 gives 1 Hz.
    const float rate = 0.9609375f / 2.171875f;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.voices);
        restart();
        build("cChorus");
        set("FX_Voices", c.voices);
        set("FX_Alternate", c.alternate);
        set("FX_StereoWidth", c.width);
        set("FX_Rate", rate);
        set("FX_Enable", 1.0f);
        fSource->fGen = noise;
        std::vector<float> out[2];
        // The getters are read after one batch, since that is when the block has taken in the
        // rows. The expected phases therefore include 64 frames of movement, 0.00133 of a cycle at
        // 1 Hz.
        runFrames(64, out);
        EXPECT_EQ(fBlock->getVoiceCount(), c.count);
        for (int j = 0; j < c.count; ++j) {
            // Four alternating voices run at 1, 0.5, 0.25 and 0.125 Hz.
            const float hz = c.alternate >= 0.5f ? 1.0f / static_cast<float>(1 << j) : 1.0f;
            EXPECT_NEAR(fBlock->getVoiceFrequency(j), hz, 1e-5f) << j;
            const float start = c.alternate >= 0.5f ? 0.0f : static_cast<float>(j) / c.count;
            EXPECT_NEAR(fBlock->getVoicePhase(j), std::fmod(start + 64.0f * hz / kRate, 1.0f), 1e-5f) << j;
        }
        EXPECT_EQ(fBlock->isSpreadOn(), c.width != 0.0f);
        if (c.width == 1.0f) {
            // Odd count: even voices left 0, right 1.35 * 0.84; odd voices left 1.35 * 1.08.
            EXPECT_NEAR(fBlock->getVoiceLeftGain(0), 0.0f, 1e-6f);
            EXPECT_NEAR(fBlock->getVoiceRightGain(0), 1.35f * 0.84f, 1e-6f);
            EXPECT_NEAR(fBlock->getVoiceLeftGain(1), 1.35f * 1.08f, 1e-6f);
            EXPECT_NEAR(fBlock->getVoiceRightGain(1), 0.0f, 1e-6f);
        }
    }
}

// The width row stays the same here, so gains recomputed only on a width change would keep the
// odd-count factors: voice 1 would stay at 1.458 on the left instead of going to 1.35.
TEST_F(ChorusBlockTest, ChangingTheVoiceCountRedoesTheSpreadGains)
{
    build("cChorus");
    set("FX_Voices", 3.0f);
    set("FX_StereoWidth", 1.0f);
    set("FX_Enable", 1.0f);
    fSource->fGen = noise;
    std::vector<float> out[2];
    runFrames(64, out);
    EXPECT_NEAR(fBlock->getVoiceLeftGain(1), 1.35f * 1.08f, 1e-6f);
    set("FX_Voices", 4.0f);
    runFrames(64, out);
    EXPECT_NEAR(fBlock->getVoiceLeftGain(1), 1.35f, 1e-6f) << "an even count has unit balance factors";
    EXPECT_NEAR(fBlock->getVoiceRightGain(0), 1.35f, 1e-6f);
}

TEST_F(ChorusBlockTest, OffPassesTheInputUnchangedAndSwitchingNeverClicks)
{
    build("cChorus");
    // This has to come before the rows are set: it relies on FX_Enable being 0 by default.
    expectPassThrough(tone, 5);
    set("FX_Mix", 1.0f);
    set("FX_Depth", 1.0f);
    // The largest step of the wet sound left running.
    std::vector<float> steady[2];
    set("FX_Enable", 1.0f);
    runFrames(64 * 40, steady);
    float wetStep = 0.0f;
    for (int c = 0; c < 2; ++c)
        wetStep = std::max(wetStep, largestStep(steady[c]));
    std::vector<float> out[2];
    // The switch flips every 9 batches: off at 0, on at 9, and so on until off at 72. Those 576
    // frames are shorter than the deepest delay of 1104, so the switches come while older input is
    // still within reach of the voices.
    for (int n = 0; n < 80; ++n) {
        if (n % 9 == 0)
            set("FX_Enable", (n / 9) % 2 == 0 ? 0.0f : 1.0f);
        runFrames(64, out);
    }
    // The tone at level 0.5 steps at most 0.25 * 2 pi 440 / 48000 = 0.0144 per frame; a hard
    // switch between the tone and the voices steps by up to their whole difference.
    EXPECT_LT(wetStep, 0.05f);
    // runFrames() appends to the buffers, so the step measured here also covers the joins between
    // batches, where a switch takes effect.
    for (int c = 0; c < 2; ++c)
        EXPECT_LT(largestStep(out[c]), std::max(wetStep, 0.0144f) * 1.1f) << c;
}

TEST_F(ChorusBlockTest, RowChangesGlideWithoutSteps)
{
    struct sCase {
        const char* row;
        float from, to;
    };
    // Jumps of the delays or gains by a whole change would step far above the sound's own steps.
    const sCase cases[] = {{"FX_Depth", 0.0f, 1.0f}, {"FX_Depth", 1.0f, 0.0f}, {"FX_Mix", 0.0f, 1.0f},
                           {"FX_Mix", 1.0f, 0.0f},   {"XMod", 0.0f, 1.0f},    {"FX_Rate", 0.0f, 1.0f}};
    // In the XMod case FX_XMod2Mix is 0, so k goes from 0 to -1 and the mix falls from 0.7 to 0.
    // The case's start value is set last, so in the FX_Mix cases it replaces the 0.7.
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " " + std::to_string(c.from));
        restart();
        build("cChorus");
        set("FX_Enable", 1.0f);
        set("FX_Mix", 0.7f);
        set("FX_XMod2Mix", 0.0f);
        set(c.row, c.from);
        fSource->fGen = tone;
        std::vector<float> out[2];
        runFrames(64 * 40, out);
        set(c.row, c.to);
        runFrames(64 * 80, out);
        // The change may step no more than the steady sound before or after it does.
        for (int ch = 0; ch < 2; ++ch) {
            // The buffer holds 40 batches before the change and 80 after it. The last 30 count as
            // settled, which leaves 50 batches for the glide. Both ends are measured because the
            // settled sound itself can step more on one side, as with a faster sweep.
            const std::vector<float>& v = out[ch];
            const float before = largestStep(std::vector<float>(v.begin(), v.begin() + 64 * 40));
            const float after = largestStep(std::vector<float>(v.end() - 64 * 30, v.end()));
            EXPECT_LT(largestStep(v), std::max(before, after) * 1.2f) << ch;
        }
    }
}

TEST_F(ChorusBlockTest, TheTailRingsOutThenTheBlockGoesSilentAndStopsWorking)
{
    build("cChorus");
    set("FX_Enable", 1.0f);
    set("FX_Mix", 1.0f);
    fSource->fGen = noise;
    std::vector<float> out[2];
    runFrames(64 * 10, out);
    // The source now reports level 0, and the level list is emptied so that soundingBatches()
    // counts only batches from the moment the input stopped.
    fSource->sound(0.0f, fTick);
    fLevels.clear();
    const size_t from = out[0].size();
    // 40 batches leave plenty of room after the expected 11 for the block to fall silent; 672 / 64
    // is 10.5 and is rounded up to whole batches.
    runFrames(64 * 40, out);
    // Depth 0.5: 0.05 / 0.5 * 480 = 48 samples, plus the base delay of 624: 672, 11 batches.
    const int sounding = soundingBatches();
    EXPECT_EQ(sounding, 11);
    float tail = 0.0f;
    for (size_t i = from + 64; i < from + 512; ++i)
        tail = std::max(tail, std::fabs(out[0][i]));
    EXPECT_GT(tail, 0.05f) << "the voices went on over the silent input";
    // The longest read reaches 672 * 1.0012 + 2 frames back; the batch after that is all tail.
    float late = 0.0f, end = 0.0f;
    // At depth 0.5 the delays sweep between 576 and 672 frames, so in this window only voices in
    // the longer part of their sweep still find noise in the history.
    for (size_t i = from + 600; i < from + 640; ++i)
        late = std::max(late, std::fabs(out[0][i]));
    // The window runs past the end of the 11th batch at frame 704, so it checks both the last
    // sounding frames and the first batch after them.
    for (size_t i = from + 680; i < from + 64 * 12; ++i)
        end = std::max(end, std::fabs(out[0][i]));
    EXPECT_GT(late, 0.01f) << "the deepest voices still sound";
    EXPECT_LT(end, 1e-6f) << "the tail covers the longest delay";

    // The count is taken once the tail is over and must stand still for 30 batches, then move
    // again when the source sounds: the block sleeps but can be woken.
    const int64_t worked = fBlock->getProcessedBatches();
    runFrames(64 * 30, out);
    EXPECT_EQ(fBlock->getProcessedBatches(), worked) << "a rung-out block does no work";
    fSource->sound(1.0f, fTick);
    runFrames(64 * 3, out);
    EXPECT_GT(fBlock->getProcessedBatches(), worked);
    EXPECT_EQ(fLevels.back(), 1.0f);
}

TEST_F(ChorusBlockTest, BadRowsAndRatesStillGiveFiniteBoundedOutput)
{
    // Depth 1.12 is beyond the range but just short of 1.125, where the depth formula divides by
    // zero: 0.112 / 0.004 gives 28 units, or 13440 samples at the usual rate.
    const sBadCase cases[] = {
        {"beyond range", kRate,
         {{"FX_Voices", 99.0f}, {"FX_Rate", 5.0f}, {"FX_Depth", 1.12f}, {"FX_Mix", 4.0f}, {"FX_FilterLo", 3.0f},
          {"FX_FilterHi", -2.0f}, {"FX_StereoWidth", 9.0f}, {"XMod", 50.0f}, {"FX_XMod2Mix", 7.0f}}},
        {"negative", kRate,
         {{"FX_Voices", -5.0f}, {"FX_Rate", -1.0f}, {"FX_Depth", -3.0f}, {"FX_Mix", -1.0f}, {"FX_StereoWidth", -2.0f}}},
        {"not a number", kRate,
         {{"FX_Voices", kNan}, {"FX_Rate", kNan}, {"FX_Depth", kNan}, {"FX_Mix", kNan}, {"FX_FilterLo", kNan},
          {"FX_FilterHi", kNan}, {"FX_Alternate", kNan}, {"FX_StereoWidth", kNan}, {"XMod", kNan},
          {"FX_XMod2Mix", kNan}}},
        {"infinite", kRate,
         {{"FX_Rate", kInf}, {"FX_Depth", kInf}, {"FX_Mix", -kInf}, {"XMod", kInf}, {"FX_XMod2Mix", 1.0f}}},
        {"rate 500 deepest", 500.0f, {{"FX_Depth", 1.0f}, {"FX_Rate", 1.0f}, {"FX_Voices", 8.0f}}},
        {"rate 500000 deepest", 500000.0f, {{"FX_Depth", 1.0f}, {"FX_Rate", 0.0f}, {"FX_FilterHi", 0.1f}}},
        {"rate 0", 0.0f, {{"FX_Depth", 1.0f}}},
        {"rate NaN", kNan, {{"FX_Depth", 1.0f}}},
    };
    for (const sBadCase& c : cases) {
        SCOPED_TRACE(c.name);
        sBadCase enabled = c;
        // The chorus is off by default, and without this row the cases would test nothing but the
        // pass-through. It goes in front so that a case's own rows are applied after it.
        enabled.rows.insert(enabled.rows.begin(), {"FX_Enable", 1.0f});
        // One input sample in 997 is not a number, and as 997 is no multiple of 64 it lands at
        // changing places in the batch. The 250 silent batches, 16000 frames, outlast even the
        // 14064 frames that the formulas give for depth 1.12.
        runBadCase("cChorus", "", enabled, [](int64_t f, int ch) { return f % 997 == 5 ? kNan : noise(f, ch); },
                   250, 100.0f);
        EXPECT_EQ(fLevels.back(), 0.0f) << "the tail ends";
        // The cubic read needs four neighbouring frames, so the ring must hold at least that many
        // even when a rate of 0 or NaN gives no usable length.
        EXPECT_GE(fBlock->getRingCapacity(), 4);
    }
}

TEST_F(ChorusBlockTest, RowsAreMadeWithTheirDefaults)
{
    build("cChorus");
    // The rows are read straight after build(), before any test value is set. FX_Enable is 0 here
    // but 1 for the flutter, which is why the chorus tests switch the block on themselves.
    const std::pair<const char*, float> rows[] = {
        {"FX_Enable", 0.0f},   {"FX_Voices", 5.0f},   {"FX_Rate", 0.5f},      {"FX_Depth", 0.5f},
        {"FX_Mix", 0.5f},      {"FX_XMod2Mix", 0.0f}, {"FX_FilterLo", 0.0f},  {"FX_FilterHi", 1.0f},
        {"FX_Alternate", 0.0f}, {"FX_StereoWidth", 0.5f}, {"XMod", 0.0f}};
    expectRowDefaults(rows);
}

// ---- flutter ------------------------------------------------------------------------------

using FlutterBlockTest = cFxFixture<Block::cFlutterBlock>;

// A smoothstep stretched over -0.1 to 1.1 and mirrored for negative input, so it does not quite
// reach its ends at 0 and 1: smooth(0) is 0.0197, smooth(0.5) is 0.5 and smooth(1) is 0.9803.
float smooth(float v)
{
    float a = std::fabs(v);
    if (a > 1.1f)
        return 1.0f;
    a = (a + 0.1f) * 0.8333333f;
    return a * a * (3.0f - 2.0f * a);
}

// Filled by position like the chorus cases. The wear gains are given per channel, so flutterGain()
// does not work out wearGain or the wear pan's effect on the wear; those fields must agree with
// channelWear.
struct sFlutterCase {
    const char* name;
    std::string conf;
    float depth, steer, phase, wearGain, wearPan, wearPanEnable, wearDepth, dropSteer, dropMax, dropMin, dropAmount;
    float channelWear[2];  // the wear gain of each channel, worked out by hand (1: none)
};

// The gain of each channel at each frame with steady rows: the dip of the oscillator, the wear
// and the drop-out level; the first batch fades in from the input.
float flutterGain(const sFlutterCase& c, bool perChannel, float hz, int ch, int f)
{
    // Steering takes depth away: at the default steer of 0.5 a depth of 0.5 leaves 0.25, and a
    // steer of 1 leaves about 2 percent.
    const float depth = c.depth * (1.0f - smooth(c.steer));
    // The stereo phase row counts half cycles, so 0.5 starts channel 1 a quarter cycle ahead.
    float phase = ch == 0 ? 0.0f : std::fmod(c.phase * 0.5f, 1.0f);
    const float inc = hz * (1.0f / kRate);
    // The phase is added up step by step from frame 0 so that float rounding builds up as in a
    // running oscillator. The cost grows with f, so much longer runs would become slow.
    for (int i = 0; i < f; ++i) {
        phase += inc;
        if (phase >= 1.0f)
            phase -= 1.0f;
    }
    // The dip reaches from 1 down to 1 - depth, then a make-up gain lifts the whole curve. At
    // depth 1 the gain moves between 0 and 1.41.
    float g = 1.0f;
    if (depth > 0.0f)
        g = ((waveSine(phase, nullptr) - 1.0f) * 0.5f * depth + 1.0f) * (1.0f + depth * 0.41253754f);
    if (c.wearDepth != 0.0f)
        g *= c.channelWear[ch];
    if (c.dropAmount != 0.0f) {
        // The steer value is clamped into the drop-out range and scaled to 0..1: 0.5 between 0.2
        // and 0.8 gives 0.5, and a steer below the minimum gives 0, which is silence. The range
        // must not be empty, as its width is the divisor.
        const float m = std::min(std::max(c.dropSteer, c.dropMin), c.dropMax);
        float l = (m - c.dropMin) / (c.dropMax - c.dropMin);
        // The wear pan, halved, eases the drop-out on one side. At pan 1 and level 0.5, hp is 0.5:
        // channel 1 gets 1 - 0.5 * 0.5 = 0.75 while channel 0 keeps 0.5. A negative pan eases
        // channel 0 instead.
        if (perChannel) {
            const float hp = std::min(std::max(c.wearPan * 0.5f, -1.0f), 1.0f);
            l = ch == 1 ? 1.0f - (1.0f - std::min(std::max(hp, 0.0f), 1.0f)) * (1.0f - l)
                        : 1.0f - (std::min(std::max(hp, -1.0f), 0.0f) + 1.0f) * (1.0f - l);
        }
        g *= l;
    }
    return g;
}

TEST_F(FlutterBlockTest, OutputMatchesTheGainCurveForATableOfSettings)
{
    // Full wear would leave 1 - 0.9803 = 0.0197, so the floor of 0.031 applies. In the next line
    // the 0.5 is the wear depth of the cases that use it: 1 - 0.2593 * 0.5 = 0.870.
    const float wear1 = std::max(1.0f - smooth(1.0f), 0.031f);
    const float wear03 = 1.0f - smooth(0.3f) * 0.5f;
    const sFlutterCase cases[] = {
        {"defaults: worn to the floor", "", 0.5f, 0.5f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f,
         {wear1, wear1}},
        {"mono", "mono", 0.8f, 0.0f, 0.0f, 0.3f, 1.0f, 0.0f, 0.5f, 1.0f, 1.0f, 0.0f, 0.0f, {wear03, wear03}},
        {"no wear, stereo phase", "", 1.0f, 0.2f, 0.5f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, {1.0f, 1.0f}},
        {"wear on channel 1 only", "", 0.3f, 0.0f, 0.0f, 0.3f, 1.0f, 1.0f, 0.5f, 1.0f, 1.0f, 0.0f, 0.0f,
         {1.0f, wear03}},
        {"wear on channel 0 only", "", 0.3f, 0.0f, 0.0f, 0.3f, -1.0f, 1.0f, 0.5f, 1.0f, 1.0f, 0.0f, 0.0f,
         {wear03, 1.0f}},
        {"drop-outs half way", "", 0.4f, 0.0f, 0.2f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.8f, 0.2f, 1.0f, {1.0f, 1.0f}},
        {"drop-outs panned", "", 0.0f, 0.0f, 0.0f, 0.3f, 1.0f, 1.0f, 0.5f, 0.35f, 0.6f, 0.1f, 1.0f, {1.0f, wear03}},
        {"drop-outs steer below", "", 0.2f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.9f, 0.3f, 1.0f, {1.0f, 1.0f}},
    };
    for (const sFlutterCase& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        build("cFlutter", c.conf);
        const std::pair<const char*, float> rows[] = {
            {"FX_Depth", c.depth}, {"FX_DepthSteerSig", c.steer}, {"FX_StereoPhase", c.phase},
            {"FX_WearGain", c.wearGain}, {"FX_WearPan", c.wearPan}, {"FX_WearPanEnable", c.wearPanEnable},
            {"FX_WearDepth", c.wearDepth}, {"FX_DropOutSteerSig", c.dropSteer}, {"FX_DropOutsMax", c.dropMax},
            {"FX_DropOutsMin", c.dropMin}, {"FX_DropOutsAmount", c.dropAmount}};
        setRows(rows);
        fSource->fGen = noise;
        const int frames = 64 * 40;
        std::vector<float> out[2];
        runFrames(frames, out);
        // The reference steps with the block's own frequency, since a tiny difference in Hz would
        // add up over 2560 frames. The check against 8 Hz keeps that from hiding a wrong rate.
        const float hz = fBlock->getFrequency(0);
        EXPECT_NEAR(hz, 8.0f, 1e-3f) << "the rate's default";
        const int channels = c.conf == "mono" ? 1 : 2;
        const bool perChannel = channels == 2 && c.wearPanEnable == 1.0f;
        for (int ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(ch);
            // Only the worst error is kept, so a mismatch gives one message with its frame rather
            // than thousands.
            float worst = 0.0f;
            int worstAt = -1;
            for (int f = 0; f < frames; ++f) {
                const float x = noise(f, ch);
                float expected = x * flutterGain(c, perChannel, hz, ch, f);
                // Frame 0 carries 1/64 of the effect and frame 63 all of it.
                if (f < 64)
                    expected = x + (expected - x) * static_cast<float>(f + 1) / 64.0f;
                if (std::fabs(out[ch][f] - expected) > worst) {
                    worst = std::fabs(out[ch][f] - expected);
                    worstAt = f;
                }
            }
            EXPECT_LT(worst, 2e-4f) << "at frame " << worstAt;
        }
    }
}

TEST_F(FlutterBlockTest, OffOrWithoutDepthAndWearPassesTheInputUnchanged)
{
    struct sCase {
        const char* name;
        float enable, depth, wearDepth;
    };
    // The drop-outs are set to a level of 0.5 in both cases and still must not be heard: without
    // depth and wear they do not make the block active on their own.
    for (const sCase& c : {sCase{"off", 0.0f, 0.5f, 1.0f}, sCase{"no depth, no wear", 1.0f, 0.0f, 0.0f}}) {
        SCOPED_TRACE(c.name);
        restart();
        build("cFlutter");
        set("FX_Enable", c.enable);
        set("FX_Depth", c.depth);
        set("FX_WearDepth", c.wearDepth);
        set("FX_DropOutsAmount", 1.0f);
        set("FX_DropOutSteerSig", 0.5f);
        expectPassThrough(noise, 5);
        EXPECT_FALSE(fBlock->isActive());
    }
}

TEST_F(FlutterBlockTest, SwitchingAndChangingRowsNeverClicks)
{
    build("cFlutter");
    set("FX_Enable", 0.0f);
    set("FX_Depth", 1.0f);
    set("FX_DepthSteerSig", 0.0f);
    set("FX_DropOutsAmount", 1.0f);
    set("FX_DropOutSteerSig", 0.5f);
    fSource->fGen = tone;
    std::vector<float> out[2];
    for (int n = 0; n < 100; ++n) {
        if (n % 9 == 0)
            set("FX_Enable", (n / 9) % 2 == 0 ? 1.0f : 0.0f);
        // The new minimum lies above the steer value of 0.5, so the drop-out level falls from 0.5
        // to 0. Batch 40 is inside an on period (36 to 44), so the change happens while the effect
        // is heard.
        if (n == 40)
            set("FX_DropOutsMin", 0.6f);
        if (n == 60)
            set("FX_WearDepth", 0.0f);
        runFrames(64, out);
    }
    // The tone alone steps by up to 0.0144, and the make-up gain raises that to about 0.0203 at
    // most, so 0.03 leaves room for the dip and the glides but not for a jump of the gain.
    for (int c = 0; c < 2; ++c)
        EXPECT_LT(largestStep(out[c]), 0.03f) << c;
}

TEST_F(FlutterBlockTest, HistoriesOnlyWithASizeEntry)
{
    struct sCase {
        const char* conf;
        int points;
    };
    // A missing, zero or negative count turns the histories off. The entry may follow others, and
    // quotes and line breaks are accepted as well as commas.
    const sCase cases[] = {{"", 0},         {"size", 0},          {"size,0", 0}, {"size,-4", 0},
                           {"size,16", 16}, {"mono,size,8", 8}, {"\"size\"\n12", 12}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.conf);
        restart();
        build("cFlutter", c.conf);
        // The history rows must be absent from the store when no size is given, not merely left at
        // zero.
        for (const char* name : {"FX_AudioVizHistory_1", "FX_AudioVizHistory_2"})
            EXPECT_EQ(fStore->find(name) >= 0, c.points > 0) << name;
        EXPECT_EQ(fBlock->getHistory(0).isEnabled(), c.points > 0);
        EXPECT_EQ(fBlock->getHistory(0).getPointCount(), c.points);
        fSource->fGen = noise;
        std::vector<float> out[2];
        runFrames(64 * 20, out);
        EXPECT_EQ(fBlock->getHistory(1).getTickCount() > 0, c.points > 0);
    }
}

TEST_F(FlutterBlockTest, HistoriesHoldTheSmallestGainOfEachPoint)
{
    // Wear 1 on channel 1 only gives it 0.031; channel 0 keeps the dip of depth 0.25 with its
    // make-up, 0.75 * 1.103 to 1.103. Without per-channel wear both hold the smaller gain.
    struct sCase {
        float perChannel;
        float lo[2], hi[2];
    };
    // The lower limits are exclusive, so even a limit of 0 demands that each point was written.
    // The upper limit of 0.035 leaves room for the worn gain with its make-up, 0.031 * 1.103 =
    // 0.0342.
    const sCase cases[] = {{1.0f, {0.82f, 0.0f}, {1.11f, 0.035f}}, {0.0f, {0.0f, 0.0f}, {0.035f, 0.035f}}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.perChannel);
        restart();
        build("cFlutter", "size,8");
        set("FX_WearPanEnable", c.perChannel);
        fSource->fGen = noise;
        std::vector<float> out[2];
        runFrames(64 * 100, out);
        for (int h = 0; h < 2; ++h) {
            int pushed = 0;
            for (int32_t row : fBlock->getHistory(h).getHistory().getValueRows()) {
                const float v = fStore->getFloat(row);
                EXPECT_GT(v, c.lo[h]) << h;
                EXPECT_LE(v, c.hi[h]) << h;
                pushed += v != 0.0f;
            }
            EXPECT_EQ(pushed, 8) << "11.6 ms points: 11 of them in 6400 frames fill all 8";
        }
    }
}

TEST_F(FlutterBlockTest, ResetCounterPutsThePhasesBack)
{
    build("cFlutter");
    set("FX_StereoPhase", 0.5f);
    fSource->fGen = noise;
    std::vector<float> out[2];
    // Three batches move the phases away from their start first: 192 frames at 8 Hz are 0.032 of a
    // cycle.
    runFrames(64 * 3, out);
    EXPECT_NEAR(fBlock->getPhase(1), 0.25f + 192.0f * 8.0f / kRate, 1e-4f);
    set("FX_ResetCounter", get("FX_ResetCounter") + 1.0f);
    // The counter is raised from its present value because a change triggers the reset. It takes
    // effect before the batch is processed, so the phases read 64 frames past the reset point.
    // Both channels restart from the stereo offset of 0.25, channel 0 included.
    runFrames(64, out);
    EXPECT_NEAR(fBlock->getPhase(0), 0.25f + 64.0f * 8.0f / kRate, 1e-4f);
    EXPECT_NEAR(fBlock->getPhase(1), 0.25f + 64.0f * 8.0f / kRate, 1e-4f);
}

TEST_F(FlutterBlockTest, BadRowsAndRatesStillGiveFiniteBoundedOutput)
{
    // The first two cases aim at the drop-out scaling, where equal limits make the divisor 0 and
    // swapped limits make it negative.
    const sBadCase cases[] = {
        {"empty drop-out range", kRate,
         {{"FX_DropOutsAmount", 1.0f}, {"FX_DropOutsMax", 0.4f}, {"FX_DropOutsMin", 0.4f}}},
        {"reversed drop-out range", kRate,
         {{"FX_DropOutsAmount", 1.0f}, {"FX_DropOutsMax", 0.2f}, {"FX_DropOutsMin", 0.7f}}},
        {"beyond range", kRate,
         {{"FX_Depth", 40.0f}, {"FX_DepthSteerSig", -9.0f}, {"FX_Rate", 50.0f}, {"FX_StereoPhase", 1e9f},
          {"FX_WearGain", 5.0f}, {"FX_WearPan", 8.0f}, {"FX_WearPanEnable", 1.0f}, {"FX_WearDepth", -3.0f},
          {"FX_DropOutsAmount", 1.0f}, {"FX_DropOutSteerSig", 9.0f}, {"FX_DropOutsMax", 1e7f}}},
        {"not a number", kRate,
         {{"FX_Depth", kNan}, {"FX_DepthSteerSig", kNan}, {"FX_Rate", kNan}, {"FX_StereoPhase", kNan},
          {"FX_WearGain", kNan}, {"FX_WearPan", kNan}, {"FX_WearDepth", kNan}, {"FX_DropOutsAmount", 1.0f},
          {"FX_DropOutSteerSig", kNan}, {"FX_DropOutsMax", kNan}, {"FX_DropOutsMin", kNan}}},
        {"infinite", kRate,
         {{"FX_Depth", kInf}, {"FX_StereoPhase", -kInf}, {"FX_DropOutsAmount", kInf}, {"FX_DropOutsMin", -kInf},
          {"FX_DropOutsMax", kInf}}},
        {"rate 500", 500.0f, {{"FX_Depth", 1.0f}, {"FX_DropOutsAmount", 1.0f}, {"FX_DropOutSteerSig", 0.5f}}},
        {"rate 500000", 500000.0f, {{"FX_Depth", 1.0f}, {"FX_DropOutsAmount", 1.0f}, {"FX_DropOutSteerSig", 0.5f}}},
        {"rate 0", 0.0f, {{"FX_Depth", 1.0f}}},
    };
    for (const sBadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The size entry sends the bad gains through the histories too. Ten silent batches are
        // enough because the flutter's gain acts on the current frame and leaves no long tail like
        // the chorus delays.
        runBadCase("cFlutter", "size,32", c, noise, 10, 4.0f);
    }
}

TEST_F(FlutterBlockTest, RowsAreMadeWithTheirDefaults)
{
    build("cFlutter");
    const std::pair<const char*, float> rows[] = {
        {"FX_Enable", 1.0f},        {"FX_Depth", 0.5f},        {"FX_DepthSteerSig", 0.5f},
        {"FX_StereoPhase", 0.0f},   {"FX_WearGain", 1.0f},     {"FX_WearPan", 1.0f},
        {"FX_WearPanEnable", 0.0f}, {"FX_WearDepth", 1.0f},    {"FX_DropOutSteerSig", 1.0f},
        {"FX_DropOutsMax", 1.0f},   {"FX_DropOutsMin", 0.0f},  {"FX_DropOutsAmount", 0.0f},
        {"FX_ResetCounter", 0.0f}};
    expectRowDefaults(rows);
    // FX_Rate is only checked to exist here; its default is covered by the 8 Hz check in the
    // output test.
    EXPECT_GE(fStore->find("FX_Rate"), 0);
}

}  // namespace
