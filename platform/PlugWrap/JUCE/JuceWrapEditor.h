#pragma once
// The plug-in window: a framework editor whose whole content the product GUI draws. Framework
// events become PlugWrap::iGUI calls in GUI units, the GUI's pixel rectangles are copied into an
// ARGB image that paints the window, and the GUI reaches the window back through
// PlugWrap::iHostGUI. Everything here runs on the message thread.
#include <cstdint>
#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "platform/PlugWrap/PlugWrap.h"

class JuceWrapFilter;

class PopupTextEditorListener {
public:
    virtual ~PopupTextEditorListener() = default;
    virtual void popupTextChanged(const juce::String& text) = 0;
    virtual void popupTextFinished(const juce::String& text) = 0;
    virtual void popupTextRejected() = 0;
};

// A one-shot text editor over a part of the window: the text goes back on every change, and
// once more, finished, on Return, on focus loss and on a click elsewhere (Escape rejects).
class PopupTextEditor : private juce::TextEditor::Listener {
public:
    PopupTextEditor(const juce::String& name, PopupTextEditorListener& listener);
    ~PopupTextEditor() override;

    // area: screen pixels when onDesktop, else the owner's pixels (the popup is then its child).
    void showOverWithText(juce::Component& owner, bool onDesktop, juce::Rectangle<int> area,
                          const juce::String& text, bool multiLine, juce::juce_wchar passwordCharacter);
    void setMaxLength(int maxLength);
    // A click in the window commits what was typed.
    void returnAndHide();

    bool isShown() const { return shown; }
    bool isEditorVisible() const { return editor.isVisible(); }
    juce::TextEditor& getEditor() { return editor; }

private:
    class TextEditorModal : public juce::TextEditor {
    public:
        explicit TextEditorModal(PopupTextEditor& owner) : owner(owner) {}
        void inputAttemptWhenModal() override;

    private:
        PopupTextEditor& owner;
    };

    void textEditorTextChanged(juce::TextEditor&) override;
    void textEditorReturnKeyPressed(juce::TextEditor&) override;
    void textEditorEscapeKeyPressed(juce::TextEditor&) override;
    void textEditorFocusLost(juce::TextEditor&) override;
    void hide();
    void trace(const char* event, const juce::String& text) const;

    juce::String name;
    PopupTextEditorListener& listener;
    TextEditorModal editor{*this};
    bool shown = false;
};

class JuceWrapEditorComponent : public juce::AudioProcessorEditor,
                                public PlugWrap::iHostGUI,
                                public juce::FileDragAndDropTarget,
                                public PopupTextEditorListener {
public:
    // Wheel steps to GUI units.
    static constexpr float kWheelFactor = -256.0f / 90.0f;

    explicit JuceWrapEditorComponent(JuceWrapFilter& filter);
    ~JuceWrapEditorComponent() override;

    // juce::Component
    void mouseMove(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint(juce::Graphics& g) override;
    bool keyPressed(const juce::KeyPress& key) override;

    virtual void handleMouseDown(const juce::ModifierKeys& mods, float x, float y);
    virtual void handleMouseUp(const juce::ModifierKeys& mods, float x, float y);

    // PlugWrap::iHostGUI (GUI units)
    void repaint(int x, int y, int w, int h) override;
    PlugWrap::iWebBrowser* createWebBrowser(int x, int y, int w, int h, PlugWrap::iWebBrowserEvents* events) override;
    void showTextEditor(int x, int y, int w, int h, const WideString& text, bool multiLine, int maxLength,
                        WideChar passwordCharacter) override;
    void grabKeyboardFocus() override;
    bool performExternalDragDropOfFiles(const std::vector<WideString>& files, bool canMove) override;

    // juce::FileDragAndDropTarget
    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;

    // PopupTextEditorListener
    void popupTextChanged(const juce::String& text) override;
    void popupTextFinished(const juce::String& text) override;
    void popupTextRejected() override;

    // Obtains the GUI when there is none yet; false while already obtaining it or when none came.
    bool validateGUI();
    // Follows the product's size and zoom.
    void updateSize();

    // The key names the GUI knows ("KeyPress_Escape", ... or the key's text).
    static std::string keyName(const juce::KeyPress& key);
    // The editor pixels that a GUI rectangle covers at the zoom, padded by a pixel when scaled
    // and cut to the editor; empty when nothing is left.
    static juce::Rectangle<int> repaintArea(int x, int y, int w, int h, float zoom, int editorWidth,
                                            int editorHeight);
    // 1 or 2: the desktop's scale, read once per process.
    static int desktopImageScale();
    // Hands the window system's events that wait unread in the X client's queue to the
    // framework; how many waited.
    static int dispatchQueuedWindowEvents();

    // Inspection (tests).
    float getZoom() const { return zoom; }
    int getImageScale() const { return imageScale; }
    const juce::Image& getImage() const { return image; }
    PopupTextEditor* getPopup() const { return popup.get(); }
    bool hasGUI() const { return gui != nullptr; }

private:
    class cQueuedEventsWatch;

    void handleMove(const juce::MouseEvent& e);
    void copyRects();

    JuceWrapFilter& filter;
    bool creatingGUI = false;
    std::unique_ptr<PlugWrap::iGUI> gui;
    juce::Image image;
    std::vector<PlugWrap::cPixelRect> pixelRects;
    bool buttonPressed[3] = {false, false, false};
    float lastMouseX = -1.0f, lastMouseY = -1.0f;
    int imageScale = 1;
    std::unique_ptr<PopupTextEditor> popup;
    WideString originalText;
    int guiWidth = -1, guiHeight = -1;
    int editorWidth = -1, editorHeight = -1;
    float zoom = 1.0f;
    bool imageDirty = true;
    juce::Rectangle<int> pendingRepaint;  // GUI units asked since the last paint
    std::unique_ptr<cQueuedEventsWatch> queuedEventsWatch;

    JUCE_DECLARE_NON_COPYABLE(JuceWrapEditorComponent)
};
