#pragma once
// A plug-in library with the user's crash logging on ("Settings/do_trace.txt"), in hosts that
// have crash handling of their own and that unload the plug-in: the plug-in passes a crash on to
// the host's handler after writing its crash text, and once unloaded leaves the process's signal
// actions and the thread's alternate stack as it found them. Each host is a child process of the
// test; a driver loads the library, opens an instance, closes it and unloads it the way hosts of
// its kind do.
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "HostChild.h"

namespace crashhosts {

struct sDriver {
    std::string path;  // the library's
    // The library loaded, or the child exits 3.
    std::function<void*()> load;
    // An instance opened (and playing, where the host plays), or the child exits 4.
    std::function<void*(void* library)> open;
    std::function<void(void* instance)> close;
    // The library that a host loads between two loads of the plug-in, so that it takes the
    // address range the first one left.
    std::string otherLibrary;
};

// The address range that the mappings of that file span, {0, 0} when none.
inline std::pair<uintptr_t, uintptr_t> mappedRange(const std::string& path)
{
    std::pair<uintptr_t, uintptr_t> range{0, 0};
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0)
            continue;
        const uintptr_t start = std::stoull(line, nullptr, 16);
        const uintptr_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
        range.first = range.first == 0 ? start : std::min(range.first, start);
        range.second = std::max(range.second, end);
    }
    return range;
}

// Loads, opens, closes and unloads the plug-in; exits 5 when its crash logging did not come on
// while the instance was open. The address range that the library spanned, when asked for.
inline void oneSession(const sDriver& driver, std::pair<uintptr_t, uintptr_t>* spanned = nullptr)
{
    const hostchild::sSignalState before = hostchild::signalState();
    void* library = driver.load();
    void* instance = driver.open(library);
    if (hostchild::differences(before, hostchild::signalState()).empty()) {
        std::fprintf(stderr, "crash logging did not come on\n");
        ::_exit(5);
    }
    if (spanned)
        *spanned = mappedRange(std::filesystem::canonical(driver.path).string());
    driver.close(instance);
    ::dlclose(library);
}

// ---- a host's own crash handling ----

inline volatile sig_atomic_t gHostHandlerRan = 0;

inline void hostInfoHandler(int signal, siginfo_t* info, void*)
{
    if (info != nullptr && info->si_signo == signal) {
        const char text[] = "the host's handler ran\n";
        (void)!::write(2, text, sizeof text - 1);
        ::_exit(signal == SIGABRT ? 44 : 42);
    }
    ::_exit(9);
}

inline void hostPlainHandler(int signal)
{
    const char text[] = "the host's plain handler ran\n";
    (void)!::write(2, text, sizeof text - 1);
    ::_exit(signal == SIGSEGV ? 43 : 9);
}

inline void hostFlagHandler(int) { gHostHandlerRan = 1; }

inline void setAction(int signal, void (*plain)(int), void (*withInfo)(int, siginfo_t*, void*), int flags)
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    if (withInfo) {
        action.sa_sigaction = withInfo;
        action.sa_flags |= SA_SIGINFO;
    } else {
        action.sa_handler = plain;
    }
    ::sigaction(signal, &action, nullptr);
}

