#pragma once
// The wobbler block: wobbles the pitch of its input by reading a short ring per
// channel at a delay that two sine oscillators sweep (a slow deep one and a fast
// shallow one), mixed with the dry signal under a small level compensation.
#include <atomic>
#include <cstdint>
#include <memory>

#include "AudioVizHistory.h"
#include "BlockBase.h"
#include "DelayLine.h"
#include "DspRecords.h"
#include "EffectBlockFamily.h"
#include "Model.h"

namespace Block {

class cWobblerBlock : public abcFilter, public Model::iObserver {
public:
    // Batches the block goes on working after "Enable" goes off, fading its wet share out.
    static constexpr int32_t kDisableBatches = 10;
    // The upper end of the "Depth" range: the sweep never reaches further.
    static constexpr float kDepthCeiling = 0.8f;

    explicit cWobblerBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void reset() override;
    void processInPlace(cAudioBatchBuffer& buffer) override;
    void objectChanged(int32_t row, int32_t userId) override;

    int32_t getChannelCount() const { return fChannels; }
    bool isActive() const { return fActive; }
    // Batches that ran the effect.
    int64_t getProcessedBatches() const { return fProcessedBatches; }
    int32_t getRingLength() const { return fRingLength; }
    int32_t getRingCapacity() const { return fRing[0].capacity(); }
    int32_t getFadeLength() const { return fFadeLength; }
    int32_t getFade() const { return fFade; }
    int32_t getDisableCountdown() const { return fCountdown; }
    float getDelay(int32_t channel) const { return fDelay[channel]; }
    float getPhaseA(int32_t channel) const { return fLfoA[channel].phase; }
    float getPhaseB(int32_t channel) const { return fLfoB[channel].phase; }
    float getFrequencyA() const { return fLfoA[0].frequency; }
    float getFrequencyB() const { return fLfoB[0].frequency; }
    const cAudioVizHistory& getHistory(int32_t i) const { return fHistory[i]; }

private:
    void resetOscillators();
    void clearRings();
    void startFade(bool on, float depth);
    void runFrames(cAudioBatchBuffer& buffer, int32_t channels, float depth, float depth2, float scaler,
                   bool fadeRunning, float noise, float offset, float mix, float gain);

    Model::cFloatWrap fEnable, fLfoNoise, fLfoNoiseScaler, fStereoPhase, fMix;
    cCachedParam fDepth, fDepth2, fRate, fRate2;
    int32_t fResetRow = -1;
    std::atomic<bool> fResetPending{false};

    cFloatRing fRing[2];
    cLfo fLfoA[2], fLfoB[2];
    float fDelay[2] = {};
    cOnePole fDelaySmoothing;
    // Depth, depth 2, stereo phase, noise scaler, mix and on-ness.
    cSlewLimiter fSlew[6];
    float fSlewState[6] = {};

    int32_t fRingLength = 1;
    int32_t fFadeLength = 1;
    int32_t fFade = 0;
    bool fFadeOn = false;
    int32_t fCountdown = 0;
    int32_t fTail = -1;
    bool fTailEnded = false;
    bool fActive = false;

    float fAppliedEnable = -1.0f;
    float fAppliedRate = -1.0f;
    float fAppliedRate2 = -1.0f;
    float fAppliedPhase = 0.0f;
    float fAppliedGainDb = -1.0f;
    float fGain = 1.0f;

    // The previous batch's values that the next batch ramps from (as heard); fMixBase and
    // fGainBase are the mix and gain that the switch-off fade scales down.
    float fPreviousNoise = 0.0f;
    float fPreviousOffset = 0.0f;
    float fPreviousMix = 0.0f;
    float fPreviousGain = 1.0f;
    float fMixBase = 0.0f;
    float fGainBase = 1.0f;

    int64_t fProcessedBatches = 0;
    cAudioBatchBuffer fModulation[2];
    cAudioVizHistory fHistory[2];
    bool fHasHistory = false;
};

std::shared_ptr<iBlock> createWobblerBlock(const cConstructData& data);

}  // namespace Block
