#pragma once
// What the window's MIDI procs share: optional arguments, event rows written as the audio
// side's MIDI blocks read them, and MIDI files read from hex text.
#include <cstdint>
#include <string>
#include <vector>

#include "AudioBatch.h"
#include "Diluculum.h"
#include "MidiFile.h"
#include "MidiParserStreams.h"
#include "Model.h"

namespace guimidi {

// An optional argument: given and not nil.
inline bool hasArg(const Diluculum::LuaValueList& p, size_t i) {
    return p.size() > i && p[i].type() != LUA_TNIL;
}

// Replaces the row's value by the events as 8-byte records (none: the empty object). Data
// bytes are held to 0..127: the blocks reading the row take them as table indexes.
inline void writeEventRow(Model::iStore& store, int32_t row, std::vector<PlugWrap::cMidiEvent> events) {
    for (PlugWrap::cMidiEvent& e : events) {
        Block::maskMidiDataBytes(e);
        e.spare = 0;
    }
    store.setData(row, events.empty() ? nullptr : events.data(),
                  static_cast<int32_t>(events.size() * sizeof(PlugWrap::cMidiEvent)));
}

// Parses a MIDI file written as hex text; false (and a file with the defaults and no tracks)
// when the text is no well-formed file.
inline bool readHexMidi(const std::string& text, cMidiFile& file) {
    file = cMidiFile();
    cMidiParserReadTextMem source(text.c_str());
    if (file.read(source) == 0)
        return true;
    file = cMidiFile();
    return false;
}

}  // namespace guimidi
