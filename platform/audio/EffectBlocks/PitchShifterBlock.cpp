#include "PitchShifterBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "BlockParams.h"
#include "EffectBlockFamily.h"
#include "LogUtils.h"

namespace Block {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kPiF = static_cast<float>(kPi);
constexpr float kTwoPiF = static_cast<float>(2.0 * kPi);
constexpr float kInvTwoPiF = static_cast<float>(1.0 / (2.0 * kPi));
// Phase advance per bin and hop: 2 pi / oversampling.
constexpr float kExpected = static_cast<float>(2.0 * kPi / cPitchShiftVocoder::kOversampling);
// Overlap-add gain of the two modes.
constexpr float kGainMode0 = 1.25f;
constexpr float kGainMode1 = 2.0f;
// Samples a frame can still give after its last input: a frame's span of input, then its span of output.
constexpr int32_t kTailFrames = 2 * cPitchShiftVocoder::kFrame;
// Input beyond this (120 dB over full scale) is held there so the spectra cannot overflow.
constexpr float kInputBound = 1.0e6f;
// The ratio stays within four octaves either way (also under the oscillator).
constexpr float kMinRatio = 1.0f / 16.0f;
constexpr float kMaxRatio = 16.0f;
constexpr float kMaxOctaves = 4.0f;

// Not a number and infinities count as silence; huge values are held at the bound.
inline float sane(float x)
{
    x = finiteSample(x);
    return x < -kInputBound ? -kInputBound : (x > kInputBound ? kInputBound : x);
}

// Into [-pi, pi): keeps accumulated phases small, so they never lose their precision.
inline float wrapPhase(float p) { return p - kTwoPiF * std::floor(p * kInvTwoPiF + 0.5f); }

// A phase offset in turns within [0, 1); not a finite number gives 0.
inline float wrapTurns(float t)
{
    if (!std::isfinite(t))
        return 0.0f;
    t -= std::floor(t);
    return t >= 0.0f && t < 1.0f ? t : 0.0f;
}

}  // namespace

// ---------------------------------------------------------------------------
// Phase vocoder

cPitchShiftVocoder::cPitchShiftVocoder()
{
    fFft.init(kFrame);
    for (int k = 0; k < kFrame; ++k)
        fWindow[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * k / kFrame));
    clear();
    fRover = 0;
}

int cPitchShiftVocoder::init(float)
{
    if (fRover == 0)
        fRover = kFifoLatency;
    return kFrame;
}

void cPitchShiftVocoder::clear()
{
    std::memset(fInFifo, 0, sizeof fInFifo);
    std::memset(fOutFifo, 0, sizeof fOutFifo);
    std::memset(fWork, 0, sizeof fWork);
    std::memset(fAccumulator, 0, sizeof fAccumulator);
    std::memset(fLastPhase, 0, sizeof fLastPhase);
    std::memset(fSumPhase, 0, sizeof fSumPhase);
    std::memset(fAnalysisFrequency, 0, sizeof fAnalysisFrequency);
    std::memset(fAnalysisMagnitude, 0, sizeof fAnalysisMagnitude);
    std::memset(fSynthesisFrequency, 0, sizeof fSynthesisFrequency);
    std::memset(fSynthesisMagnitude, 0, sizeof fSynthesisMagnitude);
    if (fRover != 0)
        fRover = kFifoLatency;
}

void cPitchShiftVocoder::processMode0(float ratio, float phaseOffset, int count, const float* in, float* out)
{
    run(0, ratio, phaseOffset, count, in, out);
}

void cPitchShiftVocoder::processMode1(float ratio, int count, const float* in, float* out)
{
    run(1, ratio, 0.0f, count, in, out);
}

void cPitchShiftVocoder::run(int mode, float ratio, float phaseOffset, int count, const float* in, float* out)
{
    if (fRover < kFifoLatency || fRover >= kFrame)
        fRover = kFifoLatency;  // never prepared
    for (int n = 0; n < count; ++n) {
        fInFifo[fRover] = in[n];
        out[n] = fOutFifo[fRover - kFifoLatency];
        if (++fRover >= kFrame) {
            fRover = kFifoLatency;
            processFrame(mode, ratio, phaseOffset);
        }
    }
}

