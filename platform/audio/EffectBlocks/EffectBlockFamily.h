#pragma once
// What the effect blocks share: global rows, the mapped-value parameter cache,
// the host-tempo position and the cross-modulation of a parameter.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "AudioBatch.h"
#include "FiniteSample.h"
#include "Model.h"

namespace Block {

// The row of a global (unprefixed) float; created holding initialValue when missing.
int32_t findOrCreateGlobalRow(Model::iStore& store, const std::string& name, float initialValue);

// A float parameter that keeps its mapped value until the row changes or the
// owner invalidates it (in prepare).
class cCachedParam : public Model::cFloatParam {
public:
    float get()
    {
        if (fMappedValid.load(std::memory_order_acquire))
            return fMapped;
        fMapped = getTaperedValue();
        fMappedValid.store(true, std::memory_order_release);
        return fMapped;
    }
    void invalidate() { fMappedValid.store(false, std::memory_order_release); }
    void objectChanged(int32_t row, int32_t userId) override
    {
        Model::cFloatParam::objectChanged(row, userId);
        invalidate();
    }

private:
    std::atomic<bool> fMappedValid{false};
    float fMapped = 0.0f;
};

// The running song position in bars (four beats) of a tempo-synchronised
// block: follows the host position when it jumps, otherwise advances by the
// host tempo.
class cHostTempoSync {
public:
    explicit cHostTempoSync(const std::shared_ptr<Model::iStore>& store);

    // Seconds per sample; the owner's prepare sets 1 / rate.
    void setSampleRate(float rate) { step = rate > 0.0f ? 1.0 / rate : 1.0 / 44100.0; }
    // The position at the start of the batch; then moves on by frames samples.
    double advance(int frames);

    std::shared_ptr<Model::iStore> store;
    int32_t rowTempo = -1;
    int32_t rowBeat = -1;
    int32_t rowFrac = -1;
    double step = 1.0 / 44100.0;
    double lastHostPosition = -1.0;
    double position = 0.0;
    double barsPerSecond = 2.0;
};

// Cross-modulation of a parameter value v (0..1) by the "XMod" value x with
// the amount a (0..1, 0.5 = none).
float modulateByXMod(float v, float x, float a);

// Zeroes the samples of the batch's first `channels` channels that are not finite, before they
// reach a block's lines or filter states; one check per sample, once per batch.
inline void clearNonFiniteInput(cAudioBatchBuffer& buffer, int32_t channels)
{
    for (int32_t c = 0; c < channels; ++c)
        clearNonFinite(buffer.fChannels[c], kBatchFrames);
}

// A value that compares neither below nor above the kept one is no change (NaN included).
inline bool differs(float value, float kept) { return value < kept || value > kept; }

// A row value within [lo, hi]; not a number gives the fallback.
inline float bounded(float v, float lo, float hi, float fallback)
{
    if (v != v)
        return fallback;
    return v < lo ? lo : (v > hi ? hi : v);
}

// The whole number after the entry "size" in a comma-separated conf (the last one wins); 0
// without one.
int32_t sizeFromConf(const std::string& conf);

// The sample rate a block prepares for: 44100 stands in for one below 1 or not finite.
inline float usableSampleRate(float rate) { return rate >= 1.0f && std::isfinite(rate) ? rate : 44100.0f; }

// A curve through (0, 0) and (1, 1) whose bend is k: 0.5 is the straight line, k below it sags
// and above it bulges. k is kept inside (0, 1) and a NaN x counts as 0, so it stays finite on 0..1.
inline float tensionCurve(float k, float x)
{
    if (!(k == k))
        k = 0.5f;
    k = k < 1e-6f ? 1e-6f : (k > 0.999999f ? 0.999999f : k);
    if (!(x == x))
        x = 0.0f;
    return k * x / ((2.0f * k - 1.0f) * x + 1.0f - k);
}

// One silent batch of a block's tail: on the first one `remaining` (-1: no tail running) takes
// tailLength(), the frames still to ring out. While frames remain the batch becomes zeros at
// level 1 for the block to run over, counting down a batch at a time; once none remain it goes
// out at level 0 and the answer is false: the block has nothing more to do.
template <class tLength>
bool ringOutSilentBatch(cAudioBatchBuffer& buffer, int32_t& remaining, tLength tailLength)
{
    if (remaining < 0)
        remaining = tailLength();
    if (remaining <= 0) {
        buffer.fLevel = 0.0f;
        return false;
    }
    remaining = remaining > kBatchFrames ? remaining - kBatchFrames : 0;
    buffer.clear();
    buffer.fLevel = 1.0f;
    return true;
}

// The tail rule for any batch: a sounding one (its level folded into the samples) ends a running
// tail; a silent one (level 0 or not a number) rings out as above.
template <class tLength>
bool followTail(cAudioBatchBuffer& buffer, int32_t& remaining, tLength tailLength)
{
    if (!buffer.isSilent() && std::isfinite(buffer.fLevel)) {
        remaining = -1;
        if (buffer.fLevel != 1.0f) {
            buffer.applyGain(buffer.fLevel);
            buffer.fLevel = 1.0f;
        }
        return true;
    }
    return ringOutSilentBatch(buffer, remaining, tailLength);
}

}  // namespace Block
