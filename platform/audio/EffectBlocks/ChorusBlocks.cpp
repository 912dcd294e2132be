/*
 * Turns each audio batch into a chorus or a flutter, in place, from control rows read again per
 * batch. The chorus writes the filtered input to a ring per channel and sums several delayed reads
 * whose delays sine oscillators sweep. The flutter has no delay: it multiplies the samples by a
 * gain built from a sine swing, wear and drop-outs. Both turn rows into targets once per batch and
 * move towards them frame by frame, carrying the end values over to the next batch. prepare must
 * have run before a batch, so the constructors call it, and on/off changes are faded rather than
 * cut.
 */
#include "ChorusBlocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "BlockParams.h"
#include "FiniteSample.h"
#include "LogUtils.h"

namespace Block {

namespace {

// Added and then subtracted in the recursive filters: a value far below the float resolution at
// 0.0001 is rounded away to 0, so decaying states do not linger as denormals. Reordering the sum
// would undo this.
constexpr float kDenormalGuard = 0.0001f;
constexpr float kPi = 3.1415927f;

// A NaN passes through both comparisons unchanged, so row values go through bounded before they
// get here.
float clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// Smooth step over |v|: 0 near 0 (below -0.1 after the shift), 1 from 1.1 on.
float smoothStep(float v)
{
    // The sign is dropped, so -0.5 and 0.5 act alike. For 0.5 the shifted value is 0.6 * 0.8333 =
    // 0.5 and the result 0.5; for 0 it is 0.0833 and the result about 0.02.
    float a = std::fabs(v);
    if (a > 1.1f)
        return 1.0f;
    a = (a + 0.1f) * 0.8333333f;
    return a * a * (3.0f - 2.0f * a);
}

// The limiter states run at 16384 times the value, which is why callers divide the state by 16384
// and pass maxStep already multiplied, while the targets go in unscaled.
void setUpSlew(cSlewLimiter& s, float maxStep, float k)
{
    s.threshold = 0.016384f;
    s.maxStep = maxStep;
    s.factor = 1.0f - std::exp(-kPi * k * maxStep);
    s.first = true;
}


}  // namespace

// ---- cChorusBlock -------------------------------------------------------------------------

cChorusBlock::cChorusBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 0.0f);
    bindFloatWrap(fVoicesRow, d, "Voices", 5.0f);
    bindFloatWrap(fRate, d, "Rate", 0.5f);
    bindFloatWrap(fDepth, d, "Depth", 0.5f);
    bindFloatWrap(fMix, d, "Mix", 0.5f);
    bindFloatWrap(fXMod2Mix, d, "XMod2Mix", 0.0f);
    bindFloatWrap(fFilterLo, d, "FilterLo", 0.0f);
    bindFloatWrap(fFilterHi, d, "FilterHi", 1.0f);
    bindFloatWrap(fAlternate, d, "Alternate", 0.0f);
    bindFloatWrap(fStereoWidth, d, "StereoWidth", 0.5f);
    // XMod is a global row, found or created by name, so it is bound by its row handle instead of
    // through bindFloatWrap.
    fXMod.bind(d.fStore, findOrCreateGlobalRow(*d.fStore, "XMod", 0.0f), d.fParameterHandle);
    for (cLfo& l : fLfo)
        l.waveform = waveSine;
    // Allocates the rings and sets the rate-dependent values, so the block can run before a host
    // rate is known. Called from the constructor, it resolves to this class's own version.
    prepare(44100.0f);
}

