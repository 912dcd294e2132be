// The audio thread allocates nothing while the window is in use on another thread: pads,
// faders, knobs, mutes, the browser and Play clicked and dragged, idle ticks, and draws at
// both scales. Only the audio thread's process and transport calls are counted.
#include <atomic>
#include <chrono>
#include <thread>

#include "CountingAllocator.h"
#include "DemoSoundSupport.h"

using namespace demosound;

namespace {

class DemoWindowAllocation : public DemoSoundWindowTest {};

TEST_F(DemoWindowAllocation, TheAudioThreadAllocatesNothingWhileTheWindowIsUsed)
{
    constexpr int kBlock = 128;
    PlugWrap::iGUI& gui = bootWithWindow();
    PlugWrap::iPlug& plug = fRenderer->getPlug();
    fRenderer->prepare(kRate, kBlock);
    fRenderer->waitForKit();
    // Warm-up: voices, buffers and the first relations of every piece.
    std::vector<std::vector<float>> warm;
    fRenderer->render(everyPiece(0, 3000), 120.0, static_cast<int64_t>(kRate), warm);
    ASSERT_GT(peak(warm[0]), 0.01f);

    std::vector<uint32_t> image1, image2;
    drawInto(gui, 1, image1);
    drawInto(gui, 2, image2);
    // Where to click, read on this thread (the window's script state belongs to it).
    std::vector<sRect> pads;
    for (size_t i = 1; i <= layoutNames(window(), "pads", false).size(); ++i)
        pads.push_back(layout("pads[" + std::to_string(i) + "]"));
    const sRect kickFader = layout("faders['Kick Volume']");
    const sRect masterFader = layout("faders['Master Volume']");
    const sRect snarePan = layout("knobs['Snare Pan']");
    const sRect reverb = layout("knobs['Room Reverb']");
    const sRect kickMute = layout("mutes['Kick Mute']");
    const sRect play = layout("play");
    const sRect list = layout("grooveList");
    const sRect firstFamily = layout("grooveRows[1]");
    const float kickBefore = rowValue(store(), "Kick Volume");

    // The audio thread runs the buffers this thread grants it, so the two overlap whatever
    // the machine's speed: each step waits until the last grant is through (bounded), grants
    // the next and goes on working while they run.
    const int channels = fRenderer->getChannelCount();
    std::atomic<long> granted{0}, blocks{0};
    std::atomic<bool> guiDone{false};
    std::atomic<float> loudest{0.0f};
    std::thread audio([&] {
        std::vector<std::vector<float>> buffers(static_cast<size_t>(channels), std::vector<float>(kBlock));
        std::vector<float*> pointers;
        for (std::vector<float>& b : buffers)
            pointers.push_back(b.data());
        testalloc::gOnlyThread = std::this_thread::get_id();
        testalloc::gAllocations = 0;
        for (long n = 0; !guiDone.load() || n < granted.load();) {
            if (n >= granted.load()) {
                std::this_thread::yield();
                continue;
            }
            const double quarters = static_cast<double>(n) * kBlock / kRate * 2.0;
            testalloc::gCounting = true;
            plug.updateTransport(120.0f, 4, 4, true, quarters, n == 0);
            plug.process(kBlock, pointers.data(), 0, channels, 0, nullptr);
            testalloc::gCounting = false;
            float p = loudest.load(std::memory_order_relaxed);
            for (float x : buffers[0])
                p = std::max(p, std::fabs(x));
            loudest.store(p, std::memory_order_relaxed);
            blocks = ++n;
        }
    });

    auto waitForAudio = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (blocks.load() < granted.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    };
    auto step = [&] {
        waitForAudio();
        granted += 8;
        plug.idle();
        drawInto(gui, 1, image1);
        drawInto(gui, 2, image2);
    };
    step();
    for (const sRect& pad : pads) {
        gui.mouseMove(pad.cx(), pad.y + 10);
        gui.mouseDown(pad.cx(), pad.y + 10, 0);
        granted += 4;
        gui.mouseUp(pad.cx(), pad.y + 10, 0);
        click(gui, pad.cx(), pad.cy(), 1);  // a soft note
        step();
    }
    dragVertically(gui, kickFader.cx() - 6, kickFader.y + 30, 20.0f);
    step();
    dragVertically(gui, masterFader.cx() - 6, masterFader.y + 30, -10.0f);
    step();
    dragVertically(gui, snarePan.cx(), snarePan.cy(), -12.0f);
    dragVertically(gui, reverb.cx(), reverb.cy(), -20.0f);
    step();
    click(gui, kickMute.cx(), kickMute.cy());
    step();
    click(gui, kickMute.cx(), kickMute.cy());
    click(gui, firstFamily.x + 20, firstFamily.cy());
    step();
    const sRect variant = layout("variantChips[2]");
    click(gui, variant.cx(), variant.cy());
    gui.mouseWheelMove(list.cx(), list.cy(), 0.0f, -1.0f, false);
    step();
    click(gui, play.cx(), play.cy());
    for (int i = 0; i < 20; ++i)
        step();
    for (const sRect& pad : pads)
        click(gui, pad.cx(), pad.cy());
    step();
    waitForAudio();
    granted += 64;  // and a little more after the last step
    guiDone = true;
    audio.join();
    testalloc::gOnlyThread = std::thread::id();

    EXPECT_EQ(testalloc::gAllocations.load(), 0) << "allocations on the audio thread";
    // The window's work really happened, and the audio heard it.
    EXPECT_EQ(blocks.load(), granted.load());
    EXPECT_GT(loudest.load(), 0.01f);
    EXPECT_NE(rowValue(store(), "Kick Volume"), kickBefore);
    EXPECT_EQ(param("Groove Play"), 1.0f);
    EXPECT_FALSE(rowText(store(), "GrooveFile").empty());
    EXPECT_TRUE(fRenderer->takeAlerts().empty());
}

}  // namespace
