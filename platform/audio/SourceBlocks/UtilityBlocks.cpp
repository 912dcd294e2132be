/*
 * Splits, repairs and measures audio one batch at a time. The crossover pulls its input once per
 * tick, divides it into two band buffers and serves both output ports from them. The click fixer
 * and the peak meter work on the buffer they are handed: one hides a jump behind a short fall and
 * a fade-in after a store row is written, the other holds peaks and writes them to the store. A
 * buffer's samples and its level are separate factors, so code that needs the real amplitude
 * multiplies the two. Step sizes and intervals come from the sample rate, so a new rate needs a
 * new prepare call.
 */
#include "UtilityBlocks.h"

#include <algorithm>
#include <cmath>

#include "BlockParams.h"
#include "LogUtils.h"

namespace Block {

namespace {

// Adding and removing a small offset flushes denormal values to zero.
inline float flushDenormal(float y) { return y + 0.0001f - 0.0001f; }

// A usable sample rate: a bad one falls back to 44.1 kHz.
inline float usableRate(float rate) { return rate >= 1.0f && rate < 1.0e7f ? rate : 44100.0f; }

// A value in 0..1; not a number gives the fallback.
inline float unitValue(float v, float fallback)
{
    // Not-a-number fails both comparisons of the clamp below and would pass straight through, so
    // it has to be caught first.
    if (v != v)
        return fallback;
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// Reads a float row as a tick. Not-a-number and magnitudes from 2e9 up give 0, because converting
// a float outside the int32 range is undefined.
inline int32_t tickFromRow(const Model::iStore& store, int32_t row)
{
    const float t = store.getFloat(row);
    return t == t && std::fabs(t) < 2.0e9f ? static_cast<int32_t>(t) : 0;
}

// Runs N one-pole stages in series per channel (state per stage); lo crossfades by f
// from stage N - 1 to stage N and hi is the rest of the input.
template <int N>
void splitOnePoles(float* const* lo, float* const* hi, float gain, float pole, float f, float (*state)[4])
{
    // The loop works on a local copy of the state, written back at the end. N may be at most 4,
    // the size of a state row; stages above N are not touched and keep their last values.
    float st[2][N];
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < N; ++k)
            st[c][k] = state[c][k];
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        for (int c = 0; c < 2; ++c) {
            const float x = lo[c][i];
            float s[N + 1];
            s[0] = x;
            for (int k = 1; k <= N; ++k) {
                // st still holds this stage's output from the previous frame here; the next line
                // replaces it, so the order of the two matters.
                s[k] = flushDenormal(s[k - 1] * gain + pole * st[c][k - 1]);
                st[c][k - 1] = s[k];
            }
            // With N = 3 and f = 0.2 the result is 80% of the second stage and 20% of the third,
            // which acts like 2.2 stages.
            const float low = s[N - 1] + (s[N] - s[N - 1]) * f;
            lo[c][i] = low;
            // Taking hi as the remainder makes lo + hi give back the input, apart from rounding,
            // whatever N and f are.
            hi[c][i] = x - low;
        }
    }
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < N; ++k)
            state[c][k] = st[c][k];
}

}  // namespace

// ---- cCrossoverBlock --------------------------------------------------------

// The second-order Linkwitz-Riley pair on both channels; hi is inverted so that lo + hi
// is an all-pass.
void cCrossoverBlock::splitLinkwitzRiley(float* const* lo, float* const* hi, const cLinkwitzRiley2Coefficients& k,
                                         cLrState* state)
{
    cLrState s[2] = {state[0], state[1]};
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        for (int c = 0; c < 2; ++c) {
            cLrState& t = s[c];
            const float x = lo[c][i];
            // Both bands share the input history and the feedback coefficients a1 and a2. The
            // newest and the oldest input have the same weight, so one factor serves both.
            const float low = flushDenormal(k.lowB0 * (x + t.x2) + k.lowB1 * t.x1 - k.a1 * t.low1 - k.a2 * t.low2);
            const float high =
                flushDenormal(k.highB0 * (x + t.x2) + k.highB1 * t.x1 - k.a1 * t.high1 - k.a2 * t.high2);
            // The history moves only after both outputs are computed, and the older slot is
            // written first so that its value is not lost.
            t.x2 = t.x1;
            t.x1 = x;
            t.low2 = t.low1;
            t.low1 = low;
            t.high2 = t.high1;
            t.high1 = high;
            lo[c][i] = low;
            hi[c][i] = -high;
        }
    }
    state[0] = s[0];
    state[1] = s[1];
}

