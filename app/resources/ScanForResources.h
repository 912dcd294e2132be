#pragma once
// The resource scan: walks a domain's folders and content packs once and hands every entry to
// the registered actions. A domain's walk is kept in one process-wide cache, so later scans of
// the same domain only go over the remembered entries and never touch the disk.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VqResources.h"

class iIOResourceInstance;

// Catalogs deeper than this (counting the domain's top as 0) are not listed.
constexpr int kResourceScanMaxDepth = 10;

// The most one walk does: packs whose folder members share their bytes unfold into far more
// catalogs than the disk holds. A walk that would go past a limit stops there, keeps and
// caches what it found so far and traces which limit stopped it.
struct sResourceScanBudget {
    int64_t catalogs = 20000;         // catalogs opened, the domain's top included
    int64_t entries = 1000000;        // entries listed
    int64_t tableBytes = 64 << 20;    // bytes of pack tables of contents read
};

// Opens the sub-catalogs a walk enters. Without one the walk opens them itself, one at a time.
class iCatalogOpener {
public:
    // How many sub-catalogs of one catalog to open together now (1: one at a time).
    virtual size_t openTogether() = 0;
    // Fills opened with the sub-catalog of each entry of catalog at indices (null where
    // openCatalog gives none). What it throws ends the walk, which caches nothing.
    virtual void open(const std::shared_ptr<iVqResourceCatalog>& catalog, const std::vector<int32_t>& indices,
                      std::vector<std::shared_ptr<iVqResourceCatalog>>& opened) = 0;

protected:
    ~iCatalogOpener() = default;
};

class iScanForResources {
public:
    // filter: extensions without the dot, joined by ";". Null or empty adds one record that
    // matches every entry; an empty piece does the same; a trailing ";" adds nothing. A null
    // action adds nothing.
    virtual void addAction(iScanForResourcesAction* action, const char* filter) = 0;
    // Scans a domain key that the IO instance resolves ("app", "Brontal/user", ...). A cached
    // walk is reused whatever skipInstallData says; forceRescan drops the domain's cache entry
    // and walks again; doNotCache keeps a fresh walk out of the cache. A domain without a
    // folder calls no action and caches nothing. Exceptions of the actions propagate and end
    // the scan.
    virtual void scan(iIOResourceInstance& io, const std::string& domain, bool skipInstallData,
                      bool forceRescan, bool doNotCache) = 0;
    virtual ~iScanForResources() = default;
};

class cScanForResources : public iScanForResources {
public:
    cScanForResources();
    ~cScanForResources() override;

    void addAction(iScanForResourcesAction* action, const char* filter) override;
    void scan(iIOResourceInstance& io, const std::string& domain, bool skipInstallData,
              bool forceRescan, bool doNotCache) override;

    // The same scan over a folder (or pack file) given by its UTF-8 path rather than by a
    // domain, for kits kept outside the domain table. The absolute path is the cache key. A
    // missing folder calls no action; one that opens as neither folder nor pack throws
    // xVqException "Could not open catalog (folder)".
    void scanFolder(const std::string& folder, bool skipInstallData, bool forceRescan,
                    bool doNotCache);

    // Limits of the walks of this scanner from now on (the defaults to begin with).
    void setBudget(const sResourceScanBudget& budget) { fBudget = budget; }
    // Who opens the sub-catalogs of this scanner's walks (not owned; null: the walk itself).
    // The walk found is the same either way.
    void setCatalogOpener(iCatalogOpener* opener) { fOpener = opener; }

    // One walked entry: its folder inside the domain ("" at the top, else ending in "/"), its
    // name ("" for a folder or pack that the walk entered) and where it is.
    struct sEntry {
        std::string folder;
        std::string name;
        sResourceEntryRef entry;
    };
    // A walk's entries in (folder, name) order, compared byte by byte.
    using tResult = std::vector<sEntry>;

private:
    struct sActionRecord {
        iScanForResourcesAction* action;  // not owned
        std::string filter;
    };

    template <typename tOpener>
    void run(const std::string& key, tOpener&& open, bool skipInstallData, bool forceRescan,
             bool doNotCache);
    void report(const tResult& result) const;

    std::vector<sActionRecord> fActions;
    sResourceScanBudget fBudget;
    iCatalogOpener* fOpener = nullptr;
};

// A scanner with no actions.
std::shared_ptr<cScanForResources> createScanForResources();
// Frees the process's scan cache (made once, never freed by static destructors) for a plug-in
// library that is being unloaded with no globals left.
void releaseScanCache();

// The domain's top catalog: a folder catalog, or a pack catalog when the domain's path is a
// file; empty when nothing exists there. Throws xVqException "Could not find catalog (domain)"
// for a domain name of more than 511 bytes or with bytes above 127, and "Could not open
// catalog (domain)" when the path exists but opens as neither.
std::shared_ptr<iVqResourceCatalog> openResourceCatalog(iIOResourceInstance& io,
                                                        const std::string& domain);

// Whether a walk of that domain key is in the process-wide cache.
bool isScanCached(const std::string& key);

// Empties the process-wide scan cache. Results already handed out stay valid.
void clearScanCache();
