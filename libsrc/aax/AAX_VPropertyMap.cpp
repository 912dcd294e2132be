/*
 * Sets and reads properties on a host map through whichever interface versions the host grants,
 * and holds the factory helpers that AAX_VEffectDescriptor starts from. Integer properties go
 * through the first interface; pointer properties go through the third, or into fLocalPointers
 * when it is absent. Create makes a new host map and Acquire wraps an existing one; either way the
 * object keeps one reference per interface until its destructor.
 */
#include "AAX_VPropertyMap.h"

IACFComponentFactory* AAX_AcquireComponentFactory(IACFUnknown* object)
{
    if (!object)
        return nullptr;
    void* out = nullptr;
    if (object->QueryInterface(IID_IACFComponentFactory, &out) != 0)
        return nullptr;
    if (!out)
        throw static_cast<int32_t>(kACFResultPointer);
    return static_cast<IACFComponentFactory*>(out);
}

IACFComponentFactory* AAX_KeepHostObject(IACFUnknown* hostObject, IACFUnknown** kept)
{
    IACFComponentFactory* factory = AAX_AcquireComponentFactory(hostObject);
    *kept = hostObject;
    if (hostObject)
        hostObject->AddRef();
    return factory;
}

namespace {
// Ids the map keeps itself when the host's map cannot hold pointers.
constexpr bool isLocalPointerID(int32_t id)
{
    // The range is 36 to 42 inclusive, so 39, the DLL file name, is kept too, while 43 is refused.
    return id >= AAX_eProperty_NativeProcessProc && id <= AAX_eProperty_TIBackgroundProc;
}

// Stem formats the host can only read through a description-host interface: layouts past the
// first thirteen, except the two "none" codes.
bool isUnknownStemFormat(int32_t value)
{
    // Unsigned, so the shift brings in zeros: 0x000C0000 gives 12 and is known, 0x000D0000 gives
    // 13 and is not, and a negative value gives a large number instead of a negative one that
    // would pass as known.
    const uint32_t bits = static_cast<uint32_t>(value);
    return (bits >> 16) > 12 && bits != 0xFFFF0000u && bits != 0xFF9C0000u;
}
} // namespace

std::unique_ptr<AAX_VPropertyMap> AAX_VPropertyMap::Create(IACFUnknown* owner)
{
    IACFComponentFactory* factory = AAX_QueryHostInterface<IACFComponentFactory>(owner, IID_IACFComponentFactory);
    if (!factory)
        return nullptr;
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<AAX_VPropertyMap> map(new AAX_VPropertyMap);
    // If this fails the map is still returned without a host interface: integer calls then fail,
    // but process-proc pointers can still be stored locally.
    map->fInterface1 = AAX_CreateHostObject<IACFPropertyMap>(factory, CLSID_AAXHostPropertyMap, IID_IACFPropertyMap);
    if (map->fInterface1) {
        map->fInterface2 = AAX_QueryHostInterface<IACFPropertyMapV2>(map->fInterface1, IID_IACFPropertyMapV2);
        map->fInterface3 = AAX_QueryHostInterface<IACFPropertyMapV3>(map->fInterface1, IID_IACFPropertyMapV3);
    }
    // The first of these objects to expose a description host wins, and the query skips null
    // entries. The factory is among them, so it is released only after the loop.
    IACFUnknown* const sources[] = {owner, factory, map->fInterface2, map->fInterface3, map->fInterface1};
    for (IACFUnknown* source : sources) {
        map->fDescriptionHost = AAX_QueryHostInterface<IACFUnknown>(source, IID_IACFDescriptionHost);
        if (map->fDescriptionHost)
            break;
    }
    factory->Release();
    return map;
}

AAX_VPropertyMap* AAX_VPropertyMap::CreateOwned(IACFUnknown* owner,
                                                std::vector<std::unique_ptr<AAX_VPropertyMap>>& owned)
{
    std::unique_ptr<AAX_VPropertyMap> map = Create(owner);
    if (!map)
        return nullptr;
    owned.push_back(std::move(map));
    return owned.back().get();
}

std::unique_ptr<AAX_VPropertyMap> AAX_VPropertyMap::Acquire(IACFUnknown* hostMap)
{
    std::unique_ptr<AAX_VPropertyMap> map(new AAX_VPropertyMap);
    map->fInterface1 = AAX_QueryHostInterface<IACFPropertyMap>(hostMap, IID_IACFPropertyMap);
    map->fInterface2 = AAX_QueryHostInterface<IACFPropertyMapV2>(hostMap, IID_IACFPropertyMapV2);
    map->fInterface3 = AAX_QueryHostInterface<IACFPropertyMapV3>(hostMap, IID_IACFPropertyMapV3);
    map->fDescriptionHost = AAX_QueryHostInterface<IACFUnknown>(hostMap, IID_IACFDescriptionHost);
    return map;
}

AAX_VPropertyMap::~AAX_VPropertyMap()
{
    AAX_ReleaseInterface(&fDescriptionHost);
    AAX_ReleaseInterface(&fInterface3);
    AAX_ReleaseInterface(&fInterface2);
    AAX_ReleaseInterface(&fInterface1);
    fLocalPointers.clear();
}

bool AAX_VPropertyMap::GetProperty(int32_t id, int32_t* value) const
{
    return fInterface1 && fInterface1->GetProperty(id, value) != 0;
}

bool AAX_VPropertyMap::GetPointerProperty(int32_t id, const void** value) const
{
    if (fInterface3)
        return fInterface3->GetPointerProperty(id, value) != 0;
    if (!value)
        return false;
    const auto found = fLocalPointers.find(id);
    // *value stays unwritten for an id that is not stored.
    if (found == fLocalPointers.end())
        return false;
    *value = found->second;
    return true;
}

AAX_Result AAX_VPropertyMap::AddProperty(int32_t id, int32_t value)
{
    // Only the two stem format ids are checked, and a refused value never reaches the host. With a
    // description host present, every value is passed on.
    if ((id == AAX_eProperty_InputStemFormat || id == AAX_eProperty_OutputStemFormat) && !fDescriptionHost &&
        isUnknownStemFormat(value))
        return AAX_ERROR_PROPERTY_UNDEFINED;
    return fInterface1 ? fInterface1->AddProperty(id, value) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_VPropertyMap::AddPointerPropertyAlias(int32_t id, const void* value)
{
    return AddPointerProperty(id, value);
}

AAX_Result AAX_VPropertyMap::AddPointerProperty(int32_t id, const void* value)
{
    if (fInterface3)
        return fInterface3->AddPointerProperty(id, value);
    if (!isLocalPointerID(id))
        return AAX_ERROR_UNIMPLEMENTED;
    // Adding an id again replaces its pointer. A stored null counts as present, so
    // GetPointerProperty then returns true.
    fLocalPointers[id] = value;
    return AAX_SUCCESS;
}

AAX_Result AAX_VPropertyMap::RemoveProperty(int32_t id)
{
    return fInterface1 ? fInterface1->RemoveProperty(id) : AAX_ERROR_NULL_OBJECT;
}

IACFUnknown* AAX_VPropertyMap::HostInterface() const
{
    // The newest interface held is preferred. The pointer is borrowed: no reference is added for
    // the caller.
    if (fInterface3)
        return fInterface3;
    if (fInterface2)
        return fInterface2;
    return fInterface1;
}
