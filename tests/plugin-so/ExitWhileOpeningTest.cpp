// A host that quits while one of its threads still opens, plays and closes instances (a DAW
// quitting while a session loads on a worker thread): exit's handlers run beside that thread,
// and what opening an instance reads must still be there. And a host that quits from inside the
// plug-in's own call, and the line a host writes as it quits. Each host is a child process of
// the test.
#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BusyCore.h"
#include "HostChild.h"
#include "plugin-so/stall/StallControls.h"
#include "tools/host/HostAbi.h"

namespace exitopening {

using namespace hostabi;

intptr_t liveHost(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    return opcode == hostop::version ? 2400 : 0;
}

intptr_t dispatch(PluginRecord* r, int32_t opcode, intptr_t value = 0, float opt = 0.0f)
{
    return r->dispatcher(r, opcode, 0, value, nullptr, opt);
}

// Set as the host quits: from then on the plug-in may refuse to make an instance.
std::atomic<bool> gQuitting{false};

// Opens, plays and closes instances until the process ends.
void openInstancesForever(EntryPoint entry)
{
    std::vector<std::vector<float>> buffers(18, std::vector<float>(256));
    std::vector<float*> outputs;
    for (auto& b : buffers)
        outputs.push_back(b.data());
    for (;;) {
        PluginRecord* r = entry(&liveHost);
        if (!r) {
            if (gQuitting.load())
                for (;;)
                    ::pause();  // exit ends the process
            std::fprintf(stderr, "no record\n");
            ::_exit(4);
        }
        dispatch(r, op::open);
        dispatch(r, op::setRate, 0, 48000.0f);
        dispatch(r, op::setBlock, 256);
        dispatch(r, op::mains, 1);
        for (int i = 0; i < 4 && r->outputCount <= 18; ++i)
            r->process(r, nullptr, outputs.data(), 256);
        dispatch(r, op::mains, 0);
        dispatch(r, op::close);
    }
}

// The host: its worker opens instances while its main thread quits after the delay.
void quitWhileOpening(int delayMs)
{
    void* library = ::dlopen(PELMOR_PLUGIN_SO, RTLD_NOW | RTLD_LOCAL);
    const auto entry = library ? reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain")) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "no plug-in: %s\n", ::dlerror());
        ::_exit(3);
    }
    std::thread(openInstancesForever, entry).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    gQuitting.store(true);
    std::exit(0);
}

// Twenty-six hosts, quitting 0 to 1,100 ms after they load the plug-in (so each quits at another
// point of the first opening or a later one): every one exits as it asks, with 0.
// The plug-in may refuse what the worker asks once exit began; it must not crash.
TEST(ExitWhileOpening, AHostThatQuitsWhileAnotherThreadOpensInstancesExitsCleanly)
{
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO))
        GTEST_SKIP() << "no " << PELMOR_PLUGIN_SO;
    const std::string home = hostchild::freshHome("pelmor-exit-opening-");
    for (const std::string& failure : hostchild::quitAtEachDelay(&quitWhileOpening, home + "/child-err.txt", home))
        ADD_FAILURE() << failure;
    if (!HasFailure())
        std::filesystem::remove_all(home);
}

// Loads the plug-in (or exits 3) and starts a worker that makes and opens one instance, then
// waits for the process to end. first, when given, runs with the entry point before the worker.
void openOneOnAWorker(const std::function<void(EntryPoint)>& first = nullptr)
{
    void* library = ::dlopen(PELMOR_PLUGIN_SO, RTLD_NOW | RTLD_LOCAL);
    const auto entry = library ? reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain")) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "no plug-in: %s\n", ::dlerror());
        std::_Exit(3);
    }
    if (first)
        first(entry);
    std::thread([entry] {
        if (PluginRecord* r = entry(&liveHost))
            dispatch(r, op::open);
        for (;;)
            ::pause();
    }).detach();
}

