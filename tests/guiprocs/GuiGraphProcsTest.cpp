// The audio-graph procs from the window's script: a graph built, handed to the engine at its
// next prepare and acknowledged; roots released on the GUI thread however the swaps and the
// prepares interleave; the argument forms and the errors of the three procs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <thread>

#include "AudioRecorderBlocks.h"
#include "GuiGraphTestSupport.h"

namespace {

using graphtest::GraphWindowTest;

class GuiGraphProcs : public GraphWindowTest {
protected:
    // The root the engine runs now.
    Block::iBlock* engineRoot() { return fEngine->getRoot().get(); }
    bool engineHas(const std::string& block) {
        return engineRoot()->asConstruct()->getBlock(block) != nullptr;
    }
    // Builds a root holding the named blocks (a gain each, in series to the output) and swaps.
    void swapGraphOf(const std::string& name, const std::string& extra = std::string()) {
        lua("cpp:proc('createBlock', '" + name + "', 'cGain', '#2:" + name + "Gain', '" + name + "_')\n"
            "cpp:proc('connect', '" + name + ".out', 'outAudio')\n" + extra +
            "cpp:proc('swapAudioRoot')");
    }
};

TEST_F(GuiGraphProcs, TheBuiltGraphReachesTheEngineAtItsNextPrepare) {
    boot();
    lua("cpp:proc('createBlock', 'Loop', 'cLooper', '', 'Loop_')\n"
        "cpp:proc('connect', 'Loop.out', 'outAudio')");
    ASSERT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
    lua("cpp:proc('swapAudioRoot')");
    EXPECT_EQ(value("AudioRootPtrCount"), 0.0f) << "nothing taken before the engine is prepared";
    EXPECT_FALSE(engineHas("Loop"));

    prepare();
    EXPECT_EQ(value("AudioRootPtrCount"), 1.0f);
    EXPECT_TRUE(engineHas("Loop"));
    play(256);
    flush();

    // The window builds into a new, empty root: the old blocks are not there.
    fAlerts.texts.clear();
    lua("cpp:proc('connect', 'Loop.out', 'outAudio')");
    EXPECT_TRUE(fAlerts.any("Unknown block")) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
    // A prepare without a new swap takes nothing more.
    prepare();
    EXPECT_EQ(value("AudioRootPtrCount"), 1.0f);
}

TEST_F(GuiGraphProcs, RootsAreReleasedOnTheGuiThreadOnlyAfterTheEngineLetThemGo) {
    boot();
    const std::thread::id gui = std::this_thread::get_id();

    swapGraphOf("A");
    prepare();
    Block::iBlock* a = engineRoot();
    ASSERT_TRUE(engineHas("A"));
    flush();

    // B goes out; C waits; D replaces C, which never reaches the engine. C holds a recorder.
    swapGraphOf("B");
    lua("cpp:proc('createBlock', 'Rec', 'cAudioRecorder', '', 'RecC_')\n"
        "cpp:proc('createBlock', 'C', 'cGain', '#2:CGain', 'C_')\n"
        "cpp:proc('swapAudioRoot')");
    EXPECT_NE(fStore->getUserData(), nullptr) << "the recorder of C is the store's scratch pad";
    swapGraphOf("D");
    EXPECT_EQ(fStore->getUserData(), nullptr) << "C was released and its recorder let the store go";
    // Without a recording the recorder procs do nothing.
    Model::findOrCreateString(fStore, "Points", "x");
    fAlerts.texts.clear();
    EXPECT_EQ(lua("return cpp:proc('saveWaveFileFromAudioRecorder', 'take.wav')"), "");
    lua("cpp:proc('getWavePointsFromAudioRecorder', 'Points', 10)");
    EXPECT_EQ(text("Points"), "x");
    EXPECT_FALSE(fFolders.exists("user/take.wav"));
    EXPECT_TRUE(fAlerts.texts.empty());

    EXPECT_FALSE(fLog->destroyed(a)) << "the engine still runs A";
    prepare();
    Block::iBlock* b = engineRoot();
    ASSERT_TRUE(engineHas("B"));
    EXPECT_FALSE(fLog->destroyed(a)) << "the engine let A go, the window still holds it";
    flush();
    EXPECT_TRUE(fLog->destroyed(a));
    EXPECT_EQ(fLog->threadOf(a), gui);
    EXPECT_EQ(value("AudioRootPtrCount"), 2.0f);

    // D was published at the acknowledgement of B.
    prepare();
    EXPECT_TRUE(engineHas("D"));
    EXPECT_EQ(value("AudioRootPtrCount"), 3.0f);
    play(128);
    EXPECT_FALSE(fLog->destroyed(b));
    flush();
    EXPECT_EQ(fLog->threadOf(b), gui);
    // A count change with nothing in flight changes nothing.
    set("AudioRootPtrCount", 10.0f);
    flush();
    EXPECT_TRUE(engineHas("D"));
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
}

// The engine wires its MIDI input to each root it takes; a released root must leave no wire
// behind that the next MIDI would follow into freed memory.
TEST_F(GuiGraphProcs, MidiAfterTheOldRootWasReleasedReachesOnlyTheNewOne) {
    boot();
    const std::string graph = "cpp:proc('createBlock', 'Loop', 'cLooper', '', 'Loop_')\n"
                              "cpp:proc('connect', 'inMidi', 'Loop.inMidi')\n"
                              "cpp:proc('connect', 'Loop.out', 'outAudio')\n"
                              "cpp:proc('swapAudioRoot')";
    lua(graph);
    prepare();
    play(128, {graphtest::noteOn(0, 60)});
    flush();
    Block::iBlock* first = engineRoot();
    lua(graph);
    prepare();
    flush();
    ASSERT_TRUE(fLog->destroyed(first));
    for (int i = 0; i < 4; ++i)
        play(128, {graphtest::noteOn(0, 60 + i)});
    EXPECT_TRUE(engineHas("Loop"));
}

// The engine's own root, from its boot script, must not end inside the prepare that replaces
// it (the host's thread, while the window may be using its recorder).
TEST_F(GuiGraphProcs, TheBootRootEndsOnTheGuiThread) {
    boot("proc('createBlock', 'BootRec', 'cAudioRecorder', '', 'BootRec_')\n");
    void* bootRecorder = fStore->getUserData();
    ASSERT_NE(bootRecorder, nullptr);
    swapGraphOf("A");
    prepare();
    ASSERT_TRUE(engineHas("A"));
    EXPECT_EQ(fStore->getUserData(), bootRecorder) << "the boot root went inside the prepare";
    flush();
    EXPECT_EQ(fStore->getUserData(), nullptr);
}

TEST_F(GuiGraphProcs, CreateBlockSetFlags) {
    boot();
    struct sCase {
        const char* flags;
        bool inState;
        bool inOwnSet;
    };
    const sCase cases[] = {
        {"", true, true},
        {", false", false, true},
        {", true, false", false, false},
        {", false, false", false, false},
    };
    int n = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.flags);
        const std::string prefix = "G" + std::to_string(n++) + "_";
        // A gain without conf has a parameter row of its own, prefix + "Gain" (made by the
        // parameter list first).
        Model::findOrCreateFloat(fStore, prefix + "Gain", 1.0f);
        lua("cpp:proc('createBlock', '" + prefix + "', 'cGain', '', '" + prefix + "'" + c.flags + ")");
        ASSERT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
        std::vector<int32_t> state;
        Model::getRawDataInts(fStore, Model::findOrCreateString(fStore, "Set_State", ""), state);
        bool inState = false;
        for (int32_t row : state)
            inState = inState || std::string(fStore->getName(row)).rfind(prefix, 0) == 0;
        EXPECT_EQ(inState, c.inState);
        const int32_t ownSet = fStore->find("Set_" + prefix.substr(0, prefix.size() - 1));
        std::vector<int32_t> own;
        if (ownSet != -1)
            Model::getRawDataInts(fStore, ownSet, own);
        EXPECT_EQ(!own.empty(), c.inOwnSet);
    }
}

