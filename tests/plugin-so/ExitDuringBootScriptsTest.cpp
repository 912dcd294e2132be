// A host that quits while an instance opens and one of its scripts waits on a file that hangs:
// the window's build on its script, or the audio boot on a table the kit plays without. Exit
// leaves the read, the script stops on the exit signal, and the log says so in a plain line: no
// alert, no fatal text that sends the user to an installer. Each host is this program run again
// with the stall library preloaded (tests/plugin-so/stall), Pelmor.so loaded in it.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include "BusyCore.h"
#include "HostChild.h"
#include "plugin-so/stall/StallControls.h"
#include "tools/host/HostAbi.h"

namespace exitbootscripts {

using namespace hostabi;

intptr_t liveHost(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    return opcode == hostop::version ? 2400 : 0;
}

// The host: a worker makes and opens an instance; the main thread quits once a read of the hung
// file is held.
[[noreturn]] void quitWhileAScriptWaits()
{
    const stalltest::sStall stall = stalltest::stallControls();
    void* library = ::dlopen(PELMOR_PLUGIN_SO, RTLD_NOW | RTLD_LOCAL);
    const auto entry = library ? reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain")) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "no plug-in: %s\n", ::dlerror());
        std::_Exit(3);
    }
    std::thread([entry] {
        if (PluginRecord* r = entry(&liveHost))
            r->dispatcher(r, op::open, 0, 0, nullptr, 0.0f);
        for (;;)
            ::pause();
    }).detach();
    if (!stalltest::waitFor([&] { return stall.held() > 0; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the open read nothing from the hung file\n");
        std::_Exit(4);
    }
    std::exit(0);
}

TEST(ExitDuringBootScripts, AHostThatQuitsWhileAScriptWaitsOnAHungFileLogsNoError)
{
    namespace fs = std::filesystem;
    if (!fs::exists(PELMOR_PLUGIN_SO) || !fs::exists(PELMOR_STALL_SO))
        GTEST_SKIP() << "needs Pelmor.so and the stall library";
    // The hosts run this test again: they find their home through the environment.
    const char* made = std::getenv("PELMOR_EXIT_SCRIPT_HOME");
    struct sCase {
        const char* hung;
        const char* stopped;  // the log's line once exit stopped the script
    };
    const sCase cases[] = {
        {"*/GUIBoot.lua", "cLuaGGUIWindow GUIBoot.lua init: stopped, the process exits"},
        {"*/MixFX.txt", "AudioBoot.lua stopped, the process exits"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const sCase& c = cases[i];
        SCOPED_TRACE(c.hung);
        const std::string home =
            made ? std::string(made) : hostchild::freshHome("pelmor-exit-script-" + std::to_string(i) + "-");
        if (made)
            ::setenv("HOME", made, 1);
        {
            const busycore::cScopedVariable folder("PELMOR_EXIT_SCRIPT_HOME", home);
            const busycore::cScopedVariable preload("LD_PRELOAD", PELMOR_STALL_SO);
            const busycore::cScopedVariable paths("PELMOR_STALL_PATHS", c.hung);
            EXPECT_EXIT(quitWhileAScriptWaits(), ::testing::ExitedWithCode(0), "");
        }
        if (made)
            continue;
        EXPECT_EQ(hostchild::exitLogFaults(home), "");
        const std::string log = hostchild::logTexts(hostchild::logFolder(home));
        EXPECT_NE(log.find(c.stopped), std::string::npos) << "the log has no line \"" << c.stopped << "\"";
        if (!HasFailure())
            fs::remove_all(home);
    }
}

}  // namespace exitbootscripts
