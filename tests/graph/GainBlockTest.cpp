// The gain block: gain entries, ramps, level folding, driving while silent.
#include <gtest/gtest.h>

#include <cmath>

#include "GainBlock.h"
#include "GraphTestSupport.h"

using namespace GraphTest;
using Block::kBatchFrames;

namespace {

// Exercises the gain block from its conf string to the samples it puts out. Store rows supply the
// gains and a test source supplies known samples with a separate level, so an expected output is a
// factor times sourceSample. Tests that render set up rows, blocks and connections first, then
// call prepare, then run batches at ticks 64 apart. The source's pull count shows whether the
// block kept its input running.
class Gain : public cGraphFixture {
protected:
    int32_t row(const std::string& name, float value)
    {
        const int32_t r = fStore->findOrCreate(name, Model::kFloatRow);
        fStore->setFloat(r, value);
        return r;
    }
    // Gives null for a block of another class; the tests use the result unchecked, so pass only
    // cGain blocks.
    Block::cGainBlock* gainBlock(const std::shared_ptr<Block::iBlock>& b)
    {
        return dynamic_cast<Block::cGainBlock*>(b.get());
    }
};

}  // namespace

TEST_F(Gain, EntriesMultiplyInvertAndFlipSign)
{
    row("A", 0.5f);
    row("B", 0.25f);
    row("C", 0.7f);
    row("D", 0.3f);
    struct Case {
        const char* conf;
        float gain;
    };
    // An exclamation mark takes 1 minus the row, so A*!B is 0.5 x 0.75 = 0.375. A dollar sign
    // contributes only a sign: 0.7 flips it and 0.3 does not, while $!D sees 1 - 0.3 = 0.7 and
    // flips. An empty entry counts as 1, as in A**B = 0.5 x 0.25.
    const Case cases[] = {{"#2:A*!B", 0.375f},  {"#2:A*!B*$C", -0.375f}, {"#2:A*!B*$D", 0.375f},
                          {"#2:", 1.0f},        {"#2:A**B", 0.125f},      {"A*$!D", -0.5f},
                          {"#1A", 0.5f},        {"#2:New", 1.0f}};
    for (const Case& k : cases) {
        auto b = fFactory->create(data("G", "cGain", k.conf));
        gainBlock(b)->computeGain();
        EXPECT_FLOAT_EQ(gainBlock(b)->getGain(), k.gain) << k.conf;
    }
    EXPECT_NE(fStore->find("New"), -1) << "a missing gain row is made with 1";
    auto mono = fFactory->create(data("G", "cGain", "#1A"));
    EXPECT_EQ(gainBlock(mono)->getChannels(), 1);
    EXPECT_EQ(mono->getPortManager()->getChannelCount(1000), 1);
}

TEST_F(Gain, EmptyConfFollowsThePrefixedGainParameter)
{
    row("G_Gain", 0.25f);
    row("Gain", 0.9f);  // a row of the bare name is not the block's
    auto b = add("G", "cGain", "", "G_");
    gainBlock(b)->computeGain();
    EXPECT_FLOAT_EQ(gainBlock(b)->getGain(), 0.25f);
    EXPECT_FALSE(gainBlock(b)->isDriven());
    // The default row holds 1, not the 0.25 that the gain row had when the block was built.
    EXPECT_EQ(fStore->getFloat(fStore->find("G_Gain.Default")), 1.0f);
    std::vector<int32_t> set, state;
    Model::getRawDataInts(*fStore, fStore->find("Set_G"), set);
    Model::getRawDataInts(*fStore, fStore->find("Set_State"), state);
    EXPECT_EQ(set, std::vector<int32_t>{fStore->find("G_Gain")});
    EXPECT_EQ(state, std::vector<int32_t>{fStore->find("G_Gain")});
}

TEST_F(Gain, AGainChangeRampsUntilCloseThenMultipliesInOnePass)
{
    const int32_t gainRow = row("G_Gain", 1.0f);
    auto* src = addTest<cTestSource>("Src");
    auto g = add("G", "cGain", "", "G_");
    connect("Src.out", "G.in");
    connect("G.out", "outAudio");
    prepare(44100.0f);
    cAudioBatchBuffer& first = run(0);
    EXPECT_EQ(first.fLevel, 1.0f);
    EXPECT_FLOAT_EQ(first.fChannels[0][9], sourceSample(1.0f, 0, 9));

    fStore->setFloat(gainRow, 0.5f);
    // One-pole smoothing at 20 Hz, about 0.00285 per step at 44100 Hz.
    const float coefficient = 1.0f - std::exp(-2.0f * static_cast<float>(M_PI) * 20.0f / 44100.0f);
    cAudioBatchBuffer& ramp = run(64);
    EXPECT_EQ(ramp.fLevel, 1.0f);
    float expect = 1.0f;
    // The gain steps once per two frames, before the multiply, and both frames share it. The first
    // pair therefore already gets about 0.9986 instead of 1.
    for (int pair = 0; pair < kBatchFrames / 2; ++pair) {
        expect = expect + (0.5f - expect) * coefficient;
        for (int c = 0; c < 2; ++c) {
            ASSERT_NEAR(ramp.fChannels[c][2 * pair], expect * sourceSample(1.0f, c, 2 * pair), 1e-5f) << pair;
            ASSERT_NEAR(ramp.fChannels[c][2 * pair + 1], expect * sourceSample(1.0f, c, 2 * pair + 1), 1e-5f);
        }
    }
    // Each batch closes about 9 % of the distance; the ramp goes on until within 1e-4.
    int batches = 1;
    int32_t tick = 128;
    // From 0.5 away to 1e-4 takes ln(5000) / 0.0912, about 94 batches, which the bounds below
    // bracket. The cap of 1000 ends the loop if the gain never settles.
    while (std::fabs(gainBlock(g)->getCurrent() - 0.5f) > 1e-4f && batches < 1000) {
        run(tick);
        tick += 64;
        ++batches;
    }
    EXPECT_GT(batches, 70);
    EXPECT_LT(batches, 110);
    cAudioBatchBuffer& settled = run(tick);
    EXPECT_EQ(settled.fLevel, 1.0f);
    for (int f = 0; f < kBatchFrames; f += 5)
        ASSERT_FLOAT_EQ(settled.fChannels[1][f], 0.5f * sourceSample(1.0f, 1, f));
    // The two extra pulls are the first batch at gain 1 and the settled one; the ramp batch at
    // tick 64 is already counted in batches.
    EXPECT_EQ(src->fPulls, batches + 2);
}

