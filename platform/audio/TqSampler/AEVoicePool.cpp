/*
 * Keeps a fixed set of drum voices, decides which one plays a new stroke, and renders the sounding
 * ones into the output buses. An allocation first takes a snapshot of which voices are active,
 * then mutes victims while the pool is crowded, and finally starts the stroke on a free voice or,
 * failing that, on the lowest-scoring one. The snapshot and the cached levels are shared state:
 * measureVoices must run before the measured queries, and it also marks the levels as stale. The
 * group operations skip the snapshot and test each voice live. Render clears the buses before the
 * voices run, using the same context that starting voices receive.
 */
#include "AEVoicePool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "AEGlobals.h"
#include "VqAudioEngine.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One batch of zeros, stored directly: cheaper than a string-store memset this small.
inline void clearBatch(float* x) {
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps();
    // Sixteen stores of four floats cover the 64 frames, so the batch length must stay a multiple
    // of 4. The unaligned store accepts a bus at any address.
    for (int32_t i = 0; i < kAEVoiceBatchFrames; i += 4)
        _mm_storeu_ps(x + i, zero);
#else
    std::memset(x, 0, sizeof(float) * kAEVoiceBatchFrames);
#endif
}

// The lower bound of 1 keeps voice 0 in use, which allocateVoice relies on as its last resort; the
// upper bound keeps every loop inside fVoices.
inline int32_t clampCount(int32_t n) { return n < 1 ? 1 : (n > cAEVoicePool::kVoiceCount ? cAEVoicePool::kVoiceCount : n); }

}  // namespace

cAEVoicePool::cAEVoicePool(Block::cVqAudioEngine* engine) {
    std::vector<int32_t> strokeCounts;
    int32_t groupCount = 0;
    // Without an engine or a configuration the counters stay empty. Voices can still be allocated,
    // because chooseMeasured leaves out the penalty of an index that has no counter.
    if (engine) {
        std::shared_ptr<Block::scAEGlobals> config = engine->getConfig();
        if (config) {
            // An empty slot still adds an entry of 0, so that positions in the list stay equal to
            // slot indices.
            for (const auto& slot : config->fSlots)
                strokeCounts.push_back(slot ? slot->fStrokeTypeCount : 0);
            groupCount = static_cast<int32_t>(config->fVoiceStealingGroupNames.size());
        }
    }
    init(strokeCounts, groupCount);
}

cAEVoicePool::cAEVoicePool(const std::vector<int32_t>& strokeTypeCounts, int32_t groupCount) {
    init(strokeTypeCounts, groupCount);
}

cAEVoicePool::~cAEVoicePool() = default;

void cAEVoicePool::init(const std::vector<int32_t>& strokeTypeCounts, int32_t groupCount) {
    fSlotCount = static_cast<int32_t>(strokeTypeCounts.size());
    fSlotCounts.assign(static_cast<size_t>(fSlotCount), 0);
    fGroupCounts.assign(static_cast<size_t>(std::max(groupCount, 0)), 0);
    fStrokeTypeCounts.clear();
    fStrokeBase.clear();
    int32_t total = 0;
    // Each base is the sum of the counts before it: stroke counts 3, 0, 2 give bases 0, 3, 3 and
    // five counters, so stroke 1 of slot 2 uses counter 4. Negative counts are taken as 0.
    for (int32_t n : strokeTypeCounts) {
        const int32_t count = std::max(n, 0);
        fStrokeBase.push_back(total);
        fStrokeTypeCounts.push_back(count);
        total += count;
    }
    fStrokeCounts.assign(static_cast<size_t>(total), 0);
    // All 200 voices are built whatever the total in use, so raising the total later needs no
    // allocation.
    for (auto& v : fVoices)
        v = std::make_unique<cAEVoice>();
    fWork = std::make_unique<sWork>();
    std::memset(fWork.get(), 0, sizeof(sWork));
}

void cAEVoicePool::setVoiceCounts(int32_t total, int32_t minActive, int32_t maxActive) {
    fTotalVoices = clampCount(total);
    fMinActive = clampCount(minActive);
    fMaxActive = clampCount(maxActive);
}

int32_t cAEVoicePool::countActive(bool all) {
    int32_t n = 0;
    for (int32_t i = 0; i < fTotalVoices; ++i) {
        cAEVoice& v = *fVoices[static_cast<size_t>(i)];
        if (v.isActive() && (all || !v.muting))
            ++n;
    }
    return n;
}

