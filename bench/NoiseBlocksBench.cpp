// The noise blocks in their usual settings, fed by a ramp, with one noise stack in memory
// (a 44.1 kHz stereo noise, so the 48 kHz graph resamples it). Read against
// BM_BlockReferenceCopy64.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AEStack.h"
#include "BlockBenchSupport.h"
#include "NoiseBlocks.h"
#include "StubGlobals.h"
#include "sampler/SamplerTestFakes.h"

namespace {

class cBenchNoiseSource : public iAESampleDataSupplier {
public:
    explicit cBenchNoiseSource(int length) : fLeft(static_cast<size_t>(length)), fRight(static_cast<size_t>(length))
    {
        uint32_t state = 12345u;
        for (int i = 0; i < length; ++i) {
            state = state * 1664525u + 1013904223u;
            fLeft[static_cast<size_t>(i)] = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
            state = state * 1664525u + 1013904223u;
            fRight[static_cast<size_t>(i)] = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
        }
    }
    const std::string& getName() override { return fName; }
    bool isMono() override { return false; }
    int getLength() override { return static_cast<int>(fLeft.size()); }
    float getSampleRate() override { return 44100.0f; }
    int alignPosition(int frame) override { return frame; }
    bool isRangeLoaded(int, int) override { return true; }
    void requestRange(int, int, int) override {}
    int ReadStereo(int offset, int count, float* left, float* right) override
    {
        const int length = getLength();
        if (offset < 0 || offset >= length)
            return 0;
        const int n = std::min(count, length - offset);
        for (int i = 0; i < n; ++i) {
            left[i] = fLeft[static_cast<size_t>(offset + i)];
            right[i] = fRight[static_cast<size_t>(offset + i)];
        }
        return n;
    }
    float getLevelAt(int) override { return 1.0f; }
    int getPeakPosition() override { return 0; }
    void addUsers(int) override {}
    int serviceLoadRequest(const sSampleLoadJob&, int progress) override { return progress; }
    void unload(int) override {}

private:
    std::string fName = "bench noise";
    std::vector<float> fLeft, fRight;
};

// The noise and its stack outlive the graph.
struct cNoiseBenchRig {
    cBenchNoiseSource fSource{44100 * 2};
    std::shared_ptr<SamplerTest::cFakeStack> fStack = std::make_shared<SamplerTest::cFakeStack>("bench noise stack");
    std::shared_ptr<cStubPelmorGlobals> fGlobals = std::make_shared<cStubPelmorGlobals>();
    blockbench::cBlockBench fGraph;

    cNoiseBenchRig(const std::string& type, const std::string& conf)
    {
        fStack->fLayer.fSlot[0] = &fSource;
        fGlobals->addMultiSample(Block::kNoiseKitPieceId, 0, fStack);
        fGraph.addSource("Src");
        Block::cConstructData d = fGraph.data("Root/N", type, conf, "N_");
        d.fGlobals = fGlobals;
        fGraph.fRootC->addBlock("N", fGraph.fFactory->create(d));
        fGraph.fRootC->connect("Src.out", "N.in");
        fGraph.fRootC->connect("N.out", "outAudio");
    }
    ~cNoiseBenchRig() { fGraph.fRoot.reset(); }
};

// The gate held open by the input, the noise at its default level.
void BM_BlockNoise(benchmark::State& state)
{
    cNoiseBenchRig rig("cNoise", "");
    auto& g = rig.fGraph;
    g.fSources[0]->fConstant = false;
    g.setFloat("N_Enable", 1.0f);
    g.setFloat("N_NoiseLevel", 0.75f);
    g.finish();
    // The noise does not loop: rewind it (as a sample change does) before it runs out.
    int32_t batches = 0;
    for (auto _ : state) {
        if ((++batches & 1023) == 0)
            g.setFloat("FX_ResetCounter", static_cast<float>(batches));
        g.runBatch();
        benchmark::DoNotOptimize(g.fBuffer.fChannels[0][0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockNoise);

// Following the input's envelope, with the tone shelf on and a peak history for the display.
void BM_BlockNoiseFX(benchmark::State& state)
{
    cNoiseBenchRig rig("cNoiseFX", "wsize,64");
    auto& g = rig.fGraph;
    g.fSources[0]->fConstant = false;
    g.setFloat("N_Enable", 1.0f);
    g.setFloat("N_NoiseLevel", 0.9f);
    g.setFloat("N_Tone", 0.6f);
    g.setFloat("HostIsPlaying", 1.0f);
    g.finish();
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_BlockNoiseFX);

}  // namespace
