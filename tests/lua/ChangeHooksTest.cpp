// Change hooks of `cpp` (onChangeHook, onChangeUnhook, the custom observer handle) and the
// diagnostic calls (trace, traceEnable, alert, luaThrow, modelDebugDump, debug, the flushes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Alert.h"
#include "LuaTestSupport.h"

namespace {

using luatest::cTraceLines;
using ::testing::HasSubstr;

// Gives each test the float rows A, B and C and a Lua recorder. The usual path is to hook rows in
// Lua, change them in the store, send the notifications and then take the ids that luaModelChange
// was called with.
class ChangeHooksTest : public luatest::LuaConnectionTest {
protected:
    void SetUp() override {
        LuaConnectionTest::SetUp();
        for (const char* name : {"A", "B", "C"})
            fStore->findOrCreate(name, Model::kFloatRow);
        recordChanges(*fLua);
    }
    // Static and given the connection, because a test that makes a second connection has to
    // install the recorder there as well. Running it again empties the list and replaces whatever
    // luaModelChange the script had.
    static void recordChanges(cLuaWithModelConnection& lua) {
        lua.doString("changes = {}\n"
                     "function luaModelChange(id) changes[#changes + 1] = id end",
                     "");
    }
    static std::vector<int> takeChanges(cLuaWithModelConnection& lua) {
        std::vector<int> ids;
        // Puts an empty table in place before returning the old one, so each recorded id is taken
        // once and the next call sees only newer changes.
        for (const auto& entry : lua.doString("local c = changes; changes = {}; return c", "")[0].asTable())
            ids.push_back(entry.second.asInteger());
        return ids;
    }
    std::vector<int> takeChanges() { return takeChanges(*fLua); }
    void change(const std::string& name) {
        const int32_t row = fStore->find(name);
        // Adds 1 to the present value, so every call is a real change, however often a row is
        // changed. The row must exist, as the result of find is used unchecked.
        fStore->setFloat(row, fStore->getFloat(row) + 1.0f);
    }
    // The text that stands before the message of any failing cpp method; the full messages are
    // compared exactly.
    static std::string call(const std::string& method) {
        return "Error found when calling '" + method + "': ";
    }
};

// An id names one row and a row has one id. Calls that break this, or pass wrong arguments, must
// fail and leave the hook of A under id 1 as it was.
TEST_F(ChangeHooksTest, HookErrorsChangeNothing) {
    run("cpp:onChangeHook('A', 1)");
    struct Case {
        const char* chunk;
        std::string expected;
    };
    // The texts, spelling included, must match to the letter. The id is looked up before the row:
    // hooking A with 1.7 reports the used id, while A with the free id 2 reports the row. Numbers
    // given as strings are refused, not converted.
    const Case cases[] = {
        {"cpp:onChangeHook('Nope', 5)", call("onChangeHook") + "onChangeHook() no such param Nope"},
        {"cpp:onChangeHook('B', 1)",
         call("onChangeHook") + "onChangeHook() luaListenId aldready hooked! B"},
        {"cpp:onChangeHook('A', 1.7)",  // 1.7 is id 1
         call("onChangeHook") + "onChangeHook() luaListenId aldready hooked! A"},
        {"cpp:onChangeHook('A', 2)", call("onChangeHook") + "onChangeHook() tried to hook cpp twice! A"},
        {"cpp:onChangeUnhook(9)", call("onChangeUnhook") + "onChangeUnhook() no such luaListenId"},
        {"cpp:onChangeHook('B')", call("onChangeHook") + "onChangeHook() Bad parameters!"},
        {"cpp:onChangeHook(1, 2)", call("onChangeHook") + "onChangeHook() Bad parameters!"},
        {"cpp:onChangeHook('B', '2')", call("onChangeHook") + "onChangeHook() Bad parameters!"},
        {"cpp:onChangeHook('B', 2, 3)", call("onChangeHook") + "onChangeHook() Bad parameters!"},
        {"cpp:onChangeUnhook('1')", call("onChangeUnhook") + "onChangeUnhook() Bad parameters!"},
        {"cpp:onChangeUnhook()", call("onChangeUnhook") + "onChangeUnhook() Bad parameters!"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the call stack of an earlier failure cannot satisfy the
        // check.
        cTraceLines trace;
        EXPECT_EQ(errorOf(c.chunk), c.expected) << c.chunk;
        EXPECT_TRUE(trace.contains("Lua Callstack")) << c.chunk;
    }
    // The first hook still works; B, never hooked, is not told.
    change("A");
    change("B");
    EXPECT_EQ(fLua->sendNotifications(0.0f, true), 1u);
    EXPECT_EQ(takeChanges(), std::vector<int>{1});
    run("cpp:onChangeUnhook(1)");
    change("A");
    fLua->sendNotifications(0.0f, true);
    EXPECT_TRUE(takeChanges().empty());
}

// Unhooking cuts the tie between id and row but leaves the store listener in place. Hooking the
// row again must reuse that listener, or each round would add one more notification for a single
// change.
TEST_F(ChangeHooksTest, UnhookedRowCanBeHookedAgainOnItsFirstListener) {
    run("cpp:onChangeHook('A', 1) cpp:onChangeHook('B', 2)");
    run("cpp:onChangeUnhook(1)");
    change("A");
    change("B");
    // A's listener still fires (one notification) but calls no Lua function.
    EXPECT_EQ(fLua->sendNotifications(0.0f, true), 2u);
    EXPECT_EQ(takeChanges(), std::vector<int>{2});

    run("cpp:onChangeHook('A', 3)");
    change("A");
    EXPECT_EQ(fLua->sendNotifications(0.0f, true), 1u);  // one listener, not two
    EXPECT_EQ(takeChanges(), std::vector<int>{3});
    // The freed id may name another row now.
    run("cpp:onChangeHook('C', 1)");
    change("C");
    fLua->sendNotifications(0.0f, true);
    EXPECT_EQ(takeChanges(), std::vector<int>{1});
}

TEST_F(ChangeHooksTest, ListenerMayUnhookAndHookWhileBeingTold) {
    // Replaces the fixture's recorder with one that moves A to the next id from inside the
    // callback.
    run("function luaModelChange(id)\n"
        "  changes[#changes + 1] = id\n"
        "  cpp:onChangeUnhook(id)\n"
        "  cpp:onChangeHook('A', id + 1)\n"
        "end\n"
        "cpp:onChangeHook('A', 1)");
    change("A");
    fLua->sendNotifications(0.0f, true);
    change("A");
    fLua->sendNotifications(0.0f, true);
    // The first send reports 1 and hooks A as 2; the second reports 2. A hook made during a send
    // must neither fire in that same send nor get lost.
    EXPECT_EQ(takeChanges(), (std::vector<int>{1, 2}));
}

// Each first hook of a row takes one notification item of the connection, and the item is not
// given back. The test uses up all 8192 and then checks what still works.
TEST_F(ChangeHooksTest, FirstHooksUseUpTheNotificationItems) {
    constexpr int kItems = 8192;
    std::shared_ptr<Model::iStore> store = Model::createStore(kItems + 100);
    // Runs to kItems inclusive, which makes 8193 rows: R0 to R8191 take the items, and R8192 is
    // the one too many.
    for (int i = 0; i <= kItems; ++i)
        store->findOrCreate("R" + std::to_string(i), Model::kFloatRow);
    std::shared_ptr<cLuaWithModelConnection> lua =
        createLuaWithModelConnection(store, fGlobals, &fListener, nullptr, true);
    // Row number and hook id are the same here, so id 0 belongs to R0 and -1 stays free for the
    // attempts below.
    lua->doString("for i = 0, " + std::to_string(kItems - 1) + " do cpp:onChangeHook('R' .. i, i) end",
                  "");
    const std::string full =
        "c.fNotificationItemsFree.empty()  (you need to set a higher MaxListeners)";
    // Runs the chunk under pcall and returns its error text, or an empty string on success, so an
    // expected failure comes back as a value instead of leaving doString.
    auto errorOn = [&lua](const std::string& chunk) {
        return lua->doString("local ok, m = pcall(function() " + chunk +
                                 " end) return ok and '' or m",
                             "")[0]
            .asString();
    };
    const std::string last = "R" + std::to_string(kItems);
    EXPECT_THAT(errorOn("cpp:onChangeHook('" + last + "', -1)"), HasSubstr(full));
    // Unhooking frees no item; the row that failed recorded nothing.
    EXPECT_EQ(errorOn("cpp:onChangeUnhook(0)"), "");
    EXPECT_THAT(errorOn("cpp:onChangeHook('" + last + "', -1)"), HasSubstr(full));
    // Shows that the failed hooks did not keep id -1; otherwise this unhook would succeed.
    EXPECT_EQ(errorOn("cpp:onChangeUnhook(-1)"),
              call("onChangeUnhook") + "onChangeUnhook() no such luaListenId");
    // A row hooked before reuses its listener.
    EXPECT_EQ(errorOn("cpp:onChangeHook('R0', -1)"), "");
    // This connection needs its own recorder; the one from SetUp was installed in fLua.
    recordChanges(*lua);
    store->setFloat(store->find("R0"), 1.0f);
    EXPECT_EQ(lua->sendNotifications(0.0f, true), 1u);
    EXPECT_EQ(takeChanges(*lua), std::vector<int>{-1});
}

// A row whose companion "<row>.AudioToGui" is not 0 at its first hook listens on the custom
// handle; a companion of 0 or none at all leaves it on the connection's own. sendNotifications
// delivers only the latter, so the two routes can be told apart.
TEST_F(ChangeHooksTest, RowsHandedToTheGuiListenOnTheCustomHandle) {
    fStore->setFloat(fStore->findOrCreate("A.AudioToGui", Model::kFloatRow), 1.0f);
    fStore->findOrCreate("B.AudioToGui", Model::kFloatRow);  // holds 0
    // C has no companion row.
    std::shared_ptr<Model::iObserverHandle> custom = fStore->createObserverHandle(nullptr, false);
    std::shared_ptr<cLuaWithModelConnection> gui =
        createLuaWithModelConnection(fStore, fGlobals, &fListener, custom, true);
    recordChanges(*gui);
    gui->doString("cpp:onChangeHook('A', 1) cpp:onChangeHook('B', 2) cpp:onChangeHook('C', 3)", "");

    for (const char* name : {"A", "B", "C"})
        change(name);
    // B and C arrive here; the change of A waits on the custom handle.
    EXPECT_EQ(gui->sendNotifications(0.0f, true), 2u);
    std::vector<int> ids = takeChanges(*gui);
    // Sorted because the test does not depend on the order in which the two rows are told.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{2, 3}));

    // Delivers the waiting change of A, from the script's side.
    gui->doString("cpp:flushCustomObserver()", "");
    EXPECT_EQ(takeChanges(*gui), std::vector<int>{1});
    change("A");
    EXPECT_EQ(gui->sendNotifications(0.0f, true), 0u);
    EXPECT_EQ(fStore->flushObserver(custom), 1);  // the handle's owner flushes too
    EXPECT_EQ(takeChanges(*gui), std::vector<int>{1});

    // The companion's value counts at the first hook only: the listener stays where it is.
    gui->doString("cpp:onChangeUnhook(1)", "");
    // With the companion now 0, a fresh choice would put A on the connection's own handle. Id 4
    // arriving through the custom flush, and not through sendNotifications, shows that the old
    // listener was reused.
    fStore->setFloat(fStore->find("A.AudioToGui"), 0.0f);
    gui->doString("cpp:onChangeHook('A', 4)", "");
    change("A");
    EXPECT_EQ(gui->sendNotifications(0.0f, true), 0u);
    gui->doString("cpp:flushCustomObserver()", "");
    EXPECT_EQ(takeChanges(*gui), std::vector<int>{4});

    // A connection without a custom handle hooks every row on its own handle.
    run("cpp:onChangeHook('A', 1)");
    change("A");
    EXPECT_EQ(fLua->sendNotifications(0.0f, true), 1u);

    // A change still queued on the owner's handle when the connection goes is dropped with it.
    change("A");
    // The store and the custom handle live on after the connection. The flush must then find
    // nothing, as delivering the change would call into a destroyed object.
    gui.reset();
    EXPECT_EQ(fStore->flushObserver(custom), 0);
}

// The error starts in Lua, passes through the C++ flush and must come out as a Lua error that
// pcall can catch, naming both the method and the listener's own text.
TEST_F(ChangeHooksTest, ListenerErrorsLeaveTheCustomFlushAsLuaErrors) {
    fStore->setFloat(fStore->findOrCreate("A.AudioToGui", Model::kFloatRow), 1.0f);
    std::shared_ptr<Model::iObserverHandle> custom = fStore->createObserverHandle(nullptr, false);
    std::shared_ptr<cLuaWithModelConnection> gui =
        createLuaWithModelConnection(fStore, fGlobals, &fListener, custom, true);
    gui->doString("function luaModelChange(id) error('bad listener ' .. id) end\n"
                  "cpp:onChangeHook('A', 5)",
                  "");
    change("A");
    const std::string message =
        gui->doString("local ok, m = pcall(function() cpp:flushCustomObserver() end) return m", "")[0]
            .asString();
    EXPECT_THAT(message, HasSubstr("Error found when calling 'flushCustomObserver'"));
    EXPECT_THAT(message, HasSubstr("bad listener 5"));
    // The connection must still run scripts after the error.
    EXPECT_EQ(gui->doString("return 6 * 7", "")[0].asNumber(), 42.0);
}

TEST_F(ChangeHooksTest, CallsThatReturnNothing) {
    // flushCustomObserver without a custom handle does nothing.
    for (const char* chunk :
         {"return select('#', cpp:debug())", "return select('#', cpp:debug(1, 'x', {}))",
          "return select('#', cpp:flushCustomObserver())", "return select('#', cpp:flushModelSync(1))",
          "return select('#', cpp:modelDebugDump())", "return select('#', cpp:trace('x'))",
          "return select('#', cpp:traceEnable(false))"}) {
        // select('#', ...) counts the returned values, so a method that returned a single nil
        // would give 1 and fail here.
        EXPECT_EQ(run(chunk).at(0).asNumber(), 0.0) << chunk;
    }
}

TEST_F(ChangeHooksTest, DiagnosticBadParameters) {
    for (const char* method : {"trace", "traceEnable", "alert", "luaThrow"}) {
        // No argument, a number, and two strings. None fits these methods: trace accepts a second
        // argument, but it has to be a boolean.
        for (const char* args : {"", "1", "'a', 'b'"}) {
            const std::string chunk = std::string("cpp:") + method + "(" + args + ")";
            EXPECT_EQ(errorOf(chunk), call(method) + method + "() Bad parameters!") << chunk;
        }
    }
    EXPECT_EQ(errorOf("cpp:traceEnable('true')"), call("traceEnable") + "traceEnable() Bad parameters!");
}

TEST_F(ChangeHooksTest, TraceWritesOnlyWhileVerbose) {
    {
        // The inner block ends the quiet capture before the verbose one begins.
        cTraceLines trace(false);
        run("cpp:trace('quiet')");
        run("cpp:trace('quiet too', false)");
        // One search covers both calls, as "quiet too" contains "quiet" as well.
        EXPECT_FALSE(trace.contains("quiet"));
        // What a script must tell goes to the log all the same.
        run("cpp:trace('told', true)");
        EXPECT_TRUE(trace.contains("LUA_TRACE:told"));
    }
    cTraceLines trace(true);
    run("cpp:trace('loud')");
    EXPECT_TRUE(trace.contains("LUA_TRACE:loud"));
}

// The "pre" line is written under the old setting and the "post" line under the new one. Switching
// on therefore logs only "post", switching off only "pre", and a call that changes nothing logs
// both or neither.
TEST_F(ChangeHooksTest, TraceEnableSwitchesTheProcessFlag) {
    struct Case {
        bool before;
        bool on;
        bool pre;
        bool post;
    };
    const Case cases[] = {
        {false, true, false, true},
        {true, false, true, false},
        {true, true, true, true},
        {false, false, false, false},
    };
    for (const Case& c : cases) {
        cTraceLines trace(c.before);
        setTraceEnabled(c.before);
        // The log shows the argument as 1 or 0, not as true or false.
        const int number = c.on ? 1 : 0;
        run(std::string("cpp:traceEnable(") + (c.on ? "true" : "false") + ")");
        EXPECT_EQ(isTraceEnabled(), c.on);
        EXPECT_EQ(trace.contains("lua traceEnable(" + std::to_string(number) + ") pre"), c.pre);
        EXPECT_EQ(trace.contains("lua traceEnable(" + std::to_string(number) + ") post"), c.post);
    }
}

TEST_F(ChangeHooksTest, LuaThrowCarriesTheTextAfterTheCallStack) {
    cTraceLines trace;
    EXPECT_EQ(errorOf("cpp:luaThrow('custom failure')"), call("luaThrow") + "custom failure");
    const std::vector<std::string> lines = trace.lines();
    // Both searches run over the same copy of the lines, so the two iterators can be compared as
    // positions in the log.
    const auto callStack = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Lua Callstack") != std::string::npos;
    });
    const auto thrown = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("LuaRunTimeError") != std::string::npos &&
               line.find(" thrown at ") != std::string::npos;
    });
    // Asserted before the comparison: a missing "thrown" line would give end(), which lies after
    // any call stack line and would pass the order check.
    ASSERT_NE(callStack, lines.end());
    ASSERT_NE(thrown, lines.end());
    EXPECT_LT(callStack, thrown);
    EXPECT_EQ(run("return 1")[0].asNumber(), 1.0);
}

