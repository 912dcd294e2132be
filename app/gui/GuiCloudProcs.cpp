// The cloud-synced texts, the credential and the mutex procs.
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "BryFiles.h"
#include "CredentialStore.h"
#include "GuiProcArgs.h"
#include "LogUtils.h"
#include "LuaGGUIWindow.h"
#include "ProductConstants.h"

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

// Listing updates without an upload: at most one per domain in this many idle ticks.
constexpr int32_t kCloudListTicks = 3600;

std::string productName(Model::iStore& store) {
    std::string product;
    store.getString(Model::requireRow(store, "StateProductName"), product);
    return product;
}

// A stamp file's text counts only as a whole decimal number other than 0.
bool countingStamp(const std::string& text, int32_t& stamp) {
    const char* first = text.data();
    const char* last = first + text.size();
    const auto result = std::from_chars(first, last, stamp);
    return result.ec == std::errc() && result.ptr == last && stamp != 0;
}

cCredentialStore loginStore() { return cCredentialStore(makeReverseDnsName(getOnlineInstallerName()), true); }

// The stamp of a local copy whose last edit the service did not take: sent again with the next
// listing of its domain, and never replaced by the service's copy meanwhile.
constexpr const char* kUnsentStamp = "unsent";

std::string copyPath(const std::string& domain, const std::string& file) { return domain + "/" + file; }
std::string stampPath(const std::string& domain, const std::string& file) {
    return domain + "/" + kCloudStampFolder + "/" + file + ".stamp";
}

void saveStamp(iPelmorGlobals& globals, const std::string& domain, const std::string& file, const std::string& stamp) {
    globals.saveTextResource("user", stampPath(domain, file), false, stamp, false);
}

bool isUnsent(iPelmorGlobals& globals, const std::string& domain, const std::string& file) {
    std::string stamp;
    return globals.resourceExists("user", stampPath(domain, file), false) &&
           globals.getTextResource("user", stampPath(domain, file), false, stamp) == kUnsentStamp;
}

// The domain's files whose local edit waits to be sent, in name order.
std::vector<std::string> unsentFiles(iPelmorGlobals& globals, const std::string& domain) {
    std::vector<std::string> files;
    std::vector<BryFiles::Path> stamps;
    try {
        const std::string folder = globals.getFullPath("user", copyPath(domain, kCloudStampFolder), false);
        BryFiles::ListOptions options;
        options.filesOnly = true;
        options.extension = u"stamp";
        BryFiles::Path(BryFiles::fromSystemPath(folder)).listDirectory(stamps, options);
    } catch (const std::exception&) {
        return files;  // no stamp folder: nothing was ever saved here
    }
    for (const BryFiles::Path& entry : stamps) {
        std::string name = BryFiles::toSystemPath(entry.getFileName());
        name.resize(name.size() - 6);  // ".stamp"
        if (isSafeCloudName(name) && globals.resourceExists("user", copyPath(domain, name), false) &&
            isUnsent(globals, domain, name))
            files.push_back(name);
    }
    return files;
}

}  // namespace

void cLuaGGUIWindow::updateCloudDomain(const std::string& domain, bool upload, const std::string& fileName,
                                       const std::string& data) {
    requireSafeCloudName(domain, "Cloud domain");
    if (upload)
        requireSafeCloudName(fileName, "Cloud file");
    else {
        const auto known = fCloudDomains.find(domain);
        if (known == fCloudDomains.end())
            return;
        const int32_t age = static_cast<int32_t>(static_cast<uint32_t>(fIdleCount) -
                                                 static_cast<uint32_t>(known->second.lastUpdateTick));
        if (age <= kCloudListTicks)
            return;
        // Edits the service did not take go first; the answer to an upload is the listing. A
        // failed one stops the others (the service is likely out of reach) but not the listing.
        bool sent = false;
        for (const std::string& file : unsentFiles(*fGlobals, domain)) {
            std::string text;
            fGlobals->getTextResource("user", copyPath(domain, file), false, text);
            try {
                updateCloudDomain(domain, true, file, text);
            } catch (const std::runtime_error&) {
                break;
            }
            storeCloudFile(domain, file, text);
            sent = true;
        }
        if (sent)
            return;
    }
    std::vector<std::pair<std::string, std::string>> fields = {{"product", productName(*fStore)},
                                                               {"domain", domain}};
    if (upload) {
        fields.emplace_back("filename", fileName);
        fields.emplace_back("data", data);
    }
    const sServiceConfig config = readServiceConfig(*fGlobals);
    std::string answer, reason = "no CloudServer address in Services.csv";
    const bool answered =
        !config.cloudServer.empty() && postToService(config.cloudServer + "index.php", fields, config, answer, reason);

    const auto entry = fCloudDomains.find(domain);
    if (!answered) {
        // The list the window has stays; a failed listing still waits its turn before the next.
        tracePrintf("Cloud %s of \"%s\" failed: %s", upload ? "upload" : "listing", domain.c_str(), reason.c_str());
        if (entry != fCloudDomains.end())
            entry->second.lastUpdateTick = fIdleCount;
        if (upload)
            throw std::runtime_error("Cloud upload failed: " + reason);
        return;
    }
    if (entry == fCloudDomains.end())
        return;
    sCloudList list = parseCloudListAnswer(answer);
    entry->second.lastUpdateTick = fIdleCount;
    entry->second.fileStamps = std::move(list.fileStamps);
    entry->second.answered = true;
    fStore->setData(Model::requireRow(*fStore, "SharedPresetsList"), list.listText.c_str(), -1);
}

