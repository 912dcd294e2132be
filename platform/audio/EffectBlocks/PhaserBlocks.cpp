/*
 * Implements a phaser and a tremolo that work on one batch of samples in place. Both read their
 * settings from bound rows at the start of a batch, compare them with the values applied last, and
 * recompute only what changed. Both hand their batch to a switch fade, which calls the effect and
 * blends it with the kept input when the block turns on or off. The phaser first fills a batch of
 * corner values from its oscillators, then runs the allpass chain over them. The tremolo applies
 * amplitude, filter and panning in that order, with one oscillator for the first two and a
 * half-speed one for the third. prepare has to run before the first batch, since it sets the
 * constants that depend on the sample rate.
 */
#include "PhaserBlocks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <utility>

#include "BlockParams.h"
#include "LogUtils.h"

namespace Block {

namespace {

// Added to a filter state and taken away again: a state below roughly 4e-12 is lost in the
// rounding and becomes exactly 0, so decaying filters do not linger in slow denormal numbers.
// Floating-point options that let the compiler simplify the pair would undo this.
constexpr float kDenormalGuard = 0.0001f;

// The shape indexes the table directly, so callers must keep it within 0 to 7. Sample and hold has
// no inverse and uses the same function in both columns.
tLfoWaveform phaserWaveform(int shape, bool invert)
{
    static const tLfoWaveform kWaves[8][2] = {
        {waveTriangle, waveTriangleInv}, {waveCosine, waveNegCosine},   {waveSquare, waveSquareInv},
        {waveSawDown, waveSawUp},        {waveStep3, waveStep3Inv},     {waveStep4, waveStep4Inv},
        {waveStep6, waveStep6Inv},       {waveSampleAndHold, waveSampleAndHold}};
    return kWaves[shape][invert ? 1 : 0];
}

// Ties a wrap of the block to its row name and default; the pointer is used only while the
// constructor binds.
struct sRow {
    Model::cFloatWrap* wrap;
    const char* name;
    float defaultValue;
};

// Binds the block's rows (made with their defaults when missing) and the global "XMod".
template <size_t N>
void bindRows(const cConstructData& d, const sRow (&rows)[N], Model::cFloatWrap& xmod)
{
    for (const sRow& r : rows)
        bindFloatWrap(*r.wrap, d, r.name, r.defaultValue);
    xmod.bind(d.fStore, findOrCreateGlobalRow(*d.fStore, "XMod", 0.0f), d.fParameterHandle);
}


}  // namespace

void cSwitchFade::keep(const cAudioBatchBuffer& buffer, int32_t channels)
{
    // Remembered apart from the samples so that apply can leave a batch alone when input and
    // effect are both silent.
    fDrySilent = buffer.isSilent();
    // The level is multiplied into the copy because the effect may rewrite the buffer's level
    // before apply runs.
    const float g = fDrySilent || !std::isfinite(buffer.fLevel) ? 0.0f : buffer.fLevel;
    for (int32_t c = 0; c < channels; ++c)
        for (int i = 0; i < kBatchFrames; ++i)
            fDry[c][i] = buffer.fChannels[c][i] * g;
}

void cSwitchFade::apply(cAudioBatchBuffer& buffer, int32_t channels, bool on, bool wetSilent) const
{
    // A silent effect still has to fade against a sounding input, so the buffer is zeroed for the
    // blend. With silence on both sides nothing is blended and the level stays as the effect left
    // it.
    if (wetSilent) {
        if (fDrySilent)
            return;
        buffer.clear();
    } else if (!std::isfinite(buffer.fLevel)) {
        buffer.clear();
    } else if (buffer.fLevel != 1.0f) {
        // Brings the effect to level 1, the same scale as the kept input, before the two are
        // mixed.
        for (int32_t c = 0; c < channels; ++c)
            for (int i = 0; i < kBatchFrames; ++i)
                buffer.fChannels[c][i] *= buffer.fLevel;
    }
    for (int32_t c = 0; c < channels; ++c) {
        float* out = buffer.fChannels[c];
        for (int i = 0; i < kBatchFrames; ++i) {
            // The weight reaches 1 on the last sample when switching on and 0 when switching off,
            // so the next batch, pure effect or pure input, joins without a step.
            const float w = on ? static_cast<float>(i + 1) / kBatchFrames
                               : static_cast<float>(kBatchFrames - 1 - i) / kBatchFrames;
            out[i] = fDry[c][i] + (out[i] - fDry[c][i]) * w;
        }
    }
    // Both levels are now contained in the samples.
    buffer.fLevel = 1.0f;
}

cPhaserBlock::cPhaserBlock(const cConstructData& data) : abcFilter(data), fTempo(data.fStore)
{
    const sRow rows[] = {{&fEnable, "Enable", 0.0f},          {&fStages, "Stages", 20.0f},
                         {&fPhase, "Phase", 0.33f},           {&fFeedback, "Feedback", 0.75f},
                         {&fXMod2Feedback, "XMod2Feedback", 0}, {&fModShape, "ModShape", 0.0f},
                         {&fModShapeInvert, "ModShapeInvert", 0}, {&fModRate, "ModRate", 0.5f},
                         {&fModDepth, "ModDepth", 0.7f},      {&fModStereo, "ModStereo", 1.0f},
                         {&fTempoSync, "TempoSync", 0.0f},    {&fLevel, "Level", 1.0f},
                         {&fXMod2Level, "XMod2Level", 0.0f}};
    bindRows(fConstructData, rows, fXMod);
}

void cPhaserBlock::prepare(float rate)
{
    const float sampleRate = usableSampleRate(rate);
    abcFilter::prepare(sampleRate);
    // Stages, phase, depth and rate are bounded to 0 or more before they are compared, so -1 never
    // matches and the next batch derives them again for the new sample rate.
    fAppliedStages = -1.0f;
    fAppliedPhase = -1.0f;
    fAppliedShape = -1;
    fAppliedStereo = -1.0f;
    fAppliedDepth = -1.0f;
    fAppliedRate = -1.0f;
    // The cutoff is relative to the sample rate, so it shrinks as the rate grows: 0.001 at 44100
    // and 0.0005 at 88200.
    fShapeSmoothing.setCutoff((44100.0f / sampleRate) * 0.001f);
    for (sChannel& ch : fCh) {
        // The inverse rate comes first; setting the same frequency again then gives an increment
        // that fits it.
        ch.lfo.inverseRate = 1.0f / sampleRate;
        ch.lfo.setFrequency(ch.lfo.frequency);
    }
    // Ramp lengths are counted in blocks of 64 samples, as the targets are set once a batch: 0.1 s
    // at 44100 gives 68 steps, and the 0.05 s for feedback gives 34.
    fLevelRamp.steps = static_cast<int>(sampleRate * 0.1f / 64.0f);
    fLevelRamp.maxStep = 44100.0f / sampleRate * 0.01f;
    fFeedbackRamp.steps = static_cast<int>(sampleRate * 0.05f / 64.0f);
    fFeedbackRamp.maxStep = 44100.0f / sampleRate * 0.05f;
    fTempo.setSampleRate(sampleRate);
    fTail = -1;
}

void cPhaserBlock::reset()
{
    // The fade sets this flag before it calls the start step, so the reset made on switching on
    // gets past this check.
    if (!fEnabled)
        return;
    fLevelRamp.index = -1;
    fFeedbackRamp.index = -1;
}

void cPhaserBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    // Off (NaN too): the input passes unchanged.
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    // The fade, the corners and the channel states hold two channels, hence the limit on the count
    // above.
    fFade.process(
        buffer, channels, fEnable.getValue() >= 0.5f, fEnabled,
        [this] {
            // The stage states stay from before; the count is taken afresh.
            fAppliedStages = -1.0f;
            fAppliedStereo = -1.0f;
            // With no count in use, applyStages does not seed added stages from their neighbour
            // and the old states remain.
            fStagesInUse = -1;
            reset();
        },
        [&] { return processEffect(buffer, channels); });
}

