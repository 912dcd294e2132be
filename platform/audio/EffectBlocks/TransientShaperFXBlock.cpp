/*
 * Shapes the attacks and tails of audio by running one 64-frame batch per tick through a delay and
 * a per-frame gain. A tick enters through process or drive. Both call runBatch, which does the
 * work once per tick: it pulls the input into fBatch, makes the samples finite, delays them,
 * derives gains from a filtered side signal and multiplies. The followers, filters and delay lines
 * carry state from batch to batch, so prepare has to size and reset them before the first batch.
 * Silent input is still pushed through until the delay is empty, then the audio part sleeps while
 * the histories scroll out.
 */
#include "TransientShaperFXBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BlockParams.h"
#include "EffectBlockFamily.h"
#include "LogUtils.h"

namespace Block {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Added to the rectified side signal in both modes, so the followers that start at or above it
// stay positive and their ratios stay finite in silence.
constexpr float kFollowerFloor = 1e-5f;
// Middle of the 0..1 amount knobs. With both amounts here and the last gain at exactly 1, runBatch
// skips the side filters and followers.
constexpr float kNeutral = 0.5f;
constexpr int32_t kDrivePriority = 80;
// Samples beyond this magnitude are taken as it; not a number and infinities as 0.
constexpr float kMaxSample = 1e5f;
// The gain never goes past +60 dB, so a follower that starts far below its hold cannot blow up.
constexpr float kMaxGain = 1000.0f;
constexpr float kMaxLogGain = 6.9077554f;  // log(kMaxGain)
constexpr float kVizClamp = 1.05f;

// Not a number fails the comparison too, so it also ends up as 44100.
float usableRate(float rate) { return rate >= 1.0f && rate < 1.0e7f ? rate : 44100.0f; }

// A knob row within 0..1; not a number gives its default.
float knob(Model::cFloatWrap& row, float fallback) { return bounded(row.getValue(), 0.0f, 1.0f, fallback); }

// Per-sample coefficient of a one-pole follower with the given cutoff: 80 Hz at 44100 gives about
// 0.0113. A cutoff of 0 gives 0, which freezes the follower.
float follower(double hz, double rate) { return static_cast<float>(1.0 - std::exp(-kTwoPi * hz / rate)); }

int32_t confInt(const std::string& text)
{
    const long v = std::strtol(text.c_str(), nullptr, 10);
    // The clamp comes before the narrowing to 32 bits, and it keeps later sums such as
    // kDrivePriority + fDriverPriority far from overflow. Text without a leading number gives 0.
    return static_cast<int32_t>(std::max(-1000000L, std::min(v, 1000000L)));
}

int32_t stepOf(float ms, float rate)
{
    // Adding 0.5 rounds to the nearest frame: 10 ms at 48000 gives 480. Not a number fails the
    // test below and gives 1, so the step is at least one frame.
    const float frames = ms * 0.001f * rate + 0.5f;
    return frames >= 1.0f ? (frames < 1.0e9f ? static_cast<int32_t>(frames) : 1000000000) : 1;
}

// The bits of kMaxSample: a sample whose bits without the sign are above them is too large,
// infinite or not a number.
constexpr uint32_t kMaxSampleBits = 0x47C35000u;

// Some sample's bits without the sign exceed the limit (0: some sample is not exactly 0). The
// test runs on the bits, so that it vectorises.
bool beyond(const float* s, uint32_t limit)
{
    uint32_t hit = 0;
    for (int i = 0; i < kBatchFrames; ++i) {
        uint32_t u;
        std::memcpy(&u, &s[i], sizeof u);
        // With the sign bit dropped, float bits sort in order of magnitude, so one integer
        // comparison covers both signs, infinities and not a number. Negative zero counts as 0.
        hit |= static_cast<uint32_t>((u & 0x7fffffffu) > limit);
    }
    return hit != 0;
}

// The signed value of larger magnitude.
float larger(float a, float b) { return std::fabs(b) > std::fabs(a) ? b : a; }

}  // namespace

