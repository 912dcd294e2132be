// The chorus and flutter blocks per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64): arg 0 with a sounding input at usual settings, arg 1 silent (the
// chorus after its tail rang out; the flutter hands silence on at once).
#include <initializer_list>
#include <utility>

#include "BlockBenchSupport.h"

namespace {

// A graph of the source feeding the block, run until settled with the rows set.
void runBlock(benchmark::State& state, const char* type, const char* conf,
              std::initializer_list<std::pair<const char*, float>> rows, int silentBatches)
{
    blockbench::cBlockBench g;
    auto* source = g.addSource("Src");
    source->fConstant = false;
    g.add("FX", type, conf, "FX_");
    g.fRootC->connect("Src.out", "FX.in");
    g.fRootC->connect("FX.out", "outAudio");
    g.finish();
    for (const auto& [row, value] : rows)
        g.setFloat(row, value);
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    if (state.range(0) == 1) {
        g.silence();
        for (int i = 0; i < silentBatches; ++i)
            g.runBatch();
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
