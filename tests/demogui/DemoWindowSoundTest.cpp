// What the demo window does to the sound: a pad click plays its piece at the engine's next
// batch, a fader drag moves its channel along the volume curve and tells the host as one
// gesture, and a groove chosen in the browser and played renders as its MIDI file does.
#include <fstream>
#include <string>
#include <vector>

#include "DemoSoundSupport.h"

using namespace demosound;

namespace {

constexpr int kBatch = 64;

class DemoWindowSound : public DemoSoundWindowTest {};

// A press on the Snare pad during a render, between two host buffers: the snare sounds from
// the start of the engine's next batch, in the Mix and Snare channels only, as the same note
// from the host at that frame does. Higher on the pad plays louder; a right click plays soft.
TEST_F(DemoWindowSound, ASnarePadClickPlaysAtTheNextBatchAsHostMidiThere)
{
    // Host buffers that do not line up with the engine's batches.
    constexpr int kBlock = 100;
    constexpr int64_t kFrames = 24000;
    struct sCase {
        const char* what;
        int afterCall;   // the press comes after this many process calls
        float down;      // how far down the pad, 0..1
        int button;
        uint8_t velocity;
    };
    const sCase cases[] = {
        {"middle of the pad", 7, 0.5f, 0, 77},
        {"top edge, between batches", 32, 0.0f, 0, 127},
        {"bottom row", 11, 91.0f / 92.0f, 0, 28},
        {"right click", 9, 0.2f, 1, 40},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        PlugWrap::iGUI& gui = bootWithWindow();
        ASSERT_EQ(window().getLua()->doString("return GuiLayout.pads[2].name", "pad")[0].asString(), "Snare");
        const sRect pad = layout("pads[2]");
        ASSERT_EQ(pad.h, 92.0f);
        const float x = pad.cx(), y = pad.y + c.down * pad.h;
        fRenderer->prepare(kRate, kBlock);
        fRenderer->waitForKit();
        ASSERT_EQ(fRenderer->getLatency(), kBatch);
        int calls = 0;
        fRenderer->setProcessHook([&](bool before) {
            if (before)
                return;
            ++calls;
            if (calls == c.afterCall) {
                gui.mouseMove(x, y);
                gui.mouseDown(x, y, c.button);
            } else if (calls == c.afterCall + 3) {
                gui.mouseUp(x, y, c.button);
            }
        });
        std::vector<std::vector<float>> clicked;
        fRenderer->render({}, 120.0, kFrames, clicked);
        fRenderer->setProcessHook(nullptr);
        EXPECT_TRUE(fRenderer->takeAlerts().empty());

        // The press came after this many frames of engine work, which is output frame
        // `pressed` (the output lags by one batch and is counted as the MIDI is). The first
        // batch the engine runs after it starts at the next multiple of 64 and plays the host
        // MIDI of the 64 frames before that.
        const int64_t worked = static_cast<int64_t>(c.afterCall) * kBlock;
        const int64_t pressed = worked - kBatch;
        const int64_t lineUp = (worked + kBatch - 1) / kBatch * kBatch - kBatch;
        ASSERT_GE(lineUp, pressed);
        ASSERT_LT(lineUp, pressed + kBatch);

        const int64_t snareStart = firstSound(clicked[3]);
        ASSERT_GE(snareStart, 0) << "the pad played no snare";
        EXPECT_GE(snareStart, lineUp);
        EXPECT_LT(snareStart, lineUp + kBatch);
        EXPECT_EQ(firstSound(clicked[0]), snareStart) << "Mix";
        EXPECT_EQ(peak(clicked[2]), 0.0f) << "the Kick channel";

        // The same note from the host at that frame.
        fGUI.reset();
        const auto reference = render({noteOn(lineUp, 38, c.velocity)}, kFrames, {}, kBlock);
        EXPECT_EQ(firstSound(reference[3]), snareStart);
        const float top = peak(reference[3]);
        ASSERT_GT(top, 0.001f);
        float worst = 0.0f;
        for (size_t i = 0; i < reference[3].size(); ++i)
            worst = std::max(worst, std::fabs(reference[3][i] - clicked[3][i]));
        EXPECT_LE(worst, 1e-4f * top) << "the pad's snare differs from the host's";
    }
}

// A kick before and after the fader moved: the level follows the "sdb" curve from the value
// before to the value the row holds after.
TEST_F(DemoWindowSound, AKickFaderDragScalesTheKickChannelAlongTheVolumeCurve)
{
    const std::vector<plugrender::sTimedEvent> kick = {noteOn(4800, 36, 110)};
    constexpr int64_t kFrames = 48000;
    // Each render from a fresh boot, so that both play the same sample of the kick.
    const auto before = render(kick, kFrames);
    const float v0 = param("Kick Volume");

    PlugWrap::iGUI& gui = bootWithWindow();
    const sRect fader = layout("faders['Kick Volume']");
    // The cap sits on the track (6 px in from the rectangle's ends) at 1 - value.
    const float trackTop = fader.y + 6, travel = fader.h - 12;
    const float capY = trackTop + (1.0f - v0) * travel;
    dragVertically(gui, fader.cx() - 6, capY, 30.0f);
    const float v1 = rowValue(store(), "Kick Volume");
    EXPECT_NEAR(v1, v0 - 30.0f / travel, 1e-4f);
    EXPECT_EQ(param("Kick Volume"), v1);
    const auto after = prepareAndRender(kick, kFrames);

    const double expected = sdbGain(v1) / sdbGain(v0);
    ASSERT_GT(peak(before[2]), 0.01f);
    EXPECT_NEAR(peak(after[2]) / peak(before[2]), expected, 0.005 * expected) << "v " << v0 << " -> " << v1;
    // The snare's fader did not move.
    EXPECT_EQ(rowValue(store(), "Snare Volume"), v0);
}

// The controls tell the host of an edit as one gesture: begin, one or more changes, end, in
// that order, for that parameter alone. A second instance beside the renderer's has a host
// that keeps the gestures.
TEST_F(DemoWindowSound, WindowEditsReachTheHostAsOneGestureEach)
{
    boot();
    cGestureHost host;
    auto instance = std::make_unique<cPelmorInstance>(&host);
    host.fPlug = instance.get();
    cQuietHostGUI hostGUI;
    std::unique_ptr<PlugWrap::iGUI> gui(instance->createGUI(&hostGUI));
    ASSERT_TRUE(gui);
    gui->setSize(800, 500);
    cLuaGGUIWindow& w = windowOf(*instance);
    Model::iStore& s = *instance->getStore();

    struct sCase {
        const char* param;
        const char* where;  // in GuiLayout
        float dy;           // 0: a click
        float value;        // after the edit; < 0: not checked
    };
    const sCase cases[] = {
        {"Kick Volume", "faders['Kick Volume']", 30.0f, -1.0f},
        {"Snare Pan", "knobs['Snare Pan']", -24.0f, 0.7f},
        {"Kick Mute", "mutes['Kick Mute']", 0.0f, 1.0f},
        {"Room Reverb", "knobs['Room Reverb']", -30.0f, 0.2f},
        {"Groove Play", "play", 0.0f, 1.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.param);
        host.fEdits.clear();
        const sRect r = layoutRect(w, c.where);
        if (c.dy == 0.0f)
            click(*gui, r.cx(), r.cy());
        else
            dragVertically(*gui, r.cx(), r.cy(), c.dy);
        const float now = rowValue(s, c.param);
        if (c.value >= 0.0f) {
            EXPECT_NEAR(now, c.value, 1e-4f);
        }
        ASSERT_GE(host.fEdits.size(), 3u);
        EXPECT_EQ(host.fEdits.front().kind, 'b');
        EXPECT_EQ(host.fEdits.back().kind, 'e');
        for (size_t i = 0; i < host.fEdits.size(); ++i) {
            EXPECT_EQ(host.fEdits[i].param, c.param) << "edit " << i;
            if (i > 0 && i + 1 < host.fEdits.size()) {
                EXPECT_EQ(host.fEdits[i].kind, 's') << "edit " << i;
            }
        }
        // The host's last change is where the control ended.
        EXPECT_NEAR(host.fEdits[host.fEdits.size() - 2].value, now, 1e-6f);
    }
    gui.reset();
    instance.reset();
}

TEST_F(DemoWindowSound, AGrooveChosenInTheBrowserAndPlayedRendersAsItsMidiFile)
{
    ASSERT_TRUE(grooveReachesTheSampler());
    PlugWrap::iGUI& gui = bootWithWindow();
    const std::string family = chooseFamily(2);
    ASSERT_FALSE(family.empty()) << "a click on a family chose no groove";
    // Then another part of that family.
    std::vector<uint32_t> image;
    drawInto(gui, 1, image);
    const std::vector<std::string> parts = layoutNames(window(), "variantChips", false);
    ASSERT_GE(parts.size(), 2u);
    const sRect chip = layout("variantChips[1]");
    const std::string label = window().getLua()->doString("return GuiLayout.variantChips[1].name", "chip")[0].asString();
    click(gui, chip.cx(), chip.cy());
    const std::string file = rowText(store(), "GrooveFile");
    const sGrooveRecord record = grooveRecord(file);
    ASSERT_EQ(record.fileName, file) << "not in MidiDb.csv";
    EXPECT_EQ(record.variant, label);
    EXPECT_EQ(record.group, grooveRecord(family).group);
    ASSERT_GT(record.tempo, 20.0);

    const sRect play = layout("play");
    EXPECT_EQ(param("Groove Play"), 0.0f);
    click(gui, play.cx(), play.cy());
    EXPECT_EQ(param("Groove Play"), 1.0f);

    // Two bars at the groove's tempo and a ring-out.
    const int64_t frames = static_cast<int64_t>(kRate * (8 * 60.0 / record.tempo + 1.0));
    const auto viaWindow = renderAt(record.tempo, frames);
    ASSERT_EQ(viaWindow.size(), channelNames().size());

    const std::string path = at("chosen.mid");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(record.midi.data()), static_cast<std::streamsize>(record.midi.size()));
    fGUI.reset();
    const auto fromFile = renderGroove(path, record.tempo, kRate, {}, frames, {{"Groove Play", 1.0f}});
    EXPECT_GT(expectSameOnsets(fromFile, viaWindow), 4) << "the groove hardly played";
}

}  // namespace
