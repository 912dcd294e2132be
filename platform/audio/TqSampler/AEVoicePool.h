#pragma once
// The drum sampler's 200 preallocated voices and the queries through which the trigger keeps
// the polyphony in bounds and lets strokes interact: which voices sound, which voice to steal,
// the loudest voice of a group, and the choke and release of a group.
//
// Only the first TotalVoiceCount voices take part in any operation. Everything runs on the
// audio thread after construction: no allocation, no lock.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "AEVoice.h"

namespace Block {
class cVqAudioEngine;
}

class cAEVoicePool {
public:
    static constexpr int32_t kVoiceCount = 200;
    static constexpr int32_t kDefaultTotalVoices = 20;
    static constexpr int32_t kDefaultMinActive = 4;
    static constexpr int32_t kDefaultMaxActive = 16;
    // Level spread (dB) above which the stealing takes a victim at MinActiveVoiceCount.
    static constexpr float kStealSpreadDb = 80.0f;

    // Sizes the counters from the engine's configuration (slots, their stroke-type counts,
    // voice-stealing groups).
    explicit cAEVoicePool(Block::cVqAudioEngine* engine);
    // The same from the counts themselves: strokeTypeCounts has one entry per slot.
    cAEVoicePool(const std::vector<int32_t>& strokeTypeCounts, int32_t groupCount);
    ~cAEVoicePool();
    cAEVoicePool(const cAEVoicePool&) = delete;
    cAEVoicePool& operator=(const cAEVoicePool&) = delete;

    // Stores the counts, each clamped to 1..200 (no prepare: the caller decides).
    void setVoiceCounts(int32_t total, int32_t minActive, int32_t maxActive);
    int32_t getTotalVoices() const { return fTotalVoices; }
    int32_t getMinActive() const { return fMinActive; }
    int32_t getMaxActive() const { return fMaxActive; }

    // Voice i of the 200 (no range check beyond 0..199).
    cAEVoice& getVoice(int32_t i) { return *fVoices[static_cast<size_t>(i)]; }

    // The engine's per-batch values for the voices (sample rate, FilterEnvUpdateRate,
    // vibrato, XMod, pitch bend, host time).
    sAEVoiceContext& getContext() { return fContext; }

    // Active voices: all of them, or only those not muting.
    int32_t countActive(bool all);
    // The voice to steal among the active voices whose muting flag equals muting, or -1:
    // lowest score stealLevelDb - 3 group count - 3 slot count - 6 stroke count, the new hit
    // (slot, strokeIndex) counted in. lowest / highest get the extreme scores.
    int32_t chooseVictim(bool muting, int32_t slot, int32_t strokeIndex, float& lowest, float& highest);
    // The loudest active voice of a mode and group key that is neither muting nor fading, with
    // its level (the layer's envelope level times the start gain); null when none.
    cAEVoice* loudestInGroup(int32_t group, int32_t mode, float& level);
    // The loudest active, not muting voice of a group key (any mode, fading counts) and its
    // present level as a velocity 1..127; null when none.
    cAEVoice* groupVelocity(int32_t group, uint8_t& velocity);
    // Chokes the active, not muting voices of a group key: soft starts a fade of that speed
    // (a fading voice keeps its speed), hard mutes.
    void chokeGroup(int32_t group, bool soft, float fadeSpeed);
    // Every active voice that is not muting starts muting (all sound off).
    void muteAll();
    // Every active, not muting voice of a group key starts muting (pedal-up ends the
    // pedal-down strokes, group key -10).
    void muteGroupKey(int32_t groupKey);
    // Every active, not muting voice of a group key jumps to its release segments.
    void releaseGroup(int32_t group);

    // Steals while the pool is crowded, then starts the stroke on the first free voice (when
    // every voice sounds: the lowest-score muting voice, else the lowest-score voice of all,
    // restarted without a fade). Returns the started voice.
    cAEVoice* allocateVoice(const sAEVoiceStart& start);

    // Every voice ends; the streams take the rate.
    void prepare(float sampleRate);
    // Sets the pitch-bend ratio of every voice in use (voices without pitch ignore it).
    void applyBendRatio(double ratio);

    // Marks the first channelCount channels silent, clears the buses and the work buffers and
    // renders every active voice in pool order.
    void render(uint32_t* silentBits, int32_t channelCount, float** buses);

private:
    void init(const std::vector<int32_t>& strokeTypeCounts, int32_t groupCount);
    // One pass over the voices in use: the activity test of each.
    void measureVoices();
    // The stealing level of every measured active voice, once per allocation.
    void measureLevels();
    int32_t chooseMeasured(bool muting, int32_t slot, int32_t strokeIndex, float& lowest,
                           float& highest);
    int32_t countMeasured(bool all) const;

    std::vector<int32_t> fSlotCounts;
    std::vector<int32_t> fGroupCounts;
    std::array<std::unique_ptr<cAEVoice>, kVoiceCount> fVoices;
    // Per slot one counter per stroke type, flattened: fStrokeCounts[fStrokeBase[slot] + k].
    std::vector<int32_t> fStrokeCounts;
    std::vector<int32_t> fStrokeBase;
    std::vector<int32_t> fStrokeTypeCounts;
    int32_t fSlotCount = 0;
    int32_t fTotalVoices = kDefaultTotalVoices;
    int32_t fMinActive = kDefaultMinActive;
    int32_t fMaxActive = kDefaultMaxActive;

    sAEVoiceContext fContext;

    // Scratch of one allocation: activity and stealing level per voice.
    std::array<uint8_t, kVoiceCount> fMeasuredActive{};
    std::array<float, kVoiceCount> fMeasuredLevel{};
    bool fLevelsMeasured = false;

    // Work buffers of the render: four temporary buffers and the scratch buffer.
    struct alignas(16) sWork {
        float temp[4][kAEVoiceBatchFrames];
        float scratch[kAEVoiceBatchFrames];
    };
    std::unique_ptr<sWork> fWork;
};
