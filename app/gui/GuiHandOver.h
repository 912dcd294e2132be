#pragma once
// Objects handed from the GUI thread to the audio side through a pointer row and a count row:
// one published and unacknowledged at a time, one waiting, and the one the audio side took
// last kept alive, so that every handed-over object dies on the GUI thread.
#include <cstdint>
#include <memory>
#include <string>

#include "Model.h"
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

// Publishes the pending object into slot index, unless the audio side holds the same thing
// already (same(last, pending)), in which case pending is dropped: nothing is handed over
// twice in a row. write(slot) puts the pointer row's value for the object in that slot, whose
// address stays put until the acknowledgement.
template <class T, class Same, class Write>
void publishHandOver(cHandOverEntry<T>& entry, Same same, Write write) {
    if (!entry.pending)
        return;
    const std::shared_ptr<T>& last = entry.slots[1 - entry.index];
    if (last && same(*last, *entry.pending)) {
        entry.pending.reset();
        return;
    }
    entry.busy = true;
    std::shared_ptr<T>& slot = entry.slots[entry.index];
    slot = std::move(entry.pending);
    entry.pending.reset();
    write(slot);
}

// The audio side took the published object: the one it held before is released here (on the
// GUI thread) and a waiting object goes out with publish(entry). Without a publication in
// flight a count change means nothing.
template <class T, class Publish>
void handOverAcknowledged(cHandOverEntry<T>& entry, Publish publish) {
    if (!entry.busy)
        return;
    entry.busy = false;
    entry.index = 1 - entry.index;
    entry.slots[entry.index].reset();
    if (entry.pending)
        publish(entry);
}

// A sample file loaded by the script; its data lives in the process's user-resource cache.
struct cSampleSlot {
    std::shared_ptr<iSharedUserResource> resource;
    std::string domain;
    std::string path;
    bool flat = false;
};

using tSampleHolder = cUseCachedResourceInScope<cPelmorSampleData>;

// Publishes the entry's pending sample data: its pointer pairs go into the pointer row.
void publishSampleData(cHandOverEntry<tSampleHolder>& entry, Model::iStore& store);