void cChorusBlock::prepare(float sampleRate)
{
    sampleRate = usableSampleRate(sampleRate);
    abcFilter::prepare(sampleRate);
    // No bounded depth or rate can be -1, so the next applyRows is sure to recompute the values
    // that depend on the sample rate.
    fAppliedDepth = -1.0f;
    fAppliedRate = -1.0f;
    fInverseRate = 1.0f / sampleRate;
    // 10 ms in samples, the sweep at full depth, on top of a fixed 13 ms. At 44100 Hz that is 441
    // and 573.3, giving a ring length of 1018 + 4 = 1022.
    fUnit = sampleRate * 0.01f;
    fBaseDelay = sampleRate * 0.013f;
    // Room for the deepest sweep (the sine peaks a little above 1) and the interpolation taps.
    const int length = static_cast<int>(fUnit * 1.01f + fBaseDelay) + 4;
    for (sChannel& ch : fCh) {
        ch.ring.init(length);
        ch.hiState = ch.loPrevious = ch.loOut = 0.0f;
    }
    for (cLfo& l : fLfo) {
        l.waveform = waveSine;
        l.inverseRate = fInverseRate;
        l.setFrequency(l.frequency);
    }
    // The gains are smoothed on every second frame only, so the 20 Hz cutoff is taken relative to
    // half the sample rate.
    fGainSmoothing.setCutoff(20.0f / (sampleRate * 0.5f));
    setUpSlew(fDepthSlew, fUnit / 64.0f * 16384.0f, 20.0f);
    fTail = -1;
    // The voices start afresh at the next enabled batch.
    fEnabled = false;
}

// Does nothing while the block is off; processInPlace therefore sets fEnabled before it calls
// this.
void cChorusBlock::reset()
{
    if (fEnabled)
        fDepthSlew.first = true;
}

void cChorusBlock::setUpVoices()
{
    const float v = bounded(fVoicesRow.getValue(), 0.0f, 100.0f, 5.0f);
    // The bounded row value is kept unrounded, because applyRows compares the row with it to
    // notice a change.
    fAppliedVoices = v;
    // Adding 0.5 before the cut to an integer rounds: 2.6 gives 3 voices. The lower limit keeps at
    // least one voice for a row at 0, so the phase division below cannot divide by 0.
    fVoices = static_cast<int32_t>(clamp(v + 0.5f, 1.0f, static_cast<float>(kMaxVoices)));
    for (sChannel& ch : fCh) {
        if (ch.ring.data)
            std::memset(ch.ring.data, 0, sizeof(float) * static_cast<size_t>(ch.ring.capacity()));
        ch.loPrevious = ch.loOut = 0.0f;
    }
    // At a common rate the voices are spread evenly over the cycle, four of them at 0, 0.25, 0.5
    // and 0.75. In alternate mode their rates differ, so they can all start at 0.
    for (int32_t j = 0; j < kMaxVoices; ++j)
        fLfo[j].setPhase(fAlternateOn ? 0.0f : static_cast<float>(j) / static_cast<float>(fVoices));
    // Marks the derived values as stale. The mix gains need this because they contain the voice
    // count, the oscillator rates because they depend on the alternate mode.
    fAppliedRate = fAppliedDepth = fAppliedMix = fAppliedLo = fAppliedHi = -1.0f;
    // The spread gains depend on whether the count is odd.
    fAppliedWidth = -1.0f;
    // The emptied ring takes the input in over a batch, so the voices do not start with a step.
    fIntake = true;
}

