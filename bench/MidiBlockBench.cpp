// Per-batch cost of host MIDI through the engine's MIDI input and tool blocks:
// a few events and a busy 1000-event batch, without feedback rows and with the
// per-key feedback rows that the tool writes for every note.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "AllBlocks.h"
#include "BlockBase.h"
#include "MidiInBlock.h"
#include "Model.h"

namespace {

struct cMidiBenchGraph {
    Model::tStorePtr fStore = Model::createStore(16384);
    std::shared_ptr<Block::iBlockFactory> fFactory = Block::createBlockFactory();
    std::shared_ptr<Block::iBlock> fRoot;
    Block::iBlock* fMidiIn = nullptr;
    std::vector<PlugWrap::cMidiEvent> fHost;
    Block::iProcessor* fOut = nullptr;
    int32_t fOutIndex = -1;
    int32_t fTick = 0;

    Block::cConstructData data(const std::string& path, const std::string& type, const std::string& conf,
                               const std::string& prefix)
    {
        Block::cConstructData d;
        d.fPath = path;
        d.fType = type;
        d.fStore = fStore;
        d.fConf = conf;
        d.fModelPrefix = prefix;
        return d;
    }

    explicit cMidiBenchGraph(const std::string& toolConf)
    {
        fRoot = fFactory->create(data("Root", "cContainer", "in,0,out,2", ""));
        Block::iConstruct* root = fRoot->asConstruct();
        auto in = Block::createMidiInBlock(data("Root/MidiIn", "cMidiIn", "", ""), &fHost);
        fMidiIn = in.get();
        root->addBlock("MidiIn", in);
        root->addBlock("MidiInNoteOnNoteOff", fFactory->create(data("Root/MidiInNoteOnNoteOff", "cMidiTool", toolConf,
                                                                    "MidiInNoteOnNoteOff_")));
        root->connect("MidiIn.outMidi", "MidiInNoteOnNoteOff.inMidi");
        root->connect("MidiInNoteOnNoteOff.outMidi", "outMidi");
        fRoot->prepare(44100.0f);
        auto pm = fRoot->getPortManager();
        fOutIndex = pm->findPort("outMidi");
        fOut = pm->getPortProcessor(fOutIndex);
        fHost.reserve(4096);
    }

    // One engine batch with these host events; returns the count the consumer got.
    int32_t batch(const std::vector<PlugWrap::cMidiEvent>& events)
    {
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

std::vector<PlugWrap::cMidiEvent> hostEvents(int32_t count)
{
    std::vector<PlugWrap::cMidiEvent> events;
    for (int32_t i = 0; i < count; ++i) {
        PlugWrap::cMidiEvent e{};
        e.time = i * Block::kBatchFrames / count;
        e.status = static_cast<uint8_t>((i % 2 ? 0x80 : 0x90) | (i / 2 % 16));
        e.data1 = static_cast<uint8_t>(36 + i / 32 % 64);
        e.data2 = static_cast<uint8_t>(1 + i % 126);
        events.push_back(e);
    }
    return events;
}

// Arguments: events per batch, feedback rows (0 none, 1 per key).
void BM_MidiInToToolBatch(benchmark::State& state)
{
    cMidiBenchGraph graph(state.range(1) ? "hasKeyFeedback" : "");
    const std::vector<PlugWrap::cMidiEvent> events = hostEvents(static_cast<int32_t>(state.range(0)));
    for (int i = 0; i < 4; ++i)
        graph.batch(events);
    int64_t total = 0;
    for (auto _ : state)
        total += graph.batch(events);
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(total);
}
BENCHMARK(BM_MidiInToToolBatch)->ArgsProduct({{16, 1000}, {0, 1}});

// The batches without host events: nothing wakes, the consumer's pull ends at its port.
void BM_MidiInToToolIdle(benchmark::State& state)
{
    cMidiBenchGraph graph("hasKeyFeedback");
    const std::vector<PlugWrap::cMidiEvent> none;
    graph.batch(hostEvents(16));
    for (auto _ : state)
        benchmark::DoNotOptimize(graph.batch(none));
}
BENCHMARK(BM_MidiInToToolIdle);

}  // namespace
