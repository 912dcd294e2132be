// The reboot proxy over booted instances: a script's reboot request, the state and the process
// globals across the modes, the GUI stand-in without a window, and reboots while other threads
// keep calling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GUIProxy.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "RebootProxy.h"
#include "instance/InstanceTestSupport.h"

namespace {

using instancetest::waitForBoth;

// Fixture with real instances booted from the Params.csv that SetUp writes. A test builds the
// proxy with make(), asks for a reboot as a script would through writeReboot(), and sees the
// effect only after proxy.idle(), which does the swap.
class RebootProxyInstanceTest : public instancetest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        writeApp("Params.csv", instancetest::kSmallParams);
    }
    void TearDown() override {
        // The editor holds a GUI made by the proxy's instance, so it goes before the proxy, and
        // both go before the base class tears down.
        fEditor.reset();
        fProxy.reset();
        InstanceTest::TearDown();
    }

    cPlugWrapRebootProxy& make() {
        fProxy = std::make_unique<cPlugWrapRebootProxy>(&fHost);
        return *fProxy;
    }
    // Looked up anew on each call, because a reboot replaces the instance; a reference kept across
    // idle() could dangle later.
    cPelmorInstance& current() { return *dynamic_cast<cPelmorInstance*>(fProxy->getCurrentPlug()); }
    Model::iStore& currentStore() { return *current().getStore(); }
    float currentValue(const std::string& name) {
        return currentStore().getFloat(Model::requireRow(currentStore(), name));
    }
    // What a script does to ask for a reboot.
    void writeReboot(int mode) {
        currentStore().setFloat(Model::requireRow(currentStore(), "reboot"), static_cast<float>(mode));
    }
    // The buffers are locals, so the audio thread in the last test can call this too. 64 frames
    // match the block size the tests prepare for.
    void process() {
        float left[64] = {};
        float right[64] = {};
        float* channels[] = {left, right};
        fProxy->process(64, channels, 0, 2, 0, nullptr);
    }

    std::unique_ptr<cPlugWrapRebootProxy> fProxy;
    std::unique_ptr<cGUIProxy> fEditor;
};

TEST_F(RebootProxyInstanceTest, ScriptRequestedModes) {
    struct sCase {
        int mode;
        bool stateCarried;
        bool newGlobals;
    };
    // Modes 1 and 5 start afresh, 3 and 4 carry the state, and 4 alone also replaces the process
    // globals.
    const sCase cases[] = {{1, false, false}, {3, true, false}, {4, true, true}, {5, false, false}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.mode);
        cPlugWrapRebootProxy& proxy = make();
        ASSERT_TRUE(current().isBooted());
        // Holding the shared pointer keeps the old globals alive, so new ones cannot reuse their
        // address and the later comparison is sound.
        const std::shared_ptr<iPelmorGlobals> globals = getPelmorGlobals();
        PlugWrap::iPlug* first = proxy.getCurrentPlug();
        // Differs from the 0.5 a fresh instance reports, and is exact in binary, so EXPECT_EQ can
        // tell carried from default.
        currentStore().setFloat(Model::requireRow(currentStore(), "Volume"), 0.875f);

        writeReboot(c.mode);
        EXPECT_TRUE(proxy.isRebootPending());
        EXPECT_EQ(currentValue("reboot"), 0.0f);
        EXPECT_TRUE(fHost.reboots.empty()) << "the proxy, not the wrapper, handles the request";
        EXPECT_EQ(proxy.getCurrentPlug(), first);

        proxy.idle();
        ASSERT_NE(proxy.getCurrentPlug(), first);
        ASSERT_TRUE(current().isBooted());
        EXPECT_EQ(currentValue("Volume"), c.stateCarried ? 0.875f : 0.5f);
        // Counts the setState calls on the new instance: one when the state is carried, none
        // otherwise.
        EXPECT_EQ(currentValue("SetStateCounter"), c.stateCarried ? 1.0f : 0.0f);
        EXPECT_EQ(getPelmorGlobals() != globals, c.newGlobals);
        EXPECT_TRUE(fAlerts.texts.empty());
        fProxy.reset();
    }
}

