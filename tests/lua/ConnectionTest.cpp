// The connection of a Lua state with its store: doString, callGlobal, cpp:proc, the method
// table, change delivery through sendNotifications, and recovery after every kind of error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LuaTestSupport.h"

namespace {

using luatest::cTraceLines;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test runs Lua chunks in the state that the base fixture holds in fLua, then checks what
// reaches the C++ side: returned values, exception texts, captured trace lines, calls recorded by
// fListener, or the count from sendNotifications. Changes take a longer path: a script hooks a
// name with a listen id, setFloat on the store queues a notification, and sendNotifications calls
// the Lua global luaModelChange with that id. That function therefore has to be defined before the
// first delivery. Several tests also require an empty Lua stack after an error.
const std::vector<std::string> kMethodNames = {
    "alert", "clearCache", "createMeta", "createRelationSpecParam", "create", "debug",
    "flushCustomObserver", "flushModelSync", "getFlatFileList", "getFullPath", "getName",
    "getParamSet", "getRawDataState", "getRawResource", "getResourceHash",
    "getResourceModifiedTime", "getResourceSize", "getTextResource", "get", "isResourceLocked",
    "luaDebugHookEnable", "luaThrow", "modelDebugDump", "nameToId", "objectExists",
    "onChangeHook", "onChangeUnhook", "proc", "removeResource", "resourceExists",
    "saveTableResource", "saveTextResource", "scanDomain", "setRawDataState", "set",
    "traceEnable", "trace", "truncToFloat"};

// Index of the first line containing the text at or after `from`, or -1.
int findLine(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
    // A start at or past the end skips the loop and gives -1. Callers that pass one result on as
    // the next start must rule out -1 first, because it would turn into a huge size_t.
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

class ConnectionTest : public luatest::LuaConnectionTest {
protected:
    // Records the listen ids that luaModelChange receives in the Lua table `changes`.
    void recordChanges() {
        // Running this again empties the table and puts the plain recorder back, so a test that
        // wraps luaModelChange must do so afterwards.
        run("changes = {}\n"
            "function luaModelChange(id) changes[#changes + 1] = id end");
    }
    // Reading leaves the Lua table as it is, so ids from earlier flushes stay in front of newer
    // ones. The converted table is walked in key order, which is the order of arrival.
    std::vector<int> changes() {
        std::vector<int> ids;
        for (const auto& entry : run("return changes")[0].asTable())
            ids.push_back(entry.second.asInteger());
        return ids;
    }
    // Zero means that nothing is left on the stack between calls; a value left behind by an error
    // path would show here.
    int stackTop() { return lua_gettop(fLua->getLuaState()->getState()); }
};

// ---- doString ----

TEST_F(ConnectionTest, DoStringReturnsAllResultsInOrder) {
    const Diluculum::LuaValueList results = run("return 1, 'a', nil, true");
    // The nil in third place must not shorten the list: four expressions give four values, and
    // true stays at index 3.
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].asNumber(), 1.0);
    EXPECT_EQ(results[1].asString(), "a");
    EXPECT_EQ(results[2].type(), LUA_TNIL);
    EXPECT_TRUE(results[3].asBoolean());
    EXPECT_EQ(stackTop(), 0);
}

