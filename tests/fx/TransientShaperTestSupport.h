#pragma once
// What the transient shaper and transient shaper effect tests share: their test sine and the
// shapers' control curve.
#include "FxTestBasics.h"
#include "FxTestSupport.h"

namespace shapertest {

// A sine at the tests' rate, the channels 0.3 radians apart.
inline fxtest::tGen sine(double amplitude, double hz, double rate = fxtest::kRate)
{
    return fxtest::sine(amplitude, hz, rate, 0.3);
}

inline double curve(double x, double lo, double q1, double mid, double q3, double hi)
{
    return fxtest::quarterPointCurveRef(x, lo, q1, mid, q3, hi);
}

}  // namespace shapertest
