/*
 * Folds batches of audio into one running value and pushes it into a model history each time
 * enough frames have gone by for a point. The fold, the frame count and the pending value carry
 * over from batch to batch. Call init first, since it sets the mode and the time per point that
 * the rest relies on; prepare then turns that time into frames.
 */
#include "AudioVizHistory.h"

#include <cmath>
#include <limits>

#include "BlockParams.h"

void cAudioVizHistory::init(const Block::cConstructData& data, int32_t pointCount, float msPerPoint,
                            const std::string& name, int32_t mode)
{
    fMode = mode;
    // Needs fMode set first: the smallest-magnitude fold starts at 1 and falls, the others start
    // at 0 and rise.
    fAccumulator = resetValue();
    fFramesInPoint = 0;
    fStore = data.fStore;
    fEnabled = false;
    const std::string tickName = "AudioVizNonSilenceTick_" + name;
    Block::bindOutputFloatWrap(fTickView, data, tickName.c_str(), 1.0f, false);
    fPointCount = pointCount > kMaxPoints ? kMaxPoints : pointCount;
    fMsPerPoint = msPerPoint;
    if (fPointCount < 1) {
        fPointCount = 0;
        return;
    }
    fHistory.init(fStore, data.fModelPrefix + "AudioVizHistory_" + name, fPointCount, 0.0f, true);
    fEnabled = true;
}

void cAudioVizHistory::setSamplesPerPoint(int32_t frames)
{
    // Below one batch a point would still be pushed once per batch and the
    // frame count would only grow.
    fSamplesPerPoint = frames < Block::kBatchFrames ? Block::kBatchFrames : frames;
}

void cAudioVizHistory::prepare(float sampleRate)
{
    const double frames = static_cast<double>(sampleRate) * static_cast<double>(fMsPerPoint) * 0.001;
    // Written as a negation so that a NaN lands here too; the 0 is then raised to one batch.
    if (!(frames > 0.0))
        setSamplesPerPoint(0);
    else if (frames >= static_cast<double>(std::numeric_limits<int32_t>::max() / 2))
        setSamplesPerPoint(std::numeric_limits<int32_t>::max() / 2);
    else
        setSamplesPerPoint(static_cast<int32_t>(frames));
}

void cAudioVizHistory::countTick()
{
    ++fTickCount;
    fTickView.setValue(static_cast<float>(fTickCount));
}

void cAudioVizHistory::addBatch(const Block::cAudioBatchBuffer& buffer)
{
    if (!fEnabled)
        return;
    countTick();
    if (!fIsMarker) {
        float acc = fAccumulator;
        if (buffer.isSilent() || buffer.fCount <= 0) {
            // The samples of a silent batch carry nothing: it folds as zeros.
            if (fMode == kSmallestMagnitude && std::fabs(acc) > 0.0f)
                acc = 0.0f;
        } else {
            const float level = buffer.fLevel;
            for (int32_t c = 0; c < buffer.fCount; ++c) {
                const float* ch = buffer.fChannels[c];
                for (int32_t i = 0; i < Block::kBatchFrames; ++i) {
                    const float x = level == 1.0f ? ch[i] : ch[i] * level;
                    const float a = std::fabs(x);
                    switch (fMode) {
                    case kSmallestMagnitude:
                        if (a < std::fabs(acc))
                            acc = x;
                        break;
                    case kSignedLargest:
                        if (a > std::fabs(acc))
                            acc = x;
                        break;
                    default:
                        if (a > acc)
                            acc = a;
                        break;
                    }
                }
            }
        }
        fAccumulator = acc;
    }
    fFramesInPoint += Block::kBatchFrames;
    if (fFramesInPoint >= fSamplesPerPoint) {
        // A pending value replaces the fold for one point and is then used up. A marker never
        // folds, so without one it pushes the reset value.
        if (fPendingValue != 0.0f) {
            fHistory.push(fPendingValue);
            fPendingValue = 0.0f;
        } else {
            fHistory.push(fAccumulator);
        }
        fAccumulator = resetValue();
        // The surplus is kept so that points stay on time on average: at 441 frames per point, 7
        // batches make 448 and 7 frames count toward the next point.
        fFramesInPoint -= fSamplesPerPoint;
    }
}

void cAudioVizHistory::clear()
{
    if (!fEnabled)
        return;
    // Only the history is overwritten; the point being folded keeps its value and frames.
    for (int32_t i = 0; i < fPointCount; ++i)
        fHistory.push(0.0f);
    countTick();
}
