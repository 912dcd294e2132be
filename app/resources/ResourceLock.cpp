#include "ResourceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "BryFiles.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"

namespace {

// File names stay well below the system's 255-byte limit: longer names keep their start and
// end a hash of the whole.
constexpr size_t kMaxLockFileName = 200;

bool isPlainByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::char_traits<char>::find("-+.()_ ", 7, static_cast<char>(c)));
}

std::string lockFileName(const std::string& name) {
    std::string unified = name;
    for (char& c : unified)
        if (c == '\\')
            c = '/';
    std::string safe;
    for (unsigned char c : unified) {
        if (isPlainByte(c) && c != '.') {
            safe.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02x", c);
            safe += hex;
        }
    }
    if (safe.size() > kMaxLockFileName) {
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : unified)
            hash = (hash ^ c) * 1099511628211ull;
        char tail[20];
        std::snprintf(tail, sizeof(tail), "~%016llx", static_cast<unsigned long long>(hash));
        safe = safe.substr(0, kMaxLockFileName - 17) + tail;
    }
    return safe + ".lock";
}

// The folder is shared by every user: sticky and writable by all.
bool ensureLockFolder(const std::string& folder) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (::mkdir(folder.c_str(), 01777) != 0 && errno != EEXIST)
        return false;
    (void)::chmod(folder.c_str(), 01777);
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string escapeFileName(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (isPlainByte(static_cast<unsigned char>(c))) {
            out.push_back(c);
        } else {
            char hex[12];
            std::snprintf(hex, sizeof(hex), "%%%02x",
                          static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c))));
            out += hex;
        }
    }
    return out;
}

int openInterProcessMutex(const std::string& name, int timeoutMs, const WideString& lockFolder) {
    const std::string folder = BryFiles::toSystemPath(BryFiles::withTrailingSeparator(lockFolder));
    if (!ensureLockFolder(folder))
        return -1;
    const std::string file = folder + lockFileName(name);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    // Other users must be able to open it too, whatever the creator's umask.
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0666) != 0666)
        (void)::fchmod(fd, 0666);

    auto tryLock = [fd] {
        int rc;
        do
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
        return rc == 0;
    };
    bool taken = tryLock();
    if (!taken && timeoutMs < 0) {
        int rc;
        do
            rc = ::flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        taken = rc == 0;
    } else if (!taken && timeoutMs > 0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!taken && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            taken = tryLock();
        }
    }
    if (!taken) {
        ::close(fd);
        return -1;
    }
    return fd;
}

cInterProcessLock::cInterProcessLock(const std::string& name, const WideString& lockFolder)
    : fName(name), fFolder(lockFolder) {}

cInterProcessLock::~cInterProcessLock() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fHandle >= 0)
        ::close(fHandle);  // closing the descriptor drops the flock
    fHandle = -1;
    fEntries = 0;
}

bool cInterProcessLock::enter(int timeoutMs) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fHandle >= 0) {
        ++fEntries;
        return true;
    }
    fHandle = openInterProcessMutex(fName, timeoutMs, fFolder);
    if (fHandle < 0)
        return false;
    fEntries = 1;
    return true;
}

void cInterProcessLock::exit() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fHandle < 0)
        return;
    if (--fEntries <= 0) {
        ::close(fHandle);
        fHandle = -1;
        fEntries = 0;
    }
}

cResourceLock::cResourceLock(const std::string& name, const WideString& lockFolder)
    : fLock(name, lockFolder), fTaken(fLock.enter(0)) {
    VEMORA_TRACE("cResourceLock(%p): %s (%s)", static_cast<void*>(this), name.c_str(),
                 fTaken ? "taken" : "not taken");
}

cResourceLock::~cResourceLock() {
    VEMORA_TRACE("cResourceLock(%p): killed: (%s)", static_cast<void*>(this),
                 fTaken ? "taken" : "not taken");
}

cInterProcessInstallScopedLock::cInterProcessInstallScopedLock()
    : cInterProcessInstallScopedLock(getDefaultLockFolder()) {}

cInterProcessInstallScopedLock::cInterProcessInstallScopedLock(const WideString& lockFolder) {
    for (int slot = 0; slot < 100; ++slot) {
        char name[32];
        std::snprintf(name, sizeof(name), "Vemora_Process/%02d", slot);
        fLock.reset(new cInterProcessLock(name, lockFolder));
        if (fLock->enter(0)) {
            VEMORA_TRACE("Took cInterProcessInstallScopedLock %d", slot);
            fSlot = slot;
            return;
        }
    }
    fLock.reset();
}

cInterProcessInstallScopedLock::~cInterProcessInstallScopedLock() = default;

// ---- The instance's operations ----

std::shared_ptr<cResourceLock> cIOResourceInstance::lockResource(const std::string& domain,
                                                                 const char* path) {
    const std::string name = "Vemora/" + domain + "__" + escapeFileName(path ? path : "");
    std::shared_ptr<cResourceLock> lock;
    try {
        lock = std::make_shared<cResourceLock>(name, fFolders->getFolder(eSystemFolder::kLocks));
    } catch (const std::exception& e) {
        VEMORA_TRACE("lockResource: %s", e.what());
        return nullptr;
    }
    if (!lock->isTaken())
        lock.reset();
    return lock;
}

bool cIOResourceInstance::isResourceLocked(const std::string& domain, const char* path) {
    return lockResource(domain, path) == nullptr;
}
