// Where a render's file ends: the renderers hand their output over in blocks of different
// sizes (the hosts their host block, the render tools their own stretches), and must end on
// the same frame all the same.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../common/RenderTail.h"

namespace {

constexpr float kTailRate = 1000.0f;  // 0.1 s of quiet is 100 frames

// The end found for two channels (the second silent) handed over `block` frames at a time.
int64_t tailEndOf(const std::vector<float>& sound, int64_t contentEnd, int64_t minEnd, int64_t block,
              double fixedTail = -1.0)
{
    rendertail::cRenderEnd end(contentEnd, minEnd, kTailRate, fixedTail);
    std::vector<float> silent(static_cast<size_t>(block), 0.0f);
    std::vector<float> part(static_cast<size_t>(block));
    int64_t kept = 0;
    for (int64_t at = 0; at < end.limit(); at += block) {
        const int64_t n = std::min(block, end.limit() - at);
        for (int64_t i = 0; i < n; ++i)
            part[static_cast<size_t>(i)] = at + i < static_cast<int64_t>(sound.size()) ? sound[static_cast<size_t>(at + i)] : 0.0f;
        const float* channels[2] = {silent.data(), part.data()};
        const int64_t taken = end.take(channels, 2, at, n);
        EXPECT_LE(taken, n);
        kept += taken;
        if (end.done())
            break;
    }
    EXPECT_TRUE(end.done());
    EXPECT_EQ(kept, end.end());
    return end.end();
}

// A tone decaying by 60 dB a second from full scale: -100 dBFS after 1.67 s (frame 1667).
std::vector<float> decayingTone(size_t frames, size_t from = 0)
{
    std::vector<float> s(frames, 0.0f);
    for (size_t i = from; i < frames; ++i)
        s[i] = std::pow(10.0f, -3.0f * static_cast<float>(i - from) / kTailRate) * ((i % 2) ? 1.0f : -1.0f);
    return s;
}

TEST(RenderEnd, EndsOnTheSameFrameWhateverTheBlocks)
{
    struct sCase {
        const char* name;
        std::vector<float> sound;
        int64_t contentEnd, minEnd;
        double fixedTail;
        int64_t want;
    };
    std::vector<float> zeroCrossings = decayingTone(40000, 6000);
    // A slow wave passes through the floor without staying below it.
    for (size_t i = 0; i < 6000; ++i)
        zeroCrossings[i] = 0.5f * std::sin(static_cast<float>(i) * 2.0f * 3.14159265f / 1000.0f);
    std::vector<float> nan(50000, 0.0f);
    nan[2950] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<sCase> cases = {
        // Quiet long before the minimum: the length renders always had.
        {"quiet early", decayingTone(3000), 0, 2000, -1.0, 2000},
        // Rings past the minimum: ends 0.1 s after its last sample above -100 dBFS.
        {"rings out", decayingTone(40000), 0, 500, -1.0, 1667 + 100},
        {"zero crossings", zeroCrossings, 0, 500, -1.0, 6000 + 1667 + 100},
        // Never quiet: the bound, 30 s past the last event.
        {"never quiet", std::vector<float>(60000, 0.01f), 1000, 3000, -1.0, 31000},
        {"not a number", nan, 1000, 3000, -1.0, 3051},
        // By hand: exactly the tail, whatever still sounds or not.
        {"fixed, loud", std::vector<float>(60000, 0.5f), 1000, 3000, 0.5, 1500},
        {"fixed, silent", {}, 1000, 3000, 4.0, 5000},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int64_t block : {1, 7, 64, 512, 4096, 100000}) {
            SCOPED_TRACE(block);
            EXPECT_EQ(tailEndOf(c.sound, c.contentEnd, c.minEnd, block, c.fixedTail), c.want);
        }
    }
}

}  // namespace
