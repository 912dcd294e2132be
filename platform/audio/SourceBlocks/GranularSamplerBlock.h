#pragma once
// A scrubbing and granular player for a sample handed over in memory.
#include <array>
#include <cstdint>
#include <memory>

#include "BlockBase.h"
#include "BlockInterfaces.h"
#include "Model.h"

namespace Block {

// One grain: a window of the data played at its own speed.
struct sGrain {
    static constexpr int32_t kFree = 999999999;

    int32_t position = 0;     // frame in the data
    float fraction = 0.0f;
    float step = 1.0f;        // data frames per output frame
    int32_t frames = 0;       // duration
    int32_t counter = kFree;  // frames played; negative while waiting for the start
    bool interpolate = true;
    int32_t fade = 0;         // frames of each ramp

    bool isFree() const { return counter == kFree; }
    // Adds 64 frames of the grain into out[0..channels).
    void render(int32_t channels, float* const* out, int32_t pairs, const float* const* begins, int32_t start,
                int32_t dataLength);
};

// The rows and the render of the granular sampler.
class cGranularEngine {
public:
    static constexpr int32_t kGrains = 50;
    static constexpr int32_t kMaxPointers = 8;

    explicit cGranularEngine(const cConstructData& data);

    void prepare(float sampleRate);
    // Handles one MIDI event; sets noteOff for a note-off.
    void handleMidiEvent(const PlugWrap::cMidiEvent& event, bool& noteOff);
    void render(bool noteOff, cAudioBatchBuffer& buffer);

    int32_t getActiveGrainCount() const;
    int32_t getPlayPosRow() const { return fPlayPosRow; }
    float getGain() const { return fGain; }

private:
    void freeAllGrains();
    void adoptPointerList();
    // Uniform integer 0..32767.
    int32_t nextRandom();
    void setUpGrain(sGrain& g, int32_t k, int32_t kind, float oldPos, float playPos, float length);

    std::shared_ptr<Model::iStore> fStore;
    std::array<sGrain, kGrains> fGrains;
    std::array<uint64_t, kMaxPointers> fPointers{};
    int32_t fPointerCount = 0;
    std::array<uint64_t, kMaxPointers> fIncoming{};
    int32_t fEmitCounter = 0;
    int32_t fChannels = 2;
    float fRateKHz = 44.1f;
    int32_t fSourcePtrRow = -1;
    int32_t fSourcePtrCountRow = -1;
    int32_t fStartRow = -1;
    int32_t fLengthRow = -1;
    float fLength = 0.0f;
    float fDataRate = 44100.0f;
    float fGain = 0.0f;
    // Frames every used pair of the adopted list holds (0: nothing playable).
    int64_t fDataFrames = 0;
    const float* fBegins[kMaxPointers / 2] = {};
    int32_t fPairs = 0;
    uint32_t fRandom = 1;
    int32_t fPlayPosRow = -1;

    Model::cFloatWrap fAmplitude, fEmitInterval, fPlayMode, fPlayPosFiltered, fPlayPos, fPlayRate, fDestPosJitter;
    Model::cFloatParam fSourcePosJitter, fGrainLength;
    Model::cFloatWrap fGrainLengthJitter, fGrainPlayRate, fGrainPlayRateJitter;
    Model::cFloatParam fGrainFade;
    Model::cFloatWrap fInterpolate, fPitchSmoothness;
};

class cGranularSamplerBlock : public abcBlock, public Model::iObserver {
public:
    explicit cGranularSamplerBlock(const cConstructData& data);
    ~cGranularSamplerBlock() override;

    void prepare(float sampleRate) override { fEngine.prepare(sampleRate); }
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override;
    // A position moved back inside the data by a script makes the block sound again.
    void objectChanged(int32_t row, int32_t userId) override;

    int32_t getActiveGrainCount() const { return fEngine.getActiveGrainCount(); }

private:
    std::shared_ptr<Model::iStore> fStore;
    cGranularEngine fEngine;
    cConnection fMidiInConnection;
    cConnection* fMidiInEndpoint = &fMidiInConnection;
    cConnection* fOutEndpoint = nullptr;
    int32_t fTimeStampRow = -1;
};

std::shared_ptr<iBlock> createGranularSamplerBlock(const cConstructData& data);

}  // namespace Block