// The editor's GUI proxy holds the instance's window; a reboot hands it the new instance's
// window and keeps the one it held until the old instance is let go.
TEST_F(RebootProxyInstanceTest, EditorHoldsTheWindowAcrossReboots) {
    cPlugWrapRebootProxy& proxy = make();
    ASSERT_TRUE(proxy.hasEditor());
    fEditor.reset(static_cast<cGUIProxy*>(proxy.createGUI(nullptr)));
    ASSERT_NE(fEditor, nullptr);
    EXPECT_TRUE(fEditor->isGUIValid());
    EXPECT_FALSE(fEditor->mouseDown(1, 1, 0));
    std::vector<PlugWrap::cPixelRect> rects;
    bool high = false;
    fEditor->draw(0, 0, 10, 10, rects, 1.0f, high);
    EXPECT_TRUE(rects.empty());

    PlugWrap::iPlug* first = proxy.getCurrentPlug();
    const std::shared_ptr<PlugWrap::iGUI> firstGUI = fEditor->getGUI();
    // Mode 2 keeps the instance, so its pointer must not change; mode 3 below replaces both the
    // instance and the window.
    writeReboot(2);
    proxy.idle();
    EXPECT_EQ(proxy.getCurrentPlug(), first);
    EXPECT_TRUE(fEditor->isGUIValid());
    writeReboot(3);
    proxy.idle();
    EXPECT_NE(proxy.getCurrentPlug(), first);
    EXPECT_TRUE(fEditor->isGUIValid());
    EXPECT_NE(fEditor->getGUI(), firstGUI);
    EXPECT_TRUE(proxy.hasPreviousGUI());
}

TEST_F(RebootProxyInstanceTest, NewInstanceIsPreparedAndTakesOverTheAudio) {
    cPlugWrapRebootProxy& proxy = make();
    // The proxy remembers these arguments and prepares the new instance with them, which the
    // SampleRate check below reads back.
    proxy.prepare(0, 2, 48000.0f, 64);
    process();
    writeReboot(3);
    proxy.idle();
    EXPECT_EQ(currentValue("SampleRate"), 48000.0f);
    EXPECT_TRUE(proxy.hasPreviousInstance());
    // One block of 64 frames is about 1.3 ms at 48 kHz, too short to finish the fade.
    process();
    proxy.idle();
    EXPECT_TRUE(proxy.hasPreviousInstance()) << "the old instance is still fading out";
    // 20 blocks add 1280 frames, about 27 ms at 48 kHz.
    for (int i = 0; i < 20; ++i)  // past the fade
        process();
    proxy.idle();
    EXPECT_FALSE(proxy.hasPreviousInstance());
    EXPECT_EQ(current().getProcessErrorCount(), 0);
}

// The audio thread and a host thread keep calling while the message thread reboots; under the
// sanitizers any call into a released instance shows.
TEST_F(RebootProxyInstanceTest, RebootsWhileOtherThreadsCall) {
    cPlugWrapRebootProxy& proxy = make();
    proxy.prepare(0, 2, 44100.0f, 64);
    std::atomic<bool> stop{false};
    std::atomic<int> processCalls{0};
    std::atomic<int> hostCalls{0};
    std::thread audio([&] {
        while (!stop) {
            process();
            ++processCalls;
        }
    });
    std::thread host([&] {
        while (!stop) {
            PlugWrap::tStateMap state;
            proxy.getState(state);
            (void)proxy.getParam(0);
            (void)proxy.getParamAsText(1, 0.5f);
            ++hostCalls;
            std::this_thread::yield();
        }
    });
    const int modes[] = {3, 1, 3, 4, 3, 5, 3, 1};
    PlugWrap::iPlug* last = proxy.getCurrentPlug();
    for (int mode : modes) {
        waitForBoth(processCalls, hostCalls);
        proxy.requestReboot(mode);
        // A reboot is put off while a call is still inside the previous instance, so several ticks
        // may be needed before the request is taken.
        for (int tick = 0; tick < 50 && proxy.isRebootPending(); ++tick)
            proxy.idle();
        EXPECT_NE(proxy.getCurrentPlug(), last) << "mode " << mode;
        last = proxy.getCurrentPlug();
        proxy.idle();
    }
    // Both threads use the locals by reference and must be joined before these go out of scope.
    stop = true;
    audio.join();
    host.join();
    EXPECT_GT(processCalls.load(), 0);
    EXPECT_GT(hostCalls.load(), 0);
    EXPECT_TRUE(fAlerts.texts.empty());
}

}  // namespace
