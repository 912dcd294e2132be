#pragma once
// Stopping a tool (SIGINT, SIGTERM, SIGHUP) while it writes: the partial files it has
// registered are removed and the process ends by the same signal, so the shell sees the
// conventional status (130, 143, 129). The handler only reads a fixed table and calls
// unlink, signal and raise: nothing in it allocates or locks.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace toolsignals {

constexpr int kSlots = 32;
constexpr size_t kPathBytes = 4096;

namespace detail {

enum : int { kFree = 0, kFilling = 1, kReady = 2 };

struct sSlot {
    std::atomic<int> state{kFree};
    bool folder = false;
    char path[kPathBytes];
};

inline sSlot gSlots[kSlots];
// While held, a stop waits in gPending until the last hold goes (a partial file is being made
// and not yet registered, or the other way round).
inline std::atomic<int> gHolds{0};
inline std::atomic<int> gPending{0};
inline constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes the file, or the folder and what it holds (at most 16 folders deep), with calls that
// are safe in a signal handler and a small buffer on the stack.
inline bool removeTreeAt(int parent, const char* name, int depth)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return ::unlinkat(parent, name, 0) == 0;
    // Removing entries while reading the folder may skip some: read it again until a pass
    // removes nothing.
    for (bool removed = true; removed && depth < 16;) {
        removed = false;
        ::lseek(fd, 0, SEEK_SET);
        alignas(8) char buffer[1024];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (long at = 0; at < n;) {
                const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                at += entry->d_reclen;
                const char* child = entry->d_name;
                if (child[0] == '.' && (child[1] == 0 || (child[1] == '.' && child[2] == 0)))
                    continue;
                if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
                    removed |= removeTreeAt(fd, child, depth + 1);
                else
                    removed |= ::unlinkat(fd, child, 0) == 0;
            }
        }
    }
    ::close(fd);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

inline void removePartials()
{
    for (sSlot& slot : gSlots)
        if (slot.state.load(std::memory_order_acquire) == kReady) {
            if (slot.folder)
                removeTreeAt(AT_FDCWD, slot.path, 0);
            else
                ::unlink(slot.path);
        }
}

[[noreturn]] inline void stopBy(int signal)
{
    removePartials();
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // not reached: the default action ends the process
}

inline void onSignal(int signal)
{
    gPending.store(signal);
    if (gHolds.load() == 0) {
        if (const int pending = gPending.exchange(0))
            stopBy(pending);
    }
}

}  // namespace detail

// Installs the handler for SIGINT, SIGTERM and SIGHUP; a signal the process was started with
// ignored (nohup, a background job) stays ignored.
inline void install()
{
    for (int signal : detail::kSignals) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = detail::onSignal;
        sigemptyset(&action.sa_mask);
        for (int other : detail::kSignals)
            sigaddset(&action.sa_mask, other);
        ::sigaction(signal, &action, nullptr);
    }
}

// Defers a stop for as long as it lives.
class cHold {
public:
    cHold() { detail::gHolds.fetch_add(1); }
    ~cHold() { release(); }
    cHold(const cHold&) = delete;
    cHold& operator=(const cHold&) = delete;
    void release()
    {
        if (fHeld) {
            fHeld = false;
            detail::gHolds.fetch_sub(1);
            if (const int pending = detail::gPending.exchange(0))
                detail::stopBy(pending);
        }
    }

private:
    bool fHeld = true;
};

// A partial file, or folder with all it holds, that a stop removes for as long as this lives. A path too long for the table (or a full table) is not registered.
class cPartialPath {
public:
    cPartialPath() = default;
    explicit cPartialPath(const std::string& path, bool folder = false) { set(path, folder); }
    ~cPartialPath() { clear(); }
    cPartialPath(const cPartialPath&) = delete;
    cPartialPath& operator=(const cPartialPath&) = delete;

    void set(const std::string& path, bool folder = false)
    {
        clear();
        if (path.empty() || path.size() >= kPathBytes)
            return;
        for (int i = 0; i < kSlots; ++i) {
            int expected = detail::kFree;
            if (detail::gSlots[i].state.compare_exchange_strong(expected, detail::kFilling)) {
                detail::gSlots[i].folder = folder;
                std::memcpy(detail::gSlots[i].path, path.c_str(), path.size() + 1);
                detail::gSlots[i].state.store(detail::kReady, std::memory_order_release);
                fSlot = i;
                return;
            }
        }
    }
    void clear()
    {
        if (fSlot >= 0)
            detail::gSlots[fSlot].state.store(detail::kFree, std::memory_order_release);
        fSlot = -1;
    }

private:
    int fSlot = -1;
};

}  // namespace toolsignals
