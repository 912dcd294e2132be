// The delay block in a graph: its echoes against a reference worked out here from the echo
// trains (time, tempo sync, swing, ping-pong, feedback), its filters, switching it on and off
// without clicks, the tail that rings out and then costs nothing, the reset row, and bad rows
// and rates that must still give finite output.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "DelayBlock.h"
#include "FxTestBasics.h"
#include "FxTestSupport.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

using fxtest::kRate;

// Fixture of these tests. A test builds the block with build(), sets its rows, hands fSource a
// generator of input samples by frame and channel, and reads the output that runFrames() collects
// per channel. FX_Enable is 0 by default, so tests that want echoes set it first.
class DelayBlockTest : public fxtest::cFxGraphFixture {
protected:
    // Adds the block to the graph and returns it as its own type. The cast gives null if the
    // factory made something else.
    Block::cDelayBlock* build(const std::string& conf = "", float rate = kRate)
    {
        setHostRows();
        fBlock = dynamic_cast<Block::cDelayBlock*>(addFx("cDelay", conf, rate).get());
        return fBlock;
    }

    // Not owned: the graph holds the block, so this pointer is stale once fRoot is reset and has
    // to be cleared or renewed by build().
    Block::cDelayBlock* fBlock = nullptr;
};

// A few input samples per channel in the second batch, nothing elsewhere.
const std::map<int64_t, float> kBurst[2] = {{{64, 1.0f}, {70, -0.5f}}, {{64, 0.25f}, {90, 0.8f}}};

float burst(int64_t frame, int channel)
{
    // find() instead of operator[], because the maps are const and a missing frame has to read as
    // silence.
    auto it = kBurst[channel].find(frame);
    return it == kBurst[channel].end() ? 0.0f : it->second;
}

// One row of the settings table. The last two fields are indexed by channel and come from hand
// calculation, so that they can check impulseResponse() as well as the block.
struct sDelayCase {
    const char* name;
    std::string conf;
    float time, swing, pingPong, level;
    float sync;         // "TempoSync"
    float useHost;      // "UseHostTempoRead"
    float hostTempo, playerTempo;
    int firstEcho[2];   // frames from an input sample to its first echo, worked out by hand
    float firstGain[2];
};

// The seconds between echoes of one train's half period.
double echoSeconds(const sDelayCase& c)
{
    // Without sync the time control is squared: 0.1 gives 0.01 s, or 480 frames at 48000. The
    // floor of 0.00005 s keeps l at 4.8 frames, so F is still 1 at the smallest swing and F - 1
    // stays a valid index.
    if (c.sync < 0.5f)
        return std::max(static_cast<double>(c.time * c.time), 0.00005);
    const float tempo = c.useHost == 1.0f ? c.hostTempo : c.playerTempo;
    // With sync the time is a fraction of four beats, 240 / tempo seconds: 0.25 at tempo 120 gives
    // 0.5 s, and 0.125 at tempo 150 gives 0.2 s. It is not squared here.
    return c.time * 240.0 / tempo;
}

// The echoes of a unit impulse on the channel: train B first after F - 1 frames and then every
// L, falling by fb per L; train A every L; ping-pong splits the trains between the channels.
std::vector<double> impulseResponse(const sDelayCase& c, int channel, int frames)
{
    // Swing 0 to 1 maps to 0.25 to 0.75 of the full period, so 0.5 puts train B halfway between
    // the echoes of train A.
    const float sr = c.swing * 0.5f + 0.25f;
    const float l = kRate * static_cast<float>(echoSeconds(c)) * 2.0f;
    // Both lengths are cut to whole frames from the same unrounded l. For time 0.12 and swing 0.9,
    // l is 1382.4, so L is 1382 and F is int(0.7 * 1382.4) = 967, which puts the first echo at
    // 966.
    const int L = static_cast<int>(l);
    const int F = static_cast<int>(sr * l);
    const double share = channel == 0 ? c.pingPong : 1.0 - c.pingPong;  // of train A
    std::vector<double> h(frames, 0.0);
    // Level 0 means no feedback: one echo from train B is left and train A is silent. Returning
    // here also keeps the floor of 0.01 below from adding faint repeats.
    if (c.level <= 0.0f) {
        if (F - 1 < frames)
            h[F - 1] = 2.0 * (1.0 - share);
        return h;
    }
    // A full period spans two half periods, so the level counts twice: 0.5 gives fb 0.25 per L.
    const double fb = std::pow(std::max(c.level, 0.01f), 2.0);
    // The part of the decay that belongs to the first F frames. Dividing train A by it makes its
    // echo at L fall only for the distance since train B's first echo: with fb 0.25 and sr 0.5, k
    // is 0.5 and the gain at full share is 2 * 0.25 / 0.5 = 1.
    const double k = std::pow(fb, static_cast<double>(sr));
    for (int j = 0; F - 1 + j * L < frames; ++j)
        h[F - 1 + j * L] += 2.0 * (1.0 - share) * std::pow(fb, j);
    // Starts at 1, since j = 0 would be the dry input itself. The reference holds no dry sound, so
    // the comparison also fails if the input leaks into the output while the block is on.
    for (int j = 1; j * L < frames; ++j)
        h[j * L] += 2.0 * share * std::pow(fb, j) / k;
    return h;
}

