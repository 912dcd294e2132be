#include <benchmark/benchmark.h>

#include "LogUtils.h"

// A verbose trace with the flag off must cost one load and a branch.
static void BM_TraceVerboseOff(benchmark::State& state) {
    setTraceEnabled(false);
    int i = 0;
    for (auto _ : state) {
        VEMORA_TRACE("value %d", i);
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_TraceVerboseOff);

// Reference: the same loop without the trace.
static void BM_TraceEmptyLoop(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(++i);
}
BENCHMARK(BM_TraceEmptyLoop);
