// The effect block family: every key reaches the factory in its order (blocks not in the
// program yet refuse to be made with a clear error), the cross-modulation of a parameter and
// the host-tempo position of tempo-synchronised blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "EffectBlockFamily.h"
#include "EffectBlockTypes.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

TEST(EffectBlockTypes, EveryKeyIsRegisteredInItsOrder)
{
    const std::vector<std::string> expected = {
        "cPlugChain", "cTremolo", "cBitColor", "cDelay",  "cChorus",         "cPhaser",
        "cWobbler",   "cFlutter", "cStereoWidth", "cPitchShifter", "cLimiter", "cReso12",
        "cResoX",     "cReso1",   "cSampleDegrader", "cAudioWaveViz", "cSimpleComp", "cSimpleReverb"};
    std::vector<std::string> keys;
    for (const auto& t : Block::getEffectBlockTypes()) {
        keys.push_back(t.key);
        EXPECT_NE(t.create, nullptr) << t.key;
    }
    EXPECT_EQ(keys, expected);

    Block::cBlockFactory factory;
    Block::registerEffectBlockTypes(factory);
    for (const std::string& k : expected)
        EXPECT_TRUE(factory.hasBlockType(k)) << k;
    EXPECT_EQ(factory.getBlockTypes().size(), expected.size());
}

class EffectFactoryTest : public cGraphFixture {};

TEST_F(EffectFactoryTest, EveryKeyOfTheFamilyIsMadeByTheFactory)
{
    for (const Block::sEffectBlockType& type : Block::getEffectBlockTypes()) {
        SCOPED_TRACE(type.key);
        freshGraph();
        const std::shared_ptr<Block::iBlock> block = fFactory->create(data("X", type.key, "", "X_"));
        ASSERT_NE(block, nullptr);
    }
}

TEST(EffectFamily, CrossModulationOfAParameter)
{
    struct sCase {
        float v, x, a, expected;
    };
    const sCase cases[] = {
        {0.3f, 1.0f, 1.0f, 1.0f},     // full amount upwards
        {0.3f, 1.0f, 0.0f, 0.0f},     // full amount downwards
        {0.3f, 0.0f, 0.9f, 0.3f},     // no modulation source
        {0.3f, 0.7f, 0.5f, 0.3f},     // amount in the middle: none
        {0.3f, 0.5f, 0.75f, 0.475f},  // k = 0.25: v + (1 - v) k
        {0.8f, 0.5f, 0.25f, 0.6f},    // k = -0.25: v (1 + k)
    };
    for (const sCase& c : cases)
        EXPECT_NEAR(Block::modulateByXMod(c.v, c.x, c.a), c.expected, 1e-6f) << c.v << " " << c.x << " " << c.a;
}

TEST(EffectFamily, CachedParameterMapsOncePerChange)
{
    auto store = Model::createStore(64);
    auto handle = store->createObserverHandle(nullptr, false);
    const std::string meta = Model::makeMetaString(0.5f, 1, 20.0f, 20000.0f, 0.5f);
    Block::cCachedParam p;
    p.bind(store, "Freq", -1, handle, meta.c_str(), true);
    EXPECT_NEAR(p.get(), 632.46f, 0.01f);  // mapped, not the raw 0.5

    store->setFloat(p.getRow(), 1.0f);
    EXPECT_NEAR(p.get(), 632.46f, 0.01f) << "the cached value until the change arrives";
    store->flushObserver(handle);
    EXPECT_NEAR(p.get(), 20000.0f, 0.5f);

    // A change of the meta range reaches the cache through the same notification.
    store->setData(store->find("Freq.meta"), "{ 0, 0, 0, 10 }", -1);
    store->flushObserver(handle);
    EXPECT_NEAR(p.get(), 10.0f, 1e-4f);
}

TEST(EffectFamily, HostTempoPositionJumpsWithTheHostAndRunsAtItsTempo)
{
    auto store = Model::createStore(64);
    const int32_t tempo = store->findOrCreate("HostTempo", Model::kFloatRow);
    const int32_t beat = store->findOrCreate("HostPositionBeat", Model::kFloatRow);
    const int32_t frac = store->findOrCreate("HostPositionFrac", Model::kFloatRow);
    store->setFloat(tempo, 120.0f);
    Block::cHostTempoSync sync(store);
    sync.setSampleRate(48000.0f);

    struct sStep {
        float beat, frac;
        double positionBefore;  // < 0: leave the running position as it is
        int frames;
        double expected;
    };
    const sStep steps[] = {
        {4.0f, 0.0f, 0.5, 0, 1.0},         // the host is 0.5 bar away: jump to it
        {4.0f, 0.0f, -1.0, 48000, 1.0},    // unchanged host: the running position
        {4.0f, 0.0f, -1.0, 0, 1.5},        // one second at 120 bpm is half a bar
        {6.0f, 0.08f, -1.0, 0, 1.5},       // 1.52 bars: within 0.025 of 1.5, no jump
        {8.0f, 0.5f, -1.0, 0, 2.125},      // far away again: jump
    };
    for (const sStep& s : steps) {
        store->setFloat(beat, s.beat);
        store->setFloat(frac, s.frac);
        if (s.positionBefore >= 0.0)
            sync.position = s.positionBefore;
        EXPECT_NEAR(sync.advance(s.frames), s.expected, 1e-9) << s.beat << "+" << s.frac;
    }
    EXPECT_DOUBLE_EQ(sync.barsPerSecond, 0.5);

    // A broken tempo keeps the last speed instead of poisoning the position.
    store->setFloat(tempo, std::numeric_limits<float>::quiet_NaN());
    sync.advance(48000);
    EXPECT_TRUE(std::isfinite(sync.advance(0)));
}

}  // namespace
