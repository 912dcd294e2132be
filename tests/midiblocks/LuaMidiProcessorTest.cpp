// The Lua MIDI processor: scripts that pass, transform, drop and multiply
// events; model notifications once per batch; script faults reported once
// without a box on the audio thread, after which the block stays quiet; and a
// script's steady state served by the block's own arena.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Alert.h"
#include "LuaMidi/LuaMidiArena.h"
#include "LuaMidi/LuaMidiProcessorBlock.h"
#include "midi/MidiTestSupport.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

using namespace MidiTest;

namespace {

// Stands in for the user interface: what would be shown is collected, so a test can tell a posted
// report from a displayed one.
class cAlertRecorder : public iAlertHandler {
public:
    bool showAlert(const std::string&, const std::string& text) override
    {
        fTexts.push_back(text);
        return true;
    }
    std::vector<std::string> fTexts;
};

// Also serves as a base to which tests append code, since a chunk that defines process first still
// has it if a later statement fails.
const char* const kPassThrough =
    "function process(t, s, a, b, x) cpp:proc('pushMidiEvent', t, s, a, b, x) end";

class LuaMidi : public cMidiFixture {
protected:
    void SetUp() override
    {
        cMidiFixture::SetUp();
        // Alert state outlives a single test, so a report left pending by an earlier one would
        // otherwise turn up in this one.
        resetAlertStateForTesting();
        setAlertHandler(&fAlerts);
    }
    void TearDown() override
    {
        // The handler points at a member of this fixture and must be withdrawn before the fixture
        // is destroyed.
        setAlertHandler(nullptr);
        resetAlertStateForTesting();
    }

    // Src -> Lua ("L_") -> Cap -> outAudio.
    void build(const std::string& script)
    {
        // Blocks are added before they are connected by name, and prepare comes last, when the
        // chain is complete. The script has run as a chunk by the time this returns, so tests can
        // read reports right after it.
        fSource = addTest<GraphTest::cTestMidiSource>("Src");
        fLua = dynamic_cast<Block::cLuaMidiProcessor*>(add("Lua", "cLuaMidiProcessor", script, "L_").get());
        ASSERT_NE(fLua, nullptr);
        fCapture = addTest<cMidiCapture>("Cap");
        connect("Src.outMidi", "Lua.inMidi");
        connect("Lua.outMidi", "Cap.inMidi");
        connect("Cap.out", "outAudio");
        prepare();
    }

    // One engine batch; the source has these events (none: it stays quiet).
    // Returns the block's own output of the batch (the ports downstream keep
    // data bytes to seven bits).
    std::vector<tEventTuple> batch(const std::vector<cMidiEvent>& events)
    {
        // The tick is taken before the counter moves on by one batch of 64, since sending, running
        // and the pull below must all use the same one.
        const int32_t tick = fTick;
        fTick += 64;
        if (!events.empty())
            fSource->send(events, tick);
        run(tick);
        // Shows that the run reached the end of the chain in this batch; an old tick would mean
        // that the capture was not pulled.
        EXPECT_EQ(fCapture->fTick, tick);
        Block::cMidiBatch out;
        out.fTick = tick;
        // This is a second pull for a tick the run has already processed. It returns the same
        // output without running the script again, which the call counter in a later test
        // confirms: three events give three calls.
        fLua->processMidi(Block::kFirstOutputPort, out);
        return tuplesOf(out.fEvents, out.fCount);
    }

    double globalNumber(const char* name)
    {
        lua_State* s = fLua->getLuaState();
        lua_getglobal(s, name);
        // Lua converts nil to 0 here, so a zero can also mean that the global doesn't exist. The
        // pop keeps the stack level, which one test compares.
        const double v = lua_tonumber(s, -1);
        lua_pop(s, 1);
        return v;
    }

    // Plain pointers to blocks that the graph keeps. After freshGraph they are stale until build
    // sets them again.
    GraphTest::cTestMidiSource* fSource = nullptr;
    Block::cLuaMidiProcessor* fLua = nullptr;
    cMidiCapture* fCapture = nullptr;
    cAlertRecorder fAlerts;
    // Tests that start a fresh graph set this back to 0 so that the new graph begins at the first
    // batch.
    int32_t fTick = 0;
};

}  // namespace

