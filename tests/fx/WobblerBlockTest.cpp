// The wobbler block in a graph: its output against the swept delay worked out here frame by
// frame for a table of settings (both oscillators, noise offset and its fade, stereo phase, mix
// and level compensation, the switch-off countdown); the input itself at zero depths; switching
// and row changes without clicks; the tail that rings out and then costs nothing; the reset row;
// the histories of the modulation; ring sizes per rate; bad rows and rates that must still give
// finite, bounded output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "DspRecords.h"
#include "FxTestBasics.h"
#include "FxTestSupport.h"
#include "WobblerBlock.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

using fxtest::kInf;
using fxtest::kNan;
using fxtest::kRate;

using fxtest::largestStep;
using fxtest::noise;
// Runs the wobbler block inside a test graph and checks its output, its tail, its internal phases
// and its sizes from outside. Each test goes through build(), which starts over with a new block;
// rows are then set, the source is given a signal, and runFrames() appends the output to the
// caller's vectors. The exact sound is checked against wobbleReference(), which recomputes the
// whole signal path per frame from raw row values mapped by clampedMidTaper(). The other tests
// rely on properties instead, such as equality with the input, the largest step between samples,
// or the count of batches the block really worked on.
const fxtest::tGen wobblerTone = fxtest::tone(0.5f, 220.0f, kRate);

// The mid taper of a parameter row (raw 0..1 onto lo..hi with mid at 0.5).
float clampedMidTaper(float x, float lo, float mid, float hi)
{
    x = std::min(std::max(x, 0.0f), 1.0f);
    // c is where mid lies within the range, and the curve passes through lo, mid and hi at 0, 0.5
    // and 1. For the second rate (4, 8, 16) c is 1/3, so 0.5 gives 8 Hz; with mid halfway, as for
    // the first depth, the curve is a straight line and 0.2 gives 0.16.
    const float c = (mid - lo) / (hi - lo);
    return c * x / ((2.0f * c - 1.0f) * x + 1.0f - c) * (hi - lo) + lo;
}

class WobblerBlockTest : public fxtest::cFxGraphFixture {
protected:
    // The old block goes with restart(), so pointers from an earlier build must not be kept.
    // fBlock is null if the type is wrong, and the tests use it without checking.
    Block::cWobblerBlock* build(const std::string& conf = "", float rate = kRate)
    {
        restart();
        fBlock = dynamic_cast<Block::cWobblerBlock*>(addFx("cWobbler", conf, rate).get());
        return fBlock;
    }
    // A fresh block with the rows, fed noise for some batches.
    void runNoise(const std::vector<std::pair<const char*, float>>& rows, int batches, std::vector<float> (&out)[2],
                  const std::string& conf = "")
    {
        build(conf);
        setRows(rows);
        fSource->fGen = noise;
        runFrames(64 * batches, out);
    }

    Block::cWobblerBlock* fBlock = nullptr;
};

struct sWobbleCase {
    const char* name;
    std::string conf;
    // Raw row values, not yet mapped; the reference and the block both have to do the mapping
    // themselves.
    float depth, depth2, rate, rate2, lfoNoise, scaler, phase, mix;
    int offAt;  // the batch before which "Enable" goes to 0 (-1: stays on)
};

