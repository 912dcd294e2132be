// The framework's X declarations: its display and its reader of the connection.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "JuceWrapEditor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#if JUCE_LINUX || JUCE_BSD
#include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

#include "Alert.h"
#include "JuceWrapFilter.h"
#include "LogUtils.h"

namespace {

// Sizes and zoom as the product reports them, held to what a window can be.
constexpr int kMaxGuiSide = 16384;
// With both limits a scaled side is at most 16384 * 8 = 131072, so the float-to-int casts in
// updateSize() stay in range.
constexpr float kMaxZoom = 8.0f;

// toUTF16() keeps the converted text in the JUCE string's own storage, so the pointer is good only
// while that string lives unchanged. The text is read up to its terminating null.
WideString toWide(const juce::String& text) {
    const juce::CharPointer_UTF16 p = text.toUTF16();
    return WideString(reinterpret_cast<const char16_t*>(p.getAddress()));
}

// Shift, Control and Alt of an event as the key-state bits.
int keyBits(const juce::ModifierKeys& mods) {
    // Shift with Alt gives 1 | 4 = 5.
    return (mods.isShiftDown() ? 1 : 0) | (mods.isCtrlDown() ? 2 : 0) | (mods.isAltDown() ? 4 : 0);
}

juce::String fromWide(const WideString& text) {
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text.c_str())));
}

}  // namespace

// ---- popup text editor ----

PopupTextEditor::PopupTextEditor(const juce::String& popupName, PopupTextEditorListener& popupListener)
    : name(popupName), listener(popupListener) {
    // Stays hidden until showOverWithText(); one editor serves every showing, so each showing sets
    // text, bounds and password character afresh.
    editor.setVisible(false);
    editor.addListener(this);
}

PopupTextEditor::~PopupTextEditor() {
    // The listener goes first: ending the modal state or losing the focus during destruction then
    // reports nothing to an owner that is itself being destroyed.
    editor.removeListener(this);
    // The false asks whether the editor is modal at all, even with another modal component on top
    // of it.
    if (editor.isCurrentlyModal(false))
        editor.exitModalState(0);
}

// The casts keep both parameters used should the trace macro expand to nothing.
void PopupTextEditor::trace(const char* event, const juce::String& text) const {
    VEMORA_TRACE("%s: %s", event, text.toRawUTF8());
    (void)event;
    (void)text;
}

// The area is in screen coordinates when onDesktop is set, otherwise relative to the owner. The
// result comes later through the listener, as this returns while the editor is still open.
void PopupTextEditor::showOverWithText(juce::Component& owner, bool onDesktop, juce::Rectangle<int> area,
                                       const juce::String& text, bool multiLine, juce::juce_wchar passwordCharacter) {
    trace("PopupTextEditor::showOverWithText", editor.getText());
    editor.setMultiLine(multiLine, true);
    editor.setPasswordCharacter(passwordCharacter);
    // The false suppresses the change message, so the initial text does not come back through
    // popupTextChanged(); showTextEditor() tells the GUI about it itself.
    editor.setText(text, false);
    editor.setWantsKeyboardFocus(true);
    editor.setAlwaysOnTop(true);
    editor.setBounds(area);
    editor.selectAll();
    // The same editor can change between a window of its own and a child of the owner from one
    // showing to the next, so each branch first undoes the other's state.
    if (onDesktop) {
        if (editor.getParentComponent() != nullptr)
            editor.getParentComponent()->removeChildComponent(&editor);
        if (!editor.isOnDesktop())
            editor.addToDesktop(juce::ComponentPeer::windowIsTemporary);
    } else {
        if (editor.isOnDesktop())
            editor.removeFromDesktop();
        if (editor.getParentComponent() != &owner)
            owner.addChildComponent(editor);
    }
    editor.setVisible(true);
    editor.toFront(false);
    editor.grabKeyboardFocus();
    // From here a lost focus finishes the text, see textEditorFocusLost().
    shown = true;
    // Not a nested loop: the host's calls keep reaching the message thread while it is open.
    editor.enterModalState(true);
    trace("PopupTextEditor::showOverWithText", editor.getText());
}

// JUCE takes 0 as no limit, so a negative length means unlimited too.
void PopupTextEditor::setMaxLength(int maxLength) { editor.setInputRestrictions(std::max(0, maxLength)); }

