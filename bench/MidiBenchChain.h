#pragma once
// Host MIDI through one MIDI block made by its type key, run the way the
// engine runs a batch: "TimeStamp" and the queued listeners, then the pull of
// the root's "outMidi".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AllBlocks.h"
#include "BlockBase.h"
#include "MidiInBlock.h"
#include "Model.h"

struct cMidiBlockBenchChain {
    Model::tStorePtr fStore = Model::createStore(16384);
    Model::tHandlePtr fListener = fStore->createObserverHandle(nullptr, false);
    std::shared_ptr<Block::iBlockFactory> fFactory = Block::createBlockFactory();
    std::shared_ptr<Block::iBlock> fRoot;
    std::shared_ptr<Block::iBlock> fBlock;
    Block::iBlock* fMidiIn = nullptr;
    std::vector<PlugWrap::cMidiEvent> fHost;
    Block::iProcessor* fOut = nullptr;
    int32_t fOutIndex = -1;
    int32_t fTimeStampRow;
    int32_t fTick = 0;

    Block::cConstructData data(const std::string& path, const std::string& type, const std::string& conf,
                               const std::string& prefix)
    {
        Block::cConstructData d;
        d.fPath = path;
        d.fType = type;
        d.fStore = fStore;
        d.fListenerHandle = fListener;
        d.fConf = conf;
        d.fModelPrefix = prefix;
        return d;
    }

    cMidiBlockBenchChain(const std::string& type, const std::string& conf)
    {
        fTimeStampRow = Model::findOrCreateFloat(fStore, "TimeStamp", 0.0f);
        fRoot = fFactory->create(data("Root", "cContainer", "in,0,out,2", ""));
        Block::iConstruct* root = fRoot->asConstruct();
        auto in = Block::createMidiInBlock(data("Root/MidiIn", "cMidiIn", "", ""), &fHost);
        fMidiIn = in.get();
        root->addBlock("MidiIn", in);
        fBlock = fFactory->create(data("Root/Block", type, conf, "B_"));
        root->addBlock("Block", fBlock);
        root->connect("MidiIn.outMidi", "Block.inMidi");
        root->connect("Block.outMidi", "outMidi");
        fRoot->prepare(44100.0f);
        auto pm = fRoot->getPortManager();
        fOutIndex = pm->findPort("outMidi");
        fOut = pm->getPortProcessor(fOutIndex);
        fHost.reserve(4096);
    }

    // One engine batch with these host events; returns the count the consumer got.
    int32_t batch(const std::vector<PlugWrap::cMidiEvent>& events)
    {
        fStore->setFloat(fTimeStampRow, static_cast<float>(fTick));
        fStore->flushObserver(fListener);
        fHost.assign(events.begin(), events.end());
        if (!fHost.empty())
            fMidiIn->wake(0, fTick);
        Block::cMidiBatch m;
        m.fTick = fTick;
        fOut->processMidi(fOutIndex, m);
        fTick += Block::kBatchFrames;
        return m.fCount;
    }
};

// count note-ons and note-offs spread over the batch.
inline std::vector<PlugWrap::cMidiEvent> benchNotes(int32_t count)
{
    std::vector<PlugWrap::cMidiEvent> events;
    for (int32_t i = 0; i < count; ++i) {
        PlugWrap::cMidiEvent e{};
        e.time = i * Block::kBatchFrames / count;
        e.status = static_cast<uint8_t>((i % 2 ? 0x80 : 0x90) | (i / 2 % 16));
        e.data1 = static_cast<uint8_t>(36 + i % 48);
        e.data2 = static_cast<uint8_t>(1 + i % 126);
        events.push_back(e);
    }
    return events;
}

// The common loop: four warm-up batches, then one batch of these events per iteration; returns
// the events the consumer got over the timed batches.
template <class Graph>
int64_t runMidiBatches(benchmark::State& state, Graph& graph, const std::vector<PlugWrap::cMidiEvent>& events)
{
    for (int i = 0; i < 4; ++i)
        graph.batch(events);
    int64_t total = 0;
    for (auto _ : state)
        total += graph.batch(events);
    benchmark::DoNotOptimize(total);
    return total;
}
