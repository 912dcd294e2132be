#pragma once
// A seam for tests only: PELMOR_TEST_SAMPLE_LOAD_DELAY_MS (read once, 1..1000) makes each
// sample's first read take that much longer, as on a slow disk, so that a test can start
// playing while the kit is still loading whatever the machine's speed. It is taken outside the
// cache's load mutex, so that it slows only the load it belongs to. Unset (or not a number in
// range), it costs one load of a static per head load and nothing else.
#include <chrono>
#include <cstdlib>
#include <thread>

namespace aetest {

inline int sampleLoadDelayMilliseconds() {
    static const int milliseconds = [] {
        const char* text = std::getenv("PELMOR_TEST_SAMPLE_LOAD_DELAY_MS");
        const long value = text ? std::strtol(text, nullptr, 10) : 0;
        return value >= 1 && value <= 1000 ? static_cast<int>(value) : 0;
    }();
    return milliseconds;
}

inline void delaySampleLoadForTests() {
    if (const int milliseconds = sampleLoadDelayMilliseconds())
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace aetest