void cPhaserBlock::applyStages(float stages)
{
    fAppliedStages = stages;
    // Rounds to the nearest whole stage, so 20.4 gives 20 and 20.5 gives 21.
    fRoundedStages = static_cast<int>(stages + 0.5f);
    // 2.2670596e-5 rather than 1/44100: existing settings rely on the exact rounding.
    const double n = static_cast<double>(fSampleRate) * 2.2670596e-5 * fRoundedStages + 0.5;
    // The number of stages follows the sample rate: 20 stay 20 at 44100, become 22 at 48000 and 40
    // at 88200. Limiting happens before the conversion, because a double outside the int range has
    // no defined result, and the upper limit is the size of the state arrays.
    const int count = static_cast<int>(std::min(std::max(n, 1.0), static_cast<double>(kMaxStages)));
    if (fStagesInUse > 0 && count > fStagesInUse) {
        // New stages start where the last one stands, so the sound stays continuous.
        for (sChannel& ch : fCh)
            for (int k = fStagesInUse; k < count; ++k) {
                // Going upwards, each copy reads the stage just filled: from 20 to 22 stages, both
                // 20 and 21 get the state of 19. The check for a positive count keeps k - 1 from
                // going below 0.
                ch.previousIn[k] = ch.previousIn[k - 1];
                ch.previousOut[k] = ch.previousOut[k - 1];
            }
        // Makes processEffect apply the shape again, which in turn realigns the oscillators.
        fAppliedShape = -1;
    }
    fStagesInUse = count;
    // The base corner is divided by the rounded stage count, so it must be derived again. This is
    // why processEffect handles stages before phase.
    fAppliedPhase = -1.0f;
}

