#pragma once
// One entry of the process globals' user-resource cache: the spec that says how to make the
// resource, the loaded object and the counters that the purge reads.
//
// Locking: each entry has its own (re-entrant) mutex. getResource holds it while it loads, so
// two threads that ask for an entry that is not loaded call its loader once. The purge holds
// the cache mutex and only tries entry locks (an entry busy loading or being read is in use
// and is skipped), and getResource never calls the purge while it holds its own lock. A
// processor that loads its source takes the cache mutex and then the source's lock while it
// holds its own entry's lock; a source spec is a strict prefix of the processed spec, so the
// entry locks are always taken from longer to shorter specs and never in a cycle.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "PelmorGlobals.h"

class cPelmorGlobals;

class cPelmorGlobalsCachedUserResource
    : public iSharedUserResource,
      public std::enable_shared_from_this<cPelmorGlobalsCachedUserResource> {
public:
    cPelmorGlobalsCachedUserResource(cPelmorGlobals& globals, const std::string& spec);
    ~cPelmorGlobalsCachedUserResource() override;
    cPelmorGlobalsCachedUserResource(const cPelmorGlobalsCachedUserResource&) = delete;
    cPelmorGlobalsCachedUserResource& operator=(const cPelmorGlobalsCachedUserResource&) = delete;

    std::shared_ptr<iUserResourceBase> getResource(bool reload) override;
    void unload() override;
    const std::string& getSpec() const override { return fSpec; }

    int32_t getLastAccess() const { return fLastAccess.load(); }
    int32_t getSize() const { return fSize.load(); }
    int32_t getAccessCount() const { return fAccessCount.load(); }

private:
    friend class cPelmorGlobals;

    // The new object and its size from the spec's loader or processor; an empty object with
    // size 0 after a traced error in the spec.
    std::shared_ptr<iUserResourceBase> load(cPelmorGlobals& globals, int32_t& size);
    // Caller holds fMutex.
    void unloadLocked();
    // The globals are going away: the entry keeps serving an object it already holds to
    // anyone still holding the entry, but loads nothing more.
    void detach();

    std::atomic<int32_t> fLastAccess{0};
    std::atomic<int32_t> fSize{0};
    const std::string fSpec;
    std::shared_ptr<iUserResourceBase> fObject;
    std::atomic<int32_t> fAccessCount{0};
    std::recursive_mutex fMutex;
    cPelmorGlobals* fGlobals;
};
