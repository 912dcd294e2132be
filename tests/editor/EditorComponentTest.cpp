// The editor component in-process, with no screen: a recording product GUI behind the filter,
// every editor call made on the message thread as the host adapters make them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Alert.h"
#include "platform/PlugWrap/JUCE/JuceWrapEditor.h"
#include "platform/PlugWrap/JUCE/Vst2Adapter.h"
#include "plugin/PluginTestSupport.h"

namespace {

// A block pattern: neighbouring pixels mostly alike, so that a half-scale drawing of the double
// resolution keeps them.
uint32_t colourAt(int x, int y) {
    // The alpha byte is full, so a pixel reads back unchanged from an ARGB image. Red steps by 40
    // and green by 30 every four pixels, wrapping at 256: at (30, 30) the block index is 7, so red
    // is 280 & 0xFF = 24 and green is 210.
    return 0xFF000000u | uint32_t((x / 4 * 40) & 0xFF) << 16 | uint32_t((y / 4 * 30) & 0xFF) << 8 | 0x40u;
}

// Shared by reference between a test, the product and its GUI. The test changes the settings, even
// while an editor is open, and the GUI appends what it hears to calls.
struct sGuiLog {
    int width = 200, height = 120;
    float zoom = 1.0f;
    // With this set, draw renders two pixels per GUI unit and reports it through its last
    // parameter.
    bool high = false;
    bool failCreate = false;
    // Counts GUIs really made: createGUI throws before it gets to the increment.
    int creates = 0;
    // An extra rectangle handed out by every draw, reaching past the image.
    bool overhang = false;
    // Mouse calls note the modifier keys the GUI reads while it handles them.
    bool logKeys = false;
    std::vector<std::string> calls;
    // Swapping empties the log, so an expectation sees just the calls made since the previous
    // take. Tests also call it and drop the result, to get rid of what opening or painting logged.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

// Every value travels as a double, so f may hold only floating-point conversions such as %g; a %d
// would be undefined behaviour. Values that f does not use are ignored. Plain %g keeps six
// significant digits, which is why 10 / 1.5 is expected as 6.66667.
std::string format(const char* f, double a = 0, double b = 0, double c = 0, double d = 0) {
    char text[128];
    std::snprintf(text, sizeof(text), f, a, b, c, d);
    return text;
}

class cRecordingGUI : public PlugWrap::iGUI {
public:
    explicit cRecordingGUI(sGuiLog& log) : fLog(log) {}
    void mouseMove(float x, float y) override { fLog.calls.push_back(format("move %g %g", x, y) + keys()); }
    bool mouseDown(float x, float y, int b) override {
        fLog.calls.push_back(format("down %g %g %g", x, y, b) + keys());
        return false;
    }
    bool mouseUp(float x, float y, int b) override {
        fLog.calls.push_back(format("up %g %g %g", x, y, b) + keys());
        return false;
    }
    bool mouseWheelMove(float x, float y, float dx, float dy, bool reversed) override {
        // Seven digits for the deltas, because the expected 2.844445 would be rounded by a plain
        // %g.
        fLog.calls.push_back(format("wheel %g %g %.7g %.7g", x, y, dx, dy) + (reversed ? " r" : ""));
        return false;
    }
    bool keyPressed(const char* name) override {
        fLog.calls.push_back(std::string("key ") + name);
        // The value that editor.keyPressed is expected to hand back in WheelAndKeys.
        return true;
    }
    void draw(int x, int y, int w, int h, std::vector<PlugWrap::cPixelRect>& rects, float, bool& high) override {
        fLog.calls.push_back(format("draw %g %g %g %g", x, y, w, h));
        // W and H are in image pixels, while x, y, w and h come in GUI units; s converts between
        // them.
        const int s = fLog.high ? 2 : 1, W = fLog.width * s, H = fLog.height * s;
        // The pixels live in a member because the rectangles only point at them and are read after
        // draw returns. The next draw may move the buffer, so those pointers are good until then.
        fPixels.resize(size_t(W) * size_t(H));
        // The whole image is refilled whatever area was asked for. Dividing by s gives every GUI
        // unit an s by s block of one colour.
        for (int py = 0; py < H; ++py)
            for (int px = 0; px < W; ++px)
                fPixels[size_t(py) * size_t(W) + size_t(px)] = colourAt(px / s, py / s);
        auto rect = [&](int rx, int ry, int rw, int rh, const uint32_t* from) {
            // W * 4 is the distance in bytes between rows of the whole image, not of the
            // rectangle.
            rects.push_back({rx, ry, rw, rh, W * 4, reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(from))});
        };
        // The source pointer is the rectangle's own first pixel, not the image's. For x 10, y 2
        // and a width of 200 that is index 2 * 200 + 10 = 410; at double resolution it is 4 * 400
        // + 20 = 1620.
        rect(x * s, y * s, w * s, h * s, &fPixels[size_t(y * s) * size_t(W) + size_t(x * s)]);
        if (fLog.overhang) {
            // Forty rows at the image's row length, so that even an uncut read of the 40 by 40
            // rectangle stays inside the buffer. This needs an image at least 40 pixels wide.
            fOverhang.assign(size_t(W) * 40, 0xFF123456u);
            // Just its first 5 by 5 pixels lie in the image: for 200 by 120 these are x 195 to 199
            // and y 115 to 119.
            rects.push_back({W - 5, H - 5, 40, 40, W * 4, reinterpret_cast<uint8_t*>(fOverhang.data())});
            // Wholly outside, before the first row and column, so none of it may show.
            rects.push_back({-30, -30, 10, 10, W * 4, reinterpret_cast<uint8_t*>(fOverhang.data())});
        }
        high = fLog.high;
    }
    void filesDropped(float x, float y, const std::vector<WideString>& files) override {
        fLog.calls.push_back(format("files %g %g %g", x, y, double(files.size())));
    }
    void textEditorChanged(const WideString& text, bool finished) override {
        // The UTF-16 text becomes UTF-8, so tests can compare it with ordinary strings. The suffix
        // tells the closing report from those made while the text is still being edited.
        fLog.calls.push_back("text " + juce::String(juce::CharPointer_UTF16(
                                                         reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(
                                                             text.c_str())))
                                           .toStdString() +
                             (finished ? " finished" : ""));
    }
    // Logged in GUI units, before any zoom: a 500 by 600 GUI in a window at zoom 2 still hears 500
    // and 600.
    void setSize(int w, int h) override { fLog.calls.push_back(format("size %g %g", w, h)); }

private:
    std::string keys() const {
        if (!fLog.logKeys)
            return {};
        // Read during the mouse call itself, so the log shows the keys as the GUI would find them
        // at that moment.
        return std::string(isKeyDown(1) ? " shift" : "") + (isKeyDown(2) ? " ctrl" : "") + (isKeyDown(4) ? " alt" : "");
    }

