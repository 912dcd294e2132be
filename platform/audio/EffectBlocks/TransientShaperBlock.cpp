/*
 * Reshapes the attack and decay of a sound with a gain computed for every sample. A filtered mono
 * detector signal feeds two pairs of envelope followers: the ratio within one pair reacts to
 * onsets, the ratio within the other to the falling tail, and their product with a make-up factor
 * is the gain. Coefficients are recomputed only when a setting changes. Detector state belongs to
 * the processing path, so a reset request merely raises a flag that the next sounding batch
 * consumes. After a batch without effect output, the detector starts afresh.
 */
#include "TransientShaperBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "BlockParams.h"
#include "EffectBlockFamily.h"
#include "LogUtils.h"

namespace Block {

namespace {

// Added to every detector sample and used as the starting value of the envelopes, so the ratios
// never divide by zero and tend to 1 in silence.
constexpr float kEnvelopeFloor = 1e-5f;
constexpr float kNeutral = 0.5f;
// Larger detector samples are taken as this one; NaN as 0.
constexpr float kMaxMagnitude = 1e5f;
// Beyond this range the make-up curve runs into its pole (below) or turns negative (above).
constexpr float kMakeUpArgLow = -0.5f;
constexpr float kMakeUpArgHigh = 1.5f;


float detectable(float x)
{
    // NaN has to be caught first: it would pass through both min and max unchanged and then stay
    // in the recursive filters and envelopes.
    if (!(x == x))
        return 0.0f;
    return std::min(std::max(x, -kMaxMagnitude), kMaxMagnitude);
}

// One-pole follower coefficient of a corner frequency.
float follower(double hz, double rate) { return static_cast<float>(1.0 - std::exp(-6.283185307179586 * hz / rate)); }


// Replaces what is not a number or infinite by silence. The test runs on the exponent bits, so
// that it vectorises.
void sanitise(float* s)
{
    // The first pass only reads and has no early exit; samples are rewritten only if at least one
    // had all exponent bits set.
    uint32_t bad = 0;
    for (int i = 0; i < kBatchFrames; ++i) {
        uint32_t u;
        std::memcpy(&u, &s[i], sizeof u);
        bad |= static_cast<uint32_t>((u & 0x7f800000u) == 0x7f800000u);
    }
    if (bad == 0)
        return;
    for (int i = 0; i < kBatchFrames; ++i)
        s[i] = std::isfinite(s[i]) ? s[i] : 0.0f;
}

}  // namespace

// Smooth curve through five points: lo at 0, q1 at 0.25, mid at 0.5, q3 at 0.75 and hi at 1. Each
// half is a rational function in u = 0..1 that yields exactly k at u = 0.5, where k is the
// relative height of the quarter point. The middle value must differ from both ends. Inputs
// outside 0..1 extrapolate, so callers must keep away from the zero of the denominator.
float quarterPointCurve(float x, float lo, float q1, float mid, float q3, float hi)
{
    if (x < 0.5f) {
        const float u = 2.0f * x;
        const float k = (q1 - lo) / (mid - lo);
        return lo + (mid - lo) * k * u / ((2.0f * k - 1.0f) * u + 1.0f - k);
    }
    const float u = 2.0f * (x - 0.5f);
    const float k = (q3 - mid) / (hi - mid);
    return mid + (hi - mid) * k * u / ((2.0f * k - 1.0f) * u + 1.0f - k);
}

cTransientShaperBlock::cTransientShaperBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 0.0f);
    bindFloatWrap(fAttack, d, "Attack", kNeutral);
    // Counted in seconds, since the sample period is divided by half of it; 0 turns holding off.
    bindFloatWrap(fHoldTime, d, "AttackDecayEnvTime", 0.0f);
    bindFloatWrap(fDecay, d, "Decay", kNeutral);
    bindOutputFloatWrap(fGuiFeedback, d, "GuiFeedback", kNeutral, true);
    Model::iStore& store = *d.fStore;
    fGuiOpen.bind(d.fStore, findOrCreateGlobalRow(store, "GuiWindowIsOpen", 0.0f), d.fParameterHandle);
    fResetRow = findOrCreateGlobalRow(store, "FX_ResetCounter", 0.0f);
    // Tied to the block: the registration goes when the block does.
    listenToRow(d, d.fListenerHandle, fResetRow, this);
    fRamp.maxStep = 1000000.0f;
    fRamp.minStep = 0.0001f;
}

