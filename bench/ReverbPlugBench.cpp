// The reverb plug: one 64-frame stereo batch per iteration for each network at 44.1 kHz
// (native) and 96 kHz (resampled by 2), fed with a running signal; a silent batch after the
// tail stopped; a long ringing tail fed with silence (denormal check); and nine room plugs, one
// per output pair of a 9-output instrument. Compare with BM_PlugReferenceGain64; the 64-frame
// budget at 44.1 kHz is 1.451 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "AEPlug.h"

namespace {

const char* const kKeywords[4] = {"ambienceVerb", "roomVerb", "hallVerb", "plateVerb"};

struct sVerbBench {
    std::shared_ptr<iAEPlug> plug;
    alignas(16) float left[64];
    alignas(16) float right[64];
    unsigned phase = 0;

    sVerbBench(int algorithm, float rate, float decay) : plug(createAEPlug(kKeywords[algorithm], nullptr))
    {
        plug->setParam(1, decay);
        plug->setParam(2, 0.5f);
        plug->setParam(3, 0.7f);
        plug->prepare(rate, 64, true);
    }
    // A running signal that never goes silent; the same cost in every run.
    void refill()
    {
        for (int i = 0; i < 64; ++i) {
            left[i] = 0.25f * static_cast<float>((phase + i) % 7) - 0.5f;
            right[i] = 0.2f * static_cast<float>((phase + 3 * i) % 5) - 0.4f;
        }
        phase += 64;
    }
    void silence()
    {
        for (int i = 0; i < 64; ++i)
            left[i] = right[i] = 0.0f;
    }
    bool batch(bool silent)
    {
        plug->process(64, false, &silent, left, right);
        benchmark::ClobberMemory();
        return silent;
    }
};

// Arguments: algorithm, host rate.
void BM_PlugReverb(benchmark::State& state)
{
    sVerbBench b(static_cast<int>(state.range(0)), static_cast<float>(state.range(1)), 0.6f);
    for (auto _ : state) {
        b.refill();
        b.batch(false);
    }
    state.SetLabel(kKeywords[state.range(0)]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlugReverb)->ArgsProduct({{0, 1, 2, 3}, {44100, 96000}});

// After the tail died the plug returns at once.
void BM_PlugReverbSilentAfterTail(benchmark::State& state)
{
    sVerbBench b(1, 44100.0f, 0.0f);
    b.refill();
    b.batch(false);
    bool stopped = false;
    for (int n = 0; n < 100000 && !stopped; ++n) {
        b.silence();
        stopped = b.batch(true);
    }
    if (!stopped)
        state.SkipWithError("the tail did not stop");
    for (auto _ : state) {
        b.silence();
        b.batch(true);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlugReverbSilentAfterTail);

// The longest tail (decay 1) ringing out on silent input, where values get smallest: a denormal
// slow-down would show up here against BM_PlugReverb.
void BM_PlugReverbLongTail(benchmark::State& state)
{
    const int algorithm = static_cast<int>(state.range(0));
    sVerbBench b(algorithm, 44100.0f, 1.0f);
    b.refill();
    b.batch(false);
    int n = 0;
    for (auto _ : state) {
        // Restart the tail every 30 s of audio so it never stops.
        if (++n == 20000) {
            n = 0;
            b.refill();
            b.batch(false);
        }
        b.silence();
        b.batch(true);
    }
    state.SetLabel(kKeywords[algorithm]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlugReverbLongTail)->Arg(1)->Arg(2)->Arg(3);

// Nine rooms, one per stereo output pair of a 9-output instrument, each on its own buffers.
void BM_PlugReverbNineRooms(benchmark::State& state)
{
    std::vector<std::unique_ptr<sVerbBench>> plugs;
    for (int i = 0; i < 9; ++i)
        plugs.push_back(std::make_unique<sVerbBench>(1, 44100.0f, 0.6f));
    for (auto _ : state) {
        for (auto& p : plugs) {
            p->refill();
            p->batch(false);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlugReverbNineRooms);

}  // namespace
