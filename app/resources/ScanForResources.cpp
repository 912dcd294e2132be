#include "ScanForResources.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "BryFiles.h"
#include "DamagedPacks.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "OnceInstance.h"
#include "StringUtils.h"
#include "VqException.h"

namespace {

using tResult = cScanForResources::tResult;
using tWalk = std::map<std::pair<std::string, std::string>, sResourceEntryRef>;

// One per process. Recursive: resolving a domain's folder may itself scan another domain on
// the same thread (the configuration choice of development builds).
struct sScanCache {
    std::recursive_mutex mutex;
    std::map<std::string, std::shared_ptr<const tResult>> results;
};

// Never destroyed by static destructors (a host that exits while one of its threads opens an
// instance runs them beside that thread); freed by releaseScanCache.
std::atomic<sScanCache*> gScanCache{nullptr};

sScanCache& scanCache() { return onceInstance(gScanCache); }

std::string entryName(iVqResourceCatalog& catalog, int32_t index) {
    int buffer[kVqResourceNameBufferSize];
    buffer[0] = 0;
    catalog.getName(index, buffer);
    buffer[kVqResourceNameBufferSize - 1] = 0;
    return wideToUtf8(intArrayToWide(buffer));
}

// The text after the last "." or null when there is none.
const char* extensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? nullptr : name.c_str() + dot + 1;
}

bool isPackName(const std::string& name) {
    const char* extension = extensionOf(name);
    return extension && compareNoCase(extension, "tarnbox") == 0;
}

int64_t tableBytesOf(iVqResourceCatalog& catalog) {
    auto* pack = dynamic_cast<cVqTarnboxResourceCatalog*>(&catalog);
    return pack ? pack->getTarnboxCatalog().getTableSize() : 0;
}

// What one walk has spent of its budget; stopped names the limit that ended it.
struct sWalkSpending {
    sWalkSpending(const sResourceScanBudget& budget_, iCatalogOpener* opener_) : budget(budget_), opener(opener_) {}
    const sResourceScanBudget& budget;
    iCatalogOpener* opener;
    int64_t catalogs = 0;
    int64_t entries = 0;
    int64_t tableBytes = 0;
    int64_t aheadBytes = 0;  // tables of catalogs opened ahead and not counted yet
    const char* stopped = nullptr;

    // Counts a catalog that was opened; false (and stopped) when that went past a limit.
    bool opened(iVqResourceCatalog& catalog) {
        ++catalogs;
        tableBytes += tableBytesOf(catalog);
        if (tableBytes > budget.tableBytes)
            stopped = "tables of contents";
        return !stopped;
    }
    bool mayOpen() {
        if (catalogs >= budget.catalogs)
            stopped = "catalogs";
        return !stopped;
    }
    bool mayList(int32_t count) {
        if (count > budget.entries - entries)
            stopped = "entries";
        else
            entries += count;
        return !stopped;
    }
};

