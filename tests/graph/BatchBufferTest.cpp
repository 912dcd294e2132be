// Batch records: allocation layout, level semantics of copy and mix, float helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "AudioBatch.h"

using Block::cAudioBatchBuffer;
using Block::kBatchFrames;

namespace {

// Writes base + 10 per channel + 0.5 per frame, so an expected sample can be worked out by hand:
// base 7, channel 1, frame 5 gives 19.5. Values repeat across channels, as frame 20 of one channel
// equals frame 0 of the next. The level is not touched.
void fill(cAudioBatchBuffer& b, float base)
{
    for (int c = 0; c < b.fCount; ++c)
        for (int i = 0; i < kBatchFrames; ++i)
            b.fChannels[c][i] = base + c * 10.0f + i * 0.5f;
}

// The low four address bits must be zero, which means 16-byte alignment.
bool aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

}  // namespace

TEST(BatchBuffer, OneAlignedAllocationHoldsSamplesThenChannelTable)
{
    cAudioBatchBuffer b;
    b.setChannelCount(3);
    ASSERT_EQ(b.fCount, 3);
    ASSERT_EQ(b.fCapacity, 3);
    EXPECT_TRUE(aligned(b.fData));
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(b.fChannels[c], b.fData + 64 * c);
        EXPECT_TRUE(aligned(b.fChannels[c]));
    }
    // The table of channel pointers follows the last sample directly, here at float 3 * 64 = 192
    // of the same allocation.
    EXPECT_EQ(reinterpret_cast<float*>(b.fChannels), b.fData + 3 * 64);

    float* data = b.fData;
    b.setChannelCount(1);  // shrinking keeps the allocation
    EXPECT_EQ(b.fData, data);
    EXPECT_EQ(b.fCount, 1);
    EXPECT_EQ(b.fCapacity, 3);
    b.setChannelCount(3);
    EXPECT_EQ(b.fData, data);
    // Five channels exceed the capacity of three, so the capacity grows. The data pointer is not
    // compared here because the block may move, but the table must point into the current one.
    b.setChannelCount(5);
    EXPECT_EQ(b.fCapacity, 5);
    EXPECT_EQ(b.fChannels[4], b.fData + 4 * 64);
}

TEST(BatchBuffer, SilenceIsLevelZeroOrNotANumber)
{
    cAudioBatchBuffer b(1);
    b.fLevel = 0.0f;
    EXPECT_TRUE(b.isSilent());
    b.fLevel = std::nanf("");
    EXPECT_TRUE(b.isSilent());
    // A negative level counts as sound, so silence cannot be tested as "not above zero".
    b.fLevel = -0.5f;
    EXPECT_FALSE(b.isSilent());
}

TEST(BatchBuffer, ClearAndApplyGainLeaveTheLevel)
{
    cAudioBatchBuffer b(2);
    fill(b, 1.0f);
    b.fLevel = 0.25f;
    b.applyGain(2.0f);
    // The filled sample is 1 + 10 + 1.5 = 12.5 and becomes 25. The gain goes into the samples
    // alone, and the level keeps its 0.25.
    EXPECT_FLOAT_EQ(b.fChannels[1][3], 2.0f * (1.0f + 10.0f + 1.5f));
    EXPECT_EQ(b.fLevel, 0.25f);
    b.clear();
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kBatchFrames; ++i)
            ASSERT_EQ(b.fChannels[c][i], 0.0f);
    EXPECT_EQ(b.fLevel, 0.25f);
}

TEST(BatchBuffer, CopyFromSilentSourceOnlyTakesTheLevel)
{
    cAudioBatchBuffer src(2), dst(2);
    fill(dst, 7.0f);
    dst.fLevel = 1.0f;
    src.fLevel = 0.0f;
    dst.copyFrom(src);
    EXPECT_EQ(dst.fLevel, 0.0f);
    // The old sample, 19.5, is still there after the copy. Whoever reads a batch must look at the
    // level first, since a silent batch may hold stale samples.
    EXPECT_EQ(dst.fChannels[1][5], 7.0f + 10.0f + 2.5f);
}

TEST(BatchBuffer, CopyFromZerosChannelsTheSourceLacksAndKeepsTheTick)
{
    cAudioBatchBuffer src(1), dst(3);
    fill(src, 2.0f);
    fill(dst, 9.0f);
    src.fLevel = 0.5f;
    src.fTick = 640;
    dst.fTick = 64;
    dst.copyFrom(src);
    EXPECT_EQ(dst.fLevel, 0.5f);
    // The tick belongs to the destination: it stays 64 although the source is at 640.
    EXPECT_EQ(dst.fTick, 64);
    EXPECT_EQ(dst.fChannels[0][4], 2.0f + 2.0f);
    // The source has one channel, so channels 1 and 2 must be zeroed. Otherwise the old fill would
    // sound at the new level.
    EXPECT_EQ(dst.fChannels[1][4], 0.0f);
    EXPECT_EQ(dst.fChannels[2][63], 0.0f);
}

