#pragma once
// The process globals object. Its operations are spread over files by theme:
// PelmorGlobals.cpp (the object, its set-up and lifetime), PelmorGlobalsResources.cpp
// (resource access), PelmorGlobalsCache.cpp (user-resource cache), PelmorGlobalsModel.cpp
// (model creation and meta values), PelmorGlobalsStacks.cpp (sample stacks) and
// PelmorGlobalsDiagnostics.cpp (named mutexes, model dump, crash handler).
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CrashLogging.h"
#include "PelmorGlobals.h"
#include "ResourceLock.h"
#include "VqResources.h"

namespace BryThreads {
class Mutex;
}
class scAESampleManager;
class cAEStackScanner;

class cPelmorGlobalsCachedUserResource;
class cJuceLoggerAdapter;

// What the globals are built from: the file services, the lock on the log file (empty when it
// was busy), the start date and the logger adapter that becomes the framework's logger.
struct sPelmorGlobalsSetup {
    std::shared_ptr<iIOResourceInstance> io;
    std::shared_ptr<cResourceLock> logLock;
    std::string startDate;
    std::shared_ptr<cJuceLoggerAdapter> logger;
    // The lock folder of the install slot; empty for the default one.
    WideString lockFolder;
};

// Sets the alert caption, picks the start date, locks and names the log file of the logs
// domain and installs the logger adapter. A null IO instance makes the default one, whose
// globals are the process's: they write to the process's one log, once it has one.
sPelmorGlobalsSetup makePelmorGlobalsSetup(std::shared_ptr<iIOResourceInstance> io = nullptr);

class cPelmorGlobals : public iPelmorGlobals {
public:
    explicit cPelmorGlobals(const sPelmorGlobalsSetup& setup);
    ~cPelmorGlobals() override;
    cPelmorGlobals(const cPelmorGlobals&) = delete;
    cPelmorGlobals& operator=(const cPelmorGlobals&) = delete;

    // Model stores and meta values
    std::shared_ptr<Model::iStore> createModel(int32_t maxObjects) override;
    void setMetaFloat(Model::iStore& store, int32_t row, const std::string& key,
                      float value) override;
    void setMetaString(Model::iStore& store, int32_t row, const std::string& key,
                       const std::string& text) override;
    float getMetaFloat(Model::iStore& store, int32_t row, const std::string& key,
                       float defaultValue) override;
    std::string& getMetaString(Model::iStore& store, int32_t row, const std::string& key,
                               std::string& out, const char* defaultText) override;

    // User-resource cache
    std::shared_ptr<iSharedUserResource> getUserResource(const std::string& spec) override;
    std::string makeUserResourceSpec(int32_t kind, const std::string& domain,
                                     const std::string& path, bool flat,
                                     const std::string& params) override;
    std::string makeProcessedResourceSpec(int32_t kind, const std::string& command,
                                          const std::string& sourceSpec) override;
    int32_t setResourceCacheMaxUsage(int32_t bytes) override;
    void purgeResources(int32_t percent) override;
    int32_t getResourceCacheUsage() override;
    int32_t nextResourceAccessTick() override;

    // Resources
    std::vector<uint8_t>& getRawResource(const std::string& domain, const std::string& path,
                                         bool flat, std::vector<uint8_t>& out) override;
    std::string& getTextResource(const std::string& domain, const std::string& path, bool flat,
                                 std::string& out) override;
    bool resourceExists(const std::string& domain, const std::string& path, bool flat) override;
    std::shared_ptr<cResourceLock> lockResource(const std::string& domain,
                                                const std::string& path, bool flat) override;
    bool isResourceLocked(const std::string& domain, const std::string& path,
                          bool flat) override;
    void saveTextResource(const std::string& domain, const std::string& path, bool flat,
                          const std::string& text, bool append) override;
    void saveRawResource(const std::string& domain, const std::string& path, bool flat,
                         const void* bytes, int32_t size) override;
    std::string getFullPath(const std::string& domain, const std::string& path,
                            bool flat) override;
    void removeResource(const std::string& domain, const std::string& path, bool flat) override;
    void setPermissionsRecursive(const std::string& domain, const std::string& path,
                                 bool flat) override;
    int64_t getResourceSize(const std::string& domain, const std::string& path,
                            bool flat) override;
    std::string getResourceModifiedTime(const std::string& domain, const std::string& path,
                                        bool flat) override;
    std::string getResourceHash(const std::string& domain, const std::string& path,
                                bool flat) override;
    bool execute(const std::string& kind, const std::string& domain, const std::string& path,
                 bool flat, const std::string& arguments, bool elevate) override;
    std::shared_ptr<iVqResourceInputStream> openResource(const std::string& domain,
                                                         const std::string& path,
                                                         bool flat) override;
    void scanDomain(const std::string& domain, bool forceRescan, bool doNotCache) override;
    std::vector<std::string>& getFlatFileList(const std::string& domain,
                                              const std::string& extension, bool flat,
                                              bool forceRescan, bool doNotCache,
                                              std::vector<std::string>& out) override;

