// The window's proc table: dispatch (window procs first, then the procs every script state
// shares), the reporting of proc failures, and the small procs.
#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <cmath>
#include <stdexcept>

#include "Alert.h"
#include "BeatsQuery.h"
#include "GGUI.h"
#include "GuardedReads.h"
#include "GuiProcArgs.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "LuaGGUIWindow.h"
#include "PelmorInstance.h"
#include "ProductConstants.h"
#include "UserResourceLoaders.h"
#include "VqException.h"

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

}  // namespace

// Looks the name up in fProcs first, so a window proc hides a shared proc of the same name. The
// try block covers the lookup, the window handler and the shared procs alike: a missing argument
// thrown by procArg() ends in reportCaught(), which runs while the exception is still the current
// one. Results pushed before a throw stay in the list.
void cLuaGGUIWindow::proc(const std::string& name, const LuaValueList& params,
                          LuaValueList& results) {
    try {
        const auto found = fProcs.find(name);
        if (found != fProcs.end())
            found->second(params, results);
        else
            cLuaWithModelSharedProc::proc(name, params, results);
    } catch (...) {
        // "proc" and two spaces: the report names the handler, then the proc.
        reportCaught("proc ", name + "  ");
    }
}

// Fills fProcs, the table proc() searches; a name that none of these groups adds falls through to
// the shared procs. Handlers that capture this may only run while the window lives.
void cLuaGGUIWindow::registerProcs() {
    registerSmallProcs();
    registerResourceProcs();
    registerStateProcs();
    registerBeatsProcs();
    registerMidiFileProcs();
    registerMidiEventProcs();
    registerGraphProcs();
    registerSampleProcs();
    registerSystemProcs();
    registerCloudProcs();
    registerAutomationProcs();
    // The empty handler still claims the name: a call ends here without results instead of going
    // on to the shared procs.
    addProc("exportMidiDbToMidiFiles", [](const LuaValueList&, LuaValueList&) {});
    addProc("scanAndManageSamples", [this](const LuaValueList& p, LuaValueList&) {
        std::vector<std::string> domains;
        for (const auto& entry : procArg(p, 1).asTable())
            domains.push_back(entry.second.asString());
        // Reached only after the whole table has been read, so an entry that is no string throws
        // before any stack is loaded. The table's keys play no part.
        fGlobals->loadStacks(domains);
    });
}