cCrossoverBlock::cCrossoverBlock(const cConstructData& data) : abcBlock(data), fStore(data.fStore)
{
    const cConstructData& d = fConstructData;
    fEnableRow = bindFloatWrap(fEnable, d, "Enable", 0.0f);
    bindFloatWrap(fFreq, d, "Freq", 0.5f);
    bindFloatWrap(fSteepness, d, "Steepness", 0.0f);
    fTimeStampRow = fStore->findOrCreate("TimeStamp", Model::kFloatRow);
    fLo.setChannelCount(fChannels);
    fHi.setChannelCount(fChannels);
    fLo.fLevel = fHi.fLevel = 0.0f;
    registerPort(&fInEndpoint, "in", 0, fChannels);
    registerPort(&fLoEndpoint, "lo", kFirstOutputPort, fChannels);
    registerPort(&fHiEndpoint, "hi", kFirstOutputPort + 1, fChannels);
    // Listening to the block's own Enable row lets objectChanged restart the outputs when the
    // split is switched on.
    listenToRow(d, d.fListenerHandle, fEnableRow, this, 0);
}

cCrossoverBlock::~cCrossoverBlock() = default;

void cCrossoverBlock::prepare(float sampleRate)
{
    fSampleRate = usableRate(sampleRate);
    fLo.clear();
    fHi.clear();
    // unitValue cannot return a negative number, so -1 forces split to recompute the coefficients,
    // which depend on the sample rate.
    fLastFreq = -1.0f;
    std::fill(&fLrState[0], &fLrState[0] + 2, cLrState{});
}

// Whichever output is asked first in a tick does the work for both; the second request finds the
// tick unchanged and just copies its band. Pulling again would run the filters twice over one
// batch.
void cCrossoverBlock::process(int32_t port, cAudioBatchBuffer& buffer)
{
    if (buffer.fTick != fLastTick) {
        fLastTick = fLo.fTick = fHi.fTick = buffer.fTick;
        // The input goes to "lo" first; split it there when enabled.
        fInConnection.pull(fLo);
        if (fEnable.getValue() > 0.0f) {
            // The split works on the raw samples, so the high band needs the input's level as well
            // to keep the two bands in proportion.
            fHi.fLevel = fLo.fLevel;
            if (fLo.isSilent()) {
                fLo.fLevel = fHi.fLevel = 0.0f;
                std::fill(&fLrState[0], &fLrState[0] + 2, cLrState{});
            } else {
                split();
            }
        } else {
            // When disabled, the whole input stays in "lo" and "hi" is silent.
            fHi.fLevel = 0.0f;
        }
    }
    buffer.copyFrom(port == kFirstOutputPort ? fLo : fHi);
}

void cCrossoverBlock::split()
{
    const float freq = unitValue(fFreq.getValue(), 0.5f);
    // The power and the coefficients are recomputed only when the value moves. For example 0.5
    // gives 20 * 1000^0.5, about 632 Hz; at a rate of 22050 Hz the ceiling is 10804.5 Hz.
    if (freq != fLastFreq) {
        fLastFreq = freq;
        // 20 Hz .. 20 kHz, kept below the Nyquist frequency at low rates.
        const float fc = std::min(20.0f * std::pow(1000.0f, freq), 0.49f * fSampleRate);
        calcLinkwitzRiley2Coefficients(fLrCoefficients, fc, fSampleRate);
        // Both filter kinds are updated together, so a steepness change across 0.8 finds current
        // coefficients on either side.
        fOnePole.setCutoff(fc / fSampleRate);
    }
    const float steepness = unitValue(fSteepness.getValue(), 0.0f);
    // The band buffers always hold both channels; the two run side by side.
    float* const lo[2] = {fLo.fChannels[0], fLo.fChannels[1]};
    float* const hi[2] = {fHi.fChannels[0], fHi.fChannels[1]};
    if (steepness > 0.8f) {
        splitLinkwitzRiley(lo, hi, fLrCoefficients, fLrState);
        return;
    }
    // 1 to 4 one-pole stages, crossfading between neighbouring counts.
    const float e = 1.0f + 4.0f * steepness;
    // Steepness 0 gives e = 1, n = 1, f = 0: the output of one stage. 0.3 gives e = 2.2, n = 2, f
    // = 0.2.
    int32_t n = static_cast<int32_t>(e);
    float f = e - static_cast<float>(n);
    // From 0.75 up to 0.8 e reaches 4 or more. Holding n = 3 and f = 1 selects the fourth stage in
    // full and keeps within the four states per channel.
    if (n >= 4) {
        n = 3;
        f = 1.0f;
    }
    const float gain = fOnePole.a;
    const float pole = fOnePole.c;
    // The template argument is n + 1, because the crossfade needs the stage after the nth.
    switch (n) {
    case 1:
        splitOnePoles<2>(lo, hi, gain, pole, f, fOnePoleState);
        break;
    case 2:
        splitOnePoles<3>(lo, hi, gain, pole, f, fOnePoleState);
        break;
    default:
        splitOnePoles<4>(lo, hi, gain, pole, f, fOnePoleState);
        break;
    }
}

