// Debugging aids a script switches on in its own state: a line and call trace, a call-stack
// record (printed by traceLuaCallstack before every script-facing error) and an
// instruction-count profiler whose report goes to the user file
// "Settings/lua_profile_report.txt". The hooks find their data in the state's connection, so
// states running on different threads share nothing.
//
// A hook is called by Lua: it catches everything, and raises no Lua error.
#include <charconv>
#include <climits>
#include <cstdio>
#include <string>

#include "LogUtils.h"
#include "LuaWithModel.h"
#include "PelmorGlobals.h"

namespace {

constexpr const char* kNoName = "(null)";
constexpr const char* kUnnamedProfileKey = "<unnamed>";

sLuaDebugHookData* hookDataOf(lua_State* state) {
    cLuaWithModelConnection* connection = cLuaWithModelConnection::fromState(state);
    return connection != nullptr ? &connection->getDebugHookData() : nullptr;
}

// Saturates instead of wrapping: a long profiling run shows the largest count, not a
// negative one.
void raise(int32_t& count) {
    if (count < INT32_MAX)
        ++count;
}

bool isReturn(int event) { return event == LUA_HOOKRET || event == LUA_HOOKTAILRET; }

// ---- Trace ----

void traceEvent(sLuaDebugHookData& data, int event, const lua_Debug& info) {
    const char* name = info.name != nullptr ? info.name : kNoName;
    switch (event) {
    case LUA_HOOKCALL:
        VEMORA_TRACE("%sLuaDebugCall %d { %s", data.traceIndent.c_str(), info.currentline, name);
        data.traceIndent.push_back(' ');
        break;
    case LUA_HOOKRET:
    case LUA_HOOKTAILRET:
        if (!data.traceIndent.empty())
            data.traceIndent.pop_back();
        VEMORA_TRACE(event == LUA_HOOKRET ? "%sLuaDebugCalR %d } %s" : "%sLuaDebugCalT %d } %s",
                     data.traceIndent.c_str(), info.currentline, name);
        break;
    case LUA_HOOKLINE:
        VEMORA_TRACE("%sLuaDebugLine %d", data.traceIndent.c_str(), info.currentline);
        break;
    default:
        break;
    }
}

// ---- Call-stack record ----

void callStackEvent(sLuaDebugHookData& data, int event, const lua_Debug& info) {
    std::vector<sLuaCallFrame>& frames = data.callStack;
    if (event == LUA_HOOKCALL) {
        sLuaCallFrame frame;
        frame.lineAtCall = info.currentline;
        frame.name = info.name != nullptr ? info.name : kNoName;
        frame.currentLine = info.currentline;
        frames.push_back(std::move(frame));
    } else if (isReturn(event)) {
        if (!frames.empty())
            frames.pop_back();
    } else if (event == LUA_HOOKLINE) {
        if (!frames.empty())
            frames.back().currentLine = info.currentline;
    }
}

// ---- Profiler ----

sLuaProfileRecord& profileRecord(sLuaDebugHookData& data, const char* name, int line) {
    std::string key(name != nullptr ? name : kUnnamedProfileKey);
    key += '_';
    key += std::to_string(line);
    return data.profile[key];
}

// The innermost frame's record. A frame pushed before profiling began, or whose record a
// report dropped, is given the record of its own key now, counted as inside but not as a call.
sLuaProfileRecord* innermostProfile(sLuaDebugHookData& data) {
    sLuaCallFrame& frame = data.callStack.back();
    if (frame.profile == nullptr) {
        const char* name = frame.name == kNoName ? kUnnamedProfileKey : frame.name.c_str();
        frame.profile = &profileRecord(data, name, frame.lineAtCall);
        raise(frame.profile->inside);
    }
    return frame.profile;
}

void profileEvent(sLuaDebugHookData& data, int event, const lua_Debug& info) {
    if (isReturn(event) && !data.callStack.empty()) {
        sLuaProfileRecord* profile = data.callStack.back().profile;
        if (profile != nullptr && profile->inside > 0)
            --profile->inside;
    }
    callStackEvent(data, event, info);
    if (event == LUA_HOOKCALL) {
        sLuaProfileRecord& profile = profileRecord(data, info.name, info.currentline);
        raise(profile.calls);
        raise(profile.inside);
        data.callStack.back().profile = &profile;
    } else if (event == LUA_HOOKCOUNT) {
        raise(data.totalCount);
        if (data.callStack.empty()) {
            raise(data.globalScopeCount);
            return;
        }
        raise(innermostProfile(data)->myClocks);
        for (const sLuaCallFrame& frame : data.callStack)
            if (frame.profile != nullptr && frame.profile->inside == 1)
                raise(frame.profile->allClocks);
    }
}

// ---- The hooks given to Lua ----

template <void (*Handle)(sLuaDebugHookData&, int, const lua_Debug&)>
void hook(lua_State* state, lua_Debug* info) {
    try {
        sLuaDebugHookData* data = hookDataOf(state);
        if (data == nullptr)
            return;
        lua_getinfo(state, "nl", info);
        Handle(*data, info->event, *info);
    } catch (...) {
        // A hook has no way to report; the script goes on.
    }
}

// ---- Report ----

void appendFixed(std::string& out, float value) {
    char buffer[64];
    const std::to_chars_result end =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
    out.append(buffer, end.ptr);
}

float percentOf(int32_t count, int32_t total) {
    return total != 0 ? static_cast<float>(count) * 100.0f / static_cast<float>(total) : 0.0f;
}

void appendRow(std::string& out, const std::string& name, int32_t calls, int32_t myClocks,
               int32_t allClocks, int32_t total) {
    out += '\n';
    out += name;
    out += '\t';
    out += std::to_string(calls);
    out += '\t';
    appendFixed(out, percentOf(myClocks, total));
    out += '\t';
    out += std::to_string(myClocks);
    out += '\t';
    appendFixed(out, percentOf(allClocks, total));
    out += '\t';
    out += std::to_string(allClocks);
}

// Builds the report and empties the profile table; the two counts keep running.
std::string takeProfileReport(sLuaDebugHookData& data) {
    const int32_t total = data.totalCount;
    std::string out = "NAME\tCALLS\tMYCLOCKS%\tMYCLOCKS\tALLCLOCKS%\tALLCLOCKS\tINSIDE\n";
    out.reserve(out.size() + 64 * (data.profile.size() + 2));
    out += '\n';
    out += "TOTAL\t0\t100.000000\t";
    out += std::to_string(total);
    out += "\t100.000000\t";
    out += std::to_string(total);
    appendRow(out, "GlobalScope", 0, data.globalScopeCount, data.globalScopeCount, total);
    for (const auto& entry : data.profile) {
        const sLuaProfileRecord& record = entry.second;
        appendRow(out, entry.first, record.calls, record.myClocks, record.allClocks, total);
        out += '\t';
        out += std::to_string(record.inside);
    }
    for (sLuaCallFrame& frame : data.callStack)
        frame.profile = nullptr;
    data.profile.clear();
    return out;
}

}  // namespace

