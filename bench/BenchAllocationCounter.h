#pragma once
// The bench program's heap-allocation counter. The program's operator new (DrawPathsBench.cpp
// replaces it, once for the whole program) adds one per allocation while counting is on.
#include <atomic>

namespace benchalloc {
inline std::atomic<bool> gCountAllocations{false};
inline std::atomic<long> gAllocations{0};
}  // namespace benchalloc
