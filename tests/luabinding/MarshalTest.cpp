// The "marshal" library: exact bytes, references, constants, hooks, functions, clone, errors,
// and damaged input that must end in a Lua error or a value, never a crash or a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Diluculum.h"
#include "Marshal.h"

using namespace Diluculum;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

std::string doubleBytes(double value) {
    std::string s(8, '\0');
    std::memcpy(&s[0], &value, 8);  // the machine is little-endian, as the format
    return s;
}

// Bounds a run of decoded code: damaged bytecode may loop.
void stopRunaway(lua_State* state, lua_Debug*) { luaL_error(state, "too many instructions"); }

// The test's own guard for decodes that bound nothing themselves, on line events (a count
// hook of its own would stay in charge, see below): once spent, every event raises, so that a
// pcall in the decoded code cannot go on.
int gGuardLines = 0;
void guardHook(lua_State* state, lua_Debug*) {
    if (--gGuardLines < 0)
        luaL_error(state, "guard: too many lines");
}

// A script's own instruction budget, and a hook that only counts (as a profiler does).
void scriptBudgetHook(lua_State* state, lua_Debug*) { luaL_error(state, "script budget spent"); }
int gCountEvents = 0;
void countingHook(lua_State*, lua_Debug* event) {
    if (event->event == LUA_HOOKCOUNT)
        ++gCountEvents;
}

// Counts what a state holds from the moment it is installed; past 1 GB it refuses, so that a
// decode that bounds nothing ends in a memory error instead of taking the machine down.
struct ByteCounter {
    lua_Alloc next = nullptr;
    void* nextData = nullptr;
    long long used = 0;
    long long peak = 0;
};

void* countBytes(void* data, void* block, size_t oldSize, size_t newSize) {
    auto* counter = static_cast<ByteCounter*>(data);
    const long long held = block != nullptr ? static_cast<long long>(oldSize) : 0;
    const long long grown = counter->used - held + static_cast<long long>(newSize);
    if (newSize > static_cast<size_t>(held) && grown > (1LL << 30))
        return nullptr;
    void* result = counter->next(counter->nextData, block, oldSize, newSize);
    if (result != nullptr || newSize == 0) {
        counter->used = grown;
        counter->peak = std::max(counter->peak, grown);
    }
    return result;
}

class MarshalTest : public ::testing::Test {
protected:
    MarshalTest() {
        luaopen_marshal(L);
        lua_pop(L, 1);
    }
    ~MarshalTest() override { EXPECT_EQ(lua_gettop(L), 0); }

    LuaValue eval(const std::string& expression) {
        const LuaValueList results = lua.doString("return " + expression, "test");
        return results.empty() ? Nil : results.front();
    }
    std::string encoded(const std::string& expression) { return eval(expression).asString(); }
    // The error the chunk raises, without the position Lua puts before it ("" when none).
    std::string errorOf(const std::string& chunk) {
        try {
            lua.doString(chunk, "test");
        } catch (const LuaError& e) {
            const std::string text = e.what();
            const std::string prefix = "[string \"test\"]:1: ";
            return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
        }
        return "";
    }
    // Decodes the bytes in a protected call with a bounded run; true when a value came back.
    bool decodes(const std::string& data) {
        lua_sethook(L, stopRunaway, LUA_MASKCOUNT, 100000);
        lua_getglobal(L, "marshal");
        lua_getfield(L, -1, "decode");
        lua_pushlstring(L, data.data(), data.size());
        const int status = lua_pcall(L, 1, 1, 0);
        lua_sethook(L, nullptr, 0, 0);
        EXPECT_TRUE(status == 0 || status == LUA_ERRRUN) << status;
        if (status != 0) {
            EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);
        }
        lua_settop(L, 0);
        return status == 0;
    }

    LuaState lua;
    lua_State* L = lua.getState();
};

