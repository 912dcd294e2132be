// A host that quits while one of its threads still opens, plays and closes instances (a DAW
// quitting while a session loads on a worker thread): exit's handlers run beside that thread,
// and what opening an instance reads must still be there. Each host is a child process of the
// test, quitting at its own delay.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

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
    for (const std::string& failure : hostchild::quitAtEachDelay(&quitWhileOpening, home + "/child-err.txt"))
        ADD_FAILURE() << failure;
    if (!HasFailure())
        std::filesystem::remove_all(home);
}

// The host: its worker opens an instance while files it reads do not answer (a share that
// hangs), so the open waits on a file read; its main thread quits once a read is held, noting
// when (the monotonic clock, which the test shares). With afterAFirstOpen, an instance opens and
// closes first and the share hangs after (pelmor_stall_arm): the process has walked the folder.
[[noreturn]] void quitWhileAnOpenWaitsOnAHungFile(const std::string& noteFile, bool afterAFirstOpen)
{
    const stalltest::sStall stall = stalltest::stallControls();
    void* library = ::dlopen(PELMOR_PLUGIN_SO, RTLD_NOW | RTLD_LOCAL);
    const auto entry = library ? reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain")) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "no plug-in: %s\n", ::dlerror());
        std::_Exit(3);
    }
    if (afterAFirstOpen) {
        PluginRecord* first = entry(&liveHost);
        if (!first) {
            std::fprintf(stderr, "no first instance\n");
            std::_Exit(3);
        }
        dispatch(first, op::open);
        dispatch(first, op::close);
        stall.arm();
    }
    std::thread([entry] {
        if (PluginRecord* r = entry(&liveHost))
            dispatch(r, op::open);
        for (;;)
            ::pause();
    }).detach();
    if (!stalltest::waitFor([&] { return stall.held() > 0; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the open read nothing from the hung files\n");
        std::_Exit(4);
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::ofstream(noteFile) << now.tv_sec << " " << now.tv_nsec << "\n";
    std::exit(0);
}

// A host that quits while an instance opens over a share that does not answer: exit waits for
// an opening that works, but not long for one that only waits on the hung files (nor for ever):
// the demo kit's pack hung from the start, or the whole install folder (pack, loose scripts and
// tables) hung once an instance has opened and closed.
TEST(ExitWhileOpening, AHostThatQuitsWhileAnOpenWaitsOnAHungFileExitsSoon)
{
    namespace fs = std::filesystem;
    const std::string pack = std::string(PELMOR_DEMO_APP_DIR) + "/DemoKit-wav.tarnbox";
    if (!fs::exists(PELMOR_PLUGIN_SO) || !fs::exists(PELMOR_STALL_SO) || !fs::exists(pack))
        GTEST_SKIP() << "needs Pelmor.so, the stall library and the demo pack";
    struct sCase {
        const char* paths;
        bool afterAFirstOpen;
        double limitSeconds;
    };
    // The wait on a hung file is given 5 s; a call that works, 30 s.
    const sCase cases[] = {{"*.tarnbox", false, 15.0}, {"*/App/*", true, 10.0}};
    // The child runs this test again (every case, gtest running only its own death test): it
    // finds the folder through the environment.
    const char* made = std::getenv("PELMOR_EXIT_HUNG_HOME");
    const bool inChild = made != nullptr;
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
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        for (size_t v = 0; v < saved.size(); ++v)
            if (saved[v].second)
                ::setenv(saved[v].first.c_str(), values[v].c_str(), 1);
            else
                ::unsetenv(saved[v].first.c_str());
        long long seconds = 0;
        long long nanoseconds = 0;
        std::ifstream(note) >> seconds >> nanoseconds;
        EXPECT_GT(seconds, 0) << "the host never quit: " << c.paths;
        const double took = double(now.tv_sec - seconds) + double(now.tv_nsec - nanoseconds) / 1e9;
        std::printf("%s: exit took %.1f s\n", c.paths, took);
        EXPECT_LT(took, c.limitSeconds) << c.paths;
        if (!HasFailure())
            fs::remove_all(home);
    }
}

}  // namespace exitopening
