#pragma once
// The scripted GUI object of an instance as the instance sees it: it owns the instance's
// window (cLuaGGUIWindow), which runs "GUIBoot.lua" from the boot on, with or without an
// editor, and hands the editor a proxy over the window.
#include <cstdint>
#include <functional>
#include <memory>

#include "Model.h"
#include "platform/PlugWrap/PlugWrap.h"

class iPelmorInstance;
class cLuaGGUIWindow;
namespace Block {
class cDriveManager;
}

class iGGUI {
public:
    virtual ~iGGUI() = default;
    // Creates the window object and its script state, which runs "GUIBoot.lua"; the window
    // exists without an editor.
    virtual void createWindow(std::shared_ptr<Model::iStore> store,
                              std::shared_ptr<Model::iObserverHandle> listenerHandle,
                              std::shared_ptr<Model::iObserverHandle> parameterHandle,
                              std::shared_ptr<Block::cDriveManager> driveManager,
                              iPelmorInstance* instance) = 0;
    // Delivers the window's pending model changes; returns how many were delivered.
    virtual int32_t flush() = 0;
    // One idle tick of the window (message thread).
    virtual void idle() = 0;
    // The editor's view of the window, owned by the caller; null when there is no window.
    virtual PlugWrap::iGUI* openWindow(PlugWrap::iHost* host, PlugWrap::iHostGUI* hostGUI,
                                       PlugWrap::iPlug* plug) = 0;
    // The window, for tests and tools; null before createWindow.
    virtual cLuaGGUIWindow* getWindow() { return nullptr; }
};

std::unique_ptr<iGGUI> GGUI_createInstance();

// Tests replace what GGUI_createInstance makes; an empty function restores the real one.
void setGGUIFactoryForTesting(std::function<std::unique_ptr<iGGUI>()> factory);

// Switches the big debug tracing on: verbose tracing, every trace line kept for the window.
void startBigDebugTracing();