void cTransientShaperBlock::prepare(float rate)
{
    const float sampleRate = usableSampleRate(rate);
    abcFilter::prepare(sampleRate);
    fInverseRate = 1.0f / sampleRate;
    fHighPass.setCutoff(80.0f / sampleRate);
    fPeak.calculate(kBiquadPeakingDb, 3000.0f / sampleRate, 0.2f, 12.3f);
    // The ramp advances once per batch, so 40 ms is counted in blocks of 64 samples: 27 steps at
    // 44.1 kHz.
    fRamp.steps = static_cast<int>(sampleRate * 0.04f / 64.0f);
    fResetPending = true;
    fHeld = 1.0f;
    fMeterPeak = 0.0f;
    fLastMeter = kNeutral;
    fGuiFeedback.setValue(kNeutral);
    // The bounded settings are never negative, so the next sounding batch recomputes the
    // coefficients for the new rate.
    fAppliedAttack = fAppliedDecay = fAppliedHold = -1.0f;
}

void cTransientShaperBlock::reset()
{
    // A skipped batch: the make-up gain is taken at once rather than ramped.
    if (!fResetPending)
        fRamp.index = -1;
}

void cTransientShaperBlock::objectChanged(int32_t row, int32_t)
{
    // Only raises a flag; the detector is cleared by processEffect, never from the listener. The
    // flag survives silent batches, because it is consumed after the silence test.
    if (row == fResetRow)
        fResetRequested.store(true, std::memory_order_release);
}

void cTransientShaperBlock::clearDetector()
{
    fDetector = cDetectorFilter{};
    for (float& e : fEnv)
        e = kEnvelopeFloor;
}

void cTransientShaperBlock::idle()
{
    // Writes the neutral meter value once rather than on every idle batch.
    if (fLastMeter != kNeutral) {
        fLastMeter = kNeutral;
        fGuiFeedback.setValue(kNeutral);
    }
    fResetPending = true;
}

void cTransientShaperBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    // Off (NaN too): the input passes unchanged; switching fades over one batch.
    const bool on = fEnable.getValue() >= 0.5f;
    bool sounded = false;
    // sounded stays false both when the effect is not called at all and when it finds a silent
    // batch; either way the block goes idle.
    fFade.process(
        buffer, channels, on, fActive, [] {},
        [&] {
            sounded = processEffect(buffer, channels);
            return sounded;
        });
    if (!sounded) {
        idle();
        return;
    }
    // Samples that are not numbers (or the fade's input held such) leave as silence.
    for (int32_t c = 0; c < channels; ++c)
        sanitise(buffer.fChannels[c]);
}

void cTransientShaperBlock::updateCoefficients(float attack, float decay, float holdTime)
{
    fAppliedAttack = attack;
    fAppliedDecay = decay;
    fAppliedHold = holdTime;
    const double rate = fSampleRate;

    // Ratio between the speeds of the two onset followers, 1 at neutral. Only one side is sped up:
    // attack 0.75 gives A = 4, so c1 stays at about 8.7 Hz and c2 rises to about 34.8 Hz. Below
    // 0.5 it is c1 that becomes the faster one.
    const float A = quarterPointCurve(attack, 0.0125f, 0.23809525f, 1.0f, 4.0f, 40.0f);
    const float base = 4.0f * 0.66f * 0.66f;
    const float fa = base * (attack > 0.5f ? 5.0f : 10.0f);
    fK.c1 = follower(fa * std::max(1.0f / A, 1.0f), rate);
    fK.c2 = follower(fa * std::max(A, 1.0f), rate);
    fK.c3 = follower(base * (attack > 0.5f ? 1.5f : 2.5f), rate);
    // Direction of the attack change: 1 when onsets are boosted, -1 when they are softened. It
    // turns the comparisons in detect and the drift of the held ratio around.
    fK.s = attack >= 0.5f ? 1.0f : -1.0f;

    // Same idea for the fall: above 0.5 c5 is faster, so e6 drops before e8 and their ratio lifts
    // the tail; below 0.5 c6 is faster and the tail is shortened.
    const float D = quarterPointCurve(decay, 0.33333334f, 0.7407407f, 1.0f, 1.8f, 3.4f);
    const float q = std::pow(std::fabs(0.5f - decay) * 2.0f, 2.5f);
    const float m = (3.0f - 0.18f * q) * 0.49f * 1.24f;
    fK.c4 = follower(std::pow(0.65, 4.0) * 16.0 * 50.0, rate);
    fK.c5 = follower(m * std::max(D, 1.0f), rate);
    fK.c6 = follower(m * std::max(1.0f / D, 1.0f), rate);

    if (holdTime > 0.0f) {
        // Capped so that a tiny hold time cannot overflow the held ratio.
        const double exponent = -fK.s * (1.0 / rate) / (holdTime * 0.5);
        fK.hold = static_cast<float>(std::exp(std::min(exponent, 60.0)));
    } else {
        fK.hold = 1.0f;
    }
    // Works against the attack setting: without hold, attack 0.75 gives a make-up of 0.55 and
    // attack 0.25 gives 1.36. A longer hold moves the argument further from neutral.
    const float arg = std::min(std::max(attack + holdTime * 0.12f * fK.s, kMakeUpArgLow), kMakeUpArgHigh);
    fK.makeUp = quarterPointCurve(arg, 1.92f, 1.36f, 1.0f, 0.55f, 0.32f);
}

