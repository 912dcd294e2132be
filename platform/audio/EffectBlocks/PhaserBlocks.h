#pragma once
// The phaser and tremolo blocks. The phaser runs the signal through a chain of
// first-order allpass stages whose corner follows an oscillator, with feedback
// and a dry/wet level. The tremolo is not in the program yet: its create
// function throws.
#include <memory>

#include "BlockBase.h"
#include "DspRecords.h"
#include "EffectBlockFamily.h"
#include "Model.h"

namespace Block {

class cPhaserBlock : public abcFilter {
public:
    static constexpr int kMaxStages = 104;

    explicit cPhaserBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void reset() override;
    void processInPlace(cAudioBatchBuffer& buffer) override;

    int32_t getChannelCount() const { return fChannels; }
    // Allpass stages per channel in use (-1: none set yet).
    int32_t getStageCount() const { return fStagesInUse; }
    // Samples of tail left (-1: not computed since the last sounding batch).
    int32_t getTailRemaining() const { return fTail; }
    // Batches that ran the allpass chain.
    int64_t getProcessedBatches() const { return fProcessedBatches; }
    // The oscillator frequency of a channel in hertz.
    float getOscillatorFrequency(int channel) const { return fCh[channel].lfo.frequency; }
    float getDryGain() const { return fDry; }
    float getWetGain() const { return fWet; }

private:
    struct sChannel {
        cLfo lfo;
        float lastCorner = -1.0f;
        float coefficient = 0.0f;
        float previousIn[kMaxStages] = {};
        float previousOut[kMaxStages] = {};
        float feedbackSample = 0.0f;
        float smoothing = 0.0f;
    };

    // The effect on the batch; false when the tail has rung out (level 0).
    bool processEffect(cAudioBatchBuffer& buffer, int32_t channels);
    void applyStages(float stages);
    void applyShape(int shape, bool invert);
    void setPhases(float d);
    void runChannel(sChannel& ch, float* samples, const float* corners, float inputGain, float fb, float bound);

    sChannel fCh[2];
    Model::cFloatWrap fEnable, fStages, fPhase, fFeedback, fXMod2Feedback, fModShape, fModShapeInvert, fModRate,
        fModDepth, fModStereo, fTempoSync, fLevel, fXMod2Level, fXMod;
    cHostTempoSync fTempo;

    float fAppliedStages = -1.0f;
    float fAppliedPhase = -1.0f;
    int fAppliedShape = -1;
    int fShape = 0;
    int fAppliedInvert = -1;
    float fAppliedStereo = -1.0f;
    float fAppliedDepth = -1.0f;
    float fAppliedRate = -1.0f;
    int fRoundedStages = 0;
    int32_t fStagesInUse = -1;
    float fBase = 0.01f;
    float fDepth2 = 1.4f;
    cLinearRamp fLevelRamp;
    cLinearRamp fFeedbackRamp;
    float fDry = 0.0f;
    float fWet = 1.0f;
    cOnePole fShapeSmoothing;
    int32_t fTail = -1;
    bool fEnabled = false;
    bool fStereo = true;
    int64_t fProcessedBatches = 0;
    alignas(16) float fCorners[2][kBatchFrames] = {};
    alignas(16) float fDryCopy[2][kBatchFrames] = {};
};

std::shared_ptr<iBlock> createPhaserBlock(const cConstructData& data);
std::shared_ptr<iBlock> createTremoloBlock(const cConstructData& data);

}  // namespace Block
