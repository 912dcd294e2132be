// The VST2 adapter's own cost around the processor: a host's block through the record (time
// info, 16 events, processReplacing) over a product that only clears its outputs, beside the
// processor called directly with the same block (the reference).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ClearingProduct.h"
#include "platform/PlugWrap/JUCE/JuceWrapFilter.h"
#include "platform/PlugWrap/JUCE/Vst2Adapter.h"

namespace {

using benchsupport::cClearingProduct;


// Both benchmarks build their processor through this factory, so they differ only in what
// surrounds the product.
PlugWrap::iPlug* makeProduct(PlugWrap::iHost*) { return new cClearingProduct(0, 64); }

// Handed out by address through benchHost and advanced by the benchmark loop before each block.
VstTimeInfo gTime{};

// Answers opcode 7, the time request, with gTime; every other request gets 0.
intptr_t benchHost(VstEffectRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    return opcode == 7 ? reinterpret_cast<intptr_t>(&gTime) : 0;
}

constexpr int kEvents = 16;

void BM_Vst2_ProcessReplacing(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    auto* effect = new Vst2Adapter(&benchHost, std::make_unique<JuceWrapFilter>(&makeProduct));
    VstEffectRecord* record = effect->getEffectRecord();
    // Start-up order of a VST2 host: sample rate (10), block size (11), then switching on (12).
    record->dispatch(record, 10, 0, 0, nullptr, 48000.0f);
    record->dispatch(record, 11, 0, frames, nullptr, 0.0f);
    record->dispatch(record, 12, 0, 1, nullptr, 0.0f);
    std::vector<std::vector<float>> out(18, std::vector<float>(static_cast<size_t>(frames)));
    std::vector<float*> pointers;
    for (auto& c : out)
        pointers.push_back(c.data());
    std::vector<VstMidiEvent> events(kEvents);
    // VstEventList ends in an array of pointers, so the bytes are counted up to that array plus 16
    // pointers.
    std::vector<uint8_t> listBytes(offsetof(VstEventList, events) + sizeof(VstEvent*) * kEvents);
    auto* list = reinterpret_cast<VstEventList*>(listBytes.data());
    list->count = kEvents;
    for (int i = 0; i < kEvents; ++i) {
        // Spreads the offsets evenly and below frames: 32 frames give 0, 2, ... 30, and 512 give
        // 0, 32, ... 480.
        events[static_cast<size_t>(i)] = VstMidiEvent{kVstEventMidi, 32, (i * frames) / kEvents, 0, 0, 0, {0x99, 38, 100, 0}, 0, 0, 0, 0};
        list->events[i] = reinterpret_cast<VstEvent*>(&events[static_cast<size_t>(i)]);
    }
    gTime = VstTimeInfo{};
    gTime.sampleRate = 48000.0;
    gTime.tempo = 120.0;
    gTime.timeSigNumerator = gTime.timeSigDenominator = 4;
    gTime.flags = kVstTimePlaying | kVstTimePpqValid | kVstTimeTempoValid | kVstTimeSigValid;
    for (auto _ : state) {
        gTime.samplePos += frames;
        // At 120 beats per minute and 48000 Hz a quarter note lasts 24000 frames, so 512 frames
        // advance the position by about 0.021.
        gTime.ppqPos += frames / 24000.0;
        // Opcode 25 delivers the events ahead of the processReplacing call for the same block.
        record->dispatch(record, 25, 0, 0, list, 0.0f);
        record->processReplacing(record, nullptr, pointers.data(), frames);
    }
    state.SetItemsProcessed(state.iterations() * frames);
    // Opcode 1 closes the effect, so neither record nor effect is used after it.
    record->dispatch(record, 1, 0, 0, nullptr, 0.0f);
}
BENCHMARK(BM_Vst2_ProcessReplacing)->Arg(32)->Arg(512)->Arg(4096);

// Reference: the processor given the same block directly, as a framework host would.
void BM_Vst2_ProcessorReference(benchmark::State& state) {
    JuceWrapFilter filter(&makeProduct);
    benchsupport::processorReference(state, filter, 18, kEvents);
}
BENCHMARK(BM_Vst2_ProcessorReference)->Arg(32)->Arg(512)->Arg(4096);

}  // namespace
