#pragma once
// A smoothed random modulator for control-rate noise: a xor-add generator,
// skew shaping, a slew-limited magnitude and two one-pole smoothers.
// Header-only so that the scripting side can embed it without linking the
// insert-effect library.
#include <cmath>
#include <cstdint>

struct cNoiseModulator {
    float level = 0.0f;  // slew-limited magnitude, 0..1
    float smooth1 = 0.0f;
    float smooth2 = 0.0f;
    uint32_t genA = 0x67452301u;
    uint32_t genB = 0x90325477u;
    bool bipolar = false;
    float slewCoef = 1.0f;    // how fast level falls towards smaller values
    float smoothCoef = 1.0f;  // coefficient of both smoothers
    float skew = 0.0f;        // shaping of the raw random value
    float outGain = 0.0f;

    // Equal indexes give equal sequences.
    void reset(int index) {
        level = smooth1 = smooth2 = 0.0f;
        genA = 0x67452301u;
        genB = (static_cast<uint32_t>(index) * 1025u) ^ 0x90325477u;
    }

    // stepRate: calls of next() per second (689.0625 = once per 64-frame batch
    // at 44100). A step rate that is not a positive finite number leaves the
    // configuration as it was: there is no step to derive coefficients for.
    void configure(float depth, float shape, float smoothing, float slew, bool isBipolar,
                   float stepRate) {
        if (!(stepRate > 0.0f) || std::isinf(stepRate))
            return;
        bipolar = isBipolar;
        smoothCoef = 1.0f - std::exp(-6.2831855f * 20000.0f * oneMinusCurve(smoothing) / stepRate);
        slewCoef = 1.0f - std::exp(-6.2831855f * 20000.0f * oneMinusCurve(slew) / stepRate);
        const float m = clamp01(6.0f * shape);
        skew = 0.5f * std::pow(1.0f - shape, 8.0f) *
               ((1.0f - std::pow(1.0f - m, 3.0f)) * (689.0625f / stepRate - 1.0f) + 1.0f);
        const float p = std::pow(1.0f - slew, 3.0f) * shape * smoothing;
        float g;
        if (bipolar) {
            g = (1.0f + 11.0f * p) /
                (std::pow(smoothing, 0.05f) *
                     (std::pow(smoothing, 3.0f) * (0.02f - smoothCoef) + smoothCoef - 1.0f) +
                 1.0f);
        } else {
            g = 1.0f + 21.0f * p;
        }
        const float h = clamp01(0.0625f * std::pow(1.0f - shape, -1.7f));
        outGain = h * g * depth;
    }

    // The next output value, -1..1 (0..1 before the gain when unipolar).
    float next() {
        genA ^= genB;
        genB += genA;
        const int32_t r = static_cast<int32_t>(genB);
        // Shaped in double so that u stays strictly below 1 (a float would round
        // the largest integers up to 1).
        const double sk = skew;
        double u;
        if (bipolar)
            u = static_cast<double>(r) * (2.0 / 4294967296.0);
        else
            u = static_cast<double>(r) * (1.0 / 4294967296.0) + 0.5;
        const double g = sk * u / ((2.0 * sk - 1.0) * u + 1.0 - sk);
        float magnitude;
        float sign = 1.0f;
        if (bipolar) {
            if (g >= 0.0) {
                magnitude = g < 1.0 ? static_cast<float>(g) : 1.0f;
            } else {
                sign = -1.0f;
                magnitude = g > -1.0 ? static_cast<float>(-g) : 1.0f;  // NaN lands here too
            }
        } else {
            magnitude = g < 1.0 ? (g > 0.0 ? static_cast<float>(g) : 0.0f) : 1.0f;
            if (g != g)
                magnitude = 1.0f;
        }
        if (magnitude >= level)
            level = magnitude;
        else
            level = level + (magnitude - level) * slewCoef;
        const float raw = sign * level;
        smooth1 = smooth1 + (raw - smooth1) * smoothCoef;
        smooth2 = smooth2 + (smooth1 - smooth2) * smoothCoef;
        const float out = smooth2 * outGain;
        if (out > 1.0f)
            return 1.0f;
        if (out < -1.0f)
            return -1.0f;
        return out == out ? out : 0.0f;
    }

private:
    // 1 - curve(v) with curve(v) = 0.9999 v / (0.9998 v + 0.0001), written so
    // that it is exactly 0 at v = 1 (full smoothing freezes the smoothers)
    // instead of a rounding residue.
    static float oneMinusCurve(float v) { return 0.0001f * (1.0f - v) / (0.9998f * v + 0.0001f); }
    static float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }
};
