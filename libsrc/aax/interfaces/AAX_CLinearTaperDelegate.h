// Linear taper between min and max (either order). A value that is not a number constrains to
// the lower end, so nothing non-finite leaves the taper.
#pragma once

#include <algorithm>
#include <cstdint>

#include "AAX_ITaperDelegate.h"

template <class T, int32_t RealPrecision = 0>
class AAX_CLinearTaperDelegate : public AAX_ITaperDelegate<T> {
public:
    explicit AAX_CLinearTaperDelegate(T minValue = T(0), T maxValue = T(1)) : fMin(minValue), fMax(maxValue) {}

    AAX_CLinearTaperDelegate* Clone() const override { return new AAX_CLinearTaperDelegate(*this); }
    T GetMaximumValue() const override { return fMax; }
    T GetMinimumValue() const override { return fMin; }

    T ConstrainRealValue(T value) const override
    {
        if (fMin == fMax)
            return fMin;
        const T low = std::min(fMin, fMax);
        const T high = std::max(fMin, fMax);
        if (!(value >= low)) // below, or not a number
            return low;
        return value > high ? high : value;
    }

    T NormalizedToReal(double normalizedValue) const override
    {
        // The span in T, the product and sum in double, rounded to T before constraining.
        // Clamping the double first gives the same result without narrowing an out-of-range
        // value.
        const T span = fMax - fMin;
        double real = double(span) * normalizedValue + double(fMin);
        const double low = double(std::min(fMin, fMax));
        const double high = double(std::max(fMin, fMax));
        if (!(real >= low))
            real = low;
        else if (real > high)
            real = high;
        return ConstrainRealValue(T(real));
    }

    double RealToNormalized(T realValue) const override
    {
        const T constrained = ConstrainRealValue(realValue);
        if (fMax == fMin)
            return 0.5;
        return (double(constrained) - double(fMin)) / (double(fMax) - double(fMin));
    }

private:
    T fMin;
    T fMax;
};
