#pragma once
// Allocation case of the Lua MIDI processor for the program's allocation test:
// include it after CountingAllocator.h. A transposing script over batches of 16
// events, the block waking every batch, must make no C++ allocation once warm
// (Lua's own memory comes from the block's arena, which the processor tests check).
#include <string>
#include <vector>

#include "LuaMidi/LuaMidiProcessorBlock.h"
#include "midi/MidiTestSupport.h"

namespace LuaMidiAllocation {

class cLuaMidiChain : public MidiTest::cMidiFixture {
public:
    void TestBody() override {}

    // Allocations counted over `count` batches after the warm-up.
    long allocationsOverBatches(int count)
    {
        const long n = allocationsOverBatches(count,
                                              "function process(t, s, a, b, x)\n"
                                              "  if s >= 0x80 and s < 0xA0 then a = (a + 12) % 128 end\n"
                                              "  cpp:proc('pushMidiEvent', t, s, a, b, x)\n"
                                              "end");
        EXPECT_EQ(fLua->getReportCount(), 0);
        return n;
    }

    // The same with a script that fails in its 500th call of "process" (in the counted batches):
    // the failure is reported and the block stops without an allocation.
    long allocationsWhenTheScriptFails(int count, const std::string& failure)
    {
        const long n = allocationsOverBatches(count, "calls = 0\n"
                                                     "function process(t, s, a, b, x)\n"
                                                     "  calls = calls + 1\n"
                                                     "  if calls == 500 then " +
                                                         failure +
                                                         " end\n"
                                                         "  cpp:proc('pushMidiEvent', t, s, a, b, x)\n"
                                                         "end");
        EXPECT_TRUE(fLua->isStopped());
        EXPECT_EQ(fLua->getReportCount(), 1);
        return n;
    }

    Block::cLuaMidiProcessor* fLua = nullptr;

private:
    long allocationsOverBatches(int count, const std::string& script)
    {
        SetUp();
        auto* source = addTest<GraphTest::cTestMidiSource>("Src");
        fLua = dynamic_cast<Block::cLuaMidiProcessor*>(add("Lua", "cLuaMidiProcessor", script, "L_").get());
        auto* capture = addTest<MidiTest::cMidiCapture>("Cap");
        connect("Src.outMidi", "Lua.inMidi");
        connect("Lua.outMidi", "Cap.inMidi");
        connect("Cap.out", "outAudio");
        prepare();
        std::vector<PlugWrap::cMidiEvent> events;
        for (int i = 0; i < 16; ++i)
            events.push_back(MidiTest::midiEvent(i * 4, static_cast<uint8_t>(i % 2 ? 0x80 : 0x90), 40, 90));
        const long n = testalloc::allocationsOverBatches(count, [&](int b) {
            source->send(events, b * 64);
            run(b * 64);
        });
        if (!fLua->isStopped()) {
            EXPECT_EQ(capture->fLast.size(), 16u);
        }
        return n;
    }
};

}  // namespace LuaMidiAllocation
