#pragma once
// The host's calls into the library, counted for the process's exit (HostCallGate waits for them
// and refuses new ones once exit begins), so that exit from inside a call waits only for the
// other threads'. And the library's calls out to the host from inside such a call: while a
// thread is out in the host's code its calls do not count as inside (a host may quit holding the
// lock its callback waits on; exit gives such a thread only a short while to come back). A
// thread that comes back once exit stopped waiting goes on back to the host: exit then keeps
// what such a call can reach (see HostCallGate), and the call itself ends at once with a neutral
// answer.
//
// Each call is counted once, in its thread's own slot: a count kept in two places has a window
// between the two updates where a signal handler that exits on that thread takes its own call
// for another thread's. Only a thread that finds the table full counts in a shared count.
//
// No thread-local storage: an initial-exec one takes the small static block that every library
// a process loads shares, and hosts load many copies. Each thread's slot sits in a fixed table,
// found by its thread id. Lock-free, allocation-free and safe in a signal handler: the audio
// thread comes through here, and a host's signal handler may call exit on any thread.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hostcalls {

struct sDepthSlot {
    std::atomic<uintptr_t> owner{0};  // the thread that uses it (pthread_self), 0 when free
    std::atomic<int> depth{0};        // its calls inside
    std::atomic<int> out{0};          // its calls out in the host
};

// Threads inside a call at the same time, each with a slot of its own; a thread that finds no
// free slot counts in the shared count instead, which is nobody's own (an exit on that thread
// then waits for its call, as long as exit waits for any).
constexpr size_t kDepthSlots = 128;

// Tests: the points right after a call's count moved.
enum class eStep { kEntered, kLeft, kWentOut, kCameBack };

struct sState {
    std::atomic<int> unslotted{0};    // calls inside of threads that found no slot
    std::atomic<int> cameBackLate{0};  // calls back from the host once exit closed: they stay out
    std::atomic<bool> exiting{false};
    std::atomic<bool> closed{false};  // exit waits no more: a call coming back stays counted out
    std::atomic<void (*)()> beforeScan{nullptr};        // tests: runs as a call looks for its slot
    std::atomic<void (*)(eStep)> afterCount{nullptr};  // tests: runs as a call's count moved
    sDepthSlot slots[kDepthSlots];
};

// Constant-initialised and trivially destructible: there from the first call to the process's end.
inline sState& state() noexcept
{
    static sState s;
    return s;
}

inline uintptr_t self() noexcept
{
    return static_cast<uintptr_t>(::pthread_self());
}

inline size_t firstSlot(uintptr_t thread) noexcept
{
    return static_cast<size_t>((static_cast<uint64_t>(thread) * 0x9E3779B97F4A7C15ull) >> 32) % kDepthSlots;
}

// The calling thread's slot, or -1.
inline int ownSlot(uintptr_t thread) noexcept
{
    sState& s = state();
    const size_t first = firstSlot(thread);
    for (size_t i = 0; i < kDepthSlots; ++i) {
        const size_t k = (first + i) % kDepthSlots;
        if (s.slots[k].owner.load() == thread)
            return static_cast<int>(k);
    }
    return -1;
}

inline int claimSlot(uintptr_t thread) noexcept
{
    sState& s = state();
    const size_t first = firstSlot(thread);
    for (size_t i = 0; i < kDepthSlots; ++i) {
        const size_t k = (first + i) % kDepthSlots;
        uintptr_t free = 0;
        if (s.slots[k].owner.load() == 0 && s.slots[k].owner.compare_exchange_strong(free, thread))
            return static_cast<int>(k);
    }
    return -1;
}

// One call in: what its leave needs.
struct sTicket {
    bool inside = false;   // false: refused (the process exits), nothing counted
    int slot = -1;         // the thread's depth slot; -1 when the table was full
    bool claimed = false;  // this call took the slot, and frees it as it leaves
};

inline void step(eStep at) noexcept
{
    if (void (*hook)(eStep) = state().afterCount.load(std::memory_order_relaxed))
        hook(at);
}

