// The simple reverb block in a graph: its line lengths, its output against a reference worked
// out here from the combs and all-passes, the pre-delay, the mix, switching without clicks, the
// tail that rings out and then costs nothing, and bad rows and rates that must stay finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "SimpleReverbBlock.h"
#include "FxTestSupport.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

using tGen = std::function<float(int64_t, int)>;

using fxtest::peakOf;

// Each test calls build() first and then reads two sides of the block: the audio that runFrames()
// collects, and its own getters for line lengths, pre-delay and processed batches.
class SimpleReverbTest : public fxtest::cFxGraphFixture {
protected:
    // Every call starts over with a new block, and the tests count source frames from 0 after it.
    // The cast gives access to getters that the general block type may not have.
    Block::cSimpleReverbBlock* build(const std::string& conf = "", float rate = 44100.0f)
    {
        restart();
        fBlock = dynamic_cast<Block::cSimpleReverbBlock*>(addFx("cSimpleReverb", conf, rate).get());
        return fBlock;
    }

    // Null until build() runs and replaced by each further call; a prepare at another rate keeps
    // the same block. The pointer does not own it.
    Block::cSimpleReverbBlock* fBlock = nullptr;
};

// Indexed by channel, then line. The second channel's lines are 22 to 24 samples longer, which is
// what makes the two sides differ. The combs rise in length, and the pre-delay test relies on
// index 0 being the shortest.
const int kCombs44[2][8] = {{1105, 1177, 1266, 1345, 1411, 1480, 1546, 1606},
                            {1128, 1200, 1289, 1367, 1434, 1503, 1569, 1628}};
const int kAllPasses44[2][4] = {{545, 429, 330, 214}, {568, 453, 353, 236}};

// The getters must agree with the tables here, because sReverbReference sizes its lines from the
// same tables.
TEST_F(SimpleReverbTest, LineLengthsAt44100AreTheTunedSampleCounts)
{
    build();
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(fBlock->getCombLength(c, i), kCombs44[c][i]) << c << " comb " << i;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(fBlock->getAllPassLength(c, i), kAllPasses44[c][i]) << c << " all-pass " << i;
    }
    // A new rate resizes them (and back again).
    prepare(96000.0f);
    // A length is a time in seconds, less the channel offset on the left and plus it on the right,
    // rounded to whole samples. At 96000 this gives 2404 here and 3545 for the last right comb.
    EXPECT_EQ(fBlock->getCombLength(0, 0), static_cast<int>((0.025306122 - 0.00026077096) * 96000 + 0.5));
    EXPECT_EQ(fBlock->getCombLength(1, 7), static_cast<int>((0.036666665 + 0.00026077096) * 96000 + 0.5));
    prepare(44100.0f);
    // Going back must give the first length again, so a length may not depend on the rates used
    // before.
    EXPECT_EQ(fBlock->getCombLength(1, 7), 1628);
}

// The reverb worked out in double precision from the lengths at 44100.
struct sReverbReference {
    // A circular delay line. Each step must read, then write, then advance: the slot at p holds
    // the value from d.size() steps ago until write() replaces it.
    struct sLine {
        std::vector<double> d;
        size_t p = 0;
        double read() const { return d[p]; }
        void write(double v) { d[p] = v; }
        void advance() { p = (p + 1) % d.size(); }
    };
    sLine comb[2][8], allPass[2][4];
    // The lowpass state in each comb's feedback path, kept from step to step.
    double store[2][8] = {};
    std::vector<double> pre;  // the input history for the pre-delay
    double fb, damp1, damp2, mix;
    int preDelay;

