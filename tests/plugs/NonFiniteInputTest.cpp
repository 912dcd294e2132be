// One NaN or infinite sample in a run of signal: every plug's output is finite again from the
// next batch on, and the plug still passes sound afterwards. A silent stretch after the bad
// sample lets the plugs with a tail detector go to sleep; they must not sleep holding it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>

#include "AEPlug.h"
#include "PlugCases.h"

namespace {

enum eBad { kBadNaN, kBadPlusInf, kBadMinusInf };
const char* const kBadNames[] = {"NaN", "PlusInf", "MinusInf"};

float badValue(int bad)
{
    switch (bad) {
    case kBadNaN:
        return std::numeric_limits<float>::quiet_NaN();
    case kBadPlusInf:
        return std::numeric_limits<float>::infinity();
    default:
        return -std::numeric_limits<float>::infinity();
    }
}

// A stereo pair of plugs: one stereo plug, or a mono plug and its twin.
struct sPair {
    std::shared_ptr<iAEPlug> left, right;

    void process(bool* silent, float* l, float* r)
    {
        if (left == right) {
            left->process(64, false, silent, l, r);
            return;
        }
        bool leftSilent = *silent;
        left->process(64, false, &leftSilent, l, l);
        right->process(64, false, silent, r, r);
        *silent = *silent && leftSilent;
    }
};

class NonFiniteInput : public ::testing::TestWithParam<std::tuple<sPlugCase, int>> {};

TEST_P(NonFiniteInput, OutputIsFiniteFromTheNextBatchAndSoundStillPasses)
{
    const sPlugCase& c = std::get<0>(GetParam());
    const float bad = badValue(std::get<1>(GetParam()));
    sPair plug;
    plug.left = createAEPlug(c.keyword, nullptr);
    ASSERT_TRUE(plug.left);
    plug.right = plug.left->isStereo() ? plug.left : createAEPlug(c.keyword, nullptr);
    for (iAEPlug* p : {plug.left.get(), plug.right.get()}) {
        ASSERT_TRUE(applySettings(c, *p)) << c.keyword;
        p->prepare(48000.0f, 64, true);
    }

    alignas(16) float l[64], r[64];
    int n = 0;
    auto signal = [&]() {
        for (int i = 0; i < 64; ++i, ++n) {
            l[i] = 0.5f * std::sin(0.031f * static_cast<float>(n));
            r[i] = 0.5f * std::sin(0.047f * static_cast<float>(n));
        }
        bool silent = false;
        plug.process(&silent, l, r);
    };
    auto silence = [&]() {
        for (int i = 0; i < 64; ++i)
            l[i] = r[i] = 0.0f;
        n += 64;
        bool silent = true;
        plug.process(&silent, l, r);
    };
    auto expectFinite = [&](const char* where, int batch) {
        for (int i = 0; i < 64; ++i)
            ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i]))
                << c.keyword << ": " << where << " batch " << batch << " frame " << i << ": " << l[i] << ", " << r[i];
    };

    for (int b = 0; b < 20; ++b)
        signal();
    // The bad sample in both channels of one batch of signal.
    for (int i = 0; i < 64; ++i, ++n) {
        l[i] = 0.5f * std::sin(0.031f * static_cast<float>(n));
        r[i] = 0.5f * std::sin(0.047f * static_cast<float>(n));
    }
    l[10] = bad;
    r[37] = bad;
    bool silent = false;
    plug.process(&silent, l, r);

    for (int b = 0; b < 5; ++b) {
        signal();
        expectFinite("signal after", b);
    }
    // Long enough for every tail detector to give up.
    for (int b = 0; b < 400; ++b) {
        silence();
        expectFinite("silence after", b);
    }
    double energy = 0.0;
    for (int b = 0; b < 150; ++b) {
        signal();
        expectFinite("signal again", b);
        if (b >= 130)
            for (int i = 0; i < 64; ++i)
                energy += static_cast<double>(l[i]) * l[i] + static_cast<double>(r[i]) * r[i];
    }
    EXPECT_GT(energy, 1e-4) << c.keyword << " no longer passes sound";
}

INSTANTIATE_TEST_SUITE_P(Plugs, NonFiniteInput,
                         ::testing::Combine(::testing::ValuesIn(kActivePlugs),
                                            ::testing::Values(kBadNaN, kBadPlusInf, kBadMinusInf)),
                         [](const ::testing::TestParamInfo<std::tuple<sPlugCase, int>>& i) {
                             return std::string(std::get<0>(i.param).keyword) + "_" + kBadNames[std::get<1>(i.param)];
                         });

}  // namespace
