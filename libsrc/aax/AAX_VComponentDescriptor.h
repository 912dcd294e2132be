// A host component descriptor: one processing configuration of the effect. Owns the property
// maps it makes (duplicates included); they live as long as it does.
#pragma once

#include <memory>
#include <vector>

#include "AAX_IDescription.h"
#include "AAX_VPropertyMap.h"
#include "IACFDescriptionInterfaces.h"

class AAX_VComponentDescriptor final : public AAX_IComponentDescriptor {
public:
    // Throws kACFResultPointer (int32) when the host answers success without a factory.
    explicit AAX_VComponentDescriptor(IACFUnknown* hostObject);
    AAX_VComponentDescriptor(const AAX_VComponentDescriptor&) = delete;
    AAX_VComponentDescriptor& operator=(const AAX_VComponentDescriptor&) = delete;
    ~AAX_VComponentDescriptor() override;

    AAX_Result AddAudioIn(uint32_t fieldIndex) override;
    AAX_Result AddAudioOut(uint32_t fieldIndex) override;
    AAX_Result AddAudioBufferLength(uint32_t fieldIndex) override;
    AAX_Result AddDataInPort(uint32_t fieldIndex, uint32_t packetSize, int32_t kind) override;
    AAX_Result AddAuxOutputStem(uint32_t fieldIndex, int32_t stemFormat, const char* name) override;
    AAX_Result AddPrivateData(uint32_t fieldIndex, int32_t dataSize, int32_t options) override;
    AAX_Result AddMIDINode(uint32_t fieldIndex, int32_t nodeKind, const char* name, uint32_t channelMask) override;
    AAX_IPropertyMap* NewPropertyMap() override;
    // Copies the int32 and pointer properties 10 to 401 into a new map of this descriptor.
    AAX_IPropertyMap* DuplicatePropertyMap(AAX_IPropertyMap* source) override;
    AAX_Result AddNativeProcessProc(void* processProc, AAX_IPropertyMap* properties, void* initProc,
                                    void* backgroundProc, int32_t* idOut) override;
    AAX_Result AddDSPProcessProc(const char* libraryFileName, const char* procName, AAX_IPropertyMap* properties,
                                 void* initProc, void* backgroundProc, int32_t* idOut) override;
    AAX_Result AddProcessProcs(AAX_IPropertyMap* properties, int32_t* idsOut, int32_t capacity) override;

    // For hosts without the process-procs operation: registers the procs the map's properties
    // name one by one and writes their ids followed by a 0.
    AAX_Result ManuallyAddProcessProcs(AAX_IPropertyMap* properties, int32_t* idsOut, int32_t capacity);

    IACFUnknown* HostInterface() const { return fInterface1; }

private:
    IACFUnknown* fHostObject = nullptr;
    IACFComponentDescriptor* fInterface1 = nullptr;
    IACFComponentDescriptorV2* fInterface2 = nullptr;
    IACFComponentDescriptorV3* fInterface3 = nullptr;
    std::vector<std::unique_ptr<AAX_VPropertyMap>> fPropertyMaps;
};
