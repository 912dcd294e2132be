#pragma once
// Bounded queue for any number of pushers and poppers without locks.
//
// Four 32-bit cursors that only grow (and wrap at 2^32): pushers reserve slots
// with write reserve and publish them in order with write commit; poppers claim
// items with read reserve and release the slots in order with read commit. A
// pusher sees room only up to the released slots and a popper only the
// published items, so a slot is never read before it is written nor written
// before it is read. The only wait (a short spin, then yielding) is while an earlier pusher (popper)
// has not yet published (released) the slots it reserved.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>

#include "VqException.h"

namespace LockFreeDetail {

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waiting for another thread: short growing spins first (the other thread is
// usually a few instructions away from done), then yield the processor.
class cBackoff {
public:
    void wait() {
        if (fRound < 10) {
            const int spins = 1 << (fRound < 5 ? fRound : 5);
            for (int i = 0; i < spins; ++i)
                cpuPause();
            ++fRound;
        } else {
            std::this_thread::yield();
        }
    }

private:
    int fRound = 0;
};

}  // namespace LockFreeDetail

template <class T>
class cLockFreeRing {
public:
    // capacity: a power of two from 1 to 2^30.
    explicit cLockFreeRing(uint32_t capacity) {
        checkCapacity(capacity);
        fCapacity = capacity;
        fMask = capacity - 1;
        fBuffer.reset(new T[capacity]());
    }

    cLockFreeRing(const cLockFreeRing&) = delete;
    cLockFreeRing& operator=(const cLockFreeRing&) = delete;

    // Pushes up to n items in order; returns how many went in (0 when full).
    int32_t push(int32_t n, const T* items) {
        if (n <= 0)
            return 0;
        uint32_t w;
        uint32_t k;
        for (;;) {
            // Load write reserve before read commit: read commit only grows, so
            // the room seen is never more than there is for w.
            w = fWriteReserve.load(std::memory_order_acquire);
            const uint32_t rc = fReadCommit.load(std::memory_order_acquire);
            const uint32_t room = fCapacity + rc - w;
            if (room > fCapacity)
                continue;  // cursors moved between the two loads
            k = std::min(static_cast<uint32_t>(n), room);
            if (k == 0)
                return 0;
            if (fWriteReserve.compare_exchange_weak(w, w + k, std::memory_order_acq_rel))
                break;
            LockFreeDetail::cpuPause();  // another pusher got there first: retry
        }
        for (uint32_t i = 0; i < k; ++i)
            fBuffer[(w + i) & fMask] = items[i];
        // Publish in reservation order.
        uint32_t expected = w;
        LockFreeDetail::cBackoff backoff;
        while (!fWriteCommit.compare_exchange_weak(expected, w + k, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
            expected = w;
            backoff.wait();
        }
        return static_cast<int32_t>(k);
    }
    // The same, arguments in the other order.
    int32_t push(const T* items, int32_t n) { return push(n, items); }
    bool push(const T& item) { return push(1, &item) == 1; }

    // Pops up to n items in order into destination (dropped when it is null);
    // returns how many were taken (0 when empty).
    int32_t pop(int32_t n, T* destination) {
        if (n <= 0)
            return 0;
        uint32_t r;
        uint32_t k;
        for (;;) {
            r = fReadReserve.load(std::memory_order_acquire);
            const uint32_t wc = fWriteCommit.load(std::memory_order_acquire);
            const uint32_t available = wc - r;
            if (available > fCapacity)
                continue;  // cursors moved between the two loads
            k = std::min(static_cast<uint32_t>(n), available);
            if (k == 0)
                return 0;
            if (fReadReserve.compare_exchange_weak(r, r + k, std::memory_order_acq_rel))
                break;
            LockFreeDetail::cpuPause();  // another popper got there first: retry
        }
        if (destination != nullptr) {
            for (uint32_t i = 0; i < k; ++i)
                destination[i] = fBuffer[(r + i) & fMask];
        }
        // Release in claim order.
        uint32_t expected = r;
        LockFreeDetail::cBackoff backoff;
        while (!fReadCommit.compare_exchange_weak(expected, r + k, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
            expected = r;
            backoff.wait();
        }
        return static_cast<int32_t>(k);
    }
    bool pop(T& item) { return pop(1, &item) == 1; }

    // Items published and not yet claimed.
    int32_t getCount() const {
        for (;;) {
            const uint32_t r = fReadReserve.load(std::memory_order_acquire);
            const uint32_t wc = fWriteCommit.load(std::memory_order_acquire);
            const uint32_t n = wc - r;
            if (n <= fCapacity)
                return static_cast<int32_t>(n);
        }
    }
    bool isEmpty() const { return getCount() == 0; }
    uint32_t getCapacity() const { return fCapacity; }

    // New buffer of the given capacity holding the queued items in order. Only
    // while no other thread uses the ring.
    void resize(uint32_t capacity) {
        checkCapacity(capacity);
        const uint32_t r = fReadReserve.load();
        const uint32_t count = fWriteCommit.load() - r;
        if (count > capacity)
            VEMORA_THROW(std::runtime_error("cLockFreeRing::resize: more items queued than the new capacity"));
        std::unique_ptr<T[]> buffer(new T[capacity]());
        for (uint32_t i = 0; i < count; ++i)
            buffer[i] = fBuffer[(r + i) & fMask];
        fBuffer = std::move(buffer);
        fCapacity = capacity;
        fMask = capacity - 1;
        fReadReserve.store(0);
        fReadCommit.store(0);
        fWriteCommit.store(count);
        fWriteReserve.store(count);
    }

    // Test support: start all cursors at the same value (ring empty).
    void setCursorsForTesting(uint32_t value) {
        fReadReserve.store(value);
        fReadCommit.store(value);
        fWriteCommit.store(value);
        fWriteReserve.store(value);
    }

private:
    static void checkCapacity(uint32_t capacity) {
        if (capacity == 0 || capacity > (1u << 30) || (capacity & (capacity - 1)) != 0)
            VEMORA_THROW(std::runtime_error("cLockFreeRing: the capacity must be a power of two from 1 to 2^30"));
    }

    uint32_t fCapacity = 0;
    uint32_t fMask = 0;
    std::unique_ptr<T[]> fBuffer;
    // Each cursor on its own cache line: pushers and poppers do not share lines.
    alignas(64) std::atomic<uint32_t> fReadReserve{0};
    alignas(64) std::atomic<uint32_t> fWriteCommit{0};
    alignas(64) std::atomic<uint32_t> fReadCommit{0};
    alignas(64) std::atomic<uint32_t> fWriteReserve{0};
};
