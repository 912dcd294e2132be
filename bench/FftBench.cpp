// The real FFT at 1024 and 4096 points beside a naive DFT of the same size and a plain copy of
// the same number of floats (the floor any transform pays to touch its data), and one analyser
// frame as the transient blocks run it: 32 batches of 64 stereo frames at 48 kHz, then the
// fingerprint.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "FFTReal.h"
#include "SpectralAnalyser.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Deterministic input: the sum of two sines with peaks of 0.5 and 0.25, so samples stay within
// -0.75 to 0.75. Sample i does not depend on n, so a longer signal begins with the shorter one.
std::vector<float> benchSignal(int n)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = 0.5f * std::sin(0.013f * i) + 0.25f * std::sin(0.71f * i + 1.0f);
    return x;
}

using tTransform = void (ffft::FFTReal<float>::*)(float*, const float*);

// Times one direction of the transform through a member pointer. The object, input and output are
// built before the loop, so set-up is not timed. Backward gets the same sines as if they were a
// spectrum; its result is not checked. The size must be a power of two, as FFTReal requires.
void runTransform(benchmark::State& state, tTransform transform)
{
    const int n = static_cast<int>(state.range(0));
    ffft::FFTReal<float> fft(n);
    const std::vector<float> in = benchSignal(n);
    std::vector<float> out(in.size());
    for (auto _ : state) {
        (fft.*transform)(out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void BM_FftForward(benchmark::State& state) { runTransform(state, &ffft::FFTReal<float>::forward); }
BENCHMARK(BM_FftForward)->Arg(1024)->Arg(4096);

void BM_FftBackward(benchmark::State& state) { runTransform(state, &ffft::FFTReal<float>::backward); }
BENCHMARK(BM_FftBackward)->Arg(1024)->Arg(4096);

// The same output layout by direct sums over a table of one period.
void BM_FftNaiveDft(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0)), half = n / 2;
    std::vector<float> cosTab(static_cast<size_t>(n)), sinTab(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        cosTab[static_cast<size_t>(i)] = static_cast<float>(std::cos(2.0 * kPi * i / n));
        sinTab[static_cast<size_t>(i)] = static_cast<float>(std::sin(2.0 * kPi * i / n));
    }
    const std::vector<float> in = benchSignal(n);
    std::vector<float> out(in.size());
    for (auto _ : state) {
        // Real input gives a mirrored spectrum, so bins 0 to half are enough. At n = 1024 that is
        // 513 * 1024 = 525312 inner steps.
        for (int k = 0; k <= half; ++k) {
            float re = 0.0f, im = 0.0f;
            // phase is k * t modulo n, kept by addition; the mask replaces a modulo only because n
            // is a power of two. With n = 1024 and k = 3, t = 342 gives 1026 & 1023 = 2.
            for (int t = 0, phase = 0; t < n; ++t, phase = (phase + k) & (n - 1)) {
                re += in[static_cast<size_t>(t)] * cosTab[static_cast<size_t>(phase)];
                im += in[static_cast<size_t>(t)] * sinTab[static_cast<size_t>(phase)];
            }
            out[static_cast<size_t>(k)] = re;
            // Bins 0 and half have no imaginary part. For n = 1024 the real parts fill 0 to 512
            // and the imaginary parts 513 to 1023; storing one for k = half would write past the
            // end.
            if (k > 0 && k < half)
                out[static_cast<size_t>(half + k)] = im;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FftNaiveDft)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_FftReferenceCopy(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> in = benchSignal(n);
    std::vector<float> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FftReferenceCopy)->Arg(1024)->Arg(4096);

void BM_FftAnalyserFrame48k(benchmark::State& state)
{
    cSpectralAnalyser analyser;
    analyser.prepare(48000.0f, 2);
    // The right channel is read from index 1, so it needs one more sample: the last batch ends at
    // 1 + 31 * 64 + 64 = 2049. The shift makes the channels differ.
    const std::vector<float> left = benchSignal(2048), right = benchSignal(2049);
    cSpectralFingerprint print;
    for (auto _ : state) {
        analyser.beginFrame(1);
        for (int batch = 0; batch < 32; ++batch)
            analyser.feedSamples(left.data() + batch * 64, right.data() + 1 + batch * 64, 64);
        analyser.computeFingerprint(print);
        benchmark::DoNotOptimize(&print);
    }
}
BENCHMARK(BM_FftAnalyserFrame48k);

}  // namespace
