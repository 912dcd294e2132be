// Per-batch cost of the note-mapping block behind the engine's MIDI input:
// a batch of e-kit MIDI with a moving hi-hat pedal (a quarter of the events),
// pad notes, chokes and position controllers, with chick and splash
// detection on.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MidiBenchChain.h"

namespace {

std::string benchKitTable()
{
    std::string text = "Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\n-,-,-,-\n";
    const char* slots[] = {"KPS_Kick", "KPS_Snare", "KPS_Hihat", "KPS_Tom1", "KPS_Cym1", "KPS_Ride1"};
    for (int i = 0; i < 72; ++i)
        text += "p," + std::to_string(36 + i % 40) + "," + slots[i % 6] + "," + std::to_string(60 + i % 8) + "\n";
    return text;
}

void setRow(cMidiBlockBenchChain& g, const std::string& name, float v)
{
    g.fStore->setFloat(g.fStore->findOrCreate(name, Model::kFloatRow), v);
}

// One batch: every fourth event a pedal value (the pedal swings over its whole
// travel in about 20 batches), the others pad notes, a choke and a position.
std::vector<PlugWrap::cMidiEvent> kitBatch(int32_t n, int32_t count)
{
    std::vector<PlugWrap::cMidiEvent> events;
    for (int32_t i = 0; i < count; ++i) {
        PlugWrap::cMidiEvent e{};
        e.time = i * 64 / count;
        const int32_t step = (n * count + i) / 4;
        switch (i % 4) {
        case 0:
            e.status = 0xB9;
            e.data1 = 4;
            e.data2 = static_cast<uint8_t>(std::abs((step * 8) % 254 - 127));
            break;
        case 1:
            e.status = 0x99;
            e.data1 = static_cast<uint8_t>(36 + step % 12);
            e.data2 = static_cast<uint8_t>(1 + step % 127);
            break;
        case 2:
            e.status = step % 2 ? 0xA9 : 0xB9;
            e.data1 = static_cast<uint8_t>(step % 2 ? 49 : 16);
            e.data2 = static_cast<uint8_t>(step % 128);
            break;
        default:
            e.status = 0x89;
            e.data1 = static_cast<uint8_t>(36 + step % 12);
            e.data2 = 0;
            break;
        }
        events.push_back(e);
    }
    return events;
}

// Argument: events per batch.
void BM_MidiMappingBatch(benchmark::State& state)
{
    cMidiBlockBenchChain graph("cMidiFilterMap", benchKitTable());
    for (int note = 36; note < 48; ++note)
        setRow(graph, "B_MAP_KeyMap_0" + std::to_string(note), static_cast<float>(1 + note % 40));
    setRow(graph, "B_MAP_KeyMap_049", 34.0f);
    setRow(graph, "B_MAP_ChokeStyle_Cym1", 1.0f);
    setRow(graph, "B_MAP_CCHihat_ChickSensitivity", 0.6f);
    setRow(graph, "B_MAP_CCHihat_SplashSensitivity", 0.6f);
    setRow(graph, "B_MAP_PosSnare_TransitionRangeHi", 1.0f);
    setRow(graph, "B_MAP_PosSnare_VelComp", 0.8f);
    setRow(graph, "B_MAP_ST001_Vel_Modifier", 0.3f);
    setRow(graph, "B_MAP_KPS01_TransformX1", 0.25f);
    setRow(graph, "B_MAP_KPS01_TransformY1", 0.5f);
    const int32_t count = static_cast<int32_t>(state.range(0));
    std::vector<std::vector<PlugWrap::cMidiEvent>> batches;
    for (int32_t n = 0; n < 64; ++n)
        batches.push_back(kitBatch(n, count));
    for (int i = 0; i < 4; ++i)
        graph.batch(batches[static_cast<size_t>(i)]);
    int64_t total = 0;
    size_t which = 0;
    for (auto _ : state) {
        total += graph.batch(batches[which]);
        which = (which + 1) % batches.size();
    }
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(total);
}
BENCHMARK(BM_MidiMappingBatch)->Arg(64)->Arg(1000);

}  // namespace