    sGuiLog& fLog;
    std::vector<uint32_t> fPixels, fOverhang;
};

// Size and zoom are read from the shared log at each call, so a test can resize or zoom the
// product under an open editor by changing a field.
class cEditorProduct : public plugintest::cFakeProduct {
public:
    cEditorProduct(plugintest::sProductLog& log, sGuiLog& gui) : cFakeProduct(log), fGui(gui) {}
    bool hasEditor() override { return true; }
    PlugWrap::iGUI* createGUI(PlugWrap::iHostGUI*) override {
        if (fGui.failCreate)
            throw std::runtime_error("no window today");
        ++fGui.creates;
        // A GUI made later writes to the same log, so a test that reopens the editor keeps one
        // running record.
        return new cRecordingGUI(fGui);
    }
    int getWidth() override { return fGui.width; }
    int getHeight() override { return fGui.height; }
    float getZoom() override { return fGui.zoom; }

private:
    sGuiLog& fGui;
};

// Runs f on the message thread and waits; a second hop lets messages that f posted arrive.
void onMessageThread(const std::function<void()>& f) {
    // A lambda without captures converts to the plain function pointer JUCE wants, so f has to
    // travel through the void pointer. A pointer to the caller's object is enough, because the
    // call blocks until the function has run.
    auto call = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    juce::MessageManager::getInstance()->callFunctionOnMessageThread(call, const_cast<std::function<void()>*>(&f));
    // It has to be a real std::function, since call casts its argument to one and invokes it; a
    // null pointer would not do.
    const std::function<void()> nothing = [] {};
    juce::MessageManager::getInstance()->callFunctionOnMessageThread(call,
                                                                     const_cast<std::function<void()>*>(&nothing));
}

// Builds a single click without a drag: the press position and time equal the current ones, and c
// is both the event's component and its originator. x and y are in the editor's pixels, so the
// zoom still applies to them.
juce::MouseEvent mouseAt(juce::Component& c, float x, float y, juce::ModifierKeys mods) {
    const juce::Time now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {x, y}, mods, 0.0f, 0.0f, 0.0f, 0.0f,
                            0.0f, &c, &c, now, {x, y}, now, 1, false);
}

