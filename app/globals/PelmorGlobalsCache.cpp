// The user-resource cache of the process globals: spec texts, the entries, the byte
// accounting and the least-recently-used purge.
#include <algorithm>
#include <climits>
#include <vector>

#include "GuardedReads.h"
#include "LogUtils.h"
#include "PelmorGlobalsImpl.h"
#include "UserResourceCache.h"
#include "VqResources.h"

std::atomic<int32_t> cPelmorGlobals::sUsage{0};
std::atomic<int32_t> cPelmorGlobals::sLimit{129000000};
std::atomic<int32_t> cPelmorGlobals::sAccessTick{0};

std::vector<tUserResourceLoader>& cPelmorGlobals::loaders() {
    static std::vector<tUserResourceLoader> table;
    return table;
}

std::vector<tUserResourceProcessor>& cPelmorGlobals::processors() {
    static std::vector<tUserResourceProcessor> table;
    return table;
}

namespace {

const char kBars[] = "|||";
const char kAts[] = "@@@";

// The position of the kind letter (after the last "|||"), or npos.
size_t findKindLetter(const std::string& spec) {
    const size_t bars = spec.rfind(kBars);
    if (bars == std::string::npos || bars + 3 >= spec.size())
        return std::string::npos;
    return bars + 3;
}

// Reads the entries for the purge without taking any entry lock.
struct sPurgeCandidate {
    cPelmorGlobalsCachedUserResource* entry;
    int32_t lastAccess;
};

int32_t toMiB(int32_t bytes) { return bytes / 1048576; }

// The tick wraps rather than overflows.
int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

// ---- Spec texts ----

std::string cPelmorGlobals::makeUserResourceSpec(int32_t kind, const std::string& domain,
                                                 const std::string& path, bool flat,
                                                 const std::string& params) {
    std::string spec = kBars;
    spec += static_cast<char>('A' + kind);
    spec += params;
    spec += kAts;
    spec += makeResourceKey(domain, path, flat);
    return spec;
}

std::string cPelmorGlobals::makeProcessedResourceSpec(int32_t kind, const std::string& command,
                                                      const std::string& sourceSpec) {
    std::string spec = sourceSpec;
    spec += kBars;
    spec += static_cast<char>('a' + kind);
    spec += command;
    return spec;
}

void splitProcessedResourceSpec(iPelmorGlobals& globals, const std::string& spec,
                                std::shared_ptr<iSharedUserResource>& source,
                                std::vector<std::string>& words) {
    source.reset();
    const size_t bars = spec.rfind(kBars);
    if (bars == std::string::npos)
        return;
    const size_t commandStart = std::min(bars + 4, spec.size());
    const size_t ats = spec.find(kAts, commandStart);
    const std::string command = spec.substr(
        commandStart, ats == std::string::npos ? std::string::npos : ats - commandStart);
    size_t start = 0;
    for (;;) {
        const size_t space = command.find(' ', start);
        if (space == std::string::npos) {
            words.push_back(command.substr(start));
            break;
        }
        words.push_back(command.substr(start, space - start));
        start = space + 1;
    }
    if (bars > 0)
        source = globals.getUserResource(spec.substr(0, bars));
}

// ---- The cache ----

std::shared_ptr<iSharedUserResource> cPelmorGlobals::getUserResource(const std::string& spec) {
    std::lock_guard<std::recursive_mutex> lock(fCacheMutex);
    auto found = fUserResources.find(spec);
    if (found != fUserResources.end())
        return found->second->shared_from_this();
    auto entry = std::make_shared<cPelmorGlobalsCachedUserResource>(*this, spec);
    // The map holds the entry through a handle whose release (when the globals go) detaches
    // the entry; callers get the entry's own pointer, which may outlive the globals.
    std::shared_ptr<cPelmorGlobalsCachedUserResource> handle(
        entry.get(), [entry](cPelmorGlobalsCachedUserResource* e) { e->detach(); });
    fUserResources.emplace(spec, std::move(handle));
    return entry;
}

int32_t cPelmorGlobals::setResourceCacheMaxUsage(int32_t bytes) {
    sLimit.store(bytes);
    return bytes;
}

int32_t cPelmorGlobals::getResourceCacheUsage() { return sUsage.load(); }

int32_t cPelmorGlobals::nextResourceAccessTick() {
    return wrapAdd(sAccessTick.fetch_add(1), 1);
}

void cPelmorGlobals::purgeResources(int32_t percent) {
    VEMORA_TRACE("resource purge start %d (max:%d) ", toMiB(sUsage.load()),
                 toMiB(sLimit.load()));
    std::lock_guard<std::recursive_mutex> lock(fCacheMutex);
    std::vector<sPurgeCandidate> order;
    order.reserve(fUserResources.size());
    for (const auto& item : fUserResources)
        order.push_back({item.second.get(), item.second->getLastAccess()});
    // Stable: equal ticks keep the map's (spec text) order.
    std::stable_sort(order.begin(), order.end(),
                     [](const sPurgeCandidate& a, const sPurgeCandidate& b) {
                         return a.lastAccess < b.lastAccess;
                     });
    const double wanted = (100.0 - percent) * static_cast<double>(sLimit.load()) * 0.01;
    const int32_t target = static_cast<int32_t>(
        std::max(static_cast<double>(INT_MIN), std::min(static_cast<double>(INT_MAX), wanted)));
    for (const sPurgeCandidate& candidate : order) {
        cPelmorGlobalsCachedUserResource& entry = *candidate.entry;
        if (entry.fSize.load() == 0)
            continue;
        // An entry whose lock is held elsewhere is being read or loaded right now: in use.
        std::unique_lock<std::recursive_mutex> entryLock(entry.fMutex, std::try_to_lock);
        if (!entryLock.owns_lock())
            continue;
        const int32_t size = entry.fSize.load();
        if (size == 0)
            continue;
        if (sUsage.load() < target) {
            tracePrintf("resource purge complete %d (max:%d) ", toMiB(sUsage.load()),
                        toMiB(sLimit.load()));
            return;
        }
        VEMORA_TRACE("  resource purge %s  %d kb, tickdiff: %d", entry.fSpec.c_str(),
                     size / 1024, wrapSub(sAccessTick.load(), entry.fLastAccess.load()));
        entry.fLastAccess.store(INT_MAX);
        entry.unloadLocked();
    }
    tracePrintf("resource purge zararodi2 %d (max:%d) ", toMiB(sUsage.load()),
                toMiB(sLimit.load()));
}

// ---- An entry ----

cPelmorGlobalsCachedUserResource::cPelmorGlobalsCachedUserResource(cPelmorGlobals& globals,
                                                                   const std::string& spec)
    : fSpec(spec), fGlobals(&globals) {}

cPelmorGlobalsCachedUserResource::~cPelmorGlobalsCachedUserResource() {
    if (fAccessCount.load() == 0)
        VEMORA_TRACE("Unaccessed resource %s", fSpec.c_str());
}

void cPelmorGlobalsCachedUserResource::detach() {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // The counters belong to the globals' accounting, which ends with them.
    fGlobals = nullptr;
    fSize.store(0);
}

void cPelmorGlobalsCachedUserResource::unloadLocked() {
    cPelmorGlobals::sUsage.fetch_sub(fSize.exchange(0));
    fObject.reset();
}

void cPelmorGlobalsCachedUserResource::unload() {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    unloadLocked();
}

std::shared_ptr<iUserResourceBase> cPelmorGlobalsCachedUserResource::getResource(bool reload) {
    fAccessCount.fetch_add(1);
    std::unique_lock<std::recursive_mutex> lock(fMutex);
    if (reload && fObject)
        unloadLocked();
    bool purged = false;
    for (;;) {
        // Stamped under the lock, so that a purge that unloads this entry (and marks it
        // 2147483647) cannot leave that mark on the object loaded next.
        fLastAccess.store(cPelmorGlobals::sAccessTick.load());
        if (fObject)
            return fObject;
        if (fGlobals == nullptr) {
            tracePrintf("User resource requested after its cache was destroyed: %s",
                        fSpec.c_str());
            return nullptr;
        }
        if (purged || cPelmorGlobals::sUsage.load() < cPelmorGlobals::sLimit.load())
            break;
        // The purge takes the cache mutex and then entry locks: never call it holding ours.
        // Another thread may load this entry meanwhile; then its object is returned.
        cPelmorGlobals* globals = fGlobals;
        lock.unlock();
        globals->purgeResources(10);
        lock.lock();
        purged = true;
    }

    int32_t size = 0;
    std::shared_ptr<iUserResourceBase> object = load(*fGlobals, size);
    if (!object || size < 0)
        size = 0;  // nothing held, nothing counted (and the next request tries again)
    fObject = std::move(object);
    fSize.store(size);
    cPelmorGlobals::sUsage.fetch_add(size);
    return fObject;
}

std::shared_ptr<iUserResourceBase> cPelmorGlobalsCachedUserResource::load(cPelmorGlobals& globals,
                                                                          int32_t& size) {
    size = 0;
    const size_t letterAt = findKindLetter(fSpec);
    if (letterAt == std::string::npos) {
        tracePrintf("Invalid user resource spec (no kind after \"|||\"): %s", fSpec.c_str());
        return nullptr;
    }
    const char letter = fSpec[letterAt];

    if (letter >= 'a' && letter <= 'z') {
        const int32_t kind = letter - 'a';
        const auto& table = cPelmorGlobals::processors();
        if (static_cast<size_t>(kind) >= table.size() || table[kind] == nullptr) {
            tracePrintf("Invalid user resource spec (no processor '%c'): %s", letter,
                        fSpec.c_str());
            return nullptr;
        }
        return table[kind](globals, fSpec, kind, size);
    }

    const int32_t kind = letter - 'A';
    const auto& table = cPelmorGlobals::loaders();
    if (kind < 0 || static_cast<size_t>(kind) >= table.size() || table[kind] == nullptr) {
        tracePrintf("Invalid user resource spec (no loader '%c'): %s", letter, fSpec.c_str());
        return nullptr;
    }
    const size_t ats = fSpec.find(kAts, letterAt + 1);
    if (ats == std::string::npos) {
        tracePrintf("Invalid user resource spec (no \"@@@\" after the kind): %s",
                    fSpec.c_str());
        return nullptr;
    }
    const std::string params = fSpec.substr(letterAt + 1, ats - letterAt - 1);
    // The key's flat mark is skipped: the file is always looked up as a bare name.
    const size_t domainAt = ats + 4;
    const size_t colon = domainAt <= fSpec.size() ? fSpec.find(':', domainAt) : std::string::npos;
    if (colon == std::string::npos) {
        tracePrintf("Invalid user resource spec (no \":\" in the resource key): %s",
                    fSpec.c_str());
        return nullptr;
    }
    const std::string domain = fSpec.substr(domainAt, colon - domainAt);
    const std::string path = fSpec.substr(colon + 1);

    std::vector<uint8_t> bytes;
    // Pictures and tables are loaded on the host's threads: read on a guarded reader.
    cPelmorGlobals::sLocatedResource where;
    if (globals.locate(domain, path, true, where)) {
        readWholeResourceGuarded(where.entry, where.plainPath, where.name, bytes);
        return table[kind](static_cast<int32_t>(bytes.size()), bytes.data(), path, params, size);
    }
    return table[kind](0, nullptr, path, params, size);
}