    // Room 0 to 1 maps to a feedback of 0.7 to 0.98, which stays below 1 so that the tail dies
    // away. damp1 and damp2 add up to 1, so damping dulls the loop without adding gain: a damp of
    // 0.8 gives 0.32 and 0.68.
    sReverbReference(double room, double damp, int preDelaySamples, double m)
        : fb(room * 0.28 + 0.7), damp1(damp * 0.4), damp2(1.0 - damp * 0.4), mix(m), preDelay(preDelaySamples)
    {
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < 8; ++i)
                comb[c][i].d.assign(kCombs44[c][i], 0.0);
            for (int i = 0; i < 4; ++i)
                allPass[c][i].d.assign(kAllPasses44[c][i], 0.0);
        }
    }
    // Advances one frame. l and r come in as the dry input and leave as dry plus wet.
    void step(double& l, double& r)
    {
        // Both channels feed one mono signal, scaled down because eight combs are summed later.
        pre.push_back((l + r) * 0.015);
        // Silence until the history is long enough: with a pre-delay of 441, step 441 is the first
        // to read pre[0]. A pre-delay of 0 reads the sample just pushed.
        const double g = pre.size() > static_cast<size_t>(preDelay) ? pre[pre.size() - 1 - preDelay] : 0.0;
        double out[2];
        for (int c = 0; c < 2; ++c) {
            double sum = 0.0;
            for (int i = 0; i < 8; ++i) {
                // The eight combs run in parallel. The undamped output goes into the sum, while
                // the damped one times fb is written back with the new input.
                const double o = comb[c][i].read();
                store[c][i] = damp1 * store[c][i] + damp2 * o;
                comb[c][i].write(g + store[c][i] * fb);
                comb[c][i].advance();
                sum += o;
            }
            // The all-passes run in series, each taking the previous one's sum. The write must
            // come before sum is replaced, because it needs the stage's input. An impulse of 1
            // gives -1 at once, then 1 after one length and 0.5 after two.
            for (auto& a : allPass[c]) {
                const double b = a.read();
                a.write(sum + 0.5 * b);
                a.advance();
                sum = b - sum;
            }
            out[c] = sum;
        }
        // Mix scales the wet part only; the dry signal stays at full level.
        l += out[0] * mix;
        r += out[1] * mix;
    }
};

TEST_F(SimpleReverbTest, OutputMatchesTheCombsAndAllPassesForATableOfSettings)
{
    struct sCase {
        const char* name;
        float room, damp, preDelay, mix;
        int preDelaySamples;
    };
    // preDelaySamples is the row times half a second at 44100: 0.1 gives 2205 and 0.02 gives 441.
    const sCase cases[] = {
        {"defaults", 0.1f, 0.1f, 0.0f, 1.0f, 0},
        {"large dull room", 0.9f, 0.8f, 0.0f, 1.0f, 0},
        {"bright room with pre-delay", 0.5f, 0.0f, 0.1f, 0.7f, 2205},
        {"full room half mix", 1.0f, 0.3f, 0.02f, 0.5f, 441},
    };
    // A fading sine over the first ten batches, then a single impulse at frame 3000, which falls
    // inside a batch and not at its edge. The rest is silence, where only the feedback is heard.
    const tGen gen = [](int64_t n, int ch) {
        if (n < 640)
            return static_cast<float>(0.5 * std::sin(0.05 * n + ch) * (1.0 - n / 640.0));
        return n == 3000 ? (ch ? -0.8f : 0.9f) : 0.0f;
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        set("FX_RoomSize", c.room);
        set("FX_Dampening", c.damp);
        set("FX_PreDelay", c.preDelay);
        set("FX_Mix", c.mix);
        fSource->fGen = gen;
        // 19200 frames let even the longest comb, 1628 samples, go round more than eleven times,
        // so a small error in feedback or damping has time to build up.
        const int frames = 64 * 300;
        std::vector<float> out[2];
        runFrames(frames, out);
        // The rows were set before the first batch, so the reference can use constant settings
        // from frame 0.
        sReverbReference ref(c.room, c.damp, c.preDelaySamples, c.mix);
        EXPECT_EQ(fBlock->getPreDelay(), c.preDelaySamples);
        double worst = 0.0, peakWet = 0.0;
        int worstAt = -1;
        for (int n = 0; n < frames; ++n) {
            double l = gen(n, 0), r = gen(n, 1);
            ref.step(l, r);
            const double e = std::max(std::fabs(out[0][n] - l), std::fabs(out[1][n] - r));
            peakWet = std::max(peakWet, std::fabs(l - gen(n, 0)));
            if (e > worst) {
                worst = e;
                worstAt = n;
            }
        }
        EXPECT_LT(worst, 2e-6) << "at frame " << worstAt;
        // Keeps the comparison from passing on a reference that adds next to nothing to the dry
        // input.
        EXPECT_GT(peakWet, 1e-3) << "the reference itself reverberates";
    }
}

