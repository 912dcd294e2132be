// The transient shaper per 64-frame stereo batch in a graph (read against BM_BlockReferenceCopy64)
// at 48 kHz: arg 0 neutral settings (the gain is 1, samples are left alone), 1 attack and decay
// both moved (the detector and eight followers run per frame), 2 the same with the held attack
// ratio, 3 after the input fell silent.
#include "BlockBenchSupport.h"

namespace {

void BM_FxTransientShaper(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    blockbench::cBlockBench g;
    g.addEffect("cTransientShaper");
    g.setRows({{"FX_Enable", 1.0f}, {"GuiWindowIsOpen", 1.0f}});
    if (mode >= 1)
        g.setRows({{"FX_Attack", 0.8f}, {"FX_Decay", 0.3f}});
    if (mode == 2)
        g.setFloat("FX_AttackDecayEnvTime", 0.2f);
    g.runFor(100);
    if (mode == 3)
        g.silence();
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxTransientShaper)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

}  // namespace
