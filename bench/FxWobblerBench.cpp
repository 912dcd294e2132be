// The wobbler block per 64-frame stereo batch in a graph (read against BM_BlockReferenceCopy64):
// arg 0 with a sounding input at usual settings (both sines, noise offset, half mix, the two
// modulation histories), arg 1 silent after its tail rang out.
#include "BlockBenchSupport.h"

namespace {

void BM_FxWobbler(benchmark::State& state)
{
    blockbench::cBlockBench g;
    g.addEffect("cWobbler", "size,300");
    g.setRows({{"FX_Enable", 1.0f}, {"FX_Depth", 0.5f}, {"FX_LfoNoise", 0.3f}, {"FX_LfoNoiseScaler", 0.5f},
               {"FX_StereoPhase", 0.25f}, {"FX_Mix", 0.5f}});
    g.runFor(100);
    if (state.range(0) == 1) {
        g.silence();
        g.runFor(60);
    }
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxWobbler)->Arg(0)->Arg(1);

}  // namespace
