// The demo window over damaged or unusual content and input: it still draws, shows no alert,
// and tells the user what is missing. Copies of the app folder without the artwork, with a
// damaged groove library, with smaller and larger kits; a host that never starts its transport;
// input outside every control and outside the window; and resizing, scale switches and clicks
// while the audio runs on another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "DemoGuiSupport.h"

namespace {

using namespace demogui;
namespace fs = std::filesystem;

constexpr uint32_t kScriptBackground = 0x1E2125;
// Between the kit and the browser panels: only the window's background shows there.
constexpr int kGapX = 396, kGapY = 150;

class DemoWindowBadInput : public DemoWindowTest {
protected:
    void SetUp() override
    {
        DemoWindowTest::SetUp();
        if (IsSkipped())
            return;
        fScratch = testhome::makeTempFolder("demo-window-bad");
    }
    void TearDown() override
    {
        DemoWindowTest::TearDown();
        std::error_code e;
        if (!fScratch.empty())
            fs::remove_all(fScratch, e);
    }

    // Draws at both scales and presses every pad and a spot of each panel; nothing may alert.
    void drawAndPlay()
    {
        EXPECT_FALSE(draw(1));
        EXPECT_TRUE(draw(2));
        EXPECT_EQ(fPicture.width, 2 * kWidth);
        for (int k = 1; k <= count("GuiLayout.pads"); ++k) {
            const sGuiRect pad = layout("GuiLayout.pads[" + std::to_string(k) + "]");
            click(float(pad.x + pad.w / 2), float(pad.y + pad.h / 2));
        }
        for (const auto& spot : {std::pair<float, float>{500, 150}, {500, 220}, {420, 68}, {600, 300}})
            click(spot.first, spot.second);
        draw(1);
        const std::vector<std::string> alerts = fRenderer->takeAlerts();
        EXPECT_TRUE(alerts.empty()) << alerts.front();
    }

    // The number the browser's header shows ("12 grooves"), -1 when it shows none.
    int groovesShown()
    {
        for (const std::string& t : drawnTexts()) {
            const size_t at = t.find(" grooves");
            if (at != std::string::npos && at + 8 == t.size())
                return std::atoi(t.c_str());
        }
        return -1;
    }

