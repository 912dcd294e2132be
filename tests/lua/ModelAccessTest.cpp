// Scripts reading and writing their store through `cpp` and fastModelGet / fastModelSet: the
// value kinds, create versus set, meta rows and parameter sets, raw data as hex text, and
// every bad call, missing name and id outside the store as a Lua error (never an access to a
// row that does not exist).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "LuaTestSupport.h"

namespace {

using luatest::callError;
using luatest::cTraceLines;

// The errors of fastModelGet / fastModelSet carry the script position first, as Lua's own do;
// the message without it.
std::string withoutPosition(const std::string& message) {
    // The chunk name comes from run(), which hands "test" to doString. A message with another
    // beginning is returned untouched, so texts raised by `cpp` methods, which start with "Error
    // found when calling", pass through as they are.
    const std::string prefix = "[string \"test\"]:";
    if (message.compare(0, prefix.size(), prefix) != 0)
        return message;
    // The search starts behind the prefix, at the line number. For [string "test"]:1: fastModelGet
    // : x it stops at the colon and blank after the 1, and skipping these two characters leaves
    // "fastModelGet : x".
    const size_t end = message.find(": ", prefix.size());
    return end == std::string::npos ? message : message.substr(end + 2);
}

// Adds one float row and one text row to the store of the base fixture, so that the tests can
// reach both kinds by name from a script and by row id from C++.
class ModelAccessTest : public luatest::LuaConnectionTest {
protected:
    // The base SetUp has to run first because it creates fStore. The Lua state exists before these
    // two rows do, which is fine since scripts look a name up at the time of the call.
    void SetUp() override {
        LuaConnectionTest::SetUp();
        fFloatRow = Model::findOrCreateFloat(fStore, "Volume", 0.5f);
        fTextRow = Model::findOrCreateString(fStore, "Title", "Kit A");
    }
    // Puts "return " before the text, so the argument has to be one expression, not a statement.
    // The first result is indexed directly, so the expression must yield at least one value.
    double number(const std::string& expression) {
        return run("return " + expression)[0].asNumber();
    }
    std::string text(const std::string& expression) {
        return run("return " + expression)[0].asString();
    }
    // Reads the row straight from the store, past Lua, so a test sees what was really written and
    // not what a `cpp` method makes of it on the way back.
    std::string storedText(int32_t row) {
        std::string out;
        fStore->getString(row, out);
        return out;
    }
    // Starts at -1, the value that find() also gives for a missing name, until SetUp fills it in.
    int32_t fFloatRow = -1;
    int32_t fTextRow = -1;
};

// Counts the changes of the rows it listens to; optionally throws from inside the write.
class cCountingObserver : public Model::iObserver {
public:
    // The count goes up before the throw, so a refused change is counted too; the exception test
    // relies on this when it expects 2 after two failing writes.
    void objectChanged(int32_t, int32_t) override {
        ++changes;
        if (throwOnChange)
            throw std::runtime_error("listener refused");
    }
    int changes = 0;
    bool throwOnChange = false;
};

// For the bad calls, `expected` is just the part behind the prefix that callError() builds from
// the method name.
struct sErrorCase {
    const char* chunk;
    const char* expected;
};

// ---- Bad calls ----

TEST_F(ModelAccessTest, BadCallsRaiseTheirMethodsTexts) {
    // The cases vary the number and the type of the arguments. An explicit nil counts as an
    // argument: cpp:get('Volume', nil) is refused, although cpp:get('Volume') is valid.
    const sErrorCase cases[] = {
        {"cpp:get()", "get() Bad parameters!"},
        {"cpp:get(1)", "get() Bad parameters!"},
        {"cpp:get('Volume', 'no')", "get() Bad parameters!"},
        {"cpp:get('Volume', nil)", "get() Bad parameters!"},
        {"cpp:get('Volume', true, true)", "get() Bad parameters!"},
        {"cpp:set('Volume')", "setOrCreate Bad parameters!"},
        {"cpp:set(1, 2)", "setOrCreate Bad parameters!"},
        {"cpp:set('Volume', 1, 2)", "setOrCreate Bad parameters!"},
        {"cpp:create('New')", "setOrCreate Bad parameters!"},
        {"cpp:createMeta('Volume', 'meta')", "createMeta Bad parameters 1!"},
        {"cpp:createMeta('Volume', 1, 2)", "createMeta Bad parameters 1!"},
        {"cpp:createMeta('Volume', 'meta', 'x', 'y')", "createMeta Bad parameters 1!"},
        {"cpp:createMeta('Volume', 'meta', true)", "createMeta Bad parameters 2!"},
        {"cpp:createMeta('Volume', 'meta', {})", "createMeta Bad parameters 2!"},
        {"cpp:createMeta('Volume', 'Set_A', 'yes')", "createMeta Bad parameters 3!"},
        {"cpp:nameToId(5)", "nameToId() Bad parameters!"},
        {"cpp:nameToId('a', 'b')", "nameToId() Bad parameters!"},
        {"cpp:getName('3')", "getName() Bad parameters!"},
        {"cpp:getName()", "getName() Bad parameters!"},
        {"cpp:objectExists()", "objectExists() Bad parameters!"},
        {"cpp:getParamSet('Set_A', 1)", "getParamSet() Bad parameters!"},
        {"cpp:getRawDataState(1)", "getRawDataState Bad parameters!"},
        {"cpp:setRawDataState('Title')", "setRawDataState Bad parameters!"},
        {"cpp:setRawDataState('Title', 5)", "setRawDataState Bad parameters!"},
        {"cpp:truncToFloat('0.1')", "truncToFloat() Bad parameters!"},
    };
    for (const sErrorCase& c : cases) {
        // Cuts the method name out of the chunk: "cpp:" takes four characters and the name ends at
        // the first bracket. In "cpp:get(1)" the bracket is at index 7, so 7 - 4 = 3 characters
        // give "get". A new case must therefore begin with "cpp:".
        const std::string method = std::string(c.chunk).substr(4, std::string(c.chunk).find('(') - 4);
        EXPECT_EQ(errorOf(c.chunk), callError(method, c.expected)) << c.chunk;
    }
    // Nothing was created or changed by the refused calls.
    EXPECT_EQ(fStore->find("New"), -1);
    // One refused createMeta call names Set_A with a wrong third argument. The set row must not
    // appear, so that argument has to be checked before the row is made.
    EXPECT_EQ(fStore->find("Set_A"), -1);
    EXPECT_EQ(fStore->find("Volume.meta"), -1);
    EXPECT_FLOAT_EQ(fStore->getFloat(fFloatRow), 0.5f);
}

TEST_F(ModelAccessTest, AFailingCallTracesTheLuaCallStackEvenWithVerboseOff) {
    cTraceLines trace(false);
    // The returned message is dropped since the trace is what counts here. errorOf still matters:
    // its pcall keeps the error from ending the test.
    errorOf("cpp:get(1)");
    EXPECT_TRUE(trace.contains("Lua Callstack"));
}

// ---- Missing names and ids outside the store ----

TEST_F(ModelAccessTest, MissingNamesAndRowsOutsideTheStoreAreLuaErrors) {
    // Rows are numbered from 0, so the row count itself is the first id past the end. It is taken
    // before the cases run because the last one adds a row, and the expected texts need the
    // earlier number.
    const std::string count = std::to_string(fStore->getObjectCount());
    // The ids are Lua numbers, so the range has to be checked before they are narrowed to a 32-bit
    // row. The low 32 bits of 2^40 are zero, so a check made after cutting it down would take it
    // for the valid row 0. NaN is refused as well, although it compares false with both ends of a
    // range.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cpp:get('Nope')", callError("get", "ModelGet : Unknown model object! Nope")},
        {"cpp:set('Nope', 1)", callError("set", "setOrCreate() : Unknown model object! : Nope")},
        {"cpp:getParamSet('Set_None')",
         callError("getParamSet", "getParamSet : Unknown model object! Set_None")},
        {"cpp:getRawDataState('Nope')",
         callError("getRawDataState", "getRawDataState : Unknown model object! Nope")},
        {"cpp:setRawDataState('Nope', 'ab')",
         callError("setRawDataState", "setRawDataState : Unknown model object! Nope")},
        {"cpp:getName(-1)", callError("getName", "getName() : Unknown model row! -1")},
        {"cpp:getName(" + count + ")",
         callError("getName", "getName() : Unknown model row! " + count)},
        {"cpp:getName(1e300)", callError("getName", "getName() : Unknown model row! 1e+300")},
        {"cpp:getName(0/0)", callError("getName", "getName() : Unknown model row! -nan")},
        {"fastModelGet(-1)", "fastModelGet : Unknown model row! -1"},
        {"fastModelGet(" + count + ")", "fastModelGet : Unknown model row! " + count},
        {"fastModelGet(2^40)", "fastModelGet : Unknown model row! 1099511627776"},
        {"fastModelSet(-5, 1)", "fastModelSet : Unknown model row! -5"},
        {"fastModelSet(" + count + ", 'x')", "fastModelSet : Unknown model row! " + count},
        {"cpp:createMeta('Nope', 'Set_B', true)", callError("createMeta", "No such model param: Nope")},
    };
    for (const auto& c : cases) {
        const std::string message = withoutPosition(errorOf(c.first));
        // NaN prints with or without its sign depending on the C library.
        if (c.first == "cpp:getName(0/0)")
            EXPECT_THAT(message, ::testing::MatchesRegex(".*Unknown model row! -?nan")) << c.first;
        else
            EXPECT_EQ(message, c.second) << c.first;
    }
    EXPECT_EQ(fStore->getObjectCount(), std::stoi(count) + 1) << "only the set row is added";
    // The set row that createMeta made before its name failed stays, empty.
    const int32_t setRow = fStore->find("Set_B");
    // Stops the test here if the row is absent, as the next check uses the id to read from the
    // store.
    ASSERT_NE(setRow, -1);
    EXPECT_EQ(fStore->getDataSize(setRow), 1);
    EXPECT_EQ(fStore->find("Nope"), -1);
}

