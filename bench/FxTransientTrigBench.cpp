// The transient trigger per 64-frame stereo batch in a graph (read against
// BM_BlockReferenceCopy64): a dense train of drum-like hits, so that followers, analyser feeds,
// fingerprints and the delay-line passes all run. Args: the rate (0 stands for 48 kHz after the
// input fell silent and the delay drained), the detection (1 new, 0 old) and the hit spacing in
// milliseconds.
#include <cmath>

#include "BlockBenchSupport.h"

namespace {

// Decaying noise bursts every spacing samples, with a tone, at varying strength.
class cHitTrain : public Block::abcBlock {
public:
    explicit cHitTrain(const Block::cConstructData& d) : abcBlock(d)
    {
        registerPort(&fOut, "out", Block::kFirstOutputPort, 2);
    }
    void prepare(float rate) override { fDecay = std::exp(-1.0f / (0.04f * rate)); }
    void process(int32_t, Block::cAudioBatchBuffer& b) override
    {
        if (fLevel == 0.0f) {
            b.fLevel = 0.0f;
            return;
        }
        for (int i = 0; i < Block::kBatchFrames; ++i) {
            if (fCount++ % fSpacing == 0) {
                fEnvelope = 0.3f + 0.7f * static_cast<float>((fCount / fSpacing) % 5) / 4.0f;
            }
            fSeed = fSeed * 1664525u + 1013904223u;
            const float n = static_cast<float>(fSeed >> 8) / 8388608.0f - 1.0f;
            fPhase += 0.03f;
            const float v = fEnvelope * (0.6f * n + 0.4f * std::sin(fPhase));
            b.fChannels[0][i] = v;
            b.fChannels[1][i] = 0.8f * v;
            fEnvelope *= fDecay;
        }
        b.fLevel = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t, int32_t tick) override { Block::wakeEndpoint(fOut, tick); }

    int fSpacing = 4410;
    float fLevel = 1.0f;
    float fEnvelope = 0.0f, fDecay = 0.999f, fPhase = 0.0f;
    uint32_t fSeed = 1;
    int64_t fCount = 0;
    Block::cConnection* fOut = nullptr;
};

void BM_FxTransientTrig(benchmark::State& state)
{
    const bool silent = state.range(0) == 0;
    const float rate = silent ? 48000.0f : static_cast<float>(state.range(0));
    blockbench::cBlockBench g;
    auto src = Block::makeBlock<cHitTrain>(g.data("Root/Src", "test", ""));
    g.fRootC->addBlock("Src", src);
    auto* train = static_cast<cHitTrain*>(src.get());
    train->fSpacing = static_cast<int>(rate * static_cast<float>(state.range(2)) * 0.001f);
    g.add("Trig", "cTransientTrig", "wsize,300", "TT_");
    g.fRootC->connect("Src.out", "Trig.in");
    g.fRootC->connect("Trig.out", "outAudio");
    g.finish(true, rate);
    g.setFloat("TT_NewTrigAlgo", static_cast<float>(state.range(1)));
    g.setFloat("TT_FingerprintEnableTarget1", 1.0f);
    g.setFloat("TT_FingerprintEnableTarget2", 1.0f);
    for (int i = 0; i < 400; ++i)
        g.runBatch();
    // Two targets learned from the train, so that every hit is compared.
    g.setFloat("TT_FingerprintSetTarget1", 1.0f);
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    g.setFloat("TT_FingerprintSetTarget2", 1.0f);
    for (int i = 0; i < 100; ++i)
        g.runBatch();
    if (silent) {
        train->fLevel = 0.0f;
        for (int i = 0; i < 400; ++i)
            g.runBatch();
    }
    blockbench::runBatches(state, g);
}
// Hits every 60 ms (dense) and 250 ms at 44.1 kHz with both detections, at 96 kHz, and silence.
BENCHMARK(BM_FxTransientTrig)
    ->Args({44100, 1, 60})
    ->Args({44100, 0, 60})
    ->Args({44100, 1, 250})
    ->Args({96000, 1, 60})
    ->Args({0, 1, 60});

}  // namespace
