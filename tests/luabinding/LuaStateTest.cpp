// States, chunks, stack conversion in both directions, Lua status codes and global paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Diluculum.h"

using namespace Diluculum;

namespace {

// The return value is the number of results on the stack, not the result itself.
int answer(lua_State* state) {
    lua_pushnumber(state, 42);
    return 1;
}

// The text and the kind of what the call throws ("" when nothing).
template <class Error>
std::string errorText(const std::function<void()>& call) {
    // An exception of another class gets a prefix, so it cannot match the expected text: comparing
    // the text checks the class too. Classes derived from Error are also caught by the first
    // handler, and what does not derive from std::exception passes through to the caller.
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "";
}

class LuaStateTest : public ::testing::Test {
protected:
    LuaState lua;
    // Has to stay below lua, since members are initialized in the order of their declaration.
    lua_State* L = lua.getState();

    LuaValue eval(const std::string& expression) {
        const LuaValueList results = lua.doString("return " + expression, "test");
        return results.empty() ? Nil : results.front();
    }
    // Round trip of a value through the stack; the stack ends where it began.
    LuaValue roundTrip(const LuaValue& value) {
        // PushLuaValue must add exactly one slot, and ToLuaValue only reads its slot, so the pop
        // here is what restores the stack. The converted value is independent of the slot by then.
        const int top = lua_gettop(L);
        PushLuaValue(L, value);
        EXPECT_EQ(lua_gettop(L), top + 1);
        LuaValue back = ToLuaValue(L, -1);
        lua_pop(L, 1);
        return back;
    }
};

TEST(LuaStateLife, OwnedAndWrappedStates) {
    EXPECT_EQ(errorText<LuaError>([] { LuaState(nullptr, true); }),
              "Constructor of 'LuaState' got a NULL pointer.");
    lua_State* raw = luaL_newstate();
    {
        // A state fresh from luaL_newstate has no libraries, so string.rep can only come from the
        // true passed here.
        LuaState wrapper(raw, true);
        EXPECT_EQ(wrapper.doString("return type(string.rep)", "x").at(0), LuaValue("function"));
    }
    // The wrapper did not close the state.
    lua_pushnumber(raw, 1);
    // Using the state after the wrapper's scope works only if it is still open. Closing it remains
    // the job of the code that created it.
    EXPECT_EQ(lua_gettop(raw), 1);
    lua_close(raw);

    LuaState bare(false);
    EXPECT_EQ(bare.doString("return string", "x").at(0), Nil);
}

TEST_F(LuaStateTest, DoStringReturnsResultsInOrderAndKeepsTheStack) {
    // A value already on the stack shows that doString counts its results from where the stack
    // stood and removes nothing below that.
    lua_pushstring(L, "below");
    const LuaValueList results = lua.doString("return 1, 'a', nil", "chunk");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], LuaValue(1));
    EXPECT_EQ(results[1], LuaValue("a"));
    EXPECT_EQ(results[2], Nil);
    EXPECT_TRUE(lua.doString("x = 1", "chunk").empty());
    EXPECT_EQ(lua_gettop(L), 1);
}

TEST_F(LuaStateTest, DoStringErrorsByKindLeaveTheStackAsItWas) {
    struct Case {
        const char* chunk;
        std::function<std::string(const std::function<void()>&)> text;
        const char* expected;
    };
    // The chunk name turns up as [string "name"] in front of messages that carry a position, and
    // error() with level 0 leaves the position out. The number 12 becomes text, while a table has
    // none to give. In the last row the chunk itself succeeds and converting its result fails,
    // hence a type error and not a run-time error.
    const std::vector<Case> cases = {
        {"return (", errorText<LuaSyntaxError>, "[string \"name\"]:1: unexpected symbol near '<eof>'"},
        {"error('boom')", errorText<LuaRunTimeError>, "[string \"name\"]:1: boom"},
        {"error('boom', 0)", errorText<LuaRunTimeError>, "boom"},
        {"error(12, 0)", errorText<LuaRunTimeError>, "12"},
        {"error({})", errorText<LuaRunTimeError>,
         "Sorry, there is no additional information about this error."},
        {"return coroutine.create(function() end)", errorText<LuaTypeError>,
         "Unsupported type found in call to 'ToLuaValue()': 8 (typename: 'thread')"},
    };
    lua_pushstring(L, "below");
    for (const Case& c : cases) {
        EXPECT_EQ(c.text([&] { lua.doString(c.chunk, "name"); }), c.expected) << c.chunk;
        EXPECT_EQ(lua_gettop(L), 1) << c.chunk;
    }
}

