// Effect blocks allocate nothing on the audio thread once prepared: rows moving every batch,
// switching on and off, the reset row and tails running out included.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "CountingAllocator.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

class FxAllocationTest : public cGraphFixture {};

TEST_F(FxAllocationTest, TheDelayBlockAllocatesNothingWhileRowsMove)
{
    for (const char* row : {"HostTempo", "HostPositionBeat", "HostPositionFrac"})
        fStore->setFloat(fStore->findOrCreate(row, Model::kFloatRow), row[4] == 'T' ? 120.0f : 0.0f);
    auto* source = addTest<cSignalSource>("Src");
    source->fGen = [](int64_t f, int c) { return 0.3f * std::sin(0.01f * static_cast<float>(f) + c); };
    add("FX", "cDelay", "", "FX_");
    connect("Src.out", "FX.in");
    connect("FX.out", "outAudio");
    prepare(48000.0f);
    const int32_t rows[] = {fStore->find("FX_Enable"),    fStore->find("FX_Time"),      fStore->find("FX_Level"),
                            fStore->find("FX_Swing"),     fStore->find("FX_PingPong"), fStore->find("FX_TempoSync"),
                            fStore->find("FX_Filter_Hi"), fStore->find("FX_Filter_Lo"), fStore->find("FX_ResetCounter")};
    for (int32_t r : rows)
        ASSERT_GE(r, 0);
    const long allocations = testalloc::allocationsOverBatches(400, [&](int n) {
        const float s = 0.5f + 0.4f * std::sin(0.1f * n);
        fStore->setFloat(rows[0], n % 50 < 45 ? 1.0f : 0.0f);
        fStore->setFloat(rows[1], 0.05f + 0.2f * s);
        fStore->setFloat(rows[2], s);
        fStore->setFloat(rows[3], s);
        fStore->setFloat(rows[4], 1.0f - s);
        fStore->setFloat(rows[5], n % 100 < 50 ? 0.0f : 1.0f);
        fStore->setFloat(rows[6], 0.5f + 0.5f * s);
        fStore->setFloat(rows[7], 0.5f - 0.5f * s);
        if (n % 37 == 0)
            fStore->setFloat(rows[8], static_cast<float>(n));
        if (n % 120 == 60)
            source->sound(0.0f, n * 64);  // silent long enough for the tail to run out
        if (n % 120 == 0)
            source->sound(1.0f, n * 64);
        run(n * 64);
    });
    EXPECT_EQ(allocations, 0);
}

}  // namespace
