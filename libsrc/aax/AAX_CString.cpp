#include "AAX_CString.h"

#include <algorithm>
#include <charconv>
#include <cmath>

void AAX_CString::Erase(uint32_t position, uint32_t count)
{
    if (position < fText.size())
        fText.erase(position, count);
}

void AAX_CString::AppendNumber(double value, int32_t precision)
{
    // Room for the widest double in fixed notation (309 digits) plus the digits after the point.
    constexpr int32_t kMaxPrecision = 64;
    char digits[400];
    precision = std::clamp(precision, 0, kMaxPrecision);
    const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, precision);
    if (result.ec == std::errc())
        fText.append(digits, result.ptr);
}

bool AAX_CString::ToDouble(double* out) const
{
    double value = 0.0;
    const char* p = fText.c_str();
    const char* end = p + fText.size();
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Digits or a point must follow; from_chars alone would also take "inf" and "nan".
    const bool numberStart = p < end && ((*p >= '0' && *p <= '9') || (*p == '.' && p + 1 < end && p[1] >= '0' && p[1] <= '9'));
    if (numberStart) {
        const auto result = std::from_chars(p, end, value, std::chars_format::general);
        if (result.ec == std::errc::result_out_of_range) {
            // Only the magnitude is out of range: the infinite or zero reading is not a number.
            value = 0.0;
        } else if (result.ec == std::errc() && std::isfinite(value)) {
            if (out)
                *out = negative ? -value : value;
            return true;
        }
    }
    if (out)
        *out = 0.0;
    return false;
}

void AAX_CString::SubString(uint32_t position, uint32_t count, AAX_IString* out) const
{
    if (!out)
        return;
    if (position >= fText.size()) {
        out->Set("");
        return;
    }
    out->Set(fText.substr(position, count).c_str());
}
