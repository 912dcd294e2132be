// Editing the groove library and MIDI on the window's thread: removing 10 k of 20 k records
// (a pack's library) and a refreshBeatsCsv that replaces 20 k user grooves, each beside one
// compaction pass over the same records alone; an 80 k-event pack file through the note map
// that drops most of it, beside copying its events; and the recorder's tick with note-offs on
// a take of 200 k events, beside one copy of the take's text into its row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BeatsDatabase.h"
#include "CSVTable.h"
#include "GuiMidiRecorder.h"
#include "LuaGGUIWindow.h"
#include "Model.h"
#include "NoteMappingFilter.h"
#include "gui/GuiTestSupport.h"

namespace {

constexpr int kRecords = 20000;

// 20 k records, every other one of the library "Pack" (a product's) and the rest the user's.
const cBeatsDB& library()
{
    static const cBeatsDB db = [] {
        cBeatsDB out;
        for (int i = 0; i < kRecords; ++i) {
            cBeatRecord r;
            r.Group = "Groove " + std::to_string(i / 4);
            r.Variant = std::to_string(i % 4);
            r.FileName = r.Group + "_V_" + r.Variant + ".mid";
            const bool pack = i % 2 == 0;
            r.Library = pack ? "Pack" : "My Grooves";
            r.ProductId = pack ? "TqMP01" : "";
            r.MidiMD5 = std::to_string(i);
            r.MidiFile.fTracks.resize(1);
            for (uint8_t k = 0; k < 16; ++k)
                r.MidiFile.fTracks[0].fEvents.push_back({k == 0 ? 0 : 240, 0x99, static_cast<uint8_t>(36 + k % 8), 100, 0});
            out.addBeat(std::move(r));
        }
        out.fResult.reserve(kRecords / 3);
        out.fInResult.assign(kRecords, 0);
        for (int i = 0; i < kRecords; i += 3) {
            out.fResult.push_back(i);
            out.fInResult[static_cast<size_t>(i)] = 1;
        }
        return out;
    }();
    return db;
}

bool isPack(const cBeatRecord& r) { return r.Library == "Pack"; }

void BM_BeatsRemoveLibrary10kOf20k(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        cBeatsDB db = library();
        state.ResumeTiming();
        db.removeRecordsIf(isPack);
        db.rebuildGroupIndex();
        benchmark::DoNotOptimize(db.getRecordCount());
    }
}
BENCHMARK(BM_BeatsRemoveLibrary10kOf20k)->Unit(benchmark::kMillisecond);

// One compaction pass over the library's records alone.
template <class tPredicate>
void compactionReference(benchmark::State& state, tPredicate remove)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<cBeatRecord> records = library().fRecords;
        state.ResumeTiming();
        records.erase(std::remove_if(records.begin(), records.end(), remove), records.end());
        benchmark::DoNotOptimize(records.data());
    }
}

void BM_BeatsRemoveLibrary10kOf20kCompactionReference(benchmark::State& state)
{
    compactionReference(state, isPack);
}
BENCHMARK(BM_BeatsRemoveLibrary10kOf20kCompactionReference)->Unit(benchmark::kMillisecond);

// A window whose library holds the 20 k records; its "extmidi" domain holds no MIDI, so a
// refresh removes the 10 k user grooves and adds nothing.
struct cRefreshSetup {
    static cRefreshSetup& get()
    {
        static cRefreshSetup setup;
        return setup;
    }
    globalstest::cGlobalsFolders folders;
    std::shared_ptr<cLuaGGUIWindow> window;

private:
    cRefreshSetup()
    {
        folders.addDomain("extmidi");
        folders.write("app/GUIBoot.lua", "-- empty\n");
        guitest::sWindowOverFolders setup;
        setup.make(folders);
        window = setup.window;
    }
};

void BM_GuiProcsRefreshBeatsCsv20kUserGrooves(benchmark::State& state)
{
    cRefreshSetup& s = cRefreshSetup::get();
    for (auto _ : state) {
        state.PauseTiming();
        s.window->getBeatsDB() = library();
        state.ResumeTiming();
        s.window->getLua()->doString("cpp:proc('refreshBeatsCsv', 'MidiDb.csv', 'extmidi', '')", "bench");
    }
    state.counters["left"] = s.window->getBeatsDB().getRecordCount();
}
BENCHMARK(BM_GuiProcsRefreshBeatsCsv20kUserGrooves)->Unit(benchmark::kMillisecond);