// The block enabled from frame 0 with steady rows, worked out frame by frame: the two sines
// start at their trough; the noise offset fades in (or out) over half a second; the delay
// follows its target through a 10 Hz pole; the first batch glides from the input; switched
// off, the wet share and its compensation fall to nothing over ten batches.
std::vector<std::vector<float>> wobbleReference(const sWobbleCase& c, int channels, int frames)
{
    // The top of the first depth's range. It is also the ceiling for the first sine plus noise
    // offset, which leaves the remaining 0.2 of the ring to the second sine.
    const float g = 0.8f;
    const float b = clampedMidTaper(c.depth, 0.0f, 0.4f, 0.8f);
    const float v = clampedMidTaper(c.depth2, 0.0f, 0.1f, 0.2f);
    const float incA = clampedMidTaper(c.rate, 0.1f, 4.0f, 8.0f) * (1.0f / kRate);
    const float incB = clampedMidTaper(c.rate2, 4.0f, 8.0f, 16.0f) * (1.0f / kRate);
    const float m = c.scaler, t = c.mix;
    const float o = b + v > 0.0f ? 1.0f : 0.0f;
    // The compensation is a triangle over the mix: 0 dB at both ends, 3 dB at one half, 1.5 dB at
    // a quarter. With both depths at 0 the factor o removes it, since the wet signal is then the
    // input itself.
    const float gain = std::pow(10.0f, (t >= 0.5f ? o * 3.0f * (2.0f - 2.0f * t) : o * 3.0f * 2.0f * t) / 20.0f);
    // Truncated before doubling, so the length is always odd: at 48 kHz it is 960 * 2 + 1 = 1921.
    const int ringLength = static_cast<int>(kRate * 0.02f) * 2 + 1;
    const int fadeLength = static_cast<int>(kRate * 0.5f / 64.0f);
    const float pole = std::exp(-6.2831855f * (10.0f / kRate));
    const bool on = b != 0.0f;
    const bool anyDepth = b != 0.0f || v != 0.0f;

    // A phase of 0.75 is the sine's lowest point, where (a + 1) * 0.5 is 0, so both sweeps start
    // from no delay.
    float phaseA[2] = {0.75f, 0.75f}, phaseB[2] = {0.75f, 0.75f}, delay[2] = {0.0f, 0.0f};
    if (c.phase != 0.0f)
        phaseA[1] = std::fmod(0.75f + c.phase * 0.5f, 1.0f);
    std::vector<std::vector<float>> x(channels, std::vector<float>(frames)), out = x;
    // Frames before the start read as 0, standing for a ring that begins empty.
    auto at = [&](int ch, int i) { return i >= 0 ? x[ch][i] : 0.0f; };
    // The sign carries the direction: a negative count climbs to 0 while the noise offset fades
    // in, a positive one falls to 0 while it fades out.
    int fade = on ? -fadeLength : fadeLength;
    float noiseAmt = 0, offset = 0, prevNoise = 0, prevOffset = 0, prevMix = 0, prevGain = 1;
    bool noisy = false;
    for (int f = 0; f < frames; ++f) {
        const int n = f / 64, k = f % 64;
        const float r = static_cast<float>(63 - k);
        if (k == 0) {
            // In the first batch the earlier values keep their starting state, mix 0 and gain 1,
            // so the output starts at the dry input. Later the rows are steady and only the noise
            // terms still change.
            if (n > 0) {
                prevNoise = noiseAmt;
                prevOffset = offset;
                prevMix = t;
                prevGain = gain;
            }
            // Has to be read before the count moves, or the last batch of a fade-out would not
            // count as fading and its ramp down to 0 would be lost.
            const bool fading = fade != 0;
            float s = 1.0f;
            if (fade < 0)
                s = static_cast<float>(fade++ + fadeLength) / fadeLength;
            else if (fade > 0)
                s = static_cast<float>(--fade) / fadeLength;
            noiseAmt = c.lfoNoise * m * s;
            offset = (g - b) * 0.5f * s * m;
            // Once a fade-out is finished s is back at 1, so it is this gate that keeps the offset
            // out. Nothing jumps, because the last fading batch has already ramped to 0.
            noisy = (m != 0.0f || fading) && (on || fading);
        }
        // r falls from 63 to 0 over the batch, so the last frame sits exactly on the new value.
        const float nNow = noiseAmt + (prevNoise - noiseAmt) / 64.0f * r;
        const float uNow = offset + (prevOffset - offset) / 64.0f * r;
        float mixNow = t + (prevMix - t) / 64.0f * r;
        float gainNow = gain + (prevGain - gain) / 64.0f * r;
        // With offAt at 30 the count is 10 in batch 30 and 1 in batch 39; from batch 40 it is no
        // longer positive and the pass-through further down takes over.
        const int countdown = c.offAt >= 0 && n >= c.offAt ? 10 - (n - c.offAt) : 0;
        if (countdown > 0) {
            // Joins up across batches: the first one runs from 0.9 + 64/640 = 1 down to 0.9 +
            // 1/640, and the next starts at 0.8 + 64/640 = 0.9. The gain heads for 1 rather than
            // 0, so mix and compensation arrive at the dry input together.
            const float fraction = (countdown - 1) / 10.0f + (r + 1.0f) / 640.0f;
            mixNow = t * fraction;
            gainNow = 1.0f + (gainNow - 1.0f) * fraction;
        }
        for (int ch = 0; ch < channels; ++ch) {
            // The current frame has to be stored before the reads below, since short delays use
            // it.
            x[ch][f] = noise(f, ch);
            const float a = waveSine(phaseA[ch], nullptr), bb = waveSine(phaseB[ch], nullptr);
            phaseA[ch] += incA;
            phaseB[ch] += incB;
            // One subtraction is enough, as even 16 Hz moves the phase by a tiny part of a cycle
            // per frame.
            phaseA[ch] -= phaseA[ch] >= 1.0f ? 1.0f : 0.0f;
            phaseB[ch] -= phaseB[ch] >= 1.0f ? 1.0f : 0.0f;
            float sweep = (a + 1.0f) * 0.5f * b;
            if (noisy)
                sweep += uNow + nNow * (g + b);
            // The inner clamp holds slow sine and noise to 0.8, the outer one holds the sum to the
            // ring. With a depth on, one extra sample is added, so the target stays at 1 or more,
            // where the cubic read can work; with both depths at 0 the target is 0.
            const float target = std::min(std::max((bb + 1.0f) * 0.5f * v + std::min(std::max(sweep, 0.0f), g), 0.0f),
                                          1.0f) * ringLength + (anyDepth ? 1.0f : 0.0f);
            // The delay itself is smoothed, starting from 0, so a jump in the target never becomes
            // a jump in the read position. Adding and subtracting 0.0001 in float makes
            // vanishingly small values round to exactly 0.
            delay[ch] = ((1.0f - pole) * target + pole * delay[ch] + 0.0001f) - 0.0001f;
            const float d = delay[ch];
            float wet;
            if (d >= 1.0f) {
                const int i = static_cast<int>(d);
                const float fr = d - i;
                // p1 and p2 enclose the read position, p0 is one frame newer and p3 one older. The
                // curve gives p1 at fr = 0 and p2 at fr = 1, so it stays continuous as i moves on.
                const float p0 = at(ch, f - i + 1), p1 = at(ch, f - i), p2 = at(ch, f - i - 1), p3 = at(ch, f - i - 2);
                wet = p1 + 0.5f * fr * (p2 - p0 + fr * (2 * p0 - 5 * p1 + 4 * p2 - p3 + fr * (3 * p1 - 3 * p2 + p3 - p0)));
            } else {
                // Below a delay of 1 the cubic's p0 would be a frame that has not arrived yet, so
                // two points are used. At a delay of 0 this is exactly the input.
                wet = at(ch, f) * (1.0f - d) + at(ch, f - 1) * d;
            }
            const bool passing = c.offAt >= 0 && n >= c.offAt + 10;
            out[ch][f] = passing ? x[ch][f] : (wet * mixNow + (1.0f - mixNow) * x[ch][f]) * gainNow;
        }
    }
    return out;
}

