// Pelmor.so's editor in a real X window: the host tool opens it over a small app in a window of
// its own under a virtual X server (xvfb-run) and reads the window's pixels back, beside the
// snapshot tool's drawing of the same app with no display.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BusyCore.h"
#include "PngWriter.h"
#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;

const std::string kPlugin = PELMOR_PLUGIN_SO;
const std::string kBin = PELMOR_BIN_DIR;

// Two rectangles on a dark ground; the first turns red once the left button goes down.
const char* kGuiScript =
    "clicked = 0\n"
    "cpp:onChangeHook('MouseDown', 7)\n"
    "function luaModelChange(id)\n"
    "  if id == 7 and cpp:get('MouseDown') ~= 0 then\n"
    "    clicked = 1\n"
    "    cpp:proc('wantRepaint')\n"
    "  end\n"
    "end\n"
    "function draw()\n"
    "  local c = clicked ~= 0 and 0xD02030 or 0x2050C0\n"
    "  GUIPrimitives = {1002, 0, 0, 160, 100, 0x303840, 1, 0, 0,\n"
    "                   1002, 10, 10, 60, 40, c, 1, 0, 0,\n"
    "                   1002, 90, 30, 50, 50, 0x20C040, 1, 0, 0}\n"
    "  GUIPrimitivesN = #GUIPrimitives\n"
    "end\n";

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= rest.size()) {
        const size_t end = rest.find(':', start);
        const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

// A script whose first rectangle is red while Shift is held (the key row is polled on idle).
const char* kShiftScript =
    "cpp:onChangeHook('ShiftKeyDown', 8)\n"
    "function luaModelChange(id)\n"
    "  if id == 8 then cpp:proc('wantRepaint') end\n"
    "end\n"
    "function draw()\n"
    "  local c = cpp:get('ShiftKeyDown') ~= 0 and 0xD02030 or 0x2050C0\n"
    "  GUIPrimitives = {1002, 0, 0, 160, 100, 0x303840, 1, 0, 0,\n"
    "                   1002, 10, 10, 60, 40, c, 1, 0, 0}\n"
    "  GUIPrimitivesN = #GUIPrimitives\n"
    "end\n";

// One host call as pelmor-host logs it: opcode, index, value, and the thread it came on.
struct sHostCall {
    int opcode = -1, index = -1;
    double value = 0.0;
    std::string thread;
};

std::vector<sHostCall> readHostCalls(const std::string& path) {
    std::vector<sHostCall> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        sHostCall c;
        if (fields >> c.opcode >> c.index >> c.value >> c.thread)
            calls.push_back(c);
    }
    return calls;
}

// The gestures in the log, per parameter: the automated values between each begin and its end;
// a value outside a gesture, an end without a begin or a begin left open is a fault.
struct sGestures {
    std::vector<std::pair<int, std::vector<double>>> done;
    std::vector<std::string> faults;
};

sGestures gesturesOf(const std::vector<sHostCall>& calls) {
    sGestures g;
    std::map<int, std::vector<double>> open;
    for (const sHostCall& c : calls) {
        if (c.opcode == 43) {
            if (open.count(c.index))
                g.faults.push_back("begin twice for " + std::to_string(c.index));
            open[c.index].clear();
        } else if (c.opcode == 0) {
            if (!open.count(c.index))
                g.faults.push_back("value outside a gesture for " + std::to_string(c.index));
            else
                open[c.index].push_back(c.value);
        } else if (c.opcode == 44) {
            if (!open.count(c.index)) {
                g.faults.push_back("end without begin for " + std::to_string(c.index));
                continue;
            }
            g.done.emplace_back(c.index, open[c.index]);
            open.erase(c.index);
        }
    }
    for (const auto& o : open)
        g.faults.push_back("gesture left open for " + std::to_string(o.first));
    return g;
}

