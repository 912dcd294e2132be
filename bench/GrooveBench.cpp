// Groove analysis and the offline MIDI transform, both on the GUI thread when a
// groove enters the library or the editor reshapes it. References in the same
// run: BM_GrooveReferenceToPlayerData converts the same file to player data
// (the analysis's first step), BM_GrooveReferenceCopy copies and sorts the
// same events (what any edit of the list costs at least).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "GrooveAnalysis.h"
#include "MidiPlayerData.h"
#include "SequencerData.h"

namespace {

using PlugWrap::cMidiEvent;

// One bar, 64 events: sixteenth hi-hats with accents, kick and snare with
// ghost notes, every note with its note-off, a little off the grid.
std::vector<cMidiEvent> oneBarGroove()
{
    std::vector<cMidiEvent> events;
    const auto add = [&](int32_t t, uint8_t note, uint8_t velocity) {
        events.push_back(cMidiEvent{t, 0x99, note, velocity, 0});
        events.push_back(cMidiEvent{t + 90, 0x89, note, 64, 0});
    };
    for (int32_t k = 0; k < 16; ++k)
        add(k * 480 + (k % 2 ? 70 : 0) + (k * 7) % 13, k % 4 == 2 ? 54 : 49, uint8_t(k % 2 ? 60 : 100));
    for (int32_t t : {0, 2880, 3840, 4800, 6720})
        add(t + 5, 36, 110);
    for (int32_t t : {1920, 5760})
        add(t, 38, 120);
    for (int32_t t : {2400, 3360, 7200, 7560, 960, 6240, 4320, 1440, 5280})
        add(t + 11, 38, 30);
    std::stable_sort(events.begin(), events.end(),
                     [](const cMidiEvent& a, const cMidiEvent& b) { return a.time < b.time; });
    return events;
}

const cMidiFile& oneBarFile()
{
    static const cMidiFile file = [] {
        cMidiFile f;
        f.fDivision = 1920;
        midiFileFromEvents(oneBarGroove(), f, 120.0f, 7680.0f, {4, 2, 24, 8});
        return f;
    }();
    return file;
}

void BM_GrooveReferenceToPlayerData(benchmark::State& state)
{
    for (auto _ : state) {
        cMidiPlayerData data;
        midiFileToPlayerData(oneBarFile(), data);
        benchmark::DoNotOptimize(data.fEvents.data());
    }
}
BENCHMARK(BM_GrooveReferenceToPlayerData);

void BM_GrooveAnalyse(benchmark::State& state)
{
    cGrooveAnalysis result;
    for (auto _ : state) {
        analyseBeatGroove(result, oneBarFile(), 16, 2);
        benchmark::DoNotOptimize(result.fSwing);
    }
}
BENCHMARK(BM_GrooveAnalyse);

void BM_GrooveReferenceCopy(benchmark::State& state)
{
    const std::vector<cMidiEvent> groove = oneBarGroove();
    for (auto _ : state) {
        std::vector<cMidiEvent> events = groove;
        std::stable_sort(events.begin(), events.end(),
                         [](const cMidiEvent& a, const cMidiEvent& b) { return a.time < b.time; });
        benchmark::DoNotOptimize(events.data());
    }
}
BENCHMARK(BM_GrooveReferenceCopy);

// The transform of a fresh copy of the one-bar groove per iteration.
void runTransform(benchmark::State& state, const cSequencerParams& params)
{
    const std::vector<cMidiEvent> groove = oneBarGroove();
    for (auto _ : state) {
        std::vector<cMidiEvent> events = groove;
        float length = 7680.0f;
        cVqGUISequencerData::FilterAndUpdate(length, events, params.fValues, 4, 4);
        benchmark::DoNotOptimize(events.data());
    }
}

// One pass with most transforms on: quantise, swing, velocity range, accents,
// the mixer with a kick layer, and humanising.
void BM_GrooveTransform(benchmark::State& state)
{
    cSequencerParams params;
    for (const auto& p : std::vector<std::pair<const char*, float>>{
             {"Enable", 1}, {"Quantize_Enable", 1}, {"Quantize_Amount", 0.8f}, {"Swing_Enable", 1},
             {"Swing_Amount", 0.65f}, {"Velocity_Enable", 1}, {"Velocity_Min", 0.2f}, {"Accentuate_Enable", 1},
             {"Accentuate_Small", 0.7f}, {"Mixer_Enable", 1}, {"Mixer_HiTrans", 1}, {"Mixer_KiTrans", 1},
             {"Humanize_Vel_Enable", 1}, {"Humanize_Vel", 0.5f}, {"Humanize_Pos_Enable", 1}, {"Humanize_Pos", 0.3f}})
        params.set(p.first, p.second);
    runTransform(state, params);
}
BENCHMARK(BM_GrooveTransform);

// The one-bar groove extended to 32 bars (2048 events and more).
void BM_GrooveTransformBars32(benchmark::State& state)
{
    cSequencerParams params;
    params.set("Enable", 1.0f);
    params.set("Bar_Count", 1.0f);
    runTransform(state, params);
}
BENCHMARK(BM_GrooveTransformBars32);

}  // namespace
