// The whole plug-in beside the bare sampler: the dense demo groove played through the demo
// app (reboot proxy, instance, engine, scripts, routing) and through the sampler alone
// (pelmor-kit-render's renderer) on the same kit, block size and rate, in the same run; and
// the boot of an instance with its process globals built anew (cold) or shared (warm).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KitRender.h"
#include "LogUtils.h"
#include "PelmorGlobals.h"
#include "PlugRender.h"
#include "ScanForResources.h"

namespace {

constexpr float kRate = 48000.0f;
constexpr int kBlock = 512;

std::string appDir() { return std::string(PELMOR_BINARY_DIR) + "/demo-content/Vemora Audio/Brontal 2/App"; }
std::string densePath() { return std::string(PELMOR_SOURCE_DIR) + "/content/demo/grooves/dense.mid"; }

struct sSong {
    std::vector<kitrender::sTimedEvent> events;
    double bpm = 120.0;
    int64_t frames = 0;
};

const sSong& denseSong() {
    static const sSong song = [] {
        sSong s;
        s.events = kitrender::midiFileToFrames(densePath(), kRate, &s.bpm);
        s.frames = (s.events.empty() ? 0 : s.events.back().frame) + static_cast<int64_t>(kRate);
        return s;
    }();
    return song;
}

bool haveContent(benchmark::State& state) {
    if (std::filesystem::exists(appDir() + "/Params.csv") && std::filesystem::exists(densePath()))
        return true;
    state.SkipWithError("demo content not built");
    return false;
}

void reportRealTime(benchmark::State& state, const sSong& song) {
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(song.frames) / kRate,
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

void BM_InstanceDenseGroove(benchmark::State& state) {
    if (!haveContent(state))
        return;
    const sSong& song = denseSong();
    plugrender::cPlugRenderer renderer(appDir());
    renderer.prepare(kRate, kBlock);
    renderer.waitForKit();
    std::vector<std::vector<float>> out;
    for (auto _ : state) {
        renderer.render(song.events, song.bpm, song.frames, out);
        benchmark::DoNotOptimize(out.data());
    }
    reportRealTime(state, song);
}
BENCHMARK(BM_InstanceDenseGroove)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The reference: the same kit pack, groove, rate and block size through the sampler alone.
void BM_InstanceDenseGrooveKitReference(benchmark::State& state) {
    if (!haveContent(state))
        return;
    const sSong& song = denseSong();
    kitrender::cKitRenderer renderer(appDir() + "/DemoKit-wav.tarnbox", kRate);
    std::vector<std::vector<float>> out;
    for (auto _ : state) {
        renderer.render(song.events, song.frames, kBlock, out);
        benchmark::DoNotOptimize(out.data());
    }
    reportRealTime(state, song);
}
BENCHMARK(BM_InstanceDenseGrooveKitReference)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Boot until the kit is playable. Cold: new process globals, a fresh resource scan and the
// stacks loaded for every boot. Warm: another instance keeps the globals (and their loaded
// stacks) alive, as for a second instance in a host.
void bootOnce(bool fresh) {
    plugrender::cPlugRenderer renderer(appDir(), {}, fresh);
    renderer.prepare(kRate, kBlock);
    renderer.waitForKit();
}

void BM_InstanceBootCold(benchmark::State& state) {
    if (!haveContent(state))
        return;
    for (auto _ : state) {
        releasePelmorGlobalsReference();
        clearScanCache();
        bootOnce(true);
    }
}
BENCHMARK(BM_InstanceBootCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstanceBootWarm(benchmark::State& state) {
    if (!haveContent(state))
        return;
    plugrender::cPlugRenderer keeper(appDir());
    keeper.prepare(kRate, kBlock);
    keeper.waitForKit();
    for (auto _ : state)
        bootOnce(false);
}
BENCHMARK(BM_InstanceBootWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
