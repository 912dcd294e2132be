// Script access to model rows: a Lua loop of 10^6 calls of fastModelGet, fastModelSet,
// cpp:get and cpp:set, each beside the same loop reading a Lua local (the reference), both in
// the same iteration of the same state. Verbose tracing is off; the trace lines written
// during the loops are counted (they must be 0).
// Counters: "calls_per_s" = calls of the measured loop per second; "x_local" = its time over
// the reference loop's; "trace_lines" = trace lines written during the measured loops.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "LuaWithModel.h"
#include "globals/GlobalsTestSupport.h"
#include "Model.h"
#include "PelmorGlobalsImpl.h"
#include "ScanForResources.h"
#include "StringUtils.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000000;

// One connection over a fresh store and globals over an empty temporary tree.
class cLuaBenchState {
public:
    static cLuaBenchState& get() {
        static cLuaBenchState state;
        return state;
    }
    std::shared_ptr<Model::iStore> store;
    std::shared_ptr<cLuaWithModelConnection> lua;
    int32_t volumeRow = -1;

private:
    cLuaBenchState() {
        fGlobals = fFolders.makeGlobals();
        store = Model::createStore(1000);
        volumeRow = Model::findOrCreateFloat(store, "Volume", 0.5f);
        lua = createLuaWithModelConnection(store, fGlobals, nullptr, nullptr, true);
    }
    ~cLuaBenchState() {
        lua.reset();
        store.reset();
        fGlobals.reset();
    }
    globalstest::cGlobalsFolders fFolders;
    std::shared_ptr<iPelmorGlobals> fGlobals;
};

std::atomic<int> gTraceLines{0};
void countTraceLine(const char*, intptr_t) { gTraceLines.fetch_add(1, std::memory_order_relaxed); }

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The loop body uses `id` (the row of "Volume") and `i`; the chunk returns the sum so that no
// read can be dropped.
std::string loopChunk(const std::string& setup, const std::string& body) {
    return "local id = " + std::to_string(cLuaBenchState::get().volumeRow) + " " + setup +
           " local s = 0 for i = 1, " + std::to_string(kCalls) + " do " + body +
           " end return s";
}

void runLoopBeside(benchmark::State& state, const std::string& setup, const std::string& body) {
    cLuaBenchState& bench = cLuaBenchState::get();
    if (!bench.lua) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string measured = loopChunk(setup, body);
    const std::string reference = loopChunk("local v = 0.5", "s = s + v");
    setTraceEnabled(false);
    gTraceLines = 0;
    double measuredTime = 0, referenceTime = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        setTraceCallback(&countTraceLine, 0);
        benchmark::DoNotOptimize(bench.lua->doString(measured, "bench"));
        setTraceCallback(nullptr, 0);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(bench.lua->doString(reference, "reference"));
        const auto t2 = Clock::now();
        measuredTime += seconds(t0, t1);
        referenceTime += seconds(t1, t2);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["calls_per_s"] = measuredTime > 0 ? n * kCalls / measuredTime : 0;
    state.counters["x_local"] = referenceTime > 0 ? measuredTime / referenceTime : 0;
    state.counters["trace_lines"] = gTraceLines.load();
}

void BM_LuaFastModelGet(benchmark::State& state) {
    runLoopBeside(state, "local get = fastModelGet", "s = s + get(id)");
}
BENCHMARK(BM_LuaFastModelGet)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LuaFastModelSet(benchmark::State& state) {
    runLoopBeside(state, "local set = fastModelSet", "s = s + set(id, i)");
}
BENCHMARK(BM_LuaFastModelSet)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LuaCppGet(benchmark::State& state) {
    runLoopBeside(state, "local c = cpp", "s = s + c:get('Volume')");
}
BENCHMARK(BM_LuaCppGet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LuaCppSet(benchmark::State& state) {
    runLoopBeside(state, "local c = cpp", "c:set('Volume', i)");
}
BENCHMARK(BM_LuaCppSet)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