TEST_F(LuaMidi, ScriptsPassTransformDropAndMultiplyEvents)
{
    struct cCase {
        const char* what;
        const char* script;
        std::vector<cMidiEvent> in;
        std::vector<tEventTuple> out;
    };
    // The last note is 120 so that an octave up gives 132, beyond seven bits but within a byte.
    const std::vector<cMidiEvent> notes{midiEvent(3, 0x90, 60, 100), midiEvent(9, 0xB0, 7, 1),
                                        midiEvent(20, 0x80, 120, 0)};
    // Worked values: t + 0.9 from 3 is cut to 3, a + 0.7 from 60 to 60, and -1 wraps to 255. For
    // the time limits, 103 becomes 63 and -97 becomes 0. The late event stays ahead of the early
    // one, so output keeps the order of the pushes and is not sorted by time.
    const std::vector<cCase> cases{
        {"pass-through", kPassThrough, notes, tuplesOf(notes)},
        {"an octave up; the byte keeps the low eight bits",
         "function process(t, s, a, b, x) cpp:proc('pushMidiEvent', t, s, a + 12, b, x) end",
         notes,
         {{3, 0x90, 72, 100}, {9, 0xB0, 19, 1}, {20, 0x80, 132, 0}}},
        {"only note-ons pass",
         "function process(t, s, a, b, x)\n"
         "  if s >= 0x90 and s < 0xA0 then cpp:proc('pushMidiEvent', t, s, a, b, x) end\n"
         "end",
         notes,
         {{3, 0x90, 60, 100}}},
        {"an echo for every event",
         "function process(t, s, a, b, x)\n"
         "  cpp:proc('pushMidiEvent', t, s, a, b, x)\n"
         "  cpp:proc('pushMidiEvent', t + 10, s, a, math.floor(b / 2), x)\n"
         "end",
         {midiEvent(3, 0x90, 60, 100)},
         {{3, 0x90, 60, 100}, {13, 0x90, 60, 50}}},
        {"values are truncated to integers and bytes",
         "function process(t, s, a, b, x) cpp:proc('pushMidiEvent', t + 0.9, s, a + 0.7, -1, 300) end",
         {midiEvent(3, 0x90, 60, 100)},
         {{3, 0x90, 60, 255}}},
        {"times stay inside the batch",
         "function process(t, s, a, b, x)\n"
         "  cpp:proc('pushMidiEvent', t + 100, s, a, b, x)\n"
         "  cpp:proc('pushMidiEvent', t - 100, s, a, b, x)\n"
         "end",
         {midiEvent(3, 0x90, 60, 100)},
         {{63, 0x90, 60, 100}, {0, 0x90, 60, 100}}},
        {"the proc proxy", "function process(t, s, a, b, x) cppProc.pushMidiEvent(t, s, a, b, x) end", notes,
         tuplesOf(notes)},
        {"the class's own proc",
         "function process(t, s, a, b, x) cLuaWithModelConnection.proc(cpp, 'pushMidiEvent', t, s, a, b, x) end",
         notes, tuplesOf(notes)},
        {"results of process are dropped", "function process(t, s, a, b, x) return 1, 2, 3 end", notes, {}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each script gets its own graph, so globals and reports of one case can't reach the next.
        freshGraph();
        fTick = 0;
        build(c.script);
        lua_State* s = fLua->getLuaState();
        // Taken before the batches, to show that running process leaves nothing on the Lua stack,
        // even when it returns values.
        const int top = lua_gettop(s);
        EXPECT_EQ(batch(c.in), c.out);
        // The repeat must give the same list; events left over from the first batch would make it
        // longer.
        EXPECT_EQ(batch(c.in), c.out);
        EXPECT_EQ(lua_gettop(s), top);
        EXPECT_EQ(fLua->getReportCount(), 0) << fLua->getLastReport();
        EXPECT_EQ(fAlerts.fTexts.size(), 0u);
    }
    // Checked once for all cases: none of them may have left a report waiting.
    EXPECT_FALSE(showPostedAlert());
}

TEST_F(LuaMidi, ScriptGlobalsLiveOnAndProcessRunsOnlyForInput)
{
    // The row has its value before the script subscribes, and heard is still 1 after the next
    // change, so subscribing alone doesn't call the listener.
    setRow("Poke", 0);
    build("calls = 0\n"
          "heard = 0\n"
          "onChange('Poke', function()\n"
          "  heard = heard + 1\n"
          "  cpp:proc('pushMidiEvent', 0, 0x90, 99, 99, 0)\n"
          "end)\n"
          "function process(t, s, a, b, x)\n"
          "  calls = calls + 1\n"
          "  cpp:proc('pushMidiEvent', t, s, heard, calls, x)\n"
          "end");
    // The block signals activity in every batch, with or without input.
    EXPECT_EQ(batch({}), std::vector<tEventTuple>{});
    // The capture is pulled although there was no input, while the script's counter stays at 0:
    // waking the chain doesn't depend on process being called.
    EXPECT_EQ(fCapture->fPulls, 1);
    EXPECT_EQ(globalNumber("calls"), 0.0);

    // The listener runs in the next batch; what it pushes is not output.
    setRow("Poke", 1);
    // The listener pushes a note 99 on its run, and the batch must still come out empty.
    EXPECT_EQ(batch({}), std::vector<tEventTuple>{});
    EXPECT_EQ(fCapture->fPulls, 2);
    EXPECT_EQ(globalNumber("heard"), 1.0);

    // The script sends its counters in place of the data bytes: heard is 1 for both events, calls
    // goes from 1 to 2.
    EXPECT_EQ(batch({midiEvent(5, 0x91, 1, 1), midiEvent(6, 0x91, 2, 2)}),
              (std::vector<tEventTuple>{{5, 0x91, 1, 1}, {6, 0x91, 1, 2}}));
    setRow("Poke", 2);
    // The change and the event fall in the same batch, and the output already carries heard = 2,
    // so listeners run before process.
    EXPECT_EQ(batch({midiEvent(7, 0x91, 3, 3)}), (std::vector<tEventTuple>{{7, 0x91, 2, 3}}));
    EXPECT_EQ(globalNumber("calls"), 3.0);
}

TEST_F(LuaMidi, ScriptFaultsAreReportedOnceAndQuietTheBlock)
{
    struct cCase {
        const char* what;
        const char* script;
        // What the first batch still delivers: events pushed before the fault are kept, those
        // after it are lost.
        std::vector<tEventTuple> firstOutput;
        const char* reportHas;
    };
    // The faults cover three stages: loading the chunk, looking up process, and running it.
    // Endless loops end through an instruction budget, which must hold even where the script
    // catches the error with pcall and loops on.
    const std::vector<cCase> cases{
        {"a chunk that does not compile", "function process(", {}, "cLuaMidiProcessor script init exception: "},
        {"a chunk that never ends", "while true do end", {}, "instruction budget"},
        {"an error at the second event",
         "function process(t, s, a, b, x)\n"
         "  if a == 2 then error('second event') end\n"
         "  cpp:proc('pushMidiEvent', t, s, a, b, x)\n"
         "end",
         {{1, 0x90, 1, 90}},
         "second event"},
        {"no process", "x = 1", {}, "attempt to call a nil value"},
        {"process is no function", "process = 5", {}, "attempt to call a number value"},
        {"process never ends", "function process() while true do end end", {}, "instruction budget"},
        {"process never ends and catches the errors",
         "function process()\n"
         "  while true do pcall(function() while true do end end) end\n"
         "end",
         {},
         "instruction budget"},
        {"a status that is no number",
         "function process(t, s, a, b, x) cpp:proc('pushMidiEvent', t, 'loud', a, b, x) end", {}, "process exception"},
        {"too few values", "function process(t, s, a, b, x) cpp:proc('pushMidiEvent', t, s) end", {},
         "pushMidiEvent needs"},
        {"an error that is no text", "function process() error({}) end", {}, "(no message)"},
        {"an unknown proc", "function process() cpp:proc('pushMidiEvents', 1, 2, 3, 4, 5) end", {},
         "No such proc: pushMidiEvents"},
    };
    // The second event has a = 2, which trips the script that fails on that value: event 1 comes
    // out, event 3 never reaches process.
    const std::vector<cMidiEvent> in{midiEvent(1, 0x90, 1, 90), midiEvent(2, 0x90, 2, 90), midiEvent(3, 0x90, 3, 90)};
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs clean alert state, or the report of the case before could hide or
        // replace its own.
        resetAlertStateForTesting();
        setAlertHandler(&fAlerts);
        fAlerts.fTexts.clear();
        freshGraph();
        fTick = 0;
        build(c.script);
        EXPECT_EQ(batch(in), c.firstOutput);
        // Five more batches with the same input would each fail again if the block still ran the
        // script; the report count below has to stay at 1.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(batch(in), std::vector<tEventTuple>{});
        EXPECT_TRUE(fLua->isStopped());
        EXPECT_EQ(fLua->getReportCount(), 1);
        EXPECT_NE(std::string(fLua->getLastReport()).find(c.reportHas), std::string::npos) << fLua->getLastReport();
        // The fault is also visible in the model, in a row under the block's own prefix "L_".
        EXPECT_EQ(row("L_LuaScriptError"), 1.0f);
        // Nothing was shown on the processing thread; the report waits for the user interface.
        EXPECT_TRUE(fAlerts.fTexts.empty());
        // Showing takes the pending report, so this call finds one and the second call further
        // down finds none.
        EXPECT_TRUE(showPostedAlert());
        ASSERT_EQ(fAlerts.fTexts.size(), 1u);
        EXPECT_EQ(fAlerts.fTexts[0], fLua->getLastReport());
        EXPECT_FALSE(showPostedAlert());
    }
}