void cPhaserBlock::applyShape(int shape, bool invert)
{
    fAppliedShape = shape;
    fAppliedInvert = invert ? 1 : 0;
    const tLfoWaveform wave = phaserWaveform(shape, invert);
    for (sChannel& ch : fCh)
        ch.lfo.waveform = wave;
    for (int c = 1; c < 2; ++c)
        fCh[c].smoothing = 0.0f;
    // The offset between the oscillators and the halved rate both depend on the shape, so their
    // applied values are dropped. processEffect must test them after the shape.
    fAppliedStereo = -1.0f;
    fAppliedRate = -1.0f;
}

// Takes a phase in turns and places the second oscillator relative to the first. With d at 0.25,
// shape 0 puts the second at 0.5 and shape 3 puts it at 0.75. Without stereo the second is left
// alone, as both channels then read the first one's corners.
void cPhaserBlock::setPhases(float d)
{
    fCh[0].lfo.setPhase(d);
    if (!fStereo)
        return;
    const bool quarter = fShape == 0 || fShape == 1 || fShape == 2 || fShape == 5;
    fCh[1].lfo.setPhase(fCh[0].lfo.phase + (quarter ? 0.25f : 0.5f));
}

bool cPhaserBlock::processEffect(cAudioBatchBuffer& buffer, int32_t channels)
{
    const float rawPhase = fPhase.getValue();
    const float phase = bounded(rawPhase, 0.0f, 100.0f, 0.33f);
    if (buffer.isSilent()) {
        const auto tailLength = [&] {
            // The tail grows with phase and stages: 0.33 with 20 stages gives 7.59, so 7 samples.
            // The comparison with 0 also turns away NaN, and the limit keeps the product within
            // int range.
            const double t = fStagesInUse > 0 && rawPhase >= 0.0f
                                 ? std::min(static_cast<double>(rawPhase) * fStagesInUse + 0.99, INT_MAX / 2.0)
                                 : 0.0;
            return static_cast<int32_t>(t);
        };
        if (!ringOutSilentBatch(buffer, fTail, tailLength))
            return false;
    } else {
        // Marks the tail as not computed, so the next silence measures it anew.
        fTail = -1;
        clearNonFiniteInput(buffer, channels);
    }
    ++fProcessedBatches;
    // Applied sample by sample in runChannels, which is why the level can be set to 1 at the end.
    const float inputGain = std::isfinite(buffer.fLevel) ? buffer.fLevel : 0.0f;

    const float stages = bounded(fStages.getValue(), 0.0f, 1.0e6f, 20.0f);
    if (differs(stages, fAppliedStages))
        applyStages(stages);
    if (differs(phase, fAppliedPhase)) {
        fAppliedPhase = phase;
        // Uses the stage count before it is scaled by the sample rate: 0.33 with 20 stages gives
        // 0.528. The inner limit avoids dividing by 0 when Stages rounds to 0.
        fBase = std::max(phase * 32.0f / static_cast<float>(std::max(fRoundedStages, 1)), 0.01f);
    }

    const float x = fXMod.getValue();
    float fb = 0.0f;
    const float feedback = modulateByXMod(fFeedback.getValue(), x, fXMod2Feedback.getValue());
    // Bounded after modulation, so XMod cannot push the target to 1 or above. Allpass stages pass
    // every frequency at unit gain, so a feedback below 1 makes the loop die away.
    fFeedbackRamp.setTarget(&fb, bounded(feedback, 0.01f, 0.97f, 0.75f));

    const float shapeRow = fModShape.getValue();
    // A row outside the range, or NaN, keeps the previous shape, and the table index stays valid.
    if (shapeRow >= 0.0f && shapeRow < 8.0f)
        fShape = static_cast<int>(shapeRow);
    const bool invert = fModShapeInvert.getValue() >= 0.5f;
    if (fShape != fAppliedShape || (invert ? 1 : 0) != fAppliedInvert)
        applyShape(fShape, invert);

    const float depth = bounded(fModDepth.getValue(), 0.0f, 100.0f, 0.7f);
    if (differs(depth, fAppliedDepth)) {
        fAppliedDepth = depth;
        fDepth2 = depth * 2.0f;
    }

    float hz;
    float d = 0.0f;
    if (fTempoSync.getValue() >= 0.5f) {
        const double bars = bounded(fModRate.getValue(), 0.01f, 1.0e6f, 0.5f);
        const double c = fTempo.advance(kBatchFrames) / bars;
        // Only the fraction of the cycle count matters: a position of 5.25 bars with a cycle of
        // 0.5 bars gives 10.5 cycles, so phase 0.5. Setting it every batch keeps the oscillators
        // locked to the tempo.
        d = std::isfinite(c) ? static_cast<float>(c - std::floor(c)) : 0.0f;
        setPhases(d);
        hz = static_cast<float>(fTempo.barsPerSecond / bars);
    } else {
        const float r = bounded(fModRate.getValue(), 0.0f, 1.0f, 0.5f);
        // A curve that is fine at the slow end: 0.5 gives 0.9 Hz and 1 gives 12 Hz. As r is at
        // most 1, the divisor does not fall below 0.075.
        hz = std::max(r * 0.075f / (1.0f - 0.85f * r - 0.075f) * 12.0f, 0.01f);
    }
    if (!std::isfinite(hz))
        hz = 0.01f;

    const float stereoRow = bounded(fModStereo.getValue(), -1.0e6f, 1.0e6f, 1.0f);
    if (differs(stereoRow, fAppliedStereo)) {
        fAppliedStereo = stereoRow;
        // Has to be set before setPhases, which reads it. Without tempo sync d is 0, so a change
        // of this row restarts the oscillators.
        fStereo = stereoRow >= 0.5f;
        setPhases(d);
        for (sChannel& ch : fCh)
            ch.smoothing = 0.0f;
        fAppliedRate = -1.0f;
    }
    if (differs(hz, fAppliedRate)) {
        fAppliedRate = hz;
        // Stepped and square shapes sweep at half speed between two channels.
        const bool halve = fStereo && (fShape == 2 || fShape == 3 || fShape == 4);
        for (sChannel& ch : fCh)
            ch.lfo.setFrequency(halve ? hz * 0.5f : hz);
    }

    float l = 0.0f;
    const float level = modulateByXMod(fLevel.getValue(), x, fXMod2Level.getValue());
    fLevelRamp.setTarget(&l, bounded(level, 0.0f, 1.0f, 1.0f));
    // The ramp's output is bounded once more because a value even slightly above 1 would make the
    // square root below NaN.
    l = bounded(l, 0.0f, 1.0f, 1.0f);
    // Lowers the output as feedback and level rise. At level 0.5 and feedback 0.75 it is about
    // 0.94, and the equal-power gains of 0.707 become about 0.66 each.
    const float k = std::pow(1.0f + l * fb, -0.2f);
    fDry = std::sqrt(1.0f - l) * k;
    fWet = std::sqrt(l) * k;

    const int oscillators = fStereo ? channels : 1;
    // All shapes but triangle and cosine have jumps, which would click as sudden corner changes.
    const bool smooth = fShape > 1;
    for (int c = 0; c < oscillators; ++c) {
        sChannel& ch = fCh[c];
        for (int i = 0; i < kBatchFrames; ++i) {
            // With the default depth and a base of 0.528, an oscillator value of -1 gives a corner
            // of 0.528 and a value of 1 gives 3.328.
            float m = (ch.lfo.next() + 1.0f) * fDepth2 + fBase;
            if (smooth) {
                ch.smoothing = (fShapeSmoothing.a * m + fShapeSmoothing.c * ch.smoothing + kDenormalGuard) -
                               kDenormalGuard;
                m = ch.smoothing;
            }
            // A corner of 0 or more keeps the divisor 1 + corner at 1 or above and the coefficient
            // within -1 to 1.
            fCorners[c][i] = std::max(m, 0.0f);
        }
    }
    // The limit on what enters the chain grows with the phase setting: 0.33 allows 1.83 either
    // way.
    runChannels(buffer, channels, inputGain, fb, phase + 1.5f);
    buffer.fLevel = 1.0f;
    return true;
}

