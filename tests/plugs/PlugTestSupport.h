#pragma once
// Batches, noise and checks that several plug suites share.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace plugtest {

constexpr int kFrames = 64;

// One 64-frame stereo batch, 16-byte aligned.
struct sBatch {
    alignas(16) float l[kFrames];
    alignas(16) float r[kFrames];
};

// Deterministic noise in [-1, 1), a different stream per seed.
struct sNoise {
    uint32_t state;
    explicit sNoise(uint32_t seed) : state(seed * 2654435761u + 1u) {}
    float next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
    void fill(sBatch& b)
    {
        for (int i = 0; i < kFrames; ++i) {
            b.l[i] = next();
            b.r[i] = next();
        }
    }
};

struct cStereo {
    std::vector<float> l, r;
};

inline bool allFinite(const std::vector<float>& v)
{
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

inline bool allFinite(const float* p, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(p[i]))
            return false;
    return true;
}

}  // namespace plugtest
