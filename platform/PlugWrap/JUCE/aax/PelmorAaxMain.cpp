// The AAX plug-in library around the AAX core's entry points (compiled into it beside this
// file). They reach the adapter's procedures only through the description, which the linker
// meets after the adapter's archive: the table below makes the link take them.
#include "libsrc/aax/AAX_CreateProcs.h"

namespace {
template <class Proc>
void* address(Proc* proc)
{
    return reinterpret_cast<void*>(proc);
}

[[gnu::used]] void* const kLinked[] = {
    address(&PelmorAAX_CreateEffectParameters),
    address(&PelmorAAX_CreateEffectGUI),
    address(&PelmorAAX_NativeProcess),
    address(&PelmorAAX_InitialiseGUISupport),
    address(&PelmorAAX_ShutdownGUISupport),
};
} // namespace
