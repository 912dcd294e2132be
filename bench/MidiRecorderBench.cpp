// Per-batch cost of the MIDI recorder while it records host MIDI into the
// store's scratch pad (the pad is emptied now and then, as the user interface
// does), and while it only passes the MIDI on.
#include <benchmark/benchmark.h>

#include "MidiBenchChain.h"

namespace {

// Arguments: events per batch, recording (0 or 1).
void BM_MidiRecorderBatch(benchmark::State& state)
{
    cMidiBlockBenchChain chain("cMidiRecorder", "");
    const std::vector<PlugWrap::cMidiEvent> events = benchNotes(static_cast<int32_t>(state.range(0)));
    chain.fStore->setFloat(Model::findOrCreateFloat(chain.fStore, "RecordingMidi", 0.0f),
                           static_cast<float>(state.range(1)));
    const std::shared_ptr<Model::cMidiScratchPad> pad = chain.fStore->getMidiScratchPad();
    int64_t total = 0;
    int32_t batches = 0;
    for (auto _ : state) {
        total += chain.batch(events);
        if (++batches == 1024) {
            batches = 0;
            pad->clear();
        }
    }
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(total);
}
BENCHMARK(BM_MidiRecorderBatch)->ArgsProduct({{16, 64}, {0, 1}});

}  // namespace