    // Diagnostics
    void modelDebug(Model::iStore& store, bool always, std::vector<int32_t>* rows) override;

    // Sample stacks
    void loadStacks(const std::vector<std::string>& domains) override;
    std::shared_ptr<iAESampleManager> getSampleManager() override;
    std::shared_ptr<iMultiSample> getMultiSample(int32_t kitPieceId,
                                                 int32_t strokeTypeId) override;
    int32_t strokeTypeNameToId(const std::string& name) override;
    uint64_t takeStacksReadAgain() override;
    bool getKitGivenUp(std::set<int32_t>& pieces, std::string& reason) override;

    // The process
    const std::vector<std::string>& getLuaInitFiles() override;
    iIOResourceInstance* getIOResourceInstance() override;
    const std::string& getStartDate() override;
    std::shared_ptr<BryThreads::MutexLock> lockMutex(const std::string& name) override;

    // Indexes a resource that a scan of domain found.
    void indexResource(const std::string& domain, const std::string& folder, const std::string& name,
                       const sResourceEntryRef& entry);

    // The kit pieces found by loadStacks, ascending; the stroke-type ids of a kit piece that
    // have a stack, ascending; the stroke-type table.
    std::set<int32_t> getKitPieceIds();
    std::vector<int32_t> getStrokeIds(int32_t kitPieceId);
    std::map<std::string, int32_t> getStrokeTypes();
    // The install slot of the process (-1 when none was free).
    int32_t getInstallSlot() const { return fInstallSlotLock.getSlot(); }

    // The process-wide cache counters (shared by every globals object of the process).
    static std::atomic<int32_t> sUsage;
    static std::atomic<int32_t> sLimit;
    static std::atomic<int32_t> sAccessTick;
    static std::vector<tUserResourceLoader>& loaders();
    static std::vector<tUserResourceProcessor>& processors();

    // Problems met by loadStacks, "file: message" each, in the order met.
    std::vector<std::string> getLoadErrors();

    // Test support: the crash handler installed by construction (true when
    // "Settings/do_trace.txt" existed in the user domain).
    bool isCrashHandlerInstalled() const { return fCrashHandlerInstalled; }

private:
    friend class cPelmorGlobalsCachedUserResource;
    friend class cAEStackScanner;

    // The folder prefix of a flat key ("" when not flat or unknown).
    std::string flatPrefix(const std::string& domain, const std::string& path, bool flat);
    // Where a resource lies, found without reading it: a pack member's entry, or a plain file's
    // path; fileKey names the file on disk. False when it is missing. A loose file is looked
    // for on the guarded reader, outside the resource lock: it throws as a read does when the
    // file does not answer.
    struct sLocatedResource {
        sResourceEntryRef entry;
        WideString plainPath;
        std::string fileKey;
        std::string name;
    };
    bool locate(const std::string& domain, const std::string& path, bool flat, sLocatedResource& where,
                bool traceMissing = true);
    // Notes a loose file of the app domain that was saved (there) or removed since its scan.
    void noteAppFile(const std::string& domain, const std::string& resolved, bool there);
    void traceResourceCall(const char* name, const std::string& domain, const std::string& path,
                           bool flat);
    void scanInto(const std::string& domain, iScanForResourcesAction* extra,
                  const char* extraFilter, bool forceRescan, bool doNotCache);
    struct sStackTable;
    // Reads the installed pieces' "<kit piece>_mods.txt" into fModsTexts; applyMods tunes the
    // stacks of the table by them (only those keys when given: a stack is tuned once).
    void readMods();
    void applyMods(sStackTable& table, const std::set<std::pair<int32_t, int32_t>>* only);
    void addLoadError(const std::string& file, const std::string& message);
    // The load itself; missingFiles gets what the stack files found no file of.
    void loadStacksInto(const std::vector<std::string>& domains, std::vector<std::string>& missingFiles);
    // One alert for the sample files the kit lacks (see setAEStackNoSampleAlertEnabled).
    void tellMissingFiles(const std::vector<std::string>& messages);
    // After a load in which files did not answer, which kit pieces it left out, in the log.
    void traceLeftOutPieces(uint64_t stallsBefore);
    // The id of a stroke-type name, added as the next id when absent (to fBuilding's, or to
    // the table's).
    int32_t addStrokeType(const std::string& name);
    static int32_t addStrokeType(sStackTable& table, const std::string& name);
    // Keeps the stack files that a load gave up at the stall limit for takeStacksReadAgain.
    void keepGivenUp(const std::shared_ptr<cAEStackScanner>& scanner);
    // Under fGivenUpMutex and fKitMutex: publishes a table with the stacks that the re-read
    // brought in, and what is still given up.
    void addStacksReadAgain();
    // Stops the framework from logging through this object's adapter.
    void releaseLogger();

