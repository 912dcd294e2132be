// Per-batch cost of the block graph's pull protocol: chains of gain blocks, a
// fan-in of sources into one port, the same graphs silent; and the merged MIDI
// order against the neighbour-exchange order it replaces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "BlockBenchSupport.h"

namespace {

using Block::cAudioBatchBuffer;
using Block::cConstructData;

// The constructor sets BenchGain to 1 before a builder can run, so the value is in place when
// buildChain creates the first gain that names it.
struct cBenchGraph : blockbench::cBlockBench {
    cBenchGraph() { setFloat("BenchGain", 1.0f); }
};

// With n = 2 the wiring is Src.out to G0.in, G0.out to G1.in, G1.out to outAudio. With n = 0 the
// loop is skipped and the source goes straight to outAudio.
void buildChain(cBenchGraph& g, int n)
{
    g.addSource("Src");
    // Holds the output that is still unconnected; each gain takes it as input and then replaces it
    // with its own.
    std::string prev = "Src.out";
    for (int i = 0; i < n; ++i) {
        const std::string name = "G" + std::to_string(i);
        // The gains differ in name only: all get the same parameter string, and so the same
        // BenchGain.
        g.fRootC->addBlock(name, g.fFactory->create(g.data("Root/" + name, "cGain", "#2:BenchGain")));
        g.fRootC->connect(prev, name + ".in");
        prev = name + ".out";
    }
    g.fRootC->connect(prev, "outAudio");
}

// All n sources connect to the one outAudio port with no gain between, so the cost measured is
// that of pulling and combining many inputs.
void buildFanIn(cBenchGraph& g, int n)
{
    for (int i = 0; i < n; ++i) {
        const std::string name = "S" + std::to_string(i);
        g.addSource(name);
        g.fRootC->connect(name + ".out", "outAudio");
    }
}

// One item is one batch, whatever the chain length. The time for 128 gains less the time for 16,
// divided by 112, estimates the cost of one more gain without the fixed cost of a batch.
void BM_GraphGainChain(benchmark::State& state)
{
    cBenchGraph g;
    buildChain(g, static_cast<int>(state.range(0)));
    g.finish();
    for (auto _ : state) {
        g.runBatch();
        // Nothing else reads the output, so this use keeps the compiler from dropping the work.
        benchmark::DoNotOptimize(g.fBuffer.fChannels[0][0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphGainChain)->Arg(1)->Arg(16)->Arg(128);

// The same chain without the bypass of pass-through ports.
void BM_GraphGainChainAsBuilt(benchmark::State& state)
{
    cBenchGraph g;
    buildChain(g, static_cast<int>(state.range(0)));
    // The argument is the only difference from BM_GraphGainChain, so the rows for 16 and 128
    // compare directly.
    g.finish(false);
    for (auto _ : state) {
        g.runBatch();
        benchmark::DoNotOptimize(g.fBuffer.fChannels[0][0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphGainChainAsBuilt)->Arg(16)->Arg(128);

void BM_GraphGainChainSilent(benchmark::State& state)
{
    cBenchGraph g;
    buildChain(g, static_cast<int>(state.range(0)));
    g.finish();
    // Called once before the loop, so no timed batch includes the switch to silence.
    g.silence();
    for (auto _ : state) {
        g.runBatch();
        benchmark::DoNotOptimize(g.fBuffer.fLevel);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphGainChainSilent)->Arg(1)->Arg(16)->Arg(128);

void BM_GraphFanIn(benchmark::State& state)
{
    cBenchGraph g;
    buildFanIn(g, static_cast<int>(state.range(0)));
    g.finish();
    for (auto _ : state) {
        g.runBatch();
        benchmark::DoNotOptimize(g.fBuffer.fChannels[0][0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphFanIn)->Arg(16);

void BM_GraphFanInSilent(benchmark::State& state)
{
    cBenchGraph g;
    buildFanIn(g, static_cast<int>(state.range(0)));
    g.finish();
    g.silence();
    for (auto _ : state) {
        g.runBatch();
        benchmark::DoNotOptimize(g.fBuffer.fLevel);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphFanInSilent)->Arg(16);

// ---- MIDI order ---------------------------------------------------------------

std::vector<PlugWrap::cMidiEvent> randomEvents(size_t n)
{
    // The fixed seed gives the same events for the same n on every call, so all three sort
    // benchmarks order identical input. Times span 0 to 63, so 1000 events put about 16 on each
    // frame and ties are frequent.
    std::mt19937 rng(7);
    // 0x90 fills three of the six slots, so about half the events are note-ons.
    const uint8_t statuses[] = {0x80, 0x90, 0x90, 0x90, 0xB0, 0xE0};
    std::vector<PlugWrap::cMidiEvent> v(n);
    for (auto& e : v) {
        e.time = static_cast<int32_t>(rng() % 64);
        e.status = statuses[rng() % 6];
        e.data1 = static_cast<uint8_t>(rng() % 128);
        e.data2 = static_cast<uint8_t>(rng() % 128);
        e.spare = 0;
    }
    return v;
}

void BM_MidiSort(benchmark::State& state)
{
    const auto input = randomEvents(static_cast<size_t>(state.range(0)));
    std::vector<PlugWrap::cMidiEvent> work(input.size());
    for (auto _ : state) {
        // Restores the unsorted order; without it every iteration after the first would sort
        // sorted data. The copy is timed in all three sort benchmarks alike.
        std::copy(input.begin(), input.end(), work.begin());
        Block::sortMidiEvents(work.data(), work.data() + work.size());
        benchmark::DoNotOptimize(work.data());
    }
    // Items are events here, not batches, so rates compare across sizes.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MidiSort)->Arg(10)->Arg(1000)->Arg(8000);

// The same with a caller's scratch (how ports sort, without any allocation).
void BM_MidiScratchSort(benchmark::State& state)
{
    const auto input = randomEvents(static_cast<size_t>(state.range(0)));
    // The scratch is as long as the input and allocated once, outside the timed loop.
    std::vector<PlugWrap::cMidiEvent> work(input.size()), scratch(input.size());
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), work.begin());
        Block::sortMidiEvents(work.data(), work.data() + work.size(), scratch.data(),
                              static_cast<int32_t>(scratch.size()));
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MidiScratchSort)->Arg(10)->Arg(1000)->Arg(8000);

// Reference: the stable exchange of neighbours, quadratic in the event count.
void BM_MidiExchangeSort(benchmark::State& state)
{
    const auto input = randomEvents(static_cast<size_t>(state.range(0)));
    std::vector<PlugWrap::cMidiEvent> work(input.size());
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), work.begin());
        for (size_t pass = 0; pass < work.size(); ++pass) {
            bool swapped = false;
            // Starting at 1 keeps i - 1 valid, and a single event needs no comparison.
            for (size_t i = 1; i < work.size(); ++i)
                if (Block::midiEventPrecedes(work[i], work[i - 1])) {
                    std::swap(work[i], work[i - 1]);
                    swapped = true;
                }
            // A pass without an exchange proves the order is complete; sorted input of 1000 events
            // ends after 999 comparisons, while 8000 events can need up to about 64 million.
            if (!swapped)
                break;
        }
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MidiExchangeSort)->Arg(10)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);

}  // namespace
