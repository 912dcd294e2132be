#include "Alert.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "FileWaits.h"
#include "LogUtils.h"

namespace {

std::atomic<bool> gHeadlessAnswer{true};

class cHeadlessAlertHandler : public iAlertHandler {
public:
    bool showAlert(const std::string& caption, const std::string& text) override {
        // No box and no one at a screen: standard error is where a headless host's user looks.
        std::string line;
        for (char c : text) {
            const bool space = c == '\r' || c == '\n' || c == '\t';
            if (!space)
                line += c;
            else if (!line.empty() && line.back() != ' ')
                line += ' ';
        }
        std::fprintf(stderr, "%s: %s\n", caption.empty() ? "Alert" : caption.c_str(), line.c_str());
        bool ok = gHeadlessAnswer.load();
        tracePrintf("Alert not shown (no display), answered %s", ok ? "OK" : "Cancel");
        return ok;
    }
};

iAlertHandler* headlessHandler() {
    // Never destroyed (alerts may come late), and in static storage: nothing to free at unload.
    alignas(cHeadlessAlertHandler) static unsigned char storage[sizeof(cHeadlessAlertHandler)];
    static iAlertHandler* h = new (storage) cHeadlessAlertHandler();
    return h;
}
std::atomic<iAlertHandler*> gHandler{nullptr};
std::atomic<tKeyStateQuery> gKeyQuery{nullptr};
thread_local int tEventModifiers = -1;  // -1: no event being handled

// The showing flag is taken with an exchange, so two threads never both open a box.
std::atomic<bool> gShowing{false};
std::atomic<bool> gMuted{false};

std::mutex gCaptionMutex;
// Never destroyed by static destructors (alerts may come late); freed by releaseAlertState.
std::string* gCaption = nullptr;

// Under gCaptionMutex.
std::string& caption() {
    if (!gCaption)
        gCaption = new std::string();
    return *gCaption;
}

// One slot for a text posted from the audio thread: empty -> writing -> ready -> taking.
enum { kSlotEmpty = 0, kSlotWriting = 1, kSlotReady = 2, kSlotTaking = 3 };
std::atomic<int> gPostedState{kSlotEmpty};
char gPostedText[kPostedAlertMaxBytes];

}  // namespace

bool alert(const std::string& text) {
    if (gMuted.load())
        return false;
    // Once the process exits no one answers: a box (on the message thread, which exit may be
    // waiting for or have stopped) would only hold the exit. The text stays in the log.
    if (filewaits::exiting()) {
        tracePrintf("Alert not shown (the process exits): %s", text.c_str());
        return false;
    }
    if (gShowing.exchange(true)) {
        tracePrintf("MORE THAN ONE ALERT!!!  skipped: %s", text.c_str());
        return false;
    }
    tracePrintf("%s", text.c_str());
    std::string boxCaption;
    {
        std::lock_guard<std::mutex> lock(gCaptionMutex);
        boxCaption = caption();
    }
    iAlertHandler* handler = gHandler.load();
    if (!handler)
        handler = headlessHandler();
    bool ok = false;
    bool shown = true;
    try {
        ok = handler->showAlert(boxCaption, text);
    } catch (const std::exception& e) {
        shown = false;
        tracePrintf("alert exception: %s", e.what());
    } catch (...) {
        shown = false;
        tracePrintf("alert unknown exception");
    }
    gShowing.store(false);
    // A box that could not be shown is no answer of the user: it mutes nothing.
    if (shown && !ok)
        gMuted.store(true);
    return ok;
}

bool isAlertShowing() { return gShowing.load(); }

void setAlertCaption(const std::string& text) {
    std::lock_guard<std::mutex> lock(gCaptionMutex);
    caption() = text;
}

void setAlertHandler(iAlertHandler* handler) { gHandler.store(handler); }

iAlertHandler* getAlertHandler() { return gHandler.load(); }

void setHeadlessAlertAnswer(bool ok) { gHeadlessAnswer.store(ok); }

bool postAlert(const char* text) {
    if (!text || gMuted.load(std::memory_order_relaxed))
        return false;
    int expected = kSlotEmpty;
    if (!gPostedState.compare_exchange_strong(expected, kSlotWriting, std::memory_order_acquire))
        return false;
    size_t n = strnlen(text, kPostedAlertMaxBytes - 1);
    std::memcpy(gPostedText, text, n);
    gPostedText[n] = 0;
    gPostedState.store(kSlotReady, std::memory_order_release);
    return true;
}

bool showPostedAlert() {
    int expected = kSlotReady;
    if (!gPostedState.compare_exchange_strong(expected, kSlotTaking, std::memory_order_acquire))
        return false;
    std::string text(gPostedText);
    gPostedState.store(kSlotEmpty, std::memory_order_release);
    alert(text);
    return true;
}

bool isKeyDown(int code) {
    if (code < 1 || code > 9)
        return false;
    if (tEventModifiers >= 0 && (code == 1 || code == 2 || code == 4))
        return (tEventModifiers & (code == 1 ? 1 : code == 2 ? 2 : 4)) != 0;
    tKeyStateQuery query = gKeyQuery.load();
    return query ? query(code) : false;
}

void setKeyStateQuery(tKeyStateQuery query) { gKeyQuery.store(query); }

tKeyStateQuery getKeyStateQuery() { return gKeyQuery.load(); }

cEventModifiersScope::cEventModifiersScope(int modifiers) : fOuter(tEventModifiers) {
    tEventModifiers = modifiers & 7;
}

cEventModifiersScope::~cEventModifiersScope() { tEventModifiers = fOuter; }

void releaseAlertState() {
    std::lock_guard<std::mutex> lock(gCaptionMutex);
    delete gCaption;
    gCaption = nullptr;
}

void resetAlertStateForTesting() {
    gShowing.store(false);
    gMuted.store(false);
    setAlertCaption(std::string());
    gHandler.store(nullptr);
    gHeadlessAnswer.store(true);
    gPostedState.store(kSlotEmpty);
    gKeyQuery.store(nullptr);
}