cLuaWithModelConnection::List cLuaWithModelConnection::luaDebugHookEnable(const List& params) {
    requireBound("luaDebugHookEnable");
    if (params.size() != 2 || params[0].type() != LUA_TNUMBER ||
        params[1].type() != LUA_TBOOLEAN)
        badParameters("luaDebugHookEnable");
    const double mode = params[0].asNumber();
    const bool on = params[1].asBoolean();
    std::string report;
    const bool reportNow = mode >= 3.0 && mode < 4.0 && !on;
    if (mode >= 1.0 && mode < 2.0)
        fTraceHook = on;
    else if (mode >= 2.0 && mode < 3.0)
        fCallStackHook = on;
    else if (mode >= 3.0 && mode < 4.0)
        fProfileHook = on;
    if (reportNow)
        report = takeProfileReport(fHookData);
    applyDebugHooks();
    if (reportNow)
        getPelmorGlobals()->saveTextResource("user", "Settings/lua_profile_report.txt", false,
                                             report, false);
    return {};
}

void cLuaWithModelConnection::applyDebugHooks() {
    lua_State* state = fLuaState->getState();
    if (fProfileHook)
        lua_sethook(state, &hook<&profileEvent>, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
    else if (fCallStackHook)
        lua_sethook(state, &hook<&callStackEvent>, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE, 0);
    else if (fTraceHook)
        lua_sethook(state, &hook<&traceEvent>, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE, 0);
    else
        lua_sethook(state, nullptr, 0, 0);
}
