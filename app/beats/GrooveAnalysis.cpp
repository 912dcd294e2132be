/*
 * Reduces a MIDI file to a few figures about its first bar. analyseBeatGroove converts the file to
 * player events, snaps each note-on to the nearest grid step and lets countHit add it to the
 * on-beat or off-beat counters, from which the ratios and dominant strokes are then derived.
 * gridHitsToPattern is a separate step that packs one row of the finished grid into an integer.
 */
#include "GrooveAnalysis.h"

#include <algorithm>
#include <cstdint>

#include "MidiPlayerData.h"

namespace {

// Four quarter notes at the player's resolution, whatever the time signature.
constexpr int32_t kBarTicks = 4 * kPlayerTicksPerQuarter;

// Counters saturate: a file may hold more hits in one bar than int32 sums allow.
void add(int32_t& counter, int32_t value)
{
    counter = static_cast<int32_t>(std::clamp<int64_t>(int64_t(counter) + value, INT32_MIN, INT32_MAX));
}

// The note ranges do not overlap, so a hit gets at most one stroke counter; note 36, for one,
// counts only in hits, velocities and offsets.
void countHit(int32_t* group, int32_t note, int32_t velocity, int32_t offset)
{
    add(group[kGrooveHits], 1);
    add(group[kGrooveVelocities], velocity);
    add(group[kGrooveOffsets], offset);
    if (note >= 60 && note <= 63)
        add(group[kGrooveRideHits], 1);
    if (note >= 54 && note <= 59)
        add(group[kGrooveOpenHatHits], 1);
    if (note >= 48 && note <= 53)
        add(group[kGrooveClosedHatHits], 1);
    if (note >= 37 && note <= 44 && note != 42)
        add(group[kGrooveSnareHits], 1);
    if (note == 42)
        add(group[kGrooveSideStickHits], 1);
}

}  // namespace

cGrooveAnalysis& analyseBeatGroove(cGrooveAnalysis& result, const cMidiFile& file, int32_t steps,
                                   int32_t division)
{
    result = cGrooveAnalysis();
    // Both limits protect later steps: the step count bounds the grid index, and the division must
    // not be 0 in the modulo.
    steps = std::clamp(steps, 1, kGrooveMaxSteps);
    division = std::max(division, 1);
    cMidiPlayerData player;
    midiFileToPlayerData(file, player);
    const int32_t stepTicks = kBarTicks / steps;
    const float s = static_cast<float>(stepTicks);
    if (player.fEvents.empty())
        return result;

    for (const PlugWrap::cMidiEvent& e : player.fEvents) {
        if ((e.status & 0xF0) != 0x90)
            continue;
        const int32_t row = noteToDrumRow(e.data1);
        // Player times are at most int32; the step index stays far below overflow.
        const double k = static_cast<double>(e.time) / s + 0.5;
        // Only the first bar counts, for the grid and the counters alike.
        if (!(k < steps))
            continue;
        // Adding a half and truncating picks the nearest step. If a step had 100 ticks, time 260
        // would give k = 3.1, so step 3 with offset -40. A hit in the bar's last half step is
        // nearer to the next bar and was dropped above.
        const int32_t step = static_cast<int32_t>(k);
        const int32_t offset = static_cast<int32_t>(static_cast<float>(e.time) - static_cast<float>(step) * s);
        // A second hit on the same cell replaces the offset, while the counters include both.
        result.fGrid[row][step] = cGrooveGridCell{true, offset};
        countHit(step % division != 0 ? result.fOffBeat : result.fOnBeat, e.data1, e.data2, offset);
    }

    const int32_t* on = result.fOnBeat;
    const int32_t* off = result.fOffBeat;
    // The mean off-beat offset in steps, moved so that exact timing gives 0.5. Off-beats a third
    // of a step late give about 0.83.
    result.fSwing = off[kGrooveHits] != 0
                        ? static_cast<float>(off[kGrooveOffsets]) / static_cast<float>(off[kGrooveHits]) / s + 0.5f
                        : 0.5f;
    result.fOffBeatRatio = off[kGrooveHits] != 0 ? static_cast<float>(off[kGrooveHits]) /
                                                       static_cast<float>(std::max(on[kGrooveHits], off[kGrooveHits]))
                                                 : 0.0f;
    const int64_t n = int64_t(on[kGrooveHits]) + off[kGrooveHits];
    const float mean = n != 0 ? static_cast<float>(int64_t(on[kGrooveVelocities]) + off[kGrooveVelocities]) /
                                    static_cast<float>(n) * 0.007874016f
                              : 0.0f;
    // Density and loudness weigh half each, and density is full at 20 hits: 10 hits at velocity
    // 127 give (0.5 + 1) / 2 = 0.75.
    result.fIntensity = (static_cast<float>(std::min<int64_t>(n, 20)) * 0.05f + mean) * 0.5f;

    const int64_t O = int64_t(on[kGrooveOpenHatHits]) + off[kGrooveOpenHatHits];
    const int64_t R = int64_t(on[kGrooveRideHits]) + off[kGrooveRideHits];
    const int64_t C = int64_t(on[kGrooveClosedHatHits]) + off[kGrooveClosedHatHits];
    // Open hat and ride each face the closed hat alone, and a tie goes to the closed hat: 3 open,
    // 3 ride and 4 closed hits still give the plain hi-hat.
    if (O >= R)
        result.fHiHatType = C < O ? kGrooveOpenHiHat : kGrooveHiHat;
    else
        result.fHiHatType = C < R ? kGrooveRide : kGrooveHiHat;
    const int64_t sideStick = int64_t(on[kGrooveSideStickHits]) + off[kGrooveSideStickHits];
    const int64_t snare = int64_t(on[kGrooveSnareHits]) + off[kGrooveSnareHits];
    // A tie, including no hits of either kind, counts as side stick.
    result.fSnareType = sideStick >= snare ? kGrooveSideStick : kGrooveSnare;
    result.fValid = true;
    return result;
}

int32_t gridHitsToPattern(const cGrooveGridCell* row)
{
    int32_t p = 0;
    for (int32_t k = 0; k < 16; ++k) {
        // Even steps shift by one and odd steps by two, so steps 0, 1, 2 and 3 end on bits 23, 21,
        // 20 and 18, and step 15 on bit 0. The row must have at least 16 cells.
        p <<= (k % 2 == 0) ? 1 : 2;
        if (row[k].fHit)
            p += 1;
    }
    return p;
}
