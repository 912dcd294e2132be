// The transient shaper effect per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64) at 48 kHz with its usual 4 ms look-ahead and a history of 300 points:
// arg 0 neutral settings (the delay only), 1 classic mode shaping, 2 natural mode shaping,
// 3 switched off (the input passes while the delay keeps up), 4 after the input fell silent
// (the block sleeps).
#include "BlockBenchSupport.h"

namespace {

void BM_FxTransientShaperFX(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    blockbench::cBlockBench g;
    auto* source = g.addSource("Src");
    source->fConstant = false;
    g.add("FX", "cTransientShaperFX", "wsize,300", "FX_");
    g.fRootC->connect("Src.out", "FX.in");
    g.fRootC->connect("FX.out", "outAudio");
    g.finish(true, 48000.0f);
    g.setFloat("FX_Enable", mode == 3 ? 0.0f : 1.0f);
    if (mode == 1 || mode == 2 || mode == 4) {
        g.setFloat("FX_Attack", 0.8f);
        g.setFloat("FX_Sustain", 0.3f);
    }
    if (mode == 2)
        g.setFloat("FX_Natural", 1.0f);
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    if (mode == 4) {
        g.silence();
        for (int i = 0; i < 10; ++i)
            g.runBatch();  // the delay runs out, then the block sleeps
    }
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxTransientShaperFX)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4);

}  // namespace
