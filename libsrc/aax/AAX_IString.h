// The string interface exchanged with the host in both directions. Crosses the host boundary:
// no destructor in the slot table (nobody deletes a string through it), fixed-width types.
#pragma once

#include <cstdint>

class AAX_IString {
public:
    virtual uint32_t Length() const = 0;
    virtual uint32_t MaxLength() const = 0;
    virtual const char* Get() const = 0;
    virtual void Set(const char* text) = 0;
    virtual AAX_IString& AssignText(const char* text) = 0;
    virtual AAX_IString& AssignString(const AAX_IString& other) = 0;

protected:
    ~AAX_IString() = default;
};
