// The phaser and tremolo blocks per 64-frame stereo batch in a graph (read against BM_BlockReferenceCopy64):
// the phaser's args are the rate and the "Stages" row; a rate of 0 stands for 48 kHz after the
// input fell silent and the short tail rang out, so the block only hands on silence.
#include "BlockBenchSupport.h"

namespace {

// A graph of the source into the block of that key, prepared at the rate and switched on.
void buildGraph(blockbench::cBlockBench& g, const char* key, float rate)
{
    g.setFloat("HostTempo", 120.0f);
    g.setFloat("HostPositionBeat", 0.0f);
    g.setFloat("HostPositionFrac", 0.0f);
    auto* source = g.addSource("Src");
    source->fConstant = false;
    g.add("FX", key, "", "FX_");
    g.fRootC->connect("Src.out", "FX.in");
    g.fRootC->connect("FX.out", "outAudio");
    g.finish(true, rate);
    g.setFloat("FX_Enable", 1.0f);
}

void BM_FxPhaser(benchmark::State& state)
{
    const bool silent = state.range(0) == 0;
    blockbench::cBlockBench g;
    buildGraph(g, "cPhaser", silent ? 48000.0f : static_cast<float>(state.range(0)));
    g.setFloat("FX_Stages", static_cast<float>(state.range(1)));
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    if (silent) {
        g.silence();
        for (int i = 0; i < 10; ++i)
            g.runBatch();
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
    g.setFloat("FX_FilterEnable", 1.0f);
    g.setFloat("FX_PannerDepth", 0.6f);
    g.setFloat("FX_Shape", 2.0f);
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    if (state.range(0) == 1)
        g.silence();
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxTremolo)->Arg(0)->Arg(1);

}  // namespace
