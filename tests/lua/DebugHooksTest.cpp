// The debug hooks a script switches on: the line and call trace, the call-stack record that
// traceLuaCallstack prints, and the profiler with its report file. Also: two states with hooks
// on, run on two threads at once, share nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LuaTestSupport.h"

namespace {

using luatest::cTraceLines;
using ::testing::HasSubstr;

// Scripts call luaDebugHookEnable to turn on the line trace (mode 1), the call-stack record (2) or
// the profiler (3), or to apply the flags again (4), and the tests look at the outcome from C++.
// They find it in captured trace lines, in the hook set in the lua_State, in the connection's
// sLuaDebugHookData and in the report file. A Lua state has room for one hook, so the modes
// compete: the profiler goes first, then the call stack, then the trace. Switching mode 3 off
// writes the report, so a test must do that before it calls report().
constexpr const char* kReportPath = "Settings/lua_profile_report.txt";

// The text after the marker in each line that has it, with the blanks right before the marker
// (the trace indent plus the log's own, which is constant within one script run).
struct sMarkedLine {
    // This mixes the log's indent with the trace's, so only differences between lines of one run
    // mean something.
    size_t blanks;
    std::string text;
};
// Lines without the marker are dropped, so an index counts marked lines, not lines of the log.
// With the marker LuaDebug, a line made of two blanks and 'LuaDebugLine 2' gives blanks 2 and the
// text from the marker on, without its line end.
std::vector<sMarkedLine> markedLines(const std::vector<std::string>& lines, const std::string& marker) {
    std::vector<sMarkedLine> out;
    for (const std::string& line : lines) {
        const size_t at = line.find(marker);
        if (at == std::string::npos)
            continue;
        size_t start = at;
        while (start > 0 && line[start - 1] == ' ')
            --start;
        std::string text = line.substr(at);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        out.push_back({at - start, text});
    }
    return out;
}

// getline yields no last part when the text ends in the separator, so the empty one is added by
// hand: 'a;b;' split at ';' gives a, b and an empty part. Empty text gives no parts at all.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    if (!text.empty() && text.back() == separator)
        parts.push_back("");
    return parts;
}

class DebugHooksTest : public luatest::LuaConnectionTest {
protected:
    // Reads the file afresh each time. A new report replaces the one before, so a test that
    // compares two must fetch the first before the second is written.
    std::string report() {
        std::string text;
        fGlobals->getTextResource("user", kReportPath, false, text);
        return text;
    }
    // Report rows by name: the cells after the name.
    std::map<std::string, std::vector<std::string>> reportRows(const std::string& text) {
        std::map<std::string, std::vector<std::string>> rows;
        const std::vector<std::string> lines = split(text, '\n');
        // Starts at 2 because a report opens with the header and a blank line. Each line from
        // there on must have at least one cell, since front() needs one and an empty line splits
        // into none.
        for (size_t i = 2; i < lines.size(); ++i) {
            std::vector<std::string> cells = split(lines[i], '\t');
            const std::string name = cells.front();
            cells.erase(cells.begin());
            rows[name] = cells;
        }
        return rows;
    }
    lua_State* state() { return fLua->getLuaState()->getState(); }
    // Hands out the live data, not a copy, so a check after run() sees what the script left
    // behind.
    sLuaDebugHookData& hookData() { return fLua->getDebugHookData(); }
};

TEST_F(DebugHooksTest, TraceIndentsTheLinesOfACall) {
    cTraceLines trace(true);
    run("local function f()\n"      // 1
        "  local x = 1\n"           // 2
        "  return x\n"              // 3
        "end\n"                     // 4
        "cpp:luaDebugHookEnable(1, true)\n"  // 5
        "f()\n"                     // 6
        "cpp:luaDebugHookEnable(1, false)\n");
    const std::vector<sMarkedLine> lines = markedLines(trace.lines(), "LuaDebug");
    // The first event is the return from the enabling call, with an empty indent.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, "LuaDebugCalR -1 } luaDebugHookEnable");
    const size_t base = lines[0].blanks;
    EXPECT_EQ(lines[1].text, "LuaDebugLine 6");
    EXPECT_EQ(lines[1].blanks, base);
    EXPECT_THAT(lines[2].text, HasSubstr("LuaDebugCall"));
    EXPECT_THAT(lines[2].text, HasSubstr("{ f"));
    EXPECT_EQ(lines[2].blanks, base);
    EXPECT_EQ(lines[3].text, "LuaDebugLine 2");
    EXPECT_EQ(lines[3].blanks, base + 1);
    EXPECT_EQ(lines[4].text, "LuaDebugLine 3");
    EXPECT_EQ(lines[4].blanks, base + 1);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_THAT(lines[5].text, HasSubstr("LuaDebugCalR"));
    EXPECT_THAT(lines[5].text, HasSubstr("} f"));
    // The indent shrinks before the return is written, so the closing line of f stands at the same
    // depth as its opening line.
    EXPECT_EQ(lines[5].blanks, base);
    // The indent left by the call that switched the trace off ends with the script.
    EXPECT_EQ(hookData().traceIndent, "");
}

