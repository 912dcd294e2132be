// Compressed sample decoding against the plainest alternative: converting the
// same number of 16-bit PCM stereo frames to float. Every BM_QespDecode… case
// reports "xPcm", its speed as a multiple of the PCM conversion's speed
// measured in the same process (1.0 = as fast, 0.5 = half as fast).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "QespDecoder.h"
#include "QespEncoder.h"
#include "QespFile.h"
#include "QespKernels.h"

namespace {

// Interleaved 16-bit stereo to two float arrays.
__attribute__((noinline)) void pcm16ToFloat(const int16_t* in, int32_t frames, float* left, float* right) {
    const float scale = 1.0f / 32768.0f;
    for (int32_t i = 0; i < frames; ++i) {
        left[i] = float(in[2 * i]) * scale;
        right[i] = float(in[2 * i + 1]) * scale;
    }
}

std::vector<int16_t> pcmSource(int32_t frames) {
    std::mt19937 rng(5u);
    std::vector<int16_t> pcm(size_t(frames) * 2);
    for (auto& s : pcm)
        s = int16_t(rng());
    return pcm;
}

// CPU time of this thread, as the benchmark's rates are computed from CPU time.
double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Seconds per frame of the PCM conversion, measured once per process: the
// median of several timed runs, as the benchmarks report medians.
double pcmSecondsPerFrame() {
    static const double perFrame = [] {
        const int32_t frames = kQespFramesPerCluster;
        const auto pcm = pcmSource(frames);
        std::vector<float> l(static_cast<size_t>(frames)), r(static_cast<size_t>(frames));
        std::vector<double> runs;
        for (int32_t run = 0; run < 21; ++run) {
            const int32_t reps = 2000;
            const double t0 = threadCpuSeconds();
            for (int32_t i = 0; i < reps; ++i) {
                pcm16ToFloat(pcm.data(), frames, l.data(), r.data());
                benchmark::ClobberMemory();
            }
            const double t1 = threadCpuSeconds();
            runs.push_back((t1 - t0) / (double(reps) * frames));
        }
        std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
        return runs[runs.size() / 2];
    }();
    return perFrame;
}

void reportFrames(benchmark::State& state, int64_t framesPerIteration) {
    const double frames = double(framesPerIteration) * double(state.iterations());
    state.SetItemsProcessed(int64_t(frames));
    state.counters["xPcm"] = benchmark::Counter(frames * pcmSecondsPerFrame(), benchmark::Counter::kIsRate);
}

// A cluster of 32 blocks with random header and code bytes.
std::vector<uint8_t> randomCluster(int32_t kindA, int32_t kindB) {
    std::mt19937 rng(uint32_t(11 + kindA * 10 + kindB));
    std::vector<uint8_t> bytes(size_t(kQespBlocksPerCluster * qespBlockBytes(kindA, kindB)) + 1);
    for (auto& b : bytes)
        b = uint8_t(rng());
    return bytes;
}

}  // namespace

static void BM_QespPcm16ToFloatCluster(benchmark::State& state) {
    const int32_t frames = kQespFramesPerCluster;
    const auto pcm = pcmSource(frames);
    std::vector<float> l(static_cast<size_t>(frames)), r(static_cast<size_t>(frames));
    for (auto _ : state) {
        pcm16ToFloat(pcm.data(), frames, l.data(), r.data());
        benchmark::ClobberMemory();
    }
    reportFrames(state, frames);
}
BENCHMARK(BM_QespPcm16ToFloatCluster);

// One whole cluster (32 blocks) through the cluster decoder the sample source calls.
static void BM_QespDecodeCluster(benchmark::State& state) {
    const int32_t kindA = int32_t(state.range(0)), kindB = int32_t(state.range(1));
    initQespTables();
    const auto bytes = randomCluster(kindA, kindB);
    std::vector<float> l(kQespFramesPerCluster), r(kQespFramesPerCluster);
    for (auto _ : state) {
        decodeQespClusterBlocks(bytes.data(), int64_t(bytes.size()), kindA, kindB, 0, kQespBlocksPerCluster,
                                l.data(), r.data());
        benchmark::ClobberMemory();
    }
    reportFrames(state, kQespFramesPerCluster);
}
BENCHMARK(BM_QespDecodeCluster)
    ->ArgNames({"kindA", "kindB"})
    ->Args({0, 0})
    ->Args({3, 3})
    ->Args({6, 6})
    ->Args({9, 9})
    ->Args({1, 0})
    ->Args({2, 2})
    ->Args({4, 7})
    ->Args({2, 8});

