// The noise blocks in small graphs: noise stacks made in memory and handed out by stub
// globals, the blocks made by the factory from their keys, and their output checked against
// references worked out here from the gate, envelope and tone rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "NoiseBlocks.h"
#include "StubGlobals.h"
#include "blocks/BlocksTestSupport.h"
#include "graph/GraphTestSupport.h"
#include "sampler/SamplerTestFakes.h"

namespace {

using Block::kBatchFrames;
using GraphTest::cAudioBatchBuffer;

using blockstest::kRate;
// All stacks in these tests are registered under this one piece number; the id next to it is what
// the noise type selects.
constexpr int32_t kNoisePiece = 990101;

// A recorded noise: a fixed stereo pattern, resident unless told otherwise.
class cNoiseSource : public iAESampleDataSupplier {
public:
    cNoiseSource(int length, int seed) : fLength(length), fSeed(seed) {}
    // A repeatable pattern from -1 to just under 1, times fScale. The left channel repeats every
    // 97 frames and the right every 89, so swapped channels or a shifted position show up. With
    // seed 1, frame 0 on the left gives 16 % 97 = 16, then 16 / 48.5 - 1 = -0.67, and -0.335 after
    // scaling. Frames outside the sample are 0.
    float at(int frame, int channel) const
    {
        if (frame < 0 || frame >= fLength)
            return 0.0f;
        const int a = channel == 0 ? 37 : 53;
        const int m = channel == 0 ? 97 : 89;
        return fScale * (static_cast<float>((frame * a + fSeed * 11 + 5) % m) / (0.5f * m) - 1.0f);
    }
    const std::string& getName() override { return fName; }
    bool isMono() override { return false; }
    int getLength() override { return fLength; }
    float getSampleRate() override { return kRate; }
    int alignPosition(int frame) override { return frame; }
    // Loading is a single switch for the whole sample. Requests do nothing, so a test decides by
    // setting fLoaded when the data becomes available.
    bool isRangeLoaded(int, int) override { return fLoaded; }
    void requestRange(int, int, int) override {}
    // Returns how many frames were written, which is fewer than asked for at the end: offset 990
    // of 1000 with a count of 64 gives 10. The rest of the caller's buffers is left untouched.
    int ReadStereo(int offset, int count, float* left, float* right) override
    {
        if (offset >= fLength)
            return 0;
        const int n = std::min(count, fLength - offset);
        for (int i = 0; i < n; ++i) {
            left[i] = at(offset + i, 0);
            right[i] = at(offset + i, 1);
        }
        return n;
    }
    float getLevelAt(int) override { return 1.0f; }
    int getPeakPosition() override { return 0; }
    // Keeps the running sum of the deltas, which lets a test see that a block has let go of its
    // old noise.
    void addUsers(int delta) override { fUsers += delta; }
    int serviceLoadRequest(const sSampleLoadJob&, int progress) override { return progress; }
    void unload(int) override {}

    std::string fName = "noise";
    int fLength;
    int fSeed;
    float fScale = 0.5f;
    bool fLoaded = true;
    int fUsers = 0;
};

// A stack whose velocity choice finds no layer.
class cEmptyStack : public SamplerTest::cFakeStack {
public:
    cEmptyStack() : cFakeStack("empty") {}
    // Reports failure and leaves the gain and layer arguments as they were, so a caller must look
    // at the result before using either.
    bool selectLayerByVelocity(int32_t, bool, float&, cAEStackLayer*&) override { return false; }
};

// A stereo input whose frames all hold fAmp (fSpike at fSpikeFrame when set).
class cLevelSource : public GraphTest::cTestSource {
public:
    explicit cLevelSource(const Block::cConstructData& d) : cTestSource(d, 2) {}
    void process(int32_t, cAudioBatchBuffer& b) override
    {
        // Counted before the silence check, so silent pulls count as well.
        ++fPulls;
        if (fLevel == 0.0f) {
            b.fLevel = 0.0f;
            return;
        }
        // A buffer may have a single channel, so the loop is bounded by fCount. A spike frame of
        // -1 never equals i, which leaves a flat batch of fAmp.
        for (int32_t c = 0; c < std::min(2, b.fCount); ++c)
            for (int i = 0; i < kBatchFrames; ++i)
                b.fChannels[c][i] = i == fSpikeFrame ? fSpike : fAmp;
        b.fLevel = fLevel;
    }
    float fAmp = 0.0f;
    float fSpike = 0.0f;
    int fSpikeFrame = -1;
};

// An in-place stage that records the first sample and the level it is given.
class cProbeFilter : public Block::abcFilter {
public:
    explicit cProbeFilter(const Block::cConstructData& d) : abcFilter(d) {}
    void processInPlace(cAudioBatchBuffer& b) override
    {
        // The buffer is only read, never changed, so the stage passes on what it got. At level 0
        // the samples are not looked at and 0 is noted instead.
        fLevels.push_back(b.fLevel);
        fFirst.push_back(b.fLevel != 0.0f ? b.fChannels[0][0] : 0.0f);
    }
    std::vector<float> fLevels, fFirst;
};

float db(float v) { return std::pow(10.0f, v / 20.0f); }

// The gate of the noise filter worked out per frame: hold counted in batches, attack and
// decay on the envelope, gain 10^(2.4 (e - 1)) on the noise.
struct sGateReference {
    float envelope = 0.0f;
    int hold = 0;
    // 44100 * 0.125 / 64 is 86.13, which rounds to 86 batches.
    int holdBatches = static_cast<int>(kRate * 0.125f / 64 + 0.5f);
    float attack = 1.0f / (kRate * 0.01f);
    float decay = 0.0f;
    float threshold = 0.0f;
    float k = 0.0f;

    sGateReference(float level, float gate, float decayKnob)
    {
        // The knob spans 48 dB below a top of -30 dB: 1 gives -30, 0.75 gives -42 and 0.5 gives
        // -54.
        k = db((level - 1.0f) * 48.0f - 30.0f);
        // The gate knob spans 96 dB in amplitude: 0.45 gives 10^-2.64, about 0.0023.
        threshold = std::pow(10.0f, (gate - 1.0f) * 4.8f);
        // The knob is bent so that low settings stay short: 0.01 gives 0.048 / 0.98765, about
        // 0.0486 s, 0.5 gives 4.8 s and 1 gives 2000 s. It must be above 0, as the next line
        // divides by the result.
        const float seconds = 2000.0f * decayKnob * 0.0024f / (1.0f - decayKnob * 0.9952f - 0.0024f);
        decay = 1.0f / (seconds * kRate);
    }
    // The gain on the noise at each frame of one batch.
    std::vector<float> batch(bool open)
    {
        std::vector<float> g(kBatchFrames, 0.0f);
        if (open)
            hold = holdBatches;
        if (hold > 0) {
            --hold;
            for (int i = 0; i < kBatchFrames; ++i) {
                envelope = std::min(envelope + attack, 1.0f);
                g[static_cast<size_t>(i)] = k * std::pow(10.0f, 2.4f * (envelope - 1.0f));
            }
        } else {
            // The gain does not fade to nothing: close to envelope 0 it is still about 48 dB under
            // k, and then drops to 0. Leaving the loop early keeps the remaining frames at the
            // zeros they were filled with.
            for (int i = 0; i < kBatchFrames && envelope > 0.0f; ++i) {
                envelope -= decay;
                if (envelope < 0.0f) {
                    envelope = 0.0f;
                    break;
                }
                g[static_cast<size_t>(i)] = k * std::pow(10.0f, 2.4f * (envelope - 1.0f));
            }
        }
        return g;
    }
};

class NoiseBlocksTest : public GraphTest::cGraphFixture {
protected:
    void TearDown() override
    {
        // The blocks hold their noise sources: they go before the sources do.
        fRoot.reset();
    }

