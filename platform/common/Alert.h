#pragma once
// The process-wide OK/Cancel alert (one box at a time; Cancel mutes every later alert of
// the process) and the key-state query. What shows the box is pluggable: without a
// display the default handler only traces and gives a configurable answer; the GUI
// library installs a real box (installDisplayAlertHandler in AlertWindowHandler.h).
#include <cstddef>
#include <string>

// Shows one box and returns true for OK. Called on the thread that called alert, never
// for two alerts at once.
class iAlertHandler {
public:
    virtual ~iAlertHandler() = default;
    virtual bool showAlert(const std::string& caption, const std::string& text) = 0;
};

// UTF-8 text; true when the user pressed OK. Blocks the calling thread while the box is
// open: never call it on the audio thread (use postAlert there). Once the process's exit has
// begun (filewaits::exiting) it shows nothing, only logs the text, and answers Cancel.
bool alert(const std::string& text);
bool isAlertShowing();
// UTF-8 caption of all later boxes; empty until set.
void setAlertCaption(const std::string& caption);

// The handler that shows boxes (not owned; it must outlive its use). nullptr restores the
// headless default.
void setAlertHandler(iAlertHandler* handler);
// The installed handler; nullptr for the headless default.
iAlertHandler* getAlertHandler();
// The answer of the headless default handler (true = OK, the initial value).
void setHeadlessAlertAnswer(bool ok);

// For the audio thread: copies the text (cut to kPostedAlertMaxBytes - 1 bytes) into one
// fixed slot without locking or allocating. False when alerts are muted or a posted text
// is still waiting (the new one is dropped).
constexpr size_t kPostedAlertMaxBytes = 1024;
bool postAlert(const char* text);
// For the message thread: shows the waiting posted text through alert(), if any; true
// when there was one.
bool showPostedAlert();

// Key codes: 1 shift, 2 control, 3 escape, 4 alt, 5 either system ("Windows") key,
// 6 up, 7 down, 8 left, 9 right. Any other code, and every code without a display, is
// false.
bool isKeyDown(int code);
typedef bool (*tKeyStateQuery)(int code);
// nullptr restores the headless default (always false).
void setKeyStateQuery(tKeyStateQuery query);
tKeyStateQuery getKeyStateQuery();

// While an input event is handled on a thread, Shift, Control and Alt (codes 1, 2 and 4) are
// answered from the event's own modifiers there: the state when the event happened, not when
// it is read. Bits: 1 shift, 2 control, 4 alt.
class cEventModifiersScope {
public:
    explicit cEventModifiersScope(int modifiers);
    ~cEventModifiersScope();
    cEventModifiersScope(const cEventModifiersScope&) = delete;
    cEventModifiersScope& operator=(const cEventModifiersScope&) = delete;

private:
    int fOuter;
};

// Frees the caption for a plug-in library that is being unloaded (no alert can come any more).
void releaseAlertState();

// Test support: no box open, not muted, empty caption, headless handler answering OK, no
// posted text, headless key state.
void resetAlertStateForTesting();
