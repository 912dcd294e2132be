// The reboot proxy and the GUI proxy over stand-in instances: forwarding, the reboot modes,
// when replaced instances and GUIs go, and failures during a reboot.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GUIProxy.h"
#include "RebootProxy.h"
#include "RebootProxyTestSupport.h"
#include "instance/InstanceTestSupport.h"

namespace {

using instancetest::waitForBoth;

using namespace rebootproxytest;
using Lines = std::vector<std::string>;

// Fixture over fake instances that log what happens to them in fWorld: "p1.made" for an instance,
// "gui1.2" for the second GUI of instance 1, and "~" before whatever is released. Tests clear the
// log, act, and compare the lines with a given prefix, so both the calls and their order are
// checked.
class RebootProxyTest : public ::testing::Test {
public:
    // The editor and the proxy are released first, so every test also checks that no instance
    // leaks and that no GUI outlives its maker.
    void TearDown() override {
        fGUIProxy.reset();
        fProxy.reset();
        EXPECT_FALSE(fWorld.guiOutlivedPlug) << "a GUI was released after the instance that made it";
        EXPECT_TRUE(fWorld.livePlugs.empty());
    }

    // The new proxy is constructed before the assignment destroys an older one, so tests that loop
    // reset fProxy themselves before they reset fWorld.
    cPlugWrapRebootProxy& make(PlugWrap::iHost* host = nullptr) {
        fProxy = std::make_unique<cPlugWrapRebootProxy>(host, fakeFactory(fWorld));
        return *fProxy;
    }
    // Opens the editor: the GUI proxy as the editor holds it.
    cGUIProxy& openEditor() {
        // createGUI returns a raw pointer that the caller owns. The static_cast is unchecked and
        // relies on the proxy handing out a cGUIProxy.
        fGUIProxy.reset(static_cast<cGUIProxy*>(fProxy->createGUI(&fHostGUI)));
        return *fGUIProxy;
    }
    // The request only marks the reboot as pending; the idle tick carries it out, unless a call
    // still inside the previous instance puts it off.
    void reboot(int mode) {
        fProxy->requestReboot(mode);
        fProxy->idle();
    }
    // No frames and no channels: the call itself is what tells the proxy that the audio has
    // reached the new instance.
    void process() { fProxy->process(0, nullptr, 0, 0, 0, nullptr); }
    int currentId() { return currentFake(*fProxy).id(); }
    std::string heldGUI() {
        auto* gui = dynamic_cast<cFakeGUI*>(fGUIProxy->getGUI().get());
        return gui != nullptr ? gui->name() : std::string("none");
    }

