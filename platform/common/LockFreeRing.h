#pragma once
// Bounded FIFO queue for any number of pushers and poppers, without locks and
// without any thread ever waiting for another.
//
// Every slot carries a turn number: 2·lap while it is free for the pusher of
// that lap, 2·lap + 1 once that pusher has written it (free again for the
// next lap when its popper has read it). Pushers claim consecutive positions
// with one compare-and-swap on the write position, poppers on the read
// position, but only positions whose slots are ready; so a slot is never read
// before it is written nor written before it is read. A thread stalled between
// its claim and its write (or read) delays nobody: its slot just reads as not
// yet filled (or not yet free) until it finishes. Positions are 64-bit and
// never wrap in practice.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "VqException.h"

template <class T>
class cLockFreeRing {
public:
    // capacity: a power of two from 1 to 2^30.
    explicit cLockFreeRing(uint32_t capacity) { allocate(capacity); }

    cLockFreeRing(const cLockFreeRing&) = delete;
    cLockFreeRing& operator=(const cLockFreeRing&) = delete;

    // Pushes up to n items in order; returns how many went in (0 when full).
    int32_t push(int32_t n, const T* items) {
        if (n <= 0)
            return 0;
        uint64_t head = fWrite.load(std::memory_order_acquire);
        for (;;) {
            const uint32_t k = countReady(head, n, 0);
            if (k == 0) {
                const uint64_t seen = head;
                head = fWrite.load(std::memory_order_acquire);
                if (head == seen)
                    return 0;  // full
                continue;
            }
            if (fWrite.compare_exchange_weak(head, head + k, std::memory_order_acq_rel, std::memory_order_acquire)) {
                for (uint32_t i = 0; i < k; ++i) {
                    cSlot& slot = fSlots[(head + i) & fMask];
                    slot.item = items[i];
                    slot.turn.store(2 * lap(head + i) + 1, std::memory_order_release);
                }
                return static_cast<int32_t>(k);
            }
        }
    }
    // The same, arguments in the other order.
    int32_t push(const T* items, int32_t n) { return push(n, items); }
    bool push(const T& item) { return push(1, &item) == 1; }

    // Pops up to n items in order into destination (dropped when it is null);
    // returns how many were taken (0 when empty).
    int32_t pop(int32_t n, T* destination) {
        if (n <= 0)
            return 0;
        uint64_t tail = fRead.load(std::memory_order_acquire);
        for (;;) {
            const uint32_t k = countReady(tail, n, 1);
            if (k == 0) {
                const uint64_t seen = tail;
                tail = fRead.load(std::memory_order_acquire);
                if (tail == seen)
                    return 0;  // empty
                continue;
            }
            if (fRead.compare_exchange_weak(tail, tail + k, std::memory_order_acq_rel, std::memory_order_acquire)) {
                for (uint32_t i = 0; i < k; ++i) {
                    cSlot& slot = fSlots[(tail + i) & fMask];
                    if (destination != nullptr)
                        destination[i] = slot.item;
                    slot.turn.store(2 * lap(tail + i) + 2, std::memory_order_release);
                }
                return static_cast<int32_t>(k);
            }
        }
    }
    bool pop(T& item) { return pop(1, &item) == 1; }

    // Items pushed and not yet popped (exact while no push or pop is running).
    int32_t getCount() const {
        const uint64_t tail = fRead.load(std::memory_order_acquire);
        const uint64_t head = fWrite.load(std::memory_order_acquire);
        if (head <= tail)
            return 0;
        return static_cast<int32_t>(std::min<uint64_t>(head - tail, fCapacity));
    }
    bool isEmpty() const { return getCount() == 0; }
    uint32_t getCapacity() const { return fCapacity; }

    // New buffer of the given capacity holding the queued items in order. Only
    // while no other thread uses the ring.
    void resize(uint32_t capacity) {
        const uint64_t tail = fRead.load();
        const uint64_t count = fWrite.load() - tail;
        checkCapacity(capacity);
        if (count > capacity)
            VEMORA_THROW(std::runtime_error("cLockFreeRing::resize: more items queued than the new capacity"));
        std::unique_ptr<T[]> items(new T[count + 1]);
        for (uint64_t i = 0; i < count; ++i)
            items[i] = fSlots[(tail + i) & fMask].item;
        allocate(capacity);
        for (uint64_t i = 0; i < count; ++i) {
            fSlots[i].item = items[i];
            fSlots[i].turn.store(1);
        }
        fWrite.store(count);
    }

    // Test support: an empty ring whose positions start at the given value.
    void setPositionsForTesting(uint64_t position) {
        for (uint32_t s = 0; s < fCapacity; ++s) {
            const uint64_t p = position + ((s - position) & fMask);  // first position of slot s
            fSlots[s].turn.store(2 * lap(p));
        }
        fRead.store(position);
        fWrite.store(position);
    }

private:
    struct cSlot {
        std::atomic<uint64_t> turn{0};
        T item{};
    };

    static void checkCapacity(uint32_t capacity) {
        if (capacity == 0 || capacity > (1u << 30) || (capacity & (capacity - 1)) != 0)
            VEMORA_THROW(std::runtime_error("cLockFreeRing: the capacity must be a power of two from 1 to 2^30"));
    }

    void allocate(uint32_t capacity) {
        checkCapacity(capacity);
        fSlots.reset(new cSlot[capacity]);
        fCapacity = capacity;
        fMask = capacity - 1;
        fShift = 0;
        while ((1u << fShift) < capacity)
            ++fShift;
        fRead.store(0);
        fWrite.store(0);
    }

    uint64_t lap(uint64_t position) const { return position >> fShift; }

    // How many consecutive slots from position on are ready (full = 0: free
    // for their pusher; full = 1: written for their popper), up to n.
    uint32_t countReady(uint64_t position, int32_t n, uint64_t full) const {
        const uint32_t limit = std::min<uint32_t>(static_cast<uint32_t>(n), fCapacity);
        uint32_t k = 0;
        while (k < limit) {
            const uint64_t p = position + k;
            if (fSlots[p & fMask].turn.load(std::memory_order_acquire) != 2 * lap(p) + full)
                break;
            ++k;
        }
        return k;
    }

    uint32_t fCapacity = 0;
    uint32_t fMask = 0;
    uint32_t fShift = 0;
    std::unique_ptr<cSlot[]> fSlots;
    // Each position on its own cache line: pushers and poppers do not share one.
    alignas(64) std::atomic<uint64_t> fRead{0};
    alignas(64) std::atomic<uint64_t> fWrite{0};
};