TEST_F(WobblerBlockTest, OutputMatchesTheSweptDelayForATableOfSettings)
{
    const sWobbleCase cases[] = {
        {"defaults, second rate mid", "", 0.2f, 0.5f, 0.2f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f, -1},
        {"mono, deepest and fastest", "mono", 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, -1},
        {"stereo phase", "", 0.6f, 0.3f, 0.7f, 0.2f, 0.0f, 0.0f, 0.5f, 1.0f, -1},
        {"half mix is compensated by 3 dB", "", 0.4f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.5f, -1},
        {"quarter mix", "", 0.4f, 0.2f, 0.3f, 0.9f, 0.0f, 0.0f, 0.3f, 0.25f, -1},
        {"noise offset fades in", "", 0.5f, 0.3f, 0.4f, 0.5f, 0.7f, 0.5f, 0.0f, 0.8f, -1},
        {"second sine only: the offset fades out", "", 0.0f, 0.8f, 0.5f, 0.6f, 0.4f, 0.6f, 0.0f, 1.0f, -1},
        {"second rate beyond its row maps as the top", "", 0.3f, 0.5f, 0.5f, 8.0f, 0.0f, 0.0f, 0.0f, 1.0f, -1},
        {"switched off after 30 batches", "", 0.5f, 0.5f, 0.6f, 0.5f, 0.0f, 0.0f, 0.2f, 0.7f, 30},
    };
    for (const sWobbleCase& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.conf);
        setRows({{"FX_Depth", c.depth}, {"FX_Depth2", c.depth2}, {"FX_Rate", c.rate}, {"FX_Rate2", c.rate2},
                 {"FX_LfoNoise", c.lfoNoise}, {"FX_LfoNoiseScaler", c.scaler}, {"FX_StereoPhase", c.phase},
                 {"FX_Mix", c.mix}, {"FX_Enable", 1.0f}});
        fSource->fGen = noise;
        const int frames = 64 * 420;  // past the half-second fade at 48 kHz (375 batches)
        std::vector<float> out[2];
        // Run one batch at a time so that the switch-off row changes right before batch offAt, as
        // the reference assumes.
        for (int n = 0; n < frames / 64; ++n) {
            if (n == c.offAt)
                set("FX_Enable", 0.0f);
            runFrames(64, out);
        }
        const int channels = c.conf == "mono" ? 1 : 2;
        // For a mono conf a single channel is computed and compared.
        const auto ref = wobbleReference(c, channels, frames);
        for (int ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(ch);
            const auto [worst, worstAt] = fxtest::worstError(out[ch], ref[ch]);
            EXPECT_LT(worst, 2e-4) << "at frame " << worstAt;
        }
        if (c.offAt >= 0) {
            // The fade to dry still needs the block to work; after those ten batches the count has
            // to stand still although the run goes on to batch 420.
            EXPECT_EQ(fBlock->getProcessedBatches(), c.offAt + 10) << "ten more batches after switching off";
        }
    }
}