    // A fresh graph over a fresh store, for the next case of a table.
    void restart(bool keepStacks = false)
    {
        // The graph goes first, because its blocks still hold the sources that are cleared below.
        // With keepStacks the sources and globals stay, and so do the raw pointers a test has kept
        // to them.
        fRoot.reset();
        fRootC = nullptr;
        if (!keepStacks) {
            fGlobals = std::make_shared<cStubPelmorGlobals>();
            fSources.clear();
        }
        freshGraph();
    }

    // The returned pointer and the one in the stack's slot are both plain; fSources is the owner
    // that keeps the noise alive. They hold until restart() clears it, so stacks are added after a
    // restart, not before.
    cNoiseSource* addNoiseStack(int32_t id, int length, int seed, float partGain = 1.0f)
    {
        auto source = std::make_shared<cNoiseSource>(length, seed);
        auto stack = std::make_shared<SamplerTest::cFakeStack>("noise " + std::to_string(id));
        stack->fLayer.fSlot[0] = source.get();
        stack->fPartGains[0] = partGain;
        fSources.push_back(source);
        fGlobals->addMultiSample(kNoisePiece, id, stack);
        return source.get();
    }

    std::shared_ptr<Block::iBlock> addNoise(const std::string& type, const std::string& conf = "",
                                            const std::string& prefix = "N_", bool withDrives = true)
    {
        // The globals are taken over here, so a test that wants a block without them has to clear
        // fGlobals before this call. A null drive manager gives a block that renders only when
        // pulled.
        Block::cConstructData d = data("N", type, conf, prefix);
        d.fGlobals = fGlobals;
        if (!withDrives)
            d.fDriveManager = nullptr;
        auto b = fFactory->create(d);
        fRootC->addBlock("N", b);
        return b;
    }

    // Source -> cNoise -> output.
    cLevelSource* gateGraph(const std::string& conf = "")
    {
        auto* src = addTest<cLevelSource>("Src");
        addNoise("cNoise", conf);
        connect("Src.out", "N.in");
        connect("N.out", "outAudio");
        return src;
    }

    // The gate graph with the noise on at a knob level, gated by the input alone or by notes too.
    cLevelSource* enabledGate(float level, float midiTrigger = 0.0f)
    {
        auto* src = gateGraph();
        set("N_Enable", 1.0f);
        set("N_NoiseLevel", level);
        set("N_MidiTrigger", midiTrigger);
        return src;
    }

    // Writing creates a missing row, which lets a test set host rows such as NoteOnCount itself.
    // Reading only finds, so the row must already exist.
    void set(const std::string& name, float v) { fStore->setFloat(fStore->findOrCreate(name, Model::kFloatRow), v); }
    float get(const std::string& name) { return fStore->getFloat(fStore->find(name)); }

    // Runs one batch and keeps both output channels (zeros when silent).
    bool runKeep(int32_t batch, std::vector<float>& left, std::vector<float>& right)
    {
        // Batch numbers become ticks in steps of 64. Tests pass them in rising order without gaps,
        // so that the noise position can be worked out from the batch number.
        const cAudioBatchBuffer& out = run(batch * kBatchFrames);
        left.assign(kBatchFrames, 0.0f);
        right.assign(kBatchFrames, 0.0f);
        if (out.isSilent())
            return false;
        for (int i = 0; i < kBatchFrames; ++i) {
            // The samples are multiplied by the buffer's level, so the tests compare what is heard
            // and not how it is split between level and samples.
            left[static_cast<size_t>(i)] = out.fChannels[0][i] * out.fLevel;
            right[static_cast<size_t>(i)] = out.fChannels[1][i] * out.fLevel;
        }
        return true;
    }

