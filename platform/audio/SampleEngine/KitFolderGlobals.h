#pragma once
// Process globals over kit folders on disk: every folder is one domain whose tree is scanned
// for kit pieces ("kpinfo" files), sample files (registered with the sample manager) and stack
// files ("stackv3", "stackdata"), named by kit-piece id and stroke type. Sampled stroke types
// are spread to their neighbours as transposed copies, and "<kit piece>_mods.txt" files (found
// by name anywhere in the domains) tune stacks by cents.
//
// Loading goes on past a bad file: a sample file or stack text that cannot be read, or a file
// name without a valid kit-piece id, is recorded in the load errors by name (and traced), and
// the rest of the kit still plays.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PelmorGlobals.h"
#include "VqResources.h"

class scAESampleManager;

class cKitFolderGlobals : public iPelmorGlobals {
public:
    // Stroke types "000".."126" get the ids 0..126.
    static constexpr int32_t kNumberedStrokeTypes = 127;
    // Transposed copies reach from this id ...
    static constexpr int32_t kFirstGeneratedStrokeId = 12;
    // ... up to this one (and at most 45 above the last sampled id).
    static constexpr int32_t kLastGeneratedStrokeId = 120;
    static constexpr int32_t kGeneratedAboveLast = 46;
    static constexpr float kMaximumPitch = 16.0f;

    // domains: (domain name, UTF-8 folder path) pairs.
    explicit cKitFolderGlobals(std::vector<std::pair<std::string, std::string>> domains);
    // One kit folder as the domain "kit".
    explicit cKitFolderGlobals(const std::string& kitFolder);
    ~cKitFolderGlobals() override;

    std::shared_ptr<iMultiSample> getMultiSample(int32_t kitPieceId,
                                                 int32_t strokeTypeId) override;
    int32_t strokeTypeNameToId(const std::string& name) override;
    // Unknown domain names are recorded as load errors and skipped.
    void loadStacks(const std::vector<std::string>& domains) override;
    std::shared_ptr<iAESampleManager> getSampleManager() override;

    // loadStacks over every domain given at construction.
    void loadAll();

    // "file name: message" per problem met while loading, in the order met.
    std::vector<std::string> getLoadErrors() const;
    const std::set<int32_t>& getKitPieceIds() const { return fKitPieceIds; }
    const std::map<std::string, int32_t>& getStrokeTypes() const { return fStrokeTypes; }
    // Stroke-type ids that have a stack for the kit piece, ascending.
    std::vector<int32_t> getStrokeIds(int32_t kitPieceId) const;
    // The folder of a domain; empty when unknown.
    std::string getDomainFolder(const std::string& domain) const;

    // Before any instance plays: puts a stack in the table (replacing one) and gives a name a
    // stroke-type id when it has none. For tools and tests that build stacks themselves.
    void addMultiSample(int32_t kitPieceId, int32_t strokeTypeId,
                        std::shared_ptr<iMultiSample> stack);
    int32_t addStrokeType(const std::string& name);

    // Kit-piece id and stroke-type text of a kit-piece or stack file name. The id is the 6
    // characters from position 12 when characters 2 and 3 are both "-", else from 0; the
    // stroke text the 3 characters 7 further on. False when the id is not a whole number.
    static bool parseStackFileName(const std::string& name, int32_t& kitPieceId,
                                   std::string& strokeText);

private:
    struct sStackRecord {
        std::string name;
        std::string strokeText;
        std::string text;
    };
    using tRecords = std::map<int32_t, std::map<int32_t, sStackRecord>>;

    void loadDomain(const std::string& domain, const std::string& folder);
    void generateStacks(tRecords& records);
    void copyStack(int32_t kitPieceId, const std::map<int32_t, sStackRecord>& sampled,
                   int32_t from, int32_t to);
    void createStack(int32_t kitPieceId, const sStackRecord& record, int32_t transpose);
    void applyMods();
    void addError(const std::string& file, const std::string& message);
    void fillNumberedStrokeTypes();

    std::vector<std::pair<std::string, std::string>> fDomains;
    std::shared_ptr<scAESampleManager> fManager;
    std::set<int32_t> fKitPieceIds;
    std::map<std::string, int32_t> fStrokeTypes;
    std::map<int32_t, std::map<int32_t, std::shared_ptr<iMultiSample>>> fStacks;
    // "<id>_mods.txt" files met in the scans (the first of a name), by lower-case file name.
    std::map<std::string, sResourceEntryRef> fModsFiles;
    std::vector<std::string> fErrors;
    mutable std::recursive_mutex fMutex;
};
