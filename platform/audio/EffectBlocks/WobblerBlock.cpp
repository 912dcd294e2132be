/*
 * Delays each channel by an amount that two oscillators sweep, and mixes the result with the dry
 * input. Each batch first settles whether the block runs, starts, rings out or fades away, then
 * smooths the settings, updates the oscillators and the compensation gain, and hands the batch's
 * end values to runFrames. That method ramps from the values of the batch before to these, so the
 * stored previous values may change only after it has read them. A change of the reset row arrives
 * as an atomic flag and is served at the start of a batch.
 */
#include "WobblerBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "BlockParams.h"
#include "FiniteSample.h"
#include "LogUtils.h"

namespace Block {

namespace {

constexpr float kDenormalGuard = 0.0001f;
constexpr float kPi = 3.1415927f;
constexpr float kHistoryMsPerPoint = 1.4512472f;

// These index both fSlew and fSlewState. The header gives both arrays a literal size of 6, so a
// new entry needs those sizes raised as well.
enum : int { kSlewDepth, kSlewDepth2, kSlewPhase, kSlewScaler, kSlewMix, kSlewOn, kSlewCount };

// A NaN passes through, as both comparisons fail, so values must be made finite before they get
// here.
inline float clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The mapped value of a parameter row; a raw value outside 0..1 maps as its nearer end, since
// the mid taper turns back (even negative) beyond its range.
float mappedRow(cCachedParam& param, float lo, float hi)
{
    // A raw 1.3 is mapped as 1, while a negative or NaN raw value is mapped as 0; only values
    // within the range go through the cached conversion.
    const float raw = param.getValue();
    const float v = raw >= 0.0f && raw <= 1.0f ? param.get() : param.getMetaData().toValue(raw > 1.0f ? 1.0f : 0.0f);
    return bounded(v, lo, hi, lo);
}

}  // namespace

cWobblerBlock::cWobblerBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 0.0f);
    bindFloatParam(fDepth, d, "Depth", Model::makeMetaString(0.2f, 11, 0.0f, 0.8f, 0.4f));
    // A new row starts in the middle of its range (0.1).
    bindFloatParam(fDepth2, d, "Depth2", Model::makeMetaString(0.5f, 11, 0.0f, 0.2f, 0.1f));
    bindFloatParam(fRate, d, "Rate", Model::makeMetaString(0.2f, 11, 0.1f, 8.0f, 4.0f));
    // The second rate starts at its middle too (8 Hz), not at a raw value beyond the range.
    bindFloatParam(fRate2, d, "Rate2", Model::makeMetaString(0.5f, 11, 4.0f, 16.0f, 8.0f));
    bindFloatWrap(fLfoNoise, d, "LfoNoise", 0.0f);
    bindFloatWrap(fLfoNoiseScaler, d, "LfoNoiseScaler", 0.0f);
    bindFloatWrap(fStereoPhase, d, "StereoPhase", 0.0f);
    bindFloatWrap(fMix, d, "Mix", 1.0f);
    // The row name carries no model prefix, so blocks on the same store watch the same row and one
    // change resets them together.
    fResetRow = findOrCreateGlobalRow(*d.fStore, "FX_ResetCounter", 0.0f);
    listenToRow(d, d.fListenerHandle, fResetRow, this);

    // Without a positive size no history is set up, and runFrames then skips recording the
    // modulation.
    const int32_t points = sizeFromConf(d.fConf);
    if (points >= 1) {
        fHasHistory = true;
        for (int i = 0; i < 2; ++i) {
            fModulation[i].setChannelCount(1);
            fModulation[i].clear();
            fHistory[i].init(d, points, kHistoryMsPerPoint, i == 0 ? "1" : "2", cAudioVizHistory::kSignedLargest);
        }
    }
    for (int ch = 0; ch < 2; ++ch)
        fLfoA[ch].waveform = fLfoB[ch].waveform = waveSine;
    // A first preparation at a default rate sizes the rings and gives the fade a length, so the
    // members are usable before the real rate is known.
    prepare(44100.0f);
}