TEST_F(ModelAccessTest, GetOfAMissingNameTracesItBeforeFailing) {
    cTraceLines trace(true);
    errorOf("cpp:get('Nope')");
    const std::vector<std::string> lines = trace.lines();
    // lines.size() stands for "not found", being one past the last index. Taking the minimum keeps
    // the first match, so later repeats of a line do not disturb the comparison of the two
    // positions.
    size_t missingLine = lines.size(), callstackLine = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("lua model->get(Nope) -DOES NOT EXIST") != std::string::npos)
            missingLine = std::min(missingLine, i);
        if (lines[i].find("Lua Callstack") != std::string::npos)
            callstackLine = std::min(callstackLine, i);
    }
    ASSERT_LT(missingLine, lines.size());
    EXPECT_LT(missingLine, callstackLine);
}

// ---- get, set, create ----

TEST_F(ModelAccessTest, ValuesKeepTheKindOfTheLastWrite) {
    // 0.5 has an exact binary form, so it survives the step from float to Lua's double and can be
    // compared with ==.
    EXPECT_EQ(number("cpp:get('Volume')"), 0.5);
    EXPECT_EQ(text("cpp:get('Title')"), "Kit A");
    EXPECT_EQ(number("cpp:get('Volume', false)"), 0.5);

    // A boolean has no kind of its own in the store: true is written as 1 and false as 0, and
    // reading gives the number back, not a boolean.
    run("cpp:set('Volume', true)");
    EXPECT_EQ(number("cpp:get('Volume')"), 1.0);
    run("cpp:set('Volume', false)");
    EXPECT_EQ(number("cpp:get('Volume')"), 0.0);

    run("cpp:set('Volume', 0.1)");
    // 0.1 has no exact binary form. The row keeps the nearest float, and widening that to double
    // gives about 0.1000000015, which differs from the script's own 0.1.
    EXPECT_EQ(number("cpp:get('Volume')"), static_cast<double>(0.1f));
    EXPECT_EQ(number("cpp:truncToFloat(0.1)"), static_cast<double>(0.1f));
    // This is how a script compares a stored value with a constant: truncToFloat rounds the
    // constant in the same way as the row did. The result is compared as a Lua boolean.
    EXPECT_EQ(run("return cpp:get('Volume') == cpp:truncToFloat(0.1)")[0], Diluculum::LuaValue(true));

    // A text row becomes a float row and back.
    run("cpp:set('Title', 3)");
    // isObject() tells the kinds apart: a row holding a text is an object row, and writing the
    // number 3 turns that off for the same row id.
    EXPECT_FALSE(fStore->isObject(fTextRow));
    // The doubled backslash leaves the escape to Lua, so the script really passes three bytes: a,
    // zero, b.
    run("cpp:set('Title', 'a\\0b')");
    EXPECT_TRUE(fStore->isObject(fTextRow));
    EXPECT_EQ(text("cpp:get('Title')"), "a") << "a text is stored up to its first zero byte";
}