void cPhaserBlock::runChannels(cAudioBatchBuffer& buffer, int32_t channels, float inputGain, float fb, float bound)
{
    const int n = fStagesInUse;
    const float dry = fDry;
    const float wet = fWet;
    // The two channels go through the chain side by side: each stage waits on the one before,
    // so two independent chains keep the processor busy.
    const int32_t pairs = channels == 2 ? 1 : 0;
    sChannel& l = fCh[0];
    sChannel& r = fCh[1];
    const float* cornersL = fCorners[0];
    // Without stereo only the first row of corners was filled, so both channels read it.
    const float* cornersR = fCorners[fStereo ? 1 : 0];
    for (int i = 0; i < kBatchFrames; ++i) {
        float vr = 0.0f;
        const float xl = buffer.fChannels[0][i] * inputGain;
        // The division is skipped while the corner stands still. The initial -1 matches no corner,
        // so the first sample computes the coefficient.
        if (cornersL[i] != l.lastCorner) {
            l.lastCorner = cornersL[i];
            l.coefficient = (1.0f - l.lastCorner) / (1.0f + l.lastCorner);
        }
        // Feedback is the chain's output from one sample earlier. The limit affects only the
        // chain's input; the dry part below uses the sample unlimited.
        float vl = std::min(std::max(fb * l.feedbackSample + xl, -bound), bound);
        const float al = l.coefficient;
        if (pairs) {
            const float xr = buffer.fChannels[1][i] * inputGain;
            if (cornersR[i] != r.lastCorner) {
                r.lastCorner = cornersR[i];
                r.coefficient = (1.0f - r.lastCorner) / (1.0f + r.lastCorner);
            }
            vr = std::min(std::max(fb * r.feedbackSample + xr, -bound), bound);
            const float ar = r.coefficient;
            for (int k = 0; k < n; ++k) {
                // First-order allpass: coefficient times (input minus last output) plus last
                // input. Both old values must be read before they are overwritten, and the result
                // is the input of the next stage.
                const float wl = (vl - l.previousOut[k]) * al + l.previousIn[k];
                const float wr = (vr - r.previousOut[k]) * ar + r.previousIn[k];
                l.previousIn[k] = vl;
                r.previousIn[k] = vr;
                vl = (wl + kDenormalGuard) - kDenormalGuard;
                vr = (wr + kDenormalGuard) - kDenormalGuard;
                l.previousOut[k] = vl;
                r.previousOut[k] = vr;
            }
            r.feedbackSample = vr;
            buffer.fChannels[1][i] = xr * dry + vr * wet;
        } else {
            // The same stage arithmetic for a single channel; a change to either loop belongs in
            // both.
            for (int k = 0; k < n; ++k) {
                const float wl = (vl - l.previousOut[k]) * al + l.previousIn[k];
                l.previousIn[k] = vl;
                vl = (wl + kDenormalGuard) - kDenormalGuard;
                l.previousOut[k] = vl;
            }
        }
        l.feedbackSample = vl;
        buffer.fChannels[0][i] = xl * dry + vl * wet;
    }
}

