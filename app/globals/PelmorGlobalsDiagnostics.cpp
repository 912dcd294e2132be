// Named in-process mutexes, the model dump and the crash handler.
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <time.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Alert.h"
#include "BryThreads.h"
#include "CrashLogging.h"
#include "LogUtils.h"
#include "Model.h"
#include "PelmorGlobalsImpl.h"
#include "StringUtils.h"

// ---- Named mutexes ----

namespace {

// Keeps its mutex alive for as long as it holds it, so a holder may outlive the globals. The
// reference is a base declared before the lock, so it is made before and released after it.
struct sNamedMutexRef {
    std::shared_ptr<BryThreads::Mutex> mutex;
};

class cNamedMutexLock : private sNamedMutexRef, public BryThreads::MutexLock {
public:
    explicit cNamedMutexLock(std::shared_ptr<BryThreads::Mutex> named)
        : sNamedMutexRef{std::move(named)}, BryThreads::MutexLock(*mutex) {}
};

}  // namespace

std::shared_ptr<BryThreads::MutexLock> cPelmorGlobals::lockMutex(const std::string& name) {
    cTraceScope scope(true);
    scope.enter("cPelmorGlobals::lockMutex");
    VEMORA_TRACE("locking global mutex %s", name.c_str());
    std::shared_ptr<BryThreads::Mutex> mutex;
    {
        // Held only to find or add the entry, never while waiting for a named mutex.
        std::lock_guard<std::mutex> lock(fNamedMutexMutex);
        std::shared_ptr<BryThreads::Mutex>& entry = fNamedMutexes[name];
        if (!entry)
            entry = std::make_shared<BryThreads::Mutex>();
        mutex = entry;
    }
    return std::make_shared<cNamedMutexLock>(std::move(mutex));
}

// ---- Model dump ----

void cPelmorGlobals::modelDebug(Model::iStore& store, bool always, std::vector<int32_t>* rows) {
    static const char* const kDumpPath = "Settings/model_debug.txt";
    try {
        std::vector<std::string> names;
        const int32_t count = store.getObjectCount();
        names.reserve(static_cast<size_t>(count > 0 ? count : 0));
        for (int32_t row = 0; row < count; ++row)
            names.emplace_back(store.getName(row));
        if (names.empty() && !always)
            return;

        std::string text;
        text.reserve(2 * 1024 * 1024);
        std::string value;
        for (const std::string& name : names) {
            const int32_t row = store.find(name);
            if (rows != nullptr)
                rows->push_back(row);
            Model::valueToString(store, row, value, 127);
            replaceAll(value, "\n", "");
            text += name;
            text += ',';
            text += value;
            text += '\n';
        }
        try {
            removeResource("user", kDumpPath, false);
        } catch (...) {
            // A dump that is not there yet is the usual case.
        }
        saveTextResource("user", kDumpPath, false, text, false);
    } catch (const std::bad_alloc& error) {
        alert(getFatalErrorText(true) + "modelDebug() exception: " + error.what());
    } catch (const std::exception& error) {
        alert(getFatalErrorText(false) + "modelDebug() exception: " + error.what());
    } catch (...) {
        alert(getFatalErrorText(false) + "modelDebug()unknown exception");
    }
}

// ---- Crash handler ----
//
// A crash runs the handler on the crashing thread: it traces "crashLogging" and the
// back-trace, writes the crash text beside the log, then hands the signal to the action that was
// there before (the host's own handler, or the default action that ends the process). Tracing is
// not async-signal-safe (the log takes a lock and formats); a watchdog alarm ends the process
// with the same signal should the handler block.
//
// Everything set here is process-wide or belongs to a host thread, and points into this library:
// it is put back when the last globals that installed it go, and at the latest when the library
// is unloaded. The state is plain data, so that no static destructor takes it away while a
// crash at exit still needs it.
//
// Several plug-in libraries of ours may share a process (the VST2 and the AAX library, or two
// copies under other names), each with its own copy of this code. They meet in one crash chain
// that lies outside every library's image: a copy whose previous action was another copy's
// handler does not keep that handler, but looks up at crash time the copy below it that is still
// installed, or else the host's action that was there before the first copy. So no action that a
// copy keeps points into a library that may go, and the last copy to go puts back the host's.