TEST_F(LuaStateTest, ThrowOnLuaErrorByStatus) {
    struct Case {
        int status;
        std::function<std::string(const std::function<void()>&)> text;
        const char* expected;
    };
    // LUA_ERRERR + 1 is the value that lauxlib defines as LUA_ERRFILE. LUA_YIELD and 77 are no
    // error statuses known to the function, so their text is fixed and ignores the message, which
    // is popped all the same.
    const std::vector<Case> cases = {
        {LUA_ERRRUN, errorText<LuaRunTimeError>, "message"},
        {LUA_ERRSYNTAX, errorText<LuaSyntaxError>, "message"},
        {LUA_ERRMEM, errorText<LuaMemoryError>, "message"},
        {LUA_ERRERR, errorText<LuaErrorError>, "message"},
        {LUA_ERRERR + 1, errorText<LuaFileError>, "message"},
        {LUA_YIELD, errorText<LuaError>,
         "Unknown Lua return code passed to 'Diluculum::Impl::ThrowOnLuaError()'."},
        {77, errorText<LuaError>,
         "Unknown Lua return code passed to 'Diluculum::Impl::ThrowOnLuaError()'."},
    };
    for (const Case& c : cases) {
        lua_pushstring(L, "message");
        EXPECT_EQ(c.text([&] { Impl::ThrowOnLuaError(L, c.status); }), c.expected) << c.status;
        EXPECT_EQ(lua_gettop(L), 0) << c.status;  // the text was popped
    }
    // A number counts as text here: it is converted to "2.5" and popped like a string.
    lua_pushnumber(L, 2.5);
    EXPECT_EQ(errorText<LuaRunTimeError>([&] { Impl::ThrowOnLuaError(L, LUA_ERRRUN); }), "2.5");
    EXPECT_EQ(lua_gettop(L), 0);
    // An error object that is no text stays where it is.
    lua_newtable(L);
    EXPECT_EQ(errorText<LuaRunTimeError>([&] { Impl::ThrowOnLuaError(L, LUA_ERRRUN); }),
              "Sorry, there is no additional information about this error.");
    EXPECT_EQ(lua_gettop(L), 1);
    EXPECT_TRUE(lua_istable(L, -1));
    lua_pushstring(L, "kept");
    // Status 0 means success, so nothing is thrown and nothing is popped: the table from above and
    // "kept" make two slots.
    EXPECT_NO_THROW(Impl::ThrowOnLuaError(L, 0));
    EXPECT_EQ(lua_gettop(L), 2);
}

// An allocator with a ceiling, to meet a real memory error.
void* limitedAlloc(void* ud, void* ptr, size_t oldSize, size_t newSize) {
    // The running total lives in the caller's variable, which therefore has to outlive the state.
    size_t& used = *static_cast<size_t*>(ud);
    if (newSize == 0) {
        used -= oldSize;
        std::free(ptr);
        return nullptr;
    }
    // The old block is taken off before the new size is added, so only the growth counts: with
    // 8,000,000 bytes in use, growing a block from 1,000 to 2,000 gives 8,001,000, below the
    // ceiling of 8,388,608. A shrinking block never hits the ceiling. Returning null leaves the
    // old block valid, as Lua requires.
    if (used - (ptr != nullptr ? oldSize : 0) + newSize > (8u << 20))
        return nullptr;
    void* grown = std::realloc(ptr, newSize);
    // The total changes only when realloc succeeded. After a failure the old block still exists
    // and must stay counted.
    if (grown != nullptr)
        used = used - (ptr != nullptr ? oldSize : 0) + newSize;
    return grown;
}

TEST(LuaStateLife, MemoryErrorFromARealState) {
    size_t used = 0;
    lua_State* raw = lua_newstate(limitedAlloc, &used);
    ASSERT_NE(raw, nullptr);
    {
        LuaState lua(raw, true);
        // The string of 100 million bytes is far above the allocator's ceiling of 8 MiB, so Lua
        // itself reports the error. The next line shows that the state still works afterwards.
        EXPECT_EQ(errorText<LuaMemoryError>([&] { lua.doString("return string.rep('x', 1e8)", "m"); }),
                  "not enough memory");
        EXPECT_EQ(lua.doString("return 1 + 1", "m").at(0), LuaValue(2));
    }
    // Closing frees every block through limitedAlloc, so used must still exist here.
    lua_close(raw);
}

