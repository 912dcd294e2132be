/*
 * Turns model parameters into echoes, one batch at a time and in place. processInPlace handles
 * switching and its fade, processEchoes counts down the tail and recomputes lengths, gains and
 * cutoffs whose parameters moved, and processChannel runs the sample loop. Clearing is deferred
 * through fLinesCleared: prepare, a reset-row change or switching off lowers it, and the next
 * enabled batch wipes the lines. prepare has to run before the first batch, because the lines have
 * no storage until then.
 */
#include "DelayBlock.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "BlockParams.h"
#include "EffectBlockFamily.h"
#include "LogUtils.h"

namespace Block {

namespace {

constexpr float kMinTime = 0.00005f;
constexpr float kDenormalGuard = 0.0001f;

// Values under 1e-9 become exact zero, so a decaying feedback loop really ends; NaN fails the
// comparison and passes through.
float flush(float v) { return std::fabs(v) < 1e-9f ? 0.0f : v; }

// Adding and then subtracting 0.0001 rounds results below about 4e-12 to zero in single precision,
// so the two operations must not be folded together.
float lowPass(float& y, float v, const cOnePole& p)
{
    y = (p.a * v + p.c * y + kDenormalGuard) - kDenormalGuard;
    return y;
}

// Passes changes and lets a constant input decay to zero. It needs the previous input as well as
// the previous output, hence a record per stage.
template <class tState>
float lowCut(tState& s, float v, const cOnePole& p)
{
    s.out = (p.b * (v - s.previous) + p.c * s.out + kDenormalGuard) - kDenormalGuard;
    s.previous = v;
    return s.out;
}

}  // namespace

cDelayBlock::cDelayBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 0.0f);
    bindFloatWrap(fTime, d, "Time", 0.43f);
    bindFloatWrap(fLevel, d, "Level", 0.67f);
    bindFloatWrap(fSwing, d, "Swing", 0.5f);
    bindFloatWrap(fPingPong, d, "PingPong", 0.5f);
    bindFloatWrap(fTempoSync, d, "TempoSync", 0.0f);
    bindFloatWrap(fFilterHi, d, "Filter_Hi", 1.0f);
    bindFloatWrap(fFilterLo, d, "Filter_Lo", 0.0f);

    Model::iStore& store = *d.fStore;
    // The engine makes the host rows; without them the player tempo stands in.
    const int32_t hostTempo = store.find("HostTempo");
    if (hostTempo >= 0)
        fHostTempo.bind(d.fStore, hostTempo, d.fParameterHandle);
    fPlayerTempo.bind(d.fStore, findOrCreateGlobalRow(store, "MidiPlayerTempoRead", 120.0f), d.fParameterHandle);
    fUseHostTempo.bind(d.fStore, findOrCreateGlobalRow(store, "UseHostTempoRead", 0.0f), d.fParameterHandle);
    fResetRow = findOrCreateGlobalRow(store, "FX_ResetCounter", 0.0f);
    // Tied to the block: the registration goes when the block does.
    listenToRow(d, d.fListenerHandle, fResetRow, this);
}

void cDelayBlock::prepare(float sampleRate)
{
    sampleRate = usableSampleRate(sampleRate);
    abcFilter::prepare(sampleRate);
    const double n = std::ceil(static_cast<double>(sampleRate) * 4.0);
    fN = static_cast<int32_t>(std::min(std::max(n, 1.0), 524288.0));
    fInverseRate = 1.0f / sampleRate;
    // setCapacity keeps the old length, which was computed for the old rate. For time, swing,
    // level and ping-pong, -1 lies outside the clamped range and so forces a recomputation.
    fAppliedTime = -1.0f;
    fAppliedSwing = -1.0f;
    fAppliedLevel = -1.0f;
    fAppliedPingPong = -1.0f;
    fAppliedHi = -1.0f;
    fAppliedLo = -1.0f;
    for (sChannel& ch : fCh) {
        ch.lineFirst.setCapacity(fN);
        ch.lineA.setCapacity(2 * fN);
        ch.lineB.setCapacity(2 * fN);
    }
    fLinesCleared.store(false, std::memory_order_release);
    fTail = -1;
}

// Only lowers the flag; the wiping happens in processInPlace, so a notification does not touch the
// lines while a batch is using them.
void cDelayBlock::objectChanged(int32_t row, int32_t)
{
    if (row == fResetRow)
        fLinesCleared.store(false, std::memory_order_release);
}

void cDelayBlock::clearLines()
{
    for (sChannel& ch : fCh) {
        ch.lineFirst.clear();
        ch.lineA.clear();
        ch.lineB.clear();
        ch.hiA1 = ch.hiA2 = ch.hiU = ch.hiB1 = ch.hiB2 = 0.0f;
        ch.loA1 = ch.loA2 = ch.loU = ch.loB1 = ch.loB2 = sHighPass{};
    }
}

