/*
 * Adds a reverb tail to the batch in place. prepare sizes the delay lines from the sample rate;
 * each batch then picks up changed parameters, asks the tail follower whether there is still
 * anything to compute, and runs the network frame by frame. The input is summed to mono, delayed,
 * and sent to two comb and all-pass chains whose slightly different line lengths create the stereo
 * image. Any change to room, damping or pre-delay also discards the tail count, so that it is
 * worked out again.
 */
#include "SimpleReverbBlock.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "BlockParams.h"
#include "DspRecords.h"
#include "EffectBlockFamily.h"
#include "LogUtils.h"

namespace Block {

namespace {

// Half the stereo spread in seconds (11.5 samples at 44.1 kHz).
constexpr float kSpread = 0.00026077096f;
// At 44.1 kHz these come to about 1116 up to 1617 samples before the spread. They must stay in
// ascending order, because the tail length takes the last comb as the longest.
constexpr float kCombSeconds[cSimpleReverbBlock::kCombs] = {0.025306122f, 0.026938776f, 0.028956916f,
                                                            0.030748298f, 0.0322449f,   0.033809524f,
                                                            0.035306122f, 0.036666665f};
constexpr float kAllPassSeconds[cSimpleReverbBlock::kAllPasses] = {0.0126077095f, 0.01f, 0.0077324263f,
                                                                   0.0051020407f};
// The combs are summed, and at the highest feedback of 0.98 each one can build a steady input up
// to 1 / (1 - 0.98) = 50 times, so the input goes in small.
constexpr float kInputScale = 0.015f;
// The tail is over when the combs have fallen by this much.
constexpr double kTailFloor = 1e-5;


// Rounds to whole samples and keeps the result from 1 to ten million, so the cast cannot overflow
// and no line is empty. A 0.01 s line at 48 kHz is 467 samples with the negative spread and 493
// with the positive one.
int lineSamples(float seconds, float offset, float rate)
{
    const float n = (seconds + offset) * rate + 0.5f;
    return std::max(static_cast<int>(std::min(n, 1.0e7f)), 1);
}

}  // namespace

cSimpleReverbBlock::cSimpleReverbBlock(const cConstructData& data) : abcFilter(data)
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 1.0f);
    bindFloatWrap(fRoomSize, d, "RoomSize", 0.1f);
    bindFloatWrap(fDampening, d, "Dampening", 0.1f);
    bindFloatWrap(fPreDelayRow, d, "PreDelay", 0.0f);
    bindFloatWrap(fMix, d, "Mix", 1.0f);
}

void cSimpleReverbBlock::prepare(float sampleRate)
{
    sampleRate = usableSampleRate(sampleRate);
    abcFilter::prepare(sampleRate);
    for (int c = 0; c < 2; ++c) {
        const float offset = c == 0 ? -kSpread : kSpread;
        for (int i = 0; i < kCombs; ++i) {
            const int n = lineSamples(kCombSeconds[i], offset, sampleRate);
            fComb[c][i].line.setCapacity(n);
            fComb[c][i].line.setLength(n);
            fComb[c][i].store = 0.0f;
        }
        for (int i = 0; i < kAllPasses; ++i) {
            const int n = lineSamples(kAllPassSeconds[i], offset, sampleRate);
            fAllPass[c][i].line.setCapacity(n);
            fAllPass[c][i].line.setLength(n);
            fAllPass[c][i].gain = 0.5f;
        }
    }
    // One more than half a second: written, advanced and read, a line of length n + 1
    // delays by n.
    fPreDelay.setCapacity(static_cast<int>((sampleRate + 1.0f) * 0.5f) + 1);
    // No bounded parameter can be -1, so the first batch after prepare sets the comb coefficients
    // and the pre-delay length.
    fAppliedRoom = fAppliedDamp = fAppliedPreDelay = -1.0f;
    fTail = -1;
}