TEST_F(GuiGraphProcs, BadCallsAreReportedAndLeaveTheGraphAlone) {
    boot();
    lua("cpp:proc('createBlock', 'G', 'cGain', '#2:GLevel', 'G_')");
    struct sCase {
        const char* chunk;
        const char* alertPart;
    };
    const sCase cases[] = {
        {"cpp:proc('createBlock', 'X', 'cNoSuchBlock', '', 'X_')", "Unknown block"},
        {"cpp:proc('createBlock', 'G', 'cGain', '#2:GLevel', 'G2_')", "Duplicate block"},
        {"cpp:proc('createBlock', 'X', 'cGain', '#2:XLevel')", "createBlock() Bad parameters!"},
        {"cpp:proc('createBlock', 'X', 'cGain', '#2:XLevel', 'X_', 'yes')", "createBlock"},
        {"cpp:proc('createBlock', {}, 'cGain', '', 'X_')", "createBlock"},
        {"cpp:proc('connect', 'G.out')", "connect() Bad parameters!"},
        {"cpp:proc('connect', 'G.nothing', 'outAudio')", "Unknown port"},
        {"cpp:proc('connect', 'Nobody.out', 'outAudio')", "Unknown block"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.chunk);
        fAlerts.texts.clear();
        lua(c.chunk);
        EXPECT_TRUE(fAlerts.any(c.alertPart)) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
    }
    // The graph built so far still goes over whole.
    fAlerts.texts.clear();
    lua("cpp:proc('connect', 'G.out', 'outAudio') cpp:proc('swapAudioRoot')");
    prepare();
    EXPECT_TRUE(engineHas("G"));
    EXPECT_FALSE(engineHas("X"));
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
}

