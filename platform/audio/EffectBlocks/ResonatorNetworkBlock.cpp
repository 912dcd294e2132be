/*
 * Feeds the input through a pre-delay with an optional slow wobble into a bank of tuned comb loops
 * per channel, then optionally through a chain of diffusers, and mixes the result with the dry
 * signal. processInPlace takes up a pending reset and lets the switch fade call runEffect, which
 * applies changed rows, follows the ring-out and hands the batch to runFrames. The order there
 * matters: retuning changes the loop lengths, which the feedback gains depend on, so the decay is
 * applied after it. prepare must run first, because it sizes the lines and rings and marks tuning,
 * level and decay as not yet applied.
 */
#include "ResonatorNetworkBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "BlockParams.h"
#include "LogUtils.h"

namespace Block {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Diffuser lengths in seconds, and half the stereo spread between the channels' diffusers.
constexpr float kAllPassSeconds[cResoXBlock::kAllPasses] = {0.012607709f, 0.01f, 0.007732426f, 0.005102041f};
constexpr float kAllPassSpread = 0.00026077095f;
// Added when the diffuser lines are sized, so that the longer right-hand diffuser still fits once
// retune adds the spread.
constexpr float kAllPassRoom = 0.00026077096f;
// The diffusers want a quieter input than the bare resonators.
constexpr float kReverbInputScale = 0.15f;
// At 64 frames a batch the meter rows are written every 512 frames, about every 11 ms at 48 kHz.
constexpr int kMeterBatches = 8;

// The added half rounds to the nearest sample: 0.01 s at 48 kHz gives 480.5, cut to 480.
int32_t allPassSamples(float seconds, float rate) { return resonatorSampleCount(seconds * rate + 0.5f); }

// A value moving linearly over the batch from `from`, reaching `to` at its last frame.
float across(float from, float to, int i) { return from + (to - from) * static_cast<float>(i + 1) / kBatchFrames; }

}  // namespace

cResoXBlock::cResoXBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 0.0f);
    bindFloatWrap(fDecay, d, "Decay", 0.8f);
    bindFloatParam(fDampenRow, d, "Dampen", Model::makeMetaString(0.0f, 11, 0.0f, 22050.0f, 2000.0f, "%f"));
    // A new row starts at 0, which opens the filter (22050 Hz).
    bindFloatParam(fSoftenRow, d, "Soften", Model::makeMetaString(0.0f, 11, 22050.0f, 200.0f, 2000.0f, "%f"));
    bindFloatWrap(fLevel, d, "Level", 0.15f);
    bindFloatWrap(fDoAllPass, d, "DoAllPass", 1.0f);
    bindFloatWrap(fStereoDetune, d, "StereoDetune", 0.0f);
    bindFloatWrap(fStereoMode, d, "StereoMode", 0.0f);
    bindFloatWrap(fDualMono, d, "DualMono", 0.0f);
    bindFloatWrap(fEnableFeedBacks, d, "EnableFeedBacks", 1.0f);
    bindFloatWrap(fReverbMode, d, "ReverbMode", 1.0f);
    bindFloatParam(fPreDelayRow, d, "PreDelay", Model::makeMetaString(0.01f, 11, 0.0f, 100.0f, 50.0f, "%f"));
    bindFloatWrap(fWobbleRate, d, "PreWobbleNoise", 0.0f);
    bindFloatWrap(fWobbleAmount, d, "PreWobbleNoiseAmount", 0.0f);

    Model::iStore& store = *d.fStore;
    for (int c = 0; c < 2; ++c) {
        uint8_t ids[kResonators * 4];
        for (int k = 0; k < kResonators; ++k) {
            char name[24];
            // Two digits for the loop, then the channel: loop 7 of the second channel is "R07_1".
            std::snprintf(name, sizeof name, "R%d%d_%d", k / 10, k % 10, c);
            const int32_t row = Model::findOrCreateFloat(store, d.fModelPrefix + name, 0.0f, true);
            fLevelRows[c][k] = row;
            // Unsigned, so the shifts below are plain bit moves; the id is stored low byte first
            // whatever the machine's own byte order.
            const uint32_t u = static_cast<uint32_t>(row);
            for (int b = 0; b < 4; ++b)
                ids[4 * k + b] = static_cast<uint8_t>(u >> (8 * b));
        }
        const std::string idsName = d.fModelPrefix + (c == 0 ? "FeedBackIds_1" : "FeedBackIds_2");
        int32_t idsRow = store.find(idsName);
        if (idsRow < 0) {
            idsRow = store.findOrCreate(idsName, Model::kObjectRow);
            store.setData(idsRow, "", 0);
        }
        // Written on every construction, also when the row already existed, so the table matches
        // the level rows just found or created.
        store.setData(idsRow, ids, static_cast<int32_t>(sizeof ids));
    }

    fResetRow = findOrCreateGlobalRow(store, "FX_ResetCounter", 0.0f);
    // Tied to the block: the registration goes when the block does.
    listenToRow(d, d.fListenerHandle, fResetRow, this);
}

