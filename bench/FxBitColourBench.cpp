// The bit colour and sample degrader blocks per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64). Arg 0 of each: the sample rate, or 0 for 48 kHz after the input fell
// silent (the blocks have no tail, so they only hand on silence).
#include <string>
#include <utility>
#include <vector>

#include "BlockBenchSupport.h"

namespace {

using tRows = std::vector<std::pair<const char*, float>>;

// Source into the block of that key, switched on, with the rows given; run until settled.
void setUp(blockbench::cBlockBench& g, const char* key, int64_t rateArg, const tRows& rows)
{
    g.setHostRows();
    g.addEffect(key, "", rateArg == 0 ? 48000.0f : static_cast<float>(rateArg));
    g.setFloat("FX_Enable", 1.0f);
    for (const auto& [row, value] : rows)
        g.setFloat(std::string("FX_") + row, value);
    g.runFor(200);
    if (rateArg == 0)
        g.silence();
}

// Arg 1: 0 the block's default rows, 1 the heavier rows given.
void runBlock(benchmark::State& state, const char* key, const tRows& heavier)
{
    blockbench::cBlockBench g;
    setUp(g, key, state.range(0), state.range(1) == 0 ? tRows{} : heavier);
    blockbench::runBatches(state, g);
}

// Usual: a full-range band, 5 bits, 200 Hz hold. Heavier: band only with both filter stages,
// alias smoothing, slew limit and output low-pass.
void BM_FxBitColour(benchmark::State& state)
{
    runBlock(state, "cBitColor",
             {{"Focus", 0.0f}, {"FilterLo", 0.3f}, {"FilterHi", 0.8f}, {"AliasSmoothing", 1.0f},
              {"BitDepth", 0.2f}, {"DegradeSR", 0.7f}, {"DegradeModDepth", 0.5f}});
}
BENCHMARK(BM_FxBitColour)->Args({44100, 0})->Args({96000, 0})->Args({48000, 1})->Args({0, 0});

// Usual: hold and crush. Heavier: with the oscillator and the transient detector.
void BM_FxSampleDegrader(benchmark::State& state)
{
    runBlock(state, "cSampleDegrader",
             {{"LfoDepth", 0.5f}, {"LfoShape", 2.0f}, {"AttackDepth", 0.8f}, {"DecayDepth", 0.3f}});
}
BENCHMARK(BM_FxSampleDegrader)->Args({44100, 0})->Args({48000, 1})->Args({0, 0});

}  // namespace
