// The built-in prelude that every model-bound state runs: the embedded text, the model proxy and
// tree values, change hooks over sendNotifications, deferred calls, the relation spec builders,
// eval/INCLUDE/require, and the thin wrappers of `cpp`. Calls that reach `cpp` are seen through
// a recording proxy that a test puts in place of the global `cpp` (the prelude looks it up by
// name at every call).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LuaTestSupport.h"

namespace {

using Diluculum::LuaValue;
using ::testing::HasSubstr;
using ::testing::Not;

// Replaces `cpp` by a table whose methods record "name(arg,arg,...)" in `cppCalls` and then
// forward to the real object.
const char kRecordingCpp[] = R"(
realCpp = cpp
cppCalls = {}
cpp = setmetatable({}, {__index = function(_, name)
    return function(self, ...)
        local args = {}
        for i = 1, select('#', ...) do args[i] = tostring((select(i, ...))) end
        cppCalls[#cppCalls + 1] = name .. '(' .. table.concat(args, ',') .. ')'
        return realCpp[name](realCpp, ...)
    end
end})
-- The calls of one method, joined with blanks.
function callsOf(method)
    local found = {}
    for _, call in ipairs(cppCalls) do
        if call:sub(1, #method + 1) == method .. '(' then found[#found + 1] = call end
    end
    return table.concat(found, ' ')
end
)";

// Adds app scripts, six float rows named A to F and the recording proxy to the base fixture. Tests
// check the prelude from both sides: the rows it leaves in the store and the calls it makes on
// `cpp`.
class PreludeTest : public luatest::LuaConnectionTest {
protected:
    void SetUp() override {
        // Scripts for INCLUDE and require, in place before the globals scan the app domain.
        fFolders.write("app/Scripts/Counter.lua",
                       "includeCount = (includeCount or 0) + 1\nreturn {count = includeCount}");
        // The three scripts below cover the other outcomes of an include: no result, a text that
        // does not parse, and one that parses but raises when it runs.
        fFolders.write("app/Scripts/NoResult.lua", "noResultRan = (noResultRan or 0) + 1");
        fFolders.write("app/Scripts/Broken.lua", "local x = = 1");
        fFolders.write("app/Scripts/Fails.lua", "error('fails at run time')");
        LuaConnectionTest::SetUp();
        // The rows are made directly in the store, so they leave no entry in cppCalls. They start
        // at 0 and serve as hook targets and as relation operands.
        for (const char* name : {"A", "B", "C", "D", "E", "F"})
            Model::findOrCreateFloat(fStore, name, 0.0f);
        // Comes last because it needs the state that the base SetUp builds. Globals last from one
        // chunk to the next, so the proxy stays in place for the whole test, with the real object
        // kept as realCpp.
        run(kRecordingCpp);
    }
    // A chunk without results gives nil instead of an index past the end, so a test can compare
    // with LuaValue() directly.
    LuaValue one(const std::string& expression) {
        const auto results = run("return " + expression);
        return results.empty() ? LuaValue() : results[0];
    }
    std::string text(const std::string& expression) { return one(expression).asString(); }
    // A missing row gives "(no row)", which keeps it apart from a row that exists and holds an
    // empty text.
    std::string rowText(const std::string& name) {
        const int32_t row = fStore->find(name);
        if (row < 0)
            return "(no row)";
        std::string value;
        fStore->getString(row, value);
        return value;
    }
    // The name must have a row, since the -1 for a missing one would go straight into getFloat.
    float rowFloat(const std::string& name) { return fStore->getFloat(fStore->find(name)); }
    // Relation texts hold row ids as upper-case hex without prefix or padding, so row 26 reads 1A.
    // Sixteen characters are ample for the eight digits of a 32-bit id and the closing zero.
    std::string hexId(const std::string& name) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(fStore->find(name)));
        return digits;
    }
};

