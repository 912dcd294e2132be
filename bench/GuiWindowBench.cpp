// The scripted window: an idle tick with no script work beside one empty Lua call (the call
// the tick makes into the script), an idle tick that records 1000 queued scratch-pad events,
// and cpp:proc calls of a small proc from Lua beside calls of an empty Lua function.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "LuaGGUIWindow.h"
#include "gui/GuiTestSupport.h"

namespace {

struct WindowSetup {
    static WindowSetup& get() {
        static WindowSetup setup;
        return setup;
    }
    globalstest::cGlobalsFolders folders;
    std::shared_ptr<Model::iStore> store;
    std::shared_ptr<cLuaGGUIWindow> window;

private:
    WindowSetup() {
        // The loops of procCalls and emptyCalls run inside Lua, so one doString covers n calls and
        // the two differ just in what they call. The script is written before the window is made
        // over the folders.
        folders.write("app/GUIBoot.lua",
                      "function idle() end\nfunction empty() end\n"
                      "function procCalls(n) for i = 1, n do cpp:proc('getVersion') end end\n"
                      "function emptyCalls(n) for i = 1, n do empty() end end\n");
        guitest::sWindowOverFolders setup;
        setup.make(folders);
        store = setup.store;
        window = setup.window;
    }
};

void BM_GuiIdleTick(benchmark::State& state) {
    cLuaGGUIWindow& w = *WindowSetup::get().window;
    for (auto _ : state)
        w.idle();
}
BENCHMARK(BM_GuiIdleTick)->Unit(benchmark::kMicrosecond);

void BM_GuiEmptyLuaCallReference(benchmark::State& state) {
    cLuaGGUIWindow& w = *WindowSetup::get().window;
    // The chunk looks the global up and tests it before calling, so a script without idle would
    // give nil instead of an error. Compiling the chunk is part of the time.
    for (auto _ : state)
        benchmark::DoNotOptimize(w.getLua()->doString("return idle and idle()", ""));
}
BENCHMARK(BM_GuiEmptyLuaCallReference)->Unit(benchmark::kMicrosecond);

void BM_GuiIdleTickRecording1000Events(benchmark::State& state) {
    WindowSetup& s = WindowSetup::get();
    const int32_t recording = Model::requireRow(s.store, "RecordingMidi");
    const int32_t trim = Model::requireRow(s.store, "RecordedMidiTrimBegSecs");
    s.store->setFloat(trim, 0.0f);
    for (auto _ : state) {
        state.PauseTiming();
        s.store->setFloat(recording, 1.0f);
        // This untimed tick sees the flag and starts the take before any event is queued, so the
        // timed tick below has just the 1000 events to record.
        s.window->idle(); // the take starts
        std::shared_ptr<Model::cMidiScratchPad> pad = s.store->getMidiScratchPad();
        for (int32_t i = 0; i < 1000; ++i) {
            PlugWrap::cMidiEvent e{};
            e.time = 240;
            e.status = 0x90;
            e.data1 = static_cast<uint8_t>(36 + i % 24);
            e.data2 = 100;
            pad->push(e);
        }
        state.ResumeTiming();
        s.window->idle();
        // Stopping is untimed too. It leaves the flag at 0, so the next iteration starts a new
        // take.
        state.PauseTiming();
        s.store->setFloat(recording, 0.0f);
        s.window->idle(); // the take stops
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GuiIdleTickRecording1000Events)->Unit(benchmark::kMicrosecond);

constexpr int kCalls = 100000;

void BM_GuiProcCallFromLua(benchmark::State& state) {
    cLuaGGUIWindow& w = *WindowSetup::get().window;
    for (auto _ : state)
        w.getLua()->doString("procCalls(" + std::to_string(kCalls) + ")", "");
    // The rate is calls per second and kInvert turns it into seconds per call. With 10 iterations
    // in 0.5 s, 1000000 calls give 2000000 per second, inverted 0.0000005 s, which the console
    // prints as 500n.
    state.counters["ns_per_call"] = benchmark::Counter(
        double(state.iterations()) * kCalls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GuiProcCallFromLua)->Unit(benchmark::kMillisecond);

void BM_GuiEmptyLuaFunctionCallReference(benchmark::State& state) {
    cLuaGGUIWindow& w = *WindowSetup::get().window;
    for (auto _ : state)
        w.getLua()->doString("emptyCalls(" + std::to_string(kCalls) + ")", "");
    state.counters["ns_per_call"] = benchmark::Counter(
        double(state.iterations()) * kCalls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GuiEmptyLuaFunctionCallReference)->Unit(benchmark::kMillisecond);

}  // namespace