    // What the first loadStacks built: kit-piece id -> stroke-type id -> stack, and the
    // stroke-type names.
    struct sStackTable {
        std::map<int32_t, std::map<int32_t, std::shared_ptr<iMultiSample>>> stacks;
        std::map<std::string, int32_t> strokeTypes;
    };
    static std::shared_ptr<iMultiSample> findStack(const sStackTable& table, int32_t kitPieceId,
                                                   int32_t strokeTypeId);
    // Makes the table that loadStacks built readable by the lock-free readers.
    void publishStacks();
    // The user's "Settings/sample_cache_mb.txt" (megabytes), when there is one, as the
    // ceiling of the manager's WAV sample cache.
    void applySampleCacheSetting(scAESampleManager& manager);

    // Declaration order is construction order.
    std::set<int32_t> fKitPieceIds;
    // Filled by loadStacks under the kit mutex; no reader sees it until it is published.
    sStackTable fBuilding;
    // The published table: set by the first loadStacks when it ends, and replaced only by a
    // copy with stacks added (stacks read again), so a reader holds no lock and a table is never
    // freed while the globals live. The audio thread reads it through this pointer alone; the
    // owner frees it on destruction, when no holder of the globals (so no reader) is left.
    std::unique_ptr<const sStackTable> fPublishedOwner;
    std::atomic<const sStackTable*> fPublished{nullptr};
    // Tables replaced by one with stacks read again: a reader may still be in one, so they
    // stay until the globals go (one per re-read that brought stacks in).
    std::vector<std::unique_ptr<const sStackTable>> fRetiredTables;
    std::atomic<uint64_t> fStacksGeneration{0};
    // Stack files given up at the stall limit, with what their domain's load read (the pieces'
    // other stacks are made from it again). The re-read runs on a thread of its own, which
    // holds the scanners alone (never the globals); the sampler's tick publishes what it read.
    struct sReadAgain;
    std::mutex fGivenUpMutex;
    std::atomic<bool> fKitGivenUp{false};
    std::vector<std::shared_ptr<cAEStackScanner>> fGivenUp;
    std::set<int32_t> fPiecesGivenUp;
    std::string fGivenUpReason;
    std::shared_ptr<sReadAgain> fReadingAgain;
    std::chrono::steady_clock::time_point fLastReadAgain{};
    // The pieces' tuning texts, as the load read them.
    std::map<int32_t, std::string> fModsTexts;
    // Held by loadStacks through the whole kit load, whose reads may wait on a slow share:
    // guards fKitPieceIds and fBuilding. Never taken while holding fResourceMutex, which
    // guards the index below and is held only while it is looked up or changed, never over a
    // file.
    std::recursive_mutex fKitMutex;
    std::recursive_mutex fResourceMutex;
    std::map<std::string, sResourceEntryRef> fResourceIndex;
    std::map<std::string, std::string> fFlatFileList;
    // The app domain's loose (not packed) files by path: what its scans found, and what was
    // saved there since.
    std::set<std::string> fAppLooseFiles;
    std::recursive_mutex fCacheMutex;
    std::map<std::string, std::shared_ptr<cPelmorGlobalsCachedUserResource>> fUserResources;
    std::vector<std::string> fLuaInitFiles;
    sPelmorGlobalsSetup fSetup;
    std::shared_ptr<iIOResourceInstance> fIO;
    std::shared_ptr<iAESampleManager> fSampleManager;
    cInterProcessInstallScopedLock fInstallSlotLock;
    std::mutex fNamedMutexMutex;
    std::map<std::string, std::shared_ptr<BryThreads::Mutex>> fNamedMutexes;
    bool fCrashHandlerInstalled = false;
    std::vector<std::string> fLoadErrors;
};

// Indexes into the globals what a scan of one domain finds. The domain travels with the scan,
// so scans on several threads need no lock held across them.
class cResourceIndexer : public iScanForResourcesAction {
public:
    cResourceIndexer(cPelmorGlobals& globals, std::string domain) : fGlobals(globals), fDomain(std::move(domain)) {}
    void onResourceFound(const std::string& folder, const std::string& name, const sResourceEntryRef& entry) override {
        fGlobals.indexResource(fDomain, folder, name, entry);
    }

private:
    cPelmorGlobals& fGlobals;
    std::string fDomain;
};

// Kit-piece id and stroke-type text of a kit-piece or stack file name: the id is the 6
// characters from position 12 when characters 2 and 3 are both "-", else from 0; the stroke
// text the 3 characters 7 further on. False when the id is not a whole number.
bool parseStackFileName(const std::string& name, int32_t& kitPieceId, std::string& strokeText);

// The process's globals when some holder keeps them, else null: never builds any, nor waits
// for a build.
std::shared_ptr<iPelmorGlobals> currentPelmorGlobals();

// Frees the loader and processor tables of cPelmorGlobals (made once, never freed by static
// destructors) for a plug-in library that is being unloaded with no globals left.
void releaseUserResourceTables();

// Writes the crash text (signal and back-trace) to the log path with " Minidump" before
// " Log.txt"; signal 0 for a dump on request.
void createMiniDump(int signal);
