// Compressed sample files through the sample source, without a preload companion.
#include "QespFuzz.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::useQespSample(std::vector<uint8_t>(data, data + size), nullptr);
    return 0;
}