TEST_F(DelayBlockTest, EchoesMatchTheEchoTrainsForATableOfSettings)
{
    // Each firstEcho is F - 1 for a channel that hears train B, and L for one that hears train A
    // alone, as channel 0 does with ping-pong 1 (3840) and channel 1 with ping-pong 0 (2160).
    const sDelayCase cases[] = {
        {"usual", "", 0.1f, 0.5f, 0.5f, 0.67f, 0.0f, 0.0f, 120.0f, 120.0f, {479, 479}, {1.0f, 1.0f}},
        {"one echo", "", 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 120.0f, 120.0f, {11999, 11999}, {1.0f, 1.0f}},
        {"ping-pong 1", "", 0.2f, 0.5f, 1.0f, 0.5f, 0.0f, 0.0f, 120.0f, 120.0f, {3840, 1919}, {1.0f, 2.0f}},
        {"ping-pong 0 swing 0.2", "", 0.15f, 0.2f, 0.0f, 0.6f, 0.0f, 0.0f, 120.0f, 120.0f, {755, 2160}, {2.0f, 1.0295006f}},
        {"swing 0.9 long feedback", "", 0.12f, 0.9f, 0.3f, 0.9f, 0.0f, 0.0f, 120.0f, 120.0f, {966, 966}, {1.4f, 0.6f}},
        {"player tempo", "", 0.25f, 0.5f, 0.5f, 0.4f, 1.0f, 0.0f, 60.0f, 120.0f, {23999, 23999}, {1.0f, 1.0f}},
        {"host tempo", "", 0.125f, 0.5f, 0.5f, 0.4f, 1.0f, 1.0f, 150.0f, 100.0f, {9599, 9599}, {1.0f, 1.0f}},
        {"mono", "mono", 0.2f, 0.5f, 0.25f, 0.7f, 0.0f, 0.0f, 120.0f, 120.0f, {1919, 1919}, {1.5f, 0.5f}},
    };
    for (const sDelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        build(c.conf);
        set("FX_Enable", 1.0f);
        set("FX_Time", c.time);
        set("FX_Swing", c.swing);
        set("FX_PingPong", c.pingPong);
        set("FX_Level", c.level);
        set("FX_TempoSync", c.sync);
        set("UseHostTempoRead", c.useHost);
        set("HostTempo", c.hostTempo);
        set("MidiPlayerTempoRead", c.playerTempo);
        fSource->fGen = burst;

        const float l = kRate * static_cast<float>(echoSeconds(c)) * 2.0f;
        // Three full periods and a margin for the burst, capped to keep the slow cases short. The
        // player tempo case has l = 48000 and would want 144256 frames; 100000 still takes in two
        // echoes of each train.
        const int frames = std::min(static_cast<int>(l) * 3 + 256, 100000);
        std::vector<float> out[2];
        runFrames(frames, out);
        const int channels = c.conf == "mono" ? 1 : 2;
        for (int ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(ch);
            const std::vector<double> h = impulseResponse(c, ch, frames);
            // Checks the reference before it is used, so that a mistake in impulseResponse() isn't
            // taken for one in the block.
            EXPECT_NEAR(h[c.firstEcho[ch]], c.firstGain[ch], 1e-5) << "the reference's own first echo";
            double worst = 0.0;
            int worstAt = -1;
            for (int n = 0; n < frames; ++n) {
                double expected = 0.0;
                // Convolution with the few nonzero input samples: each adds the response shifted
                // to its own frame, and nothing before it.
                for (const auto& [at, x] : kBurst[ch])
                    if (n >= at)
                        expected += x * h[n - at];
                const double err = std::fabs(out[ch][n] - expected);
                if (err > worst) {
                    worst = err;
                    worstAt = n;
                }
            }
            EXPECT_LT(worst, 1e-4) << "at frame " << worstAt;
            // Only the sample at 64 can sound here, because the later burst samples have their
            // first echoes later still. This ties the output to the hand-worked numbers without
            // going through the reference.
            EXPECT_NEAR(out[ch][64 + c.firstEcho[ch]], c.firstGain[ch] * kBurst[ch].at(64), 1e-4);
        }
    }
}

