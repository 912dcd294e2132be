// The dense demo groove through the demo kit (recorded at the engine's rate), rendered in-process
// through the render tool's engine loop, as audio seconds per CPU second; beside it, in the
// same run, a plain copy of the same output frames as the reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KitRender.h"

namespace {

constexpr float kRate = 48000.0f;
constexpr int kHostBlock = 512;
// The song is rendered in slices of this many frames, so the output buffer stays small.
constexpr int64_t kSliceFrames = 1 << 16;

struct sGroove {
    std::unique_ptr<kitrender::cKitRenderer> renderer;
    std::vector<kitrender::sTimedEvent> events;
    int64_t frames = 0;
    std::vector<std::vector<float>> out;
    std::string error;
};

sGroove& groove() {
    static sGroove g = [] {
        sGroove s;
        try {
            s.renderer = std::make_unique<kitrender::cKitRenderer>(
                std::string(PELMOR_BINARY_DIR) + "/demo-kit/wav", kRate);
            s.events = kitrender::midiFileToFrames(
                std::string(PELMOR_SOURCE_DIR) + "/content/demo/grooves/dense.mid", kRate);
            if (s.events.empty())
                s.error = "the groove has no events";
            else
                s.frames = s.events.back().frame + static_cast<int64_t>(2 * kRate);
        } catch (const std::exception& e) {
            s.error = e.what();
        }
        return s;
    }();
    return g;
}

void reportAudioSeconds(benchmark::State& state, int64_t frames) {
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(
        static_cast<double>(frames) / kRate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The whole groove, slice by slice, each slice's events timed from its first frame.
void BM_SamplerGroove(benchmark::State& state) {
    sGroove& g = groove();
    if (!g.error.empty()) {
        state.SkipWithError(g.error.c_str());
        return;
    }
    std::vector<kitrender::sTimedEvent> slice;
    slice.reserve(g.events.size());
    for (auto _ : state) {
        size_t next = 0;
        for (int64_t start = 0; start < g.frames; start += kSliceFrames) {
            const int64_t n = std::min(kSliceFrames, g.frames - start);
            slice.clear();
            for (; next < g.events.size() && g.events[next].frame < start + n; ++next) {
                slice.push_back(g.events[next]);
                slice.back().frame -= start;
            }
            g.renderer->render(slice, n, kHostBlock, g.out);
            benchmark::DoNotOptimize(g.out[0].data());
        }
    }
    reportAudioSeconds(state, g.frames);
    state.counters["channels"] = static_cast<double>(g.renderer->getChannelCount());
}
BENCHMARK(BM_SamplerGroove)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The reference: the same number of output frames and channels copied slice by slice from
// one buffer into another.
void BM_SamplerGrooveCopyReference(benchmark::State& state) {
    sGroove& g = groove();
    if (!g.error.empty()) {
        state.SkipWithError(g.error.c_str());
        return;
    }
    const size_t channels = static_cast<size_t>(g.renderer->getChannelCount());
    std::vector<std::vector<float>> source(channels, std::vector<float>(kSliceFrames, 0.25f));
    std::vector<std::vector<float>> target(channels, std::vector<float>(kSliceFrames, 0.0f));
    for (auto _ : state) {
        for (int64_t start = 0; start < g.frames; start += kSliceFrames) {
            const size_t n = static_cast<size_t>(std::min(kSliceFrames, g.frames - start));
            for (size_t c = 0; c < channels; ++c)
                std::memcpy(target[c].data(), source[c].data(), n * sizeof(float));
            benchmark::ClobberMemory();
        }
    }
    reportAudioSeconds(state, g.frames);
}
BENCHMARK(BM_SamplerGrooveCopyReference)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
