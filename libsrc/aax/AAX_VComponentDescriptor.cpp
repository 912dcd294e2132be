/*
 * Registers one component by forwarding the plug-in's description calls to a host descriptor. The
 * constructor creates that object through the factory and asks it for its newer interfaces;
 * without it the registration calls return AAX_ERROR_NULL_OBJECT. AddProcessProcs prefers the
 * operation of the third interface and otherwise goes through ManuallyAddProcessProcs, which reads
 * the property map and calls AddNativeProcessProc and AddDSPProcessProc. Maps made on the way are
 * kept in one vector until the descriptor goes.
 */
#include "AAX_VComponentDescriptor.h"

#include "AAX_Assert.h"

namespace {
// Gives the host its own map object in place of the wrapper; a null map is passed on as null.
IACFUnknown* hostMapOf(const AAX_IPropertyMap* map)
{
    return map ? map->HostInterface() : nullptr;
}
} // namespace

AAX_VComponentDescriptor::AAX_VComponentDescriptor(IACFUnknown* hostObject)
{
    IACFComponentFactory* factory = AAX_KeepHostObject(hostObject, &fHostObject);
    if (!factory)
        return;
    fInterface1 = AAX_CreateHostObject<IACFComponentDescriptor>(factory, CLSID_AAXHostComponentDescriptor,
                                                               IID_IACFComponentDescriptor);
    if (fInterface1) {
        // These are further interfaces of the same host object, and stay null on a host that lacks
        // them.
        fInterface2 = AAX_QueryHostInterface<IACFComponentDescriptorV2>(fInterface1, IID_IACFComponentDescriptorV2);
        fInterface3 = AAX_QueryHostInterface<IACFComponentDescriptorV3>(fInterface1, IID_IACFComponentDescriptorV3);
    }
    factory->Release();
}

AAX_VComponentDescriptor::~AAX_VComponentDescriptor()
{
    // Maps first, while the host object they were made from is still held.
    fPropertyMaps.clear();
    AAX_ReleaseInterface(&fInterface3);
    AAX_ReleaseInterface(&fInterface2);
    AAX_ReleaseInterface(&fInterface1);
    AAX_ReleaseInterface(&fHostObject);
}

