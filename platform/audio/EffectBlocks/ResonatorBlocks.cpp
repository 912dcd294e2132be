/*
 * Runs tuned feedback delay loops over each batch in place and mixes their sum with the dry
 * signal. Two blocks share the base's loop code: one has a single resonator per channel and a
 * level meter, the other has twelve per channel, a semitone apart, behind its own fade switch. A
 * batch goes through the ring-out check, the parameter update and then runResonators. The update
 * has to precede the run because it tunes the delays, derives the feedback from them and sets the
 * gains. prepare must come before the first batch, since it gives the delay lines their room.
 */
#include "ResonatorBlocks.h"

#include <algorithm>
#include <cmath>

#include "BlockParams.h"
#include "EffectBlockFamily.h"
#include "LogUtils.h"

namespace Block {

namespace {

constexpr float kPi = 3.14159265f;

// Up to this many resonators run side by side, so that their sample-to-sample chains overlap.
constexpr int kGroup = 4;

// Runs N resonators over the batch: resonator n reads the input x[n], adds its output y into
// sum[n] and writes (x - y * feedback) * inGain back into its line. Returns the largest y².
template <int N, bool kDampen>
float runCombs(cCombResonator* const* r, const cOnePole& hp, const float* const* x, float* const* sum, float inGain)
{
    // The state is copied into locals because the float stores through p could alias the members
    // and force reloads on every sample. It therefore has to be written back after the loop, or
    // the next batch would start from stale positions and filter memory.
    float* p[N];
    float* first[N];
    float* last[N];
    float coefficient[N], feedback[N], previousIn[N], previousOut[N], hpIn[N], hpOut[N];
    for (int n = 0; n < N; ++n) {
        cFixedDelayLine& line = r[n]->line;
        p[n] = line.position;
        first[n] = line.buffer;
        last[n] = line.end;
        coefficient[n] = line.coefficient;
        feedback[n] = r[n]->feedback;
        previousIn[n] = line.previousIn;
        previousOut[n] = line.previousOut;
        hpIn[n] = r[n]->hpIn;
        hpOut[n] = r[n]->hpOut;
    }
    const float hb = hp.b;
    const float hc = hp.c;
    float peak = 0.0f;
    for (int k = 0; k < kBatchFrames; ++k)
        for (int n = 0; n < N; ++n) {
            // A first-order all-pass supplies the part of the delay that is not a whole sample: y
            // = c * m + m[-1] - c * y[-1]. Its delay at low frequencies is (1 - c) / (1 + c)
            // samples, so c = 0 gives exactly one sample and c = 0.5 a third of one. Unlike linear
            // interpolation it takes no treble out of the loop.
            const float m = *p[n];
            float y = guardDenormal((m - previousOut[n]) * coefficient[n] + previousIn[n]);
            previousIn[n] = m;
            previousOut[n] = y;
            // The high-passed value replaces y, so it is both what goes round the loop again and
            // what is heard. Low frequencies and any constant offset thus lose level on every
            // pass.
            if (kDampen) {
                hpOut[n] = guardDenormal((y - hpIn[n]) * hb + hc * hpOut[n]);
                hpIn[n] = y;
                y = hpOut[n];
            }
            *p[n] = (x[n][k] - y * feedback[n]) * inGain;
            // The line's end points at its last valid sample, not one past it, hence the
            // comparison with > after the step.
            if (++p[n] > last[n])
                p[n] = first[n];
            sum[n][k] += y;
            // Squares are compared, which needs no absolute value; stepMeter accounts for this by
            // taking 10 * log10 rather than 20 * log10.
            peak = std::max(peak, y * y);
        }
    for (int n = 0; n < N; ++n) {
        cFixedDelayLine& line = r[n]->line;
        line.position = p[n];
        line.previousIn = previousIn[n];
        line.previousOut = previousOut[n];
        r[n]->hpIn = hpIn[n];
        r[n]->hpOut = hpOut[n];
    }
    return peak;
}

template <bool kDampen>
float runGroup(int n, cCombResonator* const* r, const cOnePole& hp, const float* const* x, float* const* sum,
               float inGain)
{
    // Turns the run-time count into a template argument, so that the inner loop of runCombs has a
    // fixed length. n must be 1 to kGroup: the default case reads four entries of each array.
    switch (n) {
    case 1:
        return runCombs<1, kDampen>(r, hp, x, sum, inGain);
    case 2:
        return runCombs<2, kDampen>(r, hp, x, sum, inGain);
    case 3:
        return runCombs<3, kDampen>(r, hp, x, sum, inGain);
    default:
        return runCombs<kGroup, kDampen>(r, hp, x, sum, inGain);
    }
}

}  // namespace

// ---- shared ------------------------------------------------------------------

abcResonatorBlock::abcResonatorBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 0.0f);
    bindFloatWrap(fDecay, d, "Decay", 0.8f);
    bindFloatWrap(fDampen, d, "Dampen", 0.3f);
    bindFloatWrap(fSoften, d, "Soften", 0.75f);
    bindFloatWrap(fLevel, d, "Level", 0.15f);
}

