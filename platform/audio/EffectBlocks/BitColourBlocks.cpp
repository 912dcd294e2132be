/*
 * Two effects that coarsen sound in place, one batch and at most two channels at a time. The first
 * cuts out a band, holds it in a ring of slots, quantises and smooths what it reads back, then
 * mixes it with the input. The second holds and truncates the samples directly, with an LFO and a
 * level detector moving both amounts. In each, processInPlace hands processEffect to a fade;
 * processEffect reads the rows once per batch, recomputes costly powers only when their inputs
 * changed, and then runs the sample loops. Both constructors end in prepare, which needs the rows
 * already bound.
 */
#include "BitColourBlocks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "BlockParams.h"
#include "LogUtils.h"

namespace Block {

namespace {

// Adding and subtracting this rounds filter states below roughly 4e-12 to exactly 0, which keeps
// slow denormal numbers out of the feedback paths. Compiler options that let float sums be
// reordered would remove the effect.
constexpr float kGuard = 0.0001f;
constexpr float kTwoPi = 6.2831855f;
// Beyond this a quantised value no longer fits a 32-bit integer.
constexpr float kLargestInt = 2147483520.0f;
// The detector moves levels and hold ratio by at most 2^16 either way.
constexpr float kLargestLogFactor = 11.09035489f;
// More levels than this cannot be heard in a float sample.
constexpr float kMostLevels = 16777216.0f;


float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Toward zero, with values far out of range held at the ends (not a number: 0).
float truncated(float v)
{
    // The bound is the largest float below 2^31. The cast further down is undefined for values
    // outside the integer range, so the limits and the NaN test must come before it.
    if (v > kLargestInt)
        v = kLargestInt;
    else if (v < -kLargestInt)
        v = -kLargestInt;
    else if (v != v)
        return 0.0f;
    return static_cast<float>(static_cast<int32_t>(v));
}

// A low-pass stepped once a batch that reaches its target: in float it would stall a few steps
// short of it (the steep top of the hold-rate taper turns that into hertz), so a step that no
// longer moves arrives.
float batchStep(const cOnePole& p, float& state, float x)
{
    const float next = x + p.c * (state - x);
    state = next == state ? x : next;
    return state;
}

float lowPass(const cOnePole& p, float& state, float x)
{
    state = (p.a * x + p.c * state + kGuard) - kGuard;
    return state;
}

// The batch at full scale: samples times level, then level 1; a broken level silences it.
void takeLevel(cAudioBatchBuffer& buffer)
{
    if (!std::isfinite(buffer.fLevel))
        buffer.clear();
    else if (buffer.fLevel != 1.0f)
        buffer.applyGain(buffer.fLevel);
    buffer.fLevel = 1.0f;
}

}  // namespace

// ---- cBitColorBlock -----------------------------------------------------------------------

cBitColorBlock::cBitColorBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 0.0f);
    bindFloatWrap(fMix, d, "Mix", 1.0f);
    bindFloatParam(fFilterLo, d, "FilterLo", Model::makeMetaString(0.0f, 1, 20.0f, 20000.0f, 0.5f));
    bindFloatParam(fFilterHi, d, "FilterHi", Model::makeMetaString(1.0f, 1, 20.0f, 20000.0f, 0.5f));
    bindFloatParam(fDegradeSR, d, "DegradeSR", Model::makeMetaString(0.5f, 11, 10.0f, 44100.0f, 200.0f));
    bindFloatParam(fBitDepth, d, "BitDepth", Model::makeMetaString(0.5f, 11, 1.0f, 24.0f, 5.0f));
    bindFloatParam(fRoundError, d, "RoundError", Model::makeMetaString(0.5f, 25, 0.0f, 1.0f, 0.5f));
    bindFloatParam(fStereo, d, "Stereo", Model::makeMetaString(1.0f, 24, 0.0f, 1.0f, 0.5f));
    bindFloatParam(fFocus, d, "Focus", Model::makeMetaString(1.0f, 24, 0.0f, 1.0f, 0.5f));
    bindFloatWrap(fModRate, d, "DegradeModRate", 0.1f);
    bindFloatWrap(fModDepth, d, "DegradeModDepth", 0.1f);
    bindFloatWrap(fAliasSmoothing, d, "AliasSmoothing", 0.0f);
    bindFloatWrap(fAA2, d, "AA2", 0.5f);
    bindFloatWrap(fAA3, d, "AA3", 0.5f);
    bindFloatWrap(fFeedback, d, "Feedback", 0.5f);
    fResetRow = findOrCreateGlobalRow(*d.fStore, "FX_ResetCounter", 0.0f);
    // Tied to the block: the registration goes when the block does.
    listenToRow(d, d.fListenerHandle, fResetRow, this);
    // Comes last because resetState, called from it, reads the bit depth, hold rate and mix rows
    // bound above.
    prepare(44100.0f);
}