// The method returns nothing to the script; its result is a text file in the user domain, which is
// read back here and must name the row.
TEST_F(ChangeHooksTest, ModelDebugDumpWritesTheStore) {
    fStore->setFloat(fStore->find("B"), 2.5f);
    run("cpp:modelDebugDump()");
    std::string dump;
    fGlobals->getTextResource("user", "Settings/model_debug.txt", false, dump);
    EXPECT_THAT(dump, HasSubstr("B"));
}

// Shows every box it is asked for and answers as told.
class cCountingAlerts : public iAlertHandler {
public:
    bool showAlert(const std::string&, const std::string& text) override {
        // Recorded before answering, so a box that is then cancelled still counts as shown. The
        // title is ignored.
        texts.push_back(text);
        return answer;
    }
    std::vector<std::string> texts;
    bool answer = true;
};

// Alert state, such as the mute after a cancel, is shared beyond one test, so it is reset both
// before and after each one.
class AlertTest : public luatest::LuaConnectionTest {
protected:
    void SetUp() override {
        LuaConnectionTest::SetUp();
        resetAlertStateForTesting();
        setAlertHandler(&fAlerts);
    }
    void TearDown() override {
        resetAlertStateForTesting();
        LuaConnectionTest::TearDown();
    }
    cCountingAlerts fAlerts;
};

