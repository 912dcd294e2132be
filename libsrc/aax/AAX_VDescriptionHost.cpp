/*
 * Wraps the host's description service so that a plug-in can ask for a feature by identifier and
 * read its support level and properties. AcquireFeatureInfo turns the host's answer into a feature
 * object, whose FeatureProperties in turn yields a property map. Each wrapper holds references of
 * its own from its constructor to its destructor, and an interface the host refuses is kept as
 * null.
 */
#include "AAX_VDescriptionHost.h"

#include "AAX_VPropertyMap.h"

AAX_VFeatureInfo::AAX_VFeatureInfo(IACFUnknown* hostFeatureInfo, const AAX_GUID& feature) : fFeature(feature)
{
    fInterface1 = AAX_QueryHostInterface<IACFFeatureInfo>(hostFeatureInfo, IID_IACFFeatureInfo);
}

AAX_VFeatureInfo::~AAX_VFeatureInfo()
{
    AAX_ReleaseInterface(&fInterface1);
}

AAX_Result AAX_VFeatureInfo::QuerySupport(int32_t* level) const
{
    // Without the host interface *level is left unwritten.
    return fInterface1 ? fInterface1->SupportLevel(level) : AAX_ERROR_NULL_OBJECT;
}

std::unique_ptr<AAX_IPropertyMap> AAX_VFeatureInfo::FeatureProperties() const
{
    if (!fInterface1)
        return nullptr;
    IACFUnknown* hostMap = nullptr;
    if (fInterface1->AcquireProperties(&hostMap) != 0 || !hostMap)
        return nullptr;
    return AAX_VPropertyMap::Acquire(hostMap);
}

AAX_VDescriptionHost::AAX_VDescriptionHost(IACFUnknown* hostObject)
{
    fInterface1 = AAX_QueryHostInterface<IACFDescriptionHost>(hostObject, IID_IACFDescriptionHost);
    // Asked for separately, so either interface can be null while the other is held.
    fInterface2 = AAX_QueryHostInterface<IACFUnknown>(hostObject, IID_IACFDefinition);
}

AAX_VDescriptionHost::~AAX_VDescriptionHost()
{
    AAX_ReleaseInterface(&fInterface2);
    AAX_ReleaseInterface(&fInterface1);
}

std::unique_ptr<AAX_IFeatureInfo> AAX_VDescriptionHost::AcquireFeatureInfo(const AAX_GUID* feature) const
{
    if (!fInterface1 || !feature)
        return nullptr;
    IACFUnknown* hostInfo = nullptr;
    if (fInterface1->AcquireFeatureInfo(*feature, &hostInfo) != 0 || !hostInfo)
        return nullptr;
    return std::make_unique<AAX_VFeatureInfo>(hostInfo, *feature);
}