    std::string fScratch;
};

// ---- Content ----

std::string samplerText(const std::vector<std::string>& slots)
{
    // Every port the demo's graph connects, whatever the kit has.
    std::string t = "OutPortName\tChannels\tChannel names\n";
    for (const char* port : {"Kick", "Snare", "HiHat", "TomLow", "TomMid", "TomHigh", "Crash", "Ride"})
        t += std::string(port) + "\t1\t" + port + "Close\n";
    t += "Overheads\t2\tOH_L\tOH_R\nRoom\t2\tRoom_L\tRoom_R\n---\n";
    t += "KPSlotName\tVoiceStealingGroup\tMonoMix\tOH_L\tOH_R\tRoom_L\tRoom_R\n";
    for (size_t i = 0; i < slots.size(); ++i)
        t += slots[i] + "\tG" + std::to_string(i) + "\tKickClose\tOH_L\tOH_R\tRoom_L\tRoom_R\n";
    t += "---\nNote\tKPSlot\tStrokeType\tGroupA\tGroupB\tGain\tCCGain\n";
    for (size_t i = 0; i < slots.size(); ++i)
        t += std::to_string(36 + i) + "\t" + slots[i] + "\thit\n";
    return t;
}

std::string kitText(const std::vector<std::string>& slots)
{
    std::string t = "; a kit of the test's own\nSlot\tKPSelection\tReleaseKPSelection\tPedalDownKPSelection\t"
                    "NoisesKPSelection\n";
    for (size_t i = 0; i < slots.size(); ++i)
        t += slots[i] + "\t" + std::to_string(900 + i) + "\t0\t0\t0\n";
    return t;
}

// The pack replaced by loose tables of the given slots (no samples).
void looseKit(const fs::path& app, const std::vector<std::string>& slots)
{
    for (const fs::directory_entry& e : fs::directory_iterator(app))
        if (e.path().extension() == ".tarnbox")
            fs::remove(e.path());
    writeFile(app / "kit.txt", kitText(slots));
    writeFile(app / "Sampler.txt", samplerText(slots));
}

const std::vector<std::string> kSmallKit = {"Kick", "Snare", "HiHat"};
const std::vector<std::string> kLargeKit = {"Kick",  "Snare", "HiHat", "TomLow", "TomMid",  "TomHigh",
                                            "Crash", "Ride",  "China", "Splash", "Cowbell", "TomFloor"};

TEST_F(DemoWindowBadInput, DamagedContentStillDrawsWithoutAnAlert)
{
    struct sCase {
        const char* what;
        std::function<void(const fs::path&)> damage;
        std::function<void()> check;
    };
    const int demoGrooves = 12;
    auto fewerGrooves = [&] {
        const int shown = groovesShown();
        // Either the browser says it could not read the library or it lists fewer grooves.
        EXPECT_TRUE(drew("The groove library could not be read") || (shown >= 0 && shown < demoGrooves))
            << shown << " grooves";
    };
    auto kitOf = [&](size_t pieces) {
        return [&, pieces] {
            ASSERT_EQ(size_t(count("GuiLayout.pads")), pieces);
            EXPECT_EQ(size_t(count("GuiLayout.strips")), pieces + 3) << "a strip per piece, then OH, Room, Master";
            // Every pad inside the kit panel, none over another.
            std::vector<sGuiRect> pads;
            for (size_t k = 1; k <= pieces; ++k)
                pads.push_back(layout("GuiLayout.pads[" + std::to_string(k) + "]"));
            for (size_t i = 0; i < pads.size(); ++i) {
                EXPECT_TRUE(covers({8, 40, 384, 222}, pads[i])) << "pad " << i + 1;
                EXPECT_GT(pads[i].w, 20);
                for (size_t j = i + 1; j < pads.size(); ++j)
                    EXPECT_FALSE(pads[i].x < pads[j].x + pads[j].w && pads[j].x < pads[i].x + pads[i].w &&
                                 pads[i].y < pads[j].y + pads[j].h && pads[j].y < pads[i].y + pads[i].h)
                        << "pads " << i + 1 << " and " << j + 1;
            }
            // The strips stay left of the mix effects.
            const sGuiRect last = layout("GuiLayout.strips[#GuiLayout.strips]");
            EXPECT_LE(last.x + last.w, 644);
        };
    };
    const sCase cases[] = {
        {"no artwork",
         [](const fs::path& app) {
             for (const fs::directory_entry& e : fs::directory_iterator(app))
                 if (e.path().filename().string().rfind("gen_", 0) == 0)
                     fs::remove(e.path());
         },
         [&] {
             // The script fills the background itself.
             EXPECT_EQ(fPicture.at(kGapX, kGapY) & 0xFFFFFF, kScriptBackground);
         }},
        {"groove library cut mid-row",
         [](const fs::path& app) {
             const std::string db = readFile(app / "MidiDb.csv");
             const size_t cut = db.find('\n', db.size() / 2) + 40;
             ASSERT_LT(cut, db.size());
             writeFile(app / "MidiDb.csv", db.substr(0, cut));
         },
         fewerGrooves},
        {"groove library of garbage",
         [](const fs::path& app) {
             std::string bytes(4096, '\0');
             uint32_t seed = 12345;
             for (char& c : bytes) {
                 seed = seed * 1103515245u + 12345u;
                 c = char(seed >> 24);
             }
             writeFile(app / "MidiDb.csv", bytes);
         },
         fewerGrooves},
        {"empty groove library", [](const fs::path& app) { writeFile(app / "MidiDb.csv", ""); }, fewerGrooves},
        {"kit of 3 pieces", [](const fs::path& app) { looseKit(app, kSmallKit); }, kitOf(kSmallKit.size())},
        {"kit of 12 pieces", [](const fs::path& app) { looseKit(app, kLargeKit); }, kitOf(kLargeKit.size())},
    };
    int n = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path app = copyDemoApp(fScratch, "app" + std::to_string(n++));
        c.damage(app);
        try {
            open(app.string());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the boot failed: " << e.what();
            continue;
        }
        draw(1);
        c.check();
        drawAndPlay();
    }
}

// Host buffers with the transport playing or stopped at `quarters`, no MIDI from the host;
// returns the peak of the output.
float processBlocks(PlugWrap::iPlug& plug, int blocks, bool playing, double& quarters)
{
    float peak = 0.0f;
    constexpr int kBlock = 256;
    const int channels = plug.getNumOutChannels();
    std::vector<std::vector<float>> buffers(size_t(channels), std::vector<float>(kBlock, 0.0f));
    std::vector<float*> pointers;
    for (std::vector<float>& b : buffers)
        pointers.push_back(b.data());
    for (int i = 0; i < blocks; ++i) {
        plug.updateTransport(120.0f, 4, 4, playing, quarters, false);
        plug.process(kBlock, pointers.data(), 0, channels, 0, nullptr);
        for (const std::vector<float>& b : buffers)
            peak = std::max(peak, demotest::peak(b));
        if (playing)
            quarters += kBlock / double(demotest::kRate) * 2.0;
        plug.idle();
    }
    return peak;
}

