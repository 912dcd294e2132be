// The crossover, the click remover, the peak meter and the simple synth, one 64-frame
// batch per iteration in their usual settings (read against BM_BlockReferenceCopy64).
#include "BlockBenchSupport.h"

namespace {

// Source -> block -> output, with the block's rows set before it is made.
void runFilterBench(benchmark::State& state, const std::string& key, const std::string& conf,
                    const std::string& prefix, std::vector<std::pair<std::string, float>> rows,
                    const std::string& outPort = "out")
{
    blockbench::cBlockBench g;
    for (auto& r : rows)
        g.setFloat(r.first, r.second);
    blockbench::cBenchSource* src = g.addSource("Src");
    src->fConstant = false;
    g.add("B", key, conf, prefix);
    g.fRootC->connect("Src.out", "B.in");
    g.fRootC->connect("B." + outPort, "outAudio");
    g.finish();
    blockbench::runBatches(state, g);
}

// Steepness in percent: 0 and 50 run one-pole stages, 100 the second-order pair.
void BM_BlockCrossover(benchmark::State& state)
{
    const float steepness = static_cast<float>(state.range(0)) / 100.0f;
    blockbench::cBlockBench g;
    g.setFloat("X_Enable", 1.0f);
    g.setFloat("X_Freq", 0.5f);
    g.setFloat("X_Steepness", steepness);
    blockbench::cBenchSource* src = g.addSource("Src");
    src->fConstant = false;
    g.add("X", "cCrossover", "", "X_");
    g.fRootC->connect("Src.out", "X.in");
    // Both bands reach the output, as a split feeding two effect chains would.
    g.fRootC->connect("X.lo", "outAudio");
    g.fRootC->connect("X.hi", "outAudio");
    g.finish();
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_BlockCrossover)->Arg(0)->Arg(50)->Arg(100);

void BM_BlockClickFix(benchmark::State& state) { runFilterBench(state, "cClickFix", "", "", {}); }
BENCHMARK(BM_BlockClickFix);

// With the window open (closed, the meter does nothing).
void BM_BlockPeakMeasure(benchmark::State& state)
{
    runFilterBench(state, "cPeakMeasure", "", "Out1_", {{"GuiWindowIsOpen", 1.0f}});
}
BENCHMARK(BM_BlockPeakMeasure);

// All 127 voices held.
void BM_BlockSimpleSynth(benchmark::State& state)
{
    const int voices = static_cast<int>(state.range(0));
    blockbench::cBlockBench g;
    blockbench::cBenchMidiSource* midi = g.addMidiSource("Midi");
    g.add("S", "cSimpleSynth", "", "Syn_");
    g.fRootC->connect("Midi.outMidi", "S.inMidi");
    g.fRootC->connect("S.out", "outAudio");
    g.finish();
    for (int i = 0; i < voices; ++i)
        midi->send(0x90, static_cast<uint8_t>(i % 128), 100, 0, g.fTick);
    g.runBatch();
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_BlockSimpleSynth)->Arg(1)->Arg(127);

}  // namespace
