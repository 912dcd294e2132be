// The base of the per-instance GUI object. It obtains the controller, the transport and the
// instance's effect-parameters face from the host and keeps the host's view container; a
// derived class builds its editor in the container's native window.
#pragma once

#include <cstdint>
#include <memory>

#include "AAX_CUnknownFace.h"
#include "AAX_Errors.h"
#include "AAX_IACFEffectParameters.h"

class AAX_VController;
class AAX_VTransport;
class AAX_VViewContainer;

class AAX_CEffectGUI : public AAX_CUnknownFace<AAX_IACFEffectGUI> {
public:
    AAX_CEffectGUI();
    ~AAX_CEffectGUI() override;

    int32_t InternalQueryInterface(const AAX_GUID& iid, void** out) override;

    int32_t Initialize(IACFUnknown* hostController) override;
    int32_t Uninitialize() override;
    int32_t Reserved5() override { return AAX_SUCCESS; }
    int32_t SetViewContainer(IACFUnknown* container) override;
    // The derived class writes its editor's size, or answers -20004 without an editor.
    int32_t GetViewSize(AAX_Point*) const override { return AAX_SUCCESS; }
    int32_t Reserved8() override { return AAX_SUCCESS; }
    int32_t Reserved9() override { return AAX_SUCCESS; }
    int32_t ParameterUpdated(const char*) override { return AAX_SUCCESS; }
    int32_t Reserved11() override { return AAX_ERROR_NULL_OBJECT; }
    int32_t Reserved12() override { return AAX_SUCCESS; }

    // Every GUI class provides these.
    virtual void CreateViewContents() = 0;
    virtual void CreateViewContainer() = 0;
    virtual void DeleteViewContainer() = 0;
    // ParameterUpdated for every parameter, in the effect's order.
    virtual void UpdateAllParameters();

    AAX_IACFEffectParameters* EffectParameters() const { return fEffectParameters; }
    AAX_VController* Controller() const { return fController.get(); }
    AAX_VTransport* Transport() const { return fTransport.get(); }
    AAX_VViewContainer* ViewContainer() const { return fViewContainer.get(); }
    // 0 and null without a container.
    int32_t ViewContainerType() const;
    void* ViewContainerPointer() const;

private:
    void ReleaseEffectParameters();

    std::unique_ptr<AAX_VController> fController;
    AAX_IACFEffectParameters* fEffectParameters = nullptr;
    std::unique_ptr<AAX_VViewContainer> fViewContainer;
    std::unique_ptr<AAX_VTransport> fTransport;
};