void cBitColorBlock::prepare(float rate)
{
    const float sampleRate = usableSampleRate(rate);
    abcFilter::prepare(sampleRate);
    for (cCachedParam* p : {&fFilterLo, &fFilterHi, &fDegradeSR, &fBitDepth, &fRoundError, &fStereo, &fFocus})
        p->invalidate();
    // These two poles step once per 64-frame batch, so 320 stands for 5 Hz times 64. The gain and
    // mix poles below step every frame and take their 10 Hz as it is.
    fBitsPole.setCutoff(320.0f / sampleRate);
    fHoldPole.setCutoff(320.0f / sampleRate);
    fGainPole.setCutoff(10.0f / sampleRate);
    fMixPole.setCutoff(10.0f / sampleRate);
    // The values compared with these are never negative, so -1 makes the next batch recompute
    // every coefficient that depends on the rate.
    fAppliedHi = fAppliedLo = fAppliedFocus = -1.0f;
    fAppliedBits = fAppliedHoldRate = fAppliedModDepth = fAppliedOutCutoff = -1.0f;
    resetState();
}

void cBitColorBlock::objectChanged(int32_t row, int32_t)
{
    // Only raises a flag. The state is rewritten at the start of the next processInPlace, so a
    // reset cannot change it in the middle of a batch.
    if (row == fResetRow)
        fResetPending.store(true, std::memory_order_release);
}

void cBitColorBlock::resetState()
{
    for (sChannel& ch : fCh) {
        ch = sChannel{};
        // Slots hold the band plus 1, so 1 is silence; runChannel takes the 1 off again when it
        // reads.
        std::fill(ch.ring, ch.ring + kRingSize, 1.0f);
    }
    // The second channel starts half a hold step ahead of the first, which sets their steps apart.
    fCh[1].acc = 0.5f;
    fPhase = 0.0f;
    fPreviousClean = -1.0f;
    fNormalHi = 1.0f;
    fNormalLo = 0.0f;
    // The smoothers start at the rows' present values, so nothing glides in after a reset.
    fBitsState = bounded(fBitDepth.get(), 1.0f, 32.0f, 5.0f);
    fHoldState = bounded(fDegradeSR.getValue(), 0.0f, 1.0f, 0.5f);
    fGainState = 1.0f;
    fMixState = bounded(fMix.getValue(), 0.0f, 1.0f, 1.0f);
}

void cBitColorBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    if (fResetPending.exchange(false, std::memory_order_acq_rel))
        resetState();
    // Off (NaN too): the input passes unchanged and the state stays.
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    fFade.process(
        buffer, channels, fEnable.getValue() >= 0.5f, fActive, [] {},
        [&] { return processEffect(buffer, channels); });
}