// A chunk can fail while it is compiled ('x = = 1') or while it runs (the error calls and the nil
// index), and one message prefix has to cover both. error({}) raises a table, which carries no
// text, so a fixed sentence takes the place of the message.
TEST_F(ConnectionTest, DoStringErrorsNameTheChunkAndTraceTheCallStack) {
    struct Case {
        const char* chunk;
        const char* name;
        const char* expected;  // part of the message after the common prefix
    };
    const Case cases[] = {
        // an empty name reports under the chunk text
        {"x = = 1", "", "[string \"x = = 1\"]:1:"},
        {"x = = 1", "Boot.lua", "[string \"Boot.lua\"]:1:"},
        {"error('boom')", "", "[string \"error('boom')\"]:1: boom"},
        {"local t = nil; return t.x", "chunk", "attempt to index local 't'"},
        {"error({})", "chunk", "Sorry, there is no additional information about this error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        cTraceLines trace;
        try {
            fLua->doString(c.chunk, c.name);
            // Reached only when doString returns normally. Without it, a chunk that raised nothing
            // would skip the checks in the handler unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), StartsWith("Lua doString exception: "));
            EXPECT_THAT(error.what(), HasSubstr(c.expected));
        }
        const std::vector<std::string> lines = trace.lines();
        // The heading is searched from this index on, so a call stack printed before the message
        // would not count.
        const int traced = findLine(lines, "Lua doString exception: ");
        ASSERT_GE(traced, 0);
        EXPECT_GE(findLine(lines, "Lua Callstack", traced), traced);
        EXPECT_EQ(stackTop(), 0);
    }
}

// ---- callGlobal ----

TEST_F(ConnectionTest, CallGlobalCallsTheFunctionWithoutArguments) {
    // select('#', ...) counts passed nils too, so an argCount of 0 shows that nothing at all was
    // handed over.
    run("calls = 0\n"
        "function process(...) calls = calls + 1; argCount = select('#', ...) end");
    fLua->callGlobal("process");
    fLua->callGlobal("process");
    EXPECT_EQ(run("return calls, argCount")[0].asNumber(), 2.0);
    EXPECT_EQ(run("return argCount")[0].asNumber(), 0.0);
}

// A global that is nil fails when it is called, and one that calls error() fails while it runs.
// The last part makes the lookup itself raise: 'missing' is absent from _G, so __index runs and
// throws before there is a function to call. The lookup needs protection as well, because an error
// outside a protected call sends Lua to its panic function, which ends the process.
TEST_F(ConnectionTest, CallGlobalErrorsAreExceptions) {
    run("function failing() error('process failed') end");
    EXPECT_THROW(fLua->callGlobal("missing"), Diluculum::LuaRunTimeError);
    try {
        fLua->callGlobal("failing");
        ADD_FAILURE() << "no error";
    } catch (const Diluculum::LuaRunTimeError& error) {
        EXPECT_THAT(error.what(), HasSubstr("process failed"));
    }
    // A globals table whose lookups fail does not take the process down.
    run("setmetatable(_G, {__index = function(_, k) error('undeclared ' .. k) end})");
    EXPECT_THROW(fLua->callGlobal("missing"), Diluculum::LuaError);
    EXPECT_EQ(stackTop(), 0);
}

// ---- cpp:proc ----

TEST_F(ConnectionTest, ProcHandsTheWholeListToTheOwnerAndReturnsItsResults) {
    // The owner sees the name as element 0, so three arguments make four parameters. The results
    // start after the name: echo gives back 1, 'two' and true.
    const Diluculum::LuaValueList results = run("return cpp:proc('echo', 1, 'two', true)");
    ASSERT_EQ(fListener.calls, std::vector<std::string>{"echo"});
    ASSERT_EQ(fListener.lastParams.size(), 4u);
    EXPECT_EQ(fListener.lastParams[0].asString(), "echo");
    EXPECT_EQ(fListener.lastParams[2].asString(), "two");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].asNumber(), 1.0);
    EXPECT_EQ(results[1].asString(), "two");
    EXPECT_TRUE(results[2].asBoolean());
    // select('#') tells an empty result list from a single nil, which would count as 1.
    EXPECT_TRUE(run("return select('#', cpp:proc('other'))")[0].asNumber() == 0.0);
}

// Tables are copied on the way to the listener, so one that is reached by two paths counts twice.
// Each pass of the loop doubles the copies at the bottom: 2 after one pass, 4 after two, 1,048,576
// after twenty. In the modest case echo returns {s, s} as a and s as b, so #a[2] + #b is 2 + 2.
TEST_F(ConnectionTest, ArgumentsThatWouldCopyTooMuchFailTheCall) {
    // 21 Lua tables, each holding the one below twice: 2^20 tables as values.
    EXPECT_THAT(errorOf("local t = {} for i = 1, 20 do t = {t, t} end cpp:proc('echo', t)"),
                HasSubstr("A value too large to convert"));
    // The conversion fails before the owner is called, so it never sees part of a list.
    EXPECT_TRUE(fListener.calls.empty());
    // Shared tables of a modest size still go through, and a cycle keeps its error.
    EXPECT_EQ(run("local s = {1, 2} local a, b = cpp:proc('echo', {s, s}, s) return #a[2] + #b")[0].asNumber(), 4.0);
    EXPECT_THAT(errorOf("local t = {} t.t = t cpp:proc('echo', t)"), HasSubstr("A table that contains itself"));
}

// The first parameter must be a string: none, a number and nil are refused, even when a string
// follows the nil.
TEST_F(ConnectionTest, ProcWithBadParametersFailsAfterTracingTheCallStack) {
    for (const char* call : {"cpp:proc()", "cpp:proc(5)", "cpp:proc(nil, 'x')"}) {
        SCOPED_TRACE(call);
        cTraceLines trace;
        EXPECT_EQ(errorOf(call), "Error found when calling 'proc': proc() Bad parameters!");
        const std::vector<std::string> lines = trace.lines();
        const int callStack = findLine(lines, "Lua Callstack");
        ASSERT_GE(callStack, 0);
        EXPECT_GT(findLine(lines, "proc() Bad parameters!", callStack), callStack);
    }
    EXPECT_TRUE(fListener.calls.empty());
}

