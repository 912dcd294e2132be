// The named-block procs of cLuaWithModelSharedProc: every access holds the block's lock across
// processes; set and clear wait for it a bounded time, the get procs not at all.
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "LogUtils.h"
#include "PelmorGlobals.h"
#include "ResourceLock.h"
#include "SharedProcs.h"
#include "VqException.h"

namespace {

// The lock domain of every block.
const char* const kBlockLockDomain = "ZidorUvaz/app";

// Marks a block as locked by this object while a proc holds its lock.
class cHeldBlock {
public:
    // The set keeps one entry per name, so the name must be absent beforehand: a nested holder's
    // destructor would erase the outer holder's mark as well.
    cHeldBlock(std::set<std::string>& held, const std::string& name) : fHeld(held), fName(name) {
        fHeld.insert(fName);
    }
    ~cHeldBlock() { fHeld.erase(fName); }

private:
    std::set<std::string>& fHeld;
    std::string fName;
};

// Puts the Lua stack back as it was on every way out.
class cStackRestore {
public:
    // The depth is taken at construction, so this must be created before anything is pushed that
    // should be dropped again.
    explicit cStackRestore(lua_State* state) : fState(state), fTop(lua_gettop(state)) {}
    ~cStackRestore() { lua_settop(fState, fTop); }
    int top() const { return fTop; }

private:
    lua_State* fState;
    int fTop;
};

// A missing index fails instead of being read past the end. A number fails too, although Lua
// itself would convert it to a string.
bool hasName(const Diluculum::LuaValueList& params, size_t index) {
    return index < params.size() && params[index].type() == LUA_TSTRING;
}

}  // namespace

// Entries are cached by name, so a block is opened once and its address stays valid until the
// entry is replaced or this object goes. The one replacement is from read-only to writable, which
// unmaps the old address.
char* cLuaWithModelSharedProc::openSharedMemory(const std::string& name, int32_t size) {
    auto entry = fSharedMemory.find(name);
    if (entry == fSharedMemory.end()) {
        auto data = std::make_unique<cSharedMemoryData>(name, size);
        entry = fSharedMemory.emplace(name, std::move(data)).first;
        VEMORA_TRACE("Created shared memory: %s", name.c_str());
    } else if (size > 0 && !entry->second->isWritable()) {
        // First opened for reading only: writing through that mapping would fault.
        entry->second = std::make_unique<cSharedMemoryData>(name, size);
    }
    return entry->second->mapRegion(size);
}

// Tries the lock once and gives up when it is busy. The check of fLockedBlocks comes first, so an
// update function that reads the very block being set gets no text. On failure the caller's text
// is left unchanged.
bool cLuaWithModelSharedProc::readBlock(const std::string& name, int32_t size, std::string& text) {
    if (fLockedBlocks.count(name) != 0)
        return false;
    std::shared_ptr<cResourceLock> lock =
        getPelmorGlobals()->lockResource(kBlockLockDomain, name, false);
    if (!lock)
        return false;
    // Declared after the lock and so destroyed before it: the mark is gone by the time the lock is
    // let go.
    cHeldBlock held(fLockedBlocks, name);
    const char* address = openSharedMemory(name, size);
    if (!address)
        return false;
    // A block opened for reading is not grown, so its mapping may be shorter than 1000 bytes. With
    // 100 bytes mapped the limit is 100, and the scan stops there even if no zero byte is found.
    const size_t limit = std::min<size_t>(kSharedMemoryBytes, fSharedMemory.at(name)->mappedSize());
    text.assign(address, strnlen(address, limit));
    return true;
}