// Acts only when the row has become positive. The Linkwitz-Riley history dates from before the
// bypass and is dropped before the outputs are woken.
void cCrossoverBlock::objectChanged(int32_t row, int32_t)
{
    if (row != fEnableRow || !(fStore->getFloat(fEnableRow) > 0.0f))
        return;
    std::fill(&fLrState[0], &fLrState[0] + 2, cLrState{});
    wake(0, tickFromRow(*fStore, fTimeStampRow));
}

// Both outputs derive from the same input, so both are woken whichever port is named.
void cCrossoverBlock::wake(int32_t, int32_t tick)
{
    wakeEndpoint(fLoEndpoint, tick);
    wakeEndpoint(fHiEndpoint, tick);
}

std::shared_ptr<iBlock> createCrossoverBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createCrossoverBlock");
    return makeBlock<cCrossoverBlock>(data);
}

// ---- cClickFixBlock ---------------------------------------------------------

cClickFixBlock::cClickFixBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    // Blocks without a conf share one global trigger row; a conf names a separate one.
    const std::string name = d.fConf.empty() ? std::string("GlobalClickFix") : d.fConf;
    fTriggerRow = Model::findOrCreateFloat(*d.fStore, name, 0.0f);
    listenToRow(d, d.fListenerHandle, fTriggerRow, this, 0);
}

cClickFixBlock::~cClickFixBlock() = default;

void cClickFixBlock::prepare(float sampleRate)
{
    fSampleRate = usableRate(sampleRate);
    fRampStep = 1.0f / (0.1f * fSampleRate);  // 100 ms fade-in
    std::fill(fLastSamples, fLastSamples + kMaxChannels, 0.0f);
    fReportInterval = static_cast<int32_t>(fSampleRate * 27.0f * 0.001f);
}

// A write to the row is the trigger; its value is not read. It is ignored during a fade-in and
// while the last finished peak window was 0.001 or less, since there is then next to nothing to
// fade from.
void cClickFixBlock::objectChanged(int32_t row, int32_t)
{
    if (row == fTriggerRow && !fRampActive && fLastPeak > 0.001f)
        fFixPending = true;
}

void cClickFixBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    const int32_t channels = buffer.fCount;
    // The pending fix comes before the silence test, so the fall is played even if the input has
    // just stopped. The batch's own audio is overwritten.
    if (fFixPending) {
        // One batch falling from the last sample heard to 1/64 of it.
        for (int32_t c = 0; c < channels; ++c) {
            const float last = c < kMaxChannels ? fLastSamples[c] : 0.0f;
            float* ch = buffer.fChannels[c];
            // A last sample of 0.64 gives 0.64 at frame 0 and, with 64 frames, 0.01 at frame 63.
            for (int32_t k = 0; k < kBatchFrames; ++k)
                ch[k] = last * static_cast<float>(kBatchFrames - k) / static_cast<float>(kBatchFrames);
        }
        // fLastSamples already has the level multiplied in, so the level must be 1 here or it
        // would count twice.
        buffer.fLevel = 1.0f;
        fRampPosition = 0.0f;
        fFixPending = false;
        fRampActive = true;
        return;
    }
    // Silence ends a fade-in early. Clearing fLastPeak also blocks new triggers until another peak
    // window has been completed.
    if (buffer.isSilent()) {
        fRampActive = false;
        fPeakHold = fLastPeak = 0.0f;
        fSamplesSinceReport = 0;
        return;
    }
    if (fRampActive) {
        // Frames form the outer loop so that the channels share one gain per frame. After the
        // break the rest of the batch stays at full gain.
        for (int32_t k = 0; k < kBatchFrames; ++k) {
            for (int32_t c = 0; c < channels; ++c)
                buffer.fChannels[c][k] *= fRampPosition;
            fRampPosition += fRampStep;
            if (fRampPosition >= 1.0f) {
                fRampActive = false;
                break;
            }
        }
    }
    const float level = buffer.fLevel;
    float peak = 0.0f;
    for (int32_t c = 0; c < channels; ++c) {
        const float* ch = buffer.fChannels[c];
        if (c < kMaxChannels)
            fLastSamples[c] = level * ch[kBatchFrames - 1];
        // Every fourth frame of the first 60 is enough for a peak estimate.
        float channelPeak = 0.0f;
        for (int32_t k = 0; k <= 56; k += 4)
            channelPeak = std::max(channelPeak, std::fabs(ch[k]));
        peak = std::max(peak, channelPeak);
    }
    fPeakHold = std::max(fPeakHold, peak * std::fabs(level));
    fSamplesSinceReport += kBatchFrames;
    // At 44.1 kHz the interval is 1190 frames, so with 64-frame batches a window closes after 19
    // of them, at 1216.
    if (fSamplesSinceReport > fReportInterval) {
        fLastPeak = fPeakHold;
        fPeakHold = 0.0f;
        fSamplesSinceReport = 0;
    }
}

