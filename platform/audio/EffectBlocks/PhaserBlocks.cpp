#include "PhaserBlocks.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "BlockParams.h"
#include "LogUtils.h"

namespace Block {

namespace {

constexpr float kDenormalGuard = 0.0001f;

// A value that compares neither below nor above the kept one is no change (NaN included).
bool differs(float value, float kept) { return value < kept || value > kept; }

// The row value within [lo, hi]; not a number gives the fallback.
float bounded(float v, float lo, float hi, float fallback)
{
    if (v != v)
        return fallback;
    return std::min(std::max(v, lo), hi);
}

tLfoWaveform phaserWaveform(int shape, bool invert)
{
    static const tLfoWaveform kWaves[8][2] = {
        {waveTriangle, waveTriangleInv}, {waveCosine, waveNegCosine},   {waveSquare, waveSquareInv},
        {waveSawDown, waveSawUp},        {waveStep3, waveStep3Inv},     {waveStep4, waveStep4Inv},
        {waveStep6, waveStep6Inv},       {waveSampleAndHold, waveSampleAndHold}};
    return kWaves[shape][invert ? 1 : 0];
}

}  // namespace

cPhaserBlock::cPhaserBlock(const cConstructData& data) : abcFilter(data), fTempo(data.fStore)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 0.0f);
    bindFloatWrap(fStages, d, "Stages", 20.0f);
    bindFloatWrap(fPhase, d, "Phase", 0.33f);
    bindFloatWrap(fFeedback, d, "Feedback", 0.75f);
    bindFloatWrap(fXMod2Feedback, d, "XMod2Feedback", 0.0f);
    bindFloatWrap(fModShape, d, "ModShape", 0.0f);
    bindFloatWrap(fModShapeInvert, d, "ModShapeInvert", 0.0f);
    bindFloatWrap(fModRate, d, "ModRate", 0.5f);
    bindFloatWrap(fModDepth, d, "ModDepth", 0.7f);
    bindFloatWrap(fModStereo, d, "ModStereo", 1.0f);
    bindFloatWrap(fTempoSync, d, "TempoSync", 0.0f);
    bindFloatWrap(fLevel, d, "Level", 1.0f);
    bindFloatWrap(fXMod2Level, d, "XMod2Level", 0.0f);
    fXMod.bind(d.fStore, findOrCreateGlobalRow(*d.fStore, "XMod", 0.0f), d.fParameterHandle);
}

void cPhaserBlock::prepare(float sampleRate)
{
    if (!(sampleRate >= 1.0f) || !std::isfinite(sampleRate))
        sampleRate = 44100.0f;
    abcFilter::prepare(sampleRate);
    fAppliedStages = -1.0f;
    fAppliedPhase = -1.0f;
    fAppliedShape = -1;
    fAppliedStereo = -1.0f;
    fAppliedDepth = -1.0f;
    fAppliedRate = -1.0f;
    fShapeSmoothing.setCutoff((44100.0f / sampleRate) * 0.001f);
    for (sChannel& ch : fCh) {
        ch.lfo.inverseRate = 1.0f / sampleRate;
        ch.lfo.setFrequency(ch.lfo.frequency);
    }
    fLevelRamp.steps = static_cast<int>(sampleRate * 0.1f / 64.0f);
    fLevelRamp.maxStep = 44100.0f / sampleRate * 0.01f;
    fFeedbackRamp.steps = static_cast<int>(sampleRate * 0.05f / 64.0f);
    fFeedbackRamp.maxStep = 44100.0f / sampleRate * 0.05f;
    fTempo.setSampleRate(sampleRate);
    fTail = -1;
}

void cPhaserBlock::reset()
{
    if (!fEnabled)
        return;
    fLevelRamp.index = -1;
    fFeedbackRamp.index = -1;
}

void cPhaserBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    // Off (NaN too): the input passes unchanged.
    const bool on = fEnable.getValue() >= 0.5f;
    if (!on && !fEnabled)
        return;
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    // Switching on or off fades between the input and the effect over one batch.
    const bool switching = on != fEnabled;
    fEnabled = on;
    if (switching && on) {
        // The stage states stay from before; the count is taken afresh.
        fAppliedStages = -1.0f;
        fAppliedStereo = -1.0f;
        fStagesInUse = -1;
        reset();
    }
    const bool drySilent = buffer.isSilent();
    if (switching) {
        const float g = drySilent || !std::isfinite(buffer.fLevel) ? 0.0f : buffer.fLevel;
        for (int32_t c = 0; c < channels; ++c)
            for (int i = 0; i < kBatchFrames; ++i)
                fDryCopy[c][i] = buffer.fChannels[c][i] * g;
    }
    const bool wetSilent = !processEffect(buffer, channels);
    if (!switching)
        return;
    if (wetSilent) {
        if (drySilent)
            return;
        buffer.clear();
    }
    for (int32_t c = 0; c < channels; ++c) {
        float* out = buffer.fChannels[c];
        for (int i = 0; i < kBatchFrames; ++i) {
            const float w = on ? static_cast<float>(i + 1) / kBatchFrames
                               : static_cast<float>(kBatchFrames - 1 - i) / kBatchFrames;
            out[i] = fDryCopy[c][i] + (out[i] - fDryCopy[c][i]) * w;
        }
    }
    buffer.fLevel = 1.0f;
}

