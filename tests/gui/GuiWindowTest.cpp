// The scripted window over a temporary app domain, with no display: its rows and their
// defaults, the boot scripts, the completion of script events (flush loop, named mutexes,
// repaints to a recording host GUI), input events, the idle tick and the proc table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AESampleManager.h"
#include "GGUI.h"
#include "GuardedReads.h"
#include "GuiTestSupport.h"
#include "PelmorInstance.h"
#include "PngWriter.h"
#include "TraceLines.h"
#include "plugin-so/stall/StallControls.h"
#include "WideString.h"

namespace {

using guitest::cAlertTexts;
using guitest::cRecordingHostGUI;

// Key states that fakeKeyDown reports, indexed by key code. They start as all up. They are shared
// by the whole process, so a test that presses a key must let it go again before it ends.
bool gKeys[10];
// A plain function, since setKeyStateQuery is given its address and it can carry no state of its
// own. Codes outside 0 to 9 read as up, so the window may ask for any code without reading past
// the array.
bool fakeKeyDown(int code) { return code >= 0 && code < 10 && gKeys[code]; }

class GuiWindow : public guitest::WindowTest {
protected:
    // Builds the window with this text as its boot script. Empty text leaves GUIBoot.lua as it is
    // on disk: a test can write its own file first and then call make(""), or write none and get
    // the missing-script case. A script that does nothing is therefore passed as a comment line,
    // not as empty text.
    cLuaGGUIWindow& make(const std::string& boot) { return makeWindow(boot); }
};

TEST_F(GuiWindow, RowsHaveTheirDefaultsAndExistingRowsKeepTheirValues) {
    // Two of the rows exist before the window is made, with values unlike the window's own
    // defaults. Creation may only add rows that are missing, so 640 and 7 must survive it.
    fFolders.write("app/Params.csv", "SymbolName,Type,Default\nPlugWidth,float,640\nMouseWheelReverse,float,7\n");
    make("-- empty\n");
    struct sCase {
        const char* row;
        float value;
    };
    const sCase cases[] = {
        {"PelmorRetinaOverride", -1}, {"PelmorZoom", 1},          {"MouseWheelReverse", 7},
        {"NumDrawingPasses", 20},     {"ResourceCacheMaxUsage", 0.2f}, {"BigDebugMinWidth", 1400},
        {"BigDebugExtraHeight", 200}, {"FlushIdleObserverEnable", 1},  {"SampleRate", 44100},
        {"HostTempo", 120},           {"HostIsDriving", 1},        {"HostTimeSignRatio", 1},
        {"RecordedMidiTrimBegSecs", -1}, {"RecordingMidiStopOnRewind", 1}, {"PlugWidth", 640},
        {"PlugHeight", 0},            {"GuiWindowIsOpen", 0},      {"UseStandardRGBColorSpace", 0},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(value(c.row), c.value) << c.row;
    EXPECT_EQ(text("MainBackground"), "gen_back.tga");
    EXPECT_EQ(text("DefaultFont"), "gen_font9");
    EXPECT_TRUE(fWindow->isGUIBootDone());
    // No font files: both default fonts are the built-in one; the double-resolution one at twice
    // the pixels, so that text keeps its logical size on a retina surface.
    const sdFont* normal = fWindow->getDefaultFontFor(false);
    const sdFont* retina = fWindow->getDefaultFontFor(true);
    ASSERT_NE(normal, nullptr);
    ASSERT_NE(retina, nullptr);
    ASSERT_TRUE(normal->usable());
    ASSERT_TRUE(retina->usable());
    EXPECT_EQ(retina->image.scaleFloat, 2.0f);
    // A wide letter, a narrow one and a digit stand for the font. Width and advance are checked
    // apart, because glyphs that doubled without their advance would overlap, and the other way
    // round would leave gaps.
    for (uint8_t c : {uint8_t('W'), uint8_t('i'), uint8_t('8')}) {
        EXPECT_EQ(retina->glyphs->glyphFor(c).width, 2 * normal->glyphs->glyphFor(c).width) << c;
        EXPECT_EQ(retina->glyphs->glyphFor(c).advance, 2 * normal->glyphs->glyphFor(c).advance) << c;
    }
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiWindow, BootScripts) {
    // An init file that fails does not keep the next from running; the boot script's own
    // background is kept.
    fFolders.write("app/Settings/standard_colorspace.txt", "");
    // With the file present in both domains the row reads 1. The test of the defaults above, which
    // writes neither, reads 0.
    fFolders.write("user/Settings/standard_colorspace.txt", "");
    cLuaGGUIWindow& w = make("cpp:set('MainBackground', 'mine.png')\n");
    EXPECT_EQ(text("MainBackground"), "mine.png");
    EXPECT_EQ(value("UseStandardRGBColorSpace"), 1.0f);
    EXPECT_TRUE(w.isGUIBootDone());

    // The first window goes before the boot file is replaced. make("") then leaves the broken file
    // in place, so the second window boots from it.
    fWindow.reset();
    fFolders.write("app/GUIBoot.lua", "error('broken boot')\n");
    make("");
    EXPECT_FALSE(fWindow->isGUIBootDone());
    EXPECT_TRUE(fAlerts.any("cLuaGGUIWindow GUIBoot.lua init caught exception: "));
    EXPECT_TRUE(fAlerts.any("broken boot"));
    // The default background is filled in even though the boot failed, so a window with a broken
    // boot script still has its rows complete.
    EXPECT_EQ(text("MainBackground"), "gen_back.tga");
}

// The errors are raised by Lua's error() with nothing but text, so the wording is all the window
// has to tell a stalled file from a broken script. Both wordings, "did not answer within" and
// "does not answer", must lead to the advice about a file that did not answer.
TEST_F(GuiWindow, ABootThatStoppedOnAFileThatDidNotAnswerSaysSoAndNeverToReinstall) {
    struct sCase {
        const char* error;
        bool stalled;
    } const cases[] = {
        {"Could not read app:TabTables.lua: /share/App/TabTables.lua did not answer within 60 s", true},
        {"Could not read app:Boot.lua: /share/App.tarnbox does not answer", true},
        {"broken boot", false},
    };
    for (const sCase& c : cases) {
        fWindow.reset();
        fAlerts.texts.clear();
        fFolders.write("app/GUIBoot.lua", std::string("error('") + c.error + "')\n");
        make("");
        EXPECT_FALSE(fWindow->isGUIBootDone()) << c.error;
        EXPECT_TRUE(fAlerts.any(c.error)) << c.error;
        // None of the error texts contains "did not answer in time", so a match can only come from
        // the advice the window adds, not from the script's error echoed back.
        EXPECT_EQ(fAlerts.any("did not answer in time"), c.stalled) << c.error;
        EXPECT_EQ(fAlerts.any("Installer"), !c.stalled) << c.error;
        EXPECT_FALSE(c.stalled && fAlerts.any("reinstall")) << c.error;
    }
}

// A proc stopped by a picture that does not answer (its open held by the preloaded stall library,
// as on a share that hangs) names the file and never sends the user to reinstall. Run in a child
// process: this program again, with the library preloaded.
TEST_F(GuiWindow, AProcStoppedByAFileThatDidNotAnswerSaysSoAndNeverToReinstall) {
#ifndef PELMOR_STALL_SO
    GTEST_SKIP() << "needs the stall library";
#else
    std::vector<uint32_t> pixels(8 * 8, 0xFF336699u);
    const std::vector<uint8_t> png = encodePng(pixels.data(), 8, 8, 8);
    fFolders.write("app/hung.png", std::string(png.begin(), png.end()));
    stalltest::cSavedEnvironment saved({"LD_PRELOAD", "PELMOR_STALL_PATHS", "PELMOR_STALL_ARM"});
    // LD_PRELOAD is read by the dynamic loader when a program starts. The threadsafe style runs
    // the program anew for the child, which lets the stall library in; a child that was merely
    // forked would go on without it. It also means that the child runs this test from its
    // beginning up to the exit check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::setenv("PELMOR_STALL_PATHS", "*/hung.png", 1);
    ::unsetenv("PELMOR_STALL_ARM");
    // The child does the work and reports through its exit code: 4 when the proc or the file is
    // not named, 5 when the advice about the stalled file is missing, 6 when the installer or a
    // reinstall is mentioned, 7 when guarded reads are still outstanding 15 seconds after the
    // release. The limit of 300 ms keeps the wait short and is set in the child alone, so later
    // tests keep theirs. The stall is released before the exit so that the held read can finish,
    // and std::_Exit then skips static destructors.
    EXPECT_EXIT(
        {
            const stalltest::sStall stall = stalltest::stallControls();
            sSampleStreamingSettings settings = getSampleStreamingSettings();
            settings.stallLimitMilliseconds = 300;
            setSampleStreamingSettings(settings);
            make("-- empty\n");
            lua("cpp:proc('getBitmapSize', cpp:proc('loadBitmap', 'app', 'hung', true))");
            std::string said;
            for (const std::string& text : fAlerts.texts)
                said += text + "\n";
            std::fprintf(stderr, "%s", said.c_str());
            const int code = !fAlerts.any("getBitmapSize") || !fAlerts.any("hung.png") ? 4
                             : !fAlerts.any("did not answer in time")                   ? 5
                             : fAlerts.any("Installer") || fAlerts.any("reinstall")     ? 6
                                                                                         : 0;
            stall.release();
            if (!stalltest::waitFor([] { return guardedReadsOutstanding() == 0; }, std::chrono::seconds(15)))
                std::_Exit(7);
            std::fprintf(stderr, code == 0 ? "said which file did not answer\n" : "said otherwise\n");
            std::fflush(stderr);
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "said which file did not answer");
#endif
}

TEST_F(GuiWindow, MissingBootScriptAlertsOnceAndTheWindowWorks) {
    make("");
    // The exact count matters: the missing file gives one alert, not one from each stage of the
    // boot. The events that follow show that rows are still written without a script.
    ASSERT_EQ(fAlerts.texts.size(), 1u);
    EXPECT_EQ(fAlerts.texts[0].find("No GUIBoot found!"), 0u);
    EXPECT_FALSE(fWindow->isGUIBootDone());
    fWindow->mouseMove(3, 4);
    fWindow->idle();
    EXPECT_EQ(value("MouseX"), 3.0f);
}

TEST_F(GuiWindow, FlushLoopEndsWhenTheScriptIsIdleOrAfter200Passes) {
    struct sCase {
        const char* name;
        const char* script;
        int laterCalls; // -1: not counted
        bool loopTraced;
    };
    const sCase cases[] = {
        {"idle at once", "calls = 0\nfunction laterExecute() calls = calls + 1 return 0 end\n", 1, false},
        // 200 passes; the first delivers the event's rows, so laterExecute runs in 199.
        {"always busy", "calls = 0\nfunction laterExecute() calls = calls + 1 return 1 end\n", 199, true},
        {"no function", "calls = 0\n", 0, false},
        {"returns nothing", "calls = 0\nfunction laterExecute() calls = calls + 1 end\n", 1, false},
        {"NaN", "calls = 0\nfunction laterExecute() calls = calls + 1 return 0/0 end\n", 1, false},
    };
    // Each case builds a fresh window and sends it one mouse move, whose completion runs the flush
    // loop. The counter starts in the boot script, so a total of 1 also shows that building the
    // window runs no laterExecute. A missing return value and NaN both count as idle; otherwise a
    // careless script would spin through all 200 passes.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        fWindow.reset();
        make(c.script);
        cTraceLines lines;
        fWindow->mouseMove(1, 1);
        EXPECT_EQ(lua("return calls"), std::to_string(c.laterCalls));
        EXPECT_EQ(lines.contains("flush loop detected!!!"), c.loopTraced);
    }
}

TEST_F(GuiWindow, NamedMutexesAndRepaintsAreLetGoAtTheEndOfEveryEvent) {
    // The script holds a named mutex during an event whose laterExecute fails.
    make("function laterExecute() error('later fails') end\n");
    cRecordingHostGUI host;
    fWindow->openWindow(nullptr, &host);
    fWindow->setSurfaceSizeForTesting(200, 100);
    fWindow->requestRepaint(1, 2, 3, 4);
    // The request stays queued in the window, while anything the host received up to now is
    // forgotten. The one rectangle found below was thus handed over by the mouse move, although
    // its laterExecute failed.
    host.rects.clear();
    fWindow->holdMutex("gui test mutex");
    fWindow->mouseMove(5, 5);
    EXPECT_TRUE(fAlerts.any("cLuaGGUIWindow mouseMove caught exception: "));
    EXPECT_TRUE(fAlerts.any("later fails"));
    ASSERT_EQ(host.rects.size(), 1u);
    EXPECT_EQ(host.rects[0].x, 1);
    EXPECT_EQ(host.rects[0].h, 4);
    // Another thread can take the mutex now (it would wait for good if the event kept it).
    std::shared_ptr<iPelmorGlobals> globals = getPelmorGlobals();
    // The shared pointer is captured by value, so the globals live as long as the thread uses
    // them. The lock is a local of the lambda and is released when the lambda returns.
    auto other = std::async(std::launch::async, [globals] {
        auto lock = globals->lockMutex("gui test mutex");
        return lock != nullptr;
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(other.get());
}

TEST_F(GuiWindow, RepaintRequestsMergeClipAndCap) {
    make("-- empty\n");
    cRecordingHostGUI host;
    // Before the first draw pass the surface is 0 x 0: requests are dropped.
    fWindow->requestRepaint(0, 0, 10, 10);
    EXPECT_TRUE(fWindow->getPendingRepaints().empty());
    fWindow->setSurfaceSizeForTesting(300, 200);
    // The two requests cover 0 to 10 and 5 to 15 on both axes. They overlap, so they become their
    // union, 0 to 15, which is where the width of 15 comes from.
    fWindow->requestRepaint(0, 0, 10, 10);
    fWindow->requestRepaint(5, 5, 10, 10);
    ASSERT_EQ(fWindow->getPendingRepaints().size(), 1u);
    EXPECT_EQ(fWindow->getPendingRepaints()[0].w, 15);
    fWindow->requestRepaint(15, 0, 10, 10); // touching is not overlapping
    EXPECT_EQ(fWindow->getPendingRepaints().size(), 2u);
    // Clipping leaves 0, 0, 10, 10, which lies inside the merged rectangle and adds no entry. The
    // next request starts at x 400 on a surface 300 wide, so nothing of it is left. The count
    // stays at 2.
    fWindow->requestRepaint(-50, -50, 60, 60); // clipped to the surface
    fWindow->requestRepaint(400, 0, 10, 10);   // outside
    ASSERT_EQ(fWindow->getPendingRepaints().size(), 2u);
    // Closed: nothing reaches a host; opening hands the pending ones over.
    fWindow->flushRepaints();
    EXPECT_TRUE(host.rects.empty());
    fWindow->openWindow(nullptr, &host);
    EXPECT_EQ(host.rects.size(), 2u);
    EXPECT_EQ(value("GuiWindowIsOpen"), 1.0f);

    // More rectangles than "NumDrawingPasses" reach the host as one.
    for (const int count : {20, 21}) {
        make("-- empty\n");
        cRecordingHostGUI h;
        fWindow->openWindow(nullptr, &h);
        fWindow->setSurfaceSizeForTesting(1000, 100);
        for (int i = 0; i < count; ++i)
            fWindow->requestRepaint(i * 20, 10, 10, 10);
        h.rects.clear();
        fWindow->flushRepaints();
        if (count == 20) {
            EXPECT_EQ(h.rects.size(), 20u);
        } else {
            ASSERT_EQ(h.rects.size(), 1u);
            EXPECT_EQ(h.rects[0].x, 0);
            EXPECT_EQ(h.rects[0].w, 410);
        }
    }
}

TEST_F(GuiWindow, InputEventsWriteTheirRows) {
    make("function keyPressed() return cpp:get('KeyPressed') == 'KeyPress_Return' end\n"
         "dropped = ''\nfunction mouseFilesDropped(...) dropped = table.concat({...}, '|') end\n");
    fWindow->mouseMove(10, 20);
    // Both expected values fit (x + 2) * 1000 + y: 12 * 1000 + 20 is 12020 for (10, 20), and 1 *
    // 1000 + 5 is 1005 for (-1, 5). The offset keeps the number positive at x = -1.
    EXPECT_EQ(value("MousePosChange"), 12020.0f);
    fWindow->mouseMove(-1, 5);
    EXPECT_EQ(value("MousePosChange"), 1005.0f);
    fWindow->mouseDown(50, 50, 0);
    EXPECT_EQ(value("MouseDown"), 1.0f);
    EXPECT_EQ(value("MouseX"), -1.0f); // a press does not move the pointer rows
    fWindow->mouseDown(50, 50, 1);
    // Each button has its own row: releasing button 0 clears MouseDown and leaves RMouseDown at 1.
    fWindow->mouseUp(50, 50, 0);
    EXPECT_EQ(value("MouseDown"), 0.0f);
    EXPECT_EQ(value("RMouseDown"), 1.0f);
    set("MMouseDown", 5);
    // The row was set to 5, a value neither a press nor a release would write, so finding 5
    // afterwards shows that button 2 touches the row in neither direction.
    fWindow->mouseDown(0, 0, 2);
    fWindow->mouseUp(0, 0, 2);
    EXPECT_EQ(value("MMouseDown"), 5.0f);
    // Steps add up in the row, 1.5 + 1.5 = 3, so that several wheel events before a read lose
    // nothing. The last argument does not change the sign of the sum; it goes to
    // MouseWheelReverse, which is -1 after an event with true.
    fWindow->mouseWheelMove(0, 0, 0, 1.5f, false);
    fWindow->mouseWheelMove(0, 0, 0, 1.5f, true);
    EXPECT_EQ(value("MouseWheelY"), 3.0f);
    EXPECT_EQ(value("MouseWheelReverse"), -1.0f);
    // The script's function answers by comparing the KeyPressed row, so the row must be written
    // before the function is called. Its answer is what keyPressed returns to the caller.
    EXPECT_TRUE(fWindow->keyPressed("KeyPress_Return"));
    EXPECT_FALSE(fWindow->keyPressed("a"));
    EXPECT_EQ(text("KeyPressed"), "a");
    // A drop does write the pointer rows, unlike a press. The wide paths reach Lua as UTF-8, where
    // the accented letter takes the two bytes C3 A9.
    fWindow->filesDropped(7, 8, {u"/tmp/a.wav", u"/tmp/b c.mid", u"/tmp/\u00e9.txt"});
    EXPECT_EQ(value("MouseX"), 7.0f);
    EXPECT_EQ(lua("return dropped"), "/tmp/a.wav|/tmp/b c.mid|/tmp/\xc3\xa9.txt");
    // The second argument says whether editing has finished: false leaves TextEditorIsEditing at
    // 1, true sets it to 0. The text row is written on the finishing call as well.
    fWindow->textEditorChanged(u"abc", false);
    EXPECT_EQ(value("TextEditorIsEditing"), 1.0f);
    fWindow->textEditorChanged(u"abcd", true);
    EXPECT_EQ(text("TextEditorText"), "abcd");
    EXPECT_EQ(value("TextEditorIsEditing"), 0.0f);
    fWindow->setSize(800, 600);
    EXPECT_EQ(fWindow->getRequestedWidth(), 800);
    EXPECT_TRUE(fAlerts.texts.empty());
}

// Records alerts and, while its box is open, runs what the test gives it.
class cAlertThatRunsEvents : public cAlertTexts {
public:
    // The text is recorded before the events run, so anything those events report would come after
    // it in the list. An empty whileOpen is skipped, because calling an empty std::function
    // throws.
    bool showAlert(const std::string& caption, const std::string& text) override {
        cAlertTexts::showAlert(caption, text);
        if (whileOpen)
            whileOpen();
        return true;
    }
    std::function<void()> whileOpen;
};

TEST_F(GuiWindow, EventsWhileAnAlertIsOpenReachNoScript) {
    make("ran = ''\n"
         "function keyPressed() ran = ran .. 'k' return true end\n"
         "function idle() ran = ran .. 'i' end\n"
         "function mouseFilesDropped() ran = ran .. 'f' end\n"
         "function draw() ran = ran .. 'd' GUIPrimitives = {} GUIPrimitivesN = 0 end\n");
    cRecordingHostGUI host;
    fWindow->openWindow(nullptr, &host);
    fWindow->setSize(40, 30);
    cAlertThatRunsEvents box;
    // This handler is a local of the test, so fAlerts is put back as soon as the alert returns and
    // before the box goes out of scope.
    setAlertHandler(&box);
    // Starts as true, so that false afterwards can only come from the keyPressed call made while
    // the box was open.
    bool keyHandled = true;
    std::vector<PlugWrap::cPixelRect> regions;
    // Runs inside the alert call and is finished when that call returns, so the checks after it
    // need no waiting. It sends every kind of event for which the script has a handler, and a draw
    // as well.
    box.whileOpen = [&] {
        ASSERT_TRUE(isAlertShowing());
        fWindow->mouseMove(3, 4);
        fWindow->mouseDown(3, 4, 0);
        fWindow->mouseWheelMove(3, 4, 0, 1, false);
        keyHandled = fWindow->keyPressed("x");
        fWindow->filesDropped(5, 6, {u"/tmp/x"});
        fWindow->idle();
        bool high = false;
        fWindow->draw(0, 0, 40, 30, regions, 1.0f, high);
    };
    alert("a box");
    setAlertHandler(&fAlerts);
    EXPECT_TRUE(box.any("a box"));
    EXPECT_EQ(box.texts.size(), 1u);  // nothing else was reported meanwhile
    EXPECT_EQ(lua("return ran"), "");
    EXPECT_FALSE(keyHandled);
    EXPECT_TRUE(regions.empty());
    // The rows must be untouched too. Had the events only skipped the handlers but written their
    // rows, the script would see the changes at its next flush.
    for (const char* row : {"MouseX", "MouseDown", "MouseWheelY", "IdleTimerTick"})
        EXPECT_EQ(value(row), 0.0f) << row;
    // Closed again: the same events reach the script.
    fWindow->mouseMove(3, 4);
    EXPECT_TRUE(fWindow->keyPressed("x"));
    fWindow->filesDropped(5, 6, {u"/tmp/x"});
    fWindow->idle();
    // The letters come in the order of the three calls, with nothing made up for the events sent
    // while the box was open. MouseX is 5 because the drop came after the move to 3.
    EXPECT_EQ(lua("return ran"), "kfi");
    EXPECT_EQ(value("MouseX"), 5.0f);
}

TEST_F(GuiWindow, ScriptsWithoutHandlers) {
    make("-- no keyPressed, no mouseFilesDropped\n");
    // A key without a keyPressed function is the script's error; false.
    EXPECT_FALSE(fWindow->keyPressed("x"));
    EXPECT_TRUE(fAlerts.any("cLuaGGUIWindow keyPressed caught exception: "));
    fAlerts.texts.clear();
    // The two handlers differ in this: a drop without mouseFilesDropped is silently ignored, while
    // a key without keyPressed is reported.
    fWindow->filesDropped(1, 1, {u"/tmp/x"});
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiWindow, IdleTickPollsKeysAndTakesOneCommandLinePerTick) {
    make("ticks = 0\nfunction idle() ticks = ticks + 1 end\n");
    setKeyStateQuery(&fakeKeyDown);
    gKeys[1] = true;
    gKeys[9] = true;
    // The queue belongs to the process, not to the window, so lines left by an earlier test would
    // be taken first.
    getCommandLineQueue().clear();
    getCommandLineQueue().push_back("first");
    getCommandLineQueue().push_back("second");
    fWindow->idle();
    EXPECT_EQ(value("ShiftKeyDown"), 1.0f);
    EXPECT_EQ(value("RightKeyDown"), 1.0f);
    EXPECT_EQ(value("ControlKeyDown"), 0.0f);
    EXPECT_EQ(text("CommandLine"), "first");
    fWindow->idle();
    EXPECT_EQ(text("CommandLine"), "second");
    EXPECT_EQ(value("IdleTimerTick"), 2.0f);
    EXPECT_EQ(lua("return ticks"), "2");
    // The query and the key states are shared by the process as well. They are put back so that
    // later tests do not see held keys.
    gKeys[1] = gKeys[9] = false;
    setKeyStateQuery(nullptr);
    // MeasurePerformance on: both measurements on, and each tick asks for the overlay's area.
    cRecordingHostGUI host;
    fWindow->openWindow(nullptr, &host);
    fWindow->setSurfaceSizeForTesting(400, 300);
    set("MeasurePerformance", 1);
    // This tick reads the new row value and switches the measurements on. The rectangles are then
    // cleared and the next tick is the one checked, so the overlay's request is seen in the
    // running state.
    fWindow->idle();
    EXPECT_TRUE(fWindow->getMouseMeasurement().enabled);
    EXPECT_TRUE(fWindow->getDrawMeasurement().enabled);
    host.rects.clear();
    fWindow->idle();
    ASSERT_FALSE(host.rects.empty());
    EXPECT_EQ(host.rects.back().x, 10);
    EXPECT_EQ(host.rects.back().w, 178);
}

TEST_F(GuiWindow, TheCacheLimitRowSetsTheProcessLimitAndSaturates) {
    std::vector<uint32_t> pixels(64 * 64, 0xFF336699u);
    const std::vector<uint8_t> png = encodePng(pixels.data(), 64, 64, 64);
    fFolders.write("app/pic.png", std::string(png.begin(), png.end()));
    make("-- empty\n");
    // Limits in units of 2^30 bytes: 2 or more units are beyond int32 and saturate, they never
    // wrap to a limit that empties the cache.
    struct sCase {
        float units;
        bool kept;
    };
    // A limit of 0.2 units is about 215 million bytes and fits. 3 units are 3221225472 bytes,
    // above the int32 maximum of 2147483647; wrapped, that would be negative and would empty the
    // cache. 1e30 is far beyond any integer type. Zero is a real limit and does empty the cache.
    for (const sCase& c : {sCase{0.2f, true}, sCase{3.0f, true}, sCase{1e30f, true}, sCase{0.0f, false}}) {
        SCOPED_TRACE(c.units);
        set("ResourceCacheMaxUsage", 0.2f);
        // Each round first goes back to a limit that has room for the picture and lets a tick
        // apply it. The row alone changes nothing until the tick.
        fWindow->idle();
        lua("cpp:proc('getBitmapSize', cpp:proc('loadBitmap', 'app', 'pic', true))");
        // Something must be counted before the limit under test is applied, or an empty cache
        // afterwards would prove nothing.
        ASSERT_GT(getPelmorGlobals()->getResourceCacheUsage(), 0);
        set("ResourceCacheMaxUsage", c.units);
        fWindow->idle();
        EXPECT_EQ(getPelmorGlobals()->getResourceCacheUsage() > 0, c.kept);
    }
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
}

TEST_F(GuiWindow, ProcDispatchAndItsFailureTexts) {
    make("-- empty\n");
    struct sCase {
        const char* chunk;
        const char* result;   // first result as text
        const char* alertPart; // null: no alert
    };
    // A failing proc gives an empty first result and an alert, and the calling script goes on. In
    // the second getHash call with text, the doubled backslash hands Lua the escape \0, so the
    // argument is three bytes with a zero in the middle. The NaN given to purgeResources must pass
    // without a report.
    const sCase cases[] = {
        {"return cpp:proc('noSuchThing')", "",
         "cLuaGGUIWindow proc  caught exception: noSuchThing  No such proc: noSuchThing"},
        {"return cpp:proc('')", "", "Err empty proc func name!"},
        {"return cpp:proc('getHash')", "", "getHash() Bad parameters!"},
        {"return cpp:proc('getHash', {})", "", "cLuaGGUIWindow proc  caught exception: getHash  "},
        {"return cpp:proc('CreateLuaThread', 5)", "", nullptr},
        {"return cpp:proc('CreateLuaThread', 'x')", "", nullptr},
        {"return cpp:proc('exportMidiDbToMidiFiles', 1, 2, 3)", "", nullptr},
        {"return cpp:proc('getVersion')", "2.1.9", nullptr},
        {"return cpp:proc('getHash', 'abc')", "900150983cd24fb0d6963f7d28e17f72", nullptr},
        {"return cpp:proc('getHash', 'a\\0b')", "70350f6027bce3713f6b76473084309b", nullptr},
        {"return cpp:proc('getWrapperType')", "Undefined", nullptr},
        {"return cpp:proc('getNumberOfPlugInstances') >= 1", "true", nullptr},
        {"return cpp:proc('getFreeDiskSpace', '/') > 0", "true", nullptr},
        {"return cpp:proc('getFreeDiskSpace', '/no/such/folder')", "-1", nullptr},
        {"return cpp:proc('createSampleBuffer')", "-1", "DEPRECATED, is this used? createSampleBuffer"},
        {"return cpp:proc('clearSampleData')", "", "DEPRECATED, is this used? clearSampleData"},
        {"return cpp:proc('getPixelDataSize') >= 0", "true", nullptr},
        {"return #cpp:proc('getDateString')", "21", nullptr},
        {"return cpp:proc('getMSTime') > 0", "true", nullptr},
        {"return cpp:proc('getBeatMainVariant', 5)", "-1", nullptr},
        {"return cpp:proc('purgeResources', 0/0)", "", nullptr},
        {"return cpp:proc('quit')", "", nullptr},
        {"return cpp:proc('grabKeyboardFocus')", "", nullptr},
        {"return cpp:proc('pushAutomationToHost')", "", nullptr},
        {"return cpp:proc('scaleValue', 'NoSuchRow')", "", "No such model param: NoSuchRow"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.chunk);
        fAlerts.texts.clear();
        EXPECT_EQ(lua(c.chunk), c.result);
        if (c.alertPart) {
            // The alert list may be empty when this check fails, so the message tests for that
            // before indexing. The last branch needs no such test: a streamed message is evaluated
            // only on failure, and failure there means that at least one text exists.
            EXPECT_TRUE(fAlerts.any(c.alertPart)) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
        } else if (std::string(c.chunk).find("CreateLuaThread', 5") != std::string::npos) {
            EXPECT_FALSE(fAlerts.texts.empty()); // a number where a text is read
        } else {
            EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
        }
    }
    // The shared procs answer names the window does not have.
    EXPECT_FALSE(fWindow->hasWindowProc("httpGet"));
    EXPECT_TRUE(fWindow->hasProc("httpGet"));
    fAlerts.texts.clear();
    lua("cpp:proc('httpGet')");
    ASSERT_EQ(fAlerts.texts.size(), 1u);
    EXPECT_EQ(fAlerts.texts[0], "deprecated");
    // Bad calls of cpp:proc itself are Lua errors.
    EXPECT_THROW(lua("return cpp:proc()"), std::runtime_error);
    EXPECT_THROW(lua("return cpp:proc(5)"), std::runtime_error);
}

TEST_F(GuiWindow, ScaleValueReadsTheParameterDisplayValue) {
    fFolders.write("app/Params.csv", "SymbolName,Type,Default\nGain,float,0.5\n");
    make("-- empty\n");
    EXPECT_EQ(lua("return cpp:proc('scaleValue', 'Gain')"), "0.5");
    EXPECT_FALSE(lua("return cpp:proc('scaleAndFormatValue', 'Gain')").empty());
    set("Gain", 0.25f);
    // The changed row is delivered before the parameter is read again, so the second reading shows
    // 0.25 and not the default of 0.5 from Params.csv.
    fWindow->flush();
    EXPECT_EQ(lua("return cpp:proc('scaleValue', 'Gain')"), "0.25");
}

TEST_F(GuiWindow, ClosingRunsTheScriptsCloseWindowAndKeepsTheWindow) {
    make("closed = 0\nfunction closeWindow() closed = closed + 1 end\nfunction openWindow() opened = true end\n");
    cRecordingHostGUI host;
    fWindow->openWindow(nullptr, &host);
    EXPECT_EQ(lua("return opened"), "true");
    fWindow->closeWindow();
    // Closing a window that is already closed runs the script's function again, so a script's
    // closeWindow must bear being called more than once.
    fWindow->closeWindow();
    EXPECT_EQ(lua("return closed"), "2");
    EXPECT_EQ(value("GuiWindowIsOpen"), 0.0f);
    EXPECT_FALSE(fWindow->isOpen());
    // A failing closeApp at destruction goes no further than a report.
    lua("function closeApp() error('closing fails') end");
    fWindow.reset();
    EXPECT_TRUE(fAlerts.any("closing fails"));
}

TEST_F(GuiWindow, AFlushThatNeverSettlesIsCutAfter200Passes) {
    // Every delivered change makes another: laterExecute is never reached.
    make("n = 0\nlaterCalls = 0\nfunction laterExecute() laterCalls = laterCalls + 1 return 0 end\n"
         "cpp:create('PingPong', 0)\n"
         "onChange('PingPong', function() n = n + 1 cpp:set('PingPong', n) end)\n");
    cTraceLines lines;
    fWindow->mouseMove(1, 1);
    set("PingPong", 100);
    // n grows by one with each delivery, so the handler never sets the value the row already has
    // and each pass finds a new change. Only the limit on passes ends it, and that is traced
    // without an alert.
    fWindow->mouseMove(2, 2);
    EXPECT_TRUE(lines.contains("flush loop detected!!!"));
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiWindow, AFailingIdleFunctionEndsThatTickOnly) {
    make("fail = true\nfunction idle() if fail then error('idle broke') end end\n");
    cRecordingHostGUI host;
    fWindow->openWindow(nullptr, &host);
    fWindow->setSurfaceSizeForTesting(100, 100);
    fWindow->requestRepaint(0, 0, 5, 5);
    host.rects.clear();
    fWindow->idle();
    EXPECT_TRUE(fAlerts.any("cLuaGGUIWindow idle caught exception: "));
    EXPECT_TRUE(fAlerts.any("idle broke"));
    EXPECT_TRUE(host.rects.empty()); // the tick ended before its completion
    fAlerts.texts.clear();
    lua("fail = false");
    fWindow->idle();
    EXPECT_TRUE(fAlerts.texts.empty());
    // The rectangle requested before the failing tick was kept and goes out with the next good
    // one. A failing idle function thus delays repaints, whereas a failing laterExecute in a mouse
    // event still lets them go.
    EXPECT_EQ(host.rects.size(), 1u);
}

TEST_F(GuiWindow, SmallProcsThatChangeTheProcess) {
    make("-- empty\n");
    // The general error text leads every later report.
    lua("cpp:proc('setGeneralErrorMessage', 'Pelmor trouble: ')");
    EXPECT_EQ(getFatalErrorText(false), "Pelmor trouble: ");
    lua("cpp:proc('noSuchThing')");
    EXPECT_TRUE(fAlerts.any("Pelmor trouble: cLuaGGUIWindow proc  caught exception: noSuchThing"));
    // The text is kept for the whole process and would lead the reports of later tests too.
    setFatalErrorText("");
    // Big debug tracing keeps every trace line for the window's mirror.
    lua("cpp:proc('startBigDebugTracing')");
    tracePrintf("a line for the mirror");
    setTraceEnabled(false); // only this line, no scope lines of the tick
    fWindow->idle();
    EXPECT_NE(text("traceText1").find("a line for the mirror"), std::string::npos) << text("traceText1");
    setTraceCallback(nullptr, 0);
    setTraceEnabled(false);
    // The groove database: parsed from both domains, queried into the prefix's rows.
    lua("cpp:proc('parseBeatCsvs')");
    lua("cpp:proc('doBeatsDBQuery', 'Browser')");
    // The argument of the query is the start of the row names it fills: 'Browser' gives
    // BrowserList_EntryCount. Nothing was found here, so the count is 0, and asking for the main
    // variant of entry 0 answers -1.
    EXPECT_EQ(value("BrowserList_EntryCount"), 0.0f);
    EXPECT_EQ(lua("return cpp:proc('getBeatMainVariant', 0)"), "-1");
    // A purge of everything leaves nothing counted.
    lua("cpp:proc('purgeResources', 100)");
    EXPECT_EQ(getPelmorGlobals()->getResourceCacheUsage(), 0);
}

TEST_F(GuiWindow, IdleTickRecordsTheScratchPadsMidi) {
    make("-- empty\n");
    set("RecordedMidiTrimBegSecs", 0);
    set("RecordingMidi", 1);
    // This tick lets the recorder see that RecordingMidi is on before any event is pushed. The
    // next tick then takes the events from the scratch pad.
    fWindow->idle();
    // A note-on followed by its note-off, for the same note number. Both are needed: the take is
    // published when the note-off is recorded.
    for (const uint8_t status : {0x90, 0x80}) {
        PlugWrap::cMidiEvent e{};
        e.time = 480;
        e.status = status;
        e.data1 = 38;
        e.data2 = 90;
        fStore->getMidiScratchPad()->push(e);
    }
    fWindow->idle();
    EXPECT_EQ(fWindow->getRecorder().recordedEvents().size(), 2u);
    // The note-off published the take as hex text of a MIDI file.
    EXPECT_EQ(text("RecordedMidiText").rfind("4D546864", 0), 0u) << text("RecordedMidiText");
}

TEST_F(GuiWindow, KeyboardFocusOnlyWhileOpen) {
    make("-- empty\n");
    cRecordingHostGUI host;
    // Asked while closed, the proc does nothing and reports nothing. The one grab counted below
    // comes from the call after the opening.
    lua("cpp:proc('grabKeyboardFocus')");
    fWindow->openWindow(nullptr, &host);
    lua("cpp:proc('grabKeyboardFocus')");
    EXPECT_EQ(host.focusGrabs, 1);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiWindow, TimedMeasurementsCountOutermostScopes) {
    // A measurement starts switched off. Whether a scope counts is settled when it begins, so one
    // that began while off must not add a time for which it has no start.
    cTimedMeasurement m;
    {
        cTimedMeasurementScope outer(m);
        m.switchTo(true); // switched on inside: that scope does not count
    }
    EXPECT_EQ(m.count, 0);
    {
        cTimedMeasurementScope outer(m);
        // Both scopes are open at once and only the outer one counts. Otherwise the inner time
        // would be added twice, once by itself and once within the outer.
        cTimedMeasurementScope inner(m);
    }
    EXPECT_EQ(m.count, 1);
    EXPECT_EQ(m.total, 0); // the clock is a constant
    m.switchTo(false);
    { cTimedMeasurementScope off(m); }
    EXPECT_EQ(m.count, 1);
}

TEST_F(GuiWindow, AWindowWhoseOpenWindowFailsIsClosedWithItsEditor) {
    make("function openWindow() error('opening fails') end\n"
         "function idle() cpp:proc('wantRepaint', 0, 0, 10, 10) end\n");
    fWindow.reset();
    // The GUI object over the same store, as the instance makes it.
    std::unique_ptr<iGGUI> gui = GGUI_createInstance();
    gui->createWindow(fStore, nullptr, nullptr, nullptr, nullptr);
    cLuaGGUIWindow& window = *gui->getWindow();
    // With a surface of 0 x 0 the repaints asked for by the script's idle would be dropped, and
    // the silence of the host at the end would show nothing. The size is set again below for the
    // same reason.
    window.setSurfaceSizeForTesting(100, 100);
    cRecordingHostGUI host;
    // The editor keeps what it is given; a failed opening leaves it without a GUI.
    std::unique_ptr<PlugWrap::iGUI> editorGUI;
    try {
        editorGUI.reset(gui->openWindow(nullptr, &host, nullptr));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the opening failed: " << e.what();
    }
    EXPECT_NE(editorGUI, nullptr);
    EXPECT_TRUE(fAlerts.any("cLuaGGUIWindow openWindow caught exception: "));
    EXPECT_TRUE(fAlerts.any("opening fails"));
    // The editor goes: its host GUI must never be called again.
    editorGUI.reset();
    window.setSurfaceSizeForTesting(100, 100);
    host.rects.clear();
    // Each tick asks for a repaint. The host object is still alive here, so a call through a
    // pointer the window had kept would be recorded and counted.
    for (int i = 0; i < 5; ++i)
        gui->idle();
    EXPECT_EQ(host.rects.size(), 0u);
    EXPECT_EQ(value("GuiWindowIsOpen"), 0.0f);
    EXPECT_FALSE(window.isOpen());
}

TEST_F(GuiWindow, DroppedFilesReachTheScriptWholeOrNotAtAll) {
    // Assigning one value to three names sets count to -1 and the others to nil. The parentheses
    // cut the arguments down to the first, and select with the full count returns just the last
    // one, so the ends of the list are checked without building a table.
    make("count, first, last = -1\n"
         "function mouseFilesDropped(...) count = select('#', ...) first = (...) last = select(count, ...) end\n");
    struct sCase {
        int files;
        bool taken;
    };
    // The files are passed as separate arguments of one call, so their number is bounded. 5000
    // must go through and 9000 must be refused; the count of -1 then shows that the function was
    // not called with part of the list.
    for (const sCase& c : {sCase{1, true}, sCase{200, true}, sCase{5000, true}, sCase{9000, false}}) {
        SCOPED_TRACE(c.files);
        lua("count, first, last = -1");
        fAlerts.texts.clear();
        std::vector<WideString> files;
        for (int i = 0; i < c.files; ++i)
            files.push_back(utf8ToWide("/drop/" + std::to_string(i) + ".wav"));
        fWindow->filesDropped(1, 2, files);
        if (c.taken) {
            EXPECT_EQ(lua("return count"), std::to_string(c.files));
            EXPECT_EQ(lua("return first"), "/drop/0.wav");
            EXPECT_EQ(lua("return last"), "/drop/" + std::to_string(c.files - 1) + ".wav");
            EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
        } else {
            EXPECT_EQ(lua("return count"), "-1");
            EXPECT_TRUE(fAlerts.any("9000 files dropped at once")) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
        }
        // The state is sound afterwards.
        EXPECT_EQ(lua("return 1 + 1"), "2");
    }
}

TEST_F(GuiWindow, WheelStepsThatAreNotNumbersAreDropped) {
    make("-- empty\n");
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct sCase {
        float dx, dy;
    };
    // The last case is made of finite steps whose sum is not: 1e38 + 3e38 is 4e38, above the
    // largest float of about 3.4e38. Checking the step alone would therefore not be enough, the
    // sum has to be checked too.
    for (const sCase& c : {sCase{inf, 0}, sCase{0, -inf}, sCase{nan, 1}, sCase{1, nan}, sCase{3e38f, 3e38f}}) {
        SCOPED_TRACE(std::to_string(c.dx) + " " + std::to_string(c.dy));
        // An ordinary large step comes first, so the rows hold something to which the bad step
        // could be added.
        fWindow->mouseWheelMove(0, 0, 1e38f, 2e38f, false);
        fWindow->mouseWheelMove(0, 0, c.dx, c.dy, false);
        EXPECT_TRUE(std::isfinite(value("MouseWheelX")));
        EXPECT_TRUE(std::isfinite(value("MouseWheelY")));
        set("MouseWheelX", 0);
        set("MouseWheelY", 0);
    }
    // Ordinary steps add up.
    fWindow->mouseWheelMove(0, 0, 0.5f, -2, false);
    fWindow->mouseWheelMove(0, 0, 0.5f, -2, false);
    EXPECT_EQ(value("MouseWheelX"), 1.0f);
    EXPECT_EQ(value("MouseWheelY"), -4.0f);
}

}  // namespace