// The audio thread drives only the blocks of the root it runs: a root still being built (or
// waiting for its hand-over) may be wired on the GUI thread at that very moment.
TEST_F(GuiGraphProcs, OnlyTheRunningRootsBlocksAreDriven) {
    boot("proc('createBlock', 'BootGain', 'cGain', '#2:BootGain', 'BootGain_')\n");
    prepare();
    const std::vector<int32_t> bootList = fDrives->getListKeys();
    ASSERT_EQ(bootList.size(), 1u);

    const std::string build = "cpp:proc('createBlock', 'A', 'cGain', '#2:AGain', 'A_')\n"
                              "cpp:proc('createBlock', 'B', 'cGain', '#2:BGain', 'B_')\n";
    lua(build);
    ASSERT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
    prepare();
    EXPECT_EQ(fDrives->getListKeys(), bootList) << "blocks of the root being built joined the run list";
    play(128);

    // Swapped: the new root's two blocks, none of the boot root's.
    lua("cpp:proc('swapAudioRoot')");
    prepare();
    const std::vector<int32_t> swapped = fDrives->getListKeys();
    EXPECT_EQ(swapped.size(), 2u);
    for (int32_t key : bootList)
        EXPECT_EQ(std::count(swapped.begin(), swapped.end(), key), 0);
    flush();

    // The next graph, built and not yet taken, stays out too.
    lua(build);
    prepare();
    EXPECT_EQ(fDrives->getListKeys(), swapped);
    play(128);
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
}

// A window without an instance (or whose instance went) has no graph: the procs say so.
TEST_F(GuiGraphProcs, WithoutAnInstanceThereIsNoGraph) {
    makeWindow("-- no instance\n");
    for (const char* chunk : {"cpp:proc('createBlock', 'G', 'cGain', '', 'G_')", "cpp:proc('connect', 'a', 'b')",
                              "cpp:proc('swapAudioRoot')"}) {
        SCOPED_TRACE(chunk);
        fAlerts.texts.clear();
        lua(chunk);
        EXPECT_TRUE(fAlerts.any("no audio graph")) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
    }
}

}  // namespace