TEST_F(ModelAccessTest, SetOfAnUnsupportedValueFailsAndLeavesTheRow) {
    // All three values get past the argument check and fail at the type check. Even nil does,
    // since it still counts as a second argument, while leaving it out gives the "Bad parameters!"
    // text.
    for (const char* value : {"{}", "nil", "print"}) {
        EXPECT_EQ(errorOf(std::string("cpp:set('Volume', ") + value + ")"),
                  callError("set", "ModelSet : Unknown type! Volume"))
            << value;
        EXPECT_FLOAT_EQ(fStore->getFloat(fFloatRow), 0.5f);
    }
}

TEST_F(ModelAccessTest, CreateMakesMissingRowsAndNeverTouchesExistingOnes) {
    cCountingObserver observer;
    // A handle made with true calls the observer during the write itself, as the exception test
    // below shows. That is what gives the zero count meaning, because this test never calls
    // sendNotifications.
    auto handle = fStore->createObserverHandle(&observer, true);
    fStore->addListener(handle, fFloatRow, 1);
    run("cpp:create('Volume', 0.75)");
    // Not even the kind may change: a text offered for an existing float row is ignored without an
    // error.
    run("cpp:create('Volume', 'text')");
    EXPECT_FLOAT_EQ(fStore->getFloat(fFloatRow), 0.5f);
    EXPECT_EQ(observer.changes, 0);

    // The `cpp` method does not store a table; the name merely gets a float row that reads 0.
    // Spreading a table over several rows is the work of the prelude's own create function.
    run("cpp:create('Table', {1, 2})");
    const int32_t tableRow = fStore->find("Table");
    ASSERT_NE(tableRow, -1);
    EXPECT_FALSE(fStore->isObject(tableRow));
    EXPECT_EQ(number("cpp:get('Table')"), 0.0);

    run("cpp:create('Name', 'Snare')");
    EXPECT_TRUE(fStore->isObject(fStore->find("Name")));
    EXPECT_EQ(text("cpp:get('Name')"), "Snare");

    run("cpp:create('Flag', true)");
    EXPECT_EQ(number("cpp:get('Flag')"), 1.0);
    // The observer is a local, while the store lives on until TearDown, so the listener is taken
    // off with the same handle, row and number before the observer goes away.
    fStore->removeListener(handle, fFloatRow, 1);
}

