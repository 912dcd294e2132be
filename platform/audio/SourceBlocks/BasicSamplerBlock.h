#pragma once
// A small multi-slot sampler for samples handed over in memory: each slot holds
// one sample (a pointer list in a text row) and answers to one MIDI note; voices
// come from a fixed pool and play forward, backward, looped or ping-pong.
#include <cstdint>
#include <memory>
#include <vector>

#include "BlockBase.h"
#include "BlockInterfaces.h"
#include "Model.h"
#include "SegmentEnvelope.h"

namespace Block {

// The sample pointer list as read from its row: begin and end of channel 0's
// floats, then those of channel 1 when stereo. Entries past the first few carry
// nothing, so a fixed record is enough and reading it never allocates.
struct cSamplePointerList {
    static constexpr int32_t kMaxEntries = 8;
    uintptr_t fEntries[kMaxEntries] = {};
    int32_t fCount = 0;

    // Reads the row's bytes (lock-free; at most kMaxEntries pointers).
    void read(Model::iStore& store, int32_t row);
    bool operator==(const cSamplePointerList& o) const;
    bool operator!=(const cSamplePointerList& o) const { return !(*this == o); }
    // Frames of channel 0 (0 without a complete, ordered first pair) and the
    // two channel starts (right = left for a mono list, and for a second pair
    // that is missing or shorter than the first).
    int64_t getFrames(const float** left, const float** right) const;
};

struct cBasicSamplerSlot {
    std::shared_ptr<Model::iStore> store;
    float levelLL = 1.0f, levelRR = 1.0f, levelLR = 0.0f, levelRL = 0.0f;
    float rate = 1.0f;
    float velocityDynamic = 0.0f;
    int32_t note = -1;
    int32_t mode = 0;
    bool gateOnNoteOff = false;
    cSamplePointerList pointers;
    cSamplePointerList incoming;
    int32_t sourcePtrRow = -1, sourcePtrCountRow = -1;
    int32_t length = 0;
    int32_t loopPos = 0;
    const float* left = nullptr;
    const float* right = nullptr;
    int32_t fadeInLength = 0;
    int32_t fadeOutStart = 0;
    float fadeInStep = 1.0f, fadeOutStep = 1.0f;
    bool envelopeOn = false;
    sEnvelopeShape envelope;
    Model::cFloatParam levelLLParam, levelRRParam, levelLRParam, levelRLParam, rateParam, noteNumberParam,
        playModeParam, gateOnNoteOffParam, midiDelayParam, blockedByParam, halfAmpPosParam, extendFactorParam,
        fadeLoopMsParam;
    int32_t offsetRow = -1, endPosRow = -1, loopPosRow = -1, fadeInRow = -1, fadeOutRow = -1, sampleRateRow = -1,
            lengthRow = -1, ampEnvAttackRow = -1, ampEnvDecayRow = -1;
    int32_t cachedOffset = -999, cachedEnd = -999;
    int32_t cachedFadeIn = -1, cachedFadeOut = -1;
    float outputRate = 44100.0f;
    bool valid = false;

    // Rebuilds the cached values from the rows when they changed.
    void update();
    // Envelope segment rate (per frame) for a 0..1 knob between lo and hi seconds.
    float segmentRate(float x, float lo, float hi) const;
    // A voice can read this slot: data of at least 4 frames.
    bool hasData() const { return left != nullptr && right != nullptr && length >= 4; }
};

struct cBasicSamplerVoice {
    cBasicSamplerSlot* slot = nullptr;
    // 64 bits: a loop runs for hours at high rates without wrapping.
    int64_t position = 0;
    float fraction = 0.0f;
    int32_t startOffset = 0;
    int32_t note = -1;
    bool active = false;
    bool envelopeOn = false;
    cSegmentEnvelope envelope;
    float velocityGain = 1.0f;
    bool reverse = false;
    bool looping = false;
    bool alternate = false;
    int32_t loopLength = 0;
};

// The stereo batch a block made for one tick; a second pull in the same tick gets it again.
struct cStereoBatch {
    // True once per tick: the caller renders the batch then.
    bool isNewTick(int32_t tick)
    {
        if (have && tick == lastTick)
            return false;
        have = true;
        lastTick = tick;
        return true;
    }
    // Hands the batch to a consumer of the output port: level 0 means silence; channels past
    // two are cleared; other ports get silence.
    void deliver(int32_t port, cAudioBatchBuffer& buffer) const;

    int32_t lastTick = -1;
    bool have = false;
    float level = 0.0f;
    alignas(16) float left[kBatchFrames] = {};
    alignas(16) float right[kBatchFrames] = {};
};

class cBasicSamplerBlock : public abcBlock, public Model::iObserver {
public:
    // Counts read from rows are kept within these, so a bad row cannot ask for
    // a huge allocation or fill the store.
    static constexpr int32_t kMaxSlots = 64;
    static constexpr int32_t kMaxVoices = 256;
    static constexpr int32_t kDelayedCapacity = 12700;

    explicit cBasicSamplerBlock(const cConstructData& data);
    ~cBasicSamplerBlock() override;

    void prepare(float sampleRate) override;
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override;
    void objectChanged(int32_t row, int32_t userId) override;

    // One MIDI event; delayed: it comes back from the delay list.
    void handleMidiEvent(const PlugWrap::cMidiEvent& event, bool delayed);

    int32_t getSlotCount() const { return slotCount; }
    int32_t getVoiceCount() const { return static_cast<int32_t>(voices.size()); }
    int32_t getActiveVoiceCount() const;

private:
    void renderBatch(int32_t tick);
    void startVoice(cBasicSamplerVoice& voice, cBasicSamplerSlot& slot, int32_t offset, int32_t velocity,
                    int32_t note);
    void renderVoice(cBasicSamplerVoice& voice, float* outLeft, float* outRight);
    void releaseVoice(cBasicSamplerVoice& voice);
    int32_t delayFrames(cBasicSamplerSlot& slot);
    void delay(const PlugWrap::cMidiEvent& event, int64_t time);

    std::shared_ptr<Model::iStore> store;
    std::shared_ptr<Model::iObserverHandle> handle;
    cConnection midiInConnection;
    cConnection* midiInEndpoint = &midiInConnection;
    cConnection* outEndpoint = nullptr;
    std::unique_ptr<cBasicSamplerSlot[]> slots;
    int32_t slotCount = 0;
    std::vector<cBasicSamplerVoice> voices;
    Model::cFloatWrap numSlots, numVoices, velToVolDynamic;
    double outputRate = 44100.0;
    std::vector<PlugWrap::cMidiEvent> delayed;

    cStereoBatch rendered;
};


std::shared_ptr<iBlock> createBasicSamplerBlock(const cConstructData& data);

}  // namespace Block
