// Procedures the AAX entry points and the description hand to the host or call at start-up.
// The effect-parameters and GUI bases, the native process proc, the framework's GUI support
// and the host-services wrapper define them; tests link their own.
#pragma once

#include <cstdint>

class IACFUnknown;
class AAX_IHostServices;

// Each makes one object with no reference held (the host's first AddRef makes the count 1),
// or null when allocation fails.
IACFUnknown* PelmorAAX_CreateEffectParameters();
IACFUnknown* PelmorAAX_CreateEffectGUI();

// The component's native audio processing over the instances the host passes.
void PelmorAAX_NativeProcess(void* const instancesBegin[], const void* instancesEnd);

// The framework's GUI support, kept up while the host reads the description.
void PelmorAAX_InitialiseGUISupport();
void PelmorAAX_ShutdownGUISupport();

// The process-wide host services over the host's root object, owned by the caller. May throw
// when the host misbehaves.
AAX_IHostServices* PelmorAAX_NewHostServices(IACFUnknown* hostRoot);
