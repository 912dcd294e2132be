// The looper in a small graph: a MIDI source into "inMidi", "out" into the
// root's output; samples in test memory handed over as pointer lists.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "LooperBlock.h"
#include "graph/GraphTestSupport.h"

namespace {

using GraphTest::cTestMidiSource;
using GraphTest::midiEvent;

// Neighbouring frames differ by 0.001, so within one ramp an exact comparison tells a skipped or
// repeated frame apart from the right one.
std::vector<float> ramp(int frames, float base)
{
    std::vector<float> w(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        w[static_cast<size_t>(i)] = base + 0.001f * static_cast<float>(i);
    return w;
}

class LooperTest : public GraphTest::cGraphFixture {
protected:
    void SetUp() override
    {
        cGraphFixture::SetUp();
        fBlock = add("Loop", "cLooper", "", "LP_");
        fMidi = addTest<cTestMidiSource>("Midi");
        connect("Midi.outMidi", "Loop.inMidi");
        connect("Loop.out", "outAudio");
        prepare(44100.0f);
        fListRow = fStore->find("LP_SampleSourcePtr");
        fCountRow = fStore->find("LP_SampleSourcePtrCount");
    }
    Block::cLooperBlock* looper() { return static_cast<Block::cLooperBlock*>(fBlock.get()); }

    // The size goes in as bytes, not as a count of pointers. The list holds addresses only, so the
    // sample vectors behind it must outlive the renders that play them.
    void setList(const std::vector<const float*>& list)
    {
        fStore->setData(fListRow, list.data(), static_cast<int32_t>(list.size() * sizeof(const float*)));
    }
    // Each channel becomes a begin pointer and an end pointer one past its last sample, left
    // channel first. A stereo list is therefore four pointers long.
    void setChannels(const std::vector<const std::vector<float>*>& channels)
    {
        std::vector<const float*> list;
        for (const auto* c : channels) {
            list.push_back(c->data());
            list.push_back(c->data() + c->size());
        }
        setList(list);
    }
    float count() { return fStore->getFloat(fCountRow); }

    // fTick runs on from one call to the next, so a later render continues the same timeline. A
    // batch at level 0 is kept as zeros without reading its channels.
    void render(int batches)
    {
        for (int b = 0; b < batches; ++b) {
            Block::cAudioBatchBuffer& out = run(fTick);
            fLevels.push_back(out.fLevel);
            for (int i = 0; i < Block::kBatchFrames; ++i) {
                fLeft.push_back(out.fLevel == 0.0f ? 0.0f : out.fChannels[0][i]);
                fRight.push_back(out.fLevel == 0.0f ? 0.0f : out.fChannels[1][i]);
            }
            fTick += Block::kBatchFrames;
        }
    }
    // fTick is left alone: index 0 of the vectors then stands for the first frame of the next
    // render, not for tick 0.
    void clearOutput()
    {
        fLeft.clear();
        fRight.clear();
        fLevels.clear();
    }

    std::shared_ptr<Block::iBlock> fBlock;
    cTestMidiSource* fMidi = nullptr;
    int32_t fListRow = -1, fCountRow = -1;
    int32_t fTick = 0;
    std::vector<float> fLeft, fRight, fLevels;
};

TEST_F(LooperTest, LoopWrapsFrameForFrameWithoutGapOrRepeat)
{
    struct Case {
        int frames;
        bool stereo;
    };
    // Shorter than a batch, not a multiple of it, exactly one, one frame, many batches.
    for (const Case c : {Case{100, false}, Case{100, true}, Case{37, true}, Case{64, false}, Case{1, false},
                         Case{1000, true}}) {
        SCOPED_TRACE(std::to_string(c.frames) + (c.stereo ? " stereo" : " mono"));
        const std::vector<float> L = ramp(c.frames, 0.25f), R = ramp(c.frames, -0.5f);
        if (c.stereo)
            setChannels({&L, &R});
        else
            setChannels({&L});
        clearOutput();
        fMidi->send({}, fTick);  // the block is pulled again after a wake
        render(40);
        // 40 batches are 2560 frames, so even the 1000-frame loop wraps twice. With 37 frames, k =
        // 37 must give L[0] again, in the middle of the first batch. A mono list must put the left
        // samples on both outputs.
        for (size_t k = 0; k < fLeft.size(); ++k) {
            const size_t f = k % static_cast<size_t>(c.frames);
            ASSERT_EQ(fLeft[k], L[f]) << k;
            ASSERT_EQ(fRight[k], c.stereo ? R[f] : L[f]) << k;
        }
        for (float level : fLevels)
            ASSERT_EQ(level, 1.0f);
    }
}

TEST_F(LooperTest, NewListRestartsAtZeroAndTheSameListChangesNothing)
{
    const std::vector<float> A = ramp(100, 0.1f), B = ramp(300, 0.6f);
    EXPECT_EQ(count(), 0.0f);
    setChannels({&A});
    render(2);
    EXPECT_EQ(count(), 1.0f);
    EXPECT_EQ(fLeft[64 + 36], A[0]);  // batch 2: frames 64..99, then 0..27
    EXPECT_EQ(fLeft[127], A[27]);
    // 128 frames were played from a loop of 100, which leaves the next read at 128 - 100 = 28. The
    // batch after the rewrite below must start there.
    EXPECT_EQ(looper()->getPosition(), 28);

    // The same pointers written again: no restart, no acknowledgement.
    setChannels({&A});
    clearOutput();
    render(1);
    EXPECT_EQ(count(), 1.0f);
    EXPECT_EQ(fLeft[0], A[28]);

    // A new list: from its first frame, acknowledged once.
    setChannels({&B});
    clearOutput();
    render(2);
    EXPECT_EQ(count(), 2.0f);
    for (int k = 0; k < 128; ++k)
        ASSERT_EQ(fLeft[static_cast<size_t>(k)], B[static_cast<size_t>(k)]) << k;
    EXPECT_EQ(looper()->getLength(), 300);
}

TEST_F(LooperTest, EmptyOrBrokenListsAreSilentAndStayAsleepUntilWoken)
{
    const std::vector<float> A = ramp(100, 0.1f), shortR = ramp(10, 0.9f);
    struct Case {
        const char* name;
        std::vector<const float*> list;
        int length;
    };
    // A length of 0 means the first pair is unusable and nothing may sound. A length of 100 means
    // the left channel is good and only the second pair is rejected, so the loop plays as mono.
    const Case cases[] = {
        {"first pair empty", {A.data(), A.data()}, 0},
        {"end before begin", {A.data() + 50, A.data()}, 0},
        {"null begin", {nullptr, A.data() + 50}, 0},
        {"a lone pointer", {A.data()}, 0},
        {"no pointers", {}, 0},
        {"a right channel shorter than the left", {A.data(), A.data() + 100, shortR.data(), shortR.data() + 10}, 100},
        {"a null right channel", {A.data(), A.data() + 100, nullptr, nullptr}, 100},
    };
    // The count is never reset between cases, so each case is measured against a running total. An
    // unusable list still raises it by exactly one.
    float acknowledged = count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setList(c.list);
        clearOutput();
        fMidi->send({}, fTick);
        render(3);
        acknowledged += 1.0f;
        EXPECT_EQ(count(), acknowledged);
        EXPECT_EQ(looper()->getLength(), c.length);
        for (size_t k = 0; k < fLeft.size(); ++k) {
            // Three batches are 192 frames, so the playable cases also pass the wrap at frame 100.
            ASSERT_EQ(fLeft[k], c.length ? A[k % 100] : 0.0f) << k;
            ASSERT_EQ(fRight[k], fLeft[k]) << k;  // a second channel that cannot cover the first is not read
        }
    }

    // Silent: the output link sleeps, so a list written now is heard only after a wake.
    setList({});
    render(1);
    setChannels({&A});
    clearOutput();
    render(2);
    EXPECT_EQ(fLevels.back(), 0.0f);
    // A note-on wakes the block. The list was written while nothing was rendered from it, so
    // playback has to begin at A[0] and not two batches further on.
    fMidi->send({midiEvent(0, 0x90, 60, 100)}, fTick);
    clearOutput();
    render(1);
    EXPECT_EQ(fLevels.back(), 1.0f);
    EXPECT_EQ(fLeft[0], A[0]);
}

}  // namespace
