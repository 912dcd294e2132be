// The simple reverb block per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64): arg 0 with a sounding input at its usual settings, arg 1 after the
// input fell silent and the tail rang out, so the block only hands on silence.
#include "BlockBenchSupport.h"

namespace {

void BM_FxSimpleReverb(benchmark::State& state)
{
    blockbench::cBlockBench g;
    auto* source = g.addSource("Src");
    source->fConstant = false;
    g.add("FX", "cSimpleReverb", "", "FX_");
    g.fRootC->connect("Src.out", "FX.in");
    g.fRootC->connect("FX.out", "outAudio");
    g.finish();
    g.setFloat("FX_RoomSize", 0.5f);
    g.setFloat("FX_Dampening", 0.3f);
    g.setFloat("FX_PreDelay", 0.05f);
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    if (state.range(0) == 1) {
        g.silence();
        // Room 0.5 at 48 kHz: the tail is about 6 s.
        for (int i = 0; i < 6000; ++i)
            g.runBatch();
    }
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxSimpleReverb)->Arg(0)->Arg(1);

}  // namespace