    std::shared_ptr<cStubPelmorGlobals> fGlobals = std::make_shared<cStubPelmorGlobals>();
    // Owns the noises. The stacks' slots and the pointers in the tests refer to these objects
    // without holding them.
    std::vector<std::shared_ptr<cNoiseSource>> fSources;
};

// ---- cNoise -------------------------------------------------------------------

TEST_F(NoiseBlocksTest, GateOpensHoldsAndDecaysAsWorkedOut)
{
    cNoiseSource* noise = addNoiseStack(0, 1 << 20, 1);
    auto* src = enabledGate(1.0f);
    set("N_DecayTime", 0.01f);  // about 49 ms
    prepare(kRate);
    // The test leaves the gate level row alone, so the reference uses 0.45 as the setting the
    // block starts with.
    sGateReference ref(1.0f, 0.45f, 0.01f);
    ASSERT_NEAR(ref.k, db(-30.0f), 1e-7f);

    // A quiet hum under the threshold, one loud frame in batch 2, then the hum again.
    const float hum = 0.5f * ref.threshold;
    src->fAmp = hum;
    std::vector<float> l, r;
    int lastOpenBatch = -1, firstQuietBatch = -1;
    for (int b = 0; b < 160; ++b) {
        // One frame over the threshold is enough to open the gate, and it opens for the whole
        // batch: the reference starts its attack at frame 0 although the spike sits at frame 10.
        src->fSpikeFrame = b == 2 ? 10 : -1;
        src->fSpike = 0.9f;
        ASSERT_TRUE(runKeep(b, l, r));
        const std::vector<float> g = ref.batch(b == 2);
        for (int i = 0; i < kBatchFrames; ++i) {
            const float in = src->fSpikeFrame == i ? 0.9f : hum;
            // The noise is expected at the absolute frame, so its position moves on from batch 0
            // even while the gate is still closed.
            const int frame = b * kBatchFrames + i;
            const float el = in + g[static_cast<size_t>(i)] * noise->at(frame, 0);
            const float er = in + g[static_cast<size_t>(i)] * noise->at(frame, 1);
            ASSERT_NEAR(l[static_cast<size_t>(i)], el, 2e-6f) << "batch " << b << " frame " << i;
            ASSERT_NEAR(r[static_cast<size_t>(i)], er, 2e-6f) << "batch " << b << " frame " << i;
        }
        // The exact comparison works because the envelope is clamped to 1, which makes the power
        // term exactly 1. The attack needs 441 frames, so the last frame of the seventh open
        // batch, batch 8, is the first to match.
        if (g[63] == ref.k)
            lastOpenBatch = b;
        if (firstQuietBatch < 0 && b > 2 && g[0] == 0.0f)
            firstQuietBatch = b;
    }
    // Open from the crossing's batch for 86 batches; the noise reached full level within them.
    EXPECT_EQ(lastOpenBatch, 2 + 86 - 1);
    ASSERT_GT(firstQuietBatch, lastOpenBatch);
    // The decay then ran for about 49 ms.
    EXPECT_NEAR((firstQuietBatch - lastOpenBatch - 1) * 64.0f / kRate, 0.0486f, 0.003f);
}

TEST_F(NoiseBlocksTest, NoiseLevelKnobSetsTheNoiseInDb)
{
    struct sCase {
        float knob;
        float dB;
    };
    const sCase cases[] = {{1.0f, -30.0f}, {0.75f, -42.0f}, {0.5f, -54.0f}};
    for (const sCase& c : cases) {
        restart();
        cNoiseSource* noise = addNoiseStack(0, 1 << 16, 2);
        auto* src = enabledGate(c.knob);
        src->fAmp = 0.01f;  // above the threshold: the gate stays open
        prepare(kRate);
        std::vector<float> l, r;
        // 12 batches are 768 frames, well past the 441 of the attack. l and r keep only the last
        // of them, batch 11, which is the one compared below.
        for (int b = 0; b < 12; ++b)
            runKeep(b, l, r);
        // Past the 10 ms attack: input plus the noise at the knob's level.
        for (int i = 0; i < kBatchFrames; i += 7) {
            const float n = db(c.dB) * noise->at(11 * kBatchFrames + i, 0);
            EXPECT_NEAR(l[static_cast<size_t>(i)], 0.01f + n, 1e-3f * std::fabs(n) + 1e-8f) << "knob " << c.knob;
        }
        fRoot.reset();
    }
}

TEST_F(NoiseBlocksTest, AttackRisesOverTenMilliseconds)
{
    cNoiseSource* noise = addNoiseStack(0, 1 << 16, 3);
    auto* src = enabledGate(1.0f);
    src->fAmp = 0.01f;
    prepare(kRate);
    std::vector<float> gains;
    std::vector<float> l, r;
    for (int b = 0; b < 8; ++b) {
        runKeep(b, l, r);
        for (int i = 0; i < kBatchFrames; ++i) {
            const float n = noise->at(b * kBatchFrames + i, 0);
            // The gain is recovered by taking off the input and dividing by the noise. Where the
            // noise is close to 0 the division would blow up rounding errors, so such frames are
            // marked NAN.
            gains.push_back(std::fabs(n) > 0.05f ? (l[static_cast<size_t>(i)] - 0.01f) / n : NAN);
        }
    }
    const float k = db(-30.0f);
    // -48 dB at the start, 0 dB after 441 frames, 10^(2.4 (e - 1)) in between.
    for (size_t f : {size_t(0), size_t(100), size_t(220), size_t(330), size_t(440), size_t(480)}) {
        // Only NaN differs from itself, so this passes over the frames marked above.
        if (gains[f] != gains[f])
            continue;
        // The envelope steps before it is used, so frame f has f + 1 steps behind it. Frame 220
        // gives 221 / 441 = 0.501, which is about 24 dB under full level.
        const float e = std::min(static_cast<float>(f + 1) / 441.0f, 1.0f);
        EXPECT_NEAR(gains[f], k * std::pow(10.0f, 2.4f * (e - 1.0f)), 2e-3f * k) << "frame " << f;
    }
}

TEST_F(NoiseBlocksTest, HeldNotesKeepTheGateOpenWhenMidiTriggers)
{
    for (float trigger : {1.0f, 0.0f}) {
        restart();
        addNoiseStack(0, 1 << 20, 4);
        auto* src = enabledGate(1.0f, trigger);
        set("NoteOnCount", 1.0f);
        src->fAmp = 1e-6f;  // never crosses the threshold
        prepare(kRate);
        std::vector<float> l, r;
        float loudest = 0.0f;
        for (int b = 0; b < 200; ++b) {
            runKeep(b, l, r);
            // Only the last ten batches count. By then a gate held by notes has long finished its
            // attack, and 640 frames contain several full periods of the noise pattern, so its
            // peak of about half of k is certain to be seen.
            if (b >= 190)
                for (float v : l)
                    loudest = std::max(loudest, std::fabs(v - 1e-6f));
        }
        if (trigger > 0.5f) {
            EXPECT_GT(loudest, 0.3f * db(-30.0f)) << "notes held: the noise plays";
            // Notes released after batch 199: the gate stays open 86 batches counted from
            // that batch, then the decay begins.
            set("NoteOnCount", 0.0f);
            auto* block = dynamic_cast<Block::cNoiseBlock*>(fRootC->getBlock("N").get());
            ASSERT_NE(block, nullptr);
            // Batch 199 refilled the hold and used one count, leaving 85 for batches 200 to 284.
            // After those the hold is 0 with the envelope still at 1; batch 285 is the first to
            // decay.
            for (int b = 200; b < 199 + 86; ++b)
                runKeep(b, l, r);
            EXPECT_EQ(block->getHold(), 0);
            EXPECT_EQ(block->getEnvelope(), 1.0f);
            runKeep(199 + 86, l, r);
            EXPECT_LT(block->getEnvelope(), 1.0f);
        } else {
            // An exact 0 is possible because a closed gate adds nothing at all to the input.
            EXPECT_EQ(loudest, 0.0f) << "MidiTrigger off: held notes do not open the gate";
        }
        fRoot.reset();
    }
}

TEST_F(NoiseBlocksTest, TailRunsOverSilenceUntilTheEnvelopeCloses)
{
    cNoiseSource* noise = addNoiseStack(0, 1 << 20, 5);
    auto* src = enabledGate(1.0f);
    set("N_DecayTime", 0.005f);
    prepare(kRate);
    sGateReference ref(1.0f, 0.45f, 0.005f);
    src->fAmp = 0.5f;
    std::vector<float> l, r;
    ASSERT_TRUE(runKeep(0, l, r));
    // The reference takes the same opening batch, so that hold and envelope match before the input
    // stops.
    ref.batch(true);
    src->fLevel = 0.0f;  // the input goes silent
    int b = 1;
    for (; b < 200; ++b) {
        const std::vector<float> g = ref.batch(false);
        const bool sounding = runKeep(b, l, r);
        // The block reports silence only after the hold and the decay: 86 batches, then 0.0242 s
        // or about 1066 frames, which is 17 more batches. The loop is therefore expected to end
        // near batch 103.
        if (!sounding)
            break;
        for (int i = 0; i < kBatchFrames; i += 5)
            ASSERT_NEAR(l[static_cast<size_t>(i)], g[static_cast<size_t>(i)] * noise->at(b * 64 + i, 0), 2e-6f)
                << "batch " << b;
    }
    // Silent once the reference envelope has reached 0 (one batch after its last sound).
    EXPECT_EQ(ref.envelope, 0.0f);
    EXPECT_GT(b, 86);
    EXPECT_LT(b, 200);
    // Once closed over a silent input the block must stay silent, not sound again from leftover
    // state.
    for (int more = 0; more < 3; ++more)
        EXPECT_FALSE(runKeep(b + 1 + more, l, r));
}

TEST_F(NoiseBlocksTest, NoiseTypeChoosesTheStack)
{
    cNoiseSource* types[3] = {addNoiseStack(0, 1 << 16, 10), addNoiseStack(1, 1 << 16, 20, 0.5f),
                              addNoiseStack(2, 1 << 16, 30)};
    struct sCase {
        float row;
        int type;
        float partGain;
    };
    // The row is cut toward zero, so 1.9 is type 1 and -0.5 is type 0. Whatever then lies outside
    // 0 to 2, above or below, ends at the last type: 7, -3 and 1e30 all give type 2.
    const sCase cases[] = {{0.0f, 0, 1.0f}, {1.0f, 1, 0.5f}, {1.9f, 1, 0.5f}, {2.0f, 2, 1.0f},
                           {7.0f, 2, 1.0f}, {-3.0f, 2, 1.0f}, {-0.5f, 0, 1.0f}, {1e30f, 2, 1.0f}};
    for (const sCase& c : cases) {
        // The stacks are kept, because types[] points at noises that were made once, before the
        // loop.
        restart(true);
        auto* src = gateGraph("types,3");
        set("N_Enable", 1.0f);
        set("N_NoiseLevel", 1.0f);
        set("N_MidiTrigger", 0.0f);
        set("N_NoiseType", c.row);
        src->fAmp = 0.5f;
        prepare(kRate);
        std::vector<float> l, r;
        for (int b = 0; b < 10; ++b)
            runKeep(b, l, r);
        const float k = db(-30.0f) * c.partGain;
        for (int i = 0; i < kBatchFrames; i += 3) {
            // The right channel is compared here, at the tenth batch, when the attack is over. The
            // stack's part gain multiplies the noise but not the input.
            const float expected = 0.5f + k * types[c.type]->at(9 * kBatchFrames + i, 1);
            ASSERT_NEAR(r[static_cast<size_t>(i)], expected, 1e-6f) << "row " << c.row;
        }
        fRoot.reset();
    }
}

TEST_F(NoiseBlocksTest, TypeChangeRestartsTheNoiseAndResetCounterRewinds)
{
    cNoiseSource* a = addNoiseStack(0, 1 << 16, 40);
    cNoiseSource* b2 = addNoiseStack(1, 1 << 16, 41);
    auto* src = gateGraph("types,2");
    set("N_Enable", 1.0f);
    set("N_NoiseLevel", 1.0f);
    set("N_MidiTrigger", 0.0f);
    src->fAmp = 0.01f;
    prepare(kRate);
    std::vector<float> l, r;
    for (int b = 0; b < 20; ++b)
        runKeep(b, l, r);
    // A playing noise has one user. After the change the counts must swap within a single batch.
    EXPECT_EQ(a->fUsers, 1);
    set("N_NoiseType", 1.0f);
    runKeep(20, l, r);
    EXPECT_EQ(a->fUsers, 0) << "the old noise is released";
    EXPECT_EQ(b2->fUsers, 1);
    // The new type starts at its first frame, with the attack again (envelope reset).
    const float k = db(-30.0f);
    // Frame 0 already has one envelope step, so the gain is 48 * (1 - 1/441) = 47.9 dB under full
    // level. Reading b2 at frame 0 rather than 1280 shows that the position was reset too.
    EXPECT_NEAR(l[0] - 0.01f, k * db(-48.0f * (1.0f - 1.0f / 441.0f)) * b2->at(0, 0), 1e-7f);
    // By batch 40 the new noise is 1280 frames in with its envelope fully open, so the rewind that
    // follows changes both.
    for (int b = 21; b < 40; ++b)
        runKeep(b, l, r);
    // The reset counter rewinds the noise (and restarts the envelope).
    set("FX_ResetCounter", 1.0f);
    runKeep(40, l, r);
    EXPECT_NEAR(l[5] - 0.01f, k * std::pow(10.0f, 2.4f * (6.0f / 441.0f - 1.0f)) * b2->at(5, 0), 1e-7f);
}

TEST_F(NoiseBlocksTest, NoiseStopsAtTheEndOfItsSample)
{
    cNoiseSource* noise = addNoiseStack(0, 1000, 6);
    auto* src = enabledGate(1.0f);
    src->fAmp = 0.5f;
    prepare(kRate);
    std::vector<float> l, r;
    for (int b = 0; b < 40; ++b) {
        runKeep(b, l, r);
        for (int i = 0; i < kBatchFrames; ++i) {
            const int frame = b * kBatchFrames + i;
            // The sample ends at frame 40 of batch 15. From there the output is the bare input,
            // bit for bit: this filter does not loop its noise.
            if (frame >= 1000) {
                ASSERT_EQ(l[static_cast<size_t>(i)], 0.5f) << "frame " << frame;
            } else if (frame > 441 && std::fabs(noise->at(frame, 0)) > 0.01f) {
                ASSERT_NE(l[static_cast<size_t>(i)], 0.5f) << "frame " << frame;
            }
        }
    }
}

TEST_F(NoiseBlocksTest, MonoFilterAddsTheLeftNoiseOnly)
{
    cNoiseSource* noise = addNoiseStack(0, 1 << 16, 7);
    auto* src = addTest<cLevelSource>("Src");
    addNoise("cNoise", "mono,types,1");
    connect("Src.out", "N.in");
    connect("N.out", "outAudio");
    set("N_Enable", 1.0f);
    set("N_NoiseLevel", 1.0f);
    set("N_MidiTrigger", 0.0f);
    src->fAmp = 0.5f;
    prepare(kRate);
    auto* block = dynamic_cast<Block::cNoiseBlock*>(fRootC->getBlock("N").get());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->getTypeCount(), 1);
    std::vector<float> l, r;
    for (int b = 0; b < 10; ++b)
        runKeep(b, l, r);
    // Batch 9 frame 3 is noise frame 579. Only the left output is compared.
    EXPECT_NEAR(l[3], 0.5f + db(-30.0f) * noise->at(9 * 64 + 3, 0), 1e-6f);
}