// One mix to try. Both buffers get fixed fills, base 1 for the destination and 100 for the source,
// so a case only states channel counts, levels and the expected result.
struct MixCase {
    const char* name;
    int dstChannels;
    float dstLevel;
    int srcChannels;
    float srcLevel;
    float expectLevel;
    // expected value of channel c given original dst d and src s samples
    float (*expect)(int c, float d, float s);
};

class BatchBufferMix : public ::testing::TestWithParam<MixCase> {};

TEST_P(BatchBufferMix, FoldsLevelsAsDescribed)
{
    const MixCase& k = GetParam();
    cAudioBatchBuffer dst(k.dstChannels), src(k.srcChannels);
    fill(dst, 1.0f);
    fill(src, 100.0f);
    dst.fLevel = k.dstLevel;
    src.fLevel = k.srcLevel;
    // The mix writes into the destination, so its samples are saved first for the expectation to
    // use.
    std::vector<std::vector<float>> before(k.dstChannels);
    for (int c = 0; c < k.dstChannels; ++c)
        before[c].assign(dst.fChannels[c], dst.fChannels[c] + kBatchFrames);
    dst.mixFrom(src);
    EXPECT_EQ(dst.fLevel, k.expectLevel);
    // Every destination channel is checked, at frames 0, 7 and so on up to 63, which is ten frames
    // per channel.
    for (int c = 0; c < k.dstChannels; ++c)
        for (int i = 0; i < kBatchFrames; i += 7) {
            // A channel the source lacks counts as zero, which also avoids indexing past its
            // channel table.
            const float s = c < k.srcChannels ? src.fChannels[c][i] : 0.0f;
            ASSERT_FLOAT_EQ(dst.fChannels[c][i], k.expect(c, before[c][i], s)) << k.name << " ch " << c << " frame " << i;
        }
}

// What is heard is sample times level, so unequal levels must be multiplied into the samples
// before adding. In the first case channel 1, frame 0 holds 11 at level 0.5 and 110 at level 1,
// giving 115.5 at level 1. Equal levels can simply add. The tests are named by index because the
// descriptions contain spaces, which test names may not.
INSTANTIATE_TEST_SUITE_P(
    Levels, BatchBufferMix,
    ::testing::Values(
        MixCase{"different levels fold into level 1", 2, 0.5f, 2, 1.0f, 1.0f,
                [](int, float d, float s) { return d * 0.5f + s; }},
        MixCase{"equal levels add and keep the level", 2, 0.5f, 2, 0.5f, 0.5f,
                [](int, float d, float s) { return d + s; }},
        MixCase{"equal levels leave extra channels alone", 3, 1.0f, 1, 1.0f, 1.0f,
                [](int c, float d, float s) { return c == 0 ? d + s : d; }},
        MixCase{"different levels scale extra channels to the new level", 3, 0.5f, 1, 2.0f, 1.0f,
                [](int c, float d, float s) { return c == 0 ? d * 0.5f + s * 2.0f : d * 0.5f; }},
        MixCase{"silent source changes nothing", 2, 0.5f, 2, 0.0f, 0.5f,
                [](int, float d, float) { return d; }},
        MixCase{"silent destination copies the source", 2, 0.0f, 1, 0.75f, 0.75f,
                [](int c, float, float s) { return c == 0 ? s : 0.0f; }}),
    [](const ::testing::TestParamInfo<MixCase>& i) { return "case" + std::to_string(i.index); });

TEST(FloatHelpers, TouchExactlyTheRequestedCount)
{
    // The counts cover nothing at all, a short run, a multiple of four, and a longer run with a
    // remainder.
    for (int n : {0, 5, 16, 21}) {
        alignas(16) float dst[32];
        alignas(16) float a[32];
        alignas(16) float b[32];
        // One float more than the others, so that src + 1 still has 32 readable values.
        float src[33];
        for (int i = 0; i < 32; ++i) {
            dst[i] = -1.0f;
            a[i] = static_cast<float>(i);
            b[i] = 100.0f;
        }
        for (int i = 0; i < 33; ++i)
            src[i] = static_cast<float>(i * 3);
        EXPECT_EQ(copyFloatsUnaligned(n, dst, src + 1), dst);
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ(dst[i], i < n ? static_cast<float>((i + 1) * 3) : -1.0f) << "copy n=" << n;
        // The marker value is restored so that results left by the copy cannot pass for results of
        // the add.
        for (int i = 0; i < 32; ++i)
            dst[i] = -1.0f;
        EXPECT_EQ(addFloats(n, dst, a, b), dst);
        // With n = 5 element 4 must be 104 and element 5 must still be -1, so a helper that rounds
        // the count up is caught.
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ(dst[i], i < n ? i + 100.0f : -1.0f) << "add n=" << n;
    }
}
