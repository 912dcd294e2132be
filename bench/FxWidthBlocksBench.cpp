// The stereo width and waveform view blocks per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64): arg 0 with a sounding input at usual settings, arg 1 with a silent
// input, which both hand on at once.
#include "BlockBenchSupport.h"

namespace {

void runFx(benchmark::State& state, const char* type, const char* row, float value)
{
    blockbench::cBlockBench g;
    g.addEffect(type);
    g.setFloat(row, value);
    g.runFor(100);
    if (state.range(0) == 1)
        g.silence();
    g.runFor(10);
    blockbench::runBatches(state, g);
}

void BM_FxStereoWidth(benchmark::State& state)
{
    // A width away from the middle, so the gains are applied to every frame.
    runFx(state, "cStereoWidth", "FX_Width", 0.8f);
}
BENCHMARK(BM_FxStereoWidth)->Arg(0)->Arg(1);

void BM_FxAudioWaveViz(benchmark::State& state) { runFx(state, "cAudioWaveViz", "FX_Enable", 1.0f); }
BENCHMARK(BM_FxAudioWaveViz)->Arg(0)->Arg(1);

}  // namespace
