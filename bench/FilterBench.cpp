// The plug-in processor's own cost around the product: processBlock over a product that only
// clears its outputs, beside the same product called directly (the reference); host MIDI
// conversion beside a plain copy of as many events.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ClearingProduct.h"
#include "platform/PlugWrap/JUCE/JuceWrapFilter.h"

namespace {

// Two inputs, so that the input delay lines are part of the cost.
struct cSilentProduct : benchsupport::cClearingProduct {
    cSilentProduct() : cClearingProduct(2, 128) {}
};

using benchsupport::cPlayHead;

void BM_Filter_ProcessBlock(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    JuceWrapFilter filter([](PlugWrap::iHost*) { return new cSilentProduct(); });
    cPlayHead head;
    filter.setPlayHead(&head);
    filter.prepareToPlay(48000.0, frames);
    juce::AudioBuffer<float> buffer(18, frames);
    juce::MidiBuffer midi;
    for (auto _ : state) {
        head.samples += frames;
        head.ppq += frames / 24000.0;
        filter.processBlock(buffer, midi);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_Filter_ProcessBlock)->Arg(1)->Arg(17)->Arg(64)->Arg(100)->Arg(4096);

void BM_Filter_DirectProductReference(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    cSilentProduct product;
    juce::AudioBuffer<float> buffer(18, frames);
    for (auto _ : state)
        product.process(frames, const_cast<float**>(buffer.getArrayOfWritePointers()), 2, 18, 0, nullptr);
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_Filter_DirectProductReference)->Arg(1)->Arg(17)->Arg(64)->Arg(100)->Arg(4096);

juce::MidiBuffer notes(int count) {
    juce::MidiBuffer midi;
    for (int i = 0; i < count; ++i)
        midi.addEvent(juce::MidiMessage::noteOn(1 + i % 16, i % 128, static_cast<juce::uint8>(1 + i % 127)), i % 4096);
    return midi;
}

void BM_Filter_MidiConversion(benchmark::State& state) {
    const juce::MidiBuffer midi = notes(static_cast<int>(state.range(0)));
    std::vector<PlugWrap::cMidiEvent> events(JuceWrapFilter::kMaxMidiEvents);
    uint8_t running = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(convertHostMidi(midi, 4096, running, events.data(), JuceWrapFilter::kMaxMidiEvents));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Filter_MidiConversion)->Arg(10)->Arg(1000)->Arg(8000);

// Reference: copying as many ready-made events.
void BM_Filter_MidiCopyReference(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    std::vector<PlugWrap::cMidiEvent> from(count), to(count);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), count * sizeof(PlugWrap::cMidiEvent));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Filter_MidiCopyReference)->Arg(10)->Arg(1000)->Arg(8000);

}  // namespace
