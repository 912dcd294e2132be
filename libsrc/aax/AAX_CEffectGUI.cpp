#include "AAX_CEffectGUI.h"

#include "AAX_CString.h"
#include "AAX_Exception.h"
#include "AAX_HostWrappers.h"

namespace {
template <class Body>
int32_t guarded(const char* label, Body&& body) noexcept
{
    return AAX_ResultFromCall(label, kACFResultUnexpected, [&]() -> int32_t {
        try {
            return body();
        } catch (int32_t code) {
            return code;
        }
    });
}
} // namespace

AAX_CEffectGUI::AAX_CEffectGUI() = default;

AAX_CEffectGUI::~AAX_CEffectGUI()
{
    ReleaseEffectParameters();
}

int32_t AAX_CEffectGUI::InternalQueryInterface(const AAX_GUID& iid, void** out)
{
    if (out && iid == IID_AAX_EffectGUI) {
        *out = static_cast<AAX_IACFEffectGUI*>(this);
        AddRef();
        return 0;
    }
    return CACFUnknown::InternalQueryInterface(iid, out);
}

void AAX_CEffectGUI::ReleaseEffectParameters()
{
    AAX_ReleaseInterface(&fEffectParameters);
}

int32_t AAX_CEffectGUI::Initialize(IACFUnknown* hostController)
{
    return guarded("AAX_CEffectGUI::Initialize", [&]() -> int32_t {
        try {
            fController = std::make_unique<AAX_VController>(hostController);
        } catch (int32_t) {
            fController.reset();
        }
        if (!hostController || !fController)
            return AAX_ERROR_NOT_INITIALIZED;
        ReleaseEffectParameters();
        void* out = nullptr;
        if (hostController->QueryInterface(IID_AAX_EffectParameters1, &out) == 0)
            fEffectParameters = static_cast<AAX_IACFEffectParameters*>(out);
        fTransport = std::make_unique<AAX_VTransport>(hostController);
        CreateViewContents();
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectGUI::Uninitialize()
{
    ReleaseEffectParameters();
    fController.reset();
    fTransport.reset();
    return AAX_SUCCESS;
}

int32_t AAX_CEffectGUI::SetViewContainer(IACFUnknown* container)
{
    return guarded("AAX_CEffectGUI::SetViewContainer", [&]() -> int32_t {
        if (container) {
            fViewContainer.reset();
            fViewContainer = std::make_unique<AAX_VViewContainer>(container);
            CreateViewContainer();
            UpdateAllParameters();
        } else {
            fViewContainer.reset();
            DeleteViewContainer();
        }
        return AAX_SUCCESS;
    });
}

void AAX_CEffectGUI::UpdateAllParameters()
{
    if (!fEffectParameters)
        return;
    int32_t count = 0;
    if (fEffectParameters->GetNumberOfParameters(&count) != AAX_SUCCESS)
        return;
    AAX_CString identifier;
    for (int32_t i = 0; i < count; ++i)
        if (fEffectParameters->GetParameterIDFromIndex(i, &identifier) == AAX_SUCCESS)
            ParameterUpdated(identifier.Get());
}

int32_t AAX_CEffectGUI::ViewContainerType() const
{
    return fViewContainer ? fViewContainer->GetType() : 0;
}

void* AAX_CEffectGUI::ViewContainerPointer() const
{
    return fViewContainer ? fViewContainer->GetPointer() : nullptr;
}
