// An object the host receives through one interface face: the face's QueryInterface, AddRef
// and Release go to the reference-counted part, which answers the face's identifiers.
#pragma once

#include <initializer_list>

#include "CACFUnknown.h"

template <class Face>
class AAX_CUnknownFace : public Face, public CACFUnknown {
public:
    int32_t QueryInterface(const AAX_GUID& iid, void** out) override { return GetOuter()->QueryInterface(iid, out); }
    uint32_t AddRef() override { return GetOuter()->AddRef(); }
    uint32_t Release() override { return GetOuter()->Release(); }

protected:
    // The face for any of faceIDs (one reference added), else what CACFUnknown answers.
    int32_t QueryFace(const AAX_GUID& iid, void** out, std::initializer_list<AAX_GUID> faceIDs)
    {
        if (out) {
            for (const AAX_GUID& id : faceIDs) {
                if (iid == id) {
                    *out = static_cast<Face*>(this);
                    AddRef();
                    return 0;
                }
            }
        }
        return CACFUnknown::InternalQueryInterface(iid, out);
    }
};
