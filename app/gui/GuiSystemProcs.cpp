// The file, folder, preset and system procs.
#include <juce_core/juce_core.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "Alert.h"
#include "GuiProcArgs.h"
#include "GuiSystem.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "LuaGGUIWindow.h"
#include "PelmorInstance.h"
#include "StringUtils.h"
#include "WideString.h"

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

// A variable that is set but empty counts as no display.
bool hasDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

// The framework's dialog, only where one can be shown and waited for: never headless and never
// off the message thread.
bool frameworkFolderChooser(const std::string& title, const std::string& initialFolder, std::string& chosen) {
    // Asks for the message manager without creating one, so that a process without a message loop
    // gets null here and no dialog.
    juce::MessageManager* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (!hasDisplay() || !messages || !messages->isThisTheMessageThread()) {
        tracePrintf("chooseFolder: no display to show the folder dialog on");
        return false;
    }
    // Paths and titles are UTF-8 in std::string, hence the explicit conversion. The empty pattern
    // sets no file filter, and true asks for the system's native dialog.
    juce::FileChooser dialog(juce::String::fromUTF8(title.c_str()),
                             juce::File(juce::String::fromUTF8(initialFolder.c_str())), juce::String(), true);
    // Blocks until the user is done. On cancel, chosen is left as it was.
    if (!dialog.browseForDirectory())
        return false;
    chosen = dialog.getResult().getFullPathName().toStdString();
    return true;
}

// Null stands for the default chooser. It is atomic so that it can be replaced on one thread while
// a script's proc reads it on another.
std::atomic<tFolderChooser> gFolderChooser{nullptr};

// A missing argument counts as false.
bool optionalBoolean(const LuaValueList& p, size_t i) { return p.size() > i && p[i].asBoolean(); }

}  // namespace

void setFolderChooser(tFolderChooser chooser) { gFolderChooser.store(chooser); }

// Adding 50 rounds to the nearest 100 MHz before the integer divisions cut off the rest. 2993
// becomes 3043, which gives 3 and 30 - 30 = 0, so "3.0"; 2949 becomes 2999 and gives "2.9".
std::string cpuSpeedText(int32_t megahertz) {
    const int32_t m = megahertz + 50;
    return std::to_string(m / 1000) + "." + std::to_string(m / 100 - 10 * (m / 1000));
}

// Adding 512 rounds to the nearest GB, and the extra 1 moves the limit down by one megabyte: 15871
// already gives "16", while 15870 gives "15". A full 16384 also gives "16".
std::string memorySizeText(int64_t megabytes) { return std::to_string((megabytes + 1 + 512) / 1024); }

