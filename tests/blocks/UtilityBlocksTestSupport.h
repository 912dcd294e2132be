#pragma once
// Helpers of the utility and synth block tests: they read a pulled batch and measure sine
// components.
#include <cmath>
#include <complex>
#include <functional>
#include <vector>

#include "graph/GraphTestSupport.h"

namespace UtilityTest {

// The samples of a pulled batch with the level folded in (zeros when silent).
inline void appendBatch(const Block::cAudioBatchBuffer& b, int channel, std::vector<float>& out)
{
    const bool silent = b.isSilent() || channel >= b.fCount;
    for (int32_t i = 0; i < Block::kBatchFrames; ++i)
        out.push_back(silent ? 0.0f : b.fChannels[channel][i] * b.fLevel);
}

// The complex amplitude of the sine at frequency f in x[from, from + n).
inline std::complex<double> sineComponent(const std::vector<float>& x, size_t from, size_t n, double f,
                                          double rate)
{
    std::complex<double> sum = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double w = 2.0 * M_PI * f * static_cast<double>(from + k) / rate;
        sum += static_cast<double>(x[from + k]) * std::complex<double>(std::cos(w), -std::sin(w));
    }
    return sum * (2.0 / static_cast<double>(n));
}

inline bool allFinite(const std::vector<float>& x)
{
    for (float v : x)
        if (!std::isfinite(v))
            return false;
    return true;
}

}  // namespace UtilityTest
