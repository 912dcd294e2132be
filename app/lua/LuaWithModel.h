#pragma once
// One Lua state bound to one model store, to the process globals and to its owner. Scripts
// reach the program through the global object `cpp` (class "cLuaWithModelConnection", 38
// methods), the global functions fastModelGet and fastModelSet and the "marshal" library;
// model changes reach them as calls of the Lua global luaModelChange(listenId) when the owner
// calls sendNotifications on the state's own thread.
//
// The methods are spread over files by theme: LuaWithModel.cpp (the connection, proc, the
// method table), LuaDebugHooks.cpp (trace, call-stack and profiler hooks), LuaModelAccess.cpp
// (model rows, meta rows, sets and raw data; fastModelGet/Set), LuaResourceAccess.cpp
// (resources) and LuaChangeHooks.cpp (change hooks and diagnostic calls).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Diluculum.h"
#include "Model.h"
#include "ModelSync.h"

class iPelmorGlobals;

// The owner's answer to cpp:proc(name, ...): params is the whole argument list, the name
// first; results are returned to the script in order.
class iHardCodedLuaListener {
public:
    virtual void proc(const std::string& name, const Diluculum::LuaValueList& params,
                      Diluculum::LuaValueList& results) = 0;

protected:
    ~iHardCodedLuaListener() = default;
};

class iLuaWithModel {
public:
    // Runs the relation-spec sync, then delivers the model changes queued for this state;
    // returns how many were delivered.
    virtual uint32_t sendNotifications(float elapsed, bool tickNoise) = 0;
    // Calls the global Lua function of that name without arguments.
    virtual void callGlobal(const std::string& name) = 0;
    // Runs a chunk and returns its results; an empty name uses the chunk text as name. Errors
    // are std::runtime_error "Lua doString exception: ...".
    virtual Diluculum::LuaValueList doString(const std::string& chunk,
                                             const std::string& chunkName) = 0;
    virtual std::shared_ptr<Diluculum::LuaState> getLuaState() = 0;

protected:
    ~iLuaWithModel() = default;
};

// One frame of a state's call-stack record.
struct sLuaCallFrame {
    int32_t lineAtCall = 0;
    std::string name;
    int32_t currentLine = 0;
    struct sLuaProfileRecord* profile = nullptr;
};

struct sLuaProfileRecord {
    int32_t inside = 0;
    int32_t myClocks = 0;
    int32_t allClocks = 0;
    int32_t calls = 0;
};

// What the debug hooks keep for one state. It lives in the connection (found through the
// state), so states on different threads never share it.
struct sLuaDebugHookData {
    std::string traceIndent;
    std::vector<sLuaCallFrame> callStack;
    std::map<std::string, sLuaProfileRecord> profile;
    int32_t totalCount = 0;
    int32_t globalScopeCount = 0;
};

class cLuaWithModelConnection : public iLuaWithModel, public Model::iObserver {
public:
    cLuaWithModelConnection(std::shared_ptr<Model::iStore> store,
                            std::shared_ptr<iPelmorGlobals> globals,
                            iHardCodedLuaListener* listener,
                            std::shared_ptr<Model::iObserverHandle> customObserverHandle,
                            bool openStandardLibraries);
    // The object of the class's "new": bound to nothing; every method fails with a Lua error.
    cLuaWithModelConnection();
    virtual ~cLuaWithModelConnection();
    cLuaWithModelConnection(const cLuaWithModelConnection&) = delete;
    cLuaWithModelConnection& operator=(const cLuaWithModelConnection&) = delete;

    // iLuaWithModel
    uint32_t sendNotifications(float elapsed, bool tickNoise) override;
    void callGlobal(const std::string& name) override;
    Diluculum::LuaValueList doString(const std::string& chunk,
                                     const std::string& chunkName) override;
    std::shared_ptr<Diluculum::LuaState> getLuaState() override { return fLuaState; }

    // Model::iObserver
    void objectChanged(int32_t row, int32_t userId) override;

    // The connection of a state (null for a state that has none).
    static cLuaWithModelConnection* fromState(lua_State* state);
    sLuaDebugHookData& getDebugHookData() { return fHookData; }

