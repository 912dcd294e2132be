#pragma once
// Nine octave-band magnitudes of one analysed frame, normalised to unit length,
// with the frame's level and the caller's tag. Learned fingerprints are saved
// in the plug-in state, so the band layout and the score must not change.
#include <cmath>
#include <cstdint>

struct cSpectralFingerprint {
    static constexpr int kBands = 9;

    float band[kBands] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool valid = false;  // total band energy was above 0
    float level = 0.0f;  // sqrt(total band energy) / 512
    int32_t tag = 0;

    cSpectralFingerprint() = default;
    cSpectralFingerprint(const cSpectralFingerprint&) = default;
    // The bands of an invalid fingerprint are never read, so they are not copied.
    cSpectralFingerprint& operator=(const cSpectralFingerprint& o)
    {
        valid = o.valid;
        level = o.level;
        tag = o.tag;
        if (o.valid)
            for (int j = 0; j < kBands; ++j)
                band[j] = o.band[j];
        return *this;
    }

    // 1 for identical band shapes, down to 1 - sqrt(2) for disjoint ones; 0
    // when either side is invalid.
    static float similarity(const cSpectralFingerprint& a, const cSpectralFingerprint& b)
    {
        if (!a.valid || !b.valid)
            return 0.0f;
        double sum = 0.0;
        for (int j = 0; j < kBands; ++j) {
            const double d = static_cast<double>(a.band[j]) - static_cast<double>(b.band[j]);
            sum += d * d;
        }
        return static_cast<float>(1.0 - std::sqrt(sum));
    }
};
