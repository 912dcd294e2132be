#pragma once
// The feel of a MIDI groove, measured from its first bar: swing (how late the
// off-beats come), the share of off-beat hits, intensity, the dominant hi-hat
// and snare strokes, and a hit grid of the six kit-piece rows. GUI thread only.
#include <cstdint>

#include "MidiFile.h"

struct cGrooveGridCell {
    bool fHit = false;
    int32_t fOffset = 0;  // ticks from the step's grid time
};

// The counters of one group (on-beat or off-beat hits), in this order.
enum eGrooveCounter : int32_t {
    kGrooveHits,
    kGrooveVelocities,
    kGrooveOffsets,
    kGrooveRideHits,      // notes 60-63
    kGrooveOpenHatHits,   // notes 54-59
    kGrooveClosedHatHits, // notes 48-53
    kGrooveSnareHits,     // notes 37-44 other than 42
    kGrooveSideStickHits, // note 42
    kGrooveCounterCount
};

constexpr int32_t kGrooveRows = 6;
constexpr int32_t kGrooveMaxSteps = 24;

// Hi-hat types (the HH_Type codes) and snare types.
enum : int32_t { kGrooveHiHat = 0, kGrooveOpenHiHat = 1, kGrooveRide = 2 };
enum : int32_t { kGrooveSnare = 0, kGrooveSideStick = 1 };

struct cGrooveAnalysis {
    bool fValid = false;  // the file gave at least one event
    int32_t fOnBeat[kGrooveCounterCount] = {};
    int32_t fOffBeat[kGrooveCounterCount] = {};
    // Rows as noteToDrumRow: 0 cymbals, 1 ride, 2 toms, 3 hi-hat, 4 snare, 5 kick.
    cGrooveGridCell fGrid[kGrooveRows][kGrooveMaxSteps];
    float fSwing = 0.0f;         // 0.5 for straight
    float fOffBeatRatio = 0.0f;  // the Complexity column
    float fIntensity = 0.0f;
    int32_t fHiHatType = 0;
    int32_t fSnareType = 0;
};

// Analyses the first bar (four quarter notes) of `file` in `steps` grid steps
// (held to 1..24); a step counts as on-beat when its index is a multiple of
// `division` (at least 1). The callers pass 16 steps and division 2.
cGrooveAnalysis& analyseBeatGroove(cGrooveAnalysis& result, const cMidiFile& file, int32_t steps,
                                   int32_t division);

// The first 16 steps of a grid row as a 24-bit pattern: step 0 on bit 23,
// two steps in every three bits, so eighth notes fall every three bits.
int32_t gridHitsToPattern(const cGrooveGridCell* row);