TEST_F(Gain, LevelsAreFoldedIntoTheSamples)
{
    struct Case {
        float gain;
        float inLevel;
        float outLevel;
        // Gain times input level, the factor expected in the samples themselves: 0.5 x 0.5 = 0.25
        // in the second case, with the outgoing level back at 1.
        float factor;
    };
    // gain 1 with a level of 0.5: the block multiplies once instead of copying.
    const Case cases[] = {{1.0f, 0.5f, 1.0f, 0.5f},
                          {0.5f, 0.5f, 1.0f, 0.25f},
                          {1.0f, 1.0f, 1.0f, 1.0f},
                          {0.0f, 1.0f, 1.0f, 0.0f}};  // undriven at 0: zeros at level 1
    int i = 0;
    for (const Case& k : cases) {
        // Blocks of earlier cases stay in the root, so each case needs its own names. The counter
        // moves on here, so failure messages print one more than the suffix.
        const std::string n = std::to_string(i++);
        row("G" + n + "_Gain", k.gain);
        auto* src = addTest<cTestSource>("S" + n);
        src->fLevel = k.inLevel;
        add("G" + n, "cGain", "", "G" + n + "_");
        connect("S" + n + ".out", "G" + n + ".in");
        connect("G" + n + ".out", "out" + n);
        prepare();
        cAudioBatchBuffer& out = run(0, "out" + n);
        EXPECT_EQ(out.fLevel, k.outLevel) << i;
        EXPECT_FLOAT_EQ(out.fChannels[0][12], k.factor * sourceSample(1.0f, 0, 12)) << i;
        auto pm = fRoot->getPortManager();
        EXPECT_TRUE(pm->getPortSources(pm->findPort("out" + n))[0].fActive) << "the output stays connected";
    }
}

TEST_F(Gain, DrivenAtZeroKeepsItsInputRunningUntilItIsSilent)
{
    const int32_t vol = row("Vol", 0.0f);
    auto* src = addTest<cTestSource>("Src");
    auto g = add("G", "cGain", "#2:Vol");
    connect("Src.out", "G.in");
    connect("G.out", "outAudio");
    prepare();
    auto* gain = gainBlock(g);
    ASSERT_TRUE(gain->isDriven());
    // Priority 40 x 1000 plus 1 for the first registration with this manager.
    EXPECT_EQ(gain->getDriveKey(), 40001);

    // A driven block at gain 0 reports level 0, unlike the undriven one above, which writes zeros
    // at level 1.
    EXPECT_EQ(run(0).fLevel, 0.0f);
    EXPECT_TRUE(gain->isDriveEnabled());
    EXPECT_EQ(run(64).fLevel, 0.0f);
    EXPECT_EQ(run(128).fLevel, 0.0f);
    EXPECT_EQ(src->fPulls, 3) << "driven every batch while the input sounds";

    src->fLevel = 0.0f;
    // This batch still pulls the source, the fourth pull, and finding level 0 is what switches the
    // drive off. The next two batches pull nothing.
    run(192);
    EXPECT_FALSE(gain->isDriveEnabled());
    run(256);
    run(320);
    EXPECT_EQ(src->fPulls, 4) << "out of the drive list once the input is silent";

    src->sound(1.0f, 384);  // a wake from the input brings the drive back
    EXPECT_TRUE(gain->isDriveEnabled());
    run(384);
    EXPECT_EQ(src->fPulls, 5);

    fStore->setFloat(vol, 1.0f);  // a gain change wakes the output, which fades in from 0
    cAudioBatchBuffer& out = run(448);
    EXPECT_EQ(out.fLevel, 1.0f);
    EXPECT_GT(out.fChannels[0][0], 0.0f);
    // After 32 steps the fade has covered about 8.7 % of the way from 0 to 1, so the last frame
    // stays under a tenth of full gain.
    EXPECT_LT(out.fChannels[0][63], 0.1f * sourceSample(1.0f, 0, 63));
    EXPECT_EQ(src->fPulls, 6) << "the drive pulled the tick, the output copied it";
    EXPECT_FALSE(gain->isDriveEnabled()) << "a sounding output needs no drive";
}

TEST_F(Gain, ChannelsFromTheInputCountRow)
{
    const int32_t n = row("NumInChannels", 1.0f);
    auto g = add("G", "cGain", "#i:A");
    prepare();
    EXPECT_EQ(gainBlock(g)->getChannels(), 1);
    // The new count is read after another prepare, and 6 input channels give 2, not 6.
    fStore->setFloat(n, 6.0f);
    prepare();
    EXPECT_EQ(gainBlock(g)->getChannels(), 2);
}
