// The demo window as pelmor-snapshot draws it, in its default state and after the interactions
// of the event files in events/, compared with the pictures in golden/ (PELMOR_UPDATE_GOLDENS=1
// rewrites them). Each interaction is also checked on its own pixels, so a golden rewritten by
// mistake cannot hide a broken one. In-process: host automation moves a fader, and a chosen
// groove shows on the status line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "DemoGuiSupport.h"
#include "ToolRun.h"
#include "draw/Golden.h"

// The golden comparison of the drawing tests, built into this suite as well.
#include "draw/Golden.cpp"

namespace {

using namespace demogui;

const golden::sGoldenPlace& place()
{
    static const golden::sGoldenPlace p{std::filesystem::path(PELMOR_SOURCE_DIR) / "tests/demogui/golden",
                                        std::filesystem::path(PELMOR_BINARY_DIR) / "demogui-failures"};
    return p;
}

std::string eventsFile(const std::string& name)
{
    return std::string(PELMOR_SOURCE_DIR) + "/tests/demogui/events/" + name + ".txt";
}

class DemoWindowSnapshot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(demoApp() + "/Params.csv"))
            GTEST_SKIP() << "demo content not installed";
        fScratch = testhome::makeTempFolder("demo-window-snapshot");
    }
    void TearDown() override
    {
        std::error_code e;
        if (!fScratch.empty())
            std::filesystem::remove_all(fScratch, e);
    }

    // The tool's picture of the window after the events of events/<events>.txt ("" for none).
    sPicture snapshot(const std::string& events, int scale)
    {
        const std::string out = fScratch + "/" + (events.empty() ? "default" : events) + std::to_string(scale) + ".png";
        std::vector<std::string> args = {demoApp(), out, "--scale", std::to_string(scale)};
        if (!events.empty()) {
            args.push_back("--events");
            args.push_back(eventsFile(events));
        }
        const toolrun::sRun run =
            toolrun::runTool(std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-snapshot", args, fScratch);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        if (run.exitCode != 0)
            return {};
        return sPicture::fromPng(readPngFile(out), scale);
    }

    std::string fScratch;
};

TEST_F(DemoWindowSnapshot, EveryStateMatchesItsGolden)
{
    struct sShot {
        const char* golden;
        const char* events;
        int scale;
    };
    const sShot shots[] = {
        {"default-1x", "", 1},      {"default-2x", "", 2},         {"snare-pad-1x", "snare-pad", 1},
        {"kick-fader-1x", "kick-fader", 1}, {"groove-1x", "groove", 1}, {"groove-2x", "groove", 2},
    };
    for (const sShot& shot : shots) {
        SCOPED_TRACE(shot.golden);
        const sPicture p = snapshot(shot.events, shot.scale);
        ASSERT_EQ(p.width, kWidth * shot.scale);
        ASSERT_EQ(p.height, kHeight * shot.scale);
        golden::expectMatchesGolden(place(), shot.golden, p.pixels.data(), p.width, p.height, p.width);
    }
}

// Layout of the demo kit's window: pads, the first two faders, the groove list and its rows,
// the variant chips and the status line below them.
constexpr int kSnareHeadX = 153, kKickHeadX = 59, kHeadY = 112;
const sGuiRect kKickFader{18, 344, 50, 118}, kSnareFader{74, 344, 50, 118};
constexpr int kListX = 408, kListY = 94, kRow = 16;
constexpr int kChipBarY = 226, kVerseX = 478, kChorusX = 529;
const sGuiRect kStatus{408, 236, 376, 20};

bool sameRegion(const sPicture& a, const sPicture& b, const sGuiRect& r)
{
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x)
            if (a.at(x, y) != b.at(x, y))
                return false;
    return true;
}

TEST_F(DemoWindowSnapshot, InteractionsShowInTheirOwnPixels)
{
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const sPicture plain = snapshot("", scale);
        const sPicture pad = snapshot("snare-pad", scale);
        const sPicture fader = snapshot("kick-fader", scale);
        const sPicture groove = snapshot("groove", scale);
        ASSERT_FALSE(plain.pixels.empty() || pad.pixels.empty() || fader.pixels.empty() || groove.pixels.empty());

        // The held Snare pad is lit; the Kick pad beside it and the idle window are not.
        EXPECT_TRUE(isOrange(pad.at(kSnareHeadX, kHeadY)));
        EXPECT_FALSE(isOrange(pad.at(kKickHeadX, kHeadY)));
        EXPECT_FALSE(isOrange(plain.at(kSnareHeadX, kHeadY)));

        // The Kick cap followed the 40 px drag down; the Snare cap stayed.
        const int kickBefore = faderCapY(plain, kKickFader), kickAfter = faderCapY(fader, kKickFader);
        ASSERT_GT(kickBefore, 0);
        ASSERT_GT(kickAfter, 0);
        EXPECT_NEAR(kickAfter - kickBefore, 40, 1);
        EXPECT_EQ(faderCapY(fader, kSnareFader), faderCapY(plain, kSnareFader));

        // The fourth row (the chosen family) carries the accent edge, the others not; the
        // chosen variant's chip is underlined; the status line changed.
        for (int row = 1; row <= 7; ++row)
            EXPECT_EQ(isOrange(groove.at(kListX + 1, kListY + (row - 1) * kRow + 8)), row == 4) << "row " << row;
        EXPECT_TRUE(isOrange(groove.at(kChorusX, kChipBarY)));
        EXPECT_FALSE(isOrange(groove.at(kVerseX, kChipBarY)));
        EXPECT_FALSE(sameRegion(plain, groove, kStatus));
    }
}