// Recomputes only what a moved row affects. The voice check has to come first, since setUpVoices
// invalidates the values that the later steps then rebuild with the new count.
void cChorusBlock::applyRows(int32_t channels)
{
    const bool alternate = fAlternate.getValue() >= 0.5f;
    if (alternate != fAlternateOn) {
        fAlternateOn = alternate;
        setUpVoices();
    } else if (differs(bounded(fVoicesRow.getValue(), 0.0f, 100.0f, 5.0f), fAppliedVoices)) {
        setUpVoices();
    }

    const float x = bounded(fXMod.getValue(), -1.0e6f, 1.0e6f, 0.0f);
    const float g = bounded(modulateByXMod(bounded(fMix.getValue(), 0.0f, 1.0f, 0.5f), x,
                                           bounded(fXMod2Mix.getValue(), 0.0f, 1.0f, 0.0f)),
                            0.0f, 1.0f, 0.5f);
    if (differs(g, fAppliedMix)) {
        fAppliedMix = g;
        const float c = std::cos(g * kPi / 2.0f);
        const float s = std::sin(g * kPi / 2.0f);
        // k equals 1 / sqrt(c + voices * s), which holds the level down as voices add up. With a
        // mix of 0.5 and 5 voices, c = s = 0.707, k = 0.485 and both gains are 0.343; a mix of 0
        // gives dry 1 and wet 0.
        const float k = std::pow(10.0f, -0.5f * std::log10(c + static_cast<float>(fVoices) * s));
        fTargetDry = c * k;
        fTargetWet = s * k;
    }

    const float h = bounded(fStereoWidth.getValue(), 0.0f, 1.0f, 0.5f);
    if (differs(h, fAppliedWidth)) {
        fAppliedWidth = h;
        // Without width, or with one channel, processVoices takes the plain path and the spread
        // gains are not read.
        fSpreadOn = h != 0.0f && channels == 2;
        if (fSpreadOn) {
            const float dd = 1.0f - h;
            const float t = 1.0f + 0.35f * h;
            const bool odd = (fVoices & 1) != 0;
            // Even voices lean right and odd ones left. An odd count has one more even voice, so
            // the left is raised and the right lowered to offset it. At width 1, dd is 0 and each
            // voice sounds on one side only.
            const float u = odd ? 1.08f : 1.0f;
            const float v = odd ? 0.84f : 1.0f;
            for (int32_t j = 0; j < kMaxVoices; ++j) {
                const bool even = (j & 1) == 0;
                fLeftGain[j] = (even ? dd : t) * u;
                fRightGain[j] = (even ? t : dd) * v;
            }
        }
    }

    // Depths beyond 0..1 would reach past the ring (the formula's pole lies at 1.125).
    const float depth = bounded(fDepth.getValue(), 0.0f, 1.0f, 0.5f);
    if (differs(depth, fAppliedDepth)) {
        fAppliedDepth = depth;
        // The taper is gentle at first: depth 0.5 gives 0.05 / 0.5 = 0.1 of fUnit, or 1 ms, and
        // depth 1 gives the whole 10 ms.
        fDepthSamples = 0.1f * depth / (1.0f - 0.8f * depth - 0.1f) * fUnit;
    }
    // Runs on every processed batch, not just on a change, because the state may need several
    // batches to reach the target.
    fDepthSlew.process(&fDepthState, fDepthSamples);
    fDepthNow = fDepthState / 16384.0f;

    const float rate = bounded(fRate.getValue(), 0.0f, 1.0f, 0.5f);
    if (differs(rate, fAppliedRate)) {
        fAppliedRate = rate;
        // Rate 0.5 gives 0.0195 / 0.5 * 32 = 1.25 Hz and rate 1 gives 32 Hz. The floor of 0.1 Hz
        // keeps the voices moving at rate 0.
        const float hz = std::max(rate * 0.0390625f / (1.0f - 0.921875f * rate - 0.0390625f) * 32.0f, 0.1f);
        for (int32_t j = 0; j < kMaxVoices; ++j) {
            fLfo[j].inverseRate = fInverseRate;
            // In alternate mode each voice runs an octave below the one before it: 1.25, 0.625,
            // 0.3125 Hz and so on.
            fLfo[j].setFrequency(fAlternateOn ? std::ldexp(hz, -j) : hz);
        }
    }

    const float lo = bounded(fFilterLo.getValue(), 0.0f, 1.0f, 0.0f);
    if (differs(lo, fAppliedLo)) {
        fAppliedLo = lo;
        // The ends of the rows switch the filters off: 0 for the low cut here, 1 for the high cut
        // below. In between the cutoff is exponential from 20 Hz to 20 kHz, about 632 Hz at 0.5.
        fLoCutOn = lo > 0.0f;
        if (fLoCutOn)
            fLoCut.setCutoff(20.0f * std::pow(1000.0f, lo) * fInverseRate);
    }
    const float hi = bounded(fFilterHi.getValue(), 0.0f, 1.0f, 1.0f);
    if (differs(hi, fAppliedHi)) {
        fAppliedHi = hi;
        fHiCutOn = hi < 1.0f;
        if (fHiCutOn)
            fHiCut.setCutoff(20.0f * std::pow(1000.0f, hi) * fInverseRate);
    }
}

