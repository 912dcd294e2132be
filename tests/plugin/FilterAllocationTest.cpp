// The audio path of the filter allocates nothing once prepared.
#include "CountingAllocator.h"
#include "PluginTestSupport.h"

using namespace plugintest;

TEST_F(FilterTest, AudioCallbacksDoNotAllocateAfterPrepare) {
    make();
    juce::AudioBuffer<float> buffer(4, 512);
    juce::MidiBuffer midi;
    // These 8100 messages go past the 8000 events the filter stores, so the full-store path runs
    // too. Six in seven start with a data byte and take the running status.
    for (int i = 0; i < 8100; ++i)
        addRaw(midi, i % 512, {static_cast<uint8_t>(i % 7 == 0 ? 0x90 : 0x40), 0x24, 0x50});
    addRaw(midi, 3, {0xF0, 0x01, 0xF7});
    std::vector<bool> playing = {false, true, true, false};

    testalloc::gAllocations = 0;
    testalloc::gOnlyThread = std::this_thread::get_id();
    double ppq = 0.0;
    for (int block = 0; block < 40; ++block) {
        fPlayHead.fPosition->setIsPlaying(playing[static_cast<size_t>(block % 4)]);
        fPlayHead.fPosition->setPpqPosition(ppq += 0.5);
        // Counting covers only the callbacks, so the play head changes above cost nothing.
        testalloc::gCounting = true;
        if (block % 5 == 4)
            fFilter->processBlockBypassed(buffer, midi);
        else
            fFilter->processBlock(buffer, midi);
        testalloc::gCounting = false;
    }
    testalloc::gOnlyThread = std::thread::id();
    EXPECT_EQ(testalloc::gAllocations.load(), 0);
    // Blocks 4, 9 and so on up to 39 are bypassed: 8 of 40, which leaves 32 for the product.
    EXPECT_EQ(fLog.processCalls, 32);
    EXPECT_EQ(fLog.eventCount, JuceWrapFilter::kMaxMidiEvents);
}
