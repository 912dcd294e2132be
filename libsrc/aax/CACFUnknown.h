// The reference-counted base of every object the AAX host receives. A derived class puts its
// interface face first and this part second; the face's QueryInterface/AddRef/Release forward
// to GetOuter(), and its own query extends InternalQueryInterface.
#pragma once

#include <atomic>
#include <cstdint>

#include "IACFUnknown.h"

class CACFUnknown {
public:
    CACFUnknown();
    CACFUnknown(const CACFUnknown&) = delete;
    CACFUnknown& operator=(const CACFUnknown&) = delete;
    virtual ~CACFUnknown();

    virtual int32_t Reserved() { return 0; }
    virtual void FinalRelease() {}
    virtual void DeleteThis() { delete this; }
    // Answers the private root interface for IID_IACFUnknown (one reference added); anything
    // else stores null and answers kACFResultNoInterface.
    virtual int32_t InternalQueryInterface(const AAX_GUID& iid, void** out);
    virtual uint32_t InternalAddRef();
    virtual uint32_t InternalRelease();

    // The interface the object's public faces forward to.
    IACFUnknown* GetOuter() const { return fOuter; }
    IACFUnknown* GetPrivateUnknown() { return &fPrivate; }
    int32_t GetRefCount() const { return fRefCount.load(); }

    // Objects constructed and not yet destroyed, process-wide.
    static int32_t GetActiveObjectCount();

private:
    class PrivateUnknown final : public IACFUnknown {
    public:
        explicit PrivateUnknown(CACFUnknown* owner) : fOwner(owner) {}
        int32_t QueryInterface(const AAX_GUID& iid, void** out) override
        {
            return fOwner->InternalQueryInterface(iid, out);
        }
        uint32_t AddRef() override { return fOwner->InternalAddRef(); }
        uint32_t Release() override { return fOwner->InternalRelease(); }

    private:
        CACFUnknown* fOwner;
    };

    std::atomic<int32_t> fRefCount{0};
    IACFUnknown* fOuter;
    PrivateUnknown fPrivate;
};
