// The limiter and the simple compressor per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64): arg 0 with a sounding input at usual settings, arg 1 after the
// input fell silent; the compressor's arg 2 detects on a high-passed sidechain.
#include <string>
#include <utility>
#include <vector>

#include "BlockBenchSupport.h"

namespace {

void runDynamics(benchmark::State& state, const char* type, const std::string& conf,
                 const std::vector<std::pair<std::string, float>>& rows)
{
    blockbench::cBlockBench g;
    g.addEffect(type, conf, 48000.0f, !conf.empty());
    g.setFloat("GuiWindowIsOpen", 1.0f);
    g.setRows(rows);
    g.runFor(100);
    if (state.range(0) == 1) {
        g.silence();
        g.runFor(10);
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
