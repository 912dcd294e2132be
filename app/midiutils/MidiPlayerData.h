#pragma once
// Player data: what the MIDI player block plays (events at absolute times of
// 1920 ticks per quarter note in playing order, a loop length and a tempo),
// its conversions from and to a cMidiFile, and its model rows:
// P + "_LengthPPQ", P + "_TempoBPM", P + "_TimeSign" and "<P>_Events_<slot>".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Model.h"
#include "MidiFile.h"
#include "platform/PlugWrap/PlugWrap.h"

// Musical time of player data, the sequencer and the recorder.
constexpr int32_t kPlayerTicksPerQuarter = 1920;

// A sequence: tempo, loop length, time signature and events.
struct cVqSequencerData {
    float fTempo = 120.0f;  // beats per minute
    int32_t fLength = 0;    // ticks at 1920 per quarter note
    // numerator, denominator as a power of two, MIDI clocks per click,
    // 32nd notes per quarter note (as in cMidiFile)
    int32_t fTimeSign[4] = {4, 2, 24, 8};
    // Absolute times in ticks at 1920 per quarter note, in playing order.
    std::vector<PlugWrap::cMidiEvent> fEvents;

    int32_t getEventCount() const { return static_cast<int32_t>(fEvents.size()); }
};

class cMidiPlayerData : public cVqSequencerData {
public:
    virtual ~cMidiPlayerData() = default;
};

// The playing order: earlier first; at one time a controller before any other
// kind, otherwise the lower kind first (note-off before note-on), and note-ons
// by ascending velocity, then note. Other events of one kind and time are
// equivalent.
bool midiPlayerEventLess(const PlugWrap::cMidiEvent& a, const PlugWrap::cMidiEvent& b);

// File to player data. A file without a usable tempo (<= 0) or division (0)
// gives no events and length 0 (tempo 120 for the missing tempo); returns
// false then.
bool midiFileToPlayerData(const cMidiFile& file, cMidiPlayerData& data);

// Player events to a new one-track file (appended to `file`, whose division
// is used): tempo from tempoBpm, events up to `length` ticks, the time
// signature when timeSign holds exactly four values. A tempo that is not
// above 0 or a division of 0 appends an empty track and returns false.
bool midiFileFromEvents(const std::vector<PlugWrap::cMidiEvent>& events, cMidiFile& file, float tempoBpm,
                        float length, const std::vector<int32_t>& timeSign);

// The row names of a player called `name` (a model prefix without its last
// "_") and a slot counted from 1.
std::string midiPlayerEventsRowName(const std::string& name, int32_t slot);

// Writes the four rows; throws std::runtime_error
// "MidiPlayerDataToModel: missing model parameter(s): <name>" and writes
// nothing when one of them does not exist.
void MidiPlayerDataToModel(const cMidiPlayerData& data, Model::iStore& store, const std::string& name, int32_t slot);

// Reads the rows back (the missing-row error names "MidiPlayerDataFromModel").
void MidiPlayerDataFromModel(cMidiPlayerData& data, const Model::iStore& store, const std::string& name,
                             int32_t slot);

// Player data from row contents, which anyone may have written: a tempo that
// is not above 0 or not finite becomes 120, a length outside 0 to INT32_MAX
// is clamped (NaN: 0), a time signature of fewer than 16 bytes keeps the
// default, a trailing partial event is ignored, negative times become 0, and
// events out of playing order are put in order.
void midiPlayerDataFromRowBytes(cMidiPlayerData& data, float length, float tempo, const uint8_t* timeSign,
                                size_t timeSignSize, const uint8_t* events, size_t eventsSize);

// The groove-grid row (0 to 5) of a MIDI note.
int32_t noteToDrumRow(int32_t note);