// The same cluster through the four-block kernels alone (the baseline where
// the processor has AVX2 and the cluster decoder takes eight blocks at a time).
template <int32_t kKindA, int32_t kKindB>
static void BM_QespDecodeClusterQuads(benchmark::State& state) {
    initQespTables();
    const auto bytes = randomCluster(kKindA, kKindB);
    const int32_t blockBytes = qespBlockBytes(kKindA, kKindB);
    std::vector<float> l(kQespFramesPerCluster), r(kQespFramesPerCluster);
    for (auto _ : state) {
        for (int32_t b = 0; b < kQespBlocksPerCluster; b += 4)
            QespKernels::decodeQuadKernel<QespKernels::cNativeLanes, kKindA, kKindB>(
                bytes.data() + b * blockBytes, blockBytes, kQespStepTable, kQespOffsetTable, kQespKindFactor,
                l.data() + b * kQespFramesPerBlock, r.data() + b * kQespFramesPerBlock);
        benchmark::ClobberMemory();
    }
    reportFrames(state, kQespFramesPerCluster);
}
BENCHMARK_TEMPLATE(BM_QespDecodeClusterQuads, 6, 6);
BENCHMARK_TEMPLATE(BM_QespDecodeClusterQuads, 9, 9);

// The same cluster one decodeQespBlock call per block, headers read by the caller.
static void BM_QespDecodeBlockByBlock(benchmark::State& state) {
    const int32_t kindA = int32_t(state.range(0)), kindB = int32_t(state.range(1));
    initQespTables();
    const auto bytes = randomCluster(kindA, kindB);
    std::vector<float> l(kQespFramesPerCluster), r(kQespFramesPerCluster);
    for (auto _ : state) {
        const uint8_t* p = bytes.data();
        for (int32_t b = 0; b < kQespBlocksPerCluster; ++b) {
            float sA = 0, oA = 0, sB = 0, oB = 0;
            if (kindA) {
                sA = qespStep(kindA, p[0]);
                oA = qespOffset(p[1]);
                p += 2;
            }
            if (kindB) {
                sB = qespStep(kindB, p[0]);
                oB = qespOffset(p[1]);
                p += 2;
            }
            p = decodeQespBlock(p, kQespFramesPerBlock, kindA, kindB, sA, sB, oA, oB, 0, 0,
                                l.data() + b * kQespFramesPerBlock, r.data() + b * kQespFramesPerBlock);
        }
        benchmark::ClobberMemory();
    }
    reportFrames(state, kQespFramesPerCluster);
}
BENCHMARK(BM_QespDecodeBlockByBlock)
    ->ArgNames({"kindA", "kindB"})
    ->Args({0, 0})
    ->Args({3, 3})
    ->Args({6, 6})
    ->Args({9, 9});

// A whole encoded drum hit (mixed kinds from the encoder), every cluster decoded.
static void BM_QespDecodeMixedFile(benchmark::State& state) {
    static const std::vector<uint8_t> file = [] {
        const int32_t frames = 48000;
        std::vector<float> l(static_cast<size_t>(frames)), r(static_cast<size_t>(frames));
        std::mt19937 rng(3u);
        std::normal_distribution<double> noise(0.0, 1.0);
        for (int32_t i = 0; i < frames; ++i) {
            const double t = i / 48000.0;
            const double tone = 0.6 * std::exp(-t / 0.25) * std::sin(2 * M_PI * 90.0 * t);
            l[size_t(i)] = float(tone + 0.12 * std::exp(-t / 0.02) * noise(rng));
            r[size_t(i)] = float(tone + 0.12 * std::exp(-t / 0.02) * noise(rng));
        }
        return encodeQespFile(l.data(), r.data(), frames, 2, 48000.0f);
    }();
    const cQespFileView view(file.data(), file.size());
    const int32_t frames = view.header().frames;
    std::vector<float> l(size_t(view.header().clusterCount) * kQespFramesPerCluster),
        r(size_t(view.header().clusterCount) * kQespFramesPerCluster);
    for (auto _ : state) {
        for (int32_t c = 0; c < view.header().clusterCount; ++c) {
            const sQespClusterEntry& e = view.clusters()[size_t(c)];
            decodeQespClusterBlocks(view.clusterData(c), view.clusterBytes(c), e.kindA, e.kindB, 0,
                                    kQespBlocksPerCluster, l.data() + c * kQespFramesPerCluster,
                                    r.data() + c * kQespFramesPerCluster);
        }
        benchmark::ClobberMemory();
    }
    reportFrames(state, frames);
    std::vector<int32_t> kinds(100);
    for (const auto& e : view.clusters())
        ++kinds[size_t(e.kindA * 10 + e.kindB)];
    state.counters["clusters"] = double(view.header().clusterCount);
}
BENCHMARK(BM_QespDecodeMixedFile);
