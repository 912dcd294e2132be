#pragma once
// The transient shaper: a detector (80 Hz high-pass and a 3 kHz presence boost
// on the channel sum) feeds fast and slow envelope followers; their ratios
// become one gain per frame, applied to every channel, that lifts or softens
// the attacks and the tails of hits. A meter row shows the gain swing.
#include <atomic>
#include <cstdint>
#include <memory>

#include "BlockBase.h"
#include "DspCoefficients.h"
#include "DspRecords.h"
#include "Model.h"
#include "PhaserBlocks.h"

namespace Block {

// Two-segment curve through (0, lo), (0.25, q1), (0.5, mid), (0.75, q3), (1, hi).
float quarterPointCurve(float x, float lo, float q1, float mid, float q3, float hi);

class cTransientShaperBlock : public abcFilter, public Model::iObserver {
public:
    explicit cTransientShaperBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void reset() override;
    void processInPlace(cAudioBatchBuffer& buffer) override;
    void objectChanged(int32_t row, int32_t userId) override;

    int32_t getChannelCount() const { return fChannels; }
    // The make-up gain of the last processed batch.
    float getMakeUpGain() const { return fMakeUp; }
    // Batches that ran the detector or applied a gain.
    int64_t getProcessedBatches() const { return fProcessedBatches; }

private:
    struct sCoefficients {
        float c1 = 0.0f, c2 = 0.0f, c3 = 0.0f, c4 = 0.0f, c5 = 0.0f, c6 = 0.0f;
        float s = 1.0f;
        float hold = 1.0f;  // per-sample factor of the held ratio
        float makeUp = 1.0f;
    };

    void updateCoefficients(float attack, float decay, float holdTime);
    void clearDetector();
    void idle();
    // False when the batch is silent (left at level 0).
    bool processEffect(cAudioBatchBuffer& buffer, int32_t channels);
    void detect(const cAudioBatchBuffer& buffer, int32_t channels, float level, float o);
    void updateMeter(float lowest, float highest);

    Model::cFloatWrap fEnable, fAttack, fDecay, fHoldTime, fGuiFeedback, fGuiOpen;
    int32_t fResetRow = -1;
    std::atomic<bool> fResetRequested{false};

    float fInverseRate = 1.0f / 44100.0f;
    bool fResetPending = true;
    bool fActive = false;
    float fAppliedAttack = -1.0f;
    float fAppliedDecay = -1.0f;
    float fAppliedHold = -1.0f;
    sCoefficients fK;
    cLinearRamp fRamp;
    float fMakeUp = 1.0f;

    cOnePole fHighPass;
    float fHpIn = 0.0f, fHpOut = 0.0f;
    cBiquadCoefficients fPeak;
    float fX1 = 0.0f, fX2 = 0.0f, fY1 = 0.0f, fY2 = 0.0f;
    float fEnv[8] = {};
    float fHeld = 1.0f;

    float fMeterPeak = 0.0f;
    float fLastMeter = 0.5f;
    int32_t fCounter = 0;
    int64_t fProcessedBatches = 0;
    cSwitchFade fFade;
    alignas(16) float fGain[kBatchFrames] = {};
};

std::shared_ptr<iBlock> createTransientShaperBlock(const cConstructData& data);

}  // namespace Block
