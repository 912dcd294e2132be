#pragma once
// A graph to benchmark blocks in: a store with its two queued handles, a drive manager, the
// program's factory and a root container, run batch by batch as the engine runs it; a stereo
// source and a MIDI source to feed the blocks under test. BM_BlockReferenceCopy64 (in
// BlockBench.cpp) copies the same 64 stereo frames: read the block benchmarks against it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AllBlocks.h"
#include "BlockBase.h"
#include "Container.h"
#include "DriveManager.h"
#include "Model.h"

namespace blockbench {

using Block::cAudioBatchBuffer;
using Block::cConstructData;

// A stereo source of a settable signal (a slow ramp unless constant) at a settable level.
class cBenchSource : public Block::abcBlock {
public:
    explicit cBenchSource(const cConstructData& d) : abcBlock(d)
    {
        registerPort(&fOut, "out", Block::kFirstOutputPort, 2);
    }
    void prepare(float) override {}
    void process(int32_t, cAudioBatchBuffer& b) override
    {
        if (fLevel == 0.0f) {
            b.fLevel = 0.0f;
            return;
        }
        for (int32_t c = 0; c < std::min(2, b.fCount); ++c)
            for (int i = 0; i < Block::kBatchFrames; ++i)
                b.fChannels[c][i] = fConstant ? 0.25f : 0.5f * static_cast<float>((fPhase + i) % 256) / 256.0f - 0.25f;
        fPhase = (fPhase + Block::kBatchFrames) % 256;
        b.fLevel = fLevel;
    }
    void processMidi(int32_t, Block::cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t, int32_t tick) override { Block::wakeEndpoint(fOut, tick); }
    float fLevel = 1.0f;
    bool fConstant = true;
    int fPhase = 0;
    Block::cConnection* fOut = nullptr;
};

// Hands out the events queued for the next tick after a wake; no allocation once reserved.
class cBenchMidiSource : public Block::abcBlock {
public:
    explicit cBenchMidiSource(const cConstructData& d) : abcBlock(d)
    {
        registerPort(&fOut, "outMidi", Block::kFirstOutputPort, 0);
        fEvents.reserve(1024);
        fPending.reserve(1024);
    }
    void prepare(float) override {}
    void process(int32_t, cAudioBatchBuffer& b) override { b.fLevel = 0.0f; }
    void processMidi(int32_t, Block::cMidiBatch& batch) override
    {
        if (batch.fTick != fTick) {
            fTick = batch.fTick;
            fEvents.swap(fPending);
            fPending.clear();
        }
        batch.fCount = static_cast<int32_t>(fEvents.size());
        batch.fEvents = fEvents.empty() ? nullptr : fEvents.data();
    }
    void drive(int32_t) override {}
    void wake(int32_t, int32_t tick) override { Block::wakeEndpoint(fOut, tick); }
    // Queues an event (time = frame in the batch) for the next tick and wakes the consumers.
    void send(uint8_t status, uint8_t data1, uint8_t data2, int32_t time, int32_t tick)
    {
        PlugWrap::cMidiEvent e{};
        e.time = time;
        e.status = status;
        e.data1 = data1;
        e.data2 = data2;
        if (fPending.size() < fPending.capacity())
            fPending.push_back(e);
        Block::wakeEndpoint(fOut, tick);
    }
    std::vector<PlugWrap::cMidiEvent> fEvents, fPending;
    int32_t fTick = -1;
    Block::cConnection* fOut = nullptr;
};

struct cBlockBench {
    Model::tStorePtr fStore = Model::createStore(4096);
    Model::tHandlePtr fListener = fStore->createObserverHandle(nullptr, false);
    Model::tHandlePtr fParams = fStore->createObserverHandle(nullptr, false);
    std::shared_ptr<Block::cDriveManager> fDrives = std::make_shared<Block::cDriveManager>();
    std::shared_ptr<Block::iBlockFactory> fFactory = Block::createBlockFactory();
    std::shared_ptr<Block::iBlock> fRoot;
    Block::iConstruct* fRootC = nullptr;
    std::vector<cBenchSource*> fSources;
    Block::iProcessor* fOut = nullptr;
    int32_t fOutIndex = -1;
    int32_t fTimeStampRow = -1;
    cAudioBatchBuffer fBuffer{2};
    int32_t fTick = 0;