void cResoXBlock::prepare(float sampleRate)
{
    sampleRate = usableSampleRate(sampleRate);
    abcFilter::prepare(sampleRate);
    fInverseRate = 1.0f / sampleRate;
    // The feedback gains depend on the rate and the loop lengths, so they have to be worked out
    // again; until then followTail assumes there is no ring.
    fDecayKnown = false;

    // Each resonator line holds one semitone below its lowest tuning.
    for (int k = 0; k < kResonators; ++k) {
        // Room for a whole period although a loop uses only half of one, so a detune can lower a
        // loop by about 13 semitones before the capacity limits it.
        const int32_t capacity = 1 + resonatorSampleCount(std::floor(resonatorNoteDelay(k + kLowestNote - 1, sampleRate)));
        for (sChannel& ch : fCh)
            ch.line[k].setCapacity(capacity);
    }
    for (int j = 0; j < kAllPasses; ++j) {
        const int32_t n = allPassSamples(kAllPassSeconds[j] + kAllPassRoom, sampleRate);
        for (sChannel& ch : fCh) {
            ch.allPass[j].line.setCapacity(n);
            ch.allPass[j].line.setLength(n);
            ch.allPass[j].gain = 0.5f;
        }
    }
    // The lines only have their room so far; the next batch that reaches the retuning step in
    // runEffect sets the loop lengths.
    fRetune = true;
    // A 20 Hz coefficient for the full sample rate, but applied once per batch. At 48 kHz it is
    // about 0.0026, so a meter falls with a time constant of about 380 batches, or half a second.
    fMeterFactor = static_cast<float>(1.0 - std::exp(-2.0 * kPi * 20.0 / sampleRate));
    for (sChannel& ch : fCh)
        std::fill(std::begin(ch.shownLevel), std::end(ch.shownLevel), 0.0f);

    // Room for 100 ms of pre-delay and the widest wobble.
    fWobbleRange = 1 + 2 * resonatorSampleCount(0.01 * sampleRate);
    // At 48 kHz the wobble range is 961 samples and the pre-delay needs 4800, so with rounding
    // each ring gets 5762.
    const int32_t ring = std::max(2, resonatorSampleCount(0.1f * sampleRate + 0.5f + static_cast<float>(fWobbleRange) + 0.5f));
    for (cFloatRing& r : fRing)
        r.init(ring);

    fWobbleSlew.maxStep = sampleRate * 0.005f / 64.0f * 16384.0f;
    fWobbleSlew.factor = static_cast<float>(1.0 - std::exp(-1000.0 * kPi * fWobbleSlew.maxStep));
    fWobbleSlew.threshold = 0.016384f;
    fWobbleSlew.first = true;
    fWobbleDepth = 0.0f;

    fPreDelayRow.invalidate();
    fPreDelaySmoother.cutoff = -1.0f;
    // The smoother steps once per batch, so its rate is the sample rate / 64 and this cutoff
    // amounts to 1 Hz.
    fPreDelaySmoother.setCutoff(64.0f * fInverseRate);
    // Starts settled on the target, so the first batch does not glide in from an old delay.
    fPreDelayTarget = fPreDelaySmoothed = preDelayTarget();
    fPreDelaySmoothed = fPreDelaySmoother.a * fPreDelayTarget + fPreDelaySmoother.c * fPreDelaySmoothed;
    // The read stays at least one sample behind the write and at most 100 ms: 50 ms at 48 kHz
    // gives 2401 samples, while 100 ms would give 4801 and is held at 4800.
    fPreDelay = std::min(std::max(fPreDelaySmoothed + 1.0f, 1.0f), 0.1f * sampleRate);

    fLfo.waveform = waveSine;
    fLfo.inverseRate = fInverseRate;
    restartOscillator();

    fDampenRow.invalidate();
    fSoftenRow.invalidate();
    fAppliedDampen = bounded(fDampenRow.get(), -1.0e30f, 1.0e30f, 0.0f);
    fAppliedSoften = bounded(fSoftenRow.get(), -1.0e30f, 1.0e30f, 0.0f);
    fDampen.setCutoff(fAppliedDampen * fInverseRate);
    fSoften.setCutoff(fAppliedSoften * fInverseRate);
    clearFilterStates();

    // No bounded level is negative, so the next batch computes the gains afresh.
    fAppliedLevel = -1.0f;
    fGains.restart();
    fTail = 0;
    fMeterCounter = 0;
}

