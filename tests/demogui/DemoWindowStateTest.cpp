// The demo's state as a host keeps it: a groove chosen and every mixer control moved through
// the window come back in a fresh instance, its player holds the same groove, it plays the
// same, and its window draws the same. A restored state holds from the first frame, and a
// restore into a window in use replaces the groove chosen there.
#include <map>
#include <string>
#include <vector>

#include "DemoSoundSupport.h"

using namespace demosound;

namespace {

class DemoWindowState : public DemoSoundWindowTest {
protected:
    // Every mixer and effect parameter that the window has a control for.
    std::vector<std::string> controlled()
    {
        std::vector<std::string> all;
        for (const char* table : {"faders", "knobs", "mutes"})
            for (const std::string& name : layoutNames(window(), table, true))
                all.push_back(name);
        return all;
    }
};

TEST_F(DemoWindowState, TheGrooveAndEveryMixerValueComeBackInAFreshInstance)
{
    PlugWrap::iGUI& gui = bootWithWindow();
    ASSERT_FALSE(chooseFamily(3).empty());
    std::vector<uint32_t> image;
    drawInto(gui, 1, image);
    const sRect part = layout("variantChips[2]");
    click(gui, part.cx(), part.cy());
    const std::string file = rowText(store(), "GrooveFile");
    ASSERT_FALSE(file.empty());

    // Each control somewhere of its own, away from where it started.
    std::map<std::string, float> initial;
    for (const std::string& name : controlled())
        initial[name] = param(name);
    const std::vector<std::string> faders = layoutNames(window(), "faders", true);
    const std::vector<std::string> knobs = layoutNames(window(), "knobs", true);
    const std::vector<std::string> mutes = layoutNames(window(), "mutes", true);
    EXPECT_EQ(faders.size(), 11u);  // eight pieces, overheads, room, master
    EXPECT_EQ(knobs.size(), 14u);   // eight pans, six effects
    EXPECT_EQ(mutes.size(), 8u);
    for (size_t i = 0; i < faders.size(); ++i) {
        const sRect r = layout("faders['" + faders[i] + "']");
        const float capY = r.y + 6 + (1.0f - rowValue(store(), faders[i])) * (r.h - 12);
        dragVertically(gui, r.cx() - 6, capY, 8.0f + 3.0f * static_cast<float>(i));
    }
    for (size_t i = 0; i < knobs.size(); ++i) {
        const sRect r = layout("knobs['" + knobs[i] + "']");
        dragVertically(gui, r.cx(), r.cy(), -(6.0f + 2.0f * static_cast<float>(i)));
    }
    // Half the pieces muted; kick and snare stay audible.
    for (const char* mute : {"HiHat Mute", "Ride Mute", "Tom 1 Mute", "Tom 3 Mute"}) {
        const sRect r = layout(std::string("mutes['") + mute + "']");
        click(gui, r.cx(), r.cy());
    }
    const sRect play = layout("play");
    click(gui, play.cx(), play.cy());

    std::map<std::string, float> saved;
    for (const std::string& name : controlled()) {
        saved[name] = param(name);
        if (name.find(" Mute") == std::string::npos) {
            EXPECT_NE(saved[name], initial[name]) << name << " did not move";
        }
    }
    saved["Groove Play"] = param("Groove Play");
    EXPECT_EQ(saved["Groove Play"], 1.0f);
    EXPECT_EQ(saved["HiHat Mute"], 1.0f);
    EXPECT_EQ(saved["Kick Mute"], 0.0f);
    const std::vector<uint8_t> slot = rowBytes(store(), "Groove_Events_1");
    ASSERT_FALSE(slot.empty()) << "the chosen groove is not in the player";
    std::vector<uint32_t> drawn;
    drawInto(gui, 1, drawn);
    const std::vector<uint8_t> blob = fRenderer->getStateBlob();

    const sGrooveRecord record = grooveRecord(file);
    ASSERT_GT(record.tempo, 20.0);
    const int64_t frames = static_cast<int64_t>(kRate * (8 * 60.0 / record.tempo));
    const auto played = renderAt(record.tempo, frames);

    fGUI.reset();
    boot();
    EXPECT_EQ(rowText(store(), "GrooveFile"), "");
    fRenderer->setStateBlob(blob);
    // The window hears of the restore at the host's next idle tick.
    fRenderer->getPlug().idle();
    EXPECT_EQ(rowText(store(), "GrooveFile"), file);
    for (const auto& [name, value] : saved)
        EXPECT_EQ(param(name), value) << name;
    EXPECT_EQ(rowBytes(store(), "Groove_Events_1"), slot) << "the player's slot 1 after the restore";

    std::vector<uint32_t> restored;
    drawInto(openWindow(), 1, restored);
    ASSERT_EQ(restored.size(), drawn.size());
    size_t differ = 0;
    for (size_t i = 0; i < drawn.size(); ++i)
        differ += drawn[i] != restored[i];
    EXPECT_EQ(differ, 0u) << "pixels that the restored window draws otherwise";

    EXPECT_GT(expectSameOnsets(played, renderAt(record.tempo, frames)), 4);
}

// A project reopened and played from its start: what the state (or the host, before it
// prepares) set holds from the first frame on, for a hit at the very start too.
TEST_F(DemoWindowState, RestoredMixerValuesHoldForAHitAtTheFirstFrame)
{
    const tParams mix = {{"HiHat Mute", 1.0f}, {"Kick Volume", 0.5f}};
    boot();
    const double softer = sdbGain(0.5) / sdbGain(param("Kick Volume"));
    setParams(mix);
    const std::vector<uint8_t> blob = fRenderer->getStateBlob();
    const int64_t frames = 24000;
    struct sCase {
        const char* way;
        bool fromState;
        int64_t at;
    };
    for (const sCase& c : {sCase{"state, hit at frame 0", true, 0}, sCase{"state, hit at frame 100", true, 100},
                           sCase{"host parameters, hit at frame 0", false, 0}}) {
        SCOPED_TRACE(c.way);
        const std::vector<plugrender::sTimedEvent> hits = {noteOn(c.at, 36), noteOn(c.at, 42)};
        const auto plain = render(hits, frames);
        boot();
        if (c.fromState)
            fRenderer->setStateBlob(blob);
        else
            setParams(mix);
        const auto restored = prepareAndRender(hits, frames);
        ASSERT_GT(peak(plain[4]), 0.05f);
        EXPECT_EQ(peak(restored[4]), 0.0f) << "the muted hi-hat sounds";
        EXPECT_NEAR(peak(restored[2]) / peak(plain[2]), softer, 0.005 * softer) << "the kick's level";
    }
}

}  // namespace