TEST_F(WobblerBlockTest, ZeroDepthsAtFullMixGiveTheInputItself)
{
    std::vector<float> out[2];
    runNoise({{"FX_Depth", 0.0f}, {"FX_Depth2", 0.0f}, {"FX_Mix", 1.0f}, {"FX_Enable", 1.0f}}, 20, out);
    // The first batch is left out because the mix is still gliding from 0 there, and weighting wet
    // and dry can round. From frame 64 the mix is exactly 1, so equality can be asked for.
    for (int ch = 0; ch < 2; ++ch)
        for (int f = 64; f < 64 * 20; ++f)
            ASSERT_EQ(out[ch][f], noise(f, ch)) << ch << " " << f;
    EXPECT_EQ(fBlock->getDelay(0), 0.0f);
}

TEST_F(WobblerBlockTest, OffPassesTheInputUnchangedAndSwitchingOffTakesTenBatches)
{
    build();
    expectPassThrough(wobblerTone, 5);
    EXPECT_EQ(fBlock->getProcessedBatches(), 0) << "never switched on: nothing to fade out";
    set("FX_Enable", 1.0f);
    std::vector<float> out[2];
    runFrames(64 * 30, out);
    EXPECT_TRUE(fBlock->isActive());
    set("FX_Enable", 0.0f);
    runFrames(64 * 10, out);
    // Thirty batches switched on plus the ten of the fade-out; the five passed through before add
    // nothing.
    EXPECT_EQ(fBlock->getProcessedBatches(), 40);
    expectPassThrough(wobblerTone, 5);
    EXPECT_FALSE(fBlock->isActive());
}