bool cTransientShaperBlock::processEffect(cAudioBatchBuffer& buffer, int32_t channels)
{
    if (buffer.isSilent() || !std::isfinite(buffer.fLevel) || channels <= 0) {
        buffer.fLevel = 0.0f;
        return false;
    }
    if (fResetRequested.exchange(false, std::memory_order_acq_rel)) {
        clearDetector();
        fRamp.index = -1;
    }
    if (fResetPending) {
        clearDetector();
        fResetPending = false;
    }
    ++fProcessedBatches;

    const float attack = bounded(fAttack.getValue(), 0.0f, 1.0f, kNeutral);
    const float decay = bounded(fDecay.getValue(), 0.0f, 1.0f, kNeutral);
    const float holdTime = bounded(fHoldTime.getValue(), 0.0f, 1.0e6f, 0.0f);
    if (differs(attack, fAppliedAttack) || differs(decay, fAppliedDecay) || differs(holdTime, fAppliedHold))
        updateCoefficients(attack, decay, holdTime);
    float o = 1.0f;
    fRamp.setTarget(&o, fK.makeUp);
    fMakeUp = o;

    // Neutral settings run no detector; a make-up gain of 1 then leaves the samples alone.
    const bool shaping = attack != kNeutral || decay != kNeutral;
    // The batch level is a pending factor on the samples. It is taken into the detector and into
    // the gain, after which the batch level becomes 1; applying only one of the two would count it
    // twice or lose it.
    const float level = buffer.fLevel;
    float lowest = 100000.0f;
    float highest = 0.0f;
    if (shaping) {
        detect(buffer, channels, level, o);
        for (int i = 0; i < kBatchFrames; ++i) {
            lowest = std::min(lowest, fGain[i]);
            highest = std::max(highest, fGain[i]);
        }
    } else {
        lowest = highest = o;
    }

    if (shaping || o != 1.0f) {
        const float g = o * level;
        for (int32_t c = 0; c < channels; ++c) {
            float* s = buffer.fChannels[c];
            if (shaping) {
                // fGain already contains the make-up factor, so only the level is still to be
                // applied.
                for (int i = 0; i < kBatchFrames; ++i)
                    s[i] *= fGain[i] * level;
            } else {
                for (int i = 0; i < kBatchFrames; ++i)
                    s[i] *= g;
            }
        }
        buffer.fLevel = 1.0f;
    }
    updateMeter(lowest, highest);
    return true;
}

