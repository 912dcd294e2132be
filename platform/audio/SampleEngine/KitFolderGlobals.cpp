/*
 * Turns folders of stack files, samples and pitch mods into multisamples that are looked up by kit
 * piece id and stroke type id. An object loads once: for each requested domain it collects kit
 * piece ids, registers samples while reading the stack texts, then builds the stacks and fills the
 * gaps between sampled strokes with transposed copies. Pitch mods follow after the last domain,
 * and the sample manager starts last. Problems with single files go to an error list and the load
 * carries on. The load holds a recursive mutex throughout, because helpers such as the error
 * recorder lock it again.
 */
#include "KitFolderGlobals.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <locale.h>

#include "AESampleManager.h"
#include "AEStack.h"
#include "CSVTable.h"
#include "LogUtils.h"
#include "BryFiles.h"
#include "ScanForResources.h"
#include "StringUtils.h"
#include "VqException.h"

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay as they are.
std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Accepts digits only: a sign, a space or an empty text gives false. The caller relies on this
// before atoi, which would turn a non-numeric stroke text into 0.
bool isDecimalNumber(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string readWholeEntry(const sResourceEntryRef& entry) {
    // Sequential, so that pack members stored with a CRC or scrambled read too.
    std::shared_ptr<iVqResourceInputStream> stream = entry.openStream();
    return readWholeResourceAsString(*stream);
}

// Created on first use and kept for the life of the process. Parsing with it makes the decimal
// separator a point even when the process locale uses a comma.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Passes a scan's files on to an action and records what the action refuses, so that one bad
// file does not end the scan.
class cGuardedAction : public iScanForResourcesAction {
public:
    using tReport = std::function<void(const std::string&, const std::string&)>;
    // The target is not owned and must outlive this object; loadDomain keeps both on its stack for
    // the length of the scan.
    cGuardedAction(iScanForResourcesAction* target, tReport report)
        : fTarget(target), fReport(std::move(report)) {}
    void onResourceFound(const std::string& folder, const std::string& name,
                         const sResourceEntryRef& entry) override {
        // Only exceptions derived from std::exception become reports; anything else passes through
        // to the scan.
        try {
            fTarget->onResourceFound(folder, name, entry);
        } catch (const std::exception& e) {
            fReport(folder + name, e.what());
        }
    }

private:
    iScanForResourcesAction* fTarget;
    tReport fReport;
};

// Calls a function for every file.
class cLambdaAction : public iScanForResourcesAction {
public:
    using tFunction =
        std::function<void(const std::string&, const std::string&, const sResourceEntryRef&)>;
    explicit cLambdaAction(tFunction function) : fFunction(std::move(function)) {}
    void onResourceFound(const std::string& folder, const std::string& name,
                         const sResourceEntryRef& entry) override {
        fFunction(folder, name, entry);
    }

private:
    tFunction fFunction;
};

}  // namespace

cKitFolderGlobals::cKitFolderGlobals(std::vector<std::pair<std::string, std::string>> domains)
    : fDomains(std::move(domains)) {}

cKitFolderGlobals::cKitFolderGlobals(const std::string& kitFolder)
    : cKitFolderGlobals(std::vector<std::pair<std::string, std::string>>{{"kit", kitFolder}}) {}

cKitFolderGlobals::~cKitFolderGlobals() {
    // Stacks first: they point into the manager's sources.
    fStacks.clear();
    if (fManager)
        fManager->stop();
}

// Returns null when either the piece or the stroke is unknown. It uses find rather than
// operator[], so that a lookup never adds an empty entry.
std::shared_ptr<iMultiSample> cKitFolderGlobals::getMultiSample(int32_t kitPieceId,
                                                                int32_t strokeTypeId) {
    auto piece = fStacks.find(kitPieceId);
    if (piece == fStacks.end())
        return nullptr;
    auto stack = piece->second.find(strokeTypeId);
    return stack == piece->second.end() ? nullptr : stack->second;
}

// Returns -1 for an unknown name and, unlike addStrokeType, never registers it.
int32_t cKitFolderGlobals::strokeTypeNameToId(const std::string& name) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorGlobals::strokeTypeNameToId");
    auto it = fStrokeTypes.find(name);
    return it == fStrokeTypes.end() ? -1 : it->second;
}

std::shared_ptr<iAESampleManager> cKitFolderGlobals::getSampleManager() {
    // No lock: asked by the sampler while another thread may still be loading.
    return std::atomic_load(&fManager);
}

// Returns a copy taken under the lock, so a call from another thread during a load waits until
// that load is over.
std::vector<std::string> cKitFolderGlobals::getLoadErrors() const {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fErrors;
}

