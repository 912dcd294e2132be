// The reference for the plug benchmarks (BM_Plug...): a plain gain loop over the same 64
// stereo frames, in place, as the cheapest plug would run it.
#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_PlugReferenceGain64(benchmark::State& state)
{
    alignas(16) float left[64], right[64];
    for (int i = 0; i < 64; ++i) {
        left[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;
        right[i] = -left[i];
    }
    float gain = 0.999f;
    for (auto _ : state) {
        // The buffers escape, so the loop cannot be folded away.
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
        benchmark::DoNotOptimize(gain);
        for (int i = 0; i < 64; ++i) {
            left[i] *= gain;
            right[i] *= gain;
        }
        benchmark::ClobberMemory();
        gain = 2.0f - gain;  // keeps the samples bounded
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlugReferenceGain64);

}  // namespace
