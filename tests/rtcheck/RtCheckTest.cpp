// The real-time checker: that it sees, in a library loaded as a plug-in is, each kind of call
// it claims to count and only where it should; then the real plug-in's session through it.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "RtCheck.h"
#include "Vst2Session.h"

namespace {

using tProbe = bool (*)(const char*);

class RtCheckProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        library = ::dlopen(RTCHECK_PROBE_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        probe = reinterpret_cast<tProbe>(::dlsym(library, "rtprobe_run"));
        ASSERT_NE(probe, nullptr);
        rtcheck::arm();
        rtcheck::reset();
    }
    void TearDown() override
    {
        rtcheck::setCounting(false);
        rtcheck::reset();
        if (library)
            ::dlclose(library);
    }
    // Runs the action inside an audio entry with counting on.
    void runInside(const char* action)
    {
        rtcheck::setCounting(true);
        {
            rtcheck::cAudioEntry inside;
            EXPECT_TRUE(probe(action)) << action;
        }
        rtcheck::setCounting(false);
    }

    void* library = nullptr;
    tProbe probe = nullptr;
};

struct sCase {
    const char* action;
    int call;  // -1: nothing is counted
};

const sCase kCases[] = {
    {"nothing", -1},
    {"new", rtcheck::kMalloc},
    {"aligned new", rtcheck::kAlignedAlloc},
    {"malloc", rtcheck::kMalloc},
    {"calloc", rtcheck::kCalloc},
    {"realloc", rtcheck::kRealloc},
    {"posix_memalign", rtcheck::kPosixMemalign},
    {"std::mutex", rtcheck::kMutexLock},
    {"try_lock", rtcheck::kMutexTrylock},
    {"shared_mutex read", rtcheck::kRwlockRdlock},
    {"shared_mutex write", rtcheck::kRwlockWrlock},
    {"condition wait_for", rtcheck::kCondClockwait},
    {"pthread_cond_timedwait", rtcheck::kCondTimedwait},
    {"sem_wait", rtcheck::kSemWait},
    {"sem_timedwait", rtcheck::kSemTimedwait},
    {"sleep", rtcheck::kNanosleep},
};

TEST_F(RtCheckProbeTest, CountsEachCallOfALoadedLibraryInsideAnAudioEntryOnly)
{
    for (const sCase& c : kCases) {
        SCOPED_TRACE(c.action);
        rtcheck::reset();
        // Outside any entry, with counting on: nothing.
        rtcheck::setCounting(true);
        EXPECT_TRUE(probe(c.action));
        rtcheck::setCounting(false);
        EXPECT_EQ(rtcheck::total(), 0) << rtcheck::report(1, false);
        // Inside an entry with counting off (the warm-up): nothing.
        {
            rtcheck::cAudioEntry inside;
            EXPECT_TRUE(probe(c.action));
        }
        EXPECT_EQ(rtcheck::total(), 0) << rtcheck::report(1, false);
        // Another thread's calls while this one is inside: nothing.
        std::atomic<int> step{0};
        std::thread other([&] {
            while (step.load() == 0) {
            }
            probe(c.action);
            step = 2;
        });
        rtcheck::setCounting(true);
        {
            rtcheck::cAudioEntry inside;
            step = 1;
            while (step.load() != 2) {
            }
        }
        rtcheck::setCounting(false);
        other.join();
        EXPECT_EQ(rtcheck::total(), 0) << rtcheck::report(1, false);
        rtcheck::reset();
        runInside(c.action);
        if (c.call < 0) {
            EXPECT_EQ(rtcheck::total(), 0) << rtcheck::report(1, false);
        } else {
            EXPECT_GE(rtcheck::count(c.call), 1) << rtcheck::report(1, false);
            EXPECT_GE(rtcheck::kindCount(rtcheck::kindOf(c.call)), 1);
        }
    }
}

TEST_F(RtCheckProbeTest, ReportsTheStackOfEachCallWithItsSourceLineAfterTheLibraryIsGone)
{
    for (const char* action : {"std::mutex", "std::mutex", "malloc"})
        runInside(action);
    EXPECT_EQ(rtcheck::count(rtcheck::kMutexLock), 2);
    EXPECT_EQ(rtcheck::count(rtcheck::kMalloc), 1);
    EXPECT_EQ(rtcheck::count(rtcheck::kFree), 1);
    const std::string plain = rtcheck::report(4, false);
    EXPECT_NE(plain.find("rtprobe_run"), std::string::npos) << plain;
    EXPECT_NE(plain.find("== pthread_mutex_lock (lock): 2 calls, 1 distinct stacks"), std::string::npos) << plain;
    rtcheck::noteModules();
    ::dlclose(library);
    library = nullptr;
    const std::string lines = rtcheck::report(4, true);
    EXPECT_NE(lines.find("RtProbe.cpp:"), std::string::npos) << lines;
    EXPECT_NE(lines.find("RtCheckTest.cpp:"), std::string::npos) << lines;
}

