#pragma once
// Waits of the host's threads on files that may never answer (a share that hangs), counted for
// the process's exit: exit waits for a host call inside the library as long as that call works
// (files answering count as work), but not for long when all it does is wait on files that do
// not answer. Lock-free; the audio thread's offline waits count too.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace filewaits {

inline std::atomic<int>& waitingCount() noexcept
{
    static std::atomic<int> count{0};  // trivially destructible: still there during exit
    return count;
}

inline std::atomic<uint64_t>& progressCount() noexcept
{
    static std::atomic<uint64_t> count{0};
    return count;
}

// Threads waiting on a file now.
inline int waiting() noexcept
{
    return waitingCount().load();
}

// Changes whenever a file read that someone may wait for returns.
inline uint64_t progress() noexcept
{
    return progressCount().load();
}
inline void noteProgress() noexcept
{
    progressCount().fetch_add(1);
}

// Set once the process's exit has begun (by the library's exit wait): what only waits gives up
// at once, and an instance still opening stops at its next stage, so that exit, which waits for
// the calls inside, is not held long.
inline std::atomic<bool>& exitingFlag() noexcept
{
    static std::atomic<bool> exiting{false};
    return exiting;
}
inline bool exiting() noexcept
{
    return exitingFlag().load();
}
inline void noteExiting() noexcept
{
    exitingFlag().store(true);
}

// Threads of ours at work on a read for the library (its readers): exit cannot wait for them (a
// read may never answer), so while one is at work the library's statics are left to the
// process's end. A reader counts itself in before it looks at exiting(), and exit notes exiting
// before it counts them: either the reader sees exit and leaves the work, or exit sees it.
inline std::atomic<int>& ownWorkCount() noexcept
{
    static std::atomic<int> count{0};
    return count;
}
inline int ownWork() noexcept
{
    return ownWorkCount().load();
}

// Counts the calling thread in while it lives; false once exit has begun (leave the work).
class cOwnWork {
public:
    cOwnWork() noexcept
    {
        ownWorkCount().fetch_add(1);
        fAllowed = !exiting();
    }
    ~cOwnWork() { ownWorkCount().fetch_sub(1); }
    cOwnWork(const cOwnWork&) = delete;
    cOwnWork& operator=(const cOwnWork&) = delete;
    explicit operator bool() const noexcept { return fAllowed; }

private:
    bool fAllowed = false;
};

// Where the calling thread notes when its file calls return (steady ns), while a waiter watches
// its read: that waiter gives up only on a read that stopped moving, not on one that is slow.
inline std::atomic<int64_t>*& callReturnedSlot() noexcept
{
    static thread_local std::atomic<int64_t>* slot = nullptr;  // plain: nothing to destroy
    return slot;
}
// An open, a read or a listing of the calling thread returned.
inline void noteCallReturned() noexcept
{
    if (std::atomic<int64_t>* slot = callReturnedSlot()) {
        slot->store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
        noteProgress();
    }
}

// Counts the calling thread as waiting on a file while it lives.
class cScope {
public:
    cScope() noexcept { waitingCount().fetch_add(1); }
    ~cScope()
    {
        waitingCount().fetch_sub(1);
        noteProgress();
    }
    cScope(const cScope&) = delete;
    cScope& operator=(const cScope&) = delete;
};

}  // namespace filewaits
