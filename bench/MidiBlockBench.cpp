// Per-batch cost of host MIDI through the engine's MIDI input and tool blocks:
// a few events and a busy 1000-event batch, without feedback rows and with the
// per-key feedback rows that the tool writes for every note.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "MidiBenchChain.h"

namespace {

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
    cMidiBlockBenchChain graph("cMidiTool", state.range(1) ? "hasKeyFeedback" : "");
    state.SetItemsProcessed(runMidiBatches(state, graph, hostEvents(static_cast<int32_t>(state.range(0)))));
}
BENCHMARK(BM_MidiInToToolBatch)->ArgsProduct({{16, 1000}, {0, 1}});

// The batches without host events: nothing wakes, the consumer's pull ends at its port.
void BM_MidiInToToolIdle(benchmark::State& state)
{
    cMidiBlockBenchChain graph("cMidiTool", "hasKeyFeedback");
    const std::vector<PlugWrap::cMidiEvent> none;
    graph.batch(hostEvents(16));
    for (auto _ : state)
        benchmark::DoNotOptimize(graph.batch(none));
}
BENCHMARK(BM_MidiInToToolIdle);

}  // namespace
