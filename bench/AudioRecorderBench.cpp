// The audio recorders per 64-frame batch in their usual settings: a take being
// recorded, the ring of the recorder with playback being filled, and a play.
#include "BlockBenchSupport.h"

namespace {

// A manual take of a sounding stereo input; the take is restarted before it
// would reach its 15-second limit, so every batch appends.
void BM_BlockAudioRecorder(benchmark::State& state)
{
    blockbench::cBlockBench g;
    g.addSource("Src")->fConstant = false;
    g.add("Rec", "cAudioRecorder", "", "Rec_");
    g.fRootC->connect("Src.out", "Rec.in");
    g.fRootC->connect("Rec.out", "outAudio");
    g.finish();
    g.setFloat("Rec_Recording", 1.0f);
    int32_t n = 0;
    for (auto _ : state) {
        if (++n == 8192) {
            n = 0;
            g.setFloat("Rec_Recording", 0.0f);
            g.runBatch();
            g.setFloat("Rec_Recording", 1.0f);
        }
        g.runBatch();
        benchmark::DoNotOptimize(g.fBuffer.fChannels[0][0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockAudioRecorder);

// The recorder with playback filling its one-second ring (and a waveform history).
void BM_BlockAudioRecorderAndPlaybackRecording(benchmark::State& state)
{
    blockbench::cBlockBench g;
    g.addSource("Src")->fConstant = false;
    g.add("Rec", "cAudioRecorderAndPlayback", "size,1000,delay,0,enablewaveexport,1,audiovizconf,300,3000", "Rec_");
    g.fRootC->connect("Src.out", "Rec.in");
    g.fRootC->connect("Rec.out", "outAudio");
    g.finish();
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_BlockAudioRecorderAndPlaybackRecording);

// Plays of 300 ms from the middle of the ring, retriggered as each one ends.
void BM_BlockAudioRecorderAndPlaybackPlaying(benchmark::State& state)
{
    blockbench::cBlockBench g;
    auto* src = g.addSource("Src");
    src->fConstant = false;
    g.add("Rec", "cAudioRecorderAndPlayback", "size,1000,delay,0", "Rec_");
    g.fRootC->connect("Src.out", "Rec.in");
    g.fRootC->connect("Rec.out", "outAudio");
    g.finish();
    for (int i = 0; i < 800; ++i)
        g.runBatch();
    g.silence();
    float trig = 0.0f;
    int32_t n = 0;
    for (auto _ : state) {
        if (n-- == 0) {
            n = 200;
            trig += 1.0f;
            g.setFloat("Rec_PlayTrig", trig);
        }
        g.runBatch();
        benchmark::DoNotOptimize(g.fBuffer.fChannels[0][0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockAudioRecorderAndPlaybackPlaying);

}  // namespace