void cSimpleReverbBlock::updateParameters()
{
    const float room = bounded(fRoomSize.getValue(), 0.0f, 1.0f, 0.1f);
    const float damp = bounded(fDampening.getValue(), 0.0f, 1.0f, 0.1f);
    if (differs(room, fAppliedRoom) || differs(damp, fAppliedDamp)) {
        fAppliedRoom = room;
        fAppliedDamp = damp;
        for (auto& channel : fComb)
            for (cDelayComb& comb : channel) {
                // The two damping weights add up to 1, so the low-pass in the loop passes a
                // constant unchanged and only dulls the highs. Damping 1 gives 0.4 and 0.6.
                comb.damp1 = damp * 0.4f;
                comb.damp2 = 1.0f - comb.damp1;
                // Maps the room to 0.7..0.98. Staying below 1 is what makes the combs die away,
                // and it keeps the logarithm in the tail length negative.
                comb.feedback = room * 0.28f + 0.7f;
            }
        fTail = -1;
    }
    const float pre = bounded(fPreDelayRow.getValue(), 0.0f, 1.0f, 0.0f);
    if (differs(pre, fAppliedPreDelay)) {
        fAppliedPreDelay = pre;
        // The extra 1 matches the order in run: with a pre-delay of 0 the line has length 1 and
        // hands back the sample just written. At 1 the length equals the capacity set in prepare.
        fPreDelay.setLength(static_cast<int>(pre * fSampleRate * 0.5f + 0.5f) + 1);
        fTail = -1;
    }
}

void cSimpleReverbBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    // Off: the batch passes unchanged and the lines keep what they hold.
    const bool on = fEnable.getValue() >= 0.5f;
    // The first batch after switching off still runs, to fade the reverb out; only the following
    // ones are skipped.
    if (!on && !fWasOn)
        return;
    const bool switching = on != fWasOn;
    fWasOn = on;
    const int32_t channels = std::min(fChannels, std::min(buffer.fCount, 2));
    if (channels < 1)
        return;
    updateParameters();

    // Until the combs have died away: the pre-delay, then the longest comb at the current
    // feedback, then the all-passes.
    const auto tailLength = [&] {
        // Channel 1 carries the positive spread, so its lines are the longer ones and bound both
        // channels.
        const double fb = fComb[1][0].feedback;
        // Number of trips round the loop until the feedback alone has reduced the signal to the
        // floor: 37 at feedback 0.728 (room 0.1), 570 at 0.98 (room 1).
        const double passes = std::ceil(std::log(kTailFloor) / std::log(fb));
        double allPasses = 0.0;
        for (const cDelayAllPass& a : fAllPass[1])
            allPasses += a.line.length;
        const double tail = fPreDelay.length + passes * fComb[1][kCombs - 1].line.length + 4.0 * allPasses;
        return static_cast<int32_t>(std::min(tail, static_cast<double>(INT_MAX / 2)));
    };
    if (!followTail(buffer, fTail, tailLength))
        return;
    run(buffer, channels, switching, on);
}

void cSimpleReverbBlock::run(cAudioBatchBuffer& buffer, int32_t channels, bool switching, bool on)
{
    ++fProcessedBatches;
    clearNonFiniteInput(buffer, channels);
    const float mix = bounded(fMix.getValue(), 0.0f, 4.0f, 1.0f);
    float* left = buffer.fChannels[0];
    // With one channel both pointers name the same samples, so the mono sum is twice the input,
    // just as for two equal channels. Both inputs are therefore read before either output is
    // written.
    float* right = channels > 1 ? buffer.fChannels[1] : buffer.fChannels[0];
    for (int i = 0; i < kBatchFrames; ++i) {
        const float l = left[i];
        const float r = right[i];
        fPreDelay.write((l + r) * kInputScale);
        fPreDelay.advance();
        const float g = fPreDelay.read();
        float out[2];
        for (int c = 0; c < 2; ++c) {
            float sum = 0.0f;
            for (cDelayComb& comb : fComb[c]) {
                // Read before write at the same position gives a delay of the full line length.
                // The sum takes the undamped output; damping acts only on what is fed back.
                const float o = comb.line.read();
                comb.store = guardDenormal(comb.damp1 * comb.store + comb.damp2 * o);
                comb.line.write(guardDenormal(g + comb.store * comb.feedback));
                comb.line.advance();
                sum += o;
            }
            for (cDelayAllPass& a : fAllPass[c])
                sum = a.process(sum);
            out[c] = sum;
        }
        // Switching fades the reverb in or out over the batch.
        float m = mix;
        // Fading in ends at exactly 1 and fading out at exactly 0 on the last frame, so the next
        // batch continues without a step.
        if (switching)
            m *= on ? static_cast<float>(i + 1) / kBatchFrames
                    : static_cast<float>(kBatchFrames - 1 - i) / kBatchFrames;
        if (channels > 1) {
            left[i] = l + out[0] * m;
            right[i] = r + out[1] * m;
        } else {
            // Both chains run for mono too, and their mean is added.
            left[i] = l + (out[0] + out[1]) * 0.5f * m;
        }
    }
}

std::shared_ptr<iBlock> createSimpleReverbBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createSimpleReverbBlock");
    return makeBlock<cSimpleReverbBlock>(data);
}

}  // namespace Block
