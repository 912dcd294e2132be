/*
 * Runs alert() and chooseConfigInBox() against real modal boxes on an X display and checks what
 * they return. Both calls hold the test's thread until the box is answered, so a timer started
 * beforehand fires from the box's own message loop, finds the modal component and presses a
 * button, sends Escape or closes it. The fixture skips without a display, resets the shared alert
 * state around each test and starts the framework once for the whole process.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "AlertWindowHandler.h"

namespace {

// An empty DISPLAY counts as none, just like an unset one.
bool displayConfigured() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != 0;
}

// A bare test server has no window manager, so the window-manager atoms that the
// framework only looks up (never creates) are missing and its first window fails with
// BadAtom. Create them on a connection that stays open (the server would otherwise reset
// and drop them when its last client leaves).
void internWindowManagerAtoms() {
    // Loaded at run time, so the test needs no X11 headers or link. The handle stays open because
    // the connection below goes on using the library.
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (!x11)
        return;
    typedef void* (*tOpen)(const char*);
    typedef unsigned long (*tIntern)(void*, const char*, int);
    tOpen openDisplay = reinterpret_cast<tOpen>(dlsym(x11, "XOpenDisplay"));
    tIntern internAtom = reinterpret_cast<tIntern>(dlsym(x11, "XInternAtom"));
    if (!openDisplay || !internAtom)
        return;
    static void* connection = openDisplay(nullptr);
    if (!connection)
        return;
    // The last argument of XInternAtom is only_if_exists. With 0 the server creates a missing name
    // and simply returns one that is already there, so this changes nothing where a window manager
    // runs.
    for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                             "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
                             "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_ABOVE"})
        internAtom(connection, name, 0);
    typedef int (*tSync)(void*, int);
    // Waits until the server has handled the requests, before the framework opens its own
    // connection. The 0 keeps queued events.
    if (tSync sync = reinterpret_cast<tSync>(dlsym(x11, "XSync")))
        sync(connection, 0);
}

// The static flag makes the atoms exist before the initialiser is built, and both happen once. The
// initialiser is never deleted, so the framework stays up from test to test.
juce::ScopedJuceInitialiser_GUI& framework() {
    static bool atoms = (internWindowManagerAtoms(), true);
    (void)atoms;
    static juce::ScopedJuceInitialiser_GUI* gui = new juce::ScopedJuceInitialiser_GUI();
    return *gui;
}

// Answers the box through its own inputs once it is modal.
class Answerer : public juce::Timer {
public:
    enum eHow { kOk, kCancel, kEscape, kClose };
    // Create it before the alert() it should answer, on the same thread: the 20 ms timer can fire
    // only once the box pumps messages.
    explicit Answerer(eHow how) : fHow(how) { startTimer(20); }
    ~Answerer() override { stopTimer(); }
    juce::String title;
    bool sawBox = false;

    void timerCallback() override {
        juce::Component* modal = juce::Component::getCurrentlyModalComponent();
        juce::AlertWindow* box = dynamic_cast<juce::AlertWindow*>(modal);
        // No box yet: the timer keeps running and looks again at its next tick.
        if (!box)
            return;
        // One Answerer answers one box; a later box needs a new one.
        stopTimer();
        sawBox = true;
        title = box->getName();
        switch (fHow) {
        case kOk:
            box->triggerButtonClick("OK");
            break;
        case kCancel:
            box->triggerButtonClick("Cancel");
            break;
        case kEscape:
            // Called through the Component pointer, where the method is public; virtual dispatch
            // still reaches the box's own handling.
            modal->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
            break;
        case kClose:
            modal->userTriedToCloseWindow();
            break;
        }
    }

private:
    eHow fHow;
};

class AlertWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!displayConfigured())
            GTEST_SKIP() << "no display";
        resetAlertStateForTesting();
        framework();
        if (!installDisplayAlertHandler())
            GTEST_SKIP() << "the display could not be opened";
    }
    void TearDown() override { resetAlertStateForTesting(); }
};

}  // namespace

TEST_F(AlertWindowTest, OkButtonAnswersTrueWithTheCaption) {
    setAlertCaption("Pelmor");
    Answerer answer(Answerer::kOk);
    EXPECT_TRUE(alert("Shown in a box"));
    EXPECT_TRUE(answer.sawBox);
    EXPECT_EQ(answer.title, juce::String("Pelmor"));
    Answerer again(Answerer::kOk);
    EXPECT_TRUE(alert("A second box"));
}

TEST_F(AlertWindowTest, CancelEscapeAndCloseAnswerFalseAndMute) {
    for (Answerer::eHow how : {Answerer::kCancel, Answerer::kEscape, Answerer::kClose}) {
        // Leaving without OK mutes later alerts, so each pass must start from a cleared state with
        // the handler installed again.
        resetAlertStateForTesting();
        ASSERT_TRUE(installDisplayAlertHandler());
        Answerer answer(how);
        EXPECT_FALSE(alert("Leave without OK"));
        EXPECT_TRUE(answer.sawBox);
        // Would press OK if a box did open, so a broken mute shows up as a failed check and not as
        // a hang.
        Answerer none(Answerer::kOk);
        EXPECT_FALSE(alert("muted"));  // returns at once, no box
        EXPECT_FALSE(none.sawBox);
    }
}

TEST_F(AlertWindowTest, KeyStateAnswersOnlyKnownCodes) {
    EXPECT_FALSE(isKeyDown(0));
    EXPECT_FALSE(isKeyDown(10));
    EXPECT_FALSE(isKeyDown(5));
    for (int code = 1; code <= 9; ++code)
        isKeyDown(code);  // must not fail with a real window system
}

TEST_F(AlertWindowTest, ConfigChoiceOffersTheNamesAndReturnsThePick) {
    struct Case {
        int pick;  // index selected in the drop-down before the button, -1: close instead
        int expected;
    };
    for (const Case& c : {Case{0, 0}, Case{2, 2}, Case{-1, -1}}) {
        juce::StringArray offered;
        juce::String title;
        // Starts at a value no case expects.
        int picked = -2;
        struct Chooser : juce::Timer {
            std::function<void(juce::AlertWindow&)> act;
            void timerCallback() override {
                if (auto* box = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent())) {
                    stopTimer();
                    act(*box);
                }
            }
        } chooser;
        // The captures by reference stay valid because the timer fires only inside
        // chooseConfigInBox(), within this loop pass.
        chooser.act = [&](juce::AlertWindow& box) {
            title = box.getName();
            juce::ComboBox* list = box.getComboBoxComponent("configDropdown");
            ASSERT_NE(list, nullptr);
            for (int i = 0; i < list->getNumItems(); ++i)
                offered.add(list->getItemText(i));
            if (c.pick < 0) {
                static_cast<juce::Component&>(box).userTriedToCloseWindow();
                return;
            }
            // The result is the index in the list passed in: picking item 2, "sub/b.config",
            // returns 2, while closing the box returns -1.
            list->setSelectedItemIndex(c.pick);
            box.triggerButtonClick("chooseButton");
        };
        chooser.startTimer(20);
        picked = chooseConfigInBox({"a.config", "Settings/default.config", "sub/b.config"});
        EXPECT_EQ(title, juce::String("Choose config"));
        EXPECT_EQ(offered, juce::StringArray({"a.config", "Settings/default.config", "sub/b.config"}));
        EXPECT_EQ(picked, c.expected);
    }
    // No timer is running to answer a box here, so an empty list has to return -1 by itself.
    EXPECT_EQ(chooseConfigInBox({}), -1);
}