TEST_F(LuaStateTest, ValuesSurviveTheStack) {
    LuaValueMap nested;
    nested[LuaValue("inner")] = LuaValue(LuaValueMap{{LuaValue(1), LuaValue(true)}});
    nested[LuaValue(2.5)] = LuaValue("two and a half");
    nested[LuaValue(false)] = LuaValue(-1);
    LuaUserDataBlock block;
    // The length is given because the bytes start with a NUL, where a plain C string would already
    // end.
    block.bytes = std::string("\0\1\2\3", 4);
    const std::vector<LuaValue> values = {
        Nil, LuaValue(true), LuaValue(false), LuaValue(-0.25), LuaValue(1e300),
        LuaValue(std::string("a\0b\0", 4)), LuaValue(""), LuaValue(nested), EmptyTable,
        LuaValue(&answer), LuaValue(block),
    };
    // Equality is by content, so tables, functions and userdata pass although Lua held new objects
    // in between.
    for (const LuaValue& value : values)
        EXPECT_EQ(roundTrip(value), value) << value.typeName();
    // Strings keep embedded NULs on the Lua side too.
    PushLuaValue(L, LuaValue(std::string("a\0b", 3)));
    EXPECT_EQ(lua_objlen(L, -1), 3u);
    lua_setglobal(L, "s");
    // The length 3 and the byte 0 are joined into the string "30", so one comparison checks both.
    EXPECT_EQ(eval("#s .. s:byte(2)"), LuaValue("30"));
    // Every push of a table makes a new table.
    PushLuaValue(L, EmptyTable);
    PushLuaValue(L, EmptyTable);
    // lua_rawequal compares tables by identity, which is what tells two empty tables apart.
    EXPECT_EQ(lua_rawequal(L, -1, -2), 0);
    lua_pop(L, 2);
}

TEST_F(LuaStateTest, NilAndNaNKeysAreDroppedOnPush) {
    LuaValueMap map;
    map[Nil] = LuaValue("gone");
    // Lua raises an error when nil or NaN is used as a key in an assignment, so the push has to
    // skip such entries. NaN compares equal to every number in LuaValue, so a number key in this
    // map would share its entry. The key that is kept is therefore a string.
    map[LuaValue(std::nan(""))] = LuaValue("gone too");
    map[LuaValue("kept")] = LuaValue(1);
    PushLuaValue(L, LuaValue(map));
    lua_setglobal(L, "t");
    EXPECT_EQ(eval("(function() local n = 0 for _ in pairs(t) do n = n + 1 end return n end)()"),
              LuaValue(1));
    EXPECT_EQ(eval("t.kept"), LuaValue(1));
}

TEST_F(LuaStateTest, UnsupportedSlotsNameTheirType) {
    // Light userdata has the same type name as full userdata, so only the code 2 in the message
    // tells them apart.
    lua_pushlightuserdata(L, this);
    EXPECT_EQ(errorText<LuaTypeError>([&] { ToLuaValue(L, -1); }),
              "Unsupported type found in call to 'ToLuaValue()': 2 (typename: 'userdata')");
    lua_pop(L, 1);
    // Inside a table too, with the stack left as it was.
    lua.doString("t = {1, 2, {x = coroutine.create(function() end)}}", "t");
    lua_getglobal(L, "t");
    // The failure happens two tables down, with keys and values of the traversal still on the
    // stack. They have to be removed before the exception leaves, so that only t remains.
    EXPECT_EQ(errorText<LuaTypeError>([&] { ToLuaValue(L, -1); }),
              "Unsupported type found in call to 'ToLuaValue()': 8 (typename: 'thread')");
    EXPECT_EQ(lua_gettop(L), 1);
    lua_pop(L, 1);
}

TEST_F(LuaStateTest, LuaFunctionsTravelAsCodeWithoutUpvalues) {
    lua.doString("local up = 10 function f(x) return (up or -1) + x end", "f");
    const LuaValue function = eval("f");
    ASSERT_EQ(function.type(), LUA_TFUNCTION);
    EXPECT_EQ(function.asFunction().kind, LuaFunctionData::kLuaFunction);
    EXPECT_EQ(eval("f(1)"), LuaValue(11));
    lua["g"] = function;
    EXPECT_EQ(eval("g ~= f"), LuaValue(true));
    // With the upvalue gone, (up or -1) gives -1, and -1 + 1 is 0. The original f still sees 10
    // and gives 11.
    EXPECT_EQ(eval("g(1)"), LuaValue(0));  // the upvalue reads as nil
    EXPECT_EQ(eval("g"), function);        // same code

    // The lambda runs before lua_tocfunction because it supplies its index argument. It pushes the
    // string table and then rep, so -1 points at the function. Both slots stay until lua_settop
    // clears them.
    EXPECT_EQ(eval("string.rep").asFunction().getCFunction(), lua_tocfunction(L, [&] {
                  lua_getglobal(L, "string");
                  lua_getfield(L, -1, "rep");
                  return -1;
              }()));
    lua_settop(L, 0);
    lua["h"] = LuaValue(&answer);
    EXPECT_EQ(eval("h()"), LuaValue(42));
}

