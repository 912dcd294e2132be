// The delay block per 64-frame stereo batch in a graph (read against BM_BlockReferenceCopy64):
// arg 0 with a sounding input at its usual settings, arg 1 after the input fell silent and the
// tail rang out, so the block only hands on silence.
#include "BlockBenchSupport.h"

namespace {

void BM_FxDelay(benchmark::State& state)
{
    blockbench::cBlockBench g;
    g.setFloat("HostTempo", 120.0f);
    g.setFloat("HostPositionBeat", 0.0f);
    g.setFloat("HostPositionFrac", 0.0f);
    auto* source = g.addSource("Src");
    source->fConstant = false;
    g.add("FX", "cDelay", "", "FX_");
    g.fRootC->connect("Src.out", "FX.in");
    g.fRootC->connect("FX.out", "outAudio");
    g.finish();
    g.setFloat("FX_Enable", 1.0f);
    g.setFloat("FX_Time", 0.3f);
    g.setFloat("FX_Filter_Hi", 0.8f);
    g.setFloat("FX_Filter_Lo", 0.1f);
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    if (state.range(0) == 1) {
        g.silence();
        // Level 0.67 at 0.09 s: the tail is about 3.2 s.
        for (int i = 0; i < 4000; ++i)
            g.runBatch();
    }
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxDelay)->Arg(0)->Arg(1);

}  // namespace
