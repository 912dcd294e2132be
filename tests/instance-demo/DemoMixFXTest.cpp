// The demo's mix inserts ("MixFX.txt"): a low cut, a compressor and a limiter on the host
// parameters "Mix Low Cut", "Mix Compressor" and "Mix Limiter", and the room reverb on a send
// ("RoomVerb.txt", "Room Reverb"), an echo on a send from the snare ("Snare Echo") and a width on
// the overheads ("Overhead Width"). They change the mix channels only, as the parameters move,
// and their settings travel with the state.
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
    // 0.75 drives the mix 9 dB into the limiter's ceiling of -0.3 dBFS: the peaks stay at the
    // ceiling and the kit gets louder, not quieter.
    const float ceiling = std::pow(10.0f, -0.3f / 20.0f);
    for (int c : {0, 1}) {
        const std::vector<float>& before = plain[static_cast<size_t>(c)];
        const std::vector<float>& after = limited[static_cast<size_t>(c)];
        ASSERT_LT(peak(before), ceiling);
        EXPECT_LE(peak(after), ceiling) << c;
        EXPECT_GT(peak(after), 0.95f * ceiling) << c;
        double sumBefore = 0.0, sumAfter = 0.0;
        for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
            sumBefore += static_cast<double>(before[i]) * before[i];
            sumAfter += static_cast<double>(after[i]) * after[i];
        }
        EXPECT_GT(sumAfter, 4.0 * sumBefore) << c;  // 6 dB louder at least
    }
    // 0.5 puts the low cut at 632 Hz: little is left below 150 Hz.
    EXPECT_LT(lowEnergy(cut[0]), 0.2 * lowEnergy(plain[0]));
}