bool cBitColorBlock::processEffect(cAudioBatchBuffer& buffer, int32_t channels)
{
    // A silent batch leaves the ring, the smoothers and the oscillator phase standing; they go on
    // from there with the next batch that has sound.
    if (buffer.isSilent())
        return false;
    // The level goes into the samples before the check for non-finite values, so that a product
    // that overflows is caught as well.
    takeLevel(buffer);
    clearNonFiniteInput(buffer, channels);
    ++fProcessedBatches;
    const float rate = fSampleRate;

    fRingFeedback = bounded(fFeedback.getValue(), 0.0f, 1.0f, 0.5f);
    // Makes up for part of what the feedback takes from new input: at 0.5 it is 1 / 0.615, about
    // 1.63. The factor 0.77 keeps the divisor at 0.23 or more, so full feedback does not divide by
    // 0.
    fFeedbackGain = 1.0f / (1.0f - 0.77f * fRingFeedback);

    // The hold rate in hertz, smoothed on the normalised row.
    batchStep(fHoldPole, fHoldState, bounded(fDegradeSR.getValue(), 0.0f, 1.0f, 0.5f));
    const float m = bounded(fDegradeSR.getMetaData().toValue(fHoldState), 0.0f, 1.0e7f, 200.0f);
    const float depth = bounded(fModDepth.getValue(), 0.0f, 1.0f, 0.1f);
    if (differs(m, fAppliedHoldRate) || differs(depth, fAppliedModDepth)) {
        fAppliedHoldRate = m;
        fAppliedModDepth = depth;
        // The sweep's ends in hold steps per frame, kept as fourth roots because the sweep is
        // raised to the fourth power later. For 200 Hz, depth 0.1 and a rate of 44100 the steps
        // run from 0.131 to 0.160, the roots from 0.601 to 0.632. Depth is at most 1, so no root
        // is taken of a negative number.
        fLo4 = std::pow((1.0f - depth) * m * 32.0f / rate, 0.25f);
        fHi4 = std::pow((1.0f + depth) * m * 32.0f / rate, 0.25f);
    }

    float mix = bounded(fMix.getValue(), 0.0f, 1.0f, 1.0f);
    const float alias = bounded(fAliasSmoothing.getValue(), 0.0f, 1.0f, 0.0f);
    // Sets how fast runChannel fades from one held value to the next: 1 spreads the fade over the
    // whole hold, 0.5 ends it halfway, and 0 gives a factor of 100000, close to a plain jump.
    fAliasFactor = 1.0f / (alias + 0.00001f);
    const float bias = bounded(fRoundError.get(), -1.0f, 1.0f, 0.0f) * 0.499f;
    const float offset = bounded(fStereo.get(), 0.0f, 1.0f, 1.0f) * 0.5f;

    // Bits: the quantiser's levels, its step and the gain that keeps coarse steps in scale.
    const float t = batchStep(fBitsPole, fBitsState, bounded(fBitDepth.get(), 1.0f, 32.0f, 5.0f));
    if (differs(t, fAppliedBits)) {
        fAppliedBits = t;
        // At 5 bits this gives 2^4 = 16 levels, a step of 0.0625 and a gain near 0.77; at 1 bit it
        // gives one level, a step of 1 and a gain of 0.2.
        fLevels = std::exp2(t - 1.0f);
        fStepSize = 1.0f / fLevels;
        const float b = clamp01(1.0f - std::pow(fStepSize, 0.57f));
        fStepGain = 1.0f - (1.0f - std::pow(b, 1.5f)) * 0.8f;
    }
    // With no bias 0.5 rounds to the nearest level. The bias reaches 0.499 either way, so the
    // value stays between 0.001, nearly plain truncation, and 0.999, nearly always the next level
    // out.
    fRounding = 0.5f - bias;

    // The oscillator that moves the hold rate: a sine of its phase.
    const float r = bounded(fModRate.getValue(), 0.0f, 1.0f, 0.1f);
    // A steep curve from 0 to 440 Hz: a row of 0.5 gives 0.25 Hz, and only the last part of the
    // travel reaches audible rates.
    const float hz = 440.0f * (r * 0.0005681818f) / (1.0f - r * 0.99886364f - 0.0005681818f);
    const float p = fPhase + hz * 64.0f / rate;
    fPhase = std::isfinite(p) ? p - std::floor(p) : 0.0f;
    // A polynomial stands in for the cosine of y, which stays within a quarter turn either side of
    // 0; the sign flip makes the second half of the sine. Phase 0.25 gives 0.9988, phase 0.5 gives
    // 0 and phase 0.75 gives -0.9988.
    const float dd = 2.0f * fPhase - 1.0f;
    const float y = (std::fabs(dd) - 0.5f) * 3.1415927f;
    float o = 0.9988062f - 0.49558073f * y * y + 0.03679168f * y * y * y * y;
    if (dd > 0.0f)
        o = -o;
    const float e = (o + 1.0f) * 0.5f * (fHi4 - fLo4) + fLo4;
    // The cap bounds how many slots runChannel writes for one frame, whatever the hold rate and
    // sample rate are.
    fHoldIncrement = std::min(std::max(e * e * e * e, 0.0f), 8.0f);

    const float focusRow = bounded(fFocus.getValue(), 0.0f, 1.0f, 1.0f);
    const bool focusChanged = differs(focusRow, fAppliedFocus);
    fAppliedFocus = focusRow;
    fFocusAmount = focusRow;
    const bool bandOnly = focusRow == 0.0f;

    // Anti-aliasing: slew limit and output low-pass, both only at low hold rates and few bits.
    const float h = clamp01((m - 20.0f) / 170.0f);
    // v runs from 0 at 1 bit to 1 at 4 bits. The slew limit fades out over that range, while the
    // low-pass fades in and, through zz, is gone again at 10 bits.
    const float v = clamp01((t - 1.0f) / 3.0f);
    // The shared amount rises with the hold rate, from 0 at 20 Hz to the full alias value at 190
    // Hz, and is already 0.8 of it halfway.
    const float aw = alias * (0.8f * h / (0.6f * h + 1.0f - 0.8f));
    const float z = bounded(fAA2.getValue(), 0.0f, 1.0f, 0.5f) * (1.0f - v) * aw;
    // The largest change per frame: z = 0.5 at 44100 gives 1 / 88.2, so a jump of 1 takes some 88
    // frames. A z near 0 would divide by 0 and gets a limit too high to matter.
    fSlewLimit = z >= 0.00001f ? 1.0f / (z * z * 0.008f * rate) : 10000.0f;
    const float zz = clamp01((t - 4.0f) / 6.0f);
    const float bb = 1.0f - bounded(fAA3.getValue(), 0.0f, 1.0f, 0.5f) * (1.0f - zz) * v * aw;
    // bb = 1 gives 20000 Hz, 0.5 gives 992 Hz and 0 gives 200 Hz.
    const float cutoff = bb * 0.04f / (1.0f - 0.92f * bb - 0.04f) * 19800.0f + 200.0f;
    if (differs(cutoff, fAppliedOutCutoff)) {
        fAppliedOutCutoff = cutoff;
        fOutCoefficient = 1.0f - std::exp(-kTwoPi * cutoff / rate);
    }

    // Near clean settings the wet path fades out.
    const float fadeY = clamp01((m - 20000.0f) * 4.149722e-5f);
    const float fadeX = clamp01((t - 21.0f) * 0.4f);
    // Both fades must be above 0 to lower the mix: 24 bits with a hold rate of 15000 Hz keeps it
    // whole, while 24 bits with 44100 Hz leaves only the input.
    mix *= 1.0f - fadeX * fadeY;
    fMixTarget = mix;

    updateCutoffs(focusChanged, bandOnly);
    // Must follow updateCutoffs, which sets both ends of the band. The narrower the band, the
    // louder it goes in: ends at 0.3 and 0.5 give a span of 0.8 and a gain of 2.92, a full band
    // gives 1.
    const float span = 1.0f - fNormalHi + fNormalLo;
    fInputGain = bandOnly ? 3.0f * span * span + 1.0f : 1.0f;

    // Ties the second channel's steps to the first's, at the distance set by the stereo row. The
    // offset is at most 0.5, so below 0.49 the sum stays under 1 and no extra step is set off.
    if (channels == 2 && fCh[0].acc < 0.49f)
        fCh[1].acc = fCh[0].acc + offset;

    // The ramps are worked out once, so that both channels get the same gain and mix and each
    // smoother steps once per frame.
    for (int i = 0; i < kBatchFrames; ++i) {
        fMixRamp[i] = lowPass(fMixPole, fMixState, mix);
        fGainRamp[i] = lowPass(fGainPole, fGainState, fInputGain);
    }
    for (int32_t c = 0; c < channels; ++c)
        runChannel(fCh[c], buffer.fChannels[c], bandOnly);
    return true;
}

