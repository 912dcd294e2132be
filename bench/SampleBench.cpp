#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "AEQespSample.h"
#include "AERawSample.h"
#include "AESampleManager.h"
#include "AESampleStream.h"
#include "AESampleStreamer.h"
#include "QespEncoder.h"
#include "StringUtils.h"
#include "VqResources.h"

namespace {

constexpr int kFrames = 1 << 20;  // 512 clusters, about 24 s at 44.1 kHz

std::vector<float> benchSignal(int frames, int channel) {
    std::vector<float> v(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        v[static_cast<size_t>(i)] =
            float(0.4 * std::sin(2.0 * M_PI * 220.0 * (i + 31 * channel) / 44100.0) *
                  std::exp(-i / 200000.0));
    return v;
}

std::shared_ptr<cAERawSample> benchRaw(float rate = 44100.0f) {
    auto l = std::make_shared<std::vector<float>>(benchSignal(kFrames, 0));
    auto r = std::make_shared<std::vector<float>>(benchSignal(kFrames, 1));
    return std::make_shared<cAERawSample>(rate, l, r);
}

// A compressed sample file in a folder of its own, registered with a fresh manager.
class BenchQespFile {
public:
    explicit BenchQespFile(int frames = kFrames) {
        char templ[] = "/tmp/pelmor-bench-XXXXXX";
        fFolder = mkdtemp(templ) ? templ : "/tmp";
        const std::vector<uint8_t>& bytes = encoded(frames);
        FILE* f = std::fopen((fFolder + "/bench.qesp").c_str(), "wb");
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        catalog = std::make_shared<cVqExternalResourceCatalog>(utf8ToWideString(fFolder.c_str()));
        manager = createSampleManager();
        manager->onResourceFound("", "bench.qesp", sResourceEntryRef(catalog, 0));
        sample = dynamic_cast<cAEQespSample*>(manager->findSample("bench"));
        clusters = (frames + 2047) / 2048;
    }
    ~BenchQespFile() {
        manager->stop();
        manager.reset();
        std::remove((fFolder + "/bench.qesp").c_str());
        std::remove(fFolder.c_str());
    }
    // Opens and loads everything without the worker.
    void loadNow() {
        sample->addUsers(1);
        sSampleLoadJob job;
        job.priority = 1;
        job.sample = sample;
        job.clusterCount = kSampleLoadToEnd;
        sample->serviceLoadRequest(job, 0);
    }

    std::shared_ptr<iVqResourceCatalog> catalog;
    std::shared_ptr<scAESampleManager> manager;
    cAEQespSample* sample = nullptr;
    int clusters = 0;

private:
    // Encoding is slow: once per length and process.
    static const std::vector<uint8_t>& encoded(int frames) {
        static std::map<int, std::vector<uint8_t>> cache;
        auto it = cache.find(frames);
        if (it != cache.end())
            return it->second;
        const std::vector<float> l = benchSignal(frames, 0), r = benchSignal(frames, 1);
        return cache[frames] = encodeQespFile(l.data(), r.data(), frames, 2, 44100.0f);
    }

    std::string fFolder;
};

const float kUnitPitch[8] = {1, 1, 1, 1, 1, 1, 1, 1};

void runStream(benchmark::State& state, iAESampleDataSupplier* source, double ratio) {
    cAESampleStream stream;
    stream.prepare(44100.0);
    alignas(16) float left[64], right[64];
    int64_t frames = 0;
    for (auto _ : state) {
        if (stream.isFinished() || stream.getReadPosition() > kFrames - 64 * 20)
            stream.start(source, ratio, 0);
        stream.readStereo(ratio, kUnitPitch, left, right);
        benchmark::DoNotOptimize(left[7]);
        frames += 64;
    }
    state.SetItemsProcessed(frames);
}

}  // namespace

// Reference: copying one batch of 64 stereo frames out of memory.
static void BM_StreamReferenceCopy(benchmark::State& state) {
    auto raw = benchRaw();
    alignas(16) float left[64], right[64];
    int position = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        raw->ReadStereo(position, 64, left, right);
        benchmark::DoNotOptimize(left[7]);
        position = position + 64 < kFrames ? position + 64 : 0;
        frames += 64;
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_StreamReferenceCopy);

// Catmull-Rom stream of a raw source, one 64-frame batch per iteration; arg = ratio x 100.
static void BM_StreamCatmullRomRaw(benchmark::State& state) {
    auto raw = benchRaw();
    runStream(state, raw.get(), state.range(0) / 100.0);
}
BENCHMARK(BM_StreamCatmullRomRaw)->Arg(50)->Arg(100)->Arg(137)->Arg(150)->Arg(1600);

// The same over a compressed source whose data is loaded (block decoding included).
static void BM_StreamCatmullRomQesp(benchmark::State& state) {
    BenchQespFile file;
    file.loadNow();
    runStream(state, file.sample, state.range(0) / 100.0);
}
BENCHMARK(BM_StreamCatmullRomQesp)->Arg(50)->Arg(100)->Arg(137)->Arg(150)->Arg(1600);

// The underrun path: reading 64 frames of a cluster that is not loaded loads it on the
// reading thread first (file in the page cache).
static void BM_StreamUnderrunRead(benchmark::State& state) {
    BenchQespFile file;
    file.loadNow();
    file.sample->openData();  // open, nothing loaded
    float left[64], right[64];
    int cluster = 0;
    for (auto _ : state) {
        if (cluster >= file.clusters) {
            state.PauseTiming();
            file.sample->openData();
            cluster = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(file.sample->ReadStereo(cluster * 2048, 64, left, right));
        ++cluster;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamUnderrunRead);

// Reading 64 frames of a loaded cluster, for comparison with the underrun path.
static void BM_StreamLoadedRead(benchmark::State& state) {
    BenchQespFile file;
    file.loadNow();
    float left[64], right[64];
    int cluster = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(file.sample->ReadStereo(cluster * 2048, 64, left, right));
        cluster = cluster + 1 < file.clusters ? cluster + 1 : 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamLoadedRead);

// Lagrange stream player: direct (rates equal) and resampling (44.1 kHz source at 48 kHz).
static void runStreamer(benchmark::State& state, double outputRate) {
    auto raw = benchRaw();
    cAESampleStreamer streamer;
    streamer.setOutputRate(outputRate);
    streamer.setLoop(true);
    streamer.setSource(raw.get());
    float left[64], right[64];
    int64_t frames = 0;
    for (auto _ : state) {
        frames += streamer.read(64, left, right);
        benchmark::DoNotOptimize(left[7]);
    }
    state.SetItemsProcessed(frames);
}
static void BM_StreamerDirect(benchmark::State& state) { runStreamer(state, 44100.0); }
BENCHMARK(BM_StreamerDirect);
static void BM_StreamerResampling(benchmark::State& state) { runStreamer(state, 48000.0); }
BENCHMARK(BM_StreamerResampling);

// Cost of queueing one load job from the audio thread (the worker drains the ring).
static void BM_SampleManagerPushJob(benchmark::State& state) {
    BenchQespFile file;
    file.loadNow();
    file.manager->start();
    sSampleLoadJob job;
    job.priority = 4;
    job.sample = file.sample;
    job.clusterCount = 1;
    int i = 0;
    for (auto _ : state) {
        job.firstCluster = i++ & 511;  // all loaded: each job finishes at once
        file.manager->pushJobs(1, &job);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampleManagerPushJob);

// Time from a priority-1 request for one cluster to the range being loaded (worker idle
// before each request, file in the page cache).
static void BM_SampleManagerRequestLatency(benchmark::State& state) {
    BenchQespFile file;
    file.manager->start();
    file.sample->addUsers(1);
    file.sample->requestRange(1, 0, 1);
    while (!file.sample->isRangeLoaded(0, 1))
        std::this_thread::yield();
    int cluster = 1;
    for (auto _ : state) {
        if (cluster >= file.clusters) {
            // Start over: let the data go and come back.
            state.PauseTiming();
            file.sample->addUsers(-1);
            while (file.sample->isOpen())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            file.sample->addUsers(1);
            file.sample->requestRange(1, 0, 1);
            while (!file.sample->isRangeLoaded(0, 1))
                std::this_thread::yield();
            cluster = 1;
            state.ResumeTiming();
        }
        while (!file.manager->isIdle())
            std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        file.sample->requestRange(1, cluster * 2048, 2048);
        while (!file.sample->isRangeLoaded(cluster * 2048, 2048))
            std::this_thread::yield();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++cluster;
    }
}
BENCHMARK(BM_SampleManagerRequestLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Background loading throughput: a whole sample at priority 3 (two clusters per step);
// arg 1 adds a priority-1 request for one cluster every 20 clusters loaded.
static void BM_SampleManagerBackgroundLoad(benchmark::State& state) {
    const bool interrupted = state.range(0) != 0;
    int64_t clusters = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto file = std::make_unique<BenchQespFile>();
        file->manager->start();
        file->sample->addUsers(1);
        file->sample->requestRange(1, 0, 1);  // opens the file
        while (!file->sample->isRangeLoaded(0, 1))
            std::this_thread::yield();
        state.ResumeTiming();
        file->sample->requestRange(3, 0, -1);
        int next = 1;
        while (!file->sample->isRangeLoaded(0, kFrames)) {
            if (interrupted) {
                const int target = (file->clusters - next) * 2048;
                if (next * 20 < file->clusters && file->sample->isRangeLoaded(0, next * 20 * 2048)) {
                    file->sample->requestRange(1, target, 2048);
                    ++next;
                }
            }
            std::this_thread::yield();
        }
        clusters += file->clusters - 1;
        state.PauseTiming();
        file.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(clusters);
    state.counters["clusters/s"] = benchmark::Counter(double(clusters), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SampleManagerBackgroundLoad)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