    // Declared first and so destroyed last, because the fakes held by the members below write to
    // it when they are released.
    sWorld fWorld;
    cFakeHostGUI fHostGUI{fWorld};
    std::unique_ptr<cPlugWrapRebootProxy> fProxy;
    std::unique_ptr<cGUIProxy> fGUIProxy;
};

TEST_F(RebootProxyTest, ConstructionMakesTheFirstInstanceWithTheProxyAsItsHost) {
    cPlugWrapRebootProxy& proxy = make();
    EXPECT_EQ(fWorld.lines("p"), Lines{"p1.made"});
    // The proxy is both a plug and a host; the cast picks the host base, whose address is the one
    // the instance was given.
    EXPECT_EQ(currentFake(proxy).host(), static_cast<PlugWrap::iHost*>(&proxy));
    EXPECT_FALSE(proxy.isRebootPending());
    EXPECT_FALSE(proxy.hasPreviousInstance());
}

// The constructor throws, so fProxy stays empty and TearDown finds no instance alive.
TEST_F(RebootProxyTest, FactoryWithoutInstanceIsAnError) {
    fWorld.factoryMakesNothing = true;
    EXPECT_THROW(make(), std::runtime_error);
}

TEST_F(RebootProxyTest, ForwardsEveryPlugOperationToTheCurrentInstance) {
    cPlugWrapRebootProxy& proxy = make();
    reboot(1);  // the calls must reach the new instance, not the first one
    ASSERT_EQ(currentId(), 2);
    fWorld.clearLog();

    struct sCase {
        std::function<std::string()> call;  // the result as text
        std::string line;                   // what the instance saw
        std::string result;
    };
    // The fakes derive their answers from their id, such as width 200 for instance 2 against 100
    // for instance 1, so a call that reached the wrong instance shows in the result as well as in
    // the log.
    const sCase cases[] = {
        {[&] { return std::to_string(proxy.hasEditor()); }, "p2.hasEditor", "1"},
        {[&] { return proxy.getName(); }, "p2.getName", "plug2"},
        {[&] { return std::to_string(proxy.getWidth()); }, "p2.getWidth", "200"},
        {[&] { return std::to_string(proxy.getHeight()); }, "p2.getHeight", "20"},
        {[&] { return std::to_string(proxy.getZoom()); }, "p2.getZoom", std::to_string(3.0f)},
        {[&] { return std::to_string(proxy.getIdleRate()); }, "p2.getIdleRate", std::to_string(32.0f)},
        {[&] { return std::to_string(proxy.getParamCount()); }, "p2.getParamCount", "4"},
        {[&] { return std::string(proxy.getParamName(3)); }, "p2.getParamName 3", "param2_3"},
        {[&] { return std::to_string(proxy.getParamDefault(1)); }, "p2.getParamDefault 1", std::to_string(0.5f)},
        {[&] { return std::to_string(proxy.getParamNumSteps(1)); }, "p2.getParamNumSteps 1", "2"},
        {[&] { return std::to_string(proxy.getNumInChannels()); }, "p2.getNumInChannels", "4"},
        {[&] { return std::to_string(proxy.getNumOutChannels()); }, "p2.getNumOutChannels", "6"},
        {[&] { return proxy.getInChannelName(5); }, "p2.getInChannelName 5", "in2"},
        {[&] { return proxy.getOutChannelName(6); }, "p2.getOutChannelName 6", "out2"},
        {[&] { return std::to_string(proxy.getLatencySamples(48000.0f)); }, "p2.getLatencySamples 48000", "14"},
        {[&] { return std::to_string(proxy.getParam(2)); }, "p2.getParam 2", std::to_string(1.0f)},
        {[&] { return proxy.getParamAsText(2, 7.0f); }, "p2.getParamAsText 2 7", "text2"},
        {[&] { return proxy.setParam(3, 9.0f), std::string(); }, "p2.setParam 3 9", ""},
        {[&] { return proxy.updateTransport(120.0f, 3, 4, true, 17.0, true), std::string(); },
         "p2.updateTransport 120 3/4 playing 17 jumped", ""},
        {[&] { return proxy.stopTransport(), std::string(); }, "p2.stopTransport", ""},
        {[&] { return proxy.prepare(1, 2, 96000.0f, 512), std::string(); }, "p2.prepare 1 2 96000 512", ""},
        {[&] {
             // The 2.0 that comes back in the caller's sample shows that the instance's output
             // gets through to the host's buffer.
             float sample = 0.0f;
             float* channels[] = {&sample};
             proxy.process(1, channels, 1, 1, 5, nullptr);
             return std::to_string(sample);
         },
         "p2.process 1 5", std::to_string(2.0f)},
        {[&] {
             PlugWrap::tStateMap state;
             proxy.getState(state);
             return state["from"];
         },
         "p2.getState", "p2"},
        {[&] { return proxy.setState({{"a", "1"}}), std::string(); }, "p2.setState a=1", ""},
        {[&] { return proxy.idle(), std::string(); }, "p2.idle", ""},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.line);
        fWorld.clearLog();
        EXPECT_EQ(c.call(), c.result);
        // Exactly one line is allowed, so a call forwarded twice or also sent to instance 1 fails.
        // The prefix leaves out "~p1", which the last case may log when its idle tick releases the
        // previous instance.
        EXPECT_EQ(fWorld.lines("p"), Lines{c.line});
    }
}

TEST_F(RebootProxyTest, ExceptionsOfTheInstancePassThrough) {
    // Set before make(), since an instance takes this setting over when it is made. Instance 2
    // gets it too, but mode 1 never asks for a state.
    fWorld.throwIn = "getState";
    cPlugWrapRebootProxy& proxy = make();
    PlugWrap::tStateMap state;
    EXPECT_THROW(proxy.getState(state), std::runtime_error);
    // The call count is back to 0: a later reboot does not wait for this call.
    proxy.requestReboot(1);
    proxy.runPendingReboot();
    EXPECT_EQ(currentId(), 2);
}

TEST_F(RebootProxyTest, HostSideForwardsToTheWrapperHost) {
    instancetest::cRecordingHost host;
    cPlugWrapRebootProxy& proxy = make(&host);
    // The instances see the proxy through this interface, so the calls go through it here as well.
    PlugWrap::iHost& side = proxy;
    EXPECT_TRUE(side.beginEditParam(4));
    side.setEditParam(4, 0.25f);
    side.endEditParam(4);
    using Edit = instancetest::cRecordingHost::sEdit;
    // Begin and end carry no value and are recorded with 0; only the set in between has one.
    EXPECT_EQ(host.edits, (std::vector<Edit>{{'b', 4, 0.0f}, {'s', 4, 0.25f}, {'e', 4, 0.0f}}));
    EXPECT_EQ(side.getWrapperType(), "VST");
    EXPECT_EQ(side.getHostName(), "Test Host");
    EXPECT_EQ(side.getCommandLine(), "test --instance");
    EXPECT_EQ(side.getHostObject(), &host);
    // The reboot request stays with the proxy.
    side.requestReboot(3);
    EXPECT_TRUE(host.reboots.empty());
    EXPECT_TRUE(proxy.isRebootPending());
}