TEST_F(NoiseBlocksTest, WithoutUsableNoiseTheInputPassesUnchanged)
{
    enum eKind { kNoStacks, kNoLayer, kEmptySlot, kLoading, kNoGlobals, kZeroTypes };
    // In turn: no stack registered, a stack whose velocity choice fails, a layer with nothing in
    // its slot, a noise that is not in memory yet, a block without globals, and a type count of 0
    // next to a usable stack.
    for (eKind kind : {kNoStacks, kNoLayer, kEmptySlot, kLoading, kNoGlobals, kZeroTypes}) {
        restart();
        cNoiseSource* loading = nullptr;
        if (kind == kNoLayer)
            fGlobals->addMultiSample(kNoisePiece, 0, std::make_shared<cEmptyStack>());
        if (kind == kEmptySlot)
            fGlobals->addMultiSample(kNoisePiece, 0, std::make_shared<SamplerTest::cFakeStack>("no slot"));
        if (kind == kLoading || kind == kZeroTypes || kind == kNoGlobals) {
            loading = addNoiseStack(0, 1 << 16, 8);
            loading->fLoaded = kind != kLoading;
        }
        // Cleared only after the stack was added, since addNoiseStack() goes through fGlobals. The
        // next restart() makes new ones.
        if (kind == kNoGlobals)
            fGlobals = nullptr;
        auto* src = gateGraph(kind == kZeroTypes ? "types,0" : "types,1");
        set("N_Enable", 1.0f);
        set("N_NoiseLevel", 1.0f);
        set("N_MidiTrigger", 0.0f);
        src->fAmp = 0.5f;
        prepare(kRate);
        std::vector<float> l, r;
        for (int b = 0; b < 5; ++b) {
            ASSERT_TRUE(runKeep(b, l, r));
            for (int i = 0; i < kBatchFrames; ++i)
                ASSERT_EQ(l[static_cast<size_t>(i)], 0.5f) << "case " << kind;
        }
        if (kind == kLoading) {
            // Once its start is in memory the noise joins in.
            loading->fLoaded = true;
            // The block must ask again while it runs: a noise that was missing for five batches is
            // picked up without a new prepare().
            runKeep(5, l, r);
            EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](float v) { return v != 0.5f; }));
        }
        fRoot.reset();
    }
}