void PopupTextEditor::hide() {
    // Cleared first: hiding takes the focus, and a focus loss while not shown reports nothing.
    shown = false;
    if (editor.isCurrentlyModal(false))
        editor.exitModalState(0);
    // Hidden, not taken off the desktop: this may run inside the window's own key handling.
    editor.setVisible(false);
}

// Accepts the text as it stands. The listener gets it before the editor is hidden, and hide()
// clears the shown flag, so the focus loss that follows does not report it a second time.
void PopupTextEditor::returnAndHide() {
    trace("PopupTextEditor::returnAndHide", editor.getText());
    listener.popupTextFinished(editor.getText());
    hide();
}

// JUCE calls this when input goes to a component that the modal editor blocks: a click elsewhere
// accepts the text instead of being ignored.
void PopupTextEditor::TextEditorModal::inputAttemptWhenModal() { owner.returnAndHide(); }

void PopupTextEditor::textEditorTextChanged(juce::TextEditor&) {
    trace("PopupTextEditor::textEditorTextChanged", editor.getText());
    listener.popupTextChanged(editor.getText());
}

void PopupTextEditor::textEditorReturnKeyPressed(juce::TextEditor&) {
    trace("PopupTextEditor::textEditorReturnKeyPressed", editor.getText());
    listener.popupTextFinished(editor.getText());
    hide();
}

// Reports no text: the listener holds the one from before the editing and puts it back.
void PopupTextEditor::textEditorEscapeKeyPressed(juce::TextEditor&) {
    trace("PopupTextEditor::textEditorEscapeKeyPressed", editor.getText());
    listener.popupTextRejected();
    hide();
}

void PopupTextEditor::textEditorFocusLost(juce::TextEditor&) {
    trace("PopupTextEditor::textEditorFocusLost", editor.getText());
    if (shown) {
        listener.popupTextFinished(editor.getText());
        hide();
    }
    shown = false;
}

// ---- editor ----

// The framework reads its X connection when the socket turns readable. A call that reads the
// socket itself (a paint waiting for its completion, a pointer query) leaves what it read in
// the X client's queue, unseen until more input comes: a click that arrives then waits for the
// next mouse move, and is lost if the window closes first.
class JuceWrapEditorComponent::cQueuedEventsWatch : public juce::Timer {
public:
    cQueuedEventsWatch() { startTimer(kPeriodMs); }
    ~cQueuedEventsWatch() override { stopTimer(); }
    void timerCallback() override { dispatchQueuedWindowEvents(); }

private:
    // An event left in the client's queue waits about 10 ms at most while the message thread is
    // free, instead of until the next input.
    static constexpr int kPeriodMs = 10;
};