TEST_F(LuaStateTest, BadFunctionDataIsRefused) {
    LuaFunctionData badCode;
    badCode.kind = LuaFunctionData::kLuaFunction;
    // Starts like precompiled Lua code, so it is only refused when Lua tries to load it, and that
    // makes it a syntax error rather than a type error.
    badCode.bytes = "\x1bLua\x51 damaged";
    EXPECT_NE(errorText<LuaSyntaxError>([&] { PushLuaValue(L, LuaValue(badCode)); }), "");
    LuaFunctionData shortPointer;
    shortPointer.kind = LuaFunctionData::kCFunction;
    // Three bytes are too few for a function pointer, so the size has to be checked before the
    // bytes are read as one.
    shortPointer.bytes = "abc";
    EXPECT_EQ(errorText<LuaTypeError>([&] { PushLuaValue(L, LuaValue(shortPointer)); }),
              "Invalid C function found in call to 'PushLuaValue()'.");
    LuaFunctionData otherKind;
    otherKind.kind = 7;
    EXPECT_NE(errorText<LuaTypeError>([&] { PushLuaValue(L, LuaValue(otherKind)); }), "");
    // A bad entry deep in a table leaves no partial table behind.
    LuaValueMap map;
    // The outer and the inner table are already under construction when the bad entry is reached,
    // so both must be taken off the stack again.
    map[LuaValue(1)] = LuaValue(LuaValueMap{{LuaValue(1), LuaValue(shortPointer)}});
    EXPECT_NE(errorText<LuaTypeError>([&] { PushLuaValue(L, LuaValue(map)); }), "");
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaStateTest, CyclesAndDeepNestingAreRefusedWithoutOverflow) {
    const char* const kTooLarge =
        "A value too large to convert found in call to 'ToLuaValue()': its shared tables would "
        "be copied into more than 65536 entries.";
    struct Case {
        const char* build;
        const char* error;  // "" when the table converts
    };
    // In the chain rows t is level 1 and the loop adds the rest, so "2, 200" builds exactly 200
    // levels and "2, 201" one too many. In the sharing rows s has 1024 entries: 65 uses cost 64 *
    // 1024 = 65536, just within the limit, and 66 uses cost 66560. The row with 150 doublings
    // stays below 200 levels, so it is the size limit that stops it.
    const std::vector<Case> cases = {
        {"t = {} t.self = t", "A table that contains itself found in call to 'ToLuaValue()'."},
        {"t = {a = {b = {}}} t.a.b.c = t.a", "A table that contains itself found in call to 'ToLuaValue()'."},
        {"t = {} t[t] = 1", "A table that contains itself found in call to 'ToLuaValue()'."},
        // Shared but not cyclic: converted, each use a copy.
        {"local s = {1} t = {s, s, {s}}", ""},
        {"t = {} local c = t for i = 2, 200 do c.n = {} c = c.n end", ""},
        {"t = {} local c = t for i = 2, 201 do c.n = {} c = c.n end",
         "Tables nested deeper than 200 levels found in call to 'ToLuaValue()'."},
        {"t = {} local c = t for i = 2, 100000 do c.n = {} c = c.n end",
         "Tables nested deeper than 200 levels found in call to 'ToLuaValue()'."},
        // Each level holds the one below twice: a copy of 2^20 tables from 21 Lua tables.
        {"t = {} for i = 1, 20 do t = {t, t} end", kTooLarge},
        {"t = {} for i = 1, 150 do t = {t, t} end", kTooLarge},
        // The first use of a table is free, every further one costs its entries.
        {"local s = {} for i = 1, 1024 do s[i] = i end t = {} for i = 1, 65 do t[i] = s end", ""},
        {"local s = {} for i = 1, 1024 do s[i] = i end t = {} for i = 1, 66 do t[i] = s end", kTooLarge},
        // Large tables that share nothing convert whatever their size.
        {"t = {} for i = 1, 200000 do t[i] = {i} end", ""},
    };
    for (const Case& c : cases) {
        lua.doString(c.build, "build");
        lua_getglobal(L, "t");
        EXPECT_EQ(errorText<LuaTypeError>([&] { ToLuaValue(L, 1); }), c.error) << c.build;
        EXPECT_EQ(lua_gettop(L), 1) << c.build;
        lua_settop(L, 0);
    }
    lua.doString("local s = {1} t = {s, s}", "t");
    // Both slots referred to one Lua table, and each holds a full copy after the conversion.
    EXPECT_EQ(eval("t")[LuaValue(2)], LuaValue(LuaValueMap{{LuaValue(1), LuaValue(1)}}));

    // The same limit on the way in.
    auto chain = [](int depth) {
        // The empty table is level 1 and each pass wraps one more around it, so chain(200) has
        // exactly 200 levels.
        LuaValue value = EmptyTable;
        for (int i = 1; i < depth; ++i)
            value = LuaValue(LuaValueMap{{LuaValue("n"), value}});
        return value;
    };
    EXPECT_NO_THROW(PushLuaValue(L, chain(200)));
    lua_settop(L, 0);
    EXPECT_EQ(errorText<LuaTypeError>([&] { PushLuaValue(L, chain(201)); }),
              "Tables nested deeper than 200 levels found in call to 'PushLuaValue()'.");
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaStateTest, PushingPastTheStackLimitThrows) {
    // Lives outside the lambda so that it is still readable after the throw. It goes up only after
    // a successful push, so it has to equal the number of slots on the stack.
    int pushed = 0;
    const std::string text = errorText<LuaError>([&] {
        for (; pushed < 100000; ++pushed)
            PushLuaValue(L, LuaValue(pushed));
    });
    EXPECT_EQ(text, "Lua stack cannot grow: too many values or too deep a table.");
    // The exact limit depends on how Lua was built, so only a lower bound is checked.
    EXPECT_GT(pushed, 1000);
    EXPECT_EQ(lua_gettop(L), pushed);
    lua_settop(L, 0);
    EXPECT_EQ(eval("1"), LuaValue(1));
}