// What the window's input in the gesture tests makes: two fader drags with values, and a
// gesture for each click on a mute button: on, then off. Each change reaches the host once: a
// drag's every value differs from the one before (the fader moves at every step), a click has
// one value.
void expectTwoDragsAndTwoMuteClicks(const sGestures& g, const std::string& out) {
    EXPECT_TRUE(g.faults.empty()) << g.faults.front();
    ASSERT_EQ(g.done.size(), 4u) << out;
    EXPECT_GE(g.done[0].second.size(), 3u);
    EXPECT_GE(g.done[2].second.size(), 2u);
    EXPECT_NE(g.done[0].first, g.done[2].first);
    EXPECT_EQ(g.done[1].first, g.done[3].first);
    for (const int drag : {0, 2}) {
        const std::vector<double>& values = g.done[static_cast<size_t>(drag)].second;
        for (size_t i = 1; i < values.size(); ++i)
            EXPECT_NE(values[i], values[i - 1]) << "drag " << drag << ": value " << i << " sent twice";
    }
    EXPECT_EQ(g.done[1].second, std::vector<double>{1.0});
    EXPECT_EQ(g.done[3].second, std::vector<double>{0.0});
}

class EditorWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onPath("xvfb-run"))
            GTEST_SKIP() << "no xvfb-run";
        if (!fs::exists(kPlugin) || !fs::exists(kBin + "/pelmor-host") || !fs::exists(kBin + "/pelmor-snapshot"))
            GTEST_SKIP() << "needs Pelmor.so, pelmor-host and pelmor-snapshot";
        fDir = fs::temp_directory_path().string() + "/pelmor-editor-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(fDir);
        fs::create_directories(fDir + "/app");
        fs::create_directories(fDir + "/lib/installData");
        std::ofstream(fDir + "/app/GUIBoot.lua") << kGuiScript;
        std::ofstream(fDir + "/app/Params.csv") << "SymbolName,Type,Default\nPlugWidth,float,160\nPlugHeight,float,100\n";
        // The plug-in finds its app beside its own file: a copy of it (a link would lead back to
        // the build's demo app).
        fs::copy_file(kPlugin, fDir + "/lib/Pelmor.so");
        fs::create_directory_symlink(fDir + "/app", fDir + "/lib/installData/installData_app");
    }
    void TearDown() override {
        if (!fDir.empty() && !HasFailure())
            fs::remove_all(fDir);
    }

    // The arguments under a virtual X server of their own (numbers tried from one per process).
    // The server must not reset when the last client leaves: a reset signals xvfb-run, and a
    // signal that lands while it removes its folder makes it exit 5 whatever the tool returned.
    toolrun::sRun underX(std::vector<std::string> args, const std::string& screen = "640x480x24") {
        const std::vector<std::string> x = {"-a", "-n", std::to_string(100 + ::getpid() % 400), "-s",
                                            "-noreset -screen 0 " + screen};
        args.insert(args.begin(), x.begin(), x.end());
        return toolrun::runTool("/usr/bin/xvfb-run", args, fDir);
    }
    toolrun::sRun editor(std::vector<std::string> options) {
        std::vector<std::string> args = {kBin + "/pelmor-host", fDir + "/lib/Pelmor.so", "--editor"};
        args.insert(args.end(), options.begin(), options.end());
        return underX(args);
    }
    // What the snapshot tool draws of the app after the events.
    sPngPixels snapshot(const std::string& events = "") {
        std::vector<std::string> args = {fDir + "/app", fDir + "/snapshot.png"};
        if (!events.empty()) {
            std::ofstream(fDir + "/events.txt") << events;
            args.insert(args.end(), {"--events", fDir + "/events.txt"});
        }
        const toolrun::sRun run = toolrun::runTool(kBin + "/pelmor-snapshot", args, fDir);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return readPngFile(fDir + "/snapshot.png");
    }
    static void expectSame(const sPngPixels& shown, const sPngPixels& drawn, const char* what) {
        ASSERT_EQ(shown.width, drawn.width) << what;
        ASSERT_EQ(shown.height, drawn.height) << what;
        size_t differing = 0, first = 0;
        for (size_t i = 0; i < shown.pixels.size(); ++i)
            if (shown.pixels[i] != drawn.pixels[i] && differing++ == 0)
                first = i;
        EXPECT_EQ(differing, 0u) << what << ": first at " << first % size_t(shown.width) << ","
                                 << first / size_t(shown.width) << " shown " << std::hex << shown.pixels[first]
                                 << " drawn " << drawn.pixels[first];
    }
    static uint32_t at(const sPngPixels& p, int x, int y) { return p.pixels[size_t(y) * size_t(p.width) + size_t(x)]; }

    // The demo app beside the build's plug-in; zoom other than 1 makes a copy whose window has it.
    std::string demoPlugin(float zoom = 1.0f) {
        const fs::path demo = fs::path(kPlugin).parent_path() / "installData" / "installData_app";
        if (!fs::exists(demo / "Params.csv"))
            return {};
        if (zoom == 1.0f)
            return kPlugin;
        const std::string root = fDir + "/demo";
        fs::create_directories(root + "/app");
        fs::create_directories(root + "/lib/installData");
        for (const fs::directory_entry& e : fs::directory_iterator(demo))
            if (e.path().filename() != "Params.csv")
                fs::create_symlink(fs::canonical(e.path()), root + "/app/" + e.path().filename().string());
        fs::copy_file(demo / "Params.csv", root + "/app/Params.csv");
        std::ofstream(root + "/app/Params.csv", std::ios::app) << "PelmorZoom,float," << zoom << ",,,\n";
        fs::copy_file(kPlugin, root + "/lib/Pelmor.so");
        fs::create_directory_symlink(root + "/app", root + "/lib/installData/installData_app");
        return root + "/lib/Pelmor.so";
    }
    // Runs the host's editor over plugin with xdotool's input (lines of a shell script, $wid the
    // window) once it has painted; the host's options follow the plug-in. The window stays open
    // until the input is done, however slowly it comes; then the lines of after run.
    toolrun::sRun editorWithInput(const std::string& plugin, const std::string& options, const std::string& input,
                                  const std::string& screen = "1280x1024x24", const std::string& after = "") {
        const std::string done = fDir + "/input-done";
        fs::remove(done);
        std::ofstream(fDir + "/input.sh") << "\"$1\" \"$2\" --editor --events-until '" << done << "' " << options
                                          << " & pid=$!\n"
                                          << "wid=$(timeout 60 xdotool search --sync --name '^pelmor-host editor$' | head -1)\n"
                                          << "if [ -n \"$wid\" ]; then\n"
                                          << input << "\nfi\n"
                                          << "touch '" << done << "'\n"
                                          << "wait $pid; status=$?\n"
                                          << after << "\nexit $status\n";
        return underX({"/bin/sh", fDir + "/input.sh", kBin + "/pelmor-host", plugin}, screen);
    }

    // Two fader drags and two clicks on a mute button in the demo window while audio runs; calls
    // gets the host calls the plug-in made, with their threads. On a busy core the X server, the
    // host and the input share one processor with a spinning thread.
    toolrun::sRun dragAndClickMutes(const std::string& plugin, const std::string& options,
                                    std::vector<sHostCall>& calls, bool busyCore);

    std::string fDir;
};

