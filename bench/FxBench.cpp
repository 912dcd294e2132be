// The delay block per 64-frame stereo batch in a graph (read against BM_BlockReferenceCopy64):
// arg 0 with a sounding input at its usual settings, arg 1 after the input fell silent and the
// tail rang out, so the block only hands on silence.
#include "BlockBenchSupport.h"

namespace {

void BM_FxDelay(benchmark::State& state)
{
    blockbench::cBlockBench g;
    g.setHostRows();
    g.addEffect("cDelay");
    g.setRows({{"FX_Enable", 1.0f}, {"FX_Time", 0.3f}, {"FX_Filter_Hi", 0.8f}, {"FX_Filter_Lo", 0.1f}});
    g.runFor(100);
    if (state.range(0) == 1) {
        g.silence();
        // Level 0.67 at 0.09 s: the tail is about 3.2 s.
        g.runFor(4000);
    }
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxDelay)->Arg(0)->Arg(1);

}  // namespace