// Returns the usable rate so that the derived blocks size their lines from the same value the base
// keeps. The applied values become -1, which lies outside their 0 to 1 range, so the next update
// recomputes everything that depends on the rate.
float abcResonatorBlock::prepareShared(float sampleRate)
{
    const float rate = usableSampleRate(sampleRate);
    abcFilter::prepare(rate);
    fSoftenState[0] = fSoftenState[1] = 0.0f;
    fAppliedDecay = fAppliedDampen = fAppliedSoften = -1.0f;
    fTail = -1;
    return rate;
}

bool abcResonatorBlock::ringOut(cAudioBatchBuffer& buffer)
{
    // This runs before the parameters are updated, so the tail length follows the decay applied in
    // an earlier batch. A decay of 1 is passed on as a loop that never dies away. On false the
    // caller must leave the batch alone, and pending parameter changes wait for the next sounding
    // one.
    if (!resonatorRingOut(buffer, fTail, resonatorTailSamples(fAppliedDecay, fSampleRate), fAppliedDecay >= 1.0f)) {
        fGains.restart();
        return false;
    }
    ++fProcessedBatches;
    return true;
}

void abcResonatorBlock::applyDecayAndFilters(cCombResonator* resonators, int count)
{
    const float rate = fSampleRate;
    // Decays beyond 1 would make the loops grow without end: 1 (ring for ever) is the most.
    const float decay = bounded(fDecay.getValue(), 0.0f, 1.0f, 0.8f);
    // The feedback depends on each resonator's own delay, so tuning has to come first. Callers
    // that retune set fAppliedDecay to -1 to get here even when the decay itself has not moved.
    if (differs(decay, fAppliedDecay)) {
        fAppliedDecay = decay;
        for (int i = 0; i < count; ++i)
            resonators[i].feedback = resonatorFeedback(decay, rate, resonators[i].delay);
    }
    // "Dampen": loop high-pass at the note dampen * 64; "Soften": output low-pass; 0 is off.
    const float dampen = bounded(fDampen.getValue(), 0.0f, 1.0f, 0.3f);
    // Dampen 0.3 gives note 19.2, about 25 Hz, and 1 gives note 64, about 330 Hz. The cutoff is
    // handed over as a fraction of the sample rate.
    if (differs(dampen, fAppliedDampen)) {
        fAppliedDampen = dampen;
        fDampenOn = dampen > 0.0f;
        if (fDampenOn)
            fDampenFilter.setCutoff(440.0f * std::pow(2.0f, (dampen * 64.0f - 69.0f) / 12.0f) / rate);
    }
    const float soften = bounded(fSoften.getValue(), 0.0f, 1.0f, 0.75f);
    // The cutoff falls two octaves for each 0.5 of the setting: close to 0 it is near 4000 Hz, at
    // 0.5 it is 1000 Hz, at 0.75 it is 500 Hz and at 1 it is 250 Hz.
    if (differs(soften, fAppliedSoften)) {
        fAppliedSoften = soften;
        fSoftenOn = soften > 0.0f;
        if (fSoftenOn)
            fSoftenFilter.setCutoff(std::pow(2.0f, (0.5f - soften) * 4.0f) * 1000.0f / rate);
    }
}