TEST_F(WobblerBlockTest, SwitchingAndRowChangesNeverClick)
{
    struct sCase {
        const char* name;
        const char* row;
        float from, to;
    };
    // The half mix carries a 3 dB boost that must not drop at once when the block goes off.
    const sCase cases[] = {{"enable", "FX_Enable", 0.0f, 1.0f},   {"disable", "FX_Enable", 1.0f, 0.0f},
                           {"depth on", "FX_Depth", 0.0f, 1.0f},  {"depth off", "FX_Depth", 1.0f, 0.0f},
                           {"depth 2 on", "FX_Depth2", 0.0f, 1.0f}, {"mix", "FX_Mix", 1.0f, 0.0f},
                           {"phase", "FX_StereoPhase", 0.0f, 1.0f}, {"noise", "FX_LfoNoiseScaler", 0.0f, 1.0f}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        // The row under test comes last in the list so that its starting value wins over the
        // general setting of the same row, such as the depth of 0.5.
        setRows({{"FX_Enable", 1.0f}, {"FX_Mix", 0.5f}, {"FX_Depth", 0.5f}, {"FX_LfoNoise", 0.5f}, {c.row, c.from}});
        fSource->fGen = wobblerTone;
        std::vector<float> out[2];
        runFrames(64 * 60, out);
        set(c.row, c.to);
        runFrames(64 * 120, out);
        for (int ch = 0; ch < 2; ++ch) {
            // The steps are compared with those of the steady sound on either side. The first five
            // batches are skipped for the start-up, and the last 40 of the 120 after the change
            // leave 80 for it to settle. The stretch between may exceed the larger of the two by a
            // fifth at most.
            const float before = largestStep(out[ch], 64 * 5, 64 * 60);
            const float after = largestStep(out[ch], out[ch].size() - 64 * 40);
            EXPECT_LT(largestStep(out[ch], 64 * 5), std::max(before, after) * 1.2f) << ch;
        }
    }
    // Toggled every few batches, the output never steps beyond the wobbled or the plain tone.
    build();
    setRows({{"FX_Mix", 0.5f}, {"FX_Depth", 1.0f}, {"FX_Rate", 1.0f}});
    fSource->fGen = wobblerTone;
    std::vector<float> out[2];
    for (int n = 0; n < 200; ++n) {
        // Thirteen batches are more than the ten of a fade-out, so each switch-off reaches the
        // plain input for a few batches before the block comes on again.
        if (n % 13 == 0)
            set("FX_Enable", (n / 13) % 2 == 0 ? 1.0f : 0.0f);
        runFrames(64, out);
    }
    std::vector<float> steady[2];
    set("FX_Enable", 1.0f);
    runFrames(64 * 200, steady);
    // The plain tone's own largest step, 0.5 * 2 pi * 220 / 48000 = 0.0144, serves as a floor,
    // because the switched output is at times just that tone.
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_LT(largestStep(out[ch]), std::max(largestStep(steady[ch]), 0.5f * 6.2831853f * 220.0f / kRate) * 1.2f);
}