int JuceWrapEditorComponent::dispatchQueuedWindowEvents() {
#if JUCE_LINUX || JUCE_BSD
    // Asks without creating: with no window system or display there is nothing to read, and the
    // tick must not bring one up.
    juce::XWindowSystem* windows = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = windows != nullptr ? windows->getDisplay() : nullptr;
    if (display == nullptr)
        return 0;
    juce::X11Symbols* x = juce::X11Symbols::getInstance();
    int queued = 0;
    {
        // The lock taken here covers just the count and is given up before the reader runs the
        // event handlers.
        juce::XWindowSystemUtilities::ScopedXLock lock;
        // QueuedAlready counts what Xlib has already read; it neither reads the socket nor flushes
        // output, so the check is cheap enough for every tick.
        queued = x->xEventsQueued(display, QueuedAlready);
    }
    // The framework's own reader for the connection: it takes every queued event in order.
    if (queued > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(x->xConnectionNumber(display));
    // The count from before the reader ran, not what is left.
    return queued;
#else
    return 0;
#endif
}

JuceWrapEditorComponent::JuceWrapEditorComponent(JuceWrapFilter& owner)
    : juce::AudioProcessorEditor(owner), filter(owner), imageScale(desktopImageScale()),
      queuedEventsWatch(std::make_unique<cQueuedEventsWatch>()) {
    setOpaque(true);
    // Can already make the GUI: a size that differs from the stored one leads to validateGUI(),
    // which hands this object out while its constructor is still running.
    updateSize();
    setWantsKeyboardFocus(true);
    // A click alone leaves the keyboard focus where it is; the GUI asks for it through
    // grabKeyboardFocus().
    setMouseClickGrabsKeyboardFocus(false);
}

JuceWrapEditorComponent::~JuceWrapEditorComponent() {
    // The popup reports to this object and the GUI calls it as its host, so both go while it is
    // still whole. The filter hears of the end last.
    popup.reset();
    gui.reset();
    filter.editorDeleted(this);
}

int JuceWrapEditorComponent::desktopImageScale() {
    // Worked out once per process, so a later change of display does not show here. It is only a
    // first guess for imageScale: a display scale of 1.25 gives 2, and paint() corrects it from
    // what the GUI really draws.
    static const int scale = [] {
        const juce::Displays::Display* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
        return display != nullptr && display->scale > 1.0 ? 2 : 1;
    }();
    return scale;
}

// Makes the GUI on first need and says whether there is one. A failure is not remembered: the next
// call tries again. Most event handlers call it before they touch the gui pointer.
bool JuceWrapEditorComponent::validateGUI() {
    // The new GUI may call back into this host while it is being made; the flag turns such a call
    // away instead of starting a second creation.
    if (creatingGUI)
        return false;
    if (gui)
        return true;
    cPlugWrapRebootProxy* plug = filter.getProxy();
    if (plug == nullptr)
        return false;
    creatingGUI = true;
    try {
        gui.reset(plug->createGUI(this));
        popup = std::make_unique<PopupTextEditor>("PopupTextEditor", *this);
        // updateSize() stores the size before it calls here, so a GUI made from there gets the new
        // one.
        if (gui && guiWidth >= 0)
            gui->setSize(guiWidth, guiHeight);
    } catch (const std::exception& e) {
        VEMORA_TRACE("JuceWrapEditorComponent::validateGUI() exception: %s", e.what());
        // Nothing thrown by the plug-in's GUI creation passes into JUCE or the host; the editor
        // goes on without a GUI and paints black.
        gui.reset();
    } catch (...) {
        VEMORA_TRACE("JuceWrapEditorComponent::validateGUI() Unknown exception");
        gui.reset();
    }
    creatingGUI = false;
    return gui != nullptr;
}

// Takes size and zoom from the plug-in and acts only on a difference from the stored values, so
// handleMove() can call it for each pointer event.
void JuceWrapEditorComponent::updateSize() {
    cPlugWrapRebootProxy* plug = filter.getProxy();
    if (plug == nullptr)
        return;
    const int w = std::clamp(plug->getWidth(), 0, kMaxGuiSide);
    const int h = std::clamp(plug->getHeight(), 0, kMaxGuiSide);
    float z = plug->getZoom();
    // Written as a negation so that NaN is caught along with zero and negative values.
    if (!(z > 0.0f))
        z = 1.0f;
    z = std::min(z, kMaxZoom);
    const int sw = static_cast<int>(static_cast<float>(w) * z);
    const int sh = static_cast<int>(static_cast<float>(h) * z);
    // The zoom is recomputed from the whole-pixel width so that drawing and pointer positions
    // match the real window: width 333 at 1.5 gives 499 pixels and a zoom of 499 / 333 = 1.4985.
    zoom = w > 0 ? static_cast<float>(sw) / static_cast<float>(w) : z;
    if (sw != editorWidth || sh != editorHeight) {
        editorWidth = sw;
        editorHeight = sh;
        setSize(sw, sh);
        // In GUI units, through this class's own repaint(), which scales by the zoom and clips to
        // the component size: both must be set by now.
        repaint(0, 0, w, h);
        imageDirty = true;
    }
    if (w != guiWidth || h != guiHeight) {
        guiWidth = w;
        guiHeight = h;
        // A GUI made now is told its size as it is made.
        if (gui)
            gui->setSize(w, h);
        else
            validateGUI();
    }
}

// ---- mouse ----

void JuceWrapEditorComponent::handleMove(const juce::MouseEvent& e) {
    // Editor pixels to GUI units: at zoom 1.5 an x of 300 becomes 200. The caller must have made
    // sure of the GUI.
    const float x = e.position.x / zoom, y = e.position.y / zoom;
    // Presses, releases and wheel turns come through here as well, often at an unchanged position;
    // the GUI then gets no extra move.
    if (x != lastMouseX || y != lastMouseY) {
        lastMouseX = x;
        lastMouseY = y;
        gui->mouseMove(x, y);
    }
    // The GUI may have changed its size or zoom in answer to the move, so the zoom can differ once
    // this returns.
    updateSize();
}

// The GUI reads the modifier keys while it handles an event: those of the event.
void JuceWrapEditorComponent::mouseMove(const juce::MouseEvent& e) {
    const cEventModifiersScope keys(keyBits(e.mods));
    if (validateGUI())
        handleMove(e);
}

void JuceWrapEditorComponent::mouseDrag(const juce::MouseEvent& e) {
    const cEventModifiersScope keys(keyBits(e.mods));
    // A held button moves the pointer as well: knobs and sliders follow it.
    if (validateGUI())
        handleMove(e);
}

void JuceWrapEditorComponent::mouseDown(const juce::MouseEvent& e) {
    const cEventModifiersScope keys(keyBits(e.mods));
    if (!validateGUI())
        return;
    // The move goes first, so that the GUI knows the pointer position before the press; the
    // position below is then divided by the zoom as it is after the move.
    handleMove(e);
    handleMouseDown(e.mods, e.position.x / zoom, e.position.y / zoom);
}

void JuceWrapEditorComponent::mouseUp(const juce::MouseEvent& e) {
    const cEventModifiersScope keys(keyBits(e.mods));
    if (!validateGUI())
        return;
    handleMove(e);
    handleMouseUp(e.mods, e.position.x / zoom, e.position.y / zoom);
}

namespace {

// The numbers are those the GUI gets: 0 left, 1 right, 2 middle.
bool holds(const juce::ModifierKeys& mods, int button) {
    switch (button) {
        case 0:
            return mods.isLeftButtonDown();
        case 1:
            return mods.isRightButtonDown();
        default:
            return mods.isMiddleButtonDown();
    }
}

}  // namespace

// The modifiers tell which buttons are held, not which one was just pressed. The new one is the
// lowest held button not yet marked: with left marked and left and right held, the answer is 1,
// the right button.
void JuceWrapEditorComponent::handleMouseDown(const juce::ModifierKeys& mods, float x, float y) {
    if (!gui)
        return;
    // An open text editor delivers its text before the GUI sees the press that closes it.
    if (mods.isAnyMouseButtonDown() && popup && popup->isEditorVisible())
        popup->returnAndHide();
    int button = -1;
    bool anyHeld = false;
    for (int b = 0; b < 3 && button < 0; ++b) {
        anyHeld = anyHeld || holds(mods, b);
        if (holds(mods, b) && !buttonPressed[b])
            button = b;
    }
    if (button < 0) {
        // Every held button is down already as far as the GUI knows: the up it missed first.
        if (anyHeld) {
            // The release clears the mark of the lowest held button, so the repeated call finds
            // that button and does not recurse again.
            handleMouseUp(mods, x, y);
            handleMouseDown(mods, x, y);
        }
        return;
    }
    // Marked before the call: the GUI may start a file drag from within it, and
    // performExternalDragDropOfFiles() looks for the marked button.
    buttonPressed[button] = true;
    gui->mouseDown(x, y, button);
}

void JuceWrapEditorComponent::handleMouseUp(const juce::ModifierKeys& mods, float x, float y) {
    if (!gui)
        return;
    // JUCE's modifiers for a release still contain the button that went up; with several held, the
    // lowest number is taken.
    int button = -1;
    for (int b = 0; b < 3 && button < 0; ++b)
        if (holds(mods, b))
            button = b;
    if (button < 0)
        return;
    // A release whose press never reached the GUI gets that press first, so the GUI always sees
    // the two as a pair.
    if (!buttonPressed[button])
        gui->mouseDown(x, y, button);
    buttonPressed[button] = false;
    gui->mouseUp(x, y, button);
}

void JuceWrapEditorComponent::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) {
    const cEventModifiersScope keys(keyBits(e.mods));
    if (!validateGUI())
        return;
    handleMove(e);
    // JUCE sets isReversed when the system inverts the scroll direction. The sign is turned back
    // here, and the flag is passed on as well.
    const float k = wheel.isReversed ? -kWheelFactor : kWheelFactor;
    gui->mouseWheelMove(e.position.x, e.position.y, k * wheel.deltaX, k * wheel.deltaY, wheel.isReversed);
}