TEST_F(MarshalTest, ExactBytesOfSimpleValues) {
    struct Case {
        const char* expression;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"marshal.encode()", bytes({142, 0})},
        {"marshal.encode(nil)", bytes({142, 0})},
        {"marshal.encode(true)", bytes({142, 1, 1})},
        {"marshal.encode(false)", bytes({142, 1, 0})},
        {"marshal.encode('ab')", bytes({142, 4, 2, 0, 0, 0, 97, 98})},
        {"marshal.encode('a\\0b')", bytes({142, 4, 3, 0, 0, 0, 97, 0, 98})},
        {"marshal.encode(1.5)", bytes({142, 3}) + doubleBytes(1.5)},
        {"marshal.encode({})", bytes({142, 5, 2, 0, 0, 0, 0})},
        {"marshal.encode({x = true})", bytes({142, 5, 2, 8, 0, 0, 0, 4, 1, 0, 0, 0, 'x', 1, 1})},
        // The table that holds itself: registered as 1 before its fields are written.
        {"(function() local t = {} t.s = t return marshal.encode(t) end)()",
         bytes({142, 5, 2, 12, 0, 0, 0, 4, 1, 0, 0, 0, 's', 5, 1, 1, 0, 0, 0})},
        // A constant is written as its reference number.
        {"(function() local T = {} return marshal.encode({x = T}, {T}) end)()",
         bytes({142, 5, 2, 12, 0, 0, 0, 4, 1, 0, 0, 0, 'x', 5, 1, 1, 0, 0, 0})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encoded(c.expression), c.bytes) << c.expression;
}

TEST_F(MarshalTest, ValuesComeBackFromTheirBytes) {
    const std::vector<const char*> expressions = {
        "nil", "true", "false", "0", "-0.25", "1e308", "1/0", "'' ", "'a\\0b\\255'",
        "string.rep('x', 1000)", "{}", "{1, 2, 3, n = 'four', [5.5] = {deep = {true}}}",
        "{[true] = false, [{}] = 'table key'}",
    };
    for (const char* expression : expressions) {
        lua.doString(std::string("v = ") + expression, "v");
        EXPECT_EQ(eval("marshal.decode(marshal.encode(v))"), eval("v")) << expression;
    }
    EXPECT_EQ(eval("marshal.decode(marshal.encode(0/0)) ~= marshal.decode(marshal.encode(0/0))"),
              LuaValue(true));
    // Bytes after the value are ignored.
    EXPECT_EQ(eval("marshal.decode(marshal.encode('x') .. 'trailing')"), LuaValue("x"));
}

TEST_F(MarshalTest, ReferencesKeepSharingAndCycles) {
    lua.doString("local s = {1} local t = {a = s, b = s} t.me = t "
                 "u = marshal.decode(marshal.encode(t)) original = t",
                 "refs");
    EXPECT_EQ(eval("u.a == u.b and u.a ~= original.a and u.me == u and u.a[1] == 1"), LuaValue(true));

    // Constants: the same objects, in the same order, on both sides.
    lua.doString("T, T2 = {name = 'T'}, {name = 'T2'} "
                 "local data = marshal.encode({x = T, y = {T}, z = 'plain'}, {T}) "
                 "d = marshal.decode(data, {T2}) bare = marshal.decode(data)",
                 "constants");
    EXPECT_EQ(eval("d.x == T2 and d.y[1] == T2 and d.z == 'plain'"), LuaValue(true));
    // Without them, number 1 names the first new object instead.
    EXPECT_EQ(eval("bare.x == bare and bare.y[1] == bare"), LuaValue(true));
    // Objects counted after the constants.
    lua.doString("local shared = {} local c = {f = print, g = T} "
                 "local data = marshal.encode({shared, shared, T}, {print, T}) "
                 "e = marshal.decode(data, {print, T})",
                 "counted");
    EXPECT_EQ(eval("e[1] == e[2] and e[3] == T and e[1] ~= T"), LuaValue(true));
}

TEST_F(MarshalTest, FunctionsTravelWithTheirUpvalues) {
    lua.doString("local count = {n = 1} "
                 "function bump(k) count.n = count.n + k return count.n end "
                 "copy = marshal.clone(bump)",
                 "f");
    EXPECT_EQ(eval("copy ~= bump"), LuaValue(true));
    EXPECT_EQ(eval("copy(10)"), LuaValue(11));
    EXPECT_EQ(eval("bump(1)"), LuaValue(2));  // the upvalue was copied, not shared
    EXPECT_EQ(eval("copy(10)"), LuaValue(21));

    // A function that calls itself through its upvalue; a nil upvalue stays nil.
    lua.doString("local function fact(n) if n <= 1 then return 1 end return n * fact(n - 1) end "
                 "local unset function g() return unset end "
                 "f2 = marshal.clone(fact) g2 = marshal.clone(g)",
                 "rec");
    EXPECT_EQ(eval("f2(5)"), LuaValue(120));
    EXPECT_EQ(eval("g2()"), Nil);
    // Upvalues after a nil one still come along.
    lua.doString("local a, b, c, d = nil, 2, nil, {4} function h() return a, b, c, d end h2 = marshal.clone(h)",
                 "holes");
    EXPECT_EQ(eval("(function() local a, b, c, d = h2() return tostring(a) .. tostring(b) .. tostring(c) .. "
                   "tostring(d and d[1]) end)()").asString(),
              "nil2nil4");
    // Two fields holding one function decode to one function.
    EXPECT_EQ(eval("(function() local t = marshal.clone({a = bump, b = bump}) return t.a == t.b end)()"),
              LuaValue(true));
}