// Expects at most two channels, as the sums and the low-pass states hold two, and resonators
// stored channel after channel. Returns the largest squared resonator output, taken before the
// low-pass and the wet gain.
float abcResonatorBlock::runResonators(cAudioBatchBuffer& buffer, int32_t channels, cCombResonator* resonators,
                                       int perChannel, float inGain)
{
    clearNonFiniteInput(buffer, channels);
    alignas(16) float dry[kBatchFrames];
    alignas(16) float wet[kBatchFrames];
    fGains.fill(dry, wet);
    alignas(16) float sums[2][kBatchFrames] = {};
    // The resonators of all channels in groups, each with its channel's input and sum.
    const int total = channels * perChannel;
    float peak = 0.0f;
    // A group may span both channels. With one resonator per channel, the two of a stereo block
    // form one group of n = 2 with c = 0 and c = 1; with twelve per channel, resonators 0 to 11
    // read channel 0 and 12 to 23 read channel 1.
    for (int i = 0; i < total; i += kGroup) {
        const int n = std::min(kGroup, total - i);
        cCombResonator* group[kGroup];
        const float* x[kGroup];
        float* sum[kGroup];
        for (int g = 0; g < n; ++g) {
            const int c = (i + g) / perChannel;
            group[g] = resonators + i + g;
            x[g] = buffer.fChannels[c];
            sum[g] = sums[c];
        }
        peak = std::max(peak, fDampenOn ? runGroup<true>(n, group, fDampenFilter, x, sum, inGain)
                                        : runGroup<false>(n, group, fDampenFilter, x, sum, inGain));
    }
    const cOnePole& lp = fSoftenFilter;
    // Mixing waits until every group has run, because the resonators read their input from the
    // same buffer that is overwritten here.
    for (int32_t c = 0; c < channels; ++c) {
        float* samples = buffer.fChannels[c];
        const float* sum = sums[c];
        if (fSoftenOn) {
            float s = fSoftenState[c];
            for (int k = 0; k < kBatchFrames; ++k) {
                s = guardDenormal(lp.a * sum[k] + lp.c * s);
                samples[k] = s * wet[k] + samples[k] * dry[k];
            }
            fSoftenState[c] = s;
        } else {
            for (int k = 0; k < kBatchFrames; ++k)
                samples[k] = sum[k] * wet[k] + samples[k] * dry[k];
        }
    }
    return peak;
}

// ---- one resonator per channel ----------------------------------------------

cReso1Block::cReso1Block(const cConstructData& data) : abcResonatorBlock(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fTuning, d, "Tuning", 0.5f);
    bindFloatWrap(fStereoDetune, d, "StereoDetune", 0.5f);
    bindOutputFloatWrap(fGR, d, "GR", 0.0f, true);
}

void cReso1Block::prepare(float sampleRate)
{
    const float rate = prepareShared(sampleRate);
    // Room for 6.875 Hz, the lowest note "Tuning" reaches.
    const int capacity = 1 + static_cast<int>(std::floor(64.0 * rate / 440.0));
    for (cCombResonator& r : fRes) {
        r.line.setCapacity(capacity);
        r.clearFilters();
    }
    fAppliedTuning = fAppliedDetune = -1.0f;
    fMeter.setFrequency(1920.0f / rate);
    fMeterState = cStateVariableFilter::sState{};
}

// The active flag is remembered before the fade runs, so that the meter row is zeroed once, on the
// batch in which the block goes idle. fLastGR is cleared along with it to keep stepMeter's change
// test in line with the row.
void cReso1Block::processInPlace(cAudioBatchBuffer& buffer)
{
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    if (channels < 1)
        return;
    const bool wasActive = fActive;
    fFade.process(
        buffer, channels, fEnable.getValue() > 0.5f, fActive, [this] { fGains.restart(); },
        [&] { return processEffect(buffer, channels); });
    // An idle block shows no level.
    if (wasActive && !fActive && fLastGR != 0.0f) {
        fLastGR = 0.0f;
        fGR.setValue(0.0f);
    }
}

void cReso1Block::updateParameters()
{
    const float rate = fSampleRate;
    const float level = bounded(fLevel.getValue(), 0.0f, 1.0f, 0.15f);
    // Equal-power mix: the squares of the two gains add up to 1. Level 0.15 gives about 0.97 dry
    // and 0.23 wet, and level 1 is wet only.
    if (differs(level, fAppliedLevel)) {
        fAppliedLevel = level;
        fGains.dry = std::cos(level * kPi * 0.5f);
        fGains.wet = std::sin(level * kPi * 0.5f);
    }
    const float tuning = bounded(fTuning.getValue(), 0.0f, 1.0f, 0.5f);
    const float detune = bounded(fStereoDetune.getValue(), 0.0f, 1.0f, 0.5f);
    if (differs(tuning, fAppliedTuning) || differs(detune, fAppliedDetune)) {
        fAppliedTuning = tuning;
        fAppliedDetune = detune;
        // Tuning spans notes -3 to 69, with 0.5 at note 33 (55 Hz). Detune moves the channels up
        // to 6 semitones in opposite directions, so a setting of 1 puts them 12 apart; a mono
        // block ignores it.
        const double note = (static_cast<double>(tuning) - 0.5) * 72.0 + 33.0;
        const double d = (static_cast<double>(detune) - 0.5) * 12.0;
        const bool spread = fChannels > 1 && d != 0.0;
        fRes[0].tune(resonatorLoopDelay(spread ? note - d : note, rate));
        fRes[1].tune(resonatorLoopDelay(spread ? note + d : note, rate));
        fAppliedDecay = -1.0f;
    }
    applyDecayAndFilters(fRes, 2);
}