cTransientShaperFXBlock::cTransientShaperFXBlock(const cConstructData& data) : abcBlock(data)
{
    const cConstructData& d = fConstructData;
    // Comes first because the conf sets the channel count, the history size and the driver
    // priority that the bindings, ports and drive registration below depend on.
    parseConf();
    bindFloatWrap(fEnable, d, "Enable", 0.0f);
    bindFloatWrap(fNatural, d, "Natural", 0.0f);
    bindFloatWrap(fAttack, d, "Attack", kNeutral);
    bindFloatWrap(fSustain, d, "Sustain", kNeutral);
    bindFloatWrap(fAttackTime, d, "AttackTime", 0.66f);
    bindFloatWrap(fSustainTime, d, "SustainTime", 0.49f);
    bindFloatWrap(fHoldTime, d, "AttackDecayEnvTime", 0.0f);
    bindFloatWrap(fLatencyRow, d, "Nat_Latency", 0.004f);
    bindFloatWrap(fF1, d, "Nat_F1", 1.0f);
    bindFloatWrap(fF2, d, "Nat_F2", 0.15f);
    bindFloatWrap(fF3, d, "Nat_F3", 1.0f);
    bindFloatWrap(fD1, d, "Nat_D1", 0.5f);
    bindFloatWrap(fSm, d, "Nat_Sm", 0.5f);
    if (fHistorySize > 0) {
        bindFloatWrap(fMsPerPoint, d, "AudioPeakBufMsPP", 8.333333f);
        fSignalHistory.init(d.fStore, d.fModelPrefix + "AudioPeakBufL", fHistorySize, 0.0f, true);
        fGainHistory.init(d.fStore, d.fModelPrefix + "AudioPeakBufR", fHistorySize, 0.0f, true);
        bindOutputFloatWrap(fNonSilenceTick, d, "NonSilenceTick", 1.0f, true);
    }
    fGainPole.maxCutoff = 0.5f;
    fAttackRamp.maxStep = fSustainRamp.maxStep = 1000000.0f;
    fAttackRamp.minStep = fSustainRamp.minStep = 0.0001f;
    fBatch.setChannelCount(fChannels);
    fBatch.fLevel = 0.0f;
    registerPort(&fInEndpoint, "in", 0, fChannels);
    registerPort(&fOutEndpoint, "out", kFirstOutputPort, fChannels);
    fDrive = registerDriven(d, this, kDrivePriority + fDriverPriority);
    resetEnvelopes();
}

cTransientShaperFXBlock::~cTransientShaperFXBlock() = default;