TEST_F(MarshalTest, PersistHooksRebuildValues) {
    lua.doString(
        "local mt = {__persist = function(t) local v = t.v return function() return {v = v, rebuilt = true} end end} "
        "hooked = setmetatable({v = 7}, mt) "
        "local shared = {} "
        "h = marshal.decode(marshal.encode({hooked, shared, shared, hooked}))",
        "hooks");
    EXPECT_EQ(eval("h[1].v == 7 and h[1].rebuilt and getmetatable(h[1]) == nil"), LuaValue(true));
    // A hooked table is written anew each time; references after it still find their objects.
    EXPECT_EQ(eval("h[4] ~= h[1] and h[4].v == 7"), LuaValue(true));
    EXPECT_EQ(eval("h[2] == h[3] and type(h[2]) == 'table'"), LuaValue(true));

    lua.doString(
        "u = newproxy(true) getmetatable(u).__persist = function() return function() return 'from hook' end end "
        "local other = {} "
        "d = marshal.decode(marshal.encode({u, other, u, other}))",
        "userdata");
    EXPECT_EQ(eval("d[1] == 'from hook' and d[3] == 'from hook' and d[2] == d[4]"), LuaValue(true));

    EXPECT_EQ(errorOf("marshal.encode(setmetatable({}, {__persist = function() return 1 end}))"),
              "__persist must return a function");
    EXPECT_EQ(errorOf("local u = newproxy(true) getmetatable(u).__persist = function() return {} end "
                      "marshal.encode(u)"),
              "__persist must return a function");
    // A hook whose function makes the hooked value again, without end.
    EXPECT_EQ(errorOf("local mt = {} mt.__persist = function(t) return function() return t end end "
                      "marshal.encode(setmetatable({}, mt))"),
              "nesting too deep");
}

// ---- Code in the data ----

// Encodes a table whose hook function, run by decode, has the body; the prelude runs first
// (its locals are the function's upvalues). C names the constants table (nil for none).
std::string hookedData(LuaState& lua, const std::string& prelude, const std::string& body) {
    const LuaValueList results = lua.doString(
        prelude + " return marshal.encode(setmetatable({}, {__persist = function() "
                  "return function() " + body + " end end}), C)",
        "hooked");
    return results.at(0).asString();
}

struct DecodeOutcome {
    bool ok = false;
    std::string message;
    long long peakBytes = 0;  // the most the state held above its size before the decode
};

class MarshalBudgetTest : public MarshalTest {
protected:
    // Decodes the global data with the constants C under the hook, counting the bytes the
    // state holds; checks that the hook and the allocator are the caller's again afterwards.
    DecodeOutcome decodeWatched(lua_Hook hook, int mask, int count) {
        ByteCounter counter;
        counter.next = lua_getallocf(L, &counter.nextData);
        lua_setallocf(L, countBytes, &counter);
        gGuardLines = 5000000;
        lua_sethook(L, hook, mask, count);
        lua_getglobal(L, "marshal");
        lua_getfield(L, -1, "decode");
        lua_getglobal(L, "data");
        lua_getglobal(L, "C");
        DecodeOutcome outcome;
        outcome.ok = lua_pcall(L, 2, 1, 0) == 0;
        outcome.message = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
        lua_settop(L, 0);
        EXPECT_EQ(lua_gethook(L), hook);
        EXPECT_EQ(lua_gethookmask(L), mask);
        EXPECT_EQ(lua_gethookcount(L), count);
        lua_sethook(L, nullptr, 0, 0);
        void* allocData = nullptr;
        EXPECT_EQ(lua_getallocf(L, &allocData), countBytes);
        EXPECT_EQ(allocData, &counter);
        lua_setallocf(L, counter.next, counter.nextData);
        outcome.peakBytes = counter.peak;
        return outcome;
    }
    void setData(const char* prelude, const char* body) {
        lua.doString("C = nil", "reset");
        lua["data"] = LuaValue(hookedData(lua, prelude, body));
    }
};