bool cReso1Block::processEffect(cAudioBatchBuffer& buffer, int32_t channels)
{
    if (!ringOut(buffer))
        return false;
    updateParameters();
    stepMeter(runResonators(buffer, channels, fRes, 1, 1.0f));
    return true;
}

// Maps -42 dB to 0 and +12 dB to 1, so a peak power of 1 (0 dB) reads 42 / 54, about 0.78. Zero
// power skips the logarithm, which would be minus infinity.
void cReso1Block::stepMeter(float peakPower)
{
    float m = 0.0f;
    if (peakPower > 0.0f)
        m = std::min(std::max((10.0f * std::log10(peakPower) + 42.0f) / 54.0f, 0.0f), 1.0f);
    cStateVariableFilter::sState& s = fMeterState;
    // One step of a state-variable filter per batch, whose low output is the smoothed level. The
    // order matters: low uses the old band, high uses the new low, and band uses the new high.
    s.low += fMeter.f * s.band;
    s.high = m - fMeter.q * s.band - s.low;
    s.band = guardDenormal(s.band + fMeter.f * s.high);
    // The smoothing runs on every batch, but the row is written at most once in eight, and only on
    // a change. Levels under 0.01 count as 0, so a fading meter comes to rest instead of sending
    // ever smaller values.
    fMeterCounter = (fMeterCounter + 1) & 7;
    if (fMeterCounter != 0)
        return;
    const float gr = s.low >= 0.01f ? std::min(s.low, 1.0f) : 0.0f;
    if (differs(gr, fLastGR)) {
        fLastGR = gr;
        fGR.setValue(gr);
    }
}

// ---- twelve resonators per channel ------------------------------------------

cReso12Block::cReso12Block(const cConstructData& data) : abcResonatorBlock(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fTranspose, d, "Transpose", 0.5f);
    Model::iStore& store = *d.fStore;
    fHiddenEnable.bind(d.fStore, findOrCreateGlobalRow(store, d.fModelPrefix + "HiddenEnable", 0.0f),
                       d.fParameterHandle);
    fTuningMasterRow = findOrCreateGlobalRow(store, "Tuning_Master", 0.5f);
    fTuningMaster.bind(d.fStore, fTuningMasterRow, d.fParameterHandle);
    // Tied to the block: the registration goes when the block does.
    listenToRow(d, d.fListenerHandle, fTuningMasterRow, this);
}

void cReso12Block::prepare(float sampleRate)
{
    const float rate = prepareShared(sampleRate);
    // Fade lengths are counted in steps of 64 samples: at 48000 Hz they are 187 in and 502 out.
    // The minimum of 1 keeps the divisions in stepSwitch valid.
    fFadeInLength = std::max(static_cast<int32_t>(rate * 0.25f / 64.0f), 1);
    fFadeOutLength = std::max(static_cast<int32_t>(rate * 0.67f / 64.0f), 1);
    // A fade under way survives a new prepare. Limiting its counter to the new length keeps the
    // fade factor from exceeding 1 when the rate drops.
    fFadeCounter = std::min(fFadeCounter, fSwitch == kFadingIn ? fFadeInLength : fFadeOutLength);
    for (auto& channel : fRes)
        for (int j = 0; j < kResonators; ++j) {
            // Room for the notes 21 to 32.
            const double lowest = 440.0 * std::pow(2.0, (j + 21 - 69) / 12.0);
            channel[j].line.setCapacity(1 + static_cast<int>(std::floor(rate / lowest)));
            channel[j].clearFilters();
        }
    fAppliedTranspose = -1.0f;
}

// Only raises a flag; the delays are changed later, in updateParameters, so a notification never
// retunes a loop while runCombs is walking it.
void cReso12Block::objectChanged(int32_t row, int32_t)
{
    if (row == fTuningMasterRow)
        fRetune.store(true, std::memory_order_release);
}