TEST_F(RebootProxyTest, HostSideWithoutWrapperHost) {
    // Without a wrapper host an edit is refused, the set and end calls do nothing, and the queries
    // answer with fixed fallbacks.
    PlugWrap::iHost& side = make(nullptr);
    EXPECT_FALSE(side.beginEditParam(0));
    side.setEditParam(0, 1.0f);
    side.endEditParam(0);
    EXPECT_EQ(side.getWrapperType(), "cPlugWrapRebootProxy");
    EXPECT_EQ(side.getHostName(), "Unknown");
    EXPECT_EQ(side.getCommandLine(), "");
    EXPECT_EQ(side.getHostObject(), nullptr);
}

TEST_F(RebootProxyTest, RebootWaitsForTheIdleTickAndTakesTheLastMode) {
    cPlugWrapRebootProxy& proxy = make();
    proxy.requestReboot(3);
    // Overwrites the pending mode 3. Had the first request won, "p1.getState" and "p2.setState"
    // would show in the log below.
    proxy.requestReboot(1);
    PlugWrap::tStateMap state;
    // An ordinary host call in between must not set off the reboot.
    proxy.getState(state);
    EXPECT_EQ(currentId(), 1);
    EXPECT_TRUE(proxy.isRebootPending());
    fWorld.clearLog();
    proxy.idle();
    // The old instance's idle runs first; mode 1 carries no state.
    EXPECT_EQ(fWorld.lines("p"), (Lines{"p1.idle", "p2.made"}));
    EXPECT_EQ(currentId(), 2);
    EXPECT_FALSE(proxy.isRebootPending());
    fWorld.clearLog();
    proxy.idle();
    EXPECT_EQ(fWorld.lines("p"), Lines{"p2.idle"});
}

TEST_F(RebootProxyTest, Modes) {
    struct sCase {
        int mode;
        bool newInstance;
        bool stateCarried;
    };
    // Values outside 1 to 5, here 0, -7 and 99, act like mode 3: new instance, state carried.
    const sCase cases[] = {
        {1, true, false}, {2, false, false}, {3, true, true}, {4, true, true},
        {5, true, false}, {0, true, true},   {-7, true, true}, {99, true, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.mode);
        // Starts the instance ids at 1 again, which the expected names and ids below rely on.
        fWorld.reset();
        make();
        openEditor();
        fWorld.clearLog();
        reboot(c.mode);
        EXPECT_EQ(currentId(), c.newInstance ? 2 : 1);
        EXPECT_EQ(fWorld.has("p1.getState"), c.stateCarried);
        EXPECT_EQ(fWorld.has("p2.setState from=p1"), c.stateCarried);
        // No process call has been made since the swap, so a replaced instance must still be held.
        EXPECT_EQ(fProxy->hasPreviousInstance(), c.newInstance);
        // The editor gets a new GUI in every mode: of the new instance, or a second one of the same.
        EXPECT_EQ(heldGUI(), c.newInstance ? "gui2.1" : "gui1.2");
        EXPECT_TRUE(fProxy->hasPreviousGUI());
        fGUIProxy.reset();
        fProxy.reset();
    }
}

TEST_F(RebootProxyTest, NewInstanceIsPreparedWithTheLastArgumentsOnlyAfterAPrepare) {
    cPlugWrapRebootProxy& proxy = make();
    // Nothing has been prepared yet, so there are no arguments to hand on and instance 2 must not
    // see a prepare.
    reboot(1);
    EXPECT_TRUE(fWorld.lines("p2.prepare").empty());

    proxy.prepare(2, 4, 48000.0f, 256);
    // Replaces the arguments of the call before; only this last set reaches the instances made
    // later.
    proxy.prepare(1, 3, 44100.0f, 128);
    reboot(3);
    // The order matters here: the new instance is prepared before it gets the state. Mode 1 below
    // prepares in the same way but passes no state.
    EXPECT_EQ(fWorld.lines("p3."), (Lines{"p3.made", "p3.prepare 1 3 44100 128", "p3.setState from=p2"}));
    reboot(1);
    EXPECT_EQ(fWorld.lines("p4."), (Lines{"p4.made", "p4.prepare 1 3 44100 128"}));
}

TEST_F(RebootProxyTest, PreviousInstanceGoesAfterAProcessCallIntoTheNewOne) {
    cPlugWrapRebootProxy& proxy = make();
    process();  // before the reboot: does not count
    // From here instance 1 is the previous one. It may go only after a process call into instance
    // 2, which shows that the audio has moved on, and then only in an idle tick. Nothing was
    // prepared, so a single call is enough and there is no fade to wait for.
    reboot(1);
    EXPECT_TRUE(fWorld.isAlive(1));
    proxy.idle();
    proxy.idle();
    EXPECT_TRUE(fWorld.isAlive(1)) << "released without a process call";
    process();
    EXPECT_TRUE(fWorld.isAlive(1)) << "released outside the idle tick";
    proxy.idle();
    EXPECT_FALSE(fWorld.isAlive(1));
    EXPECT_FALSE(proxy.hasPreviousInstance());
    EXPECT_TRUE(fWorld.isAlive(2));
}

