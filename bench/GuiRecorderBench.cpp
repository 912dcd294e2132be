// The window recorder's idle tick: one tick draining 1000 queued scratch-pad events, and a take
// of 20000 events fed 100 per tick. Beside each, the two list rows written after every event
// on the same events, which is what a tick would add if it wrote them that way.
#include <benchmark/benchmark.h>

#include "GuiMidiRecorder.h"
#include "gui/GuiMidiRecorderReference.h"

namespace {

// Notes of an eighth at 1920 ticks per quarter; withNoteOffs alternates note-on and note-off
// (every tick then publishes the take as text), else note-ons only.
PlugWrap::cMidiEvent benchEvent(int32_t i, bool withNoteOffs)
{
    PlugWrap::cMidiEvent e{};
    e.time = 960;
    e.status = withNoteOffs && (i & 1) != 0 ? 0x80 : 0x90;
    e.data1 = static_cast<uint8_t>(36 + (i / 2) % 24);
    e.data2 = 100;
    return e;
}

struct cRecorderBench {
    cRecorderBench()
    {
        store->setFloat(Model::requireRow(store, "RecordedMidiTrimBegSecs"), 0.0f);
    }
    void setRecording(bool on)
    {
        store->setFloat(Model::requireRow(store, "RecordingMidi"), on ? 1.0f : 0.0f);
        rec.tick();
    }
    void push(int32_t first, int32_t count, bool withNoteOffs)
    {
        for (int32_t i = first; i < first + count; ++i)
            pad->push(benchEvent(i, withNoteOffs));
    }

    Model::tStorePtr store = Model::createStore(1024);
    cGuiMidiRecorder rec{store};
    std::shared_ptr<Model::cMidiScratchPad> pad = store->getMidiScratchPad();
};

// Argument: with note-offs (0 or 1). Each iteration is the first tick of a fresh take.
void BM_GuiRecordTick1000(benchmark::State& state)
{
    const bool withNoteOffs = state.range(0) != 0;
    cRecorderBench bench;
    for (auto _ : state) {
        state.PauseTiming();
        bench.setRecording(false);
        bench.store->setFloat(Model::requireRow(bench.store, "RecordingMidi"), 1.0f);
        bench.push(0, 1000, withNoteOffs);
        state.ResumeTiming();
        bench.rec.tick();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GuiRecordTick1000)->Arg(0)->Arg(1);

void BM_GuiRecordTick1000PerEventRows(benchmark::State& state)
{
    const Model::tStorePtr store = Model::createStore(1024);
    cPerEventRecordingRows rows(store);
    for (auto _ : state) {
        rows.start();
        for (int32_t i = 0; i < 1000; ++i)
            rows.add(benchEvent(i, false));
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GuiRecordTick1000PerEventRows);

constexpr int32_t kTakeEvents = 20000;
constexpr int32_t kEventsPerTick = 100;

// Argument: with note-offs. Start, 200 ticks of 100 events, stop.
void BM_GuiRecordTake20k(benchmark::State& state)
{
    const bool withNoteOffs = state.range(0) != 0;
    cRecorderBench bench;
    for (auto _ : state) {
        bench.setRecording(true);
        for (int32_t first = 0; first < kTakeEvents; first += kEventsPerTick) {
            bench.push(first, kEventsPerTick, withNoteOffs);
            bench.rec.tick();
        }
        bench.setRecording(false);
    }
    state.SetItemsProcessed(state.iterations() * kTakeEvents);
}
BENCHMARK(BM_GuiRecordTake20k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GuiRecordTake20kPerEventRows(benchmark::State& state)
{
    const Model::tStorePtr store = Model::createStore(1024);
    cPerEventRecordingRows rows(store);
    for (auto _ : state) {
        rows.start();
        for (int32_t i = 0; i < kTakeEvents; ++i)
            rows.add(benchEvent(i, false));
    }
    state.SetItemsProcessed(state.iterations() * kTakeEvents);
}
BENCHMARK(BM_GuiRecordTake20kPerEventRows)->Unit(benchmark::kMillisecond);

}  // namespace
