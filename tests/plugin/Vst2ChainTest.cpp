// The whole chain a host talks to: the VST2 adapter around the framework processor around a
// recording product. What the product does on its host side arrives at the VST2 host.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "PluginTestSupport.h"
#include "platform/PlugWrap/JUCE/Vst2Adapter.h"

namespace {

struct sCall {
    int32_t opcode, index;
    float opt;
    bool operator==(const sCall& o) const { return opcode == o.opcode && index == o.index && opt == o.opt; }
};
// The callback gets no fixture pointer from this code, so it finds the current test's list here;
// while this is null, nothing is recorded.
std::vector<sCall>* gCalls = nullptr;

intptr_t chainHostCallback(VstEffectRecord*, int32_t opcode, int32_t index, intptr_t, void*, float opt)
{
    if (opcode == 1)
        return 2400;
    // These four opcodes still get 0 as their answer but stay out of the list, so they cannot
    // upset a test that compares the whole list.
    if (gCalls && opcode != 7 && opcode != 16 && opcode != 17 && opcode != 23)
        gCalls->push_back({opcode, index, opt});
    return 0;
}

class Vst2ChainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the adapter is built, so host calls made during construction are recorded
        // too; tests clear the list before the step they measure.
        gCalls = &calls;
        effect = new Vst2Adapter(&chainHostCallback, std::make_unique<JuceWrapFilter>(plugintest::fakeFactory(log)));
        record = effect->getEffectRecord();
    }
    void TearDown() override
    {
        // Dispatched while gCalls is still set, so host calls made here land in a live vector.
        record->dispatch(record, 1, 0, 0, nullptr, 0.0f);
        gCalls = nullptr;
    }

    plugintest::sProductLog log;
    std::vector<sCall> calls;
    Vst2Adapter* effect = nullptr;
    VstEffectRecord* record = nullptr;
};

TEST_F(Vst2ChainTest, AnEditGestureFromTheProductReachesTheHostAsBeginAutomateEnd)
{
    ASSERT_NE(log.host, nullptr);
    calls.clear();
    EXPECT_TRUE(log.host->beginEditParam(1));
    log.host->setEditParam(1, 0.75f);
    log.host->endEditParam(1);
    // Compares the entire list, so an extra, missing or reordered call fails; 0.75 is exact in
    // binary, which makes the float == dependable.
    EXPECT_EQ(calls, (std::vector<sCall>{{43, 1, 0.0f}, {0, 1, 0.75f}, {44, 1, 0.0f}}));
    EXPECT_FLOAT_EQ(record->getParameter(record, 1), 0.75f);
}

TEST_F(Vst2ChainTest, TheProductsLatencyAtTheHostsRateIsAnnouncedOnResume)
{
    record->dispatch(record, 10, 0, 0, nullptr, 88200.0f);
    record->dispatch(record, 11, 0, 256, nullptr, 0.0f);
    calls.clear();
    record->dispatch(record, 12, 0, 1, nullptr, 0.0f);
    EXPECT_EQ(record->initialDelay, 256);
    int ioChanged = 0, display = 0;
    for (const sCall& c : calls) {
        // Each match adds 1, so other opcodes and their order don't matter, but a repeated
        // announcement fails.
        ioChanged += c.opcode == 13;
        display += c.opcode == 42;
    }
    EXPECT_EQ(ioChanged, 1);
    EXPECT_EQ(display, 1);
}

}  // namespace
