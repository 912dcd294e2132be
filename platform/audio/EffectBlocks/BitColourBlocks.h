#pragma once
// The bit colour and sample degrader blocks. The bit colour holds a band of
// the signal at a modulated rate in a short step ring with feedback, quantises
// the held steps, smooths them and puts them in place of the band. The sample
// degrader is a plain sample-and-hold with a bit crush whose amounts an
// oscillator and a transient detector move.
#include <atomic>
#include <memory>

#include "BlockBase.h"
#include "BlockInterfaces.h"
#include "DspRecords.h"
#include "EffectBlockFamily.h"
#include "Model.h"
#include "PhaserBlocks.h"

namespace Block {

class cBitColorBlock : public abcFilter, public Model::iObserver {
public:
    static constexpr int kRingSize = 32;

    explicit cBitColorBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;
    void objectChanged(int32_t row, int32_t userId) override;

    int32_t getChannelCount() const { return fChannels; }
    int64_t getProcessedBatches() const { return fProcessedBatches; }
    // What the last processed batch worked with.
    float getHoldIncrement() const { return fHoldIncrement; }
    float getCleanAmount() const { return fClean; }
    float getInputGainTarget() const { return fInputGain; }
    float getMixTarget() const { return fMixTarget; }
    float getHoldPhase(int channel) const { return fCh[channel].acc; }
    float getHighCut() const { return fHiCut.cutoff * fSampleRate; }
    float getLowCut() const { return fLoCut.cutoff * fSampleRate; }

private:
    struct sChannel {
        float hp1In = 0.0f, hp1Out = 0.0f, hp2In = 0.0f, hp2Out = 0.0f;
        float lp1 = 0.0f, lp2 = 0.0f;
        float acc = 0.0f;
        int32_t pos = 0;
        float last = 0.0f;
        float out = 0.0f;
        float ring[kRingSize] = {};
    };

    void resetState();
    // The effect on a batch; false on a silent one (left at level 0).
    bool processEffect(cAudioBatchBuffer& buffer, int32_t channels);
    void updateCutoffs(bool focusChanged, bool bandOnly);
    void runChannel(sChannel& ch, float* samples, bool bandOnly);

    Model::cFloatWrap fEnable, fMix, fModRate, fModDepth, fAliasSmoothing, fAA2, fAA3, fFeedback;
    cCachedParam fFilterLo, fFilterHi, fDegradeSR, fBitDepth, fRoundError, fStereo, fFocus;
    int32_t fResetRow = -1;
    std::atomic<bool> fResetPending{false};

    cOnePole fLoCut, fHiCut, fBitsPole, fHoldPole, fGainPole, fMixPole;
    float fBitsState = 5.0f, fHoldState = 0.5f, fGainState = 1.0f, fMixState = 1.0f;
    float fPhase = 0.0f;
    float fPreviousClean = -1.0f;
    float fNormalHi = 1.0f, fNormalLo = 0.0f;
    float fAppliedHi = -1.0f, fAppliedLo = -1.0f, fAppliedFocus = -1.0f;
    float fAppliedBits = -1.0f, fAppliedHoldRate = -1.0f, fAppliedModDepth = -1.0f, fAppliedOutCutoff = -1.0f;
    float fLo4 = 0.0f, fHi4 = 0.0f;
    sChannel fCh[2];

    // Per batch.
    float fFeedbackGain = 0.0f, fRingFeedback = 0.5f, fHoldIncrement = 0.0f;
    float fLevels = 1.0f, fStepSize = 1.0f, fStepGain = 0.2f, fRounding = 0.5f, fAliasFactor = 1.0f;
    float fSlewLimit = 10000.0f, fOutCoefficient = 1.0f, fFocusAmount = 1.0f;
    float fClean = 0.0f, fInputGain = 1.0f, fMixTarget = 1.0f;
    alignas(16) float fMixRamp[kBatchFrames] = {};
    alignas(16) float fGainRamp[kBatchFrames] = {};

    bool fActive = false;
    int64_t fProcessedBatches = 0;
    cSwitchFade fFade;
};

class cSampleDegraderBlock : public abcFilter {
public:
    explicit cSampleDegraderBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;

    int32_t getChannelCount() const { return fChannels; }
    int32_t getDetectorChannels() const { return fDetectorChannels; }
    int64_t getProcessedBatches() const { return fProcessedBatches; }
    // The levels and hold ratio the last processed batch used (after modulation).
    float getLevels() const { return fUsedLevels; }
    float getHoldRatio() const { return fUsedRatio; }
    bool isHolding() const { return fHolding; }
    float getOscillatorIncrement() const { return fLfo.increment; }
    float getOscillatorPhase() const { return fLfo.phase; }
    tLfoWaveform getWaveform() const { return fLfo.waveform; }

private:
    bool processEffect(cAudioBatchBuffer& buffer, int32_t channels);
    void clearDetector();
    // The factor of the transient detector over the batch (1 when it is off).
    float detect(const cAudioBatchBuffer& buffer, int32_t channels, float attack, float decay);

    Model::cFloatWrap fEnable, fBitDepthEnable, fSampleRateEnable, fBitDepth, fSampleRateRow, fLfoRate, fLfoShape,
        fLfoShapeInvert, fLfoTempoSync, fLfoDepth, fAttackDepth, fDecayDepth;
    int32_t fDetectorChannels = 2;
    bool fChannelsFromRow = false;
    int32_t fNumInChannelsRow = -1;
    bool fResetPending = true;

    float fLastBits = -1.0f, fLastRatio = -1.0f;
    float fLevelsBase = 128.0f, fRatioBase = 1.0f;
    float fCounter = 0.0f;
    float fHeld[2] = {};
    cLfo fLfo;
    float fLastRate = -1.0f, fLastShape = -1.0f, fLastInvert = -1.0f;
    int fShapeIndex = 0;
    cOnePole fLfoPole;
    float fLfoSmooth = 0.0f;
    cHostTempoSync fTempo;
    float fSlowA = 0.0f, fMediumA = 0.0f, fFastA = 0.0f;
    float fSlow = 0.0f, fMedium = 0.0f, fFast = 0.0f;
    cStateVariableFilter fDetector{0.25f, 0.45f};
    cStateVariableFilter::sState fDetectorState[2];

    float fUsedLevels = 0.0f, fUsedRatio = 0.0f;
    bool fHolding = false;
    bool fActive = false;
    int64_t fProcessedBatches = 0;
    cSwitchFade fFade;
};

std::shared_ptr<iBlock> createBitColorBlock(const cConstructData& data);
std::shared_ptr<iBlock> createSampleDegraderBlock(const cConstructData& data);

}  // namespace Block