TEST_F(DelayBlockTest, ConfChoosesChannelsAndSidechain)
{
    struct sCase {
        const char* conf;
        int channels;
        bool sidechain;
    };
    // The pairs show that the match is case-sensitive ("Mono" stays at two channels), that a
    // longer word starting with "mono" counts, and that "sidechain" adds a port without changing
    // the channel count.
    const sCase cases[] = {{"", 2, false}, {"mono", 1, false}, {"monophonic", 1, false},
                           {"Mono", 2, false}, {"sidechain", 2, true}, {"stereo", 2, false}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.conf);
        freshGraph();
        auto b = fFactory->create(data("D", "cDelay", c.conf, "D_"));
        auto* d = dynamic_cast<Block::cDelayBlock*>(b.get());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->getChannelCount(), c.channels);
        EXPECT_EQ(b->getPortManager()->findPort("insidechain") >= 0, c.sidechain);
    }
}

TEST_F(DelayBlockTest, RowsAreMadeWithTheirDefaults)
{
    build();
    const std::pair<const char*, float> rows[] = {
        {"FX_Enable", 0.0f},  {"FX_Time", 0.43f},    {"FX_Level", 0.67f},     {"FX_Swing", 0.5f},
        {"FX_PingPong", 0.5f}, {"FX_TempoSync", 0.0f}, {"FX_Filter_Hi", 1.0f}, {"FX_Filter_Lo", 0.0f},
        {"MidiPlayerTempoRead", 120.0f}, {"UseHostTempoRead", 0.0f}, {"FX_ResetCounter", 0.0f}};
    expectRowDefaults(rows);
}

TEST_F(DelayBlockTest, FiltersInTheFeedbackDullOrThinTheEchoesAndSwitchOffAtTheirEnds)
{
    struct sCase {
        const char* name;
        float hi, lo;
        bool alternating;    // input at the highest frequency, else a steady level
        double maxRatio;     // echo energy against the unfiltered echoes
        double minRatio;
    };
    const sCase cases[] = {
        {"high-cut dulls a buzz", 0.3f, 0.0f, true, 0.05, 0.0},
        {"low-cut thins a steady level", 1.0f, 0.7f, false, 0.2, 0.0},
        {"high-cut leaves a steady level", 0.6f, 0.0f, false, 1.2, 0.8},
        {"both off at their ends", 1.0f, 0.0f, true, 1.000001, 0.999999},
    };
    // Sums the squares of channel 0 only; ping-pong stays at its default of 0.5, which shares the
    // trains evenly between the channels.
    auto echoEnergy = [&](float hi, float lo, bool alternating) {
        restart();
        build();
        set("FX_Enable", 1.0f);
        set("FX_Time", 0.1f);
        set("FX_Filter_Hi", hi);
        set("FX_Filter_Lo", lo);
        // A burst of 128 frames. Alternating signs give the highest frequency the rate can hold,
        // where a high-cut bites hardest; the steady level is mostly low frequencies, which a
        // low-cut removes.
        fSource->fGen = [alternating](int64_t f, int) {
            if (f < 64 || f >= 192)
                return 0.0f;
            return alternating ? ((f & 1) ? -0.5f : 0.5f) : 0.5f;
        };
        std::vector<float> out[2];
        runFrames(4096, out);
        double e = 0.0;
        for (float v : out[0])
            e += static_cast<double>(v) * v;
        return e;
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const double plain = echoEnergy(1.0f, 0.0f, c.alternating);
        const double filtered = echoEnergy(c.hi, c.lo, c.alternating);
        // Guards the ratios: with almost no plain echo, the division would mean nothing.
        ASSERT_GT(plain, 0.1);
        EXPECT_LE(filtered / plain, c.maxRatio);
        EXPECT_GE(filtered / plain, c.minRatio);
    }
}