// The high cut runs first and feeds the low cut, so loPrevious holds the already high-cut sample.
// Call it once per channel and frame, since it advances the filter states.
inline float cChorusBlock::filterInput(sChannel& ch, float x) const
{
    if (fHiCutOn) {
        ch.hiState = (fHiCut.a * x + fHiCut.c * ch.hiState + kDenormalGuard) - kDenormalGuard;
        x = ch.hiState;
    }
    if (fLoCutOn) {
        ch.loOut = (fLoCut.b * (x - ch.loPrevious) + fLoCut.c * ch.loOut + kDenormalGuard) - kDenormalGuard;
        ch.loPrevious = x;
        x = ch.loOut;
    }
    return x;
}

// Returns false when a silent batch finds nothing left to ring out; the rings, oscillators and
// gains then stay as they are. Otherwise the batch is rendered, with silent input while the tail
// lasts.
bool cChorusBlock::processVoices(cAudioBatchBuffer& buffer, int32_t channels)
{
    if (!buffer.isSilent()) {
        fTail = -1;
    } else {
        // The longest read: the sine peaks a little above 1 and the interpolation looks ahead.
        const auto tailLength = [&] {
            return fAppliedDepth < 0.0f ? 0 : static_cast<int32_t>(fDepthSamples * 1.01f + fBaseDelay) + 4;
        };
        if (!ringOutSilentBatch(buffer, fTail, tailLength))
            return false;
    }
    // The level is multiplied into the samples before the ring, so batches of different levels
    // join up there; it is set to 1 at the end because the output already contains it. A
    // non-finite level counts as 0.
    const float inputGain = std::isfinite(buffer.fLevel) ? buffer.fLevel : 0.0f;
    ++fProcessedBatches;
    applyRows(channels);
    if (fFreshDepth) {
        // Switched on: the sweep starts at the depth it was set to.
        fFreshDepth = false;
        fPreviousDepth = fDepthNow;
    }

    const int32_t n = fVoices;
    const float c = fGainSmoothing.c;
    const float base = fBaseDelay;
    float depth = fDepthNow;
    float dry = fDry;
    float wet = fWet;
    float delays[kMaxVoices];
    const bool intake = fIntake;
    fIntake = false;
    for (int k = 0; k < kBatchFrames; ++k) {
        // Counts down to 0 at the last frame, so the depth ramp closes in on fDepthNow. The fixed
        // 64 in the ramp relies on a batch of 64 frames.
        const int r = kBatchFrames - 1 - k;
        const float take = intake ? static_cast<float>(k + 1) / kBatchFrames : 1.0f;
        if ((r & 1) != 0) {
            depth = fDepthNow + (fPreviousDepth - fDepthNow) / 64.0f * static_cast<float>(r);
            wet = ((1.0f - c) * fTargetWet + c * wet + kDenormalGuard) - kDenormalGuard;
            dry = ((1.0f - c) * fTargetDry + c * dry + kDenormalGuard) - kDenormalGuard;
        }
        // Each oscillator advances once per frame and the delays are shared, so both channels
        // sweep together.
        for (int32_t j = 0; j < n; ++j)
            delays[j] = fLfo[j].next() * depth + base;
        if (fSpreadOn) {
            float* left = buffer.fChannels[0];
            float* right = buffer.fChannels[1];
            // Cleaned before the filters and the ring, where a NaN would be fed back or read
            // again. The dry path uses this value without the intake factor, so the direct sound
            // is not dipped.
            const float xl = finiteSample(left[k] * inputGain);
            const float xr = finiteSample(right[k] * inputGain);
            // The write comes before the reads, so the delays count from the current frame.
            fCh[0].ring.write(filterInput(fCh[0], xl * take));
            fCh[1].ring.write(filterInput(fCh[1], xr * take));
            float sl = 0.0f, sr = 0.0f;
            for (int32_t j = 0; j < n; ++j) {
                sl += fCh[0].ring.readCubic(delays[j]) * fLeftGain[j];
                sr += fCh[1].ring.readCubic(delays[j]) * fRightGain[j];
            }
            left[k] = wet * sl + dry * xl;
            right[k] = wet * sr + dry * xr;
        } else {
            for (int32_t ci = 0; ci < channels; ++ci) {
                sChannel& ch = fCh[ci];
                float* s = buffer.fChannels[ci];
                const float x = finiteSample(s[k] * inputGain);
                ch.ring.write(filterInput(ch, x * take));
                float sum = 0.0f;
                for (int32_t j = 0; j < n; ++j)
                    sum += ch.ring.readCubic(delays[j]);
                s[k] = dry * x + wet * sum;
            }
        }
    }
    fDry = dry;
    fWet = wet;
    fPreviousDepth = fDepthNow;
    buffer.fLevel = 1.0f;
    return true;
}

void cChorusBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    // Limits the work to the channels that the block, the buffer and the two channel states all
    // have.
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    const bool on = fEnable.getValue() >= 0.5f;
    if (!on) {
        if (fEnabled) {
            // The last batch fades from the chorus back to the input.
            fEnabled = false;
            // The input has to be kept before processVoices overwrites it, as the fade needs both
            // signals.
            fFade.keep(buffer, channels);
            const bool wetSilent = !processVoices(buffer, channels);
            fFade.apply(buffer, channels, false, wetSilent);
        }
        return;
    }
    if (!fEnabled) {
        // Must precede reset, which checks it. setUpVoices then empties the rings, so no sound
        // from before the block was switched off returns.
        fEnabled = true;
        reset();
        setUpVoices();
        // The voices fade in from the input through the gain smoothing.
        fDry = 1.0f;
        fWet = 0.0f;
        fTail = -1;
        fFreshDepth = true;
    }
    processVoices(buffer, channels);
}

// ---- cFlutterBlock ------------------------------------------------------------------------

cFlutterBlock::cFlutterBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 1.0f);
    bindFloatWrap(fDepth, d, "Depth", 0.5f);
    bindFloatWrap(fDepthSteer, d, "DepthSteerSig", 0.5f);
    // The row is normalised: 0.5 is the middle of the taper, 8 Hz.
    bindFloatParam(fRate, d, "Rate", Model::makeMetaString(0.5f, 11, 4.0f, 20.0f, 8.0f));
    bindFloatWrap(fStereoPhase, d, "StereoPhase", 0.0f);
    bindFloatWrap(fWearGain, d, "WearGain", 1.0f);
    bindFloatWrap(fWearPan, d, "WearPan", 1.0f);
    bindFloatWrap(fWearPanEnable, d, "WearPanEnable", 0.0f);
    bindFloatWrap(fWearDepth, d, "WearDepth", 1.0f);
    bindFloatWrap(fDropSteer, d, "DropOutSteerSig", 1.0f);
    bindFloatWrap(fDropMax, d, "DropOutsMax", 1.0f);
    bindFloatWrap(fDropMin, d, "DropOutsMin", 0.0f);
    bindFloatWrap(fDropAmount, d, "DropOutsAmount", 0.0f);
    fResetRow = findOrCreateGlobalRow(*d.fStore, "FX_ResetCounter", 0.0f);
    listenToRow(d, d.fListenerHandle, fResetRow, this);

    // The histories of the gain are set up only for a configured size of at least one point;
    // fHasHistory guards their later use.
    const int32_t points = sizeFromConf(d.fConf);
    for (cAudioBatchBuffer& g : fGain) {
        // Each gain buffer carries one channel, with the second channel's gain in its own buffer.
        g.setChannelCount(1);
        std::fill(g.fChannels[0], g.fChannels[0] + kBatchFrames, 1.0f);
    }
    if (points >= 1) {
        fHasHistory = true;
        fHistory[0].init(d, points, 11.609978f, "1", cAudioVizHistory::kSmallestMagnitude);
        fHistory[1].init(d, points, 11.609978f, "2", cAudioVizHistory::kSmallestMagnitude);
    }
    prepare(44100.0f);
}