// The procs that capture this reach the globals, the store and the host's window at the time of
// the call, not at registration.
void cLuaGGUIWindow::registerSystemProcs() {
    addProc("chooseFolder", [](const LuaValueList& p, LuaValueList& r) {
        const std::string title = procArg(p, 1).asString();
        const std::string initial = procArg(p, 2).asString();
        // Loaded once into a local, so that the test for null and the call below see the same
        // chooser even if it is replaced meanwhile.
        const tFolderChooser chooser = gFolderChooser.load();
        std::string folder;
        // An empty text tells the script that no folder was chosen. A chosen folder always ends in
        // a separator, so a file name can be appended directly: "/home/music" becomes
        // "/home/music/", and a path that ends in a backslash stays as it is. The test for empty
        // must come before back(), which is undefined on an empty string.
        if (!(chooser ? chooser : &frameworkFolderChooser)(title, initial, folder))
            folder.clear();
        else if (folder.empty() || (folder.back() != '/' && folder.back() != '\\'))
            folder += '/';
        r.push_back(LuaValue(folder));
    });
    addProc("execute", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string kind = procArg(p, 1).asString();
        const std::string domain = procArg(p, 2).asString();
        const std::string path = procArg(p, 3).asString();
        const std::string arguments = p.size() > 4 ? p[4].asString() : std::string();
        // The order differs from the script's: the sixth script argument goes before the arguments
        // text and the fifth goes last. Both default to false.
        r.push_back(LuaValue(
            fGlobals->execute(kind, domain, path, optionalBoolean(p, 6), arguments, optionalBoolean(p, 5))));
    });
    addProc("getDomainPath", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string domain = procArg(p, 1).asString();
        // The resource layer works with wide paths and the script with UTF-8, so this converts on
        // the way out and setDomainPath on the way in.
        r.push_back(LuaValue(wideToUtf8(fGlobals->getIOResourceInstance()->getResourcePath(domain, nullptr))));
    });
    addProc("setDomainPath", [this](const LuaValueList& p, LuaValueList&) {
        const std::string domain = procArg(p, 1).asString();
        const std::string folder = procArg(p, 2).asString();
        fGlobals->getIOResourceInstance()->setDomainPath(domain, utf8ToWide(folder));
    });
    addProc("isFolder", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string domain = procArg(p, 1).asString();
        const std::string path = procArg(p, 2).asString();
        r.push_back(LuaValue(fGlobals->getIOResourceInstance()->isFolder(domain, path.c_str())));
    });
    addProc("isFolderEmpty", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string domain = procArg(p, 1).asString();
        const std::string path = procArg(p, 2).asString();
        r.push_back(LuaValue(fGlobals->getIOResourceInstance()->isFolderEmpty(domain, path.c_str())));
    });
    addProc("setPermissionsRecursive", [this](const LuaValueList& p, LuaValueList&) {
        const std::string domain = procArg(p, 1).asString();
        const std::string path = procArg(p, 2).asString();
        fGlobals->setPermissionsRecursive(domain, path, optionalBoolean(p, 3));
    });
    addProc("performExternalDragDropOfFiles", [this](const LuaValueList& p, LuaValueList& r) {
        std::vector<WideString> paths;
        iIOResourceInstance* io = fGlobals->getIOResourceInstance();
        // Only the table's values are used. The map is sorted by key, so a Lua list keeps its
        // order. Each entry is resolved as a path in the "user" domain.
        for (const auto& entry : procArg(p, 1).asTable())
            paths.push_back(io->getResourcePath("user", entry.second.asString().c_str()));
        // Without a host window the answer is false and no drag is started.
        r.push_back(LuaValue(fHostGUI != nullptr && fHostGUI->performExternalDragDropOfFiles(paths, false)));
    });
    addProc("getSystemStats", [](const LuaValueList&, LuaValueList& r) {
        using juce::SystemStats;
        // The is_cpu_ entries are booleans and all others are texts, numbers included, so a script
        // gets "8" and not 8 for cpu_cores.
        Diluculum::LuaValueMap facts;
        auto text = [&facts](const char* key, const std::string& value) { facts[LuaValue(key)] = LuaValue(value); };
        auto flag = [&facts](const char* key, bool value) { facts[LuaValue(key)] = LuaValue(value); };
        text("name", SystemStats::getComputerName().toStdString());
        // The bitness is added only to Windows names; other systems keep the name as reported.
        std::string system = SystemStats::getOperatingSystemName().toStdString();
        if (system.find("Windows") != std::string::npos)
            system += SystemStats::isOperatingSystem64Bit() ? " 64-bit" : " 32-bit";
        text("operating_system", system);
        text("cpu_cores", std::to_string(SystemStats::getNumCpus()));
        text("cpu_physical_cores", std::to_string(SystemStats::getNumPhysicalCpus()));
        text("cpu_vendor", SystemStats::getCpuVendor().toStdString());
        text("cpu_model", SystemStats::getCpuModel().toStdString());
        flag("is_cpu_mmx", SystemStats::hasMMX());
        flag("is_cpu_3dnow", SystemStats::has3DNow());
        flag("is_cpu_sse", SystemStats::hasSSE());
        flag("is_cpu_sse2", SystemStats::hasSSE2());
        flag("is_cpu_sse3", SystemStats::hasSSE3());
        flag("is_cpu_ssse3", SystemStats::hasSSSE3());
        flag("is_cpu_sse41", SystemStats::hasSSE41());
        flag("is_cpu_sse42", SystemStats::hasSSE42());
        flag("is_cpu_avx", SystemStats::hasAVX());
        flag("is_cpu_avx2", SystemStats::hasAVX2());
        text("cpu_speed", cpuSpeedText(SystemStats::getCpuSpeedInMegahertz()));
        text("memory", memorySizeText(SystemStats::getMemorySizeInMegabytes()));
        text("browser_version", getInternetExplorerVersion());
        r.push_back(LuaValue(facts));
    });
    // Always answers an empty table, after an alert.
    addProc("listPresets", [](const LuaValueList&, LuaValueList& r) {
        alert("deprecated");
        r.push_back(LuaValue(Diluculum::LuaValueMap()));
    });

    // Presets over the network. A preset that does not arrive, or is not this product's, changes
    // nothing and is reported.
    addProc("loadPreset", [this](const LuaValueList& p, LuaValueList&) {
        const std::string url = urlEncodeSpaceAndPlus(procArg(p, 1).asString());
        std::string reply, reason;
        // The request carries no form fields. When it fails, the throw comes before the state is
        // parsed or applied.
        if (!postToService(url, {}, readServiceConfig(*fGlobals), reply, reason))
            throw std::runtime_error("loadPreset() no preset from the server: " + reason);
        const PlugWrap::tStateMap state = parsePresetReply(reply);
        const int32_t counter = Model::requireRow(*fStore, "SetStateCounter");
        // The counter's value is taken before the restore, because its change is the only sign
        // used here that setPlugState accepted the preset.
        const float before = fStore->getFloat(counter);
        cPelmorInstance::setPlugState(*fStore, state, "Set_State");
        // An unchanged counter means the restore did not take the state, so the script gets an
        // error and not a silent success.
        if (fStore->getFloat(counter) == before)
            throw std::runtime_error("loadPreset() the answer holds no preset of this product");
    });
    // Sends the current "Set_State" parameters to the preset server, together with the preset type
    // held in the store. Nothing in the store is changed.
    addProc("savePreset", [this](const LuaValueList&, LuaValueList&) {
        const sServiceConfig config = readServiceConfig(*fGlobals);
        // Checked first, so that a missing address is reported by its own message and not as a
        // failed transfer.
        if (config.presetServer.empty())
            throw std::runtime_error("savePreset() no PresetServer address in Services.csv");
        PlugWrap::tStateMap state;
        cPelmorInstance::getPlugState(*fStore, state, "Set_State");
        std::string type;
        fStore->getString(Model::requireRow(*fStore, "PresetTypeName"), type);
        std::string reply, reason;
        // Two form fields are sent: the type as "resourcetype" and the state, turned into text, as
        // "data". Only failure is reported; the content of a successful reply isn't passed to the
        // script.
        if (!postToService(config.presetServer, {{"resourcetype", type}, {"data", presetUploadText(state)}}, config,
                           reply, reason))
            throw std::runtime_error("savePreset() the server did not take the preset: " + reason);
    });
}
