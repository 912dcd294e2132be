// Per-batch cost of the Lua MIDI processor with a script that transposes every
// event, and with one that passes it unchanged.
#include <benchmark/benchmark.h>

#include "MidiBenchChain.h"

namespace {

const char* const kScripts[] = {
    "function process(t, s, a, b, x) cpp:proc('pushMidiEvent', t, s, a, b, x) end",
    "function process(t, s, a, b, x)\n"
    "  if s >= 0x80 and s < 0xA0 then a = (a + 12) % 128 end\n"
    "  cpp:proc('pushMidiEvent', t, s, a, b, x)\n"
    "end",
};

// Arguments: events per batch, script (0 pass-through, 1 transpose).
void BM_MidiLuaProcessorBatch(benchmark::State& state)
{
    cMidiBlockBenchChain chain("cLuaMidiProcessor", kScripts[state.range(1)]);
    state.SetItemsProcessed(runMidiBatches(state, chain, benchNotes(static_cast<int32_t>(state.range(0)))));
}
BENCHMARK(BM_MidiLuaProcessorBatch)->ArgsProduct({{16, 64}, {0, 1}});

// Batches without input: notifications only.
void BM_MidiLuaProcessorIdle(benchmark::State& state)
{
    cMidiBlockBenchChain chain("cLuaMidiProcessor", kScripts[1]);
    const std::vector<PlugWrap::cMidiEvent> none;
    for (auto _ : state)
        benchmark::DoNotOptimize(chain.batch(none));
}
BENCHMARK(BM_MidiLuaProcessorIdle);

}  // namespace
