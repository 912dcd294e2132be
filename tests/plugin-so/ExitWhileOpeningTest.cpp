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
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HostChild.h"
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

// Twenty hosts, quitting 150 to 1,100 ms after they load the plug-in (opening an instance takes
// about that long, so each quits at another point of it): every one exits as it asks, with 0.
// The plug-in may refuse what the worker asks once exit began; it must not crash.
TEST(ExitWhileOpening, AHostThatQuitsWhileAnotherThreadOpensInstancesExitsCleanly)
{
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO))
        GTEST_SKIP() << "no " << PELMOR_PLUGIN_SO;
    const std::string home =
        std::filesystem::temp_directory_path().string() + "/pelmor-exit-opening-" + std::to_string(::getpid());
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    int failed = 0;
    for (int delayMs = 150; delayMs <= 1100; delayMs += 50) {
        const hostchild::sChild child =
            hostchild::run([delayMs] { quitWhileOpening(delayMs); }, home + "/child-err.txt", std::chrono::seconds(120));
        EXPECT_TRUE(hostchild::exitedWith(child, 0)) << "quitting after " << delayMs << " ms: " << hostchild::describe(child);
        failed += !hostchild::exitedWith(child, 0);
    }
    std::printf("%d of 20 hosts did not exit cleanly\n", failed);
    if (!HasFailure())
        std::filesystem::remove_all(home);
}

}  // namespace exitopening
