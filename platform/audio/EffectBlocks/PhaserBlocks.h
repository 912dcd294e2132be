#pragma once
// The phaser and tremolo blocks. The phaser runs the signal through a chain of
// first-order allpass stages whose corner follows an oscillator, with feedback
// and a dry/wet level. The tremolo moves the amplitude, a resonant low-pass
// filter and the stereo position with one oscillator shape at two speeds.
#include <memory>

#include "BlockBase.h"
#include "DspRecords.h"
#include "EffectBlockFamily.h"
#include "Model.h"

namespace Block {

// A batch in which a block switches on or off fades between its input and the
// effect, so switching never clicks.
class cSwitchFade {
public:
    // One batch of a block that may switch: off and staying off leaves the buffer alone; start
    // runs when it switches on; effect returns false when it left the batch at level 0.
    template <class tStart, class tEffect>
    void process(cAudioBatchBuffer& buffer, int32_t channels, bool on, bool& active, tStart&& start,
                 tEffect&& effect)
    {
        if (!on && !active)
            return;
        const bool switching = on != active;
        active = on;
        if (switching && on)
            start();
        if (switching)
            keep(buffer, channels);
        const bool wetSilent = !effect();
        if (switching)
            apply(buffer, channels, on, wetSilent);
    }

    // Keeps the input of a switching batch (at level 1; silence as zeros).
    void keep(const cAudioBatchBuffer& buffer, int32_t channels);
    // Fades the effect in (on) or out over the batch; wetSilent: the effect gave level 0.
    void apply(cAudioBatchBuffer& buffer, int32_t channels, bool on, bool wetSilent) const;

private:
    bool fDrySilent = true;
    alignas(16) float fDry[2][kBatchFrames] = {};
};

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
    // The allpass corner a channel used last.
    float getCorner(int channel) const { return fCh[channel].lastCorner; }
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
    void runChannels(cAudioBatchBuffer& buffer, int32_t channels, float inputGain, float fb, float bound);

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
    cSwitchFade fFade;
};

class cTremoloBlock : public abcFilter {
public:
    explicit cTremoloBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void reset() override;
    void processInPlace(cAudioBatchBuffer& buffer) override;

    int32_t getChannelCount() const { return fChannels; }
    // The frequency of the amplitude oscillator in hertz; the panner runs at half of it.
    float getOscillatorFrequency() const { return fLfoA.frequency; }
    float getPannerIncrement() const { return fLfoB.increment; }
    float getAmplitudeIncrement() const { return fLfoA.increment; }
    // Batches that ran the effect.
    int64_t getProcessedBatches() const { return fProcessedBatches; }

private:
    // The effect on the batch; false on a silent batch (left at level 0).
    bool processEffect(cAudioBatchBuffer& buffer, int32_t channels);
    void fill(cLfo& lfo, float* out, const cOnePole& pole, float& state);
    void runFilter(cAudioBatchBuffer& buffer, int32_t channels, float x);

    Model::cFloatWrap fEnable, fRate, fShape, fShapeInvert, fTempoSync, fDepth, fXMod2Depth, fFilterEnable,
        fFilterCutoff, fFilterDepth, fXMod2FilterCutoff, fXMod2FilterDepth, fPannerDepth, fXMod2PannerDepth, fXMod;
    cHostTempoSync fTempo;
    cLfo fLfoA, fLfoB;
    cOnePole fPoleA, fPoleB;
    float fSmoothA = 0.0f, fSmoothB = 0.0f;
    cLinearRamp fDepthRamp, fPannerRamp;
    cSlewLimiter fCutoffSlew, fFilterDepthSlew, fModCutoffSlew, fResonanceSlew;
    float fCutoffState = 0.0f, fFilterDepthState = 0.0f, fModCutoffState = 0.0f, fResonanceState = 0.0f;
    cStateVariableFilter fFilter;
    cStateVariableFilter::sState fFilterState[2];
    float fLastDepth = 0.0f;
    float fLastPanner = 0.0f;
    int fShapeIndex = 0;
    int fAppliedShape = -1;
    int fAppliedInvert = -1;
    float fAppliedRate = -1.0f;
    bool fActive = false;
    int64_t fProcessedBatches = 0;
    alignas(16) float fA[kBatchFrames] = {};
    alignas(16) float fB[kBatchFrames] = {};
    cSwitchFade fFade;
};

std::shared_ptr<iBlock> createPhaserBlock(const cConstructData& data);
std::shared_ptr<iBlock> createTremoloBlock(const cConstructData& data);

}  // namespace Block
