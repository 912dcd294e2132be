// pelmor-snapshot APPDIR OUT.png [--size WxH] [--scale 1|2] [--events FILE] [--idle N]
// Boots the plug-in over an app folder with no display, opens its window, plays the events of
// FILE (one per line: "move X Y", "down X Y [BUTTON]", "up X Y [BUTTON]", "wheel X Y DX DY",
// "key NAME", "idle [N]"; "#" starts a comment), runs N idle ticks, draws the whole window
// and writes what the editor would show as a PNG.
// Exit status: 0 done, 1 the work failed (unreadable app folder or events file, a bad event, a
// failed write: no file left), 2 wrong usage; --help prints the usage and exits with 0.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/WholeFile.h"
#include "GUIProxy.h"
#include "PelmorInstance.h"
#include "PlugRender.h"
#include "../common/PngOutput.h"

namespace {

// Stands in for the host's window and turns every request down. Repaints can be ignored because
// main draws the whole window once at the end, and a null browser or a false from the drag tells
// the plug-in that neither is to be had.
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

const char* const kUsage =
    "usage: pelmor-snapshot APPDIR OUT.png [--size WxH] [--scale 1|2] [--events FILE] [--idle N]\n"
    "Boots the plug-in over the app folder APPDIR with no display, opens its window, draws it\n"
    "and writes what the editor would show as the PNG file OUT.png.\n"
    "  --size WxH: the window's size in points (default: the plug-in's own), 1..8000 each\n"
    "  --scale 1|2: the display scale to draw at; 2 gives a bitmap of twice the size\n"
    "  --events FILE: plays these events before drawing, one a line: \"move X Y\",\n"
    "      \"down X Y [BUTTON]\", \"up X Y [BUTTON]\", \"wheel X Y DX DY\", \"key NAME\",\n"
    "      \"idle [N]\" (\"#\" starts a comment)\n"
    "  --idle N: idle ticks before drawing (0..100000, default 0)\n"
    "  -h, --help: this text\n"
    "Exit status: 0 done, 1 the work failed (unreadable app folder or events file, a bad\n"
    "event, a failed write: no file left), 2 wrong usage.\n";

// std::exit does not unwind the stack: called from inside main's try block, it skips the catch and
// leaves the renderer and the window undestroyed.
[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "pelmor-snapshot: %s\n", text.c_str());
    std::exit(1);
}

[[noreturn]] void usageError(const std::string& text) {
    std::fprintf(stderr, "pelmor-snapshot: %s\n%s", text.c_str(), kUsage);
    std::exit(2);
}

int parseInt(const std::string& text, int low, int high, const std::string& what) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // An empty text needs its own test, since strtol would give 0 with nothing left over. "12x"
    // fails on the leftover x, and a number too big for long is clamped by strtol and then fails
    // the range.
    if (text.empty() || *end != 0 || v < low || v > high)
        usageError(what + " must be " + std::to_string(low) + ".." + std::to_string(high) + " (" + text + ")");
    return int(v);
}