const juce::ModifierKeys kLeft(juce::ModifierKeys::leftButtonModifier);
const juce::ModifierKeys kRight(juce::ModifierKeys::rightButtonModifier);
const juce::ModifierKeys kMiddle(juce::ModifierKeys::middleButtonModifier);
const juce::ModifierKeys kNone;

class EditorComponentTest : public ::testing::Test {
protected:
    // Also called by hand in the first test, to put the usual filter back after another one.
    void SetUp() override {
        fFilter = std::make_unique<JuceWrapFilter>([this](PlugWrap::iHost*) -> PlugWrap::iPlug* {
            // The product keeps references to the fixture's logs, so the filter that holds it must
            // go before the fixture does.
            return new cEditorProduct(fProduct, fGui);
        });
    }
    void TearDown() override {
        // The editor goes first: it belongs to the message thread, and a JUCE processor must
        // outlive its editor.
        onMessageThread([this] { fEditor.reset(); });
        fFilter.reset();
    }
    // Call it only when fEditor is empty. JUCE's createEditorIfNeeded returns the live editor if
    // there is one, and resetting the pointer to the object it already owns would delete that
    // object. This is why the looping tests drop the editor at the end of each round.
    JuceWrapEditorComponent& open() {
        onMessageThread([this] {
            fEditor.reset(dynamic_cast<JuceWrapEditorComponent*>(fFilter->createEditorIfNeeded()));
        });
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
        EXPECT_NE(fEditor, nullptr);
        return *fEditor;
    }
    // Paints the editor (or the clip of it) into an image of its size.
    juce::Image paint(juce::Rectangle<int> clip = {}) {
        // A software image keeps its pixels in memory and needs no display. It starts fully
        // transparent, so an area that paint leaves out reads back as 0.
        juce::Image target(juce::Image::ARGB, fEditor->getWidth(), fEditor->getHeight(), true,
                           juce::SoftwareImageType());
        onMessageThread([&] {
            juce::Graphics g(target);
            // The default empty rectangle stands for no clip, that is, the whole editor.
            if (!clip.isEmpty())
                g.reduceClipRegion(clip);
            fEditor->paint(g);
        });
        return target;
    }

    plugintest::sProductLog fProduct;
    sGuiLog fGui;
    // Declared after the logs and before the editor, so that destruction in reverse order also
    // takes the editor first and the logs last.
    std::unique_ptr<JuceWrapFilter> fFilter;
    std::unique_ptr<JuceWrapEditorComponent> fEditor;
};

TEST_F(EditorComponentTest, MadeOnlyWhenTheProductHasAWindowAndForgottenWhenGone) {
    fFilter = std::make_unique<JuceWrapFilter>(plugintest::fakeFactory(fProduct));  // no editor
    EXPECT_FALSE(fFilter->hasEditor());
    juce::AudioProcessorEditor* none = nullptr;
    onMessageThread([&] { none = fFilter->createEditor(); });
    EXPECT_EQ(none, nullptr);

    // Replaces the windowless filter with one whose product has an editor.
    SetUp();
    EXPECT_TRUE(fFilter->hasEditor());
    JuceWrapEditorComponent& editor = open();
    EXPECT_EQ(fFilter->getCurrentEditor(), &editor);
    EXPECT_EQ(fGui.creates, 1);
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"size 200 120"}));
    onMessageThread([this] { fEditor.reset(); });
    EXPECT_EQ(fFilter->getCurrentEditor(), nullptr);
}