// A connection without a listener can still be created and can run scripts; the check comes when
// proc is called. pcall turns the error into an ordinary result, so doString returns the message
// instead of throwing.
TEST_F(ConnectionTest, ProcWithoutListenerFails) {
    std::shared_ptr<cLuaWithModelConnection> lonely =
        createLuaWithModelConnection(fStore, fGlobals, nullptr, nullptr, true);
    const Diluculum::LuaValueList results = lonely->doString(
        "local ok, message = pcall(function() cpp:proc('x') end) return message", "");
    EXPECT_THAT(results.at(0).asString(), HasSubstr("Expected hardCodedListener!"));
}

// ---- The class and its method table ----

TEST_F(ConnectionTest, CppHasExactlyTheThirtyEightMethods) {
    // The methods seen by a script: every name is a function, nothing else is a method.
    const Diluculum::LuaValueList results =
        run("local names = {}\n"
            "for name, value in pairs(getmetatable(cpp).__index) do\n"
            "  if type(value) == 'function' and name ~= 'new' and name ~= 'delete'\n"
            "     and name ~= '__gc' then names[#names + 1] = name end\n"
            "end\n"
            "return names");
    // pairs() visits keys in no fixed order, so both sides are compared as sets.
    std::set<std::string> seen;
    for (const auto& entry : results.at(0).asTable())
        seen.insert(entry.second.asString());
    EXPECT_EQ(seen, std::set<std::string>(kMethodNames.begin(), kMethodNames.end()));
    for (const std::string& name : kMethodNames)
        EXPECT_EQ(run("return type(cpp." + name + ")")[0].asString(), "function") << name;
    for (const char* other : {"doString", "sendNotifications", "callGlobal", "getLuaState",
                              "objectChanged", "fastModelGet", "requireBound"})
        EXPECT_EQ(run(std::string("return type(cpp.") + other + ")")[0].asString(), "nil")
            << other;

    // The registration table also carries the class's own entries, so five names join the expected
    // set. Comparing it directly covers the entries that the Lua loop above skips.
    std::set<std::string> tableNames;
    for (const auto& entry : cLuaWithModelMethodTable())
        tableNames.insert(entry.first.asString());
    std::set<std::string> expected(kMethodNames.begin(), kMethodNames.end());
    expected.insert({"classname", "new", "delete", "__gc", "__index"});
    EXPECT_EQ(tableNames, expected);
}

// The check on self comes before the check of parameters. For example, ('x', 1) would be bad
// parameters for luaDebugHookEnable, yet that call too reports the unbound object.
TEST_F(ConnectionTest, ObjectsThatAreNotThisStatesConnectionAreRefused) {
    // An object made by "new" is bound to nothing: every method fails in Lua instead of
    // reaching a missing store.
    run("loose = cLuaWithModelConnection.new()");
    for (const std::string& name : kMethodNames) {
        const std::string message = errorOf("loose:" + name + "('x', 1)");
        EXPECT_EQ(message, "Error found when calling '" + name + "': " + name +
                               "() called on an unbound object");
    }
    EXPECT_EQ(errorOf("loose:get('x')"),
              "Error found when calling 'get': get() called on an unbound object");
    // The second delete, and the finalizer run by the collector, must cope with an object that is
    // already deleted.
    run("loose:delete() loose:delete() loose = nil collectgarbage()");

    // Userdata of another kind never has its bytes taken for a connection.
    EXPECT_THAT(errorOf("cpp.get(io.stdout, 'x')"), HasSubstr("called on an unbound object"));
    // newproxy() makes a userdata with no metatable and no payload, so its kind must be settled
    // before anything is read from its memory.
    EXPECT_THAT(errorOf("cpp.trace(newproxy(), 'x')"), HasSubstr("called on an unbound object"));
    // A self of another type is the binding's type mismatch.
    EXPECT_THAT(errorOf("cpp.trace(5, 'x')"), HasSubstr("Type mismatch"));
    EXPECT_EQ(run("return 1 + 1")[0].asNumber(), 2.0);
}

// ---- Change delivery ----

