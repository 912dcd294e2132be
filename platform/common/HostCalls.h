#pragma once
// The host's calls into the library, counted for the process's exit (HostCallGate waits for them
// and refuses new ones once exit begins): the calls inside, and each thread's own, so that exit
// from inside a call waits only for the other threads'. And the library's calls out to the host
// from inside such a call: while a thread is out in the host's code its calls do not count as
// inside (a host may quit holding the lock its callback waits on; exit gives such a thread only
// a short while to come back). A thread that comes back once exit stopped waiting goes on back
// to the host: exit then keeps what such a call can reach (see HostCallGate), and the call
// itself ends at once with a neutral answer.
//
// No thread-local storage: an initial-exec one takes the small static block that every library
// a process loads shares, and hosts load many copies. Each thread's depth sits in a fixed table,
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

// Threads inside a call at the same time, each with a depth of its own; a thread that finds no
// free slot still counts in the shared count, but not as its own (an exit on that thread then
// waits for its call, as long as exit waits for any).
constexpr size_t kDepthSlots = 128;

struct sState {
    std::atomic<int> inside{0};
    std::atomic<int> out{0};
    std::atomic<bool> exiting{false};
    std::atomic<bool> closed{false};  // exit waits no more: a call coming back stays counted out
    std::atomic<void (*)()> beforeScan{nullptr};  // tests: runs as a call looks for its slot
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

// The thread's own depth counts a call only while the shared count does: a handler that exits
// between the two (a signal) waits for its own call rather than going past another's. So the
// slot is found (or claimed) before the call is counted, and freed after: the window between
// the two counts is a few instructions, whatever the table holds. Only the call that took a
// slot frees it: a signal handler's call made meanwhile finds the slot taken, and leaves it to
// the outer call.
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
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.inside.fetch_add(1);
    if (s.exiting.load()) {
        s.inside.fetch_sub(1);
        if (ticket.claimed)
            s.slots[ticket.slot].owner.store(0);
        return sTicket{};
    }
    ticket.inside = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (ticket.slot >= 0)
        s.slots[ticket.slot].depth.fetch_add(1);
    return ticket;
}

inline void leave(const sTicket& ticket) noexcept
{
    if (!ticket.inside)
        return;
    sState& s = state();
    bool last = false;
    if (ticket.slot >= 0)
        last = s.slots[ticket.slot].depth.fetch_sub(1) == 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.inside.fetch_sub(1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (last && ticket.claimed)
        s.slots[ticket.slot].owner.store(0);
}

// The calling thread's calls inside, and out in the host (each at most what the shared counts
// hold of it).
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

inline int inside() noexcept
{
    return state().inside.load();
}
inline int outInHost() noexcept
{
    return state().out.load();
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
inline bool close(int own) noexcept
{
    state().closed.store(true);
    return inside() <= own;
}

// Around each call the library makes to the host: from inside a counted call, the thread's calls
// leave the count while it is out. Back once exit stopped waiting, the thread goes on (exit keeps
// what its call reaches) to end its call at once: this call answers as the host would answer
// nothing, and the later ones are not made. Its call stays counted out, so that every later
// stage of exit sees that it was out (the shared count; the thread's own goes back). Any other
// thread passes through.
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
        // other; shared before own going out, own before shared going in (see enter).
        s.out.fetch_add(1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        s.slots[slot].out.fetch_add(1);
        s.slots[slot].depth.fetch_sub(depth);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        s.inside.fetch_sub(depth);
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
        s.inside.fetch_add(fDepth);
        fLate = s.closed.load();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        s.slots[fSlot].depth.fetch_add(fDepth);
        s.slots[fSlot].out.fetch_sub(1);
        if (fLate)
            return true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        s.out.fetch_sub(1);
        return false;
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
