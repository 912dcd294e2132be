// The filter plugs on one 64-frame stereo batch per iteration at their usual settings, beside
// BM_PlugReferenceGain64. The one-pole plugs are mono-only: a stereo chain runs two of them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "AEPlug.h"

namespace {

struct Usual {
    const char* keyword;
    float freq, q, db;
};

constexpr Usual kUsual[] = {
    {"lp6", 1000.0f, 0.0f, 0.0f},      {"hp6", 200.0f, 0.0f, 0.0f},      {"lp12", 2000.0f, 0.707f, 0.0f},
    {"bp12", 1000.0f, 2.0f, 0.0f},     {"hp12", 200.0f, 0.707f, 0.0f},   {"notch12", 1000.0f, 4.0f, 0.0f},
    {"bpPeak", 1000.0f, 1.0f, 6.0f},   {"lpShelf", 200.0f, 0.707f, 6.0f}, {"hpShelf", 5000.0f, 0.707f, -6.0f},
};

std::shared_ptr<iAEPlug> usualPlug(const Usual& u)
{
    auto plug = createAEPlug(u.keyword, nullptr);
    plug->setParam(0, u.freq);
    if (plug->getNumParams() > 1) {
        plug->setParam(1, u.q);
        plug->setParam(2, u.db);
    }
    plug->prepare(44100.0f, 64, true);
    return plug;
}

// The same input every batch (a copy of 512 bytes), so that resonant settings cannot grow the
// signal from batch to batch.
struct Source {
    alignas(16) float left[64];
    alignas(16) float right[64];
    Source()
    {
        for (int i = 0; i < 64; ++i) {
            left[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;
            right[i] = -left[i];
        }
    }
};
const Source kSource;

void fill(float* left, float* right)
{
    std::memcpy(left, kSource.left, sizeof(kSource.left));
    std::memcpy(right, kSource.right, sizeof(kSource.right));
}

// kind: index into kUsual. Moving: the frequency changes every batch, so the coefficients ramp
// all the time (the one-pole glides toward a new target).
void runPlug(benchmark::State& state, int kind, bool moving)
{
    const Usual& u = kUsual[kind];
    auto plug = usualPlug(u);
    std::shared_ptr<iAEPlug> twin;
    if (!plug->isStereo())
        twin = usualPlug(u);
    alignas(16) float left[64], right[64];
    fill(left, right);
    int step = 0;
    for (auto _ : state) {
        if (moving) {
            const float freq = u.freq * (1.0f + 0.5f * std::sin(0.05f * static_cast<float>(step++)));
            plug->setParam(0, freq);
            if (twin)
                twin->setParam(0, freq);
        }
        bool silent = false;
        if (twin) {
            plug->process(64, false, &silent, left, left);
            twin->process(64, false, &silent, right, right);
        } else {
            plug->process(64, false, &silent, left, right);
        }
        benchmark::ClobberMemory();
        fill(left, right);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlugFilterLp6(benchmark::State& s) { runPlug(s, 0, false); }
void BM_PlugFilterHp6(benchmark::State& s) { runPlug(s, 1, false); }
void BM_PlugFilterLp12(benchmark::State& s) { runPlug(s, 2, false); }
void BM_PlugFilterBp12(benchmark::State& s) { runPlug(s, 3, false); }
void BM_PlugFilterHp12(benchmark::State& s) { runPlug(s, 4, false); }
void BM_PlugFilterNotch12(benchmark::State& s) { runPlug(s, 5, false); }
void BM_PlugFilterBpPeak(benchmark::State& s) { runPlug(s, 6, false); }
void BM_PlugFilterLpShelf(benchmark::State& s) { runPlug(s, 7, false); }
void BM_PlugFilterHpShelf(benchmark::State& s) { runPlug(s, 8, false); }
void BM_PlugFilterLp6Moving(benchmark::State& s) { runPlug(s, 0, true); }
void BM_PlugFilterLp12Moving(benchmark::State& s) { runPlug(s, 2, true); }
void BM_PlugFilterBpPeakMoving(benchmark::State& s) { runPlug(s, 6, true); }
BENCHMARK(BM_PlugFilterLp6);
BENCHMARK(BM_PlugFilterHp6);
BENCHMARK(BM_PlugFilterLp12);
BENCHMARK(BM_PlugFilterBp12);
BENCHMARK(BM_PlugFilterHp12);
BENCHMARK(BM_PlugFilterNotch12);
BENCHMARK(BM_PlugFilterBpPeak);
BENCHMARK(BM_PlugFilterLpShelf);
BENCHMARK(BM_PlugFilterHpShelf);
BENCHMARK(BM_PlugFilterLp6Moving);
BENCHMARK(BM_PlugFilterLp12Moving);
BENCHMARK(BM_PlugFilterBpPeakMoving);

// The crossfade: a peaking filter moving in and out of its transparent 0 dB setting, so that
// most batches fade (the fade spans 6 batches at 44100).
void BM_PlugFilterBpPeakFading(benchmark::State& state)
{
    auto plug = usualPlug(kUsual[6]);
    alignas(16) float left[64], right[64];
    fill(left, right);
    int step = 0;
    for (auto _ : state) {
        if (step % 6 == 0)
            plug->setParam(2, (step / 6) % 2 ? 0.0f : 6.0f);
        ++step;
        bool silent = false;
        plug->process(64, false, &silent, left, right);
        benchmark::ClobberMemory();
        fill(left, right);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlugFilterBpPeakFading);

}  // namespace
