// A host effect descriptor: names, category, create procedures and the component
// configurations of one effect. Owns the component descriptors and property maps it makes.
#pragma once

#include <memory>
#include <vector>

#include "AAX_IDescription.h"
#include "AAX_VComponentDescriptor.h"
#include "AAX_VPropertyMap.h"
#include "IACFDescriptionInterfaces.h"

class AAX_VEffectDescriptor final : public AAX_IEffectDescriptor {
public:
    // Throws kACFResultPointer (int32) when the host answers success without a factory.
    explicit AAX_VEffectDescriptor(IACFUnknown* hostObject);
    AAX_VEffectDescriptor(const AAX_VEffectDescriptor&) = delete;
    AAX_VEffectDescriptor& operator=(const AAX_VEffectDescriptor&) = delete;
    ~AAX_VEffectDescriptor() override;

    AAX_IComponentDescriptor* NewComponentDescriptor() override;
    AAX_Result AddComponent(AAX_IComponentDescriptor* component) override;
    AAX_Result AddName(const char* name) override;
    AAX_Result AddCategory(uint32_t categoryBits) override;
    AAX_Result AddProcPointer(void* proc, int32_t procID) override;
    AAX_IPropertyMap* NewPropertyMap() override;
    AAX_Result SetProperties(AAX_IPropertyMap* properties) override;

    IACFUnknown* HostInterface() const { return fInterface1; }

private:
    IACFUnknown* fHostObject = nullptr;
    IACFEffectDescriptor* fInterface1 = nullptr;
    IACFEffectDescriptorV2* fInterface2 = nullptr;
    std::vector<std::unique_ptr<AAX_VComponentDescriptor>> fComponents;
    std::vector<std::unique_ptr<AAX_VPropertyMap>> fPropertyMaps;
};
