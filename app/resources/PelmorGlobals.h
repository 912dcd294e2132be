#pragma once
// The process globals: one object per process that every instance, block and script of the
// process shares. It resolves resources by (domain, path, flat) over folders and content packs,
// caches user resources, creates model stores from "Params.csv", loads the sample stacks of the
// drum sampler and holds the named in-process mutexes and the diagnostics.
//
// Texts are byte strings (UTF-8). With the flat flag a path is a bare file name, found wherever
// the scans of the domain saw it; without it the path is relative to the domain's root folder.
//
// Stacks are loaded once (loadStacks) before any instance plays; afterwards getMultiSample and
// strokeTypeNameToId take no lock and change nothing, so the audio thread may call them (stacks
// given up at the stall limit are added later, in a new table, by takeStacksReadAgain).
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class iMultiSample;
class iAESampleManager;
class iIOResourceInstance;
class iProgramLauncher;
class iVqResourceInputStream;
class cResourceLock;
class iPelmorGlobals;
namespace Model {
class iStore;
}
namespace BryThreads {
class MutexLock;
}

// ---- User resources ----

// Base of every object that the user-resource cache holds (bitmaps, fonts, sample data).
class iUserResourceBase {
public:
    virtual ~iUserResourceBase() = default;
};

// One cached user resource, named by its spec string.
class iSharedUserResource {
public:
    // The loaded object, loading it first when needed (reload drops a loaded one first); empty
    // when the loader gave none. Loader errors propagate.
    virtual std::shared_ptr<iUserResourceBase> getResource(bool reload) = 0;
    // Drops the cache's hold on the object (other holders keep it alive).
    virtual void unload() = 0;
    virtual const std::string& getSpec() const = 0;
    virtual ~iSharedUserResource() = default;
};

// A loader turns a resource's bytes (count 0 and no bytes when the file could not be opened)
// into the object; size receives the bytes that the object counts for in the cache.
using tUserResourceLoader = std::shared_ptr<iUserResourceBase> (*)(
    int32_t count, const uint8_t* bytes, const std::string& path, const std::string& params,
    int32_t& size);
// A processor derives an object from the source named inside a processed spec.
using tUserResourceProcessor = std::shared_ptr<iUserResourceBase> (*)(
    iPelmorGlobals& globals, const std::string& spec, int32_t kind, int32_t& size);

// Sizes the loader table to 3 (bitmap, font, sample data) and the processor table to 6 and
// fills them. The globals call it when they are built.
void registerUserResourceLoaders(std::vector<tUserResourceLoader>& loaders,
                                 std::vector<tUserResourceProcessor>& processors);

// The source entry (not loaded; empty when the spec has no source before its last "|||") and
// the command words of a processed spec; the words are split at " ", empty words kept.
void splitProcessedResourceSpec(iPelmorGlobals& globals, const std::string& spec,
                                std::shared_ptr<iSharedUserResource>& source,
                                std::vector<std::string>& words);

// ---- The globals ----

class iPelmorGlobals {
public:
    // -- Model stores and meta values --
    // A new store of that capacity filled from the app domain's "Params.csv".
    virtual std::shared_ptr<Model::iStore> createModel(int32_t maxObjects) = 0;
    // The meta row of (row, key) is the row named <row's name>.<key>.
    virtual void setMetaFloat(Model::iStore& store, int32_t row, const std::string& key,
                              float value) = 0;
    virtual void setMetaString(Model::iStore& store, int32_t row, const std::string& key,
                               const std::string& text) = 0;
    virtual float getMetaFloat(Model::iStore& store, int32_t row, const std::string& key,
                               float defaultValue) = 0;
    // Replaces out with the meta text, or with the default (empty when null).
    virtual std::string& getMetaString(Model::iStore& store, int32_t row, const std::string& key,
                                       std::string& out, const char* defaultText) = 0;

    // -- User-resource cache --
    // The entry of the spec, created unloaded when absent.
    virtual std::shared_ptr<iSharedUserResource> getUserResource(const std::string& spec) = 0;
    // "|||" + ('A' + kind) + params + "@@@" + resource key.
    virtual std::string makeUserResourceSpec(int32_t kind, const std::string& domain,
                                             const std::string& path, bool flat,
                                             const std::string& params) = 0;
    // sourceSpec + "|||" + ('a' + kind) + command.
    virtual std::string makeProcessedResourceSpec(int32_t kind, const std::string& command,
                                                  const std::string& sourceSpec) = 0;
    // Stores the new limit and returns it.
    virtual int32_t setResourceCacheMaxUsage(int32_t bytes) = 0;
    // Unloads least recently used entries until the usage is below (100 - percent)% of the
    // limit.
    virtual void purgeResources(int32_t percent) = 0;
    virtual int32_t getResourceCacheUsage() = 0;
    virtual int32_t nextResourceAccessTick() = 0;