void cTransientShaperFXBlock::parseConf()
{
    std::vector<std::string> cells;
    const std::string& conf = fConstructData.fConf;
    size_t start = 0;
    // The test includes start == size, so a trailing comma yields a last empty cell and an empty
    // conf yields one empty cell.
    while (start <= conf.size()) {
        const size_t comma = conf.find(',', start);
        const size_t end = comma == std::string::npos ? conf.size() : comma;
        cells.push_back(conf.substr(start, end - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // Walks key and value pairs. A known key uses up its value through the extra increment at the
    // end, while an unknown cell is skipped alone, so "x,ch,2" still finds "ch". A key in the last
    // cell has no value and is ignored.
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
        const std::string& key = cells[i];
        const std::string& value = cells[i + 1];
        if (key == "ch") {
            if (value == "in")
                fInChannelsRow = findOrCreateGlobalRow(*fConstructData.fStore, "NumInChannels", 2.0f);
            else
                fChannels = std::max(1, limitChannelCount(confInt(value)));
        } else if (key == "wsize") {
            fHistorySize = std::min(confInt(value), kMaxHistorySize);
        } else if (key == "driverprio") {
            fDriverPriority = confInt(value);
        } else {
            continue;
        }
        ++i;
    }
    // A negative "wsize" counts as no history, which turns the visualisation off.
    fHistorySize = std::max(fHistorySize, 0);
}

float cTransientShaperFXBlock::rowValue(const Model::cFloatWrap& row) const
{
    return row.getRow() >= 0 ? fConstructData.fStore->getFloat(row.getRow()) : 0.0f;
}

void cTransientShaperFXBlock::computeStep()
{
    // The raw row value is kept so that pushPoint can notice a change and recompute the step.
    fCachedMs = rowValue(fMsPerPoint);
    fVizStep = stepOf(fCachedMs, fRate);
}

void cTransientShaperFXBlock::prepare(float sampleRate)
{
    const float rate = usableRate(sampleRate);
    fRate = rate;
    fInverseRate = 1.0f / rate;
    if (fHistorySize > 0) {
        computeStep();
        fVizCountdown = fVizStep;
    }
    // Batches in a thirtieth of a second, divided by three: at 44100 that is 22 / 3 = 7 batches,
    // or about 10 ms between ticks of the non-silence row.
    fTickInterval = std::max(1, static_cast<int32_t>(rate / 64.0f * 0.033333335f) / 3);
    fHighPass.setCutoff(80.0f / rate);
    fPeak.calculate(kBiquadPeakingDb, 3000.0f / rate, 0.2f, 12.3f);
    // resetEnvelopes leaves the held ratio alone, so it is set here.
    fHeld = 1.0f;
    fSignalPeak = fGainPeak = 0.0f;
    if (fInChannelsRow >= 0) {
        // The channel row is read again at each prepare, so the batch, the dry copy and the lines
        // below must be sized after this point.
        const float v = fConstructData.fStore->getFloat(fInChannelsRow);
        fChannels = std::max(1, limitChannelCount(static_cast<long>(bounded(v, 0.0f, 1.0e6f, 2.0f))));
    }
    fBatch.setChannelCount(fChannels);
    fBatch.clear();
    fBatch.fLevel = 0.0f;
    fDry.assign(static_cast<size_t>(fChannels) * kBatchFrames, 0.0f);
    // The latency row at this moment fixes how much the lines can hold. wantedLatency clamps to
    // it, so a larger value set later takes full effect only after the next prepare.
    const int32_t capacity = std::min(latencyToSamples(rowValue(fLatencyRow), rate, kBatchFrames), kMaxLatencySamples);
    fLines.resize(static_cast<size_t>(fChannels));
    for (auto& line : fLines)
        line.setCapacity(capacity);
    // No real latency is -1, so setLatency cannot return early and the resized lines get their
    // length even when it equals the old one.
    fLatency = -1;
    setLatency(capacity);
    // The follower coefficients depend on the rate, so the next active batch has to rebuild them.
    fValid = false;
    fClearOnCompute = true;
    resetEnvelopes();
    // Ramp lengths in batches, 5 ms for attack and 20 ms for sustain: 3 and 13 batches at 44100.
    fAttackRamp.steps = static_cast<int>(rate * 0.005f / 64.0f);
    fSustainRamp.steps = static_cast<int>(rate * 0.02f / 64.0f);
    fAttackRamp.index = fSustainRamp.index = -1;
}

void cTransientShaperFXBlock::resetEnvelopes()
{
    for (float& s : fState)
        s = kFollowerFloor;
    fEnv1 = fEnv2 = fSmooth1 = fSmooth2 = 0.0f;
    fHoldState = fAttackState = 0.001f;
    fGain1 = fGain2 = 1.0f;
    fLastGain = 1.0f;
}

void cTransientShaperFXBlock::clearSideFilters() { fSideFilter = cDetectorFilter{}; }

int32_t cTransientShaperFXBlock::wantedLatency()
{
    // The lines share one capacity, so the first speaks for the rest. Before prepare there are
    // none and the latency is 0.
    const int32_t capacity = fLines.empty() ? 0 : fLines[0].capacity;
    return std::min(latencyToSamples(fLatencyRow.getValue(), fRate, kBatchFrames), capacity);
}

void cTransientShaperFXBlock::setLatency(int32_t samples)
{
    if (samples == fLatency)
        return;
    VEMORA_TRACE("TSFX latency %s: %d", getPath().c_str(), samples);
    fLatency = samples;
    for (auto& line : fLines)
        line.setLength(samples);
}

void cTransientShaperFXBlock::process(int32_t, cAudioBatchBuffer& buffer)
{
    if (fBusy) {
        // Our own input pulled us back within this batch: a loop gets zeros.
        buffer.clear();
        buffer.fLevel = 1.0f;
        return;
    }
    runBatch(buffer.fTick);
    // The caller passed the block's own batch, so the result is already in place.
    if (&buffer == &fBatch)
        return;
    if (fHandedTick == buffer.fTick) {
        // The batch already left with an earlier pull of this tick.
        buffer.fLevel = 0.0f;
        return;
    }
    fHandedTick = buffer.fTick;
    // The storage is swapped instead of copied when each side has room for the other's channels.
    // Afterwards fBatch owns the caller's old memory, which is why a second pull in the same tick
    // is answered with silence above.
    if (buffer.fCapacity >= fBatch.fCount && fBatch.fCapacity >= buffer.fCount) {
        std::swap(buffer.fData, fBatch.fData);
        std::swap(buffer.fChannels, fBatch.fChannels);
        std::swap(buffer.fCapacity, fBatch.fCapacity);
        std::swap(buffer.fLevel, fBatch.fLevel);
    } else {
        buffer.copyFrom(fBatch);
    }
}

void cTransientShaperFXBlock::drive(int32_t tick)
{
    // Does nothing if process already ran this tick; otherwise the batch is computed here and a
    // later pull only collects it.
    runBatch(tick);
    if (!fBatch.isSilent())
        wakeEndpoint(fOutEndpoint, tick);
}

void cTransientShaperFXBlock::conditionInput(int32_t channels)
{
    const float level = fBatch.fLevel;
    for (int32_t c = 0; c < channels; ++c) {
        float* s = fBatch.fChannels[c];
        // Scaling comes before the range check, since a level above 1 could push a sample past the
        // limit. From here on the samples stand for themselves at level 1.
        if (level != 1.0f)
            for (int i = 0; i < kBatchFrames; ++i)
                s[i] *= level;
        if (beyond(s, kMaxSampleBits))
            for (int i = 0; i < kBatchFrames; ++i)
                s[i] = std::max(-kMaxSample, std::min(finiteSample(s[i]), kMaxSample));
    }
    fBatch.fLevel = 1.0f;
}

void cTransientShaperFXBlock::runBatch(int32_t tick)
{
    if (tick == fLastTick)
        return;
    // Recorded before the pull, so a feedback path that reaches this block again in the same tick
    // does not start a second run.
    fLastTick = tick;
    fBatch.fTick = tick;
    fBusy = true;
    fInConnection.pull(fBatch);
    fBusy = false;

    const int32_t channels = std::min(fChannels, fBatch.fCount);
    if (!fBatch.isSilent()) {
        // Sound after sleep starts from resting followers, not from the levels left when the block
        // fell asleep.
        if (fDrained) {
            VEMORA_TRACE("resetEnvelopes %s %d", getName().c_str(), tick);
            resetEnvelopes();
            ++fWakeResets;
        }
        fDrained = false;
        fDrainCount = 0;
        fVizDrained = false;
        fVizDrainCount = 0;
        conditionInput(channels);
    } else if (!fDrained) {
        fBatch.clear();
        fBatch.fLevel = 0.0f;
        // Batches needed to empty the delay, rounded up, plus the one that falls asleep. A latency
        // of 100 gives 163 / 64 + 1 = 3: two batches of zeros flush the line and the third sets
        // fDrained. With no latency the first silent batch does.
        if (fDrainCount == 0)
            fDrainCount = (std::max(fLatency, 0) + 63) / 64 + 1;
        if (--fDrainCount == 0)
            fDrained = true;
        VEMORA_TRACE("drive silent %s %d %d", getName().c_str(), fDrainCount, tick);
    }
    if (fHistorySize > 0 && !fVizDrained) {
        if (fDrained)
            drainVisualisation();
        if (++fTickCounter >= fTickInterval) {
            fTickCounter = 0;
            // Counts up while the history still moves, and starts again at 1 from a million, a
            // negative value or not a number.
            const float t = fNonSilenceTick.getValue();
            fNonSilenceTick.setValue(t >= 0.0f && t < 1.0e6f ? t + 1.0f : 1.0f);
        }
    }
    // Asleep: neither the enable switch nor the ramps are looked at, so a change made now takes
    // effect on the first batch with sound.
    if (fDrained)
        return;

    const bool on = fEnable.getValue() >= 0.5f;
    setLatency(wantedLatency());
    const bool switching = on != fActive;
    if (!on && !switching) {
        // Off: the undelayed input passes; the line keeps up with it so that switching on
        // continues the delayed signal instead of replaying an old one.
        fValid = false;
        fClearOnCompute = true;
        feedLines(channels);
        return;
    }
    // The undelayed input is saved before delayAudio overwrites the batch, because fade needs both
    // versions.
    if (switching)
        for (int32_t c = 0; c < channels; ++c)
            std::memcpy(&fDry[static_cast<size_t>(c) * kBatchFrames], fBatch.fChannels[c], sizeof(float) * kBatchFrames);
    fActive = on;

    float a = kNeutral, s = kNeutral;
    const bool movedA = fAttackRamp.setTarget(&a, knob(fAttack, kNeutral));
    const bool movedS = fSustainRamp.setTarget(&s, knob(fSustain, kNeutral));
    const bool natural = fNatural.getValue() > 0.5f;
    // updateCoefficients reads these back from fUsed by index, so the order here must match it;
    // the last entry is the mode.
    const float used[9] = {knob(fAttackTime, 0.66f), knob(fSustainTime, 0.49f), knob(fHoldTime, 0.0f),
                           knob(fD1, 0.5f),          knob(fF1, 1.0f),           knob(fF2, 0.15f),
                           knob(fF3, 1.0f),          knob(fSm, 0.5f),           natural ? 1.0f : 0.0f};
    bool changed = !fValid || movedA || movedS;
    for (int k = 0; k < 9; ++k)
        if (differs(used[k], fUsed[k]))
            changed = true;
    if (changed) {
        std::memcpy(fUsed, used, sizeof used);
        updateCoefficients(natural, a, s);
    }

    // Has to precede the gain computation because it fills fSide, from the delayed audio in
    // classic mode and from the undelayed input in natural mode.
    const bool sounding = delayAudio(channels, natural, fHistorySize > 0);
    // The amounts alone are not enough: a last gain other than 1 means the shaping has not
    // settled, and jumping to 1 would click.
    if (fLastGain == 1.0f && a == kNeutral && s == kNeutral) {
        std::fill(fGain, fGain + kBatchFrames, 1.0f);
    } else {
        ++fShapedBatches;
        if (switching && on)
            warmStart();
        runSideFilters(fSideFilter, fSide);
        if (natural)
            naturalGains();
        else
            classicGains();
        applyGains(channels);
        fLastGain = fGain[kBatchFrames - 1];
    }
    fBatch.fLevel = sounding ? 1.0f : 0.0f;
    // Runs before the fade, which would mix dry samples into channel 0 and hide the zero frames
    // the visualisation looks for.
    if (fHistorySize > 0)
        updateVisualisation();
    if (switching)
        fade(channels, on);
    if (!on) {
        fValid = false;
        fClearOnCompute = true;
    }
}

void cTransientShaperFXBlock::updateCoefficients(bool natural, float a, float s)
{
    const double rate = fRate;
    const float attackTime = fUsed[0], sustainTime = fUsed[1], holdTime = fUsed[2];
    if (!natural) {
        // The pairs differ only in rising speed. With a = 0.75 and attackTime 0.66, T is 4 and u
        // about 8.7, so fast gets 8.7 Hz and slow 34.8 Hz: slow then leads on a hit and the ratio
        // slow / fast exceeds 1. With a = 0.25 fast gets 73 Hz against 17 Hz, and the ratio drops
        // below 1.
        const float T = quarterPointCurve(a, 0.0125f, 0.23809525f, 1.0f, 4.0f, 40.0f);
        const float D = attackTime * attackTime * 4.0f;
        const float u = (a > 0.5f ? 5.0f : 10.0f) * D;
        fC.fast = follower(u * std::max(1.0f / T, 1.0f), rate);
        fC.slow = follower(u * std::max(T, 1.0f), rate);
        fC.release = follower((a > 0.5f ? 1.5f : 2.5f) * D, rate);
        fC.direction = a >= 0.5f ? 1.0f : -1.0f;
        // Sets how quickly the two tail envelopes fall. At s = 0.75 S is 1.8, so the up envelope
        // falls 1.8 times as fast as the down one and their ratio lifts the tail; at 0.25 the down
        // envelope falls 1.35 times as fast and the tail shrinks.
        const float S = quarterPointCurve(s, 0.33333334f, 0.7407407f, 1.0f, 1.8f, 3.4f);
        const float O = std::pow(2.0f * std::fabs(0.5f - s), 2.5f);
        const float Q = (3.0f - 0.18f * O) * sustainTime * 1.24f;
        fC.sustain = follower(142.805, rate);
        fC.up = follower(Q * std::max(S, 1.0f), rate);
        fC.down = follower(Q * std::max(1.0f / S, 1.0f), rate);
        fC.compensation =
            quarterPointCurve(holdTime * fC.direction * 0.12f + a, 1.92f, 1.36f, 1.0f, 0.55f, 0.32f);
        // A hold shorter than two samples holds nothing (its per-sample factor would overflow).
        fC.holdTime = holdTime * 0.5f * fRate >= 1.0f ? holdTime : 0.0f;
        // With a hold of 1 the held ratio changes by a factor of e over half a second. Lifting
        // ratios shrink; for softening the direction is -1, the factor exceeds 1 and the ratio
        // grows back.
        fC.holdFactor =
            fC.holdTime > 0.0f ? static_cast<float>(std::exp(-fC.direction / (holdTime * 0.5 * rate))) : 1.0f;
    } else {
        // Maps the amount 0, 0.5, 1 to the exponents 1, 0, -1. The attack ratio is at most 1, so a
        // negative exponent lifts attacks and a positive one softens them.
        const double A = (a + 0.5) / 2.0;
        double attackExponent = 2.0 - 4.0 * A;
        double sustainExponent = 2.0 * (0.6 * tensionCurve(0.41666666f, s) + 0.25) - 1.0;
        // The neutral amounts give exactly no change.
        if (std::fabs(attackExponent) < 1e-6)
            attackExponent = 0.0;
        // A curve result of 0.41666666 is neutral: 2 * (0.25 + 0.25) - 1 = 0. Rounding can leave a
        // tiny remainder, which would keep the logarithms running in naturalGains.
        if (std::fabs(sustainExponent) < 1e-6)
            sustainExponent = 0.0;
        fN.attackExponent = static_cast<float>(attackExponent);
        fN.sustainExponent = static_cast<float>(sustainExponent);
        // Here the knob gives a time in seconds, not a frequency, hence the division. The added
        // 1e-5 keeps the divisor above 0.
        fN.attackFollow = static_cast<float>(
            1.0 - std::exp(-kTwoPi / ((tensionCurve(0.045445003f, attackTime) * 0.99999 + 1e-5) * rate)));
        fN.hold = static_cast<float>(
            1.0 - std::exp(-kTwoPi / ((tensionCurve(1.99999e-5f, sustainTime) * 100000.0 + 1e-5) * rate)));
        // A curve result of 0 means 4 Hz and 1 means 20000 Hz; the smoothing and the gain pole use
        // the same span.
        fN.attack = follower(tensionCurve(0.014802961f, fUsed[4]) * 19996.0 + 4.0, rate);
        fN.release = follower(tensionCurve(0.0004500225f, fUsed[3]) * 19999.0 + 1.0, rate);
        fN.smoothing = follower(tensionCurve(0.014802961f, fUsed[5]) * 19996.0 + 4.0, rate);
        fN.factor = tensionCurve(0.06666666f, fUsed[7]) * 6.0f + 1.0f;
        fGainPole.setCutoff((tensionCurve(0.099819966f, fUsed[6]) * 19996.0f + 4.0f) * fInverseRate);
        fC.compensation = 1.0f;
    }
    // Only the first computation after prepare or an off period clears the filters. Clearing them
    // on each knob change would break the running side signal.
    if (fClearOnCompute)
        clearSideFilters();
    fClearOnCompute = false;
    fValid = true;
}

namespace {

// Exchanges the 64 samples with the ring: the delayed ones come out, the new ones go in.
void exchange(cFixedDelayLineBase<float>& line, float* samples)
{
    alignas(16) float held[kBatchFrames];
    for (int done = 0; done < kBatchFrames;) {
        // end is the last valid slot, hence the + 1. Each piece stops at the ring's end, so a ring
        // shorter than a batch goes round several times: with 10 slots, input sample 0 comes out
        // as sample 10 of the same batch.
        const int n = std::min(kBatchFrames - done, static_cast<int>(line.end - line.position) + 1);
        const size_t bytes = sizeof(float) * static_cast<size_t>(n);
        std::memcpy(held, line.position, bytes);
        std::memcpy(line.position, samples + done, bytes);
        std::memcpy(samples + done, held, bytes);
        line.position += n;
        if (line.position > line.end)
            line.position = line.buffer;
        done += n;
    }
}

void sumChannels(const cAudioBatchBuffer& batch, int32_t channels, float* sum)
{
    std::fill(sum, sum + kBatchFrames, 0.0f);
    for (int32_t c = 0; c < channels; ++c)
        for (int i = 0; i < kBatchFrames; ++i)
            sum[i] += batch.fChannels[c][i];
}

}  // namespace

void cTransientShaperFXBlock::feedLines(int32_t channels)
{
    if (fLatency <= 0)
        return;
    for (int32_t c = 0; c < channels; ++c) {
        // The dry copy is free as scratch here because only a switching batch uses it. The delayed
        // samples that land in it are dropped.
        float* scratch = &fDry[static_cast<size_t>(c) * kBatchFrames];
        std::memcpy(scratch, fBatch.fChannels[c], sizeof(float) * kBatchFrames);
        exchange(fLines[static_cast<size_t>(c)], scratch);
    }
}

bool cTransientShaperFXBlock::delayAudio(int32_t channels, bool natural, bool viz)
{
    // Natural mode looks ahead: its side signal is the undelayed input.
    if (natural)
        sumChannels(fBatch, channels, fSide);
    bool sounding = false;
    for (int32_t c = 0; c < channels; ++c) {
        float* s = fBatch.fChannels[c];
        if (fLatency > 0)
            exchange(fLines[static_cast<size_t>(c)], s);
        // A limit of 0 finds a nonzero sample; once one channel has sound the others need no test.
        sounding = sounding || beyond(s, 0u);
    }
    if (!natural)
        sumChannels(fBatch, channels, fSide);
    if (viz && channels > 0) {
        // The channel mean of larger magnitude: the sum (the side signal in classic mode)
        // scaled at the end, from its largest and smallest frame.
        const float* sum = fSide;
        // In natural mode fSide holds the undelayed input, so the delayed sum is built in fGain,
        // which is overwritten with real gains later in the batch.
        if (natural) {
            sumChannels(fBatch, channels, fGain);
            sum = fGain;
        }
        float hi = sum[0], lo = sum[0];
        for (int i = 1; i < kBatchFrames; ++i) {
            hi = std::max(hi, sum[i]);
            lo = std::min(lo, sum[i]);
        }
        const float k = 1.0f / static_cast<float>(channels);
        fMeanPeak = larger(fMeanPeak, larger(hi * k, lo * k));
    }
    return sounding;
}

void cTransientShaperFXBlock::runSideFilters(cDetectorFilter& filter, float* samples) const
{
    cDetectorFilter f = filter;
    for (int i = 0; i < kBatchFrames; ++i)
        samples[i] = f.step(samples[i], fHighPass, fPeak);
    filter = f;
}

void cTransientShaperFXBlock::warmStart()
{
    alignas(16) float d[kBatchFrames];
    // Works on a copy with a fresh filter, because runBatch still has to filter fSide itself
    // through the running fSideFilter.
    std::memcpy(d, fSide, sizeof d);
    cDetectorFilter fresh;
    runSideFilters(fresh, d);
    double sum = 0.0;
    for (float v : d)
        sum += std::fabs(v);
    const float level = static_cast<float>(sum / kBatchFrames) + kFollowerFloor;
    for (float& v : fState)
        v = level;
    fHeld = 1.0f;
    fEnv1 = fEnv2 = fSmooth1 = fSmooth2 = fHoldState = fAttackState = level;
    fGain1 = fGain2 = 1.0f;
}

void cTransientShaperFXBlock::classicGains()
{
    const sClassic k = fC;
    float st[8];
    std::memcpy(st, fState, sizeof st);
    float &w1 = st[0], &w2 = st[1], &v1 = st[2], &v2 = st[3], &e1 = st[4], &e2 = st[5], &i1 = st[6], &i2 = st[7];
    float held = fHeld;
    for (int i = 0; i < kBatchFrames; ++i) {
        const float A = std::fabs(fSide[i]) + kFollowerFloor;
        // The first stage rises at its own speed and falls at the release speed. The second jumps
        // up to the first and falls slowly, which smooths the decay without delaying the rise.
        w1 += (A - w1) * (w1 < A ? k.fast : k.release);
        w2 += (w1 - w2) * (w2 < w1 ? 1.0f : k.release);
        v1 += (A - v1) * (v1 < A ? k.slow : k.release);
        v2 += (v1 - v2) * (v2 < v1 ? 1.0f : k.release);
        const float C = v2 / w2 * k.compensation;
        float f;
        if (k.holdTime <= 0.0f) {
            // Without a hold only ratios in the wanted direction pass: when lifting, 1.3 is used
            // and 0.8 becomes 1.
            f = (C - 1.0f) * k.direction >= 0.0f ? C : 1.0f;
        } else {
            // A ratio at least as far in the wanted direction replaces the held one; otherwise the
            // held one is used and then moved by holdFactor for the next sample.
            if ((C - held) * k.direction >= 0.0f)
                held = C;
            f = held;
            held *= k.holdFactor;
        }
        // Both tail envelopes rise with the same coefficient and part only in their fall, so their
        // ratio acts on tails. Above the input they aim at 1.4 times its level.
        e1 += e1 <= A ? (A - e1) * k.sustain : (1.4f * A - e1) * k.up;
        e2 = e2 <= e1 ? e1 : e2 + (1.4f * e1 - e2) * k.up;
        i1 += i1 <= A ? (A - i1) * k.sustain : (1.4f * A - i1) * k.down;
        i2 = i2 <= i1 ? i1 : i2 + (1.4f * i1 - i2) * k.down;
        const float g = i2 / e2 * f;
        // Not a number fails both comparisons and becomes 1, while infinity or a huge ratio
        // becomes kMaxGain.
        fGain[i] = g < kMaxGain ? g : (g == g ? kMaxGain : 1.0f);
    }
    std::memcpy(fState, st, sizeof st);
    // A held gain that decayed to nothing is taken over by the next ratio anyway.
    fHeld = held < 1e-30f ? 0.0f : (held < kMaxGain ? held : kMaxGain);
}

void cTransientShaperFXBlock::naturalGains()
{
    const sNatural k = fN;
    const float ga = fGainPole.a, gc = fGainPole.c;
    float n1 = fEnv1, n2 = fEnv2, s1 = fSmooth1, s2 = fSmooth2, h = fHoldState, p = fAttackState;
    float g1 = fGain1, g2 = fGain2;
    for (int i = 0; i < kBatchFrames; ++i) {
        const float A = std::fabs(fSide[i]) + kFollowerFloor;
        n1 += n1 <= A ? (A - n1) * k.attack : (A * k.factor - n1) * k.release;
        n2 = n2 <= n1 ? n1 : n2 + (n1 * k.factor - n2) * k.release;
        s1 += (n2 - s1) * k.smoothing;
        s2 += (s1 - s2) * k.smoothing;
        const float B = s2;
        // The hold jumps up with the envelope and falls slowly, so h / B is at least 1. The attack
        // follower below does the reverse, rising slowly and dropping at once, so p / B is at most
        // 1.
        h = B >= h ? B : h + (B - h) * k.hold;
        p = B > p ? p + (B - p) * k.attackFollow : B;
        float e = 0.0f;
        // Gain is (p / B) to the attack exponent times (h / B) to the sustain exponent, summed as
        // logarithms. With p at half of B and an exponent of -1, e is 0.693 and the gain 2.
        if (k.attackExponent != 0.0f)
            e += k.attackExponent * std::log(p / B);
        if (k.sustainExponent != 0.0f)
            e += k.sustainExponent * std::log(h / B);
        const float g = e == 0.0f ? 1.0f : std::exp(std::min(e, kMaxLogGain));
        // Two one-pole low-passes in a row smooth the gain. Not a number is replaced first, since
        // it would stay in their feedback for good.
        g1 = ga * (g == g ? g : 1.0f) + gc * g1;
        g2 = ga * g1 + gc * g2;
        fGain[i] = g2;
    }
    fEnv1 = n1;
    fEnv2 = n2;
    fSmooth1 = s1;
    fSmooth2 = s2;
    fHoldState = h;
    fAttackState = p;
    fGain1 = g1;
    fGain2 = g2;
}

void cTransientShaperFXBlock::applyGains(int32_t channels)
{
    for (int32_t c = 0; c < channels; ++c) {
        float* s = fBatch.fChannels[c];
        for (int i = 0; i < kBatchFrames; ++i)
            s[i] *= fGain[i];
    }
}

void cTransientShaperFXBlock::fade(int32_t channels, bool on)
{
    for (int32_t c = 0; c < channels; ++c) {
        float* out = fBatch.fChannels[c];
        const float* dry = &fDry[static_cast<size_t>(c) * kBatchFrames];
        for (int i = 0; i < kBatchFrames; ++i) {
            // Weight of the shaped signal: 1/64 up to 1 when switching on, 63/64 down to 0 when
            // switching off. The last frame therefore equals what the next batch continues with.
            const float w = on ? static_cast<float>(i + 1) / kBatchFrames
                               : static_cast<float>(kBatchFrames - 1 - i) / kBatchFrames;
            out[i] = dry[i] + (out[i] - dry[i]) * w;
        }
    }
    // The delayed audio may have been all zeros and set the level to 0, but the dry part mixed in
    // can still sound.
    fBatch.fLevel = 1.0f;
}

void cTransientShaperFXBlock::pushPoint(float signal, float gain)
{
    fSignalHistory.push(signal);
    fGainHistory.push(gain);
    // A new point spacing is picked up when a point is pushed, so the point in progress keeps its
    // old length.
    if (differs(fMsPerPoint.getValue(), fCachedMs))
        computeStep();
    // Points shorter than a batch still give one point per batch.
    fVizCountdown = std::max(fVizCountdown + fVizStep, 1);
}

void cTransientShaperFXBlock::updateVisualisation()
{
    float highest = 0.0f, lowest = 100000.0f;
    // Channel 0 holds delayed sample times gain; gains are never 0, so the zeros are the
    // frames whose delayed sample is 0.
    const float* ch0 = fBatch.fChannels[0];
    for (int i = 0; i < kBatchFrames; ++i) {
        // Frames with no audio count as unchanged gain, so shaping of silence does not show.
        const float g = ch0[i] != 0.0f ? fGain[i] : 1.0f;
        highest = std::max(highest, g);
        lowest = std::min(lowest, g);
    }
    // Lifting and softening compete on a logarithmic scale, where doubling and halving weigh the
    // same. A gain of 2 gives 0.693 and is pushed as 0.347.
    const float peak = highest == 1.0f && lowest == 1.0f ? 0.0f : larger(std::log(highest), std::log(lowest));
    if (std::fabs(peak) > std::fabs(fGainPeak))
        fGainPeak = peak;
    fSignalPeak = larger(fSignalPeak, fMeanPeak);
    fMeanPeak = 0.0f;
    // Going below 0 is intended: pushPoint adds the step to the remainder. With a step of 480 the
    // first point comes after 8 batches at -32, the next after 7, so the average spacing holds.
    fVizCountdown -= kBatchFrames;
    if (fVizCountdown > 0)
        return;
    pushPoint(bounded(fSignalPeak, -kVizClamp, kVizClamp, 0.0f), bounded(fGainPeak * 0.5f, -kVizClamp, kVizClamp, 0.0f));
    fSignalPeak = fGainPeak = 0.0f;
}

void cTransientShaperFXBlock::drainVisualisation()
{
    if (fVizDrainCount == 0) {
        // Enough batches to overwrite the whole history with zeros: a step of 480 and 256 points
        // give 8 * 256 + 1 = 2049. The product can exceed 32 bits for very long steps, hence the
        // wide type and the clamp.
        const int64_t n = (static_cast<int64_t>(fVizStep) + 63) / 64 * fHistorySize + 1;
        fVizDrainCount = static_cast<int32_t>(std::min<int64_t>(n, 1000000000));
    }
    if (--fVizDrainCount == 0)
        fVizDrained = true;
    fVizCountdown -= kBatchFrames;
    if (fVizCountdown < 1)
        pushPoint(0.0f, 0.0f);
}

std::shared_ptr<iBlock> createTransientShaperFXBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createTransientShaperFXBlock");
    return makeBlock<cTransientShaperFXBlock>(data);
}

}  // namespace Block