namespace {

const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kCrashSignalCount = sizeof kCrashSignals / sizeof kCrashSignals[0];
constexpr unsigned kCrashWatchdogSeconds = 10;

// An installing thread's alternate stack, so that a stack overflow there can still be reported.
// It is mapped apart from the library's image, below a guard page: a thread whose stack cannot
// be put back (the globals went on another thread) keeps memory that outlives the library.
constexpr size_t kAlternateStackSize = 256 * 1024;
constexpr int kMaxAlternateStacks = 16;

struct sAlternateStack {
    long thread;    // 0: a free entry
    void* mapping;  // guard page and stack
    size_t mappingSize;
    void* stack;
};

// The process's crash chain: the copies of this code that have their handler installed, and the
// host's actions from before the first of them. Found by every copy under its name in the
// process's memory map; a fork's child gets a copy of its own. Changed under its spin lock
// (copies share no mutex type's layout guarantee), read lock-free by the crash handlers.
constexpr int kMaxChainCopies = 16;
constexpr char kCrashChainName[] = "pelmor-crash-chain-1";

struct sChainCopy {
    std::atomic<uintptr_t> handler;  // 0: a free entry
    std::atomic<long long> order;    // of installing
};

struct sCrashChain {
    std::atomic<unsigned long long> made;  // when it was made (0 while being made): the oldest wins
    std::atomic<int> lock;
    long long lastOrder;
    // The actions before the first copy went in, in the order of kCrashSignals.
    struct sigaction host[kCrashSignalCount];
    sChainCopy copies[kMaxChainCopies];
    // The threads' alternate stacks of every copy: a copy that goes while others stay leaves its
    // stacks to them (a thread that had one took no other), and the last one puts them back.
    sAlternateStack stacks[kMaxAlternateStacks];
};

pthread_mutex_t gCrashMutex = PTHREAD_MUTEX_INITIALIZER;
int gCrashUsers = 0;
// The actions that were there before ours, in the order of kCrashSignals; read by the handler.
// One that was another copy's handler is not called: the chain says what is below us.
struct sigaction gPreviousActions[kCrashSignalCount];
bool gPreviousIsCopy[kCrashSignalCount];
// Where we are in the chain; the order stays after we leave it, for a handler of ours that a
// host's handler still calls.
std::atomic<sCrashChain*> gChain{nullptr};
int gChainEntry = -1;
std::atomic<long long> gChainOrder{0};
// Used when the process's chain cannot be had: this library alone.
sCrashChain gOwnChain;

std::atomic<long> gCrashThread{0};
std::atomic<int> gCrashSignal{0};

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

int crashSignalIndex(int signal) {
    for (int i = 0; i < kCrashSignalCount; ++i)
        if (kCrashSignals[i] == signal)
            return i;
    return -1;
}

long currentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// Ends the process with the signal through its default action.
void dieBySignal(int signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

void crashWatchdog(int) { dieBySignal(gCrashSignal.load()); }

void crashSignalHandler(int signal, siginfo_t* info, void* context);

bool isOurAction(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &crashSignalHandler;
}

// A copy's handler as its action: the flags and mask that every copy installs with.
struct sigaction copyAction(uintptr_t handler) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(handler);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return action;
}

// The entry of the copy whose handler the action is, -1 when it is none still in the chain.
int chainCopyOf(const sCrashChain& chain, const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) == 0 || action.sa_sigaction == nullptr)
        return -1;
    const uintptr_t handler = reinterpret_cast<uintptr_t>(action.sa_sigaction);
    for (int i = 0; i < kMaxChainCopies; ++i)
        if (chain.copies[i].handler.load(std::memory_order_acquire) == handler)
            return i;
    return -1;
}