// The host: its worker opens an instance while files it reads do not answer (a share that
// hangs), so the open waits on a file read; its main thread quits once a read is held, noting
// when (the monotonic clock, which the test shares). With afterAFirstOpen, an instance opens and
// closes first and the share hangs after (pelmor_stall_arm): the process has walked the folder.
[[noreturn]] void quitWhileAnOpenWaitsOnAHungFile(const std::string& noteFile, bool afterAFirstOpen)
{
    const stalltest::sStall stall = stalltest::stallControls();
    openOneOnAWorker([&](EntryPoint entry) {
        if (!afterAFirstOpen)
            return;
        PluginRecord* first = entry(&liveHost);
        if (!first) {
            std::fprintf(stderr, "no first instance\n");
            std::_Exit(3);
        }
        dispatch(first, op::open);
        dispatch(first, op::close);
        stall.arm();
    });
    if (!stalltest::waitFor([&] { return stall.held() > 0; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the open read nothing from the hung files\n");
        std::_Exit(4);
    }
    hostchild::noteTime(noteFile);
    std::exit(0);
}

// A host that quits while an instance opens over a share that does not answer: exit waits for
// an opening that works, but not long for one that only waits on the hung files (nor for ever):
// the demo kit's pack hung from the start, or the whole install folder (pack, loose scripts and
// tables) hung once an instance has opened and closed, or the install-data folder beside the
// library, its stats too (a hard mount), once an instance has opened and closed: the reopen's
// new globals look at it.
TEST(ExitWhileOpening, AHostThatQuitsWhileAnOpenWaitsOnAHungFileExitsSoon)
{
    namespace fs = std::filesystem;
    // The child runs this test again (every case, gtest running only its own death test): it
    // finds the folder through the environment, and looks at no file here (its stats may hang).
    const char* made = std::getenv("PELMOR_EXIT_HUNG_HOME");
    const bool inChild = made != nullptr;
    const std::string pack = std::string(PELMOR_DEMO_APP_DIR) + "/DemoKit-wav.tarnbox";
    if (!inChild && (!fs::exists(PELMOR_PLUGIN_SO) || !fs::exists(PELMOR_STALL_SO) || !fs::exists(pack)))
        GTEST_SKIP() << "needs Pelmor.so, the stall library and the demo pack";
    struct sCase {
        const char* paths;
        bool afterAFirstOpen;
        double limitSeconds;
    };
    // A read that waits on a hung file is left once exit begins (exit gave it 5 s before, a call
    // that works 30 s).
    const double bound = 3.0 + hostchild::kSanitizerExitSeconds;
    const sCase cases[] = {{"*.tarnbox", false, bound}, {"*/App/*", true, bound}, {"*/lib/installData*", true, bound}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const sCase& c = cases[i];
        std::string home;
        if (inChild) {
            home = made;
        } else {
            home = fs::temp_directory_path().string() + "/pelmor-exit-hung-" + std::to_string(::getpid()) + "-" +
                   std::to_string(i);
            fs::remove_all(home);
            fs::create_directories(home);
        }
        std::vector<std::pair<std::string, const char*>> saved;
        for (const char* name : {"HOME", "LD_PRELOAD", "PELMOR_STALL_PATHS", "PELMOR_STALL_ARM", "PELMOR_EXIT_HUNG_HOME"})
            saved.emplace_back(name, std::getenv(name));
        std::vector<std::string> values;
        for (auto& entry : saved)
            values.push_back(entry.second ? entry.second : "");
        ::setenv("PELMOR_EXIT_HUNG_HOME", home.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
        ::setenv("PELMOR_STALL_PATHS", c.paths, 1);
        if (c.afterAFirstOpen)
            ::setenv("PELMOR_STALL_ARM", "call", 1);
        else
            ::unsetenv("PELMOR_STALL_ARM");  // from the start
        const std::string note = home + "/quit-at.txt";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(quitWhileAnOpenWaitsOnAHungFile(note, c.afterAFirstOpen), ::testing::ExitedWithCode(0), "")
            << c.paths;
        if (inChild)
            continue;
        const double ended = hostchild::monotonicSeconds();
        for (size_t v = 0; v < saved.size(); ++v)
            if (saved[v].second)
                ::setenv(saved[v].first.c_str(), values[v].c_str(), 1);
            else
                ::unsetenv(saved[v].first.c_str());
        const double quit = hostchild::notedTime(note);
        EXPECT_GT(quit, 0.0) << "the host never quit: " << c.paths;
        const double took = ended - quit;
        std::printf("%s: exit took %.1f s\n", c.paths, took);
        EXPECT_LT(took, c.limitSeconds) << c.paths;
        // An exit is no file that did not answer.
        EXPECT_EQ(hostchild::exitLogFaults(home), "") << c.paths;
        if (!HasFailure())
            fs::remove_all(home);
    }
}

// ---- exit from inside a call ----

// Set on the host's audio thread: the time-info callback quits there.
thread_local bool tAudioThread = false;
const std::string* gQuitNote = nullptr;

// A host that quits from the callback the plug-in makes while it plays (as a host's own code
// would, or a Ctrl-C handler that lands on the audio thread).
intptr_t quitInTimeInfo(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    if (opcode == hostop::timeInfo && tAudioThread) {
        hostchild::noteTime(*gQuitNote);
        std::exit(0);
    }
    return opcode == hostop::version ? 2400 : 0;
}

// An instance made with the host callback `host`, opened and played back to back on a new thread
// (the host's audio thread) until stop, when given, is set; or exit 3.
std::thread playOnAnAudioThread(HostCallback host, const std::atomic<bool>* stop = nullptr)
{
    void* library = ::dlopen(PELMOR_PLUGIN_SO, RTLD_NOW | RTLD_LOCAL);
    const auto entry = library ? reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain")) : nullptr;
    PluginRecord* r = entry ? entry(host) : nullptr;
    if (!r) {
        std::fprintf(stderr, "no plug-in instance\n");
        std::_Exit(3);
    }
    dispatch(r, op::open);
    dispatch(r, op::setRate, 0, 48000.0f);
    dispatch(r, op::setBlock, 256);
    dispatch(r, op::mains, 1);
    return std::thread([r, stop] {
        tAudioThread = true;
        std::vector<std::vector<float>> buffers(size_t(std::max(r->outputCount, 2)), std::vector<float>(256));
        std::vector<float*> outputs;
        for (auto& b : buffers)
            outputs.push_back(b.data());
        while (!stop || !stop->load())
            r->process(r, nullptr, outputs.data(), 256);
    });
}

[[noreturn]] void quitFromInsideProcess(const std::string& noteFile)
{
    gQuitNote = &noteFile;
    playOnAnAudioThread(&quitInTimeInfo).join();
    std::_Exit(4);
}

// The host's own call never leaves while its thread runs exit: exit waits only for the others.
TEST(ExitFromInsideACall, AHostWhoseAudioThreadQuitsInTheTimeInfoCallbackEndsAtOnce)
{
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO))
        GTEST_SKIP() << "no " << PELMOR_PLUGIN_SO;
    EXPECT_EQ(hostchild::exitsWithin(&quitFromInsideProcess, "pelmor-exit-inside-", 3.0), "");
}

// The host's engine lock: its time info answers under it, and its main thread quits holding it.
std::mutex gEngine;
std::atomic<bool> gAudioWaitsForTheEngine{false};

intptr_t timeInfoUnderTheEngineLock(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    if (opcode == hostop::timeInfo && tAudioThread) {
        gAudioWaitsForTheEngine.store(true);
        const std::lock_guard<std::mutex> engine(gEngine);
    }
    return opcode == hostop::version ? 2400 : 0;
}

// Waits (bounded) until the audio thread is in the host's time info, then quits.
[[noreturn]] void quitOnceTheAudioThreadIsOut(const std::string& noteFile, const std::atomic<bool>& out)
{
    if (!stalltest::waitFor([&out] { return out.load(); }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the plug-in never asked for the time info\n");
        std::_Exit(5);
    }
    hostchild::noteTime(noteFile);
    std::exit(0);
}

[[noreturn]] void quitHoldingTheEngineLock(const std::string& noteFile)
{
    gEngine.lock();
    playOnAnAudioThread(&timeInfoUnderTheEngineLock).detach();
    quitOnceTheAudioThreadIsOut(noteFile, gAudioWaitsForTheEngine);
}

// A host that stops its engine under its own lock and quits holding it, while its audio thread
// waits on that lock inside the plug-in's time-info callback: exit does not wait for a call that
// is out in the host's code.
TEST(ExitFromInsideACall, AHostThatQuitsHoldingTheLockItsTimeInfoWaitsOnEndsAtOnce)
{
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO))
        GTEST_SKIP() << "no " << PELMOR_PLUGIN_SO;
    EXPECT_EQ(hostchild::exitsWithin(&quitHoldingTheEngineLock, "pelmor-exit-engine-lock-", 3.0), "");
}

