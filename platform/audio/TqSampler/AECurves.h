#pragma once
// The gain, velocity and time curves shared by the drum sampler's slot
// parameters, trigger and voices. Pure functions, safe on any thread.
#include <algorithm>
#include <cmath>

namespace Block {

// Level knob 0..1 to gain: 0 below 0.01 (or NaN), else 10^((40x - 29 - 1/x) / 20).
inline float knobToGainPlus10dB(float x)
{
    if (!(x >= 0.01f))
        return 0.0f;
    return std::pow(10.0f, (40.0f * x - 29.0f - 1.0f / x) / 20.0f);
}

// Entry and kind gains: 0 below 0.005 (or NaN), else 10^((18g - 7 - 1/g) / 20); 0 dB at 0.5.
inline float gainTaper18(float g)
{
    if (!(g >= 0.005f))
        return 0.0f;
    return std::pow(10.0f, (18.0f * g - 7.0f - 1.0f / g) / 20.0f);
}

// lo + (hi - lo) c x / ((2c - 1) x + 1 - c); hi when the span is 0. c = 0.5 is linear.
inline float velocityCurve(float x, float lo, float hi, float c)
{
    if (hi - lo == 0.0f)
        return hi;
    const float d = (2.0f * c - 1.0f) * x + 1.0f - c;
    if (d == 0.0f)
        return x <= 0.0f ? lo : hi;
    return lo + (hi - lo) * c * x / d;
}

// The response curve of TrigStyle 1.
inline float responseCurve(float x, float a)
{
    const float s = 1.0f - (1.0f - a) * (1.0f - a);
    const float knee = 0.7f * s * s + 0.1f;
    const float p = x > 0.0f ? std::pow(x, 0.8f) : 0.0f;
    float t = p / knee;
    if (!(t > 0.0f))
        t = 0.0f;
    if (t > 1.0f)
        t = 1.0f;
    return 1.0f - s + s * t * t * (3.0f - 2.0f * t);
}

// Envelope segment rate (phase per step) of a time knob v for a segment of lo..hi seconds.
inline float timeRate(float v, float lo, float hi, float stepsPerSecond)
{
    float t = hi;
    if (hi != lo) {
        const float v2 = v * v;
        t = lo + (hi - lo) * 0.35f * v2 / (1.0f - 0.3f * v2 - 0.35f);
    }
    const float y = t * stepsPerSecond;
    if (!(y >= 0.01f))
        return 100.0f;
    return 1.0f / y;
}

// Pan/width matrix of a stereo pair: left->left, right->left, left->right, right->right.
inline void calcPanWidthGains(float pan, float width, float gains[4])
{
    pan = std::max(-1.0f, std::min(1.0f, pan == pan ? pan : 0.0f));
    width = std::max(-1.0f, std::min(1.0f, width == width ? width : 1.0f));
    const float e = std::copysign(std::min(std::fabs(width), 1.0f - std::fabs(pan)), width);
    const float p = pan - e;
    const float q = pan + e;
    gains[0] = (1.0f - p) * (p + 3.0f) / 4.0f;
    gains[1] = (1.0f - q) * (q + 3.0f) / 4.0f;
    gains[2] = (1.0f + p) * (3.0f - p) / 4.0f;
    gains[3] = (1.0f + q) * (3.0f - q) / 4.0f;
}

}  // namespace Block
