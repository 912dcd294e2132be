// Text on a 1400 x 800 window surface: 1000 anchored texts of 20 characters a frame with the
// built-in font (arg 0) or the bold test atlas font (arg 1), reported as texts per second
// beside a memcpy of the whole surface timed in the same run; and the wrapped layout of a
// 2 KB text. Texts of up to 512 characters lay out into a fixed buffer: no allocation in the
// timed loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DrawImage.h"
#include "DrawText.h"

namespace {

constexpr int kW = 1400, kH = 800, kTexts = 1000;

sdFont* benchFont(int which)
{
    static sdFont* fonts[2] = {nullptr, nullptr};
    if (!fonts[which]) {
        if (which == 0) {
            sdFontCreateBuiltIn(fonts[0]);
        } else {
            std::ifstream in(std::string(PELMOR_SOURCE_DIR) + "/tests/draw/fonts/bold9.png", std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
            loadFontFromMemory(fonts[1], bytes.size(), bytes.data(), sdKeepSpacing, 1.0f);
        }
    }
    return fonts[which];
}

void BM_DrawText(benchmark::State& state)
{
    const sdFont* font = benchFont(int(state.range(0)));
    sdBitmap target;
    if (!font || !font->usable() || !target.create(kW, kH, 0)) {
        state.SkipWithError("no font or surface");
        return;
    }
    std::vector<std::string> texts;
    for (int i = 0; i < kTexts; ++i) {
        std::string t = "Kick " + std::to_string(i) + " snare hat tom";
        t.resize(20, '.');
        texts.push_back(t);
    }
    std::vector<uint32_t> copy(size_t(kW) * kH);
    double memcpySeconds = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTexts; ++i)
            sdDrawTextAt(target, texts[size_t(i)].c_str(), font, (i * 37) % kW, 10 + (i * 13) % kH, 0xE0E0E0,
                         i % 3, 1, sdBlendColorMask, 255);
        state.PauseTiming();
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), target.getPixels(), copy.size() * sizeof(uint32_t));
        benchmark::DoNotOptimize(copy.data());
        memcpySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++frames;
        state.ResumeTiming();
    }
    state.counters["texts/s"] = benchmark::Counter(double(frames) * kTexts, benchmark::Counter::kIsRate);
    state.counters["memcpy_ms"] = frames ? memcpySeconds * 1000 / double(frames) : 0.0;
}
BENCHMARK(BM_DrawText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LayoutWrapped2K(benchmark::State& state)
{
    const sdFont* font = benchFont(0);
    std::string text;
    while (text.size() < 2048)
        text += "Groove library entry with a longer description. ";
    text.resize(2048);
    std::vector<sdGlyphPlacement> placements(text.size());
    sdTextLayout layout;
    layout.placements = placements.data();
    for (auto _ : state) {
        font->glyphs->layoutText(text.data(), int32_t(text.size()), 300, 100000, 1, 0, 0, sdTextWrap | sdTextCentre,
                                 layout);
        benchmark::DoNotOptimize(layout.count);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LayoutWrapped2K);

} // namespace
