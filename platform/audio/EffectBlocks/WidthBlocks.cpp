/*
 * Processes audio in place with two blocks: one rebalances the sum and difference of a stereo
 * pair, the other leaves the sound alone and gathers peaks for a display. The width block smooths
 * its setting, turns it into two gains and ramps to them within the batch, so the gains reached
 * become the start of the next ramp. The display block turns the loudest sample of several audible
 * batches into one history point. Its observer only raises atomic flags, and the next batch
 * carries the work out.
 */
#include "WidthBlocks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "BlockParams.h"
#include "EffectBlockFamily.h"
#include "LogUtils.h"

namespace Block {

namespace {


// The prefixed row, created holding initialValue when missing; in no parameter set.
int32_t findOrCreateOwnRow(const cConstructData& d, const char* name, float initialValue)
{
    return findOrCreateGlobalRow(*d.fStore, d.fModelPrefix + name, initialValue);
}

// The leading decimal digits of the conf; none gives 0, an empty conf the default.
int32_t pointsFromConf(const std::string& conf)
{
    if (conf.empty())
        return cAudioWaveVizBlock::kDefaultPoints;
    int64_t n = 0;
    for (char c : conf) {
        if (c < '0' || c > '9')
            break;
        // Capping at every digit keeps the 64-bit product from overflowing however long the digits
        // run: "300x" gives 300 and "99999999999" gives INT_MAX.
        n = std::min<int64_t>(n * 10 + (c - '0'), INT_MAX);
    }
    return static_cast<int32_t>(n);
}

}  // namespace

// ---------------------------------------------------------------------------

cStereoWidthBlock::cStereoWidthBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatParam(fWidth, d, "Width", Model::makeMetaString(0.5f, 11, 0.0f, 1.0f, 0.5f, "%f"));
    bindFloatWrap(fEnable, d, "Enable", 1.0f);
}

void cStereoWidthBlock::prepare(float sampleRate)
{
    sampleRate = usableSampleRate(sampleRate);
    abcFilter::prepare(sampleRate);
    fSlew.threshold = 0.016384f;
    // The limit is in the units of the slew state, which holds 16384 times the width: at 48000 Hz
    // it is 614.4, or 0.0375 of the width range.
    fSlew.maxStep = sampleRate * 0.00005f / 64.0f * 16384.0f;
    fSlew.factor = 1.0f - std::exp(-3.1415927f * 999.99994f * fSlew.maxStep);
}

// Gains of 0.5 give back the input, since 0.5 * m - 0.5 * s is left and 0.5 * m + 0.5 * s is
// right. Both channels must exist, which the caller checks first.
void cStereoWidthBlock::ramp(cAudioBatchBuffer& buffer, float side, float mid)
{
    float* left = buffer.fChannels[0];
    float* right = buffer.fChannels[1];
    const float sideStep = (fPreviousSide - side) / 64.0f;
    const float midStep = (fPreviousMid - mid) / 64.0f;
    for (int i = 0; i < kBatchFrames; ++i) {
        // The weight falls to 0 on the last frame, so the batch ends exactly on the new gains and
        // the next ramp can start from them without a jump.
        const float k = static_cast<float>(kBatchFrames - 1 - i);
        const float sideNow = side + k * sideStep;
        const float midNow = mid + k * midStep;
        const float s = right[i] - left[i];
        const float m = right[i] + left[i];
        left[i] = m * midNow - s * sideNow;
        right[i] = m * midNow + s * sideNow;
    }
    fPreviousSide = side;
    fPreviousMid = mid;
}

void cStereoWidthBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    if (fChannels < 2 || buffer.fCount < 2)
        return;
    const bool silent = buffer.isSilent();
    if (fEnable.getValue() == 0.0f) {
        // Switching off glides to the unchanged signal (both gains 0.5) within one batch;
        // switching on later starts from there.
        if ((fPreviousSide != 0.5f || fPreviousMid != 0.5f) && !silent)
            ramp(buffer, 0.5f, 0.5f);
        fPreviousSide = fPreviousMid = fPreviousWidth = 0.5f;
        // The state is put at the middle and the first-call mark is cleared, so that switching on
        // glides to the set width instead of jumping to it.
        fSlew.state = 0.5f * 16384.0f;
        fSlew.first = false;
        return;
    }
    float target = fWidth.getValue();
    // A NaN fails the comparison with itself and becomes the neutral width; it must not reach the
    // slew state, which carries over to later batches.
    target = target == target ? std::min(std::max(target, 0.0f), 1.0f) : 0.5f;
    fSlew.process(&fSlew.state, target);
    const float w = fSlew.state / 16384.0f;
    // A silent batch still moves the slew state but leaves the previous gains as they are, so the
    // next audible batch ramps from the gains last used on sound.
    if ((w == 0.5f && fPreviousWidth == 0.5f) || silent)
        return;
    float side = 0.5f, mid = 0.5f;
    if (w == 0.5f) {
        // Arriving at the middle ends on the gains of the unchanged signal, which the
        // following batches pass through untouched.
    } else if (w > 0.5f) {
        // Above the middle the difference gains level while the sum loses it. A width of 0.75
        // gives b = 3, so mid is -9 dB (about 0.355) and side -3 dB (about 0.708); a width of 1
        // gives -12 dB and 0 dB.
        const float b = (w - 0.5f) * 12.0f;
        mid = std::pow(10.0f, (-6.0f - b) / 20.0f);
        side = std::pow(10.0f, (b - 6.0f) / 20.0f);
    } else {
        // Below the middle only the difference shrinks, in a straight line: at width 0 both
        // channels carry half the sum, which is mono.
        side = w;
    }
    ramp(buffer, side, mid);
    fPreviousWidth = w;
}