std::vector<int32_t> cKitFolderGlobals::getStrokeIds(int32_t kitPieceId) const {
    std::vector<int32_t> ids;
    auto piece = fStacks.find(kitPieceId);
    if (piece != fStacks.end())
        for (const auto& entry : piece->second)
            ids.push_back(entry.first);
    return ids;
}

std::string cKitFolderGlobals::getDomainFolder(const std::string& domain) const {
    for (const auto& entry : fDomains)
        if (entry.first == domain)
            return entry.second;
    return std::string();
}

// Replaces a stack already held under the same ids, whereas createStack keeps the existing one. A
// stack added here before the load therefore takes precedence over the one from the files.
void cKitFolderGlobals::addMultiSample(int32_t kitPieceId, int32_t strokeTypeId,
                                       std::shared_ptr<iMultiSample> stack) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fStacks[kitPieceId][strokeTypeId] = std::move(stack);
}

int32_t cKitFolderGlobals::addStrokeType(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    auto it = fStrokeTypes.find(name);
    if (it != fStrokeTypes.end())
        return it->second;
    // The map's size serves as the next free id, which works because entries are never removed
    // here. With only the numbered names present, the first other name gets the id
    // kNumberedStrokeTypes.
    const int32_t id = static_cast<int32_t>(fStrokeTypes.size());
    fStrokeTypes[name] = id;
    return id;
}

// Gives "000", "001" and so on ids equal to their numbers, which lets applyMods use a stroke
// number directly as an id. It must run before other names are added, or they would take these
// ids. The presence of "000" marks the work as done, so the call for each further domain changes
// nothing.
void cKitFolderGlobals::fillNumberedStrokeTypes() {
    if (fStrokeTypes.count("000"))
        return;
    for (int32_t i = 0; i < kNumberedStrokeTypes; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "%03d", static_cast<int>(i));
        fStrokeTypes[name] = i;
    }
}

bool cKitFolderGlobals::parseStackFileName(const std::string& name, int32_t& kitPieceId,
                                           std::string& strokeText) {
    // Two dashes at positions 2 and 3 mark a name with a 12-character prefix before the id. After
    // it come six characters of id, one skipped character and three of stroke: "123456_036" gives
    // id 123456 and stroke "036". The size checks keep substr from throwing on short names, which
    // yield empty or shortened texts instead.
    const size_t base = name.size() > 3 && name[2] == '-' && name[3] == '-' ? 12 : 0;
    const std::string idText = base < name.size() ? name.substr(base, 6) : std::string();
    strokeText = base + 7 < name.size() ? name.substr(base + 7, 3) : std::string();
    int id = 0;
    if (!stringToInt(idText, id))
        return false;
    kitPieceId = id;
    return true;
}

void cKitFolderGlobals::addError(const std::string& file, const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    tracePrintf("Kit loading: %s: %s", file.c_str(), message.c_str());
    fErrors.push_back(file + ": " + message);
}

void cKitFolderGlobals::loadAll() {
    std::vector<std::string> names;
    for (const auto& entry : fDomains)
        names.push_back(entry.first);
    loadStacks(names);
}

void cKitFolderGlobals::loadStacks(const std::vector<std::string>& domains) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // An existing manager means that a load has already begun, so later calls return at once, even
    // when they name other domains.
    if (std::atomic_load(&fManager))
        return;
    std::atomic_store(&fManager, createSampleManager());
    for (const std::string& domain : domains) {
        bool known = false;
        // The loop does not stop at a match, so several folders listed under one domain name are
        // all loaded, in list order.
        for (const auto& entry : fDomains)
            if (entry.first == domain) {
                known = true;
                loadDomain(entry.first, entry.second);
            }
        if (!known)
            addError(domain, "unknown domain");
    }
    // Without a kit piece there are no stacks to tune or play, and the manager stays unstarted.
    if (fKitPieceIds.empty())
        return;
    // Mods need the finished stacks of all domains, since they change stacks that already exist.
    applyMods();
    fManager->start();
}