// Drops the glide of the smoothed pre-delay. fPreDelay keeps its value, so the next batch still
// moves to the new delay linearly instead of jumping.
void cResoXBlock::reset()
{
    fPreDelayTarget = fPreDelaySmoothed = preDelayTarget();
    fWobbleSlew.first = true;
}

// Only raises a flag; processInPlace does the work at the start of its next call, so the
// oscillator and filter states are not changed in the middle of a batch. Several changes between
// two batches lead to one reset.
void cResoXBlock::objectChanged(int32_t row, int32_t)
{
    if (row == fResetRow)
        fResetPending.store(true, std::memory_order_release);
}

// Milliseconds to samples: 50 ms at 48 kHz is 2400. The 100 ms limit is applied later, to the
// smoothed value.
float cResoXBlock::preDelayTarget()
{
    const float ms = bounded(fPreDelayRow.get(), 0.0f, 1000.0f, 0.0f);
    return ms * 0.001f * fSampleRate;
}

// Three quarters through its cycle a sine is at its lowest, where the wobble adds no delay. The
// 0.1 Hz holds until the first zero crossing, where runFrames takes over the rate from the row.
void cResoXBlock::restartOscillator()
{
    fLfo.setPhase(0.75f);
    fLfo.setFrequency(0.1f);
}

// Leaves the delay lines alone, so after a counter reset the loops ring on with fresh filters.
void cResoXBlock::clearFilterStates()
{
    for (sChannel& ch : fCh) {
        std::fill(std::begin(ch.dampenIn), std::end(ch.dampenIn), 0.0f);
        std::fill(std::begin(ch.dampenOut), std::end(ch.dampenOut), 0.0f);
        std::fill(std::begin(ch.soften), std::end(ch.soften), 0.0f);
    }
}

void cResoXBlock::clearLines()
{
    for (sChannel& ch : fCh) {
        for (auto& line : ch.line)
            line.clear();
        for (cDelayAllPass& a : ch.allPass)
            a.line.clear();
    }
    clearFilterStates();
    // A ring has no data before its first init.
    for (cFloatRing& r : fRing)
        if (r.data)
            std::fill(r.data, r.data + r.capacity(), 0.0f);
    // Nothing left to ring.
    fTail = 0;
}