// ---- a host whose engine joins its audio thread at exit ----

// Armed by the main thread: the audio thread's next time info takes 400 ms, longer than exit
// waits for a call out in the host.
std::atomic<bool> gSlowTimeInfoArmed{false};
std::atomic<bool> gInSlowTimeInfo{false};

intptr_t slowTimeInfo(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    if (opcode == hostop::timeInfo && tAudioThread && gSlowTimeInfoArmed.exchange(false)) {
        gInSlowTimeInfo.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    return opcode == hostop::version ? 2400 : 0;
}

[[noreturn]] void quitDuringASlowTimeInfo(const std::string& noteFile)
{
    static hostchild::cJoiningEngine engine;
    engine.audio = playOnAnAudioThread(&slowTimeInfo, &engine.stop);
    gSlowTimeInfoArmed.store(true);
    quitOnceTheAudioThreadIsOut(noteFile, gInSlowTimeInfo);
}

// The host stops its engine under its lock, which its time info waits on, and quits holding it;
// its engine's destructor lets the lock go and joins the audio thread.
[[noreturn]] void quitHoldingTheEngineLockThenJoin(const std::string& noteFile)
{
    static hostchild::cJoiningEngine engine;
    engine.beforeJoin = [] { gEngine.unlock(); };
    gEngine.lock();
    engine.audio = playOnAnAudioThread(&timeInfoUnderTheEngineLock, &engine.stop);
    quitOnceTheAudioThreadIsOut(noteFile, gAudioWaitsForTheEngine);
}

struct sNamedHost {
    const char* name;
    void (*host)(const std::string& noteFile);
};

// The audio thread comes back from the host's callback after exit stopped waiting for it: its
// block ends (nothing of what it reaches is gone) and the host's join returns; nothing parks it.
TEST(ExitFromInsideACall, AHostWhoseEngineJoinsItsAudioThreadAfterACallbackThatOutlastedExitsWaitEnds)
{
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO))
        GTEST_SKIP() << "no " << PELMOR_PLUGIN_SO;
    const sNamedHost hosts[] = {
        {"a 400 ms time info", &quitDuringASlowTimeInfo},
        {"the engine lock let go as the engine goes", &quitHoldingTheEngineLockThenJoin},
    };
    for (const auto& host : hosts)
        EXPECT_EQ(hostchild::exitsWithin(host.host, "pelmor-exit-join-", 3.0), "") << host.name;
}