TEST_F(WobblerBlockTest, TheTailRingsOutThenTheBlockGoesSilentAndStopsWorking)
{
    struct sCase {
        float depth, depth2;
        int sounding;
    };
    // 48 kHz: a ring of 1921 samples, the tail covers it and the cubic read's three beyond: 31 batches.
    const sCase cases[] = {{0.5f, 0.5f, 31}, {0.0f, 0.5f, 31}, {0.0f, 0.0f, 0}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.depth2);
        std::vector<float> out[2];
        runNoise({{"FX_Enable", 1.0f}, {"FX_Depth", c.depth}, {"FX_Depth2", c.depth2}, {"FX_Rate", 1.0f}, {"FX_Rate2", 1.0f}},
                 300, out);
        fSource->sound(0.0f, fTick);
        // Cleared so that the count covers only batches after the source fell silent.
        fLevels.clear();
        const size_t from = out[0].size();
        runFrames(64 * 40, out);
        const int sounding = soundingBatches();
        EXPECT_EQ(sounding, c.sounding);
        // The silent batches must form one unbroken run at the end; a level that came back later
        // would show up here.
        for (size_t i = sounding; i < fLevels.size(); ++i)
            ASSERT_EQ(fLevels[i], 0.0f);
        if (c.sounding > 0) {
            float tail = 0.0f;
            for (size_t i = from + 64; i < from + 256; ++i)
                tail = std::max(tail, std::fabs(out[0][i]));
            EXPECT_GT(tail, 0.05f) << "the delayed input goes on over the silent input";
            float end = 0.0f;
            // Looks at the last sounding batch as well, which must already have faded out, so
            // going silent cuts nothing off.
            for (size_t i = from + 64 * (c.sounding - 1); i < out[0].size(); ++i)
                end = std::max(end, std::fabs(out[0][i]));
            EXPECT_LT(end, 1e-6f) << "the tail covers the deepest read";
        }
        const int64_t worked = fBlock->getProcessedBatches();
        runFrames(64 * 20, out);
        EXPECT_EQ(fBlock->getProcessedBatches(), worked) << "a rung-out block does no work";
        fSource->sound(1.0f, fTick);
        runFrames(64 * 2, out);
        // Sound has to wake the block in the same batch it arrives in, hence exactly two more.
        EXPECT_EQ(fBlock->getProcessedBatches(), worked + 2);
        EXPECT_EQ(fLevels.back(), 1.0f);
    }
}

TEST_F(WobblerBlockTest, ResetCounterEmptiesTheRingsAndPutsThePhasesBack)
{
    std::vector<float> out[2];
    runNoise({{"FX_Enable", 1.0f}, {"FX_Depth", 0.8f}, {"FX_Rate", 0.5f}, {"FX_Rate2", 0.5f}}, 50, out);
    // The stereo phase glides to 0.5: channel 1's slow sine ends a quarter cycle ahead.
    set("FX_StereoPhase", 0.5f);
    runFrames(64 * 200, out);
    // Adding 1 before the remainder keeps the difference positive when channel 1 has already
    // wrapped and channel 0 has not.
    auto offset = [&] { return std::fmod(fBlock->getPhaseA(1) - fBlock->getPhaseA(0) + 1.0f, 1.0f); };
    EXPECT_NEAR(offset(), 0.25f, 1e-3f);

    set("FX_ResetCounter", get("FX_ResetCounter") + 1.0f);
    fSource->sound(0.0f, fTick);
    const size_t from = out[0].size();
    runFrames(64 * 40, out);
    for (int ch = 0; ch < 2; ++ch)
        for (size_t i = from; i < out[ch].size(); ++i)
            ASSERT_EQ(out[ch][i], 0.0f) << "an emptied ring has nothing to ring out";
    const float incA = clampedMidTaper(0.5f, 0.1f, 4.0f, 8.0f) / kRate, incB = 8.0f / kRate;
    // 50 + 200 batches were worked before the reset, so the rest is how far the sines have run
    // since. Batches the block skips do not move the phases, so counting the run's 40 would be
    // wrong.
    const float batches = static_cast<float>(fBlock->getProcessedBatches()) - 250.0f;
    EXPECT_NEAR(fBlock->getPhaseA(0), std::fmod(0.75f + 64.0f * batches * incA, 1.0f), 1e-4f);
    // Channel 1 can be checked directly here because the fast sine has no stereo offset.
    EXPECT_NEAR(fBlock->getPhaseB(1), std::fmod(0.75f + 64.0f * batches * incB, 1.0f), 1e-4f);
    EXPECT_NEAR(offset(), 0.25f, 1e-3f) << "the reset keeps the offset the glide reached";
    // Phase 0 puts both slow sines together.
    set("FX_StereoPhase", 0.0f);
    fSource->sound(1.0f, fTick);
    runFrames(64 * 200, out);
    EXPECT_EQ(fBlock->getPhaseA(1), fBlock->getPhaseA(0));
}