// The physical width of the accent-coloured pixels (the strip's name) in the Master strip's
// name row.
int masterNameWidth(const sPicture& p)
{
    int left = p.width, right = -1;
    for (int y = 276 * p.scale; y < 290 * p.scale; ++y)
        for (int x = 576 * p.scale; x < 630 * p.scale; ++x)
            if (isOrange(p.pixels[size_t(y) * size_t(p.width) + size_t(x)])) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return right < 0 ? 0 : right - left + 1;
}

TEST_F(DemoWindowSnapshot, TextsKeepTheirSizeAtDoubleScale)
{
    const int single = masterNameWidth(snapshot("", 1)), twice = masterNameWidth(snapshot("", 2));
    ASSERT_GT(single, 10);
    EXPECT_NEAR(twice, 2 * single, single / 4) << "the name is " << single << " px wide at 1x";
}

class DemoWindowInProcess : public DemoWindowTest {};

TEST_F(DemoWindowInProcess, HostAutomationMovesTheMasterFaderAndRepaintsItsStrip)
{
    open();
    // The first pass makes the surface, which asks for a whole repaint at the next idle tick.
    draw();
    plug().idle();
    draw();
    const int index = fRenderer->findParam("Master Volume");
    ASSERT_GE(index, 0);
    const sGuiRect fader = layout("GuiLayout.faders['Master Volume']");
    const sGuiRect strip = layout("GuiLayout.strips[#GuiLayout.strips]");
    const sGuiRect kick = layout("GuiLayout.faders['Kick Volume']");
    ASSERT_GT(fader.w, 0);
    // The cap's centre: 6 px below the fader's top, down a 106 px track as the value falls.
    auto capFor = [&](float v) { return fader.y + 6 + int(std::lround((1.0f - v) * 106.0f)); };
    EXPECT_NEAR(faderCapY(fPicture, fader), capFor(plug().getParam(index)), 1);

    for (float value : {0.25f, 1.0f, 0.0f}) {
        SCOPED_TRACE(value);
        fHost.repaints.clear();
        plug().setParam(index, value);
        plug().idle();
        bool stripAsked = false;
        for (const sGuiRect& r : fHost.repaints) {
            stripAsked = stripAsked || covers(r, strip);
            EXPECT_FALSE(covers(r, kick)) << "a repaint of " << r.x << "," << r.y << " " << r.w << "x" << r.h;
            draw(1, r);
        }
        EXPECT_TRUE(stripAsked);
        EXPECT_NEAR(faderCapY(fPicture, fader), capFor(value), 1);
    }
    EXPECT_TRUE(fRenderer->takeAlerts().empty());
}

TEST_F(DemoWindowInProcess, AChosenGrooveShowsOnTheStatusLineAndInTheState)
{
    open();
    draw();
    EXPECT_TRUE(drew("Choose a groove, then a part"));
    // The family by name, then its Chorus chip, wherever they are drawn.
    const int rows = count("GuiLayout.grooveRows");
    int row = 0;
    for (int k = 1; k <= rows && row == 0; ++k)
        if (lua("return GuiLayout.grooveRows[" + std::to_string(k) + "].name")[0].asString() == "Garage Stomp")
            row = k;
    ASSERT_GT(row, 0);
    const sGuiRect r = layout("GuiLayout.grooveRows[" + std::to_string(row) + "]");
    click(float(r.x + 20), float(r.y + r.h / 2));
    draw();
    EXPECT_EQ(lua("return m.GrooveFile")[0].asString(), "Garage_Stomp_Verse.mid") << "the main variant";
    EXPECT_TRUE(drew("Player: Garage Stomp - Verse"));

    int chip = 0;
    for (int k = 1; k <= count("GuiLayout.variantChips") && chip == 0; ++k)
        if (lua("return GuiLayout.variantChips[" + std::to_string(k) + "].name")[0].asString() == "Chorus")
            chip = k;
    ASSERT_GT(chip, 0);
    const sGuiRect c = layout("GuiLayout.variantChips[" + std::to_string(chip) + "]");
    click(float(c.x + c.w / 2), float(c.y + c.h / 2));
    draw();
    EXPECT_EQ(lua("return m.GrooveFile")[0].asString(), "Garage_Stomp_Chorus.mid");
    EXPECT_TRUE(drew("Player: Garage Stomp - Chorus"));
    EXPECT_TRUE(fRenderer->takeAlerts().empty());
}

}  // namespace