// The slot is found (or claimed) before the call is counted in it, and freed after. Only the
// call that took a slot frees it: a signal handler's call made meanwhile finds the slot taken,
// and leaves it to the outer call.
inline sTicket enter() noexcept
{
    sState& s = state();
    sTicket ticket;
    const uintptr_t thread = self();
    if (void (*hook)() = s.beforeScan.load(std::memory_order_relaxed))
        hook();
    ticket.slot = ownSlot(thread);
    if (ticket.slot < 0) {
        ticket.slot = claimSlot(thread);
        ticket.claimed = ticket.slot >= 0;
    }
    std::atomic<int>& count = ticket.slot >= 0 ? s.slots[ticket.slot].depth : s.unslotted;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    count.fetch_add(1);
    step(eStep::kEntered);
    if (s.exiting.load()) {
        count.fetch_sub(1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (ticket.claimed)
            s.slots[ticket.slot].owner.store(0);
        return sTicket{};
    }
    ticket.inside = true;
    return ticket;
}

inline void leave(const sTicket& ticket) noexcept
{
    if (!ticket.inside)
        return;
    sState& s = state();
    if (ticket.slot < 0) {
        s.unslotted.fetch_sub(1);
        step(eStep::kLeft);
        return;
    }
    const bool last = s.slots[ticket.slot].depth.fetch_sub(1) == 1;
    step(eStep::kLeft);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (last && ticket.claimed)
        s.slots[ticket.slot].owner.store(0);
}

// The calling thread's calls inside, and out in the host (tests).
inline int ownDepth() noexcept
{
    const int slot = ownSlot(self());
    return slot < 0 ? 0 : state().slots[slot].depth.load();
}
inline int ownOut() noexcept
{
    const int slot = ownSlot(self());
    return slot < 0 ? 0 : state().slots[slot].out.load();
}

// What exit on the calling thread waits for: the other threads' calls inside (and those of
// threads that found no slot), and their calls out in the host (and those that came back late).
// A call going out is counted out before it leaves the inside count, and back inside before it
// leaves the out count: read in this order, as exit does, a call in between is seen in one or
// the other.
inline int othersInside() noexcept
{
    sState& s = state();
    const uintptr_t thread = self();
    int n = s.unslotted.load();
    for (const sDepthSlot& slot : s.slots)
        if (slot.owner.load() != thread)
            n += slot.depth.load();
    return n;
}
inline int othersOut() noexcept
{
    sState& s = state();
    const uintptr_t thread = self();
    int n = 0;
    for (const sDepthSlot& slot : s.slots)
        if (slot.owner.load() != thread)
            n += slot.out.load();
    return n + s.cameBackLate.load();
}

inline bool exiting() noexcept
{
    return state().exiting.load();
}

// From then on calls are refused; those inside are counted until they leave.
inline void noteExiting() noexcept
{
    state().exiting.store(true);
}

inline bool closed() noexcept
{
    return state().closed.load();
}

// Once exit waits no more: calls out in the host that come back from then on are not waited
// for. True when none came back in before (else they are inside, to be waited for).
inline bool close() noexcept
{
    state().closed.store(true);
    return othersInside() <= 0;
}

// Around each call the library makes to the host: from inside a counted call, the thread's calls
// leave the count while it is out. Back once exit stopped waiting, the thread goes on (exit keeps
// what its call reaches) to end its call at once: this call answers as the host would answer
// nothing, and the later ones are not made. Its call stays counted out, so that every later
// stage of exit sees that it was out. Any other thread (no call inside, or no slot: its calls
// stay counted inside) passes through.
class cOutInHost {
public:
    cOutInHost() noexcept
    {
        sState& s = state();
        const int slot = ownSlot(self());
        if (slot < 0)
            return;
        const int depth = s.slots[slot].depth.load();
        if (depth <= 0)
            return;
        // Exit stopped waiting already (this call came back from the host after it, or was given
        // up on): the host is not called again.
        if (s.closed.load()) {
            fSkip = true;
            return;
        }
        fSlot = slot;
        fDepth = depth;
        // Counted out before the calls leave, so that exit always sees them in one count or the
        // other (see othersInside).
        s.slots[slot].out.fetch_add(1);
        step(eStep::kWentOut);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        s.slots[slot].depth.fetch_sub(depth);
    }

    ~cOutInHost() { (void)back(); }

    // The call to the host is not to be made: answer as the host would answer nothing.
    bool skip() const noexcept { return fSkip; }

    // Back from the host (once; the destructor does it otherwise): true when exit stopped waiting
    // meanwhile, and the call is to end at once with a neutral answer.
    bool back() noexcept
    {
        if (fSlot < 0 || fBack)
            return fLate;
        fBack = true;
        // Exit closes before it counts the calls inside a last time: it either sees these back
        // and waits for them, or they see it closed and stay counted out.
        sState& s = state();
        s.slots[fSlot].depth.fetch_add(fDepth);
        step(eStep::kCameBack);
        fLate = s.closed.load();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (fLate)
            s.cameBackLate.fetch_add(1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        s.slots[fSlot].out.fetch_sub(1);
        return fLate;
    }

    cOutInHost(const cOutInHost&) = delete;
    cOutInHost& operator=(const cOutInHost&) = delete;

private:
    int fSlot = -1;
    int fDepth = 0;
    bool fBack = false;
    bool fLate = false;
    bool fSkip = false;
};

}  // namespace hostcalls
