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

// The shapers' detector filter: a one-pole high-pass into a peaking biquad, one sample at a time.
struct cDetectorFilter {
    float hpIn = 0.0f, hpOut = 0.0f, x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

    float step(float r, const cOnePole& hp, const cBiquadCoefficients& pk)
    {
        hpOut = guardDenormal((r - hpIn) * hp.b + hp.c * hpOut);
        hpIn = r;
        const float x = hpOut;
        const float y = guardDenormal(pk.b0 * x + pk.b1 * x1 + pk.b2 * x2 - pk.a1 * y1 - pk.a2 * y2);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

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
    cBiquadCoefficients fPeak;
    cDetectorFilter fDetector;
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