std::shared_ptr<iBlock> createPhaserBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createPhaserBlock");
    return makeBlock<cPhaserBlock>(data);
}

cTremoloBlock::cTremoloBlock(const cConstructData& data) : abcFilter(data), fTempo(data.fStore)
{
    const sRow rows[] = {{&fEnable, "Enable", 0.0f},
                         {&fRate, "Rate", 0.4f},
                         {&fShape, "Shape", 0.0f},
                         {&fShapeInvert, "ShapeInvert", 0.0f},
                         {&fTempoSync, "TempoSync", 0.0f},
                         {&fDepth, "Depth", 0.5f},
                         {&fXMod2Depth, "XMod2Depth", 0.6f},
                         {&fFilterEnable, "FilterEnable", 0.0f},
                         {&fFilterCutoff, "FilterCutoff", 0.46875f},
                         {&fFilterDepth, "FilterDepth", 0.6f},
                         {&fXMod2FilterCutoff, "XMod2FilterCutoff", 0.5f},
                         {&fXMod2FilterDepth, "XMod2FilterDepth", 0.8f},
                         {&fPannerDepth, "PannerDepth", 0.0f},
                         {&fXMod2PannerDepth, "XMod2PannerDepth", 0.5f}};
    bindRows(fConstructData, rows, fXMod);
}

