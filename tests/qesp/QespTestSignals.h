#pragma once
// Test material: a synthetic 24-bit drum hit and the measures we judge the
// coding by.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "QespDecoder.h"
#include "QespFile.h"
#include "QespReference.h"

namespace QespTestSignals {

struct sStereo {
    std::vector<float> left;
    std::vector<float> right;
    int32_t frames() const { return int32_t(left.size()); }
};

inline float to24Bit(double x) {
    const double q = std::nearbyint(x * 8388608.0);
    return float(std::clamp(q, -8388608.0, 8388607.0) / 8388608.0);
}

// A decaying sine (the shell) under a short decaying noise burst (the stick),
// the noise different in the two channels, quantised to 24 bits.
inline sStereo drumHit(int32_t frames, double rate = 48000.0, double noiseLevel = 0.12, uint32_t seed = 1u) {
    sStereo s;
    s.left.resize(size_t(frames));
    s.right.resize(size_t(frames));
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int32_t i = 0; i < frames; ++i) {
        const double t = i / rate;
        const double tone = 0.6 * std::exp(-t / 0.25) * std::sin(2.0 * M_PI * 90.0 * t + 0.3);
        const double burst = noiseLevel * std::exp(-t / 0.02);
        s.left[size_t(i)] = to24Bit(tone + burst * noise(rng));
        s.right[size_t(i)] = to24Bit(tone + burst * noise(rng));
    }
    return s;
}

inline double snrDb(const sStereo& ref, const std::vector<float>& l, const std::vector<float>& r) {
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i < ref.left.size(); ++i) {
        signal += double(ref.left[i]) * ref.left[i] + double(ref.right[i]) * ref.right[i];
        const double el = double(l[i]) - ref.left[i], er = double(r[i]) - ref.right[i];
        error += el * el + er * er;
    }
    return error > 0.0 ? 10.0 * std::log10(signal / error) : 999.0;
}

// Checks every coded sample of both channels against the encoder's targets,
// decoding each channel on its own with the reference arithmetic. Returns the
// number of samples checked.
inline int64_t checkHalfStep(const std::vector<uint8_t>& file, const sStereo& in) {
    const cQespFileView view(file.data(), file.size());
    int64_t checked = 0;
    for (int32_t c = 0; c < view.header().clusterCount; ++c) {
        const sQespClusterEntry& e = view.clusters()[size_t(c)];
        const uint8_t* p = view.clusterData(c);
        const int32_t first = c * kQespFramesPerCluster;
        const int32_t count = std::min(kQespFramesPerCluster, in.frames() - first);
        for (int32_t b = 0; b * kQespFramesPerBlock < count; ++b) {
            float sA = 0, sB = 0;
            const auto blk = QespReference::decodeLaidOut(p, e.kindA, e.kindB, sA, sB);
            for (int32_t i = 0; i < kQespFramesPerBlock && b * 64 + i < count; ++i) {
                const size_t at = size_t(first + b * 64 + i);
                const double a = 0.5 * (double(in.left[at]) + in.right[at]);
                const double d = 0.5 * (double(in.left[at]) - in.right[at]);
                if (e.kindA) {
                    EXPECT_LE(std::fabs(blk.a[size_t(i)] - a), 0.5 * sA) << "A, frame " << at;
                    ++checked;
                }
                if (e.kindB) {
                    EXPECT_LE(std::fabs(blk.b[size_t(i)] - d), 0.5 * sB) << "B, frame " << at;
                    ++checked;
                }
            }
        }
    }
    return checked;
}

}  // namespace QespTestSignals