void cBitColorBlock::updateCutoffs(bool focusChanged, bool bandOnly)
{
    // How far BitDepth and DegradeSR stand above their middles: there the band opens up.
    auto above = [](cCachedParam& param) {
        float n = bounded(param.getValue(), 0.0f, 1.0f, 0.5f);
        const Model::cTaper& taper = param.getMetaData().taper;
        // A taper that runs downward has its clean end at 0, so the position is mirrored first.
        if (!(taper.max > taper.min))
            n = 1.0f - n;
        return clamp01((n - 0.5f) * 2.0f);
    };
    // The smaller of the two decides, so both rows must stand above their middles. A change of
    // focus counts as 0 for one batch; the next batch sees the real value as a change and sets the
    // cutoffs again.
    fClean = focusChanged ? 0.0f : std::min(above(fBitDepth), above(fDegradeSR));
    const bool cleanChanged = differs(fClean, fPreviousClean);
    fPreviousClean = fClean;
    const float rate = fSampleRate;

    const float hiRow = bounded(fFilterHi.getValue(), 0.0f, 1.0f, 1.0f);
    if (differs(hiRow, fAppliedHi) || focusChanged || cleanChanged) {
        fAppliedHi = hiRow;
        // Moves the upper end toward 1 as the settings get cleaner, and the lower end below toward
        // 0: with fClean 0.5 a row of 0.4 becomes 0.7 here, and a low row of 0.2 becomes 0.1.
        fNormalHi = bandOnly ? hiRow + (1.0f - hiRow) * fClean : hiRow;
        fHiCut.setCutoff(fFilterHi.getMetaData().toValue(fNormalHi) / rate);
    }
    const float loRow = bounded(fFilterLo.getValue(), 0.0f, 1.0f, 0.0f);
    if (differs(loRow, fAppliedLo) || focusChanged || cleanChanged) {
        fAppliedLo = loRow;
        fNormalLo = bandOnly ? loRow - loRow * fClean : loRow;
        fLoCut.setCutoff(fFilterLo.getMetaData().toValue(fNormalLo) / rate);
    }
}