TEST_F(ModelAccessTest, VerboseTraceLinesFollowTheValueKind) {
    struct sCase {
        const char* chunk;
        const char* line;
    };
    // The cases share one store and run in order. The two get lines need the values from SetUp, so
    // they must stay ahead of the set calls that change Volume and Title.
    const sCase cases[] = {
        {"cpp:get('Volume')", "lua model->get(Volume) : 0.500000"},
        {"cpp:get('Title')", "lua model->get(Title) : Kit A"},
        {"cpp:set('Volume', true)", "lua model->set(Volume) : true (1)"},
        {"cpp:set('Volume', false)", "lua model->set(Volume) : false (0)"},
        {"cpp:set('Volume', 0.25)", "lua model->set(Volume) : 0.250000"},
        {"cpp:set('Title', 'Kit B')", "lua model->set(Title) : Kit B"},
        {"cpp:create('Fresh', 2)", "lua model->create(Fresh)"},
        {"cpp:nameToId('Volume')", "lua nameToId(Volume)"},
        {"cpp:getName(0.5)", "lua getName(0.500000)"},
        {"cpp:objectExists('Volume')", "lua objectExists(Volume)"},
        {"cpp:getParamSet('Title')", "getParamSet(Title)"},
    };
    for (const sCase& c : cases) {
        // A new capture for each case keeps a line traced by an earlier chunk from satisfying a
        // later check.
        cTraceLines trace(true);
        run(c.chunk);
        EXPECT_TRUE(trace.contains(c.line)) << c.chunk;
    }
    // The second argument of get silences its value line.
    cTraceLines trace(true);
    run("cpp:get('Volume', false)");
    EXPECT_FALSE(trace.contains("lua model->get(Volume)"));
}

TEST_F(ModelAccessTest, ModelCallsFormatNoTraceLineWithVerboseOff) {
    cTraceLines trace(false);
    // The calls are made in loops inside one chunk, covering text and float rows as well as the
    // fast functions. A single traced line from one of them is enough to fail the test.
    run("for i = 1, 100 do cpp:set('Volume', i) cpp:set('Title', 'x' .. i) "
        "local a, b = cpp:get('Volume'), cpp:get('Title') end "
        "local id = cpp:nameToId('Volume') for i = 1, 100 do fastModelSet(id, fastModelGet(id) + 1) end");
    EXPECT_TRUE(trace.lines().empty());
}

