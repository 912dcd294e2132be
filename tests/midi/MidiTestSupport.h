#pragma once
// A MIDI consumer block and a fixture that runs batches the way the audio
// engine does: host events into the MIDI input block's array, a wake when
// there are any, the queued handles, the drives, then the pull.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "../graph/GraphTestSupport.h"
#include "MidiInBlock.h"
#include "MidiToolBlock.h"

namespace MidiTest {

using GraphTest::midiEvent;
using PlugWrap::cMidiEvent;

using tEventTuple = std::tuple<int32_t, int, int, int>;

inline tEventTuple tupleOf(const cMidiEvent& e) { return tEventTuple{e.time, e.status, e.data1, e.data2}; }

inline std::vector<tEventTuple> tuplesOf(const cMidiEvent* events, int32_t count)
{
    std::vector<tEventTuple> out;
    for (int32_t i = 0; i < count; ++i)
        out.push_back(tupleOf(events[i]));
    return out;
}

inline std::vector<tEventTuple> tuplesOf(const std::vector<cMidiEvent>& events)
{
    return tuplesOf(events.data(), static_cast<int32_t>(events.size()));
}

// Pulls its "inMidi" once per audio pull of a new tick (while its input is
// active) and keeps what it got; its audio output is silent, so the engine
// pulls it again only after its input woke it.
class cMidiCapture : public Block::abcBlock {
public:
    explicit cMidiCapture(const Block::cConstructData& d) : abcBlock(d)
    {
        registerPort(&fInEndpoint, "inMidi", 0, 0);
        registerPort(&fOut, "out", Block::kFirstOutputPort, 2);
        fLast.reserve(8192);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& b) override
    {
        if (b.fTick != fTick) {
            fTick = b.fTick;
            fLast.clear();
            if (fIn.fActive && fIn.fSource) {
                Block::cMidiBatch m;
                m.fTick = b.fTick;
                fIn.fSource->processMidi(fIn.fSourcePort, m);
                fIn.fActive = false;
                ++fPulls;
                fLast.assign(m.fEvents, m.fEvents + m.fCount);
                fTotal += m.fCount;
            }
        }
        b.fLevel = 0.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t, int32_t tick) override { Block::wakeEndpoint(fOut, tick); }

    std::vector<tEventTuple> last() const { return tuplesOf(fLast); }

    Block::cConnection fIn;
    Block::cConnection* fInEndpoint = &fIn;
    Block::cConnection* fOut = nullptr;
    std::vector<cMidiEvent> fLast;
    int32_t fTick = -1;
    int fPulls = 0;
    long fTotal = 0;
};

// cGraphFixture with a store large enough for the feedback rows, and the
// engine's MIDI input.
class cMidiFixture : public GraphTest::cGraphFixture {
protected:
    void SetUp() override
    {
        fStore = Model::createStore(32768);
        fListener = fStore->createObserverHandle(nullptr, false);
        fParams = fStore->createObserverHandle(nullptr, false);
        makeRoot("in,0,out,2");
        fHost.reserve(4096);
    }

    // The engine's MIDI input block, added as "MidiIn".
    Block::iBlock* addMidiIn()
    {
        Block::cConstructData d = data("MidiIn", "cMidiIn");
        d.fAddToBlockSet = d.fAddToStateSet = false;
        auto b = Block::createMidiInBlock(d, &fHost);
        fRootC->addBlock("MidiIn", b);
        fMidiIn = b.get();
        return fMidiIn;
    }

    // A tool block made by its type key.
    Block::cMidiToolBlock* addTool(const std::string& path, const std::string& prefix, const std::string& conf = "",
                                   bool inSets = false)
    {
        Block::cConstructData d = data(path, "cMidiTool", conf, prefix);
        d.fAddToBlockSet = d.fAddToStateSet = inSets;
        auto b = fFactory->create(d);
        fRootC->addBlock(path, b);
        auto* tool = dynamic_cast<Block::cMidiToolBlock*>(b.get());
        EXPECT_NE(tool, nullptr);
        return tool;
    }

    // One engine batch with these host events.
    void hostBatch(int32_t tick, const std::vector<cMidiEvent>& events)
    {
        fHost.clear();
        for (const cMidiEvent& e : events)
            fHost.push_back(e);
        if (!fHost.empty())
            fMidiIn->wake(0, tick);
        run(tick);
    }

    float row(const std::string& name)
    {
        const int32_t r = fStore->find(name);
        EXPECT_GE(r, 0) << name;
        return r < 0 ? -12345.0f : fStore->getFloat(r);
    }
    void setRow(const std::string& name, float v) { fStore->setFloat(fStore->findOrCreate(name, Model::kFloatRow), v); }

    std::vector<cMidiEvent> fHost;
    Block::iBlock* fMidiIn = nullptr;
};

}  // namespace MidiTest