TEST_F(LuaStateTest, GlobalPathsReadAndWriteNestedVariables) {
    // Assigning creates no missing parents, so every table on the way has to be made first.
    lua["a"] = EmptyTable;
    lua["a"]["b"] = EmptyTable;
    lua["a"]["b"][LuaValue(3)] = LuaValue("three");
    EXPECT_EQ(eval("a.b[3]"), LuaValue("three"));
    EXPECT_EQ(lua["a"]["b"][LuaValue(3)].value(), LuaValue("three"));
    EXPECT_EQ(lua["a"]["missing"].value(), Nil);
    EXPECT_EQ(lua["nothing"].value(), Nil);
    const LuaGlobalPath path = lua["a"]["b"];
    EXPECT_EQ(path.getKeys().size(), 2u);
    EXPECT_EQ(path.getState(), L);

    lua["n"] = LuaValue(5);
    // A missing last key reads as Nil, but a step through something that is no table throws. For
    // "none" the walk stops at the nil found when "x" is looked up, before "y" matters.
    EXPECT_EQ(errorText<TypeMismatchError>([&] { lua["n"]["x"].value(); }),
              "Type mismatch: 'table' was expected but 'number' was found.");
    EXPECT_EQ(errorText<TypeMismatchError>([&] { lua["n"]["x"] = LuaValue(1); }),
              "Type mismatch: 'table' was expected but 'number' was found.");
    EXPECT_EQ(errorText<TypeMismatchError>([&] { lua["none"]["x"]["y"] = LuaValue(1); }),
              "Type mismatch: 'table' was expected but 'nil' was found.");
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaStateTest, GlobalPathsSurviveFailingMetamethods) {
    lua.doString("setmetatable(_G, {__index = function(_, k) error('read ' .. k, 0) end,"
                 "  __newindex = function(_, k) error('write ' .. k, 0) end})",
                 "strict");
    // The error is raised by a metamethod during the lookup. It can only arrive as an exception if
    // the access runs in protected mode; otherwise Lua would call its panic function and end the
    // process.
    EXPECT_EQ(errorText<LuaRunTimeError>([&] { lua["undeclared"].value(); }), "read undeclared");
    EXPECT_EQ(errorText<LuaRunTimeError>([&] { lua["fresh"] = LuaValue(1); }), "write fresh");
    EXPECT_EQ(lua_gettop(L), 0);
    // rawset goes past __newindex. Once the key exists, reading it does not reach __index either.
    lua.doString("rawset(_G, 'declared', 7)", "x");
    EXPECT_EQ(lua["declared"].value(), LuaValue(7));
}

}  // namespace