void cBitColorBlock::runChannel(sChannel& ch, float* samples, bool bandOnly)
{
    const float bLo = fLoCut.b, cLo = fLoCut.c;
    const float aHi = fHiCut.a, cHi = fHiCut.c;
    const float fb = fRingFeedback, fbGain = fFeedbackGain, keep = 1.0f - fb;
    const float incr = fHoldIncrement;
    const float levels = fLevels, stepSize = fStepSize, stepGain = fStepGain, rounding = fRounding;
    const float alias = fAliasFactor, slew = fSlewLimit, kOut = fOutCoefficient, focus = fFocusAmount;
    // The rounding takes the sign of the value, so both halves of a wave are treated alike. With
    // 16 levels and no bias 0.3 becomes 4.8 + 0.5, cut to 5, so 0.3125 before the gain.
    auto quantise = [&](float v) {
        return truncated(v * levels + (v >= 0.0f ? rounding : -rounding)) * stepSize * stepGain;
    };

    for (int i = 0; i < kBatchFrames; ++i) {
        const float x = samples[i];
        // The band.
        const float u = fGainRamp[i] * x;
        float s = (bLo * (u - ch.hp1In) + cLo * ch.hp1Out + kGuard) - kGuard;
        ch.hp1In = u;
        ch.hp1Out = s;
        // With focus at 0 the band alone is heard, so each edge gets a second pole and falls off
        // twice as steeply.
        if (bandOnly) {
            const float s2 = (bLo * (s - ch.hp2In) + cLo * ch.hp2Out + kGuard) - kGuard;
            ch.hp2In = s;
            ch.hp2Out = s = s2;
        }
        s = ch.lp1 = (aHi * s + cHi * ch.lp1 + kGuard) - kGuard;
        if (bandOnly)
            s = ch.lp2 = (aHi * s + cHi * ch.lp2 + kGuard) - kGuard;
        const float band = s;

        // Hold: each whole step of the accumulator writes the band into the next slot.
        ch.acc += incr;
        const int n = static_cast<int>(ch.acc);
        if (n > 0) {
            // The 1 travels with the band through the same feedback: for silence a slot stays at
            // fb + keep = 1. At full feedback keep is 0, nothing new enters and the ring repeats
            // what it holds.
            const float w = (band * fbGain + 1.0f) * keep;
            for (int k = 1; k <= n; ++k) {
                // The mask wraps the index only while kRingSize is a power of two. pos is the
                // newest slot and moves on after the loop, which counts from its old place.
                float& slot = ch.ring[(ch.pos + k) & (kRingSize - 1)];
                slot = slot * fb + w;
            }
            ch.pos = (ch.pos + n) & (kRingSize - 1);
            ch.acc -= static_cast<float>(n);
        }

        const float qNow = quantise(ch.ring[ch.pos] - 1.0f);
        const float qBefore = quantise(ch.ring[(ch.pos + kRingSize - 1) & (kRingSize - 1)] - 1.0f);
        // acc is now the part of the hold already passed, so the output moves from the slot before
        // to the newest one as it grows.
        const float kk = std::min(std::max(alias * ch.acc, 0.0f), 1.0f);
        float step = (qNow - qBefore) * kk + qBefore;
        if (std::fabs(step) < 1e-9f)
            step = 0.0f;
        const float d = step - ch.last;
        const float ad = std::fabs(d);
        // Moves toward the new value by at most the slew limit; differences under a millionth pass
        // as they are.
        if (ad >= 1e-6f)
            step = ch.last + (d < 0.0f ? -1.0f : 1.0f) * std::min(slew, ad);
        ch.last = step;
        ch.out = (ch.out + (step - ch.out) * kOut + kGuard) - kGuard;

        // At full mix and focus 1 the input outside the band is kept and only the band is
        // replaced; at focus 0 the processed band is all that remains. A mix of 0 returns x.
        samples[i] = x + ((x - band) * focus + ch.out - x) * fMixRamp[i];
    }
}