TEST_F(LuaMidi, FaultsOutsideProcess)
{
    // A chunk that fails after defining process: reported, and the block works.
    build(std::string(kPassThrough) + "\nerror('late in the chunk')");
    EXPECT_EQ(fLua->getReportCount(), 1);
    // An error in the chunk is not final by itself. What counts is whether process can be called,
    // and it was defined before the error.
    EXPECT_FALSE(fLua->isStopped());
    EXPECT_EQ(batch({midiEvent(4, 0x90, 5, 6)}), (std::vector<tEventTuple>{{4, 0x90, 5, 6}}));

    // A model listener that fails is reported once too.
    freshGraph();
    fTick = 0;
    setRow("Poke", 0);
    build(std::string(kPassThrough) + "\nonChange('Poke', function() error('listener') end)");
    EXPECT_EQ(fLua->getReportCount(), 0);
    setRow("Poke", 1);
    // The failing listener costs the whole batch its output, although process itself is sound.
    EXPECT_EQ(batch({midiEvent(4, 0x90, 5, 6)}), std::vector<tEventTuple>{});
    // A second change gives the listener another chance to fail, and the count must not rise.
    setRow("Poke", 2);
    batch({midiEvent(4, 0x90, 5, 6)});
    EXPECT_EQ(fLua->getReportCount(), 1);
    EXPECT_NE(std::string(fLua->getLastReport()).find("listener"), std::string::npos) << fLua->getLastReport();

    // An unknown proc name reaches the script as an error it may catch.
    freshGraph();
    fTick = 0;
    build("function process(t, s, a, b, x)\n"
          "  local ok, e = pcall(function() cpp:proc('nope') end)\n"
          "  if not ok and string.find(tostring(e), 'No such proc: nope', 1, true) then\n"
          "    cpp:proc('pushMidiEvent', t, s, a, b, x)\n"
          "  end\n"
          "end");
    // The event passes just when pcall caught an error with the expected text, so this output
    // proves both at once. A caught error is not reported.
    EXPECT_EQ(batch({midiEvent(4, 0x90, 5, 6)}), (std::vector<tEventTuple>{{4, 0x90, 5, 6}}));
    EXPECT_EQ(fLua->getReportCount(), 0);
}