TEST_F(DelayBlockTest, OffPassesTheInputUnchangedAndSwitchingNeverClicks)
{
    build();
    set("FX_Time", 0.15f);
    set("FX_Level", 0.8f);
    // Off from the start: a steady 440 Hz tone at half scale and a batch level of 0.5 passes
    // sample for sample, at the input's level.
    expectPassThrough(fxtest::tone(0.5f, 440.0f, kRate));
    // Switching every few batches: the largest step stays that of the tone and its echoes.
    std::vector<float> out[2];
    // On at batch 0, off at 7, on at 14 and so on, so each state holds for 448 frames. A hard cut
    // of the half-scale tone could step by as much as 0.5, far over the limit below.
    for (int n = 0; n < 60; ++n) {
        if (n % 7 == 0)
            set("FX_Enable", (n / 7) % 2 == 0 ? 1.0f : 0.0f);
        runFrames(64, out);
    }
    const float largest = std::max(fxtest::largestStep(out[0]), fxtest::largestStep(out[1]));
    // One period step of the tone is 0.25 * 2 pi 440 / 48000 = 0.0144; echoes add a few times that.
    EXPECT_LT(largest, 0.06f);
}

TEST_F(DelayBlockTest, TheTailRingsOutThenTheBlockGoesSilentAndStopsWorking)
{
    build();
    set("FX_Enable", 1.0f);
    set("FX_Time", 0.1f);
    set("FX_Level", 0.67f);
    fSource->fGen = [](int64_t f, int) { return f < 128 ? 0.5f : 0.0f; };
    std::vector<float> out[2];
    runFrames(128, out);
    // The source now reports level 0, so what sounds from here on is the block's own tail.
    // Clearing fLevels next makes its first entry the first silent batch, which the count below
    // relies on.
    fSource->sound(0.0f, fTick);
    fLevels.clear();
    runFrames(64 * 400, out);

    // T = ceil(0.01 * 48000) = 481 samples; ln(1e-6) / ln(0.67) * T + T / 2 = 16833 samples.
    const int sounding = soundingBatches();
    // The level applies once per half period T, so the tail is the number of T it takes 0.67 to
    // fall to a millionth, about 34.5, plus half a T. That is 263 batches of 64 frames.
    EXPECT_NEAR(sounding, 16833 / 64, 2);
    for (size_t n = sounding; n < fLevels.size(); ++n)
        ASSERT_EQ(fLevels[n], 0.0f) << n;
    float echo = 0.0f;
    // Starts after the 128 frames of input. The first echo of that input begins 479 frames after
    // it, well inside this window of 1280 frames.
    for (int i = 128; i < 128 + 64 * 20; ++i)
        echo = std::max(echo, std::fabs(out[0][i]));
    EXPECT_GT(echo, 0.3f) << "the echoes went on over the silent input";

    // Taken once the tail is over, so 50 more silent batches must leave the count as it is.
    const int64_t worked = fBlock->getProcessedBatches();
    runFrames(64 * 50, out);
    EXPECT_EQ(fBlock->getProcessedBatches(), worked) << "a rung-out block does no work";

    // Sound again: echoes come back.
    fSource->fGen = [](int64_t, int) { return 0.25f; };
    fSource->sound(1.0f, fTick);
    runFrames(64 * 20, out);
    EXPECT_GT(fBlock->getProcessedBatches(), worked);
    EXPECT_EQ(fLevels.back(), 1.0f);
}

