#include "AEKeepLoaded.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>

#include "LogUtils.h"

namespace {
std::atomic<bool> gAsked{false};
}

bool wasOwnLibraryKeptLoaded() { return gAsked.load(); }

bool keepOwnLibraryLoaded() {
    gAsked.store(true);
    static std::atomic<bool> kept{false};
    if (kept.load())
        return true;
    Dl_info info{};
    link_map* own = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&keepOwnLibraryLoaded), &info, reinterpret_cast<void**>(&own),
                RTLD_DL_LINKMAP) == 0 ||
        !own)
        return false;
    // In the main program (a tool, a test) the code is never unloaded.
    link_map* program = nullptr;
    if (void* main = dlopen(nullptr, RTLD_LAZY)) {
        (void)dlinfo(main, RTLD_DI_LINKMAP, &program);
        dlclose(main);
    }
    if (own == program || !own->l_name || own->l_name[0] == 0) {
        kept.store(true);
        return true;
    }
    // NOLOAD: the library already in memory (whichever plug-in holds this code); NODELETE: the
    // host's dlclose leaves it mapped. The handle is never closed.
    if (!dlopen(own->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) {
        const char* why = dlerror();
        VEMORA_TRACE("Warning! Could not keep %s loaded for a file read that has not returned (%s).", own->l_name,
                     why ? why : "unknown reason");
        return false;
    }
    VEMORA_TRACE("A sample file read has not returned: %s stays loaded until the process ends.", own->l_name);
    kept.store(true);
    return true;
}
