// Pixel spans of the drawing library over whole window surfaces: 1400 x 800 and the
// double-resolution 2800 x 1600. Args: span (0-11 blit, 12-23 the same scaled, 24-28 fills,
// 29 bilinear), surface (0 small, 1 double), lanes (0 scalar, 1 vector). Each reports Mpx per second
// beside a plain memcpy of the same pixels timed in the same run, and fails when the scalar
// and vector lanes disagree on the first frame. Buffers are made before the timed loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DrawImage.h"
#include "DrawSpans.h"

namespace {

constexpr int kBlits = sdBlitSpanCount;
constexpr int kScaledBase = kBlits;
constexpr int kFillBase = 2 * kBlits;
constexpr int kBilinear = kFillBase + sdFillSpanCount;

struct Surface {
    int w, h;
};
constexpr Surface kSurfaces[] = {{1400, 800}, {2800, 1600}};

std::vector<uint32_t> noise(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(n);
    for (auto& p : v)
        p = rng();
    return v;
}

// One frame of span `kind` over the whole surface; the source is 3/4 of the size when scaled.
void frame(int kind, const sdSpanTable& spans, sdImage& target, const std::vector<uint32_t>& src, int w, int h)
{
    if (kind < kBlits) {
        target.blitPixels(0, 0, src.data(), w, 0, 0, w, h, spans.blit[kind]);
    } else if (kind < kFillBase) {
        target.blitPixelsScaled(0, 0, w, h, src.data(), w, 0, 0, w * 3 / 4, h * 3 / 4, spans.scaled[kind - kScaledBase]);
    } else if (kind < kBilinear) {
        target.fillRows(0, 0, w, h, spans.fill[kind - kFillBase]);
    } else {
        target.resamplePixels(0, 0, w, h, src.data(), w, 0, 0, w * 3 / 4, h * 3 / 4, spans.bilinear);
    }
}

sdImage imageOver(std::vector<uint32_t>& pixels, int w, int h)
{
    sdImage img;
    img.width = w;
    img.height = h;
    img.pixels = pixels.data();
    img.clipX1 = w;
    img.clipY1 = h;
    img.alpha = 180;
    img.color = 0x9F3366CC;
    return img;
}

double memcpyMpxPerSecond(std::vector<uint32_t>& dst, const std::vector<uint32_t>& src)
{
    constexpr int kReps = 8;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kReps; ++i) {
        std::memcpy(dst.data(), src.data(), src.size() * 4);
        benchmark::ClobberMemory();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(src.size()) * kReps / s / 1e6;
}

void BM_DrawSpan(benchmark::State& state)
{
    const int kind = int(state.range(0));
    const Surface size = kSurfaces[state.range(1)];
    const sdLanes lanes = state.range(2) ? sdLanes::Vector : sdLanes::Scalar;
    const size_t n = size_t(size.w) * size_t(size.h);
    const std::vector<uint32_t> src = noise(n, 1), start = noise(n, 2);

    // Scalar against vector on the same first frame.
    std::vector<uint32_t> a = start, b = start;
    sdImage ta = imageOver(a, size.w, size.h), tb = imageOver(b, size.w, size.h);
    frame(kind, sdSpans(sdLanes::Scalar), ta, src, size.w, size.h);
    frame(kind, sdSpans(sdLanes::Vector), tb, src, size.w, size.h);
    if (a != b) {
        state.SkipWithError("scalar and vector lanes differ");
        return;
    }

    std::vector<uint32_t> pixels = start;
    sdImage target = imageOver(pixels, size.w, size.h);
    const sdSpanTable& spans = sdSpans(lanes);
    for (auto _ : state) {
        frame(kind, spans, target, src, size.w, size.h);
        benchmark::ClobberMemory();
    }
    state.counters["Mpx"] = benchmark::Counter(double(n) * double(state.iterations()) / 1e6,
                                                 benchmark::Counter::kIsRate);
    state.counters["memcpy_Mpx/s"] = memcpyMpxPerSecond(a, src);
    state.SetLabel(std::string(lanes == sdLanes::Vector ? "vector" : "scalar") +
                   (sdHasVectorLanes() ? "" : " (no vector lanes here)"));
}
BENCHMARK(BM_DrawSpan)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kBilinear, 1), {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

sdBitmap& noiseBitmap(sdBitmap& b, int w, int h)
{
    b.create(w, h, sdImageHasAlpha);
    const std::vector<uint32_t> v = noise(size_t(w) * size_t(h), 3);
    std::memcpy(b.getPixels(), v.data(), v.size() * 4);
    return b;
}

// Times `op` on a fresh copy of a w x h noise image each iteration (the copy is not timed).
template <class Op>
void onCopies(benchmark::State& state, int w, int h, Op op)
{
    sdBitmap original;
    noiseBitmap(original, w, h);
    sdBitmap work;
    for (auto _ : state) {
        state.PauseTiming();
        work.copyFrom(original);
        state.ResumeTiming();
        op(work);
        benchmark::DoNotOptimize(work.getPixels());
    }
}

// A 2048 x 2048 image to 300 x 300; arg 0: 1 with quality (halvings, then one bilinear pass).
void BM_DrawResize(benchmark::State& state)
{
    const bool quality = state.range(0) != 0;
    onCopies(state, 2048, 2048, [quality](sdBitmap& b) { b.resize(300, 300, quality); });
}
BENCHMARK(BM_DrawResize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DrawAdjustColor(benchmark::State& state)
{
    sdBitmap b;
    noiseBitmap(b, 1400, 800);
    for (auto _ : state) {
        b.adjustColor(0.3f, 1.1f, 0.02f, 1.0f, 0.9f, 1.2f, 0, 0.01f, 0);
        benchmark::ClobberMemory();
    }
    state.counters["Mpx"] = benchmark::Counter(1400.0 * 800 * double(state.iterations()) / 1e6,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawAdjustColor)->Unit(benchmark::kMillisecond);

void BM_DrawHalveResolution(benchmark::State& state)
{
    onCopies(state, 2800, 1600, [](sdBitmap& b) { b.halveResolution(); });
    state.counters["source_Mpx"] = benchmark::Counter(2800.0 * 1600 * double(state.iterations()) / 1e6,
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawHalveResolution)->Unit(benchmark::kMillisecond);

} // namespace
