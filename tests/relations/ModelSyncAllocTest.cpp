// A sync in steady state (changed queued relations, a 12-link queued chain, noise relations, direct
// relations inside the writes) allocates nothing: it runs on the audio thread.
#include <gtest/gtest.h>

#include <string>

#include "CountingAllocator.h"
#include "ModelSync.h"
#include "RelationTestSupport.h"

using reltest::hex;

namespace {

// Twenty rounds warm the sync up, then 200 more run with the allocation counter on. Building the
// rows and the spec texts stays outside the counted part.
TEST(ModelSyncAllocations, SteadyStateSyncAllocatesNothing) {
    reltest::cRowStore rows;
    cModelSync sync;
    sync.bind(rows.store);
    std::string queued, chain, noise, direct;
    for (int32_t i = 0; i < 10; ++i)
        queued += "m 2 " + hex(3 + i) + " " + hex(20 + i) + " f " + hex(3 + i) + " 0 10000 " + hex(30 + i) +
                  " 0 20000 4000 ";
    // Rows 40 to 52, each copied into the next: the 12 links need 12 flush passes, which fits
    // within the 16 passes of one sync.
    for (int32_t i = 0; i < 12; ++i)
        chain += "c " + hex(40 + i) + " " + hex(41 + i) + " ";
    for (int32_t i = 0; i < 8; ++i)
        noise += std::string(i % 2 ? "O " : "N ") + hex(60 + i) + " 2 3 4 5 " + (i == 0 ? "6" : "FFFF0000") + " ";
    direct = "Dk 2 " + hex(70) + " DX 3 " + hex(71) + " " + hex(72) + " ";
    sync.attachSpecRow(rows.textRow("Queued", queued));
    sync.attachSpecRow(rows.textRow("Chain", chain));
    sync.attachSpecRow(rows.textRow("Noise", noise));
    sync.attachSpecRow(rows.textRow("Direct", direct));

    // v differs from one round to the next, so every write is a real change that reaches the
    // listeners. The elapsed batches cycle through 1, 2 and 3, which makes the noise relations
    // reconfigure as well.
    auto round = [&](int i) {
        const float v = 0.1f + 0.01f * static_cast<float>(i % 50);
        for (int32_t row = 2; row < 13; ++row)
            rows.set(row, v + 0.001f * static_cast<float>(row));
        rows.set(40, v);
        sync.doSync(static_cast<float>(1 + i % 3), true);
    };
    for (int i = 0; i < 20; ++i)
        round(i);

    testalloc::gAllocations = 0;
    testalloc::gCounting = true;
    for (int i = 20; i < 220; ++i)
        round(i);
    // Counting stops before the checks, because a failing EXPECT builds its message on the heap.
    testalloc::gCounting = false;
    EXPECT_EQ(testalloc::gAllocations.load(), 0);
    EXPECT_EQ(rows.get(52), rows.get(40));  // the chain reached its end
    EXPECT_NE(rows.get(70), 0.0f);
}

}  // namespace
