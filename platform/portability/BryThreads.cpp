/*
 * Runs run() methods on OS threads and supplies the event, lock and clock used around them. Thread
 * keeps its handle and start flags in Impl and shares a ThreadState with threadEntry, which
 * records the system id, applies a requested priority, calls run() and then marks the end.
 * Priority changes and timed waits reach the thread through that state, under its mutex. Event
 * stands apart: it pairs an atomic flag with a count of sleepers, so signal and wait cooperate
 * without a mutex.
 */
#include "BryThreads.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "BrySystem.h"

namespace BryThreads {

Exception::Exception(const std::string& text, int32_t code) : fMessage(text), fCode(code) {}

const char* Exception::what() const noexcept { return fMessage.c_str(); }

void throwSystemError(const std::string& message, int32_t code) {
    throw Exception(BrySystem::appendErrorCode(message, code), code);
}

Runnable::~Runnable() = default;

// Level 0 gives 3 * 10 / 10 = 3, Normal, and level 10 gives 6, TimeCritical. Level -7 gives 9 / 10
// = 0 and level 14 gives 72 / 10 = 7, so both fall to Idle. The 64-bit arithmetic keeps extreme
// levels from overflowing.
Priority priorityForLevel(int level) {
    int64_t index = 3 * (static_cast<int64_t>(level) + 10) / 10;
    if (index < 1 || index > 6)
        return Priority::Idle;
    return static_cast<Priority>(index);
}

namespace {

// Shared between the object and its OS thread, so a thread that outlives a detached object
// never touches freed memory.
struct ThreadState {
    std::mutex mutex;
    std::condition_variable ended;
    bool hasEnded = false;
    pid_t tid = 0;
    Priority priority = Priority::Normal;
    bool priorityRequested = false;
};

int niceForPriority(Priority p) {
    switch (p) {
        case Priority::Lowest: return 10;
        case Priority::BelowNormal: return 5;
        case Priority::AboveNormal: return -5;
        case Priority::Highest: return -10;
        case Priority::TimeCritical: return -15;
        default: return 0;
    }
}

// Linux nice values and policies are per thread; raising needs privileges, so failures are
// accepted silently and the thread keeps what it has.
void applyPriority(pid_t tid, Priority p) {
    sched_param param{};
    param.sched_priority = 0;
    if (p == Priority::Idle) {
        (void)::sched_setscheduler(tid, SCHED_IDLE, &param);
        return;
    }
    // A thread leaving Idle must change its policy too, since a new nice value alone would keep it
    // in SCHED_IDLE.
    if (::sched_getscheduler(tid) == SCHED_IDLE)
        (void)::sched_setscheduler(tid, SCHED_OTHER, &param);
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceForPriority(p));
}

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

struct Thread::Impl {
    std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
    std::thread thread;
    bool started = false;
    bool discarded = false;
};

static void threadEntry(Thread* thread, std::shared_ptr<ThreadState> state) {
    {
        // The id and the requested priority are handled under one lock: a setPriority() call
        // either comes first and is applied here, or comes later, sees the id and applies the
        // priority itself.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->tid = currentTid();
        if (state->priorityRequested)
            applyPriority(state->tid, state->priority);
    }
    try {
        thread->run();
    } catch (...) {
        // A failing run ends its thread quietly.
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->hasEnded = true;
    }
    state->ended.notify_all();
}

Thread::Thread() : fImpl(new Impl) {}

Thread::~Thread() {
    if (fImpl->thread.joinable()) {
        bool ended;
        {
            std::lock_guard<std::mutex> lock(fImpl->state->mutex);
            ended = fImpl->state->hasEnded;
        }
        // The owner joins a running thread before destroying it; if it did not, let the
        // thread go rather than abort the process.
        if (ended && fImpl->thread.get_id() != std::this_thread::get_id())
            fImpl->thread.join();
        else
            fImpl->thread.detach();
    }
}

void Thread::start() {
    if (fImpl->started || fImpl->discarded)
        throwSystemError("Error starting thread", 0);
    try {
        fImpl->thread = std::thread(threadEntry, this, fImpl->state);
    } catch (const std::system_error& e) {
        throw Exception("Error creating thread", e.code().value());
    }
    // Set after creation succeeds, so a failed start can be tried again.
    fImpl->started = true;
}

void Thread::setPriority(int level) {
    Priority p = priorityForLevel(level);
    ThreadState& s = *fImpl->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.priority = p;
    s.priorityRequested = true;
    // The thread needs this lock to mark its end, so it cannot finish meanwhile, and the id cannot
    // yet belong to a later thread that reused the number.
    if (s.tid != 0 && !s.hasEnded)
        applyPriority(s.tid, p);
}

Priority Thread::getPriority() const {
    std::lock_guard<std::mutex> lock(fImpl->state->mutex);
    return fImpl->state->priority;
}

void Thread::waitForExit() {
    if (!fImpl->started)
        throwSystemError("Error waiting on thread to finish", 0);
    if (fImpl->thread.joinable() && fImpl->thread.get_id() == std::this_thread::get_id())
        throwSystemError("Error waiting on thread to finish", EDEADLK);
    if (fImpl->thread.joinable())
        fImpl->thread.join();
}

// For a thread never started hasEnded stays false, so the call lasts the full time-out and returns
// false; so does a call made from inside run().
bool Thread::waitForExit(uint32_t milliseconds) {
    if (milliseconds == kWaitForever) {
        waitForExit();
        return true;
    }
    ThreadState& s = *fImpl->state;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!s.ended.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&] { return s.hasEnded; }))
            return false;
    }
    // hasEnded is already set, so this join waits just for the last steps of threadEntry and
    // releases the OS thread.
    if (fImpl->thread.joinable() && fImpl->thread.get_id() != std::this_thread::get_id())
        fImpl->thread.join();
    return true;
}

