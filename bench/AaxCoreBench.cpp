// The AAX core on the paths a host drives: the packet dispatch its processing side calls every
// cycle (beside one atomic load, the least a "nothing to do" check could cost), with an
// automation thread marking packets dirty at 10 kHz, and the controls chunk asked for by size
// and then by content (beside copying the same bytes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AAX_CBinaryDisplayDelegate.h"
#include "AAX_CBinaryTaperDelegate.h"
#include "AAX_CChunkCapture.h"
#include "AAX_CChunkDataParser.h"
#include "AAX_CPacketDispatcher.h"
#include "AAX_CPacketHandler.h"
#include "AAX_CParameter.h"
#include "AAX_IController.h"

namespace {

struct cCountingController : AAX_IController {
    std::atomic<int64_t> posts{0};
    AAX_Result PostPacket(uint32_t, const void*, uint32_t) override
    {
        posts.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
};

struct cBypassSource : AAX_IParameterSource {
    AAX_CParameter<bool> bypass{"MasterBypassID", AAX_CString("Master Bypass"), false, AAX_CBinaryTaperDelegate<bool>(),
        AAX_CBinaryDisplayDelegate<bool>("bypass", "on"), true};
    AAX_Result GetParameter(const char*, AAX_IParameter** out) override
    {
        *out = &bypass;
        return 0;
    }
};

struct cDispatchFixture {
    cCountingController controller;
    cBypassSource source;
    AAX_CPacketDispatcher dispatcher;
    cDispatchFixture()
    {
        dispatcher.Initialize(&controller, &source);
        dispatcher.RegisterPacket("MasterBypassID", 3,
            AAX_CPacketHandler<AAX_CPacketDispatcher>(&dispatcher, &AAX_CPacketDispatcher::UpdateBoolOrNumberPacket));
        dispatcher.Dispatch();
    }
};

void BM_Aax_Reference_AtomicLoad(benchmark::State& state)
{
    std::atomic<int> flag{0};
    for (auto _ : state)
        benchmark::DoNotOptimize(flag.load());
}
BENCHMARK(BM_Aax_Reference_AtomicLoad);

void BM_Aax_Dispatch_NoDirtyPacket(benchmark::State& state)
{
    cDispatchFixture f;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.dispatcher.Dispatch());
}
BENCHMARK(BM_Aax_Dispatch_NoDirtyPacket);

// SetDirty alone, then SetDirty with the dispatch that posts the packet.
void BM_Aax_SetDirty(benchmark::State& state)
{
    cDispatchFixture f;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.dispatcher.SetDirty("MasterBypassID"));
}
BENCHMARK(BM_Aax_SetDirty);

void BM_Aax_Dispatch_OneDirtyPacket(benchmark::State& state)
{
    cDispatchFixture f;
    for (auto _ : state) {
        f.dispatcher.SetDirty("MasterBypassID");
        benchmark::DoNotOptimize(f.dispatcher.Dispatch());
    }
    state.counters["posts/iter"] = benchmark::Counter(double(f.controller.posts.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Aax_Dispatch_OneDirtyPacket);

// The processing side dispatching while another thread marks the packet dirty every 100 us.
void BM_Aax_Dispatch_SetDirtyAt10kHz(benchmark::State& state)
{
    cDispatchFixture f;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> updates{0};
    std::thread automation([&] {
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            next += std::chrono::microseconds(100);
            std::this_thread::sleep_until(next);
            f.dispatcher.SetDirty("MasterBypassID");
            updates.fetch_add(1);
        }
    });
    const int64_t postsBefore = f.controller.posts.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.dispatcher.Dispatch());
    stop = true;
    automation.join();
    state.counters["updates"] = double(updates.load());
    state.counters["posts"] = double(f.controller.posts.load() - postsBefore);
}
BENCHMARK(BM_Aax_Dispatch_SetDirtyAt10kHz)->UseRealTime();

struct cChunkFixture {
    std::vector<std::string> ids;
    std::vector<float> values;
    AAX_CChunkDataParser parser;
    explicit cChunkFixture(int count)
    {
        for (int i = 0; i < count; ++i) {
            ids.push_back(std::to_string(i));
            values.push_back(float(i) / float(count));
        }
    }
    // A host buffer of the size the chunk has now.
    std::vector<uint8_t> HostBuffer()
    {
        Build();
        return std::vector<uint8_t>(sizeof(AAX_PlugInChunkHeader) + size_t(parser.GetChunkDataSize()));
    }
    // As the effect-parameters object rebuilds the chunk at each of the two host calls.
    void Build()
    {
        parser.Clear();
        for (size_t i = 0; i < ids.size(); ++i)
            parser.AddDouble(ids[i].c_str(), double(values[i]));
    }
};

void BM_Aax_ChunkSizeThenData(benchmark::State& state)
{
    cChunkFixture f(static_cast<int>(state.range(0)));
    std::vector<uint8_t> host = f.HostBuffer();
    auto* chunk = reinterpret_cast<AAX_PlugInChunk*>(host.data());
    for (auto _ : state) {
        f.Build();
        const int32_t size = f.parser.GetChunkDataSize();
        f.Build();
        if (f.parser.GetChunkDataSize() != size || f.parser.GetChunkData(chunk) != AAX_SUCCESS)
            state.SkipWithError("chunk size changed");
        benchmark::DoNotOptimize(host.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(host.size()));
}
BENCHMARK(BM_Aax_ChunkSizeThenData)->Arg(100)->Arg(1000);

// The size query capturing the bytes, the data request copying the capture.
void BM_Aax_ChunkCaptureThenCopy(benchmark::State& state)
{
    cChunkFixture f(static_cast<int>(state.range(0)));
    std::vector<uint8_t> host = f.HostBuffer();
    auto* chunk = reinterpret_cast<AAX_PlugInChunk*>(host.data());
    AAX_CChunkCapture capture(kAAX_ControlsChunkID);
    for (auto _ : state) {
        f.Build();
        capture.Capture(f.parser);
        if (capture.CopyTo(kAAX_ControlsChunkID, chunk, capture.Size()) != AAX_SUCCESS)
            state.SkipWithError("copy refused");
        benchmark::DoNotOptimize(host.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(host.size()));
}
BENCHMARK(BM_Aax_ChunkCaptureThenCopy)->Arg(100)->Arg(1000);

void BM_Aax_Reference_CopyChunkBytes(benchmark::State& state)
{
    cChunkFixture f(static_cast<int>(state.range(0)));
    f.Build();
    const size_t size = size_t(f.parser.GetChunkDataSize());
    std::vector<uint8_t> source(size, 1), host(size);
    for (auto _ : state) {
        std::memcpy(host.data(), source.data(), size);
        benchmark::DoNotOptimize(host.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Aax_Reference_CopyChunkBytes)->Arg(100)->Arg(1000);

} // namespace