// ---- a child forked while the audio thread plays ----

// The host plays back to back on its audio thread and forks; the child writes the line, if any,
// to std::cout and calls exit() at once. The host exits 6 when the child's exit took longer than
// 1 s (the counts of calls the child inherited are its parent's threads', which it does not
// have), 7 when it did not end in 60 s.
std::atomic<int> gTimeInfos{0};

// The leak checker in the forked child would count what only the parent's threads (gone there)
// hold as leaked.
std::atomic<bool> gForkedChild{false};

}  // namespace exitopening

extern "C" int __lsan_is_turned_off()
{
    return exitopening::gForkedChild.load() ? 1 : 0;
}

namespace exitopening {

intptr_t countedTimeInfo(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    if (opcode == hostop::timeInfo && tAudioThread)
        gTimeInfos.fetch_add(1);
    return opcode == hostop::version ? 2400 : 0;
}

[[noreturn]] void forkWhilePlaying(const char* childLine = nullptr)
{
    gForkedChild.store(false);
    playOnAnAudioThread(&countedTimeInfo).detach();
    if (!stalltest::waitFor([] { return gTimeInfos.load() >= 20; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the plug-in never played\n");
        std::_Exit(5);
    }
    const double forked = hostchild::monotonicSeconds();
    const pid_t child = ::fork();
    if (child == 0) {
        gForkedChild.store(true);
        if (childLine)
            std::cout << childLine;
        std::exit(0);
    }
    int status = 0;
    const bool ended = stalltest::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                          std::chrono::seconds(60));
    const double took = hostchild::monotonicSeconds() - forked;
    std::fprintf(stderr, "the forked child's exit took %.2f s\n", took);
    if (!ended) {
        ::kill(child, SIGKILL);
        std::_Exit(7);
    }
    std::_Exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 && took < 1.0 + hostchild::kSanitizerExitSeconds ? 0 : 6);
}

TEST(ExitInAForkedChild, AChildForkedWhileTheAudioThreadPlaysEndsAtOnce)
{
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO))
        GTEST_SKIP() << "no " << PELMOR_PLUGIN_SO;
    const std::string home = hostchild::freshHome("pelmor-exit-fork-");
    const hostchild::sChild child =
        hostchild::run([] { forkWhilePlaying(); }, home + "/child-err.txt", std::chrono::seconds(90));
    EXPECT_TRUE(hostchild::exitedWith(child, 0)) << hostchild::describe(child);
    std::printf("%s", child.err.c_str());
    if (!HasFailure())
        std::filesystem::remove_all(home);
}

