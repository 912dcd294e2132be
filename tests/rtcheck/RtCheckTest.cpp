// The real-time checker: that it sees, in a library loaded as a plug-in is, each kind of call
// it claims to count and only where it should; then the real plug-in's session through it, also
// with the plug-in's editor open and clicked all over.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RtCheck.h"
#include "ToolRun.h"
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

// A host that plays in real time right after resume, while the kit is still loading: its
// sample loads are slowed by the plug-in's test seam (10 ms a head, some 400 heads), so the kit
// takes seconds to come in. The plug-in waits for its kit only when the host renders offline:
// here every block returns at once, the first notes playing as silence, and nothing on the audio
// thread sleeps or locks. A wait wrongly let in would hold a block until the kit is in.
TEST(RtCheckVst2, PlayedAtOnceInRealTimeNoBlockWaitsForTheKit)
{
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO) || !std::filesystem::exists(PELMOR_RTCHECK))
        GTEST_SKIP() << "needs Pelmor.so and pelmor-rtcheck";
    const std::string home = makeHome("at-once");
    const char* const variable = "PELMOR_TEST_SAMPLE_LOAD_DELAY_MS";
    ::setenv(variable, "10", 1);
    const toolrun::sRun run = toolrun::runTool(
        PELMOR_RTCHECK,
        {PELMOR_PLUGIN_SO, "--realtime", "--at-once", "--warmup", "0", "--seconds", "3", "--restores", "0"}, home);
    ::unsetenv(variable);
    std::printf("%s", run.out.c_str());
    ASSERT_NE(run.out.find("session: "), std::string::npos) << run.out << run.err;
    const size_t longest = run.out.find("longest block "), sound = run.out.find("first sound at ");
    ASSERT_NE(longest, std::string::npos) << run.out;
    ASSERT_NE(sound, std::string::npos) << run.out;
    // The notes at the first frame were silent: the kit was not in when the session began.
    EXPECT_GT(std::atof(run.out.c_str() + sound + 15), 0.0) << run.out;
    // A block lasts 5.3 ms; a second leaves room for a loaded machine, and a block that waited
    // for the kit takes longer than that.
    EXPECT_LT(std::atof(run.out.c_str() + longest + 14), 1000.0) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nPASS: 0 calls on the audio thread"), std::string::npos) << run.out;
    if (!::testing::Test::HasFailure())
        std::filesystem::remove_all(home);
}

