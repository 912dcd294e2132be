// The prelude's model proxy on a script hot path: 10^6 reads of `m.Volume` in a Lua loop, with
// the same loop over fastModelGet and over a Lua local run in the same iteration of the same
// state. Verbose tracing is off.
// Counters: "m_per_s", "fast_per_s" = reads per second of the proxy and of fastModelGet;
// "m_x_local", "fast_x_local" = each loop's time over the Lua-local loop's; "m_x_fast" = the
// proxy's time over fastModelGet's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "LogUtils.h"
#include "LuaWithModel.h"
#include "Model.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReads = 1000000;

std::string loop(const std::string& setup, const std::string& body) {
    return setup + " local s = 0 for i = 1, " + std::to_string(kReads) + " do " + body +
           " end return s";
}

double timeChunk(cLuaWithModelConnection& lua, const std::string& chunk) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(lua.doString(chunk, "bench"));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_LuaPreludeModelGet(benchmark::State& state) {
    // The proxy's reads need no resources: a state without globals is enough.
    auto store = Model::createStore(1000);
    const int32_t row = Model::findOrCreateFloat(store, "Volume", 0.5f);
    auto lua = createLuaWithModelConnection(store, nullptr, nullptr, nullptr, true);
    setTraceEnabled(false);
    const std::string proxy = loop("local m = m", "s = s + m.Volume");
    const std::string fast =
        loop("local get, id = fastModelGet, " + std::to_string(row), "s = s + get(id)");
    const std::string local = loop("local v = 0.5", "s = s + v");
    double proxyTime = 0, fastTime = 0, localTime = 0;
    for (auto _ : state) {
        proxyTime += timeChunk(*lua, proxy);
        fastTime += timeChunk(*lua, fast);
        localTime += timeChunk(*lua, local);
    }
    const double reads = static_cast<double>(state.iterations()) * kReads;
    state.counters["m_per_s"] = proxyTime > 0 ? reads / proxyTime : 0;
    state.counters["fast_per_s"] = fastTime > 0 ? reads / fastTime : 0;
    state.counters["m_x_local"] = localTime > 0 ? proxyTime / localTime : 0;
    state.counters["fast_x_local"] = localTime > 0 ? fastTime / localTime : 0;
    state.counters["m_x_fast"] = fastTime > 0 ? proxyTime / fastTime : 0;
}
BENCHMARK(BM_LuaPreludeModelGet)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
