#pragma once
// The host's calls into the library, counted: a host that exits while another of its threads is
// inside the library (opening an instance on a worker thread) has exit wait for that call before
// the library's statics, and the framework's, are destroyed; calls that come after are refused.
#include "platform/common/HostCalls.h"

namespace HostCallGate {

// Has the process's exit wait for the calls inside before static destruction begins (as long as
// they work; not for long when they only wait on files that do not answer). Exit's
// handlers run in reverse order: a wait runs before every static and exit handler made until
// then, so the entries that make instances hold exit at each stage (once a stage each; it may
// lock and allocate, on the host's thread): at entry, once the runtime (whose exit handler stops
// the message loop and the timer thread, which an instance still opening would start again) is
// up, and once the first instance is made (the statics its opening made on first use).
enum class eStage { kEntry, kRuntimeUp, kInstanceMade };
void holdExitForCalls(eStage stage);

// The same wait, from each of the library's static destructors (see ExitOrder.cpp): the first
// one to run refuses later calls and waits for those inside; the others find none. A thread that
// exits from inside a call of its own waits only for the other threads' calls.
void waitForCallsInside();

// Ends what holdExitForCalls keeps running; from the library's unload hook (never at exit).
void releaseAtUnload();

// True once the process's exit has begun: an entry still making an instance gives up.
bool exiting() noexcept;

// What exit's wait left to the process's end: nothing; the library's statics (a call was out in
// the host when the wait ended: back, it goes on into them), while exit handlers that only stop
// threads of ours still run; or everything (a forked child: the threads and calls that the
// handlers would stop or wait for are its parent's).
enum class eKept { kNothing, kStatics, kEverything };
eKept keptAtExit() noexcept;

// One host call, counted in while it lives: false (nothing counted) once the process is exiting,
// when the call must do nothing. Lock-free, no allocation: the audio thread comes through here.
class cCall {
public:
    cCall() noexcept : fTicket(hostcalls::enter()) {}
    ~cCall() { hostcalls::leave(fTicket); }
    cCall(const cCall&) = delete;
    cCall& operator=(const cCall&) = delete;
    explicit operator bool() const noexcept { return fTicket.inside; }

private:
    const hostcalls::sTicket fTicket;
};

}  // namespace HostCallGate