TEST_F(EditorComponentTest, ZoomMapsEditorPixelsToGuiUnits) {
    fGui.width = 1000;
    fGui.height = 600;
    fGui.zoom = 1.5f;
    JuceWrapEditorComponent& editor = open();
    EXPECT_EQ(editor.getWidth(), 1500);
    EXPECT_EQ(editor.getHeight(), 900);
    EXPECT_FLOAT_EQ(editor.getZoom(), 1.5f);
    fGui.take();
    onMessageThread([&] { editor.mouseDown(mouseAt(editor, 300, 150, kLeft)); });
    onMessageThread([&] { editor.mouseUp(mouseAt(editor, 300, 150, kLeft)); });
    // Positions are divided by the zoom: 300 / 1.5 = 200 and 150 / 1.5 = 100. The press first
    // reports a move, as the pointer was not there before; the release at the same spot adds none.
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"move 200 100", "down 200 100 0", "up 200 100 0"}));

    // A new zoom or size takes effect at the next movement (or idle tick); the GUI hears only of
    // sizes.
    onMessageThread([&] {
        fGui.zoom = 2.0f;
        editor.mouseMove(mouseAt(editor, 10, 10, kNone));
    });
    EXPECT_EQ(editor.getWidth(), 2000);
    // The event that brings the new zoom is still mapped with the old one: 10 / 1.5, not 10 / 2.
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"move 6.66667 6.66667"}));
    onMessageThread([&] {
        fGui.width = 500;
        editor.mouseMove(mouseAt(editor, 20, 20, kNone));
    });
    EXPECT_EQ(editor.getWidth(), 1000);
    // The move now uses zoom 2, 20 / 2 = 10, and comes before the size that the same event picked
    // up.
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"move 10 10", "size 500 600"}));
    // A pointer that did not move is not reported again.
    onMessageThread([&] { editor.mouseMove(mouseAt(editor, 20, 20, kNone)); });
    EXPECT_TRUE(fGui.take().empty());
}

TEST_F(EditorComponentTest, RepaintAreasAtTheZoom) {
    struct sCase {
        int x, y, w, h;
        float zoom;
        juce::Rectangle<int> expected;
    };
    // The areas go in as GUI units and are expected in editor pixels, within 1500 by 900. At zoom
    // 1.5 the start 10 becomes 15, less one pixel of padding 14, and the length 5 becomes 7.5,
    // rounded up to 8 plus two of padding, 10. Near the far edge 1484 + 17 would reach 1501, so 16
    // remain. At zoom 1 nothing is padded.
    const sCase cases[] = {
        {10, 10, 5, 5, 1.0f, {10, 10, 5, 5}},
        {10, 10, 5, 5, 1.5f, {14, 14, 10, 10}},
        {0, 0, 5, 5, 1.5f, {0, 0, 10, 10}},           // no padding before the first pixel
        {990, 590, 10, 10, 1.5f, {1484, 884, 16, 16}},  // cut at the editor's edge
        {1200, 10, 5, 5, 1.5f, {}},                     // beyond it: nothing
    };
    for (const sCase& c : cases)
        EXPECT_EQ(JuceWrapEditorComponent::repaintArea(c.x, c.y, c.w, c.h, c.zoom, 1500, 900), c.expected)
            << c.x << "," << c.y << " zoom " << c.zoom;
}

