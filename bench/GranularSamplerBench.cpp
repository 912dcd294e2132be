// The granular sampler with all 50 grains busy, and the audio player streaming a looping
// sample, per 64-frame batch in the block graph (read against BM_BlockReferenceCopy64).
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "AERawSample.h"
#include "AESampleManager.h"
#include "AudioPlayerBlock.h"
#include "BlockBenchSupport.h"
#include "GranularSamplerBlock.h"
#include "StubGlobals.h"

namespace {

// Ten seconds of two slightly detuned sines at 44.1 kHz.
std::vector<float> tone(float hz)
{
    std::vector<float> v(441000);
    for (size_t n = 0; n < v.size(); ++n)
        v[n] = 0.5f * std::sin(6.2831853f * hz * static_cast<float>(n) / 44100.0f);
    return v;
}

// PlayMode 6 (a grain at every frame while one is free) with 80 ms grains keeps all 50
// grains busy; the other rows keep their defaults (5 ms source jitter, a quarter faded,
// interpolation on).
void BM_BlockGranularSampler(benchmark::State& state)
{
    static const std::vector<float> left = tone(220.0f), right = tone(221.0f);
    blockbench::cBlockBench g;
    g.add("G", "cGranularSampler", "", "G_");
    g.fRootC->connect("G.out", "outAudio");
    const uint64_t list[4] = {reinterpret_cast<uint64_t>(left.data()),
                              reinterpret_cast<uint64_t>(left.data() + left.size()),
                              reinterpret_cast<uint64_t>(right.data()),
                              reinterpret_cast<uint64_t>(right.data() + right.size())};
    g.fStore->setData(g.fStore->find("G_SampleSourcePtr"), list, sizeof list);
    g.setFloat("G_PlayMode", 6.0f);
    g.setFloat("G_GrainLength", 1.0f);
    g.setFloat("G_PlayPos", 0.5f);
    g.finish();
    for (int i = 0; i < 8; ++i)
        g.runBatch();
    auto* block = dynamic_cast<Block::cGranularSamplerBlock*>(g.fRootC->getBlock("G").get());
    if (!block || block->getActiveGrainCount() != 50) {
        state.SkipWithError("the grains did not fill up");
        return;
    }
    blockbench::runBatches(state, g);
    state.counters["grains"] = block->getActiveGrainCount();
}
BENCHMARK(BM_BlockGranularSampler);

// A looping stereo sample of the sample manager; arg 0: the engine at 48 kHz (the 44.1 kHz
// sample is resampled), arg 1: at the sample's own rate.
void BM_BlockAudioPlayer(benchmark::State& state)
{
    const bool direct = state.range(0) != 0;
    auto manager = createSampleManager();
    manager->registerSample("Tone", std::make_unique<cAERawSample>(
                                        44100.0f, std::make_shared<std::vector<float>>(tone(220.0f)),
                                        std::make_shared<std::vector<float>>(tone(221.0f))));
    auto globals = std::make_shared<cStubPelmorGlobals>();
    globals->setSampleManager(manager);
    blockbench::cBlockBench g;
    g.setFloat("P_Loop", 1.0f);
    g.fStore->setData(g.fStore->findOrCreate("P_File", Model::kObjectRow), "Tone", -1);
    Block::cConstructData d = g.data("Root/P", "cAudioPlayer", "", "P_");
    d.fGlobals = globals;
    g.fRootC->addBlock("P", g.fFactory->create(d));
    g.fRootC->connect("P.out", "outAudio");
    g.setFloat("P_Play", 1.0f);
    g.finish(true, direct ? 44100.0f : 48000.0f);
    g.runBatch();
    if (g.fBuffer.fLevel != 1.0f) {
        state.SkipWithError("the player is silent");
        return;
    }
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_BlockAudioPlayer)->Arg(0)->Arg(1);

}  // namespace
