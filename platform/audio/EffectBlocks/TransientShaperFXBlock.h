#pragma once
// The transient shaper effect: a driven block that delays its audio by a short
// look-ahead and multiplies it by one gain per frame taken from envelope
// followers on a filtered side signal (80 Hz high-pass, 3 kHz presence boost).
// Classic mode shapes by ratios of fast and slow followers; natural mode by
// powers of a smoothed envelope against its attack and hold followers, looking
// ahead by the delay. It publishes signal and gain histories for the user
// interface and sleeps once its input has been silent for the whole delay.
#include <cstdint>
#include <memory>
#include <vector>

#include "BlockBase.h"
#include "DelayLine.h"
#include "DspCoefficients.h"
#include "DspRecords.h"
#include "EffectBlockFamily.h"
#include "Model.h"
#include "TransientShaperBlock.h"

namespace Block {

class cTransientShaperFXBlock : public abcBlock {
public:
    // A conf cannot ask for longer histories than this.
    static constexpr int32_t kMaxHistorySize = 1024;
    // The look-ahead line never holds more samples than this.
    static constexpr int32_t kMaxLatencySamples = 65536;

    explicit cTransientShaperFXBlock(const cConstructData& data);
    ~cTransientShaperFXBlock() override;

    void prepare(float sampleRate) override;
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t tick) override;
    void wake(int32_t, int32_t) override {}
    // One batch for the tick into the block's own buffer; a repeated tick does nothing.
    virtual void runBatch(int32_t tick);

    // Followers, smoothers and gain states back to their resting values.
    void resetEnvelopes();

    int32_t getChannelCount() const { return fChannels; }
    // Samples of delay in use.
    int32_t getLatency() const { return fLatency; }
    bool isDrained() const { return fDrained; }
    bool isVisualisationDrained() const { return fVizDrained; }
    bool hasVisualisation() const { return fHistorySize > 0; }
    int32_t getHistorySize() const { return fHistorySize; }
    int32_t getVisualisationStep() const { return fVizStep; }
    int32_t getTickInterval() const { return fTickInterval; }
    bool isDriven() const { return fDrive != nullptr; }
    float getLastGain() const { return fLastGain; }
    // Times the followers were reset because the input came back after the block slept.
    int64_t getWakeResets() const { return fWakeResets; }
    // Batches that ran the side filters and followers.
    int64_t getShapedBatches() const { return fShapedBatches; }
    const float* getGains() const { return fGain; }

private:
    struct sClassic {
        float fast = 0.0f, slow = 0.0f, release = 0.0f, sustain = 0.0f, up = 0.0f, down = 0.0f;
        float direction = 1.0f;
        float compensation = 1.0f;
        float holdTime = 0.0f;    // 0: no held attack gain
        float holdFactor = 1.0f;  // per sample
    };
    struct sNatural {
        float attack = 0.0f, release = 0.0f, smoothing = 0.0f, factor = 1.0f;
        float attackExponent = 0.0f, sustainExponent = 0.0f;
        float attackFollow = 0.0f, hold = 0.0f;
    };

    void parseConf();
    // The row as the store holds it now (prepare may come before queued changes are read).
    float rowValue(const Model::cFloatWrap& row) const;
    void computeStep();
    // Mode coefficients for the ramped attack and sustain amounts.
    void updateCoefficients(bool natural, float a, float s);
    void clearSideFilters();
    void setLatency(int32_t samples);
    // The latency row in samples, within what the lines hold.
    int32_t wantedLatency();
    // The input samples folded by the level, bad ones made safe.
    void conditionInput(int32_t channels);
    // Delays every channel; returns false when every delayed sample is 0.
    bool delayAudio(int32_t channels, bool natural, bool viz);
    // Off: the input goes into the lines and stays in the batch undelayed.
    void feedLines(int32_t channels);
    // The 80 Hz high-pass and the presence boost, in place; memory: the six filter states.
    void runSideFilters(cDetectorFilter& filter, float* samples) const;
    // Switching on: the followers start at the level of the batch's side signal, so that the
    // running signal is not taken for a new attack.
    void warmStart();
    void classicGains();
    void naturalGains();
    void applyGains(int32_t channels);
    void fade(int32_t channels, bool on);
    void updateVisualisation();
    void pushPoint(float signal, float gain);
    void drainVisualisation();

    // Rows.
    Model::cFloatWrap fEnable, fNatural, fAttack, fSustain, fAttackTime, fSustainTime, fHoldTime, fLatencyRow, fF1,
        fF2, fF3, fD1, fSm, fMsPerPoint, fNonSilenceTick;
    Model::cModelHistory fSignalHistory, fGainHistory;
    int32_t fInChannelsRow = -1;
    int32_t fChannels = 2;
    int32_t fHistorySize = 0;
    int32_t fDriverPriority = 0;
    std::shared_ptr<cDriveRegistration> fDrive;

    // Batch and ports.
    cAudioBatchBuffer fBatch;
    cConnection fInConnection;
    cConnection* fInEndpoint = &fInConnection;
    cConnection* fOutEndpoint = nullptr;
    int32_t fLastTick = -1;
    int32_t fHandedTick = -1;
    bool fBusy = false;

    float fRate = 44100.0f;
    float fInverseRate = 1.0f / 44100.0f;
    std::vector<cFixedDelayLineBase<float>> fLines;
    int32_t fLatency = 0;
    std::vector<float> fDry;  // undelayed input of a switching batch, 64 per channel

    // Side chain.
    cOnePole fHighPass;
    cBiquadCoefficients fPeak;
    cDetectorFilter fSideFilter;
    cLinearRamp fAttackRamp, fSustainRamp;

    // Mode coefficients and the row values they were made from.
    bool fValid = false;
    bool fClearOnCompute = true;
    float fUsed[9] = {};
    sClassic fC;
    sNatural fN;
    cOnePole fGainPole;
    float fState[8] = {};  // classic followers: W1 W2 V1 V2 E1 E2 I1 I2
    float fHeld = 1.0f;
    float fEnv1 = 0.0f, fEnv2 = 0.0f, fSmooth1 = 0.0f, fSmooth2 = 0.0f;
    float fHoldState = 0.001f, fAttackState = 0.001f;
    float fGain1 = 1.0f, fGain2 = 1.0f;
    float fLastGain = 1.0f;
    bool fActive = false;

    // Drain.
    bool fDrained = false;
    int32_t fDrainCount = 0;
    bool fVizDrained = false;
    int32_t fVizDrainCount = 0;

    // Visualisation.
    int32_t fVizStep = 1;
    int32_t fVizCountdown = 1;
    float fCachedMs = -1.0f;
    float fSignalPeak = 0.0f;
    float fGainPeak = 0.0f;
    float fMeanPeak = 0.0f;
    int32_t fTickInterval = 1;
    int32_t fTickCounter = 0;

    int64_t fWakeResets = 0;
    int64_t fShapedBatches = 0;
    alignas(16) float fSide[kBatchFrames] = {};
    alignas(16) float fGain[kBatchFrames] = {};
};

std::shared_ptr<iBlock> createTransientShaperFXBlock(const cConstructData& data);

}  // namespace Block
