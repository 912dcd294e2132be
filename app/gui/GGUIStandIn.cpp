// The GUI object until the user interface exists: no window, a script state for
// "GUIBoot.lua", the idle tick's "IdleTimerTick" and command lines.
#include <mutex>
#include <stdexcept>

#include "GGUI.h"
#include "LogUtils.h"
#include "LuaWithModel.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "SharedProcs.h"
#include "VqException.h"

namespace {

// Names it does not answer itself go to the procs that all GUI states share.
class cGGUIStandIn : public iGGUI, public cLuaWithModelSharedProc {
public:
    // Teardown runs against the order of createWindow: the tick is unbound from its row first,
    // then the shared procs drop the script state, and last this object's own reference to it
    // goes.
    ~cGGUIStandIn() override {
        fIdleTick.unbind();
        setLuaState(nullptr);
        fLua.reset();
    }

    void createWindow(std::shared_ptr<Model::iStore> store, std::shared_ptr<Model::iObserverHandle>,
                      std::shared_ptr<Model::iObserverHandle>, std::shared_ptr<Block::cDriveManager>,
                      iPelmorInstance*) override {
        fStore = std::move(store);
        fGlobals = getPelmorGlobals();
        // The tick row and the command line row are set up before the script is looked for, so
        // idle() can write both even when there is no "GUIBoot.lua".
        fIdleTick.bind(fStore, Model::findOrCreateFloat(fStore, "IdleTimerTick", 0.0f));
        fCommandLineRow = Model::findOrCreateString(fStore, "CommandLine", "");
        // Without the script fLua stays null. flush() then answers 0 and idle() still updates its
        // rows but sends no notifications.
        if (!fGlobals->resourceExists("app", "GUIBoot.lua", true))
            return;
        std::string script;
        fGlobals->getTextResource("app", "GUIBoot.lua", true, script);
        auto lua = createLuaWithModelConnection(fStore, fGlobals, this, nullptr, true);
        // The state is kept in fLua and handed to the shared procs before the script runs, so that
        // procs called while "GUIBoot.lua" loads already find the store and the state.
        fLua = lua;
        setModelStore(fStore);
        setLuaState(lua);
        fLua->doString(script, fGlobals->getFullPath("app", "GUIBoot.lua", true));
    }

    int32_t flush() override { return fLua ? static_cast<int32_t>(fLua->sendNotifications(0.0f, false)) : 0; }

    void idle() override {
        if (!fStore)
            return;
        // One line is taken per tick: with three lines queued, the third reaches the store on the
        // third tick.
        std::deque<std::string>& lines = getCommandLineQueue();
        if (!lines.empty()) {
            VEMORA_TRACE("CommandLines: %d", static_cast<int>(lines.size()));
            // The empty text first, so that the same line twice still notifies.
            fStore->setData(fCommandLineRow, "", 1);
            fStore->setData(fCommandLineRow, lines.front().c_str(), -1);
            // The line leaves the queue only now, because c_str() above points into the queue's
            // front element.
            lines.pop_front();
        }
        // The count goes up before it is written, so the first tick writes 1 and already differs
        // from the row's initial 0.
        fIdleTick.setValue(static_cast<float>(++fIdleCount));
        if (fLua)
            fLua->sendNotifications(0.0f, false);
    }

    PlugWrap::iGUI* openWindow(PlugWrap::iHost*, PlugWrap::iHostGUI*, PlugWrap::iPlug*) override {
        return nullptr;
    }

    void proc(const std::string& name, const Diluculum::LuaValueList& params,
              Diluculum::LuaValueList& results) override {
        if (name == "scanAndManageSamples") {
            // The size is tested before params[1] is touched, so a call without arguments ends in
            // the exception and not in a read past the list.
            if (params.size() < 2 || params[1].type() != LUA_TTABLE)
                VEMORA_THROW(std::runtime_error("scanAndManageSamples: a table of domains expected"));
            std::vector<std::string> domains;
            for (const auto& entry : params[1].asTable())
                domains.push_back(entry.second.asString());
            fGlobals->loadStacks(domains);
            return;
        }
        if (name.empty() || hasProc(name)) {
            cLuaWithModelSharedProc::proc(name, params, results);
            return;
        }
        VEMORA_THROW(std::runtime_error("No such proc (in GUI): " + name));
    }

private:
    std::shared_ptr<Model::iStore> fStore;
    std::shared_ptr<iPelmorGlobals> fGlobals;
    std::shared_ptr<iLuaWithModel> fLua;
    Model::cFloatWrap fIdleTick;
    int32_t fCommandLineRow = -1;
    int64_t fIdleCount = 0;
};

// Guards gFactory, which is read and replaced through the two functions below.
std::mutex gFactoryMutex;
std::function<std::unique_ptr<iGGUI>()> gFactory;

}  // namespace

std::unique_ptr<iGGUI> GGUI_createInstance() {
    std::function<std::unique_ptr<iGGUI>()> factory;
    {
        std::lock_guard<std::mutex> lock(gFactoryMutex);
        factory = gFactory;
    }
    // The copy is called after the lock is released: a factory that itself calls
    // setGGUIFactoryForTesting would otherwise block on the mutex it already holds.
    if (factory)
        return factory();
    return std::make_unique<cGGUIStandIn>();
}

void setGGUIFactoryForTesting(std::function<std::unique_ptr<iGGUI>()> factory) {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    gFactory = std::move(factory);
}

void startBigDebugTracing() {
    tracePrintf("Big debug tracing on");
    setTraceEnabled(true);
}