void cPitchShiftVocoder::processFrame(int mode, float ratio, float phaseOffset)
{
    for (int k = 0; k < kFrame; ++k)
        fWork[k] = fInFifo[k] * fWindow[k];
    fFft.forward(fWork);

    // Analysis.
    for (int k = 0; k <= kHalf; ++k) {
        const float re = fWork[2 * k];
        const float im = fWork[2 * k + 1];
        const float magnitude = 2.0f * std::sqrt(re * re + im * im);
        const float phase = std::atan2(im, re);
        if (mode == 1) {
            // The expected advance k * 2 pi / 8 is taken modulo 2 pi, which only the (k & 7) part carries.
            float d = phase - fLastPhase[k] - static_cast<float>(k & 7) * kExpected;
            int q = static_cast<int>(d / kPiF);
            q = q >= 0 ? q + (q & 1) : q - (q & 1);
            d -= kPiF * static_cast<float>(q);
            fAnalysisFrequency[k] = static_cast<float>(k) + kOversampling * d * kInvTwoPiF;
        }
        fLastPhase[k] = phase;
        fAnalysisMagnitude[k] = magnitude;
    }

    // Shift.
    std::memset(fSynthesisMagnitude, 0, sizeof fSynthesisMagnitude);
    std::memset(fSynthesisFrequency, 0, sizeof fSynthesisFrequency);
    for (int k = 0; k <= kHalf; ++k) {
        const int i = static_cast<int>(static_cast<float>(k) * ratio);
        if (i >= 0 && i <= kHalf) {
            fSynthesisMagnitude[i] += fAnalysisMagnitude[k];
            if (mode == 1)
                fSynthesisFrequency[i] = fAnalysisFrequency[k] * ratio;
        }
    }

    // Synthesis.
    const float offset = kTwoPiF * phaseOffset;
    for (int k = 0; k <= kHalf; ++k) {
        const float m = fSynthesisMagnitude[k];
        float phase;
        if (mode == 1) {
            const float t = (fSynthesisFrequency[k] - static_cast<float>(k)) * kExpected +
                            static_cast<float>(k & 7) * kExpected;
            fSumPhase[k] = wrapPhase(fSumPhase[k] + t);
            phase = fSumPhase[k];
        } else {
            phase = offset + fLastPhase[k];
        }
        fWork[2 * k] = m * std::cos(phase);
        fWork[2 * k + 1] = m * std::sin(phase);
    }
    fFft.inverseRealPart(fWork);

    // Overlap-add, hand on one step, move on.
    const float gain = (mode == 1 ? kGainMode1 : kGainMode0) / static_cast<float>(kHalf * kOversampling);
    for (int k = 0; k < kFrame; ++k)
        fAccumulator[k] += fWork[k] * fWindow[k] * gain;
    std::memcpy(fOutFifo, fAccumulator, sizeof fOutFifo);
    std::memmove(fAccumulator, fAccumulator + kStep, sizeof(float) * kFrame);
    std::memmove(fInFifo, fInFifo + kStep, sizeof(float) * kFifoLatency);
}

// ---------------------------------------------------------------------------
// Block

cPitchShifterBlock::cPitchShifterBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 1.0f);
    bindFloatWrap(fPitch, d, "Pitch", 1.0f);
    bindFloatWrap(fType, d, "Type", 0.0f);
    bindFloatWrap(fPhase, d, "Phase", 0.0f);
    bindFloatWrap(fPhaseStereo, d, "PhaseStereo", 0.0f);
    bindFloatWrap(fLfoDepth, d, "LfoDepth", 0.5f);
    bindFloatWrap(fLfoEnable, d, "LfoEnable", 0.0f);
    bindFloatWrap(fLfoRate, d, "LfoRate", 0.5f);
    bindFloatWrap(fMix, d, "Mix", 0.5f);
    bindOutputFloatWrap(fLatency, d, "Latency", 0.0f, false);
    fLfo.waveform = waveSine;
}