// ---- keys and files ----

std::string JuceWrapEditorComponent::keyName(const juce::KeyPress& key) {
    // The named keys are checked first because Escape and Return can carry a control character as
    // their text. Other keys are named by the character typed, in UTF-8; a key without one gives
    // an empty name.
    const int code = key.getKeyCode();
    if (code == juce::KeyPress::escapeKey)
        return "KeyPress_Escape";
    if (code == juce::KeyPress::returnKey)
        return "KeyPress_Return";
    if (code == juce::KeyPress::upKey)
        return "KeyPress_Up";
    if (code == juce::KeyPress::downKey)
        return "KeyPress_Down";
    if (code == juce::KeyPress::leftKey)
        return "KeyPress_Left";
    if (code == juce::KeyPress::rightKey)
        return "KeyPress_Right";
    const juce::juce_wchar c = key.getTextCharacter();
    return c != 0 ? juce::String::charToString(c).toStdString() : std::string();
}

bool JuceWrapEditorComponent::keyPressed(const juce::KeyPress& key) {
    VEMORA_TRACE("%p key %d, %s", static_cast<void*>(this), key.getKeyCode(),
                 juce::String::charToString(key.getTextCharacter()).toRawUTF8());
    // A key never makes the GUI. False lets JUCE offer the key to other components.
    if (!gui)
        return false;
    const cEventModifiersScope keys(keyBits(key.getModifiers()));
    // The name is a temporary that lives until the call returns; the pointer must not be kept
    // beyond it.
    return gui->keyPressed(keyName(key).c_str());
}