// ---- the host's standard output at exit ----

// A host that writes its standard output through the C++ streams alone (not synced with the C
// library's), into the file, and quits as one above does with its last line unflushed: the C++
// runtime's exit flushes it, whatever exit leaves of the plug-in to the process's end (nothing,
// its statics, or everything in a forked child).
TEST(ExitKeepsTheHostsOutput, ALineTheHostLeftUnflushedInTheCppStreamsArrives)
{
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO))
        GTEST_SKIP() << "no " << PELMOR_PLUGIN_SO;
    static const char* const kLine = "the host's last line\n";
    const sNamedHost hosts[] = {
        {"an exit from inside a call", [](const std::string& note) {
             std::cout << kLine;
             quitFromInsideProcess(note);
         }},
        {"an exit with a call out in the host", [](const std::string& note) {
             std::cout << kLine;
             quitHoldingTheEngineLock(note);
         }},
        {"a forked child's exit", [](const std::string&) { forkWhilePlaying(kLine); }},
    };
    const std::string home = hostchild::freshHome("pelmor-exit-output-");
    const std::string outFile = home + "/child-out.txt";
    for (const auto& host : hosts) {
        const auto quit = [&] {
            std::FILE* out = std::fopen(outFile.c_str(), "w");
            if (!out || ::dup2(::fileno(out), 1) < 0)
                std::_Exit(3);
            std::fclose(out);
            std::ios_base::sync_with_stdio(false);
            host.host(home + "/quit-at.txt");
        };
        const hostchild::sChild child = hostchild::run(quit, home + "/child-err.txt", std::chrono::seconds(90));
        EXPECT_TRUE(hostchild::exitedWith(child, 0)) << host.name << ": " << hostchild::describe(child);
        std::ifstream in(outFile);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kLine) << host.name;
    }
    if (!HasFailure())
        std::filesystem::remove_all(home);
}

// ---- exit while the first instance opens ----

// The host: a worker makes and opens the first instance; the main thread quits delayMs in.
[[noreturn]] void quitIntoTheOpening(const std::string& noteFile, int delayMs)
{
    openOneOnAWorker();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    hostchild::noteTime(noteFile);
    std::exit(0);
}

// The host: a worker makes and opens the first instance; the main thread quits 300 ms in.
[[noreturn]] void quitDuringTheFirstOpening(const std::string& noteFile)
{
    quitIntoTheOpening(noteFile, 300);
}

