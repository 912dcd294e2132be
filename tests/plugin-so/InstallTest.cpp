// Pelmor.so as a user installs it into a VST folder: alone it says that its app is missing
// and where it looked; put there by scripts/install it plays as the build's own, with nothing
// left pointing into the build tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "ToolRun.h"

namespace fs = std::filesystem;

namespace {

const std::string kInstallPlugin = PELMOR_PLUGIN_SO;
const std::string kInstallBin = PELMOR_BIN_DIR;

// A kick and a snare, a beat apart (a short render, the sanitizer trees too).
void writeTwoHits(const std::string& path)
{
    static const unsigned char kSong[] = {
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0,  // one track, 480 ticks a beat
        'M', 'T', 'r', 'k', 0, 0, 0, 22,
        0x00, 0x99, 36, 100, 0x83, 0x60, 0x89, 36, 0,
        0x00, 0x99, 38, 100, 0x83, 0x60, 0x89, 38, 0,
        0x00, 0xFF, 0x2F, 0x00,
    };
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kSong), sizeof kSong);
}

class PluginInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(fs::path(kInstallPlugin).parent_path() / "installData/installData_app/Params.csv"))
            GTEST_SKIP() << "needs Pelmor.so with its demo app";
        fDir = fs::temp_directory_path().string() + "/pelmor-install-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(fDir);
        fs::create_directories(fDir);
        fSong = fDir + "/two-hits.mid";
        writeTwoHits(fSong);
    }
    void TearDown() override
    {
        if (!HasFailure() && !fDir.empty())
            fs::remove_all(fDir);
    }
    // The host tool with no display: an alert of the plug-in goes to its log, not to a box that
    // waits for a click.
    toolrun::sRun host(const std::string& plugin, const std::string& out)
    {
        return toolrun::runTool("/usr/bin/env", {"-u", "DISPLAY", kInstallBin + "/pelmor-host", plugin, fSong, out},
                                fDir + "/host");
    }
    toolrun::sRun install(const std::vector<std::string>& args)
    {
        return toolrun::runTool(std::string(PELMOR_SOURCE_DIR) + "/scripts/install", args, fDir + "/install");
    }

    std::string fDir, fSong;
};

TEST_F(PluginInstall, APlugInWithoutItsAppIsRefusedNamingTheFolderItLookedIn)
{
    fs::create_directories(fDir + "/vst");
    fs::copy_file(kInstallPlugin, fDir + "/vst/Pelmor.so");
    const toolrun::sRun run = host(fDir + "/vst/Pelmor.so", fDir + "/out.wav");
    EXPECT_EQ(run.exitCode, 1) << run.out;
    const std::string expected = ": The plug-in's app is missing: it was looked for in " + fDir +
                                 "/vst/installData/installData_app (beside the plug-in) and in ";
    // With no display the plug-in says its alert itself, under its caption; the host adds no second line.
    EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_FALSE(fs::exists(fDir + "/out.wav"));
}

TEST_F(PluginInstall, AnInstalledCopyPlaysAsTheBuildsWithoutTheBuildTreeAndGoesAgainOnUninstall)
{
    const std::string vst = fDir + "/vst";
    toolrun::sRun run = install({"--build", PELMOR_BINARY_DIR, vst});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Real files only: no link, and nothing whose real path lies in the build tree.
    const fs::path build = fs::canonical(PELMOR_BINARY_DIR);
    size_t files = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(vst)) {
        EXPECT_FALSE(e.is_symlink()) << e.path();
        const std::string real = fs::canonical(e.path()).string();
        EXPECT_NE(real.compare(0, build.string().size() + 1, build.string() + "/"), 0) << real;
        files += e.is_regular_file();
    }
    EXPECT_GT(files, 2u);
    // Moved elsewhere, as a user moves a folder: the plug-in finds its app beside itself.
    const std::string moved = fDir + "/moved";
    fs::rename(vst, moved);
    run = host(moved + "/Pelmor.so", fDir + "/installed.wav");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = host(kInstallPlugin, fDir + "/build.wav");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string installed = toolrun::readText(fDir + "/installed.wav");
    EXPECT_GT(installed.size(), 18u * 4 * 48000);
    EXPECT_TRUE(installed == toolrun::readText(fDir + "/build.wav"));

    run = install({"--uninstall", moved});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(fs::exists(moved + "/Pelmor.so"));
    EXPECT_FALSE(fs::exists(moved + "/installData"));
    EXPECT_TRUE(fs::is_empty(moved));
}

}  // namespace
