// pelmor-snapshot APPDIR OUT.png [--size WxH] [--scale 1|2] [--events FILE] [--idle N]
// Boots the plug-in over an app folder with no display, opens its window, plays the events of
// FILE (one per line: "move X Y", "down X Y [BUTTON]", "up X Y [BUTTON]", "wheel X Y DX DY",
// "key NAME", "idle [N]"; "#" starts a comment), runs N idle ticks, draws the whole window
// and writes what the editor would show as a PNG.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GUIProxy.h"
#include "PelmorInstance.h"
#include "PlugRender.h"
#include "PngWriter.h"

namespace {

class cSnapshotHostGUI : public PlugWrap::iHostGUI {
public:
    void repaint(int, int, int, int) override {}
    PlugWrap::iWebBrowser* createWebBrowser(int, int, int, int, PlugWrap::iWebBrowserEvents*) override {
        return nullptr;
    }
    void showTextEditor(int, int, int, int, const WideString&, bool, int, WideChar) override {}
    void grabKeyboardFocus() override {}
    bool performExternalDragDropOfFiles(const std::vector<WideString>&, bool) override { return false; }
};

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "pelmor-snapshot: %s\n", text.c_str());
    std::exit(1);
}

int parseInt(const std::string& text, int low, int high, const std::string& what) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || v < low || v > high)
        fail(what + " must be " + std::to_string(low) + ".." + std::to_string(high) + " (" + text + ")");
    return int(v);
}

void playEvents(const std::string& path, PlugWrap::iGUI& gui, PlugWrap::iPlug& plug) {
    std::ifstream in(path);
    if (!in)
        fail("Could not open file (" + path + ")");
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        std::string verb;
        if (!(words >> verb))
            continue;
        float x = 0, y = 0, dx = 0, dy = 0;
        int button = 0, count = 1;
        const std::string where = path + ":" + std::to_string(number);
        if (verb == "move" && words >> x >> y) {
            gui.mouseMove(x, y);
        } else if ((verb == "down" || verb == "up") && words >> x >> y) {
            if (!(words >> button))
                button = 0;
            if (verb == "down")
                gui.mouseDown(x, y, button);
            else
                gui.mouseUp(x, y, button);
        } else if (verb == "wheel" && words >> x >> y >> dx >> dy) {
            gui.mouseWheelMove(x, y, dx, dy, false);
        } else if (verb == "key" && words >> verb) {
            gui.keyPressed(verb.c_str());
        } else if (verb == "idle") {
            if (!(words >> count) || count < 0 || count > 100000)
                count = 1;
            for (int i = 0; i < count; ++i)
                plug.idle();
        } else {
            fail("bad event at " + where + ": " + line);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        fail("usage: pelmor-snapshot APPDIR OUT.png [--size WxH] [--scale 1|2] [--events FILE] [--idle N]");
    const std::string app = argv[1], out = argv[2];
    int width = -1, height = -1, scale = 1, idle = 0;
    std::string events;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            fail(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--size") {
            const size_t x = value.find('x');
            if (x == std::string::npos)
                fail("--size must be WxH (" + value + ")");
            width = parseInt(value.substr(0, x), 1, 8000, "--size width");
            height = parseInt(value.substr(x + 1), 1, 8000, "--size height");
        } else if (option == "--scale") {
            scale = parseInt(value, 1, 2, "--scale");
        } else if (option == "--events") {
            events = value;
        } else if (option == "--idle") {
            idle = parseInt(value, 0, 100000, "--idle");
        } else {
            fail("Unknown option " + option);
        }
    }
    try {
        plugrender::cPlugRenderer renderer(app);
        PlugWrap::iPlug& plug = renderer.getPlug();
        if (width < 0) {
            width = plug.getWidth();
            height = plug.getHeight();
        }
        if (width <= 0 || height <= 0)
            fail("the window has no size (" + std::to_string(width) + "x" + std::to_string(height) + ")");
        cSnapshotHostGUI host;
        std::unique_ptr<PlugWrap::iGUI> gui(plug.createGUI(&host));
        if (!gui)
            fail("the plug-in has no window");
        gui->setSize(width, height);
        if (!events.empty())
            playEvents(events, *gui, plug);
        for (int i = 0; i < idle; ++i)
            plug.idle();
        const auto alerts = renderer.takeAlerts();
        if (!alerts.empty())
            fail(alerts.front());

        std::vector<PlugWrap::cPixelRect> regions;
        bool high = false;
        const auto start = std::chrono::steady_clock::now();
        gui->draw(0, 0, width, height, regions, float(scale), high);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const int f = high ? 2 : 1;
        std::vector<uint32_t> image(size_t(width * f) * size_t(height * f), 0xFF000000u);
        for (const PlugWrap::cPixelRect& r : regions)
            for (int row = 0; row < r.h && r.y + row < height * f; ++row) {
                const auto* src = reinterpret_cast<const uint32_t*>(r.pixels + size_t(row) * size_t(r.stride));
                for (int col = 0; col < r.w && r.x + col < width * f; ++col)
                    image[size_t(r.y + row) * size_t(width * f) + size_t(r.x + col)] = src[col];
            }
        // A pass that reported an error is not written.
        const auto late = renderer.takeAlerts();
        if (!late.empty())
            fail(late.front());
        writePngFile(out, image.data(), width * f, height * f, width * f);
        std::printf("pelmor-snapshot: %s: window %dx%d, bitmap %dx%d, draw %.2f ms\n", out.c_str(), width, height,
                    width * f, height * f, ms);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