std::shared_ptr<cResourceLock> cLuaWithModelSharedProc::waitForBlockLock(const char* proc,
                                                                         const std::string& name) {
    // The holder is a proc further up this call chain, which cannot release the lock until this
    // call returns, so waiting would be pointless.
    if (fLockedBlocks.count(name) != 0) {
        tracePrintf("%s: this window holds the lock of %s already", proc, name.c_str());
        return nullptr;
    }
    std::shared_ptr<iPelmorGlobals> globals = getPelmorGlobals();
    // The steady clock keeps the wait bounded when the system time is changed.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSharedMemoryLockWaitMs);
    for (;;) {
        std::shared_ptr<cResourceLock> lock = globals->lockResource(kBlockLockDomain, name, false);
        if (lock)
            return lock;
        // Checked only after a failed attempt, so the lock is tried at least once. With 10 ms
        // pauses in 2000 ms there are at most about 200 tries.
        if (std::chrono::steady_clock::now() >= deadline) {
            tracePrintf("%s: the lock of %s stayed busy for %d ms", proc, name.c_str(),
                        kSharedMemoryLockWaitMs);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Works in two protected calls: the first evaluates the expression to get the function, the second
// calls it with the block's text. Errors from compiling and from either call share one exit, which
// throws; the stack is restored on that way out too.
bool cLuaWithModelSharedProc::callUpdateFunction(const std::string& function,
                                                 const std::string& text, std::string& result) {
    lua_State* state = rawLuaState();
    if (!state)
        VEMORA_THROW(std::runtime_error("setSharedMemory: no Lua state"));
    cStackRestore restore(state);
    if (!lua_checkstack(state, 4))
        VEMORA_THROW(std::runtime_error("setSharedMemory: Lua stack overflow"));
    // Only the script's own expression is compiled; the block's text goes in as a value, so
    // whatever another process wrote there is never run.
    const std::string chunk = "return " + function;
    // The chunk also serves as its own name, so Lua's messages quote the script's expression.
    int status = luaL_loadbuffer(state, chunk.data(), chunk.size(), chunk.c_str());
    if (status == 0)
        status = lua_pcall(state, 0, 1, 0);
    // If the expression gave something that cannot be called, this second call fails and is
    // reported like any other script error.
    if (status == 0) {
        lua_pushlstring(state, text.data(), text.size());
        status = lua_pcall(state, 1, LUA_MULTRET, 0);
    }
    if (status != 0) {
        // The message is null for an error object such as a table. It is copied before the stack
        // is restored, because the pointer belongs to the value on the stack.
        const char* message = lua_tostring(state, -1);
        const std::string what = message ? message : "(error object is not a string)";
        tracePrintf("Lua doString exception: %s", what.c_str());
        traceLuaCallstack(state);
        VEMORA_THROW(std::runtime_error("Lua doString exception: " + what));
    }
    // LUA_MULTRET keeps the real number of results, so returning nothing differs from returning
    // nil, which goes on to the conversion below.
    if (lua_gettop(state) <= restore.top())
        return false;
    // With a depth of 5 on entry, the function sits at 6 and the text at 7; the call removes both
    // and puts its first result at 6. Further results are ignored.
    result = Diluculum::ToLuaValue(state, restore.top() + 1).asString();
    return true;
}

// No result means a busy lock or an object without any size yet. A sized block whose first byte is
// zero gives an empty string instead.
void cLuaWithModelSharedProc::getBlockText(const char* proc, const Diluculum::LuaValueList& params,
                                           int32_t size, Diluculum::LuaValueList& results) {
    if (!hasName(params, 1))
        badParameters(proc);
    std::string text;
    if (readBlock(params[1].asString(), size, text))
        results.emplace_back(text);
}

void cLuaWithModelSharedProc::getOrCreateSharedMemory(cLuaWithModelSharedProc& self,
                                                      const Diluculum::LuaValueList& params,
                                                      Diluculum::LuaValueList& results) {
    self.getBlockText("getOrCreateSharedMemory", params, kSharedMemoryBytes, results);
}

void cLuaWithModelSharedProc::getSharedMemory(cLuaWithModelSharedProc& self,
                                              const Diluculum::LuaValueList& params,
                                              Diluculum::LuaValueList& results) {
    // Size 0: a block this object has not opened yet is opened for reading only.
    self.getBlockText("getSharedMemory", params, 0, results);
}

void cLuaWithModelSharedProc::clearSharedMemory(cLuaWithModelSharedProc& self,
                                                const Diluculum::LuaValueList& params,
                                                Diluculum::LuaValueList&) {
    if (!hasName(params, 1))
        self.badParameters("clearSharedMemory");
    const std::string& name = params[1].asString();
    std::shared_ptr<cResourceLock> lock = self.waitForBlockLock("clearSharedMemory", name);
    if (!lock)
        return;
    cHeldBlock held(self.fLockedBlocks, name);
    char* address = self.openSharedMemory(name, kSharedMemoryBytes);
    // Zeroes the whole block and not just its first byte, so no old text stays behind the
    // terminator.
    std::memset(address, 0, kSharedMemoryBytes);
}

// Holds the lock from reading the text until the new text is written, so no other holder's update
// can be lost in between. The script function runs inside that span and delays other users of the
// block. True is returned only after the write; a busy lock, a function without a result or a text
// that is too long gives no result and leaves the old text.
void cLuaWithModelSharedProc::setSharedMemory(cLuaWithModelSharedProc& self,
                                              const Diluculum::LuaValueList& params,
                                              Diluculum::LuaValueList& results) {
    if (params.size() < 4 || !hasName(params, 2) || !hasName(params, 3))
        self.badParameters("setSharedMemory");
    const std::string& name = params[2].asString();
    std::shared_ptr<cResourceLock> lock = self.waitForBlockLock("setSharedMemory", name);
    if (!lock)
        return;
    cHeldBlock held(self.fLockedBlocks, name);
    char* address = self.openSharedMemory(name, kSharedMemoryBytes);
    const std::string text(address, strnlen(address, kSharedMemoryBytes));
    std::string updated;
    // If the script function throws, the block has not been touched yet, and the destructors drop
    // the mark and the lock.
    if (!self.callUpdateFunction(params[3].asString(), text, updated))
        return;
    // The terminator needs a byte of its own: 999 bytes still fit, with the zero at index 999,
    // while 1000 are refused.
    if (updated.size() >= static_cast<size_t>(kSharedMemoryBytes))
        return;
    std::memcpy(address, updated.data(), updated.size());
    // Bytes of a longer old text may remain after this zero; readers stop before them.
    address[updated.size()] = 0;
    results.emplace_back(true);
}