TEST_F(RebootProxyTest, TwoRebootsInARow) {
    cPlugWrapRebootProxy& proxy = make();
    reboot(1);
    // The proxy keeps one previous instance at a time. To make room for instance 2 it releases
    // instance 1 here, although no process call has come, since no call is inside it any more.
    reboot(1);
    EXPECT_FALSE(fWorld.isAlive(1)) << "the first previous instance goes at the second reboot";
    EXPECT_TRUE(fWorld.isAlive(2));
    EXPECT_EQ(currentId(), 3);
    proxy.idle();
    EXPECT_TRUE(fWorld.isAlive(2)) << "the second one waits for a process call";
    process();
    proxy.idle();
    EXPECT_FALSE(fWorld.isAlive(2));
}

TEST_F(RebootProxyTest, EditorGUIMovesToTheNewInstance) {
    cPlugWrapRebootProxy& proxy = make();
    // This object stays the same across reboots; only the GUI it holds is exchanged, so the
    // reference remains valid.
    cGUIProxy& editor = openEditor();
    EXPECT_EQ(heldGUI(), "gui1.1");
    EXPECT_TRUE(editor.isGUIValid());
    fWorld.clearLog();
    reboot(3);
    EXPECT_EQ(heldGUI(), "gui2.1");
    // The new GUI is sized to its own instance, 200 by 20 for instance 2, and the host is then
    // asked to repaint that whole area.
    EXPECT_EQ(fWorld.lines("gui"), Lines{"gui2.1.setSize 200 20"});
    EXPECT_EQ(fWorld.lines("repaint"), Lines{"repaint 0 0 200 20"});
    // The old GUI stays until the old instance goes, and goes before it.
    EXPECT_TRUE(proxy.hasPreviousGUI());
    // A process call followed by an idle tick is what lets the previous instance go, and its GUI
    // with it.
    process();
    proxy.idle();
    EXPECT_FALSE(proxy.hasPreviousGUI());
    const Lines gone = fWorld.lines("~");
    EXPECT_EQ(gone, (Lines{"~gui1.1", "~p1"}));
    // The editor's calls reach the new GUI.
    fWorld.clearLog();
    EXPECT_TRUE(editor.mouseDown(3, 4, 1));
    EXPECT_EQ(fWorld.lines("gui"), Lines{"gui2.1.mouseDown 3 4 1"});
}

TEST_F(RebootProxyTest, ModeTwoReplacesOnlyTheGUI) {
    cPlugWrapRebootProxy& proxy = make();
    openEditor();
    fWorld.clearLog();
    reboot(2);
    EXPECT_EQ(currentId(), 1);
    EXPECT_EQ(heldGUI(), "gui1.2");
    EXPECT_EQ(fWorld.lines("gui"), Lines{"gui1.2.setSize 100 10"});
    EXPECT_EQ(fWorld.lines("repaint"), Lines{"repaint 0 0 100 10"});
    // There is no previous instance in this mode, yet the replaced GUI is still kept and follows
    // the same rule: a process call, then an idle tick.
    EXPECT_FALSE(proxy.hasPreviousInstance());
    EXPECT_TRUE(fWorld.lines("~").empty());
    process();
    proxy.idle();
    EXPECT_EQ(fWorld.lines("~"), Lines{"~gui1.1"});
}

TEST_F(RebootProxyTest, WithoutEditorTheGUIStepsAreSkipped) {
    struct sCase {
        const char* what;
        // Runs after make() and brings the editor into the state named by the case.
        std::function<void(RebootProxyTest&)> setUp;
    };
    const sCase cases[] = {
        {"never opened", [](RebootProxyTest&) {}},
        {"editor closed", [](RebootProxyTest& t) { t.openEditor(), t.fGUIProxy.reset(); }},
        {"GUI proxy holds no GUI", [](RebootProxyTest& t) { t.fWorld.noGUI = true, t.openEditor(); }},
    };
    for (int mode : {2, 3}) {
        for (const sCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", mode " << mode);
            fWorld.reset();
            make();
            c.setUp(*this);
            // Drops the createGUI lines that opening the editor has logged, so that those found
            // below can only come from the reboot.
            fWorld.clearLog();
            reboot(mode);
            // Mode 2 would ask instance 1 for a GUI and mode 3 would ask instance 2, so both are
            // checked.
            EXPECT_TRUE(fWorld.lines("p1.createGUI").empty());
            EXPECT_TRUE(fWorld.lines("p2.createGUI").empty());
            EXPECT_TRUE(fWorld.lines("repaint").empty());
            EXPECT_FALSE(fProxy->hasPreviousGUI());
            fGUIProxy.reset();
            fProxy.reset();
        }
    }
}

// The editor closed after one reboot left its GUI behind: the next reboot releases that GUI
// before the instance that made it.
TEST_F(RebootProxyTest, LeftOverGUIGoesBeforeItsInstance) {
    make();
    openEditor();
    reboot(1);
    // Closing the editor releases gui2.1, which it holds, but not gui1.1, which the proxy keeps as
    // the previous GUI. With no process call made, only the next reboot can release that one, and
    // it must do so before it drops instance 1.
    fGUIProxy.reset();
    reboot(1);
    EXPECT_FALSE(fWorld.isAlive(1));
    EXPECT_FALSE(fWorld.guiOutlivedPlug);
}

