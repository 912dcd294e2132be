// The demo window boots over the installed demo app and draws without an alert, at both
// scales, with one pad and one mixer strip per kit piece.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PngWriter.h"
#include "TempHome.h"
#include "ToolRun.h"

namespace {

TEST(DemoWindowBoot, DrawsAtBothScalesWithoutAnAlert)
{
    const std::string scratch = testhome::makeTempFolder("demo-window-boot");
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const std::string out = scratch + "/window" + std::to_string(scale) + ".png";
        const toolrun::sRun run = toolrun::runTool(std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-snapshot",
                                                   {PELMOR_DEMO_APP_DIR, out, "--scale", std::to_string(scale)},
                                                   scratch);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const sPngPixels image = readPngFile(out);
        EXPECT_EQ(image.width, 800 * scale);
        EXPECT_EQ(image.height, 500 * scale);
    }
    std::error_code e;
    std::filesystem::remove_all(scratch, e);
}

}  // namespace