TEST_F(NoiseBlocksTest, DisabledPassesTheInputAndEnablingWakesTheBlock)
{
    addNoiseStack(0, 1 << 16, 9);
    auto* src = gateGraph();
    set("N_NoiseLevel", 1.0f);
    set("N_MidiTrigger", 0.0f);
    src->fAmp = 0.5f;
    prepare(kRate);
    std::vector<float> l, r;
    for (int b = 0; b < 4; ++b) {
        ASSERT_TRUE(runKeep(b, l, r));
        for (float v : l)
            ASSERT_EQ(v, 0.5f);
    }
    set("N_Enable", 1.0f);
    // Ten batches give the noise time to pass its attack. The row is changed while the graph runs,
    // with no new prepare() in between.
    for (int b = 4; b < 14; ++b)
        runKeep(b, l, r);
    EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](float v) { return v != 0.5f; }));
}

TEST_F(NoiseBlocksTest, BadRowsAndConfsNeverGiveNaN)
{
    // (The store never holds a NaN: setting one leaves the row as it was.)
    const float inf = std::numeric_limits<float>::infinity();
    struct sCase {
        const char* conf;
        const char* row;
        float value;
    };
    // Each case spoils one row or the conf. The row is written after the usual settings, so it
    // replaces N_NoiseLevel or N_MidiTrigger where it names one of them.
    const sCase cases[] = {
        {"", "N_NoiseLevel", inf},      {"", "N_NoiseLevel", 1e30f},     {"", "N_NoiseLevel", -5.0f},
        {"", "N_GateLevel", inf},       {"", "N_GateLevel", -inf},       {"", "N_GateLevel", 40.0f},
        {"", "N_DecayTime", inf},       {"", "N_DecayTime", -1.0f},      {"", "N_DecayTime", 1.0f},
        {"", "N_DecayTime", 3.0f},      {"", "N_NoiseType", inf},        {"", "N_MidiTrigger", -inf},
        {"", "N_Enable", inf},          {"types,-5", "N_NoiseType", 0},  {"types,99999999999", "N_NoiseType", 0},
        {"types,abc", "N_NoiseType", 0}, {"types", "N_NoiseType", 0},    {"\"types\",\"2", "N_NoiseType", 1},
    };
    for (const sCase& c : cases) {
        restart();
        addNoiseStack(0, 1 << 16, 11);
        addNoiseStack(1, 1 << 16, 12);
        auto* src = gateGraph(c.conf);
        set("N_Enable", 1.0f);
        set("N_NoiseLevel", 1.0f);
        set("N_MidiTrigger", 0.0f);
        set(c.row, c.value);
        prepare(kRate);
        std::vector<float> l, r;
        for (int b = 0; b < 200; ++b) {
            // Three phases: loud for 20 batches, then zeros at level 1, then level 0 from batch
            // 100. With the default gate the hold filled in batch 19 lasts through batch 104, so
            // the decay runs over a silent input.
            src->fAmp = b < 20 ? 0.5f : 0.0f;
            src->fLevel = b < 100 ? 1.0f : 0.0f;
            runKeep(b, l, r);
            for (int i = 0; i < kBatchFrames; ++i)
                ASSERT_TRUE(std::isfinite(l[static_cast<size_t>(i)]) && std::fabs(l[static_cast<size_t>(i)]) < 2.0f)
                    << c.conf << " " << c.row << "=" << c.value << " batch " << b;
        }
        fRoot.reset();
    }
}

// ---- cNoiseFX -----------------------------------------------------------------

class NoiseFXTest : public NoiseBlocksTest {
protected:
    // Source -> cNoiseFX -> output; the host plays and Follow is 0 unless the test says otherwise.
    cLevelSource* fxGraph(const std::string& conf = "", bool connectOutput = true)
    {
        // Random seeks are switched off below, so that the noise starts at frame 0 and a test can
        // tell which frame to expect.
        auto* src = addTest<cLevelSource>("Src");
        addNoise("cNoiseFX", conf);
        connect("Src.out", "N.in");
        if (connectOutput)
            connect("N.out", "outAudio");
        set("N_Enable", 1.0f);
        set("N_NoiseLevel", 1.0f);
        set("N_RandomSeekEnable", 0.0f);
        return src;
    }
    Block::cNoiseFXBlock* fx() { return dynamic_cast<Block::cNoiseFXBlock*>(fRootC->getBlock("N").get()); }
};

TEST_F(NoiseFXTest, FollowOffWhileTheHostPlaysRunsTheNoiseAtFullLevelAndLoops)
{
    cNoiseSource* noise = addNoiseStack(0, 1000, 13, 0.8f);
    auto* src = fxGraph();
    set("N_Follow", 0.0f);
    set("HostIsPlaying", 1.0f);
    src->fAmp = 0.3f;
    prepare(kRate);
    // Raw level 1 is the top of the level's range: -12 dB, times the stack's gain.
    const float k = db(-12.0f) * 0.8f;
    std::vector<float> l, r;
    for (int b = 0; b < 40; ++b) {
        ASSERT_TRUE(runKeep(b, l, r));
        for (int i = 0; i < kBatchFrames; ++i) {
            // The 1000-frame sample wraps inside batch 15, where frame 40 is noise frame 0 again.
            // The expected value has no input in it: here the noise takes the input's place
            // instead of being added to it.
            const int frame = (b * kBatchFrames + i) % 1000;  // the noise loops
            ASSERT_NEAR(l[static_cast<size_t>(i)], k * noise->at(frame, 0), 1e-6f) << "batch " << b;
            ASSERT_NEAR(r[static_cast<size_t>(i)], k * noise->at(frame, 1), 1e-6f) << "batch " << b;
        }
    }
    // The input's level does not matter: silence in still gives the noise.
    src->fLevel = 0.0f;
    ASSERT_TRUE(runKeep(40, l, r));
    EXPECT_NEAR(l[7], k * noise->at((40 * 64 + 7) % 1000, 0), 1e-6f);
}