std::shared_ptr<iBlock> createBitColorBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createBitColorBlock");
    return makeBlock<cBitColorBlock>(data);
}

// ---- cSampleDegraderBlock -------------------------------------------------------------------

namespace {

tLfoWaveform degraderWaveform(int index, bool invert)
{
    // Second column for the inverted shape; the random one has no inverse. The index is not
    // checked here, so the caller must keep it within 0..7.
    static const tLfoWaveform kWaves[8][2] = {
        {waveTriangle, waveTriangleInv}, {waveCosine, waveNegCosine}, {waveSquare, waveSquareInv},
        {waveSawDown, waveSawUp},        {waveStep3, waveStep3Inv},   {waveStep4, waveStep4Inv},
        {waveStep6, waveStep6Inv},       {waveRandom, waveRandom}};
    return kWaves[index][invert ? 1 : 0];
}

// The whole number a text starts with (0 when it starts with no digit).
int32_t leadingNumber(const std::string& text)
{
    int64_t n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            break;
        // The cap stops a long run of digits from overflowing; "12ab" gives 12.
        n = std::min<int64_t>(n * 10 + (ch - '0'), 1000000);
    }
    return static_cast<int32_t>(n);
}

}  // namespace

cSampleDegraderBlock::cSampleDegraderBlock(const cConstructData& data) : abcFilter(data), fTempo(data.fStore)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 1.0f);
    bindFloatWrap(fBitDepthEnable, d, "BitDepthEnable", 1.0f);
    bindFloatWrap(fSampleRateEnable, d, "SampleRateEnable", 1.0f);
    bindFloatWrap(fBitDepth, d, "BitDepth", 0.5f);
    bindFloatWrap(fSampleRateRow, d, "SampleRate", 0.5f);
    bindFloatWrap(fLfoRate, d, "LfoRate", 0.4f);
    bindFloatWrap(fLfoShape, d, "LfoShape", 0.0f);
    bindFloatWrap(fLfoShapeInvert, d, "LfoShapeInvert", 0.0f);
    bindFloatWrap(fLfoTempoSync, d, "LfoTempoSync", 0.0f);
    bindFloatWrap(fLfoDepth, d, "LfoDepth", 0.0f);
    bindFloatWrap(fAttackDepth, d, "AttackDepth", 0.5f);
    bindFloatWrap(fDecayDepth, d, "DecayDepth", 0.5f);

    // The conf: comma-separated values; "ch" and the next value give the detector's channels.
    std::vector<std::string> values(1);
    for (char ch : d.fConf) {
        if (ch == ',')
            values.emplace_back();
        else
            values.back() += ch;
    }
    // "ch,2" sets two channels, and "ch,in" leaves the number to the NumInChannels row, read in
    // prepare. A "ch" with no value after it is ignored, and a later pair replaces an earlier one.
    for (size_t i = 0; i + 1 < values.size(); ++i) {
        if (values[i] != "ch")
            continue;
        fChannelsFromRow = values[i + 1] == "in";
        if (!fChannelsFromRow)
            fDetectorChannels = leadingNumber(values[i + 1]);
        ++i;
    }
    prepare(44100.0f);
}

void cSampleDegraderBlock::prepare(float rate)
{
    const float sampleRate = usableSampleRate(rate);
    abcFilter::prepare(sampleRate);
    fHeld[0] = fHeld[1] = 0.0f;
    fCounter = 0.0f;
    // Forces both bases to be worked out again, since the hold ratio depends on the sample rate.
    fLastBits = fLastRatio = -1.0f;
    if (fChannelsFromRow) {
        if (fNumInChannelsRow < 0)
            fNumInChannelsRow = fConstructData.fStore->find("NumInChannels");
        if (fNumInChannelsRow >= 0)
            fDetectorChannels = static_cast<int32_t>(
                bounded(fConstructData.fStore->getFloat(fNumInChannelsRow), 0.0f, 1.0e6f, 2.0f));
    }
    // The LFO moves once per 64-frame batch, so its unit of time is a batch. Its smoothing pole is
    // scaled likewise: 5644.8 is 88.2 Hz times 64.
    fLfo.inverseRate = 64.0f / sampleRate;
    fLfo.setFrequency(fLfo.frequency);
    fLfoSmooth = 0.0f;
    fLfoPole.setCutoff(5644.8f / sampleRate);
    fTempo.setSampleRate(sampleRate);
    // Three followers with time constants of one second, about 33 ms and 0.8 ms.
    fSlowA = std::exp(-1.0f / sampleRate);
    fMediumA = std::exp(-30.0f / sampleRate);
    fFastA = std::exp(-1250.0f / sampleRate);
    fDetector.setFrequency(3840.0f / sampleRate);
}