// ---- Names and ids ----

TEST_F(ModelAccessTest, NamesAndIdsMapBothWays) {
    EXPECT_EQ(number("cpp:nameToId('Volume')"), fFloatRow);
    // Looking up an unknown name is not an error here, unlike in get or set; the script receives
    // -1, which the functions taking a row id then refuse.
    EXPECT_EQ(number("cpp:nameToId('Nope')"), -1);
    EXPECT_EQ(run("return cpp:objectExists('Volume')")[0], Diluculum::LuaValue(true));
    EXPECT_EQ(run("return cpp:objectExists('Nope')")[0], Diluculum::LuaValue(false));
    EXPECT_EQ(run("return cpp:objectExists('volume')")[0], Diluculum::LuaValue(false))
        << "names are case-sensitive";
    const std::string id = std::to_string(fTextRow);
    EXPECT_EQ(text("cpp:getName(" + id + ")"), "Title");
    EXPECT_EQ(text("cpp:getName(" + id + ".9)"), "Title") << "truncated toward zero";
    // Cutting toward zero turns -0.5 into row 0, which is valid, whereas rounding down would give
    // -1 and an error.
    EXPECT_EQ(text("cpp:getName(-0.5)"), fStore->getName(0));
}

// ---- Meta rows and parameter sets ----

TEST_F(ModelAccessTest, CreateMetaMakesMemberRowsOnce) {
    run("cpp:createMeta('Volume', 'meta', '{ 0.5, 24, 0, 1 }')");
    run("cpp:createMeta('Volume', 'meta', 'other')");
    // The member row's name is the two names joined with a dot. It holds the first text because
    // the second call found the row in place and left it alone.
    EXPECT_EQ(storedText(fStore->find("Volume.meta")), "{ 0.5, 24, 0, 1 }");
    run("cpp:createMeta('Volume', 'step', 0.1)");
    run("cpp:createMeta('Volume', 'step', 7)");
    EXPECT_FLOAT_EQ(fStore->getFloat(fStore->find("Volume.step")), 0.1f);
    // The row itself need not exist.
    run("cpp:createMeta('Ghost', 'meta', 'x')");
    EXPECT_NE(fStore->find("Ghost.meta"), -1);
    EXPECT_EQ(fStore->find("Ghost"), -1);
}

TEST_F(ModelAccessTest, ParameterSetsGainEachRowOnceInOrder) {
    // A member name starting with Set_ takes another path: the id of the named row is appended to
    // a shared set row. Both true and the number 1 ask for that, and a row already in the set is
    // not added again.
    run("cpp:createMeta('Title', 'Set_State', true)");
    run("cpp:createMeta('Volume', 'Set_State', 1)");
    run("cpp:createMeta('Title', 'Set_State', true)");
    run("cpp:createMeta('InstanceId', 'Set_State', 0)");
    run("cpp:createMeta('InstanceId', 'Set_State', false)");
    run("cpp:createMeta('InstanceId', 'Set_State', 2)");
    std::vector<int32_t> ids;
    Model::getRawDataInts(fStore, fStore->find("Set_State"), ids);
    // SetUp made Volume before Title, yet Title comes first, so the order is that of the
    // createMeta calls. InstanceId is missing because 0, false and 2 add nothing.
    EXPECT_EQ(ids, (std::vector<int32_t>{fTextRow, fFloatRow}));
    // The names come back through the global _getParamSetReturn and not as a result of the call,
    // so the chunk has to read that global afterwards.
    const auto names = run(
        "cpp:getParamSet('Set_State') local t = _getParamSetReturn "
        "return #t, t[1], t[2]");
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].asNumber(), 2);
    EXPECT_EQ(names[1].asString(), "Title");
    EXPECT_EQ(names[2].asString(), "Volume");
    // false and other numbers never remove a member.
    run("cpp:createMeta('Title', 'Set_State', false)");
    Model::getRawDataInts(fStore, fStore->find("Set_State"), ids);
    EXPECT_EQ(ids.size(), 2u);
}