void cTremoloBlock::prepare(float rate)
{
    const float sampleRate = usableSampleRate(rate);
    abcFilter::prepare(sampleRate);
    fAppliedRate = -1.0f;
    fLfoA.inverseRate = 1.0f / sampleRate;
    // Twice the sample rate here makes the second oscillator run at half speed although both get
    // the same frequency.
    fLfoB.inverseRate = 1.0f / (2.0f * sampleRate);
    fLfoA.setFrequency(fLfoA.frequency);
    fLfoB.setFrequency(fLfoB.frequency);
    for (cLinearRamp* r : {&fDepthRamp, &fPannerRamp}) {
        // At 44100 this gives 20 steps of at most 0.05.
        r->steps = static_cast<int>(sampleRate * 0.03f / 64.0f);
        r->maxStep = 2205.0f / sampleRate;
    }
    // The depth limiter runs once per batch and the others once per sample, which is why its speed
    // is 64 times that of the cutoff.
    const std::pair<cSlewLimiter*, float> slews[] = {
        {&fCutoffSlew, 8.82f}, {&fFilterDepthSlew, 564.48f}, {&fModCutoffSlew, 441.0f}, {&fResonanceSlew, 441.0f}};
    for (const auto& [slew, perSecond] : slews) {
        // The limiter states are scaled by 16384: at 44100 the cutoff may move 3.2768 a sample,
        // which is 0.0002 of its range.
        slew->maxStep = perSecond / sampleRate * 16384.0f;
        slew->threshold = 0.016384f;
        slew->factor = 1.0f - std::exp(-3.1415927f * 10.0f * slew->maxStep);
    }
    fPoleA.setCutoff(88.2f / sampleRate);
    // Half the cutoff of the first smoother, matching the half-speed oscillator.
    fPoleB.setCutoff(44.1f / sampleRate);
    fSmoothA = fSmoothB = 0.0f;
    fTempo.setSampleRate(sampleRate);
}

void cTremoloBlock::reset()
{
    if (!fActive)
        return;
    fDepthRamp.index = -1;
    fPannerRamp.index = -1;
    for (cSlewLimiter* s : {&fCutoffSlew, &fFilterDepthSlew, &fModCutoffSlew, &fResonanceSlew})
        s->first = true;
}

void cTremoloBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    // Off (NaN too): the input passes unchanged.
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    fFade.process(
        buffer, channels, fEnable.getValue() >= 0.5f, fActive,
        [this] {
            fLfoA.setPhase(0.0f);
            fLfoB.setPhase(0.0f);
            fSmoothA = fSmoothB = 0.0f;
            reset();
        },
        [&] { return processEffect(buffer, channels); });
}

