#pragma once
// The program's thin layer over Lua 5.1: plain value objects for Lua values and back, the owner
// of a lua_State, Lua status codes as typed exceptions, global-variable paths, and the
// publishing of a class whose methods take and return value lists.
//
// Lua is built as C (errors are longjmps): no C++ exception may cross a Lua frame, and no Lua
// error may be raised while a C++ object with a destructor is alive in the raising function.
// Every C function given to Lua here catches everything, leaves its C++ scopes and only then
// raises the Lua error.
#include <lua.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Diluculum {

// Nested tables deeper than this are refused in both directions (a table that contains itself
// is refused too), so that script data can never overflow the C or the Lua stack.
constexpr int kMaxTableDepth = 200;
// A value holds no shared tables: each further use of a Lua table is a copy. A conversion
// refuses to copy more entries than this in all (a few tables that hold each other twice
// over would otherwise make billions).
constexpr size_t kMaxCopiedEntries = 65536;

class LuaValue;
using LuaValueMap = std::map<LuaValue, LuaValue>;
using LuaValueList = std::vector<LuaValue>;

// Payload of a function value: a C function (its pointer as bytes) or a Lua function (the
// chunk that Lua's dump made of it).
struct LuaFunctionData {
    enum : int32_t { kCFunction = 0, kLuaFunction = 1 };
    int32_t kind = kCFunction;
    std::string bytes;
    // Set while the bytes are handed to Lua's loader (cleared before each load).
    bool readOnce = false;

    lua_CFunction getCFunction() const;
};

// Payload of a userdata value: a private copy of the userdata's bytes (no metatable).
struct LuaUserDataBlock {
    std::string bytes;
    size_t size() const { return bytes.size(); }
    const void* data() const { return bytes.data(); }
};

class LuaValue {
public:
    LuaValue();
    LuaValue(bool value);
    LuaValue(double value);
    LuaValue(float value);
    LuaValue(int value);
    LuaValue(unsigned int value);
    LuaValue(uint16_t value);
    LuaValue(const std::string& value);
    LuaValue(const char* value);
    LuaValue(const LuaValueMap& value);
    LuaValue(lua_CFunction value);
    LuaValue(const LuaFunctionData& value);
    LuaValue(const LuaUserDataBlock& value);
    LuaValue(const LuaValue& other);
    LuaValue(LuaValue&& other) noexcept;
    LuaValue& operator=(const LuaValue& other);
    LuaValue& operator=(LuaValue&& other) noexcept;
    ~LuaValue();

    // Lua 5.1's type number (LUA_TNIL, LUA_TBOOLEAN, LUA_TNUMBER, LUA_TSTRING, LUA_TTABLE,
    // LUA_TFUNCTION, LUA_TUSERDATA).
    int32_t type() const { return fType; }
    // "nil", "boolean", "number", "string", "table", "function", "userdata"; "" otherwise.
    std::string typeName() const;

    // Throw TypeMismatchError when the type does not match.
    bool asBoolean() const;
    double asNumber() const;
    int32_t asInteger() const;  // truncated toward zero
    const std::string& asString() const;
    LuaValueMap asTable() const;  // a copy
    const LuaFunctionData& asFunction() const;
    const LuaUserDataBlock& asUserData() const;

    // The element under the key, a nil element inserted when absent; TypeMismatchError when
    // this is no table.
    LuaValue& operator[](const LuaValue& key);
    const LuaValue& operator[](const LuaValue& key) const;

    bool operator==(const LuaValue& other) const;
    bool operator!=(const LuaValue& other) const { return !(*this == other); }
    bool operator<(const LuaValue& other) const;
    bool operator>(const LuaValue& other) const;

private:
    void destroy();
    void copyFrom(const LuaValue& other);

    int32_t fType;
    union {
        bool fBoolean;
        double fNumber;
        std::string* fString;
        LuaValueMap* fTable;
        LuaFunctionData* fFunction;
        LuaUserDataBlock* fUserData;
    };
};

// A nil value and an empty map for defaults and comparisons.
extern const LuaValue Nil;
extern const LuaValueMap EmptyLuaValueMap;
extern const LuaValue EmptyTable;

// ---- Errors ----

class LuaError : public std::exception {
public:
    explicit LuaError(const std::string& what) : fWhat(what) {}
    const char* what() const noexcept override { return fWhat.c_str(); }

private:
    std::string fWhat;
};

