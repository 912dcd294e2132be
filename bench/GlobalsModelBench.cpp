// Model creation from "Params.csv": createModel of a 2000-parameter file with two set
// columns, read through the process globals from a temporary app folder, beside the
// reference of parsing the same text into a CSV table alone, in the same loop.
// Counters: "x_csv" = createModel's time over the table parse's; "rows" = model rows made.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "CSVTable.h"
#include "IOResourceInstance.h"
#include "Model.h"
#include "PelmorGlobalsImpl.h"
#include "globals/GlobalsTestSupport.h"
#include "ScanForResources.h"
#include "StringUtils.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 2000 parameters of the four types; every second one in "Set_State", every third in
// "Set_Extra".
std::string makeParams() {
    static const char* const kTypes[] = {"float", "int", "bool", "string"};
    std::string text = "SymbolName,Type,Default,HostTextStyle,Set_State,Set_Extra\r\n";
    char line[160];
    for (int i = 0; i < 2000; ++i) {
        const int type = i % 4;
        std::snprintf(line, sizeof line, "Param%04d,%s,%s,%s,%s,%s\r\n", i, kTypes[type],
                      type == 3 ? "\"Text, with a comma\"" : (i % 5 == 0 ? "0" : "0.75"),
                      i % 7 == 0 ? "Percent" : "", i % 2 == 0 ? "1" : "", i % 3 == 0 ? "x" : "");
        text += line;
    }
    return text;
}

class cParamsTree {
public:
    static cParamsTree& get() {
        static cParamsTree tree;
        return tree;
    }
    std::string params;
    std::unique_ptr<cPelmorGlobals> globals;

private:
    cParamsTree() : params(makeParams()) {
        fFolders.write("app/Params.csv", params);
        globals = fFolders.makeGlobals();
    }
    ~cParamsTree() { globals.reset(); }
    globalstest::cGlobalsFolders fFolders;
};

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void BM_GlobalsCreateModel(benchmark::State& state) {
    cParamsTree& tree = cParamsTree::get();
    if (!tree.globals) {
        state.SkipWithError("no temporary folder");
        return;
    }
    double modelTime = 0, csvTime = 0;
    int32_t rows = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::shared_ptr<Model::iStore> store = tree.globals->createModel(16384);
        const auto t1 = Clock::now();
        cCSVTable table(tree.params.data(), static_cast<ptrdiff_t>(tree.params.size()));
        benchmark::DoNotOptimize(table.getNumRows());
        const auto t2 = Clock::now();
        rows = store->getObjectCount();
        modelTime += seconds(t0, t1);
        csvTime += seconds(t1, t2);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rows"] = rows;
    state.counters["model_ms"] = 1e3 * modelTime / n;
    state.counters["csv_ms"] = 1e3 * csvTime / n;
    state.counters["x_csv"] = csvTime > 0 ? modelTime / csvTime : 0;
}
BENCHMARK(BM_GlobalsCreateModel)->Unit(benchmark::kMillisecond);

}  // namespace
