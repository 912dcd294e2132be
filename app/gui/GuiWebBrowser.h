#pragma once
// An embedded web browser of the window: its rectangle, the address to load, the script's
// function that answers address changes, and the browser control while the editor shows one.
#include <cstdint>
#include <memory>
#include <string>

#include "LuaWithModel.h"
#include "platform/PlugWrap/PlugWrap.h"

class cWebBrowserData : public PlugWrap::iWebBrowserEvents {
public:
    cWebBrowserData(int32_t x, int32_t y, int32_t w, int32_t h, std::shared_ptr<iLuaWithModel> luaState,
                    std::string callbackName);

    // Asks the script's callback(url, finished) and, for a loaded page it answered true, once
    // more as callback(url, true, content). The texts reach the script as values, never as
    // source text, so no address or page can run code in the script's state. True lets the
    // browser load when the callback answers anything but false (or fails).
    bool locationChangeRequest(const std::string& url, bool finished) override;
    // The control's content; "" without a control.
    std::string getContent() const;

    int32_t x, y, w, h;
    std::string url;
    std::shared_ptr<PlugWrap::iWebBrowser> browser;

private:
    // Calls the callback with the arguments; the first result when it is a boolean.
    bool callCallback(const std::string& url, bool finished, const std::string* content, bool& answered);

    std::shared_ptr<iLuaWithModel> fLua;
    std::string fCallbackName;
};

// A callback name the window accepts: a Lua identifier (letters, digits, "_", not starting
// with a digit), or empty for none.
bool isPlainLuaName(const std::string& name);