    // -- Resources --
    // The whole content and one extra 0 byte (out is replaced); throws std::runtime_error
    // "no such file <domain>,<path> (note CASE SENSITIVE!)" when missing.
    virtual std::vector<uint8_t>& getRawResource(const std::string& domain,
                                                 const std::string& path, bool flat,
                                                 std::vector<uint8_t>& out) = 0;
    // The whole content (out is replaced); missing: as getRawResource.
    virtual std::string& getTextResource(const std::string& domain, const std::string& path,
                                         bool flat, std::string& out) = 0;
    virtual bool resourceExists(const std::string& domain, const std::string& path,
                                bool flat) = 0;
    // Empty when another holder has the lock.
    virtual std::shared_ptr<cResourceLock> lockResource(const std::string& domain,
                                                        const std::string& path, bool flat) = 0;
    virtual bool isResourceLocked(const std::string& domain, const std::string& path,
                                  bool flat) = 0;
    virtual void saveTextResource(const std::string& domain, const std::string& path, bool flat,
                                  const std::string& text, bool append) = 0;
    virtual void saveRawResource(const std::string& domain, const std::string& path, bool flat,
                                 const void* bytes, int32_t size) = 0;
    virtual std::string getFullPath(const std::string& domain, const std::string& path,
                                    bool flat) = 0;
    virtual void removeResource(const std::string& domain, const std::string& path,
                                bool flat) = 0;
    virtual void setPermissionsRecursive(const std::string& domain, const std::string& path,
                                         bool flat) = 0;
    virtual int64_t getResourceSize(const std::string& domain, const std::string& path,
                                    bool flat) = 0;
    // "%Y-%m-%d - %H-%M-%S".
    virtual std::string getResourceModifiedTime(const std::string& domain,
                                                const std::string& path, bool flat) = 0;
    // MD5 of the whole content as 32 lower-case hexadecimal digits; missing: as
    // getRawResource.
    virtual std::string getResourceHash(const std::string& domain, const std::string& path,
                                        bool flat) = 0;
    virtual bool execute(const std::string& kind, const std::string& domain,
                         const std::string& path, bool flat, const std::string& arguments,
                         bool elevate) = 0;
    // Empty when missing.
    virtual std::shared_ptr<iVqResourceInputStream> openResource(const std::string& domain,
                                                                 const std::string& path,
                                                                 bool flat) = 0;
    // Scans a domain into the resource index and the flat file list.
    virtual void scanDomain(const std::string& domain, bool forceRescan, bool doNotCache) = 0;
    // Appends the domain's resources with that extension: bare names when flat, else the
    // folder and the name.
    virtual std::vector<std::string>& getFlatFileList(const std::string& domain,
                                                      const std::string& extension, bool flat,
                                                      bool forceRescan, bool doNotCache,
                                                      std::vector<std::string>& out) = 0;

    // -- Diagnostics --
    // Writes the user file "Settings/model_debug.txt" (one "name,value" line per row); rows
    // receives the dumped row numbers when given. Never throws.
    virtual void modelDebug(Model::iStore& store, bool always, std::vector<int32_t>* rows) = 0;

    // -- Sample stacks --
    // Creates the sample manager, registers the sample files of the given domains with it,
    // reads the installed kit pieces' stack files and starts the manager. Only the first call
    // does anything. A file that cannot be used is skipped with a trace naming it.
    virtual void loadStacks(const std::vector<std::string>& domains) = 0;
    // The process's sample manager; empty before loadStacks.
    virtual std::shared_ptr<iAESampleManager> getSampleManager() = 0;
    // The stack of a kit piece for a stroke-type id; empty when either id is unknown.
    virtual std::shared_ptr<iMultiSample> getMultiSample(int32_t kitPieceId,
                                                         int32_t strokeTypeId) = 0;
    // "000".."126" are 0..126 once stacks are loaded; other names get ids from 127 on; -1 for
    // an unknown name.
    virtual int32_t strokeTypeNameToId(const std::string& name) = 0;
    // For a sampler's idle tick (never the audio thread). Stack files that a load gave up at the
    // stall limit are read again, off this thread, once their files answer; what came in is
    // added to the stacks here. Returns the stacks' generation, which grows whenever stacks were
    // added: a slot then takes the stacks of its kit pieces that it has no users on yet.
    virtual uint64_t takeStacksReadAgain() { return 0; }
    // The kit pieces whose stack files were given up and have not come in yet, and why (the
    // first reason); false when the kit is whole.
    virtual bool getKitGivenUp(std::set<int32_t>& pieces, std::string& reason) {
        (void)pieces;
        (void)reason;
        return false;
    }

    // -- The process --
    // Bare names of the app domain's files with the extension "luaInit".
    virtual const std::vector<std::string>& getLuaInitFiles() = 0;
    // Valid while the globals live.
    virtual iIOResourceInstance* getIOResourceInstance() = 0;
    virtual const std::string& getStartDate() = 0;
    // The in-process re-entrant mutex of that name, locked until the holder is released.
    virtual std::shared_ptr<BryThreads::MutexLock> lockMutex(const std::string& name) = 0;

    virtual ~iPelmorGlobals() = default;
};

// The globals of the process, built by the first caller; later callers get the same object as
// long as any holder keeps it (a caller that comes during the build waits for it). The build
// holds no lock that another thread's call waits for.
std::shared_ptr<iPelmorGlobals> getPelmorGlobals();
// The next getPelmorGlobals builds new globals while the old ones live on with their holders.
void releasePelmorGlobalsReference();
// Frees what the process keeps for getPelmorGlobals (the weak reference, the domain overrides,
// the launcher) for a plug-in library that is being unloaded. Does nothing (false) while any
// holder keeps the globals.
bool releasePelmorGlobalsState();

// Domain folders that every globals object built from now on starts with, before its scans
// (domain key, UTF-8 folder or pack file). For tools and tests that point the product's
// domains somewhere else; an empty list removes them.
void setPelmorDomainOverrides(const std::vector<std::pair<std::string, std::string>>& domains);

// The program launcher of every globals object built from now on (tests: nothing real is
// started); empty restores the system's.
void setPelmorProgramLauncherOverride(std::shared_ptr<iProgramLauncher> launcher);

// "F" (flat) or "_", the domain, ":" and the path.
std::string makeResourceKey(const std::string& domain, const std::string& path, bool flat);

// The row named <row's name>.<key>: -1 when missing and create is false; with create it is
// made with the given kind.
int32_t findMetaParam(Model::iStore& store, int32_t row, const std::string& key, bool create,
                      int32_t kind);