TEST_F(WobblerBlockTest, HistoriesComeFromTheConfAndHoldTheSignedModulation)
{
    struct sCase {
        const char* conf;
        int points;
    };
    // Both the word and a positive number after it are needed; the pair may also follow other
    // words, as in the last case.
    const sCase cases[] = {{"", 0}, {"size", 0}, {"size,0", 0}, {"size,-3", 0}, {"size,160", 160}, {"mono,size,120", 120}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.conf);
        build(c.conf);
        // Without points the history rows must not be made at all.
        for (const char* name : {"FX_AudioVizHistory_1", "FX_AudioVizHistory_2"})
            EXPECT_EQ(fStore->find(name) >= 0, c.points > 0) << name;
        // Depth 0.16 and depth 2 0.1: the modulation swings within +-0.26.
        setRows({{"FX_Enable", 1.0f}, {"FX_Rate", 1.0f}});
        fSource->fGen = noise;
        std::vector<float> out[2];
        runFrames(64 * 200, out);
        for (int h = 0; h < 2; ++h) {
            // One tick per batch, and none when there is no history.
            EXPECT_EQ(fBlock->getHistory(h).getTickCount(), c.points > 0 ? 200 : 0);
            if (c.points == 0)
                continue;
            EXPECT_EQ(fBlock->getHistory(h).getMode(), 2);
            float lo = 0.0f, hi = 0.0f;
            for (int32_t row : fBlock->getHistory(h).getHistory().getValueRows()) {
                lo = std::min(lo, fStore->getFloat(row));
                hi = std::max(hi, fStore->getFloat(row));
            }
            EXPECT_LT(lo, -0.05f) << "signed points";
            EXPECT_GT(hi, 0.05f);
            // The default depth rows 0.2 and 0.5 map to 0.16 and 0.1, and the two sines together
            // cannot swing further than their sum.
            EXPECT_LE(std::max(-lo, hi), 0.26f + 1e-4f);
        }
    }
}

TEST_F(WobblerBlockTest, RingsAndFadeAreSizedFromTheRate)
{
    struct sCase {
        float rate;
        int length, fade;
    };
    // At 51175 Hz the ring length 2047 sits just below a power of two, yet the cubic read needs three more.
    const sCase cases[] = {{44100.0f, 1765, 344}, {48000.0f, 1921, 375}, {51175.0f, 2047, 399},
                           {500.0f, 21, 3},       {500000.0f, 20001, 3906}, {0.0f, 1765, 344}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.rate);
        build("", c.rate);
        EXPECT_EQ(fBlock->getRingLength(), c.length);
        // The longest delay is the ring length plus 1 and the cubic read goes two frames further
        // back; with the current frame that makes length + 4. For 2047 this is 2051, more than
        // 2048 can hold.
        EXPECT_GE(fBlock->getRingCapacity(), c.length + 4);
        EXPECT_EQ(fBlock->getFadeLength(), c.fade);
    }
}

