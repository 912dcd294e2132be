// PelmorAAX.so with the user's crash logging on, in AAX hosts that have crash handling of their
// own and that unload the module (the cases: tests/CrashLoggingHosts.h).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "CrashLoggingHosts.h"
#include "aax/AaxFakeDescriptionHost.h"
#include "aax/AaxFakeHost.h"
#include "libsrc/aax/AAX_Description.h"
#include "libsrc/aax/AAX_Exports.h"
#include "platform/PlugWrap/JUCE/aax/AaxAdapter.h"

namespace aaxcrash {

// The instance as the host holds it: the object the procedure made and its parameters' face.
struct sInstance {
    IACFUnknown* made;
    AAX_IACFEffectParameters* parameters;
};

// An AAX host: the module registered, one effect made through its procedure and initialised;
// closed, it is uninitialised and released. The host's own objects live as long as the child.
crashhosts::sDriver aaxHost()
{
    crashhosts::sDriver driver;
    driver.path = PELMOR_AAX_SO;
    driver.load = [] {
        void* library = ::dlopen(PELMOR_AAX_SO, RTLD_NOW | RTLD_LOCAL);
        if (!library || !::dlsym(library, "ACFRegisterPlugin")) {
            std::fprintf(stderr, "no module: %s\n", ::dlerror());
            ::_exit(3);
        }
        return library;
    };
    driver.open = [](void* library) -> void* {
        auto registerPlugin =
            reinterpret_cast<int32_t (*)(IACFUnknown*, IACFUnknown**)>(::dlsym(library, "ACFRegisterPlugin"));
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
        IACFUnknown* made = create ? create() : nullptr;
        void* face = nullptr;
        if (!made || made->AddRef() == 0 || made->QueryInterface(IID_AAX_EffectParameters1, &face) != 0) {
            std::fprintf(stderr, "no effect\n");
            ::_exit(4);
        }
        auto* parameters = static_cast<AAX_IACFEffectParameters*>(face);
        if (parameters->Initialize(new cFakeHost) != AAX_SUCCESS) {
            std::fprintf(stderr, "the effect did not initialise\n");
            ::_exit(4);
        }
        return new sInstance{made, parameters};
    };
    driver.close = [](void* instance) {
        auto* held = static_cast<sInstance*>(instance);
        held->parameters->Uninitialize();
        held->parameters->Release();
        held->made->Release();
        delete held;
    };
    driver.otherLibrary = PELMOR_STALL_SO;
    return driver;
}

class CrashLoggingAaxHost : public crashhosts::cCrashLoggingHosts {
protected:
    void SetUp() override { setUpHome(PELMOR_AAX_SO); }
};

TEST_F(CrashLoggingAaxHost, AfterTheUnloadTheSignalActionsAndAlternateStackAreTheHostsAgain)
{
    afterTheUnloadTheSignalStateIsTheHosts(aaxHost());
}

TEST_F(CrashLoggingAaxHost, AHostsOnStackHandlerInstalledAfterTheUnloadRuns)
{
    aHostsOnStackHandlerInstalledAfterTheUnloadRuns(aaxHost());
}

TEST_F(CrashLoggingAaxHost, ACrashInASecondLoadWithAnotherLibraryLoadedBetweenWritesTheCrashText)
{
    aCrashInASecondLoadWithAnotherLibraryBetweenWritesTheCrashText(aaxHost());
}

TEST_F(CrashLoggingAaxHost, AHostsOwnCrashActionStillTakesTheSignalAfterTheCrashText)
{
    aHostsOwnCrashActionStillTakesTheSignalAfterTheCrashText(aaxHost());
}

}  // namespace aaxcrash
