// AIFF and AIFC files through the AIFF reader.
#include "AudioFileFuzz.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::readAudioFile<BryAudioFiles::AIFFReader>(data, size);
    return 0;
}
