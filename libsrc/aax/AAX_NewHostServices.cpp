// Kept apart from the wrappers: a test program that supplies its own services never links this.
#include "AAX_CreateProcs.h"
#include "AAX_HostWrappers.h"

AAX_IHostServices* PelmorAAX_NewHostServices(IACFUnknown* hostRoot)
{
    return new AAX_VHostServices(hostRoot);
}
