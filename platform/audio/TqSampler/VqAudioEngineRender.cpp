// The engine's per-batch update: voice counts, pitch bend, XMod and vibrato, then the pool
// render into the buses.
#include <cmath>

#include "AEVoicePool.h"
#include "VqAudioEngine.h"

namespace Block {

// Reads the settings from the store once per batch, smooths bend and XMod, fills the pool's
// context and then renders. fVoicePool and fStore are dereferenced unchecked, so both must exist
// before the call.
void cVqAudioEngine::render(uint32_t* silentBits, int32_t channelCount, float** buses) {
    cAEVoicePool& pool = *fVoicePool;
    Model::iStore& store = *fStore;
    // A negative row number means the parameter is absent, and the fallback is used.
    auto value = [&store](int32_t row, float fallback) { return row >= 0 ? store.getFloat(row) : fallback; };

    // Voice counts; a change ends every voice.
    const int32_t minActive = voiceCountFromRow(value(fMinActiveVoiceCountRow, 4.0f));
    const int32_t maxActive = voiceCountFromRow(value(fMaxActiveVoiceCountRow, 16.0f));
    const int32_t total = voiceCountFromRow(value(fTotalVoiceCountRow, 20.0f));
    const float rateValue = value(fFilterEnvUpdateRateRow, 2.0f);
    // Limited to 1 to 64 before the cast, so no out-of-range float is converted; NaN fails both
    // tests and gives 1.
    int32_t updateRate = rateValue >= 64.0f ? 64 : (rateValue >= 1.0f ? static_cast<int32_t>(rateValue) : 1);
    fFilterEnvUpdateRate.store(updateRate, std::memory_order_relaxed);
    const float sampleRate = fSampleRate > 0.0f ? fSampleRate : 44100.0f;
    if (minActive != pool.getMinActive() || maxActive != pool.getMaxActive() || total != pool.getTotalVoices()) {
        pool.setVoiceCounts(total, minActive, maxActive);
        pool.prepare(sampleRate);
    }

    // Pitch bend in semitones, smoothed over batches.
    const float b = (value(fPitchBendRow, 0.5f) - 0.5f) * 2.0f;
    float semitones = 0.0f;
    if (b > 0.05f)
        semitones = value(fPitchBendRangeUpRow, 2.0f) * b;
    else if (b < -0.05f)
        semitones = -(value(fPitchBendRangeDownRow, -2.0f) * b);
    if (!std::isfinite(semitones))
        semitones = 0.0f;
    float bend = fPitchBendValue;
    const bool bendChanged = fPitchBendRamp.setTarget(&bend, semitones);
    fPitchBendValue = bend;
    // A newly started voice needs the current ratio even when the bend has not moved. 12 semitones
    // give a ratio of 2.
    if (bendChanged || fVoiceStarted) {
        pool.applyBendRatio(std::exp2(static_cast<double>(bend) / 12.0));
        fVoiceStarted = false;
    }

    // XMod and vibrato.
    float xMod = value(fXModRow, 0.0f);
    if (!std::isfinite(xMod))
        xMod = 0.0f;
    fXModRamp.setTarget(&fXModValue, xMod);
    const float r = value(fVibratoRateRow, 0.0f);
    // Equals 6r / (0.75 - 0.5r): r = 0.5 gives 6 and r = 1 gives 24, while r = 0 gives 0 and is
    // raised to 0.1 below.
    float vibratoRate = 24.0f * 0.25f * r / (1.0f - 0.5f * r - 0.25f);
    // The negated comparison also catches NaN.
    if (!(vibratoRate >= 0.1f) || !std::isfinite(vibratoRate))
        vibratoRate = 0.1f;
    float depth = value(fVibratoDepthRow, 0.0f);
    const float vibratoXMod = value(fVibratoXModRow, 0.5f);
    if (fXModValue != 0.0f && vibratoXMod != 0.5f) {
        // 0.5 is neutral. With XMod 0.5 and depth 0.2, a setting of 1 gives m = 0.5 and depth 0.6;
        // a setting of 0 gives m = -0.5 and depth 0.1.
        const float m = (vibratoXMod - 0.5f) * 2.0f * fXModValue;
        depth = m > 0.0f ? depth + (1.0f - depth) * m : depth * (1.0f + m);
    }
    if (!std::isfinite(depth))
        depth = 0.0f;
    fVibratoRate = vibratoRate;
    fVibratoDepth = depth;

    // Filled before pool.render, so this batch uses the values just computed.
    sAEVoiceContext& context = pool.getContext();
    context.sampleRate = sampleRate;
    context.filterEnvUpdateRate = updateRate;
    context.vibratoRate = vibratoRate;
    context.vibratoDepth = depth;
    context.xMod = fXModValue;

    pool.render(silentBits, channelCount, buses);

    // Counted after rendering, so the row shows the state at the end of this batch.
    if (fVoiceCounterRow >= 0)
        store.setFloat(fVoiceCounterRow, static_cast<float>(pool.countActive(true)));
}

}  // namespace Block
