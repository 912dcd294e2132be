/*
 * Checks a bounded ring queue, first on one thread for its counts, order, capacity rules and
 * resizing, then under several pushing and popping threads. Pushes and pops of several items
 * return how many were moved, which may be fewer than asked, so callers go on from the returned
 * count. The threaded tests share one routine that tags each item with its pusher and a sequence
 * number and checks the tags on arrival.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "LockFreeRing.h"

namespace {

TEST(LockFreeRing, FullRingRefusesAndPoppingMakesRoom) {
    cLockFreeRing<int> ring(4);
    const int items[6] = {1, 2, 3, 4, 5, 6};
    // A push that does not fit whole stores what fits: 1 to 4 go in, 5 and 6 stay with the caller.
    EXPECT_EQ(ring.push(6, items), 4);
    EXPECT_EQ(ring.push(1, items + 4), 0);
    EXPECT_EQ(ring.getCount(), 4);

    int out[3] = {};
    EXPECT_EQ(ring.pop(3, out), 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(ring.push(items + 3, 3), 3);  // the other argument order
    int rest[8] = {};
    EXPECT_EQ(ring.pop(8, rest), 4);
    // The first 4 was left over from the first push; 4, 5 and 6 come from the second.
    EXPECT_EQ(std::vector<int>(rest, rest + 4), (std::vector<int>{4, 4, 5, 6}));
    EXPECT_EQ(ring.pop(1, rest), 0);
}

TEST(LockFreeRing, PopWithoutDestinationDropsWhatIsQueued) {
    cLockFreeRing<int> ring(8);
    const int items[5] = {1, 2, 3, 4, 5};
    ring.push(5, items);
    // A null destination discards the items but still returns how many there were.
    EXPECT_EQ(ring.pop(100, nullptr), 5);
    EXPECT_EQ(ring.getCount(), 0);
    EXPECT_TRUE(ring.isEmpty());
}

TEST(LockFreeRing, NonPositiveCountsDoNothing) {
    cLockFreeRing<int> ring(4);
    int v = 7;
    EXPECT_EQ(ring.push(0, &v), 0);
    EXPECT_EQ(ring.push(-3, &v), 0);
    // Leaves one item queued, so that a negative pop would have something to take by mistake.
    ring.push(v);
    EXPECT_EQ(ring.pop(-1, &v), 0);
    EXPECT_EQ(ring.getCount(), 1);
}

TEST(LockFreeRing, CapacityMustBeAPowerOfTwo) {
    // 1 << 31 is a power of two, yet it is refused as well.
    for (uint32_t bad : {0u, 3u, 6u, 1000u, (1u << 31)})
        EXPECT_THROW(cLockFreeRing<int> ring(bad), std::runtime_error) << bad;
    cLockFreeRing<int> one(1);
    EXPECT_TRUE(one.push(5));
    EXPECT_FALSE(one.push(6));
}

TEST(LockFreeRing, ResizeKeepsQueuedItemsInOrder) {
    cLockFreeRing<int> ring(4);
    const int items[4] = {1, 2, 3, 4};
    ring.push(4, items);
    int out;
    ring.pop(out);  // 1 gone; the rest wraps once more
    // The fifth item in a ring of four reuses the place of the first, so the queue crosses the end
    // of the storage when it is resized.
    ring.push(9);
    ring.resize(16);
    EXPECT_EQ(ring.getCapacity(), 16u);
    std::vector<int> got(16);
    EXPECT_EQ(ring.pop(16, got.data()), 4);
    got.resize(4);
    EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 9}));
    ring.push(4, items);
    // Two places cannot hold the four queued items. The resize throws and leaves the queue as it
    // was.
    EXPECT_THROW(ring.resize(2), std::runtime_error);
    EXPECT_EQ(ring.getCount(), 4);
}

// Positions only grow; passing 2^31 and 2^32 changes nothing.
TEST(LockFreeRing, PositionsPassingTwoToThe31And32) {
    // Each start sees 20 * 5 + 8 = 108 items. The first two lie 16 below 2^31 and 2^32 and cross
    // them in the fourth round; the third lies 256 below 2^63 and stays under it.
    for (uint64_t start : {0x7FFFFFF0ull, 0xFFFFFFF0ull, 0x7FFFFFFFFFFFFF00ull}) {
        cLockFreeRing<uint32_t> ring(8);
        ring.setPositionsForTesting(start);
        uint32_t next = 0, expected = 0;
        for (int round = 0; round < 20; ++round) {
            uint32_t in[5];
            for (uint32_t& v : in)
                v = next++;
            ASSERT_EQ(ring.push(5, in), 5);
            EXPECT_EQ(ring.getCount(), 5);
            uint32_t out[5];
            ASSERT_EQ(ring.pop(5, out), 5);
            for (uint32_t v : out)
                EXPECT_EQ(v, expected++);
        }
        // Fills the ring to the brim at the high positions, to show that the full test still works
        // there.
        uint32_t fill[8] = {};
        EXPECT_EQ(ring.push(8, fill), 8);
        EXPECT_EQ(ring.push(8, fill), 0);
    }
}

// Waiting for the other side: a few yields, then short sleeps. With more threads than free
// processors (two cores, other tests beside), spinners that only yield keep the processor from the
// thread they wait for (one preempted between its claim and its write), and each handoff then
// waits for a time slice: the run took minutes instead of a second.
struct sBackoff {
    int misses = 0;
    void miss() {
        // Misses 1 to 63 in a row yield, and from the 64th on each one sleeps; a hit starts the
        // count again.
        if (++misses < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    void hit() { misses = 0; }
};

// Every item arrives exactly once, and each pusher's items arrive in order
// (also within what one popper sees). Pushes and pops of several items at once.
void transfer(int pushers, int poppers, uint32_t perPusher, uint32_t capacity) {
    cLockFreeRing<uint64_t> ring(capacity);
    std::atomic<uint64_t> popped{0};
    // One arrival counter for each item, indexed by pusher and sequence number.
    std::vector<std::vector<uint8_t>> seen(static_cast<size_t>(pushers), std::vector<uint8_t>(perPusher, 0));
    std::atomic<bool> orderBroken{false};
    std::atomic<bool> duplicate{false};
    const uint64_t total = static_cast<uint64_t>(pushers) * perPusher;

    auto pusher = [&](uint64_t id) {
        uint64_t batch[7];
        uint32_t i = 0;
        sBackoff backoff;
        while (i < perPusher) {
            uint32_t n = 0;
            // Batches hold 1 to 7 items depending on i, never more than the array. The pusher sits
            // in the upper 32 bits and the sequence number in the lower.
            for (; n < 1 + (i % 7) && i + n < perPusher; ++n)
                batch[n] = (id << 32) | (i + n);
            const int32_t done = ring.push(static_cast<int32_t>(n), batch);
            // After a partial push the next batch is built again from the first item that was not
            // taken.
            i += static_cast<uint32_t>(done);
            if (done == 0)
                backoff.miss();
            else
                backoff.hit();
        }
    };
    std::mutex seenMutex;
    auto popper = [&]() {
        uint64_t batch[5];
        // Starts at -1 so that sequence number 0 counts as later. Each popper keeps its own list,
        // since order holds only within what one popper sees.
        std::vector<int64_t> last(static_cast<size_t>(pushers), -1);
        sBackoff backoff;
        while (popped.load() < total) {
            // Asks for 1 to 5 items, which is as many as the batch holds.
            const int32_t n = ring.pop(1 + static_cast<int32_t>(popped.load() % 5), batch);
            if (n == 0) {
                backoff.miss();
                continue;
            }
            backoff.hit();
            // Taken after the pop, so the lock guards the plain arrival counters while the ring
            // itself stays contended.
            std::lock_guard<std::mutex> lock(seenMutex);
            for (int32_t k = 0; k < n; ++k) {
                const uint32_t id = static_cast<uint32_t>(batch[k] >> 32);
                const uint32_t seq = static_cast<uint32_t>(batch[k]);
                if (static_cast<int64_t>(seq) <= last[id])
                    orderBroken = true;
                last[id] = seq;
                if (seen[id][seq]++ != 0)
                    duplicate = true;
            }
            popped.fetch_add(static_cast<uint64_t>(n));
        }
    };
    std::vector<std::thread> threads;
    for (int p = 0; p < pushers; ++p)
        threads.emplace_back(pusher, static_cast<uint64_t>(p));
    for (int c = 0; c < poppers; ++c)
        threads.emplace_back(popper);
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(orderBroken.load());
    EXPECT_FALSE(duplicate.load());
    EXPECT_EQ(popped.load(), total);
    // The threads have been joined, so the counters can be read without the lock. A 0 here would
    // be an item that never arrived.
    for (const auto& s : seen)
        for (uint8_t v : s)
            ASSERT_EQ(v, 1);
    EXPECT_EQ(ring.getCount(), 0);
}

TEST(LockFreeRing, TwoPushersTwoPoppers) { transfer(2, 2, 1000000, 1024); }
TEST(LockFreeRing, FourPushersFourPoppers) { transfer(4, 4, 200000, 64); }
// With room for two, longer batches cannot go in whole, so partial pushes and a full ring are the
// normal case.
TEST(LockFreeRing, ThreePushersOnePopperTinyRing) { transfer(3, 1, 100000, 2); }

}  // namespace