void cAEVoicePool::measureVoices() {
    for (int32_t i = 0; i < fTotalVoices; ++i)
        fMeasuredActive[static_cast<size_t>(i)] = fVoices[static_cast<size_t>(i)]->isActive() ? 1 : 0;
    fLevelsMeasured = false;
}

void cAEVoicePool::measureLevels() {
    if (fLevelsMeasured)
        return;
    // Only a steal needs the levels; they do not change while one allocation runs.
    for (int32_t i = 0; i < fTotalVoices; ++i)
        fMeasuredLevel[static_cast<size_t>(i)] =
            fMeasuredActive[static_cast<size_t>(i)] ? fVoices[static_cast<size_t>(i)]->stealLevelDb() : -1000.0f;
    fLevelsMeasured = true;
}

// Activity comes from the snapshot but muting is read live, so a voice muted during the allocation
// leaves the count at once.
int32_t cAEVoicePool::countMeasured(bool all) const {
    int32_t n = 0;
    for (int32_t i = 0; i < fTotalVoices; ++i)
        if (fMeasuredActive[static_cast<size_t>(i)] && (all || !fVoices[static_cast<size_t>(i)]->muting))
            ++n;
    return n;
}

// Takes a fresh snapshot, which also discards cached levels, so the result reflects the voices as
// they are now.
int32_t cAEVoicePool::chooseVictim(bool muting, int32_t slot, int32_t strokeIndex, float& lowest,
                                   float& highest) {
    measureVoices();
    return chooseMeasured(muting, slot, strokeIndex, lowest, highest);
}

// Works in two passes, since a score needs the finished counts. A voice counts itself too, so one
// alone in its group, slot and stroke loses 3 + 3 + 6 = 12. Example: a voice at -20 dB, alone in
// its group but with the new hit's slot and stroke, scores -20 - 3 - 6 - 12 = -41, while an
// unrelated lone voice at -25 dB scores -37. The louder repeat is therefore the victim.
int32_t cAEVoicePool::chooseMeasured(bool muting, int32_t slot, int32_t strokeIndex, float& lowest,
                                     float& highest) {
    measureLevels();
    std::fill(fSlotCounts.begin(), fSlotCounts.end(), 0);
    std::fill(fGroupCounts.begin(), fGroupCounts.end(), 0);
    std::fill(fStrokeCounts.begin(), fStrokeCounts.end(), 0);

    // Index of a (slot, stroke) counter, -1 outside the configuration.
    auto strokeAt = [this](int32_t s, int32_t k) -> int32_t {
        if (s < 0 || s >= fSlotCount || k < 0 || k >= fStrokeTypeCounts[static_cast<size_t>(s)])
            return -1;
        return fStrokeBase[static_cast<size_t>(s)] + k;
    };
    auto slotOk = [this](int32_t s) { return s >= 0 && s < fSlotCount; };
    auto groupOk = [this](int32_t g) { return g >= 0 && g < static_cast<int32_t>(fGroupCounts.size()); };

    // The new hit counts in its slot and stroke (not in its group).
    if (slotOk(slot))
        ++fSlotCounts[static_cast<size_t>(slot)];
    if (strokeAt(slot, strokeIndex) >= 0)
        ++fStrokeCounts[static_cast<size_t>(strokeAt(slot, strokeIndex))];

    for (int32_t i = 0; i < fTotalVoices; ++i) {
        const cAEVoice& v = *fVoices[static_cast<size_t>(i)];
        if (!fMeasuredActive[static_cast<size_t>(i)] || v.muting != muting)
            continue;
        if (groupOk(v.stealGroup))
            ++fGroupCounts[static_cast<size_t>(v.stealGroup)];
        if (slotOk(v.slot))
            ++fSlotCounts[static_cast<size_t>(v.slot)];
        const int32_t k = strokeAt(v.slot, v.strokeIndex);
        if (k >= 0)
            ++fStrokeCounts[static_cast<size_t>(k)];
    }

    lowest = 1e11f;
    highest = -1e11f;
    int32_t result = -1;
    for (int32_t i = 0; i < fTotalVoices; ++i) {
        const cAEVoice& v = *fVoices[static_cast<size_t>(i)];
        if (!fMeasuredActive[static_cast<size_t>(i)] || v.muting != muting)
            continue;
        const float g = groupOk(v.stealGroup) ? static_cast<float>(fGroupCounts[static_cast<size_t>(v.stealGroup)]) : 0.0f;
        const float s = slotOk(v.slot) ? static_cast<float>(fSlotCounts[static_cast<size_t>(v.slot)]) : 0.0f;
        const int32_t ki = strokeAt(v.slot, v.strokeIndex);
        const float k = ki >= 0 ? static_cast<float>(fStrokeCounts[static_cast<size_t>(ki)]) : 0.0f;
        const float score = fMeasuredLevel[static_cast<size_t>(i)] - 3.0f * g - 3.0f * s - 6.0f * k;
        // The strict comparison lets the earlier voice in the pool win a tie.
        if (score < lowest) {
            lowest = score;
            result = i;
        }
        highest = std::max(highest, score);
    }
    return result;
}

