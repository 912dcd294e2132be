// pelmor-snapshot: the window of a small app drawn with no display into a PNG, with events and
// at both scales; bad arguments and app folders give a message and exit code 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PngWriter.h"
#include "TempHome.h"
#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;

class SnapshotTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-snapshot"))
            GTEST_SKIP() << "pelmor-snapshot is built in the ordinary tree only";
        fScratch = testhome::makeTempFolder("pelmor-snapshot");
        fApp = fScratch + "/app";
        fs::create_directories(fApp);
        write("Params.csv", "SymbolName,Type,Default\nPlugWidth,float,120\nPlugHeight,float,80\n");
        // Clicks widen an orange bar.
        write("GUIBoot.lua",
              "clicks = 0\n"
              "onChange('MouseDown', function() if cpp:get('MouseDown') == 1 then clicks = clicks + 1 end end)\n"
              "function draw()\n"
              "  GUIPrimitives = {1002, 0, 0, 120, 80, 0x203040, 1, 0, 0,\n"
              "                   1002, 10, 10, 20 + clicks * 30, 20, 0xE08020, 1, 0, 0}\n"
              "  GUIPrimitivesN = #GUIPrimitives\n"
              "end\n");
    }
    void TearDown() override {
        std::error_code e;
        if (!fScratch.empty())
            fs::remove_all(fScratch, e);
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(fApp + "/" + name) << text; }
    toolrun::sRun run(const std::vector<std::string>& args) {
        return toolrun::runTool(std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-snapshot", args, fScratch);
    }
    std::string fScratch, fApp;
};

TEST_F(SnapshotTool, DrawsTheWindowWithEventsAtBothScales) {
    const std::string out = fScratch + "/plain.png";
    toolrun::sRun r = run({fApp, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("window 120x80"), std::string::npos) << r.out;
    sPngPixels image = readPngFile(out);
    ASSERT_EQ(image.width, 120);
    EXPECT_EQ(image.pixels[size_t(15) * 120 + 15], 0xFFE08020u);
    EXPECT_EQ(image.pixels[size_t(15) * 120 + 45], 0xFF203040u);

    // Two clicks and a retina surface: the bar is 80 wide, every logical pixel 2 x 2.
    std::ofstream(fScratch + "/events.txt") << "# two clicks\ndown 5 5\nup 5 5\ndown 5 5 0\nup 5 5\nidle 3\n";
    const std::string clicked = fScratch + "/clicked.png";
    r = run({fApp, clicked, "--events", fScratch + "/events.txt", "--scale", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    image = readPngFile(clicked);
    ASSERT_EQ(image.width, 240);
    EXPECT_EQ(image.pixels[size_t(30) * 240 + 2 * 85], 0xFFE08020u);
    EXPECT_EQ(image.pixels[size_t(30) * 240 + 2 * 95], 0xFF203040u);
}

TEST_F(SnapshotTool, BadInputGivesAMessageAndExitCode1) {
    std::ofstream(fScratch + "/bad-events.txt") << "jump 1 2\n";
    fs::create_directories(fScratch + "/broken");
    std::ofstream(fScratch + "/broken/GUIBoot.lua") << "function draw() GUIPrimitivesN = -5 GUIPrimitives = {} end\n";
    const std::string out = fScratch + "/out.png";
    struct sCase {
        std::vector<std::string> args;
        std::string message;
    };
    const sCase cases[] = {
        {{}, "usage: pelmor-snapshot"},
        {{fScratch + "/nowhere", out}, "No such app folder"},
        {{fApp, out, "--size", "12"}, "--size must be WxH"},
        {{fApp, out, "--size", "0x10"}, "--size width must be 1..8000 (0)"},
        {{fApp, out, "--scale", "3"}, "--scale must be 1..2 (3)"},
        {{fApp, out, "--idle"}, "--idle needs a value"},
        {{fApp, out, "--loud", "1"}, "Unknown option --loud"},
        {{fApp, out, "--events", fScratch + "/none.txt"}, "Could not open file"},
        {{fApp, out, "--events", fScratch + "/bad-events.txt"}, "bad event at"},
        {{fScratch + "/broken", out, "--size", "50x50"}, "draw() missing GUIPrimitivesN!"},
        {{fApp, fScratch + "/no/such/folder/out.png"}, "pelmor-snapshot: "},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.message);
        const toolrun::sRun r = run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
