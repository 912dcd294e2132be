// Per-batch overhead of the audio engine around an empty root: one 64-frame host buffer per
// iteration, so the figure is the engine's own cost per batch (row writes, MIDI hand-over,
// the host copy). BM_EngineReferenceCopy64 copies the same two host channels through a
// 64-frame batch buffer and back: read the engine against it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DriveManager.h"
#include "Model.h"
#include "PelmorAudio.h"
#include "PelmorGlobals.h"

namespace {

// Process globals over an empty temporary tree, so no real boot script is found.
struct sEmptyDomains {
    std::string root;
    sEmptyDomains() {
        char pattern[] = "/tmp/pelmor-engine-bench-XXXXXX";
        root = mkdtemp(pattern) ? pattern : "/tmp";
        std::vector<std::pair<std::string, std::string>> domains;
        for (const char* d : {"app", "user", "logs", "cache", "temp"}) {
            std::filesystem::create_directories(root + "/" + d);
            domains.emplace_back(d, root + "/" + d + "/");
        }
        setPelmorDomainOverrides(domains);
        releasePelmorGlobalsReference();
    }
    ~sEmptyDomains() {
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
};

void BM_EngineReferenceCopy64(benchmark::State& state) {
    std::vector<float> left(64, 0.5f), right(64, -0.5f), batchL(64), batchR(64);
    for (auto _ : state) {
        std::memcpy(batchL.data(), left.data(), sizeof(float) * 64);
        std::memcpy(batchR.data(), right.data(), sizeof(float) * 64);
        benchmark::ClobberMemory();
        std::memcpy(left.data(), batchL.data(), sizeof(float) * 64);
        std::memcpy(right.data(), batchR.data(), sizeof(float) * 64);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
}
BENCHMARK(BM_EngineReferenceCopy64);

void BM_EnginePerBatchEmptyRoot(benchmark::State& state) {
    sEmptyDomains domains;
    auto store = Model::createStore(4000);
    auto listener = store->createObserverHandle(nullptr, false);
    auto parameter = store->createObserverHandle(nullptr, false);
    auto engine = std::make_shared<cPelmorAudioEngine>();
    engine->init(store, listener, parameter, std::make_shared<Block::cDriveManager>());
    engine->prepare(2, 2, 48000);
    std::vector<float> left(64, 0.5f), right(64, -0.5f);
    float* channels[] = {left.data(), right.data()};
    for (auto _ : state) {
        engine->process(64, channels, 2, 2, 0, nullptr);
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnginePerBatchEmptyRoot);

}  // namespace
