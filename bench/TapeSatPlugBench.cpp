// The tape saturator: ns per 64-frame stereo batch at its usual settings (compare
// BM_PlugReferenceGain64), with the drive moving every batch, and on one shared mono buffer. Each iteration copies a fresh
// 64-frame stereo window in and processes it once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "TapeSatPlug.h"

namespace {

constexpr int kFrames = 64;
constexpr int kWindows = 64;

struct cBenchInput {
    std::vector<float> l, r;
    cBenchInput() : l(kFrames * kWindows), r(kFrames * kWindows)
    {
        for (int i = 0; i < kFrames * kWindows; ++i) {
            l[i] = 0.7f * std::sin(0.031f * i) + 0.2f * std::sin(0.57f * i);
            r[i] = 0.6f * std::sin(0.023f * i + 1.0f) + 0.25f * std::sin(0.41f * i);
        }
    }
};

template <typename Move>
void runPlug(benchmark::State& state, iAEPlug& plug, Move move, bool mono = false)
{
    static const cBenchInput input;
    alignas(16) float left[kFrames], right[kFrames];
    plug.prepare(44100.0f, kFrames, true);
    int window = 0;
    int step = 0;
    for (auto _ : state) {
        std::memcpy(left, &input.l[window * kFrames], sizeof left);
        std::memcpy(right, &input.r[window * kFrames], sizeof right);
        move(plug, step++);
        bool silent = false;
        plug.process(kFrames, false, &silent, left, mono ? left : right);
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
        benchmark::ClobberMemory();
        window = (window + 1) % kWindows;
    }
    state.SetItemsProcessed(state.iterations());
}

// The usual settings: both bands on, drive 0.3, warmth 0.5, high compression 0.5, bias 0.5.
std::shared_ptr<iAEPlug> usualTape()
{
    auto plug = createTapeSat();
    const float values[8] = {0.3f, 1.0f, 0.5f, 0.5f, 1.0f, 0.5f, 0.5f, 0.5f};
    for (int i = 0; i < 8; ++i)
        plug->setParam(i, values[i]);
    return plug;
}

void BM_PlugTapeSat(benchmark::State& state)
{
    auto plug = usualTape();
    runPlug(state, *plug, [](iAEPlug&, int) {});
}
BENCHMARK(BM_PlugTapeSat);

void BM_PlugTapeSatMoving(benchmark::State& state)
{
    auto plug = usualTape();
    runPlug(state, *plug, [](iAEPlug& p, int step) { p.setParam(0, 0.3f + 0.2f * std::sin(0.05f * step)); });
}
BENCHMARK(BM_PlugTapeSatMoving);

void BM_PlugTapeSatMono(benchmark::State& state)
{
    auto plug = usualTape();
    runPlug(state, *plug, [](iAEPlug&, int) {}, true);
}
BENCHMARK(BM_PlugTapeSatMono);

}  // namespace