TEST_F(LuaMidi, OutputBeyondTheReserveIsDroppedAndCounted)
{
    // One input event is enough to overflow: all 3000 pushes belong to the same batch.
    build("function process(t, s, a, b, x)\n"
          "  for i = 1, 3000 do cpp:proc('pushMidiEvent', t, s, a, b, x) end\n"
          "end");
    const std::vector<tEventTuple> out = batch({midiEvent(4, 0x90, 5, 6)});
    EXPECT_EQ(out.size(), Block::cLuaMidiProcessor::kReservedOutput);
    // Kept and dropped events must add up to the 3000 pushed, so none vanishes uncounted.
    EXPECT_EQ(fLua->getDroppedCount(), static_cast<int64_t>(3000 - Block::cLuaMidiProcessor::kReservedOutput));
    // Overflow is not treated as a script fault; the block goes on working.
    EXPECT_FALSE(fLua->isStopped());
}

TEST_F(LuaMidi, SteadyStateTakesNothingFromTheSystemHeap)
{
    // Strings made per event are garbage that the collector returns to the arena.
    build("function process(t, s, a, b, x)\n"
          "  local tag = tostring(a) .. ':' .. tostring(b)\n"
          "  cpp:proc('pushMidiEvent', t, s, (a + #tag) % 128, b, x)\n"
          "end");
    std::vector<cMidiEvent> in;
    // Different data bytes make different tag strings. For the first event "0:100" has five
    // characters, so its note goes out as 5.
    for (int i = 0; i < 16; ++i)
        in.push_back(midiEvent(i * 4, 0x90, static_cast<uint8_t>(i), static_cast<uint8_t>(100 + i)));
    // The warm-up gives the arena time to reach its working size, so that growth at the start
    // isn't counted.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(batch(in).size(), 16u);
    // From here 2000 batches of 16 events make 32000 calls of process, and the counter must not
    // move at all.
    const int64_t calls = fLua->getArena().getSystemCalls();
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(batch(in).size(), 16u);
    EXPECT_EQ(fLua->getArena().getSystemCalls(), calls);
    EXPECT_EQ(fLua->getReportCount(), 0) << fLua->getLastReport();
}