TEST_F(RebootProxyTest, FailureDuringARebootLeavesTheCurrentInstance) {
    // The steps of a reboot in mode 3 that can fail, in the order they run. After each failure the
    // old instance and its GUI must be in place as if nothing had been asked.
    for (const char* where : {"factory", "prepare", "setState", "createGUI"}) {
        SCOPED_TRACE(where);
        fWorld.reset();
        cPlugWrapRebootProxy& proxy = make();
        // Without an earlier prepare the reboot would skip that step, and without an open editor
        // it would skip createGUI; the cases for these two would then never throw.
        proxy.prepare(2, 2, 48000.0f, 64);
        cGUIProxy& editor = openEditor();
        // Instance 1 exists already and is not affected, so it can still serve the calls after the
        // failure.
        fWorld.throwIn = where;  // the instances made from now on fail there
        proxy.requestReboot(3);
        // The exception reaches whoever calls idle(), and the request has been cleared by then.
        EXPECT_THROW(proxy.idle(), std::runtime_error);
        EXPECT_FALSE(proxy.isRebootPending()) << "a failed reboot is not retried";
        EXPECT_EQ(currentId(), 1);
        EXPECT_FALSE(proxy.hasPreviousInstance());
        EXPECT_FALSE(fWorld.isAlive(2)) << "the new instance is not kept";
        EXPECT_EQ(heldGUI(), "gui1.1");
        EXPECT_FALSE(proxy.hasPreviousGUI());
        fWorld.clearLog();
        proxy.idle();
        // Just the instance's own idle: neither a new attempt nor a leftover of the failed one.
        EXPECT_EQ(fWorld.lines("p"), Lines{"p1.idle"});
        EXPECT_TRUE(editor.keyPressed("a"));
        // A later request works once the cause is gone.
        fWorld.throwIn.clear();
        reboot(3);
        // Not compared with 2, because the failed attempt may have used up an id. The GUI name
        // below is built from the actual id for the same reason.
        EXPECT_NE(currentId(), 1);
        EXPECT_EQ(heldGUI(), "gui" + std::to_string(currentId()) + ".1");
        fGUIProxy.reset();
        fProxy.reset();
    }
}

TEST_F(RebootProxyTest, FailureInModeTwoKeepsTheGUI) {
    cPlugWrapRebootProxy& proxy = make();
    openEditor();
    // Set on the living instance, since the setting in fWorld only affects instances made later
    // and mode 2 makes none.
    currentFake(proxy).setThrowIn("createGUI");
    fWorld.clearLog();
    proxy.requestReboot(2);
    EXPECT_THROW(proxy.idle(), std::runtime_error);
    EXPECT_FALSE(proxy.isRebootPending());
    EXPECT_EQ(heldGUI(), "gui1.1");
    EXPECT_FALSE(proxy.hasPreviousGUI());
    // The failure comes before the GUIs are exchanged, so the host must not be asked to repaint.
    EXPECT_TRUE(fWorld.lines("repaint").empty());
}

TEST_F(RebootProxyTest, DestructionReleasesPreviousGUIThenPreviousThenCurrent) {
    make();
    openEditor();
    reboot(3);
    // Releases gui2.1 with the editor. The log is cleared after this, so what follows is only what
    // the proxy itself lets go.
    fGUIProxy.reset();
    fWorld.clearLog();
    fProxy.reset();
    // The GUI must go before the instance that made it, and the replaced instance goes before the
    // current one.
    EXPECT_EQ(fWorld.lines("~"), (Lines{"~gui1.1", "~p1", "~p2"}));
}

TEST_F(RebootProxyTest, EditorThatOutlivesTheProxyIsHarmless) {
    make();
    cGUIProxy& editor = openEditor();
    // The proxy takes the GUI away from the editor when it goes, since its instances go too. The
    // editor is left empty and answers events with false.
    fProxy.reset();
    EXPECT_FALSE(editor.isGUIValid());
    EXPECT_FALSE(editor.mouseDown(1, 1, 0));
    fGUIProxy.reset();  // tells nobody
}

TEST_F(RebootProxyTest, ASecondEditorTakesOverFromTheFirst) {
    make();
    std::unique_ptr<cGUIProxy> first(static_cast<cGUIProxy*>(fProxy->createGUI(&fHostGUI)));
    // Opening a second editor empties the first: the proxy serves one editor at a time, and
    // reboots reach the latest one.
    cGUIProxy& second = openEditor();
    EXPECT_FALSE(first->isGUIValid());
    first.reset();  // must not make the proxy forget the second one
    reboot(1);
    EXPECT_EQ(heldGUI(), "gui2.1");
    EXPECT_TRUE(second.isGUIValid());
}

// ---- The GUI proxy alone ----

class cCountingCallbacks : public iGUIProxyCallbacks {
public:
    // Counts the calls so that the test below can show that forwarding and exchanging GUIs never
    // cause one.
    void guiProxyDestroyed() override { ++calls; }
    int calls = 0;
};

