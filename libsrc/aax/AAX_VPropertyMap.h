// A host property map. Pointer properties the host's map cannot take (no third interface) are
// kept here for the process-proc ids, so the fallback registration can still find them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "AAX_IDescription.h"
#include "IACFDescriptionInterfaces.h"

class AAX_VPropertyMap final : public AAX_IPropertyMap {
public:
    // A new host map made through the owner's component factory; null when the owner has none.
    static std::unique_ptr<AAX_VPropertyMap> Create(IACFUnknown* owner);
    // Create, with the map kept in owned; the map or null.
    static AAX_VPropertyMap* CreateOwned(IACFUnknown* owner, std::vector<std::unique_ptr<AAX_VPropertyMap>>& owned);
    // Wraps a map the host handed out; the host object itself is not released here.
    static std::unique_ptr<AAX_VPropertyMap> Acquire(IACFUnknown* hostMap);

    AAX_VPropertyMap(const AAX_VPropertyMap&) = delete;
    AAX_VPropertyMap& operator=(const AAX_VPropertyMap&) = delete;
    ~AAX_VPropertyMap() override;

    bool GetProperty(int32_t id, int32_t* value) const override;
    bool GetPointerProperty(int32_t id, const void** value) const override;
    AAX_Result AddProperty(int32_t id, int32_t value) override;
    AAX_Result AddPointerPropertyAlias(int32_t id, const void* value) override;
    AAX_Result AddPointerProperty(int32_t id, const void* value) override;
    AAX_Result RemoveProperty(int32_t id) override;
    IACFUnknown* HostInterface() const override;

private:
    AAX_VPropertyMap() = default;

    IACFPropertyMap* fInterface1 = nullptr;
    IACFPropertyMapV2* fInterface2 = nullptr;
    IACFPropertyMapV3* fInterface3 = nullptr;
    IACFUnknown* fDescriptionHost = nullptr;
    std::map<int32_t, const void*> fLocalPointers;
};

// Property ids the description uses.
enum AAX_EPropertyID : int32_t {
    AAX_eProperty_ManufacturerID = 11,
    AAX_eProperty_ProductID = 12,
    AAX_eProperty_PlugInID_Native = 13,
    AAX_eProperty_PlugInID_AudioSuite = 14,
    AAX_eProperty_PlugInID_TI = 15,
    AAX_eProperty_NativeProcessProc = 36,
    AAX_eProperty_NativeInstanceInitProc = 37,
    AAX_eProperty_NativeBackgroundProc = 38,
    AAX_eProperty_TIDLLFileName = 39,
    AAX_eProperty_TIProcessProc = 40,
    AAX_eProperty_TIInstanceInitProc = 41,
    AAX_eProperty_TIBackgroundProc = 42,
    AAX_eProperty_InputStemFormat = 51,
    AAX_eProperty_OutputStemFormat = 52,
    AAX_eProperty_AudioBufferLength = 54,
    AAX_eProperty_CanBypass = 60,
    AAX_eProperty_UsesClientGUI = 308,
};