bool Thread::isRunning() const {
    if (!fImpl->started)
        return false;
    std::lock_guard<std::mutex> lock(fImpl->state->mutex);
    return !fImpl->state->hasEnded;
}

void Thread::kill() {
    if (!fImpl->started) {
        fImpl->discarded = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(fImpl->state->mutex);
        if (fImpl->state->hasEnded)
            return;
    }
    throwSystemError("Error killing thread", ENOTSUP);
}

uint64_t Thread::getThreadId() const {
    std::lock_guard<std::mutex> lock(fImpl->state->mutex);
    return static_cast<uint64_t>(fImpl->state->tid);
}

// Auto-reset event on a futex: signal is one atomic exchange, plus a wake-up call only while
// somebody sleeps, and takes no lock, so the audio thread can signal a worker.
struct Event::Cell {
    std::atomic<int32_t> signalled{0};
    std::atomic<int32_t> sleepers{0};
};

namespace {
long futex(std::atomic<int32_t>* word, int op, int32_t value, const timespec* timeout) {
    return ::syscall(SYS_futex, reinterpret_cast<int32_t*>(word), op, value, timeout, nullptr, 0);
}
}  // namespace

// The kernel compares and sleeps on a plain 32-bit word, so the atomic must hold nothing beside
// its value.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "futex word");

Event::Event() : fCell(new Cell) {}
Event::~Event() = default;

// The flag is set before sleepers is read, while wait() raises sleepers before it rechecks the
// flag. In the sequentially consistent order at least one side sees the other, so no wake-up is
// lost. One waiter is woken because one signal releases one wait.
void Event::signal() {
    fCell->signalled.exchange(1);
    if (fCell->sleepers.load() > 0)
        futex(&fCell->signalled, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

bool Event::wait(uint32_t milliseconds) {
    Cell& c = *fCell;
    if (c.signalled.exchange(0) == 1)
        return true;
    if (milliseconds == 0)
        return false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    c.sleepers.fetch_add(1);
    bool got = false;
    for (;;) {
        // A wake-up does not hand over the signal: another waiter may have taken the flag first,
        // and this one then sleeps again for the time left. After a time-out the flag is tried
        // once more before giving up.
        if (c.signalled.exchange(0) == 1) {
            got = true;
            break;
        }
        timespec timeout{};
        const timespec* limit = nullptr;
        if (milliseconds != kWaitForever) {
            // FUTEX_WAIT takes a relative time, so each round computes what remains until the
            // fixed deadline; 1.5 s left becomes tv_sec 1 and tv_nsec 500000000.
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                break;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            limit = &timeout;
        }
        // Sleeps only while the flag is still 0; a signal in between makes this return at once.
        if (futex(&c.signalled, FUTEX_WAIT_PRIVATE, 0, limit) != 0 && errno != EAGAIN &&
            errno != EINTR && errno != ETIMEDOUT) {
            int code = errno;
            c.sleepers.fetch_sub(1);
            throwSystemError("Error waiting on an event", code);
        }
    }
    c.sleepers.fetch_sub(1);
    return got;
}

// A thread that locked n times must unlock n times before another can enter.
struct Mutex::Cell {
    std::recursive_mutex mutex;
};

Mutex::Mutex() : fCell(new Cell) {}
Mutex::~Mutex() = default;
void Mutex::lock() { fCell->mutex.lock(); }
void Mutex::unlock() { fCell->mutex.unlock(); }

MutexLock::MutexLock(Mutex& mutex) : fMutex(mutex) { fMutex.lock(); }
MutexLock::~MutexLock() { fMutex.unlock(); }

uint64_t getCurrentThreadId() { return static_cast<uint64_t>(currentTid()); }

uint32_t getTickCount() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The narrowing keeps the low 32 bits. From 0xFFFFFFF0 to 0x00000010 the unsigned difference
    // is 0x20, or 32 ms, across the wrap.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void yield() { ::sched_yield(); }

}  // namespace BryThreads
