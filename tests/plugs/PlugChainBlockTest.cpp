// The plug-chain host block: made by the factory from "cPlugChain" with the chain text as its
// conf, it runs the chain in place on every batch, lets tails ring out over silent input,
// resets the chain on "FX_ResetCounter" and publishes meters every 16th batch while the window
// is open.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "PlugChainBlock.h"
#include "VqException.h"
#include "graph/GraphTestSupport.h"

namespace {

using Block::cAudioBatchBuffer;
using GraphTest::cGraphFixture;
using GraphTest::cSignalSource;

constexpr float kRate = 48000.0f;

class PlugChainBlockTest : public cGraphFixture {
protected:
    Block::cPlugChainBlock* build(const std::string& conf)
    {
        fSource = addTest<cSignalSource>("Src");
        fSource->fGen = [](int64_t frame, int channel) { return frame < 64 ? (channel ? -0.5f : 0.5f) : 0.0f; };
        auto b = add("FX", "cPlugChain", conf, "FX_");
        connect("Src.out", "FX.in");
        connect("FX.out", "outAudio");
        prepare(kRate);
        return dynamic_cast<Block::cPlugChainBlock*>(b.get());
    }
    void set(const std::string& name, float v) { fStore->setFloat(fStore->findOrCreate(name, Model::kFloatRow), v); }
    float get(const std::string& name) { return fStore->getFloat(fStore->find(name)); }

    cSignalSource* fSource = nullptr;
};

const std::string kHeader = "Plug\tParam\tValue\tMin\tMax\n";

TEST_F(PlugChainBlockTest, ADelayInTheChainRingsOutOverSilentInputThenTheBlockGoesSilent)
{
    // 10 ms at 48 kHz: the first batch's samples come back 480 frames later, once.
    auto* block = build(kHeader + "delay\tmaxTime\t100\n-\ttime\t10\n");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->getChain().getPlugCount(), 1);
    float echo = 0.0f;
    int lastSounding = -1;
    for (int n = 0; n < 40; ++n) {
        if (n == 1)
            fSource->sound(0.0f, n * 64);  // the input falls silent after one batch
        const cAudioBatchBuffer& out = run(n * 64);
        if (!out.isSilent()) {
            lastSounding = n;
            for (int i = 0; i < 64; ++i)
                echo = std::max(echo, std::fabs(out.fChannels[0][i] * out.fLevel));
        }
    }
    EXPECT_GT(echo, 0.2f) << "the echo came back over silent input";
    EXPECT_GE(lastSounding, 7);
    EXPECT_LT(lastSounding, 39) << "the block went silent once the echoes had rung out";
}

TEST_F(PlugChainBlockTest, MonoAndStereoConfsAndTheirChannels)
{
    struct sCase {
        std::string conf;
        bool stereo;
    };
    const sCase cases[] = {{"mono," + kHeader + "gain\tdb\t-6\n", false},
                           {"stereo," + kHeader + "gain\tdb\t-6\n", true},
                           {kHeader + "gain\tdb\t-6\n", true}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.conf.substr(0, 7));
        freshGraph();
        build(c.conf);
        // A steady input after the gain ramp: half the level on the channels the block has.
        fSource->fGen = [](int64_t, int channel) { return channel ? -0.5f : 0.5f; };
        for (int k = 0; k < 20; ++k)
            run(64 * k);
        const cAudioBatchBuffer& last = run(64 * 20);
        ASSERT_FALSE(last.isSilent());
        EXPECT_NEAR(last.fChannels[0][10] * last.fLevel, 0.5f * std::pow(10.0f, -6.0f / 20.0f), 1e-4f);
        if (c.stereo) {
            EXPECT_NEAR(last.fChannels[1][10] * last.fLevel, -0.5f * std::pow(10.0f, -6.0f / 20.0f), 1e-4f);
        }
    }
}

TEST_F(PlugChainBlockTest, TheResetCounterClearsTheChainsTailsBeforeTheNextBatch)
{
    build(kHeader + "delay\tmaxTime\t100\n-\ttime\t10\n");
    fSource->fGen = [](int64_t, int) { return 0.5f; };
    for (int n = 0; n < 4; ++n)
        run(n * 64);
    fSource->sound(0.0f, 4 * 64);
    set("FX_ResetCounter", 1.0f);
    float after = 0.0f;
    for (int n = 4; n < 20; ++n) {
        const cAudioBatchBuffer& out = run(n * 64);
        if (!out.isSilent())
            for (int i = 0; i < 64; ++i)
                after = std::max(after, std::fabs(out.fChannels[0][i]));
    }
    EXPECT_EQ(after, 0.0f) << "no echo of the input before the reset";
}

TEST_F(PlugChainBlockTest, MetersReachTheirRowsEvery16thBatchWhileTheWindowIsOpen)
{
    // The meter reads in dB what the clipping takes away, shown from -60 to 0 dB.
    build(kHeader + "satLimit\tthreshold\t-12\n-\t<0\tClip\t-60\t0\n");
    fSource->fGen = [](int64_t, int) { return 0.9f; };
    // The row is marked before every batch, so each write shows.
    std::vector<int> written;
    float value = 0.0f;
    for (int n = 0; n < 48; ++n) {
        if (n == 20)
            set("GuiWindowIsOpen", 1.0f);
        set("FX_Clip", -1.0f);
        run(n * 64);
        if (get("FX_Clip") != -1.0f) {
            written.push_back(n);
            value = get("FX_Clip");
        }
    }
    // The 16th batches are 15, 31 and 47; the window opened at 20.
    EXPECT_EQ(written, (std::vector<int>{31, 47}));
    EXPECT_GT(value, 0.0f);
    EXPECT_LE(value, 1.0f);
    EXPECT_EQ(get("FX_Clip.AudioToGui"), 1.0f);
}

TEST_F(PlugChainBlockTest, ARefusedChainTextFailsTheBlockCreationWithTheReadersText)
{
    try {
        add("FX", "cPlugChain", kHeader + "gain\tdb\t-120\n", "FX_");
        FAIL() << "no error";
    } catch (const xVqFormatException& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Invalid plug-chain file: proc (constant value out of range: -120) (row 2, column 3)"),
                  std::string::npos)
            << what;
    }
}

}  // namespace
