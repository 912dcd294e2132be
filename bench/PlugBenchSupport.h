#pragma once
// What the plug benchmarks share: a running stereo signal cut into 64-frame windows, and the
// loop that copies a fresh window in and processes it once per iteration (compare
// BM_PlugReferenceGain64).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "AEPlug.h"

namespace plugbench {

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

// Runs the plug over the windows in turn; `move` is called before each batch. With mono the
// plug gets the left buffer twice, as a mono chain hands it.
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

}  // namespace plugbench