// The trace hook is on during both calls of f, but with verbose output off no line may come out.
TEST_F(DebugHooksTest, TraceWithVerboseOffWritesNothing) {
    cTraceLines trace(false);
    run("local function f() return 1 end\n"
        "cpp:luaDebugHookEnable(1, true) f() f() cpp:luaDebugHookEnable(1, false)");
    EXPECT_FALSE(trace.contains("LuaDebug"));
}

// With both flags set the call-stack hook is the one installed, so no trace lines appear. Calling
// trace() without parameters is deliberate: its error path prints the record, and pcall keeps the
// error from ending the script.
TEST_F(DebugHooksTest, TraceAndCallStackTogetherKeepOnlyTheRecord) {
    cTraceLines trace(true);
    run("function g() return cpp:trace() end\n"
        "cpp:luaDebugHookEnable(2, true) cpp:luaDebugHookEnable(1, true)\n"
        "pcall(g)");
    EXPECT_FALSE(trace.contains("LuaDebug"));
    EXPECT_TRUE(trace.contains("  Lua Callstack"));
}

TEST_F(DebugHooksTest, CallStackIsTracedInnermostFirstBeforeABadParameterError) {
    cTraceLines trace(false);
    const std::string message =
        run("function inner() cpp:trace() end\n"  // 1
            "function outer()\n"                   // 2
            "  inner()\n"                          // 3
            "end\n"
            "cpp:luaDebugHookEnable(2, true)\n"
            "local ok, m = pcall(outer)\n"
            "cpp:luaDebugHookEnable(2, false)\n"
            "return m")
            .at(0)
            .asString();
    EXPECT_THAT(message, HasSubstr("trace() Bad parameters!"));
    const std::vector<std::string> all = trace.lines();
    std::vector<std::string> frames;
    bool inStack = false;
    for (const std::string& line : all) {
        // The heading has no blank after 'Callstack' and a frame line does, which tells them
        // apart. Frames are taken only from the unbroken run of lines that follows the heading.
        if (line.find("Lua Callstack") != std::string::npos &&
            line.find("Lua Callstack ") == std::string::npos) {
            inStack = true;
            continue;
        }
        if (!inStack)
            continue;
        const size_t at = line.find("  Lua Callstack ");
        if (at == std::string::npos)
            break;
        std::string text = line.substr(at + 2);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        frames.push_back(text);
    }
    ASSERT_EQ(frames.size(), 4u) << ::testing::PrintToString(all);
    EXPECT_EQ(frames[0], "Lua Callstack -1: trace:-1");
    EXPECT_THAT(frames[1], ::testing::MatchesRegex("Lua Callstack 1: inner:[0-9]+"));
    EXPECT_THAT(frames[2], ::testing::MatchesRegex("Lua Callstack 3: \\(null\\):[0-9]+"));
    EXPECT_THAT(frames[3], ::testing::MatchesRegex("Lua Callstack -1: pcall:-1"));
    // The error unwound without return events; the record is back to empty after the script.
    EXPECT_TRUE(hookData().callStack.empty());
}

// The heading appears even with nothing recorded, so finding it does not prove that there are
// frames. Only the lines with two blanks in front and one behind show those.
TEST_F(DebugHooksTest, CallStackOffTracesOnlyTheHeading) {
    cTraceLines trace(false);
    errorOf("cpp:trace()");
    EXPECT_TRUE(trace.contains("Lua Callstack"));
    EXPECT_FALSE(trace.contains("  Lua Callstack "));
}

