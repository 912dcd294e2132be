// Per-batch cost of the MIDI player as the engine runs it: the drive, then the
// consumer's pull, playing a dense groove (sixteenths on eight notes with a
// controller on every eighth), free-running or locked to a moving host.
// Read it beside BM_MidiInToToolBatch (MidiBlockBench.cpp).
#include <vector>

#include "BlockBenchSupport.h"

namespace {

struct cPlayerBench : blockbench::cBlockBench {
    Block::iProcessor* fMidiOut = nullptr;
    int32_t fMidiOutIndex = -1;
    int32_t fHostPositionRow = -1;
    double fHostPosition = 0.0;

    // synced: locked to a playing host at 120 bpm; otherwise free-running at 120 bpm.
    explicit cPlayerBench(bool synced)
    {
        setFloat("HostTempo", 120.0f);
        setFloat("HostIsPlaying", synced ? 1.0f : 0.0f);
        setFloat("HostResyncPosition", 0.0f);
        setFloat("HostFirstBeatOffset", 0.0f);
        setFloat("HostPosition", 0.0f);
        fHostPositionRow = fStore->find("HostPosition");
        setFloat("P_LengthPPQ", 7680.0f);
        setFloat("P_Synced", synced ? 1.0f : 0.0f);
        setFloat("P_UseHostTempo", synced ? 1.0f : 0.0f);
        setFloat("P_Play", 1.0f);
        add("Player", "cMidiPlayer", "", "P_");
        fRootC->connect("Player.outMidi", "outMidi");

        std::vector<PlugWrap::cMidiEvent> groove;
        const uint8_t notes[8] = {36, 38, 42, 46, 49, 51, 45, 47};
        for (int32_t t = 0, i = 0; t < 7680; t += 480, ++i) {
            for (int k = 0; k < 8; ++k)
                groove.push_back({t, 0x99, notes[k], static_cast<uint8_t>(40 + (i * 7 + k) % 80), 0});
            if (t % 960 == 0)
                groove.push_back({t, 0xB9, 1, static_cast<uint8_t>(t / 960), 0});
        }
        fStore->setData(fStore->find("P_Events_1"), groove.data(),
                        static_cast<int32_t>(groove.size() * sizeof(PlugWrap::cMidiEvent)));
        finish(false, 44100.0f);
        auto pm = fRoot->getPortManager();
        fMidiOutIndex = pm->findPort("outMidi");
        fMidiOut = pm->getPortProcessor(fMidiOutIndex);
    }

    // One engine batch and the consumer's pull; returns the events it got.
    int32_t batch()
    {
        fStore->setFloat(fHostPositionRow, static_cast<float>(fHostPosition));
        const int32_t tick = fTick;
        runBatch();
        Block::cMidiBatch m;
        m.fTick = tick;
        fMidiOut->processMidi(fMidiOutIndex, m);
        // Whole laps of the sequence: the phase stays and the float row stays exact.
        fHostPosition += 64.0 * 120.0 * 32.0 / 44100.0;
        if (fHostPosition > 7680.0 * 128)
            fHostPosition -= 7680.0 * 128;
        return m.fCount;
    }
};

// Argument: 1 synced to the host, 0 free-running.
void BM_MidiPlayerDense(benchmark::State& state)
{
    cPlayerBench bench(state.range(0) != 0);
    for (int i = 0; i < 8; ++i)
        bench.batch();
    int64_t total = 0;
    for (auto _ : state)
        total += bench.batch();
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(total);
}
BENCHMARK(BM_MidiPlayerDense)->Arg(0)->Arg(1);

}  // namespace