void cWobblerBlock::prepare(float sampleRate)
{
    sampleRate = usableSampleRate(sampleRate);
    abcFilter::prepare(sampleRate);
    fDepth.invalidate();
    fDepth2.invalidate();
    fRate.invalidate();
    fRate2.invalidate();
    // No rate in either range can be -1, so the next batch that runs sets both oscillator
    // frequencies again.
    fAppliedRate = fAppliedRate2 = -1.0f;

    // At 48000 Hz this gives 960 * 2 + 1 = 1921 samples, about 40 ms of delay at full swing.
    fRingLength = static_cast<int32_t>(sampleRate * 0.02f) * 2 + 1;
    // The cubic read looks up to three samples beyond the deepest delay (the ring length plus one).
    for (cFloatRing& ring : fRing)
        ring.init(fRingLength + 4);
    for (int ch = 0; ch < 2; ++ch)
        for (cLfo* l : {&fLfoA[ch], &fLfoB[ch]}) {
            l->waveform = waveSine;
            l->inverseRate = 1.0f / sampleRate;
            // The frequency is set again after the inverse rate, because the sample rate may have
            // changed under it.
            l->setFrequency(l->frequency);
        }
    fDelaySmoothing.setCutoff(10.0f / sampleRate);
    const float maxStep = sampleRate * 0.000005f / 64.0f * 16384.0f;
    for (cSlewLimiter& s : fSlew) {
        s.threshold = 0.016384f;
        s.maxStep = maxStep;
        s.factor = 1.0f - std::exp(-kPi * 999.99994f * maxStep);
        s.first = true;
    }
    resetOscillators();
    if (fHasHistory)
        for (cAudioVizHistory& h : fHistory)
            h.prepare(sampleRate);
    // The fade is counted in batches: half a second at 48000 Hz is 375. The lower bound of 1 keeps
    // the division for the fade share from being by zero.
    fFadeLength = std::max(1, static_cast<int32_t>(sampleRate * 0.5f / 64.0f));
    // The next enabled batch starts afresh.
    fActive = false;
    fFade = 0;
    fCountdown = 0;
    fTail = -1;
    fTailEnded = false;
    fAppliedEnable = -1.0f;
}

// Makes the smoothed settings jump to their targets at the next batch; the rings and phases stay
// as they are. On an inactive block it does nothing, which is why processInPlace sets fActive
// before calling it.
void cWobblerBlock::reset()
{
    if (fActive)
        for (cSlewLimiter& s : fSlew)
            s.first = true;
}

void cWobblerBlock::objectChanged(int32_t row, int32_t)
{
    // Arrives off the audio thread: the rings and phases are reset at the next batch.
    if (row == fResetRow)
        fResetPending.store(true, std::memory_order_release);
}

void cWobblerBlock::resetOscillators()
{
    for (int ch = 0; ch < 2; ++ch) {
        // A sine is at its lowest three quarters through its cycle, so the sweep starts from no
        // delay, in step with the smoothed delay being set to 0.
        fLfoA[ch].setPhase(0.75f);
        fLfoB[ch].setPhase(0.75f);
        fDelay[ch] = 0.0f;
    }
    // The same half-cycle scale as a change of the row, so an offset does not depend on how it was reached.
    const float phase = bounded(fStereoPhase.getValue(), -1.0e6f, 1.0e6f, 0.0f);
    if (phase != 0.0f)
        fLfoA[1].setPhase(fLfoA[0].phase + phase * 0.5f);
    // The offset is recorded as applied and the phase slew is told to jump, so the next batch
    // finds no difference and does not add the offset a second time.
    fAppliedPhase = phase;
    fSlew[kSlewPhase].first = true;
}

void cWobblerBlock::clearRings()
{
    for (cFloatRing& ring : fRing)
        if (ring.data)
            std::memset(ring.data, 0, sizeof(float) * static_cast<size_t>(ring.capacity()));
}

