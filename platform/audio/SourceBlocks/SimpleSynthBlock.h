#pragma once
// "cSimpleSynth": a small polyphonic tone generator. Every note-on starts a voice
// of three sine partials (the note, its octave and its second octave); note-offs
// fade the voices out. Up to 127 voices; their number goes to prefix + "NumVoices".
#include <cstdint>
#include <memory>

#include "BlockBase.h"

namespace Block {

struct sSynthVoice {
    float phase;   // position in the fundamental's cycle, 0 <= phase < 1
    float note;
    float amp;
    float target;  // 0.2 while held, 0 after the note-off
    uint8_t noteByte;
    float step;    // cycles of the fundamental per frame
};

class cSimpleSynthBlock : public abcBlock {
public:
    static constexpr int32_t kMaxVoices = 127;

    explicit cSimpleSynthBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override { wakeEndpoint(fOutEndpoint, tick); }

    int32_t getVoiceCount() const { return fVoiceCount; }

private:
    void handleEvent(const PlugWrap::cMidiEvent& event);

    sSynthVoice fVoices[kMaxVoices];
    int32_t fVoiceCount = 0;
    int32_t fNumVoicesRow = -1;
    int32_t fChannels = 2;
    cConnection fInConnection;
    cConnection* fInEndpoint = &fInConnection;
    cConnection* fOutEndpoint = nullptr;
    float fSampleRate = 44100.0f;
};

std::shared_ptr<iBlock> createSimpleSynthBlock(const cConstructData& data);

}  // namespace Block