// Advances the oscillator by a whole batch, so it has to run once per batch for each oscillator
// even when its depth is 0. The smoothing state carries over between batches.
void cTremoloBlock::fill(cLfo& lfo, float* out, const cOnePole& pole, float& state)
{
    for (int i = 0; i < kBatchFrames; ++i)
        out[i] = lfo.next();
    // The square and saw edges are rounded off.
    if (fShapeIndex < 2)
        return;
    for (int i = 0; i < kBatchFrames; ++i) {
        state = (pole.a * out[i] + pole.c * state + kDenormalGuard) - kDenormalGuard;
        out[i] = state;
    }
}

bool cTremoloBlock::processEffect(cAudioBatchBuffer& buffer, int32_t channels)
{
    if (buffer.isSilent()) {
        // No tail: the oscillators start again with the next sound.
        fLfoA.setPhase(0.0f);
        fLfoB.setPhase(0.0f);
        return false;
    }
    ++fProcessedBatches;
    if (!std::isfinite(buffer.fLevel))
        buffer.clear();
    else if (buffer.fLevel != 1.0f)
        buffer.applyGain(buffer.fLevel);
    buffer.fLevel = 1.0f;
    // Comes after the gain, so samples that the gain made overflow are caught too.
    clearNonFiniteInput(buffer, channels);

    const float shapeRow = fShape.getValue();
    // Only the first four waveform pairs are open to the tremolo; another value keeps the shape in
    // use.
    if (shapeRow >= 0.0f && shapeRow < 4.0f)
        fShapeIndex = static_cast<int>(shapeRow);
    const int invert = fShapeInvert.getValue() >= 0.5f ? 1 : 0;
    if (fShapeIndex != fAppliedShape || invert != fAppliedInvert) {
        fAppliedShape = fShapeIndex;
        fAppliedInvert = invert;
        fLfoA.waveform = fLfoB.waveform = phaserWaveform(fShapeIndex, invert != 0);
    }

    float hz;
    if (fTempoSync.getValue() >= 0.5f) {
        const double bars = bounded(fRate.getValue(), 0.01f, 1.0e6f, 0.4f);
        const double c = fTempo.advance(kBatchFrames) / bars;
        if (std::isfinite(c)) {
            fLfoA.setPhase(static_cast<float>(c - std::floor(c)));
            // The cycle count is halved before its whole part is removed. 10.5 cycles give 0.5 for
            // the first oscillator and 0.25 for this one, while 11.5 give 0.5 and 0.75; halving
            // the wrapped phase would lose that difference.
            fLfoB.setPhase(static_cast<float>(c * 0.5 - std::floor(c * 0.5)));
        }
        hz = static_cast<float>(fTempo.barsPerSecond / bars);
    } else {
        // Linear from 0.01 to 12 Hz; the default 0.4 gives 4.806 Hz.
        hz = bounded(fRate.getValue(), 0.0f, 1.0f, 0.4f) * 11.99f + 0.01f;
    }
    if (!std::isfinite(hz))
        hz = 0.01f;
    if (differs(hz, fAppliedRate)) {
        fAppliedRate = hz;
        fLfoA.setFrequency(hz);
        fLfoB.setFrequency(hz);
    }

    const float x = fXMod.getValue();
    // Needed even without amplitude depth, because the filter reads the same values.
    fill(fLfoA, fA, fPoleA, fSmoothA);

    float m = 0.0f;
    const float depth = modulateByXMod(fDepth.getValue(), x, fXMod2Depth.getValue());
    // Halved so that the gain 1 - t + t * a does not turn negative for oscillator values down to
    // -1: at full depth t is 0.5 and the gain runs from 0 to 1.
    fDepthRamp.setTarget(&m, bounded(depth, 0.0f, 1.0f, 0.5f) * 0.5f);
    // The last depth is checked too, so a depth that drops to 0 gets one more batch to glide
    // there.
    if (m > 0.0f || fLastDepth > 0.0f) {
        const float last = fLastDepth;
        for (int i = 0; i < kBatchFrames; ++i) {
            const float t = m == last ? m : last + (static_cast<float>(i) / kBatchFrames) * (m - last);
            const float gain = 1.0f - t + t * fA[i];
            for (int32_t c = 0; c < channels; ++c)
                buffer.fChannels[c][i] *= gain;
        }
        fLastDepth = m;
    } else {
        fLastDepth = 0.0f;
    }

    if (fFilterEnable.getValue() > 0.5f)
        runFilter(buffer, channels, x);

    fill(fLfoB, fB, fPoleB, fSmoothB);
    float p = 0.0f;
    const float panner = modulateByXMod(fPannerDepth.getValue(), x, fXMod2PannerDepth.getValue());
    fPannerRamp.setTarget(&p, bounded(panner, 0.0f, 1.0f, 0.0f));
    if (p > 0.0f || fLastPanner > 0.0f) {
        if (channels == 2) {
            const float last = fLastPanner;
            for (int i = 0; i < kBatchFrames; ++i) {
                const float pi = p == last ? p : last + (static_cast<float>(i) / kBatchFrames) * (p - last);
                const float u = pi * fB[i];
                // At u = 0 both gains are 1. At u = 1 the left falls to 0 and the right rises to
                // 1.333; u = 0.5 gives 0.583 and 1.25.
                buffer.fChannels[0][i] *= 1.3333334f - (u + 1.0f) * (u + 1.0f) * 0.33333334f;
                buffer.fChannels[1][i] *= 1.3333334f - (1.0f - u) * (1.0f - u) * 0.33333334f;
            }
        }
        // Kept up to date for one channel as well, though no gain is applied there.
        fLastPanner = p;
    } else {
        fLastPanner = 0.0f;
    }
    return true;
}

