/*
 * Answers whether one of nine keys is held by asking the X server over a private display
 * connection. The first query loads libX11, looks up its functions and opens the display; a
 * failure is remembered, so later queries answer false at once. Modifiers come from the mask of
 * the pointer query, the other keys from the server's key bitmap, and both stay in globals as a
 * short-lived snapshot. One mutex guards connection and snapshot, and closing drops the first and
 * marks the second stale.
 */
#include "X11KeyState.h"

#include <dlfcn.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <mutex>

namespace {

// libX11 is loaded at run time, as the framework loads it: the plug-in still loads where
// there is no X at all.
struct sX11 {
    void* library = nullptr;
    Display* (*openDisplay)(const char*) = nullptr;
    int (*closeDisplay)(Display*) = nullptr;
    Bool (*queryPointer)(Display*, Window, Window*, Window*, int*, int*, int*, int*, unsigned int*) = nullptr;
    int (*queryKeymap)(Display*, char[32]) = nullptr;
    KeyCode (*keysymToKeycode)(Display*, KeySym) = nullptr;
    Window (*defaultRootWindow)(Display*) = nullptr;
    Display* display = nullptr;
    KeyCode escape = 0, up = 0, down = 0, left = 0, right = 0;
};

std::mutex gMutex;  // one X connection of our own, used by one caller at a time
bool gTried = false;
sX11 gX;
// The window asks for every key at each tick: one round trip to the server serves them all.
constexpr auto kFresh = std::chrono::milliseconds(5);
std::chrono::steady_clock::time_point gAskedAt;
unsigned int gMask = 0;
char gKeys[32] = {};

// The caller must hold gMutex. The result of the first attempt stands until closeX11KeyState
// clears gTried.
bool openLocked() {
    if (gTried)
        return gX.display != nullptr;
    gTried = true;
    void* lib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return false;
    // Stored before the lookups, so that closeX11KeyState can still unload the library when a
    // symbol or the display is missing.
    gX.library = lib;
    gX.openDisplay = reinterpret_cast<decltype(gX.openDisplay)>(::dlsym(lib, "XOpenDisplay"));
    gX.closeDisplay = reinterpret_cast<decltype(gX.closeDisplay)>(::dlsym(lib, "XCloseDisplay"));
    gX.queryPointer = reinterpret_cast<decltype(gX.queryPointer)>(::dlsym(lib, "XQueryPointer"));
    gX.queryKeymap = reinterpret_cast<decltype(gX.queryKeymap)>(::dlsym(lib, "XQueryKeymap"));
    gX.keysymToKeycode = reinterpret_cast<decltype(gX.keysymToKeycode)>(::dlsym(lib, "XKeysymToKeycode"));
    gX.defaultRootWindow = reinterpret_cast<decltype(gX.defaultRootWindow)>(::dlsym(lib, "XDefaultRootWindow"));
    if (!gX.openDisplay || !gX.closeDisplay || !gX.queryPointer || !gX.queryKeymap || !gX.keysymToKeycode ||
        !gX.defaultRootWindow)
        return false;
    gX.display = gX.openDisplay(nullptr);
    if (!gX.display)
        return false;
    // Key codes depend on the server's keyboard mapping, so they are looked up once per
    // connection; a keysym that no key carries gives 0.
    gX.escape = gX.keysymToKeycode(gX.display, XK_Escape);
    gX.up = gX.keysymToKeycode(gX.display, XK_Up);
    gX.down = gX.keysymToKeycode(gX.display, XK_Down);
    gX.left = gX.keysymToKeycode(gX.display, XK_Left);
    gX.right = gX.keysymToKeycode(gX.display, XK_Right);
    return true;
}

bool keyDown(int code) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!openLocked())
        return false;
    const auto now = std::chrono::steady_clock::now();
    // A zero time point means that nothing has been asked on this connection yet.
    if (gAskedAt == std::chrono::steady_clock::time_point() || now - gAskedAt > kFresh) {
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        if (!gX.queryPointer(gX.display, gX.defaultRootWindow(gX.display), &root, &child, &rootX, &rootY, &x, &y,
                             &gMask))
            gMask = 0;
        gX.queryKeymap(gX.display, gKeys);
        gAskedAt = now;
    }
    if (code == 1 || code == 2 || code == 4 || code == 5) {
        const unsigned int wanted = code == 1 ? ShiftMask : code == 2 ? ControlMask : code == 4 ? Mod1Mask : Mod4Mask;
        return (gMask & wanted) != 0;
    }
    const KeyCode key = code == 3 ? gX.escape : code == 6 ? gX.up : code == 7 ? gX.down : code == 8 ? gX.left
                                                                                                : code == 9 ? gX.right : 0;
    // The bitmap has one bit per key code, eight to a byte: key code 9 is bit 1 of gKeys[1].
    return key != 0 && (gKeys[key / 8] & (1 << (key % 8))) != 0;
}

}  // namespace

bool x11KeyStateAvailable() {
    std::lock_guard<std::mutex> lock(gMutex);
    return openLocked();
}

void closeX11KeyState() {
    std::lock_guard<std::mutex> lock(gMutex);
    // The display goes first, because XCloseDisplay is code inside the library that dlclose may
    // unmap.
    if (gX.display)
        gX.closeDisplay(gX.display);
    if (gX.library)
        ::dlclose(gX.library);
    gX = sX11();
    gTried = false;
    gAskedAt = {};
}

bool x11KeyDown(int code) {
    return code >= 1 && code <= 9 && keyDown(code);
}
