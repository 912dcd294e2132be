// Publishing a class to Lua: the class table, objects as userdata, and the error path of the
// trampolines. No function here raises a Lua error while a C++ object with a destructor is
// alive in it.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Diluculum.h"
#include "OnceInstance.h"

namespace Diluculum {

namespace {

const char* const kMetatablesGlobal = "__Diluculum__Class_Metatables";

// The userdata of a published object.
struct ObjectBlock {
    void* object;
    uintptr_t owned;
};
static_assert(sizeof(ObjectBlock) == 2 * sizeof(void*), "an object is two pointer-size words");

// Completing a method table and the class name of each constructor trampoline are shared by
// every state of the process.
std::mutex& classMutex() {
    static std::mutex mutex;
    return mutex;
}

// Made once and never freed by static destructors (a host that exits while one of its threads
// opens an instance runs them beside that thread); freed by ReleaseClassNames.
struct ClassNames {
    std::map<lua_CFunction, std::string> names;
};
std::atomic<ClassNames*> gClassNames{nullptr};

std::map<lua_CFunction, std::string>& classNames() { return onceInstance(gClassNames).names; }

std::string classNameOf(lua_CFunction constructor) {
    std::lock_guard<std::mutex> lock(classMutex());
    const auto found = classNames().find(constructor);
    if (found == classNames().end())
        throw LuaError("The class of this constructor is not registered.");
    return found->second;
}

void ensureStack(lua_State* state, int slots) {
    if (lua_checkstack(state, slots) == 0)
        throw LuaError("Lua stack cannot grow: too many values.");
}

// Pushes the metatable of the class, read raw from the globals.
void pushClassMetatable(lua_State* state, const std::string& className) {
    ensureStack(state, 3);
    lua_pushstring(state, kMetatablesGlobal);
    lua_rawget(state, LUA_GLOBALSINDEX);
    if (lua_istable(state, -1)) {
        lua_pushlstring(state, className.data(), className.size());
        lua_rawget(state, -2);
        lua_remove(state, -2);
        if (lua_istable(state, -1))
            return;
    }
    lua_pop(state, 1);
    throw LuaError("No metatable is registered for the class '" + className + "'.");
}

// The block of a published object at the index; refuses anything else, including copies of
// such a block (they have no metatable) that would otherwise hand out a stale pointer.
ObjectBlock* objectBlockAt(lua_State* state, int index) {
    const int type = lua_type(state, index);
    if (type != LUA_TUSERDATA)
        throw TypeMismatchError("userdata", type == LUA_TNONE ? "nil" : lua_typename(state, type));
    if (lua_objlen(state, index) != sizeof(ObjectBlock) || lua_getmetatable(state, index) == 0)
        throw LuaError("The userdata is no object of a published class.");
    lua_pop(state, 1);
    return static_cast<ObjectBlock*>(lua_touserdata(state, index));
}

char* copyText(const char* text) noexcept {
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr)
        std::memcpy(copy, text, length + 1);
    return copy;
}

// Stands for a text that could not be copied (never freed).
char gOutOfMemoryText[] = "Out of memory.";

// Never null, so that the caller knows a failure happened even when memory is short.
char* errorTextOf(const char* text) noexcept {
    char* copy = copyText(text);
    return copy != nullptr ? copy : gOutOfMemoryText;
}

}  // namespace

