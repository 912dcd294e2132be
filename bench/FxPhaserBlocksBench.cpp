// The phaser and tremolo blocks per 64-frame stereo batch in a graph (read against BM_BlockReferenceCopy64):
// the phaser's args are the rate and the "Stages" row; a rate of 0 stands for 48 kHz after the
// input fell silent and the short tail rang out, so the block only hands on silence.
#include "BlockBenchSupport.h"

namespace {

// A graph of the source into the block of that key, prepared at the rate and switched on.
void buildGraph(blockbench::cBlockBench& g, const char* key, float rate)
{
    g.setHostRows();
    g.addEffect(key, "", rate);
    g.setFloat("FX_Enable", 1.0f);
}

void BM_FxPhaser(benchmark::State& state)
{
    const bool silent = state.range(0) == 0;
    blockbench::cBlockBench g;
    buildGraph(g, "cPhaser", silent ? 48000.0f : static_cast<float>(state.range(0)));
    g.setFloat("FX_Stages", static_cast<float>(state.range(1)));
    g.runFor(100);
    if (silent) {
        g.silence();
        g.runFor(10);
    }
    blockbench::runBatches(state, g);
}
// Usual settings at 44.1 and 96 kHz (20 and 44 stages), the longest chain (104 stages) at 96 and
// 192 kHz, and silence.
BENCHMARK(BM_FxPhaser)
    ->Args({44100, 20})
    ->Args({96000, 20})
    ->Args({96000, 60})
    ->Args({192000, 20})
    ->Args({192000, 40})
    ->Args({0, 20});

// The tremolo with filter and panner at 48 kHz (arg 0), and after the input fell silent (arg 1).
void BM_FxTremolo(benchmark::State& state)
{
    blockbench::cBlockBench g;
    buildGraph(g, "cTremolo", 48000.0f);
    g.setRows({{"FX_FilterEnable", 1.0f}, {"FX_PannerDepth", 0.6f}, {"FX_Shape", 2.0f}});
    g.runFor(100);
    if (state.range(0) == 1)
        g.silence();
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxTremolo)->Arg(0)->Arg(1);

}  // namespace
