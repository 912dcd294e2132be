// The resonator network block per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64). Args: the rate and the network channels (1 or 2, stereo reverb mode
// with the wobbling pre-delay); a rate of 0 stands for 48 kHz after the input fell silent and
// the tail rang out, so the block only hands on silence.
#include "BlockBenchSupport.h"

namespace {

void BM_FxResonatorNetwork(benchmark::State& state)
{
    const bool silent = state.range(0) == 0;
    blockbench::cBlockBench g;
    g.addEffect("cResoX", "", silent ? 48000.0f : static_cast<float>(state.range(0)));
    g.setRows({{"FX_Enable", 1.0f}, {"FX_Level", 0.5f}, {"FX_Dampen", 0.2f}, {"FX_Soften", 0.5f}});
    if (state.range(1) == 2)
        g.setRows({{"FX_StereoMode", 1.0f},
                   {"FX_StereoDetune", 0.3f},
                   {"FX_PreWobbleNoise", 0.5f},
                   {"FX_PreWobbleNoiseAmount", 0.5f}});
    if (silent)
        g.setFloat("FX_Decay", 0.0f);  // a tail of 2.5 s
    g.runFor(100);
    if (silent) {
        g.silence();
        g.runFor(48000 * 3 / 64);
    }
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxResonatorNetwork)
    ->Args({44100, 1})
    ->Args({44100, 2})
    ->Args({96000, 2})
    ->Args({192000, 2})
    ->Args({0, 2});

}  // namespace
