// Change hooks (a script is told through luaModelChange(listenId) when a model row changes),
// the flushes a script may ask for, and the diagnostic calls of `cpp`.
#include <algorithm>
#include <stdexcept>
#include <string>

#include <juce_events/juce_events.h>

#include "Alert.h"
#include "LogUtils.h"
#include "LuaWithModel.h"
#include "PelmorGlobals.h"
#include "VqException.h"

namespace {

// Traces the Lua call stack and the throw site, then throws the script-facing error.
[[noreturn]] void fail(lua_State* state, const std::string& text) {
    traceLuaCallstack(state);
    VEMORA_THROW(Diluculum::LuaError(text));
    throw std::logic_error("unreachable");
}

// True when the caller may block on a box: on the message thread, or where there is no
// message thread at all (tools, tests). Any other thread may be the audio thread.
bool mayShowModalAlert() {
    juce::MessageManager* messages = juce::MessageManager::getInstanceWithoutCreating();
    return messages == nullptr || messages->isThisTheMessageThread();
}

}  // namespace

cLuaWithModelConnection::List cLuaWithModelConnection::onChangeHook(const List& params) {
    requireBound("onChangeHook");
    if (params.size() != 2 || params[0].type() != LUA_TSTRING || params[1].type() != LUA_TNUMBER)
        badParameters("onChangeHook");
    const std::string& name = params[0].asString();
    VEMORA_TRACE("lua onChange(%s)", name.c_str());
    lua_State* state = fLuaState->getState();
    const int32_t row = fStore->find(name);
    if (row == -1)
        fail(state, "onChangeHook() no such param " + name);
    const int32_t id = params[1].asInteger();
    if (fRowForListenId.count(id) != 0)
        fail(state, "onChangeHook() luaListenId aldready hooked! " + name);
    auto ids = fListenIdsOfRow.find(row);
    if (ids != fListenIdsOfRow.end() && !ids->second.empty())
        fail(state, "onChangeHook() tried to hook cpp twice! " + name);

    if (ids == fListenIdsOfRow.end()) {
        // Rows the audio side hands to the GUI are told when the owner flushes its own handle.
        const std::shared_ptr<Model::iObserverHandle>* handle = &fObserverHandle;
        if (fCustomObserverHandle) {
            const int32_t companion = fStore->find(name + ".AudioToGui");
            if (companion != -1 && fStore->getFloat(companion) != 0.0f)
                handle = &fCustomObserverHandle;
        }
        fStore->addListener(*handle, row, -1, this, false);
        try {
            fListenIdsOfRow[row].push_back(id);
            fRowForListenId[id] = row;
        } catch (...) {
            fListenIdsOfRow.erase(row);
            fStore->removeListener(*handle, row, -1, this);
            throw;
        }
    } else {
        ids->second.push_back(id);
        try {
            fRowForListenId[id] = row;
        } catch (...) {
            ids->second.pop_back();
            throw;
        }
    }
    return {};
}

cLuaWithModelConnection::List cLuaWithModelConnection::onChangeUnhook(const List& params) {
    requireBound("onChangeUnhook");
    if (params.size() != 1 || params[0].type() != LUA_TNUMBER)
        badParameters("onChangeUnhook");
    const int32_t id = params[0].asInteger();
    const auto entry = fRowForListenId.find(id);
    if (entry == fRowForListenId.end())
        fail(fLuaState->getState(), "onChangeUnhook() no such luaListenId");
    // The row keeps its entry and its store listener: hooking it again reuses them.
    std::vector<int32_t>& ids = fListenIdsOfRow[entry->second];
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    fRowForListenId.erase(entry);
    return {};
}

cLuaWithModelConnection::List cLuaWithModelConnection::flushCustomObserver(const List&) {
    requireBound("flushCustomObserver");
    // Only the GUI window hands a custom handle over; without one there is nothing to flush.
    if (fCustomObserverHandle)
        fStore->flushObserver(fCustomObserverHandle);
    return {};
}

cLuaWithModelConnection::List cLuaWithModelConnection::flushModelSync(const List&) {
    requireBound("flushModelSync");
    fModelSync.doSync(0.0f, true);
    return {};
}

cLuaWithModelConnection::List cLuaWithModelConnection::trace(const List& params) {
    requireBound("trace");
    // A second argument, true: the line goes to the log even while verbose tracing is off (what a
    // script must tell, such as a table it left out).
    const bool always = params.size() == 2 && params[1].type() == LUA_TBOOLEAN && params[1].asBoolean();
    if (params.empty() || params.size() > 2 || params[0].type() != LUA_TSTRING ||
        (params.size() == 2 && params[1].type() != LUA_TBOOLEAN))
        badParameters("trace");
    if (always)
        tracePrintf("LUA_TRACE:%s", params[0].asString().c_str());
    else
        VEMORA_TRACE("LUA_TRACE:%s", params[0].asString().c_str());
    return {};
}

cLuaWithModelConnection::List cLuaWithModelConnection::traceEnable(const List& params) {
    requireBound("traceEnable");
    if (params.size() != 1 || params[0].type() != LUA_TBOOLEAN)
        badParameters("traceEnable");
    const bool on = params[0].asBoolean();
    VEMORA_TRACE("lua traceEnable(%d) pre", on ? 1 : 0);
    setTraceEnabled(on);
    VEMORA_TRACE("lua traceEnable(%d) post", on ? 1 : 0);
    return {};
}

cLuaWithModelConnection::List cLuaWithModelConnection::alert(const List& params) {
    requireBound("alert");
    if (params.size() != 1 || params[0].type() != LUA_TSTRING)
        badParameters("alert");
    const std::string& text = params[0].asString();
    if (mayShowModalAlert()) {
        ::alert(text);
    } else if (postAlert(text.c_str())) {
        // Away from the message thread the box must not block: the message thread shows the
        // text later. A text already waiting drops this one, which also bounds the trace.
        tracePrintf("lua alert (handed to the message thread): %s", text.c_str());
    }
    return {};
}

cLuaWithModelConnection::List cLuaWithModelConnection::luaThrow(const List& params) {
    requireBound("luaThrow");
    if (params.size() != 1 || params[0].type() != LUA_TSTRING)
        badParameters("luaThrow");
    traceLuaCallstack(fLuaState->getState());
    VEMORA_THROW(Diluculum::LuaRunTimeError(params[0].asString()));
    throw std::logic_error("unreachable");
}

cLuaWithModelConnection::List cLuaWithModelConnection::modelDebugDump(const List&) {
    requireBound("modelDebugDump");
    getPelmorGlobals()->modelDebug(*fStore, false, nullptr);
    return {};
}

cLuaWithModelConnection::List cLuaWithModelConnection::debug(const List&) {
    requireBound("debug");
    return {};
}