TEST_F(MarshalBudgetTest, DecodedHooksRunUnderABudget) {
    struct Case {
        const char* name;
        const char* prelude;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"endless loop", "", "while true do end"},
        {"doubling text", "", "local s = 'x' while true do s = s .. s end"},
        {"growing table", "", "local t, i = {}, 0 while true do i = i + 1 t[i] = {i} end"},
        // Little held at any time, but a copy of 256 KB made 100000 times.
        {"churning copies", "", "local s = 'x' for i = 1, 18 do s = s .. s end for i = 1, 1e5 do local c = s .. i end"},
        // A pcall handed in as a constant catches the first budget error, not the next.
        {"loop around pcall", "C = {pcall} local pc = pcall",
         "while true do pc(function() while true do end end) end"},
        // The hook's upvalue is decoded code too.
        {"endless upvalue", "local function spin() while true do end end", "spin()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setData(c.prelude, c.body);
        const DecodeOutcome outcome = decodeWatched(guardHook, LUA_MASKLINE, 0);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.message, "bad code");
        EXPECT_LT(outcome.peakBytes, 64LL << 20);
    }
    // The state goes on, string methods included.
    EXPECT_EQ(eval("('ab'):rep(2) .. #marshal.decode(marshal.encode({1, 2}))"), LuaValue("abab2"));
}

TEST_F(MarshalBudgetTest, ACallersCountHookKeepsCounting) {
    setData("", "while true do end");
    // A budget of the caller's own stays in charge: putting it back would restart its count.
    DecodeOutcome outcome = decodeWatched(scriptBudgetHook, LUA_MASKCOUNT, 100000);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.message.find("script budget spent"), std::string::npos) << outcome.message;
    // A hook on every instruction still sees them, and the decode's own budget ends the run.
    gCountEvents = 0;
    outcome = decodeWatched(countingHook, LUA_MASKCOUNT | LUA_MASKCALL, 1);
    EXPECT_EQ(outcome.message, "bad code");
    EXPECT_GT(gCountEvents, 100000);
}

TEST_F(MarshalTest, DecodedCodeReachesNeitherIoNorOs) {
    struct Case {
        const char* prelude;
        const char* body;
        const char* result;
    };
    const std::vector<Case> cases = {
        {"", "return type(io) .. type(os) .. type(debug) .. type(require) .. type(loadstring) .. "
             "type(getfenv) .. type(collectgarbage) .. type(pcall)",
         "nilnilnilnilnilnilnilnil"},
        {"local function probe() return type(io) .. type(os) end", "return probe()", "nilnil"},
        // Library calls whose run no instruction count bounds.
        {"", "return type(string.rep) .. type(('').rep) .. type(string.find) .. type(('').gsub)",
         "nilnilnilnil"},
        // What rebuilding a value needs is there.
        {"local mt = {kind = 'k'}",
         "return type(setmetatable({}, mt)) .. ('abc'):sub(2) .. string.format('%d', math.floor(2.5)) .. "
         "table.concat({1, 2}, ',') .. select('#', unpack({1, 2}))",
         "tablebc21,22"},
    };
    for (const Case& c : cases) {
        lua.doString("C = nil", "reset");
        lua["data"] = LuaValue(hookedData(lua, c.prelude, c.body));
        EXPECT_EQ(eval("marshal.decode(data)").asString(), c.result) << c.body;
    }
    // Once decoded, functions see the globals as before, also those a hook made.
    lua["data"] = LuaValue(hookedData(lua, "", "return {f = function() return type(print) end}"));
    EXPECT_EQ(eval("marshal.decode(data).f()"), LuaValue("function"));
    EXPECT_EQ(eval("(function() local f = marshal.clone(function() return type(io) end) "
                   "return f() .. tostring(getfenv(f) == _G) end)()"),
              LuaValue("tabletrue"));
}

TEST_F(MarshalTest, CloneIsADeepCopy) {
    lua.doString("src = {list = {1, 2}, name = 'n'} src.list.back = src "
                 "c = marshal.clone(src) c2 = marshal.clone(src, {src.list})",
                 "clone");
    EXPECT_EQ(eval("c ~= src and c.list ~= src.list and c.list.back == c and c.name == 'n'"),
              LuaValue(true));
    EXPECT_EQ(eval("c2.list == src.list"), LuaValue(true));
    EXPECT_EQ(eval("marshal.clone()"), Nil);
    EXPECT_EQ(eval("marshal.clone('s')"), LuaValue("s"));
}

