#pragma once
// The limiter (soft clipping under a threshold, with a saturation meter) and
// the simple feed-forward compressor (peak or averaged detection, make-up
// gain, optional sidechain input with a high-pass, gain-reduction meter).
#include <cstdint>
#include <memory>

#include "BlockBase.h"
#include "DspCoefficients.h"
#include "Model.h"

namespace Block {

class cLimiterBlock : public abcFilter {
public:
    explicit cLimiterBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;

    int32_t getChannelCount() const { return fChannels; }
    // Peak power envelope that drives the meter.
    float getEnvelope() const { return fEnvelope; }
    // Batches that ran the clipper.
    int64_t getProcessedBatches() const { return fProcessedBatches; }

private:
    void clip(cAudioBatchBuffer& buffer, int32_t channels, float inputLevel);

    Model::cFloatWrap fEnable, fThreshold, fSaturation, fGuiOpen;
    float fAppliedThreshold = -1.0f;
    float fGainIn = 0.72538453f;
    float fGainOut = 1.0f;
    float fEnvelope = 0.0f;
    float fDecay = 0.975f;
    int32_t fCounter = 0;
    float fLastMeter = -1.0f;
    bool fWasOn = true;
    int64_t fProcessedBatches = 0;
    alignas(16) float fDry[2][kBatchFrames] = {};
};

class cSimpleCompBlock : public abcFilter {
public:
    explicit cSimpleCompBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;

    int32_t getChannelCount() const { return fChannels; }
    bool hasSidechain() const { return fHasSidechain; }
    // Level envelope in dB over the threshold (1e-25 when idle).
    float getEnvelope() const { return fEnvelope; }
    int64_t getProcessedBatches() const { return fProcessedBatches; }

private:
    void pullSidechain(int32_t tick);
    void compress(cAudioBatchBuffer& buffer, int32_t channels, float inputLevel);
    void idle();

    struct sFilterState {
        float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    };

    Model::cFloatWrap fEnable, fThreshold, fRatio, fAttack, fRelease, fAveraging, fGainComp, fHiPass;
    Model::cFloatWrap fGuiFeedback, fGuiOpen;
    float fAppliedAttack = -1.0f;
    float fAppliedRelease = -1.0f;
    float fAttackCoef = 0.0f;
    float fReleaseCoef = 0.0f;
    float fAverageCoef = 0.0f;
    float fMeanSquare = 1e-25f;
    float fEnvelope = 1e-25f;
    int32_t fCounter = 0;
    float fLastMeter = 0.0f;
    bool fWasOn = true;
    int64_t fProcessedBatches = 0;
    cAudioBatchBuffer fSidechain;
    cBiquadCoefficients fHighPass;
    sFilterState fFilter[2];
    alignas(16) float fDry[2][kBatchFrames] = {};
};

std::shared_ptr<iBlock> createLimiterBlock(const cConstructData& data);
std::shared_ptr<iBlock> createSimpleCompBlock(const cConstructData& data);

}  // namespace Block
