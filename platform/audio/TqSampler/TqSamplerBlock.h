#pragma once
// "cTqSampler": the drum sampler block. MIDI in on "inMidi" (port 0); one
// output port per port row of its conf text (ports 1000, 1001, ...). It renders
// at most once per tick, at the first of a pull of one of its ports and a
// drive (priority 60), into one 64-float bus per output channel.
#include <cstdint>
#include <memory>
#include <vector>

#include "BlockBase.h"
#include "Model.h"
#include "VqAudioEngine.h"

namespace Block {

class cTqSamplerBlock : public abcBlock, public Model::iObserver {
public:
    // A configuration error leaves as xVqFormatException.
    explicit cTqSamplerBlock(const cConstructData& data);
    ~cTqSamplerBlock() override;

    void prepare(float sampleRate) override;
    // Output port index >= 1000: renders when needed and copies the port's buses.
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t tick) override;
    void wake(int32_t port, int32_t tick) override;
    // The "TimeStamp" row drives the block.
    void objectChanged(int32_t row, int32_t userId) override;

    // Renders the tick unless it was rendered already; returns the MIDI events handled.
    int32_t renderIfNeeded(int32_t tick);

    cVqAudioEngine& getEngine() { return fEngine; }
    int32_t getOutputChannelCount() const { return static_cast<int32_t>(fChannelPointers.size()); }
    int32_t getChannelFloats() const { return fChannelFloats; }
    const float* getChannel(int32_t channel) const { return fChannelPointers[static_cast<size_t>(channel)]; }
    float* const* getChannelPointers() const { return fChannelPointers.data(); }
    const float* getChannelBuffer() const { return fChannelBuffer; }
    bool isChannelSilent(int32_t channel) const
    {
        return (fSilentChannels[static_cast<size_t>(channel) / 32] >> (channel % 32)) & 1u;
    }
    int32_t getDriveKey() const { return fDriveKey; }
    int32_t getLastTick() const { return fLastTick; }

private:
    int32_t fChannelFloats = 0;
    float* fChannelBuffer = nullptr;
    std::vector<float*> fChannelPointers;
    cVqAudioEngine fEngine;
    cConnection fMidiInConnection;
    cConnection* fMidiInEndpoint = &fMidiInConnection;
    std::vector<cConnection*> fOutEndpoints;
    int32_t fDriveKey = -1;
    int32_t fTimeStampRow = -1;
    int32_t fLastTick = -1;
    std::vector<uint32_t> fSilentChannels;
    std::shared_ptr<cDriveRegistration> fDrive;
};

std::shared_ptr<iBlock> createTqSamplerBlock(const cConstructData& data);

}  // namespace Block
