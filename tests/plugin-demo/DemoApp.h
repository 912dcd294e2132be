// The demo app for tests that boot the plug-in processor over it: its installed folder as the
// app domain, and the wait until our message thread's idle ticks have swapped its kit in.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "ScanForResources.h"
#include "globals/GlobalsTestSupport.h"
#include "platform/PlugWrap/JUCE/JuceWrapFilter.h"

namespace demoapp {

// The demo app's folder as the app domain, the test's folders for the others.
inline void useDemoAppDomains(globalstest::cGlobalsFolders& folders)
{
    std::vector<std::pair<std::string, std::string>> domains;
    for (const char* domain : globalstest::cGlobalsFolders::kDomains)
        if (std::string(domain) != "app")
            domains.emplace_back(domain, folders.folder(domain));
    domains.emplace_back("app", std::string(PELMOR_DEMO_APP_DIR) + "/");
    setPelmorDomainOverrides(domains);
    releasePelmorGlobalsReference();
    clearScanCache();
}

// Waits until the idle ticks of our message thread have swapped the kit in and it loaded.
inline bool waitForKit(JuceWrapFilter& filter)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto* instance = dynamic_cast<cPelmorInstance*>(filter.getProxy()->getCurrentPlug());
    if (!instance)
        return false;
    int quiet = 0;
    while (std::chrono::steady_clock::now() < end) {
        bool loading = false;
        const std::shared_ptr<Model::iStore>& store = instance->getStore();
        for (int32_t row = 0; store && row < store->getObjectCount() && !loading; ++row) {
            const char* name = store->getName(row);
            const std::string text = name ? name : "";
            loading = text.size() >= 11 && text.compare(text.size() - 11, 11, "LoadingData") == 0 &&
                      store->getFloat(row) != 0.0f;
        }
        // Some ticks without loading: the swap has happened and nothing is pending.
        quiet = loading ? 0 : quiet + 1;
        if (quiet > 20)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace demoapp
