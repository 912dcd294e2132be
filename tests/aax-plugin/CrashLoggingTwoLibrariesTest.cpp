// Two plug-in libraries of ours with the user's crash logging on in one host: Pelmor.so and
// PelmorAAX.so, or two copies of Pelmor.so under other names. Each one's crash logging comes on;
// whichever of them the host has closed and unloaded, a crash ends in the host's own handler (or
// by its signal under the default action), with the crash text of every library still open; and
// once both are gone the actions are the host's again.
#include <dlfcn.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "CrashLoggingHosts.h"
#include "aax-plugin/AaxCrashHost.h"
#include "plugin-so/Vst2CrashHost.h"

namespace twolibs {

using crashhosts::sDriver;

// The library that holds the handler of the signal's action, "" when none does.
std::string handlerLibrary(int signal)
{
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    const void* code = (action.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<const void*>(action.sa_sigaction)
                                                            : reinterpret_cast<const void*>(action.sa_handler);
    Dl_info where{};
    if (code == nullptr || ::dladdr(code, &where) == 0 || where.dli_fname == nullptr)
        return std::string();
    std::error_code error;
    return std::filesystem::canonical(where.dli_fname, error).string();
}

enum class eCrash { kAbort, kNullWrite, kStackOverflow };

// Recurses until the thread's stack runs out: the handler can then run on an alternate stack only.
__attribute__((noinline)) int overflowStack(volatile int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    // Bounded only to keep the compiler from calling it endless: 1 KiB frames run out long before.
    return (depth < (1 << 30) ? overflowStack(depth + 1) : 0) + frame[0];
}

struct sCase {
    // Uppercase: that library (A the first, B the second) loaded and an instance opened;
    // lowercase: its instance closed and the library unloaded.
    const char* steps;
    eCrash crash;
    bool hostHandlers;  // the host's own SIGSEGV and SIGABRT handlers and alternate stack
};

const sCase kCases[] = {
    {"ABa", eCrash::kAbort, true},
    {"ABa", eCrash::kAbort, false},
    {"ABa", eCrash::kNullWrite, false},
    {"ABb", eCrash::kAbort, true},
    {"ABb", eCrash::kNullWrite, true},
    // Without handlers of the host's, the thread's alternate stack is the first library's.
    {"ABa", eCrash::kStackOverflow, false},
    {"ABb", eCrash::kStackOverflow, false},
    {"AB", eCrash::kAbort, true},
    {"AB", eCrash::kNullWrite, true},
    {"ABab", eCrash::kAbort, true},
    {"ABba", eCrash::kAbort, false},
    {"ABba", eCrash::kNullWrite, true},
    {"AaB", eCrash::kAbort, true},
    {"AaBb", eCrash::kNullWrite, true},
};

std::string describeCase(const sCase& c)
{
    const char* crash = c.crash == eCrash::kAbort       ? ", abort()"
                        : c.crash == eCrash::kNullWrite ? ", a write through null"
                                                        : ", a stack overflow";
    return std::string(c.steps) + crash +
           (c.hostHandlers ? ", the host's handlers" : ", the default actions");
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

class CrashLoggingTwoLibraries : public crashhosts::cCrashLoggingHosts {
protected:
    void SetUp() override
    {
        setUpHome(PELMOR_AAX_SO);
        if (!IsSkipped() && !std::filesystem::exists(PELMOR_PLUGIN_SO))
            GTEST_SKIP_("the VST2 plug-in library is not built");
    }

    // A copy of the library under another name in the test's home.
    std::string copyOf(const std::string& library, const std::string& name)
    {
        const std::string copy = home + "/" + name;
        std::filesystem::copy_file(library, copy, std::filesystem::copy_options::overwrite_existing);
        return copy;
    }

    void everyOrder(const sDriver& first, const sDriver& second)
    {
        for (const sCase& c : kCases) {
            SCOPED_TRACE(describeCase(c));
            const hostchild::sChild child = host([&c, &first, &second] { hostLife(c, {&first, &second}); });
            const int signal = c.crash == eCrash::kAbort ? SIGABRT : SIGSEGV;
            if (c.hostHandlers)
                EXPECT_TRUE(hostchild::exitedWith(child, signal == SIGABRT ? 44 : 42)) << hostchild::describe(child);
            else
                EXPECT_TRUE(hostchild::killedBy(child, signal)) << hostchild::describe(child);
            EXPECT_NE(child.err.find("the host crashes"), std::string::npos) << child.err;
            // Every library still open wrote its crash text.
            size_t open = 0;
            for (const char* step = c.steps; *step; ++step)
                open += std::isupper(static_cast<unsigned char>(*step)) ? 1 : 0;
            open -= std::string(c.steps).size() - open;
            EXPECT_EQ(occurrences(hostchild::crashTexts(home), "crashLogging: signal " + std::to_string(signal)), open)
                << "crash texts in " << hostchild::logFolder(home);
        }
    }

    static void hostLife(const sCase& c, const std::vector<const sDriver*>& drivers)
    {
        static std::vector<char> hostStack(128 * 1024);
        if (c.hostHandlers) {
            stack_t alternate{};
            alternate.ss_sp = hostStack.data();
            alternate.ss_size = hostStack.size();
            ::sigaltstack(&alternate, nullptr);
            crashhosts::setAction(SIGSEGV, nullptr, crashhosts::hostInfoHandler, SA_ONSTACK);
            crashhosts::setAction(SIGABRT, nullptr, crashhosts::hostInfoHandler, SA_ONSTACK);
        }
        const hostchild::sSignalState before = hostchild::signalState();
        void* libraries[2] = {};
        void* instances[2] = {};
        size_t open = 0;
        for (const char* step = c.steps; *step; ++step) {
            const size_t which = static_cast<size_t>(std::toupper(static_cast<unsigned char>(*step)) - 'A');
            const sDriver& driver = *drivers[which];
            if (std::isupper(static_cast<unsigned char>(*step))) {
                libraries[which] = driver.load();
                instances[which] = driver.open(libraries[which]);
                ++open;
                const std::string own = std::filesystem::canonical(driver.path).string();
                if (handlerLibrary(SIGABRT) != own || handlerLibrary(SIGSEGV) != own) {
                    std::fprintf(stderr, "crash logging of %s did not come on (the handler is in \"%s\")\n",
                                 own.c_str(), handlerLibrary(SIGABRT).c_str());
                    ::_exit(5);
                }
            } else {
                driver.close(instances[which]);
                ::dlclose(libraries[which]);
                --open;
            }
        }
        if (open == 0) {
            const std::string changed = hostchild::differences(before, hostchild::signalState());
            if (!changed.empty()) {
                std::fprintf(stderr, "after both unloads: %s\n", changed.c_str());
                ::_exit(6);
            }
        }
        std::fprintf(stderr, "the host crashes\n");
        std::fflush(stderr);
        if (c.crash == eCrash::kAbort) {
            std::abort();
        } else if (c.crash == eCrash::kNullWrite) {
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        } else {
            overflowStack(0);
        }
        ::_exit(7);
    }
};

TEST_F(CrashLoggingTwoLibraries, TwoCopiesOfTheVst2Library)
{
    everyOrder(crashhosts::vst2Host(copyOf(PELMOR_PLUGIN_SO, "PelmorCopyA.so")),
               crashhosts::vst2Host(copyOf(PELMOR_PLUGIN_SO, "PelmorCopyB.so")));
}

TEST_F(CrashLoggingTwoLibraries, TheVst2LibraryFirstThenTheAaxLibrary)
{
    everyOrder(crashhosts::vst2Host(PELMOR_PLUGIN_SO), crashhosts::aaxHost(PELMOR_AAX_SO));
}

TEST_F(CrashLoggingTwoLibraries, TheAaxLibraryFirstThenTheVst2Library)
{
    everyOrder(crashhosts::aaxHost(PELMOR_AAX_SO), crashhosts::vst2Host(PELMOR_PLUGIN_SO));
}

}  // namespace twolibs