// ---------------------------------------------------------------------------

cAudioWaveVizBlock::cAudioWaveVizBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 1.0f);
    bindFloatWrap(fLimitEnable, d, "LimitEnable", 0.0f);
    bindFloatWrap(fGainOutput, d, "GainOutput", 1.0f);
    bindOutputFloatWrap(fTickView, d, "NonSilenceTick", 1.0f, true);
    fMsRow = findOrCreateOwnRow(d, "AudioVizHistoryMsPP", 11.609977f);
    fMsPerPoint.bind(d.fStore, fMsRow, d.fParameterHandle);
    fResetRow = findOrCreateOwnRow(d, "ResetVizVectorTrig", 0.0f);
    // Listening starts only after both row numbers are known, because objectChanged tells its rows
    // apart by them.
    listenToRow(d, d.fListenerHandle, fMsRow, this);
    listenToRow(d, d.fListenerHandle, fResetRow, this);
    const int32_t points = pointsFromConf(d.fConf);
    // A bad conf cannot ask for an unbounded number of rows.
    fPoints = std::min(points, 2048);
    if (fPoints >= 1)
        fHistory.init(d.fStore, d.fModelPrefix + "AudioVizHistory", fPoints, 0.0f, true);
    else
        fPoints = 0;
}

void cAudioWaveVizBlock::updateSamplesPerPoint()
{
    // The default of 11.609977 ms at 44100 Hz comes to about 512 frames, so a point is complete
    // after eight batches of 64.
    const double frames = static_cast<double>(fMsPerPoint.getValue()) * fSampleRate * 0.001;
    // At least one batch per point; broken values (NaN, negative, huge) stay in range.
    if (!(frames >= kBatchFrames))
        fSamplesPerPoint = kBatchFrames;
    else
        fSamplesPerPoint = static_cast<int32_t>(std::min(frames, static_cast<double>(INT_MAX / 2)));
}

void cAudioWaveVizBlock::prepare(float sampleRate)
{
    abcFilter::prepare(usableSampleRate(sampleRate));
    updateSamplesPerPoint();
    fFrames = 0;
}

// Only a nonzero reset row raises the request, so the 0 that processInPlace writes back to the row
// does not ask for another reset.
void cAudioWaveVizBlock::objectChanged(int32_t row, int32_t)
{
    if (row == fMsRow)
        fMsChanged.store(true, std::memory_order_release);
    else if (row == fResetRow && fConstructData.fStore->getFloat(fResetRow) != 0.0f)
        fResetAsked.store(true, std::memory_order_release);
}

void cAudioWaveVizBlock::push(float value)
{
    if (fPoints > 0)
        fHistory.push(value);
}

void cAudioWaveVizBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    if (fMsChanged.exchange(false, std::memory_order_acq_rel)) {
        fFrames = 0;
        updateSamplesPerPoint();
    }
    // Requests are served before the enable and silence checks, so the view can be cleared while
    // the block is off or nothing plays. One zero is pushed for each point of the history.
    if (fResetAsked.exchange(false, std::memory_order_acq_rel)) {
        for (int32_t i = 0; i < fPoints; ++i)
            push(0.0f);
        fConstructData.fStore->setFloat(fResetRow, 0.0f);
        ++fTick;
        fTickView.setValue(static_cast<float>(fTick));
    }
    // Silent batches add neither a tick nor frames, so a point spans audible time only. Written as
    // a negated comparison, the test also counts a NaN as off.
    if (!(fEnable.getValue() >= 0.5f) || buffer.isSilent())
        return;
    ++fTick;
    fTickView.setValue(static_cast<float>(fTick));
    const float level = std::isfinite(buffer.fLevel) ? std::fabs(buffer.fLevel) : 0.0f;
    float peak = fPeak;
    const int32_t channels = std::min(fChannels, buffer.fCount);
    for (int32_t c = 0; c < channels; ++c) {
        const float* x = buffer.fChannels[c];
        for (int i = 0; i < kBatchFrames; ++i)
            peak = std::max(peak, std::fabs(x[i]) * level);  // NaN samples are skipped
    }
    fPeak = peak;
    fFrames += kBatchFrames;
    if (fFrames < fSamplesPerPoint)
        return;
    float value = fGainOutput.getValue() * peak;
    // A value that is not finite is brought into range even with the limit off: infinity becomes 1
    // and NaN becomes 0. Finite values above 1 pass unless the limit is on.
    if (fLimitEnable.getValue() > 0.0f || !std::isfinite(value))
        value = value == value ? std::min(std::max(value, 0.0f), 1.0f) : 0.0f;
    push(value);
    fPeak = 0.0f;
    fFrames = 0;
}

// ---------------------------------------------------------------------------

std::shared_ptr<iBlock> createStereoWidthBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createStereoWidthBlock");
    return makeBlock<cStereoWidthBlock>(data);
}

std::shared_ptr<iBlock> createAudioWaveVizBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createAudioWaveVizBlock");
    return makeBlock<cAudioWaveVizBlock>(data);
}

}  // namespace Block