// The home with crash logging on, and the hosts as children of the test.
class cCrashLoggingHosts : public ::testing::Test {
protected:
    // The test skipped where the plug-in cannot be had or a sanitizer takes the signals.
    void setUpHome(const std::string& library)
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP_("the sanitizer's own fault handler and alternate stacks take these signals");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
        GTEST_SKIP_("the sanitizer's own fault handler and alternate stacks take these signals");
#endif
#endif
        if (!std::filesystem::exists(library)) {
            GTEST_SKIP_("the plug-in library is not built");
        }
        home = hostchild::makeTracingHome(std::filesystem::temp_directory_path().string() + "/pelmor-crash-hosts-" +
                                          std::to_string(::getpid()));
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }
    void TearDown() override
    {
        if (!home.empty() && !HasFailure())
            std::filesystem::remove_all(home);
    }
    // A host in a child process, from a log folder emptied for it.
    hostchild::sChild host(const std::function<void()>& body)
    {
        std::filesystem::remove_all(hostchild::logFolder(home));
        return hostchild::run(body, home + "/child-err.txt", std::chrono::seconds(120));
    }

    // After the plug-in is closed and unloaded, the crash signals' actions and the host thread's
    // alternate stack are what they were before it was loaded: the host's own, or the defaults,
    // under which the host's abort() ends the process by SIGABRT.
    void afterTheUnloadTheSignalStateIsTheHosts(const sDriver& driver)
    {
        struct sCase {
            const char* what;
            bool hostHandlers;  // the host's own SIGSEGV and SIGABRT handlers and alternate stack
            int abortStatus;    // >0: exit code of the host's SIGABRT handler; <0: killed by that signal
        };
        const sCase cases[] = {
            {"a host with the default actions", false, -SIGABRT},
            {"a host with handlers and an alternate stack of its own", true, 44},
        };
        for (const sCase& c : cases) {
            SCOPED_TRACE(c.what);
            const hostchild::sChild child = host([&c, &driver] {
                static std::vector<char> hostStack(128 * 1024);
                if (c.hostHandlers) {
                    stack_t alternate{};
                    alternate.ss_sp = hostStack.data();
                    alternate.ss_size = hostStack.size();
                    ::sigaltstack(&alternate, nullptr);
                    setAction(SIGSEGV, nullptr, hostInfoHandler, SA_ONSTACK);
                    setAction(SIGABRT, nullptr, hostInfoHandler, SA_ONSTACK);
                }
                const hostchild::sSignalState before = hostchild::signalState();
                oneSession(driver);
                const std::string changed = hostchild::differences(before, hostchild::signalState());
                if (!changed.empty()) {
                    std::fprintf(stderr, "after the unload: %s\n", changed.c_str());
                    ::_exit(6);
                }
                std::fprintf(stderr, "as before; the host aborts\n");
                std::fflush(stderr);
                std::abort();
            });
            if (c.abortStatus < 0)
                EXPECT_TRUE(hostchild::killedBy(child, -c.abortStatus)) << hostchild::describe(child);
            else
                EXPECT_TRUE(hostchild::exitedWith(child, c.abortStatus)) << hostchild::describe(child);
            EXPECT_NE(child.err.find("as before"), std::string::npos) << child.err;
        }
    }

    // Crash reporters and some runtimes install handlers that run on the alternate stack; one
    // installed after the unload runs.
    void aHostsOnStackHandlerInstalledAfterTheUnloadRuns(const sDriver& driver)
    {
        const hostchild::sChild child = host([&driver] {
            oneSession(driver);
            setAction(SIGUSR1, hostFlagHandler, nullptr, SA_ONSTACK);
            ::raise(SIGUSR1);
            ::_exit(gHostHandlerRan ? 0 : 7);
        });
        EXPECT_TRUE(hostchild::exitedWith(child, 0)) << hostchild::describe(child);
    }

    // Loaded again after other mappings took the first load's place: a crash on the host's
    // thread is still logged (the second load sets a stack of its own, not one that was the
    // first's). Where the first load was, the host keeps pages of its own that no one may write
    // (as another library's code would be), and loads another library.
    void aCrashInASecondLoadWithAnotherLibraryBetweenWritesTheCrashText(const sDriver& driver)
    {
        const hostchild::sChild child = host([&driver] {
            std::pair<uintptr_t, uintptr_t> first;
            oneSession(driver, &first);
            if (first.second <= first.first ||
                ::mmap(reinterpret_cast<void*>(first.first), first.second - first.first, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) != reinterpret_cast<void*>(first.first)) {
                std::fprintf(stderr, "the first load's range %#lx-%#lx could not be taken\n",
                             static_cast<unsigned long>(first.first), static_cast<unsigned long>(first.second));
                ::_exit(8);
            }
            if (!::dlopen(driver.otherLibrary.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                std::fprintf(stderr, "no other library: %s\n", ::dlerror());
                ::_exit(8);
            }
            driver.open(driver.load());
            std::fprintf(stderr, "loaded again; the host crashes\n");
            std::fflush(stderr);
            ::raise(SIGSEGV);
        });
        EXPECT_TRUE(hostchild::killedBy(child, SIGSEGV)) << hostchild::describe(child);
        EXPECT_NE(child.err.find("loaded again"), std::string::npos) << child.err;
        EXPECT_NE(hostchild::crashTexts(home).find("crashLogging: signal 11"), std::string::npos)
            << "no crash text in " << hostchild::logFolder(home);
    }

    // The action that was there before the plug-in's is what the signal gets after the crash
    // text: a host's handler (with or without the signal's details) runs, an ignored signal that
    // the host raised itself stays ignored, and the default action ends the process.
    void aHostsOwnCrashActionStillTakesTheSignalAfterTheCrashText(const sDriver& driver)
    {
        struct sCase {
            const char* what;
            int signal;
            void (*plain)(int);
            void (*withInfo)(int, siginfo_t*, void*);
            bool nullWrite;  // a real fault, else raised
            int status;      // >=0: exit code; <0: killed by that signal
        };
        const sCase cases[] = {
            {"a handler with details, a write through null", SIGSEGV, nullptr, hostInfoHandler, true, 42},
            {"a plain handler, raised", SIGSEGV, hostPlainHandler, nullptr, false, 43},
            {"an abort handler", SIGABRT, nullptr, hostInfoHandler, false, 44},
            {"ignored, raised by the host", SIGSEGV, SIG_IGN, nullptr, false, 0},
            {"the default action, a write through null", SIGSEGV, SIG_DFL, nullptr, true, -SIGSEGV},
        };
        for (const sCase& c : cases) {
            SCOPED_TRACE(c.what);
            const hostchild::sChild child = host([&c, &driver] {
                setAction(c.signal, c.plain, c.withInfo, 0);
                driver.open(driver.load());
                std::fprintf(stderr, "open; the host crashes\n");
                std::fflush(stderr);
                if (c.nullWrite) {
                    volatile int* volatile nowhere = nullptr;
                    *nowhere = 1;
                } else if (c.signal == SIGABRT) {
                    std::abort();
                } else {
                    ::raise(c.signal);
                }
                // An ignored signal: the host goes on.
                ::_exit(0);
            });
            if (c.status < 0)
                EXPECT_TRUE(hostchild::killedBy(child, -c.status)) << hostchild::describe(child);
            else
                EXPECT_TRUE(hostchild::exitedWith(child, c.status)) << hostchild::describe(child);
            EXPECT_NE(child.err.find("open; the host crashes"), std::string::npos) << child.err;
            EXPECT_NE(hostchild::crashTexts(home).find("crashLogging: signal " + std::to_string(c.signal)),
                      std::string::npos)
                << "no crash text in " << hostchild::logFolder(home);
        }
    }

    std::string home;
};

}  // namespace crashhosts
