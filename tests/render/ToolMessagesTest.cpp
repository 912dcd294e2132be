// A user's mix-ups with app folders, kits, parameters and packs: each tool names the file and
// says what it should be, in one line, and exits 1 without leaving an output behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "ToolRun.h"

namespace fs = std::filesystem;

namespace {

class ToolMessages : public ::testing::Test {
protected:
    // The skip comes before fDir is set, so a skipped test leaves it empty and TearDown has
    // nothing to remove.
    void SetUp() override
    {
        fApp = std::string(PELMOR_BINARY_DIR) + "/demo-content/Vemora Audio/Brontal 2/App";
        if (!fs::exists(fApp + "/DemoKit-wav.tarnbox") || !fs::exists(fKit + "/kit.txt"))
            GTEST_SKIP() << "needs the demo content and the demo kit";
        fDir = fs::temp_directory_path().string() + "/pelmor-tool-messages-" + std::to_string(::getpid());
        // A failed run keeps its folder, and a later process can get the same id, so old files are
        // cleared first.
        fs::remove_all(fDir);
        fs::create_directories(fDir);
    }
    // On a failure the folder stays, with the inputs the tools were given.
    void TearDown() override
    {
        if (!HasFailure() && !fDir.empty())
            fs::remove_all(fDir);
    }
    // A copy of the demo app; its kit pack linked in when withPack.
    std::string appCopy(const std::string& name, bool withPack)
    {
        const std::string copy = fDir + "/" + name;
        fs::create_directories(copy);
        // The files are real copies, so a test may change them without touching the demo app; only
        // the large-file case, the kit pack, is a link. A subfolder comes over with just the files
        // directly in it, as fs::copy is not told to recurse.
        for (const fs::directory_entry& e : fs::directory_iterator(fApp)) {
            if (e.path().filename() != "DemoKit-wav.tarnbox")
                fs::copy(e.path(), copy / e.path().filename());
            else if (withPack)
                fs::create_symlink(e.path(), copy / e.path().filename());
        }
        return copy;
    }

    std::string fApp, fDir;
    // Set when the fixture is constructed, which is why SetUp can already test for the kit.
    const std::string fKit = std::string(PELMOR_BINARY_DIR) + "/demo-kit/wav";
    const std::string fGroove = std::string(PELMOR_SOURCE_DIR) + "/content/demo/grooves/pop.mid";
};

TEST_F(ToolMessages, EachMixUpIsNamedInOneLine)
{
    const std::string noPack = appCopy("no-pack", false);
    const std::string otherParams = appCopy("other-params", true);
    // Replaces the copied table with one that declares Volume alone, so the copied Boot.lua asks
    // for a parameter that is not there. The temporary stream closes at the end of the statement,
    // so the file is complete before a tool reads it.
    std::ofstream(otherParams + "/Params.csv", std::ios::trunc)
        << "SymbolName,Type,Default,HostTextStyle,Set_HostExposed,Set_State\n"
        << "Volume,float,0.5,sdb,x,x\n";
    const std::string empty = fDir + "/empty";
    fs::create_directories(empty);
    // No case may create these files. All cases share the two output paths, so an output left by
    // one would fail the later ones as well.
    const std::string out = fDir + "/out.wav", png = fDir + "/out.png", pack = fDir + "/nosuch.tarnbox";
    // The kit's pack as a copy to a share cut short leaves it.
    const std::string cut = fDir + "/cut.tarnbox";
    // This has to be a copy: resizing through a link would cut the demo pack itself. The pack must
    // also be longer than 1000000 bytes, because resize_file would otherwise pad it with zeros
    // instead of cutting it.
    fs::copy_file(fApp + "/DemoKit-wav.tarnbox", cut);
    fs::resize_file(cut, 1000000);

    struct sCase {
        // The message is held without the tool's name in front and the line end behind, which the
        // check adds.
        const char* tool;
        std::vector<std::string> args;
        std::string message;
    };
    const sCase cases[] = {
        {"pelmor-render", {noPack, fGroove, out},
         "the kit pack DemoKit-wav.tarnbox is missing (" + noPack + "/DemoKit-wav.tarnbox holds the kit's kit.txt)"},
        {"pelmor-snapshot", {noPack, png},
         "the kit pack DemoKit-wav.tarnbox is missing (" + noPack + "/DemoKit-wav.tarnbox holds the kit's kit.txt)"},
        {"pelmor-render", {fKit, fGroove, out},
         fKit + " is a kit folder, not an app folder: pelmor-kit-render plays kit folders"},
        {"pelmor-render", {empty, fGroove, out},
         empty + " is no app folder: it holds none of an app's files (Params.csv, Boot.lua)"},
        {"pelmor-kit-render", {fGroove, fGroove, out}, fGroove + " is a MIDI file, not a kit"},
        {"pelmor-kit-render", {cut, fGroove, out},
         "Could not load the kit (" + cut + "): Could not open catalog (app): the content pack " + cut +
             " is damaged or cut short (Invalid format (invalid table of contents size)); `pelmor-pack verify " + cut +
             "` checks it"},
        {"pelmor-render", {otherParams, fGroove, out}, "Params.csv does not declare Kick Volume, which Boot.lua uses"},
        {"pelmor-pack", {"list", pack}, pack + ": no such file: the pack does not exist"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.front());
        const toolrun::sRun run =
            toolrun::runTool(std::string(PELMOR_BINARY_DIR) + "/bin/" + c.tool, c.args, fDir + "/run");
        EXPECT_EQ(run.exitCode, 1);
        // The whole error output is compared, so an extra warning or a second line fails the case
        // too.
        EXPECT_EQ(run.err, std::string(c.tool) + ": " + c.message + "\n");
        EXPECT_FALSE(fs::exists(out) || fs::exists(png));
    }
}

}  // namespace