// Returns seconds. Synced, time is a fraction of four beats: 0.25 at tempo 120 gives 0.25 * 240 /
// 120 = 0.5 s. Free, it is squared, which spreads out the short times: 0.43 gives about 0.185 s.
float cDelayBlock::readTime()
{
    const float time = bounded(fTime.getValue(), 0.0f, 1.0e6f, 0.43f);
    float t;
    if (fTempoSync.getValue() >= 0.5f) {
        const float use = fUseHostTempo.getValue();
        const bool host = use >= 1.0f && use < 2.0f && fHostTempo.getRow() >= 0;
        const float tempo = host ? fHostTempo.getValue() : fPlayerTempo.getValue();
        // Tempo 0 (or broken) means an endless time: the lines clamp it to their capacity.
        t = tempo > 0.0f ? time * 240.0f / tempo : HUGE_VALF;
    } else {
        t = time * time;
    }
    return t >= kMinTime ? t : kMinTime;
}

void cDelayBlock::updateTail(cAudioBatchBuffer& buffer, bool* silentOut)
{
    *silentOut = false;
    if (!buffer.isSilent()) {
        fTail = -1;
        return;
    }
    // The tail is worked out on the first silent batch and then counted down. A level of 0.999 or
    // more renews the count on each silent batch instead, as such echoes hardly fade.
    if (fTail < 0 || fAppliedLevel >= 0.999f) {
        // One echo period in samples, never more than the lines can hold.
        const double period = std::ceil(std::min(static_cast<double>(fAppliedTime) * fSampleRate, 2.0 * fN));
        const double T = std::max(period, 0.0);
        double tail = 0.0;
        // Time for the echoes to fall to one millionth: at level 0.67 that is ln(1e-6) / ln(0.67),
        // about 34.5 periods.
        if (fAppliedLevel > 0.0f && fAppliedLevel < 0.999f)
            tail = std::log(1e-6) * T / std::log(static_cast<double>(std::max(fAppliedLevel, 0.01f)));
        tail += T * fSwingRatio;
        fTail = static_cast<int32_t>(std::min(std::max(tail, 0.0), static_cast<double>(INT_MAX / 2)));
    }
    if (fTail == 0) {
        *silentOut = true;
        return;
    }
    fTail = std::max(fTail - kBatchFrames, 0);
    buffer.fLevel = 1.0f;
    buffer.clear();
}

void cDelayBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    // Off (NaN too): the input passes unchanged; the lines are cleared when it comes back.
    const bool on = fEnable.getValue() >= 0.5f;
    if (!on && !fWasOn) {
        fLinesCleared.store(false, std::memory_order_release);
        return;
    }
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    // Switching on or off fades between the input and the echoes over one batch.
    const bool switching = on != fWasOn;
    fWasOn = on;
    const bool drySilent = buffer.isSilent();
    if (switching) {
        const float g = drySilent || !std::isfinite(buffer.fLevel) ? 0.0f : buffer.fLevel;
        for (int32_t c = 0; c < channels; ++c)
            for (int i = 0; i < kBatchFrames; ++i)
                fDry[c][i] = buffer.fChannels[c][i] * g;
    }
    // The flag is raised before clearing, so a reset that arrives meanwhile lowers it again and
    // the next batch clears once more.
    if (on && !fLinesCleared.exchange(true, std::memory_order_acq_rel))
        clearLines();
    if (switching && on && !drySilent) {
        // The lines take the input in with the same fade, so the first echoes fade in too.
        for (int32_t c = 0; c < channels; ++c)
            for (int i = 0; i < kBatchFrames; ++i)
                buffer.fChannels[c][i] *= static_cast<float>(i + 1) / kBatchFrames;
    }

    const bool wetSilent = !processEchoes(buffer, channels);
    if (!on)
        fLinesCleared.store(false, std::memory_order_release);
    if (!switching)
        return;
    if (wetSilent) {
        if (drySilent)
            return;
        // Level 0 can leave old samples in the buffer; the mix below reads them directly and needs
        // zeros.
        buffer.clear();
    }
    for (int32_t c = 0; c < channels; ++c) {
        float* out = buffer.fChannels[c];
        for (int i = 0; i < kBatchFrames; ++i) {
            // Switching on ends at weight 1, switching off at 0, so the next batch, all echoes or
            // all input, joins on without a jump.
            const float w = on ? static_cast<float>(i + 1) / kBatchFrames
                               : static_cast<float>(kBatchFrames - 1 - i) / kBatchFrames;
            out[i] = fDry[c][i] + (out[i] - fDry[c][i]) * w;
        }
    }
    buffer.fLevel = 1.0f;
}

