// A whole demo render through the plug-in allocates nothing in its process calls once it is
// prepared and its kit is loaded: the engine, the graph, the sampler and both script states'
// relation syncs included.
#include "CountingAllocator.h"
#include "DemoTestSupport.h"

using namespace demotest;

TEST_F(DemoTest, ProcessCallsOfAWholeRenderDoNotAllocate)
{
    std::vector<plugrender::sTimedEvent> events;
    for (int bar = 0; bar < 4; ++bar)
        for (const plugrender::sTimedEvent& e : everyPiece(bar * static_cast<int64_t>(kRate), 3000))
            events.push_back(e);
    const int64_t frames = static_cast<int64_t>(kRate * 5);
    boot();
    // Parameters move between the renders: their relations run inside the counted calls.
    setParams({{"Master Volume", 0.6f}, {"Snare Pan", 0.3f}, {"Overhead Volume", 0.5f}});
    fRenderer->prepare(kRate, 100);
    fRenderer->waitForKit();
    std::vector<std::vector<float>> out(fRenderer->getChannelCount(), std::vector<float>(static_cast<size_t>(frames)));
    int64_t written = 0;
    auto sink = [&](const float* const* channels, int n) {
        for (size_t c = 0; c < out.size(); ++c)
            std::copy(channels[c], channels[c] + n, out[c].begin() + written);
        written += n;
    };
    fRenderer->render(events, 120.0, frames, sink);  // warm-up: voices, buffers, first relations
    setParams({{"Master Volume", 0.8f}, {"Snare Pan", 0.7f}, {"Kick Mute", 1.0f}, {"Room Volume", 0.4f}});

    testalloc::gAllocations = 0;
    testalloc::gOnlyThread = std::this_thread::get_id();
    fRenderer->setProcessHook([](bool before) { testalloc::gCounting = before; });
    written = 0;
    fRenderer->render(events, 120.0, frames, sink);
    fRenderer->setProcessHook(nullptr);
    testalloc::gCounting = false;
    testalloc::gOnlyThread = std::thread::id();
    EXPECT_EQ(testalloc::gAllocations.load(), 0);
    EXPECT_GT(peak(out[0]), 0.05f);
    EXPECT_EQ(peak(out[2]), 0.0f);  // the muted kick
    EXPECT_TRUE(fRenderer->takeAlerts().empty());
}