// The editor pads a scaled repaint by a pixel; the paint that follows asks the GUI for the area
// it was asked to repaint, not for a larger one (which the GUI takes for a full repaint).
TEST_F(EditorComponentTest, APaddedRepaintAsksTheGuiForTheRepaintedAreaAtEveryZoom) {
    fGui.width = 160;
    fGui.height = 100;
    struct sCase {
        float zoom;
        juce::Rectangle<int> asked;
        juce::Rectangle<int> more;  // a second request before the paint ({} none)
        std::string drawn;
    };
    const sCase cases[] = {
        {1.0f, {60, 30, 20, 20}, {}, "draw 60 30 20 20"},
        {1.25f, {60, 30, 20, 20}, {}, "draw 60 30 20 20"},
        {1.5f, {60, 30, 20, 20}, {}, "draw 60 30 20 20"},
        {2.0f, {60, 30, 20, 20}, {}, "draw 60 30 20 20"},
        {1.5f, {0, 0, 7, 3}, {}, "draw 0 0 7 3"},                // at the window's corner
        {1.5f, {150, 90, 10, 10}, {}, "draw 150 90 10 10"},      // and at the far one
        {1.5f, {10, 10, 5, 5}, {100, 50, 10, 10}, "draw 10 10 100 50"},  // two: their union
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE("zoom " + std::to_string(c.zoom) + " " + c.asked.toString().toStdString());
        fGui.zoom = c.zoom;
        JuceWrapEditorComponent& editor = open();
        // A first full paint settles the new editor, so the next paint answers only the repaint
        // requested below.
        paint();
        fGui.take();
        juce::Rectangle<int> clip;
        onMessageThread([&] {
            editor.repaint(c.asked.getX(), c.asked.getY(), c.asked.getWidth(), c.asked.getHeight());
            // No window system is there to turn the repaint into a paint, so the test works out
            // the clip itself.
            clip = JuceWrapEditorComponent::repaintArea(c.asked.getX(), c.asked.getY(), c.asked.getWidth(),
                                                         c.asked.getHeight(), editor.getZoom(), editor.getWidth(),
                                                         editor.getHeight());
            if (!c.more.isEmpty()) {
                editor.repaint(c.more.getX(), c.more.getY(), c.more.getWidth(), c.more.getHeight());
                // The union here is in editor pixels; the GUI is expected to be asked for the
                // union of the two requests in its own units: x 10 to 110 and y 10 to 60, hence 10
                // 10 100 50.
                clip = clip.getUnion(JuceWrapEditorComponent::repaintArea(c.more.getX(), c.more.getY(),
                                                                          c.more.getWidth(), c.more.getHeight(),
                                                                          editor.getZoom(), editor.getWidth(),
                                                                          editor.getHeight()));
            }
        });
        paint(clip);
        // Mapping the clip straight back would ask for too much. At zoom 1.5 the request 60, 20
        // wide, gives the clip 89 to 121, which touches units 59 to 81, 22 of them instead of 20.
        EXPECT_EQ(fGui.take(), (std::vector<std::string>{c.drawn}));
        onMessageThread([this] { fEditor.reset(); });
    }
}

// A clip that the editor did not ask for (the window uncovered) still covers all the GUI units
// it touches.
TEST_F(EditorComponentTest, AnExposedAreaAsksForEveryGuiUnitItTouches) {
    fGui.width = 160;
    fGui.height = 100;
    fGui.zoom = 1.5f;
    JuceWrapEditorComponent& editor = open();
    paint();
    fGui.take();
    onMessageThread([&] { editor.repaint(60, 30, 20, 20); });
    paint({0, 0, 31, 16});  // far from the pending repaint
    // The clip's far edges fall inside a unit and are rounded outwards: 31 / 1.5 = 20.67 gives 21,
    // and 16 / 1.5 = 10.67 gives 11.
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"draw 0 0 21 11"}));
}

// The product's new size or zoom reaches the window on the next idle tick, with no mouse move.
TEST_F(EditorComponentTest, TheEditorFollowsTheProductsSizeAndZoomOnItsIdle) {
    JuceWrapEditorComponent& editor = open();
    fGui.take();
    fGui.zoom = 1.5f;
    onMessageThread([this] { fFilter->idle(); });
    EXPECT_EQ(editor.getWidth(), 300);
    EXPECT_EQ(editor.getHeight(), 180);
    fGui.width = 100;
    onMessageThread([this] { fFilter->idle(); });
    EXPECT_EQ(editor.getWidth(), 150);
    // One entry for two changes: the zoom resized the editor, but the GUI's own size stayed the
    // same, so it was not told.
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"size 100 120"}));
}

