// The soft-knee compressor: one 64-frame stereo batch per iteration at its usual settings,
// steady, and with the threshold moving every batch so the gains always smooth. Compare
// with BM_PlugReferenceGain64.
#include <benchmark/benchmark.h>

#include <memory>
#include <utility>
#include <vector>

#include "AEPlug.h"

namespace {

struct sCompBench {
    std::shared_ptr<iAEPlug> plug;
    alignas(16) float left[64];
    alignas(16) float right[64];

    sCompBench() : plug(createAEPlug("modernSoftComp", nullptr))
    {
        const std::vector<std::pair<int, float>> usual = {{0, -18.0f}, {1, 4.0f}, {2, 5.0f},
                                                          {3, 50.0f},  {4, 0.0f}, {5, 1.0f}};
        for (auto& p : usual)
            plug->setParam(p.first, p.second);
        plug->prepare(44100.0f, 64, true);
    }
    // Refilling keeps the input loud enough to compress; it costs the same in every run.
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

void BM_PlugCompressor(benchmark::State& state)
{
    sCompBench b;
    for (auto _ : state) {
        b.refill();
        b.batch();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlugCompressor);

void BM_PlugCompressorSmoothing(benchmark::State& state)
{
    sCompBench b;
    bool flip = false;
    for (auto _ : state) {
        b.plug->setParam(0, flip ? -18.0f : -24.0f);
        flip = !flip;
        b.refill();
        b.batch();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlugCompressorSmoothing);

}  // namespace
