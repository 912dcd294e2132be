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
    auto* source = g.addSource("Src");
    source->fConstant = false;
    g.add("FX", "cResoX", "", "FX_");
    g.fRootC->connect("Src.out", "FX.in");
    g.fRootC->connect("FX.out", "outAudio");
    g.finish(true, silent ? 48000.0f : static_cast<float>(state.range(0)));
    g.setFloat("FX_Enable", 1.0f);
    g.setFloat("FX_Level", 0.5f);
    g.setFloat("FX_Dampen", 0.2f);
    g.setFloat("FX_Soften", 0.5f);
    if (state.range(1) == 2) {
        g.setFloat("FX_StereoMode", 1.0f);
        g.setFloat("FX_StereoDetune", 0.3f);
        g.setFloat("FX_PreWobbleNoise", 0.5f);
        g.setFloat("FX_PreWobbleNoiseAmount", 0.5f);
    }
    if (silent)
        g.setFloat("FX_Decay", 0.0f);  // a tail of 2.5 s
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    if (silent) {
        g.silence();
        for (int i = 0; i < 48000 * 3 / 64; ++i)
            g.runBatch();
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