// The sign of fFade gives the direction: a fade in counts up from -fFadeLength to 0, a fade out
// counts down to 0. Noise and offset restart from zero when there is depth; when the depth has
// just reached zero they are kept, so that the fade out leaves from the values in use.
void cWobblerBlock::startFade(bool on, float depth)
{
    fFade = on ? -fFadeLength : fFadeLength;
    fFadeOn = on;
    if (depth != 0.0f)
        fPreviousNoise = fPreviousOffset = 0.0f;
}

void cWobblerBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    // The exchange takes the request and clears it in one step, so one arriving during the reset
    // stays set for the next batch.
    if (fResetPending.exchange(false, std::memory_order_acq_rel)) {
        clearRings();
        resetOscillators();
    }
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    const float enable = bounded(fEnable.getValue(), -1.0e30f, 1.0e30f, 0.0f);
    // The countdown is set only when the switch changes. Setting it in every disabled batch would
    // keep it from ever running out.
    if (differs(enable, fAppliedEnable)) {
        fAppliedEnable = enable;
        // Only a running block has a wet share to fade out.
        fCountdown = enable >= 0.5f || !fActive ? 0 : kDisableBatches;
    }
    // Once the countdown is over the block goes inactive, which makes the next enabled batch a
    // fresh start with cleared rings.
    if (enable < 0.5f && fCountdown <= 0) {
        fActive = false;
        return;
    }

    const bool starting = !fActive;
    if (starting) {
        fActive = true;
        fTail = -1;
        fTailEnded = false;
    }
    // The tail has rung out: the batch stays silent and the switch-off countdown goes on.
    const auto rungOut = [&] {
        fTailEnded = true;
        buffer.fLevel = 0.0f;
        if (fCountdown > 0)
            --fCountdown;
    };
    const bool silent = buffer.isSilent();
    bool resuming = false;
    // fTail is -1 while no tail is being counted and 0 once it has run out. Sound after a finished
    // tail counts as resuming, because the rung-out batches returned before the slews ran and left
    // their states old.
    if (!silent) {
        resuming = fTailEnded;
        fTailEnded = false;
        fTail = -1;
    } else if (fTail == 0) {
        rungOut();
        return;
    }
    // Settings take effect at once on a fresh start rather than gliding from stale values.
    if (starting || resuming)
        reset();

    const float g = kDepthCeiling;
    fSlew[kSlewDepth].process(&fSlewState[kSlewDepth], mappedRow(fDepth, 0.0f, g));
    fSlew[kSlewDepth2].process(&fSlewState[kSlewDepth2], mappedRow(fDepth2, 0.0f, 0.2f));
    fSlew[kSlewScaler].process(&fSlewState[kSlewScaler],
                               bounded(fLfoNoiseScaler.getValue(), -1000.0f, 1000.0f, 0.0f));
    const float depth = fSlewState[kSlewDepth] / 16384.0f;
    const float depth2 = fSlewState[kSlewDepth2] / 16384.0f;
    const float scaler = fSlewState[kSlewScaler] / 16384.0f;
    const bool on = depth != 0.0f;

    // The slews have to run before this point, since startFade needs the depth they produce.
    if (starting) {
        clearRings();
        resetOscillators();
        // The first batch glides from the input as it is.
        fPreviousNoise = fPreviousOffset = fPreviousMix = 0.0f;
        fPreviousGain = 1.0f;
        startFade(on, depth);
    } else if (resuming || (on != fFadeOn && fFade == 0)) {
        startFade(on, depth);
    }

    if (silent) {
        // The tail covers the whole ring plus the extra samples of the cubic read, 1925 frames at
        // 48000 Hz. With both depths at zero there is nothing to ring out.
        if (!ringOutSilentBatch(buffer, fTail, [&] { return depth != 0.0f || depth2 != 0.0f ? fRingLength + 4 : 0; })) {
            rungOut();
            return;
        }
    }

    const float rate = mappedRow(fRate, 0.1f, 8.0f);
    const float rate2 = mappedRow(fRate2, 4.0f, 16.0f);
    if (differs(rate, fAppliedRate) || differs(rate2, fAppliedRate2)) {
        fAppliedRate = rate;
        fAppliedRate2 = rate2;
        for (int ch = 0; ch < 2; ++ch) {
            fLfoA[ch].setFrequency(rate);
            fLfoB[ch].setFrequency(rate2);
        }
    }

    fSlew[kSlewPhase].process(&fSlewState[kSlewPhase], bounded(fStereoPhase.getValue(), -1.0e6f, 1.0e6f, 0.0f));
    const float phase = fSlewState[kSlewPhase] / 16384.0f;
    // Only the change is added, so the right oscillator keeps running from where it is; an offset
    // of 1 is half a cycle. A return to zero copies the left phase, which leaves no rounding error
    // behind.
    if (differs(phase, fAppliedPhase)) {
        if (phase != 0.0f)
            fLfoA[1].setPhase(fLfoA[1].phase + (phase - fAppliedPhase) * 0.5f);
        else
            fLfoA[1].setPhase(fLfoA[0].phase);
        fAppliedPhase = phase;
    }

    // Read before fFade moves, so the last batch of a fade out, with share 0, still counts as
    // fading and ramps the noise down to nothing. Afterwards the share is 1 again, but with zero
    // depth runFrames leaves the noise out.
    const bool fadeRunning = fFade != 0;
    float share = 1.0f;
    if (fFade < 0) {
        share = static_cast<float>(fFade + fFadeLength) / static_cast<float>(fFadeLength);
        ++fFade;
    } else if (fFade > 0) {
        --fFade;
        share = static_cast<float>(fFade) / static_cast<float>(fFadeLength);
    }
    const float noise = bounded(fLfoNoise.getValue(), -1000.0f, 1000.0f, 0.0f) * scaler * share;
    // Centres the sweep in the depth range: with depth 0.4, scaler 1 and the fade complete the
    // offset is 0.2, so a sweep of 0 to 0.4 becomes 0.2 to 0.6 out of 0.8.
    const float offset = (g - depth) * 0.5f * share * scaler;

    fSlew[kSlewMix].process(&fSlewState[kSlewMix], bounded(fMix.getValue(), 0.0f, 1.0f, 1.0f));
    fSlew[kSlewOn].process(&fSlewState[kSlewOn], depth + depth2 > 0.0f ? 1.0f : 0.0f);
    const float mix = fSlewState[kSlewMix] / 16384.0f;
    const float onness = fSlewState[kSlewOn] / 16384.0f;
    // The compensation peaks at 3 dB for an even mix and falls to 0 dB at fully dry or fully wet;
    // a mix of 0.25 or 0.75 gives 1.5 dB.
    const float gainDb = mix >= 0.5f ? onness * 3.0f * (2.0f - 2.0f * mix) : onness * 3.0f * 2.0f * mix;
    if (differs(gainDb, fAppliedGainDb)) {
        fAppliedGainDb = gainDb;
        fGain = std::pow(10.0f, gainDb / 20.0f);
    }

    runFrames(buffer, channels, depth, depth2, scaler, fadeRunning, noise, offset, mix, fGain);

    fPreviousNoise = noise;
    fPreviousOffset = offset;
    fMixBase = mix;
    fGainBase = fGain;
    if (fCountdown > 0)
        --fCountdown;
    if (fHasHistory) {
        fHistory[0].addBatch(fModulation[0]);
        // With a single channel both histories show the same modulation, since the second buffer
        // is not filled.
        fHistory[1].addBatch(fModulation[channels > 1 ? 1 : 0]);
    }
    ++fProcessedBatches;
    // runFrames has already multiplied the input by the old level, so leaving that in place would
    // apply it twice.
    buffer.fLevel = 1.0f;
}

