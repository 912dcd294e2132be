#pragma once
// The nine parameters that the single-band and the magic distortion share: names, ranges,
// texts and the stored values. Each plug derives from it and adds its own processing.
#include <cmath>
#include <string>
#include <type_traits>

#include "AEPlug.h"

enum eDistortionParam : int {
    kDistAmount = 0,
    kDistDistDB = 1,
    kDistDistLP = 2,
    kDistHighFreq = 3,
    kDistLowFreq = 4,
    kDistMix = 5,
    kDistPassDB = 6,
    kDistRefLevel = 7,
    kDistShape = 8,
    kDistNumParams = 9,
};

class abcDistortionParams : public abcAEPlug {
public:
    explicit abcDistortionParams(int defaultShape);

    int getNumParams() override { return kDistNumParams; }
    int findParam(const std::string& name) override;
    void getParamRange(int index, float* min, float* max) override;
    bool getParamText(int index, float value, std::string& out) override;
    // Values are held to their range; NaN is ignored. A change marks the plug dirty.
    void setParam(int index, float value) override;

protected:
    // The float parameters by index (kDistAmount .. kDistRefLevel).
    float values[kDistShape];
    int shape;
    bool dirty = true;

    float param(eDistortionParam index) const { return values[index]; }
};

// Calls f with the shape as a compile-time constant (0..3; anything else runs 3), so each
// shape gets a loop of its own.
template <class F>
void dispatchShape(int shape, F&& f)
{
    switch (shape) {
    case 0:
        f(std::integral_constant<int, 0>());
        break;
    case 1:
        f(std::integral_constant<int, 1>());
        break;
    case 2:
        f(std::integral_constant<int, 2>());
        break;
    default:
        f(std::integral_constant<int, 3>());
        break;
    }
}

// Rate guard for prepare: a rate that is not a positive finite number counts as 44100.
float saneSampleRate(float sampleRate);

// One-pole coefficient 1 - exp(-2*pi*min(freq/rate, 0.49999)).
float distortionOnePoleCoef(float freq, float sampleRate);

// Adding and subtracting 0.0001 drops the tiny tail of a value so that no denormals arise.
inline float flushTiny(float v)
{
    return (v + 0.0001f) - 0.0001f;
}

// std::trunc without a library call: a float of magnitude 2^23 or more is already whole.
inline float truncFloat(float v)
{
    return std::fabs(v) < 8388608.0f ? static_cast<float>(static_cast<int>(v)) : v;
}