TEST_F(MarshalTest, RefusedValuesAndBadArguments) {
    struct Case {
        const char* chunk;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"marshal.encode(print)", "attempt to persist a C function '?'"},
        {"marshal.encode({f = string.rep})", "attempt to persist a C function '?'"},
        {"marshal.encode(newproxy())", "attempt to encode userdata (no __persist hook)"},
        {"marshal.encode(io.stdout)", "attempt to encode userdata (no __persist hook)"},
        {"marshal.encode(coroutine.create(function() end))", "invalid value type (thread)"},
        {"marshal.encode(1, 2)", "bad argument #2 to encode (expected table)"},
        {"marshal.clone(1, 'x')", "bad argument #2 to encode (expected table)"},
        {"marshal.decode('\\142\\0', 2)", "bad argument #2 to decode (expected table)"},
        {"marshal.decode({})", "bad argument #1 to 'decode' (string expected, got table)"},
        {"marshal.decode()", "bad argument #1 to 'decode' (string expected, got no value)"},
        {"marshal.decode('')", "bad header"},
        {"marshal.decode('x')", "bad magic"},
        {"marshal.decode('\\142')", "bad code"},
        {"marshal.decode('\\142\\2')", "bad code"},
        {"marshal.decode('\\142\\9')", "bad code"},
        {"marshal.decode('\\142\\5\\9')", "bad encoded data"},
        {"marshal.decode('\\142\\4\\5\\0\\0\\0abc')", "bad code"},
        // Pairs must fill their length exactly: a key without its value.
        {"marshal.decode('\\142\\5\\2\\2\\0\\0\\0\\1\\1')", "bad code"},
        // A nil key.
        {"marshal.decode('\\142\\5\\2\\3\\0\\0\\0\\0\\1\\1')", "bad code"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(c.chunk), c.error) << c.chunk;
    // Odd tags that decode as nil, and a type byte that stands for nil.
    EXPECT_EQ(eval("marshal.decode('\\142\\7\\2')"), Nil);
    EXPECT_EQ(eval("marshal.decode('\\142\\8')"), Nil);
    EXPECT_EQ(eval("marshal.decode('\\142\\5\\1\\9\\0\\0\\0')"), Nil);  // unknown reference
    // The state goes on after every error.
    EXPECT_EQ(eval("marshal.decode(marshal.encode({1}))[1]"), LuaValue(1));
}

TEST_F(MarshalTest, FunctionCodeThatDoesNotLoadIsBadCode) {
    const std::string good = encoded("marshal.encode(function() return 1 end)");
    ASSERT_EQ(good.substr(0, 3), bytes({142, 6, 2}));
    const size_t chunkLength = static_cast<unsigned char>(good[3]) | (static_cast<unsigned char>(good[4]) << 8);
    const std::string chunk = good.substr(7, chunkLength);
    const std::string upvalues = good.substr(7 + chunkLength);
    auto withChunk = [&](const std::string& code) {
        std::string s = bytes({142, 6, 2});
        const size_t n = code.size();
        s += bytes({int(n & 255), int((n >> 8) & 255), int((n >> 16) & 255), int(n >> 24)});
        return s + code + upvalues;
    };
    EXPECT_TRUE(decodes(withChunk(chunk)));
    const std::vector<std::string> badChunks = {
        "",
        "return 1",                                  // source text is never loaded
        chunk.substr(0, chunk.size() / 2),           // cut short
        chunk.substr(0, 4) + std::string(40, '\x7f'),  // a damaged header
        // A count far past the bytes that follow (the loader would size an array from it).
        chunk.substr(0, 12) + std::string(8, '\0') + std::string(12, '\0') + bytes({255, 255, 255, 127}),
        // LOADK 0 0; RETURN 0 2 with a string constant of length 0, which the loader would
        // turn into a null string.
        chunk.substr(0, 12) + std::string(8, '\0') + std::string(8, '\0') + bytes({0, 0, 0, 2}) +
            bytes({2, 0, 0, 0, 1, 0, 0, 0, 30, 0, 0, 1}) + bytes({1, 0, 0, 0, 4}) + std::string(8, '\0') +
            std::string(16, '\0'),
    };
    for (const std::string& bad : badChunks) {
        lua_getglobal(L, "marshal");
        lua_getfield(L, -1, "decode");
        const std::string data = withChunk(bad);
        lua_pushlstring(L, data.data(), data.size());
        ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_ERRRUN);
        EXPECT_STREQ(lua_tostring(L, -1), "bad code");
        lua_settop(L, 0);
    }
}

