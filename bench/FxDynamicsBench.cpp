// The limiter and the simple compressor per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64): arg 0 with a sounding input at usual settings, arg 1 after the
// input fell silent; the compressor's arg 2 detects on a high-passed sidechain.
#include "BlockBenchSupport.h"

namespace {

void BM_FxLimiter(benchmark::State& state)
{
    blockbench::cBlockBench g;
    auto* source = g.addSource("Src");
    source->fConstant = false;
    g.add("FX", "cLimiter", "", "FX_");
    g.fRootC->connect("Src.out", "FX.in");
    g.fRootC->connect("FX.out", "outAudio");
    g.finish();
    g.setFloat("FX_Threshold", 0.3f);
    g.setFloat("GuiWindowIsOpen", 1.0f);
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    if (state.range(0) == 1) {
        g.silence();
        for (int i = 0; i < 10; ++i)
            g.runBatch();
    }
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxLimiter)->Arg(0)->Arg(1);

void BM_FxSimpleComp(benchmark::State& state)
{
    blockbench::cBlockBench g;
    auto* source = g.addSource("Src");
    source->fConstant = false;
    const bool sidechain = state.range(0) == 2;
    g.add("FX", "cSimpleComp", sidechain ? "sidechain" : "", "FX_");
    g.fRootC->connect("Src.out", "FX.in");
    if (sidechain)
        g.fRootC->connect("Src.out", "FX.insidechain");
    g.fRootC->connect("FX.out", "outAudio");
    g.finish();
    g.setFloat("FX_Threshold", 0.5f);
    g.setFloat("FX_Ratio", 0.7f);
    g.setFloat("FX_HiPassSidechain", sidechain ? 1.0f : 0.0f);
    g.setFloat("GuiWindowIsOpen", 1.0f);
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    if (state.range(0) == 1) {
        g.silence();
        for (int i = 0; i < 10; ++i)
            g.runBatch();
    }
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxSimpleComp)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
