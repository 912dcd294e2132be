/*
 * Turns a lock name into an escaped file name in a per-user folder and holds an exclusive flock on
 * that file. openInterProcessMutex checks the folder, opens the file, locks it and confirms that
 * the name still leads to it; closeInterProcessMutex reverses this and needs the same name and
 * folder. cInterProcessLock keeps the descriptor and an entry count behind a mutex, and the
 * resource and slot locks hold one such object for their own lifetime.
 */
#include "ResourceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "BryFiles.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "ProductConstants.h"

namespace {

// File names stay well below the system's 255-byte limit: longer names keep their start and
// end a hash of the whole.
constexpr size_t kMaxLockFileName = 200;

bool isPlainByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::char_traits<char>::find("-+.()_ ", 7, static_cast<char>(c)));
}

// Backslashes are unified before escaping, so "a\b" and "a/b" both give "a%2fb.lock". A "%" in the
// name becomes "%25", which keeps a literal "%2f" apart from an escaped slash.
std::string lockFileName(const std::string& name) {
    std::string unified = name;
    for (char& c : unified)
        if (c == '\\')
            c = '/';
    std::string safe;
    for (unsigned char c : unified) {
        // Dots are escaped too, though isPlainByte accepts them, so the only dot in the result is
        // that of the ".lock" suffix.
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
        // The tail is "~" and 16 hex digits, hence 17: 183 characters of the name stay, and
        // ".lock" brings the total to 205. Since "~" is itself escaped above, a shortened name
        // can't equal an unshortened one.
        safe = safe.substr(0, kMaxLockFileName - 17) + tail;
    }
    return safe + ".lock";
}

// Opens the lock file, creating it only when there is none: an existing file is opened as it
// is. Only a regular file of this user is used.
int openLockFile(const std::string& file) {
    // Opening and creating are separate steps, so another process can create or remove the file in
    // between. EEXIST from the second open and EINTR from either go round again, at most 100
    // times.
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // O_CLOEXEC matters for the lock itself: a program started by exec that inherited the
        // descriptor would keep the flock alive after this process closed its own.
        fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno == EINTR)
            continue;
        if (errno != ENOENT)
            break;
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            break;
    }
    if (fd < 0) {
        VEMORA_TRACE("Lock file %s: cannot open (%s)", file.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st;
    // Asked of the descriptor, not the path, so the answer is about the very file that was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        tracePrintf("Lock file %s refused: not a regular file of this user", file.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

// True while the name still leads to the open file: a holder removes the file before letting
// go, so a file reached just before that is no lock any more.
bool isStillNamed(int fd, const std::string& file) {
    // Device and inode together identify a file. Example: B opens inode 10 while A holds it, A
    // removes it and lets go, C creates inode 11 under the same name; B then locks inode 10, but
    // the numbers differ. A name that is gone also gives false.
    struct stat open, named;
    return ::fstat(fd, &open) == 0 && ::lstat(file.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Once per folder and reason: callers ask about locks all the time.
void traceLockFolderRefusedOnce(const std::string& folder, const std::string& why) {
    static std::mutex mutex;
    static std::set<std::string> traced;
    std::lock_guard<std::mutex> lock(mutex);
    // The set stops growing at 64 entries; from then on no further refusal is traced.
    if (traced.size() < 64 && traced.insert(folder + "\n" + why).second)
        tracePrintf("Lock folder %s refused: %s", folder.c_str(), why.c_str());
}

std::string lockFilePath(const std::string& name, const WideString& lockFolder) {
    return BryFiles::toSystemPath(BryFiles::withTrailingSeparator(lockFolder)) + lockFileName(name);
}

}  // namespace

std::string escapeFileName(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (isPlainByte(static_cast<unsigned char>(c))) {
            out.push_back(c);
        } else {
            char hex[12];
            // The cast through signed char extends the sign: 0xe9 becomes -23 and prints as
            // "%ffffffe9", ten bytes with the terminator. The result is part of lock names, so
            // processes that escape differently would lock different files.
            std::snprintf(hex, sizeof(hex), "%%%02x",
                          static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c))));
            out += hex;
        }
    }
    return out;
}

