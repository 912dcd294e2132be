// The host's optional description services (feature information) and the feature info it
// hands out.
#pragma once

#include <memory>

#include "AAX_IDescription.h"
#include "IACFDescriptionInterfaces.h"

class AAX_VFeatureInfo final : public AAX_IFeatureInfo {
public:
    AAX_VFeatureInfo(IACFUnknown* hostFeatureInfo, const AAX_GUID& feature);
    AAX_VFeatureInfo(const AAX_VFeatureInfo&) = delete;
    AAX_VFeatureInfo& operator=(const AAX_VFeatureInfo&) = delete;
    ~AAX_VFeatureInfo() override;

    AAX_Result QuerySupport(int32_t* level) const override;
    // The feature's property map, owned by the caller; null when the host gives none.
    std::unique_ptr<AAX_IPropertyMap> FeatureProperties() const override;
    const AAX_GUID* FeatureID() const override { return &fFeature; }

private:
    AAX_GUID fFeature;
    IACFFeatureInfo* fInterface1 = nullptr;
};

class AAX_VDescriptionHost final : public AAX_IDescriptionHost {
public:
    explicit AAX_VDescriptionHost(IACFUnknown* hostObject);
    AAX_VDescriptionHost(const AAX_VDescriptionHost&) = delete;
    AAX_VDescriptionHost& operator=(const AAX_VDescriptionHost&) = delete;
    ~AAX_VDescriptionHost() override;

    // Owned by the caller; null when the host does not know the feature.
    std::unique_ptr<AAX_IFeatureInfo> AcquireFeatureInfo(const AAX_GUID* feature) const override;

    IACFDescriptionHost* DescriptionInterface() const { return fInterface1; }
    IACFUnknown* DefinitionInterface() const { return fInterface2; }

private:
    IACFDescriptionHost* fInterface1 = nullptr;
    IACFUnknown* fInterface2 = nullptr;
};
