// The basic sampler and the looper, per 64-frame batch (read against BM_BlockReferenceCopy64).
#include <cmath>
#include <string>
#include <vector>

#include "BlockBenchSupport.h"

namespace {

// Fills a sine of peak 0.5 where w is the phase step in radians per frame, so 0.01 repeats about
// every 628 frames.
std::vector<float> wave(int frames, float w)
{
    std::vector<float> v(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        v[static_cast<size_t>(i)] = 0.5f * std::sin(w * static_cast<float>(i));
    return v;
}

void setPointerList(blockbench::cBlockBench& g, const std::string& row, const std::vector<float>& l,
                    const std::vector<float>& r)
{
    // Begin and end pointers for left, then right. The row is given these addresses, not the
    // samples, so callers declare the vectors before the bench, which is then destroyed first.
    const float* list[4] = {l.data(), l.data() + l.size(), r.data(), r.data() + r.size()};
    g.fStore->setData(g.fStore->findOrCreate(row, Model::kObjectRow), list, static_cast<int32_t>(sizeof list));
}

// Four stereo slots looping at rates other than 1 with a held envelope; state.range(0) voices
// sounding (two notes per slot at most, the pool holds 16).
void BM_BlockBasicSampler(benchmark::State& state)
{
    const int sounding = static_cast<int>(state.range(0));
    const std::vector<float> l = wave(48000, 0.01f), r = wave(48000, 0.013f);
    blockbench::cBlockBench g;
    g.setFloat("BS_NumSlots", 4.0f);
    g.setFloat("BS_NumVoices", 16.0f);
    g.add("Smp", "cBasicSampler", "", "BS_");
    auto* midi = g.addMidiSource("Midi");
    g.fRootC->connect("Midi.outMidi", "Smp.inMidi");
    g.fRootC->connect("Smp.out", "outAudio");
    for (int n = 1; n <= 4; ++n) {
        const std::string p = "BS_Slot" + std::to_string(n) + "_";
        // Slots 1 to 4 take notes 36 to 39, the same four that the note-on loop below cycles
        // through.
        g.setFloat(p + "NoteNumber", static_cast<float>(35 + n));
        g.setFloat(p + "PlayMode", n == 4 ? 3.0f : 2.0f);
        // Gives rates of about 0.7, 0.9, 1.1 and 1.3.
        g.setFloat(p + "Rate", 0.5f + 0.2f * static_cast<float>(n));
        g.setFloat(p + "GateOnNoteOff", 1.0f);
        g.setFloat(p + "LevelLR", 0.25f);
        setPointerList(g, p + "SampleSourcePtr", l, r);
    }
    g.finish();
    for (int v = 0; v < sounding; ++v)
        midi->send(0x90, static_cast<uint8_t>(36 + v % 4), 100, v % 64, g.fTick);
    // The note-ons wait in the source until a batch with a new tick pulls them, so this untimed
    // batch keeps the note starts out of the measurement.
    g.runBatch();
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_BlockBasicSampler)->Arg(0)->Arg(1)->Arg(8)->Arg(16);

// A stereo loop of one second.
void BM_BlockLooper(benchmark::State& state)
{
    const std::vector<float> l = wave(44100, 0.01f), r = wave(44100, 0.013f);
    blockbench::cBlockBench g;
    g.add("Loop", "cLooper", "", "LP_");
    // Nothing is sent through this source, so its batches stay empty.
    g.addMidiSource("Midi");
    g.fRootC->connect("Midi.outMidi", "Loop.inMidi");
    g.fRootC->connect("Loop.out", "outAudio");
    setPointerList(g, "LP_SampleSourcePtr", l, r);
    g.finish();
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_BlockLooper);

}  // namespace
