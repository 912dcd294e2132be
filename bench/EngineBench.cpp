// Per-batch overhead of the audio engine around an empty root: one 64-frame host buffer per
// iteration, so the figure is the engine's own cost per batch (row writes, MIDI hand-over,
// the host copy). BM_EngineReferenceCopy64 copies the same two host channels through a
// 64-frame batch buffer and back: read the engine against it. The merge benchmarks hand one
// host buffer of 8000 events per iteration (held note-ons, or re-struck notes whose offs the
// held-note repair must find); BM_EngineMergeReferenceCopy8000 copies the same events into a
// pending list, the least a merge can cost.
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

// An engine over a fresh store (it keeps the store and handles), prepared for two channels.
std::shared_ptr<cPelmorAudioEngine> makePreparedEngine() {
    auto store = Model::createStore(4000);
    auto engine = std::make_shared<cPelmorAudioEngine>();
    engine->init(store, store->createObserverHandle(nullptr, false), store->createObserverHandle(nullptr, false),
                 std::make_shared<Block::cDriveManager>());
    engine->prepare(2, 2, 48000);
    return engine;
}

void BM_EnginePerBatchEmptyRoot(benchmark::State& state) {
    sEmptyDomains domains;
    auto engine = makePreparedEngine();
    std::vector<float> left(64, 0.5f), right(64, -0.5f);
    float* channels[] = {left.data(), right.data()};
    for (auto _ : state) {
        engine->process(64, channels, 2, 2, 0, nullptr);
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnginePerBatchEmptyRoot);

constexpr int kMergeEvents = 8000;

// Held note-ons of one note with no off, or eight notes struck again and again: each on of a
// held note with an off of the note at the same time.
std::vector<PlugWrap::cMidiEvent> mergeEvents(bool restrike) {
    std::vector<PlugWrap::cMidiEvent> events;
    for (int i = 0; events.size() < kMergeEvents; ++i) {
        PlugWrap::cMidiEvent e{};
        e.time = static_cast<int32_t>(events.size() * 64 / kMergeEvents);
        e.status = 0x90;
        e.data1 = static_cast<uint8_t>(restrike ? 36 + i % 8 : 60);
        e.data2 = static_cast<uint8_t>(1 + i % 127);
        events.push_back(e);
        if (restrike && i >= 8 && events.size() < kMergeEvents) {
            e.status = 0x80;
            events.push_back(e);
        }
    }
    return events;
}

void BM_EngineMergeReferenceCopy8000(benchmark::State& state) {
    struct sPending {
        int64_t time;
        PlugWrap::cMidiEvent event;
    };
    const std::vector<PlugWrap::cMidiEvent> events = mergeEvents(false);
    std::vector<sPending> pending(events.size());
    int64_t frames = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < events.size(); ++i)
            pending[i] = {frames + events[i].time, events[i]};
        frames += 64;
        benchmark::DoNotOptimize(pending.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kMergeEvents);
}
BENCHMARK(BM_EngineMergeReferenceCopy8000);

// One 64-frame host buffer per iteration: the merge of its events and the batch that hands on
// the previous buffer's.
void engineMerge(benchmark::State& state, bool restrike) {
    sEmptyDomains domains;
    auto engine = makePreparedEngine();
    const std::vector<PlugWrap::cMidiEvent> events = mergeEvents(restrike);
    std::vector<float> left(64, 0.0f), right(64, 0.0f);
    float* channels[] = {left.data(), right.data()};
    for (auto _ : state) {
        engine->process(64, channels, 2, 2, static_cast<int>(events.size()), events.data());
        benchmark::DoNotOptimize(left.data());
    }
    if (engine->getDroppedMidiCount() != 0)
        state.SkipWithError("pending MIDI overflowed");
    state.SetItemsProcessed(state.iterations() * kMergeEvents);
}

void BM_EngineMerge8000HeldNoteOns(benchmark::State& state) { engineMerge(state, false); }
BENCHMARK(BM_EngineMerge8000HeldNoteOns);

void BM_EngineMerge8000Restrikes(benchmark::State& state) { engineMerge(state, true); }
BENCHMARK(BM_EngineMerge8000Restrikes);

}  // namespace