// A state restored into an instance whose window is in use (a host switching projects or
// presets) replaces what the user had chosen there: the browser's parts are those of the
// restored groove, and a state without a groove leaves the player nothing to play.
TEST_F(DemoWindowState, ARestoreIntoAWindowInUseReplacesTheChosenGroove)
{
    PlugWrap::iGUI* gui = &bootWithWindow();
    const std::string restoredFile = chooseFamily(3);
    ASSERT_FALSE(restoredFile.empty());
    const std::string restoredGroup = grooveRecord(restoredFile).group;
    const std::vector<uint8_t> withGroove = fRenderer->getStateBlob();
    fGUI.reset();
    boot();
    setParams({{"Groove Play", 1.0f}});
    const std::vector<uint8_t> withoutGroove = fRenderer->getStateBlob();

    // Another family chosen, then the state with a groove: a part clicked now is one of the
    // restored groove's family.
    gui = &bootWithWindow();
    const std::string other = chooseFamily(1);
    ASSERT_NE(grooveRecord(other).group, restoredGroup);
    fRenderer->setStateBlob(withGroove);
    fRenderer->getPlug().idle();
    EXPECT_EQ(rowText(store(), "GrooveFile"), restoredFile);
    std::vector<uint32_t> image;
    drawInto(*gui, 1, image);
    const sRect chip = layout("variantChips[1]");
    click(*gui, chip.cx(), chip.cy());
    EXPECT_EQ(grooveRecord(rowText(store(), "GrooveFile")).group, restoredGroup)
        << "the part chips still belong to the family chosen before the restore";

    // Then the state without one: nothing is left in the player, and playing is silent.
    fRenderer->setStateBlob(withoutGroove);
    fRenderer->getPlug().idle();
    EXPECT_EQ(rowText(store(), "GrooveFile"), "");
    EXPECT_EQ(param("Groove Play"), 1.0f);
    // Events are 8 bytes each: the script empties the row with an empty text.
    EXPECT_LT(rowBytes(store(), "Groove_Events_1").size(), 8u) << "the groove chosen before the restore is still loaded";
    EXPECT_EQ(peak(renderAt(120.0, static_cast<int64_t>(kRate * 2))[0]), 0.0f) << "the player plays a groove the state does not have";
}
