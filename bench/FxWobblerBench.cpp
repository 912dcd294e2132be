// The wobbler block per 64-frame stereo batch in a graph (read against BM_BlockReferenceCopy64):
// arg 0 with a sounding input at usual settings (both sines, noise offset, half mix, the two
// modulation histories), arg 1 silent after its tail rang out.
#include <utility>

#include "BlockBenchSupport.h"

namespace {

void BM_FxWobbler(benchmark::State& state)
{
    blockbench::cBlockBench g;
    auto* source = g.addSource("Src");
    source->fConstant = false;
    g.add("FX", "cWobbler", "size,300", "FX_");
    g.fRootC->connect("Src.out", "FX.in");
    g.fRootC->connect("FX.out", "outAudio");
    g.finish();
    for (const auto& [row, value] : {std::pair<const char*, float>{"FX_Enable", 1.0f}, {"FX_Depth", 0.5f},
                                     {"FX_LfoNoise", 0.3f}, {"FX_LfoNoiseScaler", 0.5f}, {"FX_StereoPhase", 0.25f},
                                     {"FX_Mix", 0.5f}})
        g.setFloat(row, value);
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    if (state.range(0) == 1) {
        g.silence();
        for (int i = 0; i < 60; ++i)
            g.runBatch();
    }
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxWobbler)->Arg(0)->Arg(1);

}  // namespace
