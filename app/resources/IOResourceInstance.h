#pragma once
// Files and folders by (domain, path): the domain table and its overrides, the file and folder
// operations, the inter-process resource locks and the starting of programs. One object per
// process; the machine's folders and the program launcher are injected so that tests can
// replace them.
//
// Domains and paths are UTF-8 texts (a null path means an empty one); full paths and folders
// are wide texts with "/" separators, and folders of the domain table end with "/".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "WideString.h"

class cResourceLock;

// ---- The machine's folders ----

enum class eSystemFolder {
    kDocuments,           // the user's documents
    kCommonAppData,       // machine-wide application data
    kLocalAppData,        // the user's application data
    kProgramFiles,        // installed programs
    kCommonProgramFiles,  // files shared by installed programs (plug-in formats)
    kPluginFolder,        // the default plug-in folder ("vst")
    kDesktop,
    kCommonPrograms,      // the machine-wide program menu
    kTemp,
    kBinary,              // the folder of this library's own module file
    kConfig,              // the user's configuration folder (the install registry lives here)
    kLocks                // the user's folder for the inter-process lock files
};

class iSystemFolders {
public:
    virtual ~iSystemFolders() = default;
    // The folder with a trailing "/". Throws std::runtime_error when it cannot be found.
    virtual WideString getFolder(eSystemFolder which) = 0;
};

// XDG base and user folders below $HOME (the passwd entry when HOME is unset); environment
// variables are read at each call.
std::shared_ptr<iSystemFolders> createPosixSystemFolders();
// The lock folder of the default system folders: one per user, private to that user
// ("/tmp/<manufacturer> Locks-<uid>/", elsewhere when that one is not safe to use).
WideString getDefaultLockFolder();

// ---- Starting programs ----

class iProgramLauncher {
public:
    virtual ~iProgramLauncher() = default;
    // Starts a program with its arguments without waiting for it: 0, or the errno of the
    // failed start.
    virtual int startProgram(const std::string& file, const std::vector<std::string>& arguments,
                             bool background) = 0;
    // Hands an address or a document to the desktop's opener: true when it took it.
    virtual bool openWithDesktop(const std::string& target, const std::string& arguments) = 0;
};

// posix_spawn for programs, "xdg-open" for addresses and documents.
std::shared_ptr<iProgramLauncher> createPosixProgramLauncher();

// Splits a command-line text at blanks; double quotes group, a backslash before a double quote
// makes it literal.
std::vector<std::string> splitCommandLine(const std::string& text);

// Chooses one of the found configuration names (scan order); -1 for none. The default, without
// a display, takes the first, which is what the drop-down shows when it opens.
typedef int (*tConfigChooser)(const std::vector<std::string>& names);
void setConfigChooser(tConfigChooser chooser);  // nullptr restores the default
// Test support: the configuration choice may be offered again.
void resetConfigChoiceForTesting();

// ---- The instance ----

class iIOResourceInstance {
public:
    virtual ~iIOResourceInstance() = default;
    virtual WideString getResourcePath(const std::string& domain, const char* path) = 0;
    virtual void setDomainPath(const std::string& domainKey, const WideString& folder) = 0;
    virtual std::string getBinaryName() = 0;
    virtual bool fileExists(const std::string& domain, const char* path) = 0;
    virtual bool isResourceLocked(const std::string& domain, const char* path) = 0;
    virtual std::shared_ptr<cResourceLock> lockResource(const std::string& domain,
                                                        const char* path) = 0;
    virtual int64_t getFileSize(const std::string& domain, const char* path) = 0;
    virtual std::string getModificationDate(const std::string& domain, const char* path) = 0;
    virtual bool isFolder(const std::string& domain, const char* path) = 0;
    virtual void loadTextFile(const std::string& domain, const char* path,
                              std::vector<uint8_t>& bytes) = 0;
    virtual void saveFile(const std::string& domain, const char* path, const void* data,
                          int32_t count, bool append) = 0;
    virtual void setPermissionsRecursive(const std::string& domain, const char* path) = 0;
    virtual void copyFile(const std::string& sourceDomain, const char* sourcePath,
                          const std::string& destinationDomain, const char* destinationPath,
                          bool recursive) = 0;
    virtual bool moveRenameFile(const std::string& sourceDomain, const char* sourcePath,
                                const char* destinationDomain, const char* destinationPath,
                                bool noThrow) = 0;
    virtual void extractFile(const std::string& archiveDomain, const char* archivePath,
                             const std::string& destinationDomain,
                             const char* destinationPath) = 0;
    virtual bool execute(const std::string& kind, const std::string& domain, const char* path,
                         const char* arguments, bool elevate) = 0;
    virtual void restartAsAdmin(const char* arguments) = 0;
    virtual int64_t getFreeDiskSpace(const std::string& folder) = 0;
    virtual void createFolder(const std::string& domain, const char* path, bool parentOnly) = 0;
    virtual bool isFolderEmpty(const std::string& domain, const char* path) = 0;
};

