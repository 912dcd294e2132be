// The window's groove and MIDI procs: a groove-library scan of 1 k and 10 k small .mid files
// (analysis and fingerprint) beside only reading the same files, refreshBeatsCsv over 1 k
// files, processMidiFile on a 32-bar groove beside the transform alone, and the merge of the
// recorded MIDI of 4 instances beside parsing their 4 texts.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BeatDBScan.h"
#include "BeatsDatabase.h"
#include "LuaGGUIWindow.h"
#include "MidiParserStreams.h"
#include "SequencerData.h"
#include "gui/GuiTestSupport.h"

namespace {

// A groove of `bars` 4/4 bars at 480 ticks per quarter: kick and snare on the beats, hats on
// the eighths, with a seed that varies the velocities so no two files are equal.
cMidiFile benchGroove(int32_t bars, int32_t seed) {
    cMidiFile file;
    file.fDivision = 480;
    file.fTracks.emplace_back();
    std::vector<PlugWrap::cMidiEvent>& events = file.fTracks[0].fEvents;
    for (int32_t step = 0; step < bars * 8; ++step) {
        // Velocities stay within 40 to 119: step 3 with seed 1 gives 21 + 13 = 34, so 74. None is
        // 0, which in a MIDI note-on would mean note-off.
        const uint8_t velocity = static_cast<uint8_t>(40 + (step * 7 + seed * 13) % 80);
        // Event times are deltas from the event before. The hat carries the eighth (240 of 480
        // ticks per quarter) and the drum pushed after it has delta 0, so both sound together. A
        // bar holds 8 hats and 4 drums, so a 32-bar groove has 384 events.
        events.push_back({step == 0 ? 0 : 240, 0x99, 50, velocity, 0});
        if (step % 2 == 0)
            events.push_back({0, 0x99, static_cast<uint8_t>(step % 4 == 0 ? 36 : 38), velocity, 0});
    }
    return file;
}

std::vector<uint8_t> fileBytes(const cMidiFile& file) {
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    file.write(&sink, 0, nullptr);
    return bytes;
}

// One window over a tree whose "extmidi" domain holds 1 k files in ten pack folders and a
// second domain "bigmidi" with 10 k.
struct ProcsSetup {
    // The static is built on the first call and then shared. Benchmarks call get() before their
    // timed loops, so that writing the files is not measured. What one benchmark leaves in the
    // store is still there for the next.
    static ProcsSetup& get() {
        static ProcsSetup setup;
        return setup;
    }
    // Members are destroyed in reverse order, so the folders, declared first, outlive the store
    // and the window made over them.
    globalstest::cGlobalsFolders folders;
    std::shared_ptr<Model::iStore> store;
    std::shared_ptr<cLuaGGUIWindow> window;
    // The other instances of the merge benchmark, kept here because the framework may call a
    // benchmark function several times and the stores are then reused.
    std::vector<std::shared_ptr<Model::iStore>> others;

private:
    ProcsSetup() {
        folders.addDomain("extmidi");
        folders.addDomain("bigmidi");
        // The index modulo 10 picks the folder: file 1234 becomes "TqMP4_Pack/Groove
        // 1234_V_A.mid". The first 1000 files go into both domains with the same name and bytes.
        for (int32_t i = 0; i < 10000; ++i) {
            const std::vector<uint8_t> bytes = fileBytes(benchGroove(1, i));
            const std::string name =
                "TqMP" + std::to_string(i % 10) + "_Pack/Groove " + std::to_string(i) + "_V_A.mid";
            const std::string data(bytes.begin(), bytes.end());
            folders.write("bigmidi/" + name, data);
            if (i < 1000)
                folders.write("extmidi/" + name, data);
        }
        folders.write("app/GUIBoot.lua", "-- empty\n");
        guitest::sWindowOverFolders setup;
        setup.make(folders);
        store = setup.store;
        window = setup.window;
    }
};

void scanDomain(benchmark::State& state, const char* domain) {
    ProcsSetup& s = ProcsSetup::get();
    int32_t added = 0;
    for (auto _ : state) {
        // A new database per iteration makes each scan start from empty; its construction and
        // destruction are part of the measured time.
        cBeatsDB db;
        buildBeatDB(s.store, "", db, domain, false);
        added = db.getRecordCount();
    }
    state.counters["files"] = added;
}

void readDomain(benchmark::State& state, const char* domain) {
    // Called for its side effect: the first call builds the tree, which has to exist before the
    // domain is listed.
    ProcsSetup::get();
    std::shared_ptr<iPelmorGlobals> globals = getPelmorGlobals();
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<std::string> files;
        globals->getFlatFileList(domain, "mid", false, true, false, files);
        std::vector<uint8_t> data;
        for (const std::string& f : files)
            bytes += globals->getRawResource(domain, f, false, data).size();
        state.counters["files"] = static_cast<double>(files.size());
    }
    benchmark::DoNotOptimize(bytes);
}