TEST_F(DemoTest, TheMixInsertSettingsTravelWithTheState)
{
    const std::vector<plugrender::sTimedEvent> events = everyPiece(100, static_cast<int64_t>(kRate / 4));
    const int64_t frames = static_cast<int64_t>(kRate * 2);
    const tParams saved = {{"Mix Limiter", 0.6f}, {"Mix Low Cut", 0.3f}, {"Mix Compressor", 0.5f}, {"Room Reverb", 0.3f},
                           {"Snare Echo", 0.4f},  {"Overhead Width", 0.8f}};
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

namespace {

// The mix's energy in [from, to).
double energy(const std::vector<float>& x, int64_t from, int64_t to)
{
    double sum = 0.0;
    for (int64_t i = from; i < to && i < static_cast<int64_t>(x.size()); ++i)
        sum += static_cast<double>(x[static_cast<size_t>(i)]) * x[static_cast<size_t>(i)];
    return sum;
}

}  // namespace

TEST_F(DemoTest, TheBusCompressorEvensTheMixAndMakesUpItsLevel)
{
    // Loud and soft hits in turn: the compressor narrows the gap between them.
    std::vector<plugrender::sTimedEvent> events;
    const int64_t spacing = static_cast<int64_t>(kRate / 4);
    for (int i = 0; i < 12; ++i)
        events.push_back(noteOn(100 + i * spacing, 38, static_cast<uint8_t>(i % 2 ? 40 : 127)));
    const int64_t frames = static_cast<int64_t>(kRate * 3.5);
    const auto plain = render(events, frames);
    const auto squeezed = render(events, frames, {{"Mix Compressor", 0.7f}});
    for (size_t c = 2; c < plain.size(); ++c)
        EXPECT_TRUE(squeezed[c] == plain[c]) << channelNames()[c];
    auto loudToSoft = [&](const std::vector<float>& x) {
        return energy(x, 100 + 10 * spacing, 100 + 11 * spacing) / energy(x, 100 + 11 * spacing, 100 + 12 * spacing);
    };
    EXPECT_LT(loudToSoft(squeezed[0]), 0.5 * loudToSoft(plain[0]));
    // The automatic make-up brings the soft hits up.
    EXPECT_GT(energy(squeezed[0], 100 + 11 * spacing, 100 + 12 * spacing),
              energy(plain[0], 100 + 11 * spacing, 100 + 12 * spacing));
}

TEST_F(DemoTest, TheRoomReverbSendAddsARoomThatRingsOnAfterTheLastHit)
{
    const std::vector<plugrender::sTimedEvent> events = {noteOn(100, 38, 120)};
    const int64_t frames = static_cast<int64_t>(kRate * 3);
    const auto dry = render(events, frames);
    const auto wet = render(events, frames, {{"Room Reverb", 0.4f}});
    for (size_t c = 2; c < dry.size(); ++c)
        EXPECT_TRUE(wet[c] == dry[c]) << channelNames()[c];
    // Between 1 and 1.5 s the snare itself has died away; the room has not.
    const int64_t from = static_cast<int64_t>(kRate), to = static_cast<int64_t>(kRate * 1.5);
    for (int c : {0, 1}) {
        EXPECT_GT(energy(wet[static_cast<size_t>(c)], from, to), 10.0 * energy(dry[static_cast<size_t>(c)], from, to) + 1e-6)
            << c;
        // A send, not an insert: the hit itself is still there at its level.
        EXPECT_GT(peak(wet[static_cast<size_t>(c)]), 0.9f * peak(dry[static_cast<size_t>(c)]));
    }
    // Off again at 0: the reverb is bypassed and the send silent.
    EXPECT_TRUE(render(events, frames, {{"Room Reverb", 0.0f}})[0] == dry[0]);
}

TEST_F(DemoTest, TheSnareEchoRepeatsTheSnareOnTheDottedEighthOfTheHostTempo)
{
    const std::vector<plugrender::sTimedEvent> events = {noteOn(100, 38, 120)};
    const int64_t frames = static_cast<int64_t>(kRate * 2);
    const auto dry = render(events, frames);
    const auto wet = render(events, frames, {{"Snare Echo", 0.5f}});
    for (size_t c = 2; c < dry.size(); ++c)
        EXPECT_TRUE(wet[c] == dry[c]) << channelNames()[c];
    // At 120 bpm a dotted eighth is 0.375 s: nothing is added before the first repeat.
    const int64_t repeat = 100 + static_cast<int64_t>(kRate * 0.375);
    int64_t onset = -1;
    for (int64_t i = 0; i < frames && onset < 0; ++i)
        for (int c : {0, 1})
            if (std::fabs(wet[static_cast<size_t>(c)][static_cast<size_t>(i)] - dry[static_cast<size_t>(c)][static_cast<size_t>(i)]) > 1e-3f)
                onset = i;
    EXPECT_GE(onset, repeat - 2);  // the lines read between samples
    EXPECT_LT(onset, repeat + 64);
    // The repeats go on after the first (the feedback), from side to side.
    std::vector<float> added[2];
    for (int c : {0, 1})
        for (int64_t i = 0; i < frames; ++i)
            added[c].push_back(wet[static_cast<size_t>(c)][static_cast<size_t>(i)] - dry[static_cast<size_t>(c)][static_cast<size_t>(i)]);
    const int64_t second = repeat + static_cast<int64_t>(kRate * 0.375);
    for (int c : {0, 1})
        EXPECT_GT(energy(added[c], second, second + static_cast<int64_t>(kRate * 0.2)), 1e-4) << c;
    EXPECT_NE(energy(added[0], repeat, second), energy(added[1], repeat, second));
}

TEST_F(DemoTest, TheOverheadWidthNarrowsAndWidensTheOverheadsInTheMix)
{
    const std::vector<plugrender::sTimedEvent> events = everyPiece(100, static_cast<int64_t>(kRate / 4));
    const int64_t frames = static_cast<int64_t>(kRate * 2.5);
    const auto usual = render(events, frames);
    EXPECT_TRUE(render(events, frames, {{"Overhead Width", 0.5f}})[0] == usual[0]) << "50 % is the default";
    const auto narrow = render(events, frames, {{"Overhead Width", 0.0f}});
    const auto wide = render(events, frames, {{"Overhead Width", 1.0f}});
    for (size_t c = 2; c < usual.size(); ++c) {
        EXPECT_TRUE(narrow[c] == usual[c]) << channelNames()[c];
        EXPECT_TRUE(wide[c] == usual[c]) << channelNames()[c];
    }
    auto sideEnergy = [&](const std::vector<std::vector<float>>& x) {
        double sum = 0.0;
        for (size_t i = 0; i < x[0].size(); ++i) {
            const double s = static_cast<double>(x[0][i]) - x[1][i];
            sum += s * s;
        }
        return sum;
    };
    EXPECT_LT(sideEnergy(narrow), 0.95 * sideEnergy(usual));
    EXPECT_GT(sideEnergy(wide), 1.05 * sideEnergy(usual));
}
