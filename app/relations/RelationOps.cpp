/*
 * Stateless float arithmetic that maps control values, mostly in 0 to 1, onto gains, ranges and
 * other control values. bendCurve supplies the curvature for the knob, range and triple-product
 * mappings. The conversions from gain go through decibels and limitDb before a square-root curve.
 */
#include "RelationOps.h"

#include <cmath>

namespace RelationOps {

namespace {

float clamp(float r, float lo, float hi) {
    if (r < lo)
        return lo;
    if (r > hi)
        return hi;
    return r;
}

float limitDb(float d) {
    if (!(d >= -600.0f))
        return -600.0f;  // NaN too
    return d > 10.0f ? 10.0f : d;
}

}  // namespace

// A k of 0.5 gives a straight line, and x = 0.5 yields k itself. The ends return early because k =
// 1 at x = 0, or k = 0 at x = 1, would divide 0 by 0.
float bendCurve(float x, float k) {
    if (x == 0.0f || x == 1.0f)
        return x;
    return k * x / ((2.0f * k - 1.0f) * x + 1.0f - k);
}

float dbToSlider(float db) {
    const float d = limitDb(db);
    // At the 10 dB cap the root is 41, so (41 + 39) * 0.0125 gives 1.
    return (std::sqrt(d * d + 58.0f * d + 1001.0f) + d + 29.0f) * 0.0125f;
}

float gainToSlider(float gain) {
    // The negated test also catches NaN, zero and negative gain before the logarithm.
    if (!(gain >= 3.72e-7f))
        return 0.0f;
    return dbToSlider(20.0f * std::log10(gain));
}

float gainToKnob(float gain) {
    if (!(gain >= 4.51e-11f))
        return 0.0f;
    const float d = limitDb(20.0f * std::log10(gain));
    // 0 dB gives (11 + 7) / 36 = 0.5.
    return (std::sqrt((d + 14.0f) * d + 121.0f) + d + 7.0f) / 36.0f;
}

float knobToAnyGain(float v, float minGain, float maxGain, float minCurve, float maxCurve) {
    float y, g;
    if (!(v >= 0.5f)) {
        // 1 - minCurve mirrors the bend, so equal curves are symmetric about v = 0.5, where the
        // gain is 1.
        y = 0.5f * bendCurve(2.0f * v, 1.0f - minCurve);
        g = -minGain;
    } else {
        y = 0.5f + 0.5f * bendCurve(2.0f * (v - 0.5f), maxCurve);
        g = maxGain;
    }
    return std::pow(10.0f, (y - 0.5f) * 2.0f * g / 20.0f);
}

float add(float a, float b) { return b + a; }
float mul(float a, float b) { return b * a; }
float mulBipolarA(float a, float b) { return b * (a - 0.5f) + 0.5f; }
float mulBipolarAB(float a, float b) { return (a - 0.5f) * (b - 0.5f) * 2.0f + 0.5f; }
float mulMixInv(float a, float b) { return a * b + (1.0f - b); }

float mulTriple(float a, float b, float c, float curveA, float curveB, float curveC) {
    const float a1 = curveA == 0.5f ? a : bendCurve(a, curveA);
    const float b1 = curveB == 0.5f ? b : bendCurve(b, curveB);
    const float c1 = curveC == 0.5f ? c : bendCurve(c, curveC);
    return (b1 * a1) * c1;
}

void triangleCrossFade(float v, float& left, float& right) {
    left = v < 0.5f ? 1.0f : 2.0f * (1.0f - v);
    right = v > 0.5f ? 1.0f : 2.0f * v;
}

float fromTo(float v, float fromMin, float fromMax, float toMin, float toMax, float curve) {
    float t = (v - fromMin) / (fromMax - fromMin);
    if (!(t >= 0.0f))
        t = 0.0f;  // below the range, or 0/0
    else if (t > 1.0f)
        t = 1.0f;
    return bendCurve(t, curve) * (toMax - toMin) + toMin;
}

float fromToKnob(float v, float toMin, float toMid, float toMax, float minCurve, float maxCurve) {
    if (v < 0.5f)
        return toMin + (toMid - toMin) * bendCurve(2.0f * v, minCurve);
    return toMid + (toMax - toMid) * bendCurve(2.0f * (v - 0.5f), maxCurve);
}

float quantized(float v, float step) {
    // From 1 up, the result is a step index: v = 0.5 with step 4 gives 2.
    if (step >= 1.0f)
        return std::trunc(v * step + 0.5f);
    return std::trunc(v + 0.5f) * step;
}

// s selects the mode through ascending thresholds, so the order of the tests matters.
float modulateAndClamp(float v, float m, float s) {
    if (s <= 0.25f)
        return clamp((m + 1.0f) * v, 0.0f, 1.0f);
    if (s <= 0.5f)
        return clamp((1.0f - m) * v, 0.0f, 1.0f);
    if (s <= 0.6f)
        return clamp(m * v, 0.0f, 1.0f);
    if (s <= 0.75f)
        return clamp(v + m, 0.0f, 1.0f);
    if (s <= 0.85f)
        return clamp(v + m, -1.0f, 1.0f);
    // Subtraction keeps at least a tenth of a positive v: 0.8 - 0.9 ends at 0.08.
    if (s <= 0.9f)
        return clamp(v - m, 0.1f * v, v);
    if (s <= 0.95f)
        return clamp(clamp(m + 1.0f, 0.0f, 1.0f) * v, 0.0f, v);
    return clamp(v - m, 0.0f, 1.0f);
}

}  // namespace RelationOps