TEST_F(DebugHooksTest, FlagsChooseTheInstalledHook) {
    struct Case {
        const char* switches;
        int mask;
        int count;
    };
    // The trace and the call-stack record need call, return and line events. The profiler takes
    // the count event in place of the line event, with a count of 1, so its hook runs for each VM
    // instruction.
    const int lineMask = LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE;
    const Case cases[] = {
        {"", 0, 0},
        {"cpp:luaDebugHookEnable(1, true)", lineMask, 0},
        {"cpp:luaDebugHookEnable(2, true)", lineMask, 0},
        {"cpp:luaDebugHookEnable(1, true) cpp:luaDebugHookEnable(2, true)", lineMask, 0},
        {"cpp:luaDebugHookEnable(3, true)", LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1},
        {"cpp:luaDebugHookEnable(1, true) cpp:luaDebugHookEnable(2, true) "
         "cpp:luaDebugHookEnable(3, true)",
         LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1},
        // other modes change no flag; 2.9 is mode 2
        {"cpp:luaDebugHookEnable(0, true) cpp:luaDebugHookEnable(5, true)", 0, 0},
        {"cpp:luaDebugHookEnable(-1, true) cpp:luaDebugHookEnable(2.9, true)", lineMask, 0},
    };
    std::vector<lua_Hook> hooks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches);
        // The added mode 4 applies the flags once more, so the empty first case goes through that
        // step too and must end with no hook.
        run(std::string(c.switches) + " cpp:luaDebugHookEnable(4, true)");
        EXPECT_EQ(lua_gethookmask(state()), c.mask);
        EXPECT_EQ(lua_gethookcount(state()), c.count);
        hooks.push_back(lua_gethook(state()));
        // The flags stay set in the connection between chunks, so they all go off here; otherwise
        // each case would add to the one before.
        run("for mode = 1, 3 do cpp:luaDebugHookEnable(mode, false) end");
        EXPECT_EQ(lua_gethook(state()), nullptr);
    }
    // Index n is the hook of case n, so a case inserted in the middle of the table would shift
    // these numbers.
    EXPECT_EQ(hooks[0], nullptr);
    EXPECT_NE(hooks[1], hooks[2]);  // trace hook, call-stack hook
    EXPECT_EQ(hooks[3], hooks[2]);  // both on: the call-stack hook
    EXPECT_EQ(hooks[5], hooks[4]);  // profiler first
}

// debug.sethook() without arguments removes the hook directly in Lua, but the connection's flag
// for mode 2 stays set. Mode 4 installs the hook again from the flags, and the false passed with
// it switches nothing off.
TEST_F(DebugHooksTest, ModeFourReappliesTheHooks) {
    run("cpp:luaDebugHookEnable(2, true) debug.sethook()");
    EXPECT_EQ(lua_gethook(state()), nullptr);
    run("cpp:luaDebugHookEnable(4, false)");
    EXPECT_NE(lua_gethook(state()), nullptr);
    EXPECT_EQ(lua_gethookmask(state()), LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE);
}

// Types are checked strictly: the string '1' is refused, though Lua would convert it in
// arithmetic, and 1 is not taken as true. One parameter too many fails just like one too few.
TEST_F(DebugHooksTest, BadParameters) {
    for (const char* call : {"cpp:luaDebugHookEnable()", "cpp:luaDebugHookEnable(1)",
                             "cpp:luaDebugHookEnable('1', true)", "cpp:luaDebugHookEnable(1, 1)",
                             "cpp:luaDebugHookEnable(1, true, 3)"}) {
        EXPECT_EQ(errorOf(call),
                  "Error found when calling 'luaDebugHookEnable': luaDebugHookEnable() Bad "
                  "parameters!")
            << call;
    }
}