void cResoXBlock::applyLevel(float level)
{
    // Bends the level so that low settings get finer control: 0 gives 0, 0.5 gives 0.15 and 1
    // gives 1. For 0.5 the dry gain is about 0.97 and the wet about 0.047. The divisor stays at
    // 0.15 or more only while the level is within 0..1, so callers must bound it.
    const double v = level * 0.15 / (1.0 - 0.7 * level - 0.15);
    fGains.dry = static_cast<float>(std::cos(v * kPi / 2.0));
    fGains.wet = static_cast<float>(std::sin(v * kPi / 2.0) * 0.2);
}

// Sets whole-sample lengths for both channels, the left detuned up and the right down by the same
// amount. Note 69 at 48 kHz has a half period of 54.5 samples, which becomes 55 and rings near 436
// Hz.
void cResoXBlock::retune(bool stereo)
{
    const double d = stereo ? bounded(fStereoDetune.getValue(), -24.0f, 24.0f, 0.0f) : 0.0;
    const float spread = stereo ? kAllPassSpread : 0.0f;
    for (int c = 0; c < 2; ++c) {
        sChannel& ch = fCh[c];
        for (int k = 0; k < kResonators; ++k) {
            const double note = kLowestNote + k + (c == 0 ? d : -d);
            const int32_t delay = resonatorSampleCount(resonatorLoopDelay(note, fSampleRate) + 0.5);
            // Compares with the delay as limited to the line's room, so a line that already has
            // its length is not touched and keeps its ring.
            if (std::min(std::max(delay, 1), ch.line[k].capacity) != ch.line[k].length)
                ch.line[k].setLength(delay);
        }
        for (int j = 0; j < kAllPasses; ++j) {
            // The left diffusers are shortened and the right lengthened: the 0.01 s one becomes
            // 467 and 493 samples at 48 kHz, or 480 in both without the spread.
            const int32_t n = allPassSamples(kAllPassSeconds[j] + (c == 0 ? -spread : spread), fSampleRate);
            cFixedDelayLineBase<float>& line = ch.allPass[j].line;
            if (std::min(std::max(n, 1), line.capacity) != line.length)
                line.setLength(n);
        }
    }
    // The old gains belong to the old lengths; runEffect sees this and applies the decay again in
    // the same batch.
    fDecayKnown = false;
}

// Spreads the fall per second over the passes through each loop, so long and short loops die away
// together. A decay of 0.8 falls 9.6 dB per second; a loop of 55 samples at 48 kHz makes about 873
// passes, so each loses 0.011 dB, a gain of about 0.9987. A decay of 1 gives exactly 1.
void cResoXBlock::applyDecay(float decay)
{
    fAppliedDecay = decay;
    fDecayKnown = true;
    for (sChannel& ch : fCh)
        for (int k = 0; k < kResonators; ++k) {
            const double perSecond = (static_cast<double>(decay) - 1.0) * 48.0;
            const double cycles = static_cast<double>(fSampleRate) / ch.line[k].length;
            ch.feedback[k] = static_cast<float>(std::pow(10.0, perSecond / cycles * 0.05));
        }
}

void cResoXBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    // Reads and clears the flag in one step, so a reset that arrives meanwhile is kept for the
    // next batch.
    if (fResetPending.exchange(false, std::memory_order_acq_rel)) {
        restartOscillator();
        clearFilterStates();
    }
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    if (channels < 1)
        return;
    const bool on = fEnable.getValue() > 0.5f;
    // Taken before the fade call, which is handed fActive, so the check below can tell that the
    // block was running when this batch began.
    const bool wasActive = fActive;
    fFade.process(
        buffer, channels, on, fActive, [this] { fGains.restart(); },
        [&] { return runEffect(buffer, channels); });
    // Switched off: the block starts from silence next time.
    if (wasActive && !on)
        clearLines();
}