// An opening gives up at its next stage once exit has begun: exit ends soon after, cleanly,
// however long the whole opening would take. The scripts the opening reads come from a slow
// disk (the stall library, preloaded in the hosts, 150 ms a call), so that the opening takes
// seconds on a fast machine too, spread over its stages.
TEST(ExitWhileOpening, AHostThatQuitsDuringTheFirstOpeningEndsSoon)
{
    namespace fs = std::filesystem;
    if (!fs::exists(PELMOR_PLUGIN_SO) || !fs::exists(PELMOR_STALL_SO))
        GTEST_SKIP() << "needs Pelmor.so and the stall library";
    // The hosts run this test again: they find the folder through the environment.
    const char* made = std::getenv("PELMOR_EXIT_FIRST_OPEN_HOME");
    const std::string home = made ? std::string(made) : hostchild::freshHome("pelmor-exit-first-open-");
    const std::string note = home + "/quit-at.txt";
    if (made)
        ::setenv("HOME", made, 1);  // the log goes below it
    {
        const busycore::cScopedVariable folder("PELMOR_EXIT_FIRST_OPEN_HOME", home);
        const busycore::cScopedVariable preload("LD_PRELOAD", PELMOR_STALL_SO);
        const busycore::cScopedVariable slow("PELMOR_SLOW_MS", "150");
        const busycore::cScopedVariable scripts("PELMOR_SLOW_PATHS", "*.lua");
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        double longest = 0.0;
        for (int run = 0; run < 20; ++run) {
            fs::remove(note);
            if (!made)
                fs::remove_all(hostchild::logFolder(home));
            EXPECT_EXIT(quitDuringTheFirstOpening(note), ::testing::ExitedWithCode(0), "") << "run " << run;
            // (A slow machine may quit before the opening has logged anything.)
            EXPECT_EQ(hostchild::exitLogFaults(home, false), "") << "run " << run;
            const double quit = hostchild::notedTime(note);
            EXPECT_GT(quit, 0.0) << "run " << run << ": the host never quit";
            const double took = hostchild::monotonicSeconds() - quit;
            EXPECT_LT(took, 2.0 + hostchild::kSanitizerExitSeconds) << "run " << run;
            longest = std::max(longest, took);
        }
        std::printf("the longest exit took %.2f s\n", longest);
    }
    if (!HasFailure())
        fs::remove_all(home);
}

// ---- exit from a signal handler on a thread of ours ----

// The thread of this process with that name (its /proc comm), 0 when there is none.
pid_t threadNamed(const std::string& name)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name)
            return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return 0;
}

// A host's quit signal handler: exit() on whichever thread the signal lands.
void quitOnSignal(int)
{
    std::exit(0);
}

// The host: quits by its signal handler, which runs on the plug-in's thread of that name, once an
// instance has opened, played and a second one opened (its readers, its message thread and the
// samples' readers exist then). Exits 5 when there is no such thread.
[[noreturn]] void quitBySignalOnThread(const std::string& noteFile, const std::string& name)
{
    struct sigaction action{};
    action.sa_handler = &quitOnSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    void* library = ::dlopen(PELMOR_PLUGIN_SO, RTLD_NOW | RTLD_LOCAL);
    const auto entry = library ? reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain")) : nullptr;
    PluginRecord* r = entry ? entry(&liveHost) : nullptr;
    if (!r) {
        std::fprintf(stderr, "no plug-in instance\n");
        std::_Exit(3);
    }
    dispatch(r, op::open);
    dispatch(r, op::setRate, 0, 48000.0f);
    dispatch(r, op::setBlock, 256);
    dispatch(r, op::mains, 1);
    std::vector<std::vector<float>> buffers(size_t(std::max(r->outputCount, 2)), std::vector<float>(256));
    std::vector<float*> outputs;
    for (auto& b : buffers)
        outputs.push_back(b.data());
    for (int i = 0; i < 20; ++i)
        r->process(r, nullptr, outputs.data(), 256);
    if (PluginRecord* second = entry(&liveHost))
        dispatch(second, op::open);
    pid_t thread = 0;
    if (!stalltest::waitFor([&] { return (thread = threadNamed(name)) != 0; }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "no thread named %s\n", name.c_str());
        std::_Exit(5);
    }
    hostchild::noteTime(noteFile);
    ::syscall(SYS_tgkill, ::getpid(), thread, SIGTERM);
    for (;;)
        ::pause();
}

