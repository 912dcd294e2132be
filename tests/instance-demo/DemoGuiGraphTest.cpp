// The demo's audio graph rebuilt from its window: the audio boot script run again in the GUI
// state builds the same graph through the window's createBlock and connect, swapAudioRoot
// hands it over at the next prepare, and the same MIDI renders the same output.
#include <gtest/gtest.h>

#include "DemoTestSupport.h"
#include "GGUI.h"
#include "LuaGGUIWindow.h"
#include "PelmorInstance.h"

namespace {

using namespace demotest;

class DemoGuiGraph : public DemoTest {};

TEST_F(DemoGuiGraph, TheGraphRebuiltFromTheWindowRendersTheSame) {
    const std::vector<plugrender::sTimedEvent> events = everyPiece(1000, 6000);
    const int64_t frames = 60000;
    const std::vector<std::vector<float>> booted = render(events, frames);

    boot();
    cLuaGGUIWindow* window = fRenderer->getInstance()->getGUI()->getWindow();
    ASSERT_NE(window, nullptr);
    std::string script;
    getPelmorGlobals()->getTextResource("app", "AudioBoot.lua", true, script);
    const float swapsBefore = fRenderer->getStore()->getFloat(fRenderer->getStore()->find("AudioRootPtrCount"));
    window->getLua()->doString(script + "\ncpp:proc('swapAudioRoot')\n", "AudioBoot.lua in the window");
    ASSERT_TRUE(fRenderer->takeAlerts().empty());
    // The prepare takes the window's root; the idle ticks of waitForKit acknowledge it.
    const std::vector<std::vector<float>> rebuilt = prepareAndRender(events, frames);
    EXPECT_EQ(fRenderer->getStore()->getFloat(fRenderer->getStore()->find("AudioRootPtrCount")), swapsBefore + 1);

    ASSERT_EQ(rebuilt.size(), booted.size());
    for (size_t c = 0; c < booted.size(); ++c) {
        SCOPED_TRACE(channelNames()[c]);
        EXPECT_EQ(rebuilt[c], booted[c]);
    }
    EXPECT_GT(peak(booted[0]), 0.01f) << "the render is not silent";
}

}  // namespace