// Decides whether a silent batch still carries ring. A decay of 0.8 at 48 kHz rings for about
// 600000 samples, or 12.5 s. A decay of 1 needs the separate flag, since its division by zero
// would come out as 0 samples. When the ring is over, the gains restart so that the next sound
// gets its wet gain without a ramp.
bool cResoXBlock::followTail(cAudioBatchBuffer& buffer)
{
    // Any decay here (even below 0) is one that was set: until then there is no ring.
    const int32_t tail = fDecayKnown ? resonatorRingSamples(fAppliedDecay, fSampleRate) : 0;
    if (!resonatorRingOut(buffer, fTail, tail, fDecayKnown && fAppliedDecay >= 1.0f)) {
        fGains.restart();
        return false;
    }
    return true;
}

// Returns whether the batch carries sound. The level comes first, because at 0 the loops need not
// run at all.
bool cResoXBlock::runEffect(cAudioBatchBuffer& buffer, int32_t channels)
{
    const float reverbMode = fReverbMode.getValue();
    const float stereoMode = fStereoMode.getValue();
    // Counts the loop banks to run: a second one only for a two-channel batch with a stereo mode
    // other than 0.
    const int32_t network = channels == 2 && stereoMode != 0.0f ? 2 : 1;

    const float level = bounded(fLevel.getValue(), 0.0f, 1.0f, 0.15f);
    bool lastBatch = false;
    if (differs(level, fAppliedLevel)) {
        fAppliedLevel = level;
        applyLevel(level);
        if (level <= 0.0f) {
            // Still sounding: one more batch ramps the resonators out before they are cleared.
            if (fGains.lastWet > 0.0f)
                lastBatch = true;
            else
                clearLines();
        }
    }
    // The input passes unchanged here; only the meters keep falling.
    if (level <= 0.0f && !lastBatch) {
        fadeMeters(network);
        return !buffer.isSilent();
    }

    if (!followTail(buffer)) {
        // The level is already marked as applied, so no later batch would come back to clear the
        // lines.
        if (lastBatch)
            clearLines();
        return false;
    }
    ++fProcessedBatches;
    // A NaN or infinity that got into a loop would be fed back and never leave it.
    clearNonFiniteInput(buffer, channels);

    const float detune = fStereoDetune.getValue();
    if (fRetune || differs(detune, fAppliedDetune) || differs(stereoMode, fAppliedStereoMode) ||
        differs(reverbMode, fAppliedReverbMode)) {
        fRetune = false;
        fAppliedDetune = detune;
        fAppliedStereoMode = stereoMode;
        fAppliedReverbMode = reverbMode;
        // Detune and spread need both modes at exactly 1; another stereo mode that is not 0 runs
        // two banks with equal tuning.
        retune(stereoMode == 1.0f && reverbMode == 1.0f);
    }

    // 1 or more rings for ever; more would grow without end.
    const float decay = bounded(fDecay.getValue(), -100.0f, 1.0f, 0.8f);
    if (!fDecayKnown || differs(decay, fAppliedDecay))
        applyDecay(decay);

    fWobbleSlew.process(&fWobbleState, bounded(fWobbleAmount.getValue(), 0.0f, 1.0f, 0.0f));
    const float wobble = fWobbleState * (1.0f / 16384.0f);

    const float dampen = bounded(fDampenRow.get(), -1.0e30f, 1.0e30f, 0.0f);
    if (differs(dampen, fAppliedDampen)) {
        fAppliedDampen = dampen;
        fDampen.setCutoff(dampen * fInverseRate);
    }
    const float soften = bounded(fSoftenRow.get(), -1.0e30f, 1.0e30f, 0.0f);
    if (differs(soften, fAppliedSoften)) {
        fAppliedSoften = soften;
        fSoften.setCutoff(soften * fInverseRate);
    }

    const bool meters = fEnableFeedBacks.getValue() == 1.0f;
    const bool allPasses = fDoAllPass.getValue() == 1.0f && reverbMode == 1.0f;
    const bool dual = fDualMono.getValue() == 1.0f;
    runFrames(buffer, channels, network, allPasses, dual, meters, wobble);
    if (meters)
        updateMeters(network, level);
    // Only after runFrames has ramped the wet gain down to 0, so cutting off the ring is not
    // heard.
    if (lastBatch)
        clearLines();
    buffer.fLevel = 1.0f;
    return true;
}