TEST_F(ConnectionTest, HookedChangesArriveOnlyAtTheNextSendNotifications) {
    const int32_t a = fStore->findOrCreate("A", Model::kFloatRow);
    const int32_t b = fStore->findOrCreate("B", Model::kFloatRow);
    fStore->findOrCreate("Unhooked", Model::kFloatRow);
    recordChanges();
    run("cpp:onChangeHook('A', 7) cpp:onChangeHook('B', 8)");

    // Hooking a name queues nothing by itself, so the first flush delivers 0.
    EXPECT_EQ(fLua->sendNotifications(0.0f, true), 0u);
    fStore->setFloat(a, 1.0f);
    fStore->setFloat(fStore->find("Unhooked"), 1.0f);
    // setFloat only queues: no Lua code runs before the flush, and the change to the unhooked row
    // does not enter its count.
    EXPECT_TRUE(changes().empty());
    EXPECT_EQ(fLua->sendNotifications(0.0f, true), 1u);
    EXPECT_EQ(changes(), std::vector<int>{7});

    fStore->setFloat(b, 1.0f);
    fStore->setFloat(a, 2.0f);
    fStore->setFloat(a, 3.0f);  // still one queued notification for A
    EXPECT_EQ(fLua->sendNotifications(0.0f, true), 2u);
    std::vector<int> ids = changes();
    // The first entry is the 7 of the earlier flush and stays in place. The order within one flush
    // is left open here, so only the rest is sorted, giving 7 and 8.
    std::sort(ids.begin() + 1, ids.end());
    EXPECT_EQ(ids, (std::vector<int>{7, 7, 8}));
    EXPECT_EQ(fLua->sendNotifications(0.0f, true), 0u);
}

// The failing change is used up, not queued again: of three queued changes, id 1 throws and the
// next flush delivers exactly 2, with failOn still 1. That count also needs A to go first; had B
// gone before it, only one would be left. The recorded ids are thus 2 and 3, then 1, 2 and 3 from
// the last flush.
TEST_F(ConnectionTest, FailingListenerEndsTheFlushWithoutLosingOtherChanges) {
    std::vector<int32_t> rows;
    for (const char* name : {"A", "B", "C"})
        rows.push_back(fStore->findOrCreate(name, Model::kFloatRow));
    recordChanges();
    // The wrapper saves the recorder in a local before it replaces the global, so recordChanges
    // has to come first. It throws before recording, so a failed id never gets into the table.
    run("failOn = 1\n"
        "local record = luaModelChange\n"
        "function luaModelChange(id)\n"
        "  if id == failOn then error('listener failed on ' .. id) end\n"
        "  record(id)\n"
        "end\n"
        "cpp:onChangeHook('A', 1) cpp:onChangeHook('B', 2) cpp:onChangeHook('C', 3)");
    for (int32_t row : rows)
        fStore->setFloat(row, 1.0f);
    {
        cTraceLines trace;
        try {
            fLua->sendNotifications(0.0f, true);
            ADD_FAILURE() << "no error";
        } catch (const Diluculum::LuaError& error) {
            EXPECT_THAT(error.what(), HasSubstr("listener failed on 1"));
        }
        EXPECT_TRUE(trace.contains("Lua Callstack"));
    }
    EXPECT_EQ(stackTop(), 0);
    // The changes behind the failing one are still waiting, and every row is told again later.
    EXPECT_EQ(fLua->sendNotifications(0.0f, true), 2u);
    run("failOn = nil");
    for (int32_t row : rows)
        fStore->setFloat(row, 2.0f);
    EXPECT_EQ(fLua->sendNotifications(0.0f, true), 3u);
    std::vector<int> ids = changes();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 2, 3, 3}));
}

TEST_F(ConnectionTest, StateStaysUsableAfterEveryKindOfError) {
    fStore->findOrCreate("A", Model::kFloatRow);
    run("function luaModelChange() error('listener') end\n"
        "function failing() error('global') end\n"
        "cpp:onChangeHook('A', 1)");
    // The failures run one after another on the same state with no reset between them, so damage
    // left by one shows in the checks after it or in a later entry.
    const std::vector<std::pair<const char*, std::function<void()>>> failures = {
        {"syntax", [&] { fLua->doString("(", ""); }},
        {"run time", [&] { fLua->doString("error('x')", ""); }},
        {"error object", [&] { fLua->doString("error({})", ""); }},
        {"method", [&] { fLua->doString("cpp:proc()", ""); }},
        {"callGlobal", [&] { fLua->callGlobal("failing"); }},
        {"listener", [&] {
             // Adding 1 makes sure that the row really changes, so that there is a notification
             // for the flush to deliver.
             fStore->setFloat(fStore->find("A"), fStore->getFloat(fStore->find("A")) + 1.0f);
             fLua->sendNotifications(0.0f, true);
         }},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.first);
        EXPECT_ANY_THROW(failure.second());
        EXPECT_EQ(stackTop(), 0);
        // A plain chunk must still return its value, and the call below shows that the cpp object
        // and its error reporting work too.
        EXPECT_EQ(run("return 40 + 2")[0].asNumber(), 42.0);
        EXPECT_EQ(errorOf("cpp:proc()"), "Error found when calling 'proc': proc() Bad parameters!");
    }
}

}  // namespace
