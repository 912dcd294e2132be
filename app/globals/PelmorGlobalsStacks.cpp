// Sample-stack loading: the installed kit pieces ("kpinfo" files), the sample files of the
// domains, the stack files of every installed kit piece, the transposed copies that fill the
// gaps between sampled stroke types, and the per-stack tuning of "<kit piece>_mods.txt".
//
// A file that cannot be used (a name without a kit-piece id, a stack text that does not parse,
// a pack that cannot be read) is skipped with a trace naming it; the rest of the kit loads.
#include "PelmorGlobalsImpl.h"

#include <locale.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <thread>

#include "AEKeepLoaded.h"
#include "AESampleManager.h"
#include "AEWavSample.h"
#include "AEStack.h"
#include "Alert.h"
#include "CSVTable.h"
#include "FileWaits.h"
#include "GuardedReads.h"
#include "LogUtils.h"
#include "ScanForResources.h"
#include "StringUtils.h"
#include "VqException.h"

namespace {

constexpr int32_t kNumberedStrokeTypes = 127;
constexpr int32_t kFirstGeneratedStrokeId = 12;
constexpr int32_t kLastGeneratedStrokeId = 120;
constexpr int32_t kGeneratedAboveLast = 46;
constexpr float kMaximumPitchRatio = 16.0f;
// How often the sampler's tick looks whether stack files given up answer again.
constexpr std::chrono::seconds kReadAgainEvery{1};

bool isWholeNumber(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

locale_t cLocale() {
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Passes a scan's files on and records what the target refuses, so that one bad file does not
// end the scan.
class cGuardedAction : public iScanForResourcesAction {
public:
    cGuardedAction(iScanForResourcesAction* target, cPelmorGlobals& globals,
                   std::vector<std::string>& errors)
        : fTarget(target), fErrors(errors) {}
    void onResourceFound(const std::string& folder, const std::string& name,
                         const sResourceEntryRef& entry) override {
        try {
            fTarget->onResourceFound(folder, name, entry);
        } catch (const std::exception& e) {
            tracePrintf("Kit loading: %s%s: %s", folder.c_str(), name.c_str(), e.what());
            fErrors.push_back(folder + name + ": " + e.what());
        }
    }

private:
    iScanForResourcesAction* fTarget;
    std::vector<std::string>& fErrors;
};

// "a", "a and b", "a, b and c".
std::string joinWithAnd(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

// The microphone of a part as its files name it.
std::string microphoneOf(int part) {
    static const char* const kNames[3] = {" (close)", " (overheads)", " (room)"};
    return scAEStack::partCode(part) + (part < 3 ? kNames[part] : "");
}

// The files a stack looked for: each slot's name with the code of each of the parts, slot by
// slot, the first few of them.
std::string lookedFor(const std::vector<scAEStack::sSlotParts>& slots, uint32_t parts) {
    constexpr size_t kListed = 12;
    std::vector<std::string> names;
    for (const scAEStack::sSlotParts& slot : slots)
        for (int k = 0; k < kAEStackPartCount; ++k)
            if (parts >> k & 1u)
                names.push_back(scAEStack::partSampleName(slot.name, k) + ".wav");
    if (names.size() > kListed) {
        const size_t more = names.size() - kListed;
        names.resize(kListed);
        names.push_back(std::to_string(more) + " more");
    }
    return "looked for " + joinWithAnd(names) + " (or .qesp)";
}

void requireKitPieceId(const std::string& name, int32_t& kitPieceId, std::string& strokeText) {
    if (!parseStackFileName(name, kitPieceId, strokeText))
        VEMORA_THROW(xVqException(("Invalid id in stack file name: " + name).c_str()));
}

}  // namespace

bool parseStackFileName(const std::string& name, int32_t& kitPieceId, std::string& strokeText) {
    const size_t base = name.size() > 3 && name[2] == '-' && name[3] == '-' ? 12 : 0;
    const std::string idText = base < name.size() ? name.substr(base, 6) : std::string();
    strokeText = base + 7 < name.size() ? name.substr(base + 7, 3) : std::string();
    int id = 0;
    if (!stringToInt(idText, id))
        return false;
    kitPieceId = id;
    return true;
}

// Collects the kit pieces.
class cKPInfoScanner : public iScanForResourcesAction {
public:
    explicit cKPInfoScanner(std::set<int32_t>& kitPieceIds) : fKitPieceIds(kitPieceIds) {}
    void onResourceFound(const std::string&, const std::string& name,
                         const sResourceEntryRef&) override {
        if (name.empty())
            return;
        int32_t id = 0;
        std::string stroke;
        requireKitPieceId(name, id, stroke);
        fKitPieceIds.insert(id);
    }

private:
    std::set<int32_t>& fKitPieceIds;
};

// Reads the stack files of the installed kit pieces of one domain; generate() then makes the
// stacks, once every sample of the domain is registered. The files given up at the stall limit
// are kept with the records read, for readGivenUpAgain.
class cAEStackScanner : public iScanForResourcesAction {
public:
    using sStackTable = cPelmorGlobals::sStackTable;
    struct sFound {
        std::string folder;
        std::string name;
        sResourceEntryRef entry;
        int32_t kitPiece = 0;
        std::string stroke;
        std::string error;  // why it cannot be used, when it cannot
    };

    explicit cAEStackScanner(cPelmorGlobals& globals) : fGlobals(globals), fTable(&globals.fBuilding) {}

    // Notes the stack files of the installed pieces; readFound reads them.
    void onResourceFound(const std::string& folder, const std::string& name,
                         const sResourceEntryRef& entry) override {
        if (name.empty())
            return;
        sFound found{folder, name, entry};
        try {
            requireKitPieceId(name, found.kitPiece, found.stroke);
        } catch (const std::exception& e) {
            found.error = e.what();
            fFound.push_back(std::move(found));
            return;
        }
        if (fGlobals.fKitPieceIds.count(found.kitPiece))
            fFound.push_back(std::move(found));
    }

    // Reads the stack files found (side by side on a slow share) and takes them, and what did not
    // read, in the order found: the kit and its errors are those of reading them one by one.
    void readFound(std::vector<std::string>& errors) {
        std::vector<sGuardedRead> reads;
        std::vector<std::shared_ptr<std::vector<uint8_t>>> texts(fFound.size());
        for (size_t i = 0; i < fFound.size(); ++i) {
            if (!fFound[i].error.empty())
                continue;
            VEMORA_TRACE("Loading stack: %s", fFound[i].name.c_str());
            // The reader fills a buffer of its own: this one may be gone when a stuck read returns.
            auto bytes = std::make_shared<std::vector<uint8_t>>();
            texts[i] = bytes;
            const sResourceEntryRef entry = fFound[i].entry;
            reads.push_back({guardedReadFileKey(entry), fFound[i].name, [entry, bytes] {
                                 readWholeResource(*entry.openStream(), *bytes);
                             }});
        }
        const std::vector<std::exception_ptr> readErrors = runGuardedReadsSideBySide(std::move(reads));
        size_t read = 0;
        for (size_t i = 0; i < fFound.size(); ++i) {
            sFound& found = fFound[i];
            if (texts[i]) {
                try {
                    if (const std::exception_ptr& error = readErrors[read++])
                        std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    found.error = e.what();
                }
            }
            if (!found.error.empty()) {
                tracePrintf("Kit loading: %s%s: %s", found.folder.c_str(), found.name.c_str(), found.error.c_str());
                errors.push_back(found.folder + found.name + ": " + found.error);
                if (isGuardedReadStallText(found.error))
                    fGivenUp.push_back(std::move(found));
                continue;
            }
            fReadPieces.insert(found.kitPiece);
            sRecord record{found.name, found.stroke, std::string(texts[i]->begin(), texts[i]->end())};
            if (isWholeNumber(found.stroke))
                fSampled[found.kitPiece][std::atoi(found.stroke.c_str())] = std::move(record);
            else
                fUnnumbered.emplace_back(found.kitPiece, std::move(record));
        }
        fFound.clear();
    }

    // Into the table, the stacks of the pieces given (all when null) that it lacks.
    void generate(sStackTable& table, const std::set<int32_t>* only) {
        fTable = &table;
        for (const auto& entry : fUnnumbered)
            if (!only || only->count(entry.first))
                create(entry.first, entry.second, 0);
        for (const auto& piece : fSampled) {
            const int32_t kitPiece = piece.first;
            if (only && !only->count(kitPiece))
                continue;
            const std::map<int32_t, sRecord>& sampled = piece.second;
            if (sampled.empty())
                continue;
            const int32_t first = sampled.begin()->first;
            const int32_t last = sampled.rbegin()->first;
            for (int32_t i = kFirstGeneratedStrokeId; i < first; ++i)
                copy(kitPiece, sampled, first, i);
            for (auto it = sampled.begin(); std::next(it) != sampled.end(); ++it) {
                const int32_t p = it->first;
                const int32_t a = std::next(it)->first;
                const float step = 1.0f / static_cast<float>(a - p);
                for (int32_t j = p; j < a; ++j) {
                    const float x = static_cast<float>(j - p) * step;
                    copy(kitPiece, sampled, x < 0.34f ? p : a, j);
                }
            }
            // The last sampled stack is made under its own id even above the generated range.
            copy(kitPiece, sampled, last, last);
            for (int32_t j = last + 1; j < last + kGeneratedAboveLast && j <= kLastGeneratedStrokeId;
                 ++j)
                copy(kitPiece, sampled, last, j);
        }
    }

    // Tells what files the domain's stack files found none of, once per stack file (not for its
    // transposed copies), by the names looked for: the microphones of the kit (those any of its
    // stacks has a file of) that a stack has in no layer, and the hits without any file.
    // Returns the messages, "file: message" each.
    std::vector<std::string> reportMissingFiles() {
        uint32_t kitParts = 0;
        for (const sMade& made : fMade)
            for (const scAEStack::sSlotParts& slot : made.stack->getSlotParts())
                kitParts |= slot.found;
        // A kit without any file: at least its close microphone is looked for.
        if (kitParts == 0)
            kitParts = 1;
        std::vector<std::string> told;
        auto tell = [&](const sMade& made, const std::string& message) {
            const std::string text = "kit piece " + std::to_string(made.kitPiece) + ", stroke " + made.stroke +
                                     ": " + message;
            fGlobals.addLoadError(made.file, text);
            told.push_back(made.file + ": " + text);
        };
        for (const sMade& made : fMade) {
            const std::vector<scAEStack::sSlotParts>& slots = made.stack->getSlotParts();
            if (slots.empty())
                continue;
            uint32_t found = 0;
            std::vector<scAEStack::sSlotParts> empty;
            for (const scAEStack::sSlotParts& slot : slots) {
                found |= slot.found;
                if (slot.found == 0)
                    empty.push_back(slot);
            }
            if (found == 0) {
                tell(made, "no sample file in any layer, it stays silent; " + lookedFor(slots, kitParts));
                continue;
            }
            const uint32_t lacking = kitParts & ~found;
            if (lacking != 0) {
                std::vector<std::string> microphones;
                for (int k = 0; k < kAEStackPartCount; ++k)
                    if (lacking >> k & 1u)
                        microphones.push_back(microphoneOf(k));
                tell(made, std::string("no file of microphone") + (microphones.size() > 1 ? "s " : " ") +
                               joinWithAnd(microphones) + " in any layer, " +
                               (microphones.size() > 1 ? "they stay" : "it stays") + " silent; " +
                               lookedFor(slots, lacking));
            }
            if (!empty.empty())
                tell(made, "no sample file for " + std::to_string(empty.size()) + " of its " +
                               std::to_string(slots.size()) + " hits; " + lookedFor(empty, kitParts));
        }
        return told;
    }
    // The stacks made are held only until they were told of: a kept scanner must not hold them
    // past the sample manager's stop.
    void dropMade() { fMade.clear(); }

    // The files given up at the stall limit and not read since.
    const std::vector<sFound>& givenUp() const { return fGivenUp; }
    // Reads the files given up again (off the sampler's thread: touches no globals): those that
    // answer join the records, those given up again stay. The pieces that gained records go to
    // takeReadPieces.
    void readGivenUpAgain() {
        fFound = std::move(fGivenUp);
        fGivenUp.clear();
        for (sFound& found : fFound)
            found.error.clear();
        std::vector<std::string> errors;
        readFound(errors);
    }
    std::set<int32_t> takeReadPieces() { return std::move(fReadPieces); }

private:
    struct sRecord {
        std::string name;
        std::string strokeText;
        std::string text;
    };

    void copy(int32_t kitPiece, const std::map<int32_t, sRecord>& sampled, int32_t from,
              int32_t to) {
        auto found = sampled.find(from);
        sRecord record = found != sampled.end() ? found->second : sRecord();
        if (to != from) {
            char stroke[16];
            std::snprintf(stroke, sizeof stroke, "%03d", static_cast<int>(to));
            record.strokeText = stroke;
            record.name += " Ranged generated";
        }
        create(kitPiece, record, to - from);
    }

    void create(int32_t kitPiece, const sRecord& record, int32_t transpose) {
        const int32_t strokeId = cPelmorGlobals::addStrokeType(*fTable, record.strokeText);
        auto& stacks = fTable->stacks[kitPiece];
        if (stacks.count(strokeId)) {
            VEMORA_TRACE("Skipping already inserted multisample %d", static_cast<int>(kitPiece));
            return;
        }
        try {
            std::shared_ptr<iMultiSample> stack =
                createAEStack(record.name, record.text, 1, kMaximumPitchRatio, transpose,
                              fGlobals.fSampleManager);
            // A transposed copy lacks what its stack file lacks: that is told once.
            if (auto real = std::dynamic_pointer_cast<scAEStack>(stack); real && transpose == 0)
                fMade.push_back(sMade{kitPiece, record.name, record.strokeText, std::move(real)});
            stacks[strokeId] = std::move(stack);
        } catch (const std::exception& e) {
            fGlobals.addLoadError(record.name, e.what());
        }
    }


    // A stack made from its own file.
    struct sMade {
        int32_t kitPiece = 0;
        std::string file;
        std::string stroke;
        std::shared_ptr<scAEStack> stack;
    };

    cPelmorGlobals& fGlobals;
    sStackTable* fTable;
    std::vector<sFound> fFound;
    std::vector<sMade> fMade;
    std::vector<sFound> fGivenUp;
    std::set<int32_t> fReadPieces;  // pieces with records read since takeReadPieces
    std::map<int32_t, std::map<int32_t, sRecord>> fSampled;
    std::vector<std::pair<int32_t, sRecord>> fUnnumbered;
};

void cPelmorGlobals::addLoadError(const std::string& file, const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(fResourceMutex);
    tracePrintf("Kit loading: %s: %s", file.c_str(), message.c_str());
    fLoadErrors.push_back(file + ": " + message);
}

int32_t cPelmorGlobals::addStrokeType(const std::string& name) { return addStrokeType(fBuilding, name); }

int32_t cPelmorGlobals::addStrokeType(sStackTable& table, const std::string& name) {
    std::map<std::string, int32_t>& strokeTypes = table.strokeTypes;
    auto found = strokeTypes.find(name);
    if (found != strokeTypes.end())
        return found->second;
    const int32_t id = static_cast<int32_t>(strokeTypes.size());
    strokeTypes[name] = id;
    return id;
}

std::shared_ptr<iMultiSample> cPelmorGlobals::findStack(const sStackTable& table,
                                                        int32_t kitPieceId, int32_t strokeTypeId) {
    auto piece = table.stacks.find(kitPieceId);
    if (piece == table.stacks.end())
        return nullptr;
    auto stack = piece->second.find(strokeTypeId);
    return stack == piece->second.end() ? nullptr : stack->second;
}

void cPelmorGlobals::publishStacks() {
    if (fPublished.load())
        return;
    try {
        fPublishedOwner.reset(new sStackTable(std::move(fBuilding)));
    } catch (const std::exception& e) {
        tracePrintf("Kit loading: the stacks cannot be published: %s", e.what());
        return;
    }
    fBuilding = sStackTable();
    fPublished.store(fPublishedOwner.get(), std::memory_order_release);
}

void cPelmorGlobals::applySampleCacheSetting(scAESampleManager& manager) {
    cAEWavCache* cache = manager.getWavCache();
    static const char* const kSettingPath = "Settings/sample_cache_mb.txt";
    std::string text;
    try {
        if (!cache || !resourceExists("user", kSettingPath, false))
            return;
        getTextResource("user", kSettingPath, false, text);
    } catch (const std::exception& e) {
        tracePrintf("Warning! %s cannot be read (%s); the sample cache keeps its default ceiling.", kSettingPath, e.what());
        return;
    }
    // Megabytes; anything else keeps the default.
    char* end = nullptr;
    const double megabytes = strtod_l(text.c_str(), &end, cLocale());
    while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n'))
        ++end;
    if (end == text.c_str() || (end && *end) || !std::isfinite(megabytes) || megabytes < 0.0 || megabytes > 1e9) {
        tracePrintf("Warning! %s does not hold a number of megabytes; the sample cache keeps its default ceiling.", kSettingPath);
        return;
    }
    cache->setCeiling(std::max<int64_t>(static_cast<int64_t>(megabytes * 1048576.0), 1));
}

void cPelmorGlobals::loadStacks(const std::vector<std::string>& domains) {
    std::vector<std::string> missingFiles;
    loadStacksInto(domains, missingFiles);
    tellMissingFiles(missingFiles);
}

void cPelmorGlobals::tellMissingFiles(const std::vector<std::string>& messages) {
    // Told once the kit plays what it has and nothing waits on the kit's lock.
    if (messages.empty() || !isAEStackNoSampleAlertEnabled())
        return;
    constexpr size_t kShown = 8;
    std::string text = "Some sample files of the kit were not found, so it plays without them:\r\n";
    for (size_t i = 0; i < std::min(messages.size(), kShown); ++i)
        text += "\r\n- " + messages[i];
    if (messages.size() > kShown)
        text += "\r\n- and " + std::to_string(messages.size() - kShown) + " more (the log lists them all)";
    setAEStackNoSampleAlertEnabled(alert(text));
}

void cPelmorGlobals::loadStacksInto(const std::vector<std::string>& domains,
                                    std::vector<std::string>& missingFiles) {
    // The kit's lock, not the resource lock: other threads find resources while this load
    // waits on its files.
    std::lock_guard<std::recursive_mutex> lock(fKitMutex);
    if (std::atomic_load(&fSampleManager))
        return;
    std::shared_ptr<scAESampleManager> manager = createSampleManager();
    applySampleCacheSetting(*manager);
    std::atomic_store(&fSampleManager, std::shared_ptr<iAESampleManager>(manager));
    // The sampler reads the stacks without a lock, also on the audio thread: it sees them only
    // once this load has ended, tuned and complete, however it ends.
    struct sPublishOnExit {
        cPelmorGlobals& globals;
        ~sPublishOnExit() { globals.publishStacks(); }
    } publishOnExit{*this};
    // A stack file that did not answer leaves these globals without its stacks for good: the
    // next instance builds globals of its own, which read the kit again.
    struct sStartOverAfterStall {
        uint64_t stallsBefore = guardedReadStallCount();
        ~sStartOverAfterStall() {
            if (guardedReadStallCount() == stallsBefore)
                return;
            tracePrintf("Kit loading: a file did not answer; the next instance loads the kit anew.");
            releasePelmorGlobalsReference();
        }
    } startOverAfterStall;

    for (const std::string& domain : domains) {
        const uint64_t stallsBeforeDomain = guardedReadStallCount();
        std::vector<std::string> errors;
        try {
            warmScanGuarded(fIO, domain);
            cResourceIndexer index(*this, domain);
            cKPInfoScanner kpinfo(fKitPieceIds);
            cGuardedAction guardedKPInfo(&kpinfo, *this, errors);
            std::shared_ptr<cScanForResources> scanner = createScanForResources();
            scanner->addAction(&index, nullptr);
            scanner->addAction(&guardedKPInfo, "kpinfo");
            scanner->scan(*fIO, domain, false, false, false);
        } catch (const std::exception& e) {
            addLoadError(domain, e.what());
            continue;
        }
        if (fKitPieceIds.empty())
            continue;

        if (!fBuilding.strokeTypes.count("000"))
            for (int32_t i = 0; i < kNumberedStrokeTypes; ++i) {
                char name[8];
                std::snprintf(name, sizeof name, "%03d", static_cast<int>(i));
                fBuilding.strokeTypes[name] = i;
            }
        const auto stacks = std::make_shared<cAEStackScanner>(*this);
        try {
            cGuardedAction guardedSamples(manager->asScanForResourcesAction(), *this, errors);
            std::shared_ptr<cScanForResources> scanner = createScanForResources();
            scanner->addAction(&guardedSamples, nullptr);
            scanner->addAction(stacks.get(), "stackv3;stackdata");
            scanner->scan(*fIO, domain, false, false, false);
        } catch (const std::exception& e) {
            addLoadError(domain, e.what());
        }
        stacks->readFound(errors);
        // Every sample file of the domain is registered before any stack looks for its samples
        // (their headers were read side by side; the files found bad are dropped here).
        for (std::string& error : manager->finishRegistration())
            errors.push_back(std::move(error));
        stacks->generate(fBuilding, nullptr);
        (void)stacks->takeReadPieces();
        // Files that did not answer are not missing: the log names the pieces they left out.
        if (guardedReadStallCount() == stallsBeforeDomain)
            for (std::string& message : stacks->reportMissingFiles())
                missingFiles.push_back(std::move(message));
        stacks->dropMade();
        keepGivenUp(stacks);
        {
            std::lock_guard<std::recursive_mutex> errorsLock(fResourceMutex);
            fLoadErrors.insert(fLoadErrors.end(), errors.begin(), errors.end());
        }
    }
    if (fKitPieceIds.empty())
        return;
    traceLeftOutPieces(startOverAfterStall.stallsBefore);
    readMods();
    applyMods(fBuilding, nullptr);
    manager->start();
}

void cPelmorGlobals::traceLeftOutPieces(uint64_t stallsBefore) {
    if (guardedReadStallCount() == stallsBefore)
        return;
    // Where the kit plays with pieces missing, the log says which and why, once.
    std::string whole;
    std::string partly;
    std::vector<std::string> errors;
    {
        std::lock_guard<std::recursive_mutex> lock(fResourceMutex);
        errors = fLoadErrors;
    }
    for (int32_t piece : fKitPieceIds) {
        const std::string id = std::to_string(piece);
        if (!fBuilding.stacks.count(piece)) {
            whole += (whole.empty() ? "" : ", ") + id;
            continue;
        }
        // A stack file of the piece that did not answer: its name starts with the piece's id.
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%06d", static_cast<int>(piece));
        for (const std::string& error : errors)
            if (isGuardedReadStallText(error) && error.find(prefix) != std::string::npos) {
                partly += (partly.empty() ? "" : ", ") + id;
                break;
            }
    }
    tracePrintf("Warning! Kit loading: files of the kit did not answer; kit pieces left out: %s; kit pieces missing "
                "strokes: %s. They are read again once their files answer; the next instance loads the kit anew.",
                whole.empty() ? "none" : whole.c_str(), partly.empty() ? "none" : partly.c_str());
}

void cPelmorGlobals::readMods() {
    for (int32_t kitPiece : fKitPieceIds) {
        char fileName[32];
        std::snprintf(fileName, sizeof fileName, "%d_mods.txt", static_cast<int>(kitPiece));
        std::string text;
        try {
            if (!resourceExists("app", fileName, true))
                continue;
            getTextResource("app", fileName, true, text);
        } catch (const std::exception& e) {
            addLoadError(fileName, e.what());
            continue;
        }
        fModsTexts[kitPiece] = std::move(text);
    }
}

// A re-read of the stack files given up, on a thread of its own: it holds the scanners (never
// the globals) and says when it is done.
struct cPelmorGlobals::sReadAgain {
    std::vector<std::shared_ptr<cAEStackScanner>> scanners;
    std::atomic<bool> done{false};
};

void cPelmorGlobals::keepGivenUp(const std::shared_ptr<cAEStackScanner>& scanner) {
    if (scanner->givenUp().empty())
        return;
    std::lock_guard<std::mutex> lock(fGivenUpMutex);
    fGivenUp.push_back(scanner);
    for (const auto& found : scanner->givenUp()) {
        fPiecesGivenUp.insert(found.kitPiece);
        if (fGivenUpReason.empty())
            fGivenUpReason = found.folder + found.name + ": " + found.error;
    }
    fKitGivenUp.store(true, std::memory_order_release);
}

bool cPelmorGlobals::getKitGivenUp(std::set<int32_t>& pieces, std::string& reason) {
    if (!fKitGivenUp.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> lock(fGivenUpMutex);
    pieces = fPiecesGivenUp;
    reason = fGivenUpReason;
    return !pieces.empty();
}

uint64_t cPelmorGlobals::takeStacksReadAgain() {
    if (fKitGivenUp.load(std::memory_order_acquire)) {
        // Another sampler's tick is at it: this one takes the stacks at its next tick.
        std::unique_lock<std::mutex> lock(fGivenUpMutex, std::try_to_lock);
        const auto now = std::chrono::steady_clock::now();
        if (!lock) {
        } else if (fReadingAgain) {
            // A kit load holds the kit's lock over its files: the stacks go in at a later tick.
            std::unique_lock<std::recursive_mutex> kit(fKitMutex, std::try_to_lock);
            if (kit && fReadingAgain->done.load(std::memory_order_acquire)) {
                addStacksReadAgain();
                fReadingAgain.reset();
            }
        } else if (now - fLastReadAgain >= kReadAgainEvery) {
            fLastReadAgain = now;
            // Once a file given up answers (its stuck read returned): while it is still out, a
            // read of it would fail at once.
            bool answers = false;
            for (const auto& scanner : fGivenUp)
                for (const auto& found : scanner->givenUp())
                    answers = answers || !isGuardedReadFileStalled(guardedReadFileKey(found.entry));
            if (answers) {
                auto again = std::make_shared<sReadAgain>();
                again->scanners = fGivenUp;
                // The files were given up, so a read of ours may still come back into this code:
                // it stays loaded, and so does the thread's.
                keepOwnLibraryLoaded();
                try {
                    std::thread([again]() mutable {
                        pthread_setname_np(pthread_self(), "pelmor-kitagain");
                        // Counted for exit, which leaves the statics it reaches while it works.
                        const filewaits::cOwnWork work;
                        if (!work) {
                            keepUntilTheProcessEnds(std::move(again));
                            return;
                        }
                        try {
                            for (const auto& scanner : again->scanners)
                                scanner->readGivenUpAgain();
                        } catch (const std::exception& e) {
                            tracePrintf("Kit loading: reading the stack files again stopped: %s", e.what());
                        }
                        again->done.store(true, std::memory_order_release);
                        again.reset();
                    }).detach();
                    fReadingAgain = std::move(again);
                    tracePrintf("Kit loading: files of the kit that were given up answer again; their stack files are "
                                "read again.");
                } catch (const std::system_error& e) {
                    tracePrintf("Warning! Kit loading: no thread to read the stack files again (%s).", e.what());
                }
            }
        }
    }
    return fStacksGeneration.load(std::memory_order_acquire);
}

void cPelmorGlobals::addStacksReadAgain() {
    std::set<int32_t> read;
    for (const auto& scanner : fReadingAgain->scanners) {
        const std::set<int32_t> pieces = scanner->takeReadPieces();
        read.insert(pieces.begin(), pieces.end());
    }
    const sStackTable* current = fPublished.load(std::memory_order_acquire);
    std::set<std::pair<int32_t, int32_t>> added;
    if (current && !read.empty()) {
        // A copy with the stacks added: the stacks in use stay the same objects.
        auto next = std::make_unique<sStackTable>(*current);
        for (const auto& scanner : fReadingAgain->scanners) {
            scanner->generate(*next, &read);
            scanner->dropMade();
        }
        for (int32_t piece : read) {
            auto strokes = next->stacks.find(piece);
            if (strokes != next->stacks.end())
                for (const auto& entry : strokes->second)
                    if (!findStack(*current, piece, entry.first))
                        added.insert({piece, entry.first});
        }
        if (!added.empty()) {
            applyMods(*next, &added);
            fRetiredTables.push_back(std::move(fPublishedOwner));
            fPublishedOwner = std::move(next);
            fPublished.store(fPublishedOwner.get(), std::memory_order_release);
            fStacksGeneration.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    std::vector<std::shared_ptr<cAEStackScanner>> still;
    std::set<int32_t> stillPieces;
    std::string reason;
    for (const auto& scanner : fGivenUp) {
        if (scanner->givenUp().empty())
            continue;
        still.push_back(scanner);
        for (const auto& found : scanner->givenUp()) {
            stillPieces.insert(found.kitPiece);
            if (reason.empty())
                reason = found.folder + found.name + ": " + found.error;
        }
    }
    std::string pieces;
    for (int32_t piece : read)
        pieces += (pieces.empty() ? "" : ", ") + std::to_string(piece);
    fGivenUp = std::move(still);
    fPiecesGivenUp = std::move(stillPieces);
    fGivenUpReason = std::move(reason);
    if (fGivenUp.empty()) {
        fKitGivenUp.store(false, std::memory_order_release);
        tracePrintf("Kit loading: the kit is whole again (%zu stacks added; kit pieces read again: %s).", added.size(),
                    pieces.empty() ? "none" : pieces.c_str());
    } else {
        tracePrintf("Warning! Kit loading: %zu stacks added (kit pieces read again: %s); stack files of kit pieces "
                    "still do not answer (%s) and are read again once they do.",
                    added.size(), pieces.empty() ? "none" : pieces.c_str(), fGivenUpReason.c_str());
    }
}

void cPelmorGlobals::applyMods(sStackTable& table, const std::set<std::pair<int32_t, int32_t>>* only) {
    for (const auto& [kitPiece, text] : fModsTexts) {
        char fileName[32];
        std::snprintf(fileName, sizeof fileName, "%d_mods.txt", static_cast<int>(kitPiece));
        // Cells are read through the header's width.
        const size_t headerEnd = text.find_first_of("\r\n");
        cCSVTable header(text.substr(0, headerEnd).c_str());
        if (header.getNumColumns() < 2)
            continue;
        cCSVTable csv(text.c_str());
        for (int row = 1; row < csv.getNumRows(); ++row) {
            const std::string cents = csv.getCell(row, 1);
            const std::string stroke = csv.getCell(row, 0);
            if (cents.empty() || stroke.empty())
                continue;
            char* end = nullptr;
            const double v = strtod_l(cents.c_str(), &end, cLocale());
            if (end == cents.c_str() || !std::isfinite(v)) {
                if (!only)
                    addLoadError(fileName, "row " + std::to_string(row) + ": bad tuning " + cents);
                continue;
            }
            if (v == 0.0)
                continue;
            const long s = std::strtol(stroke.c_str(), &end, 10);
            if (end == stroke.c_str()) {
                if (!only)
                    addLoadError(fileName, "row " + std::to_string(row) + ": bad stroke type " + stroke);
                continue;
            }
            if (s < 0 || s > 127)
                continue;
            if (only && !only->count({kitPiece, static_cast<int32_t>(s)}))
                continue;
            std::shared_ptr<iMultiSample> stack = findStack(table, kitPiece, static_cast<int32_t>(s));
            if (stack)
                stack->setUserValue(std::pow(2.0, v / 1200.0) * stack->getUserValue());
        }
    }
}

std::shared_ptr<iAESampleManager> cPelmorGlobals::getSampleManager() {
    // No lock: asked by the sampler while another thread may still be loading.
    return std::atomic_load(&fSampleManager);
}

std::shared_ptr<iMultiSample> cPelmorGlobals::getMultiSample(int32_t kitPieceId,
                                                             int32_t strokeTypeId) {
    // No lock and no allocation: one load, two map look-ups and a reference count.
    const sStackTable* table = fPublished.load(std::memory_order_acquire);
    return table ? findStack(*table, kitPieceId, strokeTypeId) : nullptr;
}

int32_t cPelmorGlobals::strokeTypeNameToId(const std::string& name) {
    cTraceScope scope(true);
    scope.enter("cPelmorGlobals::strokeTypeNameToId");
    const sStackTable* table = fPublished.load(std::memory_order_acquire);
    if (!table)
        return -1;
    auto found = table->strokeTypes.find(name);
    return found == table->strokeTypes.end() ? -1 : found->second;
}

std::set<int32_t> cPelmorGlobals::getKitPieceIds() {
    std::lock_guard<std::recursive_mutex> lock(fKitMutex);
    return fKitPieceIds;
}

std::vector<int32_t> cPelmorGlobals::getStrokeIds(int32_t kitPieceId) {
    std::lock_guard<std::recursive_mutex> lock(fKitMutex);
    std::vector<int32_t> ids;
    const sStackTable* published = fPublished.load();
    const sStackTable& table = published ? *published : fBuilding;
    auto piece = table.stacks.find(kitPieceId);
    if (piece != table.stacks.end())
        for (const auto& entry : piece->second)
            ids.push_back(entry.first);
    return ids;
}

std::map<std::string, int32_t> cPelmorGlobals::getStrokeTypes() {
    std::lock_guard<std::recursive_mutex> lock(fKitMutex);
    const sStackTable* published = fPublished.load();
    return published ? published->strokeTypes : fBuilding.strokeTypes;
}

std::vector<std::string> cPelmorGlobals::getLoadErrors() {
    std::lock_guard<std::recursive_mutex> lock(fResourceMutex);
    return fLoadErrors;
}