// Ranks by the layer's recorded envelope rather than the present output: -20 dB with a start gain
// of 0.5 gives 0.1 * 0.5 = 0.05. When no voice qualifies, level is left untouched.
cAEVoice* cAEVoicePool::loudestInGroup(int32_t group, int32_t mode, float& level) {
    float best = -1000.0f;
    cAEVoice* chosen = nullptr;
    for (int32_t i = 0; i < fTotalVoices; ++i) {
        cAEVoice& v = *fVoices[static_cast<size_t>(i)];
        if (v.mode != mode || v.groupKey != group || !v.isActive() || v.muting || v.fading)
            continue;
        const float l = std::pow(10.0f, v.layerLevelDb() / 20.0f) * v.startGain;
        if (l > best) {
            best = l;
            chosen = &v;
        }
    }
    if (chosen)
        level = best;
    return chosen;
}

cAEVoice* cAEVoicePool::groupVelocity(int32_t group, uint8_t& velocity) {
    float best = -1000.0f;
    cAEVoice* chosen = nullptr;
    for (int32_t i = 0; i < fTotalVoices; ++i) {
        cAEVoice& v = *fVoices[static_cast<size_t>(i)];
        if (v.groupKey != group || !v.isActive() || v.muting)
            continue;
        const float l = v.currentLevel();
        if (l > best) {
            best = l;
            chosen = &v;
        }
    }
    if (chosen) {
        // Maps -80 dB to 1 and -20 dB to 127, 2.1 steps per dB: -50 dB gives 30 * 2.1 + 1 = 64.
        // The fraction is cut off.
        const float x = (20.0f * std::log10(best) + 80.0f) * 126.0f / 60.0f + 1.0f;
        // Written as a negation so that the minus infinity from a level of 0, or a NaN, also ends
        // at velocity 1 and never reaches the integer cast.
        if (!(x > 1.0f))
            velocity = 1;
        else if (x >= 127.0f)
            velocity = 127;
        else
            velocity = static_cast<uint8_t>(x);
    }
    return chosen;
}

// Fading voices pass the filter, so a hard choke can still cut short an earlier soft one.
void cAEVoicePool::chokeGroup(int32_t group, bool soft, float fadeSpeed) {
    for (int32_t i = 0; i < fTotalVoices; ++i) {
        cAEVoice& v = *fVoices[static_cast<size_t>(i)];
        if (v.groupKey != group || !v.isActive() || v.muting)
            continue;
        if (soft) {
            if (!v.fading) {
                v.fadeSpeed = fadeSpeed;
                v.fading = true;
            }
        } else {
            v.mute();
        }
    }
}

void cAEVoicePool::muteAll() {
    for (int32_t i = 0; i < fTotalVoices; ++i) {
        cAEVoice& v = *fVoices[static_cast<size_t>(i)];
        if (v.isActive() && !v.muting)
            v.mute();
    }
}

void cAEVoicePool::muteGroupKey(int32_t groupKey) {
    for (int32_t i = 0; i < fTotalVoices; ++i) {
        cAEVoice& v = *fVoices[static_cast<size_t>(i)];
        if (v.groupKey == groupKey && v.isActive() && !v.muting)
            v.mute();
    }
}

