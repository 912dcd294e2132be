// The simple reverb block per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64): arg 0 with a sounding input at its usual settings, arg 1 after the
// input fell silent and the tail rang out, so the block only hands on silence.
#include "BlockBenchSupport.h"

namespace {

void BM_FxSimpleReverb(benchmark::State& state)
{
    blockbench::cBlockBench g;
    g.addEffect("cSimpleReverb");
    g.setRows({{"FX_RoomSize", 0.5f}, {"FX_Dampening", 0.3f}, {"FX_PreDelay", 0.05f}});
    g.runFor(100);
    if (state.range(0) == 1) {
        g.silence();
        // Room 0.5 at 48 kHz: the tail is about 6 s.
        g.runFor(6000);
    }
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxSimpleReverb)->Arg(0)->Arg(1);

}  // namespace
