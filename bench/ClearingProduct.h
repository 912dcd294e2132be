#pragma once
// A product that only clears its outputs, so that what the plug-in layers cost around it is
// their own, and a play head that keeps playing at 120 bpm.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

#include "platform/PlugWrap/PlugWrap.h"

namespace benchsupport {

class cClearingProduct : public PlugWrap::iPlug {
public:
    cClearingProduct(int inputs, int latency) : fInputs(inputs), fLatency(latency) {}
    bool hasEditor() override { return false; }
    PlugWrap::iGUI* createGUI(PlugWrap::iHostGUI*) override { return nullptr; }
    std::string getName() override { return "bench"; }
    int getWidth() override { return 1; }
    int getHeight() override { return 1; }
    float getZoom() override { return 1.0f; }
    float getIdleRate() override { return 30.0f; }
    int getParamCount() override { return 0; }
    const char* getParamName(int) override { return ""; }
    float getParamDefault(int) override { return 0.0f; }
    int getParamNumSteps(int) override { return PlugWrap::kContinuousParamSteps; }
    int getNumInChannels() override { return fInputs; }
    int getNumOutChannels() override { return 18; }
    std::string getInChannelName(int) override { return "In"; }
    std::string getOutChannelName(int) override { return "Out"; }
    int getLatencySamples(float) override { return fLatency; }
    float getParam(int) override { return 0.0f; }
    std::string getParamAsText(int, float) override { return ""; }
    void setParam(int, float) override {}
    void prepare(int, int, float, int) override {}
    void updateTransport(float, int, int, bool, double, bool) override {}
    void stopTransport() override {}
    void process(int numFrames, float** channels, int, int numOut, int eventCount,
                 const PlugWrap::cMidiEvent* events) override {
        for (int c = 0; c < numOut; ++c)
            std::memset(channels[c], 0, sizeof(float) * static_cast<size_t>(numFrames));
        benchmark::DoNotOptimize(events);
        benchmark::DoNotOptimize(eventCount);
    }
    void getState(PlugWrap::tStateMap&) override {}
    void setState(const PlugWrap::tStateMap&) override {}
    void idle() override {}

private:
    int fInputs;
    int fLatency;
};

// A running transport at 120 bpm; the benchmark moves the position.
class cPlayHead : public juce::AudioPlayHead {
public:
    juce::Optional<PositionInfo> getPosition() const override {
        PositionInfo p;
        p.setIsPlaying(true);
        p.setBpm(120.0);
        p.setPpqPosition(ppq);
        p.setTimeInSamples(samples);
        return p;
    }
    double ppq = 0.0;
    int64_t samples = 0;
};

// The reference of the host-adapter benchmarks: the framework processor given a host's block
// directly (snare notes spread over the block), as a framework host would.
template <class Filter>
void processorReference(benchmark::State& state, Filter& filter, int channels, int events) {
    const int frames = static_cast<int>(state.range(0));
    cPlayHead head;
    filter.setPlayHead(&head);
    filter.prepareToPlay(48000.0, frames);
    juce::AudioBuffer<float> buffer(channels, frames);
    juce::MidiBuffer midi;
    midi.ensureSize(1024);
    for (auto _ : state) {
        head.samples += frames;
        head.ppq += frames / 24000.0;
        midi.clear();
        for (int i = 0; i < events; ++i)
            midi.addEvent(juce::MidiMessage::noteOn(10, 38, static_cast<juce::uint8>(100)), (i * frames) / events);
        filter.processBlock(buffer, midi);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

}  // namespace benchsupport
