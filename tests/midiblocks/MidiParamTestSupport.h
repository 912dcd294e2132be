#pragma once
// A graph of test MIDI source -> block under test -> capture, run batch by
// batch the way the engine does, for the MIDI shaping blocks.
#include <string>
#include <vector>

#include "midi/MidiTestSupport.h"

namespace ShapingTest {

using MidiTest::cMidiCapture;
using MidiTest::tEventTuple;
using MidiTest::tupleOf;
using MidiTest::tuplesOf;
using PlugWrap::cMidiEvent;
using GraphTest::midiEvent;
using tEvents = std::vector<tEventTuple>;

class cShapingFixture : public MidiTest::cMidiFixture {
protected:
    // Src -> "Blk" (made by its type key) -> Cap; rows set first.
    template <class T>
    T* build(const std::string& type, const std::string& conf = "", const std::string& prefix = "")
    {
        fSource = addTest<GraphTest::cTestMidiSource>("Src");
        fSource->reserve(4096);
        fBlock = add("Blk", type, conf, prefix);
        fCapture = addTest<cMidiCapture>("Cap");
        connect("Src.outMidi", "Blk.inMidi");
        connect("Blk.outMidi", "Cap.inMidi");
        connect("Cap.out", "outAudio");
        prepare();
        T* block = dynamic_cast<T*>(fBlock.get());
        EXPECT_NE(block, nullptr) << type;
        return block;
    }

    // One batch; the source wakes only when it has events.
    tEvents batch(const std::vector<cMidiEvent>& events = {})
    {
        const int32_t tick = fTick;
        fTick += 64;
        if (!events.empty())
            fSource->send(events, tick);
        run(tick);
        return fCapture->fTick == tick ? fCapture->last() : tEvents{};
    }

    // A fresh store and graph for the next case of a table.
    void restart()
    {
        freshGraph();
        fTick = 0;
    }

    std::shared_ptr<Block::iBlock> fBlock;
    GraphTest::cTestMidiSource* fSource = nullptr;
    cMidiCapture* fCapture = nullptr;
    int32_t fTick = 0;
};

}  // namespace ShapingTest