TEST_F(ModelAccessTest, GetParamSetOfAnEmptyOrOverwrittenSetRow) {
    Model::findOrCreateString(fStore, "Set_Empty", "");
    // number() puts "return" in front, which allows just an expression. The function called on the
    // spot lets getParamSet run as a statement before its global is read.
    EXPECT_EQ(number("(function() cpp:getParamSet('Set_Empty') return #_getParamSetReturn end)()"), 0);
    // A script that overwrote a set row with bytes that are no rows gets empty names, never a
    // read outside the store.
    const int32_t junk = fStore->findOrCreate("Set_Junk", Model::kObjectRow);
    // One real row id between SetUp and the test, and two ids outside the store, one too large and
    // one negative. Bad ids keep their places in the answer as empty names, so the count stays 3.
    const int32_t ids[] = {fFloatRow, 999999, -7};
    fStore->setData(junk, ids, sizeof ids);
    const auto names = run("cpp:getParamSet('Set_Junk') local t = _getParamSetReturn return #t, t[1], t[2], t[3]");
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0].asNumber(), 3);
    EXPECT_EQ(names[1].asString(), "Volume");
    EXPECT_EQ(names[2].asString(), "");
    EXPECT_EQ(names[3].asString(), "");
}

// ---- Raw data ----

TEST_F(ModelAccessTest, RawDataIsKeptAsUpperCaseHexText) {
    // Each byte becomes two digits, for example 16 becomes 10 and 171 becomes AB. Hex is needed
    // because a text row ends at its first zero byte, and this data begins with one.
    run("cpp:setRawDataState('Title', string.char(0, 255, 16, 171))");
    EXPECT_EQ(storedText(fTextRow), "00FF10AB");
    // The length 4 is passed explicitly, since building the string from the literal alone would
    // stop at the leading zero byte and give an empty text.
    EXPECT_EQ(text("cpp:getRawDataState('Title')"), std::string("\x00\xFF\x10\xAB", 4));
    run("cpp:setRawDataState('Title', '')");
    EXPECT_EQ(storedText(fTextRow), "");
    EXPECT_EQ(text("cpp:getRawDataState('Title')"), "");
}

TEST_F(ModelAccessTest, RawDataDecodingOfOddAndForeignTexts) {
    // The results follow from counting a character that is no hex digit as -1, with all bits set.
    // As the high digit in "G1" it leaves F1; as the low digit in "1G" it covers the 1 and gives
    // FF. The end of the text acts the same way, so the c of "abc" gives FF. Lower-case digits are
    // accepted.
    const std::pair<const char*, std::string> cases[] = {
        {"abc", "\xAB\xFF"},  // a lone last digit pairs with the end of the text
        {"G1", "\xF1"},
        {"1G", "\xFF"},
        {"ff00", std::string("\xFF\x00", 2)},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The text is written directly to the store, because setRawDataState would encode it and
        // could not produce such odd content. The size -1 goes with a zero-terminated text.
        fStore->setData(fTextRow, c.first, -1);
        EXPECT_EQ(text("cpp:getRawDataState('Title')"), c.second) << c.first;
    }
    // A float row has no text: no bytes.
    EXPECT_EQ(text("cpp:getRawDataState('Volume')"), "");
}

// ---- fastModelGet / fastModelSet ----

TEST_F(ModelAccessTest, FastFunctionsReadAndWriteByRow) {
    const std::string id = std::to_string(fFloatRow);
    const std::string textId = std::to_string(fTextRow);
    EXPECT_EQ(number("fastModelGet(" + id + ")"), 0.5);
    EXPECT_EQ(text("fastModelGet(" + textId + ")"), "Kit A");
    EXPECT_EQ(text("fastModelGet('" + textId + "')"), "Kit A") << "a number in a string converts";
    EXPECT_EQ(number("fastModelGet(nil)"), fStore->getFloat(0)) << "nil reads row 0";
    EXPECT_EQ(number("fastModelGet(" + id + ".7)"), 0.5) << "truncated";

    EXPECT_EQ(number("fastModelSet(" + id + ", 7)"), 7) << "returns its last argument";
    EXPECT_FLOAT_EQ(fStore->getFloat(fFloatRow), 7.0f);
    run("fastModelSet(" + id + ", 0.1)");
    // Exact equality holds here because both sides are floats rounded from 0.1.
    EXPECT_EQ(fStore->getFloat(fFloatRow), 0.1f);
    run("fastModelSet(" + id + ", true)");
    EXPECT_FLOAT_EQ(fStore->getFloat(fFloatRow), 1.0f);
    run("fastModelSet(" + id + ", false)");
    EXPECT_FLOAT_EQ(fStore->getFloat(fFloatRow), 0.0f);
    run("fastModelSet(" + textId + ", 'Kit\\0B')");
    EXPECT_EQ(storedText(fTextRow), "Kit");

    // A long text comes back whole.
    const std::string longText(5000, 'q');
    // A length of 5000 would show a text being cut to a small fixed buffer on its way back to Lua.
    fStore->setData(fTextRow, longText.c_str(), -1);
    EXPECT_EQ(text("fastModelGet(" + textId + ")"), longText);
}