class cIOResourceInstance : public iIOResourceInstance {
public:
    // Null arguments take the POSIX defaults.
    explicit cIOResourceInstance(std::shared_ptr<iSystemFolders> folders = nullptr,
                                 std::shared_ptr<iProgramLauncher> launcher = nullptr);
    ~cIOResourceInstance() override;

    // Domains
    WideString getResourcePath(const std::string& domain, const char* path) override;
    void setDomainPath(const std::string& domainKey, const WideString& folder) override;
    WideString lookupDomain(const std::string& domainKey);
    // What lookupDomain finds for a domain it has not cached: the redirect tables, install-data
    // folders and user id read from disk.
    WideString resolveDomain(const std::string& domainKey);
    WideString getPath(const WideString& product, const std::string& domain);
    WideString getSystemPath(const std::string& domain, bool appendSeparator = true);
    WideString getUserIdSubPath(const WideString& product);
    WideString readInstallRegistryPath(const std::string& valuePath, bool view32);
    void writeInstallRegistryPath(const std::string& valuePath, bool view32,
                                  const WideString& folder);
    WideString getBinaryFolder();
    // Answers whether an install-data folder beside the module exists (its argument is the
    // folder's path), in place of a plain stat; it may throw, and then the domain fails (and is
    // not cached). Set before the object is shared.
    using tFolderCheck = std::function<bool(const WideString& folder)>;
    void setInstallDataFolderCheck(tFolderCheck check) { fInstallDataFolderCheck = std::move(check); }
    // Runs resolveDomain for lookupDomain (on a thread of its own, say); it may throw, and then
    // the domain fails (and is not cached). Set before the object is shared.
    using tDomainResolver = std::function<WideString(cIOResourceInstance& io, const std::string& domainKey)>;
    void setDomainResolver(tDomainResolver resolver) { fDomainResolver = std::move(resolver); }

    // Files and folders
    bool fileExists(const std::string& domain, const char* path) override;
    bool isFolder(const std::string& domain, const char* path) override;
    int64_t getFileSize(const std::string& domain, const char* path) override;
    std::string getModificationDate(const std::string& domain, const char* path) override;
    void loadTextFile(const std::string& domain, const char* path,
                      std::vector<uint8_t>& bytes) override;
    void saveFile(const std::string& domain, const char* path, const void* data, int32_t count,
                  bool append) override;
    void setPermissionsRecursive(const std::string& domain, const char* path) override;
    void copyFile(const std::string& sourceDomain, const char* sourcePath,
                  const std::string& destinationDomain, const char* destinationPath,
                  bool recursive) override;
    bool moveRenameFile(const std::string& sourceDomain, const char* sourcePath,
                        const char* destinationDomain, const char* destinationPath,
                        bool noThrow) override;
    void extractFile(const std::string& archiveDomain, const char* archivePath,
                     const std::string& destinationDomain, const char* destinationPath) override;
    int64_t getFreeDiskSpace(const std::string& folder) override;
    void createFolder(const std::string& domain, const char* path, bool parentOnly) override;
    bool isFolderEmpty(const std::string& domain, const char* path) override;
    // Creates every missing folder of the full path.
    void createDirPath(const WideString& fullPath);
    void copyRecursive(const WideString& source, const WideString& destination);

    // Locks
    bool isResourceLocked(const std::string& domain, const char* path) override;
    std::shared_ptr<cResourceLock> lockResource(const std::string& domain,
                                                const char* path) override;

    // Program start
    bool execute(const std::string& kind, const std::string& domain, const char* path,
                 const char* arguments, bool elevate) override;
    bool systemExecute(const std::string& kind, const WideString& file,
                       const WideString& arguments, bool elevate);
    void restartAsAdmin(const char* arguments) override;
    std::string getBinaryName() override;

protected:
    // Development builds (plug-in name beginning "Pelmor ") may choose their redirect table.
    virtual bool isDevelopmentBuild();

private:
    WideString getSystemPathTraced(const std::string& domain);
    WideString installRegistryFile();
    void copyRecursive(const WideString& source, const WideString& destination, int depth);

    std::shared_ptr<iSystemFolders> fFolders;
    std::shared_ptr<iProgramLauncher> fLauncher;
    tFolderCheck fInstallDataFolderCheck;
    tDomainResolver fDomainResolver;
    // Guards the two caches below; never held while a domain is being resolved.
    std::shared_mutex fMutex;
    std::map<std::string, WideString> fDomainPaths;
    WideString fUserIdSubPath;
};

// "domain:path" for error texts ("NULL" for an absent path; the whole text "NULL" for an absent
// domain).
std::string resourceAsString(const char* domain, const char* path);
