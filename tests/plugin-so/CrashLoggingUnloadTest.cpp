// Pelmor.so with the user's crash logging on, in VST2 hosts that have crash handling of their own
// and that unload the plug-in (the cases: tests/CrashLoggingHosts.h).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "CrashLoggingHosts.h"
#include "tools/host/HostAbi.h"

namespace crashunload {

using namespace hostabi;

intptr_t liveHost(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    return opcode == hostop::version ? 2400 : 0;
}

intptr_t dispatch(PluginRecord* r, int32_t opcode, intptr_t value = 0, float opt = 0.0f)
{
    return r->dispatcher(r, opcode, 0, value, nullptr, opt);
}

// A VST2 host: an instance opened and playing a few blocks, closed with its last block played.
crashhosts::sDriver vst2Host()
{
    crashhosts::sDriver driver;
    driver.path = PELMOR_PLUGIN_SO;
    driver.load = [] {
        void* library = ::dlopen(PELMOR_PLUGIN_SO, RTLD_NOW | RTLD_LOCAL);
        if (!library || !::dlsym(library, "VSTPluginMain")) {
            std::fprintf(stderr, "no plug-in: %s\n", ::dlerror());
            ::_exit(3);
        }
        return library;
    };
    driver.open = [](void* library) -> void* {
        const auto entry = reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain"));
        PluginRecord* r = entry(&liveHost);
        if (!r) {
            std::fprintf(stderr, "no record\n");
            ::_exit(4);
        }
        dispatch(r, op::open);
        dispatch(r, op::setRate, 0, 48000.0f);
        dispatch(r, op::setBlock, 256);
        dispatch(r, op::mains, 1);
        std::vector<std::vector<float>> buffers(static_cast<size_t>(r->outputCount), std::vector<float>(256));
        std::vector<float*> outputs;
        for (auto& b : buffers)
            outputs.push_back(b.data());
        for (int i = 0; i < 8; ++i)
            r->process(r, nullptr, outputs.data(), 256);
        return r;
    };
    driver.close = [](void* instance) {
        auto* r = static_cast<PluginRecord*>(instance);
        dispatch(r, op::mains, 0);
        dispatch(r, op::close);
    };
    driver.otherLibrary = PELMOR_STALL_SO;
    return driver;
}

class CrashLoggingVst2Host : public crashhosts::cCrashLoggingHosts {
protected:
    void SetUp() override { setUpHome(PELMOR_PLUGIN_SO); }
};

TEST_F(CrashLoggingVst2Host, AfterTheUnloadTheSignalActionsAndAlternateStackAreTheHostsAgain)
{
    afterTheUnloadTheSignalStateIsTheHosts(vst2Host());
}

TEST_F(CrashLoggingVst2Host, AHostsOnStackHandlerInstalledAfterTheUnloadRuns)
{
    aHostsOnStackHandlerInstalledAfterTheUnloadRuns(vst2Host());
}

TEST_F(CrashLoggingVst2Host, ACrashInASecondLoadWithAnotherLibraryLoadedBetweenWritesTheCrashText)
{
    aCrashInASecondLoadWithAnotherLibraryBetweenWritesTheCrashText(vst2Host());
}

TEST_F(CrashLoggingVst2Host, AHostsOwnCrashActionStillTakesTheSignalAfterTheCrashText)
{
    aHostsOwnCrashActionStillTakesTheSignalAfterTheCrashText(vst2Host());
}

}  // namespace crashunload
