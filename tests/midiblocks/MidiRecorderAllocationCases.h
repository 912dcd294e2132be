#pragma once
// Allocation case of the MIDI recorder for the program's allocation test:
// include it after CountingAllocator.h. Recording 64 events per batch into the
// scratch pad (emptied now and then) must make no allocation.
#include <vector>

#include "midi/MidiTestSupport.h"

namespace MidiRecorderAllocation {

class cRecorderChain : public MidiTest::cMidiFixture {
public:
    void TestBody() override {}

    // Allocations counted over `count` batches after the warm-up.
    long allocationsOverBatches(int count)
    {
        SetUp();
        auto* source = addTest<GraphTest::cTestMidiSource>("Src");
        add("Rec", "cMidiRecorder");
        auto* capture = addTest<MidiTest::cMidiCapture>("Cap");
        connect("Src.outMidi", "Rec.inMidi");
        connect("Rec.outMidi", "Cap.inMidi");
        connect("Cap.out", "outAudio");
        prepare();
        setRow("RecordingMidi", 1);
        auto pad = fStore->getMidiScratchPad();
        std::vector<PlugWrap::cMidiEvent> events;
        for (int i = 0; i < 64; ++i)
            events.push_back(MidiTest::midiEvent(i, static_cast<uint8_t>(i % 2 ? 0x80 : 0x90), 40, 90));
        const long n = testalloc::allocationsOverBatches(count, [&](int b) {
            source->send(events, b * 64);
            run(b * 64);
            if (b % 256 == 0)
                pad->clear();
        });
        EXPECT_EQ(capture->fLast.size(), 64u);
        EXPECT_GT(pad->getCount(), 0);
        return n;
    }
};

}  // namespace MidiRecorderAllocation
