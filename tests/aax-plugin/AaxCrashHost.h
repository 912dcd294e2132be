#pragma once
// An AAX host of the crash logging tests (tests/CrashLoggingHosts.h): the module at a path.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "CrashLoggingHosts.h"
#include "aax/AaxFakeDescriptionHost.h"
#include "aax/AaxFakeHost.h"
#include "libsrc/aax/AAX_Description.h"
#include "libsrc/aax/AAX_Exports.h"
#include "platform/PlugWrap/JUCE/aax/AaxAdapter.h"

namespace crashhosts {

// The instance as the host holds it: the object the procedure made and its parameters' face.
struct sAaxInstance {
    IACFUnknown* made;
    AAX_IACFEffectParameters* parameters;
};

// An AAX host: the module registered, one effect made through its procedure and initialised;
// closed, it is uninitialised and released. The host's own objects live as long as the child.
inline sDriver aaxHost(const std::string& path)
{
    sDriver driver;
    driver.path = path;
    driver.load = [path] {
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
        return new sAaxInstance{made, parameters};
    };
    driver.close = [](void* instance) {
        auto* held = static_cast<sAaxInstance*>(instance);
        held->parameters->Uninitialize();
        held->parameters->Release();
        held->made->Release();
        delete held;
    };
    driver.otherLibrary = PELMOR_STALL_SO;
    return driver;
}

}  // namespace crashhosts
