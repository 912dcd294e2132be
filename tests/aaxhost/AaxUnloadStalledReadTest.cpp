// PelmorAAX.so unloaded by the AAX host tool while sample file reads hang (a network disk that
// stopped answering), the disk answering afterwards: the reads return into code that must still
// be there. The tool runs under the preloaded stall library (tests/plugin-so/stall), which holds
// the reads of the demo kit's pack from the moment the output file is made until the process
// exits, then lets them go and keeps the process a second longer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ToolRun.h"

namespace aaxunload {

const std::string kModule = PELMOR_AAX_SO;
const std::string kStallLibrary = PELMOR_STALL_SO;
const std::string kTool = std::string(PELMOR_BIN_DIR) + "/pelmor-aaxhost";
const std::string kApp = PELMOR_DEMO_APP_DIR;
const std::string kGroove = std::string(PELMOR_SOURCE_DIR) + "/content/demo/grooves/pop.mid";

// Sets environment variables for the scope (the tool's process inherits them).
class cEnvironment {
public:
    explicit cEnvironment(std::vector<std::pair<std::string, std::string>> values) : fValues(std::move(values))
    {
        for (const auto& [name, value] : fValues)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~cEnvironment()
    {
        for (const auto& entry : fValues)
            ::unsetenv(entry.first.c_str());
    }

private:
    std::vector<std::pair<std::string, std::string>> fValues;
};

TEST(AaxUnloadStalledRead, TheProcessLivesOnWhenReadsReturnAfterTheModuleWasUnloaded)
{
    namespace fs = std::filesystem;
    if (!fs::exists(kModule) || !fs::exists(kStallLibrary) || !fs::exists(kTool) ||
        !fs::exists(kApp + "/DemoKit-wav.tarnbox"))
        GTEST_SKIP() << "needs PelmorAAX.so, the AAX host tool, the stall library and the demo content";
    const std::string dir =
        (fs::temp_directory_path() / ("pelmor-aax-unload-stalled-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    toolrun::sRun run;
    {
        cEnvironment stalled({{"LD_PRELOAD", kStallLibrary},
                              {"PELMOR_STALL_PATHS", "*.tarnbox"},
                              {"PELMOR_STALL_ARM", "open:*/stalled.wav*"},
                              {"PELMOR_STALL_AT_EXIT", "1"}});
        run = toolrun::runTool(kTool, {kModule, kGroove, dir + "/stalled.wav", "--settle", "0"}, dir + "/host");
    }
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("live plug-in objects at the end: 0"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("alive 1 s after the release"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("(0 calls were held)"), std::string::npos) << "no read was held: " << run.err;
    if (!HasFailure())
        fs::remove_all(dir);
}

}  // namespace aaxunload