TEST_F(ModelAccessTest, FastModelSetRefusesValuesItCannotStore) {
    const std::string id = std::to_string(fFloatRow);
    // The last entry is wrapped in std::string because the loop deduces one element type for the
    // whole braced list.
    for (const std::string& call : {"fastModelSet(" + id + ", nil)", "fastModelSet(" + id + ")",
                                   "fastModelSet(" + id + ", {})", std::string("fastModelSet()")}) {
        cTraceLines trace(false);
        EXPECT_EQ(errorOf(call), "[string \"test\"]:1: fastModelSet") << call;
        EXPECT_TRUE(trace.contains("Lua Callstack")) << call;
    }
    EXPECT_FLOAT_EQ(fStore->getFloat(fFloatRow), 0.5f);
}

TEST_F(ModelAccessTest, CopiesOfTheFastFunctionsWithoutTheirStoreRaise) {
    // Through a value list (the echo proc) a C function comes back without its upvalue.
    const std::string id = std::to_string(fFloatRow);
    for (const char* name : {"fastModelGet", "fastModelSet"}) {
        SCOPED_TRACE(name);
        // `copy` is a global on purpose, so the chunks run after this one can still reach it.
        run(std::string("copy = cpp:proc('echo', ") + name + ")");
        EXPECT_EQ(text("tostring(copy ~= " + std::string(name) + ")"), "true");
        // The row id and the value are both good, so the missing store is the sole reason left for
        // the error.
        EXPECT_EQ(withoutPosition(errorOf("copy(" + id + ", 3)")), std::string(name) + " : no model store");
    }
    EXPECT_FLOAT_EQ(fStore->getFloat(fFloatRow), 0.5f);
    EXPECT_EQ(number("fastModelGet(" + id + ")"), 0.5);
}

TEST_F(ModelAccessTest, AnExceptionOfADirectListenerBecomesALuaError) {
    cCountingObserver observer;
    observer.throwOnChange = true;
    auto handle = fStore->createObserverHandle(&observer, true);
    fStore->addListener(handle, fFloatRow, 1);
    const std::string id = std::to_string(fFloatRow);
    EXPECT_EQ(withoutPosition(errorOf("fastModelSet(" + id + ", 3)")), "fastModelSet : listener refused");
    // The two paths word the error differently. The fast function puts its own name in front,
    // while for the `cpp` method just the listener's text is looked for.
    EXPECT_THAT(errorOf("cpp:set('Volume', 4)"), ::testing::HasSubstr("listener refused"));
    EXPECT_EQ(observer.changes, 2);
    // The state goes on working.
    observer.throwOnChange = false;
    EXPECT_EQ(number("fastModelSet(" + id + ", 5)"), 5);
    EXPECT_FLOAT_EQ(fStore->getFloat(fFloatRow), 5.0f);
    fStore->removeListener(handle, fFloatRow, 1);
}

TEST_F(ModelAccessTest, FastFunctionsOfTwoStatesUseTheirOwnStores) {
    auto otherStore = Model::createStore(100);
    auto other = createLuaWithModelConnection(otherStore, fGlobals, nullptr, nullptr, true);
    const int32_t row = Model::findOrCreateFloat(otherStore, "Volume", 0.25f);
    // Both stores have a row named Volume, and the row ids may even be equal. The number written
    // must land in the store bound to the calling state, which a store shared by the states would
    // break.
    other->doString("fastModelSet(" + std::to_string(row) + ", 9)", "other");
    EXPECT_FLOAT_EQ(otherStore->getFloat(row), 9.0f);
    EXPECT_FLOAT_EQ(fStore->getFloat(fFloatRow), 0.5f);
    other.reset();
}

}  // namespace
