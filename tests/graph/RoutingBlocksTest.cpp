// Merger, selector, mono-to-stereo and host audio input.
#include <gtest/gtest.h>

#include "GraphTestSupport.h"
#include "RoutingBlocks.h"

using namespace GraphTest;
using Block::kBatchFrames;

namespace {
class Routing : public cGraphFixture {};
}  // namespace

TEST_F(Routing, MergerPortsFollowTheConf)
{
    // Each conf entry sets the channel count of one input, and the output carries their sum, here
    // 2 + 1 = 3.
    auto m = add("M", "cMerge", "2,1");
    auto pm = m->getPortManager();
    ASSERT_EQ(pm->getPortIndexes(), (std::vector<int32_t>{0, 1, 1000}));
    EXPECT_EQ(pm->getPortName(0, false), "i00");
    EXPECT_EQ(pm->getChannelCount(0), 2);
    EXPECT_EQ(pm->getPortName(1, false), "i01");
    EXPECT_EQ(pm->getChannelCount(1), 1);
    EXPECT_EQ(pm->getChannelCount(1000), 3);

    // 200 + 200 would make 400 channels, but the total stops at 256. The entry that is not a
    // number still gets a port, with 0 channels.
    auto big = add("Big", "cMerge", "200,200,x");
    EXPECT_EQ(static_cast<Block::cMergeBlock*>(big.get())->getTotalChannels(), 256) << "channel counts stay bounded";
    EXPECT_EQ(big->getPortManager()->getChannelCount(2), 0);
}

