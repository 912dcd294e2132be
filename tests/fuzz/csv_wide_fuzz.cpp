// Wide-text tables: the bytes are 16-bit units; the first four pick separator, quote and the
// two row ends, the rest is the table text. The table checks its own shape and aborts if broken.
#include "CSVTableWide.h"
#include "FuzzSupport.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzCSVTableWide(data, size);
    return 0;
}
