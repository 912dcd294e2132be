// Per-batch cost of the small DSP records on their hot paths. Every benchmark
// processes one 64-frame batch per iteration; BM_DspReferenceGain64 (one
// multiply per frame) is the reference the others are read against.
#include <benchmark/benchmark.h>

#include <cmath>

#include "SegmentEnvelope.h"
#include "DelayLine.h"
#include "DspRecords.h"
#include "DspCoefficients.h"
#include "NoiseModulator.h"

namespace {

constexpr int kBatch = 64;

struct sBatch {
    alignas(16) float in[kBatch];
    alignas(16) float out[kBatch];
    sBatch() {
        uint32_t s = 12345;
        for (int i = 0; i < kBatch; ++i) {
            s = s * 1664525u + 1013904223u;
            in[i] = float(int32_t(s)) * (1.0f / 2147483648.0f);
            out[i] = 0.0f;
        }
    }
};

// Makes the buffers visible to the outside world, so the loops that fill them
// are really run.
void escape(sBatch& b) {
    benchmark::DoNotOptimize(b.in);
    benchmark::DoNotOptimize(b.out);
    benchmark::ClobberMemory();
}

}  // namespace

static void BM_DspReferenceGain64(benchmark::State& state) {
    sBatch b;
    float g = 0.7f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(g);
        for (int i = 0; i < kBatch; ++i)
            b.out[i] = b.in[i] * g;
        escape(b);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DspReferenceGain64);

// Integer delay: read the oldest, write, advance (the wrapper's latency line
// and most effect blocks).
static void BM_DspDelayLineReadWrite64(benchmark::State& state) {
    sBatch b;
    cFixedDelayLineBase<float> d;
    d.setCapacity(48000);
    d.setLength(4410);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            b.out[i] = *d.position;
            *d.position = b.in[i];
            if (++d.position > d.end)
                d.position = d.buffer;
        }
        escape(b);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DspDelayLineReadWrite64);

// Fractional delay: allpass-interpolated read, write, advance.
static void BM_DspFractionalDelay64(benchmark::State& state) {
    sBatch b;
    cFixedDelayLine d;
    d.setCapacity(48000);
    d.setDelay(4410.37f, true, 0);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            b.out[i] = d.readInterpolated();
            d.write(b.in[i]);
            d.advance();
        }
        escape(b);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DspFractionalDelay64);

// Power-of-two ring with a modulated read tap (chorus style).
static void BM_DspFloatRing64(benchmark::State& state) {
    sBatch b;
    cFloatRing r;
    r.init(2048);
    int tap = 100;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            r.write(b.in[i]);
            b.out[i] = r.read(tap + (i & 7));
        }
        benchmark::DoNotOptimize(tap);
        escape(b);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DspFloatRing64);

// Direct form I with a peaking record, per sample.
static void BM_DspBiquad64(benchmark::State& state) {
    sBatch b;
    cBiquadCoefficients c;
    c.calculate(kBiquadPeakingDb, 1000.0f / 48000.0f, 0.8f, 6.0f);
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            const float x = b.in[i];
            float y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
            y = y + 0.0001f - 0.0001f;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            b.out[i] = y;
        }
        escape(b);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DspBiquad64);

// Coefficient work per change: full calculation versus a gain-only update.
static void BM_DspBiquadCalculate(benchmark::State& state) {
    cBiquadCoefficients c;
    float g = 0.0f;
    float f = 0.02f;
    for (auto _ : state) {
        g = g > 12.0f ? -12.0f : g + 0.1f;
        benchmark::DoNotOptimize(f);  // keeps sin and cos from being folded
        c.calculate(kBiquadHighShelf, f, 0.7f, g);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_DspBiquadCalculate);

static void BM_DspBiquadUpdateGain(benchmark::State& state) {
    cBiquadCoefficients c;
    c.calculate(kBiquadHighShelf, 0.02f, 0.7f, 0.0f);
    float g = 0.0f;
    for (auto _ : state) {
        g = g > 12.0f ? -12.0f : g + 0.1f;
        c.updateGain(kBiquadHighShelf, g);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_DspBiquadUpdateGain);

// State-variable filter, two passes per sample.
static void BM_DspSvf64(benchmark::State& state) {
    sBatch b;
    cStateVariableFilter c(0.45f, 0.5f);
    c.setFrequency(0.05f);
    cStateVariableFilter::sState st;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            b.out[i] = cStateVariableFilter::process(st, c, b.in[i]);
        escape(b);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DspSvf64);

// Per-frame coefficient update plus filtering, as a modulated filter does.
static void BM_DspSvfModulated64(benchmark::State& state) {
    sBatch b;
    cStateVariableFilter c;
    cStateVariableFilter::sState st;
    float f = 0.01f;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            f = f > 0.2f ? 0.01f : f + 0.0001f;
            c.setFrequencyAndResonance(f, 0.6f);
            b.out[i] = cStateVariableFilter::process(st, c, b.in[i]);
        }
        escape(b);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DspSvfModulated64);

static void BM_DspLfoSine64(benchmark::State& state) {
    sBatch b;
    cLfo lfo;
    lfo.increment = 0.0013f;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            b.out[i] = lfo.next();
        escape(b);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DspLfoSine64);

namespace {
// An ADSR-like shape with curved segments and a sustain point.
sEnvelopeShape ampShape(float stepScale) {
    sEnvelopeShape s;
    s.count = 5;
    const float levels[5] = {0.0f, 1.0f, 0.6f, 0.5f, 0.0f};
    const float curves[5] = {0.3f, 0.0311228f, 0.7f, 0.2f, 0.5f};
    for (int i = 0; i < 5; ++i) {
        s.levels[i] = levels[i];
        s.curves[i] = curves[i];
        s.rates[i] = 1.0f / 2000.0f;
    }
    s.stepScale = stepScale;
    s.sustainIndex = s.releaseIndex = 7;  // free-running
    return s;
}

template <int kSteps>
void runEnvelope(benchmark::State& state, float stepScale) {
    const sEnvelopeShape s = ampShape(stepScale);
    cSegmentEnvelope e;
    e.start(s);
    float level = 0.0f, phase = 0.0f;
    int32_t index = 0;
    for (auto _ : state) {
        for (int i = 0; i < kSteps; ++i)
            e.advance(s, level, phase, index);
        if (index >= 4)
            e.start(s);
        benchmark::DoNotOptimize(level);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
}  // namespace

// Once per frame (the basic sampler's amplitude envelope).
static void BM_DspEnvelopePerFrame64(benchmark::State& state) { runEnvelope<64>(state, 1.0f); }
BENCHMARK(BM_DspEnvelopePerFrame64);

// Once per two frames (the drum sampler's amplitude envelope).
static void BM_DspEnvelopeEvery2Frames64(benchmark::State& state) { runEnvelope<32>(state, 2.0f); }
BENCHMARK(BM_DspEnvelopeEvery2Frames64);

// One control step per batch.
static void BM_DspNoiseModulatorNext(benchmark::State& state) {
    cNoiseModulator m;
    m.reset(0);
    m.configure(8.0f, 0.3f, 0.5f, 0.4f, true, 689.0625f);
    for (auto _ : state)
        benchmark::DoNotOptimize(m.next());
}
BENCHMARK(BM_DspNoiseModulatorNext);