// A line of a user's file as it may be shown on a terminal: at most 40 characters, anything but
// printable ASCII escaped.
std::string excerpt(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        // Tested before each character, so an escape begun at 39 characters still goes in whole
        // and makes 43 before the dots.
        if (out.size() >= 40) {
            out += "...";
            break;
        }
        // Unsigned, so that a byte above 0x7F prints as two hex digits instead of a sign-extended
        // value. The backslash is escaped too, which keeps a literal "\x41" in the file distinct
        // from an escape made here.
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(char(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// The lines of the events file, read before the plug-in boots.
std::vector<std::string> readEvents(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        fail("Could not open file (" + path + "): " + std::strerror(errno));
    // Only a regular file goes on: opening a named pipe, for one, could wait forever for a writer.
    if (!S_ISREG(st.st_mode))
        fail("Could not read file (" + path + "): " + std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("Could not open file (" + path + "): " + std::strerror(errno));
    std::vector<std::string> lines;
    std::string line;
    // A last line without a newline is kept. A carriage return stays on the line, but the
    // word-by-word parse in playEvents skips it as white space.
    while (std::getline(in, line))
        lines.push_back(line);
    // End of file also ends the loop above; only bad() tells a read error from it.
    if (in.bad())
        fail("Could not read file (" + path + ")");
    return lines;
}

// Plays the events; with gui null only checks them.
void playEvents(const std::string& path, const std::vector<std::string>& lines, PlugWrap::iGUI* gui,
                PlugWrap::iPlug* plug) {
    int number = 0;
    // A copy, because the comment is cut off it; the caller's lines are used for both passes.
    for (std::string line : lines) {
        // Blank and comment lines count as well, so the number in a message matches the file.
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
        if (!gui) {
            // The checking pass: the same parse, nothing played.
            std::string name;
            // Words are read only for the verb that matched, and words left over are ignored:
            // "move 1 2 3" passes. The optional button and idle count are not looked at here,
            // because the playing pass has defaults for them.
            const bool ok = verb == "idle" || (verb == "move" && words >> x >> y) ||
                            ((verb == "down" || verb == "up") && words >> x >> y) ||
                            (verb == "wheel" && words >> x >> y >> dx >> dy) || (verb == "key" && words >> name);
            if (!ok)
                fail("bad event at " + where + ": \"" + excerpt(line) + "\"");
            continue;
        }
        if (verb == "move" && words >> x >> y) {
            gui->mouseMove(x, y);
        } else if ((verb == "down" || verb == "up") && words >> x >> y) {
            // A button that is missing or not a number means button 0.
            if (!(words >> button))
                button = 0;
            if (verb == "down")
                gui->mouseDown(x, y, button);
            else
                gui->mouseUp(x, y, button);
        } else if (verb == "wheel" && words >> x >> y >> dx >> dy) {
            gui->mouseWheelMove(x, y, dx, dy, false);
        } else if (verb == "key" && words >> verb) {
            // By now verb holds the key's name, read over the word "key".
            gui->keyPressed(verb.c_str());
        } else if (verb == "idle") {
            // A count that is missing, unreadable or out of range means one tick: "idle -3" runs
            // one, "idle 0" none.
            if (!(words >> count) || count < 0 || count > 100000)
                count = 1;
            for (int i = 0; i < count; ++i)
                plug->idle();
        } else {
            fail("bad event at " + where + ": \"" + excerpt(line) + "\"");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Help is looked for before anything else is parsed, so it wins even on an otherwise wrong
    // command line.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    toolsignals::install();
    // -1 marks a size not given; --size itself accepts nothing below 1.
    int width = -1, height = -1, scale = 1, idle = 0;
    std::string events;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // A lone "-" counts as a positional argument.
        if (option.size() < 2 || option[0] != '-') {
            positional.push_back(option);
            continue;
        }
        if (option != "--size" && option != "--scale" && option != "--events" && option != "--idle")
            usageError("Unknown option " + option);
        if (i + 1 >= argc)
            usageError(option + " needs a value");
        // The next argument is taken as the value even if it starts with a dash, so "--idle -5"
        // fails on its range. An option given twice keeps the last value.
        const std::string value = argv[++i];
        if (option == "--size") {
            // Split at the first x: "800x600" gives 800 and 600, while "800x600x2" leaves "600x2",
            // which parseInt refuses.
            const size_t x = value.find('x');
            if (x == std::string::npos)
                usageError("--size must be WxH (" + value + ")");
            width = parseInt(value.substr(0, x), 1, 8000, "--size width");
            height = parseInt(value.substr(x + 1), 1, 8000, "--size height");
        } else if (option == "--scale") {
            scale = parseInt(value, 1, 2, "--scale");
        } else if (option == "--events") {
            events = value;
        } else if (option == "--idle") {
            idle = parseInt(value, 0, 100000, "--idle");
        }
    }
    if (positional.size() != 2)
        usageError("needs APPDIR and OUT.png");
    const std::string app = positional[0], out = positional[1];
    try {
        // Checked before the boot, so an unusable output path is reported before any of the slow
        // work.
        toolfiles::checkOutputPath(out);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    std::vector<std::string> eventLines;
    if (!events.empty()) {
        eventLines = readEvents(events);
        // With no window this only checks, so a bad line anywhere in the file stops the run before
        // the first event is played.
        playEvents(events, eventLines, nullptr, nullptr);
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
        // Declared before gui so that it is destroyed after it: the window holds a pointer to this
        // host.
        cSnapshotHostGUI host;
        std::unique_ptr<PlugWrap::iGUI> gui(plug.createGUI(&host));
        if (!gui)
            fail("the plug-in has no window");
        // Sized before the events are played, so their coordinates meet the layout that is drawn.
        gui->setSize(width, height);
        if (!events.empty())
            playEvents(events, eventLines, gui.get(), &plug);
        for (int i = 0; i < idle; ++i)
            plug.idle();
        // Covers the boot, the events and the idle ticks. Only the first alert is printed, and no
        // PNG has been written yet.
        const auto alerts = renderer.takeAlerts();
        if (!alerts.empty())
            fail(plugrender::alertAsLine(alerts.front()));

        std::vector<PlugWrap::cPixelRect> regions;
        bool high = false;
        const auto start = std::chrono::steady_clock::now();
        gui->draw(0, 0, width, height, regions, float(scale), high);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The bitmap's size follows what draw reports in high, not the --scale that was asked for:
        // a 400x300 window gives 800x600 when high is set and 400x300 otherwise.
        const int f = high ? 2 : 1;
        // Pixels that no region covers keep this value.
        std::vector<uint32_t> image(size_t(width * f) * size_t(height * f), 0xFF000000u);
        // Regions are copied in order, so a later one wins where two overlap. Anything past the
        // right or bottom edge is cut off; r.x and r.y are taken to be zero or more.
        for (const PlugWrap::cPixelRect& r : regions)
            for (int row = 0; row < r.h && r.y + row < height * f; ++row) {
                // The stride is added before the cast, so it counts in units of r.pixels' own
                // type, and a source row may be longer than r.w.
                const auto* src = reinterpret_cast<const uint32_t*>(r.pixels + size_t(row) * size_t(r.stride));
                for (int col = 0; col < r.w && r.x + col < width * f; ++col)
                    image[size_t(r.y + row) * size_t(width * f) + size_t(r.x + col)] = src[col];
            }
        // A pass that reported an error is not written.
        const auto late = renderer.takeAlerts();
        if (!late.empty())
            fail(plugrender::alertAsLine(late.front()));
        toolfiles::writePng(out, image.data(), width * f, height * f, width * f);
        std::printf("pelmor-snapshot: %s: window %dx%d, bitmap %dx%d, draw %.2f ms\n", out.c_str(), width, height,
                    width * f, height * f, ms);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
