// WAV files (PCM, float and the extensible format) through the WAV reader.
#include "AudioFileFuzz.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::readAudioFile<BryAudioFiles::WAVReader>(data, size);
    return 0;
}
