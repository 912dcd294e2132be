#include "SegmentEnvelope.h"

#include <cmath>

namespace {

// The phase increment of one step is capped at 16. A rate that is not a
// number, infinite or negative stands for a segment of no length: it takes the
// capped step, so the segment is passed at once and yields its end value.
float stepOf(float rate, float stepScale) {
    const float v = rate * stepScale;
    if (v >= 0.0f && v < 16.0f)
        return v;
    return 16.0f;
}

// Upper bound of a carried-over phase: far above anything a valid shape
// produces (rates are at most 100 per frame), it only keeps absurd rates from
// spinning the carry loop.
constexpr float kMaxCarry = 16384.0f;

// The phase left over from the previous segment, rescaled to the new one's
// rate. Leaving a segment of no length leaves no time over; entering one keeps
// the phase as it is (the segment is passed once the phase reaches 1 and
// yields its end value until then).
float carry(float phase, float newRate, float oldRate) {
    if (!(oldRate >= 0.0f) || std::isinf(oldRate))
        return 0.0f;
    const float p = phase * newRate / oldRate;
    if (!(p >= 0.0f) || std::isinf(p))
        return phase;
    return p < kMaxCarry ? p : kMaxCarry;
}

int lastPoint(const sEnvelopeShape& s) {
    int count = s.count;
    if (count < 1)
        count = 1;
    if (count > sEnvelopeShape::kMaxPoints)
        count = sEnvelopeShape::kMaxPoints;
    return count - 1;
}

}  // namespace

void cSegmentEnvelope::start(const sEnvelopeShape& s) {
    phase = 0.0f;
    index = 0;
    startLevel = level = s.levels[0];
    y = 1.0;
    looping = true;
}

void cSegmentEnvelope::release(const sEnvelopeShape& s) {
    index = s.releaseIndex;
    phase = 0.0f;
    y = 1.0;
    looping = false;
    startLevel = level;
}

void cSegmentEnvelope::setCurve(float step, float curve) {
    if (step == cachedStep && curve == cachedCurve)
        return;
    cachedStep = step;
    cachedCurve = curve;
    const double a = step;
    const double b = curve;
    k = std::pow(1.0 / b - 1.0, -2.0 * a);
    if (std::fabs(b - 0.5) >= 0.0001)
        offset = (1.0 - k) * b * b / (2.0 * b - 1.0);
    else
        offset = -a;
}

void cSegmentEnvelope::advance(const sEnvelopeShape& s, float& outLevel, float& outPhase,
                               int32_t& outIndex) {
    if (index < 0) {
        outLevel = level;
        outPhase = phase;
        outIndex = index;
        return;
    }
    const int last = lastPoint(s);
    // A jump target beyond the points would read past the arrays.
    int loopStart = s.sustainIndex;
    if (loopStart < 0)
        loopStart = 0;
    if (loopStart > last)
        loopStart = last;

    float stepV = 1.0f;
    if (index < last) {
        float r = s.rates[index];
        stepV = stepOf(r, s.stepScale);
        phase += stepV;
        while (phase >= 1.0f) {
            phase -= 1.0f;
            index += 1;
            if (index > last) {
                index = last;
                phase = 0.0f;
                y = 1.0 - phase;
                break;
            }
            if (looping && index >= s.releaseIndex)
                index = loopStart;
            startLevel = s.levels[index];
            phase = carry(phase, s.rates[index], r);
            r = s.rates[index];
            stepV = stepOf(r, s.stepScale);
            if (index >= last || std::fabs(s.curves[index] - 0.5f) < 0.0001f) {
                y = 1.0 - phase;
            } else {
                setCurve(stepV, s.curves[index]);
                // With k = 1 (no movement) the formula is 0/0; its limit is 1.
                if (k == 1.0)
                    y = 1.0;
                else
                    y = (std::pow(k, static_cast<double>(phase)) * (offset + k - 1.0) - offset) /
                        (k - 1.0);
            }
        }
    }

    if (looping && index >= s.releaseIndex) {
        index = loopStart;
        startLevel = s.levels[loopStart];
    }

    if (index >= last || (looping && index == s.sustainIndex && index == s.releaseIndex)) {
        phase = 0.0f;
        y = 1.0;
        level = s.levels[index < last ? index : last];
    } else {
        setCurve(stepV, s.curves[index]);
        y = k * y + offset;
        if (!(y >= 0.0))  // also NaN
            y = 0.0;
        level = startLevel + (s.levels[index + 1] - startLevel) * static_cast<float>(1.0 - y);
    }

    outLevel = level;
    outPhase = phase;
    outIndex = index;
}