bool onPath(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A scratch folder holding a copy of Pelmor.so over a small app of its own (the plug-in finds its
// app beside its file), whose Params.csv ends with the given lines.
std::string scratchPlugin(const std::string& name, const std::string& params)
{
    namespace fs = std::filesystem;
    const std::string dir = fs::temp_directory_path().string() + "/pelmor-rtcheck-" + std::to_string(::getpid()) +
                            "-" + name;
    fs::remove_all(dir);
    fs::create_directories(dir + "/app");
    fs::create_directories(dir + "/lib/installData");
    std::ofstream(dir + "/app/GUIBoot.lua") << "function draw()\n"
                                               "  GUIPrimitives = {1002, 0, 0, 160, 100, 0x303840, 1, 0, 0}\n"
                                               "  GUIPrimitivesN = #GUIPrimitives\n"
                                               "end\n";
    std::ofstream(dir + "/app/Params.csv") << "SymbolName,Type,Default\nPlugWidth,float,160\nPlugHeight,float,100\n"
                                           << params;
    fs::copy_file(PELMOR_PLUGIN_SO, dir + "/lib/Pelmor.so");
    fs::create_directory_symlink(dir + "/app", dir + "/lib/installData/installData_app");
    return dir;
}

// The tool with DISPLAY as given (empty: unset) for this run only.
toolrun::sRun runWithDisplay(const char* display, const std::vector<std::string>& args, const std::string& scratch)
{
    const char* was = std::getenv("DISPLAY");
    const bool had = was != nullptr;
    const std::string saved = had ? was : "";
    if (*display)
        ::setenv("DISPLAY", display, 1);
    else
        ::unsetenv("DISPLAY");
    const toolrun::sRun run = toolrun::runTool(PELMOR_RTCHECK, args, scratch);
    if (had)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    return run;
}

// Without a display, or with a plug-in that has no editor, --editor fails before anything plays.
TEST(RtCheckEditor, FailsClearlyWithoutADisplayOrAnEditor)
{
    struct sFailure {
        const char* name;
        const char* display;
        const char* params;
        const char* message;
    };
    const sFailure failures[] = {
        {"nodisplay", "", "", "DISPLAY is not set"},
        // A display that is set but not there: the window cannot open.
        {"deaddisplay", ":4097", "", "No X display to open the editor on"},
        {"noeditor", ":4097", "HasEditor,float,0\n", "the plug-in has no editor"},
    };
    for (const sFailure& f : failures) {
        SCOPED_TRACE(f.name);
        const std::string dir = scratchPlugin(f.name, f.params);
        const toolrun::sRun run = runWithDisplay(f.display, {dir + "/lib/Pelmor.so", "--editor", "--seconds", "1"}, dir);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(f.message), std::string::npos) << run.out << run.err;
        EXPECT_EQ(run.out.find("session:"), std::string::npos) << "a session played: " << run.out;
        std::filesystem::remove_all(dir);
    }
}

// The demo's editor open in a window of the checker's own while the session plays, clicked and
// dragged all over (pads, faders, the groove browser) by a script until the session ends: nothing
// the window does may allocate, lock, wait or write on the audio thread.
TEST(RtCheckEditor, TheSessionPassesWithTheEditorOpenAndClickedAllOver)
{
    if (!onPath("xvfb-run") || !onPath("xdotool"))
        GTEST_SKIP() << "needs xvfb-run and xdotool";
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO) || !std::filesystem::exists(PELMOR_RTCHECK))
        GTEST_SKIP() << "needs Pelmor.so and pelmor-rtcheck";
    const std::string dir = std::filesystem::temp_directory_path().string() + "/pelmor-rtcheck-" +
                            std::to_string(::getpid()) + "-clicks";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    // A fixed pseudo-random list of clicks and drags over the whole window, played over and over,
    // one every 30 ms, until the checker exits.
    constexpr int kWidth = 800, kHeight = 500;
    uint32_t seed = 2024;
    auto next = [&](int range) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<uint32_t>(range));
    };
    std::ostringstream moves;
    for (int i = 0; i < 48; ++i) {
        const int x = next(kWidth), y = next(kHeight);
        if (i % 3 != 2) {
            moves << "  act mousemove --window \"$wid\" " << x << ' ' << y << " click 1 || break\n";
        } else {
            // A drag in a few steps, as a fader or knob is moved.
            moves << "  act mousemove --window \"$wid\" " << x << ' ' << y << " mousedown 1";
            int dx = x, dy = y;
            for (int step = 0; step < 4; ++step) {
                dx = std::clamp(dx + next(81) - 40, 0, kWidth - 1);
                dy = std::clamp(dy + next(81) - 40, 0, kHeight - 1);
                moves << " mousemove --window \"$wid\" " << dx << ' ' << dy;
            }
            moves << " mouseup 1 || break\n";
        }
    }
    std::ofstream(dir + "/clicks.sh")
        << "timeout 300 \"$1\" \"$2\" --editor --seconds 6 --warmup 1 & pid=$!\n"
           "wid=\n"
           "while [ -z \"$wid\" ] && kill -0 $pid 2>/dev/null; do\n"
           "  wid=$(xdotool search --name '^"
        << rtcheck::kEditorWindowTitle
        << "$' 2>/dev/null | head -1)\n"
           "  [ -n \"$wid\" ] || sleep 0.1\n"
           "done\n"
           "n=0\n"
           "act() { kill -0 $pid 2>/dev/null || return 1; xdotool \"$@\" >/dev/null 2>&1; n=$((n + 1)); sleep 0.03; }\n"
           "while [ -n \"$wid\" ] && kill -0 $pid 2>/dev/null; do\n"
        << moves.str()
        << "done\n"
           "echo \"actions: $n\"\n"
           "wait $pid\n";
    const toolrun::sRun run =
        toolrun::runTool("/usr/bin/xvfb-run",
                         {"-a", "-n", std::to_string(100 + ::getpid() % 400), "-s", "-noreset -screen 0 1024x768x24",
                          "/bin/sh", dir + "/clicks.sh", PELMOR_RTCHECK, PELMOR_PLUGIN_SO},
                         dir);
    if (run.out.find("the plug-in has no editor") != std::string::npos) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "the demo has no editor";
    }
    std::printf("%s", run.out.c_str());
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nPASS: 0 calls on the audio thread"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("editor: open "), std::string::npos) << run.out;
    const size_t idles = run.out.find("editor idle calls: ");
    ASSERT_NE(idles, std::string::npos) << run.out;
    EXPECT_GT(std::atol(run.out.c_str() + idles + 19), 0) << run.out;
    // The script found the window and clicked it.
    const size_t actions = run.out.find("actions: ");
    ASSERT_NE(actions, std::string::npos) << run.out;
    EXPECT_GT(std::atoi(run.out.c_str() + actions + 9), 0) << run.out;
    if (!HasFailure())
        std::filesystem::remove_all(dir);
}