bool prepareLockFolder(const std::string& folder, std::string& why) {
    std::string bare = folder;
    // With a trailing slash lstat would follow a symbolic link, and the link check below would
    // never see it. A bare "/" is kept.
    while (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();
    // A folder that already exists is no error here, but its mode is left as it is and judged
    // below: 0755 passes, 0775 does not.
    if (::mkdir(bare.c_str(), 0700) != 0 && errno != EEXIST) {
        why = std::string("cannot be made: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::lstat(bare.c_str(), &st) != 0)
        why = std::string("cannot be read: ") + std::strerror(errno);
    else if (S_ISLNK(st.st_mode))
        why = "a symbolic link stands in its place";
    else if (!S_ISDIR(st.st_mode))
        why = "not a folder";
    else if (st.st_uid != ::geteuid())
        why = "owned by another user (" + std::to_string(st.st_uid) + ")";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why = "writable by other users";
    else
        return true;
    return false;
}

int openInterProcessMutex(const std::string& name, int timeoutMs, const WideString& lockFolder) {
    const std::string folder = BryFiles::toSystemPath(BryFiles::withTrailingSeparator(lockFolder));
    std::string why;
    if (!prepareLockFolder(folder, why)) {
        traceLockFolderRefusedOnce(folder, why);
        return -1;
    }
    const std::string file = lockFilePath(name, lockFolder);
    // Set once before the loop, so retries after a removed file share one time-out instead of
    // starting it anew.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const int fd = openLockFile(file);
        if (fd < 0)
            return -1;
        // Without the retry on EINTR, a signal would look like a lock held by someone else.
        auto tryLock = [fd](int how) {
            int rc;
            do
                rc = ::flock(fd, how);
            while (rc != 0 && errno == EINTR);
            return rc == 0;
        };
        bool taken = tryLock(LOCK_EX | LOCK_NB);
        if (!taken && timeoutMs < 0)
            taken = tryLock(LOCK_EX);
        // flock has no time-out of its own, so a limited wait polls every 5 ms.
        while (!taken && timeoutMs > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            taken = tryLock(LOCK_EX | LOCK_NB);
        }
        if (taken && isStillNamed(fd, file))
            return fd;
        ::close(fd);
        // Locked a file its holder removed on letting go: the name is free, try again.
        if (!taken)
            return -1;
    }
}

// The file must go before the descriptor is closed: once the lock is free, another process could
// take it and would then lose its file. A negative handle does nothing, which lets the destructor
// call this without a lock.
void closeInterProcessMutex(int handle, const std::string& name, const WideString& lockFolder) {
    if (handle < 0)
        return;
    const std::string file = lockFilePath(name, lockFolder);
    // Still holding the lock: nobody else removes or replaces the file meanwhile.
    if (isStillNamed(handle, file))
        (void)::unlink(file.c_str());
    ::close(handle);
}

WideString getDefaultLockFolder() {
    // One folder per user: a folder that every user shares can be made first, or filled, by
    // anyone. When the one in /tmp is not safe, the user's runtime folder, then a home folder.
    const std::string leaf = getManufacturerName() + " Locks";
    std::vector<std::string> candidates = {"/tmp/" + leaf + "-" + std::to_string(::geteuid()) +
                                           "/"};
    // Only absolute paths count; an unset, empty or relative value adds no candidate.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        candidates.push_back(std::string(runtime) + "/" + leaf + "/");
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        candidates.push_back(std::string(home) + "/." + leaf + "/");
    // The first folder that passes wins, and checking it also creates it. Processes exclude each
    // other only if they end up with the same folder.
    for (const std::string& folder : candidates) {
        std::string why;
        if (prepareLockFolder(folder, why))
            return BryFiles::fromSystemPath(folder);
        traceLockFolderRefusedOnce(folder, why);
    }
    // When every candidate was refused the first is returned anyway; openInterProcessMutex checks
    // it again, so taking a lock there fails with -1 as long as the cause remains.
    return BryFiles::fromSystemPath(candidates.front());
}

cInterProcessLock::cInterProcessLock(const std::string& name, const WideString& lockFolder)
    : fName(name), fFolder(lockFolder) {}

cInterProcessLock::~cInterProcessLock() {
    std::lock_guard<std::mutex> lock(fMutex);
    closeInterProcessMutex(fHandle, fName, fFolder);
    fHandle = -1;
    fEntries = 0;
}

// The count belongs to the object, not to a thread: while it is held, any thread entering through
// the same object succeeds at once. fMutex stays locked during a wait, so other calls on this
// object wait too.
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

// After two enters the first exit only lowers the count to 1; the second reaches 0 and frees the
// file. An exit without a lock is ignored.
void cInterProcessLock::exit() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fHandle < 0)
        return;
    if (--fEntries <= 0) {
        closeInterProcessMutex(fHandle, fName, fFolder);
        fHandle = -1;
        fEntries = 0;
    }
}

// fTaken is initialised from fLock, so fLock must stay declared before it in the class.
cResourceLock::cResourceLock(const std::string& name, const WideString& lockFolder)
    : fLock(name, lockFolder), fTaken(fLock.enter(0)) {
    VEMORA_TRACE("cResourceLock(%p): %s (%s)", static_cast<void*>(this), name.c_str(),
                 fTaken ? "taken" : "not taken");
}

// The lock is still held during this trace; fLock releases it after the body.
cResourceLock::~cResourceLock() {
    VEMORA_TRACE("cResourceLock(%p): killed: (%s)", static_cast<void*>(this),
                 fTaken ? "taken" : "not taken");
}

cInterProcessInstallScopedLock::cInterProcessInstallScopedLock()
    : cInterProcessInstallScopedLock(getDefaultLockFolder()) {}

// flock also conflicts between separate opens within one process, so a second object here gets the
// next slot. If the folder is refused, all 100 tries fail and fSlot stays -1.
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
    // The path is escaped here and its "%" again in lockFileName: domain "app" and path "a/b" end
    // as "Vemora%2fapp__a%252fb.lock". A null path is treated as an empty one.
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

// Probes by taking the lock and dropping it at the end of the expression, so the answer holds for
// that moment only. It is also true when this process holds the lock or when it could not be made.
bool cIOResourceInstance::isResourceLocked(const std::string& domain, const char* path) {
    return lockResource(domain, path) == nullptr;
}