void BM_GuiProcsRefreshBeatsCsv20kUserGroovesCompactionReference(benchmark::State& state)
{
    compactionReference(state, [](const cBeatRecord& r) { return r.ProductId.empty(); });
}
BENCHMARK(BM_GuiProcsRefreshBeatsCsv20kUserGroovesCompactionReference)->Unit(benchmark::kMillisecond);

// A pack file of 80 k events whose key map knows the kick only: nine in ten are dropped.
constexpr int kPackEvents = 80000;

std::vector<PlugWrap::cMidiEvent> packEvents()
{
    std::vector<PlugWrap::cMidiEvent> events;
    for (int i = 0; i < kPackEvents; ++i)
        events.push_back({i * 60, static_cast<uint8_t>(i % 2 == 0 ? 0x99 : 0x89),
                          static_cast<uint8_t>(i % 20 < 2 ? 36 : 40 + i % 30), 100, 0});
    return events;
}

void BM_NoteMapFilterPackFile80k(benchmark::State& state)
{
    const Model::tStorePtr store = Model::createStore(1024);
    pVqMidiFilterEdrummingandCustomMapping filter(store, std::string());
    const std::string kit = "Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\n-,-,-,-\nnone,0,KPS_None,0\nkick,36,KPS_Kick,0\n";
    filter->loadKitPieceSlotTable(cCSVTable(kit.data(), static_cast<ptrdiff_t>(kit.size()), ',', '"', '\r', '\n'));
    filter->setParam(NoteMapping::kKeyMap + 36, 1.0f);
    const std::vector<PlugWrap::cMidiEvent> source = packEvents();
    size_t kept = 0;
    for (auto _ : state) {
        std::vector<PlugWrap::cMidiEvent> events = source;
        filter->processEvents(kPackEvents * 60, events, false);
        kept = events.size();
    }
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_NoteMapFilterPackFile80k)->Unit(benchmark::kMillisecond);

void BM_NoteMapFilterPackFile80kCopyReference(benchmark::State& state)
{
    const std::vector<PlugWrap::cMidiEvent> source = packEvents();
    for (auto _ : state) {
        std::vector<PlugWrap::cMidiEvent> events = source;
        benchmark::DoNotOptimize(events.data());
    }
}
BENCHMARK(BM_NoteMapFilterPackFile80kCopyReference)->Unit(benchmark::kMillisecond);

// A take of 200 k events (note-ons and note-offs), recorded before the run; each iteration is
// one tick taking 100 more events, whose note-off publishes the take as text.
constexpr int32_t kTakeEvents = 200000;

PlugWrap::cMidiEvent takeEvent(int32_t i)
{
    return {480, static_cast<uint8_t>(i % 2 != 0 ? 0x80 : 0x90), static_cast<uint8_t>(36 + (i / 2) % 24), 100, 0};
}

struct cTakeSetup {
    cTakeSetup()
    {
        store->setFloat(Model::requireRow(store, "RecordingMidi"), 1.0f);
        for (int32_t first = 0; first < kTakeEvents; first += 10000) {
            for (int32_t i = first; i < first + 10000; ++i)
                pad->push(takeEvent(i));
            rec.tick();
        }
    }
    Model::tStorePtr store = Model::createStore(1024);
    cGuiMidiRecorder rec{store};
    std::shared_ptr<Model::cMidiScratchPad> pad = store->getMidiScratchPad();
};

void BM_GuiRecordTickOnA200kTake(benchmark::State& state)
{
    cTakeSetup take;
    int32_t next = kTakeEvents;
    for (auto _ : state) {
        for (int32_t i = next; i < next + 100; ++i)
            take.pad->push(takeEvent(i));
        next += 100;
        take.rec.tick();
    }
    state.counters["events"] = static_cast<double>(take.rec.recordedEvents().size());
}
BENCHMARK(BM_GuiRecordTickOnA200kTake)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_GuiRecordTickOnA200kTakeTextCopyReference(benchmark::State& state)
{
    cTakeSetup take;
    const int32_t row = Model::requireRow(take.store, "RecordedMidiText");
    std::string text;
    take.store->getString(row, text);
    for (auto _ : state) {
        text[0] = text[0] == 'M' ? 'm' : 'M';  // a change each time, as the tick's text is
        take.store->setData(row, text.c_str(), -1);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_GuiRecordTickOnA200kTakeTextCopyReference)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