TEST_F(NoiseFXTest, EnvelopeFollowerMatchesTheWorkedOutEnvelope)
{
    cNoiseSource* noise = addNoiseStack(0, 1 << 18, 14);
    auto* src = fxGraph();
    const float follow = 0.25f;
    set("N_Follow", follow);
    prepare(kRate);
    auto* block = fx();
    ASSERT_NE(block, nullptr);

    // The follower as described: w from Follow, decay blended by the curve, threshold and
    // gain compensation, a high-pass pre-filter, then attack/decay on two stages.
    auto tapered = [&](const std::string& name) {
        Model::cMetaData meta;
        std::string text;
        const int32_t metaRow = fStore->find(name + ".meta");
        EXPECT_GE(metaRow, 0) << name;
        fStore->getString(metaRow, text);
        Model::cMetaData::parse(text, meta, false);
        return meta.toValue(get(name));
    };
    // w runs from 0 at Follow 0 to 1 at Follow 0.5; the 0.25 used here gives S = 0.5 and w = 0.25.
    const float S = 2.0f * follow, w = S * S;
    const float c = get("N_FollowDecayCurve");
    const float d0 = tapered("N_FollowDecay0"), d1 = tapered("N_FollowDecay1");
    // The curve bends the blend between the two decay times. At c = 0.5 it is straight: 0.125 /
    // 0.5 gives back the Follow value of 0.25.
    const float U = d0 + (d1 - d0) * (c * follow / (1.0f + follow * (2.0f * c - 1.0f) - c));
    const float A = tapered("N_FollowAttack");
    // With this coefficient a step is about 86 % done, 1 - e^-2, after A seconds. The decay
    // coefficient below is built in the same way.
    const float a = 1.0f - std::exp(-2.0f / (A * kRate));
    const float dc = 1.0f - std::exp(-2.0f / (U * kRate));
    const float G = (get("N_FollowThreshold") - 0.0003162f) * w + 0.0003162f;
    const float C = 1.0f + (tapered("N_FollowGainComp") - 1.0f) * w * w;
    // J maps the threshold G to the ceiling C. Z is what the small 0.0001 offset grows to under
    // that gain, and base takes both off again. The limit of 1.05 G lets the follower go slightly
    // past the ceiling before the final clamp.
    const float J = C / G, Z = J * 0.0001f, base = Z + 0.0001f, scale = 1.0f / (1.0f - Z), limit = 1.05f * G;
    cBiquadCoefficients hp;
    hp.calculate(kBiquadHighPass, tapered("N_fFollowPreFilter") / kRate, 0.707f, 0.0f);
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0, e1 = 0, e2 = 0;
    const float k = db(-12.0f);

    std::vector<float> l, r;
    float maxError = 0.0f, loudest = 0.0f;
    for (int b = 0; b < 300; ++b) {
        // A square burst (about 170 Hz), then silence, then a smaller burst.
        const float size = b < 60 ? 0.2f : (b < 200 ? 0.0f : 0.05f);
        const float amp = (b / 2) % 2 ? size : -size;
        src->fSpikeFrame = -1;
        src->fAmp = amp;
        src->fLevel = 1.0f;
        const bool sounding = runKeep(b, l, r);
        bool expectSound = false;
        for (int i = 0; i < kBatchFrames; ++i) {
            const float xin = amp + 0.0001f;
            // The filter state is stored after use and in this order, the older value first;
            // otherwise x2 and y2 would take the current frame.
            const float y = hp.b0 * xin + hp.b1 * x1 + hp.b2 * x2 - hp.a1 * y1 - hp.a2 * y2;
            x2 = x1;
            x1 = xin;
            y2 = y1;
            y1 = y;
            const float e = std::min(std::fabs(y - 0.0001f), limit) * J + 0.0001f;
            // The falling branch aims at 1.4 times the target, not at the target: with e only a
            // little under e1 the stage still creeps up, and it drops only once e is below e1 /
            // 1.4. The second stage jumps up to the first at once and falls by the same rule, so
            // e1 has to be updated first.
            e1 += e >= e1 ? a * (e - e1) : dc * (1.4f * e - e1);
            e2 = e1 >= e2 ? e1 : e2 + dc * (1.4f * e1 - e2);
            const float g = std::max(0.0f, std::min(scale * (e2 - base), C));
            if (g != 0.0f)
                expectSound = true;
            const int frame = b * kBatchFrames + i;
            if (sounding) {
                maxError = std::max(maxError, std::fabs(l[static_cast<size_t>(i)] - k * g * noise->at(frame, 0)));
                loudest = std::max(loudest, std::fabs(l[static_cast<size_t>(i)]));
            }
        }
        // Silence has to agree batch by batch: the block may report it only when the gain is 0 on
        // all 64 frames.
        ASSERT_EQ(sounding, expectSound) << "batch " << b;
    }
    // The allowed error grows with the loudest output, with a floor for the case that everything
    // is very quiet.
    EXPECT_LT(maxError, 1e-4f * std::max(loudest, 1e-3f));
    EXPECT_GT(loudest, 0.0f);
}

TEST_F(NoiseFXTest, LouderInputGivesLouderNoise)
{
    std::vector<float> peaks;
    for (float amp : {0.001f, 0.01f, 0.1f}) {
        restart();
        addNoiseStack(0, 1 << 18, 15);
        auto* src = fxGraph();
        set("N_Follow", 0.25f);
        prepare(kRate);
        std::vector<float> l, r;
        float peak = 0.0f;
        for (int b = 0; b < 100; ++b) {
            // A 100 Hz square wave: the pre-filter lets it through.
            src->fAmp = (b / 3) % 2 ? amp : -amp;
            runKeep(b, l, r);
            // The first half is left out, so the peaks compare settled followers and not how fast
            // each one rises.
            if (b >= 50)
                for (float v : l)
                    peak = std::max(peak, std::fabs(v));
        }
        peaks.push_back(peak);
        fRoot.reset();
    }
    EXPECT_LT(peaks[0], peaks[1]);
    EXPECT_LT(peaks[1], peaks[2]);
}