void BM_GuiProcsBeatScan1k(benchmark::State& state) { scanDomain(state, "extmidi"); }
BENCHMARK(BM_GuiProcsBeatScan1k)->Unit(benchmark::kMillisecond);
void BM_GuiProcsBeatScan1kReadReference(benchmark::State& state) { readDomain(state, "extmidi"); }
BENCHMARK(BM_GuiProcsBeatScan1kReadReference)->Unit(benchmark::kMillisecond);
void BM_GuiProcsBeatScan10k(benchmark::State& state) { scanDomain(state, "bigmidi"); }
BENCHMARK(BM_GuiProcsBeatScan10k)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_GuiProcsBeatScan10kReadReference(benchmark::State& state) { readDomain(state, "bigmidi"); }
BENCHMARK(BM_GuiProcsBeatScan10kReadReference)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GuiProcsRefreshBeatsCsv1k(benchmark::State& state) {
    ProcsSetup& s = ProcsSetup::get();
    for (auto _ : state)
        s.window->getLua()->doString("cpp:proc('refreshBeatsCsv', 'MidiDb.csv', 'extmidi', '')", "bench");
    state.counters["records"] = s.window->getBeatsDB().getRecordCount();
}
BENCHMARK(BM_GuiProcsRefreshBeatsCsv1k)->Unit(benchmark::kMillisecond);

// A 32-bar groove in the player "Src"; the script quantises, swings and humanises it into "Dst".
void makePlayers(Model::iStore& store, const std::shared_ptr<Model::iStore>& shared) {
    // Both players get the same four rows up front. Below, "Src" alone is filled, and "Dst" is
    // left for the proc to write. The caller passes one store twice, by reference and by pointer,
    // because the calls here take different forms.
    for (const char* p : {"Src", "Dst"}) {
        Model::findOrCreateFloat(shared, std::string(p) + "_LengthPPQ", 0.0f);
        Model::findOrCreateFloat(shared, std::string(p) + "_TempoBPM", 0.0f);
        Model::findOrCreateString(shared, std::string(p) + "_TimeSign", "");
        Model::findOrCreateString(shared, std::string(p) + "_Events_1", "");
    }
    cMidiPlayerData data;
    midiFileToPlayerData(benchGroove(32, 1), data);
    MidiPlayerDataToModel(data, store, "Src", 1);
}

// The transform reference below repeats these values as cSequencerParams. Change both together, or
// the two benchmarks no longer compare the same transform.
const char* const kTransformTable =
    "{Enable = 1, Quantize_Enable = 1, Quantize_Amount = 0.5, Swing_Enable = 1, Swing_Amount = 0.6, "
    "Humanize_Vel_Enable = 1, Humanize_Vel = 0.3, Humanize_Pos_Enable = 1, Humanize_Pos = 0.2, "
    "Velocity_Enable = 1, Accentuate_Enable = 1}";