std::shared_ptr<iBlock> createClickFixBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createClickFixBlock");
    return makeBlock<cClickFixBlock>(data);
}

// ---- cPeakMeasureBlock ------------------------------------------------------

cPeakMeasureBlock::cPeakMeasureBlock(const cConstructData& data) : abcFilter(data), fStore(data.fStore)
{
    const cConstructData& d = fConstructData;
    fChannelAverage = d.fConf == "chaverage";
    fPeakRowLeft = Model::findOrCreateFloat(*fStore, d.fModelPrefix + "MeasuredPeakL", 0.0f, true);
    fPeakRowRight = Model::findOrCreateFloat(*fStore, d.fModelPrefix + "MeasuredPeakR", 0.0f, true);
    const int32_t guiRow = Model::findOrCreateFloat(*fStore, "GuiWindowIsOpen", 0.0f);
    fGuiOpen.bind(fStore, guiRow, d.fParameterHandle);
}

void cPeakMeasureBlock::prepare(float sampleRate)
{
    fSampleRate = usableRate(sampleRate);
    fReportInterval = static_cast<int32_t>(fSampleRate * fIntervalMs * 0.001f);
}

void cPeakMeasureBlock::publish()
{
    fStore->setFloat(fPeakRowLeft, fReportedLeft);
    fStore->setFloat(fPeakRowRight, fReportedRight);
}

// While the GUI row is 0 nothing is written, so the peak rows keep their last values.
void cPeakMeasureBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    // The audio passes unchanged; no measuring while nobody looks.
    if (fGuiOpen.getValue() == 0.0f)
        return;
    if (buffer.isSilent()) {
        // Silence is reported at once instead of waiting for the window to end.
        fReportedLeft = fReportedRight = 0.0f;
        publish();
        fSamplesSinceReport = 0;
        return;
    }
    const float level = std::fabs(buffer.fLevel);
    const int32_t channels = std::min(fChannels, buffer.fCount);
    for (int32_t c = 0; c < channels && c < 2; ++c) {
        const float* ch = buffer.fChannels[c];
        float peak = 0.0f;
        for (int32_t k = 0; k < kBatchFrames; ++k)
            peak = std::max(peak, std::fabs(ch[k]));
        // The level is a common factor of the batch, so scaling the peak once equals scaling the
        // samples; its sign was removed above.
        peak *= level;
        float& held = c == 0 ? fPeakLeft : fPeakRight;
        held = std::max(held, peak);
    }
    fSamplesSinceReport += kBatchFrames;
    if (fSamplesSinceReport > fReportInterval) {
        fReportedLeft = fPeakLeft;
        fReportedRight = fPeakRight;
        fPeakLeft = fPeakRight = 0.0f;
        fSamplesSinceReport = 0;
        // With one channel fPeakRight is not measured, so the left peak is copied before the
        // averaging below reads both.
        if (fChannels == 1)
            fReportedRight = fReportedLeft;
        // Peaks of 0.6 and 0.4 both become 0.67, which is above their plain mean of 0.5.
        if (fChannelAverage)
            fReportedLeft = fReportedRight = (fReportedLeft + fReportedRight) * 0.67f;
        publish();
    }
}

std::shared_ptr<iBlock> createPeakMeasureBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createPeakMeasureBlock");
    return makeBlock<cPeakMeasureBlock>(data);
}

}  // namespace Block
