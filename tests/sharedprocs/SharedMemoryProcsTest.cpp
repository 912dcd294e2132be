// Named blocks of shared memory through the procs of GUI states: in one process, between
// windows, and between two processes.
#include <gtest/gtest.h>

#include "TraceLines.h"
#include <sys/wait.h>

#include <algorithm>
#include <boost/interprocess/mapped_region.hpp>
#include <string>

#include "GGUI.h"
#include "ResourceLock.h"
#include "SharedProcsTestSupport.h"

using namespace sharedprocstest;

namespace {

// Drives the shared-memory procs by building Lua call texts, running them in a window's state and
// comparing how many results come back and what the first one is. The helpers without a window
// argument use the fixture's own window, and the overloads taking one let a test look at the same
// block from elsewhere. Updates name Lua functions, which must already exist in the state that
// runs the set.
class SharedMemoryProcs : public SharedProcsFixture {
protected:
    // These functions are defined in the fixture window's state. Tests that update from a child
    // process define their own functions in the window made there.
    void SetUp() override {
        SharedProcsFixture::SetUp();
        // Update functions of the tests.
        run("function appendX(t) return t .. 'x' end\n"
            "function same(t) return t end\n"
            "function nothing(t) end\n"
            "function number(t) return 5 end\n"
            "function sized(n) return function(t) return string.rep('s', n) end end\n");
    }
    // The rest is pasted in before the closing bracket, so it must bring its own leading comma.
    // Names go between single quotes unescaped and must hold no quote or backslash.
    static std::string call(const std::string& proc, const std::string& name, const std::string& rest = "") {
        return "cpp:proc('" + proc + "', '" + name + "'" + rest + ")";
    }
    // The function is passed as Lua text, so a name, a call such as sized(999) or a whole function
    // expression will do. It sits in single quotes, so quotes inside it must be double ones.
    static std::string setCall(const std::string& name, const std::string& function) {
        return "cpp:proc('setSharedMemory', 0, '" + name + "', '" + function + "')";
    }
    // {count of results, first result as text or "nil"} of a proc call in a window.
    static std::pair<int, std::string> resultsOf(sWindow& window, const std::string& callText) {
        // The leading return hands the proc's results on to C++; without it the count would be 0
        // for every call.
        const auto results = window.run("return " + callText);
        // The count separates no result from an odd one: an empty list gives {0, "nil"}, while a
        // single Lua nil or a number gives {1, "?"}. The boolean true and the string 'true' look
        // alike here.
        return {static_cast<int>(results.size()),
                results.empty() ? "nil"
                : results[0].type() == LUA_TSTRING ? results[0].asString()
                : results[0].type() == LUA_TBOOLEAN ? (results[0].asBoolean() ? "true" : "false")
                                                    : "?"};
    }
    std::pair<int, std::string> resultsOf(const std::string& callText) { return resultsOf(*fWindow, callText); }
    // Reading this way makes the block if it is missing, so a test that asks whether a block
    // exists must call getSharedMemory instead. While the lock is held the answer is "nil", not
    // the text.
    std::string textOf(sWindow& window, const std::string& name) {
        return resultsOf(window, call("getOrCreateSharedMemory", name)).second;
    }
    std::string textOf(const std::string& name) { return textOf(*fWindow, name); }
    // Stores a text in a block through the window's procs.
    void store(const std::string& name, const std::string& text) {
        // Through the state, not through source text: the texts may hold any brackets.
        (*fWindow->lua->getLuaState())["storedText"] = Diluculum::LuaValue(text);
        // The function ignores the old text, so the set replaces the content instead of extending
        // it.
        run("function storeIt(t) return storedText end");
        // A failed assertion leaves only this helper; the calling test goes on.
        ASSERT_EQ(resultsOf(setCall(name, "storeIt")).second, "true");
    }
};

using tResult = std::pair<int, std::string>;

TEST_F(SharedMemoryProcs, BlocksAreMadeReadSetAndClearedAcrossWindows) {
    const std::string name = blockName("life");
    // Nobody made it yet: nothing.
    EXPECT_EQ(resultsOf(call("getSharedMemory", name)), tResult(0, "nil"));
    EXPECT_EQ(resultsOf(call("getOrCreateSharedMemory", name)), tResult(1, ""));
    // From now on another window sees it.
    auto other = newWindow();
    EXPECT_EQ(resultsOf(*other, call("getSharedMemory", name)), tResult(1, ""));

    // Each round gets the text the round before left: "", then "x", then "xx", ending at "xxx".
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(resultsOf(setCall(name, "appendX")), tResult(1, "true"));
    EXPECT_EQ(textOf(name), "xxx");
    EXPECT_EQ(resultsOf(*other, call("getSharedMemory", name)), tResult(1, "xxx"));

    // Clearing returns no results even when it succeeds, so the count alone proves nothing and the
    // text is read afterwards.
    EXPECT_EQ(resultsOf(*other, call("clearSharedMemory", name)), tResult(0, "nil"));
    EXPECT_EQ(textOf(name), "");
    // Every byte is zero again.
    boost::interprocess::shared_memory_object object(boost::interprocess::open_only, name.c_str(),
                                                     boost::interprocess::read_only);
    // The block is opened directly by its name, past the procs, because a text read says nothing
    // about the bytes behind the text.
    boost::interprocess::offset_t size = 0;
    ASSERT_TRUE(object.get_size(size));
    // Clearing keeps the block at its full size.
    EXPECT_EQ(size, 1000);
    boost::interprocess::mapped_region region(object, boost::interprocess::read_only);
    const char* bytes = static_cast<const char*>(region.get_address());
    EXPECT_EQ(std::count(bytes, bytes + 1000, 0), 1000);
}

TEST_F(SharedMemoryProcs, UpdateResultsThatDoNotFitLeaveTheBlock) {
    const std::string name = blockName("fit");
    store(name, "before");
    // The cases sit on the edge of the 1000-byte block: 999 characters still fit, 1000 do not. A
    // function without a result is refused in the same way, with no results and the old text kept.
    const struct {
        const char* function;
        tResult result;
        std::string text;
    } cases[] = {
        {"nothing", {0, "nil"}, "before"},
        {"sized(1000)", {0, "nil"}, "before"},
        {"sized(5000)", {0, "nil"}, "before"},
        {"sized(999)", {1, "true"}, std::string(999, 's')},
        {"sized(0)", {1, "true"}, ""},
    };
    // The cases build on each other in one block. The refused ones come first and must all leave
    // "before"; the last one must shrink 999 characters to an empty text.
    for (const auto& c : cases) {
        EXPECT_EQ(resultsOf(setCall(name, c.function)), c.result) << c.function;
        EXPECT_EQ(textOf(name), c.text) << c.function;
    }
}

TEST_F(SharedMemoryProcs, BlockTextIsPassedAsAValueAndNeverRun) {
    const std::string name = blockName("inject");
    // If the block's text were pasted into Lua source between long brackets, the first three could
    // close the string and run what follows. Lua also drops a line break right after an opening
    // long bracket, which the fourth would show, and the fifth would end the test process if run.
    const std::string hostile[] = {
        "]] .. (function() pwned = true end)() .. [[",
        "]]) pwned = true --",
        "]==] pwned = true",
        "\nleading line break kept",
        "os.exit(3)",
    };
    for (const std::string& text : hostile) {
        store(name, text);
        EXPECT_EQ(resultsOf(setCall(name, "appendX")), tResult(1, "true")) << text;
        EXPECT_EQ(textOf(name), text + "x");
        // The global pwned is set only if part of a text ran as code.
        EXPECT_EQ(run("return pwned == nil")[0].asBoolean(), true) << text;
        // Handing the text back unchanged checks the way in and out once more, now with the
        // appended x.
        EXPECT_EQ(resultsOf(setCall(name, "same")), tResult(1, "true"));
        EXPECT_EQ(textOf(name), text + "x");
    }
}

TEST_F(SharedMemoryProcs, FailingUpdateFunctionsLeaveTheBlockAndReleaseTheLock) {
    const std::string name = blockName("fail");
    store(name, "kept");
    // In order: an undefined name, a function that raises an error, text that does not parse, and
    // a function that returns a number where a string is needed. The last is checked only up to
    // the shorter prefix.
    const struct {
        const char* function;
        const char* errorStart;
    } cases[] = {
        {"noSuchFunction", "Error found when calling 'proc': Lua doString exception: "},
        {"function(t) error(\"boom\") end", "Error found when calling 'proc': Lua doString exception: "},
        {"(", "Error found when calling 'proc': Lua doString exception: "},
        {"number", "Error found when calling 'proc': "},
    };
    for (const auto& c : cases) {
        const std::string message = errorOf(setCall(name, c.function));
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with check.
        EXPECT_EQ(message.rfind(c.errorStart, 0), 0u) << c.function << ": " << message;
        // Unchanged, and the lock is free again (a get would return nothing while it is held).
        EXPECT_EQ(resultsOf(call("getSharedMemory", name)), tResult(1, "kept")) << c.function;
        // Asks the globals directly, under the same pair of group and block name that the lock
        // test uses to hold a block.
        EXPECT_FALSE(fGlobals->isResourceLocked("ZidorUvaz/app", name, false));
    }
    // A name the shared-memory library refuses: an error, and the lock is released.
    const std::string bad = blockName("a/b");
    // The slash inside the name is what gets refused.
    EXPECT_NE(errorOf(call("getOrCreateSharedMemory", bad)), "");
    EXPECT_FALSE(fGlobals->isResourceLocked("ZidorUvaz/app", bad, false));
}

TEST_F(SharedMemoryProcs, AReadOnlyOpeningIsReopenedForWriting) {
    // Opened first for reading while another window made it: a set must not write through the
    // read-only mapping.
    const std::string made = blockName("made");
    auto other = newWindow();
    EXPECT_EQ(resultsOf(*other, call("getOrCreateSharedMemory", made)), tResult(1, ""));
    // This get leaves the fixture's window with a read-only mapping, the state the next set has to
    // cope with. The order of these calls is the point of the test.
    EXPECT_EQ(resultsOf(call("getSharedMemory", made)), tResult(1, ""));
    EXPECT_EQ(resultsOf(setCall(made, "appendX")), tResult(1, "true"));
    EXPECT_EQ(textOf(*other, made), "x");
    EXPECT_EQ(resultsOf(call("clearSharedMemory", made)), tResult(0, "nil"));
    EXPECT_EQ(textOf(*other, made), "");

    // Opened first for reading while still empty (nothing mapped), then each writing proc.
    for (const char* proc : {"getOrCreateSharedMemory", "setSharedMemory", "clearSharedMemory"}) {
        // Each proc gets a name of its own, so every round starts with a block nobody has made.
        const std::string name = blockName(proc);
        EXPECT_EQ(resultsOf(call("getSharedMemory", name)), tResult(0, "nil"));
        // Only the set takes an update function. The other two differ in their result counts, so
        // their results are ignored here and the text is checked below.
        if (std::string(proc) == "setSharedMemory")
            EXPECT_EQ(resultsOf(setCall(name, "appendX")), tResult(1, "true"));
        else
            resultsOf(call(proc, name));
        EXPECT_EQ(textOf(*other, name), std::string(proc) == "setSharedMemory" ? "x" : "") << proc;
        // The window that got nothing at first now gets the block, so its earlier empty opening
        // does not stick.
        EXPECT_EQ(resultsOf(call("getSharedMemory", name)).first, 1) << proc;
    }
}

TEST_F(SharedMemoryProcs, LockWaitsAreBounded) {
    const std::string name = blockName("busy");
    store(name, "old");
    {
        // Another holder keeps the block's lock.
        std::shared_ptr<cResourceLock> held = fGlobals->lockResource("ZidorUvaz/app", name, false);
        ASSERT_NE(held, nullptr);
        // The get procs do not wait.
        long long took = millisecondsOf([&] {
            // The block holds "old", yet the get returns no result instead of an empty text, so
            // callers can tell busy from empty.
            EXPECT_EQ(resultsOf(call("getSharedMemory", name)), tResult(0, "nil"));
            EXPECT_EQ(resultsOf(call("getOrCreateSharedMemory", name)), tResult(0, "nil"));
        });
        EXPECT_LT(took, 200);
        // Set and clear give up after a bounded wait and change nothing.
        for (const std::string& callText : {setCall(name, "appendX"), call("clearSharedMemory", name)}) {
            // A fresh trace for each call keeps the first call's message from satisfying the check
            // for the second.
            cTraceLines trace;
            took = millisecondsOf([&] { EXPECT_EQ(resultsOf(callText).first, 0); });
            // The 50 ms below the limit allow for timer inaccuracy; the wider margin above allows
            // for a slow machine.
            EXPECT_GE(took, cLuaWithModelSharedProc::kSharedMemoryLockWaitMs - 50) << callText;
            EXPECT_LT(took, cLuaWithModelSharedProc::kSharedMemoryLockWaitMs + 1500) << callText;
            EXPECT_TRUE(trace.contains("stayed busy")) << callText;
        }
    }
    EXPECT_EQ(textOf(name), "old");
    EXPECT_EQ(resultsOf(setCall(name, "appendX")), tResult(1, "true"));
    EXPECT_EQ(textOf(name), "oldx");
}

TEST_F(SharedMemoryProcs, AnUpdateFunctionReachingItsOwnBlockDoesNotWait) {
    const std::string name = blockName("self");
    const std::string other = blockName("other");
    store(name, "a");
    // The inner calls run while the outer set holds the lock on the same block. Counting with
    // select('#') tells no result from a nil result, which a plain assignment would not.
    run("function nested(t)\n"
        "  innerSet = select('#', cpp:proc('setSharedMemory', 0, '" + name + "', 'appendX'))\n"
        "  innerClear = select('#', cpp:proc('clearSharedMemory', '" + name + "'))\n"
        "  innerGet = select('#', cpp:proc('getSharedMemory', '" + name + "'))\n"
        "  otherSet = cpp:proc('setSharedMemory', 0, '" + other + "', 'appendX')\n"
        "  return t .. 'n'\n"
        "end");
    // Catches an inner call that waits for the lock its own caller holds, which could not come
    // free during the wait.
    const long long took = millisecondsOf([&] { EXPECT_EQ(resultsOf(setCall(name, "nested")), tResult(1, "true")); });
    EXPECT_LT(took, 500);
    // The outer result is built from the t it was given, "a", so it would cover up any inner
    // write. That is why the inner result counts are checked as well.
    EXPECT_EQ(textOf(name), "an");
    // Counts cannot be negative, so a sum of 0 means each of the three calls returned nothing.
    EXPECT_EQ(run("return innerSet + innerClear + innerGet")[0].asNumber(), 0.0);
    // Another block may be set meanwhile.
    EXPECT_TRUE(run("return otherSet")[0].asBoolean());
    EXPECT_EQ(textOf(other), "x");
}

// Runs the body in a child process with a window of its own; its exit code (0 = passed).
template <typename Body>
int inChildProcess(const std::shared_ptr<Model::iStore>& store, const std::shared_ptr<iPelmorGlobals>& globals,
                   Body body) {
    // The child works on a copy of the parent's memory, so what the body changes in captured
    // variables never reaches the parent. Only the exit code and the shared blocks come back,
    // which is why bodies return codes instead of using test assertions.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30);
        int code = 1;
        // The window is destroyed inside the try, before _exit, which runs no destructors. Nothing
        // may escape, or the child would carry on inside the test runner.
        try {
            sWindow window(store, globals);
            code = body(window);
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal gives 100 plus the signal number, apart from the small codes of
    // the bodies: running into the alarm (SIGALRM, 14 on Linux) gives 114.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(SharedMemoryProcs, TwoProcessesShareBlocksAndNeverLoseAnUpdate) {
    const std::string name = blockName("procs");
    const std::string made = blockName("madebychild");
    store(name, "start");

    // The child sees the parent's text, makes a block of its own and clears the parent's.
    EXPECT_EQ(inChildProcess(fStore, fGlobals, [&](sWindow& window) {
                  if (textOf(window, name) != "start")
                      return 3;
                  window.run("cpp:proc('getOrCreateSharedMemory', '" + made + "')");
                  window.run("function childText(t) return 'from the child' end");
                  if (resultsOf(window, setCall(made, "childText")).second != "true")
                      return 4;
                  window.run("cpp:proc('clearSharedMemory', '" + name + "')");
                  return 0;
              }),
              0);
    EXPECT_EQ(textOf(name), "");
    // Read with the get that makes nothing, so the block must be the one the child made, outliving
    // the process that made it.
    EXPECT_EQ(resultsOf(call("getSharedMemory", made)), tResult(1, "from the child"));

    // Both append in turn, each many times: every update survives.
    run("function appendP(t) return t .. 'p' end");
    // Both sides together write 2 * 60 = 120 characters into the block just cleared. Above 499
    // rounds the text would outgrow the 999 characters that fit and sets would be refused.
    const int rounds = 60;
    // Forked here and not through inChildProcess, which waits for the child to end; the parent has
    // to append while the child does.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30);
        int code = 0;
        {
            // The inner scope destroys the window before _exit, which would skip its destructor.
            sWindow window(fStore, fGlobals);
            window.run("function appendC(t) return t .. 'c' end");
            for (int i = 0; i < rounds; ++i)
                if (resultsOf(window, setCall(name, "appendC")).second != "true")
                    code = 5;
        }
        ::_exit(code);
    }
    // Failures are counted and checked only after the wait, so the child is collected whatever
    // happens.
    int failures = 0;
    for (int i = 0; i < rounds; ++i)
        if (resultsOf(setCall(name, "appendP")).second != "true")
            ++failures;
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(failures, 0);
    // The exit code means something only if the child ended by itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string text = textOf(name);
    // If both sides read the same text before writing, one append would overwrite the other and
    // the length would fall below 120. The two counts below show whose update went missing.
    EXPECT_EQ(text.size(), static_cast<size_t>(2 * rounds));
    EXPECT_EQ(std::count(text.begin(), text.end(), 'c'), rounds);
    EXPECT_EQ(std::count(text.begin(), text.end(), 'p'), rounds);
}

}  // namespace

