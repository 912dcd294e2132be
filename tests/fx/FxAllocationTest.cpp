// Effect blocks allocate nothing on the audio thread once prepared: rows moving every batch,
// switching on and off, the reset row and tails running out included.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CountingAllocator.h"
#include "EffectBlockTypes.h"
#include "FxTestSupport.h"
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

namespace {

class FxFamilyAllocationTest : public cGraphFixture {};

// Every block of the family, with each of its own rows moving every batch between 0 and 1 (and
// now and then beyond), switching on and off, the host tempo moving, the reset row and silences
// long enough for the tails to run out.
TEST_F(FxFamilyAllocationTest, NoBlockOfTheFamilyAllocatesOnceItIsPrepared)
{
    std::vector<std::string> keys;
    for (const Block::sEffectBlockType& type : Block::getEffectBlockTypes())
        keys.push_back(type.key);
    // The effect blocks made outside the family's table.
    for (const char* key : {"cTransientShaper", "cTransientShaperFX", "cShaperFXAutomation", "cTransientTrig"})
        keys.push_back(key);
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        freshGraph();
        for (const char* row : {"HostTempo", "HostPositionBeat", "HostPositionFrac"})
            fStore->setFloat(fStore->findOrCreate(row, Model::kFloatRow), row[4] == 'T' ? 120.0f : 0.0f);
        auto* source = addTest<cSignalSource>("Src");
        source->fGen = [](int64_t f, int c) { return 0.3f * std::sin(0.01f * static_cast<float>(f) + c); };
        add("FX", key, fxtest::confFor(key), "FX_");
        connect("Src.out", "FX.in");
        connect("FX.out", "outAudio");
        prepare(48000.0f);
        // The block's own rows, and the automation's controls (markers such as ".meta" left alone).
        std::vector<int32_t> rows;
        for (int32_t r = 0; r < fStore->getObjectCount(); ++r) {
            const std::string name = fStore->getName(r);
            if (!fStore->isObject(r) && (name.rfind("FX_", 0) == 0 || name.rfind("sfx_", 0) == 0) && name.find('.') == std::string::npos &&
                name != "FX_Enable")
                rows.push_back(r);
        }
        if (key != "cPlugChain") {  // the chain's rows are named by its plugs
            ASSERT_FALSE(rows.empty());
        }
        const int32_t enable = fStore->findOrCreate("FX_Enable", Model::kFloatRow);
        const int32_t reset = fStore->findOrCreate("FX_ResetCounter", Model::kFloatRow);
        const int32_t tempo = fStore->find("HostTempo");
        fStore->setFloat(enable, 1.0f);
        for (int n = 0; n < 8; ++n)
            run(n * 64);
        const long allocations = testalloc::allocationsOverBatches(300, [&](int n) {
            for (size_t i = 0; i < rows.size(); ++i) {
                const float s = 0.5f + 0.5f * std::sin(0.13f * static_cast<float>(n) + static_cast<float>(i));
                fStore->setFloat(rows[i], n % 97 == 50 ? 1.5f * s - 0.25f : s);
            }
            fStore->setFloat(enable, n % 60 < 50 ? 1.0f : 0.0f);
            fStore->setFloat(tempo, 60.0f + static_cast<float>(n % 7) * 20.0f);
            if (n % 41 == 0)
                fStore->setFloat(reset, static_cast<float>(n));
            if (n % 150 == 70)
                source->sound(0.0f, (n + 8) * 64);  // silent long enough for tails to run out
            if (n % 150 == 0)
                source->sound(1.0f, (n + 8) * 64);
            run((n + 8) * 64);
        });
        EXPECT_EQ(allocations, 0);
    }
}

}  // namespace
