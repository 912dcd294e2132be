#pragma once
// Objects handed from the GUI thread to the audio side through a pointer row and a count row:
// one published and unacknowledged at a time, one waiting, and the one the audio side took
// last kept alive, so that every handed-over object dies on the GUI thread.
#include <cstdint>
#include <memory>
#include <string>

#include "UserResourceLoaders.h"

template <class T>
struct cHandOverEntry {
    int32_t pointerRow = -1;
    bool busy = false;  // published, not yet acknowledged
    // Slot index receives the next publication; slot 1 - index holds what the audio side took last.
    std::shared_ptr<T> slots[2];
    intptr_t index = 0;
    std::shared_ptr<T> pending;
};

// A sample file loaded by the script; its data lives in the process's user-resource cache.
struct cSampleSlot {
    std::shared_ptr<iSharedUserResource> resource;
    std::string domain;
    std::string path;
    bool flat = false;
};

using tSampleHolder = cUseCachedResourceInScope<cPelmorSampleData>;