void cLuaGGUIWindow::registerSmallProcs() {
    // The two handlers below hold copies of this lambda, since the local is gone once registration
    // returns; a copy carries nothing but the window's pointer.
    auto param = [this](const LuaValueList& p) {
        const std::string name = procArg(p, 1).asString();
        std::shared_ptr<Model::cFloatParam> found =
            fModelCache ? fModelCache->getParamByName(name) : nullptr;
        // A missing model cache and an unknown name end in the same error, so the handlers can use
        // the pointer without a null test.
        if (!found)
            throw std::runtime_error("No such model param: " + name);
        return found;
    };
    addProc("scaleValue", [param](const LuaValueList& p, LuaValueList& r) {
        r.push_back(LuaValue(static_cast<double>(param(p)->getTaperedValue())));
    });
    addProc("scaleAndFormatValue", [param](const LuaValueList& p, LuaValueList& r) {
        r.push_back(LuaValue(param(p)->formatValue()));
    });
    addProc("grabKeyboardFocus", [this](const LuaValueList&, LuaValueList&) {
        if (fHostGUI) // closed: there is no editor to focus
            fHostGUI->grabKeyboardFocus();
    });
    // Makes no buffer: the script gets an alert and -1 as the result.
    addProc("createSampleBuffer", [](const LuaValueList&, LuaValueList& r) {
        alert("DEPRECATED, is this used? createSampleBuffer");
        r.push_back(LuaValue(-1));
    });
    addProc("clearSampleData", [](const LuaValueList&, LuaValueList&) {
        alert("DEPRECATED, is this used? clearSampleData");
    });
    addProc("CreateLuaThread", [](const LuaValueList& p, LuaValueList&) { procArg(p, 1).asString(); });
    addProc("broadcastMessage", [](const LuaValueList& p, LuaValueList&) {
        pelmorBroadcastMessage(procArg(p, 1).asString());
    });
    addProc("quit", [](const LuaValueList&, LuaValueList&) {
        VEMORA_TRACE("lua quit!!!");
        // The message loop belongs to the host: a plug-in never stops it.
        tracePrintf("quit ignored: the plug-in does not end its host's message loop");
    });
    addProc("getVersion", [](const LuaValueList&, LuaValueList& r) {
        r.push_back(LuaValue(getVersionString()));
    });
    addProc("getMSTime", [](const LuaValueList&, LuaValueList& r) {
        r.push_back(LuaValue(juce::Time::getMillisecondCounterHiRes()));
    });
    addProc("getDateString", [](const LuaValueList&, LuaValueList& r) {
        r.push_back(LuaValue(formatDateTime(0)));
    });
    addProc("getFreeDiskSpace", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string path = procArg(p, 1).asString();
        // Without globals or an I/O instance the script gets -1 rather than an error.
        iIOResourceInstance* io = fGlobals ? fGlobals->getIOResourceInstance() : nullptr;
        r.push_back(LuaValue(static_cast<double>(io ? io->getFreeDiskSpace(path) : -1)));
    });
    addProc("parseBeatCsvs", [this](const LuaValueList&, LuaValueList&) {
        fBeatsDB->parseBeatCsvs(*fGlobals, "app");
        fBeatsDB->parseBeatCsvs(*fGlobals, "user");
    });
    // The result list is left untouched: the query is handed the store to work on, and the script
    // gets no return value.
    addProc("doBeatsDBQuery", [this](const LuaValueList& p, LuaValueList&) {
        runBeatsQuery(*fStore, *fBeatsDB, procArg(p, 1).asString());
    });
    addProc("getBeatMainVariant", [this](const LuaValueList& p, LuaValueList& r) {
        r.push_back(LuaValue(fBeatsDB->getMainVariant(procArg(p, 1).asInteger())));
    });
    addProc("getNumberOfPlugInstances", [this](const LuaValueList&, LuaValueList& r) {
        r.push_back(LuaValue(fStore->getNumStores()));
    });
    addProc("getPixelDataSize", [](const LuaValueList&, LuaValueList& r) {
        r.push_back(LuaValue(static_cast<double>(getLoadedPixelDataSize())));
    });
    addProc("purgeResources", [this](const LuaValueList& p, LuaValueList&) {
        // NaN needs its own test: std::min(1000.0, NaN) yields 1000, so the clamp alone would turn
        // it into the upper bound. The clamp comes before the cast because casting a double
        // outside the int range is undefined. 37.9 becomes 37, 5000 becomes 1000.
        const double percent = procArg(p, 1).asNumber();
        // Truncated; NaN and far-off values are held inside what a percentage can mean.
        const int32_t whole = std::isnan(percent) ? 0 : static_cast<int32_t>(std::max(-1000.0, std::min(1000.0, percent)));
        fGlobals->purgeResources(whole);
    });
    addProc("getHash", [](const LuaValueList& p, LuaValueList& r) {
        const std::string text = procArg(p, 1).asString();
        // Hashes the string's bytes by pointer and length, so a zero byte inside the text counts
        // too; the result is 32 hex digits.
        r.push_back(LuaValue(juce::MD5(text.data(), text.size()).toHexString().toStdString()));
    });
    addProc("pushAutomationToHost", [this](const LuaValueList&, LuaValueList&) {
        if (fInstance)
            fInstance->pushAutomationToHost();
    });
    // A window without an instance answers "Undefined", so the script can compare the result
    // without a nil test.
    addProc("getWrapperType", [this](const LuaValueList&, LuaValueList& r) {
        r.push_back(LuaValue(fInstance ? fInstance->getWrapperType() : std::string("Undefined")));
    });
    // Despite the proc's name, the text is set as the fatal error text.
    addProc("setGeneralErrorMessage", [](const LuaValueList& p, LuaValueList&) {
        setFatalErrorText(procArg(p, 1).asString());
    });
    addProc("startBigDebugTracing", [](const LuaValueList&, LuaValueList&) { startBigDebugTracing(); });
}