TEST_F(SimpleReverbTest, PreDelayDelaysTheFirstReflectionsUpToHalfASecond)
{
    for (float pre : {0.0f, 0.25f, 1.0f}) {
        SCOPED_TRACE(pre);
        build();
        set("FX_PreDelay", pre);
        fSource->fGen = [](int64_t n, int) { return n == 0 ? 1.0f : 0.0f; };
        std::vector<float> out[2];
        runFrames(64 * 400, out);
        // The three settings give 0, 5513 and 22050 samples. The last one's first reflection on
        // the right comes at 23178, within the 25600 frames run.
        const int delay = static_cast<int>(pre * 44100.0f * 0.5f + 0.5f);
        EXPECT_EQ(fBlock->getPreDelay(), delay);
        // The shortest comb of each channel answers first.
        for (int ch = 0; ch < 2; ++ch) {
            const int first = delay + kCombs44[ch][0];
            // Starts at 1 because frame 0 carries the dry impulse. The all-passes let a comb's
            // output through in the same frame, so they add nothing to the expected time.
            for (int n = 1; n < first; ++n)
                ASSERT_EQ(out[ch][n], 0.0f) << ch << " at " << n;
            EXPECT_NE(out[ch][first], 0.0f) << ch;
        }
    }
}

TEST_F(SimpleReverbTest, MixZeroLeavesTheSignalButTheReverbKeepsRunning)
{
    build();
    set("FX_Mix", 0.0f);
    set("FX_RoomSize", 0.8f);
    const tGen gen = [](int64_t n, int ch) { return n < 2000 ? static_cast<float>(0.3 * std::sin(0.03 * n + ch)) : 0.0f; };
    fSource->fGen = gen;
    std::vector<float> out[2];
    runFrames(64 * 40, out);
    // Exact equality: at mix 0 the wet part may not leave even a rounding trace.
    for (int ch = 0; ch < 2; ++ch)
        for (size_t n = 0; n < out[ch].size(); ++n)
            ASSERT_EQ(out[ch][n], gen(static_cast<int64_t>(n), ch)) << n;
    // The input falls silent; the mix comes up and the tail is there.
    fSource->sound(0.0f, fTick);
    set("FX_Mix", 1.0f);
    // A separate buffer, so that the peak covers only frames after the source fell silent. The dry
    // part is zero there, and what sounds was stored in the lines while the mix was 0.
    std::vector<float> tail[2];
    runFrames(64 * 20, tail);
    EXPECT_GT(peakOf(tail[0]), 1e-3);
}

TEST_F(SimpleReverbTest, TheTailRingsOutThenTheBlockGoesSilentAndStopsWorking)
{
    // The two ends of the tail's length: a feedback of 0.728 against the largest, 0.98, both
    // without damping.
    for (float room : {0.1f, 1.0f}) {
        SCOPED_TRACE(room);
        build();
        set("FX_RoomSize", room);
        set("FX_Dampening", 0.0f);
        fSource->fGen = [](int64_t n, int ch) { return static_cast<float>(0.9 * std::sin(0.02 * n + ch)); };
        std::vector<float> out[2];
        runFrames(64 * 50, out);
        fSource->sound(0.0f, fTick);
        // runFrames() appends to out, so this is the index of the first frame after the source
        // stops. fLevels is cleared at the same point, and its entry 0 is the batch that starts
        // there.
        const size_t silentFrom = out[0].size();
        fLevels.clear();
        // Long enough for the largest room (about 21 s at 44.1 kHz).
        runFrames(64 * 16000, out);
        const auto firstSilent = std::find(fLevels.begin(), fLevels.end(), 0.0f);
        ASSERT_NE(firstSilent, fLevels.end());
        // Once the level has reached zero it must stay there, with no batch of leftover tail
        // later.
        EXPECT_TRUE(std::all_of(firstSilent, fLevels.end(), [](float l) { return l == 0.0f; }));
        const size_t silentBatch = static_cast<size_t>(firstSilent - fLevels.begin());
        EXPECT_GT(silentBatch, 10u) << "rings for a while first";
        // What it still gave before going silent was already far below the signal.
        double last = 0.0;
        // The last ten batches before silence: a tail cut off too early would still be loud here
        // and end in a click.
        for (size_t n = silentFrom + (silentBatch - 10) * 64; n < silentFrom + silentBatch * 64; ++n)
            last = std::max(last, static_cast<double>(std::fabs(out[0][n])));
        EXPECT_LT(last, 1e-4);
        const int64_t processed = fBlock->getProcessedBatches();
        runFrames(64 * 100, out);
        // The counter must stand still over 100 silent batches, which shows that the work has
        // stopped and not just the sound.
        EXPECT_EQ(fBlock->getProcessedBatches(), processed);
        // Sound again: processing and wet output come back.
        fSource->sound(1.0f, fTick);
        runFrames(64 * 100, out);
        // Exactly 100 more: the block must wake in the very first batch with sound, not one later.
        EXPECT_EQ(fBlock->getProcessedBatches(), processed + 100);
    }
}

