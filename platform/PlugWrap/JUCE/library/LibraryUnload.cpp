// Compiled into each plug-in library (Pelmor.so, PelmorAAX.so): what the library's statics hold
// is freed when the host unloads it, so that a host that unloads the library with its last
// instance and loads it again for the next one does not grow by it each time.
#include <chrono>

#include "AEKeepLoaded.h"
#include "Alert.h"
#include "CrashLogging.h"
#include "LogUtils.h"
#include "LuaWithModel.h"
#include "Model.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "ScanForResources.h"
#include "StringUtils.h"
#include "platform/PlugWrap/JUCE/HostCallGate.h"
#include "platform/PlugWrap/JUCE/IdleHandler.h"
#include "platform/PlugWrap/JUCE/JuceRuntime.h"
#include "platform/PlugWrap/JUCE/X11KeyState.h"

namespace {

// At dlclose the library's destructor function runs before its static objects' destructors; at
// process exit, after them (unless exit left them to the process's end). Static destruction
// begun, or left, means the process is exiting: it frees everything itself, and threads of ours
// (an instance the host never closed) may still run.
bool gStaticsDestroyed = false;
struct cStaticsDestroyedMark {
    ~cStaticsDestroyedMark() { gStaticsDestroyed = true; }
} gStaticsDestroyedMark;

// Only when nothing of ours can use them any more: no instance, no message thread, and no file
// read that has not returned (its reader comes back into our code and log; such a library is kept
// loaded, so it gets here at exit only). Each release also keeps what still has a user.
__attribute__((destructor)) void releaseStaticsOnUnload() {
    if (gStaticsDestroyed || HostCallGate::keptAtExit() != HostCallGate::eKept::kNothing ||
        wasOwnLibraryKeptLoaded())
        return;
    // The library goes whatever its threads do: no signal action of the process, and no
    // alternate stack of the unloading thread, may point into it any more.
    releaseCrashLogging();
    HostCallGate::releaseAtUnload();
    if (!JuceRuntime::waitUntilStopped(std::chrono::seconds(5)))
        return;
    releaseIdleHandler();
    closeX11KeyState();
    // What opening an instance reads goes with the globals, once none is left.
    if (releasePelmorGlobalsState()) {
        releaseLuaStatics();
        releaseScanCache();
        releaseBroadcastState();
    }
    Model::releaseProcessState();
    releaseAlertState();
    releaseStringLocales();
    releaseTraceLogState();  // last: the others may still trace
}

}  // namespace
