// Named in-process mutexes, the model dump and the crash handler.
#include <execinfo.h>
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
// back-trace, writes the crash text beside the log, then lets the signal end the process as it
// would have without the handler. Tracing is not async-signal-safe (the log takes a lock and
// formats); a watchdog alarm ends the process with the same signal should the handler block.

namespace {

const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr unsigned kCrashWatchdogSeconds = 10;

std::atomic<long> gCrashThread{0};
std::atomic<int> gCrashSignal{0};

// The installing thread's alternate stack, so a stack overflow there can still be reported.
// Other threads run the handler on their own stacks.
alignas(64) char gAlternateStack[256 * 1024];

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

void crashSignalHandler(int signal, siginfo_t*, void*) {
    const long self = currentThreadId();
    long expected = 0;
    if (!gCrashThread.compare_exchange_strong(expected, self)) {
        // A fault inside the handler ends the process at once; another thread that crashes
        // meanwhile waits for the first one to end it.
        if (expected == self)
            dieBySignal(signal);
        for (;;)
            ::pause();
    }
    gCrashSignal.store(signal);
    struct sigaction watchdog;
    std::memset(&watchdog, 0, sizeof watchdog);
    watchdog.sa_handler = crashWatchdog;
    sigemptyset(&watchdog.sa_mask);
    ::sigaction(SIGALRM, &watchdog, nullptr);
    ::alarm(kCrashWatchdogSeconds);

    tracePrintf("crashLogging");
    traceStack();
    createMiniDump(signal);
    dieBySignal(signal);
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

}  // namespace

// Setting the same actions again changes nothing, so a second call is harmless.
void installCrashLogging() {
    // The first back-trace loads the unwinder, which allocates; do it now rather than in a
    // crashing thread.
    void* frames[4];
    ::backtrace(frames, 4);

    stack_t current;
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t alternate;
        std::memset(&alternate, 0, sizeof alternate);
        alternate.ss_sp = gAlternateStack;
        alternate.ss_size = sizeof gAlternateStack;
        ::sigaltstack(&alternate, nullptr);
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = crashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kCrashSignals)
        ::sigaction(signal, &action, nullptr);
    VEMORA_TRACE("crash logging installed");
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
