// The window's graph and sample procs: a graph built by the script and swapped in, until the
// first batch that the new root plays (counted in batches), beside a prepare and a batch of an
// unchanged root; and a 10 MB WAV loaded into a sample slot beside reading the same file.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "PelmorGUIUtils.h"
#include "guiprocs/GuiGraphTestSupport.h"

namespace {

// A stereo 16-bit file of the given frames.
std::string wavBytes(int frames) {
    std::vector<int16_t> samples;
    samples.reserve(static_cast<size_t>(frames) * 2);
    for (int f = 0; f < frames; ++f) {
        samples.push_back(static_cast<int16_t>((f * 37) % 20000 - 10000));
        samples.push_back(static_cast<int16_t>((f * 53) % 16000 - 8000));
    }
    return graphtest::wav16(2, 44100, samples);
}

// An engine and a window over one store; the app domain holds a short loop and a 10 MB file.
struct GraphSetup {
    static GraphSetup& get() {
        static GraphSetup setup;
        return setup;
    }
    globalstest::cGlobalsFolders folders;
    std::shared_ptr<Model::iStore> store;
    std::shared_ptr<Block::cDriveManager> drives;
    std::shared_ptr<cPelmorAudioEngine> engine;
    graphtest::cStubInstance instance;
    std::shared_ptr<cLuaGGUIWindow> window;
    std::vector<float> left = std::vector<float>(64), right = std::vector<float>(64);

    std::string lua(const std::string& chunk) {
        const Diluculum::LuaValueList r = window->getLua()->doString(chunk, "bench");
        return r.empty() || r[0].type() != LUA_TNUMBER ? std::string() : std::to_string(r[0].asInteger());
    }
    // One batch with a note at its start; whether the output sounds.
    bool batch() {
        PlugWrap::cMidiEvent note{};
        note.status = 0x90;
        note.data1 = 60;
        note.data2 = 100;
        float* channels[2] = {left.data(), right.data()};
        engine->process(64, channels, 0, 2, 1, &note);
        return left[63] != 0.0f;
    }

private:
    GraphSetup() {
        folders.write("app/GUIBoot.lua", "-- graph bench\n");
        folders.write("app/loop.wav", wavBytes(4410));
        // 2 channels x 2 bytes x 2.6 M frames: 10 MB.
        folders.write("app/big.wav", wavBytes(2621440));
        folders.useForProcessGlobals();
        store = getPelmorGlobals()->createModel(20000);
        auto listener = store->createObserverHandle(nullptr, false);
        auto parameters = store->createObserverHandle(nullptr, false);
        drives = std::make_shared<Block::cDriveManager>();
        engine = std::make_shared<cPelmorAudioEngine>();
        engine->init(store, listener, parameters, drives);
        instance.factory = engine->getBlockFactory();
        window = std::make_shared<cLuaGGUIWindow>(&instance, store, listener, parameters, drives);
        lua("cpp:proc('loadWavFile', 'app', 'loop.wav', true)");
        engine->prepare(0, 2, 44100.0f);
    }
};

// A looper into a chain of 16 gains to the output; its sample reaches it through the same rows
// every time, so the new root sounds from its first batch.
const char* const kGraph =
    "cpp:proc('createBlock', 'Loop', 'cLooper', '', 'Loop_')\n"
    "cpp:proc('connect', 'inMidi', 'Loop.inMidi')\n"
    "local from = 'Loop.out'\n"
    "for i = 1, 16 do\n"
    "  local name = 'G' .. i\n"
    "  cpp:proc('createBlock', name, 'cGain', '#2:BenchGain', name .. '_')\n"
    "  cpp:proc('connect', from, name .. '.in')\n"
    "  from = name .. '.out'\n"
    "end\n"
    "cpp:proc('connect', from, 'outAudio')\n"
    "cpp:proc('swapAudioRoot')\n"
    "cpp:proc('swapWavData', 0, 'Loop_SampleSourcePtr')\n";

void BM_GuiGraphSwapToFirstBatchOfNewRoot(benchmark::State& state) {
    GraphSetup& s = GraphSetup::get();
    Model::findOrCreateFloat(s.store, "BenchGain", 1.0f);
    int64_t batches = 0, swaps = 0;
    for (auto _ : state) {
        s.window->getLua()->doString(kGraph, "bench");
        // The host prepares again (the engine takes the root), then plays until it sounds.
        s.engine->prepare(0, 2, 44100.0f);
        int n = 1;
        while (!s.batch() && n < 100)
            ++n;
        batches += n;
        ++swaps;
        // The acknowledgements release the previous root here.
        s.window->flush();
    }
    state.counters["batches"] = static_cast<double>(batches) / static_cast<double>(swaps);
}
BENCHMARK(BM_GuiGraphSwapToFirstBatchOfNewRoot)->Unit(benchmark::kMicrosecond);

// Reference: the same prepare and one batch with the root unchanged.
void BM_GuiGraphPrepareAndBatchReference(benchmark::State& state) {
    GraphSetup& s = GraphSetup::get();
    for (auto _ : state) {
        s.engine->prepare(0, 2, 44100.0f);
        benchmark::DoNotOptimize(s.batch());
    }
}
BENCHMARK(BM_GuiGraphPrepareAndBatchReference)->Unit(benchmark::kMicrosecond);

void BM_GuiSampleLoad10MBWavIntoSlot(benchmark::State& state) {
    GraphSetup& s = GraphSetup::get();
    const std::string slot = s.lua("return cpp:proc('loadWavFile', 'app', 'big.wav', true)");
    std::shared_ptr<iSharedUserResource> resource =
        getUserResourceForFile(*getPelmorGlobals(), 2, "app", "big.wav", true, "");
    int64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resource->unload();
        state.ResumeTiming();
        frames = std::stoll(s.lua("return cpp:proc('getWavLength', " + slot + ")"));
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10485760);
}
BENCHMARK(BM_GuiSampleLoad10MBWavIntoSlot)->Unit(benchmark::kMillisecond);

// Reference: the plain read of the same file into a new buffer.
void BM_GuiSampleRead10MBFileReference(benchmark::State& state) {
    GraphSetup::get();
    std::shared_ptr<iPelmorGlobals> globals = getPelmorGlobals();
    for (auto _ : state) {
        // A fresh buffer, as the loader has: its first touch costs page faults too.
        std::vector<uint8_t> bytes;
        benchmark::DoNotOptimize(globals->getRawResource("app", "big.wav", true, bytes).size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10485760);
}
BENCHMARK(BM_GuiSampleRead10MBFileReference)->Unit(benchmark::kMillisecond);

}  // namespace
