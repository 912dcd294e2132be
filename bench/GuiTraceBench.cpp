// The trace hook of the trace-line ring from 1 and 4 threads at once, for a typical 80-byte
// line and a slot-filling 4095-byte one: lines per second and time per line, beside a plain
// copy of the same line into a buffer of the thread's own in the same run. The hook runs
// inside every trace call of the process, so it must not allocate: the allocations counted
// in the timed loops are reported (and must be 0).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "BenchAllocationCounter.h"
#include "GuiTraceRing.h"

namespace {

// Built before any benchmark runs, so that no line is made while allocations are counted.
struct cLines {
    std::string typical, full;
    static std::string make(size_t length) {
        std::string line = "0x1f2e  cGGUI idle: traceText mirror line ";
        for (size_t k = 0; line.size() < length; ++k)
            line += char('a' + k % 26);
        line.resize(length);
        return line + "\r\n";
    }
    cLines() : typical(make(78)), full(make(4093)) {}
};
const cLines gLines;

template <int kLength>
const char* lineOf() {
    return kLength < 1000 ? gLines.typical.c_str() : gLines.full.c_str();
}

// Every thread counts from the start of its timed loop; the loops begin and end together.
void startCounting(benchmark::State& state) {
    if (state.thread_index() == 0)
        benchalloc::gAllocations = 0;
    benchalloc::gCountAllocations = true;
}

void finishCounting(benchmark::State& state) {
    if (state.thread_index() == 0) {
        const long allocations = benchalloc::gAllocations.load();
        benchalloc::gCountAllocations = false;
        state.counters["allocs"] = double(allocations);
        if (allocations != 0)
            state.SkipWithError("the trace hook allocated");
    }
    benchalloc::gCountAllocations = false;
    state.SetItemsProcessed(state.iterations());
}

template <int kLength>
void BM_GuiTraceLine(benchmark::State& state) {
    const char* line = lineOf<kLength>();
    startCounting(state);
    for (auto _ : state)
        storeTraceLine(line, 0);
    finishCounting(state);
}

// Reference: the copy a line costs at least, with nothing shared between threads.
template <int kLength>
void BM_GuiTraceLineMemcpyReference(benchmark::State& state) {
    const char* line = lineOf<kLength>();
    thread_local char buffer[kTraceRingSlotBytes];
    startCounting(state);
    for (auto _ : state) {
        const size_t length = strnlen(line, kTraceRingSlotBytes - 1);
        std::memcpy(buffer, line, length);
        buffer[length] = 0;
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    finishCounting(state);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_GuiTraceLine, 80)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_GuiTraceLineMemcpyReference, 80)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_GuiTraceLine, 4095)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_GuiTraceLineMemcpyReference, 4095)->Threads(1)->Threads(4)->UseRealTime();
