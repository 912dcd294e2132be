// The chorus and flutter blocks per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64): arg 0 with a sounding input at usual settings, arg 1 silent (the
// chorus after its tail rang out; the flutter hands silence on at once).
#include <string>
#include <utility>
#include <vector>

#include "BlockBenchSupport.h"

namespace {

// A graph of the source feeding the block, run until settled with the rows set.
void runBlock(benchmark::State& state, const char* type, const char* conf,
              const std::vector<std::pair<std::string, float>>& rows, int silentBatches)
{
    blockbench::cBlockBench g;
    g.addEffect(type, conf);
    g.setRows(rows);
    g.runFor(100);
    if (state.range(0) == 1) {
        g.silence();
        g.runFor(silentBatches);
    }
    blockbench::runBatches(state, g);
}

// The most voices, spread and both filters: the heaviest usual setting.
void BM_FxChorus(benchmark::State& state)
{
    runBlock(state, "cChorus", "",
             {{"FX_Enable", 1.0f}, {"FX_Voices", 8.0f}, {"FX_FilterHi", 0.8f}, {"FX_FilterLo", 0.1f}}, 100);
}
BENCHMARK(BM_FxChorus)->Arg(0)->Arg(1);

// Per-channel wear, drop-outs and both gain histories.
void BM_FxFlutter(benchmark::State& state)
{
    runBlock(state, "cFlutter", "size,300",
             {{"FX_WearPanEnable", 1.0f}, {"FX_WearPan", 0.3f}, {"FX_DropOutsAmount", 1.0f},
              {"FX_DropOutSteerSig", 0.6f}},
             10);
}
BENCHMARK(BM_FxFlutter)->Arg(0)->Arg(1);

}  // namespace