void walkCatalog(const std::string& folder, const std::shared_ptr<iVqResourceCatalog>& catalog,
                 bool skipInstallData, tWalk& result, int depth, sWalkSpending& spending) {
    VEMORA_TRACE("Scanning for resources in %s", folder.c_str());
    if (depth >= kResourceScanMaxDepth)
        return;
    const int32_t count = catalog->getCount();
    if (!spending.mayList(count))
        return;
    std::vector<std::string> names(static_cast<size_t>(count > 0 ? count : 0));
    // isFolder may ask the disk: once per entry for both passes.
    std::vector<char> folders(names.size());
    for (int32_t i = 0; i < count; ++i) {
        names[i] = entryName(*catalog, i);
        folders[i] = catalog->isFolder(i) ? 1 : 0;
        if (!folders[i] || isPackName(names[i]))
            result[{folder, names[i]}] = sResourceEntryRef(catalog, i);
    }
    // Plain folders before packs: a walk that stops at its limit inside a pack has still
    // seen everything else of the folder.
    std::vector<int32_t> order;
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t i = 0; i < count; ++i)
            if (folders[i] && isPackName(names[i]) == (pass == 1))
                order.push_back(i);
    // An opener may open a few sub-catalogs ahead (side by side on a slow disk); they are
    // counted and entered in this order all the same, so the walk, and where a limit stops it,
    // is the same. What is opened ahead stays within the table budget but for one batch.
    std::vector<std::shared_ptr<iVqResourceCatalog>> ahead;
    size_t aheadFrom = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        const int32_t i = order[k];
        const std::string& name = names[i];
        if (!spending.mayOpen())
            return;
        std::shared_ptr<iVqResourceCatalog> child;
        if (spending.opener) {
            if (k >= aheadFrom + ahead.size()) {
                size_t together = std::max<size_t>(spending.opener->openTogether(), 1);
                together = std::min(together, order.size() - k);
                together = static_cast<size_t>(
                    std::min<int64_t>(static_cast<int64_t>(together), spending.budget.catalogs - spending.catalogs));
                if (spending.tableBytes + spending.aheadBytes >= spending.budget.tableBytes)
                    together = 1;
                const std::vector<int32_t> indices(order.begin() + static_cast<std::ptrdiff_t>(k),
                                                   order.begin() + static_cast<std::ptrdiff_t>(k + together));
                ahead.clear();
                spending.opener->open(catalog, indices, ahead);
                ahead.resize(indices.size());
                aheadFrom = k;
                for (const auto& opened : ahead)
                    if (opened)
                        spending.aheadBytes += tableBytesOf(*opened);
            }
            child = std::move(ahead[k - aheadFrom]);
            if (child)
                spending.aheadBytes -= tableBytesOf(*child);
        } else {
            child = catalog->openCatalog(i);
        }
        if (!child) {
            VEMORA_TRACE("Warning: could not open catalog %s", name.c_str());
            continue;
        }
        if (!spending.opened(*child))
            return;
        if (name == ".svn" || name == "IGNORE" || (skipInstallData && name == "installData")) {
            VEMORA_TRACE("Ignoring catalog %s", name.c_str());
            continue;
        }
        const std::string subFolder = folder + name + "/";
        result[{subFolder, std::string()}] = sResourceEntryRef(catalog, i);
        walkCatalog(subFolder, child, skipInstallData, result, depth + 1, spending);
        if (spending.stopped)
            return;
    }
}

std::shared_ptr<const tResult> flatten(tWalk& walked) {
    auto result = std::make_shared<tResult>();
    result->reserve(walked.size());
    while (!walked.empty()) {
        auto node = walked.extract(walked.begin());
        result->push_back({std::move(node.key().first), std::move(node.key().second),
                           std::move(node.mapped())});
    }
    return result;
}

// A folder catalog for a directory, otherwise the file opened as a pack; empty when neither
// opens. Nothing is traced for the failure: callers say what they were opening.
std::shared_ptr<iVqResourceCatalog> openFolderOrPack(const BryFiles::Path& path) {
    try {
        if (path.isDirectory())
            return std::make_shared<cVqExternalResourceCatalog>(path.toString());
        return openTarnboxResourceCatalog(path.toString());
    } catch (...) {
        return nullptr;
    }
}

// A pack given as the catalog itself that is damaged or cut short is named as such: "could not
// open" alone reads as a missing file.
std::string cannotOpenCatalog(const std::string& name, const BryFiles::Path& path) {
    std::string text = "Could not open catalog (" + name + ")";
    const std::string file = wideToUtf8(path.toString());
    // Only a file named as a pack is one: any other file is simply no catalog.
    if (anyDamagedPack() && isPackName(file))
        if (const std::string damaged = describeDamagedPacksUnder(file); !damaged.empty())
            text += ": " + damaged;
    return text;
}

}  // namespace

cScanForResources::cScanForResources() = default;
cScanForResources::~cScanForResources() = default;

void cScanForResources::addAction(iScanForResourcesAction* action, const char* filter) {
    if (!action)
        return;
    const std::string text = filter ? filter : "";
    if (text.empty()) {
        fActions.push_back({action, std::string()});
        return;
    }
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(';', start);
        if (end == std::string::npos) {
            fActions.push_back({action, text.substr(start)});
            break;
        }
        fActions.push_back({action, text.substr(start, end - start)});
        start = end + 1;
    }
}

