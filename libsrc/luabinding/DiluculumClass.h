#pragma once
// Bodies of the class-publishing trampolines (included at the end of Diluculum.h).
//
// Each trampoline hands its work to a helper that catches every exception and returns with
// all its C++ objects destroyed, leaving at most a plain malloc'd error text; only then does
// the trampoline raise the Lua error, from a frame that holds nothing with a destructor.

namespace Diluculum {
namespace Impl {

// Stores the value on top of the stack (popping it) in the variable reached by the keys.
void StoreAtGlobalPath(lua_State* state, const LuaValueList& keys);

// Raises "Error found when calling '<name>': <text>" and frees the text (from malloc).
[[noreturn]] void RaiseErrorText(lua_State* state, char* text);

using MethodCall = LuaValueList (*)(void* object, const LuaValueList& parameters);
using ObjectFactory = void* (*)();
using ObjectDeleter = void (*)(void* object);

// The work of the three trampolines. Each returns the number of results for Lua; on failure it
// sets *error to a malloc'd text instead (the return value is then meaningless).
int CallMethodFromLua(lua_State* state, MethodCall call, char** error) noexcept;
int ConstructFromLua(lua_State* state, lua_CFunction constructor, ObjectFactory make,
                     char** error) noexcept;
int DestroyFromLua(lua_State* state, ObjectDeleter destroy, char** error) noexcept;

template <class T, LuaValueList (T::*Method)(const LuaValueList&)>
LuaValueList CallMember(void* object, const LuaValueList& parameters) {
    return (static_cast<T*>(object)->*Method)(parameters);
}

template <class T>
void* MakeObject() {
    return new T();
}

template <class T>
void DeleteObject(void* object) {
    delete static_cast<T*>(object);
}

}  // namespace Impl

template <class T, LuaValueList (T::*Method)(const LuaValueList&)>
int MethodTrampoline(lua_State* state) {
    char* error = nullptr;
    const int results = Impl::CallMethodFromLua(state, &Impl::CallMember<T, Method>, &error);
    if (error != nullptr)
        Impl::RaiseErrorText(state, error);
    return results;
}

template <class T>
int ConstructorTrampoline(lua_State* state) {
    char* error = nullptr;
    const int results =
        Impl::ConstructFromLua(state, &ConstructorTrampoline<T>, &Impl::MakeObject<T>, &error);
    if (error != nullptr)
        Impl::RaiseErrorText(state, error);
    return results;
}

template <class T>
int DestructorTrampoline(lua_State* state) {
    char* error = nullptr;
    const int results = Impl::DestroyFromLua(state, &Impl::DeleteObject<T>, &error);
    if (error != nullptr)
        Impl::RaiseErrorText(state, error);
    return results;
}

}  // namespace Diluculum