    // ---- The methods of `cpp` ----
    using List = Diluculum::LuaValueList;
    List alert(const List& params);
    List clearCache(const List& params);
    List createMeta(const List& params);
    List createRelationSpecParam(const List& params);
    List create(const List& params);
    List debug(const List& params);
    List flushCustomObserver(const List& params);
    List flushModelSync(const List& params);
    List getFlatFileList(const List& params);
    List getFullPath(const List& params);
    List getName(const List& params);
    List getParamSet(const List& params);
    List getRawDataState(const List& params);
    List getRawResource(const List& params);
    List getResourceHash(const List& params);
    List getResourceModifiedTime(const List& params);
    List getResourceSize(const List& params);
    List getTextResource(const List& params);
    List get(const List& params);
    List isResourceLocked(const List& params);
    List luaDebugHookEnable(const List& params);
    List luaThrow(const List& params);
    List modelDebugDump(const List& params);
    List nameToId(const List& params);
    List objectExists(const List& params);
    List onChangeHook(const List& params);
    List onChangeUnhook(const List& params);
    List proc(const List& params);
    List removeResource(const List& params);
    List resourceExists(const List& params);
    List saveTableResource(const List& params);
    List saveTextResource(const List& params);
    List scanDomain(const List& params);
    List setRawDataState(const List& params);
    List set(const List& params);
    List traceEnable(const List& params);
    List trace(const List& params);
    List truncToFloat(const List& params);

private:
    // Traces the Lua call stack and throws Diluculum::LuaError "<method>() Bad parameters!".
    [[noreturn]] void badParameters(const char* method);
    // Throws Diluculum::LuaError when this object is bound to no state (made by "new").
    void requireBound(const char* method) const;
    // Installs the hook that the three flags ask for.
    void applyDebugHooks();

    std::shared_ptr<Model::iStore> fStore;
    std::shared_ptr<iPelmorGlobals> fGlobals;
    std::shared_ptr<Model::iObserverHandle> fCustomObserverHandle;
    std::shared_ptr<Model::iObserverHandle> fObserverHandle;
    std::shared_ptr<Diluculum::LuaState> fLuaState;
    iHardCodedLuaListener* fHardCodedListener = nullptr;
    cModelSync fModelSync;
    bool fCallStackHook = false;
    bool fTraceHook = false;
    bool fProfileHook = false;
    std::map<int32_t, std::vector<int32_t>> fListenIdsOfRow;
    std::map<int32_t, int32_t> fRowForListenId;
    sLuaDebugHookData fHookData;
};

std::shared_ptr<cLuaWithModelConnection> createLuaWithModelConnection(
    std::shared_ptr<Model::iStore> store, std::shared_ptr<iPelmorGlobals> globals,
    iHardCodedLuaListener* listener, std::shared_ptr<Model::iObserverHandle> customObserverHandle,
    bool openStandardLibraries);

// The method table of the class "cLuaWithModelConnection": 38 names, filled before any state
// exists.
Diluculum::LuaValueMap& cLuaWithModelMethodTable();

// Writes "Lua Callstack" and one line per frame of the state's call-stack record, innermost
// first, whatever the verbose flag.
void traceLuaCallstack(lua_State* state);

// Traces the Lua call stack, then throws Diluculum::LuaError with the text (for the fixed error
// texts of script-facing calls).
[[noreturn]] void failWithLuaError(lua_State* state, const std::string& text);

// Registers the globals fastModelGet and fastModelSet of a state, bound to the store.
void registerFastModelFunctions(lua_State* state, Model::iStore* store);

// The text that every state runs before its owner's script, under the chunk name
// "--LuaWithModel".
const std::string& getLuaPrelude();

// The reason of an error that doString threw, without the words doString and the binding wrap
// it in ("Lua doString exception: ", "Error found when calling 'luaThrow': "): what a script
// threw, for a user to read.
std::string scriptErrorReason(const std::string& text);

// The method table and the prelude are made once and never freed by static destructors: a host
// that exits while one of its threads opens an instance runs exit's handlers beside that thread.
// Frees them for a plug-in library that is being unloaded with no instance left.
void releaseLuaStatics();
void releaseLuaPrelude();  // the prelude's part of it