template <typename tOpener>
void cScanForResources::run(const std::string& key, tOpener&& open, bool skipInstallData,
                            bool forceRescan, bool doNotCache) {
    VEMORA_TRACE("Scanning %s", key.c_str());
    std::shared_ptr<const tResult> result;
    sScanCache& cache = scanCache();
    {
        std::lock_guard<std::recursive_mutex> lock(cache.mutex);
        auto found = cache.results.find(key);
        if (found != cache.results.end() && !forceRescan)
            result = found->second;
        else if (found != cache.results.end())
            cache.results.erase(found);
    }
    if (!result) {
        // Walked without the cache's lock: a pack that does not answer holds its walk, never
        // the scans of other domains (nor a later one of this domain once it answers).
        VEMORA_TRACE("Refreshing scan cache");
        std::shared_ptr<iVqResourceCatalog> top = open();
        if (top) {
            tWalk walked;
            sWalkSpending spending(fBudget, fOpener);
            if (spending.opened(*top))
                walkCatalog(std::string(), top, skipInstallData, walked, 0, spending);
            if (spending.stopped)
                tracePrintf("Scan of %s stopped at its limit of %s (%lld catalogs, %lld "
                            "entries, %lld table bytes): the rest is left out",
                            key.c_str(), spending.stopped,
                            static_cast<long long>(spending.catalogs),
                            static_cast<long long>(spending.entries),
                            static_cast<long long>(spending.tableBytes));
            result = flatten(walked);
            if (!doNotCache) {
                std::lock_guard<std::recursive_mutex> lock(cache.mutex);
                // A walk that ended first meanwhile is the one everybody keeps using.
                auto found = cache.results.find(key);
                if (found != cache.results.end() && !forceRescan)
                    result = found->second;
                else
                    cache.results[key] = result;
            }
        }
    }
    if (result)
        report(*result);
}

bool isScanCached(const std::string& key) {
    sScanCache& cache = scanCache();
    std::lock_guard<std::recursive_mutex> lock(cache.mutex);
    return cache.results.count(key) != 0;
}

void cScanForResources::report(const tResult& result) const {
    // Records are indexed, not iterated: an action may add actions to this scanner.
    for (size_t r = 0; r < fActions.size(); ++r) {
        const std::string filter = fActions[r].filter;
        iScanForResourcesAction* action = fActions[r].action;
        for (const sEntry& entry : result) {
            if (!filter.empty()) {
                const char* extension = extensionOf(entry.name);
                if (!extension || compareNoCase(extension, filter.c_str()) != 0)
                    continue;
            }
            action->onResourceFound(entry.folder, entry.name, entry.entry);
        }
    }
}

void cScanForResources::scan(iIOResourceInstance& io, const std::string& domain,
                             bool skipInstallData, bool forceRescan, bool doNotCache) {
    run(domain, [&] { return openResourceCatalog(io, domain); }, skipInstallData, forceRescan,
        doNotCache);
}

void cScanForResources::scanFolder(const std::string& folder, bool skipInstallData,
                                   bool forceRescan, bool doNotCache) {
    // Keyed by the absolute path, which no domain key looks like.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    run(error ? folder : absolute.string(),
        [&]() -> std::shared_ptr<iVqResourceCatalog> {
            const BryFiles::Path path(utf8ToWideString(folder.c_str()));
            if (!path.exists())
                return nullptr;
            std::shared_ptr<iVqResourceCatalog> catalog = openFolderOrPack(path);
            if (!catalog)
                VEMORA_THROW(xVqException(cannotOpenCatalog(folder, path).c_str()));
            return catalog;
        },
        skipInstallData, forceRescan, doNotCache);
}

void releaseScanCache() {
    delete gScanCache.exchange(nullptr);
    releaseDamagedPacks();
}

std::shared_ptr<cScanForResources> createScanForResources() {
    return std::make_shared<cScanForResources>();
}

std::shared_ptr<iVqResourceCatalog> openResourceCatalog(iIOResourceInstance& io,
                                                        const std::string& domain) {
    const BryFiles::Path path(io.getResourcePath(domain, nullptr));
    if (!path.exists()) {
        VEMORA_TRACE("openResourceCatalogI: %s %p", domain.c_str(), static_cast<void*>(nullptr));
        return nullptr;
    }
    // The domain is looked up as an entry name: plain ASCII of at most 511 characters.
    bool plain = domain.size() < kVqResourceNameBufferSize;
    for (char c : domain)
        if (static_cast<unsigned char>(c) > 127)
            plain = false;
    if (!plain)
        VEMORA_THROW(xVqException(("Could not find catalog (" + domain + ")").c_str()));
    std::shared_ptr<iVqResourceCatalog> catalog = openFolderOrPack(path);
    VEMORA_TRACE("openResourceCatalogI: %s %p", domain.c_str(), static_cast<void*>(catalog.get()));
    if (!catalog)
        VEMORA_THROW(xVqException(cannotOpenCatalog(domain, path).c_str()));
    VEMORA_TRACE("openResourceCatalog: %s %d", domain.c_str(), 0);
    return catalog;
}

void clearScanCache() {
    sScanCache& cache = scanCache();
    // Results leave the lock before they are released: releasing closes files.
    std::map<std::string, std::shared_ptr<const tResult>> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(cache.mutex);
        dropped.swap(cache.results);
    }
}