void cPhaserBlock::applyStages(float stages)
{
    fAppliedStages = stages;
    fRoundedStages = static_cast<int>(stages + 0.5f);
    // 2.2670596e-5 rather than 1/44100: existing settings rely on the exact rounding.
    const double n = static_cast<double>(fSampleRate) * 2.2670596e-5 * fRoundedStages + 0.5;
    const int count = static_cast<int>(std::min(std::max(n, 1.0), static_cast<double>(kMaxStages)));
    if (fStagesInUse > 0 && count > fStagesInUse) {
        // New stages start where the last one stands, so the sound stays continuous.
        for (sChannel& ch : fCh)
            for (int k = fStagesInUse; k < count; ++k) {
                ch.previousIn[k] = ch.previousIn[k - 1];
                ch.previousOut[k] = ch.previousOut[k - 1];
            }
        fAppliedShape = -1;
    }
    fStagesInUse = count;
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
    fAppliedStereo = -1.0f;
    fAppliedRate = -1.0f;
}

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
        if (fTail < 0) {
            const double t = fStagesInUse > 0 && rawPhase >= 0.0f
                                 ? std::min(static_cast<double>(rawPhase) * fStagesInUse + 0.99, INT_MAX / 2.0)
                                 : 0.0;
            fTail = static_cast<int32_t>(t);
        }
        if (fTail == 0) {
            buffer.fLevel = 0.0f;
            return false;
        }
        fTail = std::max(fTail - kBatchFrames, 0);
        buffer.fLevel = 1.0f;
        buffer.clear();
    } else {
        fTail = -1;
    }
    ++fProcessedBatches;
    const float inputGain = std::isfinite(buffer.fLevel) ? buffer.fLevel : 0.0f;

    const float stages = bounded(fStages.getValue(), 0.0f, 1.0e6f, 20.0f);
    if (differs(stages, fAppliedStages))
        applyStages(stages);
    if (differs(phase, fAppliedPhase)) {
        fAppliedPhase = phase;
        fBase = std::max(phase * 32.0f / static_cast<float>(std::max(fRoundedStages, 1)), 0.01f);
    }

    const float x = fXMod.getValue();
    float fb = 0.0f;
    const float feedback = modulateByXMod(fFeedback.getValue(), x, fXMod2Feedback.getValue());
    fFeedbackRamp.setTarget(&fb, bounded(feedback, 0.01f, 0.97f, 0.75f));

    const float shapeRow = fModShape.getValue();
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
        d = std::isfinite(c) ? static_cast<float>(c - std::floor(c)) : 0.0f;
        setPhases(d);
        hz = static_cast<float>(fTempo.barsPerSecond / bars);
    } else {
        const float r = bounded(fModRate.getValue(), 0.0f, 1.0f, 0.5f);
        hz = std::max(r * 0.075f / (1.0f - 0.85f * r - 0.075f) * 12.0f, 0.01f);
    }
    if (!std::isfinite(hz))
        hz = 0.01f;

    const float stereoRow = bounded(fModStereo.getValue(), -1.0e6f, 1.0e6f, 1.0f);
    if (differs(stereoRow, fAppliedStereo)) {
        fAppliedStereo = stereoRow;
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
    l = bounded(l, 0.0f, 1.0f, 1.0f);
    const float k = std::pow(1.0f + l * fb, -0.2f);
    fDry = std::sqrt(1.0f - l) * k;
    fWet = std::sqrt(l) * k;

    const int oscillators = fStereo ? channels : 1;
    const bool smooth = fShape > 1;
    for (int c = 0; c < oscillators; ++c) {
        sChannel& ch = fCh[c];
        for (int i = 0; i < kBatchFrames; ++i) {
            float m = (ch.lfo.next() + 1.0f) * fDepth2 + fBase;
            if (smooth) {
                ch.smoothing = (fShapeSmoothing.a * m + fShapeSmoothing.c * ch.smoothing + kDenormalGuard) -
                               kDenormalGuard;
                m = ch.smoothing;
            }
            fCorners[c][i] = std::max(m, 0.0f);
        }
    }
    for (int32_t c = 0; c < channels; ++c)
        runChannel(fCh[c], buffer.fChannels[c], fCorners[fStereo ? c : 0], inputGain, fb, phase + 1.5f);
    buffer.fLevel = 1.0f;
    return true;
}

void cPhaserBlock::runChannel(sChannel& ch, float* samples, const float* corners, float inputGain, float fb,
                              float bound)
{
    const int n = fStagesInUse;
    const float dry = fDry;
    const float wet = fWet;
    float* pin = ch.previousIn;
    float* pout = ch.previousOut;
    for (int i = 0; i < kBatchFrames; ++i) {
        const float m = corners[i];
        if (m != ch.lastCorner) {
            ch.lastCorner = m;
            ch.coefficient = (1.0f - m) / (1.0f + m);
        }
        const float a = ch.coefficient;
        const float x = samples[i] * inputGain;
        float v = std::min(std::max(fb * ch.feedbackSample + x, -bound), bound);
        for (int k = 0; k < n; ++k) {
            const float w = (v - pout[k]) * a + pin[k];
            pin[k] = v;
            v = (w + kDenormalGuard) - kDenormalGuard;
            pout[k] = v;
        }
        ch.feedbackSample = v;
        samples[i] = x * dry + v * wet;
    }
}

std::shared_ptr<iBlock> createPhaserBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createPhaserBlock");
    return makeBlock<cPhaserBlock>(data);
}

std::shared_ptr<iBlock> createTremoloBlock(const cConstructData&) { throwNotBuiltYet("Block::createTremoloBlock"); }

}  // namespace Block
