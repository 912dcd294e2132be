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

namespace {

struct sPlugCase {
    const char* keyword;
    std::vector<std::pair<const char*, float>> settings;
    // The parameter that moves while counting, between these two values.
    const char* moving;
    float from, to;
};

const sPlugCase kPlugs[] = {
    {"gain", {{"db", -6.0f}}, "db", -12.0f, 0.0f},
    {"vqgain", {{"x", 0.8f}, {"n", 40.0f}, {"k", -29.0f}}, "x", 0.5f, 0.9f},
    {"panWidth", {{"pan", 0.2f}, {"width", 0.7f}, {"type", 0.0f}}, "pan", 0.1f, 0.9f},
    {"delay", {{"maxTime", 500.0f}, {"time", 100.0f}}, "time", 50.0f, 300.0f},
    {"lp6", {{"freq", 1000.0f}}, "freq", 500.0f, 4000.0f},
    {"hp6", {{"freq", 200.0f}}, "freq", 100.0f, 800.0f},
    {"lp12", {{"freq", 2000.0f}, {"q", 0.707f}}, "freq", 500.0f, 8000.0f},
    {"bp12", {{"freq", 1000.0f}, {"q", 2.0f}}, "freq", 500.0f, 4000.0f},
    {"hp12", {{"freq", 200.0f}, {"q", 0.707f}}, "freq", 100.0f, 800.0f},
    {"notch12", {{"freq", 1000.0f}, {"q", 4.0f}}, "freq", 500.0f, 4000.0f},
    {"bpPeak", {{"freq", 1000.0f}, {"q", 1.0f}, {"db", 6.0f}}, "db", -6.0f, 6.0f},
    {"lpShelf", {{"freq", 200.0f}, {"q", 0.707f}, {"db", 6.0f}}, "freq", 100.0f, 400.0f},
    {"hpShelf", {{"freq", 5000.0f}, {"q", 0.707f}, {"db", -6.0f}}, "freq", 3000.0f, 8000.0f},
    {"satLimit", {{"threshold", -6.0f}, {"dispdecay", 500.0f}}, "threshold", -12.0f, 0.0f},
    {"distort", {{"amount", 50.0f}, {"distLP", 12000.0f}, {"highFreq", 6000.0f}, {"lowFreq", 150.0f}, {"mix", 100.0f}, {"shape", 1.0f}},
     "amount", 20.0f, 80.0f},
    {"modernSoftComp", {{"Threshold", -18.0f}, {"Ratio", 4.0f}, {"Attack", 5.0f}, {"Release", 50.0f}},
     "Threshold", -24.0f, -18.0f},
    {"tapeSat", {{"Drive", 0.3f}, {"LowStatus", 1.0f}, {"LowFreq", 0.5f}, {"LowWarmth", 0.5f}, {"HighStatus", 1.0f},
                 {"HighFreq", 0.5f}, {"HighComp", 0.5f}, {"Bias", 0.5f}},
     "Drive", 0.1f, 0.6f},
    {"magicDistort", {{"amount", 50.0f}, {"distLP", 12000.0f}, {"highFreq", 6000.0f}, {"lowFreq", 150.0f}, {"mix", 100.0f}, {"shape", 3.0f}},
     "amount", 20.0f, 80.0f},
    {"ambienceVerb", {{"Decay", 0.5f}, {"Damp", 0.3f}, {"Diffusion", 0.6f}}, "Decay", 0.1f, 0.9f},
    {"roomVerb", {{"Decay", 0.5f}, {"Damp", 0.3f}, {"Diffusion", 0.6f}}, "Decay", 0.1f, 0.9f},
    {"hallVerb", {{"Decay", 0.5f}, {"Damp", 0.3f}, {"Diffusion", 0.6f}}, "Damp", 0.1f, 0.9f},
    {"plateVerb", {{"Decay", 0.5f}, {"Damp", 0.3f}, {"Diffusion", 0.6f}}, "Diffusion", 0.0f, 1.0f},
};

void PrintTo(const sPlugCase& c, std::ostream* os) { *os << c.keyword; }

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
    for (const auto& s : c.settings) {
        const int index = left->findParam(s.first);
        ASSERT_GE(index, 0) << s.first;
        left->setParam(index, s.second);
        right->setParam(index, s.second);
    }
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

INSTANTIATE_TEST_SUITE_P(Plugs, PlugAllocation, ::testing::ValuesIn(kPlugs),
                         [](const ::testing::TestParamInfo<sPlugCase>& i) { return std::string(i.param.keyword); });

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
