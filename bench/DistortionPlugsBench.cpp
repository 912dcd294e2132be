// The saturating limiter and the two distortions: ns per 64-frame stereo batch at their usual
// settings (compare BM_PlugReferenceGain64), and with a parameter moving every batch.
// Each iteration copies a fresh 64-frame stereo window in (128 floats) and processes it once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "DistortionPlugs.h"
#include "PlugBenchSupport.h"

namespace {

using plugbench::kFrames;
using plugbench::runPlug;

void still(iAEPlug&, int) {}

// The usual settings: a limiter 6 dB down; a distortion split at 150 Hz and 6 kHz, half
// amount, its distorted band low-passed at 12 kHz.
std::shared_ptr<iAEPlug> usualLimiter()
{
    auto plug = createSaturatingLimiter();
    plug->setParam(0, -6.0f);
    plug->setParam(1, 500.0f);
    return plug;
}

std::shared_ptr<iAEPlug> usualDistortion(std::shared_ptr<iAEPlug> plug, int shape)
{
    const float values[9] = {50.0f, 0.0f, 12000.0f, 6000.0f, 150.0f, 100.0f, 0.0f, 0.0f, static_cast<float>(shape)};
    for (int i = 0; i < 9; ++i)
        plug->setParam(i, values[i]);
    return plug;
}

void BM_PlugSaturatingLimiter(benchmark::State& state)
{
    auto plug = usualLimiter();
    runPlug(state, *plug, still);
}
BENCHMARK(BM_PlugSaturatingLimiter);

void BM_PlugSaturatingLimiterMoving(benchmark::State& state)
{
    auto plug = usualLimiter();
    runPlug(state, *plug, [](iAEPlug& p, int step) { p.setParam(0, -6.0f + 0.01f * static_cast<float>(step % 200)); });
}
BENCHMARK(BM_PlugSaturatingLimiterMoving);

// Argument: the shape (0..3).
void BM_PlugSingleBandDistortion(benchmark::State& state)
{
    auto plug = usualDistortion(createSingleBandDistortion(), static_cast<int>(state.range(0)));
    runPlug(state, *plug, still);
}
BENCHMARK(BM_PlugSingleBandDistortion)->DenseRange(0, 3);

// The amount moves every batch, so every batch recomputes the coefficients.
void BM_PlugSingleBandDistortionMoving(benchmark::State& state)
{
    auto plug = usualDistortion(createSingleBandDistortion(), static_cast<int>(state.range(0)));
    runPlug(state, *plug, [](iAEPlug& p, int step) { p.setParam(0, 30.0f + 0.1f * static_cast<float>(step % 200)); });
}
BENCHMARK(BM_PlugSingleBandDistortionMoving)->Arg(1)->Arg(3);

void BM_PlugMagicDistortion(benchmark::State& state)
{
    auto plug = usualDistortion(createMagicDistortion(), static_cast<int>(state.range(0)));
    runPlug(state, *plug, still);
}
BENCHMARK(BM_PlugMagicDistortion)->DenseRange(0, 3);

// The amount moves every batch: the stages are reconfigured and their targets glide.
void BM_PlugMagicDistortionMoving(benchmark::State& state)
{
    auto plug = usualDistortion(createMagicDistortion(), static_cast<int>(state.range(0)));
    runPlug(state, *plug, [](iAEPlug& p, int step) { p.setParam(0, 30.0f + 0.1f * static_cast<float>(step % 200)); });
}
BENCHMARK(BM_PlugMagicDistortionMoving)->Arg(3);

// A silent batch once the states have decayed: the distortions return at once.
void BM_PlugMagicDistortionSilent(benchmark::State& state)
{
    auto plug = usualDistortion(createMagicDistortion(), 3);
    plug->prepare(44100.0f, kFrames, true);
    alignas(16) float left[kFrames] = {}, right[kFrames] = {};
    for (auto _ : state) {
        bool silent = true;
        plug->process(kFrames, false, &silent, left, right);
        benchmark::DoNotOptimize(silent);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlugMagicDistortionSilent);

}  // namespace