// Wrong usage (an unknown option, a missing or bad number, no plug-in) exits 2 before anything
// plays; --help prints the usage on standard output and exits 0.
TEST(RtCheckTool, UsageErrorsExit2AndHelpExits0)
{
    const std::string dir = (std::filesystem::temp_directory_path() / ("rtcheck-usage-" + std::to_string(::getpid()))).string();
    const std::vector<std::vector<std::string>> usage = {
        {},
        {PELMOR_PLUGIN_SO, "--seconds", "ten"},
        {PELMOR_PLUGIN_SO, "--block", "0"},
        {PELMOR_PLUGIN_SO, "--block", "64.5"},
        {PELMOR_PLUGIN_SO, "--rate"},
        {PELMOR_PLUGIN_SO, "--loud"},
        {PELMOR_PLUGIN_SO, PELMOR_PLUGIN_SO},
    };
    for (const std::vector<std::string>& args : usage) {
        SCOPED_TRACE(args.empty() ? std::string("no arguments") : args.back());
        const toolrun::sRun run = toolrun::runTool(PELMOR_RTCHECK, args, dir);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_NE(run.err.find("usage: pelmor-rtcheck"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("session:"), std::string::npos) << "a session played: " << run.out;
    }
    for (const char* help : {"--help", "-h"}) {
        const toolrun::sRun run = toolrun::runTool(PELMOR_RTCHECK, {help}, dir);
        EXPECT_EQ(run.exitCode, 0) << help;
        EXPECT_EQ(run.out.compare(0, 22, "usage: pelmor-rtcheck "), 0) << run.out;
        // What the tool does and what each option means.
        for (const char* text : {"reports what its audio entry points allocated", "--seconds S: ", "--restores N: ",
                                 "--at-once: "})
            EXPECT_NE(run.out.find(text), std::string::npos) << text;
        EXPECT_EQ(run.err, "");
    }
    // A plug-in cut short is refused before dlopen, whose loader would touch the pages past the
    // file's end.
    const std::string cut = toolrun::cutCopy(RTCHECK_PROBE_SO, dir + "/cut.so");
    const toolrun::sRun run = toolrun::runTool(PELMOR_RTCHECK, {cut}, dir);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "pelmor-rtcheck: " + cut + ": not a loadable plug-in (cut short)\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
