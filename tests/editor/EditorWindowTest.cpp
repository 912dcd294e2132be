// Pelmor.so's editor in a real X window: the host tool opens it over a small app in a window of
// its own under a virtual X server (xvfb-run) and reads the window's pixels back, beside the
// snapshot tool's drawing of the same app with no display.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    toolrun::sRun underX(std::vector<std::string> args) {
        const std::vector<std::string> x = {"-a", "-n", std::to_string(100 + ::getpid() % 400), "-s",
                                            "-screen 0 640x480x24"};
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
    std::ofstream(fDir + "/click.sh")
        << "\"$1\" \"$2\" --editor --screenshot \"$3/before.png\" --events-wait 3 "
           "--screenshot-after \"$3/after.png\" & pid=$!\n"
           "wid=$(timeout 30 xdotool search --sync --name '^pelmor-host editor$' | head -1)\n"
           "[ -n \"$wid\" ] && xdotool mousemove --window \"$wid\" 30 30 click 1\n"
           "wait $pid\n";
    const toolrun::sRun run = underX({"/bin/sh", fDir + "/click.sh", kBin + "/pelmor-host", fDir + "/lib/Pelmor.so", fDir});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const sPngPixels before = readPngFile(fDir + "/before.png"), after = readPngFile(fDir + "/after.png");
    EXPECT_EQ(at(before, 30, 30), 0xFF2050C0u);
    EXPECT_EQ(at(after, 30, 30), 0xFFD02030u);
    EXPECT_EQ(at(after, 100, 40), 0xFF20C040u);
    expectSame(after, snapshot("move 30 30\ndown 30 30\nup 30 30\n"), "after the click");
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

TEST_F(EditorWindowTest, AnAppWithoutAWindowOffersNoEditor) {
    std::ofstream(fDir + "/app/Params.csv", std::ios::app) << "HasEditor,float,0\n";
    const toolrun::sRun run = editor({});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("The plug-in has no editor"), std::string::npos) << run.err;
}

}  // namespace
