#pragma once
// A Standard MIDI File read from some source, then used as the instrument uses it: written
// back as bytes and as hex text, read again from both, merged and appended.
#include <vector>

#include "FuzzSupport.h"
#include "MidiFile.h"
#include "MidiParserStreams.h"

namespace fuzz {

inline void useMidiFile(iMidiParserReadStream& source) {
    cMidiFile file;
    if (file.read(source) != 0)
        return;
    (void)file.hasNoteOns();

    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem byteSink(bytes);
    if (file.write(&byteSink, 0, "fuzz") == 0) {
        cMidiFile again;
        cMidiParserReadStreamMem reread(bytes.size(), bytes.data());
        (void)again.read(reread);
        file.appendTracks(again);
    }
    std::vector<char> text;
    cMidiParserWriteTextMem textSink(text);
    if (file.write(&textSink, kMidiWriteNameArgument | kMidiWriteNoTempo, "named") == 0) {
        text.push_back(0);
        cMidiFile again;
        cMidiParserReadTextMem reread(text.data());
        (void)again.read(reread);
    }

    file.mergeTracks(0x5555, true);
    file.mergeTracks(0xFFFF, false);
    bytes.clear();
    cMidiParserWriteStreamMem mergedSink(bytes);
    (void)file.write(&mergedSink, kMidiWriteNoTrackName | kMidiWriteNoTimeSign, nullptr);
}

}  // namespace fuzz
