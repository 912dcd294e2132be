// The groove library at start-up and in the browser: loading a MidiDb.csv of 10000 grooves
// (each with its MIDI file as hex text) and one query with every term on, answered into the
// model rows. BM_BeatsCsvParse10000 is the reference: the same text split into cells only.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "BeatsQuery.h"
#include "CSVTable.h"
#include "Model.h"

namespace {

constexpr int kGrooves = 10000;

// The demo library's grooves repeated in numbered groups at other tempos, feels and patterns.
const std::string& libraryText()
{
    static const std::string text = [] {
        std::ifstream in(std::string(PELMOR_SOURCE_DIR) + "/content/demo/beats/MidiDb.csv", std::ios::binary);
        const std::string demo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        cBeatsDB source(false);
        source.parseBeatCsvText(demo, "MidiDb.csv");
        cBeatsDB many(false);
        for (int i = 0; source.getRecordCount() > 0 && i < kGrooves; ++i) {
            cBeatRecord r = source.recordAt(i % source.getRecordCount());
            const int round = i / source.getRecordCount();
            r.Group += " " + std::to_string(round);
            r.Tempo = static_cast<float>(70 + (round * 37 + i % 6) % 111);
            r.Swing = 0.5f + static_cast<float>(round % 4) * 0.06f;
            r.HH_Vel ^= (round * 0x10101) & 0x924924;
            r.KK_Vel ^= (round * 0x20202) & 0xB6DB6D;
            many.addBeat(r);
        }
        return many.beatCsvText(true);
    }();
    return text;
}

void BM_BeatsCsvParse10000(benchmark::State& state)
{
    const std::string& text = libraryText();
    for (auto _ : state) {
        cCSVTable table(text.data(), static_cast<ptrdiff_t>(text.size()));
        benchmark::DoNotOptimize(table.getNumRows());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BeatsCsvParse10000)->Unit(benchmark::kMillisecond);

void BM_BeatsLoad10000(benchmark::State& state)
{
    const std::string& text = libraryText();
    for (auto _ : state) {
        cBeatsDB db;
        benchmark::DoNotOptimize(db.parseBeatCsvText(text, "MidiDb.csv"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BeatsLoad10000)->Unit(benchmark::kMillisecond);

// One browser query: every score term, the hi-hat, snare and kick grid, a tempo window that
// most grooves pass, and the answer with the main variant of every listed group.
void BM_BeatsQuery10000(benchmark::State& state)
{
    cBeatsDB db;
    db.parseBeatCsvText(libraryText(), "MidiDb.csv");
    std::shared_ptr<Model::iStore> store = Model::createStore(1000);
    auto setFloat = [&](const char* name, float value) {
        store->setFloat(Model::findOrCreateFloat(*store, name, value), value);
    };
    auto setText = [&](const char* name, const char* value) {
        store->setData(Model::findOrCreateString(*store, name, value), value, -1);
    };
    setText("B_Wanted_Library", "All");
    setText("B_Wanted_Category", "All");
    setText("B_Wanted_TimeSign", "All");
    setText("B_Wanted_Swing", "Swing");
    setText("B_Wanted_GridHHType", "HH");
    setText("B_Wanted_GridSNType", "Snare");
    setFloat("B_Wanted_Beats", 1);
    setFloat("B_Wanted_Fills", 1);
    setFloat("B_Wanted_NearHostTempo", 50);
    setFloat("B_Wanted_GridEnable", 1);
    setFloat("B_Wanted_GridHHEnable", 1);
    setFloat("B_Wanted_GridHHVel", 0x924924);
    setFloat("B_Wanted_GridSNEnable", 1);
    setFloat("B_Wanted_GridSNVel", 0x20020);
    setFloat("B_Wanted_GridKKEnable", 1);
    setFloat("B_Wanted_GridKKVel", 0x800900);
    setFloat("B_Wanted_ComplexityEnable", 1);
    setFloat("B_Wanted_IntensityEnable", 1);
    setFloat("HostTempo", 120);
    for (auto _ : state) {
        runBeatsQuery(*store, db, "B_");
        benchmark::DoNotOptimize(db.getResultIndexes().data());
    }
    state.counters["matches"] = static_cast<double>(db.getResultIndexes().size());
}
BENCHMARK(BM_BeatsQuery10000)->Unit(benchmark::kMillisecond);

}  // namespace
