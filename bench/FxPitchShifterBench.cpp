// The pitch shifter block per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64), in mode 0 and mode 1 (first argument): the average over
// consecutive batches (second argument 0), the batch that runs a frame of both channels (1;
// every other batch does), and a silent input after the tail rang out (2).
#include "BlockBenchSupport.h"

namespace {

void BM_FxPitchShifter(benchmark::State& state)
{
    blockbench::cBlockBench g;
    auto* source = g.addSource("Src");
    source->fConstant = false;
    g.add("FX", "cPitchShifter", "", "FX_");
    g.fRootC->connect("Src.out", "FX.in");
    g.fRootC->connect("FX.out", "outAudio");
    g.finish();
    g.setFloat("FX_Type", static_cast<float>(state.range(0)));
    g.setFloat("FX_Pitch", 0.75f);
    g.setFloat("FX_Mix", 0.5f);
    // An even count: the next batch is the one without a frame.
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    switch (state.range(1)) {
    case 1:
        for (auto _ : state) {
            state.PauseTiming();
            g.runBatch();
            state.ResumeTiming();
            g.runBatch();
            benchmark::DoNotOptimize(g.fBuffer.fChannels[0][0]);
        }
        state.SetItemsProcessed(state.iterations());
        return;
    case 2:
        g.silence();
        for (int i = 0; i < 100; ++i)
            g.runBatch();
        break;
    default:
        break;
    }
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_FxPitchShifter)->ArgsProduct({{0, 1}, {0, 1, 2}});

}  // namespace