// The kernel hands a process's quit signal to any of its threads: whichever thread of the plug-in
// the host's handler runs on as it calls exit(), exit ends soon with 0 (no thread of ours joins
// itself). The hosts start afresh (a death test's own process), so that under the thread checker
// they are told that the handler's exit() is the host's, not ours to report.
TEST(ExitFromASignalHandler, AHostWhoseQuitSignalLandsOnAThreadOfThePlugInExitsCleanly)
{
    namespace fs = std::filesystem;
    if (!fs::exists(PELMOR_PLUGIN_SO))
        GTEST_SKIP() << "no " << PELMOR_PLUGIN_SO;
    const char* made = std::getenv("PELMOR_EXIT_SIGNAL_HOME");
    const std::string home = made ? std::string(made) : hostchild::freshHome("pelmor-exit-signal-");
    const std::string note = home + "/quit-at.txt";
    if (made)
        ::setenv("HOME", made, 1);
    const char* checks = std::getenv("TSAN_OPTIONS");
    const busycore::cScopedVariable folder("PELMOR_EXIT_SIGNAL_HOME", home);
    const busycore::cScopedVariable unsafe("TSAN_OPTIONS", std::string(checks ? checks : "") + ":report_signal_unsafe=0");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* name : {"pelmor-resread", "pelmor-message", "pelmor-reads", "pelmor-keeper", "pelmor-samples",
                             "pelmor-idletick"}) {
        fs::remove(note);
        EXPECT_EXIT(quitBySignalOnThread(note, name), ::testing::ExitedWithCode(0), "") << "the signal on " << name;
        if (made)
            continue;
        const double quit = hostchild::notedTime(note);
        EXPECT_GT(quit, 0.0) << "the signal on " << name << ": never sent";
        const double took = hostchild::monotonicSeconds() - quit;
        std::printf("the signal on %s: exit took %.2f s\n", name, took);
        EXPECT_LT(took, 3.0 + hostchild::kSanitizerExitSeconds) << "the signal on " << name;
    }
    if (!HasFailure() && !made)
        fs::remove_all(home);
}

// ---- exit while an instance opens from a slow share ----

// Every file call 50 ms slower (a slow share), the host quits 300, 600 or 1,000 ms into the
// opening: the read that exit finds waiting is left as the opening's stop, not as a file that
// did not answer. Exit ends soon with 0; the log tells of no stalled file and no alert.
TEST(ExitWhileOpening, AHostThatQuitsWhileAnOpenReadsFromASlowShareEndsSoonWithoutAlert)
{
    namespace fs = std::filesystem;
    if (!fs::exists(PELMOR_PLUGIN_SO) || !fs::exists(PELMOR_STALL_SO))
        GTEST_SKIP() << "needs Pelmor.so and the stall library";
    const char* made = std::getenv("PELMOR_EXIT_SLOW_HOME");
    const std::string home = made ? std::string(made) : hostchild::freshHome("pelmor-exit-slow-");
    const std::string note = home + "/quit-at.txt";
    if (made)
        ::setenv("HOME", made, 1);  // the test program may have made a home of its own as the child started
    const busycore::cScopedVariable folder("PELMOR_EXIT_SLOW_HOME", home);
    const busycore::cScopedVariable preload("LD_PRELOAD", PELMOR_STALL_SO);
    const busycore::cScopedVariable slow("PELMOR_SLOW_MS", "50");
    const busycore::cScopedVariable everything("PELMOR_SLOW_PATHS", "*");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bool logged = false;  // a host that quits early on a slow machine may have logged nothing yet
    // Once the first three have run, later quits only until one host has logged (a loaded machine,
    // a sanitizer). A host (the test run again) goes through them all to find its own.
    const int delays[] = {300, 600, 1000, 2000, 4000, 8000};
    for (size_t i = 0; i < std::size(delays); ++i) {
        const int delayMs = delays[i];
        if (!made && i >= 3 && logged)
            break;
        fs::remove(note);
        if (!made)
            fs::remove_all(hostchild::logFolder(home));
        EXPECT_EXIT(quitIntoTheOpening(note, delayMs), ::testing::ExitedWithCode(0), "") << delayMs << " ms";
        if (made)
            continue;
        const double quit = hostchild::notedTime(note);
        EXPECT_GT(quit, 0.0) << delayMs << " ms: the host never quit";
        const double took = hostchild::monotonicSeconds() - quit;
        std::printf("quitting %d ms in: exit took %.2f s\n", delayMs, took);
        EXPECT_LT(took, 2.0 + hostchild::kSanitizerExitSeconds) << delayMs << " ms";
        EXPECT_EQ(hostchild::exitLogFaults(home, false), "") << delayMs << " ms";
        logged = logged || !hostchild::logTexts(hostchild::logFolder(home)).empty();
    }
    if (!made)
        EXPECT_TRUE(logged) << "no host logged anything in " << hostchild::logFolder(home);
    if (!HasFailure() && !made)
        fs::remove_all(home);
}

}  // namespace exitopening
