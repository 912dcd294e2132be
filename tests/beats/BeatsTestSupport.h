#pragma once
// Small grooves and records for the beats database and query tests.
#include <string>
#include <vector>

#include "BeatsDatabase.h"

namespace beatstest {

// A one-track file with one note-on/off pair per given note, a quarter note apart.
inline cMidiFile makeMidi(const std::vector<int>& notes, int division = 480)
{
    cMidiFile file;
    file.fDivision = division;
    cMidiTrack track;
    for (size_t i = 0; i < notes.size(); ++i) {
        PlugWrap::cMidiEvent on{};
        on.time = i == 0 ? 0 : division / 2;
        on.status = 0x99;
        on.data1 = static_cast<uint8_t>(notes[i]);
        on.data2 = 100;
        PlugWrap::cMidiEvent off = on;
        off.time = division / 2;
        off.status = 0x89;
        off.data2 = 0;
        track.fEvents.push_back(on);
        track.fEvents.push_back(off);
    }
    file.fTracks.push_back(track);
    return file;
}

inline cBeatRecord makeRecord(const std::string& group, const std::string& variant, float tempo = 120.0f)
{
    cBeatRecord r;
    r.FileName = group + "_" + variant + ".mid";
    r.Group = group;
    r.Variant = variant;
    r.Library = "Demo";
    r.ProductId = "TqMPTest";
    r.Category = "Rock";
    r.TimeSign = "4/4";
    r.Tempo = tempo;
    r.IsBeat = true;
    r.Swing = 0.5f;
    r.MidiMD5 = "0123456789abcdef0123456789abcdef";
    r.MidiFile = makeMidi({36, 38, 42});
    return r;
}

inline std::string demoLibraryPath() { return std::string(PELMOR_SOURCE_DIR) + "/content/demo/beats/MidiDb.csv"; }

}  // namespace beatstest
