#pragma once
// The groove editor's sequencer data: an editable event list (insert in time
// order, delete with the matching note-off, merge doubled events) and the
// offline transform that reshapes a player's events with 50 named parameters
// (quantise, swing, velocity, accents, kit-piece mixer, rotation, speed, bar
// count, humanise, grid clear and grid insert). GUI thread only.
#include <cstdint>
#include <string>
#include <vector>

#include "MidiPlayerData.h"

// The transform's parameter block, in its stored order.
enum eSequencerParam : int32_t {
    kSeqEnable,
    kSeqBaseTime,
    kSeqVelocityEnable,
    kSeqVelocityMin,
    kSeqVelocityMax,
    kSeqVelocityIntensity,
    kSeqHumanizeVelEnable,
    kSeqHumanizeVel,
    kSeqHumanizeVelSeed,
    kSeqHumanizePosEnable,
    kSeqHumanizePos,
    kSeqHumanizePosSeed,
    kSeqQuantizeEnable,
    kSeqQuantizeAmount,
    kSeqSwingEnable,
    kSeqSwingAmount,
    kSeqFilterByVelEnable,
    kSeqFilterByVelLow,
    kSeqFilterByVelHigh,
    kSeqAccentuateEnable,
    kSeqAccentuateSmall,
    kSeqAccentuateMedium,
    kSeqSpeed,
    kSeqTimeWrapEnable,
    kSeqTimeWrapFine,
    kSeqTimeWrap,
    kSeqBarCount,
    kSeqMixerEnable,
    kSeqMixerCyAmt,
    kSeqMixerRiAmt,
    kSeqMixerToAmt,
    kSeqMixerHiAmt,
    kSeqMixerSnAmt,
    kSeqMixerKiAmt,
    kSeqMixerCyTrans,
    kSeqMixerRiTrans,
    kSeqMixerToTrans,
    kSeqMixerHiTrans,
    kSeqMixerSnTrans,
    kSeqMixerKiTrans,
    kSeqGridClearKi,
    kSeqGridClearSn,
    kSeqGridClearRi,
    kSeqGridClearHi,
    kSeqGridInsertKick,
    kSeqGridInsertSnare,
    kSeqGridInsertSideStick,
    kSeqGridInsertClosedHH,
    kSeqGridInsertOpenHH,
    kSeqGridInsertRide,
    kSeqParamCount
};

// The parameter names ("Enable", "BaseTime", ... "GridInsert_Ride") and defaults.
const char* sequencerParamName(int32_t index);
float sequencerParamDefault(int32_t index);
// The index of a name, -1 when there is none.
int32_t sequencerParamIndex(const std::string& name);

// A parameter block holding the defaults; a script's table overrides it by name.
struct cSequencerParams {
    cSequencerParams();
    // False (and nothing changes) when the name is unknown.
    bool set(const std::string& name, float value);
    float fValues[kSeqParamCount];
};

class cVqGUISequencerData : public cVqSequencerData {
public:
    // Inserts before the first event whose time is greater (after all events
    // with an equal or smaller time).
    void InsertEvent(int32_t time, uint8_t status, uint8_t data1, uint8_t data2);
    // Deletes one event and, for a sounding note-on, the first later note-off
    // of its channel and note. An index outside the list is ignored.
    void DeleteEvent(int32_t index);
    // Merges note-ons and controllers that repeat status and data 1 at one
    // time; the survivor keeps the larger data 2.
    void DeleteDoubles();

    // The offline transform: `events` at 1920 ticks per quarter note and the
    // loop `length` change in place; `params` holds kSeqParamCount values.
    // The time signature (numerator, denominator as a note value such as 4)
    // sets the bar of the bar-count step.
    static void FilterAndUpdate(float& length, std::vector<PlugWrap::cMidiEvent>& events, const float* params,
                                int32_t numerator, int32_t denominator);

    // Inserts a batch of events with the same result as InsertEvent called for
    // each in turn, in one pass (the list need not be in time order).
    void insertEvents(std::vector<PlugWrap::cMidiEvent> added);
};

// The published 32-bit integer hash (six shift-and-mix steps).
uint32_t sequencerHash(uint32_t a);
// (h & 0x1FFFFFFF) / 2^28 - 1 in float: -1 up to 1.
float sequencerUniform(uint32_t h);
// A deterministic value in [-1, 1] for timing humanising; small values are likelier.
float grooveHash(int32_t a);

// The curves of the transform.
float swingPhase(float phase, float swing);
float accentOffset(float phase, float small, float medium);
float shapedPulse(float x, float shape, float width);
float signedPow(float x, float shape);