// Accepts a drag of any files; what to do with them is left to the GUI when they are dropped.
bool JuceWrapEditorComponent::isInterestedInFileDrag(const juce::StringArray&) { return true; }

void JuceWrapEditorComponent::filesDropped(const juce::StringArray& files, int x, int y) {
    if (!gui)
        return;
    std::vector<WideString> paths;
    paths.reserve(static_cast<size_t>(files.size()));
    for (const juce::String& file : files)
        paths.push_back(toWide(file));
    gui->filesDropped(static_cast<float>(x), static_cast<float>(y), paths);
}

// ---- paint ----

void JuceWrapEditorComponent::copyRects() {
    // Copies the drawn rectangles into the kept image, at four bytes a pixel and in image pixels,
    // not GUI units. The 64-bit values keep position plus size from overflowing.
    const int64_t iw = image.getWidth(), ih = image.getHeight();
    juce::Image::BitmapData bits(image, juce::Image::BitmapData::readWrite);
    for (const PlugWrap::cPixelRect& r : pixelRects) {
        if (r.pixels == nullptr)
            continue;
        // Clipped to the image, with the source moved along: x = -10 and w = 50 give columns 0 to
        // 40, read from 10 pixels into the source row.
        const int64_t x0 = std::max<int64_t>(0, r.x), y0 = std::max<int64_t>(0, r.y);
        const int64_t x1 = std::min<int64_t>(iw, int64_t(r.x) + r.w), y1 = std::min<int64_t>(ih, int64_t(r.y) + r.h);
        if (x1 <= x0 || y1 <= y0)
            continue;
        for (int64_t row = y0; row < y1; ++row)
            std::memcpy(bits.getLinePointer(static_cast<int>(row)) + x0 * 4,
                        r.pixels + (row - r.y) * int64_t(r.stride) + (x0 - r.x) * 4, static_cast<size_t>(x1 - x0) * 4);
    }
}