// What is below a copy that went in at `order`: the next copy still in the chain, else the host's
// action. Async-signal-safe.
struct sigaction actionBelow(const sCrashChain& chain, long long order, int index) {
    uintptr_t below = 0;
    long long belowOrder = 0;
    for (const sChainCopy& copy : chain.copies) {
        const uintptr_t handler = copy.handler.load(std::memory_order_acquire);
        const long long copyOrder = copy.order.load(std::memory_order_acquire);
        if (handler != 0 && copyOrder < order && copyOrder > belowOrder) {
            below = handler;
            belowOrder = copyOrder;
        }
    }
    return below != 0 ? copyAction(below) : chain.host[index];
}

struct sigaction actionBelowUs(int index) {
    const sCrashChain* chain = gChain.load(std::memory_order_acquire);
    if (chain == nullptr) {
        struct sigaction fallback;
        std::memset(&fallback, 0, sizeof fallback);
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        return fallback;
    }
    return actionBelow(*chain, gChainOrder.load(std::memory_order_acquire), index);
}

// What the signal would have done without us: the previous handler runs as the kernel would run
// it (its mask, a reset when it asked for one); an ignored signal that a fault raised ends the
// process as the kernel would; the default action ends it.
void passToPreviousAction(int signal, siginfo_t* info, void* context) {
    const int index = crashSignalIndex(signal);
    if (index < 0)
        dieBySignal(signal);
    const struct sigaction previous =
        gPreviousIsCopy[index] ? actionBelowUs(index) : gPreviousActions[index];
    const bool withInfo = (previous.sa_flags & SA_SIGINFO) != 0;
    if (withInfo ? previous.sa_sigaction == nullptr || isOurAction(previous)
                 : previous.sa_handler == SIG_DFL)
        dieBySignal(signal);
    if (!withInfo && previous.sa_handler == SIG_IGN) {
        const bool fromFault = info != nullptr && info->si_code > 0 && signal != SIGABRT;
        if (fromFault)
            dieBySignal(signal);
        return;
    }
    sigset_t mask = previous.sa_mask;
    if ((previous.sa_flags & SA_NODEFER) == 0)
        sigaddset(&mask, signal);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &mask, &before);
    if ((previous.sa_flags & SA_RESETHAND) != 0) {
        struct sigaction reset;
        std::memset(&reset, 0, sizeof reset);
        reset.sa_handler = SIG_DFL;
        sigemptyset(&reset.sa_mask);
        ::sigaction(signal, &reset, nullptr);
    }
    if (withInfo)
        previous.sa_sigaction(signal, info, context);
    else
        previous.sa_handler(signal);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void crashSignalHandler(int signal, siginfo_t* info, void* context) {
    const long self = currentThreadId();
    for (;;) {
        long expected = 0;
        if (gCrashThread.compare_exchange_strong(expected, self))
            break;
        // A fault inside our own handler skips the crash text. Another thread that crashes
        // meanwhile waits for the first one: the process ends, or a host's handler recovers.
        if (expected == self) {
            passToPreviousAction(signal, info, context);
            return;
        }
        const struct timespec pause = {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    gCrashSignal.store(signal);
    struct sigaction watchdog;
    std::memset(&watchdog, 0, sizeof watchdog);
    watchdog.sa_handler = crashWatchdog;
    sigemptyset(&watchdog.sa_mask);
    struct sigaction hostAlarm;
    ::sigaction(SIGALRM, &watchdog, &hostAlarm);
    const unsigned hostAlarmLeft = ::alarm(kCrashWatchdogSeconds);

    tracePrintf("crashLogging");
    traceStack();
    createMiniDump(signal);

    // The host's alarm as it was, then its own crash handling.
    ::alarm(0);
    ::sigaction(SIGALRM, &hostAlarm, nullptr);
    if (hostAlarmLeft != 0)
        ::alarm(hostAlarmLeft);
    gCrashThread.store(0);
    passToPreviousAction(signal, info, context);
}

bool writeAll(int fd, const char* text, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// ---- The process's crash chain ----

// Held for a few system calls only. One still held after a second has no holder left (a fork's
// child gets the lock as a thread of its parent held it): it is taken over rather than waited
// for without end.
class cChainLock {
public:
    explicit cChainLock(sCrashChain& chain) : fChain(chain) {
        for (int wait = 0; fChain.lock.exchange(1, std::memory_order_acquire) != 0 && wait < 10000;
             ++wait) {
            const struct timespec pause = {0, 100 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    ~cChainLock() { fChain.lock.store(0, std::memory_order_release); }
    cChainLock(const cChainLock&) = delete;
    cChainLock& operator=(const cChainLock&) = delete;

private:
    sCrashChain& fChain;
};

size_t chainMappingSize() {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (sizeof(sCrashChain) + page - 1) / page * page;
}

// The oldest chain in the process's memory map, nullptr when there is none. A chain that is
// being made is waited for (briefly): it may be older than one that is made already.
sCrashChain* oldestChainInMap() {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::string maps;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        maps.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const std::string name = std::string("/memfd:") + kCrashChainName;
    sCrashChain* oldest = nullptr;
    unsigned long long oldestMade = 0;
    size_t start = 0;
    while (start < maps.size()) {
        size_t end = maps.find('\n', start);
        if (end == std::string::npos)
            end = maps.size();
        const std::string line = maps.substr(start, end - start);
        start = end + 1;
        const size_t at = line.find(name);
        // The name alone, not one that only begins with it.
        if (at == std::string::npos ||
            (at + name.size() < line.size() && line[at + name.size()] != ' '))
            continue;
        unsigned long low = 0, high = 0, offset = 0;
        char permissions[8] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx", &low, &high, permissions, &offset) != 4 ||
            offset != 0 || high - low < sizeof(sCrashChain) || std::strncmp(permissions, "rw", 2) != 0)
            continue;
        auto* chain = reinterpret_cast<sCrashChain*>(low);
        unsigned long long made = chain->made.load(std::memory_order_acquire);
        for (int wait = 0; made == 0 && wait < 1000; ++wait) {
            const struct timespec pause = {0, 1000 * 1000};
            ::nanosleep(&pause, nullptr);
            made = chain->made.load(std::memory_order_acquire);
        }
        if (made != 0 && (oldest == nullptr || made < oldestMade ||
                          (made == oldestMade && chain < oldest))) {
            oldest = chain;
            oldestMade = made;
        }
    }
    return oldest;
}

// The process's chain: the one another copy made, or a new one. Two copies that make one at
// once both take the older: each looks again once its own is stamped, when every older one is
// in the map. Without a memory map to search this library keeps a chain of its own.
sCrashChain* findCrashChain() {
    if (sCrashChain* found = oldestChainInMap())
        return found;
    const int fd = static_cast<int>(::syscall(SYS_memfd_create, kCrashChainName, 1u /* MFD_CLOEXEC */));
    if (fd < 0)
        return &gOwnChain;
    const size_t size = chainMappingSize();
    void* mapping = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
        // Private: a fork's child keeps a chain of its own.
        mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED)
        return &gOwnChain;
    auto* made = new (mapping) sCrashChain();
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    made->made.store(static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
                         static_cast<unsigned long long>(now.tv_nsec) + 1,
                     std::memory_order_release);
    sCrashChain* oldest = oldestChainInMap();
    // Never unmapped: a copy that looked meanwhile may hold it.
    return oldest != nullptr ? oldest : made;
}

// The process's chain, found on first use. Under gCrashMutex.
sCrashChain& crashChain() {
    sCrashChain* chain = gChain.load(std::memory_order_acquire);
    if (chain == nullptr) {
        chain = findCrashChain();
        gChain.store(chain, std::memory_order_release);
    }
    return *chain;
}

// Puts our handler in for every crash signal, and us into the chain. Under gCrashMutex.
void joinCrashChain() {
    sCrashChain* chain = &crashChain();
    cChainLock chainLock(*chain);
    bool othersIn = false;
    int free = -1;
    for (int i = 0; i < kMaxChainCopies; ++i) {
        if (chain->copies[i].handler.load(std::memory_order_relaxed) != 0)
            othersIn = true;
        else if (free < 0)
            free = i;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = crashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kCrashSignalCount; ++i) {
        struct sigaction previous;
        if (::sigaction(kCrashSignals[i], nullptr, &previous) != 0)
            continue;
        // Ours still there from before is not a host's action to pass the signal to.
        if (isOurAction(previous)) {
            std::memset(&previous, 0, sizeof previous);
            previous.sa_handler = SIG_DFL;
            sigemptyset(&previous.sa_mask);
        }
        gPreviousIsCopy[i] = free >= 0 && chainCopyOf(*chain, previous) >= 0;
        if (free >= 0 && !othersIn)
            chain->host[i] = previous;
        gPreviousActions[i] = previous;
        ::sigaction(kCrashSignals[i], &action, nullptr);
    }
    // A chain that is full: this copy keeps its previous actions as they are.
    if (free >= 0) {
        const long long order = ++chain->lastOrder;
        gChainOrder.store(order, std::memory_order_release);
        chain->copies[free].order.store(order, std::memory_order_release);
        chain->copies[free].handler.store(reinterpret_cast<uintptr_t>(&crashSignalHandler),
                                          std::memory_order_release);
        gChainEntry = free;
    }
}

// Gives the calling thread an alternate stack of ours when it has none. Under gCrashMutex.
void installAlternateStack() {
    stack_t current;
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0)
        return;
    sCrashChain& chain = crashChain();
    cChainLock chainLock(chain);
    sAlternateStack* entry = nullptr;
    for (sAlternateStack& candidate : chain.stacks)
        if (candidate.thread == 0) {
            entry = &candidate;
            break;
        }
    if (entry == nullptr)
        return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t size = kAlternateStackSize + page;
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    ::mprotect(mapping, page, PROT_NONE);  // an overflow of the alternate stack faults
    stack_t alternate;
    std::memset(&alternate, 0, sizeof alternate);
    alternate.ss_sp = static_cast<char*>(mapping) + page;
    alternate.ss_size = kAlternateStackSize;
    if (::sigaltstack(&alternate, nullptr) != 0) {
        ::munmap(mapping, size);
        return;
    }
    *entry = sAlternateStack{currentThreadId(), mapping, size, alternate.ss_sp};
}

// Puts back the handlers that are still ours, and the alternate stacks of ours; leaves the chain.
// Under gCrashMutex.
void restoreCrashActions() {
    sCrashChain* chain = gChain.load(std::memory_order_acquire);
    sCrashChain fallback{};
    cChainLock chainLock(chain != nullptr ? *chain : fallback);
    if (chain != nullptr && gChainEntry >= 0) {
        chain->copies[gChainEntry].handler.store(0, std::memory_order_release);
        gChainEntry = -1;
    }
    for (int i = 0; i < kCrashSignalCount; ++i) {
        struct sigaction current;
        // A handler set after ours (the host's) stays; so does a copy's that went in after ours,
        // which finds what is below it at crash time.
        if (::sigaction(kCrashSignals[i], nullptr, &current) != 0 || !isOurAction(current))
            continue;
        // What was below us: the next copy still in, else the host's action.
        if (gPreviousIsCopy[i] && chain != nullptr) {
            const struct sigaction below = actionBelow(*chain, gChainOrder.load(), i);
            ::sigaction(kCrashSignals[i], &below, nullptr);
            continue;
        }
        struct sigaction previous = gPreviousActions[i];
        // A handler in a library that has gone since (another copy of ours unloaded first)
        // cannot come back: the default action takes its place.
        const void* code = (previous.sa_flags & SA_SIGINFO) != 0
                               ? reinterpret_cast<const void*>(previous.sa_sigaction)
                               : reinterpret_cast<const void*>(previous.sa_handler);
        Dl_info where;
        if ((previous.sa_flags & SA_SIGINFO) != 0 ||
            (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)) {
            if (code == nullptr || ::dladdr(code, &where) == 0) {
                previous.sa_flags &= ~SA_SIGINFO;
                previous.sa_handler = SIG_DFL;
            }
        }
        ::sigaction(kCrashSignals[i], &previous, nullptr);
    }
    // The alternate stacks stay while another copy is in the chain: its handler may run on them.
    if (chain == nullptr)
        return;
    for (const sChainCopy& copy : chain->copies)
        if (copy.handler.load(std::memory_order_acquire) != 0)
            return;
    // A thread's alternate stack can only be put back by that thread. The stack of a thread
    // that is not the caller stays mapped (it is not in the library's image), so that thread
    // can still take signals after the library has gone.
    const long self = currentThreadId();
    for (sAlternateStack& entry : chain->stacks) {
        if (entry.thread == 0)
            continue;
        if (entry.thread == self) {
            stack_t current;
            bool release = true;
            if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == entry.stack &&
                (current.ss_flags & SS_DISABLE) == 0) {
                stack_t disabled;
                std::memset(&disabled, 0, sizeof disabled);
                disabled.ss_flags = SS_DISABLE;
                // Fails while the thread runs on it (inside a handler): then it stays.
                release = ::sigaltstack(&disabled, nullptr) == 0;
            }
            if (release)
                ::munmap(entry.mapping, entry.mappingSize);
        }
        entry = sAlternateStack{};
    }
}

class cCrashLock {
public:
    cCrashLock() { ::pthread_mutex_lock(&gCrashMutex); }
    ~cCrashLock() { ::pthread_mutex_unlock(&gCrashMutex); }
    cCrashLock(const cCrashLock&) = delete;
    cCrashLock& operator=(const cCrashLock&) = delete;
};

}  // namespace

void installCrashLogging() {
    // The first back-trace loads the unwinder, which allocates; do it now rather than in a
    // crashing thread.
    void* frames[4];
    ::backtrace(frames, 4);

    cCrashLock lock;
    installAlternateStack();
    if (gCrashUsers++ == 0)
        joinCrashChain();
    VEMORA_TRACE("crash logging installed");
}

void uninstallCrashLogging() {
    cCrashLock lock;
    if (gCrashUsers == 0 || --gCrashUsers > 0)
        return;
    restoreCrashActions();
}

void releaseCrashLogging() {
    cCrashLock lock;
    gCrashUsers = 0;
    restoreCrashActions();
}

void createMiniDump(int signal) {
    cTraceScope scope(true);
    scope.enter("createMiniDump");
    const std::string logPath = getLogFilePath(std::string());
    if (logPath.empty()) {
        tracePrintf("createMiniDump: there is no trace log file; no crash file is written");
        return;
    }
    std::string path = getLogFilePath("Minidump");
    if (path == logPath)
        path += " Minidump.txt";  // a log path without " Log.txt"

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        VEMORA_TRACE("createMiniDump: cannot create \"%s\". Error: %u", path.c_str(),
                     static_cast<unsigned>(errno));
        return;
    }
    char header[512];
    int length;
    if (signal != 0)
        length = std::snprintf(header, sizeof header,
                               "crashLogging: signal %d (%s)\nprocess %ld, thread %ld\n"
                               "back-trace:\n",
                               signal, signalName(signal), static_cast<long>(::getpid()),
                               currentThreadId());
    else
        length = std::snprintf(header, sizeof header,
                               "createMiniDump on request\nprocess %ld, thread %ld\n"
                               "back-trace:\n",
                               static_cast<long>(::getpid()), currentThreadId());
    bool written = length > 0 && writeAll(fd, header, static_cast<size_t>(length));
    if (written) {
        void* frames[128];
        const int count = ::backtrace(frames, 128);
        ::backtrace_symbols_fd(frames, count, fd);
    }
    const int writeError = errno;
    if (!written)
        VEMORA_TRACE("createMiniDump: writing \"%s\" failed. Error: %u", path.c_str(),
                     static_cast<unsigned>(writeError));
    ::close(fd);
}