TEST_F(SimpleReverbTest, OffPassesTheInputFreezesTheLinesAndSwitchingNeverClicks)
{
    build();
    set("FX_RoomSize", 0.9f);
    set("FX_Mix", 1.0f);
    // This slow sine moves by at most about 0.006 per frame, so a jump at a switch stands out
    // against it.
    const tGen gen = [](int64_t n, int ch) { return static_cast<float>(0.6 * std::sin(0.01 * n + ch)); };
    fSource->fGen = gen;
    std::vector<float> out[2];
    const std::vector<int> switches = runSwitching("FX_Enable", 1.0f, 0.0f, 6, 60, out);
    expectInputOnStretches(out, switches, 1, 60, gen);
    const auto [steady, atSwitch] =
        fxtest::stepsAwayAndAtSwitches(out, std::vector<int>(switches.begin() + 1, switches.end()));
    // The steps at the switches are measured against those elsewhere in the same output, so the
    // limit follows the signal's own movement. The first entry of switches is left out.
    EXPECT_LT(atSwitch, steady * 1.5) << "steady " << steady;

    // Frozen while off: switching on again lets the old tail continue.
    fSource->sound(0.0f, fTick);
    set("FX_Enable", 0.0f);
    // A few batches pass before the counter is read, so that the switch-off itself is not counted
    // as work done while off.
    runFrames(64 * 4, out);
    const int64_t processed = fBlock->getProcessedBatches();
    runFrames(64 * 200, out);
    EXPECT_EQ(fBlock->getProcessedBatches(), processed);
    set("FX_Enable", 1.0f);
    // Nothing wakes a silent graph but its input: a source of zeros does.
    fSource->fGen = [](int64_t, int) { return 0.0f; };
    fSource->sound(1.0f, fTick);
    std::vector<float> resumed[2];
    runFrames(64 * 10, resumed);
    // The source now gives only zeros, so this sound can only come from what the lines held when
    // the block was switched off.
    EXPECT_GT(peakOf(resumed[0]), 1e-3);
}

TEST_F(SimpleReverbTest, BadRowsAndRatesStillGiveFiniteBoundedOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Besides bad rows, the cases try an infinite input level and extreme rates. By the tuned
    // times the shortest comb would be about 13 samples at 500, and the longest about 18464 at
    // 500000.
    const fxtest::sBadInput cases[] = {
        {"beyond range", "", 44100.0f, {{"FX_RoomSize", 50.0f}, {"FX_Dampening", -3.0f}, {"FX_PreDelay", 9.0f}, {"FX_Mix", 1e9f}}, 1.0f},
        {"negative", "", 44100.0f, {{"FX_RoomSize", -5.0f}, {"FX_Dampening", 7.0f}, {"FX_PreDelay", -1.0f}, {"FX_Mix", -2.0f}}, 1.0f},
        {"not a number", "", 44100.0f, {{"FX_RoomSize", nan}, {"FX_Dampening", nan}, {"FX_PreDelay", nan}, {"FX_Mix", nan}, {"FX_Enable", nan}}, 1.0f},
        {"infinite", "", 44100.0f, {{"FX_RoomSize", inf}, {"FX_Dampening", -inf}, {"FX_PreDelay", inf}, {"FX_Mix", inf}}, 1.0f},
        {"infinite level", "", 44100.0f, {}, inf},
        {"mono", "mono", 44100.0f, {{"FX_RoomSize", 1.0f}, {"FX_PreDelay", 0.3f}}, 1.0f},
        {"rate 500", "", 500.0f, {{"FX_RoomSize", 1.0f}, {"FX_PreDelay", 1.0f}}, 1.0f},
        {"rate 500000", "", 500000.0f, {{"FX_RoomSize", 1.0f}, {"FX_PreDelay", 1.0f}}, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.conf, c.rate);
        setRows(c.rows);
        fSource->fLevel = c.level;
        // The bound of 100 is loose on purpose of range, not accuracy: it catches a runaway loop
        // or a mix of 1e9 taken as it stands.
        expectFiniteBoundedOutput(fxtest::runningNoise(777), 100.0f);
    }
}

}  // namespace
