/*
 * Declares two audio blocks driven through prepare, reset and processInPlace, with their
 * parameters held as wrappers around model values. The chorus keeps a ring and filter memory per
 * channel, while its oscillators, filter coefficients and smoothed values exist once per block.
 * The flutter also observes model rows and keeps two each of oscillators, gain buffers and
 * histories. Outside code obtains either block as an iBlock through the create functions at the
 * end.
 */
#pragma once
// The chorus and flutter blocks. The chorus mixes the input with up to eight
// copies read from a short ring at sine-swept delays; the flutter is a gain
// modulator (a sine dip per channel, steady wear and steered drop-outs).
#include <atomic>
#include <memory>

#include "AudioVizHistory.h"
#include "BlockBase.h"
#include "DelayLine.h"
#include "DspRecords.h"
#include "EffectBlockFamily.h"
#include "Model.h"
#include "PhaserBlocks.h"

namespace Block {

class cChorusBlock : public abcFilter {
public:
    static constexpr int32_t kMaxVoices = 8;

    explicit cChorusBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void reset() override;
    void processInPlace(cAudioBatchBuffer& buffer) override;

    int32_t getChannelCount() const { return fChannels; }
    int32_t getVoiceCount() const { return fVoices; }
    // Samples of tail left (-1: not computed since the last sounding batch).
    int32_t getTailRemaining() const { return fTail; }
    // Batches that ran the voices.
    int64_t getProcessedBatches() const { return fProcessedBatches; }
    // 0 until the ring has storage, then a power of two, since cFloatRing rounds the requested
    // size up.
    int32_t getRingCapacity() const { return fCh[0].ring.capacity(); }
    // The voice getters index their arrays unchecked, so voice must be in 0..kMaxVoices - 1.
    float getVoiceFrequency(int32_t voice) const { return fLfo[voice].frequency; }
    float getVoicePhase(int32_t voice) const { return fLfo[voice].phase; }
    float getVoiceLeftGain(int32_t voice) const { return fLeftGain[voice]; }
    float getVoiceRightGain(int32_t voice) const { return fRightGain[voice]; }
    bool isSpreadOn() const { return fSpreadOn; }

private:
    // Holds the state that differs between channels. The ring cannot be copied, so neither can
    // this record or the block that owns it.
    struct sChannel {
        cFloatRing ring;
        float hiState = 0.0f;
        float loPrevious = 0.0f;
        float loOut = 0.0f;
    };

    // False when the tail has rung out (the buffer then has level 0).
    bool processVoices(cAudioBatchBuffer& buffer, int32_t channels);
    void setUpVoices();
    void applyRows(int32_t channels);
    // Const because the coefficients are only read; whatever the filters remember between samples
    // has to go into ch.
    float filterInput(sChannel& ch, float x) const;

    sChannel fCh[2];
    // The step per sample is frequency * inverseRate and is refreshed only by setFrequency, so a
    // new inverseRate needs a setFrequency call after it.
    cLfo fLfo[kMaxVoices];
    Model::cFloatWrap fEnable, fVoicesRow, fRate, fDepth, fMix, fXMod2Mix, fFilterLo, fFilterHi, fAlternate,
        fStereoWidth, fXMod;

    cOnePole fGainSmoothing;
    cOnePole fLoCut;
    cOnePole fHiCut;
    cSlewLimiter fDepthSlew;
    // The slew limiter works on values times 16384: a depth of 0.5 is held here as 8192 and must
    // be divided again when read.
    float fDepthState = 0.0f;
    float fBaseDelay = 0.0f;
    float fUnit = 0.0f;
    float fInverseRate = 1.0f / 44100.0f;
    int32_t fVoices = 5;
    float fTargetDry = 1.0f;
    float fTargetWet = 0.0f;
    float fDry = 1.0f;
    float fWet = 0.0f;
    float fLeftGain[kMaxVoices] = {};
    float fRightGain[kMaxVoices] = {};
    float fDepthSamples = 0.0f;
    float fDepthNow = 0.0f;
    float fPreviousDepth = 0.0f;
    int32_t fTail = -1;
    float fAppliedVoices = -1.0f;
    float fAppliedRate = -1.0f;
    float fAppliedDepth = -1.0f;
    float fAppliedMix = -1.0f;
    float fAppliedLo = -1.0f;
    float fAppliedHi = -1.0f;
    float fAppliedWidth = -1.0f;
    bool fEnabled = false;
    bool fAlternateOn = false;
    bool fHiCutOn = false;
    bool fLoCutOn = false;
    bool fSpreadOn = false;
    bool fIntake = false;
    bool fFreshDepth = false;
    int64_t fProcessedBatches = 0;
    cSwitchFade fFade;
};

class cFlutterBlock : public abcFilter, public Model::iObserver {
public:
    explicit cFlutterBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void reset() override;
    void processInPlace(cAudioBatchBuffer& buffer) override;
    void objectChanged(int32_t row, int32_t userId) override;

    int32_t getChannelCount() const { return fChannels; }
    bool isActive() const { return fActive; }
    int64_t getProcessedBatches() const { return fProcessedBatches; }
    // A reference into the block, valid only as long as the block lives.
    const cAudioVizHistory& getHistory(int32_t i) const { return fHistory[i]; }
    float getPhase(int32_t i) const { return fLfo[i].phase; }
    float getFrequency(int32_t i) const { return fLfo[i].frequency; }

private:
    // The values ramped over a batch.
    struct sValues {
        float depth = 0.0f, wearLeft = 1.0f, wearRight = 1.0f, steer = 0.0f, min = 0.0f, max = 1.0f,
              inverse = 1.0f, halfPan = 0.0f;
    };

    void applyGains(cAudioBatchBuffer& buffer, int32_t channels);

    cLfo fLfo[2];
    cSlewLimiter fDepthSlew, fMinSlew, fMaxSlew;
    // Scaled by 16384 as well, so a maximum of 1 is held as 16384. A limiter whose first flag is
    // set takes its next value at once.
    float fDepthState = 0.0f, fMinState = 0.0f, fMaxState = 0.0f;
    Model::cFloatWrap fEnable, fDepth, fDepthSteer, fStereoPhase, fWearGain, fWearPan, fWearPanEnable, fWearDepth,
        fDropSteer, fDropMax, fDropMin, fDropAmount;
    cCachedParam fRate;
    int32_t fResetRow = -1;
    // Atomic, so a notification can set it without a lock while a batch is being processed.
    std::atomic<bool> fResetPending{false};

    sValues fPrevious;
    bool fHavePrevious = false;
    float fAppliedRate = -1.0f;
    float fAppliedPhase = -1.0f;
    bool fActive = false;
    bool fWasOn = false;
    int64_t fProcessedBatches = 0;
    cAudioBatchBuffer fGain[2];
    cAudioVizHistory fHistory[2];
    bool fHasHistory = false;
    cSwitchFade fFade;
};

std::shared_ptr<iBlock> createChorusBlock(const cConstructData& data);
std::shared_ptr<iBlock> createFlutterBlock(const cConstructData& data);

}  // namespace Block
