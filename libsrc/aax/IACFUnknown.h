// The root interface of every object exchanged with an AAX host, and the 128-bit identifiers
// interfaces are asked for by. Crosses the host boundary: no destructor in the slot table,
// fixed-width types only, no overloads.
#pragma once

#include <cstdint>
#include <cstring>

// The 16-byte identifier record: a 32-bit, two 16-bit and eight single-byte fields.
struct AAX_GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(AAX_GUID) == 16, "identifier records are 16 bytes");

inline bool operator==(const AAX_GUID& a, const AAX_GUID& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool operator!=(const AAX_GUID& a, const AAX_GUID& b) { return !(a == b); }

// {00000000-0000-0000-C000-000000000046}
constexpr AAX_GUID IID_IACFUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IACFUnknown {
public:
    virtual int32_t QueryInterface(const AAX_GUID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IACFUnknown() = default;
};

// Releases a held host interface and clears the pointer; nothing for null.
template <class Interface>
void AAX_ReleaseInterface(Interface** held)
{
    if (held && *held) {
        Interface* interface = *held;
        *held = nullptr;
        interface->Release();
    }
}
