// The window's input events: mouse, wheel, keys, dropped files, the popup text editor and
// size changes. Each writes the window's input rows; mouse and key events end in the
// completion of the script event.
#include <cmath>
#include <string>

#include "Alert.h"
#include "LogUtils.h"
#include "LuaGGUIWindow.h"
#include "StringUtils.h"
#include "WideString.h"

namespace {

// Below the Lua state's own limit of arguments on its stack (8000), with room for the call.
constexpr int kMaxDroppedFiles = 7000;

}  // namespace

void cLuaGGUIWindow::mouseEvent(const char* what, const std::function<void()>& writeRows) {
    if (isAlertShowing())
        return;
    cTimedMeasurementScope measure(fMouseMeasurement);
    guarded(what, [&] {
        // The modifier keys as they were at the event (a Shift drag is fine from its first move).
        pollKeyStates();
        writeRows();
        finishLuaEvent();
    });
}

void cLuaGGUIWindow::mouseMove(float x, float y) {
    mouseEvent("mouseMove", [&] {
        fMouseX.setValue(x);
        fMouseY.setValue(y);
        fMousePosChange.setValue((x + 1.0f) * 1000.0f + 1000.0f + y);
    });
}

bool cLuaGGUIWindow::mouseDown(float, float, int button) {
    if (button == 2)
        return false;
    mouseEvent("mouseDown", [&] {
        if (button == 0 || button == 1)
            fMouseButtons[button].setValue(1.0f);
    });
    return false;
}

bool cLuaGGUIWindow::mouseUp(float, float, int button) {
    if (button == 2)
        return false;
    mouseEvent("mouseUp", [&] {
        if (button == 0 || button == 1)
            fMouseButtons[button].setValue(0.0f);
    });
    return false;
}

bool cLuaGGUIWindow::mouseWheelMove(float, float, float dx, float dy, bool reversed) {
    // A step that is not a number, or one that would leave the sums so, is dropped: the
    // rows would keep it for good.
    const float sumX = fMouseWheelX.getValue() + dx, sumY = fMouseWheelY.getValue() + dy;
    if (!std::isfinite(sumX) || !std::isfinite(sumY))
        return false;
    mouseEvent("mouseWheelMove", [&] {
        fMouseWheelX.setValue(sumX);
        fMouseWheelY.setValue(sumY);
        fMouseWheelReverse.setValue(reversed ? -1.0f : 1.0f);
    });
    return false;
}

bool cLuaGGUIWindow::keyPressed(const char* keyName) {
    if (isAlertShowing())
        return false;
    bool handled = false;
    guarded("keyPressed", [&] {
        fKeyPressed.setValue(keyName ? keyName : "");
        if (!fLua)
            throw std::runtime_error("no script state");
        const Diluculum::LuaValueList results = fLua->doString("return keyPressed and keyPressed()", "");
        // Anything but a boolean (nil included) is the script's error.
        handled = (results.empty() ? Diluculum::LuaValue() : results[0]).asBoolean();
        finishLuaEvent();
    });
    return handled;
}

void cLuaGGUIWindow::filesDropped(float x, float y, const std::vector<WideString>& files) {
    if (isAlertShowing())
        return;
    mouseMove(x, y);
    guarded("filesDropped", [&] {
        if (!fLua)
            return;
        lua_State* L = fLua->getLuaState()->getState();
        const int top = lua_gettop(L);
        lua_getglobal(L, "mouseFilesDropped");
        if (lua_isnil(L, -1)) {
            lua_settop(L, top);
            return;
        }
        // One argument per path, as far as the stack can take them; a longer list is refused
        // whole rather than cut.
        if (files.size() > size_t(kMaxDroppedFiles) || !lua_checkstack(L, static_cast<int>(files.size()) + 1)) {
            lua_settop(L, top);
            throw std::runtime_error("mouseFilesDropped: " + std::to_string(files.size()) +
                                     " files dropped at once, at most " + std::to_string(kMaxDroppedFiles) +
                                     " are taken");
        }
        for (const WideString& file : files) {
            const std::string path = wideToUtf8(file);
            lua_pushlstring(L, path.data(), path.size());
        }
        const int status = lua_pcall(L, static_cast<int>(files.size()), LUA_MULTRET, 0);
        if (status != 0) {
            const char* message = lua_tostring(L, -1);
            const std::string text = message ? message : "(no message)";
            lua_settop(L, top);
            throw std::runtime_error("Lua error in mouseFilesDropped: " + text);
        }
        lua_settop(L, top);
    });
}

void cLuaGGUIWindow::textEditorChanged(const WideString& text, bool finished) {
    fTextEditorText.setValue(wideToUtf8(text).c_str());
    fTextEditorIsEditing.setValue(finished ? 0.0f : 1.0f);
}

void cLuaGGUIWindow::setSize(int width, int height) {
    fRequestedWidth = width;
    fRequestedHeight = height;
}
