// The connection of one Lua state with its model store: construction, the owner's entry points
// (doString, callGlobal, sendNotifications), the delivery of model changes to luaModelChange,
// cpp:proc and the method table of the class "cLuaWithModelConnection".
//
// Lua is C here: a Lua error is a longjmp. Everything that calls into Lua from C++ uses a
// protected call and turns its status into an exception; nothing below raises a Lua error
// while a C++ object with a destructor is alive.
#include "LuaWithModel.h"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "LogUtils.h"
#include "Marshal.h"
#include "OnceInstance.h"
#include "PelmorGlobals.h"
#include "VqException.h"

namespace {

// Its address is the registry key under which a state keeps its connection.
char gConnectionKey = 0;

constexpr const char* kClassName = "cLuaWithModelConnection";

// Restores the Lua stack top when it goes out of scope, whatever left the scope.
class cStackTop {
public:
    explicit cStackTop(lua_State* state) : fState(state), fTop(lua_gettop(state)) {}
    ~cStackTop() { lua_settop(fState, fTop); }
    cStackTop(const cStackTop&) = delete;
    cStackTop& operator=(const cStackTop&) = delete;

private:
    lua_State* fState;
    int fTop;
};

// A Lua error unwinds without return events, so the call-stack record keeps the frames that
// were active when it was raised (which is what traceLuaCallstack should show), and the trace
// indent keeps their blanks. Each entry from C++ cuts both back to their size at entry when it
// ends.
class cHookDepth {
public:
    explicit cHookDepth(sLuaDebugHookData& data)
        : fData(data), fDepth(data.callStack.size()), fIndent(data.traceIndent.size()) {}
    ~cHookDepth() {
        while (fData.callStack.size() > fDepth) {
            sLuaProfileRecord* profile = fData.callStack.back().profile;
            if (profile != nullptr && profile->inside > 0)
                --profile->inside;
            fData.callStack.pop_back();
        }
        if (fData.traceIndent.size() > fIndent)
            fData.traceIndent.resize(fIndent);
    }
    cHookDepth(const cHookDepth&) = delete;
    cHookDepth& operator=(const cHookDepth&) = delete;

private:
    sLuaDebugHookData& fData;
    size_t fDepth;
    size_t fIndent;
};

// Pushes the global of that name without running metamethods of the globals table (a failing
// __index there would raise outside any protected call).
void pushRawGlobal(lua_State* state, const char* name, size_t length) {
    lua_pushlstring(state, name, length);
    lua_rawget(state, LUA_GLOBALSINDEX);
}

// True when argument 1 is a userdata whose object is the state's own connection. An object
// made by "new" is bound to no state, and any other userdata is no connection at all: neither
// may reach a method.
bool selfIsOwnConnection(lua_State* state) {
    void* object = nullptr;
    if (lua_objlen(state, 1) >= sizeof(object))
        std::memcpy(&object, lua_touserdata(state, 1), sizeof(object));
    return object != nullptr && object == cLuaWithModelConnection::fromState(state);
}

// The method's trampoline behind a check of `self`. A `self` that is not a userdata goes on to
// the trampoline, which reports the type mismatch.
template <Diluculum::LuaValueList (cLuaWithModelConnection::*Method)(const Diluculum::LuaValueList&)>
int boundMethod(lua_State* state, const char* name) {
    if (lua_type(state, 1) == LUA_TUSERDATA && !selfIsOwnConnection(state)) {
        lua_pushfstring(state, "Error found when calling '%s': %s() called on an unbound object",
                        name, name);
        return lua_error(state);
    }
    return Diluculum::MethodTrampoline<cLuaWithModelConnection, Method>(state);
}

Diluculum::LuaValueMap makeMethodTable() {
    Diluculum::LuaValueMap table;
    // The first registration of a name stays.
    auto add = [&table](const char* name, lua_CFunction function) {
        table.emplace(Diluculum::LuaValue(name), Diluculum::LuaValue(function));
    };
#define PELMOR_CPP_METHOD(NAME)                                                      \
    add(#NAME, [](lua_State* state) -> int {                                         \
        return boundMethod<&cLuaWithModelConnection::NAME>(state, #NAME);            \
    })
    PELMOR_CPP_METHOD(alert);
    PELMOR_CPP_METHOD(clearCache);
    PELMOR_CPP_METHOD(createMeta);
    PELMOR_CPP_METHOD(createRelationSpecParam);
    PELMOR_CPP_METHOD(create);
    PELMOR_CPP_METHOD(debug);
    PELMOR_CPP_METHOD(flushCustomObserver);
    PELMOR_CPP_METHOD(flushModelSync);
    PELMOR_CPP_METHOD(getFlatFileList);
    PELMOR_CPP_METHOD(getFullPath);
    PELMOR_CPP_METHOD(getName);
    PELMOR_CPP_METHOD(getParamSet);
    PELMOR_CPP_METHOD(getRawDataState);
    PELMOR_CPP_METHOD(getRawResource);
    PELMOR_CPP_METHOD(getResourceHash);
    PELMOR_CPP_METHOD(getResourceModifiedTime);
    PELMOR_CPP_METHOD(getResourceSize);
    PELMOR_CPP_METHOD(getTextResource);
    PELMOR_CPP_METHOD(get);
    PELMOR_CPP_METHOD(isResourceLocked);
    PELMOR_CPP_METHOD(luaDebugHookEnable);
    PELMOR_CPP_METHOD(luaThrow);
    PELMOR_CPP_METHOD(modelDebugDump);
    PELMOR_CPP_METHOD(nameToId);
    PELMOR_CPP_METHOD(objectExists);
    PELMOR_CPP_METHOD(onChangeHook);
    PELMOR_CPP_METHOD(onChangeUnhook);
    PELMOR_CPP_METHOD(proc);
    PELMOR_CPP_METHOD(removeResource);
    PELMOR_CPP_METHOD(resourceExists);
    PELMOR_CPP_METHOD(saveTableResource);
    PELMOR_CPP_METHOD(saveTextResource);
    PELMOR_CPP_METHOD(scanDomain);
    PELMOR_CPP_METHOD(setRawDataState);
    PELMOR_CPP_METHOD(set);
    PELMOR_CPP_METHOD(traceEnable);
    PELMOR_CPP_METHOD(trace);
    PELMOR_CPP_METHOD(truncToFloat);
#undef PELMOR_CPP_METHOD
    return table;
}

}  // namespace

