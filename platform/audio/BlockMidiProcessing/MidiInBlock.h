#pragma once
// The host MIDI input of the graph. The audio engine owns an array with the
// events of the current batch (time = frame offset 0 to 63 from the batch
// start), fills it before the batch and wakes the block (port 0, the tick)
// when it is not empty; consumers pull "outMidi" and get that array.
#include <cstdint>
#include <memory>
#include <vector>

#include "BlockBase.h"
#include "platform/PlugWrap/PlugWrap.h"

namespace Block {

class cMidiInBlock : public abcBlock {
public:
    // events: the engine's array; it must outlive the block (may be null: no events).
    cMidiInBlock(const cConstructData& data, std::vector<PlugWrap::cMidiEvent>* events);

    void prepare(float) override {}
    void process(int32_t, cAudioBatchBuffer&) override {}
    // Hands out the engine's array whatever the tick (count 0 and no events
    // when it is empty). Data bytes of 0x80 and above are masked to seven bits
    // in the array first.
    void processMidi(int32_t port, cMidiBatch& batch) override;
    void drive(int32_t) override {}
    void wake(int32_t, int32_t tick) override { wakeEndpoint(fOutEndpoint, tick); }

private:
    std::vector<PlugWrap::cMidiEvent>* fEvents;
    cConnection* fOutEndpoint = nullptr;
};

// Creates the MIDI input block over the engine's array of the current batch's
// events. The engine calls it once with path "MidiIn", type "cMidiIn" and an
// empty prefix and conf; "cMidiIn" is not a factory key.
std::shared_ptr<iBlock> createMidiInBlock(const cConstructData& data, std::vector<PlugWrap::cMidiEvent>* events);

}  // namespace Block