TEST_F(NoiseFXTest, ToneShelfAndCompensationAfterTheSlew)
{
    struct sCase {
        float tone;
        bool active;
        float gainDb;
    };
    // The gain column is the compensation; the shelf is -2 times it. Tone 1 gives a +24 dB shelf
    // under -12 dB, so highs end at +12 and lows at -12. Tone 0 is the mirror image, and 0.5
    // switches the shelf off.
    const sCase cases[] = {{0.5f, false, 0.0f}, {1.0f, true, -12.0f}, {0.0f, true, 12.0f}};
    for (const sCase& c : cases) {
        restart();
        cNoiseSource* noise = addNoiseStack(0, 1 << 18, 16);
        auto* src = fxGraph();
        set("N_Follow", 0.0f);
        set("HostIsPlaying", 1.0f);
        src->fAmp = 0.3f;
        prepare(kRate);
        std::vector<float> l, r;
        runKeep(0, l, r);  // the slew takes the first tone at once
        set("N_Tone", c.tone);
        for (int b = 1; b < 80; ++b)
            runKeep(b, l, r);
        auto* block = fx();
        EXPECT_EQ(block->isToneActive(), c.active) << "tone " << c.tone;
        EXPECT_NEAR(block->getToneGain(), db(c.gainDb), 1e-5f) << "tone " << c.tone;
        // The output is the noise through a high shelf of -2x the compensation (800 Hz, Q 0.5).
        cBiquadCoefficients shelf;
        shelf.calculate(kBiquadHighShelf, 800.0f / kRate, 0.5f, -2.0f * c.gainDb);
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0, maxError = 0.0f;
        const float k = db(-12.0f);
        // Run the reference over the noise of the last 40 batches; the shelf's memory is short.
        for (int frame = 40 * 64; frame < 80 * 64; ++frame) {
            const float x = noise->at(frame, 0);
            const float y = shelf.b0 * x + shelf.b1 * x1 + shelf.b2 * x2 - shelf.a1 * y1 - shelf.a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            if (frame >= 79 * 64)
                maxError = std::max(maxError, std::fabs(l[static_cast<size_t>(frame - 79 * 64)] -
                                                        k * db(c.gainDb) * y));
        }
        EXPECT_LT(maxError, 1e-3f) << "tone " << c.tone;
        fRoot.reset();
    }
}

TEST_F(NoiseFXTest, PeakHistoryPushesClampedPeaksAndSilenceAsMinusOne)
{
    addNoiseStack(0, 1 << 16, 17);
    auto* src = fxGraph("wsize,8");
    set("N_Follow", 0.0f);
    set("HostIsPlaying", 1.0f);
    set("N_AudioPeakBufMsPP", 64.0f / kRate * 1000.0f * 2.0f);  // a point every second batch
    prepare(kRate);
    auto* block = fx();
    ASSERT_TRUE(block->hasHistory());
    // Two batches of 64 frames make a point, so each step below renders exactly two batches and
    // yields one value.
    EXPECT_EQ(block->getFramesPerPoint(), 128);
    struct sStep {
        float amp, spike, level, expected;
    };
    // A spike of -0.7 over a hum of 0.2 gives 0.7; 3.0 is clamped; silence gives -1.
    const sStep steps[] = {{0.2f, -0.7f, 1.0f, 0.7f}, {0.2f, 3.0f, 1.0f, 1.05f}, {0.0f, 0.0f, 0.0f, -1.0f},
                           {-0.4f, 0.1f, 1.0f, 0.4f}, {0.2f, -5.0f, 1.0f, 1.05f}};
    const int32_t indexRow = fStore->find("N_AudioPeakBufL");
    ASSERT_GE(indexRow, 0);
    std::vector<float> l, r;
    int b = 0;
    for (const sStep& s : steps) {
        src->fAmp = s.amp;
        src->fSpike = s.spike;
        src->fSpikeFrame = 20;
        src->fLevel = s.level;
        if (s.level != 0.0f)
            src->sound(s.level, b * 64);
        runKeep(b++, l, r);
        runKeep(b++, l, r);
        const int32_t index = static_cast<int32_t>(get("N_AudioPeakBufL"));
        // The index row counts from 0 but the value rows are named from 1: index 3 is found in
        // N_AudioPeakBufL_4.
        EXPECT_FLOAT_EQ(get("N_AudioPeakBufL_" + std::to_string(index + 1)), s.expected) << "batch " << b;
    }
}

TEST_F(NoiseFXTest, RunsWhenNotPulledAndCountsItsTicks)
{
    addNoiseStack(0, 1 << 16, 18);
    // Nothing is connected to the block's output, so every render has to come from the drive and
    // not from a pull.
    auto* src = fxGraph("wsize,4,driverprio,3", false);
    src->fAmp = 0.2f;
    prepare(kRate);
    auto* block = fx();
    ASSERT_TRUE(block->isDriven());
    EXPECT_EQ(block->getTickDivider(), 7);
    for (int b = 0; b < 21; ++b)
        run(b * 64);
    // The row must count each of the 21 batches, not just one in every seven as the tick divider
    // might suggest.
    EXPECT_EQ(get("N_NonSilenceTick"), 21.0f);
    EXPECT_GE(src->fPulls, 21);
}

TEST_F(NoiseFXTest, WithoutADriveManagerItRendersOnlyWhenPulled)
{
    for (bool pulled : {false, true}) {
        restart();
        addNoiseStack(0, 1 << 16, 25);
        auto* src = addTest<cLevelSource>("Src");
        addNoise("cNoiseFX", "wsize,4", "N_", false);
        connect("Src.out", "N.in");
        if (pulled)
            connect("N.out", "outAudio");
        set("N_Enable", 1.0f);
        set("N_NoiseLevel", 1.0f);
        src->fAmp = 0.2f;
        prepare(kRate);
        EXPECT_FALSE(fx()->isDriven());
        for (int b = 0; b < 14; ++b)
            run(b * 64);
        EXPECT_EQ(src->fPulls, pulled ? 14 : 0);
        // Without a single render the row is expected to read 1, not 0, while 14 renders give 14.
        EXPECT_EQ(get("N_NonSilenceTick"), pulled ? 14.0f : 1.0f);
    }
}

TEST_F(NoiseFXTest, RandomSeekStartsAtBatchBoundaries)
{
    // The length is exactly 500 batches, so every start on a batch boundary has a whole batch of
    // noise after it.
    cNoiseSource* noise = addNoiseStack(0, 64 * 500, 19);
    auto* src = fxGraph();
    set("N_RandomSeekEnable", 1.0f);
    set("N_Follow", 0.0f);
    set("HostIsPlaying", 1.0f);
    src->fAmp = 0.2f;
    prepare(kRate);
    const float k = db(-12.0f);
    std::vector<float> l, r;
    std::vector<int> starts;
    // The first render seeks; each raise of the reset counter rewinds and seeks again.
    for (int b = 0; b < 8; ++b) {
        if (b > 0)
            set("FX_ResetCounter", static_cast<float>(b));
        runKeep(b, l, r);
        int found = -1;
        // Finds the first start whose 64 frames match. The left pattern repeats every 97 frames,
        // so starts 97 batches apart look the same and a seek to batch 100 is reported as 3. That
        // is enough to show the boundary and the spread.
        for (int start = 0; start < 500 && found < 0; ++start) {
            bool same = true;
            for (int i = 0; i < kBatchFrames && same; ++i)
                same = std::fabs(l[static_cast<size_t>(i)] - k * noise->at(start * 64 + i, 0)) < 1e-6f;
            if (same)
                found = start;
        }
        ASSERT_GE(found, 0) << "the noise starts at a multiple of 64 frames (render " << b << ")";
        starts.push_back(found);
    }
    std::sort(starts.begin(), starts.end());
    // unique() drops only neighbouring duplicates, hence the sort. At least three different starts
    // among the eight renders are asked for, which leaves room for chance repeats.
    EXPECT_GT(std::unique(starts.begin(), starts.end()) - starts.begin(), 2) << "the starts are spread";
    // Without random seeks a reset starts the noise from its first frame.
    set("N_RandomSeekEnable", 0.0f);
    set("FX_ResetCounter", 100.0f);
    runKeep(8, l, r);
    EXPECT_NEAR(l[3], k * noise->at(3, 0), 1e-6f);
}