void cFlutterBlock::prepare(float sampleRate)
{
    sampleRate = usableSampleRate(sampleRate);
    abcFilter::prepare(sampleRate);
    fAppliedRate = -1.0f;
    fAppliedPhase = -1.0f;
    fRate.invalidate();
    for (cLfo& l : fLfo) {
        l.waveform = waveSine;
        l.inverseRate = 1.0f / sampleRate;
        l.setFrequency(l.frequency);
        // A quarter cycle is the top of the sine, where the swing in applyGains takes nothing
        // away.
        l.setPhase(0.25f);
    }
    if (fHasHistory)
        for (cAudioVizHistory& h : fHistory)
            h.prepare(sampleRate);
    const float maxStep = sampleRate * 0.00005f / 64.0f * 16384.0f;
    setUpSlew(fDepthSlew, maxStep, 999.99994f);
    setUpSlew(fMinSlew, maxStep, 999.99994f);
    setUpSlew(fMaxSlew, maxStep, 999.99994f);
    // The next batch then starts from its own values instead of ramping from those of the old
    // setup.
    fHavePrevious = false;
}

void cFlutterBlock::reset()
{
    if (fActive)
        fDepthSlew.first = fMinSlew.first = fMaxSlew.first = true;
}

void cFlutterBlock::objectChanged(int32_t row, int32_t)
{
    // Arrives off the audio thread: the phases are set at the next batch.
    if (row == fResetRow)
        fResetPending.store(true, std::memory_order_release);
}

void cFlutterBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    if (fResetPending.exchange(false, std::memory_order_acq_rel))
        for (cLfo& l : fLfo)
            l.setPhase(0.25f);
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    const float depthRow = bounded(fDepth.getValue(), 0.0f, 1.0f, 0.5f);
    const float wearDepth = bounded(fWearDepth.getValue(), 0.0f, 1.0f, 1.0f);
    // The block counts as off when both depths are 0, even if enabled; the drop-out amount alone
    // does not keep it on.
    const bool on = fEnable.getValue() >= 0.5f && !(depthRow == 0.0f && wearDepth == 0.0f);
    if (!on) {
        fActive = false;
        // fActive follows the switch, while fWasOn records that a batch with sound was processed.
        // A block that met only silence has nothing to fade out.
        if (fWasOn) {
            // The last batch fades from the flutter back to the input.
            fWasOn = false;
            if (!buffer.isSilent()) {
                fFade.keep(buffer, channels);
                applyGains(buffer, channels);
                fFade.apply(buffer, channels, false, false);
            }
        }
        return;
    }
    if (!fActive) {
        fActive = true;
        reset();
    }
    // Leaves before fWasOn is set, so the fade-in waits for the first batch with sound. The
    // oscillators stand still meanwhile.
    if (buffer.isSilent())
        return;
    const bool switching = !fWasOn;
    fWasOn = true;
    if (switching)
        fFade.keep(buffer, channels);
    applyGains(buffer, channels);
    if (switching)
        fFade.apply(buffer, channels, true, false);
}