TEST_F(DebugHooksTest, ProfilerCountsRecursionOnceInAllClocks) {
    run("function leaf() local a = 1; local b = a + 1; return b end\n"
        "function rec(n) if n > 0 then local r = rec(n - 1); return r end return 0 end\n"
        "cpp:luaDebugHookEnable(3, true)\n"
        "leaf()\n"
        "rec(1)\n"
        "cpp:luaDebugHookEnable(3, false)\n");
    const std::string text = report();
    const std::vector<std::string> lines = split(text, '\n');
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "NAME\tCALLS\tMYCLOCKS%\tMYCLOCKS\tALLCLOCKS%\tALLCLOCKS\tINSIDE");
    // A closing newline would make split return an extra empty line, which reportRows cannot take.
    EXPECT_NE(text.back(), '\n');

    std::map<std::string, std::vector<std::string>> rows = reportRows(text);
    ASSERT_EQ(rows.count("TOTAL"), 1u);
    // Cells are numbered after the name: 0 is CALLS, 1 and 2 are MYCLOCKS% and MYCLOCKS, 3 and 4
    // are the same pair for ALLCLOCKS, and 5 is INSIDE. The TOTAL and GlobalScope rows stop at 4.
    const int total = std::stoi(rows["TOTAL"][2]);
    EXPECT_GT(total, 0);
    EXPECT_EQ(rows["TOTAL"],
              (std::vector<std::string>{"0", "100.000000", std::to_string(total), "100.000000",
                                        std::to_string(total)}));
    const std::vector<std::string>& global = rows["GlobalScope"];
    ASSERT_EQ(global.size(), 5u);
    EXPECT_GT(std::stoi(global[2]), 0);
    EXPECT_EQ(global[2], global[4]);

    std::string leafKey, recKey;
    for (const auto& row : rows) {
        // A function's key is its name, an underscore and further text that the test leaves open,
        // so rows are found by prefix. rfind with position 0 matches only at the start.
        if (row.first.rfind("leaf_", 0) == 0)
            leafKey = row.first;
        if (row.first.rfind("rec_", 0) == 0)
            recKey = row.first;
    }
    ASSERT_FALSE(leafKey.empty());
    ASSERT_FALSE(recKey.empty());
    const std::vector<std::string>& leaf = rows[leafKey];
    const std::vector<std::string>& rec = rows[recKey];
    ASSERT_EQ(leaf.size(), 6u);
    ASSERT_EQ(rec.size(), 6u);
    EXPECT_EQ(leaf[0], "1");
    EXPECT_EQ(leaf[2], leaf[4]);  // alone on the stack: every own instruction counts in both
    // rec(1) calls rec(0), which makes two calls.
    EXPECT_EQ(rec[0], "2");
    EXPECT_GT(std::stoi(rec[2]), std::stoi(rec[4]));  // the inner call's ones only in MYCLOCKS
    EXPECT_GT(std::stoi(rec[4]), 0);
    EXPECT_EQ(rec[5], "0");  // no frame of rec left
    const float percent = std::stof(rec[1]);
    // The share is MYCLOCKS times 100 over the total, so 30 of 240 would be 12.5. The tolerance
    // covers the digits lost in printing.
    EXPECT_NEAR(percent, std::stof(rec[2]) * 100.0f / static_cast<float>(total), 1e-4f);
    // The call that switches profiling off is still inside.
    bool switchInside = false;
    // The report is written from within the switching call, before that call returns. Since the
    // flag starts as false, a report without this row fails as well.
    for (const auto& row : rows)
        if (row.first.rfind("luaDebugHookEnable_", 0) == 0)
            switchInside = row.second.at(5) == "1";
    EXPECT_TRUE(switchInside);
}

// A report clears the function rows but not the total. So the second switch-off, with nothing
// counted in between, leaves only TOTAL and GlobalScope with an unchanged TOTAL. The third report
// has a larger TOTAL but again only the functions of its own run.
TEST_F(DebugHooksTest, EachSwitchOffWritesAReportAndTheTotalKeepsCounting) {
    run("function f() return 1 end\n"
        "cpp:luaDebugHookEnable(3, true) f() cpp:luaDebugHookEnable(3, false)");
    const std::string first = report();
    run("cpp:luaDebugHookEnable(3, false)");
    const std::string second = report();
    const std::vector<std::string> secondLines = split(second, '\n');
    EXPECT_EQ(secondLines.size(), 4u);  // header, blank line, TOTAL, GlobalScope
    EXPECT_EQ(reportRows(second)["TOTAL"], reportRows(first)["TOTAL"]);

    run("cpp:luaDebugHookEnable(3, true) f() cpp:luaDebugHookEnable(3, false)");
    const std::map<std::string, std::vector<std::string>> third = reportRows(report());
    EXPECT_GT(std::stoi(third.at("TOTAL")[2]), std::stoi(reportRows(first)["TOTAL"][2]));
    EXPECT_EQ(third.size(), 4u);  // TOTAL, GlobalScope, f, the switch
}