void cTransientShaperBlock::detect(const cAudioBatchBuffer& buffer, int32_t channels, float level, float o)
{
    const sCoefficients k = fK;
    const bool hold = fAppliedHold > 0.0f;
    // Without hold the ratio is parked at 1, so that switching hold on starts from no change.
    if (!hold)
        fHeld = 1.0f;
    const float* left = buffer.fChannels[0];
    const float* right = channels > 1 ? buffer.fChannels[1] : nullptr;
    const cOnePole& hp = fHighPass;
    const cBiquadCoefficients& pk = fPeak;
    cDetectorFilter detector = fDetector;
    float e1 = fEnv[0], e2 = fEnv[1], e3 = fEnv[2], e4 = fEnv[3];
    float e5 = fEnv[4], e6 = fEnv[5], e7 = fEnv[6], e8 = fEnv[7];
    float held = fHeld;
    const float inverseO = 1.0f / o;
    for (int i = 0; i < kBatchFrames; ++i) {
        const float r = detectable((right ? left[i] + right[i] : left[i]) * level);
        const float e = std::fabs(detector.step(r, hp, pk)) + kEnvelopeFloor;

        // e1 and e3 follow the same signal with different rise speeds and the same fall. e2 and e4
        // jump up with them and fall slowly, which smooths the ratio t. On an onset t exceeds 1 if
        // c2 is the faster rise, and drops below 1 if c1 is.
        e1 = guardDenormal(e1 + (e - e1) * (e > e1 ? k.c1 : k.c3));
        e2 = e1 > e2 ? e1 : guardDenormal(e2 + (e1 - e2) * k.c3);
        e3 = guardDenormal(e3 + (e - e3) * (e > e3 ? k.c2 : k.c3));
        e4 = e3 > e4 ? e3 : guardDenormal(e4 + (e3 - e4) * k.c3);
        const float t = e4 / e2;

        float b;
        if (hold) {
            // Takes over any ratio at least as strong in the wanted direction; otherwise the held
            // one keeps drifting by k.hold.
            if ((t - held) * k.s >= 0.0f)
                held = t;
            b = held;
            held *= k.hold;
        } else {
            // Keeps t times make-up from crossing 1 in the wrong direction. At attack 0.75 with o
            // = 0.55 a steady sound has t = 1, so b becomes 1 / 0.55 and the product is 1; an
            // onset with t = 4 gives 2.2.
            b = (t * o - 1.0f) * k.s >= 0.0f ? t : inverseO;
        }

        // Both pairs rise at c4 and fall towards 1.4 times their input, differing only in the fall
        // speed c5 or c6. The factor thus cancels in e8 / e6, which settles towards 1 on a steady
        // sound.
        e5 = e5 <= e ? guardDenormal(e5 + (e - e5) * k.c4) : guardDenormal(e5 + (1.4f * e - e5) * k.c5);
        e6 = e6 <= e5 ? e5 : guardDenormal(e6 + (1.4f * e5 - e6) * k.c5);
        e7 = e7 <= e ? guardDenormal(e7 + (e - e7) * k.c4) : guardDenormal(e7 + (1.4f * e - e7) * k.c6);
        e8 = e8 <= e7 ? e7 : guardDenormal(e8 + (1.4f * e7 - e8) * k.c6);
        fGain[i] = (e8 / e6) * b * o;
    }
    fDetector = detector;
    fEnv[0] = e1;
    fEnv[1] = e2;
    fEnv[2] = e3;
    fEnv[3] = e4;
    fEnv[4] = e5;
    fEnv[5] = e6;
    fEnv[6] = e7;
    fEnv[7] = e8;
    // A held ratio that decayed to nothing is taken over by the next ratio anyway.
    fHeld = held < 1e-30f ? 0.0f : held;
}

void cTransientShaperBlock::updateMeter(float lowest, float highest)
{
    const float lmin = std::log(lowest);
    const float lmax = std::log(highest);
    // Compared as logarithms, so that halving and doubling weigh the same; the sign of the
    // stronger change is kept.
    const float p = std::fabs(lmax) > std::fabs(lmin) ? lmax : lmin;
    if (std::fabs(p) > std::fabs(fMeterPeak))
        fMeterPeak = p;
    // Published once every 16 batches, and the peak is cleared then even if the window is closed,
    // so no old peak shows up when it opens.
    fCounter = (fCounter + 1) & 15;
    if (fCounter != 0)
        return;
    if (fGuiOpen.getValue() != 0.0f) {
        // No change sits at 0.5; a gain of 2 shows as about 0.64, and the scale ends at gains of
        // about 12.2 and 1 / 12.2.
        const float v = bounded(fMeterPeak * 0.2f + 0.5f, 0.0f, 1.0f, kNeutral);
        if (differs(v, fLastMeter)) {
            fLastMeter = v;
            fGuiFeedback.setValue(v);
        }
    }
    fMeterPeak = 0.0f;
}

std::shared_ptr<iBlock> createTransientShaperBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createTransientShaperBlock");
    return makeBlock<cTransientShaperBlock>(data);
}

}  // namespace Block
