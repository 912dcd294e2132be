#pragma once
// Locks across processes, taken without waiting: one per resource (domain, path) and the
// install slot of each process. A lock is a flock on a file of the user's lock folder, so the
// system frees it when its holder ends in any way. Within a process a second lock of the same
// name fails as well. A holder removes its file when it lets go; a taker checks that the file
// it locked is still the one of that name.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "WideString.h"

// "%xx" for every byte of the path other than letters, digits and "-+.()_ "; bytes from 0x80 up
// give "%ffffff" and two digits.
std::string escapeFileName(const std::string& path);

// Opens the lock file of the name in the folder and locks it: -1 (no lock) when another holder
// has it within the time-out (0: do not wait; negative: wait without limit), else the file
// descriptor that holds the lock.
int openInterProcessMutex(const std::string& name, int timeoutMs, const WideString& lockFolder);
// Lets go of a lock that openInterProcessMutex gave: removes its file, then closes it.
void closeInterProcessMutex(int handle, const std::string& name, const WideString& lockFolder);

// Makes the lock folder (one level, mode 0700) when missing, then checks it: a real folder,
// not a link, owned by this user and writable by nobody else. Otherwise false with the reason:
// anyone who could write there could plant or swap lock files.
bool prepareLockFolder(const std::string& folder, std::string& why);

class cInterProcessLock {
public:
    cInterProcessLock(const std::string& name, const WideString& lockFolder);
    ~cInterProcessLock();
    cInterProcessLock(const cInterProcessLock&) = delete;
    cInterProcessLock& operator=(const cInterProcessLock&) = delete;

    // Re-entrant for this object: each successful enter needs one exit.
    bool enter(int timeoutMs);
    void exit();

private:
    std::string fName;
    WideString fFolder;
    std::mutex fMutex;
    int fHandle = -1;
    int fEntries = 0;
};

class cResourceLock {
public:
    cResourceLock(const std::string& name, const WideString& lockFolder);
    ~cResourceLock();
    bool isTaken() const { return fTaken; }

private:
    cInterProcessLock fLock;
    bool fTaken;
};

// The first free slot of 0..99 ("Vemora_Process/%02d"), held until destruction; -1 when all
// are taken.
class cInterProcessInstallScopedLock {
public:
    explicit cInterProcessInstallScopedLock(const WideString& lockFolder);
    cInterProcessInstallScopedLock();  // the default lock folder
    ~cInterProcessInstallScopedLock();
    int32_t getSlot() const { return fSlot; }

private:
    std::unique_ptr<cInterProcessLock> fLock;
    int32_t fSlot = -1;
};
