/*
 * Counts references for objects given to the host and destroys each one when its count returns to
 * zero, while a process-wide counter tracks live objects.
 */
#include "CACFUnknown.h"

#include "AAX_Errors.h"

namespace {
std::atomic<int32_t> gActiveObjects{0};
}

// The reference count starts at 0, so the first holder must add a reference before releasing.
CACFUnknown::CACFUnknown() : fOuter(&fPrivate), fPrivate(this)
{
    ++gActiveObjects;
}

CACFUnknown::~CACFUnknown()
{
    --gActiveObjects;
}

int32_t CACFUnknown::InternalQueryInterface(const AAX_GUID& iid, void** out)
{
    if (!out)
        return kACFResultPointer;
    *out = nullptr;
    if (iid == IID_IACFUnknown) {
        *out = static_cast<IACFUnknown*>(&fPrivate);
        fPrivate.AddRef();
        return 0;
    }
    return kACFResultNoInterface;
}

uint32_t CACFUnknown::InternalAddRef()
{
    return static_cast<uint32_t>(++fRefCount);
}

uint32_t CACFUnknown::InternalRelease()
{
    // The value of the decrement itself decides, so exactly one caller sees 0.
    const int32_t count = --fRefCount;
    if (count == 0) {
        FinalRelease();
        DeleteThis();
    }
    // Uses the local copy because DeleteThis may already have destroyed the object.
    return static_cast<uint32_t>(count);
}

int32_t CACFUnknown::GetActiveObjectCount()
{
    return gActiveObjects.load();
}