class LuaRunTimeError : public LuaError {
public:
    using LuaError::LuaError;
};
class LuaSyntaxError : public LuaError {
public:
    using LuaError::LuaError;
};
class LuaMemoryError : public LuaError {
public:
    using LuaError::LuaError;
};
class LuaErrorError : public LuaError {
public:
    using LuaError::LuaError;
};
class LuaFileError : public LuaError {
public:
    using LuaError::LuaError;
};
class LuaTypeError : public LuaError {
public:
    using LuaError::LuaError;
};
// "Type mismatch: '<expected>' was expected but '<found>' was found."
class TypeMismatchError : public LuaError {
public:
    TypeMismatchError(const std::string& expected, const std::string& found);
    const std::string& getExpectedType() const { return fExpected; }
    const std::string& getFoundType() const { return fFound; }

private:
    std::string fExpected;
    std::string fFound;
};

// ---- States ----

class LuaGlobalPath;

class LuaState {
public:
    // A new owned state; throws LuaError "Error opening Lua state." when none can be made.
    explicit LuaState(bool openStandardLibraries = true);
    // Wraps a state without owning it; a null state throws LuaError "Constructor of 'LuaState'
    // got a NULL pointer.".
    LuaState(lua_State* state, bool openStandardLibraries);
    virtual ~LuaState();
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    lua_State* getState() const { return fState; }
    // Runs a chunk and returns all its results in return order; the stack is left as it was.
    LuaValueList doString(const std::string& chunk, const std::string& chunkName);
    // The global of that name.
    LuaGlobalPath operator[](const std::string& name);

private:
    lua_State* fState;
    bool fOwned;
};

// A variable reached from the globals table through a list of keys.
class LuaGlobalPath {
public:
    LuaGlobalPath(lua_State* state, const LuaValueList& keys);
    LuaGlobalPath operator[](const LuaValue& key) const;
    LuaValue value() const;
    LuaGlobalPath& operator=(const LuaValue& value);
    lua_State* getState() const { return fState; }
    const LuaValueList& getKeys() const { return fKeys; }

private:
    lua_State* fState;
    LuaValueList fKeys;
};

// ---- Stack conversion ----

// Throws LuaTypeError for a type that cannot be pushed, or for tables nested too deep; a Lua
// function that does not load goes to Impl::ThrowOnLuaError.
void PushLuaValue(lua_State* state, const LuaValue& value);
// Reads one slot without popping it. Throws LuaTypeError for light userdata, threads, a table
// that contains itself, tables nested too deep or shared tables that would copy too much.
LuaValue ToLuaValue(lua_State* state, int index);

namespace Impl {
// Returns for status 0, else throws the error kind of the status with the message on top of
// the stack (popped when it is a string or a number).
void ThrowOnLuaError(lua_State* state, int status);
// Inside a C function called from Lua: raises the Lua error "Error found when calling '" +
// the called function's name + "': " + text. Call it only when no C++ object with a
// destructor is alive in the calling frames below Lua.
[[noreturn]] void RaiseLuaErrorFromCall(lua_State* state, const std::string& text);
}  // namespace Impl

// ---- Class publishing ----

// Publishes the class table under the path (and in the global "__Diluculum__Class_Metatables"
// under the class name). The first registration of the process completes the static method
// table with "classname", "new", "delete", "__gc" and "__index".
void RegisterClassTable(const LuaGlobalPath& path, const std::string& className,
                        LuaValueMap& methodTable, lua_CFunction constructor,
                        lua_CFunction destructor);
// Frees the class names that registrations recorded, for a plug-in library that is being
// unloaded with no state left.
void ReleaseClassNames();
// Stores a non-owning userdata {object, owned = false} for an existing object under the path,
// with the class's metatable.
void RegisterObjectInstance(const LuaGlobalPath& path, const std::string& className,
                            void* object);

// The trampolines of a class: one C function per method, the constructor ("new") and the
// destructor ("delete", "__gc"). Their bodies are in DiluculumClass.h.
template <class T, LuaValueList (T::*Method)(const LuaValueList&)>
int MethodTrampoline(lua_State* state);
template <class T>
int ConstructorTrampoline(lua_State* state);
template <class T>
int DestructorTrampoline(lua_State* state);

}  // namespace Diluculum
#include "DiluculumClass.h"