namespace {

TEST_F(SharedMemoryProcs, TheWindowHandsItsOtherNamesToTheSharedProcs) {
    const std::string name = blockName("gui");
    // The boot script runs while the window is created. Its block does not exist yet, so t is
    // empty and the text is exactly what the function adds.
    fFolders.write("app/GUIBoot.lua", "function fromGui(t) return t .. 'from the GUI' end\n"
                                      "cpp:proc('setSharedMemory', 0, '" + name + "', 'fromGui')\n");
    fFolders.useForProcessGlobals();
    std::shared_ptr<Model::iStore> store = Model::createStore(1000);
    {
        // The scope ends the first GUI before the boot script is replaced and a second one is
        // made.
        std::unique_ptr<iGGUI> gui = GGUI_createInstance();
        gui->createWindow(store, nullptr, nullptr, nullptr, nullptr);
        // Read through the fixture's window, so the text has passed from the GUI's state to
        // another one.
        EXPECT_EQ(textOf(name), "from the GUI");
    }
    // A name that neither table holds is reported; the window is made all the same.
    fFolders.write("app/GUIBoot.lua", "cpp:proc('noSuchProc')\n");
    fFolders.useForProcessGlobals();
    // Tracing must start before the window is created, since the boot script's error is reported
    // during that call.
    cTraceLines lines;
    std::unique_ptr<iGGUI> gui = GGUI_createInstance();
    EXPECT_NO_THROW(gui->createWindow(store, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(lines.contains("cLuaGGUIWindow proc  caught exception: noSuchProc  No such proc: noSuchProc"));
}

}  // namespace
