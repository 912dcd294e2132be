#pragma once
// Threads created stopped and started explicitly, auto-reset events, re-entrant mutexes with
// a scoped lock, a portable priority scale and small atomic helpers.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace BryThreads {

// Waits with this time-out never end by time-out.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

class Exception : public std::exception {
public:
    // text: the full message; code: the system error code (0 for none).
    Exception(const std::string& text, int32_t code);
    const char* what() const noexcept override;
    int32_t getCode() const { return fCode; }

private:
    std::string fMessage;
    int32_t fCode;
};

// Throws an Exception whose text is the message, then, for a code other than 0,
// " : " + the system's text for it (when there is one) and " [" + code + "]".
[[noreturn]] void throwSystemError(const std::string& message, int32_t code);

class Runnable {
public:
    virtual void run() = 0;
    virtual ~Runnable();
};

// Scheduling classes of the portable priority scale.
enum class Priority { Idle = 0, Lowest, BelowNormal, Normal, AboveNormal, Highest, TimeCritical };

// Level n maps to index trunc(3 (n + 10) / 10): 1..6 = Lowest..TimeCritical, anything else Idle.
Priority priorityForLevel(int level);

// A thread that runs its own run(). The object is created stopped; start() runs run() on a new
// OS thread once. An exception escaping run() ends the thread quietly. The owner stops and
// joins a started thread (waitForExit) before destroying the object.
class Thread : public Runnable {
public:
    Thread();
    ~Thread() override;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Throws "Error starting thread" (code 0) when called a second time or after kill(),
    // "Error creating thread" (errno) when the system cannot create the thread.
    void start();
    // Best effort: priorities the process may not take are left as they are; never throws for a
    // thread of this process. Applied when the thread starts if it is not running yet.
    void setPriority(int level);
    Priority getPriority() const;
    // Waits for run() to return. Throws "Error waiting on thread to finish" for a thread that
    // was never started or when called from the thread itself (both would wait forever).
    void waitForExit();
    // true when the thread has ended, false on time-out (also for a thread never started).
    bool waitForExit(uint32_t milliseconds);
    bool isRunning() const;
    // A thread that was never started is discarded (it will never run); a running thread cannot
    // be terminated on this system and throws "Error killing thread"; an ended one is left alone.
    void kill();
    // System id of the thread once it runs (0 before).
    uint64_t getThreadId() const;

    struct Impl;

private:
    std::unique_ptr<Impl> fImpl;
};

// Auto-reset event, initially not signalled: one signal releases one wait; signals before a
// wait do not add up. signal() takes no lock and never blocks (safe on the audio thread).
class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void signal();
    // true when signalled (and resets it), false on time-out; kWaitForever waits without end.
    bool wait(uint32_t milliseconds);

private:
    struct Cell;
    std::unique_ptr<Cell> fCell;
};

// Re-entrant for the owning thread.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();

private:
    struct Cell;
    std::unique_ptr<Cell> fCell;
};

class MutexLock {
public:
    explicit MutexLock(Mutex& mutex);
    virtual ~MutexLock();
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& fMutex;
};

// Sequentially consistent atomic operations on plain 32-bit counters.
inline int32_t atomicAdd(int32_t& counter, int32_t delta) {
    return __atomic_add_fetch(&counter, delta, __ATOMIC_SEQ_CST);
}
inline int32_t atomicIncrement(int32_t& counter) { return atomicAdd(counter, 1); }
inline int32_t atomicDecrement(int32_t& counter) { return atomicAdd(counter, -1); }
// Stores the value and returns it.
inline int32_t atomicSet(int32_t& target, int32_t value) {
    __atomic_exchange_n(&target, value, __ATOMIC_SEQ_CST);
    return value;
}
// Stores the value and returns the previous one.
inline int32_t atomicExchange(int32_t& target, int32_t value) {
    return __atomic_exchange_n(&target, value, __ATOMIC_SEQ_CST);
}
template <typename T>
inline T* atomicExchangePointer(T*& target, T* value) {
    return __atomic_exchange_n(&target, value, __ATOMIC_SEQ_CST);
}
// true when target held expected and now holds desired.
inline bool atomicCompareAndSwap(int32_t& target, int32_t expected, int32_t desired) {
    return __atomic_compare_exchange_n(&target, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

uint64_t getCurrentThreadId();
// Milliseconds of a monotonic clock, wrapping at 2^32 (compare by unsigned difference).
uint32_t getTickCount();
void yield();

}  // namespace BryThreads
