#pragma once
// What every fuzz target shares: the libFuzzer entry points and a quiet trace log. Bad input
// throws through the usual throw sites, which trace; the back-trace of each would make a run
// a hundred times slower, so targets switch it off for their own process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LogUtils.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

inline void quietTraceLog() {
    setStackTraceCapture(false);
    setTraceEnabled(false);
    setTraceCallback(nullptr, 0);
}

// The input as a text that ends at its first NUL (as the parsers' C-text entry points see it).
inline std::string asText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz

// The default initialisation of a target.
#define PELMOR_FUZZ_QUIET_INIT                                  \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {        \
        ::fuzz::quietTraceLog();                                \
        return 0;                                               \
    }
