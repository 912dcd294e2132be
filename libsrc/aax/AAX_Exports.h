// The seven plain-name entry points an AAX host loads the plug-in through. None lets an
// exception reach the host.
#pragma once

#include <cstdint>

#include "IACFUnknown.h"

#define PELMOR_AAX_EXPORT extern "C" __attribute__((visibility("default")))

PELMOR_AAX_EXPORT int32_t ACFStartup(IACFUnknown* hostRoot);
PELMOR_AAX_EXPORT int32_t ACFShutdown(IACFUnknown* hostRoot);
PELMOR_AAX_EXPORT int32_t ACFRegisterPlugin(IACFUnknown* hostRoot, IACFUnknown** pluginDefinitionOut);
PELMOR_AAX_EXPORT int32_t ACFRegisterComponent(IACFUnknown* hostRoot, uint32_t componentIndex,
                                               IACFUnknown** componentOut);
PELMOR_AAX_EXPORT int32_t ACFGetClassFactory(IACFUnknown* hostRoot, const AAX_GUID* classID, const AAX_GUID* iid,
                                             void** factoryOut);
PELMOR_AAX_EXPORT int32_t ACFGetSDKVersion(uint64_t* versionOut);
PELMOR_AAX_EXPORT int32_t ACFCanUnloadNow();

constexpr uint64_t kPelmorAAX_SDKVersion = 0x0000020300C96BF5ull;

// Registration proper: describes the plug-in through a collection over the host's root object
// and hands out the host's plug-in definition.
int32_t AAXRegisterPlugin(IACFUnknown* hostRoot, IACFUnknown** pluginDefinitionOut);
