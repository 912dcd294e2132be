// Steady-state batches allocate nothing: host buffers of several sizes with MIDI, through a
// root that the boot script built, with the audio Lua state's notifications running.
#include "CountingAllocator.h"
#include "EngineTestSupport.h"
#include "RebootProxyTestSupport.h"

using namespace enginetest;

TEST_F(EngineTest, SteadyStateBatchesDoNotAllocate) {
    writeBoot("cpp:create('G_Gain', 1)\n"
    "cpp:proc('createBlock', 'Gain', 'cGain', '', 'G_')\n"
              "cpp:proc('connect', 'Gain.out', 'outAudio')\n");
    boot();
    publishPassThroughRoot(2, 2);
    fEngine->prepare(2, 2, 48000);
    std::vector<float> a(4096, 0.25f), b(4096, -0.25f);
    float* ch[] = {a.data(), b.data()};
    std::vector<PlugWrap::cMidiEvent> events;
    for (int i = 0; i < 300; ++i)
        events.push_back(midi(i % 17, static_cast<uint8_t>(i % 3 ? 0x90 : 0x80), static_cast<uint8_t>(i % 128), 90));
    auto run = [&] {
        for (int size : {1, 17, 64, 100, 4096})
            for (int i = 0; i < 8; ++i)
                fEngine->process(size, ch, 2, 2, static_cast<int>(events.size()), events.data());
    };
    run();  // warm-up
    testalloc::gAllocations = 0;
    testalloc::gCounting = true;
    run();
    testalloc::gCounting = false;
    EXPECT_EQ(testalloc::gAllocations.load(), 0);
    EXPECT_EQ(fEngine->getAudioErrorCount(), 0);
}

// A reboot's fade runs on the audio thread: the calls that play both instances allocate nothing.
TEST(RebootProxyAllocationTest, ProcessCallsDuringAFadeDoNotAllocate) {
    rebootproxytest::sWorld world;
    world.quiet = true;
    world.ring = 0.08f;
    cPlugWrapRebootProxy proxy(nullptr, rebootproxytest::fakeFactory(world));
    proxy.prepare(0, 2, 44100.0f, 64);
    float left[64];
    float right[64];
    float* ch[] = {left, right};
    proxy.process(64, ch, 0, 2, 0, nullptr);
    proxy.requestReboot(3);
    proxy.idle();
    auto run = [&](int calls) {
        testalloc::gCounting = true;
        for (int i = 0; i < calls; ++i)
            proxy.process(64, ch, 0, 2, 0, nullptr);
        testalloc::gCounting = false;
    };
    testalloc::gAllocations = 0;
    run(2);
    proxy.idle();
    EXPECT_TRUE(world.isAlive(1)) << "the fade should still run";
    run(20);
    proxy.idle();
    EXPECT_FALSE(world.isAlive(1));
    EXPECT_EQ(testalloc::gAllocations.load(), 0);
}