TEST_F(EditorComponentTest, ButtonsAsTheGuiHeardOfThem) {
    struct sStep {
        bool down;
        juce::ModifierKeys mods;
    };
    struct sCase {
        const char* what;
        std::vector<sStep> steps;
        std::vector<std::string> calls;
    };
    // The GUI should hear balanced presses and releases. A second left press means the release was
    // lost, so an up goes in before the new down; a release without a press gets its down first.
    // With two buttons held, only the newly pressed one is reported. Buttons are numbered 0 left,
    // 1 right, 2 middle.
    const sCase cases[] = {
        {"right while left is held", {{true, kLeft}, {true, kLeft.withFlags(kRight.getRawFlags())}},
         {"down 1 2 0", "down 1 2 1"}},
        {"left twice", {{true, kLeft}, {true, kLeft}}, {"down 1 2 0", "up 1 2 0", "down 1 2 0"}},
        {"up never seen down", {{false, kRight}}, {"down 1 2 1", "up 1 2 1"}},
        {"middle", {{true, kMiddle}, {false, kMiddle}}, {"down 1 2 2", "up 1 2 2"}},
        {"no button", {{true, kNone}, {false, kNone}}, {}},
    };
    for (const sCase& c : cases) {
        // A new editor for each case, so that a button left down in one does not count as held in
        // the next.
        JuceWrapEditorComponent& editor = open();
        fGui.take();
        onMessageThread([&] {
            // These calls skip the move that mouseDown reports first, so the expected lists hold
            // buttons alone.
            for (const sStep& s : c.steps)
                s.down ? editor.handleMouseDown(s.mods, 1, 2) : editor.handleMouseUp(s.mods, 1, 2);
        });
        EXPECT_EQ(fGui.take(), c.calls) << c.what;
        onMessageThread([this] { fEditor.reset(); });
    }
}

// While the GUI handles a mouse event, the modifier keys it reads are those of the event.
TEST_F(EditorComponentTest, TheGuiReadsTheModifierKeysOfTheEventItHandles) {
    JuceWrapEditorComponent& editor = open();
    fGui.take();
    fGui.logKeys = true;
    const juce::ModifierKeys shiftCtrl =
        kLeft.withFlags(juce::ModifierKeys::shiftModifier | juce::ModifierKeys::ctrlModifier);
    // Starts as the wrong answer, so the last check also proves that the lambda ran.
    bool shiftAfter = true;
    onMessageThread([&] {
        editor.mouseDown(mouseAt(editor, 3, 4, shiftCtrl));
        editor.mouseDrag(mouseAt(editor, 3, 9, kLeft.withFlags(juce::ModifierKeys::altModifier)));
        editor.mouseUp(mouseAt(editor, 3, 9, kLeft));
        // Asked on the message thread right after the last event, where a Shift left over from the
        // press would still show.
        shiftAfter = isKeyDown(1);
    });
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"move 3 4 shift ctrl", "down 3 4 0 shift ctrl", "move 3 9 alt",
                                                     "up 3 9 0"}));
    EXPECT_FALSE(shiftAfter);
}

