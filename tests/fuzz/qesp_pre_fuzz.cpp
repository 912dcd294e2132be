// Compressed sample files through the sample source with a ".pre" preload companion.
// Input: one mode byte, a 16-bit little-endian length L, then the files. Mode bit 0 clear:
// the companion is the first L bytes of the main file (as the content tools cut it), the
// main file is the rest of the input. Set: the companion is the next L bytes and the main
// file what follows (a companion that disagrees with its main file).
#include <algorithm>

#include "QespFuzz.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const bool separate = (data[0] & 1) != 0;
    size_t length = size_t(data[1]) | size_t(data[2]) << 8;
    data += 3;
    size -= 3;
    length = std::min(length, size);
    std::vector<uint8_t> main, companion;
    if (separate) {
        companion.assign(data, data + length);
        main.assign(data + length, data + size);
    } else {
        main.assign(data, data + size);
        companion.assign(data, data + length);
    }
    fuzz::useQespSample(std::move(main), &companion);
    return 0;
}