// A groove chosen and the player armed through the window; the host prepared, its transport
// not started yet.
class DemoWindowStoppedHost : public DemoWindowBadInput {
protected:
    void SetUp() override
    {
        DemoWindowBadInput::SetUp();
        if (IsSkipped())
            return;
        open();
        draw();
        const sGuiRect row = layout("GuiLayout.grooveRows[1]");
        ASSERT_GT(row.w, 0);
        click(float(row.x + 20), float(row.y + 8));
        const sGuiRect play = layout("GuiLayout.play");
        click(float(play.x + play.w / 2), float(play.y + play.h / 2));
        ASSERT_EQ(param("Groove Play"), 1.0f);
        fRenderer->prepare(demotest::kRate, 256);
        fRenderer->waitForKit();
    }
    double fQuarters = 0.0;
};

TEST_F(DemoWindowStoppedHost, TheTopBarWaitsUntilTheHostPlays)
{
    processBlocks(plug(), 40, false, fQuarters);
    draw();
    EXPECT_TRUE(drew("Waiting for the host to play"));
    EXPECT_TRUE(drew("Bar -.-"));

    // Once the host plays, the player follows it and the bar shows where it is.
    EXPECT_GT(processBlocks(plug(), 400, true, fQuarters), 0.01f);
    draw();
    EXPECT_TRUE(drew("In time with the host"));
    EXPECT_FALSE(drew("Bar -.-"));
    EXPECT_TRUE(fRenderer->takeAlerts().empty());
}

// What the top bar says is what the user hears: nothing until the host starts.
TEST_F(DemoWindowStoppedHost, TheWaitingPlayerIsSilent)
{
    EXPECT_EQ(processBlocks(plug(), 40, false, fQuarters), 0.0f) << "the player plays while the host is stopped";
}

TEST_F(DemoWindowBadInput, InputOutsideEveryControlChangesNothing)
{
    open();
    draw();
    const int params = plug().getParamCount();
    std::vector<float> before;
    for (int i = 0; i < params; ++i)
        before.push_back(plug().getParam(i));
    const std::string groove = lua("return m.GrooveFile")[0].asString();
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();

    // Press at one place, move to another, release; the right button; the wheel there.
    struct sStray {
        const char* what;
        float x0, y0, x1, y1;
    };
    const sStray strays[] = {
        {"between the panels", kGapX, kGapY, kGapX, kGapY + 20},
        {"the empty top bar", 300, 16, 330, 20},
        {"a strip's name", 43, 283, 43, 283},
        {"from a gap over the Kick fader", kGapX, kGapY, 43, 400},
        {"above and left of the window", -40, -40, -1e6f, -1e6f},
        {"below and right of the window", 900, 600, 1e9f, 1e9f},
        {"from outside into the window", -10, 250, 400, 250},
        {"nowhere at all", nan, nan, inf, -inf},
    };
    for (const sStray& s : strays) {
        SCOPED_TRACE(s.what);
        fGui->mouseMove(s.x0, s.y0);
        fGui->mouseDown(s.x0, s.y0, 0);
        fGui->mouseMove(s.x1, s.y1);
        fGui->mouseUp(s.x1, s.y1, 0);
        fGui->mouseDown(s.x1, s.y1, 1);
        fGui->mouseUp(s.x1, s.y1, 1);
        fGui->mouseWheelMove(s.x1, s.y1, 0, 1, false);
        fGui->mouseWheelMove(s.x1, s.y1, 0, -3, false);
        plug().idle();
        draw();
        for (int i = 0; i < params; ++i)
            EXPECT_EQ(plug().getParam(i), before[size_t(i)]) << plug().getParamName(i);
        EXPECT_EQ(lua("return m.GrooveFile")[0].asString(), groove);
        const std::vector<std::string> alerts = fRenderer->takeAlerts();
        EXPECT_TRUE(alerts.empty()) << alerts.front();
    }

    // A fader dragged far out of the window stops at its ends.
    const sGuiRect fader = layout("GuiLayout.faders['Kick Volume']");
    struct sDrag {
        float toY;
        float expected;
    };
    for (const sDrag& d : {sDrag{-1e9f, 1.0f}, sDrag{1e9f, 0.0f}, sDrag{-inf, 1.0f}, sDrag{inf, 0.0f}}) {
        SCOPED_TRACE(d.toY);
        const float x = float(fader.x + 10), y = float(fader.y + fader.h / 2);
        fGui->mouseMove(x, y);
        fGui->mouseDown(x, y, 0);
        fGui->mouseMove(x, d.toY);
        fGui->mouseUp(x, d.toY, 0);
        plug().idle();
        draw();
        EXPECT_EQ(param("Kick Volume"), d.expected);
    }
    EXPECT_TRUE(fRenderer->takeAlerts().empty());
}