void cResoXBlock::runFrames(cAudioBatchBuffer& buffer, int32_t channels, int32_t network, bool allPasses,
                            bool dual, bool meters, float wobbleAmount)
{
    // Gains: a ramp over the batch from the last pair, unless starting afresh.
    alignas(16) float dryGains[kBatchFrames];
    alignas(16) float wetGains[kBatchFrames];
    fGains.fill(dryGains, wetGains);

    // The pre-delay and its wobble move linearly over the batch.
    const float depthFrom = fWobbleDepth;
    // Half the range, because the oscillator plus 1 runs from 0 to 2: at full amount and 48 kHz
    // the wobble adds 0 to 961 samples.
    const float depthTo = wobbleAmount != 0.0f ? static_cast<float>(fWobbleRange) * wobbleAmount * 0.5f : 0.0f;
    fWobbleDepth = depthTo;
    fPreDelayTarget = preDelayTarget();
    fPreDelaySmoothed = fPreDelaySmoother.a * fPreDelayTarget + fPreDelaySmoother.c * fPreDelaySmoothed;
    const float preFrom = fPreDelay;
    const float preTo = std::min(std::max(fPreDelaySmoothed + 1.0f, 1.0f), 0.1f * fSampleRate);
    fPreDelay = preTo;
    // Keeps the cubic read, which needs neighbouring samples, away from the end of the ring.
    const float longest = static_cast<float>(fRing[0].mask - 2);
    const float wobbleRate = bounded(fWobbleRate.getValue(), 0.0f, 1.0f, 0.0f);

    const bool twoRings = dual && channels == 2;
    const float inputScale = allPasses ? kReverbInputScale : 1.0f;
    // Clears both channels, so a bank that does not run in this batch reads as silent in
    // updateMeters.
    if (meters)
        for (sChannel& ch : fCh)
            std::fill(std::begin(ch.power), std::end(ch.power), 0.0f);
    const float dB = fDampen.b, dC = fDampen.c;
    const float sA = fSoften.a, sC = fSoften.c;
    float* left = buffer.fChannels[0];
    float* right = channels == 2 ? buffer.fChannels[1] : nullptr;
    float lastO = 0.0f;

    for (int i = 0; i < kBatchFrames; ++i) {
        const float l = left[i];
        const float r = right ? right[i] : l;
        if (twoRings) {
            // Each ring takes three quarters of its own side and a quarter of the other.
            fRing[0].write(0.75f * l + 0.25f * r);
            fRing[1].write(0.25f * l + 0.75f * r);
        } else {
            const float x = right ? (l + r) * 0.5f : l;
            fRing[0].write(x);
            // Filled even when only the first ring is read, so a switch to two rings finds a valid
            // history.
            fRing[1].write(x);
        }

        float p = across(preFrom, preTo, i);
        if (wobbleAmount != 0.0f) {
            // The new wobble rate waits for a zero crossing; one stopped at 0 Hz has none to wait for.
            if (fLfo.frequency == 0.0f && wobbleRate != 0.0f)
                fLfo.setFrequency(wobbleRate);
            const float o = fLfo.next();
            // lastO starts anew with each batch, so frame 0 has nothing to compare with; a
            // crossing right between two batches is passed over and the rate waits for the next
            // one.
            if (i > 0 && (o < 0.0f) != (lastO < 0.0f))
                fLfo.setFrequency(wobbleRate);
            lastO = o;
            p += across(depthFrom, depthTo, i) * (o + 1.0f);
        }
        p = std::min(std::max(p, 1.0f), longest);
        float in[2];
        in[0] = fRing[0].readCubic(p) * inputScale;
        in[1] = twoRings ? fRing[1].readCubic(p) * inputScale : in[0];

        float sum[2] = {0.0f, 0.0f};
        for (int c = 0; c < network; ++c) {
            sChannel& ch = fCh[c];
            const float x = in[c];
            float s = 0.0f;
            for (int k = 0; k < kResonators; ++k) {
                cFixedDelayLineBase<float>& line = ch.line[k];
                // The oldest sample of the loop, written one loop length ago. It has to be read
                // before the new one takes its place.
                const float m = *line.position;
                const float h = guardDenormal((m - ch.dampenIn[k]) * dB + dC * ch.dampenOut[k]);
                ch.dampenIn[k] = m;
                ch.dampenOut[k] = h;
                // Only part of the signal goes through each filter, so one pass keeps at least 0.6
                // of the lows here and, with the 0.3 and 0.7 below, about 0.7 of the highs,
                // however far the filters are closed.
                const float a = 0.4f * h + 0.6f * m;
                const float lp = guardDenormal(sC * ch.soften[k] + sA * a);
                ch.soften[k] = lp;
                const float out = 0.3f * lp + 0.7f * a;
                s += out;
                // The minus sign is the negative feedback that the half-period loop lengths count
                // on; with a plus the loops would ring an octave higher and could build up DC.
                const float w = x - out * ch.feedback[k];
                *line.position = w;
                line.advance();
                if (meters)
                    ch.power[k] = w * w;
            }
            if (allPasses)
                for (cDelayAllPass& ap : ch.allPass)
                    s = ap.process(s);
            sum[c] = s;
        }
        const float g = wetGains[i];
        const float k = dryGains[i];
        // With a single bank both sides get the same wet signal, each over its own dry one.
        left[i] = sum[0] * g + l * k;
        if (right)
            right[i] = sum[network - 1] * g + r * k;
    }
}

