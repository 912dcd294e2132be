// pelmor-snapshot: the window of a small app drawn with no display into a PNG, with events and
// at both scales; bad arguments and app folders give a message and exit code 1.
#include <gtest/gtest.h>

#include <algorithm>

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

// Wrong usage exits 2; a failure of the work (an unreadable app folder or events file, a bad
// event, an output that cannot be written) exits 1 with one line, and no binary of a file that
// is no events file reaches the terminal. --help prints the usage on standard output, exit 0.
TEST_F(SnapshotTool, BadInputGivesAMessageAndItsExitCode) {
    std::ofstream(fScratch + "/bad-events.txt") << "down 1 1\njump 1 2\n";
    {
        std::string binary;
        uint32_t state = 7;
        for (int i = 0; i < 2000; ++i)
            binary.push_back(static_cast<char>((state = state * 1664525u + 1013904223u) >> 24));
        std::ofstream(fScratch + "/random.bin", std::ios::binary) << binary;
    }
    fs::create_directories(fScratch + "/broken");
    fs::create_directories(fScratch + "/events-folder");
    std::ofstream(fScratch + "/broken/GUIBoot.lua") << "function draw() GUIPrimitivesN = -5 GUIPrimitives = {} end\n";
    const std::string out = fScratch + "/out.png";
    struct sCase {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const sCase cases[] = {
        {{}, 2, "usage: pelmor-snapshot"},
        {{fApp, out, "--size", "12"}, 2, "--size must be WxH"},
        {{fApp, out, "--size", "0x10"}, 2, "--size width must be 1..8000 (0)"},
        {{fApp, out, "--scale", "3"}, 2, "--scale must be 1..2 (3)"},
        {{fApp, out, "--idle"}, 2, "--idle needs a value"},
        {{fApp, out, "--loud", "1"}, 2, "Unknown option --loud"},
        {{fApp, out, "--loud"}, 2, "Unknown option --loud"},
        // Alone, or ahead of the folders: the option is named, not the missing arguments.
        {{"--bogus"}, 2, "pelmor-snapshot: Unknown option --bogus\n"},
        {{"--version"}, 2, "pelmor-snapshot: Unknown option --version\n"},
        {{"--size", "50x50", fApp}, 2, "pelmor-snapshot: needs APPDIR and OUT.png\n"},
        {{fScratch + "/nowhere", out}, 1, "No such app folder"},
        {{fApp, out, "--events", fScratch + "/none.txt"}, 1, "Could not open file"},
        {{fApp, out, "--events", fScratch + "/events-folder"}, 1,
         "Could not read file (" + fScratch + "/events-folder): Is a directory"},
        {{fApp, out, "--events", fScratch + "/bad-events.txt"}, 1,
         "bad event at " + fScratch + "/bad-events.txt:2: \"jump 1 2\""},
        {{fApp, out, "--events", fScratch + "/random.bin"}, 1, "bad event at " + fScratch + "/random.bin:1: \""},
        {{fScratch + "/broken", out, "--size", "50x50"}, 1, "draw() missing GUIPrimitivesN!"},
        {{fApp, fScratch + "/no/such/folder/out.png"}, 1, "No such file or directory"},
        {{fApp, fScratch + "/events-folder"}, 1, "Is a directory"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.message);
        const toolrun::sRun r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (std::find(c.args.begin(), c.args.end(), "--events") != c.args.end()) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_LT(r.err.size(), 400u) << r.err;
            for (const char ch : r.err)
                EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << "not printable: " << int(ch);
        }
    }
    EXPECT_FALSE(fs::exists(out));
    // A write that fails part way (a file size limit, as a disk that fills) names the file and
    // gives the system's reason; nothing is left.
    const toolrun::sRun cut =
        toolrun::runTool(std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-snapshot", {fApp, out, "--size", "2000x1500"},
                         fScratch, 1000);
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_NE(cut.err.find("pelmor-snapshot: Could not write file (" + out + "): File too large\n"), std::string::npos)
        << cut.err;
    for (const auto& entry : fs::directory_iterator(fScratch))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    EXPECT_FALSE(fs::exists(out));
    for (const char* help : {"--help", "-h"}) {
        const toolrun::sRun r = run({help});
        EXPECT_EQ(r.exitCode, 0) << help;
        EXPECT_EQ(r.out.compare(0, 23, "usage: pelmor-snapshot "), 0) << r.out;
        // What the tool does and what each option means.
        for (const char* text : {"writes what the editor would show", "--size WxH: ", "--scale 1|2: ",
                                 "--events FILE: ", "--idle N: "})
            EXPECT_NE(r.out.find(text), std::string::npos) << text;
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