TEST_F(DemoWindowBadInput, ResizingAndScaleSwitchesWhileTheAudioRuns)
{
    open();
    fRenderer->prepare(demotest::kRate, 256);
    fRenderer->waitForKit();
    const int channels = plug().getNumOutChannels();
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};
    // The audio thread: the transport playing, a snare hit every 16 blocks (so the meters and
    // pads move), and the groove player armed.
    plug().setParam(fRenderer->findParam("Groove Play"), 1.0f);
    std::thread audio([&] {
        std::vector<std::vector<float>> buffers(size_t(channels), std::vector<float>(256, 0.0f));
        std::vector<float*> pointers;
        for (std::vector<float>& b : buffers)
            pointers.push_back(b.data());
        double quarters = 0.0;
        PlugWrap::cMidiEvent hit = demotest::noteOn(0, 38).event;
        for (int i = 0; !stop.load(); ++i) {
            plug().updateTransport(120.0f, 4, 4, true, quarters, i == 0);
            plug().process(256, pointers.data(), 0, channels, i % 16 == 0 ? 1 : 0, &hit);
            for (const std::vector<float>& b : buffers)
                for (float x : b)
                    if (!std::isfinite(x))
                        finite = false;
            quarters += 256 / double(demotest::kRate) * 2.0;
            ++blocks;
        }
    });

    // The GUI thread until the audio has played about two seconds.
    const int sizes[][2] = {{800, 500}, {640, 400}, {1024, 640}, {320, 200}, {1600, 1000}, {801, 499}};
    const sGuiRect kick = layout("GuiLayout.faders['Kick Volume']");
    const sGuiRect list = layout("GuiLayout.grooveList");
    int round = 0;
    for (; (blocks.load() < 375 || round < 12) && round < 20000; ++round) {
        const int* size = sizes[round % 6];
        fGui->setSize(size[0], size[1]);
        const int scale = 1 + round % 2;
        std::vector<PlugWrap::cPixelRect> regions;
        bool high = false;
        fGui->draw(0, 0, size[0], size[1], regions, float(scale), high);
        for (const PlugWrap::cPixelRect& r : regions)
            ASSERT_TRUE(r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 && r.x + r.w <= size[0] * (high ? 2 : 1) &&
                        r.y + r.h <= size[1] * (high ? 2 : 1))
                << "a region " << r.x << "," << r.y << " " << r.w << "x" << r.h << " outside " << size[0] << "x"
                << size[1] << " at " << (high ? 2 : 1) << "x";
        const sGuiRect pad = layout("GuiLayout.pads[" + std::to_string(1 + round % 8) + "]");
        click(float(pad.x + pad.w / 2), float(pad.y + 10));
        fGui->mouseMove(float(kick.x + 10), float(kick.y + 50));
        fGui->mouseDown(float(kick.x + 10), float(kick.y + 50), 0);
        fGui->mouseMove(float(kick.x + 10), float(kick.y + 50 + round % 30));
        fGui->mouseUp(float(kick.x + 10), float(kick.y + 50 + round % 30), 0);
        fGui->mouseMove(float(list.x + 20), float(list.y + 20));
        fGui->mouseWheelMove(float(list.x + 20), float(list.y + 20), 0, round % 3 - 1.0f, false);
        plug().idle();
    }
    stop = true;
    audio.join();
    EXPECT_GE(blocks.load(), 375);
    EXPECT_TRUE(finite.load());
    fGui->setSize(kWidth, kHeight);
    draw(2);
    EXPECT_EQ(fPicture.width, 2 * kWidth);
    EXPECT_EQ(fPicture.height, 2 * kHeight);
    const std::vector<std::string> alerts = fRenderer->takeAlerts();
    EXPECT_TRUE(alerts.empty()) << alerts.front();
}

}  // namespace
