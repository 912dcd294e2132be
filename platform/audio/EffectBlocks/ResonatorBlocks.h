#pragma once
// The tuned resonator blocks. cReso1 rings one comb resonator per channel at a
// settable pitch with a stereo detune and a level meter; cReso12 rings twelve
// per channel, one on each semitone of an octave, follows the global tuning
// row and fades itself in and out when switched.
//
// The small inline helpers at the top (pitch to delay, ring-out length, the
// one-batch dry/wet ramp) are also meant for the resonator network block.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "BlockBase.h"
#include "BlockInterfaces.h"
#include "DelayLine.h"
#include "DspRecords.h"
#include "Model.h"
#include "PhaserBlocks.h"

namespace Block {

// Samples per period of the note n at the rate (fractional).
inline double resonatorNoteDelay(double note, double rate)
{
    return rate / (440.0 * std::pow(2.0, (note - 69.0) / 12.0));
}

// The loop length that rings at the note: half its period. The loops feed back negatively, so
// they ring at odd multiples of half the loop's frequency: half a period puts the lowest at the
// note and keeps the hollow odd-harmonic colour (and no DC can build up in the loop, as it
// would with a positive feedback that rings for ever).
inline double resonatorLoopDelay(double note, double rate) { return 0.5 * resonatorNoteDelay(note, rate); }

// The feedback gain of a loop of `delay` samples that falls by (1 - decay) * 48 dB per second.
inline float resonatorFeedback(float decay, float rate, float delay)
{
    return std::pow(10.0f, ((decay - 1.0f) * 48.0f) / (rate / delay) * 0.05f);
}

// A sample count from a double: 0 unless it is above 0, at most 10^9 (far from overflow).
inline int32_t resonatorSampleCount(double v)
{
    if (!(v > 0.0))
        return 0;
    return v < 1.0e9 ? static_cast<int32_t>(v) : 1000000000;
}

// Samples a ring of the decay needs to fall by 120 dB: 2.5 * rate / (1 - decay).
inline int32_t resonatorRingSamples(float decay, float rate)
{
    return resonatorSampleCount(std::log10(1e-6) * (static_cast<double>(rate) * 0.41666666) /
                                (static_cast<double>(decay) - 1.0));
}

// The same where a decay below 0 means none was set since prepare (no ring to wait for).
inline int32_t resonatorTailSamples(float decay, float rate)
{
    return decay < 0.0f ? 0 : resonatorRingSamples(decay, rate);
}

// One batch of a ring-out: a sounding batch restarts it (remaining -1); a silent one is turned
// into zeros at level 1 while samples remain, counting down 64 per batch from `tail`, the
// samples of the whole ring. With `forever` (a decay of 1 or more) silent batches always ring
// on. Returns false when the batch stays silent: the ring is over.
inline bool resonatorRingOut(cAudioBatchBuffer& buffer, int32_t& remaining, int32_t tail, bool forever)
{
    if (forever && (buffer.isSilent() || !std::isfinite(buffer.fLevel))) {
        buffer.clear();
        buffer.fLevel = 1.0f;
        return true;
    }
    return followTail(buffer, remaining, [tail] { return tail; });
}

// Dry and wet gains that move over one batch: frame k (0..63) of a batch whose wet gain
// changed uses last + (new - last) * (k + 1) / 64. A last wet gain below 0 takes the new
// pair at once (after a start or a finished ring-out).
struct cDryWetRamp {
    float dry = 1.0f;
    float wet = 0.0f;
    float lastDry = 1.0f;
    float lastWet = -1.0f;

    void restart() { lastWet = -1.0f; }
    // Fills the batch's gains and remembers the pair.
    void fill(float* dryGains, float* wetGains)
    {
        if (wet != lastWet && lastWet >= 0.0f) {
            const float dd = (dry - lastDry) * (1.0f / kBatchFrames);
            const float dw = (wet - lastWet) * (1.0f / kBatchFrames);
            for (int k = 0; k < kBatchFrames; ++k) {
                dryGains[k] = lastDry + dd * static_cast<float>(k + 1);
                wetGains[k] = lastWet + dw * static_cast<float>(k + 1);
            }
            dryGains[kBatchFrames - 1] = dry;
            wetGains[kBatchFrames - 1] = wet;
        } else {
            for (int k = 0; k < kBatchFrames; ++k) {
                dryGains[k] = dry;
                wetGains[k] = wet;
            }
        }
        lastDry = dry;
        lastWet = wet;
    }
};

// One comb resonator: a fractional line read through its allpass, an optional high-pass in
// the loop and a negative feedback.
struct cCombResonator {
    cFixedDelayLine line;
    float delay = 0.0f;     // loop length in samples (ring plus allpass fraction)
    float feedback = 0.0f;
    float hpIn = 0.0f;      // "Dampen" high-pass input and output history
    float hpOut = 0.0f;