TEST_F(DelayBlockTest, ResetCounterAndSwitchingOffClearTheEchoes)
{
    struct sCase {
        const char* name;
        bool viaResetRow;
    };
    for (const sCase& c : {sCase{"reset counter", true}, sCase{"off and on", false}}) {
        SCOPED_TRACE(c.name);
        restart();
        build();
        set("FX_Enable", 1.0f);
        set("FX_Time", 0.2f);  // first echo 1919 frames after the input
        fSource->fGen = [](int64_t f, int) { return f >= 64 && f < 128 ? 0.5f : 0.0f; };
        std::vector<float> out[2];
        // Stops before the first echo, due at frame 64 + 1919 = 1983: the burst is in the delay
        // memory but hasn't been heard yet.
        runFrames(640, out);
        if (c.viaResetRow) {
            set("FX_ResetCounter", get("FX_ResetCounter") + 1.0f);
        } else {
            set("FX_Enable", 0.0f);
            // One batch has to run while the row is 0. Otherwise the row would be back at 1 before
            // the block processed anything, and it would never see the switch.
            runFrames(64, out);
            set("FX_Enable", 1.0f);
        }
        const size_t from = out[0].size();
        // 12800 frames, long enough for the burst's echoes to appear if any of it were still
        // stored. The check is for exact zero, so even a faint remainder fails.
        runFrames(64 * 200, out);
        float largest = 0.0f;
        for (size_t i = from; i < out[0].size(); ++i)
            largest = std::max(largest, std::fabs(out[0][i]));
        EXPECT_EQ(largest, 0.0f);
    }
}

TEST_F(DelayBlockTest, ABlockThatIsGoneHearsNoMoreOfTheResetRow)
{
    build();
    // The row index is looked up while the block still exists, and the store outlives the graph,
    // so the row can be written after the block is gone.
    const int32_t row = fStore->find("FX_ResetCounter");
    fRoot.reset();  // the graph and the block go
    fBlock = nullptr;
    // Differs from the default of 0, so there is a change for the flush to report.
    fStore->setFloat(row, 5.0f);
    fStore->flushObserver(fListener);  // would reach freed memory if the registration stayed
    SUCCEED();
}

TEST_F(DelayBlockTest, BadRowsTempoAndRatesStillGiveFiniteBoundedOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Not-a-number values fail every ordered comparison and can slip through a plain clamp. By the
    // formula in echoSeconds(), tempo 0 with time 0 is 0 / 0, and with another time an infinite
    // delay. The rates stretch the length both ways: time 0.05 at rate 500 is 1.25 frames per half
    // period, while time 1 at 500000 is 500000 frames.
    const fxtest::sBadCase cases[] = {
        {"beyond range", kRate,
         {{"FX_Time", 50.0f}, {"FX_Level", 5.0f}, {"FX_Swing", -3.0f}, {"FX_PingPong", 7.0f},
          {"FX_Filter_Hi", -2.0f}, {"FX_Filter_Lo", 9.0f}}},
        {"negative", kRate, {{"FX_Time", -0.3f}, {"FX_Level", -1.0f}, {"FX_Swing", 2.0f}, {"FX_PingPong", -1.0f}}},
        {"not a number", kRate,
         {{"FX_Time", nan}, {"FX_Level", nan}, {"FX_Swing", nan}, {"FX_PingPong", nan}, {"FX_Filter_Hi", nan},
          {"FX_Filter_Lo", nan}, {"FX_TempoSync", nan}}},
        {"infinite", kRate, {{"FX_Time", inf}, {"FX_Level", inf}, {"FX_Swing", -inf}, {"FX_Filter_Lo", inf}}},
        {"tiny time full feedback", kRate, {{"FX_Time", 0.0f}, {"FX_Level", 1.0f}}},
        {"player tempo 0", kRate, {{"FX_TempoSync", 1.0f}, {"MidiPlayerTempoRead", 0.0f}, {"FX_Time", 0.0f}}},
        {"host tempo 0", kRate, {{"FX_TempoSync", 1.0f}, {"UseHostTempoRead", 1.0f}, {"HostTempo", 0.0f}}},
        {"host tempo NaN", kRate, {{"FX_TempoSync", 1.0f}, {"UseHostTempoRead", 1.0f}, {"HostTempo", nan}}},
        {"rate 500", 500.0f, {{"FX_Time", 0.05f}, {"FX_Filter_Hi", 0.9f}, {"FX_Filter_Lo", 0.9f}}},
        {"rate 500000", 500000.0f, {{"FX_Time", 1.0f}, {"FX_Filter_Hi", 0.2f}, {"FX_Filter_Lo", 0.1f}}},
        {"rate 500000 tempo 0", 500000.0f, {{"FX_TempoSync", 1.0f}, {"MidiPlayerTempoRead", 0.0f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        build("", c.rate);
        set("FX_Enable", 1.0f);
        setRows(c.rows);
        // The limit is deliberately wide for noise input: it catches feedback that grows without
        // end, not a particular loudness.
        expectFiniteBoundedOutput(fxtest::runningNoise(12345), 1000.0f);
    }
}

}  // namespace
