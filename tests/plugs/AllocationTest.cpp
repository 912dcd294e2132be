// After prepare, no plug and no chain allocates: each plug runs 1000 stereo batches at its
// usual settings with a parameter moving, and a six-plug chain runs with its bound rows
// moving, while the global allocator counts. This program replaces the global allocation
// functions with counting ones.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AEPlug.h"
#include "AEPlugChain.h"
#include "CountingAllocator.h"
#include "Model.h"
#include "PlugCases.h"

namespace {

// A batch of a decaying tone, silence every tenth batch.
bool fill(int n, float* left, float* right)
{
    const bool silent = n % 10 == 9;
    for (int i = 0; i < 64; ++i) {
        const float t = static_cast<float>(n * 64 + i);
        left[i] = silent ? 0.0f : 0.6f * std::sin(0.031f * t);
        right[i] = silent ? 0.0f : 0.6f * std::sin(0.047f * t);
    }
    return silent;
}

class PlugAllocation : public ::testing::TestWithParam<sPlugCase> {};

TEST_P(PlugAllocation, ProcessingAndMovingAParameterAllocatesNothing)
{
    const sPlugCase& c = GetParam();
    std::shared_ptr<iAEPlug> left = createAEPlug(c.keyword, nullptr);
    ASSERT_TRUE(left) << c.keyword;
    // A mono-only plug runs as a twin pair in a stereo chain.
    std::shared_ptr<iAEPlug> right = left->isStereo() ? left : createAEPlug(c.keyword, nullptr);
    ASSERT_TRUE(applySettings(c, *left));
    ASSERT_TRUE(applySettings(c, *right));
    const int moving = left->findParam(c.moving);
    ASSERT_GE(moving, 0);
    left->prepare(48000.0f, 64, true);
    if (right != left)
        right->prepare(48000.0f, 64, true);
    alignas(16) float l[64], r[64];
    float feedback = 0.0f;
    auto batch = [&](int n) {
        bool silent = fill(n, l, r);
        const float v = c.from + (c.to - c.from) * static_cast<float>(n % 100) / 99.0f;
        left->setParam(moving, v);
        if (right != left)
            right->setParam(moving, v);
        const bool bypass = n % 250 == 200;
        if (right == left) {
            left->process(64, bypass, &silent, l, r);
        } else {
            bool leftSilent = silent;
            left->process(64, bypass, &leftSilent, l, l);
            right->process(64, bypass, &silent, r, r);
        }
        feedback += left->getFeedback(0);
        if (n % 300 == 299)
            left->reset();
    };
    EXPECT_EQ(testalloc::allocationsOverBatches(1000, batch), 0) << c.keyword;
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i]));
    EXPECT_TRUE(std::isfinite(feedback));
}

INSTANTIATE_TEST_SUITE_P(Plugs, PlugAllocation, ::testing::ValuesIn(kActivePlugs),
                         [](const ::testing::TestParamInfo<sPlugCase>& i) { return std::string(i.param.keyword); });

// A bound maxTime or roundTo row that grows while the delay runs: the line was sized at
// prepare, so the change allocates nothing and the echo already in the line still sounds.
TEST(DelayAllocation, GrowingMaxTimeOrRoundToKeepsTheEchoesWithoutAllocating)
{
    // Each growth keeps the 50 ms delay at 2400 samples: with a grid of 480 or 2400 samples
    // 5000 ms are 2400 or 12000 samples.
    struct sGrowth {
        float maxTime, roundTo;
        const char* param;
        float value;
    };
    const sGrowth growths[] = {{100.0f, 0.0f, "maxTime", 10000.0f}, {5000.0f, 480.0f, "roundTo", 2400.0f}};
    for (const sGrowth& g : growths) {
        SCOPED_TRACE(g.param);
        std::shared_ptr<iAEPlug> plug = createAEPlug("delay", nullptr);
        ASSERT_TRUE(plug);
        plug->setParam(plug->findParam("maxTime"), g.maxTime);
        plug->setParam(plug->findParam("roundTo"), g.roundTo);
        plug->setParam(plug->findParam("time"), 50.0f);
        plug->prepare(48000.0f, 64, true);
        // 50 ms at 48000 Hz: the click at frame 0 comes back at frame 2400 (batch 37, frame 32).
        alignas(16) float l[64], r[64];
        float echo = 0.0f;
        long allocations = 0;
        for (int n = 0; n < 60; ++n) {
            for (int i = 0; i < 64; ++i)
                l[i] = r[i] = n == 0 && i == 0 ? 1.0f : 0.0f;
            if (n == 20) {
                testalloc::gAllocations = 0;
                testalloc::gCounting = true;
                plug->setParam(plug->findParam(g.param), g.value);
                testalloc::gCounting = false;
                allocations = testalloc::gAllocations.load();
            }
            bool silent = false;
            plug->process(64, false, &silent, l, r);
            if (n == 37)
                echo = l[32];
        }
        EXPECT_EQ(allocations, 0);
        EXPECT_EQ(echo, 1.0f);
    }
}

// Six plugs, every parameter on a row; the rows move while the chain runs.
TEST(PlugChainAllocation, ASixPlugChainWithMovingRowsAllocatesNothing)
{
    Model::tStorePtr store = Model::createStore(1024);
    Model::tHandlePtr handle = store->createObserverHandle(nullptr, false);
    const std::string text =
        "Plug\tParam\tValue\tMin\tMax\tScale\n"
        "gain\tdb\tGain\t-24\t6\n"
        "panWidth\tpan\tPan\n"
        "-\twidth\tWidth\n"
        "lp12\tfreq\tCutoff\t200\t18000\tlog\n"
        "lp6\tfreq\tCutoff\t200\t18000\tlog\n"
        "satLimit\tthreshold\tDrive\t0\t-18\n"
        "-\t<0\tMeter\t-60\t0\n"
        "distort\t[enabled]\tDirt\t0.5\t1\n"
        "-\tamount\tDirt\t0\t100\n";
    std::shared_ptr<scAEPlugChain> chain =
        scAEPlugChain::create(u"alloc", text, true, "FX_", store, handle, true, true);
    ASSERT_EQ(chain->getPlugCount(), 6);
    chain->prepare(48000.0f, 64, true);
    const char* rows[] = {"FX_Gain", "FX_Pan", "FX_Width", "FX_Cutoff", "FX_Drive", "FX_Dirt"};
    std::vector<int32_t> ids;
    for (const char* name : rows)
        ids.push_back(store->find(name));
    alignas(16) float l[64], r[64];
    auto batch = [&](int n) {
        bool silent = fill(n, l, r);
        for (size_t k = 0; k < ids.size(); ++k)
            store->setFloat(ids[k], static_cast<float>((n + 17 * static_cast<int>(k)) % 100) / 99.0f);
        store->flushObserver(handle);
        chain->process(64, false, &silent, l, r);
        int row = -1;
        float value = 0.0f;
        chain->getFeedback(0, &row, &value);
    };
    EXPECT_EQ(testalloc::allocationsOverBatches(1000, batch), 0);
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i]));
}

}  // namespace