// Scans the folder twice, because a stack file is accepted only if its kit piece id is known, and
// the scan may meet it before the matching kpinfo file. Ids accumulate over the domains, so a
// stack here may belong to a piece found in an earlier domain, but not to one found only in a
// later domain.
void cKitFolderGlobals::loadDomain(const std::string& domain, const std::string& folder) {
    auto report = [this](const std::string& file, const std::string& message) {
        addError(file, message);
    };

    // Kit pieces, and the flat list of mods files.
    cLambdaAction kpinfo([&](const std::string&, const std::string& name, const sResourceEntryRef&) {
        int32_t id = 0;
        std::string stroke;
        if (!parseStackFileName(name, id, stroke))
            VEMORA_THROW(xVqException(("Invalid id in stack file name: " + name).c_str()));
        fKitPieceIds.insert(id);
    });
    cLambdaAction mods([&](const std::string&, const std::string& name, const sResourceEntryRef& entry) {
        const std::string lower = lowerCase(name);
        const std::string suffix = "_mods.txt";
        // The strict size comparison demands at least one character before the suffix. Keys are in
        // lower case, and the first file found under a name wins, so earlier domains take
        // precedence.
        if (lower.size() > suffix.size() &&
            lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            !fModsFiles.count(lower))
            fModsFiles[lower] = entry;
    });
    cGuardedAction guardedKpinfo(&kpinfo, report);
    if (!BryFiles::Path(utf8ToWideString(folder.c_str())).exists()) {
        addError(domain + " (" + folder + ")", "No such folder");
        return;
    }
    try {
        // Kit folders may change between loads (tools, tests): the first scan of a load walks
        // the folder again, the second one reuses that walk.
        std::shared_ptr<cScanForResources> scanner = createScanForResources();
        scanner->addAction(&guardedKpinfo, "kpinfo");
        scanner->addAction(&mods, "txt");
        scanner->scanFolder(folder, false, true, false);
    } catch (const std::exception& e) {
        addError(domain + " (" + folder + ")", e.what());
        return;
    }
    if (fKitPieceIds.empty())
        return;

    fillNumberedStrokeTypes();
    tRecords records;
    std::vector<std::pair<int32_t, sStackRecord>> unnumbered;
    cLambdaAction stacks([&](const std::string&, const std::string& name, const sResourceEntryRef& entry) {
        if (name.empty())
            return;
        int32_t id = 0;
        std::string stroke;
        if (!parseStackFileName(name, id, stroke))
            VEMORA_THROW(xVqException(("Invalid id in stack file name: " + name).c_str()));
        if (!fKitPieceIds.count(id))
            return;
        VEMORA_TRACE("Loading stack: %s", name.c_str());
        // The text is read during the scan, but the stack is built afterwards, when its samples
        // can be found.
        sStackRecord record{name, stroke, readWholeEntry(entry)};
        if (isDecimalNumber(stroke))
            records[id][std::atoi(stroke.c_str())] = std::move(record);
        else
            unnumbered.emplace_back(id, std::move(record));
    });
    cGuardedAction guardedSamples(fManager->asScanForResourcesAction(), report);
    cGuardedAction guardedStacks(&stacks, report);
    try {
        std::shared_ptr<cScanForResources> scanner = createScanForResources();
        scanner->addAction(&guardedSamples, nullptr);
        scanner->addAction(&guardedStacks, "stackv3;stackdata");
        scanner->scanFolder(folder, false, false, false);
    } catch (const std::exception& e) {
        // Unlike after the first scan there is no return: the records read before the failure
        // still become stacks.
        addError(domain + " (" + folder + ")", e.what());
    }
    // Every sample file of the domain is registered before any stack looks for its samples.
    for (const auto& entry : unnumbered)
        createStack(entry.first, entry.second, 0);
    generateStacks(records);
}

// Builds the sampled stacks of each piece and derives the strokes around them from a sampled
// neighbour. The inner map is sorted by stroke number, so its first and last entries bound the
// sampled range.
void cKitFolderGlobals::generateStacks(tRecords& records) {
    for (const auto& piece : records) {
        const int32_t kitPiece = piece.first;
        const std::map<int32_t, sStackRecord>& sampled = piece.second;
        if (sampled.empty())
            continue;
        const int32_t first = sampled.begin()->first;
        const int32_t last = sampled.rbegin()->first;
        for (int32_t i = kFirstGeneratedStrokeId; i < first; ++i)
            copyStack(kitPiece, sampled, first, i);
        // Each pair covers its lower stroke up to, but not including, the upper one, which the
        // next pair or the final call handles. With a single sampled stroke the loop does not run.
        for (auto it = sampled.begin(); std::next(it) != sampled.end(); ++it) {
            const int32_t p = it->first;
            const int32_t a = std::next(it)->first;
            const float step = 1.0f / static_cast<float>(a - p);
            for (int32_t j = p; j < a; ++j) {
                const float x = static_cast<float>(j - p) * step;
                // Roughly the lower third of a gap copies the lower stack and the rest copies the
                // upper one. For strokes 40 and 44 the step is 0.25: 41 (x = 0.25) comes from 40,
                // while 42 and 43 (0.5 and 0.75) come from 44. The limit of 0.34 leaves a stroke
                // at exactly one third with the lower stack.
                copyStack(kitPiece, sampled, x < 0.34f ? p : a, j);
            }
        }
        // The last sampled stack is made under its own id even above the generated range.
        copyStack(kitPiece, sampled, last, last);
        for (int32_t j = last + 1; j < last + kGeneratedAboveLast && j <= kLastGeneratedStrokeId; ++j)
            copyStack(kitPiece, sampled, last, j);
    }
}