TEST_F(EditorWindowTest, TheWindowShowsWhatTheSnapshotDraws) {
    const toolrun::sRun run = editor({"--screenshot", fDir + "/shown.png"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("editor: 160x100"), std::string::npos) << run.out;
    // Opaque pixels drawn 1:1: nothing may differ.
    expectSame(readPngFile(fDir + "/shown.png"), snapshot(), "editor window");
}

TEST_F(EditorWindowTest, AClickInTheWindowReachesTheScript) {
    if (!onPath("xdotool"))
        GTEST_SKIP() << "no xdotool";
    // The host names its window once the editor has painted; the click goes to the rectangle.
    const toolrun::sRun run = editorWithInput(
        fDir + "/lib/Pelmor.so", "--screenshot '" + fDir + "/before.png' --screenshot-after '" + fDir + "/after.png'",
        "xdotool mousemove --window \"$wid\" 30 30 click 1\n", "640x480x24");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const sPngPixels before = readPngFile(fDir + "/before.png"), after = readPngFile(fDir + "/after.png");
    EXPECT_EQ(at(before, 30, 30), 0xFF2050C0u);
    EXPECT_EQ(at(after, 30, 30), 0xFFD02030u);
    EXPECT_EQ(at(after, 100, 40), 0xFF20C040u);
    expectSame(after, snapshot("move 30 30\ndown 30 30\nup 30 30\n"), "after the click");
}

// The plug-in alone, without its app, opens its alert box while the host loads it, before the
// host's window exists: the host outlives the box's X errors, and once the box is answered it
// ends with the alert's line.
TEST_F(EditorWindowTest, APlugInWithoutItsAppShowsItsAlertAndTheHostEndsWithItsLine) {
    if (!onPath("xdotool"))
        GTEST_SKIP() << "no xdotool";
    fs::remove(fDir + "/lib/installData/installData_app");
    // Return is pressed on the box, given the focus (there is no window manager), until the host
    // has gone (at most a minute).
    std::ofstream(fDir + "/alone.sh") << "\"$1\" \"$2\" --editor & pid=$!\n"
                                      << "for i in $(seq 300); do\n"
                                      << "  kill -0 $pid 2>/dev/null || break\n"
                                      << "  wid=$(xdotool search --name '^Brontal 2$' 2>/dev/null | head -1)\n"
                                      << "  [ -n \"$wid\" ] && xdotool windowfocus \"$wid\" key Return 2>/dev/null\n"
                                      << "  sleep 0.2\n"
                                      << "done\n"
                                      << "kill $pid 2>/dev/null\n"
                                      << "wait $pid\n";
    const toolrun::sRun run = underX({"/bin/sh", fDir + "/alone.sh", kBin + "/pelmor-host", fDir + "/lib/Pelmor.so"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("pelmor-host: The plug-in's app is missing: it was looked for in " + fDir +
                           "/lib/installData/installData_app (beside the plug-in)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("X Error of failed request"), std::string::npos) << run.err;
}

TEST_F(EditorWindowTest, OpeningTwiceGivesOneWindowAndClosingRemovesIt) {
    const toolrun::sRun run = editor({"--opens", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("editor windows: 1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("editor windows after close: 0\n"), std::string::npos) << run.out;
}

TEST_F(EditorWindowTest, ClosingWhileAudioRunsIsSafe) {
    const toolrun::sRun run = editor({"--with-audio", "--events-wait", "0.5"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("editor windows after close: 0\n"), std::string::npos) << run.out;
    const std::string blocks = "audio blocks while the editor was open: ";
    const size_t at = run.out.find(blocks);
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_GT(std::atol(run.out.c_str() + at + blocks.size()), 0) << run.out;
}

// The demo window's strips as its script lays them out at zoom 1 (eight pieces, then the
// overhead, room and master strips, 56 pixels apart from x = 16).
constexpr int kKickFaderX = 43, kMasterFaderX = 16 + 10 * 56 + 27, kFaderTopY = 360, kKickMuteY = 329;

// A click at x, y of the window, xdotool's lines.
std::string clickAt(int x, int y) {
    return "xdotool mousemove --window \"$wid\" " + std::to_string(x) + " " + std::to_string(y) +
           "\nsleep 0.3\nxdotool click 1\nsleep 0.3\n";
}

// A drag of steps moves of 8 pixels down from the fader's top, xdotool's lines.
std::string dragDown(int x, int steps) {
    std::string s = "xdotool mousemove --window \"$wid\" " + std::to_string(x) + " " + std::to_string(kFaderTopY) +
                    "\nsleep 0.3\nxdotool mousedown 1\nsleep 0.3\n";
    for (int i = 1; i <= steps; ++i)
        s += "xdotool mousemove --window \"$wid\" " + std::to_string(x) + " " + std::to_string(kFaderTopY + 8 * i) +
             "\nsleep 0.15\n";
    return s + "xdotool mouseup 1\nsleep 0.3\n";
}

toolrun::sRun EditorWindowTest::dragAndClickMutes(const std::string& plugin, const std::string& options,
                                                  std::vector<sHostCall>& calls, bool busyCore) {
    const std::string click = clickAt(kKickFaderX, kKickMuteY);
    const std::string input = dragDown(kKickFaderX, 5) + click + dragDown(kMasterFaderX, 3) + click;
    const std::string log = fDir + "/host-calls.txt";
    fs::remove(log);
    toolrun::sRun run;
    {
        // A busy display as well: the X server yields to the host, so the input comes late and
        // in bursts, beside the window's paints (xvfb-run finds the server on the PATH).
        std::unique_ptr<busycore::cScopedVariable> path;
        if (busyCore) {
            fs::create_directories(fDir + "/slow-x");
            std::ofstream(fDir + "/slow-x/Xvfb") << "#!/bin/sh\nexec nice -n 4 /usr/bin/Xvfb \"$@\"\n";
            fs::permissions(fDir + "/slow-x/Xvfb", fs::perms::owner_all);
            const char* was = std::getenv("PATH");
            path = std::make_unique<busycore::cScopedVariable>("PATH", fDir + "/slow-x:" + (was ? was : "/usr/bin:/bin"));
        }
        busycore::cPinnedToOneCore core(busyCore);
        EXPECT_TRUE(core.pinned());
        run = editorWithInput(plugin, "--with-audio " + options + " --host-calls '" + log + "'", input);
        if (busyCore) {
            EXPECT_GT(core.spins(), 0);
        }
    }
    calls = readHostCalls(log);
    return run;
}

// Every call to the host that the window causes arrives on the thread that drives the editor
// (the host's), never on the plug-in's own threads, with each gesture's begin, values and end
// in order.
TEST_F(EditorWindowTest, TheDemoWindowsGesturesReachTheHostOnItsEditorThreadInOrder) {
    if (!onPath("xdotool"))
        GTEST_SKIP() << "no xdotool";
    const std::string plugin = demoPlugin();
    if (plugin.empty())
        GTEST_SKIP() << "no demo app beside " << kPlugin;
    // On a busy core as well: a click that the X client read along with a paint's completion
    // once waited there unseen, and the window closed without it.
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy core" : "quiet");
        std::vector<sHostCall> calls;
        const toolrun::sRun run = dragAndClickMutes(plugin, "", calls, busy);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        int offThread = 0;
        for (const sHostCall& c : calls)
            if (c.thread != "editor" && !(c.thread == "audio" && c.opcode == 0))
                ++offThread;
        EXPECT_EQ(offThread, 0) << run.out;
        expectTwoDragsAndTwoMuteClicks(gesturesOf(calls), run.out);
    }
}

// Ardour crashes when a touch starts on the thread that drives our editor: posing as Ardour, the
// host gets the window's gestures and values on its audio thread, in order, and the other calls
// still on its editor thread.
TEST_F(EditorWindowTest, PosingAsArdourTheDemoWindowsGesturesReachItOnItsAudioThreadInOrder) {
    if (!onPath("xdotool"))
        GTEST_SKIP() << "no xdotool";
    const std::string plugin = demoPlugin();
    if (plugin.empty())
        GTEST_SKIP() << "no demo app beside " << kPlugin;
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy core" : "quiet");
        std::vector<sHostCall> calls;
        const toolrun::sRun run = dragAndClickMutes(plugin, "--host-product Ardour", calls, busy);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        int wrongThread = 0;
        for (const sHostCall& c : calls) {
            const bool gesture = c.opcode == 0 || c.opcode == 43 || c.opcode == 44;
            if (c.thread != (gesture ? "audio" : "editor"))
                ++wrongThread;
        }
        EXPECT_EQ(wrongThread, 0) << run.out;
        expectTwoDragsAndTwoMuteClicks(gesturesOf(calls), run.out);
    }
}

// With Shift held the script sees it: its Shift colour, and the demo's faders move a tenth as
// far for the same drag.
TEST_F(EditorWindowTest, ShiftHeldReachesTheScript) {
    if (!onPath("xdotool"))
        GTEST_SKIP() << "no xdotool";
    std::ofstream(fDir + "/app/GUIBoot.lua") << kShiftScript;
    const toolrun::sRun run = editorWithInput(
        fDir + "/lib/Pelmor.so",
        "--screenshot '" + fDir + "/before.png' --screenshot-after '" + fDir + "/after.png'",
        "xdotool keydown shift\nsleep 0.3\n", "640x480x24", "xdotool keyup shift\n");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(at(readPngFile(fDir + "/before.png"), 30, 30), 0xFF2050C0u);
    EXPECT_EQ(at(readPngFile(fDir + "/after.png"), 30, 30), 0xFFD02030u);
}

TEST_F(EditorWindowTest, AShiftDragOfADemoFaderMovesInFineSteps) {
    if (!onPath("xdotool"))
        GTEST_SKIP() << "no xdotool";
    const std::string plugin = demoPlugin();
    if (plugin.empty())
        GTEST_SKIP() << "no demo app beside " << kPlugin;
    const std::string log = fDir + "/host-calls.txt";
    const std::string input = dragDown(kKickFaderX, 5) + "xdotool keydown shift\nsleep 0.3\n" +
                              dragDown(kMasterFaderX, 5) + "xdotool keyup shift\n";
    const toolrun::sRun run = editorWithInput(plugin, "--host-calls '" + log + "'", input);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const sGestures g = gesturesOf(readHostCalls(log));
    ASSERT_EQ(g.done.size(), 2u) << run.out;
    ASSERT_GE(g.done[0].second.size(), 2u);
    ASSERT_GE(g.done[1].second.size(), 2u);
    // From the first move to the last: 32 pixels of a 106-pixel track.
    const double plain = g.done[0].second.front() - g.done[0].second.back();
    const double fine = g.done[1].second.front() - g.done[1].second.back();
    EXPECT_NEAR(plain, 32.0 / 106.0, 0.02);
    EXPECT_NEAR(fine, 3.2 / 106.0, 0.005);
}

// A partial repaint leaves the window as a full one draws it, at zoom 1 and between pixels.
TEST_F(EditorWindowTest, APartialRepaintOfTheDemoWindowShowsWhatAFullOneDoes) {
    if (!onPath("xdotool"))
        GTEST_SKIP() << "no xdotool";
    for (float zoom : {1.0f, 1.5f}) {
        SCOPED_TRACE("zoom " + std::to_string(zoom));
        const std::string plugin = demoPlugin(zoom);
        if (plugin.empty())
            GTEST_SKIP() << "no demo app beside " << kPlugin;
        auto px = [zoom](int v) { return static_cast<int>(std::lround(v * zoom)); };
        const std::string input = clickAt(px(kKickFaderX), px(kKickMuteY));
        const toolrun::sRun run = editorWithInput(plugin,
                                                  "--screenshot-after '" + fDir + "/partial.png'" +
                                                      " --reopen-screenshot '" + fDir + "/full.png'",
                                                  input);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const sPngPixels partial = readPngFile(fDir + "/partial.png"), full = readPngFile(fDir + "/full.png");
        ASSERT_EQ(partial.width, static_cast<int>(800 * zoom));
        ASSERT_EQ(full.width, partial.width);
        ASSERT_EQ(full.pixels.size(), partial.pixels.size());
        // Between pixels the framework's resampling of a part may round a level off that of the
        // whole; a stale or missing GUI area is far more.
        const int tolerance = zoom == 1.0f ? 0 : 2;
        size_t differing = 0, first = 0;
        int most = 0;
        for (size_t i = 0; i < full.pixels.size(); ++i)
            for (int shift = 0; shift < 32; shift += 8) {
                const int d = std::abs(int((partial.pixels[i] >> shift) & 0xFF) - int((full.pixels[i] >> shift) & 0xFF));
                most = std::max(most, d);
                if (d > tolerance && differing++ == 0)
                    first = i;
            }
        EXPECT_EQ(differing, 0u) << "most " << most << ", first at " << first % size_t(full.width) << ","
                                 << first / size_t(full.width);
        fs::remove_all(fDir + "/demo");
    }
}

// A script that zooms its window: the editor follows on its idle and asks the host for the new
// size, on the host's editor thread.
TEST_F(EditorWindowTest, AScriptsNewZoomResizesTheEditorAndAsksTheHost) {
    if (!onPath("xdotool"))
        GTEST_SKIP() << "no xdotool";
    std::string script = kGuiScript;
    const std::string clicked = "    clicked = 1\n";
    script.insert(script.find(clicked) + clicked.size(), "    cpp:set('PelmorZoom', 1.5)\n");
    std::ofstream(fDir + "/app/GUIBoot.lua") << script;
    const std::string log = fDir + "/host-calls.txt";
    const toolrun::sRun run =
        editorWithInput(fDir + "/lib/Pelmor.so",
                        "--screenshot-after '" + fDir + "/after.png' --host-calls '" + log + "'",
                        "xdotool mousemove --window \"$wid\" 30 30 click 1\n", "640x480x24");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(at(readPngFile(fDir + "/after.png"), 30, 30), 0xFFD02030u) << "the click did not reach the script";
    int sizes = 0;
    for (const sHostCall& c : readHostCalls(log))
        if (c.opcode == 15) {
            ++sizes;
            EXPECT_EQ(c.index, 240);
            EXPECT_EQ(c.value, 150.0);
            EXPECT_EQ(c.thread, "editor");
        }
    EXPECT_EQ(sizes, 1) << run.out;
}

TEST_F(EditorWindowTest, AnAppWithoutAWindowOffersNoEditor) {
    std::ofstream(fDir + "/app/Params.csv", std::ios::app) << "HasEditor,float,0\n";
    const toolrun::sRun run = editor({});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("The plug-in has no editor"), std::string::npos) << run.err;
}

}  // namespace
