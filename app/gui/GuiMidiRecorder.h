#pragma once
// The window's MIDI recorder. The audio side pushes the MIDI it records into the store's
// scratch pad (deltas at 1920 ticks per quarter note); every idle tick the recorder drains it
// while "RecordingMidi" is on, keeps the take as a MIDI file and as a list of events with
// absolute times, and publishes both through model rows for the script.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "MidiFile.h"
#include "Model.h"
#include "platform/PlugWrap/PlugWrap.h"

class cGuiMidiRecorder {
public:
    // Finds or creates the transport and recording rows (existing rows keep their values).
    explicit cGuiMidiRecorder(std::shared_ptr<Model::iStore> store);
    cGuiMidiRecorder(const cGuiMidiRecorder&) = delete;
    cGuiMidiRecorder& operator=(const cGuiMidiRecorder&) = delete;

    // One idle tick: follows the host's transport, drains the scratch pad while recording,
    // writes the recording rows and publishes "RecordedMidiText" on a note-off or at the stop.
    void tick();

    // The take as a MIDI file (the MIDI file procs read and replace it).
    cMidiFile& recordFile() { return fRecordFile; }
    // The take's events with absolute times in ticks.
    std::vector<PlugWrap::cMidiEvent>& recordedEvents() { return fRecordedEvents; }

private:
    struct cRows {
        int32_t timeStamp, sampleRate, hostTempo, hostPosition, hostIsPlaying, hostIsDriving;
        int32_t recording, text, timeSignRatio, events, beatLength, position;
        int32_t trimBegSecs, trimEnd, stopOnRewind, stopOnHostStop;
    };

    // "RecordedMidiBeatLength" through one tick's events.
    struct cTickLengths {
        float before = 0.0f;            // the row's value when the tick began
        size_t firstChange = 0;         // 1-based event of the tick that first changed it; 0: none
        float firstChangeValue = 0.0f;
        float last = 0.0f;              // the value after the last event
    };

    float get(int32_t row) const { return fStore->getFloat(row); }
    cMidiTrack& firstTrack();
    // Drains the scratch pad; true when a note-off was taken after the first event.
    bool drain(bool started);
    // Takes one event from the pad into the take; false when it was dropped.
    bool take(PlugWrap::cMidiEvent e, bool& noteOffSeen);
    void publishLists(size_t appended, const cTickLengths& lengths);
    void publishText(bool stopped);
    // The take as MIDI hex text into text: the events written before are kept as text and only
    // the new ones are written.
    void writeTakeText(std::vector<char>& text);
    void forgetTakeText();
    void padEnd(cMidiTrack& track);

    std::shared_ptr<Model::iStore> fStore;
    cRows fRows{};
    cMidiFile fRecordFile;
    std::vector<PlugWrap::cMidiEvent> fRecordedEvents;
    bool fWasRecording = false;
    bool fWasPlaying = false;
    bool fWaitingForFirstEvent = true;
    int32_t fTrimTicks = 0;
    float fRecordStartTimeStamp = 0.0f;
    float fRecordStartHostPosition = 0.0f;
    int32_t fRecordTotalTicks = 0;
    // The hex text of the first fTextEventCount events of the take's track, the writer's state
    // after them, and the first and last of them (a track that no longer starts and runs so is
    // written again).
    std::vector<char> fTextEvents;
    cMidiTrackEventWriter fTextWriter;
    size_t fTextEventCount = 0;
    PlugWrap::cMidiEvent fTextFirst{};
    PlugWrap::cMidiEvent fTextLast{};
};
