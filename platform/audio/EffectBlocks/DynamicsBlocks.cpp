/*
 * Two dynamics processors that rework one audio batch at a time in place. The limiter scales the
 * samples, sends them through a cubic soft clipper and drives a meter from a decaying peak-power
 * envelope. The compressor turns a detector level, taken from its own input or a sidechain, into
 * one gain per sample shared by both channels. A processed batch has its level folded into the
 * samples and leaves at level 1; the batch in which a block is switched crossfades with a dry
 * copy. A new sample rate needs prepare, which also marks the cached parameter values stale.
 */
#include "DynamicsBlocks.h"

#include <algorithm>
#include <cmath>

#include "BlockParams.h"
#include "EffectBlockFamily.h"
#include "LogUtils.h"

namespace Block {

namespace {

// Keeps the logarithm's argument above zero and lets the compressor's envelope settle at 1e-25,
// well clear of float's denormal range.
constexpr float kTiny = 1e-25f;
constexpr float kDenormalGuard = 0.0001f;
// Gain of the clipper's input stage at a threshold of 0 dB.
constexpr float kClipInputGain = 0.72538453f;
// Larger input powers are treated as this one, so the meter envelope can decay again.
constexpr float kMaxPower = 1e10f;
// Squared this is 1e10, so the sum of two squared channels still fits a float easily.
constexpr float kMaxMagnitude = 1e5f;


// The factor that brings the samples to level 1; a broken level silences them.
float levelGain(float level) { return std::isfinite(level) ? level : 0.0f; }

// A sample the detector can use: NaN as 0, huge values capped.
float detectable(float x)
{
    if (!(x == x))
        return 0.0f;
    return std::min(std::max(x, -kMaxMagnitude), kMaxMagnitude);
}

// Switching fades from what the batch held before to what it holds now over the batch.
void crossfade(float* out, const float* before, bool fadeIn)
{
    for (int i = 0; i < kBatchFrames; ++i) {
        // Fading in ends at weight 1, fading out at weight 0, so the last sample already equals
        // what the next batch continues with: the processed signal or the untouched one.
        const float w = fadeIn ? static_cast<float>(i + 1) / kBatchFrames
                               : static_cast<float>(kBatchFrames - 1 - i) / kBatchFrames;
        out[i] = before[i] + (out[i] - before[i]) * w;
    }
}

// Seconds of an attack or release row: the curve runs from sqrt(lo) to sqrt(hi), squared.
float curveSeconds(float u, float lo, float hi)
{
    // The compressor's default attack 0.1133841 over 0.0005..0.5 s gives r = 0.1, thus 10 ms; its
    // default release 0.16453017 over 0.01..2 s gives r = 0.316, thus 100 ms.
    const float r = u * (std::sqrt(hi) - std::sqrt(lo)) + std::sqrt(lo);
    return std::fabs(r) * r;
}

}  // namespace

// ---- limiter ----------------------------------------------------------------

cLimiterBlock::cLimiterBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 1.0f);
    bindFloatWrap(fThreshold, d, "Threshold", 0.5f);
    bindOutputFloatWrap(fSaturation, d, "Saturation", 0.0f, true);
    fGuiOpen.bind(d.fStore, findOrCreateGlobalRow(*d.fStore, "GuiWindowIsOpen", 0.0f), d.fParameterHandle);
}

void cLimiterBlock::prepare(float sampleRate)
{
    sampleRate = usableSampleRate(sampleRate);
    abcFilter::prepare(sampleRate);
    fEnvelope = 0.0f;
    fCounter = 0;
    fLastMeter = -1.0f;
    // The decay is applied once per batch, so it is rescaled to last equally long at any rate:
    // 0.975 at 44100 becomes about 0.987 at 88200, where batches come twice as often.
    fDecay = static_cast<float>(std::pow(0.975, 44100.0 / sampleRate));
    // Lies outside the 0..1 range of the row, so the next batch is sure to compute the gains.
    fAppliedThreshold = -1.0f;
}

void cLimiterBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    const bool on = fEnable.getValue() != 0.0f;
    // The batch in which the block goes off still passes this test, because it has to fade out to
    // the dry signal.
    if (!on && !fWasOn)
        return;
    const bool switching = on != fWasOn;
    fWasOn = on;

    const float threshold = bounded(fThreshold.getValue(), 0.0f, 1.0f, 0.5f);
    if (differs(threshold, fAppliedThreshold)) {
        fAppliedThreshold = threshold;
        // The row spans -10 to +10 dB around 0.5. At 0.25, t is -5 dB: the input gain rises to
        // about 1.29 and the output gain falls to 0.56, which lowers the ceiling.
        const float t = (threshold - 0.5f) * 20.0f;
        fGainIn = std::pow(10.0f, -t / 20.0f) * kClipInputGain;
        fGainOut = std::pow(10.0f, t / 20.0f);
    }

    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    const bool silent = buffer.isSilent();
    const float inputLevel = silent ? 0.0f : levelGain(buffer.fLevel);
    if (switching && !silent) {
        // The dry copy must be taken before clip overwrites the samples, and at level 1 to match
        // its output.
        for (int32_t c = 0; c < channels; ++c)
            for (int i = 0; i < kBatchFrames; ++i)
                fDry[c][i] = buffer.fChannels[c][i] * inputLevel;
    }

    // Measured on the unclipped input, since the meter shows how hard the clipper is driven. A NaN
    // power fails the comparison and is skipped.
    float peak = 0.0f;
    if (!silent) {
        ++fProcessedBatches;
        for (int32_t c = 0; c < channels; ++c)
            for (int i = 0; i < kBatchFrames; ++i) {
                const float x = buffer.fChannels[c][i] * inputLevel;
                const float p = x * x;
                if (p > peak)
                    peak = p;
            }
        peak = std::min(peak, kMaxPower);
        clip(buffer, channels, inputLevel);
        buffer.fLevel = 1.0f;
        if (switching)
            for (int32_t c = 0; c < channels; ++c)
                crossfade(buffer.fChannels[c], fDry[c], on);
    }

    // Rises at once, falls gradually; silent batches count as peak 0 and keep the decay going.
    if (peak > fEnvelope)
        fEnvelope = peak;
    else
        fEnvelope = fEnvelope * fDecay + peak * (1.0f - fDecay);

    fCounter = (fCounter + 1) & 15;
    if (fGuiOpen.getValue() == 0.0f)
        return;
    if (silent) {
        // The graph may not pull a silent block again until its input sounds: no stuck meter.
        if (fLastMeter != 0.0f) {
            fLastMeter = 0.0f;
            fSaturation.setValue(0.0f);
        }
    } else if (fCounter == 0) {
        // The meter covers the top 6 dB: -6 dB or less shows 0, -3 dB shows 0.5 and 0 dB or more
        // shows 1. It is written on every 16th batch to spare the store.
        const float db = fEnvelope > 2.5e-10f ? 10.0f * std::log10(fEnvelope) : -96.0f;
        fLastMeter = std::min(std::max(db / 6.0f + 1.0f, 0.0f), 1.0f);
        fSaturation.setValue(fLastMeter);
    }
}

// Folds the batch level into the input gain, so the caller has to set the level to 1 afterwards.
void cLimiterBlock::clip(cAudioBatchBuffer& buffer, int32_t channels, float inputLevel)
{
    const float gIn = fGainIn * inputLevel;
    const float gOut = fGainOut;
    for (int32_t c = 0; c < channels; ++c) {
        float* s = buffer.fChannels[c];
        for (int i = 0; i < kBatchFrames; ++i) {
            // Adding and removing 8 rounds to steps of 2^-20 and flushes tiny values.
            float v = (s[i] * gIn + 8.0f) - 8.0f;
            // Both clamps let NaN through, as it fails every comparison; the line after them turns
            // it into 0.
            v = v > 1.0f ? 1.0f : v;
            v = v < -1.0f ? -1.0f : v;
            v = v == v ? v : 0.0f;
            // The cubic maps 1 to 1 and flattens out near there, so the output stays within about
            // 1.001 times gOut.
            s[i] = (1.54f * v - 0.54f * v * v * v) * gOut;
        }
    }
}

// ---- compressor -------------------------------------------------------------

cSimpleCompBlock::cSimpleCompBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 1.0f);
    bindFloatWrap(fThreshold, d, "Threshold", 0.0f);
    bindFloatWrap(fRatio, d, "Ratio", 0.5f);
    bindFloatWrap(fAttack, d, "Attack", 0.1133841f);
    bindFloatWrap(fRelease, d, "Release", 0.16453017f);
    bindFloatWrap(fAveraging, d, "Averaging", 1.0f);
    bindFloatWrap(fGainComp, d, "GainComp", 1.0f);
    bindFloatWrap(fHiPass, d, "HiPassSidechain", 0.0f);
    bindOutputFloatWrap(fGuiFeedback, d, "GuiFeedback", 0.5f, true);
    fGuiOpen.bind(d.fStore, findOrCreateGlobalRow(*d.fStore, "GuiWindowIsOpen", 0.0f), d.fParameterHandle);
    if (fHasSidechain)
        fSidechain.setChannelCount(2);
}

