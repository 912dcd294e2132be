// MIDI files as bytes.
#include "MidiFuzz.h"

// Hands the raw bytes to the shared MIDI exercise through a memory stream.
PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cMidiParserReadStreamMem source(size, data);
    fuzz::useMidiFile(source);
    return 0;
}