TEST_F(WobblerBlockTest, BadRowsAndRatesStillGiveFiniteBoundedOutput)
{
    const fxtest::sBadCase cases[] = {
        {"beyond range", kRate,
         {{"FX_Depth", 9.0f}, {"FX_Depth2", 40.0f}, {"FX_Rate", 5.0f}, {"FX_Rate2", 2.0f}, {"FX_LfoNoise", 1e9f},
          {"FX_LfoNoiseScaler", 1e9f}, {"FX_StereoPhase", 1e9f}, {"FX_Mix", 7.0f}}},
        {"negative", kRate,
         {{"FX_Depth", -1.0f}, {"FX_Depth2", -5.0f}, {"FX_Rate", -2.0f}, {"FX_Rate2", -9.0f}, {"FX_LfoNoise", -3.0f},
          {"FX_LfoNoiseScaler", -2.0f}, {"FX_StereoPhase", -0.3f}, {"FX_Mix", -1.0f}}},
        {"not a number", kRate,
         {{"FX_Depth", kNan}, {"FX_Depth2", kNan}, {"FX_Rate", kNan}, {"FX_Rate2", kNan}, {"FX_LfoNoise", kNan},
          {"FX_LfoNoiseScaler", kNan}, {"FX_StereoPhase", kNan}, {"FX_Mix", kNan}}},
        {"infinite", kRate,
         {{"FX_Depth", kInf}, {"FX_Depth2", -kInf}, {"FX_Rate", kInf}, {"FX_LfoNoise", kInf},
          {"FX_LfoNoiseScaler", -kInf}, {"FX_StereoPhase", kInf}, {"FX_Mix", kInf}}},
        {"rate 500 deepest", 500.0f, {{"FX_Depth", 1.0f}, {"FX_Depth2", 1.0f}, {"FX_Rate", 1.0f}, {"FX_Rate2", 1.0f}}},
        {"rate 500000 deepest", 500000.0f, {{"FX_Depth", 1.0f}, {"FX_Depth2", 1.0f}, {"FX_LfoNoiseScaler", 1.0f}}},
        {"rate 0", 0.0f, {{"FX_Depth", 1.0f}}},
        {"rate NaN", kNan, {{"FX_Depth", 1.0f}}},
    };
    for (const fxtest::sBadCase& c : cases) {
        SCOPED_TRACE(c.name);
        build("size,32", c.rate);
        setRows(c.rows);
        set("FX_Enable", 1.0f);
        // A NaN also arrives in the input every 997 frames, so bad samples meet the bad rows and
        // must not stay in the ring or the smoothed delay.
        fSource->fGen = [](int64_t f, int ch) { return f % 997 == 5 ? kNan : noise(f, ch); };
        std::vector<float> out[2];
        runFrames(64 * 200, out);
        set("FX_Enable", kNan);
        runFrames(64 * 20, out);
        set("FX_Enable", 1.0f);
        fSource->sound(0.0f, fTick);
        // Long enough for the longest ring: at 500000 Hz it holds 20001 samples, a tail of 313
        // batches.
        runFrames(64 * 400, out);
        expectFiniteBelow(out, 4.0f);
        EXPECT_EQ(fLevels.back(), 0.0f) << "the tail ends";
    }
}

TEST_F(WobblerBlockTest, RowsAreMadeWithTheirDefaults)
{
    build();
    const std::pair<const char*, float> rows[] = {
        {"FX_Enable", 0.0f},      {"FX_Depth", 0.2f},          {"FX_Depth2", 0.5f},     {"FX_Rate", 0.2f},
        {"FX_Rate2", 0.5f},       {"FX_LfoNoise", 0.0f},       {"FX_LfoNoiseScaler", 0.0f},
        {"FX_StereoPhase", 0.0f}, {"FX_Mix", 1.0f},            {"FX_ResetCounter", 0.0f}};
    expectRowDefaults(rows);
    for (const char* meta : {"FX_Depth.meta", "FX_Depth2.meta", "FX_Rate.meta", "FX_Rate2.meta"})
        EXPECT_GE(fStore->find(meta), 0) << meta;
    set("FX_Enable", 1.0f);
    fSource->fGen = noise;
    std::vector<float> out[2];
    // One batch has to run with the block on before the frequencies and the fade below can be
    // read.
    runFrames(64, out);
    // The default of 0.2 lands at about 1.65 Hz.
    EXPECT_NEAR(fBlock->getFrequencyA(), clampedMidTaper(0.2f, 0.1f, 4.0f, 8.0f), 1e-5f);
    EXPECT_NEAR(fBlock->getFrequencyB(), 8.0f, 1e-5f) << "the second rate starts in the middle of its range";
    // The count starts at minus the fade length and moves by one per batch, so after one batch it
    // is one above its start.
    EXPECT_EQ(fBlock->getFade(), -fBlock->getFadeLength() + 1) << "a depth that is on fades its noise in";
}

}  // namespace
