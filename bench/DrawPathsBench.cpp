// Anti-aliased shapes on the 1400 x 800 window surface: 1000 knobs (radius 10 to 100), 1000
// ring segments, 500 thick polylines of 500 points each. Each reports the frames' rate beside
// a memcpy of the target's pixels timed in the same run, and counts the heap allocations made
// by the timed frames (after one warm-up frame), which must be 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "BenchAllocationCounter.h"
#include "DrawImage.h"

namespace {
using benchalloc::gAllocations;
using benchalloc::gCountAllocations;

void* countedAlloc(std::size_t size)
{
    if (gCountAllocations.load(std::memory_order_relaxed))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace

// The bench program's allocations go through here so that a frame's count can be read.
void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kW = 1400, kH = 800;

double memcpyMpxPerSecond(const sdBitmap& b)
{
    const size_t n = size_t(b.getWidth()) * size_t(b.getHeight());
    std::vector<uint32_t> dst(n);
    constexpr int kReps = 8;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kReps; ++i) {
        std::memcpy(dst.data(), b.getPixels(), n * 4);
        benchmark::ClobberMemory();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(n) * kReps / s / 1e6;
}

// Runs frame() once to warm up (its allocations show the counter is live), then times it
// with the counter on.
template <class Frame>
void timeFrames(benchmark::State& state, sdBitmap& b, Frame frame)
{
    gAllocations = 0;
    gCountAllocations = true;
    frame();
    gCountAllocations = false;
    state.counters["warmup_allocs"] = double(gAllocations.load());
    gAllocations = 0;
    gCountAllocations = true;
    for (auto _ : state) {
        frame();
        benchmark::ClobberMemory();
    }
    gCountAllocations = false;
    const long allocations = gAllocations.load();
    state.counters["allocs_per_frame"] = double(allocations) / double(state.iterations());
    state.counters["memcpy_Mpx/s"] = memcpyMpxPerSecond(b);
    state.counters["frame_Mpx/s"] = benchmark::Counter(double(kW) * kH * double(state.iterations()) / 1e6,
                                                       benchmark::Counter::kIsRate);
    if (allocations != 0)
        state.SkipWithError("a frame allocated after warm-up");
}

struct Shape {
    float x, y, r, angle;
};
std::vector<Shape> shapes(int count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> x(0, kW), y(0, kH), r(10, 100), a(0, 360);
    std::vector<Shape> v(size_t(count), Shape{});
    for (Shape& s : v)
        s = {x(rng), y(rng), r(rng), a(rng)};
    return v;
}

// 1000 shapes at random places, radii and angles, drawn by draw(bitmap, shape).
template <class Draw>
void timeShapes(benchmark::State& state, uint32_t seed, Draw draw)
{
    sdBitmap b;
    b.create(kW, kH, sdImageHasAlpha);
    const std::vector<Shape> all = shapes(1000, seed);
    timeFrames(state, b, [&] {
        for (const Shape& s : all)
            draw(b, s);
    });
}

void BM_DrawKnobs(benchmark::State& state)
{
    timeShapes(state, 1, [](sdBitmap& b, const Shape& k) {
        b.drawKnob(k.x, k.y, k.r, k.angle, 0xD0D0D0, 0, 220, k.r * 0.2f, 0.6f, 1.0f, 1.0f);
    });
}
BENCHMARK(BM_DrawKnobs)->Unit(benchmark::kMillisecond);

void BM_DrawRings(benchmark::State& state)
{
    timeShapes(state, 2, [](sdBitmap& b, const Shape& s) {
        b.drawRingSegment(s.x, s.y, s.r, s.angle, s.angle + 240.0f, 0x40A0E0, 0, 200, s.r * 0.15f, 1.0f);
    });
}
BENCHMARK(BM_DrawRings)->Unit(benchmark::kMillisecond);

// Value-curve-like polylines: 500 points across 500 columns, 1.6 wide.
void BM_DrawPolylines(benchmark::State& state)
{
    sdBitmap b;
    b.create(kW, kH, sdImageHasAlpha);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> jitter(-20, 20), x0(0, kW - 500), y0(40, kH - 40);
    struct Line {
        float x, y;
        std::vector<float> dy;
    };
    std::vector<Line> lines(500);
    for (Line& l : lines) {
        l.x = x0(rng);
        l.y = y0(rng);
        l.dy.resize(500);
        for (float& d : l.dy)
            d = jitter(rng);
    }
    timeFrames(state, b, [&] {
        for (const Line& l : lines) {
            b.beginThickPathAt(l.x, l.y + l.dy[0], 1.6f);
            for (int i = 1; i < 500; ++i)
                b.thickLineTo(l.x + float(i), l.y + l.dy[size_t(i)]);
            b.fillThickPath(0xFFE080, 0, 255);
        }
    });
}
BENCHMARK(BM_DrawPolylines)->Unit(benchmark::kMillisecond);

} // namespace
