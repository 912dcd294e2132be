// Work that scripts can make unbounded, against a reference timed in the same run:
// - a million clip pushes a script never pops (the stack keeps the newest 4096) beside a
//   million push/pop pairs (BM_ClipPushes/0 against /1);
// - one thick path of 7000 tall segments, more cells than a path may have, beside one of
//   700 segments that fits (BM_TallThickPath/7000 against /700).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "DrawImage.h"
#include "DrawSpec.h"
#include "paint/PaintFixture.h"

namespace {

void BM_ClipPushes(benchmark::State& state)
{
    const bool pairs = state.range(0) == 1;
    constexpr int kPushes = 1000000;
    std::vector<float> spec;
    spec.reserve(size_t(kPushes) * 10);
    for (int k = 0; k < kPushes; ++k) {
        spec.insert(spec.end(), {1007, 0, 0, 10, 10, 0, 0, 0, 0});
        if (pairs)
            spec.push_back(1008);
    }
    painttest::cFakeResources res;
    sdBitmap surface;
    painttest::makeSurface(surface, 64, 64, 1.0f);
    for (auto _ : state) {
        cDrawSpecInterpreter interp;
        interp.draw(int32_t(spec.size()), spec.data(), surface, res);
        surface.setClip({0, 0, 64, 64});
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ClipPushes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TallThickPath(benchmark::State& state)
{
    const int segments = int(state.range(0));
    sdBitmap b;
    b.create(400, 600, sdImageHasAlpha);
    for (auto _ : state) {
        b.beginThickPathAt(0, 5, 2);
        for (int i = 1; i <= segments; ++i)
            b.thickLineTo(float(i) * 0.05f, (i & 1) ? 595.0f : 5.0f);
        b.fillThickPath(0xFFFFFF, 0, 255);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TallThickPath)->Arg(700)->Arg(7000)->Unit(benchmark::kMillisecond);

} // namespace
