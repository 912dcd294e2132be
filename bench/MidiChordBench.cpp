// Per-batch cost of the chord transform behind the engine's MIDI input, with a
// four-note chord held on its chord input: a few events and a busy
// 1000-event batch in chord-follow, arpeggio and pass mode, and a batch in
// which a chord change re-targets the held keys of every channel.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "MidiBenchChain.h"
#include "midiblocks/MidiChordGraph.h"

namespace {

using MidiChordTest::cChordGraph;

// Arguments: events per batch, channel mode (6 chord follow, 0 arpeggio up, 8 pass).
void BM_MidiChordTransformBatch(benchmark::State& state)
{
    cChordGraph graph(static_cast<int32_t>(state.range(1)));
    state.SetItemsProcessed(
        runMidiBatches(state, graph, MidiChordTest::playedKeys(static_cast<int32_t>(state.range(0)))));
}
BENCHMARK(BM_MidiChordTransformBatch)->ArgsProduct({{16, 1000}, {6, 0, 8}});

// Chord follow with 8 keys held on each of the 16 channels: every other batch
// the chord changes (and settles), and the next note-on moves all 128 held
// keys. Reported per batch.
void BM_MidiChordRetarget(benchmark::State& state)
{
    cChordGraph graph(6);
    std::vector<PlugWrap::cMidiEvent> keys;
    for (int c = 0; c < 16; ++c)
        for (int k = 0; k < 8; ++k)
            keys.push_back(
                PlugWrap::cMidiEvent{0, static_cast<uint8_t>(0x90 | c), static_cast<uint8_t>(50 + 3 * k), 90, 0});
    graph.batch(keys);
    const std::vector<PlugWrap::cMidiEvent> trigger{{0, 0x90, 100, 90, 0}, {1, 0x80, 100, 0, 0}};
    // Releases one chord and holds the other.
    std::vector<PlugWrap::cMidiEvent> changes[2];
    MidiChordTest::chordChanges(changes);
    int64_t total = 0;
    int which = 0;
    for (auto _ : state) {
        graph.fChord.assign(changes[which].begin(), changes[which].end());
        which = 1 - which;
        total += graph.batch({});
        // The chord settles at the start of the next batch.
        graph.fNow += 0.05f;
        total += graph.batch(trigger);
    }
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(total);
    state.counters["batches"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MidiChordRetarget);

}  // namespace
