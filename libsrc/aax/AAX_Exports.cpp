/*
 * Answers an AAX host's load, registration and unload calls, and owns the host-services object
 * behind traces. Registration describes the effects into a collection, then queries the
 * collection's host interface for the definition to hand out. Start-up creates the services once,
 * and shutdown, or a later start-up with a null host, deletes them.
 */
#include "AAX_Exports.h"

#include <atomic>
#include <exception>

#include "AAX_CreateProcs.h"
#include "AAX_Description.h"
#include "AAX_Exception.h"
#include "AAX_IHostServices.h"
#include "AAX_VCollection.h"
#include "CACFUnknown.h"

namespace {
// The services start-up made; traces reach them through AAX_SetHostServices.
std::atomic<AAX_IHostServices*> gOwnedHostServices{nullptr};

void deleteHostServices()
{
    // The exchange claims the pointer, so a repeated shutdown finds null and deletes nothing.
    AAX_IHostServices* services = gOwnedHostServices.exchange(nullptr);
    if (!services)
        return;
    // Only our own object is withdrawn; services set by someone else stay. This comes before the
    // delete so that AAX_GetHostServices stops handing out the dying object.
    if (AAX_GetHostServices() == services)
        AAX_SetHostServices(nullptr);
    delete services;
}

// Runs an export's body; whatever escapes becomes the framework's "unexpected" code.
template <class Body>
int32_t guardedExport(Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return kACFResultUnexpected;
    }
}
} // namespace

int32_t AAXRegisterPlugin(IACFUnknown* hostRoot, IACFUnknown** pluginDefinitionOut)
{
    // The host must never find a stale pointer there, whatever fails.
    if (pluginDefinitionOut)
        *pluginDefinitionOut = nullptr;
    return AAX_ResultFromCall("AAXRegisterPlugin", AAX_ERROR_UNKNOWN_EXCEPTION, [&]() -> AAX_Result {
        AAX_VCollection collection(hostRoot);
        AAX_CheckedResult checked(DescribeEffects(&collection));
        IACFHostCollection* hostCollection = collection.HostInterface();
        void* definition = nullptr;
        // Stays the answer when there is no host collection, no output pointer or a refused query.
        AAX_Result found = AAX_ERROR_NULL_OBJECT;
        if (hostCollection && pluginDefinitionOut &&
            hostCollection->QueryInterface(IID_IACFPluginDefinition, &definition) == 0) {
            // Success without a definition is no definition.
            found = definition ? AAX_SUCCESS : AAX_ERROR_NULL_OBJECT;
            *pluginDefinitionOut = static_cast<IACFUnknown*>(definition);
        }
        // A failure code throws out of this assignment, so the success below is reached only with
        // a definition.
        checked = found;
        return AAX_SUCCESS;
    });
}

PELMOR_AAX_EXPORT int32_t ACFStartup(IACFUnknown* hostRoot)
{
    return guardedExport([&] {
        // A second start-up with a host keeps the existing services, and a null host with none
        // owned does nothing.
        if (!gOwnedHostServices.load() && hostRoot) {
            AAX_IHostServices* services = PelmorAAX_NewHostServices(hostRoot);
            if (services) {
                gOwnedHostServices.store(services);
                AAX_SetHostServices(services);
            }
        } else if (gOwnedHostServices.load() && !hostRoot) {
            deleteHostServices();
        }
        return 0;
    });
}

PELMOR_AAX_EXPORT int32_t ACFShutdown(IACFUnknown*)
{
    return guardedExport([] {
        deleteHostServices();
        return 0;
    });
}

PELMOR_AAX_EXPORT int32_t ACFRegisterPlugin(IACFUnknown* hostRoot, IACFUnknown** pluginDefinitionOut)
{
    return guardedExport([&] { return AAXRegisterPlugin(hostRoot, pluginDefinitionOut); });
}

PELMOR_AAX_EXPORT int32_t ACFRegisterComponent(IACFUnknown*, uint32_t, IACFUnknown** componentOut)
{
    if (componentOut)
        *componentOut = nullptr;
    return 0;
}

PELMOR_AAX_EXPORT int32_t ACFGetClassFactory(IACFUnknown*, const AAX_GUID*, const AAX_GUID*, void** factoryOut)
{
    if (factoryOut)
        *factoryOut = nullptr;
    return AAX_ERROR_UNIMPLEMENTED;
}

PELMOR_AAX_EXPORT int32_t ACFGetSDKVersion(uint64_t* versionOut)
{
    if (!versionOut)
        return kACFResultPointer;
    *versionOut = kPelmorAAX_SDKVersion;
    return 0;
}

PELMOR_AAX_EXPORT int32_t ACFCanUnloadNow()
{
    // The live-object count is itself the answer: 0 means yes, while 3 objects still alive return
    // 3, which is not OK.
    return CACFUnknown::GetActiveObjectCount();
}