// Expects fA to hold this batch's oscillator values, so it runs after the first fill.
void cTremoloBlock::runFilter(cAudioBatchBuffer& buffer, int32_t channels, float x)
{
    const float cutoff =
        bounded(modulateByXMod(fFilterCutoff.getValue(), x, fXMod2FilterCutoff.getValue()), 0.0f, 1.0f, 0.46875f);
    const float filterDepth =
        bounded(modulateByXMod(fFilterDepth.getValue(), x, fXMod2FilterDepth.getValue()), 0.0f, 1.0f, 0.6f);
    fFilterDepthSlew.process(&fFilterDepthState, filterDepth);
    const float v = fFilterDepthState / 16384.0f;
    const float w = std::min(std::max((v - 0.5f) * 4.0f + 0.5f, 0.0f), 1.0f);
    // The sweep is 0 for depths from 0.375 to 0.625 and grows towards both ends: 0.8 gives a =
    // 0.467, while 0 and 1 give 1. Over that same middle range w climbs from 0 to 1, so the
    // damping falls from 1.1 to 0.15.
    const float a = std::min(std::max(1.0f - (v >= 0.5f ? 1.0f - (v - 0.5f) * 2.0f : v * 2.0f) * 1.3333334f, 0.0f), 1.0f);
    const float b = a * a / 2.0f;
    const float damping = 1.1f - w * 0.95000005f;
    const float toNormal = 20.0f / fSampleRate;
    const float ln1000 = std::log(1000.0f);
    for (int i = 0; i < kBatchFrames; ++i) {
        fCutoffSlew.process(&fCutoffState, cutoff);
        const float cutoffNow = fCutoffState / 16384.0f;
        // As b is at most 0.5, an oscillator value of -1 lowers the cutoff to 0 at the furthest,
        // and a value of 1 leaves it unchanged.
        fModCutoffSlew.process(&fModCutoffState, cutoffNow * (1.0f - (1.0f - fA[i]) * b));
        // Below about 43 kHz the top of the range would pass the filter's stable limit.
        const float freq = std::min(std::exp(fModCutoffState / 16384.0f * ln1000) * toNormal, 0.46f);
        fResonanceSlew.process(&fResonanceState, damping);
        fFilter.setFrequencyAndResonance(freq, fResonanceState / 16384.0f);
        // The channels share the coefficients of this sample but each has its own filter state.
        for (int32_t c = 0; c < channels; ++c)
            buffer.fChannels[c][i] = cStateVariableFilter::process(fFilterState[c], fFilter, buffer.fChannels[c][i]);
    }
}

std::shared_ptr<iBlock> createTremoloBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createTremoloBlock");
    return makeBlock<cTremoloBlock>(data);
}

}  // namespace Block
