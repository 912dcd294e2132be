/*
 * Wraps the host's collection object for one registration and forwards additions to it. The
 * constructor obtains the component factory from the host root and has it create the collection;
 * if there is none, the adding and setting calls answer AAX_ERROR_NULL_OBJECT. Descriptors and
 * property maps made here stay in two vectors, and AddEffect and SetProperties pass their host
 * objects to the collection.
 */
#include "AAX_VCollection.h"

AAX_VCollection::AAX_VCollection(IACFUnknown* hostRoot) : fHostRoot(hostRoot), fDescriptionHost(hostRoot)
{
    if (fHostRoot)
        fHostRoot->AddRef();
    try {
        IACFComponentFactory* factory = AAX_AcquireComponentFactory(fHostRoot);
        if (factory) {
            fCollection =
                AAX_CreateHostObject<IACFHostCollection>(factory, CLSID_AAXHostCollection, IID_IACFHostCollection);
            // The factory is needed only to create the collection, which is held by its own
            // reference.
            factory->Release();
        }
    } catch (...) {
        // The destructor will not run: give the root back before passing the failure on.
        AAX_ReleaseInterface(&fHostRoot);
        throw;
    }
}

AAX_VCollection::~AAX_VCollection()
{
    // Maps and descriptors go first, while the collection and the root are still held.
    fPropertyMaps.clear();
    fEffects.clear();
    AAX_ReleaseInterface(&fCollection);
    AAX_ReleaseInterface(&fHostRoot);
}

AAX_IEffectDescriptor* AAX_VCollection::NewDescriptor()
{
    // Held by unique_ptr, so growth of the vector leaves pointers given out earlier valid.
    fEffects.push_back(std::make_unique<AAX_VEffectDescriptor>(fHostRoot));
    return fEffects.back().get();
}

AAX_Result AAX_VCollection::AddEffect(const char* effectID, AAX_IEffectDescriptor* descriptor)
{
    if (!fCollection || !descriptor)
        return AAX_ERROR_NULL_OBJECT;
    // Another implementation of the interface fails this cast, and the host then gets null.
    const auto* ours = dynamic_cast<AAX_VEffectDescriptor*>(descriptor);
    return fCollection->AddEffect(effectID, ours ? ours->HostInterface() : nullptr);
}

AAX_Result AAX_VCollection::SetManufacturerName(const char* name)
{
    return fCollection ? fCollection->SetManufacturerName(name) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_VCollection::AddPackageName(const char* name)
{
    return fCollection ? fCollection->AddPackageName(name) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_VCollection::SetPackageVersion(uint32_t version)
{
    return fCollection ? fCollection->SetPackageVersion(version) : AAX_ERROR_NULL_OBJECT;
}

AAX_IPropertyMap* AAX_VCollection::NewPropertyMap()
{
    return AAX_VPropertyMap::CreateOwned(fHostRoot, fPropertyMaps);
}

AAX_Result AAX_VCollection::SetProperties(AAX_IPropertyMap* properties)
{
    if (!fCollection)
        return AAX_ERROR_NULL_OBJECT;
    return fCollection->SetProperties(properties ? properties->HostInterface() : nullptr);
}

const AAX_IDescriptionHost* AAX_VCollection::DescriptionHostConst() const
{
    return fDescriptionHost.DescriptionInterface() ? &fDescriptionHost : nullptr;
}

AAX_IDescriptionHost* AAX_VCollection::DescriptionHost()
{
    return fDescriptionHost.DescriptionInterface() ? &fDescriptionHost : nullptr;
}

IACFUnknown* AAX_VCollection::HostDefinition() const
{
    return fDescriptionHost.DefinitionInterface();
}