// Advances the switch by one batch and returns the fade factor from 0 to 1, or -1 when the block
// is idle. The first part picks the state from the request and the second steps it, so a new fade
// already moves in the batch that starts it.
float cReso12Block::stepSwitch(bool request)
{
    if (request) {
        if (fSwitch == kIdle || fSwitch == kCountdown) {
            fCountdown = 0;
            fSwitch = kFadingIn;
            fFadeCounter = 0;
            fGains.restart();
        } else if (fSwitch == kFadingOut) {
            fSwitch = kFadingIn;
            // Reversing a fade keeps its level although the lengths differ: 251 of 502 steps out
            // becomes 93 of 187 steps in. The 64-bit product cannot overflow before the division.
            fFadeCounter = static_cast<int32_t>(static_cast<int64_t>(fFadeInLength) * fFadeCounter / fFadeOutLength);
        }
    } else if (fSwitch == kOn) {
        fSwitch = kFadingOut;
        fFadeCounter = fFadeOutLength;
    } else if (fSwitch == kFadingIn) {
        // From the level reached, in proportion.
        fSwitch = kFadingOut;
        fFadeCounter = static_cast<int32_t>(static_cast<int64_t>(fFadeOutLength) * fFadeCounter / fFadeInLength);
    }

    switch (fSwitch) {
    case kFadingOut:
        if (--fFadeCounter <= 0) {
            // Silence runs through the longest loop before the block goes idle.
            fSwitch = kCountdown;
            // Resonator 0 has the lowest note and so the longest delay. While the countdown
            // returns 0, the input gain of the loops is 0 as well, so they write zeros over their
            // old contents.
            fCountdown = 1 + static_cast<int32_t>(fRes[0][0].delay / kBatchFrames);
            return 0.0f;
        }
        return static_cast<float>(fFadeCounter) / static_cast<float>(fFadeOutLength);
    case kFadingIn:
        if (++fFadeCounter >= fFadeInLength) {
            fSwitch = kOn;
            return 1.0f;
        }
        return static_cast<float>(fFadeCounter) / static_cast<float>(fFadeInLength);
    case kCountdown:
        if (--fCountdown <= 0)
            fSwitch = kIdle;
        return 0.0f;
    case kOn:
        return 1.0f;
    case kIdle:
        break;
    }
    return -1.0f;
}

void cReso12Block::updateParameters(float fade)
{
    const float rate = fSampleRate;
    const float level = bounded(fLevel.getValue(), 0.0f, 1.0f, 0.15f) * fade;
    if (differs(level, fAppliedLevel)) {
        // The fade is already part of the level, so at 0 the dry gain is 1 and the wet gain 0, and
        // going idle causes no jump. Even at full level the dry signal stays at about 0.71, while
        // the factor 0.33 holds down the sum of twelve resonators.
        fAppliedLevel = level;
        fGains.dry = std::cos(level * kPi * 0.25f);
        fGains.wet = std::sin(level * kPi * 0.25f) * 0.33f;
    }
    const float transpose = bounded(fTranspose.getValue(), 0.0f, 1.0f, 0.5f);
    // The flag is taken before the test, so a transpose change in the same batch uses it up too
    // and the loops are tuned only once. A changed master tuning is noticed through this flag
    // alone, as its value is not compared.
    const bool retune = fRetune.exchange(false, std::memory_order_acq_rel);
    if (differs(transpose, fAppliedTranspose) || retune) {
        fAppliedTranspose = transpose;
        const int semitones = static_cast<int>((transpose - 0.5f) * 24.0f + 0.5f);
        // The master tuning shifts all notes by at most 0.55 semitone either way, and 0.5 leaves
        // them unshifted.
        const double fine = (static_cast<double>(bounded(fTuningMaster.getValue(), 0.0f, 1.0f, 0.5f)) - 0.5) * 2.0 * 0.55;
        for (int32_t c = 0; c < std::min(fChannels, 2); ++c)
            for (int j = 0; j < kResonators; ++j)
                fRes[c][j].tune(resonatorLoopDelay(j + semitones + 33 + fine, rate));
        fAppliedDecay = -1.0f;
    }
    applyDecayAndFilters(&fRes[0][0], 2 * kResonators);
}

void cReso12Block::processInPlace(cAudioBatchBuffer& buffer)
{
    // Both switches must be on. stepSwitch is called ahead of the channel check, so a fade moves
    // on even for a batch without channels.
    const bool request = fEnable.getValue() > 0.5f && fHiddenEnable.getValue() > 0.5f;
    const float fade = stepSwitch(request);
    if (fade < 0.0f)
        return;
    fFadeFactor = fade;
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    if (channels < 1)
        return;
    if (!ringOut(buffer))
        return;
    updateParameters(fade);
    // The fade also scales what is written back into the loops. Below 1 it shortens their ringing
    // on every pass, on top of lowering the wet gain.
    runResonators(buffer, channels, &fRes[0][0], kResonators, fade);
}

// ---- creation ---------------------------------------------------------------

std::shared_ptr<iBlock> createReso12Block(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createReso12Block");
    return makeBlock<cReso12Block>(data);
}

std::shared_ptr<iBlock> createReso1Block(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createReso1Block");
    return makeBlock<cReso1Block>(data);
}

}  // namespace Block
