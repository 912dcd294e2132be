// The tape saturator: ns per 64-frame stereo batch at its usual settings (compare
// BM_PlugReferenceGain64), with the drive moving every batch, and on one shared mono buffer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "PlugBenchSupport.h"
#include "TapeSatPlug.h"

namespace {

using plugbench::runPlug;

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
