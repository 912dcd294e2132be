// The host's view container: the native window the editor is shown in.
#pragma once

#include <cstdint>

#include "AAX_Errors.h"

struct AAX_Point;

class AAX_IViewContainer {
public:
    virtual ~AAX_IViewContainer() = default;
    // kAAX_ViewContainerNativeWindow when GetPointer is a native window; 0 when unknown.
    virtual int32_t GetType() = 0;
    virtual void* GetPointer() = 0;
    // Vertical first.
    virtual AAX_Result SetViewSize(const AAX_Point& size) = 0;
};