TEST_F(PreludeTest, EmbeddedTextIsTheSourceFileAndDefinesEveryGlobal) {
    std::ifstream in(std::string(PELMOR_SOURCE_DIR) + "/app/lua/LuaPrelude.lua",
                     std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // A file that cannot be opened would also read as empty, so this check separates a wrong
    // source path from a real difference in the text.
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(getLuaPrelude(), source);
    // Searching backwards from position 0 can match just at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(getLuaPrelude().rfind("--LuaWithModel\n", 0), 0u);

    const char* const tables[] = {"m", "cppProc", "modelLuaTables", "modelHooks", "doLaterQueue"};
    for (const char* name : tables)
        EXPECT_EQ(text("type(" + std::string(name) + ")"), "table") << name;
    const char* const functions[] = {
        "getModelTreeValue", "setModelTreeValue", "legacy_get", "legacy_set", "create", "copy",
        "invalidate", "objectExists", "nameToId", "getRawDataState", "setRawDataState",
        "truncToFloat", "flushModelSync", "flushCustomObserver", "clearCache", "modelDebugDump",
        "traceEnable", "scanDomain", "breakpoint", "getFlatFileList", "getParamSet", "onChange",
        "onChangeUnhook", "enableHook", "allocateId", "allocateHookEntry", "luaModelChange",
        "luaModelChange_", "doLater", "laterExecute", "syncCopy", "syncAdd", "syncMul",
        "syncMulTriple", "syncMulBipolarA", "syncMulBipolarAB", "syncMulMixInv", "syncNoiseGen",
        "syncModulateAndClamp", "syncTriangleCrossFade", "syncFromTo", "syncFromToKnob",
        "syncKnob2Gain", "syncKnob2AnyGain", "syncGain2Knob", "syncSlider2Gain",
        "syncGain2Slider", "syncQuantized", "syncToScaled", "syncFromScaled", "syncCommit",
        "createSyncSpecParam", "proc", "getWrapperType", "throw", "eval", "INCLUDE", "require",
        "alert", "trace", "luaTraceEnable", "luaCallstackEnable", "luaProfileEnable",
        "getRawResource", "getTextResource", "saveTextResource", "saveTableResource",
        "removeResource", "resourceExists", "isResourceLocked", "getResourceSize",
        "getResourceModifiedTime", "getResourceHash"};
    for (const char* name : functions)
        EXPECT_EQ(text("type(" + std::string(name) + ")"), "function") << name;
    // Loading the prelude must leave the hook registry untouched: no id handed out and none
    // waiting for reuse. The later hook tests count ids from 1 on that basis.
    EXPECT_EQ(one("modelHooks.__maxCount"), LuaValue(0));
    EXPECT_EQ(one("#modelHooks.__freeIds"), LuaValue(0));
}

// Uses no fixture, since the state needs neither globals nor a listener. The last argument false
// leaves the standard libraries out, so the top level of the prelude must not fail when they are
// absent.
TEST(PreludeWithoutLibrariesTest, AStateWithoutStandardLibrariesStillBuilds) {
    auto store = Model::createStore(100);
    EXPECT_NO_THROW(createLuaWithModelConnection(store, nullptr, nullptr, nullptr, false));
}

TEST_F(PreludeTest, TreeValuesRoundTripThroughTheModel) {
    const LuaValue id = one("create('T', {5, 6})");
    EXPECT_EQ(id, LuaValue(fStore->find("T")));
    // A table is spread over rows: T itself holds this marker text, and the elements go to T_1 and
    // T_2, counted from 1 as in Lua.
    EXPECT_EQ(rowText("T"), "ModelTreeValueTableId");
    EXPECT_EQ(rowFloat("T_1"), 5.0f);
    EXPECT_EQ(rowFloat("T_2"), 6.0f);
    // Reading m.T sees the marker and gathers the element rows into a Lua table again.
    EXPECT_EQ(text("table.concat(m.T, ',')"), "5,6");

    // Nested arrays and texts, then a write of a whole table through `m`.
    run("create('N', {1, {'x', 'y'}})");
    // The rule repeats for nested tables: the second element is a marker row in its turn, with its
    // own elements in N_2_1 and N_2_2.
    EXPECT_EQ(rowText("N_2"), "ModelTreeValueTableId");
    EXPECT_EQ(rowText("N_2_1"), "x");
    EXPECT_EQ(text("m.N[2][2]"), "y");
    run("m.T = {7, 8}");
    // The element rows made by create are written again, so the assignment through `m` replaces
    // the 5 in place.
    EXPECT_EQ(rowFloat("T_1"), 7.0f);
    EXPECT_EQ(text("table.concat(m.T, ',')"), "7,8");

    // The marker row itself changes on every table write, so hooks on it fire.
    run("treeChanges = 0 onChange('T', function() treeChanges = treeChanges + 1 end)");
    // Delivers what is pending from the earlier writes, so that the count below comes from the
    // next write alone.
    fLua->sendNotifications(0, false);
    // Writes the same values as before. The elements stay equal, yet the marker row has to report
    // one change, because a hook on T is how a script learns of a table write.
    run("m.T = {7, 8}");
    fLua->sendNotifications(0, false);
    EXPECT_EQ(one("treeChanges"), LuaValue(1));

    // Plain values, meta rows with create, and getModelTreeValue of nothing.
    run("m.A = 0.25 create('Level', 0.5, {unit = 'dB'})");
    EXPECT_EQ(rowFloat("A"), 0.25f);
    EXPECT_EQ(rowFloat("Level"), 0.5f);
    // Entries of the third argument of create become member rows, named like those of createMeta
    // with a dot.
    EXPECT_EQ(rowText("Level.unit"), "dB");
    EXPECT_EQ(one("getModelTreeValue(nil) == nil and getModelTreeValue('Gone') == nil"),
              LuaValue(true));
    // Writing does not create: an unknown name gives nil and leaves the store without a row.
    // Making rows is left to create.
    EXPECT_EQ(one("setModelTreeValue('Gone', 1)"), LuaValue());
    EXPECT_EQ(rowText("Gone"), "(no row)");

    // copy and invalidate.
    run("m.B = 3 copy('B', 'C') invalidate('C')");
    // The copy brings the 3 over from B, and invalidate then adds 1 to the number, which makes 4
    // and counts as a change.
    EXPECT_EQ(rowFloat("C"), 4.0f);
}

TEST_F(PreludeTest, BadArgumentsRaiseClearTexts) {
    struct sCase {
        const char* chunk;
        const char* text;
    };
    // Order matters for the two objectExists({}) cases. The second defines serialize2 as a global
    // that stays, so the plain one has to run first. The limit behind 40000 comes from the
    // fixed-point form with 16 fraction bits: 40000 * 65536 = 2621440000, more than the 2147483647
    // that a signed 32-bit number holds.
    const sCase cases[] = {
        {"local x = m.Missing", "Params.csv does not declare Missing, which a script of the app uses"},
        {"m.Missing = 1", "Params.csv does not declare Missing, which a script of the app sets"},
        {"legacy_get(nil)", "get : Unknown model object! (nil)"},
        {"legacy_set(nil, 1)", "set : Unknown model object! (nil)"},
        {"create('Bad', 1, 'meta')", "setModelTreeValue() metaInfo not table!"},
        {"create(nil, {1})", "setModelTreeValue() name not a string: nil"},
        {"invalidate('Label')", "invalidate() Label holds no number"},
        {"objectExists(nil)", "objectExists() incorrect arg: nil or \"\""},
        {"objectExists('')", "objectExists() incorrect arg: nil or \"\""},
        {"objectExists({})", "objectExists() incorrect arg type table:"},
        {"serialize2 = function() return '{S}' end objectExists({})",
         "objectExists() incorrect arg type table:{S}"},
        {"onChange('A', 5)", "onChange func not a function: A: 5"},
        {"onChange(nil, print)", "onChange modelName not a string: nil"},
        {"onChange('Gone', print)", "OnChange no such param"},
        {"onChangeUnhook(3)", "onChangeUnhook() ref not a table: 3"},
        {"allocateId({})", "LuaWithModel: __maxCount Expected"},
        {"doLater(5)", "doLater() func not a function: 5"},
        {"syncCopy('A', 'Gone')", "syncCopy() no such param: Gone"},
        {"syncAdd('A', nil, 'B')", "syncAdd() no such param: nil"},
        {"syncNoiseGen('A', 'B', 'C', 'D', 'E', false)", "syncNoiseGen no fxreset param"},
        {"syncNoiseGen('A', 'B', 'C', 'D', 'E', false, 'Gone')", "syncNoiseGen() no such param: Gone"},
        {"syncNoiseGen('A', 'B', 'C', 'D', 'E', false, 2)",
         "syncNoiseGen() fxreset must be a param or -1: 2"},
        {"syncFromTo('A', 'low', 1, 'B')", "syncFromTo() fromMin not a number: low"},
        {"syncCommit('Spec', 5)", "syncCommit() spec not a table: 5"},
        {"syncCommit('A', {{'c', 40000, 'A'}})", "syncCommit() number out of range: 40000"},
        {"syncCommit('A', {{'c', 'Gone'}})", "syncCommit() no such param: Gone"},
        {"eval('return = 1', 'chunkName')", "\nchunkName [string \"chunkName\"]:1:"},
        {"eval('error(\"boom\")')", "\nerror(\"boom\") [string \"error(\"boom\")\"]:1: boom"},
        {"eval({})", "\neval str NOT A STRING buttable bad argument #1 to '?'"},
        {"INCLUDE('')", "INCLUDE() bad file name: "},
        {"require(5)", "require() bad module name: 5"},
        {"getRawResource('', 'x', true)", "getRawResource() no domain!"},
        {"getTextResource('', 'x', true)", "getTextResource() no domain!"},
        {"saveTextResource('', 'x', true, 't')", "saveTextResource() no domain!"},
        {"saveTableResource('', 'x', true, {})", "saveTableResource() no domain!"},
        {"removeResource('', 'x', true)", "removeResource() no domain!"},
        {"resourceExists('', 'x', true)", "resourceExists() no domain!"},
        {"isResourceLocked('', 'x', true)", "isResourceLocked() no domain!"},
        {"getResourceSize('', 'x', true)", "getResourceSize() no domain!"},
        {"getResourceModifiedTime('', 'x', true)", "getResourceModifiedTime() domain!"},
        {"getResourceHash('', 'x', true)", "getResourceHash() no domain!"},
    };
    // Made before the loop because the invalidate case needs a row that exists but holds a text;
    // without it, the call could not reach the "holds no number" error.
    run("create('Label', 'text')");
    for (const sCase& c : cases) {
        const std::string message = errorOf(c.chunk);
        // A substring is compared because the text is followed by the traceback and may have a
        // script position in front.
        EXPECT_THAT(message, HasSubstr(c.text)) << c.chunk;
        // Every error carries the traceback.
        EXPECT_THAT(message, HasSubstr("stack traceback")) << c.chunk;
    }
    // Writing a table over a row that holds no table is a plain assertion.
    EXPECT_THAT(errorOf("cpp:create('A_1', 1) m.A = {1}"),
                HasSubstr("setModelTreeValue() A holds no table"));
    // A failed onChange leaves the registry as it was.
    EXPECT_EQ(one("modelHooks.__maxCount"), LuaValue(0));
    // The entry for the name stays behind after the refused call, but with no reference counted
    // and no id used up.
    EXPECT_EQ(one("modelHooks.Gone.refCount"), LuaValue(0));
}

TEST_F(PreludeTest, ThrowLeavesTheTracebackOutInReleaseBuilds) {
    luatest::cTraceLines lines(true);
    EXPECT_THAT(errorOf("throw('plain')"), HasSubstr("plain\n\nstack traceback"));
    // Besides being part of the message, the traceback is traced with its own prefix.
    EXPECT_TRUE(lines.contains("LUA_TRACE:stack traceback"));
    // The switch is a row in the store that is looked up when an error is thrown, so creating it
    // in the running state is enough and no new state is needed.
    run("cpp:create('RELEASE_BUILD', 1)");
    const std::string message = errorOf("throw('plain')");
    EXPECT_THAT(message, HasSubstr("plain"));
    EXPECT_THAT(message, Not(HasSubstr("stack traceback")));
}

TEST_F(PreludeTest, HooksShareOneConnectionHookPerNameAndReuseFreedIds) {
    // record() returns a callback that notes its tag, the number of its arguments and the first
    // three of them. select('#') counts a nil in the middle, which the length operator might miss.
    run(R"(
        got = {}
        function record(tag) return function(...)
            got[#got + 1] = tag .. ':' .. select('#', ...) .. ':' .. tostring((select(1, ...)))
                .. ':' .. tostring((select(2, ...))) .. ':' .. tostring((select(3, ...)))
        end end
        refA1 = onChange('A', record('a1'), 'x', nil, 3)
        refA2 = onChange('A', record('a2'))
    )");
    // Two callbacks on A lead to one call on the connection, with the name and the id given to
    // that name. The prelude itself spreads a change to the callbacks.
    EXPECT_EQ(text("callsOf('onChangeHook')"), "onChangeHook(A,1)");
    // A reference is a pair: the id of the name, shared by its hooks, and the slot of the callback
    // within that name.
    EXPECT_EQ(text("refA1[1] .. ',' .. refA1[2] .. ';' .. refA2[1] .. ',' .. refA2[2]"), "1,1;1,2");

    // Callbacks get their extra arguments (nil kept in place), never the new value.
    run("m.A = 0.75");
    // The result is 1 although two callbacks run, since the connection knows of a single hook.
    EXPECT_EQ(fLua->sendNotifications(0, false), 1u);
    // a1 receives three arguments with the nil kept in second place, and a2, registered without
    // extras, receives none. The new value 0.75 is not among them, so a callback that needs it has
    // to read the row.
    EXPECT_EQ(text("table.concat(got, ' ')"), "a1:3:x:nil:3 a2:0:nil:nil:nil");

    // One unhook leaves the row hooked for the other.
    run("got = {} onChangeUnhook(refA1) m.A = 0.5");
    fLua->sendNotifications(0, false);
    EXPECT_EQ(text("table.concat(got, ' ')"), "a2:0:nil:nil:nil");
    // While one callback remains, the connection must keep its hook, so no unhook call may reach
    // `cpp` yet.
    EXPECT_EQ(text("callsOf('onChangeUnhook')"), "");

    // The hook slot freed first is handed out again within the name.
    run("refA3 = onChange('A', record('a3'))");
    // refA1 had slot 1 and was released, so the new callback takes that slot and not number 3.
    EXPECT_EQ(one("refA3[2]"), LuaValue(1));

    // Unhooking the last hook releases the connection's hook and the name's id.
    run("got = {} onChangeUnhook(refA2) onChangeUnhook(refA3) m.A = 0.25");
    fLua->sendNotifications(0, false);
    EXPECT_EQ(text("table.concat(got, ' ')"), "");
    EXPECT_EQ(text("callsOf('onChangeUnhook')"), "onChangeUnhook(1)");
    // Both directions of the registry are cleared, from id to name and from name to id. Otherwise
    // a later name given id 1 would meet the leftovers of A.
    EXPECT_EQ(one("modelHooks[1] == nil and modelHooks.A.id == nil"), LuaValue(true));

    // Freed ids come back, the last freed first.
    run("refB = onChange('B', print) refC = onChange('C', print)");
    // B takes id 1, which A gave back, and C gets the new id 2.
    EXPECT_EQ(text("refB[1] .. ',' .. refC[1]"), "1,2");
    run("onChangeUnhook(refB) onChangeUnhook(refC) refD = onChange('D', print) "
        "refE = onChange('E', print)");
    // Ids are returned in the order 1, 2 and handed out as 2, 1, so the free list works as a
    // stack.
    EXPECT_EQ(text("refD[1] .. ',' .. refE[1]"), "2,1");
    // The highest id ever given stays at 2 after five names, because freed ids are taken before a
    // new one is counted.
    EXPECT_EQ(one("modelHooks.__maxCount"), LuaValue(2));

    // A reference unhooked before, or one of no hooked name, alerts and changes nothing.
    run("refF1 = onChange('F', print) refF2 = onChange('F', print) "
        "onChangeUnhook(refF1) onChangeUnhook(refF1) onChangeUnhook({9, 1}) "
        "onChangeUnhook({'F', 1})");
    // Ids 1 and 2 are held by E and D, so F has id 3, which explains the "3: 1" for the second
    // unhook of refF1. The last two references fail earlier: 9 is no id in use, and 'F' is a name
    // where an id is expected.
    EXPECT_EQ(text("callsOf('alert')"),
              "alert(onChangeUnhook() hook missing for ref: 3: 1) "
              "alert(onChangeUnhook() modelName missing for ref: 9) "
              "alert(onChangeUnhook() modelName missing for ref: F)");
    // The repeated unhook must not lower the count again, or the connection's hook would be
    // released while refF2 still depends on it.
    EXPECT_EQ(one("modelHooks.F.refCount"), LuaValue(1));
}

TEST_F(PreludeTest, EnableHookSkipsInactiveHooksAndRunsInitFuncs) {
    // The hook is switched off before the write, so the change of A is sent without the callback
    // running.
    run(R"(
        got = {}
        ref = onChange('A', function(tag) got[#got + 1] = tag end, 'hit')
        enableHook(ref, false)
        m.A = 1
    )");
    fLua->sendNotifications(0, false);
    EXPECT_EQ(one("#got"), LuaValue(0));
    // The third argument runs the callback at once with its stored extra argument, without a
    // change in the model. That allows a script to catch up on what it missed while the hook was
    // off.
    run("enableHook(ref, true, true)");
    EXPECT_EQ(text("table.concat(got, ' ')"), "hit");
    run("m.A = 2");
    fLua->sendNotifications(0, false);
    EXPECT_EQ(text("table.concat(got, ' ')"), "hit hit");
    // Without runInitFuncs nothing runs at once; an unknown ref alerts.
    run("enableHook(ref, false) enableHook(ref, true) enableHook({7, 1}, true)");
    // The text still shows two hits: switching off and on again does not call the function by
    // itself.
    EXPECT_EQ(text("table.concat(got, ' ')"), "hit hit");
    EXPECT_EQ(text("callsOf('alert')"), "alert(onActiveChange() modelName missing for ref: 7)");
}

TEST_F(PreludeTest, LaterExecuteRunsTheQueueInOrderAndDefersNewEntries) {
    EXPECT_EQ(one("laterExecute()"), LuaValue(0));
    // The first function queues another one while the queue is running. That entry has to wait for
    // the next laterExecute, or a function that queues itself again would keep the loop from
    // ending.
    run(R"(
        order = {}
        doLater(function() order[#order + 1] = 1 doLater(function() order[#order + 1] = 3 end) end)
        doLater(function() order[#order + 1] = 2 end)
    )");
    // The result is the number of functions run in this round: the two queued beforehand, not the
    // one added meanwhile.
    EXPECT_EQ(one("laterExecute()"), LuaValue(2));
    EXPECT_EQ(text("table.concat(order, ',')"), "1,2");
    EXPECT_EQ(one("laterExecute()"), LuaValue(1));
    EXPECT_EQ(text("table.concat(order, ',')"), "1,2,3");
    EXPECT_EQ(one("laterExecute()"), LuaValue(0));
}

TEST_F(PreludeTest, ProcsReachTheOwner) {
    // The field name read from cppProc becomes the name of the proc, so this has the same effect
    // as proc('echo', 1, 'a').
    const auto results = run("return cppProc.echo(1, 'a')");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], LuaValue(1));
    EXPECT_EQ(results[1], LuaValue("a"));
    // The owner sees the name as the first parameter, hence three values, while "echo" answers
    // with the two behind it. This is checked before the next proc call, which overwrites
    // lastParams.
    ASSERT_EQ(fListener.lastParams.size(), 3u);
    EXPECT_EQ(fListener.lastParams[0], LuaValue("echo"));
    EXPECT_EQ(one("proc('echo', true)"), LuaValue(true));
    run("getWrapperType()");
    // getWrapperType shows up in the owner's list, so it is a proc under a fixed name.
    EXPECT_EQ(fListener.calls, (std::vector<std::string>{"echo", "echo", "getWrapperType"}));
}

TEST_F(PreludeTest, WrappersPassArgumentsAndResultsThrough) {
    // The cases below read these rows: Raw as an empty text row to hold raw data, and Set_Drums
    // with A and B added in this order.
    run("cpp:create('Raw', '') cpp:createMeta('A', 'Set_Drums', true) "
        "cpp:createMeta('B', 'Set_Drums', true)");
    struct sCase {
        const char* wrapper;
        const char* direct;
    };
    // Each pair compares a prelude function with the real object or with a literal in Lua syntax.
    // In the raw data case, "or true" makes the first half true whatever setRawDataState returns,
    // so the read always follows. The file list is sorted because its order is not part of the
    // check.
    const sCase cases[] = {
        {"nameToId('B')", "realCpp:nameToId('B')"},
        {"truncToFloat(0.1)", "realCpp:truncToFloat(0.1)"},
        {"(setRawDataState('Raw', 'ab') or true) and getRawDataState('Raw')", "'ab'"},
        {"resourceExists('app', 'Scripts/Counter.lua', false)", "true"},
        {"getResourceSize('app', 'Scripts/Counter.lua', false)",
         "realCpp:getResourceSize('app', 'Scripts/Counter.lua', false)"},
        {"getTextResource('app', 'NoResult.lua', true)", "'noResultRan = (noResultRan or 0) + 1'"},
        {"table.concat(getParamSet('Set_Drums'), ',')", "'A,B'"},
        {"(function() local t = getFlatFileList('app', 'lua') table.sort(t) "
         "return table.concat(t, ',') end)()",
         "'Broken.lua,Counter.lua,Fails.lua,NoResult.lua'"},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(one(c.wrapper), one(c.direct)) << c.wrapper;
    // getFlatFileList takes its result global away; getParamSet leaves it.
    EXPECT_EQ(one("_getFlatFileListReturn == nil and _getParamSetReturn ~= nil"), LuaValue(true));

    // Empties the record first, so that the text below holds just the calls of these wrappers. The
    // proxy looks cppCalls up by name at each call and so writes into the new table.
    run("cppCalls = {} trace('a', nil, 1) alert('b', false) luaTraceEnable(1) "
        "luaCallstackEnable(false) luaProfileEnable(nil) scanDomain('app') breakpoint(1, 2) "
        "flushModelSync() flushCustomObserver() traceEnable(false)");
    // trace and alert join their arguments into one text with a colon and a blank, whereas a comma
    // here separates real arguments. The three Lua debugging switches share one method, told apart
    // by the numbers 1 to 3, and their argument is turned into a boolean: 1 gives true and nil
    // gives false.
    EXPECT_EQ(text("table.concat(cppCalls, ' ')"),
              "trace(a: nil: 1) alert(b: false) luaDebugHookEnable(1,true) "
              "luaDebugHookEnable(2,false) luaDebugHookEnable(3,false) scanDomain(app) "
              "debug(1,2) flushModelSync() flushCustomObserver() traceEnable(false)");

    // saveTableResource passes a table through a script's serialize when there is one.
    run("serialize = function(t) return '{' .. t[1] .. '}' end "
        "saveTableResource('user', 'T.lua', false, {42})");
    // The word "return" in front makes the saved text a chunk that yields the table when it is
    // run.
    EXPECT_EQ(one("getTextResource('user', 'T.lua', false)"), LuaValue("return {42}"));
}

TEST_F(PreludeTest, IncludeAndRequireReadEachAppScriptOnce) {
    // The part behind the last dot names the script, so 'x.y.Counter' leads to Counter.lua without
    // its path being given.
    run("first = require('x.y.Counter')");
    EXPECT_EQ(one("first.count"), LuaValue(1));
    const char* const sameResult[] = {
        "require('x.y.Counter')", "require('Counter')", "INCLUDE('Counter.lua', 'ignored')",
        "package.loaded['x.y.Counter']", "_G['Counter.lua_inited']"};
    // Lua compares tables by identity, so being equal to `first` means the very same table came
    // back and not a fresh one with equal content.
    for (const char* expression : sameResult)
        EXPECT_EQ(one(std::string(expression) + " == first"), LuaValue(true)) << expression;
    EXPECT_EQ(one("includeCount"), LuaValue(1));
    // One read in total: the repeated calls are answered from the stored result and do not even
    // fetch the text again.
    EXPECT_EQ(text("callsOf('getTextResource')"), "getTextResource(app,Counter.lua,true,true)");

    // A script without a result is stored as true and still runs once.
    EXPECT_EQ(one("INCLUDE('NoResult.lua')"), LuaValue(true));
    // The script returned nothing, but the stored true still marks it as done. With nil in that
    // place it would look as if it had not been included, and would run again.
    EXPECT_EQ(one("require('a.NoResult')"), LuaValue(true));
    EXPECT_EQ(one("noResultRan"), LuaValue(1));

    // Errors name the script's full path; a failed script is not marked as included.
    const std::string path = fFolders.folder("app") + "Scripts/";
    EXPECT_THAT(errorOf("INCLUDE('Broken.lua')"), HasSubstr("\n" + path + "Broken.lua "));
    // Fails.lua is required twice on purpose. The second call must raise again, since the first
    // failure left no mark that would let it pass as loaded.
    EXPECT_THAT(errorOf("require('Fails')"), HasSubstr(path + "Fails.lua "));
    EXPECT_THAT(errorOf("require('Fails')"), HasSubstr("fails at run time"));
    // Both records have to be clear, the one kept by INCLUDE and the one of Lua's own require.
    EXPECT_EQ(one("_G['Fails.lua_inited'] == nil and package.loaded.Fails == nil"),
              LuaValue(true));
    EXPECT_THAT(errorOf("INCLUDE('Absent.lua')"), HasSubstr("no such resource: app Absent.lua"));

    // eval gives the chunk's first result; Lua's own libraries stay reachable by require.
    EXPECT_EQ(one("eval('return 4, 5', 'sum')"), LuaValue(4));
    EXPECT_EQ(one("require('string') == string"), LuaValue(true));
}

TEST_F(PreludeTest, SyncBuildersAndCommitWriteRelationTexts) {
    // syncCommit writes into an existing row, so the target is made first.
    run("cpp:create('Spec', '')");
    const std::string a = hexId("A"), b = hexId("B"), c = hexId("C"), d = hexId("D"),
                      e = hexId("E"), f = hexId("F");
    struct sCase {
        const char* relation;
        std::string text;
    };
    // Rows appear as hex ids and numbers as hex with 16 fraction bits, each followed by a blank.
    // So 1 is 10000, 0.5 is 8000, 0.25 is 4000, and -0.5 is -32768, written as FFFF8000. Numbers
    // given as texts, such as '0.5', are converted too. Left-out arguments are still written out:
    // syncFromTo('A', 0, 1, 'B') ends in 0 10000 8000, the target range 0 to 1 and the value 0.5.
    const sCase cases[] = {
        {"syncCopy('A', 'B')", "c " + a + " " + b + " "},
        {"syncCopy('A', 'B', true)", "Dc " + a + " " + b + " "},
        {"syncToScaled('A', 'B', true)", "DS " + a + " " + b + " "},
        {"syncFromScaled('A', 'B')", "U " + a + " " + b + " "},
        {"syncAdd('A', 'B', 'C')", "a " + a + " " + b + " " + c + " "},
        {"syncMul('A', 'B', 'C')", "m " + a + " " + b + " " + c + " "},
        {"syncMulBipolarA('A', 'B', 'C')", "n " + a + " " + b + " " + c + " "},
        {"syncMulBipolarAB('A', 'B', 'C')", "o " + a + " " + b + " " + c + " "},
        {"syncMulMixInv('A', 'B', 'C')", "p " + a + " " + b + " " + c + " "},
        {"syncMulTriple('A', 'B', 'C', 'D', 1, '0.5', -1)",
         "M " + a + " " + b + " " + c + " " + d + " 10000 8000 FFFF0000 "},
        {"syncNoiseGen('A', 'B', 'C', 'D', 'E', false, -1)",
         "N " + a + " " + b + " " + c + " " + d + " " + e + " FFFF0000 "},
        {"syncNoiseGen('A', 'B', 'C', 'D', 'E', true, 'F')",
         "O " + a + " " + b + " " + c + " " + d + " " + e + " " + f + " "},
        {"syncModulateAndClamp('A', 'B', 'C', 'D')",
         "b " + a + " " + b + " " + c + " " + d + " "},
        {"syncTriangleCrossFade('A', 'B', 'C')", "X " + a + " " + b + " " + c + " "},
        {"syncFromTo('A', 0, 1, 'B')", "f " + a + " 0 10000 " + b + " 0 10000 8000 "},
        {"syncFromTo('A', -0.5, '2', 'B', 0.25, 3, 0.75)",
         "f " + a + " FFFF8000 20000 " + b + " 4000 30000 C000 "},
        {"syncFromToKnob('A', 'B', 0, 0.5, 1, 0.25, 0.75)",
         "F " + a + " " + b + " 0 8000 10000 4000 C000 "},
        {"syncKnob2Gain('A', 'B')", "k " + a + " " + b + " "},
        {"syncKnob2AnyGain('A', 'B', 0, 2)", "K " + a + " " + b + " 0 20000 8000 8000 "},
        {"syncKnob2AnyGain('A', 'B', 0, 2, '0.25', 1)", "K " + a + " " + b + " 0 20000 4000 10000 "},
        {"syncGain2Knob('A', 'B')", "l " + a + " " + b + " "},
        {"syncSlider2Gain('A', 'B')", "s " + a + " " + b + " "},
        {"syncGain2Slider('A', 'B')", "t " + a + " " + b + " "},
        // The relation always reads a step: whole numbers unless one is given.
        {"syncQuantized('A', 'B')", "q " + a + " " + b + " 10000 "},
        {"syncQuantized('A', 'B', 0.25)", "q " + a + " " + b + " 4000 "},
    };
    for (const sCase& x : cases) {
        // The relation is built inside the table passed to syncCommit, so builder and commit are
        // tested together. Each round replaces the text of the one before.
        run(std::string("syncCommit('Spec', {") + x.relation + "})");
        EXPECT_EQ(rowText("Spec"), x.text) << x.relation;
    }
    // The init prefix and several relations in order.
    run("syncCommit('Spec', {syncCopy('A', 'B'), syncKnob2Gain('C', 'D')}, true)");
    EXPECT_EQ(rowText("Spec"), "I c " + a + " " + b + " k " + c + " " + d + " ");
    run("syncCommit('Spec', {}, true)");
    // With no relations the init prefix stands alone, including its blank.
    EXPECT_EQ(rowText("Spec"), "I ");

    // createSyncSpecParam makes an empty row and hands its id to the connection.
    run("createSyncSpecParam('Spec2')");
    EXPECT_EQ(rowText("Spec2"), "");
    // The id is passed as a plain number and recorded in decimal, unlike the hex ids inside the
    // relation texts.
    EXPECT_EQ(text("callsOf('createRelationSpecParam')"),
              "createRelationSpecParam(" + std::to_string(fStore->find("Spec2")) + ")");
}

}  // namespace
