#pragma once
// A Standard MIDI File reduced to what the instrument uses: division, one tempo,
// one time signature, and tracks of channel messages with delta times.
#include <cstdint>
#include <vector>

#include "MidiParserStreams.h"
#include "platform/PlugWrap/PlugWrap.h"

// One track. Event times are deltas in ticks since the previous event of the
// track (the first one: since the start). Copies duplicate the events.
struct cMidiTrack {
    char fName[128] = {};  // NUL-terminated, at most 127 characters; empty when none
    int32_t fEndPadding = 0;  // ticks from the last event to the end of the track
    std::vector<PlugWrap::cMidiEvent> fEvents;
};

// write() flags
enum : int {
    kMidiWriteNoTrackName = 1,
    kMidiWriteNoTempo = 2,
    kMidiWriteNoTimeSign = 4,
    kMidiWriteNameArgument = 8,  // the first track's name is the name argument
};

class cMidiFile {
public:
    cMidiFile() = default;
    virtual ~cMidiFile();

    // 0 when the file was read, 2 when it is malformed (the file then holds what
    // was read so far; callers discard it).
    int read(iMidiParserReadStream& source);

    // 0 when written, 1 when nothing was written (no sink, or more tracks than a
    // file header can count). `name` may be null.
    int write(iMidiParserWriteStream* sink, int flags, const char* name) const;

    // Merges all tracks into one in time order, keeping events whose channel bit
    // is set in `channelMask`; with `dropDuplicates`, an event equal to the last
    // kept one at the same tick (status, data 1, data 2) is dropped.
    void mergeTracks(uint32_t channelMask, bool dropDuplicates);

    // Appends copies of the other file's tracks that hold at least one event.
    void appendTracks(const cMidiFile& other);

    // True when any event of any track is a note-on (status 0x9n).
    bool hasNoteOns() const;

    int32_t fDivision = 960;  // low 16 bits: ticks per quarter note (unsigned)
    int32_t fTempo = 500000;  // microseconds per quarter note
    // numerator, denominator as a power of two, MIDI clocks per click,
    // notated 32nd notes per quarter note
    int32_t fTimeSign[4] = {4, 2, 24, 8};
    std::vector<cMidiTrack> fTracks;
};

// Reads one track body up to `endPosition` into `track` (tempo and time signature
// into `file`). True when the end-of-track event was met before the bound.
bool readMidiTrack(cMidiFile& file, cMidiTrack& track, iMidiParserReadStream& source,
                   int32_t endPosition);

// Writes `value` as a variable-length quantity (7 bits per byte, most
// significant group first).
void writeVariableLength(uint32_t value, iMidiParserWriteStream& sink);

// A track's channel events as write() writes them, one event at a time: a track
// written in pieces gives the same bytes as written whole. Other events are left
// out and their time carried on to the next one written.
struct cMidiTrackEventWriter {
    int64_t pendingTime = 0;
    int runningStatus = -1;
    void write(const PlugWrap::cMidiEvent& event, iMidiParserWriteStream& out);
};

// What write() puts after a track's events: the padding's delta and the end of
// the track.
void writeMidiTrackEnd(int32_t endPadding, iMidiParserWriteStream& sink);