    explicit cBlockBench(const std::string& rootConf = "in,0,out,2")
    {
        fRoot = fFactory->create(data("Root", "cContainer", rootConf));
        fRootC = fRoot->asConstruct();
        fTimeStampRow = fStore->findOrCreate("TimeStamp", Model::kFloatRow);
    }

    cConstructData data(const std::string& path, const std::string& type, const std::string& conf,
                        const std::string& prefix = "")
    {
        cConstructData d;
        d.fPath = path;
        d.fType = type;
        d.fStore = fStore;
        d.fListenerHandle = fListener;
        d.fParameterHandle = fParams;
        d.fModelPrefix = prefix;
        d.fConf = conf;
        d.fAddToStateSet = true;
        d.fAddToBlockSet = true;
        d.fDriveManager = fDrives;
        return d;
    }

    // A block of the factory, by key, inside the root.
    std::shared_ptr<Block::iBlock> add(const std::string& name, const std::string& type,
                                       const std::string& conf = "", const std::string& prefix = "")
    {
        auto b = fFactory->create(data("Root/" + name, type, conf, prefix));
        fRootC->addBlock(name, b);
        return b;
    }

    cBenchSource* addSource(const std::string& name)
    {
        auto s = Block::makeBlock<cBenchSource>(data("Root/" + name, "test", ""));
        fRootC->addBlock(name, s);
        fSources.push_back(static_cast<cBenchSource*>(s.get()));
        return fSources.back();
    }

    cBenchMidiSource* addMidiSource(const std::string& name)
    {
        auto s = Block::makeBlock<cBenchMidiSource>(data("Root/" + name, "test", ""));
        fRootC->addBlock(name, s);
        return static_cast<cBenchMidiSource*>(s.get());
    }

    void setFloat(const std::string& row, float value)
    {
        fStore->setFloat(fStore->findOrCreate(row, Model::kFloatRow), value);
    }

    // Optimises (as a published root is) and prepares.
    void finish(bool optimise = true, float rate = 48000.0f)
    {
        if (optimise)
            dynamic_cast<Block::cContainer*>(fRoot.get())->optimise();
        fRoot->prepare(rate);
        fDrives->rebuildList();
        auto pm = fRoot->getPortManager();
        fOutIndex = pm->findPort("outAudio");
        fOut = pm->getPortProcessor(fOutIndex);
    }

    // One batch as the engine runs it: the time stamp, queued notifications, drives, the pull.
    void runBatch()
    {
        fStore->setFloat(fTimeStampRow, static_cast<float>(fTick));
        fStore->flushObserver(fParams);
        fStore->flushObserver(fListener);
        fDrives->driveAll(fTick);
        fBuffer.fTick = fTick;
        fBuffer.fLevel = 0.0f;
        if (fOut)
            fOut->process(fOutIndex, fBuffer);
        fTick = (fTick + Block::kBatchFrames) & 0xFFFFFF;
    }

    // The host rows the engine makes before the graph.
    void setHostRows()
    {
        setFloat("HostTempo", 120.0f);
        setFloat("HostPositionBeat", 0.0f);
        setFloat("HostPositionFrac", 0.0f);
    }

    // A ramp source "Src" into the effect block "FX" of the key (rows "FX_...") into the graph's
    // output, also into its sidechain when asked; optimised and prepared at the rate.
    std::shared_ptr<Block::iBlock> addEffect(const char* key, const std::string& conf = "", float rate = 48000.0f,
                                             bool sidechain = false)
    {
        addSource("Src")->fConstant = false;
        auto b = add("FX", key, conf, "FX_");
        fRootC->connect("Src.out", "FX.in");
        if (sidechain)
            fRootC->connect("Src.out", "FX.insidechain");
        fRootC->connect("FX.out", "outAudio");
        finish(true, rate);
        return b;
    }

    void setRows(const std::vector<std::pair<std::string, float>>& rows)
    {
        for (const auto& [row, value] : rows)
            setFloat(row, value);
    }

    void runFor(int batches)
    {
        for (int i = 0; i < batches; ++i)
            runBatch();
    }

    void silence()
    {
        for (auto* s : fSources)
            s->fLevel = 0.0f;
        runBatch();  // the silent batch switches the connections off
    }
};

// The usual loop of a block benchmark: one batch per iteration, items = batches.
inline void runBatches(benchmark::State& state, cBlockBench& g)
{
    for (auto _ : state) {
        g.runBatch();
        benchmark::DoNotOptimize(g.fBuffer.fChannels[0][0]);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace blockbench