void cKitFolderGlobals::copyStack(int32_t kitPieceId, const std::map<int32_t, sStackRecord>& sampled,
                                  int32_t from, int32_t to) {
    auto it = sampled.find(from);
    sStackRecord record = it != sampled.end() ? it->second : sStackRecord();
    if (to != from) {
        char stroke[16];
        // The same three-digit form as in fillNumberedStrokeTypes, so that addStrokeType finds the
        // existing id instead of making a new one.
        std::snprintf(stroke, sizeof stroke, "%03d", static_cast<int>(to));
        record.strokeText = stroke;
        record.name += " Ranged generated";
    }
    // The transposition is the signed distance from the source: 41 made from 40 gets +1, 42 made
    // from 44 gets -2, and a stack under its own number gets 0.
    createStack(kitPieceId, record, to - from);
}

void cKitFolderGlobals::createStack(int32_t kitPieceId, const sStackRecord& record, int32_t transpose) {
    const int32_t strokeId = addStrokeType(record.strokeText);
    auto& stacks = fStacks[kitPieceId];
    // The first stack for a piece and stroke stays, so earlier domains win over later ones. This
    // also holds for generated copies: one from an earlier domain keeps out a sampled stack of a
    // later domain.
    if (stacks.count(strokeId)) {
        VEMORA_TRACE("Skipping already inserted multisample %d", static_cast<int>(kitPieceId));
        return;
    }
    try {
        auto stack = createAEStack(record.name, record.text, 1, kMaximumPitch, transpose, fManager);
        // Missing samples are reported, but the stack is stored all the same. Generated copies
        // report them again under their extended name.
        if (auto* real = dynamic_cast<scAEStack*>(stack.get()))
            for (const std::string& missing : real->getMissingSamples())
                addError(record.name, "no sample found for " + missing);
        stacks[strokeId] = std::move(stack);
    } catch (const std::exception& e) {
        // Nothing is stored after a failure, so a later domain can still supply this stroke.
        addError(record.name, e.what());
    }
}

// Looks for a file named after each piece id, such as "123456_mods.txt", and retunes that piece's
// stacks. Column 0 holds the stroke number and column 1 the change in cents; row 0 is the header.
void cKitFolderGlobals::applyMods() {
    for (int32_t kitPiece : fKitPieceIds) {
        char fileName[32];
        std::snprintf(fileName, sizeof fileName, "%d_mods.txt", static_cast<int>(kitPiece));
        auto file = fModsFiles.find(lowerCase(fileName));
        if (file == fModsFiles.end())
            continue;
        std::string text;
        try {
            text = readWholeEntry(file->second);
        } catch (const std::exception& e) {
            addError(fileName, e.what());
            continue;
        }
        // Cells are read through the header's width.
        const size_t headerEnd = text.find_first_of("\r\n");
        cCSVTable header(text.substr(0, headerEnd).c_str());
        const int width = header.getNumColumns();
        // Both columns are needed, so a narrower header rules out the whole file.
        if (width < 2)
            continue;
        cCSVTable table(text.c_str());
        for (int row = 1; row < table.getNumRows(); ++row) {
            const std::string cents = table.getCell(row, 1);
            const std::string stroke = table.getCell(row, 0);
            if (cents.empty() || stroke.empty())
                continue;
            const double v = strtod_l(cents.c_str(), nullptr, cLocale());
            // Zero would change nothing, and an infinite or NaN value would spoil the stack's user
            // value for good.
            if (v == 0.0 || !std::isfinite(v))
                continue;
            const long s = std::strtol(stroke.c_str(), nullptr, 10);
            if (s < 0 || s > 127)
                continue;
            auto stack = getMultiSample(kitPiece, static_cast<int32_t>(s));
            // Cents become a frequency ratio: 1200 gives 2.0, -1200 gives 0.5 and 100 about
            // 1.0595. The ratio multiplies the current value, so two rows for one stroke add up in
            // cents.
            if (stack)
                stack->setUserValue(std::pow(2.0, v / 1200.0) * stack->getUserValue());
        }
    }
}