namespace Impl {

void RaiseErrorText(lua_State* state, char* text) {
    lua_Debug info;
    const char* name = nullptr;
    if (lua_getstack(state, 0, &info) != 0 && lua_getinfo(state, "n", &info) != 0)
        name = info.name;
    lua_pushfstring(state, "Error found when calling '%s': %s", name != nullptr ? name : "?",
                    text != nullptr ? text : "");
    if (text != gOutOfMemoryText)
        std::free(text);
    lua_error(state);
    std::abort();  // lua_error does not return
}

void RaiseLuaErrorFromCall(lua_State* state, const std::string& text) {
    RaiseErrorText(state, errorTextOf(text.c_str()));
}

int CallMethodFromLua(lua_State* state, MethodCall call, char** error) noexcept {
    try {
        const int count = lua_gettop(state);
        void* object = objectBlockAt(state, 1)->object;
        if (object == nullptr)
            throw LuaError("The object was deleted.");
        LuaValueList parameters;
        parameters.reserve(count > 1 ? static_cast<size_t>(count - 1) : 0);
        for (int i = 2; i <= count; ++i)
            parameters.push_back(ToLuaValue(state, i));
        lua_settop(state, 0);
        const LuaValueList results = call(object, parameters);
        ensureStack(state, static_cast<int>(results.size()) + 1);
        for (const LuaValue& result : results)
            PushLuaValue(state, result);
        return static_cast<int>(results.size());
    } catch (const std::exception& e) {
        *error = errorTextOf(e.what());
    } catch (...) {
        *error = errorTextOf("Unknown exception caught by wrapper.");
    }
    return 0;
}

int ConstructFromLua(lua_State* state, lua_CFunction constructor, ObjectFactory make,
                     char** error) noexcept {
    try {
        const int count = lua_gettop(state);
        for (int i = 1; i <= count; ++i)
            (void)ToLuaValue(state, i);
        lua_settop(state, 0);
        const std::string className = classNameOf(constructor);
        ensureStack(state, 4);
        // The userdata and its metatable first: once the object exists nothing can fail.
        auto* block = static_cast<ObjectBlock*>(lua_newuserdata(state, sizeof(ObjectBlock)));
        block->object = nullptr;
        block->owned = 0;
        pushClassMetatable(state, className);
        lua_setmetatable(state, -2);
        block->object = make();
        block->owned = 1;
        return 1;
    } catch (const std::exception& e) {
        *error = errorTextOf(e.what());
    } catch (...) {
        *error = errorTextOf("Unknown exception caught by wrapper.");
    }
    return 0;
}

int DestroyFromLua(lua_State* state, ObjectDeleter destroy, char** error) noexcept {
    try {
        // Index 0 would be no slot at all: with no argument, look at slot 1 (none).
        const int top = lua_gettop(state);
        ObjectBlock* block = objectBlockAt(state, top > 0 ? top : 1);
        if (block->owned != 0) {
            void* object = block->object;
            block->owned = 0;
            block->object = nullptr;
            destroy(object);
        }
        return 0;
    } catch (const std::exception& e) {
        *error = errorTextOf(e.what());
    } catch (...) {
        *error = errorTextOf("Unknown exception caught by wrapper.");
    }
    return 0;
}

}  // namespace Impl

void RegisterClassTable(const LuaGlobalPath& path, const std::string& className,
                        LuaValueMap& methodTable, lua_CFunction constructor,
                        lua_CFunction destructor) {
    lua_State* state = path.getState();
    ensureStack(state, 2);
    lua_pushstring(state, kMetatablesGlobal);
    lua_rawget(state, LUA_GLOBALSINDEX);
    const bool noMetatables = lua_isnil(state, -1);
    lua_pop(state, 1);
    if (noMetatables)
        LuaGlobalPath(state, LuaValueList{LuaValue(kMetatablesGlobal)}) = EmptyTable;

    LuaValue completed;
    {
        std::lock_guard<std::mutex> lock(classMutex());
        // The table is completed once: the first registration of the process.
        if (methodTable.find(LuaValue("classname")) == methodTable.end()) {
            methodTable[LuaValue("classname")] = LuaValue(className);
            methodTable[LuaValue("new")] = LuaValue(constructor);
            methodTable[LuaValue("delete")] = LuaValue(destructor);
            methodTable[LuaValue("__gc")] = LuaValue(destructor);
            const LuaValue index(methodTable);
            methodTable[LuaValue("__index")] = index;
        }
        classNames().emplace(constructor, className);
        completed = LuaValue(methodTable);
    }
    // Each store pushes the map anew: the class global and its metatable are distinct tables.
    LuaGlobalPath classGlobal(path);
    classGlobal = completed;
    LuaGlobalPath(state, LuaValueList{LuaValue(kMetatablesGlobal), LuaValue(className)}) = completed;
}

void ReleaseClassNames() {
    std::lock_guard<std::mutex> lock(classMutex());
    delete gClassNames.exchange(nullptr);
}

void RegisterObjectInstance(const LuaGlobalPath& path, const std::string& className,
                            void* object) {
    lua_State* state = path.getState();
    const int top = lua_gettop(state);
    try {
        ensureStack(state, 4);
        auto* block = static_cast<ObjectBlock*>(lua_newuserdata(state, sizeof(ObjectBlock)));
        block->object = object;
        block->owned = 0;
        pushClassMetatable(state, className);
        lua_setmetatable(state, -2);
        Impl::StoreAtGlobalPath(state, path.getKeys());
    } catch (...) {
        lua_settop(state, top);
        throw;
    }
}

}  // namespace Diluculum
