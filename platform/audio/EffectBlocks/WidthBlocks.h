#pragma once
// The stereo width block (mid/side gains) and the waveform view block (passes
// the audio through and keeps a peak history for the user interface).
#include <atomic>
#include <cstdint>
#include <memory>

#include "BlockBase.h"
#include "DspRecords.h"
#include "Model.h"

namespace Block {

class cStereoWidthBlock : public abcFilter {
public:
    explicit cStereoWidthBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;

    int32_t getChannelCount() const { return fChannels; }
    // The gains the last processed batch ended on.
    float getSideGain() const { return fPreviousSide; }
    float getMidGain() const { return fPreviousMid; }

private:
    void ramp(cAudioBatchBuffer& buffer, float side, float mid);

    Model::cFloatParam fWidth;
    Model::cFloatWrap fEnable;
    cSlewLimiter fSlew;
    float fPreviousSide = 0.5f;
    float fPreviousMid = 0.5f;
    float fPreviousWidth = 0.5f;
};

class cAudioWaveVizBlock : public abcFilter, public Model::iObserver {
public:
    // Points of the history when the conf gives none.
    static constexpr int32_t kDefaultPoints = 300;

    explicit cAudioWaveVizBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;
    void objectChanged(int32_t row, int32_t userId) override;

    int32_t getPointCount() const { return fPoints; }
    int32_t getSamplesPerPoint() const { return fSamplesPerPoint; }
    int32_t getTickCount() const { return fTick; }
    const Model::cModelHistory& getHistory() const { return fHistory; }

private:
    void updateSamplesPerPoint();
    void push(float value);

    Model::cFloatWrap fEnable, fLimitEnable, fGainOutput, fTickView, fMsPerPoint;
    int32_t fMsRow = -1;
    int32_t fResetRow = -1;
    Model::cModelHistory fHistory;
    int32_t fPoints = 0;
    float fPeak = 0.0f;
    int32_t fFrames = 0;
    int32_t fSamplesPerPoint = kBatchFrames;
    int32_t fTick = 0;
    // Set by the observer, taken up by the next batch on the audio thread.
    std::atomic<bool> fMsChanged{false};
    std::atomic<bool> fResetAsked{false};
};

std::shared_ptr<iBlock> createStereoWidthBlock(const cConstructData& data);
std::shared_ptr<iBlock> createAudioWaveVizBlock(const cConstructData& data);

}  // namespace Block
