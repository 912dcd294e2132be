// The gain, fader-curve gain, pan/width and delay plugs: one 64-frame stereo batch per
// iteration at their usual settings, and with a parameter moving every batch. Compare with
// BM_PlugReferenceGain64.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AEPlug.h"

namespace {

struct sPlugBench {
    std::shared_ptr<iAEPlug> plug;
    alignas(16) float left[64];
    alignas(16) float right[64];

    sPlugBench(const char* keyword, const std::vector<std::pair<int, float>>& params)
        : plug(createAEPlug(keyword, nullptr))
    {
        for (auto& p : params)
            plug->setParam(p.first, p.second);
        plug->prepare(44100.0f, 64, true);
        refill();
    }
    void refill()
    {
        for (int i = 0; i < 64; ++i) {
            left[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;
            right[i] = -left[i];
        }
    }
    void batch()
    {
        bool silent = false;
        plug->process(64, false, &silent, left, right);
        benchmark::ClobberMemory();
    }
};

// Steady: the parameters stay put. Refilling keeps a gain from shrinking the samples to
// denormals; it costs the same in every run.
void runSteady(benchmark::State& state, const char* keyword, const std::vector<std::pair<int, float>>& params)
{
    sPlugBench b(keyword, params);
    for (auto _ : state) {
        b.refill();
        b.batch();
    }
    state.SetItemsProcessed(state.iterations());
}

// Moving: one parameter flips between two values every batch, so the plug always ramps.
void runMoving(benchmark::State& state, const char* keyword, const std::vector<std::pair<int, float>>& params,
               int index, float a, float b)
{
    sPlugBench bench(keyword, params);
    bool flip = false;
    for (auto _ : state) {
        bench.plug->setParam(index, flip ? a : b);
        flip = !flip;
        bench.refill();
        bench.batch();
    }
    state.SetItemsProcessed(state.iterations());
}

const std::vector<std::pair<int, float>> kGain = {{0, 1.0f}, {1, -6.0f}};
const std::vector<std::pair<int, float>> kVqGain = {{0, 0.8f}, {1, 40.0f}, {2, -29.0f}};
const std::vector<std::pair<int, float>> kPanWidth = {{0, 0.2f}, {1, 0.7f}, {2, 0.0f}, {3, 0.0f}};
const std::vector<std::pair<int, float>> kDelay = {{0, 100.0f}, {1, 500.0f}, {2, 0.0f}};

void BM_PlugGain(benchmark::State& s) { runSteady(s, "gain", kGain); }
void BM_PlugVqGain(benchmark::State& s) { runSteady(s, "vqgain", kVqGain); }
void BM_PlugPanWidth(benchmark::State& s) { runSteady(s, "panWidth", kPanWidth); }
void BM_PlugDelay(benchmark::State& s) { runSteady(s, "delay", kDelay); }
BENCHMARK(BM_PlugGain);
BENCHMARK(BM_PlugVqGain);
BENCHMARK(BM_PlugPanWidth);
BENCHMARK(BM_PlugDelay);

void BM_PlugGainMoving(benchmark::State& s) { runMoving(s, "gain", kGain, 1, -6.0f, -5.0f); }
void BM_PlugVqGainMoving(benchmark::State& s) { runMoving(s, "vqgain", kVqGain, 0, 0.8f, 0.75f); }
void BM_PlugPanWidthMoving(benchmark::State& s) { runMoving(s, "panWidth", kPanWidth, 0, 0.2f, 0.3f); }
void BM_PlugDelayMoving(benchmark::State& s) { runMoving(s, "delay", kDelay, 0, 100.0f, 110.0f); }
BENCHMARK(BM_PlugGainMoving);
BENCHMARK(BM_PlugVqGainMoving);
BENCHMARK(BM_PlugPanWidthMoving);
BENCHMARK(BM_PlugDelayMoving);

}  // namespace