namespace {

struct sMethodTable {
    Diluculum::LuaValueMap table = makeMethodTable();
};
std::atomic<sMethodTable*> gMethodTable{nullptr};

}  // namespace

Diluculum::LuaValueMap& cLuaWithModelMethodTable() { return onceInstance(gMethodTable).table; }

namespace {
// Filled while the program loads, before any state exists.
[[maybe_unused]] const bool gMethodTableFilled = !cLuaWithModelMethodTable().empty();
}  // namespace

void releaseLuaStatics() {
    delete gMethodTable.exchange(nullptr);
    releaseLuaPrelude();
    Diluculum::ReleaseClassNames();
}

// ---- Construction ----

cLuaWithModelConnection::cLuaWithModelConnection(
    std::shared_ptr<Model::iStore> store, std::shared_ptr<iPelmorGlobals> globals,
    iHardCodedLuaListener* listener, std::shared_ptr<Model::iObserverHandle> customObserverHandle,
    bool openStandardLibraries)
    : fStore(std::move(store)),
      fGlobals(std::move(globals)),
      fCustomObserverHandle(std::move(customObserverHandle)),
      fHardCodedListener(listener) {
    if (!fStore)
        VEMORA_THROW(Diluculum::LuaError("cLuaWithModelConnection: no model store"));
    fObserverHandle = fStore->createObserverHandle(this, false);
    fLuaState = std::make_shared<Diluculum::LuaState>(openStandardLibraries);
    lua_State* state = fLuaState->getState();

    lua_pushlightuserdata(state, &gConnectionKey);
    lua_pushlightuserdata(state, this);
    lua_rawset(state, LUA_REGISTRYINDEX);

    {
        const cStackTop top(state);
        lua_pushcfunction(state, &luaopen_marshal);
        lua_pushliteral(state, "marshal");
        Diluculum::Impl::ThrowOnLuaError(state, lua_pcall(state, 1, 0, 0));
    }
    registerFastModelFunctions(state, fStore.get());
    fHookData.traceIndent.clear();

    Diluculum::RegisterClassTable((*fLuaState)[kClassName], kClassName, cLuaWithModelMethodTable(),
                                  &Diluculum::ConstructorTrampoline<cLuaWithModelConnection>,
                                  &Diluculum::DestructorTrampoline<cLuaWithModelConnection>);
    Diluculum::RegisterObjectInstance((*fLuaState)["cpp"], kClassName, this);
    fModelSync.bind(fStore);
    doString(getLuaPrelude(), "--LuaWithModel");
}

