/*
 * Connects a plug-in's view to the host's controller, parameters, transport and view container.
 * Initialize gathers the first three and then has the contents created; SetViewContainer later
 * attaches or detaches the view and pushes every parameter into it. Uninitialize and the
 * destructor both give up the parameters reference.
 */
#include "AAX_CEffectGUI.h"

#include "AAX_CString.h"
#include "AAX_HostWrappers.h"

AAX_CEffectGUI::AAX_CEffectGUI() = default;

AAX_CEffectGUI::~AAX_CEffectGUI()
{
    ReleaseEffectParameters();
}

int32_t AAX_CEffectGUI::InternalQueryInterface(const AAX_GUID& iid, void** out)
{
    return QueryFace(iid, out, {IID_AAX_EffectGUI});
}

void AAX_CEffectGUI::ReleaseEffectParameters()
{
    AAX_ReleaseInterface(&fEffectParameters);
}

int32_t AAX_CEffectGUI::Initialize(IACFUnknown* hostController)
{
    return AAX_GuardedHostCall("AAX_CEffectGUI::Initialize", [&]() -> int32_t {
        try {
            // The wrapper's constructor can throw an int32 code; it is turned into a null
            // fController, which the next check reports.
            fController = std::make_unique<AAX_VController>(hostController);
        } catch (int32_t) {
            fController.reset();
        }
        if (!hostController || !fController)
            return AAX_ERROR_NOT_INITIALIZED;
        // Gives up the reference from an earlier Initialize before the query stores a new one.
        ReleaseEffectParameters();
        void* out = nullptr;
        // The parameters are optional: if the query fails, Initialize still succeeds, and
        // UpdateAllParameters returns early on null.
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
    return AAX_GuardedHostCall("AAX_CEffectGUI::SetViewContainer", [&]() -> int32_t {
        if (container) {
            // Lets go of the old container before the new wrapper is built; a plain assignment
            // would build the new one first.
            fViewContainer.reset();
            fViewContainer = std::make_unique<AAX_VViewContainer>(container);
            CreateViewContainer();
            // Comes after CreateViewContainer so that the updates find the view in place.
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
    // An index whose ID cannot be read is skipped and the rest are still updated.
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
