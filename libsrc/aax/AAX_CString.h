// The plug-in's string: one owned byte string, zero-terminated, no encoding interpreted.
// Numbers are written and read as in the C locale, whatever locale the host set.
#pragma once

#include <cstdint>
#include <string>

#include "AAX_IString.h"

class AAX_CString final : public AAX_IString {
public:
    AAX_CString() = default;
    AAX_CString(const char* text) : fText(text ? text : "") {} // NOLINT: texts convert freely
    explicit AAX_CString(const std::string& text) : fText(text) {}
    AAX_CString(const AAX_CString& other) = default;
    explicit AAX_CString(const AAX_IString& other) : AAX_CString(other.Get()) {}
    AAX_CString& operator=(const AAX_CString& other) { return AssignCString(other); }
    ~AAX_CString() = default;

    uint32_t Length() const override { return static_cast<uint32_t>(fText.size()); }
    uint32_t MaxLength() const override { return 0xFFFFFFFEu; }
    const char* Get() const override { return fText.c_str(); }
    void Set(const char* text) override { fText = text ? text : ""; }
    AAX_IString& AssignText(const char* text) override
    {
        Set(text);
        return *this;
    }
    AAX_IString& AssignString(const AAX_IString& other) override
    {
        if (&other != this)
            Set(other.Get());
        return *this;
    }

    AAX_CString& AssignCString(const AAX_CString& other)
    {
        if (&other != this)
            fText = other.fText;
        return *this;
    }
    void Clear() { fText.clear(); }
    // Removes count characters from position (all from position when fewer remain); a
    // position past the end removes nothing.
    void Erase(uint32_t position, uint32_t count);
    // Fixed-point with exactly precision digits after a point, rounded (1.23456, 3 -> 1.235).
    void AppendNumber(double value, int32_t precision);
    // A decimal number at the start (white space skipped, the rest ignored); false and 0.0
    // when there is none. Non-finite texts ("nan", "inf") are not numbers here.
    bool ToDouble(double* out) const;
    // out = count characters from position (fewer when the text ends first).
    void SubString(uint32_t position, uint32_t count, AAX_IString* out) const;
    bool Equals(const AAX_CString& other) const { return fText == other.fText; }
    // No range check: index must be below Length().
    const char* CharAt(uint32_t index) const { return fText.data() + index; }

    const std::string& StdString() const { return fText; }

private:
    std::string fText;
};