cLuaWithModelConnection::cLuaWithModelConnection() = default;

cLuaWithModelConnection::~cLuaWithModelConnection() {
    // The custom handle belongs to the owner and outlives this object: take back the listeners
    // that name this object as their observer (one that is queued is dropped with it).
    if (fCustomObserverHandle) {
        for (const auto& entry : fListenIdsOfRow) {
            try {
                fStore->removeListener(fCustomObserverHandle, entry.first, -1, this);
            } catch (...) {
            }
        }
    }
    fHookData.traceIndent.clear();
    fListenIdsOfRow.clear();
    fRowForListenId.clear();
    // The remaining members go in reverse order of declaration: the model sync, the Lua state,
    // the own observer handle, the custom handle, the globals and the store.
}

std::shared_ptr<cLuaWithModelConnection> createLuaWithModelConnection(
    std::shared_ptr<Model::iStore> store, std::shared_ptr<iPelmorGlobals> globals,
    iHardCodedLuaListener* listener, std::shared_ptr<Model::iObserverHandle> customObserverHandle,
    bool openStandardLibraries) {
    return std::make_shared<cLuaWithModelConnection>(std::move(store), std::move(globals), listener,
                                                     std::move(customObserverHandle),
                                                     openStandardLibraries);
}

cLuaWithModelConnection* cLuaWithModelConnection::fromState(lua_State* state) {
    if (state == nullptr)
        return nullptr;
    lua_pushlightuserdata(state, &gConnectionKey);
    lua_rawget(state, LUA_REGISTRYINDEX);
    void* connection = lua_touserdata(state, -1);
    lua_pop(state, 1);
    return static_cast<cLuaWithModelConnection*>(connection);
}

// ---- The owner's entry points ----

uint32_t cLuaWithModelConnection::sendNotifications(float elapsed, bool tickNoise) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("sendNotifications");
    requireBound("sendNotifications");
    lua_State* state = fLuaState->getState();
    const cHookDepth depth(fHookData);
    try {
        fModelSync.doSync(elapsed, tickNoise);
        return static_cast<uint32_t>(fStore->flushObserver(fObserverHandle));
    } catch (const std::exception& error) {
        traceLuaCallstack(state);
        VEMORA_THROW(Diluculum::LuaError(error.what()));
    } catch (...) {
        traceLuaCallstack(state);
        VEMORA_THROW(std::runtime_error("Lua sendNotifications exception (...)"));
    }
    throw std::logic_error("unreachable");
}

void cLuaWithModelConnection::objectChanged(int32_t row, int32_t /*userId*/) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("lua objectChanged(%s)", fStore->getName(row));
    lua_State* state = fLuaState->getState();
    // The row's list is looked up afresh for every id: luaModelChange may hook or unhook.
    for (size_t i = 0;; ++i) {
        const auto ids = fListenIdsOfRow.find(row);
        if (ids == fListenIdsOfRow.end() || i >= ids->second.size())
            break;
        const cStackTop top(state);
        static const char kListener[] = "luaModelChange";
        pushRawGlobal(state, kListener, sizeof(kListener) - 1);
        lua_pushnumber(state, ids->second[i]);
        Diluculum::Impl::ThrowOnLuaError(state, lua_pcall(state, 1, 0, 0));
    }
}

void cLuaWithModelConnection::callGlobal(const std::string& name) {
    requireBound("callGlobal");
    lua_State* state = fLuaState->getState();
    const cHookDepth depth(fHookData);
    const cStackTop top(state);
    pushRawGlobal(state, name.data(), name.size());
    Diluculum::Impl::ThrowOnLuaError(state, lua_pcall(state, 0, 0, 0));
}