void cAEVoicePool::releaseGroup(int32_t group) {
    for (int32_t i = 0; i < fTotalVoices; ++i) {
        cAEVoice& v = *fVoices[static_cast<size_t>(i)];
        if (v.groupKey == group && v.isActive() && !v.muting)
            v.release();
    }
}

cAEVoice* cAEVoicePool::allocateVoice(const sAEVoiceStart& start) {
    measureVoices();

    // Steal while crowded: the wider the level spread, the earlier.
    int32_t a = countMeasured(false);
    // With the defaults (4 and 16) the required spread is 80 dB at 4 voices, 40 dB at 10 and 0 dB
    // at 16. Beyond the maximum it is negative, so stealing goes on until the count is back in
    // bounds or the spread is too small.
    while (a >= fMinActive) {
        float lowest, highest;
        const int32_t victim = chooseMeasured(false, start.slot, start.strokeIndex, lowest, highest);
        if (victim < 0)
            break;
        // In float on purpose: Min = Max gives 0/0 (no steal at that count) or -x/0 (always).
        const float required = kStealSpreadDb * static_cast<float>(fMaxActive - a) /
                               static_cast<float>(fMaxActive - fMinActive);
        if (!(highest - lowest >= required))
            break;
        cAEVoice& stolen = *fVoices[static_cast<size_t>(victim)];
        stolen.mute();
        // Only this entry is refreshed; the others stay valid, and the search among muting voices
        // below may read it.
        fMeasuredLevel[static_cast<size_t>(victim)] = stolen.stealLevelDb();  // a fade gain may have dropped
        a = countMeasured(false);
    }

    int32_t chosen = -1;
    // A voice muted just above is still marked active in the snapshot, so it is not taken here and
    // its mute can play out.
    for (int32_t i = 0; i < fTotalVoices; ++i) {
        if (!fMeasuredActive[static_cast<size_t>(i)]) {
            chosen = i;
            break;
        }
    }
    if (chosen < 0) {
        // Every voice sounds: the quietest muting voice, else the quietest of all.
        float lowest, highest;
        chosen = chooseMeasured(true, start.slot, start.strokeIndex, lowest, highest);
        if (chosen < 0)
            chosen = chooseMeasured(false, start.slot, start.strokeIndex, lowest, highest);
        // Reached when no score could be compared as lowest, for example with NaN levels; the
        // index below is then still valid.
        if (chosen < 0)
            chosen = 0;
    }
    cAEVoice& v = *fVoices[static_cast<size_t>(chosen)];
    v.start(start, fContext);
    return &v;
}

// A rate that is zero, negative or NaN becomes 44100. Voices beyond the total in use are prepared
// as well, so they have the right rate if the total grows.
void cAEVoicePool::prepare(float sampleRate) {
    fContext.sampleRate = sampleRate > 0.0f ? sampleRate : 44100.0f;
    for (auto& v : fVoices)
        v->prepare(fContext.sampleRate);
}

void cAEVoicePool::applyBendRatio(double ratio) {
    // Stored in the context too, so strokes started later begin with the current bend.
    fContext.bendRatio = ratio;
    for (int32_t i = 0; i < fTotalVoices; ++i)
        fVoices[static_cast<size_t>(i)]->setBendRatio(ratio);
}

void cAEVoicePool::render(uint32_t* silentBits, int32_t channelCount, float** buses) {
    for (int32_t c = 0; c < channelCount; ++c) {
        // One bit per channel, 32 to a word: channel 37 is bit 5 of word 1. Bits of channels at or
        // beyond channelCount keep their value.
        silentBits[c >> 5] |= 1u << (c & 31);
        clearBatch(buses[c]);
    }
    // The temporary buffers are cleared where a voice takes one; the scratch sink is not.
    clearBatch(fWork->scratch);
    sAEVoiceBuffers buffers;
    buffers.silentBits = silentBits;
    buffers.channelCount = channelCount;
    buffers.buses = buses;
    buffers.scratch = fWork->scratch;
    for (int32_t k = 0; k < 4; ++k)
        buffers.temp[k] = fWork->temp[k];
    for (int32_t i = 0; i < fTotalVoices; ++i) {
        cAEVoice& v = *fVoices[static_cast<size_t>(i)];
        // Tested again in each batch, so a voice that has ended drops out here and becomes free
        // for the next allocation.
        if (v.isActive())
            v.render(fContext, buffers);
    }
}
