// Pelmor.so closed and unloaded by its host while sample file reads hang (a network disk that
// stopped answering), the disk answering afterwards: the reads return into code that must still
// be there. Run in a child process under the preloaded stall library (tests/plugin-so/stall),
// which holds the reads of the demo kit's pack until released.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/host/HostAbi.h"

namespace unloadstall {

using namespace hostabi;

const std::string kPlugin = PELMOR_PLUGIN_SO;
const std::string kStall = PELMOR_STALL_SO;
const std::string kAppDir = PELMOR_DEMO_APP_DIR;

intptr_t quietHost(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    // A live host (no offline level): its blocks never wait for the kit or a read.
    return opcode == hostop::version ? 2400 : 0;
}

int threadsNamed(const std::string& wanted)
{
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name == wanted;
        }
        ::closedir(dir);
    }
    return n;
}

bool mapped(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos)
            return true;
    return false;
}

template <class F>
bool waitFor(F done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The child: plays until reads of the kit hang, closes and unloads the plug-in, lets the reads
// return, and exits 0 once every reader has ended; another code tells what did not happen.
[[noreturn]] void unloadWhileReadsHang()
{
    auto held = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "pelmor_stall_held"));
    auto arm = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "pelmor_stall_arm"));
    auto release = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "pelmor_stall_release"));
    if (!held || !arm || !release) {
        std::fprintf(stderr, "the stall library is not preloaded\n");
        std::_Exit(3);
    }
    void* library = ::dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto entry = library ? reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain")) : nullptr;
    PluginRecord* r = entry ? entry(&quietHost) : nullptr;
    if (!r) {
        std::fprintf(stderr, "no plug-in: %s\n", library ? "no record" : ::dlerror());
        std::_Exit(4);
    }
    auto dispatch = [r](int32_t opcode, intptr_t value = 0, float opt = 0.0f) {
        return r->dispatcher(r, opcode, 0, value, nullptr, opt);
    };
    dispatch(op::open);
    dispatch(op::setRate, 0, 48000.0f);
    dispatch(op::setBlock, 256);
    // The files were found and registered; from now on the disk hangs.
    arm();
    dispatch(op::mains, 1);
    std::vector<std::vector<float>> buffers(static_cast<size_t>(r->outputCount), std::vector<float>(256));
    std::vector<float*> pointers;
    for (auto& b : buffers)
        pointers.push_back(b.data());
    std::vector<float> in(256);
    std::vector<float*> inputs(static_cast<size_t>(std::max(r->inputCount, 1)), in.data());
    const bool hanging = waitFor(
        [&] {
            r->process(r, inputs.data(), pointers.data(), 256);
            return held() > 0;
        },
        std::chrono::seconds(60));
    if (!hanging) {
        std::fprintf(stderr, "no read of the kit was made\n");
        std::_Exit(5);
    }
    const int hung = held();
    dispatch(op::mains, 0);
    dispatch(op::close);
    ::dlclose(library);
    std::fprintf(stderr, "closed and unloaded with %d reads held; plug-in still mapped: %s\n", hung,
                 mapped(kPlugin) ? "yes" : "no");
    release();
    // The readers return into the plug-in's code and end.
    if (!waitFor([] { return threadsNamed("pelmor-reads") == 0; }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "%d readers still there\n", threadsNamed("pelmor-reads"));
        std::_Exit(6);
    }
    std::_Exit(0);
}

class UnloadStalledRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(kPlugin) || !std::filesystem::exists(kStall) ||
            !std::filesystem::exists(kAppDir + "/DemoKit-wav.tarnbox"))
            GTEST_SKIP() << "needs Pelmor.so, the stall library and the demo content";
        home = std::filesystem::temp_directory_path().string() + "/pelmor-unload-stalled-" + std::to_string(::getpid());
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        for (const char* name : {"HOME", "LD_PRELOAD", "PELMOR_STALL_PATHS", "PELMOR_STALL_ARM"})
            if (const char* value = std::getenv(name))
                saved.emplace_back(name, value);
            else
                saved.emplace_back(name, std::string(1, '\0'));
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved)
            if (value == std::string(1, '\0'))
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        if (!home.empty() && !HasFailure())
            std::filesystem::remove_all(home);
    }

    std::string home;
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(UnloadStalledRead, TheProcessLivesOnWhenReadsReturnAfterThePlugInWasUnloaded)
{
    // The child is this program run again, with the stall library preloaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("LD_PRELOAD", kStall.c_str(), 1);
    ::setenv("PELMOR_STALL_PATHS", "*.tarnbox", 1);
    ::setenv("PELMOR_STALL_ARM", "call", 1);
    EXPECT_EXIT(unloadWhileReadsHang(), ::testing::ExitedWithCode(0), "closed and unloaded with [1-9][0-9]* reads held");
}

}  // namespace unloadstall
