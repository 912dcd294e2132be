#pragma once
// The host's own X window for a plug-in editor: opened on the display of $DISPLAY, its events
// pumped by the host, its pixels (child windows included) read back for screenshots.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hostwindow {

// What the window shows before anything paints over it.
constexpr uint32_t kBackground = 0xFFFF00FFu;

// Reports X errors and goes on, in place of Xlib's handler, which ends the process. Set before
// the plug-in loads: it may open windows of its own (an alert) before ours exists.
void keepGoingOnXErrors();

class cHostWindow {
public:
    // Throws std::runtime_error when there is no display.
    cHostWindow(int width, int height, const std::string& title);
    ~cHostWindow();
    cHostWindow(const cHostWindow&) = delete;
    cHostWindow& operator=(const cHostWindow&) = delete;

    // The X window id, as a VST2 host passes it to the editor.
    unsigned long id() const;
    void setTitle(const std::string& title);
    // Handles what has arrived; true once the window is mapped.
    bool pump();
    // The windows the plug-in put inside ours.
    int childCount();
    // width x height words A << 24 | R << 16 | G << 8 | B, alpha opaque.
    std::vector<uint32_t> grab();
    int width() const { return fWidth; }
    int height() const { return fHeight; }

private:
    struct sX;
    std::unique_ptr<sX> fX;
    int fWidth, fHeight;
    bool fMapped = false;
};

}  // namespace hostwindow