void cSimpleCompBlock::prepare(float sampleRate)
{
    sampleRate = usableSampleRate(sampleRate);
    abcFilter::prepare(sampleRate);
    // The coefficients depend on the sample rate, so an impossible value forces both to be
    // computed again.
    fAppliedAttack = -1.0f;
    fAppliedRelease = -1.0f;
    fMeanSquare = kTiny;
    fEnvelope = kTiny;
    fCounter = 0;
    // A 5 ms time constant for the running mean square.
    fAverageCoef = std::exp(-1.0f / (0.005f * sampleRate));
    fLastMeter = 0.0f;
    fGuiFeedback.setValue(0.0f);
    if (fHasSidechain) {
        fSidechain.clear();
        fSidechain.fLevel = 0.0f;
        fHighPass.calculate(kBiquadHighPass, 80.0f / sampleRate, 0.707f, 0.0f);
        fFilter[0] = fFilter[1] = sFilterState{};
    }
}

// Leaves the sidechain at level 1, or zeroed, because compress reads its samples without applying
// a level.
void cSimpleCompBlock::pullSidechain(int32_t tick)
{
    fSidechain.fTick = tick;
    fSidechainConnection.pull(fSidechain);
    // A silent or broken sidechain is no signal: stale samples must not keep compressing.
    if (fSidechain.isSilent() || !std::isfinite(fSidechain.fLevel)) {
        fSidechain.clear();
    } else if (fSidechain.fLevel != 1.0f) {
        fSidechain.applyGain(fSidechain.fLevel);
        fSidechain.fLevel = 1.0f;
    }
    if (fHiPass.getValue() == 0.0f)
        return;
    const cBiquadCoefficients& k = fHighPass;
    for (int32_t c = 0; c < fChannels; ++c) {
        sFilterState& f = fFilter[c];
        float* s = fSidechain.fChannels[c];
        for (int i = 0; i < kBatchFrames; ++i) {
            // The filter feeds its output back, so a single NaN let in here would stay in its
            // state for good.
            const float x = detectable(s[i]);
            const float y =
                (k.b0 * x + k.b1 * f.x1 + k.b2 * f.x2 - k.a1 * f.y1 - k.a2 * f.y2 + kDenormalGuard) - kDenormalGuard;
            f.x2 = f.x1;
            f.x1 = x;
            f.y2 = f.y1;
            f.y1 = y;
            s[i] = y;
        }
    }
}

// Forgets the detector's history, so compression starts afresh with the next sound. The meter row
// is written once, not on each idle batch.
void cSimpleCompBlock::idle()
{
    fMeanSquare = kTiny;
    fEnvelope = kTiny;
    if (fLastMeter != 0.0f) {
        fLastMeter = 0.0f;
        fGuiFeedback.setValue(0.0f);
    }
}

void cSimpleCompBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    // Comes before the early return, so the sidechain is also pulled while the input is silent or
    // the block is off.
    if (fHasSidechain)
        pullSidechain(buffer.fTick);

    const bool on = fEnable.getValue() == 1.0f;
    const bool switching = on != fWasOn;
    fWasOn = on;
    const bool silent = buffer.isSilent();
    if (silent || (!on && !switching)) {
        idle();
        return;
    }

    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    const float inputLevel = levelGain(buffer.fLevel);
    if (switching)
        for (int32_t c = 0; c < channels; ++c)
            for (int i = 0; i < kBatchFrames; ++i)
                fDry[c][i] = buffer.fChannels[c][i] * inputLevel;

    compress(buffer, channels, inputLevel);
    buffer.fLevel = 1.0f;
    if (switching)
        for (int32_t c = 0; c < channels; ++c)
            crossfade(buffer.fChannels[c], fDry[c], on);
    // The fade-out batch still ran the detector; its state must not carry over to the next
    // switch-on.
    if (!on)
        idle();
}

