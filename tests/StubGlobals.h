/*
 * Implements the iPelmorGlobals interface on a few in-memory maps. A test first fills them through
 * addMultiSample, addStrokeType and setSampleManager, which are not part of the interface; code
 * under test then reads them back through getMultiSample, strokeTypeNameToId and getSampleManager.
 * The setup has to come first, because the tables are plain containers that the lookups read
 * without a lock. The remaining overrides either give a fixed or trivial answer, or end in
 * notHere, which throws.
 */
#pragma once
// Process globals for tests, fuzz targets and benchmarks that build their sample stacks in
// memory: a table of stacks by kit piece and stroke-type id, stroke types "000".."126" as 0..126
// and further names from 127 on, and a sample manager set by hand. Everything that would reach
// installed content throws std::logic_error("not in this test"), so a test that strays there
// fails loudly; the rest does nothing harmful.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "BryThreads.h"
#include "Model.h"
#include "PelmorGlobals.h"

class cStubPelmorGlobals : public iPelmorGlobals {
public:
    cStubPelmorGlobals() {
        // The names are zero-padded to three digits, so 7 is stored as "007" and a lookup of "7"
        // finds nothing. Three digits and the terminator fit easily in the buffer.
        for (int32_t i = 0; i < 127; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "%03d", static_cast<int>(i));
            fStrokeTypes[name] = i;
        }
    }

    // Before any block plays: puts a stack in the table (replacing one), gives a name an id.
    void addMultiSample(int32_t kitPieceId, int32_t strokeTypeId,
                        std::shared_ptr<iMultiSample> stack) {
        // A null stack stored here reads back just like a missing entry, as getMultiSample returns
        // null for both.
        fStacks[{kitPieceId, strokeTypeId}] = std::move(stack);
    }
    // Adding a name twice is harmless: "005" gives back its id 5 and the table does not grow.
    int32_t addStrokeType(const std::string& name) {
        auto it = fStrokeTypes.find(name);
        if (it != fStrokeTypes.end())
            return it->second;
        // The table's size is the next free id: the constructor leaves 127 entries with ids 0 to
        // 126, so the first new name gets 127 and the next 128. This holds only as long as entries
        // are never erased and ids never skip.
        const int32_t id = static_cast<int32_t>(fStrokeTypes.size());
        fStrokeTypes[name] = id;
        return id;
    }
    void setSampleManager(std::shared_ptr<iAESampleManager> manager) {
        fManager = std::move(manager);
    }

    // -- Sample stacks --
    void loadStacks(const std::vector<std::string>&) override {}
    // Null until setSampleManager has been called.
    std::shared_ptr<iAESampleManager> getSampleManager() override { return fManager; }
    std::shared_ptr<iMultiSample> getMultiSample(int32_t kitPieceId,
                                                 int32_t strokeTypeId) override {
        // Uses find instead of the index operator, so that a miss returns null without leaving an
        // empty entry in the table.
        auto it = fStacks.find({kitPieceId, strokeTypeId});
        return it == fStacks.end() ? nullptr : it->second;
    }
    // An unknown name gives -1 and is not registered; only addStrokeType hands out new ids.
    int32_t strokeTypeNameToId(const std::string& name) override {
        auto it = fStrokeTypes.find(name);
        return it == fStrokeTypes.end() ? -1 : it->second;
    }

    // -- Model stores and meta values: plain stores, no meta rows --
    std::shared_ptr<Model::iStore> createModel(int32_t maxObjects) override {
        return Model::createStore(maxObjects);
    }
    // Written values are dropped, so a later read still gives the caller's default: after setting
    // 0.5, getMetaFloat with a default of 1.0 returns 1.0.
    void setMetaFloat(Model::iStore&, int32_t, const std::string&, float) override {}
    void setMetaString(Model::iStore&, int32_t, const std::string&, const std::string&) override {}
    float getMetaFloat(Model::iStore&, int32_t, const std::string&, float defaultValue) override {
        return defaultValue;
    }
    std::string& getMetaString(Model::iStore&, int32_t, const std::string&, std::string& out,
                               const char* defaultText) override {
        // A std::string must not be assigned a null pointer, so a null default becomes an empty
        // text. The returned reference is the caller's own out.
        out = defaultText ? defaultText : "";
        return out;
    }

    // -- User-resource cache --
    std::shared_ptr<iSharedUserResource> getUserResource(const std::string&) override {
        return notHere<std::shared_ptr<iSharedUserResource>>();
    }
    std::string makeUserResourceSpec(int32_t, const std::string&, const std::string&, bool,
                                     const std::string&) override {
        return notHere<std::string>();
    }
    std::string makeProcessedResourceSpec(int32_t, const std::string&,
                                          const std::string&) override {
        return notHere<std::string>();
    }
    // Echoes the requested limit without storing it; as nothing is cached, the usage below stays
    // 0.
    int32_t setResourceCacheMaxUsage(int32_t bytes) override { return bytes; }
    void purgeResources(int32_t) override {}
    int32_t getResourceCacheUsage() override { return 0; }
    // Counts up before returning, so the first tick is 1 and each later one is larger.
    int32_t nextResourceAccessTick() override { return ++fTick; }

    // -- Resources --
    std::vector<uint8_t>& getRawResource(const std::string&, const std::string&, bool,
                                         std::vector<uint8_t>&) override {
        // The throw comes before anything is written, so the caller's buffer keeps its contents.
        return notHere<std::vector<uint8_t>&>();
    }
    std::string& getTextResource(const std::string&, const std::string&, bool,
                                 std::string&) override {
        return notHere<std::string&>();
    }
    bool resourceExists(const std::string&, const std::string&, bool) override {
        return notHere<bool>();
    }
    std::shared_ptr<cResourceLock> lockResource(const std::string&, const std::string&,
                                                bool) override {
        return notHere<std::shared_ptr<cResourceLock>>();
    }
    bool isResourceLocked(const std::string&, const std::string&, bool) override {
        return notHere<bool>();
    }
    void saveTextResource(const std::string&, const std::string&, bool, const std::string&,
                          bool) override {
        notHere<void>();
    }
    void saveRawResource(const std::string&, const std::string&, bool, const void*,
                         int32_t) override {
        notHere<void>();
    }
    std::string getFullPath(const std::string&, const std::string&, bool) override {
        return notHere<std::string>();
    }
    void removeResource(const std::string&, const std::string&, bool) override { notHere<void>(); }
    void setPermissionsRecursive(const std::string&, const std::string&, bool) override {
        notHere<void>();
    }
    int64_t getResourceSize(const std::string&, const std::string&, bool) override {
        return notHere<int64_t>();
    }
    std::string getResourceModifiedTime(const std::string&, const std::string&, bool) override {
        return notHere<std::string>();
    }
    std::string getResourceHash(const std::string&, const std::string&, bool) override {
        return notHere<std::string>();
    }
    bool execute(const std::string&, const std::string&, const std::string&, bool,
                 const std::string&, bool) override {
        return notHere<bool>();
    }
    std::shared_ptr<iVqResourceInputStream> openResource(const std::string&, const std::string&,
                                                         bool) override {
        return notHere<std::shared_ptr<iVqResourceInputStream>>();
    }
    void scanDomain(const std::string&, bool, bool) override { notHere<void>(); }
    std::vector<std::string>& getFlatFileList(const std::string&, const std::string&, bool, bool,
                                              bool, std::vector<std::string>&) override {
        return notHere<std::vector<std::string>&>();
    }

    // -- Diagnostics and the process --
    void modelDebug(Model::iStore&, bool, std::vector<int32_t>*) override {}
    // Returned by reference, so the empty list has to be a member that outlives the call.
    const std::vector<std::string>& getLuaInitFiles() override { return fNoFiles; }
    iIOResourceInstance* getIOResourceInstance() override { return nullptr; }
    const std::string& getStartDate() override { return fStartDate; }
    std::shared_ptr<BryThreads::MutexLock> lockMutex(const std::string& name) override {
        // A reference to the map's slot, so the mutex made below stays in the map and later calls
        // with the same name share it.
        std::shared_ptr<BryThreads::Mutex>& mutex = fMutexes[name];
        if (!mutex)
            mutex = std::make_shared<BryThreads::Mutex>();
        return std::make_shared<BryThreads::MutexLock>(*mutex);
    }

private:
    // T is the caller's return type, which lets overrides returning values, references or nothing
    // share one throw without making up a dummy result.
    template <typename T>
    static T notHere() {
        throw std::logic_error("not in this test");
    }

    // Keyed by kit piece first, then stroke type; swapping the two finds a different entry or
    // none.
    std::map<std::pair<int32_t, int32_t>, std::shared_ptr<iMultiSample>> fStacks;
    std::map<std::string, int32_t> fStrokeTypes;
    std::shared_ptr<iAESampleManager> fManager;
    std::map<std::string, std::shared_ptr<BryThreads::Mutex>> fMutexes;
    std::vector<std::string> fNoFiles;
    std::string fStartDate;
    int32_t fTick = 0;
};
