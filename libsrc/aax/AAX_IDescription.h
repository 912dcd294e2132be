// What the plug-in's description code sees of the host while it registers: the collection,
// effect and component descriptors, property maps, the description host and feature info.
// The AAX_V wrappers implement these over the host objects; objects handed out belong to
// whoever made them (see each wrapper), never to the caller unless a std::unique_ptr says so.
#pragma once

#include <cstdint>
#include <memory>

#include "AAX_Errors.h"
#include "IACFUnknown.h"

// Has a virtual destructor, unlike the host's interfaces, because it stays on the plug-in's side;
// the pointer from HostInterface is what goes to the host.
class AAX_IPropertyMap {
public:
    virtual ~AAX_IPropertyMap() = default;
    // False means the map gave no int32 value for this id. Pointer values are asked for
    // separately, so code that copies a map tries both getters for an id.
    virtual bool GetProperty(int32_t id, int32_t* value) const = 0;
    virtual bool GetPointerProperty(int32_t id, const void** value) const = 0;
    virtual AAX_Result AddProperty(int32_t id, int32_t value) = 0;
    virtual AAX_Result AddPointerPropertyAlias(int32_t id, const void* value) = 0;
    virtual AAX_Result AddPointerProperty(int32_t id, const void* value) = 0;
    virtual AAX_Result RemoveProperty(int32_t id) = 0;
    // The pointer handed to the host wherever this map is passed.
    virtual IACFUnknown* HostInterface() const = 0;
};

class AAX_IComponentDescriptor {
public:
    virtual ~AAX_IComponentDescriptor() = default;
    virtual AAX_Result AddAudioIn(uint32_t fieldIndex) = 0;
    virtual AAX_Result AddAudioOut(uint32_t fieldIndex) = 0;
    virtual AAX_Result AddAudioBufferLength(uint32_t fieldIndex) = 0;
    virtual AAX_Result AddDataInPort(uint32_t fieldIndex, uint32_t packetSize, int32_t kind) = 0;
    virtual AAX_Result AddAuxOutputStem(uint32_t fieldIndex, int32_t stemFormat, const char* name) = 0;
    virtual AAX_Result AddPrivateData(uint32_t fieldIndex, int32_t dataSize, int32_t options) = 0;
    virtual AAX_Result AddMIDINode(uint32_t fieldIndex, int32_t nodeKind, const char* name, uint32_t channelMask) = 0;
    virtual AAX_IPropertyMap* NewPropertyMap() = 0;
    // AAX_VComponentDescriptor treats a null source as an empty one and returns a new map without
    // properties.
    virtual AAX_IPropertyMap* DuplicatePropertyMap(AAX_IPropertyMap* source) = 0;
    // With a null map, AAX_VComponentDescriptor passes the host null in its place.
    virtual AAX_Result AddNativeProcessProc(void* processProc, AAX_IPropertyMap* properties, void* initProc,
                                            void* backgroundProc, int32_t* idOut) = 0;
    virtual AAX_Result AddDSPProcessProc(const char* libraryFileName, const char* procName,
                                         AAX_IPropertyMap* properties, void* initProc, void* backgroundProc,
                                         int32_t* idOut) = 0;
    // When AAX_VComponentDescriptor registers the procs itself, a 0 follows the ids, so capacity
    // needs room for one more: a native and a DSP proc take 3.
    virtual AAX_Result AddProcessProcs(AAX_IPropertyMap* properties, int32_t* idsOut, int32_t capacity) = 0;
};

class AAX_IEffectDescriptor {
public:
    virtual ~AAX_IEffectDescriptor() = default;
    virtual AAX_IComponentDescriptor* NewComponentDescriptor() = 0;
    virtual AAX_Result AddComponent(AAX_IComponentDescriptor* component) = 0;
    virtual AAX_Result AddName(const char* name) = 0;
    virtual AAX_Result AddCategory(uint32_t categoryBits) = 0;
    virtual AAX_Result AddProcPointer(void* proc, int32_t procID) = 0;
    virtual AAX_IPropertyMap* NewPropertyMap() = 0;
    virtual AAX_Result SetProperties(AAX_IPropertyMap* properties) = 0;
};

// Reached through AAX_IDescriptionHost; the caller owns both this object and the map that
// FeatureProperties returns.
class AAX_IFeatureInfo {
public:
    virtual ~AAX_IFeatureInfo() = default;
    virtual AAX_Result QuerySupport(int32_t* level) const = 0;
    virtual std::unique_ptr<AAX_IPropertyMap> FeatureProperties() const = 0;
    virtual const AAX_GUID* FeatureID() const = 0;
};

class AAX_IDescriptionHost {
public:
    virtual ~AAX_IDescriptionHost() = default;
    virtual std::unique_ptr<AAX_IFeatureInfo> AcquireFeatureInfo(const AAX_GUID* feature) const = 0;
};

class AAX_ICollection {
public:
    virtual ~AAX_ICollection() = default;
    // Making a descriptor does not add it to the collection: AAX_VCollection stores it here, and
    // AddEffect passes it to the host's collection. The pointer stays valid until the
    // AAX_VCollection is destroyed.
    virtual AAX_IEffectDescriptor* NewDescriptor() = 0;
    // Pass a descriptor from NewDescriptor; AAX_VCollection recognises only its own descriptor
    // class and hands the host null for another.
    virtual AAX_Result AddEffect(const char* effectID, AAX_IEffectDescriptor* descriptor) = 0;
    virtual AAX_Result SetManufacturerName(const char* name) = 0;
    virtual AAX_Result AddPackageName(const char* name) = 0;
    virtual AAX_Result SetPackageVersion(uint32_t version) = 0;
    virtual AAX_IPropertyMap* NewPropertyMap() = 0;
    virtual AAX_Result SetProperties(AAX_IPropertyMap* properties) = 0;
    // AAX_VCollection returns null here and from DescriptionHost when there is no description
    // interface, so check before use.
    virtual const AAX_IDescriptionHost* DescriptionHostConst() const = 0;
    virtual AAX_IDescriptionHost* DescriptionHost() = 0;
    virtual IACFUnknown* HostDefinition() const = 0;
};
