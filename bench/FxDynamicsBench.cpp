// The limiter and the simple compressor per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64): arg 0 with a sounding input at usual settings, arg 1 after the
// input fell silent; the compressor's arg 2 detects on a high-passed sidechain.
#include <string>
#include <utility>
#include <vector>

#include "BlockBenchSupport.h"

namespace {

void runDynamics(benchmark::State& state, const char* type, const std::string& conf,
                 const std::vector<std::pair<const char*, float>>& rows)
{
    blockbench::cBlockBench g;
    auto* source = g.addSource("Src");
    source->fConstant = false;
    g.add("FX", type, conf, "FX_");
    g.fRootC->connect("Src.out", "FX.in");
    if (!conf.empty())
        g.fRootC->connect("Src.out", "FX.insidechain");
    g.fRootC->connect("FX.out", "outAudio");
    g.finish();
    g.setFloat("GuiWindowIsOpen", 1.0f);
    for (const auto& [row, value] : rows)
        g.setFloat(row, value);
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    if (state.range(0) == 1) {
        g.silence();
        for (int i = 0; i < 10; ++i)
            g.runBatch();
    }
    blockbench::runBatches(state, g);
}

void BM_FxLimiter(benchmark::State& state) { runDynamics(state, "cLimiter", "", {{"FX_Threshold", 0.3f}}); }
BENCHMARK(BM_FxLimiter)->Arg(0)->Arg(1);

void BM_FxSimpleComp(benchmark::State& state)
{
    const bool sidechain = state.range(0) == 2;
    runDynamics(state, "cSimpleComp", sidechain ? "sidechain" : "",
                {{"FX_Threshold", 0.5f}, {"FX_Ratio", 0.7f}, {"FX_HiPassSidechain", sidechain ? 1.0f : 0.0f}});
}
BENCHMARK(BM_FxSimpleComp)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
