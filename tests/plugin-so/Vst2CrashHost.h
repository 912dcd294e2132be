/*
 * Fills a driver with three callbacks that hand one pointer along: load yields the library handle,
 * open turns it into a running plug-in record, and close takes that record back. Failures end the
 * process, with status 3 for the library and 4 for the record, so no callback returns null.
 */
#pragma once
// A VST2 host of the crash logging tests (tests/CrashLoggingHosts.h): the plug-in library at a
// path, an instance opened and playing a few blocks, closed with its last block played.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CrashLoggingHosts.h"
#include "tools/host/HostAbi.h"

namespace crashhosts {

inline intptr_t vst2LiveHost(hostabi::PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    // Every opcode but the version query gets 0, whatever its arguments.
    return opcode == hostabi::hostop::version ? 2400 : 0;
}

inline intptr_t vst2Dispatch(hostabi::PluginRecord* r, int32_t opcode, intptr_t value = 0, float opt = 0.0f)
{
    return r->dispatcher(r, opcode, 0, value, nullptr, opt);
}

inline sDriver vst2Host(const std::string& path)
{
    using namespace hostabi;
    sDriver driver;
    driver.path = path;
    // The path is captured by value because the callback outlives this function's reference
    // parameter.
    driver.load = [path] {
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library || !::dlsym(library, "VSTPluginMain")) {
            std::fprintf(stderr, "no plug-in: %s\n", ::dlerror());
            ::_exit(3);
        }
        return library;
    };
    driver.open = [](void* library) -> void* {
        const auto entry = reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain"));
        PluginRecord* r = entry(&vst2LiveHost);
        if (!r) {
            std::fprintf(stderr, "no record\n");
            ::_exit(4);
        }
        vst2Dispatch(r, op::open);
        vst2Dispatch(r, op::setRate, 0, 48000.0f);
        vst2Dispatch(r, op::setBlock, 256);
        vst2Dispatch(r, op::mains, 1);
        // Each channel holds 256 samples, the block size set above; a larger block in process
        // would overrun them.
        std::vector<std::vector<float>> buffers(static_cast<size_t>(r->outputCount), std::vector<float>(256));
        std::vector<float*> outputs;
        for (auto& b : buffers)
            outputs.push_back(b.data());
        // Eight blocks of 256 make 2048 frames, about 43 ms at 48000 Hz. Inputs are null, so the
        // plug-in must not read them.
        for (int i = 0; i < 8; ++i)
            r->process(r, nullptr, outputs.data(), 256);
        return r;
    };
    driver.close = [](void* instance) {
        auto* r = static_cast<PluginRecord*>(instance);
        // Open left mains on, so it is switched off here before the close; the library itself
        // stays loaded.
        vst2Dispatch(r, op::mains, 0);
        vst2Dispatch(r, op::close);
    };
    driver.otherLibrary = PELMOR_STALL_SO;
    return driver;
}

}  // namespace crashhosts