void cSampleDegraderBlock::clearDetector()
{
    fHeld[0] = fHeld[1] = 0.0f;
    fDetectorState[0] = fDetectorState[1] = cStateVariableFilter::sState{};
    fSlow = fMedium = fFast = 0.0f;
}

void cSampleDegraderBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    // Switching off only marks the detector; the next batch with sound clears it in processEffect.
    fFade.process(
        buffer, channels, fEnable.getValue() >= 0.5f, fActive, [this] { fResetPending = true; },
        [&] { return processEffect(buffer, channels); });
}

float cSampleDegraderBlock::detect(const cAudioBatchBuffer& buffer, int32_t channels, float attack, float decay)
{
    // Without two channels on both sides the detector listens to the first one alone.
    const bool both = fDetectorChannels == 2 && channels == 2;
    const float f = fDetector.f, q = fDetector.q;
    auto high = [f, q](cStateVariableFilter::sState& st, float in) {
        st.low = st.low + f * st.band;
        st.notch = in - q * st.band;
        st.high = st.notch - st.low;
        st.band = (f * st.high + st.band + kGuard) - kGuard;
        return st.high;
    };
    float mostAttack = 0.0f, mostDecay = 0.0f;
    for (int i = 0; i < kBatchFrames; ++i) {
        float hi = high(fDetectorState[0], std::fabs(buffer.fChannels[0][i]));
        if (both)
            hi = std::max(hi, high(fDetectorState[1], std::fabs(buffer.fChannels[1][i])));
        const float e = hi + 0.00001f;
        fSlow = ((1.0f - fSlowA) * e + fSlowA * fSlow + kGuard) - kGuard;
        fMedium = ((1.0f - fMediumA) * e + fMediumA * fMedium + kGuard) - kGuard;
        fFast = ((1.0f - fFastA) * e + fFastA * fFast + kGuard) - kGuard;
        // A division by 0 gives no ratio (not a number compares false).
        const float ra = fFast / fMedium, rd = fSlow / fFast;
        if (ra > mostAttack)
            mostAttack = ra;
        if (rd > mostDecay)
            mostDecay = rd;
    }
    // No positive ratio leaves that side out; the factor stays within 2^16 either way.
    auto logOf = [](float ratio) {
        return ratio > 0.0f ? std::min(std::max(std::log(ratio), -kLargestLogFactor), kLargestLogFactor) : 0.0f;
    };
    // Working in logarithms makes each depth an exponent: an attack ratio of 2 gives a factor of 2
    // at depth 1 and of 0.5 at depth -1.
    const float l = logOf(mostDecay) * decay + logOf(mostAttack) * attack;
    return std::exp(std::min(std::max(l, -kLargestLogFactor), kLargestLogFactor));
}