TEST_F(NoiseFXTest, FeedbackPullGetsZerosAtLevelOne)
{
    addNoiseStack(0, 1 << 16, 20);
    // The block is added directly and not through fxGraph(), because its input comes from the
    // probe, which is itself fed by the block.
    addNoise("cNoiseFX");
    auto* probe = addTest<cProbeFilter>("P");
    connect("N.out", "P.in");
    connect("P.out", "N.in");
    connect("N.out", "outAudio");
    set("N_Enable", 1.0f);
    set("N_NoiseLevel", 1.0f);
    set("N_Follow", 0.0f);
    set("HostIsPlaying", 1.0f);
    prepare(kRate);
    for (int b = 0; b < 4; ++b) {
        const cAudioBatchBuffer& out = run(b * 64);
        EXPECT_FALSE(out.isSilent());
        EXPECT_TRUE(std::isfinite(out.fChannels[0][5]));
    }
    // Pulling N pulls the probe, which pulls N again while it is still rendering. That inner pull
    // must return at once with zeros at level 1, or the two would call each other without end.
    ASSERT_FALSE(probe->fLevels.empty());
    for (size_t i = 0; i < probe->fLevels.size(); ++i) {
        EXPECT_EQ(probe->fLevels[i], 1.0f);
        EXPECT_EQ(probe->fFirst[i], 0.0f);
    }
}

TEST_F(NoiseFXTest, ChannelConfs)
{
    struct sCase {
        const char* conf;
        float numIn;
        int channels;
    };
    // The word after ch is the channel count, kept within 1 to 256. With "in" it is taken from
    // NumInChannels and kept within 1 to 2. A ch with nothing after it counts as absent and gives
    // 2, and words before it do not hide it.
    const sCase cases[] = {{"", 0, 2},          {"ch,1", 0, 1},    {"ch,0", 0, 1},       {"ch,-4", 0, 1},
                           {"ch,100000", 0, 256}, {"ch,in", 1, 1}, {"ch,in", 1e9f, 2}, {"ch,in", -3, 1},    {"x,ch,1", 0, 1},
                           {"ch", 0, 2},        {"types,2,ch,1", 0, 1}};
    for (const sCase& c : cases) {
        restart();
        addNoiseStack(0, 1 << 16, 21);
        set("NumInChannels", c.numIn);
        auto* src = fxGraph(c.conf);
        src->fAmp = 0.2f;
        prepare(kRate);
        EXPECT_EQ(fx()->getChannels(), c.channels) << c.conf;
        for (int b = 0; b < 4; ++b) {
            const cAudioBatchBuffer& out = run(b * 64);
            // Only channel 0 is read, because some cases have no second channel.
            if (!out.isSilent()) {
                ASSERT_TRUE(std::isfinite(out.fChannels[0][9])) << c.conf;
            }
        }
        fRoot.reset();
    }
}

TEST_F(NoiseFXTest, HugeCountsInTheConfAreCapped)
{
    addNoiseStack(0, 1 << 16, 24);
    // 99999999999 does not fit in 32 bits and 2147483647 is the largest value that does, so both
    // the parsing and the later use of the numbers are put to the test.
    auto* src = fxGraph("wsize,2000000000,types,99999999999,driverprio,2147483647");
    src->fAmp = 0.2f;
    prepare(kRate);
    EXPECT_EQ(fx()->getHistorySize(), Block::kMaxNoiseHistorySize);
    EXPECT_EQ(fx()->getTypeCount(), Block::kMaxNoiseTypeCount);
    EXPECT_TRUE(fx()->isDriven());
    for (int b = 0; b < 3; ++b)
        EXPECT_FALSE(run(b * 64).isSilent());
}

TEST_F(NoiseFXTest, WithoutNoiseThePulledInputPassesUnchanged)
{
    // One case has a good noise with the block switched off, the other a block switched on whose
    // stack finds no layer. Both must hand on the input, which a playing block would have
    // replaced.
    for (bool disabled : {false, true}) {
        restart();
        if (disabled)
            addNoiseStack(0, 1 << 16, 22);
        else
            fGlobals->addMultiSample(kNoisePiece, 0, std::make_shared<cEmptyStack>());
        auto* src = fxGraph();
        if (disabled)
            set("N_Enable", 0.0f);
        src->fAmp = 0.25f;
        prepare(kRate);
        std::vector<float> l, r;
        for (int b = 0; b < 3; ++b) {
            ASSERT_TRUE(runKeep(b, l, r));
            for (float v : l)
                ASSERT_EQ(v, 0.25f);
        }
        fRoot.reset();
    }
}

TEST_F(NoiseFXTest, BadRowsNeverGiveNaN)
{
    const float inf = std::numeric_limits<float>::infinity();
    const char* rows[] = {"N_NoiseLevel",       "N_Tone",         "N_Follow",          "N_FollowThreshold",
                          "N_FollowGainComp",   "N_FollowAttack", "N_FollowDecay0",    "N_FollowDecay1",
                          "N_FollowDecayCurve", "N_fFollowPreFilter", "N_AudioPeakBufMsPP", "N_NoiseType"};
    const float values[] = {inf, -inf, -3.0f, 0.0f, 1.0f, 1.0437f, 40.0f};
    for (const char* row : rows) {
        // 12 rows times 7 values make 84 graphs, each built from nothing so that one bad value
        // cannot affect the next. When the row is N_Follow, the value replaces the 0.5 set just
        // before it.
        for (float v : values) {
            restart();
            addNoiseStack(0, 1 << 16, 23);
            auto* src = fxGraph("wsize,16");
            set("N_Follow", 0.5f);
            set(row, v);
            prepare(kRate);
            std::vector<float> l, r;
            for (int b = 0; b < 60; ++b) {
                // The sign flips every two batches, so the follower gets a moving input and its
                // pre-filter has something to pass.
                src->fAmp = (b / 2) % 2 ? 0.3f : -0.3f;
                runKeep(b, l, r);
                for (float s : l)
                    ASSERT_TRUE(std::isfinite(s) && std::fabs(s) < 100.0f) << row << "=" << v << " batch " << b;
            }
            fRoot.reset();
        }
    }
}

}  // namespace