TEST_F(Routing, MergerFoldsLevelsPerChannel)
{
    // Replaces the default stereo root, which has to happen before blocks are added to it.
    makeRoot("in,0,out,3");
    add("M", "cMerge", "2,1");
    auto* a = addTest<cTestSource>("A", 2);
    auto* b = addTest<cTestSource>("B", 1);
    connect("A.out", "M.i00");
    connect("B.out", "M.i01");
    connect("M.out", "outAudio");
    prepare();
    // run() only widens buffers with fewer than two channels, so the third channel set here is
    // kept.
    fOut.setChannelCount(3);

    struct Case {
        float a, b, level;
        float ch0, ch2;  // factors of the source samples in channel 0 and 2
    };
    // Sources keep their connection only while they sound; wake them each round.
    const Case cases[] = {{0.0f, 1.0f, 1.0f, 0.0f, 1.0f},
                          {1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
                          {0.5f, 1.0f, 1.0f, 0.5f, 1.0f},
                          {0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
                          {0.25f, 0.5f, 1.0f, 0.25f, 0.5f}};
    int32_t tick = 0;
    for (const Case& k : cases) {
        a->sound(k.a, tick);
        b->sound(k.b, tick);
        cAudioBatchBuffer& out = run(tick);
        EXPECT_EQ(out.fLevel, k.level);
        if (k.level != 0.0f) {
            EXPECT_FLOAT_EQ(out.fChannels[0][7], k.ch0 * sourceSample(1.0f, 0, 7));
            EXPECT_FLOAT_EQ(out.fChannels[1][7], k.ch0 * sourceSample(1.0f, 1, 7));
            // Output channel 2 is channel 0 of B, so the expected sample uses channel 0.
            EXPECT_FLOAT_EQ(out.fChannels[2][7], k.ch2 * sourceSample(1.0f, 0, 7));
        }
        tick += 64;
    }
}

TEST_F(Routing, SelectorFollowsItsSwitchRow)
{
    auto sel = add("Sel", "cSelector", "in,2,ch,2", "Sel_");
    auto* a = addTest<cTestSource>("A");
    auto* b = addTest<cTestSource>("B");
    a->fValue = 1.0f;
    b->fValue = 5.0f;
    connect("A.out", "Sel.i00");
    connect("B.out", "Sel.i01");
    connect("Sel.out", "outAudio");
    // The block creates this row itself, named by its prefix, so the lookup must follow add().
    const int32_t sw = fStore->find("Sel_Switch");
    ASSERT_NE(sw, -1);
    prepare();

    struct Case {
        float value;
        float expect;  // base value of the source heard, 0 for silence
    };
    // The fraction is dropped, so 1.7 selects input 1 and 0.99 input 0. Values past the last input
    // or below zero give silence.
    const Case cases[] = {{0.0f, 1.0f}, {1.7f, 5.0f}, {5.0f, 0.0f}, {2.0f, 0.0f}, {-1.0f, 0.0f}, {0.99f, 1.0f}};
    int32_t tick = 0;
    for (const Case& k : cases) {
        // A switch change wakes nothing: it is heard once a wake reaches the selector.
        fStore->setFloat(sw, k.value);
        // The store only queues the change; the flush delivers it to the block.
        fStore->flushObserver(fListener);
        sel->wake(0, tick);
        cAudioBatchBuffer& out = run(tick);
        if (k.expect == 0.0f) {
            EXPECT_EQ(out.fLevel, 0.0f) << k.value;
        } else {
            EXPECT_EQ(out.fLevel, 1.0f) << k.value;
            // At channel 0, frame 0 the test sample equals the source's base value.
            EXPECT_FLOAT_EQ(out.fChannels[0][0], k.expect) << k.value;
        }
        tick += 64;
    }
}

TEST_F(Routing, MonoToStereoSpreadsWithGains)
{
    const int32_t panRow = fStore->findOrCreate("PanRight", Model::kFloatRow);
    fStore->setFloat(panRow, 0.25f);
    struct Case {
        const char* conf;
        float inLevel;
        float outLevel;
        float left, right;  // factors of the mono sample
    };
    // Equal gains multiply the level: 0.5 * 0.5 = 0.25 with untouched samples. Unequal gains go
    // into the samples at level 1, as with "#1,0.5" at input level 0.5: left 0.5, right 0.25. A
    // row name that does not exist counts as gain 1.
    const Case cases[] = {
        {"", 1.0f, 1.0f, 1.0f, 1.0f},
        {"0.5,0.5", 1.0f, 0.5f, 1.0f, 1.0f},  // equal gains stay in the level
        {"0.5,0.5", 0.5f, 0.25f, 1.0f, 1.0f},
        {"1,0.5", 1.0f, 1.0f, 1.0f, 0.5f},
        {"0.5,0.25", 1.0f, 1.0f, 0.5f, 0.25f},
        {"1,PanRight", 1.0f, 1.0f, 1.0f, 0.25f},
        {"1,NoSuchRow", 1.0f, 1.0f, 1.0f, 1.0f},
        {"#1,0.5", 0.5f, 1.0f, 0.5f, 0.25f},
    };
    int i = 0;
    for (const Case& k : cases) {
        // The cases share one root, so each gets its own block, source and port names.
        const std::string name = "MS" + std::to_string(i);
        const std::string src = "Src" + std::to_string(i);
        add(name, "cMonoToStereo", k.conf);
        auto* s = addTest<cTestSource>(src, 1);
        s->fLevel = k.inLevel;
        connect(src + ".out", name + ".inMono");
        connect(name + ".out", "out" + name);
        prepare();
        cAudioBatchBuffer& out = run(64 * i, "out" + name);
        EXPECT_EQ(out.fLevel, k.outLevel) << k.conf;
        for (int f = 0; f < kBatchFrames; f += 13) {
            EXPECT_FLOAT_EQ(out.fChannels[0][f], k.left * sourceSample(1.0f, 0, f)) << k.conf;
            // Right is also compared with source channel 0, as the source is mono.
            EXPECT_FLOAT_EQ(out.fChannels[1][f], k.right * sourceSample(1.0f, 0, f)) << k.conf;
        }
        ++i;
    }
}

TEST_F(Routing, MonoToStereoReadsItsInputChannelsAtPrepare)
{
    const int32_t row = fStore->findOrCreate("NumInChannels", Model::kFloatRow);
    auto ms = add("MS", "cMonoToStereo", "#i");
    auto* block = static_cast<Block::cMonoToStereoBlock*>(ms.get());
    // Only the value 1 selects a mono input; 0, 2 and 7 all give two channels.
    for (auto [value, expect] : std::vector<std::pair<float, int>>{{0.0f, 2}, {1.0f, 1}, {2.0f, 2}, {7.0f, 2}}) {
        fStore->setFloat(row, value);
        // The same block is prepared again for each value, so the count must be read anew every
        // time.
        prepare();
        EXPECT_EQ(block->getInChannels(), expect) << value;
    }
}

TEST_F(Routing, AudioInputCopiesTheEngineBatch)
{
    cAudioBatchBuffer input(2);
    for (int c = 0; c < 2; ++c)
        for (int f = 0; f < kBatchFrames; ++f)
            input.fChannels[c][f] = c + f * 0.01f;
    // The samples are non-zero, so the silence in the first run comes from the level alone.
    input.fLevel = 0.0f;
    auto in = Block::createAudioInBlock(data("AudioIn", ""), &input);
    fRootC->addBlock("AudioIn", in);
    connect("AudioIn.out", "outAudio");
    prepare();
    EXPECT_EQ(run(0).fLevel, 0.0f);
    input.fLevel = 1.0f;
    // The silent first run switched the connection off, so raising the level is not enough without
    // a wake.
    in->wake(0, 64);
    cAudioBatchBuffer& out = run(64);
    EXPECT_EQ(out.fLevel, 1.0f);
    // Channel 1, frame 20 holds 1 + 20 * 0.01 = 1.2.
    EXPECT_FLOAT_EQ(out.fChannels[1][20], 1.2f);
}
