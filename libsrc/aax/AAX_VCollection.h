// The host's collection for one registration: the plug-in adds its effects, manufacturer and
// package here. Lives only while the plug-in registers; owns the descriptors and maps it makes.
#pragma once

#include <memory>
#include <vector>

#include "AAX_IDescription.h"
#include "AAX_VDescriptionHost.h"
#include "AAX_VEffectDescriptor.h"
#include "AAX_VPropertyMap.h"
#include "IACFDescriptionInterfaces.h"

class AAX_VCollection final : public AAX_ICollection {
public:
    // Throws kACFResultPointer (int32) when the host answers success without a factory.
    explicit AAX_VCollection(IACFUnknown* hostRoot);
    AAX_VCollection(const AAX_VCollection&) = delete;
    AAX_VCollection& operator=(const AAX_VCollection&) = delete;
    ~AAX_VCollection() override;

    AAX_IEffectDescriptor* NewDescriptor() override;
    AAX_Result AddEffect(const char* effectID, AAX_IEffectDescriptor* descriptor) override;
    AAX_Result SetManufacturerName(const char* name) override;
    AAX_Result AddPackageName(const char* name) override;
    AAX_Result SetPackageVersion(uint32_t version) override;
    AAX_IPropertyMap* NewPropertyMap() override;
    AAX_Result SetProperties(AAX_IPropertyMap* properties) override;
    const AAX_IDescriptionHost* DescriptionHostConst() const override;
    AAX_IDescriptionHost* DescriptionHost() override;
    IACFUnknown* HostDefinition() const override;

    // Null when the host gave no collection.
    IACFHostCollection* HostInterface() const { return fCollection; }

private:
    IACFUnknown* fHostRoot = nullptr;
    IACFHostCollection* fCollection = nullptr;
    AAX_VDescriptionHost fDescriptionHost;
    std::vector<std::unique_ptr<AAX_VEffectDescriptor>> fEffects;
    std::vector<std::unique_ptr<AAX_VPropertyMap>> fPropertyMaps;
};