TEST(LuaMidiArena, ServesAStateAndRefusesBeyondItsLimit)
{
    lua_State* s = luaL_newstate();
    ASSERT_NE(s, nullptr);
    // The libraries are opened before the arena is installed, so the state already owns blocks
    // from Lua's standard allocator. The arena has to cope with those being resized or freed
    // later.
    luaL_openlibs(s);
    {
        cLuaMidiArena arena(64 * 1024, 8 * 1024 * 1024);
        arena.install(s);
        // Growing tables and strings move blocks between classes, out of the
        // arena and back; the contents must survive.
        ASSERT_EQ(luaL_dostring(s,
                                "local t = {}\n"
                                "for i = 1, 20000 do t[i] = string.rep('x', i % 50) .. i end\n"
                                "local n = 0\n"
                                "for i = 1, 20000 do if t[i] == string.rep('x', i % 50) .. i then n = n + 1 end end\n"
                                "result = n"),
                  0)
            << lua_tostring(s, -1);
        lua_getglobal(s, "result");
        // The script compares each of its strings with a newly built copy; a single damaged one
        // would lower the count.
        EXPECT_EQ(lua_tonumber(s, -1), 20000.0);
        lua_pop(s, 1);
        EXPECT_GT(arena.getArenaBytesInUse(), 0u);

        // More than the limit: a memory error the state survives.
        ASSERT_EQ(luaL_loadstring(s, "big = string.rep('y', 16 * 1024 * 1024)"), 0);
        EXPECT_EQ(lua_pcall(s, 0, 0, 0), LUA_ERRMEM);
        // Removes the error message that the failed call left on the stack.
        lua_pop(s, 1);
        EXPECT_EQ(luaL_dostring(s, "small = string.rep('z', 100)"), 0);
        // Closing the state hands its blocks back to the arena, so it has to happen inside this
        // scope, while the arena still exists.
        lua_close(s);
    }
}
