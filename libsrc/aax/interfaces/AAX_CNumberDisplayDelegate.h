// Numbers in fixed notation with Precision digits after the point, locale-free.
#pragma once

#include <cstdint>
#include <limits>

#include "AAX_IDisplayDelegate.h"

template <class T, int32_t Precision = 2, int32_t Spacing = 0>
class AAX_CNumberDisplayDelegate : public AAX_IDisplayDelegate<T> {
public:
    AAX_CNumberDisplayDelegate* Clone() const override { return new AAX_CNumberDisplayDelegate(*this); }

    bool ValueToString(T value, AAX_CString* out) const override
    {
        if (!out)
            return false;
        out->Clear();
        out->AppendNumber(double(value), Precision);
        return true;
    }

    bool ValueToStringLimited(T value, int32_t maxChars, AAX_CString* out) const override
    {
        if (!ValueToString(value, out))
            return false;
        const uint32_t limit = maxChars > 0 ? uint32_t(maxChars) : 0u;
        if (out->Length() > limit)
            out->Erase(limit, out->Length() - limit);
        // A cut that ends on the point drops it: "0." becomes "0".
        if (maxChars > 0 && out->Length() == limit && *out->CharAt(limit - 1) == '.')
            out->Erase(limit - 1, 1);
        return true;
    }

    bool StringToValue(const AAX_CString& text, T* out) const override
    {
        double value = 0.0;
        const bool ok = text.ToDouble(&value);
        if (out) {
            // Narrowing a double beyond T's range is undefined: such texts give T's largest value.
            constexpr double kLargest = double(std::numeric_limits<T>::max());
            *out = ok ? T(value > kLargest ? kLargest : value < -kLargest ? -kLargest : value) : T(0);
        }
        return ok;
    }
};