TEST(GUIProxyTest, ForwardsToTheHeldGUIAndNothingWithoutOne) {
    sWorld world;
    // Enters instance 1 as alive by hand, because the fake GUIs below name it as their maker and
    // no proxy made it.
    world.livePlugs.insert(1);
    // Declared before the proxy and so destroyed after it, because the proxy calls it from its
    // destructor.
    cCountingCallbacks callbacks;
    cGUIProxy proxy(&callbacks);
    std::vector<PlugWrap::cPixelRect> rects;
    bool high = false;
    // The strings are empty; only their count matters, which is the 2 at the end of the
    // filesDropped line.
    const std::vector<WideString> files(2);
    struct sCase {
        // Calls without a result of their own return true through the comma operator, so the check
        // with a GUI is the same for every case, and hasResult limits the false check to the
        // others.
        std::function<bool()> call;  // the result (true for calls without one)
        std::string line;
        bool hasResult;
    };
    const std::vector<sCase> cases = {
        {[&] { return proxy.mouseMove(1, 2), true; }, "gui1.1.mouseMove 1 2", false},
        {[&] { return proxy.mouseDown(3, 4, 2); }, "gui1.1.mouseDown 3 4 2", true},
        {[&] { return proxy.mouseUp(5, 6, 1); }, "gui1.1.mouseUp 5 6 1", true},
        {[&] { return proxy.mouseWheelMove(1, 2, 3, 4, true); }, "gui1.1.mouseWheelMove 1 2 3 4 true", true},
        {[&] { return proxy.keyPressed("Enter"); }, "gui1.1.keyPressed Enter", true},
        {[&] { return proxy.draw(1, 2, 30, 40, rects, 2.0f, high), true; }, "gui1.1.draw 1 2 30 40 2", false},
        {[&] { return proxy.filesDropped(7, 8, files), true; }, "gui1.1.filesDropped 7 8 2", false},
        {[&] { return proxy.textEditorChanged(WideString(3, 'x'), true), true; }, "gui1.1.textEditorChanged 3 true",
         false},
        {[&] { return proxy.setSize(640, 480), true; }, "gui1.1.setSize 640 480", false},
    };
    EXPECT_FALSE(proxy.isGUIValid());
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case runs twice, first without a GUI and then with one. The log is cleared after
        // this line because releasing the GUI of the round before writes to it.
        proxy.setGUI(nullptr);
        world.clearLog();
        const bool result = c.call();
        EXPECT_TRUE(world.log.empty());
        if (c.hasResult) {
            EXPECT_FALSE(result) << "no GUI: nothing used the event";
        }

        proxy.setGUI(std::make_shared<cFakeGUI>(world, 1, 1));
        EXPECT_TRUE(proxy.isGUIValid());
        world.clearLog();
        EXPECT_TRUE(c.call());
        EXPECT_EQ(world.lines("gui"), Lines{c.line});
    }
    // draw ran twice but added one rectangle, so the call without a GUI left the caller's outputs
    // alone and the one with a GUI filled them.
    EXPECT_EQ(rects.size(), 1u);
    EXPECT_TRUE(high);
    EXPECT_EQ(callbacks.calls, 0);
}

TEST(GUIProxyTest, DestructionTellsTheCallbacksThenReleasesTheGUI) {
    sWorld world;
    world.livePlugs.insert(1);
    // Writes to the same log as the fake GUI, so the order of the notice and the release can be
    // read from it.
    struct cCheckingCallbacks : iGUIProxyCallbacks {
        sWorld* world = nullptr;
        void guiProxyDestroyed() override { world->note("callback"); }
    } callbacks;
    callbacks.world = &world;
    {
        cGUIProxy proxy(&callbacks);
        proxy.setGUI(std::make_shared<cFakeGUI>(world, 1, 1));
    }
    // The callback comes first, while the proxy still holds its GUI.
    EXPECT_EQ(world.log, (Lines{"callback", "~gui1.1"}));
}

// ---- The swap of instances under the running audio ----

class RebootFadeTest : public RebootProxyTest {
public:
    // Host buffers of 64 frames at 44.1 kHz on two outputs; channel 0 is kept.
    void prepare() { fProxy->prepare(0, 2, 44100.0f, kBlock); }
    // Appends the left channel to fOut, so the blocks form one continuous signal. The buffers
    // start uninitialised: process has to write every frame of both outputs, and the same signal
    // to each.
    void render(int blocks) {
        for (int b = 0; b < blocks; ++b) {
            float left[kBlock];
            float right[kBlock];
            float* channels[] = {left, right};
            fProxy->process(kBlock, channels, 0, 2, 0, nullptr);
            for (int i = 0; i < kBlock; ++i)
                EXPECT_EQ(left[i], right[i]);
            fOut.insert(fOut.end(), left, left + kBlock);
        }
    }
    // The largest change between neighbouring samples. As the blocks are joined in fOut, a jump at
    // the border between two host buffers, where a swap happens, counts too.
    float maxStep() const {
        float step = 0.0f;
        for (size_t i = 1; i < fOut.size(); ++i)
            step = std::max(step, std::fabs(fOut[i] - fOut[i - 1]));
        return step;
    }
    // A ringing instance replaced in the given mode, two host buffers into the fade.
    cPlugWrapRebootProxy& startFade(int mode) {
        // Set before make() and left as it is, so the instance made by the reboot rings as well.
        fWorld.ring = 0.08f;
        cPlugWrapRebootProxy& proxy = make();
        prepare();
        render(4);
        reboot(mode);
        // 128 frames, about 2.9 ms at 44.1 kHz, so the fade is still running when this returns.
        render(2);
        return proxy;
    }
    // The highest level in the last frames of fOut. It needs at least that many frames recorded,
    // since the start index is unsigned and would wrap around.
    float tailPeak(size_t frames) const {
        float p = 0.0f;
        for (size_t i = fOut.size() - frames; i < fOut.size(); ++i)
            p = std::max(p, std::fabs(fOut[i]));
        return p;
    }