TEST_F(MarshalTest, FunctionWithUnnamedUpvaluesEncodesAgain) {
    // NEWTABLE 0; RETURN 0 2 in a chunk that declares 2 upvalues but names none: Lua's upvalue
    // access then pushes nothing, and the encoder must not pop what is not there.
    const std::string header = encoded("marshal.encode(function() end)").substr(7, 12);
    const std::string chunk = header + std::string(8, '\0') + std::string(8, '\0') +
                              bytes({2, 0, 0, 2}) + bytes({2, 0, 0, 0, 10, 0, 0, 0, 30, 0, 0, 1}) +
                              std::string(20, '\0');
    const size_t n = chunk.size();
    const std::string function = bytes({6, 2, int(n), 0, 0, 0}) + chunk + bytes({0, 0, 0, 0});
    const std::string pairs = bytes({3}) + doubleBytes(1.0) + function + bytes({3}) +
                              doubleBytes(2.0) + bytes({4, 1, 0, 0, 0, 'x'});
    lua["data"] = LuaValue(bytes({142, 5, 2, int(pairs.size()), 0, 0, 0}) + pairs);
    EXPECT_EQ(eval("type(marshal.decode(data)[1]())"), LuaValue("table"));
    EXPECT_EQ(eval("marshal.decode(marshal.encode(marshal.decode(data)))[2]"), LuaValue("x"));
}

TEST_F(MarshalTest, NestingIsBounded) {
    lua.doString("function chain(n) local t = {} local c = t for i = 2, n do c[1] = {} c = c[1] end return t end", "chain");
    EXPECT_EQ(eval("type(marshal.decode(marshal.encode(chain(200))))"), LuaValue("table"));
    EXPECT_EQ(errorOf("marshal.encode(chain(201))"), "nesting too deep");
    EXPECT_EQ(errorOf("marshal.encode(chain(100000))"), "nesting too deep");

    // Hand-made bytes nested past the limit: n tables, each the value of key true in the outer.
    auto nested = [](int n) {
        std::string inner = bytes({5, 2, 0, 0, 0, 0});
        for (int i = 1; i < n; ++i) {
            const std::string pairs = bytes({1, 1}) + inner;
            const size_t len = pairs.size();
            inner = bytes({5, 2, int(len & 255), int((len >> 8) & 255), int((len >> 16) & 255), 0}) + pairs;
        }
        return bytes({142}) + inner;
    };
    lua["ok"] = LuaValue(nested(200));
    lua["deep"] = LuaValue(nested(201));
    lua["deeper"] = LuaValue(nested(5000));
    EXPECT_EQ(eval("type(marshal.decode(ok))"), LuaValue("table"));
    EXPECT_EQ(errorOf("marshal.decode(deep)"), "nesting too deep");
    EXPECT_EQ(errorOf("marshal.decode(deeper)"), "nesting too deep");
}

TEST_F(MarshalTest, DamagedDataGivesAnErrorOrAValue) {
    const std::vector<const char*> samples = {
        "marshal.encode({1, 'two', {3, x = true}, [4.5] = -1})",
        "(function() local t = {} t.self = t t.list = {t, t} return marshal.encode(t) end)()",
        "(function() local up = {n = 1} return marshal.encode(function(k) up.n = up.n + k return up end) end)()",
        "marshal.encode(setmetatable({v = 3}, {__persist = function(t) local v = t.v "
        "return function() return {v = v} end end}))",
        "(function() local u = newproxy(true) getmetatable(u).__persist = function() "
        "return function() return 'u' end end return marshal.encode({u, u}) end)()",
    };
    for (const char* sample : samples) {
        const std::string data = encoded(sample);
        ASSERT_TRUE(decodes(data)) << sample;
        for (size_t length = 0; length < data.size(); ++length)
            (void)decodes(data.substr(0, length));
        for (size_t at = 0; at < data.size(); ++at)
            for (int mask : {0x01, 0x80, 0xff}) {
                std::string damaged = data;
                damaged[at] = static_cast<char>(damaged[at] ^ mask);
                (void)decodes(damaged);
            }
    }
    EXPECT_EQ(eval("1"), LuaValue(1));
}

}  // namespace