void cSimpleCompBlock::compress(cAudioBatchBuffer& buffer, int32_t channels, float inputLevel)
{
    ++fProcessedBatches;
    const float rate = fSampleRate;
    const float attack = bounded(fAttack.getValue(), 0.0f, 1.0f, 0.1133841f);
    if (differs(attack, fAppliedAttack)) {
        fAppliedAttack = attack;
        fAttackCoef = std::exp(-1.0f / (curveSeconds(attack, 0.0005f, 0.5f) * rate));
    }
    const float release = bounded(fRelease.getValue(), 0.0f, 1.0f, 0.16453017f);
    if (differs(release, fAppliedRelease)) {
        fAppliedRelease = release;
        fReleaseCoef = std::exp(-1.0f / (curveSeconds(release, 0.01f, 2.0f) * rate));
    }

    // The row runs from 0 dB at 0 down to -48 dB at 1.
    const float thr = -48.0f * bounded(fThreshold.getValue(), 0.0f, 1.0f, 0.0f);
    // The output's slope above the threshold: 1 at row value 0, 1/8 at 1, and about 0.354 (2.8:1)
    // at the default 0.5.
    const float s = 1.0f / std::pow(8.0f, bounded(fRatio.getValue(), 0.0f, 1.0f, 0.5f));
    // Gives back a quarter of the reduction a 0 dB level would get. With the threshold at -24 dB
    // and s = 0.354 that reduction is 15.5 dB, so the make-up is 3.9 dB.
    const float makeUp = fGainComp.getValue() > 0.0f ? (s - 1.0f) * (thr * 0.25f) : 0.0f;
    const bool stereo = fChannels > 1;
    const bool averaged = fAveraging.getValue() != 0.0f;

    // The detector's input: the sidechain, else the block's own input at level 1.
    const float* detL = fHasSidechain ? fSidechain.fChannels[0] : buffer.fChannels[0];
    // If the batch has fewer channels than the block, channel 0 serves as the right detector too.
    const float* detR = stereo ? (fHasSidechain ? fSidechain.fChannels[1] : buffer.fChannels[channels - 1]) : detL;
    const float detGain = fHasSidechain ? 1.0f : inputLevel;

    float* outL = buffer.fChannels[0];
    float* outR = channels > 1 ? buffer.fChannels[1] : nullptr;
    float ms = fMeanSquare;
    float env = fEnvelope;
    const float kAvg = fAverageCoef;
    const float kAtt = fAttackCoef;
    const float kRel = fReleaseCoef;
    float minGr = 0.0f;
    for (int i = 0; i < kBatchFrames; ++i) {
        // Without a sidechain the detector pointers alias the output, so both samples must be read
        // before the gain is written.
        const float l = detectable(detL[i] * detGain);
        const float r = stereo ? detectable(detR[i] * detGain) : 0.0f;
        float level;
        if (averaged) {
            const float v = l * l + r * r + kTiny;
            // One-pole average of the summed power: equal channels read 3 dB higher than one
            // alone, unlike in peak mode.
            ms = v + (ms - v) * kAvg;
            level = std::sqrt(ms);
        } else {
            level = std::max(std::fabs(l), std::fabs(r));
        }
        level += kTiny;
        const float over = std::max(20.0f * std::log10(level) - thr, 0.0f) + kTiny;
        // Smooths the decibels over the threshold, with the attack coefficient while rising and
        // the release one while falling. After one attack time a 10 dB step has reached about 6.3
        // dB.
        env = over + (env - over) * (over > env ? kAtt : kRel);
        // Removing kTiny makes the reduction exactly 0 at rest. 10 dB over at s = 0.354 gives
        // about -6.5 dB.
        const float gr = (env - kTiny) * (s - 1.0f);
        minGr = std::min(minGr, gr);
        const float gain = std::pow(10.0f, (gr + makeUp) * 0.05f) * inputLevel;
        outL[i] *= gain;
        if (outR)
            outR[i] *= gain;
    }
    fMeanSquare = ms;
    fEnvelope = env;

    fCounter = (fCounter + 1) & 15;
    if (fCounter == 0 && fGuiOpen.getValue() != 0.0f) {
        // Shows the deepest reduction within this batch, without make-up: -9 dB reads 0.25, and
        // -36 dB or more is full scale.
        const float meter = std::min(std::max(minGr / -36.0f, 0.0f), 1.0f);
        if (differs(meter, fLastMeter)) {
            fLastMeter = meter;
            fGuiFeedback.setValue(meter);
        }
    }
}

// ---- creation ---------------------------------------------------------------

std::shared_ptr<iBlock> createLimiterBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createLimiterBlock");
    return makeBlock<cLimiterBlock>(data);
}

std::shared_ptr<iBlock> createSimpleCompBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createSimpleCompBlock");
    return makeBlock<cSimpleCompBlock>(data);
}

}  // namespace Block