// Turns the clip into GUI units, has the GUI draw that area into pixelRects, copies these into an
// image kept between paints, and draws the image scaled to the window.
void JuceWrapEditorComponent::paint(juce::Graphics& g) {
    if (!validateGUI() || guiWidth <= 0 || guiHeight <= 0) {
        // The component is declared opaque, so it has to fill its area even without a GUI.
        g.fillAll(juce::Colours::black);
        return;
    }
    // The GUI area that covers the clip.
    const juce::Rectangle<int> clip = g.getClipBounds();
    // Rounded outwards so that partly covered GUI pixels are included: at zoom 1.5 a clip from 100
    // to 200 becomes 66 to 134.
    int x = std::max(0, static_cast<int>(std::floor(static_cast<float>(clip.getX()) / zoom)));
    int y = std::max(0, static_cast<int>(std::floor(static_cast<float>(clip.getY()) / zoom)));
    const int right = static_cast<int>(std::ceil(static_cast<float>(clip.getRight()) / zoom));
    const int bottom = static_cast<int>(std::ceil(static_cast<float>(clip.getBottom()) / zoom));
    int w = std::min(guiWidth - x, right - x), h = std::min(guiHeight - y, bottom - y);
    // Our own repaints are padded by an editor pixel for the scaled edges: a clip within that
    // padding asks for what was asked of us, which the GUI redraws alone (a larger area would be
    // a whole-window pass).
    const juce::Rectangle<int> pending = pendingRepaint.getIntersection({0, 0, guiWidth, guiHeight});
    // Used up by this paint whether it matches or not, and cleared before the GUI draws, so that a
    // repaint asked for during drawing counts for the next one.
    pendingRepaint = {};
    // At zoom 1.5 a request of 20 x 20 at (10, 10) was padded to 32 x 32 at (14, 14). Converted
    // back, that clip would ask for 22 x 22 at (9, 9); the test recognises it, with 2 pixels of
    // tolerance, and asks for the original 20 x 20.
    if (zoom != 1.0f && !pending.isEmpty() &&
        repaintArea(pending.getX(), pending.getY(), pending.getWidth(), pending.getHeight(), zoom, getWidth(),
                    getHeight())
            .expanded(2)
            .contains(clip)) {
        x = pending.getX();
        y = pending.getY();
        w = pending.getWidth();
        h = pending.getHeight();
    }
    if (w <= 0 || h <= 0)
        return;

    // The GUI fills the list anew in each paint, and its pixel pointers have to stay good until
    // copyRects() is done.
    pixelRects.clear();
    bool highResolution = false;
    gui->draw(x, y, w, h, pixelRects, g.getInternalContext().getPhysicalPixelScaleFactor(), highResolution);
    const int scale = highResolution ? 2 : 1;
    // The GUI decides in each draw whether its pixels are at double resolution; a change needs an
    // image of the other size before anything is copied.
    if (scale != imageScale) {
        imageScale = scale;
        imageDirty = true;
    }
    if (imageDirty || !image.isValid()) {
        // A software image, since copyRects() writes straight into its memory. It starts cleared.
        image = juce::Image(juce::Image::ARGB, guiWidth * imageScale, guiHeight * imageScale, true,
                            juce::SoftwareImageType());
        imageDirty = false;
    }
    copyRects();

    // The whole clip comes from the image: an exposed area that the GUI did not redraw shows
    // its last pixels.
    const float f = (highResolution ? 0.5f : 1.0f) * zoom;
    // At 1 the image matches the window pixel for pixel and the clip is copied unscaled: normal
    // pixels at zoom 1, or double-resolution pixels at zoom 2 (0.5 * 2).
    if (f == 1.0f) {
        g.drawImage(image, clip.getX(), clip.getY(), clip.getWidth(), clip.getHeight(), clip.getX(), clip.getY(),
                    clip.getWidth(), clip.getHeight());
    } else {
        g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
        g.drawImageTransformed(image, juce::AffineTransform::scale(f));
    }
}

// ---- PlugWrap::iHostGUI ----

juce::Rectangle<int> JuceWrapEditorComponent::repaintArea(int x, int y, int w, int h, float zoom, int editorWidth,
                                                         int editorHeight) {
    if (zoom == 1.0f)
        return {x, y, w, h};
    // Padded: scaled edges blend with their neighbours.
    const int px = std::max(0, static_cast<int>(std::floor(static_cast<float>(x) * zoom)) - 1);
    const int py = std::max(0, static_cast<int>(std::floor(static_cast<float>(y) * zoom)) - 1);
    // The 2 extra pixels make up for the one taken off at the start and add one at the end. At
    // zoom 1.5 in an editor 600 wide, x = 390 and w = 10 start at 584 and want 17 pixels, cut to
    // the 16 that are left.
    const int pw = std::min(static_cast<int>(std::ceil(static_cast<float>(w) * zoom)) + 2, editorWidth - px);
    const int ph = std::min(static_cast<int>(std::ceil(static_cast<float>(h) * zoom)) + 2, editorHeight - py);
    // An area wholly beyond the editor's right or bottom edge comes out empty, and repaint() then
    // drops it.
    if (pw <= 0 || ph <= 0)
        return {};
    return {px, py, pw, ph};
}

