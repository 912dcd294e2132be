// MIDI files as hex text (two digits per byte, any character allowed), as they travel in
// rows, scripts and model values.
#include "MidiFuzz.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::asText(data, size);  // NUL-terminated copy
    cMidiParserReadTextMem source(text.c_str());
    fuzz::useMidiFile(source);
    return 0;
}
