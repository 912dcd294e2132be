// A spec recompiled on the sync's thread while another thread keeps writing the inputs of its
// direct relations (which then run on that thread): the writer never reads a relation that is
// being rewritten (the address sanitizer sees the taper of an S relation freed under it if it
// does), and once both stop the relations of the last text are in force.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ModelSync.h"
#include "RelationTestSupport.h"

namespace {

TEST(RelationThreads, RecompilesNeverRaceDirectRelationsOnAnotherThread) {
    reltest::cRowStore rows;
    rows.textRow("P26.meta", "{ 0, 0, 0, 10 }");
    rows.textRow("P27.meta", "{ 0, 0, -1, 1 }");
    cModelSync sync;
    sync.bind(rows.store);
    // The texts differ in kinds, rows and count, so every relation slot is rewritten each time.
    const std::string texts[] = {
        "DS 1A 1B Dc 1A 1C DX 1A 1D 1E DS 1B 1F ",
        "Dq 1A 1C 8000 DS 1B 1D Df 1A 0 10000 1B 0 20000 4000 ",
        "c 1A 1C DM 1A 1B 1A 1F 4000 8000 C000 DS 1A 1E DS 1A 1B DS 1A 1B DS 1A 1B ",
    };
    const int32_t spec = rows.textRow("Spec", texts[0]);
    ASSERT_EQ(sync.attachSpecRow(spec), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::thread writer([&] {
        float v = 0.0f;
        while (!stop.load(std::memory_order_relaxed)) {
            v = v >= 1.0f ? 0.0f : v + 0.0625f;
            rows.set(0x1A, v);
            rows.set(0x1B, 1.0f - v);
            writes.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // A loaded machine may not run the writer at once: the recompiles start once it writes, and
    // go on until it has written during them too (bounded).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (writes.load() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long before = writes.load();
    for (int i = 0; i < 3000 || (writes.load() == before && std::chrono::steady_clock::now() < limit); ++i) {
        rows.store->setData(spec, texts[i % 3].c_str(), -1);
        sync.doSync(0.0f, true);
    }
    stop = true;
    writer.join();
    EXPECT_GT(writes.load(), 0);

    rows.store->setData(spec, texts[0].c_str(), -1);
    sync.doSync(0.0f, true);
    // The writer may have stopped at 0.25 itself: an equal write notifies nobody.
    rows.set(0x1A, -1.0f);
    rows.set(0x1A, 0.25f);
    EXPECT_FLOAT_EQ(rows.get(0x1B), 2.5f);
    EXPECT_FLOAT_EQ(rows.get(0x1C), 0.25f);
    EXPECT_FLOAT_EQ(rows.get(0x1D), 1.0f);
    EXPECT_FLOAT_EQ(rows.get(0x1E), 0.5f);
}

// The store lets a recompile remove a listener only after the delivery running through it has
// returned. The handler does not count on that: a delivery that reaches it late, while the
// relations are being rewritten, is dropped or sees a whole relation.
TEST(RelationThreads, ALateDeliveryNeverSeesARelationBeingRewritten) {
    reltest::cRowStore rows;
    rows.textRow("P26.meta", "{ 0, 0, 0, 10 }");
    rows.textRow("P27.meta", "{ 0, 1, 20, 20000 }");
    cModelSync sync;
    sync.bind(rows.store);
    std::string scaled, copies;
    for (int i = 0; i < 64; ++i) {
        scaled += i % 2 ? "S 1A 1C " : "S 1B 1D ";
        copies += "c 1A 1E ";
    }
    const int32_t spec = rows.textRow("Spec", scaled);
    ASSERT_EQ(sync.attachSpecRow(spec), 0);
    cRelationSpecHandler& handler = sync.getHandler(0);

    std::atomic<bool> stop{false};
    std::thread late([&] {
        int32_t i = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            handler.objectChanged(0x1A, i);
            i = (i + 1) % 64;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        rows.store->setData(spec, (i % 2 ? scaled : copies).c_str(), -1);
        sync.doSync(0.0f, true);
    }
    stop = true;
    late.join();
}

}  // namespace