AAX_Result AAX_VComponentDescriptor::AddAudioIn(uint32_t fieldIndex)
{
    return fInterface1 ? fInterface1->AddAudioIn(fieldIndex) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_VComponentDescriptor::AddAudioOut(uint32_t fieldIndex)
{
    return fInterface1 ? fInterface1->AddAudioOut(fieldIndex) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_VComponentDescriptor::AddAudioBufferLength(uint32_t fieldIndex)
{
    return fInterface1 ? fInterface1->AddAudioBufferLength(fieldIndex) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_VComponentDescriptor::AddDataInPort(uint32_t fieldIndex, uint32_t packetSize, int32_t kind)
{
    return fInterface1 ? fInterface1->AddDataInPort(fieldIndex, packetSize, kind) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_VComponentDescriptor::AddAuxOutputStem(uint32_t fieldIndex, int32_t stemFormat, const char* name)
{
    return fInterface1 ? fInterface1->AddAuxOutputStem(fieldIndex, stemFormat, name) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_VComponentDescriptor::AddPrivateData(uint32_t fieldIndex, int32_t dataSize, int32_t options)
{
    return fInterface1 ? fInterface1->AddPrivateData(fieldIndex, dataSize, options) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_VComponentDescriptor::AddMIDINode(uint32_t fieldIndex, int32_t nodeKind, const char* name,
                                                 uint32_t channelMask)
{
    return fInterface1 ? fInterface1->AddMIDINode(fieldIndex, nodeKind, name, channelMask) : AAX_ERROR_NULL_OBJECT;
}

AAX_IPropertyMap* AAX_VComponentDescriptor::NewPropertyMap()
{
    return AAX_VPropertyMap::CreateOwned(fHostObject, fPropertyMaps);
}

AAX_IPropertyMap* AAX_VComponentDescriptor::DuplicatePropertyMap(AAX_IPropertyMap* source)
{
    AAX_IPropertyMap* copy = NewPropertyMap();
    // A null source still yields an empty map; null comes back only when no map could be made.
    if (!copy || !source)
        return copy;
    // Both ends are included, 392 ids in all; properties outside this range are not carried over.
    for (int32_t id = 10; id <= 401; ++id) {
        int32_t value = 0;
        const void* pointer = nullptr;
        // An id that answers as an int32 is not asked for as a pointer.
        if (source->GetProperty(id, &value))
            copy->AddProperty(id, value);
        else if (source->GetPointerProperty(id, &pointer))
            copy->AddPointerProperty(id, pointer);
    }
    return copy;
}

AAX_Result AAX_VComponentDescriptor::AddNativeProcessProc(void* processProc, AAX_IPropertyMap* properties,
                                                          void* initProc, void* backgroundProc, int32_t* idOut)
{
    if (!fInterface1)
        return AAX_ERROR_NULL_OBJECT;
    return fInterface1->AddNativeProcessProc(processProc, hostMapOf(properties), initProc, backgroundProc, idOut);
}

AAX_Result AAX_VComponentDescriptor::AddDSPProcessProc(const char* libraryFileName, const char* procName,
                                                       AAX_IPropertyMap* properties, void* initProc,
                                                       void* backgroundProc, int32_t* idOut)
{
    if (!fInterface1)
        return AAX_ERROR_NULL_OBJECT;
    return fInterface1->AddDSPProcessProc(libraryFileName, procName, hostMapOf(properties), initProc, backgroundProc,
                                          idOut);
}

AAX_Result AAX_VComponentDescriptor::AddProcessProcs(AAX_IPropertyMap* properties, int32_t* idsOut, int32_t capacity)
{
    // Here the host writes the ids itself. The fallback needs a map to read, so a null one is an
    // error there.
    if (fInterface3)
        return fInterface3->AddProcessProcs(hostMapOf(properties), idsOut, capacity);
    if (fInterface1 && properties)
        return ManuallyAddProcessProcs(properties, idsOut, capacity);
    return AAX_ERROR_NULL_OBJECT;
}

// Which procs to register follows from the plug-in ids in the map: a native or AudioSuite id calls
// for the native proc, a TI id for the DSP proc, and both may apply. The native proc's id comes
// first in the result.
AAX_Result AAX_VComponentDescriptor::ManuallyAddProcessProcs(AAX_IPropertyMap* properties, int32_t* idsOut,
                                                             int32_t capacity)
{
    if (!properties)
        return AAX_ERROR_NULL_OBJECT;
    // Only the presence of a property matters; its value lands here and is ignored.
    int32_t unused = 0;
    const bool native = properties->GetProperty(AAX_eProperty_PlugInID_Native, &unused) ||
                        properties->GetProperty(AAX_eProperty_PlugInID_AudioSuite, &unused);
    const bool dsp = properties->GetProperty(AAX_eProperty_PlugInID_TI, &unused);
    std::vector<int32_t> ids;
    AAX_Result result = AAX_SUCCESS;

    // A name marks a property whose absence is traced; null marks an optional one. Either way a
    // missing property gives null and registration goes on, leaving the verdict to the host.
    const auto pointerProperty = [properties](int32_t id, const char* name) {
        const void* pointer = nullptr;
        if (!properties->GetPointerProperty(id, &pointer) && name)
            AAX_HostTrace(kAAX_TracePriorityNormal,
                          "AAX_VComponentDescriptor: ManuallyAddProcessProcs() - no value found for %s", name);
        return const_cast<void*>(pointer);
    };

    if (native) {
        void* processProc = pointerProperty(AAX_eProperty_NativeProcessProc, "AAX_eProperty_NativeProcessProc");
        void* initProc = pointerProperty(AAX_eProperty_NativeInstanceInitProc, nullptr);
        void* backgroundProc = pointerProperty(AAX_eProperty_NativeBackgroundProc, nullptr);
        // The host reads the buffer length from the component, not from the proc's map.
        AAX_IPropertyMap* registerWith = properties;
        if (properties->GetProperty(AAX_eProperty_AudioBufferLength, &unused)) {
            // The property is removed from a copy, because the caller's map is still needed whole
            // for the DSP proc below. If no copy can be made, the original is registered as it is.
            AAX_IPropertyMap* duplicate = DuplicatePropertyMap(properties);
            if (duplicate && duplicate->HostInterface()) {
                if (!duplicate->GetProperty(AAX_eProperty_AudioBufferLength, &unused)) {
                    AAX_HostAssert("AAX_VComponentDescriptor", 89, "0 != gotPropertySuccess", 1);
                } else {
                    if (duplicate->RemoveProperty(AAX_eProperty_AudioBufferLength) != AAX_SUCCESS)
                        AAX_HostAssert("AAX_VComponentDescriptor", 93,
                                       "AAX_SUCCESS == removeNativeAudioBufferLengthResult", 1);
                    registerWith = duplicate;
                }
            }
        }
        int32_t id = 0;
        result = AddNativeProcessProc(processProc, registerWith, initProc, backgroundProc, &id);
        // A failure ends the work before the DSP step and leaves idsOut untouched.
        if (result != AAX_SUCCESS)
            return result;
        ids.push_back(id);
    }

    if (dsp) {
        const char* libraryFileName =
            static_cast<const char*>(pointerProperty(AAX_eProperty_TIDLLFileName, "AAX_eProperty_TIDLLFileName"));
        const char* procName =
            static_cast<const char*>(pointerProperty(AAX_eProperty_TIProcessProc, "AAX_eProperty_TIProcessProc"));
        void* initProc = pointerProperty(AAX_eProperty_TIInstanceInitProc, nullptr);
        void* backgroundProc = pointerProperty(AAX_eProperty_TIBackgroundProc, nullptr);
        int32_t id = 0;
        // Takes the original map, so a buffer length stays in it for this proc.
        result = AddDSPProcessProc(libraryFileName, procName, properties, initProc, backgroundProc, &id);
        if (result != AAX_SUCCESS)
            return result;
        ids.push_back(id);
    }

    if (idsOut) {
        // Strictly less, to leave room for the closing 0: ids 7 and 8 need capacity 3 and give 7,
        // 8, 0. Both sides are signed, so a negative capacity counts as too small. The procs are
        // already registered when the overflow is reported.
        if (static_cast<int64_t>(ids.size()) < static_cast<int64_t>(capacity)) {
            for (size_t i = 0; i < ids.size(); ++i)
                idsOut[i] = ids[i];
            idsOut[ids.size()] = 0;
        } else {
            result = AAX_ERROR_ARGUMENT_BUFFER_OVERFLOW;
        }
    }
    return result;
}