void cWobblerBlock::runFrames(cAudioBatchBuffer& buffer, int32_t channels, float depth, float depth2, float scaler,
                              bool fadeRunning, float noise, float offset, float mix, float gain)
{
    constexpr float kStep = 1.0f / 64.0f;
    const float g = kDepthCeiling;
    const bool noisy = (scaler != 0.0f || fadeRunning) && (depth != 0.0f || fadeRunning);
    // One extra sample keeps the settled delay at 1 or more, where the cubic read is used. With
    // both depths at zero the delay glides down to 0 and the wet signal becomes the input itself.
    const float lead = depth != 0.0f || depth2 != 0.0f ? 1.0f : 0.0f;
    const float length = static_cast<float>(fRingLength);
    const float a = fDelaySmoothing.a;
    const float c = fDelaySmoothing.c;
    const float inputGain = std::isfinite(buffer.fLevel) ? buffer.fLevel : 0.0f;

    // The ramped values of the batch, shared by the channels.
    alignas(16) float noiseNow[kBatchFrames], offsetNow[kBatchFrames], mixNow[kBatchFrames], gainNow[kBatchFrames];
    for (int k = 0; k < kBatchFrames; ++k) {
        const float r = static_cast<float>(kBatchFrames - 1 - k);
        noiseNow[k] = noise + (fPreviousNoise - noise) * kStep * r;
        offsetNow[k] = offset + (fPreviousOffset - offset) * kStep * r;
        mixNow[k] = mix + (fPreviousMix - mix) * kStep * r;
        gainNow[k] = gain + (fPreviousGain - gain) * kStep * r;
        if (fCountdown > 0) {
            // The wet share and its level compensation fall to nothing over the countdown.
            const float fraction = static_cast<float>(fCountdown - 1) * 0.1f + (r + 1.0f) * (kStep * 0.1f);
            mixNow[k] = fMixBase * fraction;
            gainNow[k] = 1.0f + (gain + (fGainBase - gain) * kStep * r - 1.0f) * fraction;
        }
    }

    for (int32_t ch = 0; ch < channels; ++ch) {
        cLfo lfoA = fLfoA[ch];
        cLfo lfoB = fLfoB[ch];
        float d = fDelay[ch];
        cFloatRing& ring = fRing[ch];
        float* s = buffer.fChannels[ch];
        float* modulation = fHasHistory ? fModulation[ch].fChannels[0] : nullptr;
        for (int k = 0; k < kBatchFrames; ++k) {
            const float va = lfoA.next();
            const float vb = lfoB.next();
            const float sweep = (va + 1.0f) * 0.5f * depth;
            const float f =
                noisy ? clamp(sweep + offsetNow[k] + noiseNow[k] * (g + depth), 0.0f, g) : clamp(sweep, 0.0f, g);
            // The first part reaches at most 0.8 and the second adds at most 0.2, so a full swing
            // is 1 and the delay target stays within the ring length plus one.
            const float swing = clamp((vb + 1.0f) * 0.5f * depth2 + f, 0.0f, 1.0f);
            // Adding and then subtracting the small constant rounds a vanishing delay to exactly
            // zero, which spares the filter from working on denormal numbers. The order of the
            // operations matters and must not be simplified.
            d = (a * (swing * length + lead) + c * d + kDenormalGuard) - kDenormalGuard;

            const float x = finiteSample(s[k] * inputGain);
            // The sample is written before the reads, so a delay near 0 blends the current sample
            // with the one before it.
            ring.write(x);
            if (modulation)
                modulation[k] = clamp(depth2 * vb + clamp(depth * va + noiseNow[k], -g, g), -1.0f, 1.0f);
            float wet;
            if (d >= 1.0f) {
                wet = ring.readCubic(d);
            } else {
                wet = ring.read(0) + (ring.read(1) - ring.read(0)) * d;
            }
            s[k] = (wet * mixNow[k] + (1.0f - mixNow[k]) * x) * gainNow[k];
        }
        fLfoA[ch] = lfoA;
        fLfoB[ch] = lfoB;
        fDelay[ch] = d;
    }
    // The last frame's values are kept rather than the targets, because the countdown may have
    // scaled them; a block switched on again midway then ramps from what was heard.
    fPreviousMix = mixNow[kBatchFrames - 1];
    fPreviousGain = gainNow[kBatchFrames - 1];
}

std::shared_ptr<iBlock> createWobblerBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createWobblerBlock");
    return makeBlock<cWobblerBlock>(data);
}

}  // namespace Block