// Works out the gain parameters for the end of the batch, then ramps each from fPrevious. The
// gains multiply the samples directly, so the buffer level can stay untouched.
void cFlutterBlock::applyGains(cAudioBatchBuffer& buffer, int32_t channels)
{
    ++fProcessedBatches;
    const float targetDepth = bounded(fDepth.getValue(), 0.0f, 1.0f, 0.5f);
    const float wearDepth = bounded(fWearDepth.getValue(), 0.0f, 1.0f, 1.0f);
    const float steerSig = bounded(fDepthSteer.getValue(), -1.0e6f, 1.0e6f, 0.5f);

    sValues now;
    // The steering signal reduces the depth: at 0.5 smoothStep gives 0.5 and half the depth
    // remains, above 1.1 none does.
    fDepthSlew.process(&fDepthState, targetDepth * (1.0f - smoothStep(steerSig)));
    now.depth = fDepthState / 16384.0f;
    // Makes up for the level the swing removes: at full depth the factor is 1.41, about 3 dB.
    const float makeup = 1.0f + now.depth * 0.41253754f;

    const float wearGain = smoothStep(bounded(fWearGain.getValue(), -1.0e6f, 1.0e6f, 1.0f));
    const float pan = bounded(fWearPan.getValue(), -1.0f, 1.0f, 1.0f);
    const bool perChannel = channels == 2 && fWearPanEnable.getValue() == 1.0f;
    if (!perChannel) {
        // The floor of 0.031, about -30 dB, keeps full wear from muting the signal.
        now.wearLeft = now.wearRight = clamp(1.0f - wearGain * wearDepth, 0.031f, 1.0f);
    } else {
        const float h = wearGain * wearDepth;
        // Pan 0 wears both sides by h. Pan 1 leaves the left at 1 and takes h off the right, and
        // pan -1 does the reverse.
        now.wearLeft = clamp(1.0f - (1.0f - clamp(pan, 0.0f, 1.0f)) * h, 0.031f, 1.0f);
        now.wearRight = clamp(1.0f - h * (clamp(pan, -1.0f, 0.0f) + 1.0f), 0.031f, 1.0f);
    }

    float hz = fRate.get();
    // Written as a negated range test so that a NaN also falls back to 8 Hz.
    if (!(hz >= 0.0f && hz <= 1000.0f))
        hz = 8.0f;
    if (differs(hz, fAppliedRate)) {
        fAppliedRate = hz;
        for (cLfo& l : fLfo)
            l.setFrequency(hz);
    }
    const float phase = bounded(fStereoPhase.getValue(), -1.0e6f, 1.0e6f, 0.0f);
    if (differs(phase, fAppliedPhase)) {
        fAppliedPhase = phase;
        fLfo[0].setPhase(0.0f);
        // A phase row of 1 puts the second oscillator half a cycle away, so one side dips while
        // the other rises. Both are set together, as only their distance matters.
        fLfo[1].setPhase(phase * 0.5f);
    }

    now.steer = bounded(fDropSteer.getValue(), 0.0f, 1.0f, 1.0f);
    fMinSlew.process(&fMinState, bounded(fDropMin.getValue(), -1.0e6f, 1.0e6f, 0.0f));
    fMaxSlew.process(&fMaxState, bounded(fDropMax.getValue(), -1.0e6f, 1.0e6f, 1.0f));
    now.min = fMinState / 16384.0f;
    now.max = fMaxState / 16384.0f;
    const float range = now.max - now.min;
    // An empty range has no drop-out: the gain stays 1.
    const bool emptyRange = !(std::fabs(range) > 1.0e-6f);
    // Avoids dividing by a range near 0. Keeping the last inverse gives the ramp a finite start
    // when the range opens again.
    now.inverse = emptyRange ? (fHavePrevious ? fPrevious.inverse : 1.0f) : 1.0f / range;
    now.halfPan = clamp(pan * 0.5f, -1.0f, 1.0f);
    const bool dropOuts = fDropAmount.getValue() != 0.0f;
    const bool wear = wearDepth != 0.0f;

    if (!fHavePrevious) {
        fPrevious = now;
        fHavePrevious = true;
    }
    const sValues& p = fPrevious;
    // With depths at or above 0 the sum is 0 only if both ends of the ramp are, and then the
    // oscillators are not advanced.
    const bool swing = p.depth + 63.0f * now.depth > 0.0f;
    constexpr float kStep = 1.0f / 64.0f;
    // With r = 63 the value is 1/64 of the way from previous to next, and with r = 0 it is exactly
    // next.
    const auto ramp = [](float next, float previous, int r) {
        return next + (previous - next) * kStep * static_cast<float>(r);
    };
    float* gain0 = fGain[0].fChannels[0];
    float* gain1 = fGain[1].fChannels[0];
    const bool dropping = dropOuts && !emptyRange;
    for (int k = 0; k < kBatchFrames; ++k) {
        const int r = kBatchFrames - 1 - k;
        const float depthNow = ramp(now.depth, p.depth, r);
        const float wearGains[2] = {ramp(now.wearLeft, p.wearLeft, r),
                                    perChannel ? ramp(now.wearRight, p.wearRight, r) : 0.0f};
        float level = 1.0f, halfPan = 0.0f;
        if (dropping) {
            const float mn = ramp(now.min, p.min, r);
            const float mx = ramp(now.max, p.max, r);
            const float st = ramp(now.steer, p.steer, r);
            // The steering value is held inside the range and scaled to a gain: steer 0.5 in a
            // range of 0.2 to 0.6 gives 0.3 * 2.5 = 0.75. At or below the minimum the gain is 0.
            const float m = st < mn ? mn : (st > mx ? mx : st);
            level = (m - mn) * ramp(now.inverse, p.inverse, r);
            halfPan = ramp(now.halfPan, p.halfPan, r);
        }
        float g[2] = {1.0f, 1.0f};
        for (int32_t i = 0; i < channels; ++i) {
            if (swing)
                g[i] = ((fLfo[i].next() - 1.0f) * 0.5f * depthNow + 1.0f) * makeup;
            if (wear)
                g[i] *= clamp(wearGains[perChannel ? i : 0], 0.0f, 1.0f);
            if (dropping) {
                float l = level;
                if (perChannel) {
                    // The halved pan softens the drop-out on one side: with pan 1 and l = 0 the
                    // right keeps 1 - 0.5 * 1 = 0.5 while the left goes to 0.
                    l = i == 1 ? 1.0f - (1.0f - clamp(halfPan, 0.0f, 1.0f)) * (1.0f - l)
                               : 1.0f - (clamp(halfPan, -1.0f, 0.0f) + 1.0f) * (1.0f - l);
                    l = clamp(l, 0.0f, 1.0f);
                }
                g[i] *= l;
            }
            buffer.fChannels[i][k] *= g[i];
        }
        if (perChannel) {
            gain0[k] = g[0];
            gain1[k] = g[1];
        } else {
            // One curve stands for both channels here, so the deeper dip of the two is recorded.
            gain0[k] = channels == 2 ? std::min(g[0], g[1]) : g[0];
        }
    }
    // Has to wait until the loop is done, because p refers to fPrevious and the ramps read it on
    // each frame.
    fPrevious = now;
    if (fHasHistory) {
        fHistory[0].addBatch(fGain[0]);
        fHistory[1].addBatch(perChannel ? fGain[1] : fGain[0]);
    }
}

// ---- create functions ---------------------------------------------------------------------

std::shared_ptr<iBlock> createChorusBlock(const cConstructData& data)
{
    // The scope lives until the return, so it spans the whole construction, including the prepare
    // call in the constructor.
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createChorusBlock");
    return makeBlock<cChorusBlock>(data);
}

std::shared_ptr<iBlock> createFlutterBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createFlutterBlock");
    return makeBlock<cFlutterBlock>(data);
}

}  // namespace Block
