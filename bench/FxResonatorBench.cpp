// The tuned resonator blocks per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64): the arg is the rate; a rate of 0 stands for 48 kHz after the input
// fell silent and the ring ran out, so the block only hands on silence.
#include "BlockBenchSupport.h"

namespace {

// A graph of the source into the block of that key at the rate, switched on with its filters.
void runResonator(benchmark::State& state, const char* key)
{
    const bool silent = state.range(0) == 0;
    blockbench::cBlockBench g;
    g.addEffect(key, "", silent ? 48000.0f : static_cast<float>(state.range(0)));
    g.setRows({{"FX_Enable", 1.0f}, {"FX_HiddenEnable", 1.0f}, {"FX_Level", 0.5f}});
    // Past the fade-in.
    g.runFor(1000);
    if (silent) {
        // A short ring (2.5 s) to wait for: the tail is measured when the input falls silent.
        g.setFloat("FX_Decay", 0.0f);
        g.runFor(10);
        g.silence();
        g.runFor(48000 * 3 / 64);
    }
    blockbench::runBatches(state, g);
}

void BM_FxReso1(benchmark::State& state) { runResonator(state, "cReso1"); }
void BM_FxReso12(benchmark::State& state) { runResonator(state, "cReso12"); }

BENCHMARK(BM_FxReso1)->Arg(44100)->Arg(96000)->Arg(0);
BENCHMARK(BM_FxReso12)->Arg(44100)->Arg(96000)->Arg(192000)->Arg(0);

}  // namespace
