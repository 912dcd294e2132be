// Compiled into each plug-in library and linked with --wrap=__cxa_atexit: every destructor this
// library registers for exit or unload (its statics, the framework's, those made on first use
// while a host thread is still opening the first instance) runs behind the wait for host calls
// inside the library. Exit runs destructors in reverse order of registration, so a wait
// registered once would not cover the statics made after it. What the wait leaves to the
// process's end (a call that comes back from the host after it, a forked child) is not run, but
// for the C++ runtime's own work, which touches nothing of ours.
#include <atomic>

#include "platform/PlugWrap/JUCE/HostCallGate.h"

extern "C" int __real___cxa_atexit(void (*destructor)(void*), void* object, void* library);

// Each unit that includes <iostream> holds one; the last to go flushes the standard streams, the
// host's too (a host that set sync_with_stdio(false) loses its unflushed std::cout line without it).
extern "C" void pelmorIosBaseInitEnd(void*) __asm__("_ZNSt8ios_base4InitD1Ev");

namespace {

struct sDestructor {
    void (*destructor)(void*);
    void* object;
};

// A fixed table: a static first used on the audio thread registers without allocating. The
// library registers about a hundred; past the table, a destructor is registered plainly.
constexpr int kSlots = 2048;
sDestructor gSlots[kSlots];
std::atomic<int> gUsed{0};

// What atexit registers takes no argument: the C library casts it, and calls it with one, as
// this does.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void waitThenDestroy(void* slot)
{
    HostCallGate::waitForCallsInside();
    const auto* entry = static_cast<const sDestructor*>(slot);
    // A static's destructor has its object; a handler registered with atexit has none (ours
    // stop threads of ours and destroy nothing).
    const bool runtimeOnly = entry->destructor == &pelmorIosBaseInitEnd;
    switch (HostCallGate::keptAtExit()) {
    case HostCallGate::eKept::kNothing:
        break;
    case HostCallGate::eKept::kStatics:
        if (entry->object != nullptr && !runtimeOnly)
            return;
        break;
    case HostCallGate::eKept::kEverything:
        if (!runtimeOnly)
            return;
        break;
    }
    entry->destructor(entry->object);
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) int __wrap___cxa_atexit(void (*destructor)(void*), void* object,
                                                                         void* library)
{
    const int slot = gUsed.fetch_add(1, std::memory_order_relaxed);
    if (slot >= kSlots)
        return __real___cxa_atexit(destructor, object, library);
    gSlots[slot] = {destructor, object};
    return __real___cxa_atexit(&waitThenDestroy, &gSlots[slot], library);
}
