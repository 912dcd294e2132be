// The demo's mix inserts ("MixFX.txt"): a low cut and a limiter on the host parameters "Mix Low
// Cut" and "Mix Limiter". They change the mix channels only, as the parameters move, and their
// settings travel with the state.
#include <cmath>

#include "DemoTestSupport.h"

using namespace demotest;

namespace {

// The mix's energy below about 150 Hz (a one-pole low pass run over it).
double lowEnergy(const std::vector<float>& x)
{
    const double a = std::exp(-2.0 * M_PI * 150.0 / kRate);
    double y = 0.0, sum = 0.0;
    for (float v : x) {
        y = (1.0 - a) * v + a * y;
        sum += y * y;
    }
    return sum;
}

}  // namespace

TEST_F(DemoTest, TheMixInsertsShapeTheMixChannelsOnlyAsTheirParametersMove)
{
    const std::vector<plugrender::sTimedEvent> events = everyPiece(100, static_cast<int64_t>(kRate / 4));
    const int64_t frames = static_cast<int64_t>(kRate * 3);
    const auto plain = render(events, frames);
    const auto limited = render(events, frames, {{"Mix Limiter", 0.75f}});
    const auto cut = render(events, frames, {{"Mix Low Cut", 0.5f}});
    ASSERT_EQ(plain.size(), 18u);
    for (size_t c = 2; c < plain.size(); ++c) {
        EXPECT_TRUE(limited[c] == plain[c]) << channelNames()[c];
        EXPECT_TRUE(cut[c] == plain[c]) << channelNames()[c];
    }
    // 0.75 puts the limiter's threshold at -18 dB: the mix is held near it.
    const float threshold = std::pow(10.0f, -18.0f / 20.0f);
    for (int c : {0, 1}) {
        ASSERT_GT(peak(plain[static_cast<size_t>(c)]), 2.0f * threshold);
        EXPECT_LT(peak(limited[static_cast<size_t>(c)]), 1.05f * threshold) << c;
        EXPECT_GT(peak(limited[static_cast<size_t>(c)]), 0.5f * threshold) << c;
    }
    // 0.5 puts the low cut at 632 Hz: little is left below 150 Hz.
    EXPECT_LT(lowEnergy(cut[0]), 0.2 * lowEnergy(plain[0]));
}

TEST_F(DemoTest, TheMixInsertSettingsTravelWithTheState)
{
    const std::vector<plugrender::sTimedEvent> events = everyPiece(100, static_cast<int64_t>(kRate / 4));
    const int64_t frames = static_cast<int64_t>(kRate * 2);
    const tParams saved = {{"Mix Limiter", 0.6f}, {"Mix Low Cut", 0.3f}};
    const auto direct = render(events, frames, saved);

    boot();
    setParams(saved);
    const std::vector<uint8_t> blob = fRenderer->getStateBlob();
    boot();
    fRenderer->setStateBlob(blob);
    const auto reopened = prepareAndRender(events, frames);
    for (size_t c = 0; c < direct.size(); ++c)
        EXPECT_TRUE(reopened[c] == direct[c]) << channelNames()[c];
    EXPECT_FALSE(reopened[0] == render(events, frames)[0]) << "the settings make a difference";
}