// Mode 2 goes on first, so outer is already on the recorded stack when profiling begins inside it.
// The first report drops its row and outer is not called again, so its row in the second report
// can come only from instructions counted while it was running.
TEST_F(DebugHooksTest, ProfilerStartedInsideACallAndReportsWhileFramesAreActive) {
    // Frames pushed before profiling began, and frames whose record a report dropped, still
    // get counted.
    run("function work() local s = 0; for i = 1, 10 do s = s + i end; return s end\n"
        "function outer()\n"
        "  cpp:luaDebugHookEnable(3, true)\n"
        "  work()\n"
        "  cpp:luaDebugHookEnable(3, false)\n"
        "  work()\n"
        "  cpp:luaDebugHookEnable(3, true)\n"
        "  work()\n"
        "  cpp:luaDebugHookEnable(3, false)\n"
        "end\n"
        "cpp:luaDebugHookEnable(2, true)\n"
        "outer()\n"
        "cpp:luaDebugHookEnable(2, false)\n");
    const std::map<std::string, std::vector<std::string>> rows = reportRows(report());
    bool outerSeen = false;
    for (const auto& row : rows)
        if (row.first.rfind("outer_", 0) == 0)
            outerSeen = std::stoi(row.second.at(2)) > 0;
    EXPECT_TRUE(outerSeen);
    EXPECT_TRUE(hookData().callStack.empty());
}

TEST_F(DebugHooksTest, StatesOnTwoThreadsKeepTheirOwnHookData) {
    std::shared_ptr<Model::iStore> otherStore = Model::createStore(100);
    std::shared_ptr<cLuaWithModelConnection> other =
        createLuaWithModelConnection(otherStore, fGlobals, &fListener, nullptr, true);
    // scriptFor fills the six places in order: the fifth is the flag of the second mode 3 call,
    // the others take the function name. Passing true there means that the profiler is never
    // switched off, so no report clears the rows that hasKey looks for. In each of the fifty
    // passes the failing trace() call also unwinds frames without return events.
    const char* script =
        "function %s(n) if n > 0 then return %s(n - 1) + 1 end return 0 end\n"
        "cpp:luaDebugHookEnable(1, true) cpp:luaDebugHookEnable(2, true)\n"
        "for i = 1, 50 do\n"
        "  %s(5)\n"
        "  cpp:luaDebugHookEnable(3, true) %s(3) cpp:luaDebugHookEnable(3, %s)\n"
        "  pcall(function() cpp:trace() end)\n"
        "end\n"
        "cpp:luaDebugHookEnable(3, true) %s(2)";
    auto scriptFor = [script](const char* name) {
        char text[1024];
        std::snprintf(text, sizeof(text), script, name, name, name, name, "true", name);
        return std::string(text);
    };
    cTraceLines trace(false);
    // The setting is changed before the threads start and put back after both have joined, so it
    // does not move while they run.
    const bool capture = isStackTraceCaptureEnabled();
    setStackTraceCapture(false);  // the bad-parameter throws below need no back-traces
    // Sized up front and never resized, with one slot for each thread, so the writes need no lock.
    std::vector<std::string> errors(2);
    auto runOn = [&errors](cLuaWithModelConnection* connection, const std::string& chunk, int slot) {
        // An exception that left the thread's function would end the process through
        // std::terminate, so its text is kept and checked on the main thread.
        try {
            connection->doString(chunk, "thread");
        } catch (const std::exception& error) {
            errors[slot] = error.what();
        }
    };
    std::thread first(runOn, fLua.get(), scriptFor("alpha"), 0);
    std::thread second(runOn, other.get(), scriptFor("beta"), 1);
    first.join();
    second.join();
    setStackTraceCapture(capture);
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");

    // totalCount must be above 0 even though no report was written, which shows that the count
    // hook ran in both states.
    for (auto* connection : {fLua.get(), other.get()}) {
        const sLuaDebugHookData& data = connection->getDebugHookData();
        EXPECT_TRUE(data.callStack.empty());
        EXPECT_EQ(data.traceIndent, "");
        EXPECT_GT(data.totalCount, 0);
    }
    auto hasKey = [](const sLuaDebugHookData& data, const std::string& prefix) {
        for (const auto& entry : data.profile)
            if (entry.first.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    // Both directions are checked: a profile shared by the states would hold alpha and beta
    // together and fail the two negative checks.
    EXPECT_TRUE(hasKey(fLua->getDebugHookData(), "alpha_"));
    EXPECT_FALSE(hasKey(fLua->getDebugHookData(), "beta_"));
    EXPECT_TRUE(hasKey(other->getDebugHookData(), "beta_"));
    EXPECT_FALSE(hasKey(other->getDebugHookData(), "alpha_"));
    // Lets go of the second connection while its store and the trace capture are still alive.
    other.reset();
}

}  // namespace
