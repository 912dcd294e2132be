// The domain table: system folders, the install registry file, redirect tables, install-data
// overrides and explicit settings.
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "Alert.h"
#include "BryFiles.h"
#include "CSVTable.h"
#include "CSVTableWide.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "ScanForResources.h"
#include "ProductConstants.h"
#include "VqException.h"

namespace {

// Names of values in the install registry file. The backslashes are plain characters of the name,
// and a stored line is found again only when its name matches exactly.
const char* const kInstallPathValue = "Vemora Audio\\Brontal\\InstallPath";
const char* const kVstPathValue = "Vemora Audio\\Brontal\\VSTPath";
const char* const kVstPluginsPathValue = "VST\\VSTPluginsPath";
const char* const kInstallRegistryFileName = "install-registry.txt";

std::string utf8(const WideString& text) { return BryFiles::toSystemPath(text); }
WideString wide(const std::string& text) { return BryFiles::fromSystemPath(text); }

// compare() clips to the length of the text, so a text shorter than the prefix is unequal and does
// not throw.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// stat() follows symbolic links, so a link to a folder counts as a folder.
bool isExistingFolder(const WideString& path) {
    if (path.empty())
        return false;
    struct stat st;
    return ::stat(utf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

WideString slashed(const WideString& folder) { return BryFiles::withTrailingSeparator(folder); }

// ---- POSIX folders ----

std::string getEnv(const char* name) {
    // An unset variable and an empty one give the same result, so callers test only for empty.
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// HOME is used only when it is an absolute path; otherwise the password database entry of the real
// user id decides. Throws when neither gives an absolute folder.
std::string homeFolder() {
    std::string home = getEnv("HOME");
    if (!home.empty() && home[0] == '/')
        return home;
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    throw std::runtime_error("getSystemPath: no home folder");
}

// A relative value in the variable is ignored. The home folder is looked up only for the fallback,
// so a missing home does no harm while the variable is set. The fallback text has to begin with a
// slash.
std::string xdgBase(const char* variable, const char* fallbackBelowHome) {
    std::string value = getEnv(variable);
    if (!value.empty() && value[0] == '/')
        return value;
    return homeFolder() + fallbackBelowHome;
}

// The first megabyte of a small settings file; empty when it is missing, unreadable or no
// regular file (a pipe there must not block the load).
std::string readSmallFile(const std::string& path) {
    std::string text;
    try {
        BryFiles::ReadOnlyFile file{BryFiles::Path(BryFiles::fromSystemPath(path))};
        // The limit of 1048576 bytes also keeps the size within the int32_t that read() takes.
        text.resize(static_cast<size_t>(std::min<uint64_t>(file.getSize(), 1u << 20)));
        // Shrinks the text to the bytes really read, so that no zero bytes trail it when read()
        // returns fewer than asked for.
        text.resize(static_cast<size_t>(
            file.read(uint64_t(0), static_cast<int32_t>(text.size()), &text[0])));
    } catch (const BryFiles::Exception& e) {
        // A missing file is an ordinary case and stays silent; only the refusal of something that
        // is not a regular file is logged.
        if (e.getCode() == BryFiles::kErrorNotRegularFile)
            tracePrintf("Settings file refused: %s", e.what());
        text.clear();
    }
    return text;
}

// A folder of the user's "user-dirs.dirs" (XDG_DOCUMENTS_DIR="$HOME/Documents"), else the
// fallback below home.
std::string xdgUserDir(const char* name, const char* fallbackBelowHome) {
    const std::string home = homeFolder();
    std::istringstream in(readSmallFile(xdgBase("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs"));
    std::string line;
    const std::string key = std::string(name) + "=";
    while (in && std::getline(in, line)) {
        // The key has to stand at the very start of the line, which also passes over "#" comment
        // lines.
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // With home "/home/u", the value "$HOME/Music" loses its first 5 characters and becomes
        // "/home/u/Music".
        if (startsWith(value, "$HOME"))
            value = home + value.substr(5);
        // An entry that names the home folder itself counts as not set, so the search goes on and
        // may end at the fallback.
        if (!value.empty() && value[0] == '/' && value != home && value != home + "/")
            return value;
    }
    return home + fallbackBelowHome;
}

// Does nothing; its address lies inside this module, which is how the kBinary case finds the
// module's file.
void folderAnchor() {}

class cPosixSystemFolders : public iSystemFolders {
public:
    // Every folder leaves through slashed() at the end, except kLocks, which is returned as
    // getDefaultLockFolder() gives it. Throws std::runtime_error when the home folder or the
    // module file is needed and cannot be found.
    WideString getFolder(eSystemFolder which) override {
        std::string folder;
        switch (which) {
        case eSystemFolder::kDocuments:
            folder = xdgUserDir("XDG_DOCUMENTS_DIR", "/Documents");
            break;
        case eSystemFolder::kCommonAppData:
            folder = "/usr/local/share";
            break;
        case eSystemFolder::kLocalAppData:
            folder = xdgBase("XDG_DATA_HOME", "/.local/share");
            break;
        case eSystemFolder::kProgramFiles:
            folder = "/opt";
            break;
        case eSystemFolder::kCommonProgramFiles:
            folder = "/usr/local/lib";
            break;
        case eSystemFolder::kPluginFolder:
            folder = homeFolder() + "/.vst";
            break;
        case eSystemFolder::kDesktop:
            folder = xdgUserDir("XDG_DESKTOP_DIR", "/Desktop");
            break;
        case eSystemFolder::kCommonPrograms:
            folder = "/usr/local/share/applications";
            break;
        case eSystemFolder::kTemp: {
            folder = getEnv("TMPDIR");
            // Like the XDG folders, a relative TMPDIR is not used, since its meaning would change
            // with the working folder.
            if (folder.empty() || folder[0] != '/')
                folder = "/tmp";
            break;
        }
        case eSystemFolder::kBinary: {
            Dl_info info;
            // dladdr() names the shared object that holds the address, so inside a host process
            // this gives the plug-in's own file and not the host's.
            if (::dladdr(reinterpret_cast<void*>(&folderAnchor), &info) == 0 || !info.dli_fname)
                throw std::runtime_error("getSystemPath: the module file is unknown");
            // Resolves symbolic links, so the folder is that of the real file even when the module
            // was loaded through a link. On failure realpath() returns null, the unresolved name
            // is used, and free() accepts the null.
            char* real = ::realpath(info.dli_fname, nullptr);
            std::string file = real ? std::string(real) : std::string(info.dli_fname);
            std::free(real);
            const size_t slash = file.rfind('/');
            if (slash == std::string::npos)
                throw std::runtime_error("getSystemPath: the module file is unknown");
            folder = file.substr(0, slash);
            break;
        }
        case eSystemFolder::kConfig:
            folder = xdgBase("XDG_CONFIG_HOME", "/.config");
            break;
        case eSystemFolder::kLocks:
            return getDefaultLockFolder();
        }
        return slashed(wide(folder));
    }
};

// ---- Configuration choice ----

std::atomic<bool> gConfigChoiceOffered{false};
// Atomic so that a chooser can be set while another thread resolves a domain. Null means that no
// question is asked and getPath takes the first config found.
std::atomic<tConfigChooser> gConfigChooser{nullptr};

// Gathers file paths relative to the scanned domain, so each can be passed back to copyFile
// together with that same domain.
class cFileScanner : public iScanForResourcesAction {
public:
    void onResourceFound(const std::string& folder, const std::string& name,
                         const sResourceEntryRef&) override {
        if (!name.empty())
            paths.push_back(folder + name);
    }
    std::vector<std::string> paths;
};

}  // namespace

std::shared_ptr<iSystemFolders> createPosixSystemFolders() {
    return std::make_shared<cPosixSystemFolders>();
}

void setConfigChooser(tConfigChooser chooser) { gConfigChooser.store(chooser); }
// Lets the next redirect lookup of a development build test the key again.
void resetConfigChoiceForTesting() { gConfigChoiceOffered.store(false); }

// ---- cIOResourceInstance: construction ----

cIOResourceInstance::cIOResourceInstance(std::shared_ptr<iSystemFolders> folders,
                                         std::shared_ptr<iProgramLauncher> launcher)
    : fFolders(folders ? std::move(folders) : createPosixSystemFolders()),
      fLauncher(launcher ? std::move(launcher) : createPosixProgramLauncher()) {}

cIOResourceInstance::~cIOResourceInstance() = default;

// Decided by the plug-in name alone: "Brontal 2" lacks the prefix, so getPath then skips the
// config choice and the user's default.config.
bool cIOResourceInstance::isDevelopmentBuild() {
    return startsWith(getPluginName(), "Pelmor ");
}

// ---- Domains ----

WideString cIOResourceInstance::getResourcePath(const std::string& domain, const char* path) {
    // A null path stands for the domain's folder itself.
    const std::string pathText = path ? path : "";
    VEMORA_TRACE("getResourcePath start %s %s", domain.c_str(), pathText.c_str());
    WideString result;
    // "raw" hands the path through unchanged, and an empty domain ends up the same way. Any other
    // domain puts its folder in front with no separator added, so a folder given to setDomainPath
    // has to bring its own trailing one.
    if (domain == "raw") {
        result = wide(pathText);
    } else {
        if (!domain.empty())
            result = lookupDomain(domain);
        result += wide(pathText);
    }
    VEMORA_TRACE("getResourcePath end %s %s: %s", domain.c_str(), pathText.c_str(),
                 utf8(result).c_str());
    return result;
}

// Each key is resolved once and then served from fDomainPaths under a shared lock. When resolving
// throws, nothing is stored, so the next call tries again.
WideString cIOResourceInstance::lookupDomain(const std::string& domainKey) {
    {
        std::shared_lock<std::shared_mutex> lock(fMutex);
        auto found = fDomainPaths.find(domainKey);
        if (found != fDomainPaths.end())
            return found->second;
    }
    // Resolved without the lock: resolving reads other domains (redirect tables, user id).
    const WideString folder = fDomainResolver ? fDomainResolver(*this, domainKey) : resolveDomain(domainKey);
    // Two threads may resolve the same key at once; emplace() keeps the entry that came first and
    // both return it.
    std::unique_lock<std::shared_mutex> lock(fMutex);
    // An explicit setting made meanwhile wins.
    return fDomainPaths.emplace(domainKey, folder).first->second;
}

// Splits at the first slash: "Brontal/app_tq" asks for domain "app_tq" of product "Brontal". A key
// without a slash passes an empty product, which makes getPath choose one and also consider the
// install-data folder.
WideString cIOResourceInstance::resolveDomain(const std::string& domainKey) {
    WideString folder;
    const size_t slash = domainKey.find('/');
    if (slash == std::string::npos) {
        folder = getPath(WideString(), domainKey);
        VEMORA_TRACE("Domain %s = %s", domainKey.c_str(), utf8(folder).c_str());
    } else {
        folder = getPath(wide(domainKey.substr(0, slash)), domainKey.substr(slash + 1));
    }
    return folder;
}

// Replaces any earlier entry, whether resolved or set. The lock ends with the inner block, so it
// is not held while the install registry is written.
void cIOResourceInstance::setDomainPath(const std::string& domainKey, const WideString& folder) {
    {
        std::unique_lock<std::shared_mutex> lock(fMutex);
        const size_t slash = domainKey.find('/');
        if (slash != std::string::npos) {
            // For "Brontal/app_tq" this drops "Brontal/NOOVERRIDEapp_tq" and
            // "Brontal/NOREDIRECTapp_tq", whose stored folders could differ from the new one. They
            // are resolved again when next asked for.
            for (const char* prefix : {"NOOVERRIDE", "NOREDIRECT"}) {
                const std::string variant =
                    domainKey.substr(0, slash + 1) + prefix + domainKey.substr(slash + 1);
                if (fDomainPaths.erase(variant) > 0)
                    VEMORA_TRACE("clearing fDomainPaths:%s", variant.c_str());
            }
        }
        fDomainPaths[domainKey] = folder;
    }
    if (domainKey == "Brontal/app_tq" && !folder.empty()) {
        WideString stored = folder;
        // The registry keeps the folder without its trailing separator; readInstallRegistryPath
        // adds one back.
        if (BryFiles::endsWithSeparator(stored))
            stored.pop_back();
        try {
            writeInstallRegistryPath(kInstallPathValue, true, stored);
        } catch (const std::exception& e) {
            // A failed write is only traced: the new folder still holds for this instance.
            VEMORA_TRACE("setDomainPath: install path not stored: %s", e.what());
        }
    }
}

// Tries three sources in order: an install-data folder beside the module, a row of the redirect
// table, then the built-in layout. The first that yields a folder wins. The prefix NOOVERRIDE
// skips the first source, NOREDIRECT skips the first two.
WideString cIOResourceInstance::getPath(const WideString& product, const std::string& domainKey) {
    VEMORA_TRACE("getPath start %s", domainKey.c_str());
    std::string domain = domainKey;
    const bool noRedirect = startsWith(domain, "NOREDIRECT");
    const bool noOverride = startsWith(domain, "NOOVERRIDE");
    // Both prefixes are 10 characters long, so "NOREDIRECTapp" becomes "app".
    if (noRedirect || noOverride)
        domain = domain.substr(10);

    // product itself stays untouched, because the install-data step below has to know whether the
    // caller named one.
    WideString productName = product;
    if (productName.empty()) {
        if (domain == "app_tq")
            productName = u"Brontal";
        else if (domain == "vst" || domain == "vst_x86" || domain == "au" || domain == "aax" ||
                 domain == "aax_x86" || domain == "rtas" || domain == "gbi")
            productName = wide(getOnlineInstallerName());
        else
            productName = wide(getProductLineName());
    }

    if (!noRedirect && !noOverride && product.empty()) {
        WideString installData;
        try {
            // For "sound" this looks for "installData/installData_sound" in the module's folder.
            installData = getSystemPath("binary") + u"installData/installData_" + wide(domain);
        } catch (const std::exception& e) {
            // Without a known module folder there is no install data to find.
            VEMORA_TRACE("getPath: no install data: %s", e.what());
        }
        // An empty installData takes the isExistingFolder branch, which returns false, so the
        // replaceable check is called only with a real path.
        const bool overridden = !installData.empty() && fInstallDataFolderCheck
                                    ? fInstallDataFolderCheck(installData)
                                    : isExistingFolder(installData);
        if (overridden) {
            // The folder is used as it is: no maker, product or user id sub-folder is added.
            const WideString folder = slashed(installData);
            VEMORA_TRACE("Domain overridden: %s/%s = %s", utf8(product).c_str(),
                         domainKey.c_str(), utf8(folder).c_str());
            VEMORA_TRACE("getPath end %s %s", domain.c_str(), utf8(folder).c_str());
            return folder;
        }
    }

    if (!noRedirect) {
        // The NOREDIRECT prefix is what ends the recursion: finding the table through a domain
        // that may itself be redirected would need the table first.
        std::string tableDomain = utf8(productName) + "/NOREDIRECTapp";
        std::string tableFile = "config.txt";
        if (isDevelopmentBuild()) {
            const std::string userConfigDomain = utf8(productName) + "/NOREDIRECTuser";
            // exchange() runs before the key test, so the first lookup to get here uses up the
            // offer even when the key is up. Later lookups never test the key.
            if (!gConfigChoiceOffered.exchange(true) && isKeyDown(4)) {
                cFileScanner configs;
                std::shared_ptr<cScanForResources> scanner = createScanForResources();
                scanner->addAction(&configs, "config");
                scanner->scan(*this, userConfigDomain, false, false, false);
                if (configs.paths.empty()) {
                    alert("No configs found!");
                } else {
                    tConfigChooser chooser = gConfigChooser.load();
                    // A negative or too large choice leaves the present default.config in place.
                    const int choice = chooser ? chooser(configs.paths) : 0;
                    if (choice >= 0 && choice < static_cast<int>(configs.paths.size())) {
                        // The present file has to be moved before the copy; the other way round,
                        // the freshly chosen config would be the one moved away.
                        moveRenameFile(userConfigDomain, "Settings/default.config", nullptr,
                                       nullptr, false);
                        copyFile(userConfigDomain, configs.paths[static_cast<size_t>(choice)].c_str(),
                                 userConfigDomain, "Settings/default.config", false);
                    }
                }
            }
            // When the user has a default.config it replaces config.txt as a whole; the two tables
            // are not merged.
            if (fileExists(userConfigDomain, "Settings/default.config")) {
                tableDomain = userConfigDomain;
                tableFile = "Settings/default.config";
            }
        }
        if (fileExists(tableDomain, tableFile.c_str())) {
            std::vector<uint8_t> bytes;
            loadTextFile(tableDomain, tableFile.c_str(), bytes);
            // The last byte of the buffer is not part of the text, so the buffer must hold at
            // least one byte here.
            std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
            // A UTF-8 byte order mark would otherwise stick to the first cell and keep the first
            // row from matching.
            if (startsWith(text, "\xEF\xBB\xBF"))
                text.erase(0, 3);
            const WideString wideText = wide(text);
            cCSVTableWide table;
            table.parse(wideText.data(), static_cast<ptrdiff_t>(wideText.size()), u',', u'"',
                        u'\r', u'\n');
            const WideString name = wide(domain);
            // The first row with an exactly equal name and a folder wins. A row "sound,/data/snd"
            // turns the domain "sound" into "/data/snd/", with no maker or product folder added.
            for (int row = 0; row < table.getNumRows(); ++row) {
                if (table.getCell(row, 0) != name)
                    continue;
                const WideString& target = table.getCell(row, 1);
                if (target.empty()) {
                    // A row without a folder would make paths relative to the working folder.
                    VEMORA_TRACE("Domain redirect without a folder ignored: %s", domain.c_str());
                    continue;
                }
                WideString folder = slashed(target);
                // A redirected user folder still gets the user id sub-folder, so users sharing the
                // target stay apart.
                if (domain == "user")
                    folder += getUserIdSubPath(productName);
                VEMORA_TRACE("Domain redirected: %s/%s = %s", utf8(product).c_str(),
                             domain.c_str(), utf8(folder).c_str());
                VEMORA_TRACE("getPath end %s %s", domain.c_str(), utf8(folder).c_str());
                return folder;
            }
        }
    }

    const WideString sep = u"/";
    const WideString maker = wide(getManufacturerName());
    WideString folder;
    if (domain == "app" || domain == "sound") {
        // "sound" has no system folder of its own and shares that of "app". On the standard
        // folders, "app" without a product gives "/usr/local/share/Vemora Audio/Brontal 2/App/".
        folder = getSystemPathTraced("app") + maker + sep + productName + sep +
                 (domain == "app" ? u"App" : u"Sound Data") + sep;
    } else if (domain == "user") {
        // For product "Brontal 2" without a usable user id this ends in "Brontal 2/-1/"; for
        // "Brontal" the id part is empty and it ends in "Brontal/".
        folder = getSystemPathTraced(domain) + productName + sep + getUserIdSubPath(productName);
    } else if (domain == "extmidi") {
        folder = getSystemPathTraced(domain) + productName + sep + u"External MIDI Files" + sep;
    } else if (domain == "logs") {
        // Built from the plug-in name, so the product in the key makes no difference to this
        // default.
        folder = getSystemPathTraced(domain) + wide(getPluginName()) + u" Logs" + sep;
    } else if (domain == "prg" || domain == "prg_x86") {
        folder = getSystemPathTraced(domain) + maker + sep + productName + sep;
    } else if (domain == "cache") {
        folder = getSystemPathTraced(domain) + maker + sep + u"Caches" + sep + productName + sep;
    } else {
        // The remaining domains are system folders without additions; a name that getSystemPath
        // does not know throws there.
        folder = getSystemPathTraced(domain);
    }
    VEMORA_TRACE("getPath end %s %s", domain.c_str(), utf8(folder).c_str());
    return folder;
}

WideString cIOResourceInstance::getSystemPathTraced(const std::string& domain) {
    WideString folder = getSystemPath(domain);
    VEMORA_TRACE("getSystemPath: %s = %s", domain.c_str(), utf8(folder).c_str());
    return folder;
}

// Maps a domain to its bare system folder, before getPath adds maker and product. Throws for
// unknown names, among them "sound", which only getPath understands.
WideString cIOResourceInstance::getSystemPath(const std::string& domain, bool appendSeparator) {
    auto folder = [&](eSystemFolder which) { return fFolders->getFolder(which); };
    WideString result;
    if (domain == "app") {
        result = folder(eSystemFolder::kCommonAppData);
    } else if (domain == "app_tq") {
        // The stored install path comes first. It reads as empty when not set or when its folder
        // is gone, and then "/opt/Vemora Audio/Brontal/" is used on the standard folders.
        result = readInstallRegistryPath(kInstallPathValue, true);
        if (result.empty())
            result = folder(eSystemFolder::kProgramFiles) + wide(getManufacturerName()) +
                     u"/Brontal/";
    } else if (domain == "user" || domain == "logs" || domain == "extmidi") {
        result = folder(eSystemFolder::kDocuments);
    } else if (domain == "cache") {
        result = folder(eSystemFolder::kLocalAppData);
    } else if (domain == "prg" || domain == "prg_x86") {
        result = folder(eSystemFolder::kProgramFiles);
    } else if (domain == "vst" || domain == "vst_x86") {
        const bool view32 = domain == "vst_x86";
        // The product's own VST path goes before the general one, and the plug-in folder is the
        // last resort. The view32 flag has no effect on the lookup, so "vst" and "vst_x86" give
        // the same folder.
        result = readInstallRegistryPath(kVstPathValue, view32);
        if (result.empty())
            result = readInstallRegistryPath(kVstPluginsPathValue, view32);
        if (result.empty())
            result = folder(eSystemFolder::kPluginFolder);
    } else if (domain == "aax" || domain == "aax_x86") {
        result = folder(eSystemFolder::kCommonProgramFiles) + u"aax/";
    } else if (domain == "rtas") {
        result = folder(eSystemFolder::kCommonProgramFiles) + u"rtas/";
    } else if (domain == "temp") {
        result = folder(eSystemFolder::kTemp);
    } else if (domain == "binary") {
        result = getBinaryFolder();
    } else if (domain == "desktop" || domain == "root") {
        result = folder(eSystemFolder::kDesktop);
    } else if (domain == "startmenu_prg") {
        result = folder(eSystemFolder::kCommonPrograms);
    } else {
        VEMORA_THROW(std::runtime_error("getSystemPath: Unknown domain: " + domain));
    }
    if (appendSeparator)
        result = slashed(result);
    return result;
}

WideString cIOResourceInstance::getBinaryFolder() {
    return slashed(fFolders->getFolder(eSystemFolder::kBinary));
}

// Gives the sub-folder named after the user id, ending in "/". The id is read once and then kept
// in fUserIdSubPath for all products but the two that return early.
WideString cIOResourceInstance::getUserIdSubPath(const WideString& product) {
    VEMORA_TRACE("getUserIdSubPath() start");
    // This early return also stops a recursion: the id is read from the installer's own "user"
    // domain, whose folder is built by calling this method again.
    if (product == wide(getOnlineInstallerName()) || product == u"Brontal") {
        VEMORA_TRACE("getUserIdSubPath() end empty");
        return WideString();
    }
    {
        std::shared_lock<std::shared_mutex> lock(fMutex);
        // Empty means not read yet. A stored value always holds at least the "/", so the two
        // cannot be confused.
        if (!fUserIdSubPath.empty())
            return fUserIdSubPath;
    }
    std::string userId = "-1";
    const std::string installerUser = getOnlineInstallerName() + "/user";
    if (fileExists(installerUser, "user.csv")) {
        std::vector<uint8_t> bytes;
        loadTextFile(installerUser, "user.csv", bytes);
        // As with the redirect table, the last byte of the loaded buffer is left out.
        cCSVTable table(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<ptrdiff_t>(bytes.size() - 1));
        userId = table.getCell(0, 0);
        // The id names a folder: anything that is not one plain name keeps the default.
        const bool plainName = !userId.empty() && userId != "." && userId != ".." &&
                               userId.find_first_of("/\\") == std::string::npos;
        // Control characters and 0x7F rule the id out, while bytes from 0x80 up pass, so UTF-8
        // names remain usable.
        bool printable = true;
        for (unsigned char c : userId)
            printable = printable && c >= 0x20 && c != 0x7F;
        if (!plainName || !printable) {
            VEMORA_TRACE("getUserIdSubPath() unusable user id ignored");
            userId = "-1";
        }
    }
    VEMORA_TRACE("getUserIdSubPath() end userId: %s", userId.c_str());
    const WideString subPath = wide(userId) + u"/";
    // The file was read without the lock, so another thread may have finished first; its value is
    // then kept and returned.
    std::unique_lock<std::shared_mutex> lock(fMutex);
    if (fUserIdSubPath.empty())
        fUserIdSubPath = subPath;
    return fUserIdSubPath;
}

// ---- The install registry: "value path=folder" lines in a file of our own ----

WideString cIOResourceInstance::installRegistryFile() {
    // On the standard folders this is "Vemora Audio/install-registry.txt" below the user's config
    // folder.
    return fFolders->getFolder(eSystemFolder::kConfig) + wide(getManufacturerName()) + u"/" +
           wide(kInstallRegistryFileName);
}

namespace {

// The file's lines; a missing or unreadable file has none.
std::vector<std::string> readRegistryLines(const WideString& file) {
    std::vector<std::string> lines;
    std::istringstream in(readSmallFile(utf8(file)));
    std::string line;
    while (in && std::getline(in, line)) {
        // Accepts files with CR LF line ends; a CR left in place would become part of the folder
        // name.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// Returns the folder with a trailing separator, or an empty string when the value is missing or
// its folder does not exist. Callers take empty as the sign to try their next choice.
WideString cIOResourceInstance::readInstallRegistryPath(const std::string& valuePath,
                                                        bool /*view32*/) {
    const std::string key = valuePath + "=";
    WideString value;
    // The loop does not stop at a match, so the last line with the key counts.
    for (const std::string& line : readRegistryLines(installRegistryFile()))
        if (line.compare(0, key.size(), key) == 0)
            value = wide(line.substr(key.size()));
    if (value.empty())
        return WideString();
    value = slashed(value);
    return isExistingFolder(value) ? value : WideString();
}

// Rewrites the whole file: the other lines keep their order, all old lines of this value are
// dropped and the new one goes to the end.
void cIOResourceInstance::writeInstallRegistryPath(const std::string& valuePath, bool /*view32*/,
                                                   const WideString& folder) {
    const std::string value = utf8(folder);
    // A "=" in the name would blur where the folder begins, and a line break in either part would
    // split the entry in two. A "=" in the folder does no harm, since reading matches the whole
    // name first.
    if (valuePath.empty() || valuePath.find_first_of("=\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
        VEMORA_THROW(std::runtime_error("writeInstallRegistryPath: unusable value " + valuePath));
    const WideString file = installRegistryFile();
    const std::string key = valuePath + "=";
    std::string text;
    for (const std::string& line : readRegistryLines(file))
        if (line.compare(0, key.size(), key) != 0)
            text += line + "\n";
    text += key + value + "\n";
    // The maker's folder may not exist before the first write.
    createDirPath(BryFiles::Path(file).getParent().toString());
    BryFiles::ExchangingFile out{BryFiles::Path(file)};
    out.write(uint64_t(0), static_cast<int32_t>(text.size()), text.data());
    // Comes last, so an exception from write() leaves the new text uncommitted.
    out.commit();
}