TEST_F(EditorComponentTest, WheelAndKeys) {
    JuceWrapEditorComponent& editor = open();
    fGui.take();
    onMessageThread([&] {
        juce::MouseWheelDetails wheel{};
        wheel.deltaY = 1.0f;
        wheel.isReversed = true;
        editor.mouseWheelMove(mouseAt(editor, 5, 6, kNone), wheel);
        wheel.isReversed = false;
        wheel.deltaX = 0.5f;
        editor.mouseWheelMove(mouseAt(editor, 5, 6, kNone), wheel);
    });
    // One wheel unit becomes 2.844445, and the sign flips when the wheel is not reversed. Half a
    // unit sideways gives 1.422222. The second turn happens at the same place, so there is one
    // move only.
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"move 5 6", "wheel 5 6 0 2.844445 r", "wheel 5 6 -1.422222 -2.844445"}));

    struct sKey {
        juce::KeyPress key;
        std::string name;
    };
    // Named keys get a KeyPress_ name and characters their text in UTF-8, so 0xe9 becomes the two
    // bytes c3 a9. A key with neither, such as F1 here, gives an empty name.
    const sKey keys[] = {
        {juce::KeyPress(juce::KeyPress::escapeKey), "KeyPress_Escape"},
        {juce::KeyPress(juce::KeyPress::returnKey), "KeyPress_Return"},
        {juce::KeyPress(juce::KeyPress::upKey), "KeyPress_Up"},
        {juce::KeyPress(juce::KeyPress::downKey), "KeyPress_Down"},
        {juce::KeyPress(juce::KeyPress::leftKey), "KeyPress_Left"},
        {juce::KeyPress(juce::KeyPress::rightKey), "KeyPress_Right"},
        {juce::KeyPress('a', {}, 'a'), "a"},
        {juce::KeyPress(0xe9, {}, 0xe9), "\xc3\xa9"},
        {juce::KeyPress(juce::KeyPress::F1Key), ""},
    };
    for (const sKey& k : keys)
        EXPECT_EQ(JuceWrapEditorComponent::keyName(k.key), k.name) << k.key.getKeyCode();
    bool used = false;
    onMessageThread([&] { used = editor.keyPressed(juce::KeyPress('a', {}, 'a')); });
    EXPECT_TRUE(used);
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"key a"}));
}

TEST_F(EditorComponentTest, PaintCopiesTheGuiPixels) {
    fGui.overhang = true;  // rectangles past the image are cut to it
    open();
    const juce::Image shown = paint();
    // Only the last call matters, because opening the editor logged a size before it.
    EXPECT_EQ(fGui.take().back(), "draw 0 0 200 120");
    EXPECT_EQ(fEditor->getImageScale(), 1);
    EXPECT_EQ(fEditor->getImage().getWidth(), 200);
    for (int y = 0; y < 120; y += 7)
        for (int x = 0; x < 200; x += 9) {
            // The steps of 9 and 7 meet the overhanging patch at exactly one sample, x 198 and y
            // 119. Changing either step could leave the patch untested.
            const uint32_t want = x >= 195 && y >= 115 ? 0xFF123456u : colourAt(x, y);
            ASSERT_EQ(shown.getPixelAt(x, y).getARGB(), want) << x << "," << y;
        }
}

TEST_F(EditorComponentTest, HighResolutionImageDrawnAtHalfScale) {
    fGui.high = true;
    open();
    const juce::Image shown = paint();
    EXPECT_EQ(fEditor->getImageScale(), 2);
    EXPECT_EQ(fEditor->getImage().getWidth(), 400);
    EXPECT_EQ(fEditor->getImage().getHeight(), 240);
    // The window keeps its size; only the image behind it has doubled.
    EXPECT_EQ(shown.getWidth(), 200);
    // Inside each block of the pattern the half-scale drawing keeps the colour.
    for (int y = 1; y < 120; y += 4)
        for (int x = 1; x < 200; x += 4)
            ASSERT_EQ(shown.getPixelAt(x, y).getARGB(), colourAt(x, y)) << x << "," << y;
    // Back to normal resolution: the image follows.
    fGui.high = false;
    // The resolution is learned from the draw, so it takes a paint for the image to change size.
    paint();
    EXPECT_EQ(fEditor->getImageScale(), 1);
    EXPECT_EQ(fEditor->getImage().getWidth(), 200);
}

TEST_F(EditorComponentTest, AGuiThatCannotBeMadeLeavesTheEditorEmptyAndIsTriedAgain) {
    fGui.failCreate = true;
    JuceWrapEditorComponent& editor = open();
    EXPECT_FALSE(editor.hasGUI());
    const juce::Image shown = paint();
    // Opaque black comes from the editor itself, since the target image started out transparent.
    EXPECT_EQ(shown.getPixelAt(10, 10).getARGB(), 0xFF000000u);
    bool used = true;
    onMessageThread([&] {
        editor.mouseDown(mouseAt(editor, 3, 4, kLeft));
        used = editor.keyPressed(juce::KeyPress('a', {}, 'a'));
        editor.filesDropped({"/tmp/a.wav"}, 1, 1);
    });
    EXPECT_FALSE(used);
    // Input that arrives while there is no GUI is dropped: the click, key and files are not
    // replayed once a GUI exists, as the next expected list shows.
    EXPECT_TRUE(fGui.take().empty());
    fGui.failCreate = false;
    onMessageThread([&] { editor.mouseMove(mouseAt(editor, 3, 4, kNone)); });
    EXPECT_TRUE(editor.hasGUI());
    // The movement itself made the GUI, which hears its size before the event that brought it
    // about.
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"size 200 120", "move 3 4"}));
    onMessageThread([&] { editor.filesDropped({"/tmp/a.wav", "/tmp/b.wav"}, 7, 8); });
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"files 7 8 2"}));
}

