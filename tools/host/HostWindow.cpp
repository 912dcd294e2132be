/*
 * Opens a fixed-size X window on a display connection of its own, to hold a plug-in's editor. The
 * constructor installs the error handler, connects, then creates and maps the window. The caller
 * then repeats pump(), which drains the event queue, until it returns true; before that grab() may
 * fail, as X does not read a window that is not viewable. The methods share the connection and
 * window id kept in fX, and the destructor gives up the window before the connection.
 */
#include "HostWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <stdexcept>

namespace hostwindow {

namespace {

// Bits of a colour mask: where it starts and how wide it is.
void maskShape(unsigned long mask, int& shift, int& bits)
{
    shift = 0;
    bits = 0;
    // An empty mask has no set bit, so the first loop below would never end on it.
    if (mask == 0)
        return;
    while (!(mask & 1ul)) {
        mask >>= 1;
        ++shift;
    }
    while (mask & 1ul) {
        mask >>= 1;
        ++bits;
    }
}

// Scales one colour channel of a pixel to 0..255, whatever width the visual gives it. An empty
// mask yields 0, which also keeps the division away from a zero max.
uint32_t channel(unsigned long pixel, unsigned long mask)
{
    int shift = 0, bits = 0;
    maskShape(mask, shift, bits);
    if (bits == 0)
        return 0;
    const unsigned long v = (pixel & mask) >> shift;
    const unsigned long max = (1ul << bits) - 1;
    // Adding max / 2 rounds to the nearest value. With mask 0xF800 (shift 11, 5 bits, max 31) a
    // channel value of 16 gives (4080 + 15) / 31 = 132, and 31 gives 255.
    return static_cast<uint32_t>((v * 255 + max / 2) / max);
}

// Xlib's own handler ends the process on any error, the plug-in's requests included (its
// framework asks for atoms that only a window manager defines): hosts keep going.
int reportXError(Display* display, XErrorEvent* error)
{
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof(text) - 1);
    std::fprintf(stderr, "X error (ignored): %s, request %d\n", text, static_cast<int>(error->request_code));
    return 0;
}

}  // namespace

// Xlib keeps one error handler for the whole process, not one per connection, so this also covers
// connections opened elsewhere.
void keepGoingOnXErrors() { XSetErrorHandler(reportXError); }

struct cHostWindow::sX {
    Display* display = nullptr;
    Window window = 0;
};

cHostWindow::cHostWindow(int width, int height, const std::string& title)
    : fX(std::make_unique<sX>()), fWidth(width), fHeight(height)
{
    // Checked before anything is opened: the sizes are cast to unsigned below, and a constructor
    // that throws does not run its destructor.
    if (width <= 0 || height <= 0)
        throw std::runtime_error("The editor has no size (" + std::to_string(width) + "x" + std::to_string(height) +
                                 ")");
    keepGoingOnXErrors();
    fX->display = XOpenDisplay(nullptr);
    if (!fX->display)
        throw std::runtime_error("No X display to open the editor on (DISPLAY is not set or not reachable)");
    Display* d = fX->display;
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    // Drops the alpha byte: 0xFFFF00FF becomes the pixel 0xFF00FF.
    attributes.background_pixel = kBackground & 0xFFFFFFu;
    // StructureNotifyMask is what brings the MapNotify that pump() waits for.
    attributes.event_mask = StructureNotifyMask | SubstructureNotifyMask | ExposureMask;
    fX->window = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWEventMask, &attributes);
    // A fixed size: the editor does not follow a window manager's resizing.
    XSizeHints* hints = XAllocSizeHints();
    if (hints) {
        hints->flags = PMinSize | PMaxSize;
        hints->min_width = hints->max_width = width;
        hints->min_height = hints->max_height = height;
        XSetWMNormalHints(d, fX->window, hints);
        XFree(hints);
    }
    setTitle(title);
    XMapWindow(d, fX->window);
    XFlush(d);
}

cHostWindow::~cHostWindow()
{
    if (fX->display) {
        if (fX->window)
            XDestroyWindow(fX->display, fX->window);
        XCloseDisplay(fX->display);
    }
}

unsigned long cHostWindow::id() const { return fX->window; }

void cHostWindow::setTitle(const std::string& title)
{
    XStoreName(fX->display, fX->window, title.c_str());
    XFlush(fX->display);
}

// Never blocks: XNextEvent is called only while XPending reports an event. Once set, fMapped stays
// true.
bool cHostWindow::pump()
{
    Display* d = fX->display;
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == MapNotify && event.xmap.window == fX->window)
            fMapped = true;
    }
    return fMapped;
}

int cHostWindow::childCount()
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(fX->display, fX->window, &root, &parent, &children, &count))
        return -1;
    // Xlib allocates the list, and it stays null for a window without children. Only the count is
    // kept; -1 above means the query failed.
    if (children)
        XFree(children);
    return static_cast<int>(count);
}

std::vector<uint32_t> cHostWindow::grab()
{
    Display* d = fX->display;
    // Waits until the server has carried out this connection's requests. False keeps the queued
    // events for pump().
    XSync(d, False);
    XImage* image = XGetImage(d, fX->window, 0, 0, static_cast<unsigned>(fWidth), static_cast<unsigned>(fHeight),
                              AllPlanes, ZPixmap);
    if (!image)
        throw std::runtime_error("Could not read the editor window's pixels");
    std::vector<uint32_t> pixels(static_cast<size_t>(fWidth) * static_cast<size_t>(fHeight));
    for (int y = 0; y < fHeight; ++y)
        for (int x = 0; x < fWidth; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            pixels[static_cast<size_t>(y) * static_cast<size_t>(fWidth) + static_cast<size_t>(x)] =
                0xFF000000u | channel(p, image->red_mask) << 16 | channel(p, image->green_mask) << 8 |
                channel(p, image->blue_mask);
        }
    XDestroyImage(image);
    return pixels;
}

}  // namespace hostwindow
