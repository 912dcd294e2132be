#pragma once
// Drawn pixels compared exactly with committed PNG files (tests/draw/golden/<name>.png).
// A mismatch or a missing golden fails the test with the count and first position of the
// differing pixels and writes the drawn image and a difference image (differing pixels red,
// equal ones a faded grey of the drawing) to <build>/draw-failures/. With the environment
// variable PELMOR_UPDATE_GOLDENS=1 the golden is rewritten instead, and the test says so.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace golden {

struct sGoldenPlace {
    std::filesystem::path goldens;   // where <name>.png are kept
    std::filesystem::path failures;  // where a mismatch's pictures go
};

// tests/draw/golden in the source tree and draw-failures in the build tree.
sGoldenPlace defaultPlace();

// True when PELMOR_UPDATE_GOLDENS is "1".
bool updateRequested();

// The comparison itself; update rewrites a golden that differs or is missing.
::testing::AssertionResult matchesGolden(const sGoldenPlace& place, const std::string& name,
                                         const uint32_t* pixels, int width, int height,
                                         int stride, bool update);

void expectMatchesGolden(const sGoldenPlace& place, const std::string& name,
                         const uint32_t* pixels, int width, int height, int stride);
void expectMatchesGolden(const std::string& name, const uint32_t* pixels, int width, int height,
                         int stride);

}  // namespace golden
