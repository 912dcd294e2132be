/*
 * Builds one effect's description in the host by forwarding names, categories, procedures and
 * properties to a host descriptor created in the constructor. Component descriptors and property
 * maps are made from the same host object, stay owned by this object, and are attached through
 * AddComponent and SetProperties. Without a host descriptor the forwarding calls answer
 * AAX_ERROR_NULL_OBJECT.
 */
#include "AAX_VEffectDescriptor.h"

AAX_VEffectDescriptor::AAX_VEffectDescriptor(IACFUnknown* hostObject)
{
    IACFComponentFactory* factory = AAX_KeepHostObject(hostObject, &fHostObject);
    // fHostObject is already set on this path, so the New methods pass on the same host object
    // even when it has no factory.
    if (!factory)
        return;
    fInterface1 =
        AAX_CreateHostObject<IACFEffectDescriptor>(factory, CLSID_AAXHostEffectDescriptor, IID_IACFEffectDescriptor);
    if (fInterface1)
        fInterface2 = AAX_QueryHostInterface<IACFEffectDescriptorV2>(fInterface1, IID_IACFEffectDescriptorV2);
    // The factory is needed only during construction, so its reference ends here.
    factory->Release();
}

AAX_VEffectDescriptor::~AAX_VEffectDescriptor()
{
    fPropertyMaps.clear();
    fComponents.clear();
    AAX_ReleaseInterface(&fInterface2);
    AAX_ReleaseInterface(&fInterface1);
    AAX_ReleaseInterface(&fHostObject);
}

AAX_IComponentDescriptor* AAX_VEffectDescriptor::NewComponentDescriptor()
{
    fComponents.push_back(std::make_unique<AAX_VComponentDescriptor>(fHostObject));
    // The vector holds pointers, so its growth moves no descriptor and earlier results stay valid
    // until this object is destroyed.
    return fComponents.back().get();
}

AAX_Result AAX_VEffectDescriptor::AddComponent(AAX_IComponentDescriptor* component)
{
    if (!fInterface1)
        return AAX_ERROR_NULL_OBJECT;
    // Only our own descriptors carry a host interface; anything else reaches the host as null.
    const auto* ours = dynamic_cast<AAX_VComponentDescriptor*>(component);
    return fInterface1->AddComponent(ours ? ours->HostInterface() : nullptr);
}

AAX_Result AAX_VEffectDescriptor::AddName(const char* name)
{
    return fInterface1 ? fInterface1->AddName(name) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_VEffectDescriptor::AddCategory(uint32_t categoryBits)
{
    return fInterface1 ? fInterface1->AddCategory(categoryBits) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_VEffectDescriptor::AddProcPointer(void* proc, int32_t procID)
{
    return fInterface1 ? fInterface1->AddProcPointer(proc, procID) : AAX_ERROR_NULL_OBJECT;
}

AAX_IPropertyMap* AAX_VEffectDescriptor::NewPropertyMap()
{
    return AAX_VPropertyMap::CreateOwned(fHostObject, fPropertyMaps);
}

AAX_Result AAX_VEffectDescriptor::SetProperties(AAX_IPropertyMap* properties)
{
    if (!fInterface1)
        return AAX_ERROR_NULL_OBJECT;
    // A null argument reaches the host as null rather than being rejected here.
    return fInterface1->SetProperties(properties ? properties->HostInterface() : nullptr);
}