    static constexpr int kBlock = 64;
    // Grows with every render() call; a test that measures a new stretch clears it first.
    std::vector<float> fOut;
};

// A ringing instance replaced by a silent one (or the reverse) between two host buffers, where
// the 200 Hz tone of peak 0.08 stands near its peak: the output ramps over instead of jumping.
TEST_F(RebootFadeTest, RebootWhileATonePlaysHasNoStep) {
    struct sCase {
        int mode;
        float oldRing;
        float newRing;
    };
    // In the last case mode 2 keeps instance 1, so the ring value set for a new instance must have
    // no effect.
    const sCase cases[] = {{1, 0.08f, 0.0f}, {3, 0.08f, 0.0f}, {4, 0.08f, 0.0f},
                           {5, 0.08f, 0.0f}, {3, 0.0f, 0.08f}, {2, 0.08f, 0.0f}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.oldRing << " to " << c.newRing);
        fWorld.reset();
        fOut.clear();
        fWorld.ring = c.oldRing;
        cPlugWrapRebootProxy& proxy = make();
        // Instance 1 has taken over the old value by now; only an instance made by the reboot gets
        // this one.
        fWorld.ring = c.newRing;
        prepare();
        // 1536 frames. The step follows from 0.08 * 2 * pi * 200 / 44100, about 0.0023. A hard cut
        // near the peak would jump by more than 0.075, so the limit of 0.003 below tells the two
        // apart clearly.
        render(24);  // the tone's own largest step is 0.0023
        if (c.oldRing > 0.0f) {
            ASSERT_GT(std::fabs(fOut.back()), 0.075f) << "the swap should fall near the peak";
        }
        reboot(c.mode);
        const bool swapped = c.mode != 2;
        render(1);
        proxy.idle();
        EXPECT_EQ(fWorld.isAlive(1), true) << "the old instance is still fading out";
        // With the block before, 1920 frames or about 44 ms have been rendered since the reboot.
        render(29);
        proxy.idle();
        // In mode 2 instance 1 is still the current one and must stay alive.
        EXPECT_EQ(fWorld.isAlive(1), !swapped) << "released once its fade is over";
        EXPECT_LT(maxStep(), 0.003f);
        // After the fade only the instance that plays now is heard, at its full level.
        const float now = swapped ? c.newRing : c.oldRing;
        // One period of the 200 Hz tone is 220.5 frames, so the last 256 are sure to contain its
        // peak.
        EXPECT_NEAR(tailPeak(256), now, 0.0005f);
        fProxy.reset();
    }
}

// A host that stops calling process leaves a fade unfinished: the next reboot drops it and
// releases that instance, as it would without a fade.
TEST_F(RebootFadeTest, NextRebootEndsAFadeThatTheHostStopped) {
    cPlugWrapRebootProxy& proxy = startFade(1);
    // An unfinished fade does not hold a reboot up, unlike a call still inside the old instance.
    // Waiting for it could take forever when the host makes no more process calls.
    reboot(1);
    EXPECT_FALSE(proxy.isRebootPending());
    EXPECT_FALSE(fWorld.isAlive(1));
    EXPECT_EQ(currentId(), 3);
    fOut.clear();
    // 1280 frames, about 29 ms, let the fade of instance 2 run out so that the next tick can
    // release it.
    render(20);
    proxy.idle();
    EXPECT_FALSE(fWorld.isAlive(2));
}

// A new prepare during a fade ends it: the old instance never gets a buffer larger than the one
// it was prepared for.
TEST_F(RebootFadeTest, PrepareDuringAFadeEndsIt) {
    cPlugWrapRebootProxy& proxy = startFade(3);
    // Twice the block size that instance 1 was prepared for.
    proxy.prepare(0, 2, 44100.0f, 128);
    float left[128];
    float right[128];
    float* channels[] = {left, right};
    proxy.process(128, channels, 0, 2, 0, nullptr);
    EXPECT_TRUE(fWorld.lines("p1.process 128").empty());
    // One call with all 128 frames: the buffer is not split up to suit the old instance.
    EXPECT_EQ(fWorld.lines("p2.process 128").size(), 1u);
    // With the fade dropped and a process call made into instance 2, nothing keeps instance 1 any
    // longer.
    proxy.idle();
    EXPECT_FALSE(fWorld.isAlive(1));
}