void cLuaGGUIWindow::storeCloudFile(const std::string& domain, const std::string& fileName, const std::string& data) {
    requireSafeCloudName(domain, "Cloud domain");
    requireSafeCloudName(fileName, "Cloud file");
    fGlobals->saveTextResource("user", copyPath(domain, fileName), false, data, false);
    const cCloudDomain& cloud = fCloudDomains[domain];
    const auto listed = cloud.fileStamps.find(fileName);
    const std::string stamp = listed == cloud.fileStamps.end() ? "local file" : std::to_string(listed->second);
    saveStamp(*fGlobals, domain, fileName, stamp);
}

void cLuaGGUIWindow::registerCloudProcs() {
    addProc("zidorUvaz", [this](const LuaValueList& p, LuaValueList&) {
        updateCloudDomain(procArg(p, 1).asString(), false, "", "");
    });
    addProc("getTextResourceInCloud", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string domain = procArg(p, 1).asString();
        const std::string file = procArg(p, 2).asString();
        requireSafeCloudName(domain, "Cloud domain");
        requireSafeCloudName(file, "Cloud file");
        updateCloudDomain(domain, false, "", "");
        const cCloudDomain& cloud = fCloudDomains[domain];

        const std::string path = copyPath(domain, file);
        const std::string stamp = stampPath(domain, file);
        const bool exists = fGlobals->resourceExists("user", path, false);
        int32_t localStamp = 0;
        bool counts = false;
        bool unsent = false;
        if (exists && fGlobals->resourceExists("user", stamp, false)) {
            std::string stampText;
            fGlobals->getTextResource("user", stamp, false, stampText);
            counts = countingStamp(stampText, localStamp);
            unsent = stampText == kUnsentStamp;
        }
        std::string text;
        // Not yet listed (offline since the window opened), or an edit still to be sent: the
        // local copy is all there is to go by.
        if (exists && (!cloud.answered || unsent)) {
            r.push_back(LuaValue(fGlobals->getTextResource("user", path, false, text)));
            return;
        }
        const auto listed = cloud.fileStamps.find(file);
        if (listed == cloud.fileStamps.end()) {
            // Never synced: the local copy. Synced once and gone from the server: nothing.
            if (exists && !counts)
                r.push_back(LuaValue(fGlobals->getTextResource("user", path, false, text)));
            return;
        }
        if (exists && counts && localStamp == listed->second) {
            r.push_back(LuaValue(fGlobals->getTextResource("user", path, false, text)));
            return;
        }
        const sServiceConfig config = readServiceConfig(*fGlobals);
        std::string reason = "no CloudServer address in Services.csv";
        const std::string url = config.cloudServer + urlPathSegment(productName(*fStore)) + "/" +
                                urlPathSegment(domain) + "/" + urlPathSegment(file);
        const bool answered = !config.cloudServer.empty() && postToService(url, {}, config, text, reason);
        if (answered && !text.empty()) {
            storeCloudFile(domain, file, text);
            r.push_back(LuaValue(text));
            return;
        }
        // No download: the local copy (missing: the resource layer's error).
        tracePrintf("Cloud download of \"%s\" failed: %s", path.c_str(), answered ? "empty answer" : reason.c_str());
        r.push_back(LuaValue(fGlobals->getTextResource("user", path, false, text)));
    });
    addProc("saveTextResourceInCloud", [this](const LuaValueList& p, LuaValueList&) {
        const std::string domain = procArg(p, 1).asString();
        const std::string file = procArg(p, 2).asString();
        const std::string text = procArg(p, 4).asString();
        requireSafeCloudName(domain, "Cloud domain");
        requireSafeCloudName(file, "Cloud file");
        try {
            updateCloudDomain(domain, true, file, text);
        } catch (const std::runtime_error&) {
            // The text is kept here even when the service did not take it, marked first so
            // that no listing in between takes it for the service's copy.
            saveStamp(*fGlobals, domain, file, kUnsentStamp);
            fGlobals->saveTextResource("user", copyPath(domain, file), false, text, false);
            fCloudDomains[domain];  // known from now on: its next listing sends the edit
            throw;
        }
        storeCloudFile(domain, file, text);
    });

    // The installer application's login, shared through the user's credential store.
    addProc("loadCredentials", [](const LuaValueList&, LuaValueList& r) {
        cCredentialStore store = loginStore();
        store.load();
        if (const cUserCredentials* login = store.getCredentials()) {
            r.push_back(LuaValue(login->userId));
            r.push_back(LuaValue(login->token));
        }
    });
    addProc("saveCredentials", [](const LuaValueList& p, LuaValueList&) {
        const std::string userId = procArg(p, 1).asString();
        const std::string token = procArg(p, 2).asString();
        // Other failures are only traced; this one would be the same at every try.
        if (loginStore().save(userId, token) == EFBIG)
            throw std::runtime_error("saveCredentials() the login is too long to store");
    });
    addProc("removeCredentials", [](const LuaValueList&, LuaValueList&) { loginStore().remove(); });

    addProc("lockMutex", [this](const LuaValueList& p, LuaValueList&) { holdMutex(procArg(p, 1).asString()); });
    addProc("unlockMutex", [this](const LuaValueList& p, LuaValueList&) { fHeldMutexes.erase(procArg(p, 1).asString()); });
}