bool cDelayBlock::processEchoes(cAudioBatchBuffer& buffer, int32_t channels)
{
    bool silent = false;
    updateTail(buffer, &silent);
    if (silent) {
        buffer.fLevel = 0.0f;
        return false;
    }
    ++fProcessedBatches;
    clearNonFiniteInput(buffer, channels);
    // Samples at another level are brought to level 1.
    const float inputGain = std::isfinite(buffer.fLevel) ? buffer.fLevel : 0.0f;

    const float t = readTime();
    const float swing = bounded(fSwing.getValue(), 0.0f, 1.0f, 0.5f);
    if (differs(t, fAppliedTime) || differs(swing, fAppliedSwing)) {
        fAppliedTime = t;
        fAppliedSwing = swing;
        // The first echo comes after 0.25 to 0.75 of a loop. With t = 0.1849 s at 44100 Hz the
        // loop is 16308 samples and, at swing 0.5, the first echo 8154: lineFirst feeds lineB for
        // the odd echoes while lineA gives the even ones.
        fSwingRatio = swing * 0.5f + 0.25f;
        const float l = fSampleRate * t * 2.0f;
        const int crossfade = static_cast<int>(fSampleRate) / 10;
        for (sChannel& ch : fCh) {
            ch.lineFirst.setDelay(fSwingRatio * l, false, crossfade);
            ch.lineA.setDelay(l, false, crossfade);
            ch.lineB.setDelay(l, false, crossfade);
        }
        // The factor k below depends on the swing ratio, so the gains must be redone as well.
        fAppliedLevel = -1.0f;
    }

    const float level = bounded(fLevel.getValue(), 0.0f, 1.0f, 0.67f);
    const float pingPong = bounded(fPingPong.getValue(), 0.0f, 1.0f, 0.5f);
    if (differs(level, fAppliedLevel) || differs(pingPong, fAppliedPingPong)) {
        fAppliedLevel = level;
        fAppliedPingPong = pingPong;
        fCh[0].gainA = pingPong;
        fCh[0].gainB = 1.0f - pingPong;
        fCh[1].gainA = 1.0f - pingPong;
        fCh[1].gainB = pingPong;
        fFeedback = level;
        if (level > 0.0f) {
            const float g = std::max(level, 0.01f);
            // One trip round a loop spans two echoes, hence the square. At level 0.67 with swing
            // and ping-pong 0.5, feedback is 0.4489, k is 0.67 and the output gains are 1 / 0.67:
            // the first echo leaves at 0.67 / 0.67 = 1, the second at 0.4489 / 0.67 = 0.67.
            fFeedback = g * g;
            const float k = std::pow(fFeedback, fSwingRatio);
            for (sChannel& ch : fCh) {
                ch.firstEchoGain = k;
                ch.gainA *= 2.0f / k;
                ch.gainB *= 2.0f / k;
            }
        } else {
            for (sChannel& ch : fCh)
                ch.firstEchoGain = 2.0f;
        }
    }

    const float hi = fFilterHi.getValue();
    if (differs(hi, fAppliedHi)) {
        fAppliedHi = hi;
        fHiCutOn = hi < 1.0f;
        // Maps 0..1 exponentially to 20..20000 Hz, 0.5 giving about 632 Hz, then to a fraction of
        // the sample rate.
        if (fHiCutOn)
            fHiCut.setCutoff(20.0f * std::exp(std::log(1000.0f) * hi) * fInverseRate);
    }
    const float lo = fFilterLo.getValue();
    if (differs(lo, fAppliedLo)) {
        fAppliedLo = lo;
        fLoCutOn = lo > 0.0f;
        if (fLoCutOn)
            fLoCut.setCutoff(20.0f * std::exp(std::log(1000.0f) * lo) * fInverseRate);
    }

    for (int32_t c = 0; c < channels; ++c)
        processChannel(fCh[c], buffer.fChannels[c], inputGain);
    buffer.fLevel = 1.0f;
    return true;
}

void cDelayBlock::processChannel(sChannel& ch, float* samples, float inputGain)
{
    const float fb = fFeedback;
    const bool hiOn = fHiCutOn;
    const bool loOn = fLoCutOn;
    for (int i = 0; i < kBatchFrames; ++i) {
        const float x = samples[i] * inputGain;
        float a = ch.lineA.read();
        if (hiOn)
            a = lowPass(ch.hiA2, lowPass(ch.hiA1, a, fHiCut), fHiCut);
        if (loOn)
            a = lowCut(ch.loA2, lowCut(ch.loA1, a, fLoCut), fLoCut);
        a = flush(a * fb);

        // Writing and advancing before the read makes this delay length - 1 samples, while lineA
        // and lineB are read before they are written and delay by their full length.
        ch.lineFirst.write(x);
        ch.lineFirst.advance();
        float u = flush(ch.lineFirst.read() * ch.firstEchoGain);

        float b = ch.lineB.read();
        if (hiOn) {
            // The first echo gets one filter stage where a full loop gets two, as it travels only
            // part of a loop.
            u = lowPass(ch.hiU, u, fHiCut);
            b = lowPass(ch.hiB2, lowPass(ch.hiB1, b, fHiCut), fHiCut);
        }
        if (loOn) {
            u = lowCut(ch.loU, u, fLoCut);
            b = lowCut(ch.loB2, lowCut(ch.loB1, b, fLoCut), fLoCut);
        }
        b = flush(b * fb);

        ch.lineA.write(x + a);
        ch.lineA.advance();
        ch.lineB.write(u + b);
        ch.lineB.advance();
        samples[i] = (u + b) * ch.gainB + a * ch.gainA;
    }
}

std::shared_ptr<iBlock> createDelayBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createDelayBlock");
    return makeBlock<cDelayBlock>(data);
}

}  // namespace Block
