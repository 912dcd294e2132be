// Per-batch cost of the MIDI shaping blocks behind the engine's MIDI input:
// parameter copies, key triggers, cross-modulation, sustain and note counting,
// each with a typical batch (16 events: notes, a pedal press and release, a
// mod wheel move) and a busy one (1000 events). Compare with
// BM_MidiInToToolBatch (bench/MidiBlockBench.cpp) in the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BlockBenchSupport.h"
#include "MidiBenchChain.h"
#include "MidiTrigRecord.h"

namespace {

const char* const kKitTable =
    "Name,MasterMapNoteNr,KitPieceSlot,InternalId\n-,-,-,-\n"
    "Kick,36,KPS_Kick,1\nSnare,38,KPS_Snare,2\nHat,42,KPS_Hihat,3\nTom,45,KPS_Tom1,4\nRide,51,KPS_Ride,5\n";

// The block under test between a MIDI source and the root's "outMidi", pulled
// as a consumer pulls it, after the engine's per-batch notifications.
struct cShapingBenchGraph {
    blockbench::cBlockBench fBench;
    blockbench::cBenchMidiSource* fSource = nullptr;
    Block::iProcessor* fOut = nullptr;
    int32_t fOutIndex = -1;

    // fillStore: rows the block reads at construction.
    cShapingBenchGraph(const std::string& type, const std::string& conf, void (*fillStore)(Model::iStore&))
    {
        if (fillStore)
            fillStore(*fBench.fStore);
        fSource = fBench.addMidiSource("Src");
        fBench.add("Shaping", type, conf, "Shaping_");
        fBench.fRootC->connect("Src.outMidi", "Shaping.inMidi");
        fBench.fRootC->connect("Shaping.outMidi", "outMidi");
        fBench.finish(false, 44100.0f);
        auto pm = fBench.fRoot->getPortManager();
        fOutIndex = pm->findPort("outMidi");
        fOut = pm->getPortProcessor(fOutIndex);
    }

    // One engine batch with these events; returns the count the consumer got.
    int32_t batch(const std::vector<PlugWrap::cMidiEvent>& events)
    {
        const int32_t tick = fBench.fTick;
        for (const PlugWrap::cMidiEvent& e : events)
            fSource->send(e.status, e.data1, e.data2, e.time, tick);
        Model::iStore& store = *fBench.fStore;
        store.setFloat(fBench.fTimeStampRow, static_cast<float>(tick));
        store.flushObserver(fBench.fParams);
        store.flushObserver(fBench.fListener);
        Block::cMidiBatch m;
        m.fTick = tick;
        fOut->processMidi(fOutIndex, m);
        fBench.fTick += Block::kBatchFrames;
        return m.fCount;
    }
};

PlugWrap::cMidiEvent event(int32_t time, int status, int d1, int d2)
{
    PlugWrap::cMidiEvent e{};
    e.time = time;
    e.status = static_cast<uint8_t>(status);
    e.data1 = static_cast<uint8_t>(d1);
    e.data2 = static_cast<uint8_t>(d2);
    return e;
}

// A pedal press, drum notes struck and released, a mod wheel move, the pedal release.
std::vector<PlugWrap::cMidiEvent> playedEvents(int32_t count)
{
    static const int kNotes[] = {36, 38, 42, 45, 51, 40};
    std::vector<PlugWrap::cMidiEvent> events;
    events.push_back(event(0, 0xB9, 64, 127));
    for (int32_t i = 0; static_cast<int32_t>(events.size()) < count - 2; ++i) {
        const int32_t time = 1 + i * 61 / (count > 2 ? count : 3);
        const int note = kNotes[i / 2 % 6];
        if (i % 7 == 6)
            events.push_back(event(time, 0xB9, 1, i % 128));
        else
            events.push_back(event(time, i % 2 ? 0x89 : 0x99, note, i % 2 ? 0 : 1 + i % 126));
    }
    events.push_back(event(63, 0xB9, 64, 0));
    return events;
}

void runShaping(benchmark::State& state, const char* type, const std::string& conf,
                void (*setUp)(cShapingBenchGraph&) = nullptr, void (*fillStore)(Model::iStore&) = nullptr)
{
    cShapingBenchGraph graph(type, conf, fillStore);
    if (setUp)
        setUp(graph);
    runMidiBatches(state, graph, playedEvents(static_cast<int32_t>(state.range(0))));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Four target and four source rows listed in "Set_T" and "Set_S".
void fillParamSets(Model::iStore& store)
{
    std::vector<int32_t> targets, sources;
    for (int i = 0; i < 4; ++i) {
        targets.push_back(Model::findOrCreateFloat(store, "Target" + std::to_string(i), 0.0f));
        sources.push_back(Model::findOrCreateFloat(store, "Source" + std::to_string(i), 0.25f * i));
    }
    store.setData(store.findOrCreate("Set_T", Model::kObjectRow), targets.data(), 16);
    store.setData(store.findOrCreate("Set_S", Model::kObjectRow), sources.data(), 16);
}

void BM_MidiToParamBatch(benchmark::State& state)
{
    // Two note lines and a controller line, each copying four rows.
    runShaping(state, "cMidiToParam", "note-on,36,Set_T,Set_S\nnote-on,38,Set_T,Set_S\ncc,1,Set_T,Set_S\n",
               nullptr, fillParamSets);
}

void BM_MidiTrigBatch(benchmark::State& state)
{
    runShaping(state, "cMidiTrig", "", [](cShapingBenchGraph& g) {
        // Kick and snare each trigger two further notes.
        for (int note : {36, 38}) {
            cKeyTrigRecord r{};
            r.note = static_cast<uint8_t>(note);
            r.triggers[0] = static_cast<uint8_t>(note + 12);
            r.triggers[1] = static_cast<uint8_t>(note + 24);
            g.fBench.fStore->setData(g.fBench.fStore->find("Shaping_KeyTrigInjected" + std::to_string(note)), &r, sizeof r);
        }
        g.fBench.fStore->flushObserver(g.fBench.fListener);
    });
}

void BM_MidiXModBatch(benchmark::State& state)
{
    runShaping(state, "cMidiXMod", "", [](cShapingBenchGraph& g) {
        g.fBench.fStore->setFloat(g.fBench.fStore->find("XModMidiAftertouchEnable"), 1.0f);
        g.fBench.fStore->setFloat(g.fBench.fStore->find("GlobalVelocityResponse"), 0.7f);
    });
}

void BM_MidiSustainBatch(benchmark::State& state) { runShaping(state, "cMidiSustain", ""); }

void BM_MidiNoteCountBatch(benchmark::State& state) { runShaping(state, "cMidiNoteCount", kKitTable); }

BENCHMARK(BM_MidiToParamBatch)->Arg(16)->Arg(1000);
BENCHMARK(BM_MidiTrigBatch)->Arg(16)->Arg(1000);
BENCHMARK(BM_MidiXModBatch)->Arg(16)->Arg(1000);
BENCHMARK(BM_MidiSustainBatch)->Arg(16)->Arg(1000);
BENCHMARK(BM_MidiNoteCountBatch)->Arg(16)->Arg(1000);

}  // namespace
