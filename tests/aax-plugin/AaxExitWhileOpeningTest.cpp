// PelmorAAX.so in a host that quits while one of its threads still makes, initialises and
// releases instances: exit's handlers run beside that thread. Each host is a child process of
// the test, quitting at its own delay.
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

#include "HostChild.h"
#include "aax/AaxFakeDescriptionHost.h"
#include "aax/AaxFakeHost.h"
#include "libsrc/aax/AAX_Description.h"
#include "libsrc/aax/AAX_Exports.h"
#include "platform/PlugWrap/JUCE/aax/AaxAdapter.h"

namespace aaxexitopening {

// Set as the host quits: from then on the module may refuse what the worker asks.
std::atomic<bool> gQuitting{false};

void refused(const char* what)
{
    if (gQuitting.load())
        for (;;)
            ::pause();  // exit ends the process
    std::fprintf(stderr, "%s\n", what);
    ::_exit(4);
}

void makeInstancesForever(IACFUnknown* (*create)())
{
    for (;;) {
        IACFUnknown* made = create();
        void* face = nullptr;
        if (!made || made->AddRef() == 0 || made->QueryInterface(IID_AAX_EffectParameters1, &face) != 0) {
            refused("no effect");
            continue;
        }
        auto* parameters = static_cast<AAX_IACFEffectParameters*>(face);
        if (parameters->Initialize(new cFakeHost) != AAX_SUCCESS)
            refused("the effect did not initialise");
        parameters->Uninitialize();
        parameters->Release();
        made->Release();
    }
}

void quitWhileOpening(int delayMs)
{
    void* library = ::dlopen(PELMOR_AAX_SO, RTLD_NOW | RTLD_LOCAL);
    auto registerPlugin = library ? reinterpret_cast<int32_t (*)(IACFUnknown*, IACFUnknown**)>(
                                        ::dlsym(library, "ACFRegisterPlugin"))
                                  : nullptr;
    if (!registerPlugin) {
        std::fprintf(stderr, "no module: %s\n", ::dlerror());
        ::_exit(3);
    }
    auto* host = new cFakeDescriptionHost;
    IACFUnknown* definition = nullptr;
    if (registerPlugin(host->Root(), &definition) != AAX_SUCCESS) {
        std::fprintf(stderr, "registration failed\n");
        ::_exit(4);
    }
    if (definition)
        definition->Release();
    auto* effect = host->Find<cFakeDescriptionHost::cEffect>("effect1");
    auto create = effect ? reinterpret_cast<IACFUnknown* (*)()>(effect->procs[PelmorAAX::kProcIDEffectParameters])
                         : nullptr;
    if (!create) {
        std::fprintf(stderr, "no create procedure\n");
        ::_exit(4);
    }
    std::thread(makeInstancesForever, create).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    gQuitting.store(true);
    std::exit(0);
}

// Twenty-six hosts, quitting 0 to 1,100 ms after they register the module: every one exits as it
// asks, with 0.
TEST(AaxExitWhileOpening, AHostThatQuitsWhileAnotherThreadMakesInstancesExitsCleanly)
{
    const std::string home = hostchild::freshHome("pelmor-aax-exit-opening-");
    for (const std::string& failure : hostchild::quitAtEachDelay(&quitWhileOpening, home + "/child-err.txt"))
        ADD_FAILURE() << failure;
    if (!HasFailure())
        std::filesystem::remove_all(home);
}

}  // namespace aaxexitopening