std::string scriptErrorReason(const std::string& text) {
    static const std::string kDoString = "Lua doString exception: ";
    static const std::string kCalling = "Error found when calling '";
    size_t from = text.compare(0, kDoString.size(), kDoString) == 0 ? kDoString.size() : 0;
    if (text.compare(from, kCalling.size(), kCalling) == 0) {
        const size_t end = text.find("': ", from + kCalling.size());
        if (end != std::string::npos)
            from = end + 3;
    }
    return text.substr(from);
}

Diluculum::LuaValueList cLuaWithModelConnection::doString(const std::string& chunk,
                                                          const std::string& chunkName) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cLuaWithModelConnection::doString");
    requireBound("doString");
    lua_State* state = fLuaState->getState();
    const cHookDepth depth(fHookData);
    try {
        return fLuaState->doString(chunk, chunkName.empty() ? chunk : chunkName);
    } catch (const std::exception& error) {
        tracePrintf("Lua doString exception: %s", error.what());
        traceLuaCallstack(state);
        VEMORA_THROW(std::runtime_error(std::string("Lua doString exception: ") + error.what()));
    } catch (...) {
        tracePrintf("Lua doString exception (...)");
        traceLuaCallstack(state);
        VEMORA_THROW(std::runtime_error("Lua doString exception (...)"));
    }
    throw std::logic_error("unreachable");
}

// ---- Methods of `cpp` owned here ----

cLuaWithModelConnection::List cLuaWithModelConnection::proc(const List& params) {
    requireBound("proc");
    if (fHardCodedListener == nullptr) {
        traceLuaCallstack(fLuaState->getState());
        VEMORA_THROW(Diluculum::LuaError("Expected hardCodedListener!"));
    }
    if (params.empty() || params[0].type() != LUA_TSTRING)
        badParameters("proc");
    const std::string& name = params[0].asString();
    VEMORA_TRACE("lua proc(%s)", name.c_str());
    List results;
    fHardCodedListener->proc(name, params, results);
    return results;
}

cLuaWithModelConnection::List cLuaWithModelConnection::createRelationSpecParam(
    const List& params) {
    requireBound("createRelationSpecParam");
    if (params.size() != 1 || params[0].type() != LUA_TNUMBER)
        badParameters("createRelationSpecParam");
    const int32_t row = params[0].asInteger();
    try {
        // -1 (all slots taken) is reported by the sync and leaves the row unhooked.
        fModelSync.attachSpecRow(row);
    } catch (const std::exception& error) {
        traceLuaCallstack(fLuaState->getState());
        VEMORA_THROW(Diluculum::LuaError(error.what()));
    } catch (...) {
        traceLuaCallstack(fLuaState->getState());
        VEMORA_THROW(std::runtime_error("createRelationSpecParam() unknown exception"));
    }
    return {};
}

void failWithLuaError(lua_State* state, const std::string& text) {
    traceLuaCallstack(state);
    VEMORA_THROW(Diluculum::LuaError(text));
    throw Diluculum::LuaError(text);  // not reached: the throw convention rethrows
}

void cLuaWithModelConnection::badParameters(const char* method) {
    traceLuaCallstack(fLuaState ? fLuaState->getState() : nullptr);
    VEMORA_THROW(Diluculum::LuaError(std::string(method) + "() Bad parameters!"));
    throw std::logic_error("unreachable");
}

void cLuaWithModelConnection::requireBound(const char* method) const {
    if (!fLuaState)
        VEMORA_THROW(Diluculum::LuaError(std::string(method) + "() called on an unbound object"));
}

void traceLuaCallstack(lua_State* state) {
    tracePrintf("Lua Callstack");
    cLuaWithModelConnection* connection = cLuaWithModelConnection::fromState(state);
    if (connection == nullptr)
        return;
    const std::vector<sLuaCallFrame>& frames = connection->getDebugHookData().callStack;
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame)
        tracePrintf("  Lua Callstack %d: %s:%d", frame->currentLine, frame->name.c_str(),
                    frame->lineAtCall);
}