// ---- Calls from other threads while reboots happen ----

// A host-thread call that is still inside the previous instance keeps it alive: the next
// reboot is put off until the call has returned.
TEST_F(RebootProxyTest, CallStillInsideThePreviousInstancePutsTheNextRebootOff) {
    cPlugWrapRebootProxy& proxy = make();
    std::atomic<bool> blocked{true};
    // getState stays inside instance 1 until the flag is cleared, which makes the overlap certain
    // instead of a matter of timing.
    currentFake(proxy).blockGetStateWhile(&blocked);
    std::atomic<bool> returned{false};
    std::thread host([&] {
        PlugWrap::tStateMap state;
        proxy.getState(state);
        returned = true;
    });
    // Wait until the call is inside instance 1.
    while (fWorld.lines("p1.getState").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The swap itself need not wait for the call: instance 1 only becomes the previous one and
    // stays alive.
    reboot(1);  // mode 1 asks the old instance for no state
    EXPECT_FALSE(returned);
    // Meets the usual condition for a release, so the call still inside is the only thing left
    // that can keep instance 1 alive.
    process();
    proxy.idle();
    EXPECT_TRUE(fWorld.isAlive(1)) << "released while a call was inside it";
    // This reboot would have to release instance 1 to make room for instance 2, so it stays
    // pending and the current instance does not change.
    proxy.requestReboot(1);
    proxy.idle();
    EXPECT_TRUE(proxy.isRebootPending());
    EXPECT_TRUE(fWorld.isAlive(1));
    EXPECT_EQ(currentId(), 2);

    blocked = false;
    // After the join the call has surely returned, so a single tick releases instance 1 and
    // carries out the waiting reboot.
    host.join();
    proxy.idle();
    EXPECT_FALSE(proxy.isRebootPending());
    EXPECT_FALSE(fWorld.isAlive(1));
    EXPECT_EQ(currentId(), 3);
}

// The same for a process call that entered the previous instance before the swap and has not
// returned at the next reboot.
TEST_F(RebootProxyTest, ProcessStillInsideThePreviousInstancePutsTheNextRebootOff) {
    cPlugWrapRebootProxy& proxy = make();
    std::atomic<bool> blocked{true};
    currentFake(proxy).blockProcessWhile(&blocked);
    std::thread audio([&] { process(); });
    // The swap must not happen before the call has entered instance 1, or process would go to
    // instance 2 and block nothing.
    while (fWorld.lines("p1.process").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reboot(1);
    // No process call has reached instance 2 yet, and the one inside instance 1 is still running,
    // so there is no room for another swap.
    proxy.requestReboot(1);
    proxy.idle();
    EXPECT_TRUE(proxy.isRebootPending());
    EXPECT_TRUE(fWorld.isAlive(1));

    blocked = false;
    audio.join();
    proxy.idle();
    EXPECT_FALSE(proxy.isRebootPending());
    EXPECT_FALSE(fWorld.isAlive(1));
    EXPECT_EQ(currentId(), 3);
}

// Host-thread and audio-thread calls keep going while the message thread reboots: no call
// reaches a released instance (the sanitizer build sees any that does).
TEST_F(RebootProxyTest, CallsFromOtherThreadsDuringReboots) {
    fWorld.quiet = true;
    cPlugWrapRebootProxy& proxy = make();
    proxy.prepare(2, 2, 44100.0f, 64);
    // With an editor open, each reboot also has to exchange the GUI while the other threads call.
    openEditor();
    std::atomic<bool> stop{false};
    std::atomic<int> processCalls{0};
    std::atomic<int> hostCalls{0};
    std::thread audio([&] {
        float left[64] = {};
        float right[64] = {};
        float* channels[] = {left, right};
        while (!stop) {
            proxy.process(64, channels, 2, 2, 0, nullptr);
            ++processCalls;
        }
    });
    std::thread host([&] {
        while (!stop) {
            PlugWrap::tStateMap state;
            proxy.getState(state);
            (void)proxy.getParam(1);
            ++hostCalls;
        }
    });
    for (int i = 0; i < 200; ++i) {
        waitForBoth(processCalls, hostCalls);
        // Every third round starts afresh with mode 1. The others use mode 3, which reads the old
        // instance's state while the host thread may be reading it too.
        proxy.requestReboot(i % 3 == 0 ? 1 : 3);
        proxy.runPendingReboot();
        // A second chance for a reboot that the first call put off. If it is still pending after
        // this, the next round's request replaces it.
        proxy.runPendingReboot();
    }
    // The threads use the proxy and the locals by reference, so they have to end before the test
    // returns.
    stop = true;
    audio.join();
    host.join();
    EXPECT_GT(processCalls.load(), 0);
    EXPECT_GT(hostCalls.load(), 0);
    // How many of the 200 requests lead to a swap depends on timing, so only one is required.
    EXPECT_GE(currentId(), 2);
}

}  // namespace
