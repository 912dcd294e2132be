// The AAX layer's own cost around the processor: a host's process call through the native
// process procedure (16 MIDI packets, 2 main and 16 aux outputs) over a product that only
// clears its outputs, beside the processor called directly with the same block (the reference).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ClearingProduct.h"
#include "aax/AaxFakeHost.h"
#include "libsrc/aax/AAX_CreateProcs.h"
#include "platform/PlugWrap/JUCE/JuceWrapFilter.h"
#include "platform/PlugWrap/JUCE/aax/AaxAdapter.h"

namespace {

using benchsupport::cClearingProduct;

PlugWrap::iPlug* makeProduct(PlugWrap::iHost*) { return new cClearingProduct(0, 64); }

constexpr int kEvents = 16;
constexpr int kChannels = 18;

void BM_Aax_NativeProcess(benchmark::State& state) {
    const int32_t frames = static_cast<int32_t>(state.range(0));
    cFakeHost host;
    auto* effect = new AaxProcessor(std::make_unique<JuceWrapFilter>(&makeProduct));
    effect->AddRef();
    if (effect->Initialize(&host) != 0) {
        state.SkipWithError("Initialize failed");
        effect->Release();
        return;
    }
    std::vector<std::vector<float>> channels(kChannels, std::vector<float>(static_cast<size_t>(frames)));
    float* pointers[kChannels];
    for (int c = 0; c < kChannels; ++c)
        pointers[c] = channels[static_cast<size_t>(c)].data();
    std::vector<sAaxMidiPacket> packets(kEvents);
    for (int i = 0; i < kEvents; ++i)
        packets[static_cast<size_t>(i)] = sAaxMidiPacket{static_cast<uint32_t>((i * frames) / kEvents), 3, {0x99, 38, 100, 0}, 0};
    const sAaxMidiNode node{kEvents, packets.data()};
    int32_t length = frames;
    int32_t bypass = 0;
    void* owner = effect;
    sAaxProcessContext context{nullptr, pointers, &length, &bypass, &node, &owner};
    void* instances[] = {&context};
    for (auto _ : state)
        PelmorAAX_NativeProcess(instances, instances + 1);
    state.SetItemsProcessed(state.iterations() * frames);
    effect->Uninitialize();
    effect->Release();
}
BENCHMARK(BM_Aax_NativeProcess)->Arg(64)->Arg(512)->Arg(1024);

// Reference: the processor given the same block directly, as a framework host would.
void BM_Aax_ProcessorReference(benchmark::State& state) {
    JuceWrapFilter filter(&makeProduct);
    benchsupport::processorReference(state, filter, kChannels, kEvents);
}
BENCHMARK(BM_Aax_ProcessorReference)->Arg(64)->Arg(512)->Arg(1024);

}  // namespace
