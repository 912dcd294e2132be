#pragma once
// Process globals over a temporary folder tree: one folder per domain ("app", "user", "logs",
// "cache", "temp", and any other asked for), files written into them, and globals objects
// built over an IO instance that points those domains there.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "PelmorGlobalsImpl.h"
#include "ScanForResources.h"
#include "TempHome.h"
#include "WideString.h"

namespace globalstest {

// The system's folders, but for the lock folder: one of the tree's own, so that test programs
// running side by side, whose domains share names, never hold each other's locks.
class cTreeLockFolders : public iSystemFolders {
public:
    explicit cTreeLockFolders(std::string locks) : fLocks(std::move(locks)) {}
    WideString getFolder(eSystemFolder which) override {
        return which == eSystemFolder::kLocks ? utf8ToWide(fLocks) : fSystem->getFolder(which);
    }

private:
    std::shared_ptr<iSystemFolders> fSystem = createPosixSystemFolders();
    std::string fLocks;
};

class cGlobalsFolders {
public:
    static constexpr const char* kDomains[] = {"app", "user", "logs", "cache", "temp"};

    cGlobalsFolders() {
        fRoot = testhome::makeTempFolder("pelmor-globals");
        for (const char* domain : kDomains)
            std::filesystem::create_directories(fRoot + "/" + domain);
        std::filesystem::create_directory(fRoot + "/locks");
        std::filesystem::permissions(fRoot + "/locks", std::filesystem::perms::owner_all);
    }
    ~cGlobalsFolders() {
        // The trace log may point into the tree; stop it before the tree goes.
        setLogFilePath(std::string());
        std::error_code error;
        std::filesystem::remove_all(fRoot, error);
    }
    cGlobalsFolders(const cGlobalsFolders&) = delete;
    cGlobalsFolders& operator=(const cGlobalsFolders&) = delete;

    const std::string& root() const { return fRoot; }
    // The folder of a domain, with a trailing "/".
    std::string folder(const std::string& domain) const { return fRoot + "/" + domain + "/"; }

    // Writes a file below the root ("app/Sub/Kick.png"), making its folders.
    void write(const std::string& relative, const std::string& bytes) const {
        const std::filesystem::path path = std::filesystem::path(fRoot) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    bool exists(const std::string& relative) const {
        return std::filesystem::exists(std::filesystem::path(fRoot) / relative);
    }
    std::string read(const std::string& relative) const {
        std::ifstream in(std::filesystem::path(fRoot) / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A further domain (a folder below the root, or any folder or pack file given).
    void addDomain(const std::string& domain, const std::string& folderOrPack = std::string()) {
        std::string target = folderOrPack;
        if (target.empty()) {
            target = folder(domain);
            std::filesystem::create_directories(target);
        }
        // Domain folders end with "/", as the domain table keeps them; a pack file does not.
        if (std::filesystem::is_directory(target) && target.back() != '/')
            target += '/';
        fExtra.emplace_back(domain, target);
    }

    // An IO instance with every domain of the tree.
    std::shared_ptr<cIOResourceInstance> makeIO() const {
        auto io = std::make_shared<cIOResourceInstance>(std::make_shared<cTreeLockFolders>(fRoot + "/locks/"));
        for (const char* domain : kDomains)
            io->setDomainPath(domain, utf8ToWide(folder(domain)));
        for (const auto& extra : fExtra)
            io->setDomainPath(extra.first, utf8ToWide(extra.second));
        return io;
    }

    // Points the domains of every process globals built from now on at the tree, and drops
    // the process's current globals reference and scan cache so the next get builds anew.
    void useForProcessGlobals() const {
        std::vector<std::pair<std::string, std::string>> domains;
        for (const char* domain : kDomains)
            domains.emplace_back(domain, folder(domain));
        for (const auto& extra : fExtra)
            domains.push_back(extra);
        setPelmorDomainOverrides(domains);
        releasePelmorGlobalsReference();
        clearScanCache();
    }

    // New globals over the tree. The process-wide scan cache is emptied first: it is keyed by
    // domain name, and every tree uses the same names.
    std::unique_ptr<cPelmorGlobals> makeGlobals() const {
        clearScanCache();
        return std::make_unique<cPelmorGlobals>(makePelmorGlobalsSetup(makeIO()));
    }
    // The same, with the process-wide user-resource cache counters back at their start.
    std::unique_ptr<cPelmorGlobals> makeGlobalsWithEmptyCache() const {
        auto globals = makeGlobals();
        cPelmorGlobals::sUsage = 0;
        cPelmorGlobals::sLimit = 129000000;
        return globals;
    }

private:
    std::string fRoot;
    std::vector<std::pair<std::string, std::string>> fExtra;
};

}  // namespace globalstest