void JuceWrapEditorComponent::repaint(int x, int y, int w, int h) {
    const juce::Rectangle<int> area = repaintArea(x, y, w, h, zoom, getWidth(), getHeight());
    if (area.isEmpty())
        return;
    const juce::Rectangle<int> asked(x, y, std::max(0, w), std::max(0, h));
    // Kept in GUI units for paint(). Several requests before one paint merge into the rectangle
    // around them all.
    pendingRepaint = pendingRepaint.isEmpty() ? asked : pendingRepaint.getUnion(asked);
    juce::Component::repaint(area);
}

PlugWrap::iWebBrowser* JuceWrapEditorComponent::createWebBrowser(int, int, int, int, PlugWrap::iWebBrowserEvents*) {
    // A page inside a host's process would need a helper process that the plug-in cannot start.
    return nullptr;
}

void JuceWrapEditorComponent::showTextEditor(int x, int y, int w, int h, const WideString& text, bool multiLine,
                                             int maxLength, WideChar passwordCharacter) {
    if (!validateGUI() || !popup)
        return;
    // Kept whole, before any cut to maxLength, as the text to restore when the user escapes.
    originalText = text;
    juce::String shown = fromWide(text);
    // A maxLength below 1 means no limit.
    if (maxLength >= 1)
        shown = shown.substring(0, maxLength);
    // The GUI gets the text as it will be shown, marked as not final, because the popup reports
    // only later changes.
    gui->textEditorChanged(toWide(shown), false);
    popup->setMaxLength(maxLength);
    const juce::Rectangle<int> area(static_cast<int>(static_cast<float>(x) * zoom),
                                    static_cast<int>(static_cast<float>(y) * zoom),
                                    static_cast<int>(static_cast<float>(w) * zoom),
                                    static_cast<int>(static_cast<float>(h) * zoom));
    // Over a window on the screen a window of its own; a window without one holds it as a child.
    const bool onDesktop = getPeer() != nullptr;
    // As a window of its own the popup needs screen coordinates, so the editor's screen position
    // is added.
    popup->showOverWithText(*this, onDesktop, onDesktop ? area + getScreenPosition() : area, shown, multiLine,
                            static_cast<juce::juce_wchar>(passwordCharacter));
}

void JuceWrapEditorComponent::grabKeyboardFocus() { juce::Component::grabKeyboardFocus(); }

bool JuceWrapEditorComponent::performExternalDragDropOfFiles(const std::vector<WideString>& files, bool canMove) {
    // The drag takes the mouse over: the GUI hears of the release now.
    for (int b = 0; b < 3; ++b)
        if (buttonPressed[b]) {
            // Cleared before the call, as in handleMouseUp(). Only the lowest marked button is
            // released, at the last position handleMove() stored, already in GUI units.
            buttonPressed[b] = false;
            if (gui)
                gui->mouseUp(lastMouseX, lastMouseY, b);
            break;
        }
    juce::StringArray paths;
    for (const WideString& file : files)
        paths.add(fromWide(file));
    return juce::DragAndDropContainer::performExternalDragDropOfFiles(paths, canMove, this);
}

// ---- popup results ----

void JuceWrapEditorComponent::popupTextChanged(const juce::String& text) {
    // False marks text still being edited; popupTextFinished() sends true for the final one.
    if (gui)
        gui->textEditorChanged(toWide(text), false);
}

void JuceWrapEditorComponent::popupTextFinished(const juce::String& text) {
    if (gui)
        gui->textEditorChanged(toWide(text), true);
}

// The GUI has followed each change while the user typed, so the original text goes back to it as
// the final one.
void JuceWrapEditorComponent::popupTextRejected() {
    VEMORA_TRACE("PopupTextEditor::textEditRejected %s", fromWide(originalText).toRawUTF8());
    if (gui)
        gui->textEditorChanged(originalText, true);
}