void cResoXBlock::updateMeters(int32_t network, float level)
{
    fMeterCounter = (fMeterCounter + 1) % kMeterBatches;
    for (sChannel& ch : fCh)
        for (int k = 0; k < kResonators; ++k) {
            const float db = 10.0f * std::log10(ch.power[k]);
            // Maps -60..0 dB to 0..1 and scales by the level: a power of 0.001 is -30 dB, so 0.5,
            // and shows as 0.075 at level 0.15. A power of 0 gives minus infinity and ends up as
            // 0.
            const float v = bounded((db + 60.0f) / 60.0f, 0.0f, 1.0f, 0.0f) * level;
            float& shown = ch.shownLevel[k];
            // Rises at once and falls slowly.
            shown = v < shown ? shown + (v - shown) * fMeterFactor : v;
        }
    if (fMeterCounter == 0)
        writeMeters(network);
}

float cResoXBlock::shownLevel(int32_t network, int c, int k) const
{
    // One network channel shows the mean of both.
    return network == 1 ? (fCh[0].shownLevel[k] + fCh[1].shownLevel[k]) * 0.5f : fCh[c].shownLevel[k];
}

void cResoXBlock::writeMeters(int32_t network)
{
    Model::iStore& store = *fConstructData.fStore;
    for (int c = 0; c < network; ++c)
        for (int k = 0; k < kResonators; ++k) {
            const float v = shownLevel(network, c, k);
            // Writes tiny values as 0, so a fading meter comes to rest instead of creeping towards
            // 0.
            store.setFloat(fLevelRows[c][k], v < 0.01f ? 0.0f : v);
        }
}

// Stands in for updateMeters while the level is 0 and the loops do not run. Each batch takes off
// the same fraction: at 48 kHz a meter at 0.15 needs about 2800 batches, or 3.7 s, to get down to
// 0.0001.
void cResoXBlock::fadeMeters(int32_t network)
{
    if (!(fCh[0].shownLevel[0] > 0.0001f))
        return;
    for (sChannel& ch : fCh)
        for (float& shown : ch.shownLevel)
            shown -= shown * fMeterFactor;
    Model::iStore& store = *fConstructData.fStore;
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < kResonators; ++k)
            store.setFloat(fLevelRows[c][k], shownLevel(network, c, k));
}

std::shared_ptr<iBlock> createResoXBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createResoXBlock");
    return makeBlock<cResoXBlock>(data);
}

}  // namespace Block