TEST_F(AlertTest, CancelMutesLaterAlerts) {
    run("cpp:alert('first')");
    fAlerts.answer = false;
    run("cpp:alert('second')");
    run("cpp:alert('third')");
    // The second box is shown and answered with false; only the third, which comes after that
    // answer, is held back.
    EXPECT_EQ(fAlerts.texts, (std::vector<std::string>{"first", "second"}));
}

TEST_F(AlertTest, AwayFromTheMessageThreadTheTextIsHandedOver) {
    juce::MessageManager::getInstance();  // this thread becomes the message thread
    // The script runs on another thread, which is joined before this thread uses fLua again. Only
    // one text can wait, so the second alert is dropped.
    std::thread audio([this] {
        fLua->doString("cpp:alert('from the audio side') cpp:alert('dropped while one waits')", "");
    });
    audio.join();
    EXPECT_TRUE(fAlerts.texts.empty());
    // Nothing was shown until this call, which shows the waiting text on the message thread and
    // returns true for it.
    EXPECT_TRUE(showPostedAlert());
    EXPECT_EQ(fAlerts.texts, std::vector<std::string>{"from the audio side"});
    run("cpp:alert('on the message thread')");
    // An alert raised on the message thread itself reaches the handler at once, without
    // showPostedAlert.
    EXPECT_EQ(fAlerts.texts.size(), 2u);
    // Undoes the getInstance above, so later tests do not inherit this message manager.
    juce::MessageManager::deleteInstance();
}

}  // namespace