    void clearFilters() { hpIn = hpOut = 0.0f; }
    // Sets the loop length (the ring is cleared when its whole-sample part changes).
    void tune(double samples)
    {
        line.setDelay(static_cast<float>(samples), true, 0);
        delay = static_cast<float>(line.length) + line.fraction;
    }
};

// What both blocks share: the rows "Enable", "Decay", "Dampen", "Soften" and "Level", the loop
// high-pass and the output low-pass, the dry/wet gains and the ring-out.
class abcResonatorBlock : public abcFilter {
public:
    int32_t getChannelCount() const { return fChannels; }
    // Samples of ring-out left (-1: not computed since the last sounding batch).
    int32_t getTailRemaining() const { return fTail; }
    // Batches that ran the resonators.
    int64_t getProcessedBatches() const { return fProcessedBatches; }

protected:
    explicit abcResonatorBlock(const cConstructData& data);

    // Takes a usable rate, forgets the applied rows and clears the output filters; returns the rate.
    float prepareShared(float sampleRate);
    // The batch's ring-out; false when the batch stays silent.
    bool ringOut(cAudioBatchBuffer& buffer);
    // The feedback gains when "Decay" changed (or was forgotten), then the filter rows.
    void applyDecayAndFilters(cCombResonator* resonators, int count);
    // Runs perChannel resonators per channel (channel c's from resonators + c * perChannel) over
    // the batch, writing their input times inGain, and mixes them in. Returns the largest y².
    float runResonators(cAudioBatchBuffer& buffer, int32_t channels, cCombResonator* resonators, int perChannel,
                        float inGain);

    Model::cFloatWrap fEnable, fDecay, fDampen, fSoften, fLevel;
    float fAppliedDecay = -1.0f;
    float fAppliedLevel = -1.0f;
    cDryWetRamp fGains;

private:
    float fSoftenState[2] = {0.0f, 0.0f};
    cOnePole fDampenFilter, fSoftenFilter;
    bool fDampenOn = false;
    bool fSoftenOn = false;
    float fAppliedDampen = -1.0f;
    float fAppliedSoften = -1.0f;
    int32_t fTail = -1;
    int64_t fProcessedBatches = 0;
};

class cReso1Block : public abcResonatorBlock {
public:
    explicit cReso1Block(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;

    const cCombResonator& getResonator(int channel) const { return fRes[channel]; }

private:
    bool processEffect(cAudioBatchBuffer& buffer, int32_t channels);
    void updateParameters();
    void stepMeter(float peakPower);

    Model::cFloatWrap fTuning, fStereoDetune, fGR;
    cCombResonator fRes[2];
    float fAppliedTuning = -1.0f;
    float fAppliedDetune = -1.0f;
    cStateVariableFilter fMeter{0.45f, 1.0f};
    cStateVariableFilter::sState fMeterState;
    int32_t fMeterCounter = 0;
    float fLastGR = 0.0f;
    bool fActive = false;
    cSwitchFade fFade;
};

class cReso12Block : public abcResonatorBlock, public Model::iObserver {
public:
    static constexpr int kResonators = 12;
    // Idle passes the input; the countdown runs the lines on with silence after a fade-out.
    enum eSwitch { kIdle, kFadingIn, kOn, kFadingOut, kCountdown };

    explicit cReso12Block(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;
    void objectChanged(int32_t row, int32_t userId) override;

    const cCombResonator& getResonator(int channel, int index) const { return fRes[channel][index]; }
    eSwitch getSwitchState() const { return fSwitch; }
    // The fade factor of the last batch (0..1).
    float getFade() const { return fFadeFactor; }
    int32_t getFadeInBatches() const { return fFadeInLength; }
    int32_t getFadeOutBatches() const { return fFadeOutLength; }

private:
    // The factor of the batch, or a value below 0 when the block is idle.
    float stepSwitch(bool request);
    void updateParameters(float fade);

    Model::cFloatWrap fHiddenEnable, fTranspose, fTuningMaster;
    int32_t fTuningMasterRow = -1;
    std::atomic<bool> fRetune{true};
    cCombResonator fRes[2][kResonators];
    float fAppliedTranspose = -1.0f;
    eSwitch fSwitch = kIdle;
    int32_t fFadeCounter = 0;
    int32_t fCountdown = 0;
    int32_t fFadeInLength = 1;
    int32_t fFadeOutLength = 1;
    float fFadeFactor = 0.0f;
};

std::shared_ptr<iBlock> createReso12Block(const cConstructData& data);
std::shared_ptr<iBlock> createReso1Block(const cConstructData& data);

}  // namespace Block