void BM_GuiProcsProcessMidiFile32Bars(benchmark::State& state) {
    ProcsSetup& s = ProcsSetup::get();
    makePlayers(*s.store, s.store);
    const std::string chunk = std::string("cpp:proc('processMidiFile', ") + kTransformTable + ", 'Src', 1, 'Dst', 1)";
    for (auto _ : state)
        s.window->getLua()->doString(chunk, "bench");
    // The row's size in bytes is divided by 8, the size of one stored event.
    state.counters["events"] = static_cast<double>(s.store->getDataSize(Model::requireRow(*s.store, "Dst_Events_1")) / 8);
}
BENCHMARK(BM_GuiProcsProcessMidiFile32Bars)->Unit(benchmark::kMicrosecond);

void BM_GuiProcsProcessMidiFile32BarsTransformReference(benchmark::State& state) {
    cMidiPlayerData data;
    midiFileToPlayerData(benchGroove(32, 1), data);
    cSequencerParams params;
    for (const char* name : {"Enable", "Quantize_Enable", "Swing_Enable", "Humanize_Vel_Enable", "Humanize_Pos_Enable",
                             "Velocity_Enable", "Accentuate_Enable"})
        params.set(name, 1.0f);
    params.set("Quantize_Amount", 0.5f);
    params.set("Swing_Amount", 0.6f);
    params.set("Humanize_Vel", 0.3f);
    params.set("Humanize_Pos", 0.2f);
    for (auto _ : state) {
        // The transform gets its own copy of the events and the length, so each iteration starts
        // from the same input whatever the call does to them. The copy is part of the measured
        // time.
        std::vector<PlugWrap::cMidiEvent> events = data.fEvents;
        float length = static_cast<float>(data.fLength);
        cVqGUISequencerData::FilterAndUpdate(length, events, params.fValues, 4, 4);
        benchmark::DoNotOptimize(events.data());
    }
}
BENCHMARK(BM_GuiProcsProcessMidiFile32BarsTransformReference)->Unit(benchmark::kMicrosecond);

// Four instances' recorded takes of 32 bars each; the window merges them into its own row.
void BM_GuiProcsMergeFourInstances(benchmark::State& state) {
    ProcsSetup& s = ProcsSetup::get();
    std::vector<std::string> takes;
    for (int32_t i = 0; i < 4; ++i)
        takes.push_back(beatMidiToHex(benchGroove(32, i)));
    // Tops the list up to three, so a repeated call of this function adds no more stores. With the
    // window's own store that makes four instances.
    while (s.others.size() < 3)
        s.others.push_back(getPelmorGlobals()->createModel(1000));
    s.store->setData(Model::findOrCreateString(s.store, "RecordedMidiText", ""), takes[0].c_str(), -1);
    for (size_t i = 0; i < 3; ++i)
        s.others[i]->setData(Model::findOrCreateString(s.others[i], "RecordedMidiText", ""), takes[i + 1].c_str(), -1);
    const int32_t row = Model::requireRow(*s.store, "RecordedMidiText");
    for (auto _ : state) {
        state.PauseTiming();
        // The merge writes its result into this row, so the window's own take is put back before
        // each iteration, outside the timing. Otherwise the second iteration would merge a take
        // that already holds the other three.
        s.store->setData(row, takes[0].c_str(), -1);
        state.ResumeTiming();
        s.window->getLua()->doString("cpp:proc('mergeMidiOfAllPlugInstances', 'RecordedMidiText')", "bench");
    }
    state.counters["instances"] = static_cast<double>(s.store->getNumStores());
}
BENCHMARK(BM_GuiProcsMergeFourInstances)->Unit(benchmark::kMicrosecond);

void BM_GuiProcsMergeFourInstancesParseReference(benchmark::State& state) {
    std::vector<std::string> takes;
    for (int32_t i = 0; i < 4; ++i)
        takes.push_back(beatMidiToHex(benchGroove(32, i)));
    for (auto _ : state)
        for (const std::string& t : takes) {
            cMidiFile file;
            cMidiParserReadTextMem source(t.c_str());
            benchmark::DoNotOptimize(file.read(source));
        }
}
BENCHMARK(BM_GuiProcsMergeFourInstancesParseReference)->Unit(benchmark::kMicrosecond);

}  // namespace
