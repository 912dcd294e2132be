// A parameter's display: value to text and text to value.
#pragma once

#include <cstdint>

#include "AAX_CString.h"

// Free of the value type, so a display can be passed through AAX_IParameter; AAX_CParameter finds
// the typed interface again with dynamic_cast.
class AAX_IDisplayDelegateBase {
public:
    virtual ~AAX_IDisplayDelegateBase() = default;
};

template <class T>
class AAX_IDisplayDelegate : public AAX_IDisplayDelegateBase {
public:
    // Returns a new object owned by the caller; AAX_CParameter keeps it in a unique_ptr.
    virtual AAX_IDisplayDelegate* Clone() const = 0;
    virtual bool ValueToStringLimited(T value, int32_t maxChars, AAX_CString* out) const = 0;
    virtual bool ValueToString(T value, AAX_CString* out) const = 0;
    virtual bool StringToValue(const AAX_CString& text, T* out) const = 0;
};
