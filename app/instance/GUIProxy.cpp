/*
 * Passes the editor's input, drawing and sizing calls on to whichever GUI is held at that moment.
 * Each forwarding method asks isGUIValid() first, so the GUI may be exchanged or taken away
 * between two calls. While none is held, the void methods do nothing and the bool methods return
 * false.
 */
#include "GUIProxy.h"

cGUIProxy::cGUIProxy(iGUIProxyCallbacks* callbacks) : fCallbacks(callbacks) {}

cGUIProxy::~cGUIProxy() {
    // The owner is told while fGUI is still held, so its handler can still reach the GUI through
    // getGUI().
    if (fCallbacks != nullptr)
        fCallbacks->guiProxyDestroyed();
    fGUI.reset();
}

// A product without a window hands out no GUI: every call then stops here.
bool cGUIProxy::isGUIValid() { return fGUI != nullptr; }

void cGUIProxy::mouseMove(float x, float y) {
    if (isGUIValid())
        fGUI->mouseMove(x, y);
}

bool cGUIProxy::mouseDown(float x, float y, int button) {
    return isGUIValid() ? fGUI->mouseDown(x, y, button) : false;
}

bool cGUIProxy::mouseUp(float x, float y, int button) {
    return isGUIValid() ? fGUI->mouseUp(x, y, button) : false;
}

bool cGUIProxy::mouseWheelMove(float x, float y, float dx, float dy, bool reversed) {
    return isGUIValid() ? fGUI->mouseWheelMove(x, y, dx, dy, reversed) : false;
}

bool cGUIProxy::keyPressed(const char* keyName) {
    return isGUIValid() ? fGUI->keyPressed(keyName) : false;
}

void cGUIProxy::draw(int x, int y, int w, int h, std::vector<PlugWrap::cPixelRect>& rects,
                     float physicalPixelScale, bool& highResolution) {
    // Without a GUI, rects and highResolution go back to the caller unchanged.
    if (isGUIValid())
        fGUI->draw(x, y, w, h, rects, physicalPixelScale, highResolution);
}

void cGUIProxy::filesDropped(float x, float y, const std::vector<WideString>& files) {
    if (isGUIValid())
        fGUI->filesDropped(x, y, files);
}

void cGUIProxy::textEditorChanged(const WideString& text, bool finished) {
    if (isGUIValid())
        fGUI->textEditorChanged(text, finished);
}

void cGUIProxy::setSize(int width, int height) {
    if (isGUIValid())
        fGUI->setSize(width, height);
}
