// The GUI object of an instance: it owns the window from the boot on and hands the editor a
// proxy over it; when the proxy goes, the window is closed but lives on.
#include <exception>
#include <mutex>
#include <string>

#include "GGUI.h"
#include "GUIProxy.h"
#include "GuiTraceRing.h"
#include "LogUtils.h"
#include "LuaGGUIWindow.h"

namespace {

class cGGUI : public iGGUI, public Model::iObserver, public iGUIProxyCallbacks {
public:
    cGGUI() {
        cTraceScope scope(isTraceEnabled());
        scope.enter("cGGUI::cGGUI");
    }
    ~cGGUI() override {
        if (fProxy)
            fProxy->setCallbacks(nullptr);
        // An editor's proxy may keep the window a little longer than its instance lives.
        if (fWindow)
            fWindow->detachInstance();
        fWindow.reset();
        fStore.reset();
    }

    void createWindow(std::shared_ptr<Model::iStore> store,
                      std::shared_ptr<Model::iObserverHandle> listenerHandle,
                      std::shared_ptr<Model::iObserverHandle> parameterHandle,
                      std::shared_ptr<Block::cDriveManager> driveManager,
                      iPelmorInstance* instance) override {
        fStore = store;
        auto window = std::make_shared<cLuaGGUIWindow>(instance, std::move(store),
                                                       std::move(listenerHandle),
                                                       std::move(parameterHandle),
                                                       std::move(driveManager));
        fWindow.swap(window);
    }

    int32_t flush() override { return fWindow ? fWindow->flush() : 0; }

    void idle() override {
        if (fWindow)
            fWindow->idle();
    }

    PlugWrap::iGUI* openWindow(PlugWrap::iHost*, PlugWrap::iHostGUI* hostGUI,
                               PlugWrap::iPlug*) override {
        if (!fWindow)
            return nullptr;
        cTraceScope scope(isTraceEnabled());
        scope.enter("cGGUI::openWindow");
        // The proxy first: whatever the opening does, the editor gets the one object whose
        // end closes the window again.
        auto* proxy = new cGUIProxy(this);
        proxy->setGUI(fWindow);
        if (fProxy)
            fProxy->setCallbacks(nullptr);
        fProxy = proxy;
        try {
            fWindow->openWindow(nullptr, hostGUI);
        } catch (const std::exception& e) {
            handleGUIScriptError(std::string("cGGUI::openWindow caught exception: ") + e.what());
        } catch (...) {
            handleGUIScriptError("cGGUI::openWindow caught unknown exception");
        }
        return proxy;
    }

    void objectChanged(int32_t, int32_t) override {}

    void guiProxyDestroyed() override {
        fProxy = nullptr;
        if (fWindow)
            fWindow->closeWindow();
    }

    cLuaGGUIWindow* getWindow() override { return fWindow.get(); }

private:
    std::shared_ptr<Model::iStore> fStore;
    std::shared_ptr<cLuaGGUIWindow> fWindow;
    cGUIProxy* fProxy = nullptr;
};

std::mutex gFactoryMutex;
std::function<std::unique_ptr<iGGUI>()> gFactory;

}  // namespace

std::unique_ptr<iGGUI> GGUI_createInstance() {
    std::function<std::unique_ptr<iGGUI>()> factory;
    {
        std::lock_guard<std::mutex> lock(gFactoryMutex);
        factory = gFactory;
    }
    if (factory)
        return factory();
    return std::make_unique<cGGUI>();
}

void setGGUIFactoryForTesting(std::function<std::unique_ptr<iGGUI>()> factory) {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    gFactory = std::move(factory);
}

void startBigDebugTracing() {
    installTraceRing();
    tracePrintf("Big debug tracing on");
    setTraceEnabled(true);
}
