// The host objects the plug-in describes itself through: component factory, collection,
// description host, feature info, effect and component descriptors and property maps. These
// cross the host boundary: no destructors, fixed-width types, no overloads, and every slot
// (the ones nothing here calls included) keeps its place. Later versions extend earlier ones.
#pragma once

#include <cstdint>

#include "IACFUnknown.h"

// {382B6A96-7FD0-11D6-BCFE-00306542A024}
constexpr AAX_GUID IID_IACFComponentFactory = {0x382B6A96, 0x7FD0, 0x11D6, {0xBC, 0xFE, 0x00, 0x30, 0x65, 0x42, 0xA0, 0x24}};
// {89882C2D-77BC-42EF-707B-7981B7BD0CCA}
constexpr AAX_GUID CLSID_AAXHostCollection = {0x89882C2D, 0x77BC, 0x42EF, {0x70, 0x7B, 0x79, 0x81, 0xB7, 0xBD, 0x0C, 0xCA}};
// {96D42C2D-EBBC-41DF-B1AB-9991A2EE0CCA}
constexpr AAX_GUID IID_IACFHostCollection = {0x96D42C2D, 0xEBBC, 0x41DF, {0xB1, 0xAB, 0x99, 0x91, 0xA2, 0xEE, 0x0C, 0xCA}};
// {00EEF015-7FD0-11D6-8485-00306542A024}
constexpr AAX_GUID IID_IACFPluginDefinition = {0x00EEF015, 0x7FD0, 0x11D6, {0x84, 0x85, 0x00, 0x30, 0x65, 0x42, 0xA0, 0x24}};
// {E5BC71DF-4C1F-4CC4-814A-5A7DD0E70EF5}
constexpr AAX_GUID IID_IACFDescriptionHost = {0xE5BC71DF, 0x4C1F, 0x4CC4, {0x81, 0x4A, 0x5A, 0x7D, 0xD0, 0xE7, 0x0E, 0xF5}};
// {E51741F1-7FCF-11D6-AAC3-00306542A024}
constexpr AAX_GUID IID_IACFDefinition = {0xE51741F1, 0x7FCF, 0x11D6, {0xAA, 0xC3, 0x00, 0x30, 0x65, 0x42, 0xA0, 0x24}};
// {24545609-A7C4-44D4-ABB8-CF13EA9D0BDF}
constexpr AAX_GUID IID_IACFFeatureInfo = {0x24545609, 0xA7C4, 0x44D4, {0xAB, 0xB8, 0xCF, 0x13, 0xEA, 0x9D, 0x0B, 0xDF}};
// {89872C2D-75BC-423F-401B-F9A1BAAD0CCA}
constexpr AAX_GUID CLSID_AAXHostEffectDescriptor = {0x89872C2D, 0x75BC, 0x423F, {0x40, 0x1B, 0xF9, 0xA1, 0xBA, 0xAD, 0x0C, 0xCA}};
// {96D42C2D-EBBC-41EF-D1CB-499442E40FDA}
constexpr AAX_GUID IID_IACFEffectDescriptor = {0x96D42C2D, 0xEBBC, 0x41EF, {0xD1, 0xCB, 0x49, 0x94, 0x42, 0xE4, 0x0F, 0xDA}};
// {41ECCC52-416B-4072-84BD-40B05210A74C}
constexpr AAX_GUID IID_IACFEffectDescriptorV2 = {0x41ECCC52, 0x416B, 0x4072, {0x84, 0xBD, 0x40, 0xB0, 0x52, 0x10, 0xA7, 0x4C}};
// {94872C3D-95BC-413D-D0DB-D9B12AAD0CCA}
constexpr AAX_GUID CLSID_AAXHostComponentDescriptor = {0x94872C3D, 0x95BC, 0x413D, {0xD0, 0xDB, 0xD9, 0xB1, 0x2A, 0xAD, 0x0C, 0xCA}};
// {96E42C2D-E2BC-51EF-61C7-48994AEB0CDA}
constexpr AAX_GUID IID_IACFComponentDescriptor = {0x96E42C2D, 0xE2BC, 0x51EF, {0x61, 0xC7, 0x48, 0x99, 0x4A, 0xEB, 0x0C, 0xDA}};
// {1895259E-AAA9-4F0F-A985-149837B76F89}
constexpr AAX_GUID IID_IACFComponentDescriptorV2 = {0x1895259E, 0xAAA9, 0x4F0F, {0xA9, 0x85, 0x14, 0x98, 0x37, 0xB7, 0x6F, 0x89}};
// {979CFCD4-2BCB-43AE-9CD0-2D0ECD2ADCD5}
constexpr AAX_GUID IID_IACFComponentDescriptorV3 = {0x979CFCD4, 0x2BCB, 0x43AE, {0x9C, 0xD0, 0x2D, 0x0E, 0xCD, 0x2A, 0xDC, 0xD5}};
// {A587AD3D-D53C-4ADC-D0DD-D9D12DDDDCDA}
constexpr AAX_GUID CLSID_AAXHostPropertyMap = {0xA587AD3D, 0xD53C, 0x4ADC, {0xD0, 0xDD, 0xD9, 0xD1, 0x2D, 0xDD, 0xDC, 0xDA}};
// {96EE2C2D-EECC-5EFF-E2D7-E849E3E2EEEE}
constexpr AAX_GUID IID_IACFPropertyMap = {0x96EE2C2D, 0xEECC, 0x5EFF, {0xE2, 0xD7, 0xE8, 0x49, 0xE3, 0xE2, 0xEE, 0xEE}};
// {7177DF80-7C9C-11E2-B92A-0800200C9A66}
constexpr AAX_GUID IID_IACFPropertyMapV2 = {0x7177DF80, 0x7C9C, 0x11E2, {0xB9, 0x2A, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
// {6D4AB208-D34B-4368-B4F1-58BC243F45C9}
constexpr AAX_GUID IID_IACFPropertyMapV3 = {0x6D4AB208, 0xD34B, 0x4368, {0xB4, 0xF1, 0x58, 0xBC, 0x24, 0x3F, 0x45, 0xC9}};

class IACFComponentFactory : public IACFUnknown {
public:
    virtual int32_t CreateComponent(const AAX_GUID& classID, IACFUnknown* outer, const AAX_GUID& iid, void** out) = 0;

protected:
    ~IACFComponentFactory() = default;
};

class IACFHostCollection : public IACFUnknown {
public:
    virtual int32_t ReservedSlot3() = 0;
    virtual int32_t ReservedSlot4() = 0;
    virtual int32_t ReservedSlot5() = 0;
    virtual int32_t ReservedSlot6() = 0;
    virtual int32_t AddEffect(const char* effectID, IACFUnknown* effectDescriptor) = 0;
    virtual int32_t SetManufacturerName(const char* name) = 0;
    virtual int32_t AddPackageName(const char* name) = 0;
    virtual int32_t SetPackageVersion(uint32_t version) = 0;
    virtual int32_t SetProperties(IACFUnknown* propertyMap) = 0;

protected:
    ~IACFHostCollection() = default;
};

class IACFDescriptionHost : public IACFUnknown {
public:
    virtual int32_t AcquireFeatureInfo(const AAX_GUID& feature, IACFUnknown** out) = 0;

protected:
    ~IACFDescriptionHost() = default;
};

class IACFFeatureInfo : public IACFUnknown {
public:
    virtual int32_t SupportLevel(int32_t* level) = 0;
    virtual int32_t AcquireProperties(IACFUnknown** outPropertyMap) = 0;

protected:
    ~IACFFeatureInfo() = default;
};

class IACFEffectDescriptor : public IACFUnknown {
public:
    virtual int32_t AddComponent(IACFUnknown* componentDescriptor) = 0;
    virtual int32_t AddName(const char* name) = 0;
    virtual int32_t AddCategory(uint32_t categoryBits) = 0;
    virtual int32_t ReservedSlot6() = 0;
    virtual int32_t AddProcPointer(void* proc, int32_t procID) = 0;
    virtual int32_t SetProperties(IACFUnknown* propertyMap) = 0;
    virtual int32_t ReservedSlot9() = 0;
    virtual int32_t ReservedSlot10() = 0;

protected:
    ~IACFEffectDescriptor() = default;
};

class IACFEffectDescriptorV2 : public IACFEffectDescriptor {
public:
    virtual int32_t ReservedSlot11() = 0;

protected:
    ~IACFEffectDescriptorV2() = default;
};

class IACFComponentDescriptor : public IACFUnknown {
public:
    virtual int32_t ReservedSlot3() = 0;
    virtual int32_t ReservedSlot4() = 0;
    virtual int32_t AddAudioIn(uint32_t fieldIndex) = 0;
    virtual int32_t AddAudioOut(uint32_t fieldIndex) = 0;
    virtual int32_t AddAudioBufferLength(uint32_t fieldIndex) = 0;
    virtual int32_t ReservedSlot8() = 0;
    virtual int32_t ReservedSlot9() = 0;
    virtual int32_t ReservedSlot10() = 0;
    virtual int32_t AddDataInPort(uint32_t fieldIndex, uint32_t packetSize, int32_t kind) = 0;
    virtual int32_t AddAuxOutputStem(uint32_t fieldIndex, int32_t stemFormat, const char* name) = 0;
    virtual int32_t AddPrivateData(uint32_t fieldIndex, int32_t dataSize, int32_t options) = 0;
    virtual int32_t ReservedSlot14() = 0;
    virtual int32_t AddMIDINode(uint32_t fieldIndex, int32_t nodeKind, const char* name, uint32_t channelMask) = 0;
    virtual int32_t AddNativeProcessProc(void* processProc, IACFUnknown* propertyMap, void* initProc,
                                         void* backgroundProc, int32_t* idOut) = 0;
    virtual int32_t AddDSPProcessProc(const char* libraryFileName, const char* procName, IACFUnknown* propertyMap,
                                      void* initProc, void* backgroundProc, int32_t* idOut) = 0;
    virtual int32_t ReservedSlot18() = 0;

protected:
    ~IACFComponentDescriptor() = default;
};

class IACFComponentDescriptorV2 : public IACFComponentDescriptor {
public:
    virtual int32_t ReservedSlot19() = 0;

protected:
    ~IACFComponentDescriptorV2() = default;
};

class IACFComponentDescriptorV3 : public IACFComponentDescriptorV2 {
public:
    virtual int32_t AddProcessProcs(IACFUnknown* propertyMap, int32_t* idsOut, int32_t capacity) = 0;

protected:
    ~IACFComponentDescriptorV3() = default;
};

// Truth values cross as int32: non-zero is true.
class IACFPropertyMap : public IACFUnknown {
public:
    virtual int32_t GetProperty(int32_t id, int32_t* value) = 0;
    virtual int32_t AddProperty(int32_t id, int32_t value) = 0;
    virtual int32_t RemoveProperty(int32_t id) = 0;

protected:
    ~IACFPropertyMap() = default;
};

class IACFPropertyMapV2 : public IACFPropertyMap {
public:
    virtual int32_t ReservedSlot6() = 0;
    virtual int32_t ReservedSlot7() = 0;

protected:
    ~IACFPropertyMapV2() = default;
};

class IACFPropertyMapV3 : public IACFPropertyMapV2 {
public:
    virtual int32_t GetPointerProperty(int32_t id, const void** value) = 0;
    virtual int32_t AddPointerProperty(int32_t id, const void* value) = 0;

protected:
    ~IACFPropertyMapV3() = default;
};

// Asks a host object for an interface: the pointer (one reference held) or null when the host
// refuses or answers success without a pointer.
template <class Interface>
Interface* AAX_QueryHostInterface(IACFUnknown* object, const AAX_GUID& iid)
{
    if (!object)
        return nullptr;
    void* out = nullptr;
    if (object->QueryInterface(iid, &out) != 0)
        return nullptr;
    return static_cast<Interface*>(out);
}

// The component factory of a host object, or null when the host refuses it. A host that
// answers success without a factory is broken: that throws kACFResultPointer as an int32.
IACFComponentFactory* AAX_AcquireComponentFactory(IACFUnknown* object);

// A descriptor's start: the host object's factory (as above), and the host object kept with a
// reference in *kept. The factory is asked first so that a throw leaves no reference behind.
IACFComponentFactory* AAX_KeepHostObject(IACFUnknown* hostObject, IACFUnknown** kept);

// Creates a host object through the factory: the interface (one reference held) or null.
template <class Interface>
Interface* AAX_CreateHostObject(IACFComponentFactory* factory, const AAX_GUID& classID, const AAX_GUID& iid)
{
    if (!factory)
        return nullptr;
    void* out = nullptr;
    if (factory->CreateComponent(classID, nullptr, iid, &out) != 0)
        return nullptr;
    return static_cast<Interface*>(out);
}
