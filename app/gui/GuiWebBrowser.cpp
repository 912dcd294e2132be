/*
 * Keeps one browser's record and lets a script function decide on the control's address changes.
 * An event enters at locationChangeRequest, which calls the named global through callCallback and
 * turns its answer into the load decision. callCallback reports a script failure by throwing;
 * locationChangeRequest catches it, shows it as an alert and returns the answer it had so far.
 */
#include "GuiWebBrowser.h"

#include <cctype>
#include <new>
#include <stdexcept>

#include "Alert.h"
#include "LogUtils.h"

bool isPlainLuaName(const std::string& name) {
    // The cast matters: isdigit and isalnum are undefined for a negative char, which a byte above
    // 127 can be.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return true;
}

cWebBrowserData::cWebBrowserData(int32_t x_, int32_t y_, int32_t w_, int32_t h_,
                                 std::shared_ptr<iLuaWithModel> luaState, std::string callbackName)
    : x(x_), y(y_), w(w_), h(h_), fLua(std::move(luaState)), fCallbackName(std::move(callbackName)) {}

std::string cWebBrowserData::getContent() const { return browser ? browser->getContent() : std::string(); }

bool cWebBrowserData::callCallback(const std::string& address, bool finished, const std::string* content,
                                   bool& answered) {
    answered = false;
    lua_State* L = fLua->getLuaState()->getState();
    // The height on entry; success and both failures go back to it, so repeated events cannot fill
    // the script's stack.
    const int top = lua_gettop(L);
    lua_getglobal(L, fCallbackName.c_str());
    if (lua_type(L, -1) != LUA_TFUNCTION) {
        lua_settop(L, top);
        throw std::runtime_error("no function " + fCallbackName);
    }
    lua_pushlstring(L, address.data(), address.size());
    lua_pushboolean(L, finished ? 1 : 0);
    if (content)
        lua_pushlstring(L, content->data(), content->size());
    if (lua_pcall(L, content ? 3 : 2, 1, 0) != 0) {
        // Copied before lua_settop pops it, as Lua may collect the string once it is off the
        // stack.
        const char* message = lua_tostring(L, -1);
        const std::string text = message ? message : "(no message)";
        lua_settop(L, top);
        throw std::runtime_error(text);
    }
    // A result of another type, nil included, counts as true but leaves answered false.
    bool result = true;
    if (lua_type(L, -1) == LUA_TBOOLEAN) {
        answered = true;
        result = lua_toboolean(L, -1) != 0;
    }
    lua_settop(L, top);
    return result;
}

bool cWebBrowserData::locationChangeRequest(const std::string& address, bool finished) {
    VEMORA_TRACE("locationChangeRequest: %s", address.c_str());
    if (fCallbackName.empty() || !fLua)
        return true;
    bool result = true;
    try {
        bool answered = false;
        result = callCallback(address, finished, nullptr, answered);
        // The content is fetched only after an explicit true. True then false gives false; true
        // then nil stays true, and so does true then an error.
        if (finished && answered && result) {
            const std::string content = getContent();
            bool again = false;
            const bool second = callCallback(address, true, &content, again);
            if (again)
                result = second;
        }
    } catch (const std::bad_alloc& e) {
        alert(getFatalErrorText(true) + "cWebBrowserData::locationChangeRequest: exception: " + e.what());
    } catch (const std::exception& e) {
        alert(getFatalErrorText(false) + "cWebBrowserData::locationChangeRequest: exception: " + e.what());
    } catch (...) {
        alert(getFatalErrorText(false) + "cWebBrowserData::locationChangeRequest:unknown exception");
    }
    return result;
}