void cPitchShifterBlock::prepare(float sampleRate)
{
    if (!(sampleRate >= 1.0f) || !std::isfinite(sampleRate))
        sampleRate = 44100.0f;
    abcFilter::prepare(sampleRate);
    int latency = 0;
    for (cPitchShiftVocoder& v : fVocoder)
        latency = v.init(sampleRate);
    fLfo.inverseRate = 1.0f / sampleRate;
    fLfo.setPhase(0.0f);
    fLastLfoRate = -1.0f;  // the increment follows the new rate
    // The lag of this block alone: the engine reports its own batch of delay on top.
    fLatency.setValue(static_cast<float>(latency) / sampleRate);
    for (cFixedDelayLine& line : fDry) {
        line.setCapacity(latency);
        line.setLength(latency);
    }
    fAppliedMix = -1.0f;
    fTail = -1;
}

void cPitchShifterBlock::updateRatio()
{
    const float lfoRate = bounded(fLfoRate.getValue(), 0.0f, 100.0f, 0.5f);
    if (differs(lfoRate, fLastLfoRate)) {
        fLastLfoRate = lfoRate;
        fLfo.setFrequency(lfoRate * 40.0f);
    }
    const float pitch = fPitch.getValue();
    if (differs(pitch, fLastPitch)) {
        if (fLastPitch == 1.0f && pitch != 1.0f)
            fLfo.setPhase(0.0f);
        fLastPitch = pitch;
    }
    float ratio = pitch;
    if (fLfoEnable.getValue() == 1.0f) {
        const float depth = bounded(fLfoDepth.getValue(), -kMaxOctaves, kMaxOctaves, 0.5f);
        ratio = std::exp2(depth * fLfo.next());
    }
    fRatio = bounded(ratio, kMinRatio, kMaxRatio, 1.0f);
}

void cPitchShifterBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    if (channels < 1)
        return;
    const bool on = fEnable.getValue() == 1.0f;

    // What is still in the lines and frames comes out before the block falls silent.
    if (!followTail(buffer, fTail, [] { return kTailFrames; }))
        return;
    ++fProcessedBatches;

    for (int c = 0; c < channels; ++c) {
        float* x = buffer.fChannels[c];
        cFixedDelayLine& line = fDry[c];
        for (int j = 0; j < kBatchFrames; ++j) {
            x[j] = sane(x[j]);
            fDryOut[c][j] = line.read();
            line.write(x[j]);
            line.advance();
        }
    }

    const bool switching = on != fActive;
    fActive = on;
    if (!on && !switching) {
        for (int c = 0; c < channels; ++c)
            std::memcpy(buffer.fChannels[c], fDryOut[c], sizeof fDryOut[c]);
        return;
    }
    if (switching && on) {
        // Whatever the frames held from before is stale: start again from silence.
        for (cPitchShiftVocoder& v : fVocoder)
            v.clear();
    }
    if (on)
        updateRatio();

    const bool mode1 = fType.getValue() >= 0.5f;
    const float phase = fPhase.getValue();
    const float stereo = fPhaseStereo.getValue();
    for (int c = 0; c < channels; ++c) {
        if (mode1)
            fVocoder[c].processMode1(fRatio, kBatchFrames, buffer.fChannels[c], fWet[c]);
        else
            fVocoder[c].processMode0(fRatio, wrapTurns(phase * (c == 0 ? 1.0f - stereo : 1.0f + stereo)),
                                     kBatchFrames, buffer.fChannels[c], fWet[c]);
    }

    // The mix moves over the batch from its last value; switching fades between dry and mixed.
    const float mix = bounded(fMix.getValue(), 0.0f, 1.0f, 0.5f);
    const float mixStep = fAppliedMix < 0.0f ? 0.0f : (fAppliedMix - mix) / kBatchFrames;
    fAppliedMix = mix;
    for (int c = 0; c < channels; ++c) {
        float* y = buffer.fChannels[c];
        for (int j = 0; j < kBatchFrames; ++j) {
            const float m = mix + static_cast<float>(kBatchFrames - 1 - j) * mixStep;
            const float dry = fDryOut[c][j];
            float v = m * fWet[c][j] + (1.0f - m) * dry;
            if (switching) {
                const float g = on ? static_cast<float>(j + 1) / kBatchFrames
                                   : static_cast<float>(kBatchFrames - 1 - j) / kBatchFrames;
                v = dry + g * (v - dry);
            }
            y[j] = v;
        }
    }
}

std::shared_ptr<iBlock> createPitchShifterBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createPitchShifterBlock");
    return makeBlock<cPitchShifterBlock>(data);
}

}  // namespace Block