bool cSampleDegraderBlock::processEffect(cAudioBatchBuffer& buffer, int32_t channels)
{
    if (buffer.isSilent()) {
        fResetPending = true;
        return false;
    }
    takeLevel(buffer);
    clearNonFiniteInput(buffer, channels);
    if (fResetPending) {
        clearDetector();
        fResetPending = false;
    }
    ++fProcessedBatches;

    const bool bitOn = fBitDepthEnable.getValue() > 0.0f;
    const float bits = bounded(fBitDepth.getValue(), 0.0f, 1.0f, 0.5f);
    if (differs(bits, fLastBits)) {
        fLastBits = bits;
        // From 8 levels at row 0 through 128 at 0.5 to 2048 at 1.
        fLevelsBase = std::exp2(8.0f * bits + 3.0f);
    }
    const bool holdOn = fSampleRateEnable.getValue() > 0.0f;
    const float ratioRow = bounded(fSampleRateRow.getValue(), 0.0f, 1.0f, 0.5f);
    if (differs(ratioRow, fLastRatio)) {
        fLastRatio = ratioRow;
        // Frames per held sample, for hold rates from 750 Hz at row 0 to 48000 Hz at 1. A row of
        // 0.5 means 6000 Hz, which is 7.35 frames at 44100.
        fRatioBase = fSampleRate / (750.0f * std::pow(64.0f, ratioRow));
    }
    fHolding = false;
    if (!bitOn && !holdOn)
        return true;
    float levels = fLevelsBase;
    float ratio = fRatioBase;

    const float shape = fLfoShape.getValue();
    const float invert = fLfoShapeInvert.getValue();
    if (differs(shape, fLastShape) || differs(invert, fLastInvert)) {
        fLastShape = shape;
        fLastInvert = invert;
        // Indexes 8 and up (and below 0) keep the waveform in use.
        if (shape > -1.0f && shape < 8.0f) {
            fShapeIndex = static_cast<int>(shape);
            fLfo.waveform = degraderWaveform(fShapeIndex, invert >= 0.5f);
        }
    }

    float hz;
    if (fLfoTempoSync.getValue() >= 0.5f) {
        // With sync on the row is the length of a cycle in bars, so it must stay above 0: a
        // position of 3.3 bars at 0.5 bars per cycle is 6.6 cycles, phase 0.6. Without sync the
        // same row spans 0.01 to 12 Hz.
        const double bars = bounded(fLfoRate.getValue(), 0.01f, 1.0e6f, 0.4f);
        const double cycles = fTempo.advance(kBatchFrames) / bars;
        if (std::isfinite(cycles))
            fLfo.setPhase(static_cast<float>(cycles - std::floor(cycles)));
        hz = static_cast<float>(fTempo.barsPerSecond / bars);
    } else {
        hz = bounded(fLfoRate.getValue(), 0.0f, 1.0f, 0.4f) * 11.99f + 0.01f;
    }
    if (!std::isfinite(hz))
        hz = 0.0f;
    if (differs(hz, fLastRate)) {
        fLastRate = hz;
        fLfo.setFrequency(hz);
    }

    const float depth = bounded(fLfoDepth.getValue(), -1.0f, 1.0f, 0.0f);
    if (depth != 0.0f) {
        float l = depth * fLfo.next();
        // Steps and edges are rounded off.
        if (fShapeIndex > 1)
            l = batchStep(fLfoPole, fLfoSmooth, l);
        // Up to four octaves either way: l = 0.5 multiplies by 4, l = -0.5 by 0.25. The floor of 4
        // levels keeps the division in crush well away from 0.
        const float k = std::exp2(4.0f * l);
        if (bitOn)
            levels = std::max(levels * k, 4.0f);
        if (holdOn)
            ratio *= k;
    }

    const float attack = (bounded(fAttackDepth.getValue(), 0.0f, 1.0f, 0.5f) - 0.5f) * 2.0f;
    const float decay = (bounded(fDecayDepth.getValue(), 0.0f, 1.0f, 0.5f) - 0.5f) * 2.0f;
    // Rows at their middle of 0.5 give 0 and skip the detector, whose followers then stand still.
    if (attack != 0.0f || decay != 0.0f) {
        const float m = detect(buffer, channels, attack, decay);
        if (bitOn)
            levels = std::max(levels * m, 4.0f);
        if (holdOn)
            ratio *= m;
    }
    // At most one second of hold, and no more levels than a float can show.
    levels = std::min(levels, kMostLevels);
    ratio = std::min(ratio, fSampleRate);
    fUsedLevels = levels;
    fUsedRatio = ratio;

    auto crush = [bitOn, levels](float x) { return bitOn ? truncated(x * levels) / levels : x; };
    if (holdOn && ratio > 1.0f) {
        fHolding = true;
        for (int i = 0; i < kBatchFrames; ++i) {
            // The counter keeps its fraction, here and across batches, so uneven ratios hold on
            // average: 7.35 holds for 8 frames, then 7, then 8. Both channels share it and change
            // together.
            if (fCounter <= 0.0f) {
                for (int32_t c = 0; c < channels; ++c)
                    fHeld[c] = crush(buffer.fChannels[c][i]);
                fCounter += ratio;
            }
            for (int32_t c = 0; c < channels; ++c)
                buffer.fChannels[c][i] = fHeld[c];
            fCounter -= 1.0f;
        }
    } else if (bitOn) {
        for (int32_t c = 0; c < channels; ++c)
            for (int i = 0; i < kBatchFrames; ++i)
                buffer.fChannels[c][i] = crush(buffer.fChannels[c][i]);
    }
    return true;
}

std::shared_ptr<iBlock> createSampleDegraderBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createSampleDegraderBlock");
    return makeBlock<cSampleDegraderBlock>(data);
}

}  // namespace Block
