#pragma once
// The resonator network block: twelve tuned feedback delays per channel, one
// per semitone from note 23 up, fed through a wobbling pre-delay and, in
// reverb mode, diffused by four series all-passes. Each resonator's level is
// published for the user interface.
#include <atomic>
#include <cstdint>
#include <memory>

#include "BlockBase.h"
#include "DelayLine.h"
#include "DspRecords.h"
#include "EffectBlockFamily.h"
#include "Model.h"
#include "PhaserBlocks.h"
#include "ResonatorBlocks.h"
#include "SimpleReverbBlock.h"

namespace Block {

class cResoXBlock : public abcFilter, public Model::iObserver {
public:
    // The simple reverb's all-pass: a float line with gain 0.5.
    using cDelayAllPass = cSimpleReverbBlock::cDelayAllPass;

    static constexpr int kResonators = 12;
    static constexpr int kAllPasses = 4;
    // Resonator k rings at note kLowestNote + k (before the stereo detune).
    static constexpr int kLowestNote = 23;

    explicit cResoXBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void reset() override;
    void processInPlace(cAudioBatchBuffer& buffer) override;
    void objectChanged(int32_t row, int32_t userId) override;

    int32_t getResonatorDelay(int channel, int k) const { return fCh[channel].line[k].length; }
    int32_t getResonatorCapacity(int channel, int k) const { return fCh[channel].line[k].capacity; }
    float getFeedback(int channel, int k) const { return fCh[channel].feedback[k]; }
    int32_t getAllPassLength(int channel, int j) const { return fCh[channel].allPass[j].line.length; }
    int32_t getAllPassCapacity(int channel, int j) const { return fCh[channel].allPass[j].line.capacity; }
    int32_t getPreDelayRingSize() const { return fRing[0].capacity(); }
    // The pre-delay in samples reached at the end of the last batch.
    float getPreDelay() const { return fPreDelay; }
    float getWobbleAmount() const { return fWobbleState * (1.0f / 16384.0f); }
    float getOscillatorFrequency() const { return fLfo.frequency; }
    float getOscillatorPhase() const { return fLfo.phase; }
    float getDryGain() const { return fGains.dry; }
    float getWetGain() const { return fGains.wet; }
    float getDisplayedLevel(int channel, int k) const { return fCh[channel].shownLevel[k]; }
    float getDampenCutoff() const { return fDampen.cutoff; }
    float getSoftenCutoff() const { return fSoften.cutoff; }
    // Samples of tail left (-1: not computed since the last sounding batch).
    int32_t getTailRemaining() const { return fTail; }
    int64_t getProcessedBatches() const { return fProcessedBatches; }
    // The row of the level meter of resonator k of a network channel.
    int32_t getLevelRow(int channel, int k) const { return fLevelRows[channel][k]; }

private:
    struct sChannel {
        cFixedDelayLineBase<float> line[kResonators];
        cDelayAllPass allPass[kAllPasses];
        float feedback[kResonators] = {};
        float dampenIn[kResonators] = {};   // high-pass: previous input
        float dampenOut[kResonators] = {};  // high-pass: previous output
        float soften[kResonators] = {};     // low-pass state
        float power[kResonators] = {};      // of the last value written
        float shownLevel[kResonators] = {};
    };

    // The effect on an enabled batch; false when it leaves the batch at level 0.
    bool runEffect(cAudioBatchBuffer& buffer, int32_t channels);
    // Silent input: rings on (zeros at level 1) while the tail lasts; false when it is over.
    bool followTail(cAudioBatchBuffer& buffer);
    void applyLevel(float level);
    void retune(bool stereo);
    void applyDecay(float decay);
    void clearLines();
    void clearFilterStates();
    void restartOscillator();
    float preDelayTarget();
    void runFrames(cAudioBatchBuffer& buffer, int32_t channels, int32_t network, bool allPasses, bool dual,
                   bool meters, float wobbleAmount);
    void updateMeters(int32_t network, float level);
    void fadeMeters(int32_t network);
    void writeMeters(int32_t network);
    float shownLevel(int32_t network, int c, int k) const;

    Model::cFloatWrap fEnable, fDecay, fLevel, fDoAllPass, fStereoDetune, fStereoMode, fDualMono;
    Model::cFloatWrap fEnableFeedBacks, fReverbMode, fWobbleRate, fWobbleAmount;
    cCachedParam fDampenRow, fSoftenRow, fPreDelayRow;
    int32_t fLevelRows[2][kResonators] = {};
    int32_t fResetRow = -1;
    std::atomic<bool> fResetPending{false};

    sChannel fCh[2];
    cFloatRing fRing[2];
    float fInverseRate = 1.0f / 44100.0f;
    int32_t fWobbleRange = 1;  // W: samples

    cOnePole fDampen;
    cOnePole fSoften;
    cOnePole fPreDelaySmoother;
    float fPreDelay = 1.0f;       // samples, reached at the end of the last batch
    float fPreDelayTarget = 0.0f;
    float fPreDelaySmoothed = 0.0f;

    cSlewLimiter fWobbleSlew;
    float fWobbleState = 0.0f;  // amount * 16384
    float fWobbleDepth = 0.0f;  // of the last batch
    cLfo fLfo;

    float fAppliedDecay = 0.0f;
    bool fDecayKnown = false;
    bool fRetune = true;
    float fAppliedDetune = -1.0f;
    float fAppliedStereoMode = -1.0f;
    float fAppliedReverbMode = -1.0f;
    float fAppliedDampen = -1.0f;
    float fAppliedSoften = -1.0f;
    float fAppliedLevel = -1.0f;
    cDryWetRamp fGains;
    int32_t fTail = -1;
    float fMeterFactor = 0.0f;
    int32_t fMeterCounter = 0;
    bool fActive = false;
    cSwitchFade fFade;
    int64_t fProcessedBatches = 0;
};

std::shared_ptr<iBlock> createResoXBlock(const cConstructData& data);

}  // namespace Block
