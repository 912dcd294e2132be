#pragma once
// The editor's view of a product GUI: holds a shared reference to the real GUI, which its
// owner may exchange at any time, and tells its owner when the editor deletes it.
#include <memory>
#include <string>
#include <vector>

#include "platform/PlugWrap/PlugWrap.h"

class iGUIProxyCallbacks {
public:
    virtual void guiProxyDestroyed() = 0;

protected:
    ~iGUIProxyCallbacks() = default;
};

class cGUIProxy : public PlugWrap::iGUI {
public:
    explicit cGUIProxy(iGUIProxyCallbacks* callbacks);
    // Tells the callbacks first, then lets the held GUI go.
    ~cGUIProxy() override;
    cGUIProxy(const cGUIProxy&) = delete;
    cGUIProxy& operator=(const cGUIProxy&) = delete;

    void mouseMove(float x, float y) override;
    bool mouseDown(float x, float y, int button) override;
    bool mouseUp(float x, float y, int button) override;
    bool mouseWheelMove(float x, float y, float dx, float dy, bool reversed) override;
    bool keyPressed(const char* keyName) override;
    void draw(int x, int y, int w, int h, std::vector<PlugWrap::cPixelRect>& rects,
              float physicalPixelScale, bool& highResolution) override;
    void filesDropped(float x, float y, const std::vector<WideString>& files) override;
    void textEditorChanged(const WideString& text, bool finished) override;
    void setSize(int width, int height) override;

    // True while a GUI is held: the calls above reach it only then.
    virtual bool isGUIValid();

    const std::shared_ptr<PlugWrap::iGUI>& getGUI() const { return fGUI; }
    void setGUI(std::shared_ptr<PlugWrap::iGUI> gui) { fGUI = std::move(gui); }
    // An owner that goes first (or hands the editor a newer proxy) detaches itself: the
    // proxy then tells nobody when it is deleted.
    void setCallbacks(iGUIProxyCallbacks* callbacks) { fCallbacks = callbacks; }

private:
    iGUIProxyCallbacks* fCallbacks;
    std::shared_ptr<PlugWrap::iGUI> fGUI;
};