std::string makeHome(const std::string& name)
{
    const std::string home = std::filesystem::temp_directory_path().string() + "/pelmor-rtcheck-" +
                             std::to_string(::getpid()) + "-" + name;
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DOCUMENTS_DIR");
    return home;
}

// The plug-in in a host's session: a dense groove with the sustain pedal, every parameter
// automated from the audio thread, transport stops, starts and jumps, the groove player and
// the mix effects on, and state restores from another thread while the audio goes on. Its
// audio entry points may not allocate, lock, wait, sleep or write once warmed up.
TEST(RtCheckVst2, TheDemoSessionNeitherAllocatesNorLocksNorWaitsOnTheAudioThread)
{
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO))
        GTEST_SKIP() << "no " << PELMOR_PLUGIN_SO;
    const std::string home = makeHome("session");

    rtcheck::sVst2SessionOptions options;
    options.plugin = PELMOR_PLUGIN_SO;
    const rtcheck::sVst2SessionResult result = rtcheck::runVst2Session(options);
    ASSERT_TRUE(result.ok) << result.error;
    std::printf("%s", rtcheck::describe(result).c_str());
    EXPECT_GT(result.parameters, 0);
    EXPECT_EQ(result.keptOn, static_cast<int>(options.keepOn.size()));
    EXPECT_GE(result.automations, 4 * result.parameters);
    EXPECT_GT(result.midiEvents, 1000);
    EXPECT_GE(result.transportChanges, 6);
    EXPECT_EQ(result.restoresDone, options.restores);
    EXPECT_TRUE(result.finite);
    EXPECT_GT(result.peak, 0.01f);
    for (int kind = 0; kind < rtcheck::kKindCount; ++kind)
        EXPECT_EQ(rtcheck::kindCount(kind), 0) << rtcheck::kindName(kind);
    if (rtcheck::total() != 0)
        ADD_FAILURE() << rtcheck::report(6, true);
    std::filesystem::remove_all(home);
}

// Verbose tracing (the user's "Settings/do_trace.txt") writes a log, but none of it on the audio
// thread: neither the wrapper's audio entry points nor anything they call write a line there.
TEST(RtCheckVst2, WithVerboseTracingOnTheAudioThreadWritesNoLog)
{
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO))
        GTEST_SKIP() << "no " << PELMOR_PLUGIN_SO;
    const std::string home = makeHome("trace");
    // The user domain's folder as the plug-in finds it under a plain home.
    const std::string settings = home + "/Documents/Brontal 2/-1/Settings";
    std::filesystem::create_directories(settings);
    std::ofstream(settings + "/do_trace.txt") << "";

    rtcheck::sVst2SessionOptions options;
    options.plugin = PELMOR_PLUGIN_SO;
    options.seconds = 3.0;
    options.restores = 1;
    const rtcheck::sVst2SessionResult result = rtcheck::runVst2Session(options);
    ASSERT_TRUE(result.ok) << result.error;
    std::string log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home + "/Documents"))
        if (entry.is_regular_file() && entry.path().string().find("Log") != std::string::npos) {
            std::ifstream in(entry.path());
            log += std::string(std::istreambuf_iterator<char>(in), {});
        }
    ASSERT_NE(log.find("VERBOSE TRACING IS ON"), std::string::npos) << "tracing did not come on";

    // The first frame of the plug-in's own code under each write (past the log's own).
    int writes = 0;
    for (int call : {rtcheck::kWrite, rtcheck::kFwrite, rtcheck::kOpen, rtcheck::kOpenat, rtcheck::kFopen})
        for (const std::vector<std::string>& frames : rtcheck::stackFrames(call)) {
            ++writes;
            std::string from = "?";
            for (const std::string& frame : frames) {
                const bool own = frame.find("platform/") != std::string::npos || frame.find("app/") != std::string::npos;
                if (own && frame.find("LogUtils") == std::string::npos) {
                    from = frame;
                    break;
                }
            }
            ADD_FAILURE() << rtcheck::callName(call) << " on the audio thread from " << from;
        }
    EXPECT_NE(log.find("lines of the audio thread left out"), std::string::npos)
        << "the log does not say that the audio thread's lines were left out";
    std::printf("%d distinct stacks write on the audio thread with tracing on\n", writes);
    std::filesystem::remove_all(home);
}

}  // namespace
