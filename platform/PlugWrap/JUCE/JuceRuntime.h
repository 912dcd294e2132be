#pragma once
// The JUCE runtime for a plug-in whose host runs no JUCE message loop: the first reference
// of the process starts a message thread of our own (JUCE's message manager lives on it and
// its timers tick there), the last one stops and joins it, so a library unloaded with no
// instance left leaves no thread behind. In a process that already has a message manager
// (a JUCE host, a test with its own loop) that one is used and nothing is started.
// A process that exits with references left has the thread, and JUCE's timer thread, stopped
// by an exit handler: the host's exit is never turned into an abort.

#include <chrono>

namespace JuceRuntime {

// Counted; true when the reference is taken: the message manager exists and, when ours, its
// loop runs. While a reference is held another is never refused. A first one is refused (false,
// and a trace line) on our own message thread once the last reference went in that callback
// (its loop ends when the callback returns, and the next one can only start after), and on
// another thread when that callback has not returned within 5 s.
bool acquire();
// Gives back a reference that acquire took; the last one stops our message thread (from its own
// callback: once that returns). Once the process exits, the exit handler stops it instead.
void release();

int getReferenceCount();
// True while our own message thread runs.
bool runsOwnMessageThread();
// True on our own message thread only (never on a host's or a test's JUCE thread). Lock-free.
bool isOwnMessageThread();
// True once the exit handler has stopped our message loop: nothing posted to it runs any more.
bool ownLoopStoppedAtExit();
// True when no reference is left and no message thread of ours runs any more; a thread released
// from its own callback is given up to the limit to end.
bool waitUntilStopped(std::chrono::milliseconds limit);

}  // namespace JuceRuntime

class cJuceRuntimeRef {
public:
    cJuceRuntimeRef() : fHeld(JuceRuntime::acquire()) {}
    ~cJuceRuntimeRef() {
        if (fHeld)
            JuceRuntime::release();
    }
    cJuceRuntimeRef(const cJuceRuntimeRef&) = delete;
    cJuceRuntimeRef& operator=(const cJuceRuntimeRef&) = delete;
    // False when acquire refused: there may be no message manager.
    bool held() const { return fHeld; }

private:
    const bool fHeld;
};