TEST_F(EditorComponentTest, PopupTextEditorReportsBack) {
    JuceWrapEditorComponent& editor = open();
    fGui.take();
    auto press = [&](int key) {
        // The key goes straight to the text field, as no window here could give it the focus.
        onMessageThread([&] { editor.getPopup()->getEditor().keyPressed(juce::KeyPress(key)); });
    };
    // Cut to the length at once; Escape gives back the text it opened with.
    onMessageThread([&] { editor.showTextEditor(10, 10, 50, 12, u"abcdef", false, 3, 0); });
    ASSERT_NE(editor.getPopup(), nullptr);
    EXPECT_TRUE(editor.getPopup()->isShown());
    EXPECT_EQ(editor.getPopup()->getEditor().getText(), "abc");
    press(juce::KeyPress::escapeKey);
    // Opening already reports the text, cut to three characters. Escape then reports the full
    // original, not the cut version the field was showing.
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"text abc", "text abcdef finished"}));
    EXPECT_FALSE(editor.getPopup()->isEditorVisible());

    // Typing reports every change; Return finishes.
    onMessageThread([&] { editor.showTextEditor(10, 10, 50, 12, u"hello", false, 0, 0); });
    onMessageThread([&] { editor.getPopup()->getEditor().insertTextAtCaret("bye"); });
    press(juce::KeyPress::returnKey);
    // The typed text replaced "hello" instead of joining it, so the field opens with its contents
    // selected. The 0 passed in place of the earlier 3 sets no length limit.
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"text hello", "text bye", "text bye finished"}));
    EXPECT_FALSE(editor.getPopup()->isShown());

    // A click in the window commits the text before the GUI hears of the click.
    onMessageThread([&] { editor.showTextEditor(10, 10, 50, 12, u"kept", false, 0, 0); });
    onMessageThread([&] { editor.handleMouseDown(kLeft, 1, 2); });
    // The commit comes first, so the GUI has the final text by the time it acts on the click.
    EXPECT_EQ(fGui.take(), (std::vector<std::string>{"text kept", "text kept finished", "down 1 2 0"}));
    EXPECT_FALSE(editor.getPopup()->isEditorVisible());
}

TEST_F(EditorComponentTest, Vst2EditorObjectSizesAndRefusesAScreenlessOpen) {
    fGui.zoom = 1.5f;
    Vst2Editor vst2(*fFilter);
    VstEditorRect* rect = nullptr;
    // The size is available before any window is opened: 200 and 120 at zoom 1.5 give 300 and 180.
    // The rectangle is handed out by pointer and the test does not free it.
    ASSERT_TRUE(vst2.getRect(reinterpret_cast<void**>(&rect)));
    ASSERT_NE(rect, nullptr);
    EXPECT_EQ(rect->right - rect->left, 300);
    EXPECT_EQ(rect->bottom - rect->top, 180);
    EXPECT_FALSE(vst2.getRect(nullptr));
    EXPECT_FALSE(vst2.open(nullptr));
    // A made-up window id would be an X error on a real display.
    if (std::getenv("DISPLAY") == nullptr) {
        // With no display, opening must fail and leave the object closed, even though the parent
        // handle is not null.
        EXPECT_FALSE(vst2.open(reinterpret_cast<void*>(uintptr_t(0x1234))));
        EXPECT_FALSE(vst2.isOpen());
    }
    vst2.close();  // closing a closed editor does nothing
}

}  // namespace
