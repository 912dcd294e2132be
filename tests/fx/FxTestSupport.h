#pragma once
// What the effect block tests share: a graph fixture with row access, the source-block-output
// graph, signal sources, a runner that collects the block's output batch by batch, and the
// checks every block makes (pass-through when off, the largest step while switching, finite
// output over bad rows and rates).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph/GraphTestSupport.h"

namespace fxtest {

using tGen = std::function<float(int64_t, int)>;
using tRows = std::vector<std::pair<const char*, float>>;

// Confs that switch on what a block of the family can have beyond its defaults (histories, a chain).
inline std::string confFor(const std::string& key)
{
    if (key == "cPlugChain")
        return "stereo,Plug\tParam\tValue\tMin\tMax\ndelay\tmaxTime\t100\n-\ttime\t10\ngain\tdb\t-6\n";
    if (key == "cFlutter" || key == "cWobbler")
        return "size,16";
    if (key == "cAudioWaveViz")
        return "32";
    if (key == "cSampleDegrader")
        return "ch,2";
    if (key == "cTransientTrig" || key == "cTransientShaperFX")
        return "wsize,64";
    return "";
}

// A deterministic noise sample in -0.5..0.5 from the frame and channel alone.
inline float noise(int64_t f, int c)
{
    uint32_t s = static_cast<uint32_t>(f * 2 + c) * 2654435761u;
    s ^= s >> 15;
    s *= 2246822519u;
    s ^= s >> 13;
    return static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
}

// Noise in -0.5..0.5 from a running generator: its samples depend on the order they are asked in.
inline tGen runningNoise(uint32_t seed)
{
    return [seed](int64_t f, int ch) mutable {
        seed = seed * 1664525u + 1013904223u + static_cast<uint32_t>(f + ch);
        return static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    };
}

// A sine in single precision, a radian apart per channel.
inline tGen tone(float amplitude, float hz, float rate)
{
    return [=](int64_t f, int c) { return amplitude * std::sin(6.2831853f * hz * static_cast<float>(f) / rate + c); };
}

// A sine in double precision, phasePerChannel radians apart per channel.
inline tGen sine(double amplitude, double hz, double rate, double phasePerChannel)
{
    return [=](int64_t n, int ch) {
        return static_cast<float>(amplitude * std::sin(6.283185307179586 * hz * static_cast<double>(n) / rate +
                                                       phasePerChannel * ch));
    };
}


// Decaying sine bursts of hz: a hit every period samples with tau seconds of decay, a little
// quiet noise between.
inline tGen decayingHits(double rate, int64_t period, double amplitude, double tau, double hz)
{
    return [=](int64_t n, int ch) {
        const int64_t m = n % period;
        const double t = static_cast<double>(m) / rate;
        uint32_t h = static_cast<uint32_t>(n * 2654435761u + static_cast<uint32_t>(ch) * 40503u);
        h ^= h >> 13;
        const double noise = (static_cast<double>(h & 0xFFFF) / 65536.0 - 0.5) * 0.002;
        return static_cast<float>(amplitude * std::exp(-t / tau) * std::sin(6.283185307179586 * hz * t + 0.4 * ch) +
                                  noise);
    };
}

// The shapers' control curve in double precision: 0, 0.25, 0.5, 0.75 and 1 give lo, q1, mid,
// q3 and hi, with a tension curve between.
inline double tensionCurveRef(double k, double x) { return k * x / ((2 * k - 1) * x + 1 - k); }
inline double quarterPointCurveRef(double x, double lo, double q1, double mid, double q3, double hi)
{
    if (x < 0.5)
        return lo + (mid - lo) * tensionCurveRef((q1 - lo) / (mid - lo), 2 * x);
    return mid + (hi - mid) * tensionCurveRef((q3 - mid) / (hi - mid), 2 * (x - 0.5));
}
// The largest sample-to-sample step of v over [max(from, 1), to).
inline float largestStep(const std::vector<float>& v, size_t from = 1, size_t to = SIZE_MAX)
{
    float largest = 0.0f;
    for (size_t i = std::max<size_t>(from, 1); i < std::min(to, v.size()); ++i)
        largest = std::max(largest, std::fabs(v[i] - v[i - 1]));
    return largest;
}

// The largest step away from the switches and the largest within a batch of one (from the frame
// before a switch to the end of its batch), over both channels.
inline std::pair<double, double> stepsAwayAndAtSwitches(const std::vector<float> out[2],
                                                         const std::vector<int>& switches, size_t from = 1)
{
    double steady = 0.0, atSwitch = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (size_t n = std::max<size_t>(from, 1); n < out[ch].size(); ++n) {
            const double step = std::fabs(out[ch][n] - out[ch][n - 1]);
            const bool near = std::any_of(switches.begin(), switches.end(), [&](int s) {
                return static_cast<int>(n) >= s - 1 && static_cast<int>(n) < s + 64;
            });
            double& into = near ? atSwitch : steady;
            into = std::max(into, step);
        }
    return {steady, atSwitch};
}

// The largest difference of out from expected over [from, expected's end) and its frame; a
// difference that is not a number counts as the largest.
template <class tExpected>
std::pair<double, size_t> worstError(const std::vector<float>& out, const std::vector<tExpected>& expected,
                                     size_t from = 0)
{
    std::pair<double, size_t> worst{0.0, 0};
    for (size_t f = from; f < expected.size(); ++f) {
        const double d = std::fabs(static_cast<double>(out[f]) - static_cast<double>(expected[f]));
        if (!(d <= worst.first))
            worst = {d, f};
    }
    return worst;
}

// Bad rows at a sample rate; the input at a level.
struct sBadCase {
    const char* name;
    float rate;
    tRows rows;
};
struct sBadInput {
    const char* name;
    std::string conf;
    float rate;
    tRows rows;
    float level;
};

// The largest magnitude of v over [from, to).
inline double peakOf(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX)
{
    double peak = 0.0;
    for (size_t i = from; i < std::min(to, v.size()); ++i)
        peak = std::max(peak, static_cast<double>(std::fabs(v[i])));
    return peak;
}

// How long switchingSteps lets the effect settle, how long and how often it switches, and from
// which frame the settled effect's own step counts.
struct sSwitching {
    int settleBatches = 200;
    int switchBatches = 60;
    int every = 7;
    size_t ownFrom = 1;
};

class cFxGraphFixture : public GraphTest::cGraphFixture {
public:
    void set(const std::string& name, float v) { fStore->setFloat(fStore->findOrCreate(name, Model::kFloatRow), v); }
    float get(const std::string& name) { return fStore->getFloat(fStore->find(name)); }

    void setRows(const tRows& rows)
    {
        for (const auto& [name, value] : rows)
            set(name, value);
    }
    template <class tList>
    void setRows(const tList& rows)
    {
        for (const auto& [name, value] : rows)
            set(name, value);
    }

    // The host rows the engine makes before the graph.
    void setHostRows()
    {
        set("HostTempo", 120.0f);
        set("HostPositionBeat", 0.0f);
        set("HostPositionFrac", 0.0f);
    }

    // A new graph, from tick 0.
    void restart()
    {
        freshGraph();
        fTick = 0;
        fLevels.clear();
    }

    // A signal source into the block of the key into the graph's output, prepared at the rate.
    std::shared_ptr<Block::iBlock> addFx(const char* key, const std::string& conf, float rate,
                                         const std::string& prefix = "FX_")
    {
        fSource = addTest<GraphTest::cSignalSource>("Src");
        auto b = add("FX", key, conf, prefix);
        connect("Src.out", "FX.in");
        connect("FX.out", "outAudio");
        prepare(rate);
        return b;
    }

    // Every row is made and holds its default.
    template <class tList>
    void expectRowDefaults(const tList& rows)
    {
        for (const auto& [name, value] : rows) {
            SCOPED_TRACE(name);
            ASSERT_GE(fStore->find(name), 0);
            EXPECT_FLOAT_EQ(get(name), value);
        }
    }
    void expectRowDefaults(const tRows& rows) { expectRowDefaults<tRows>(rows); }

    // Runs batches from fTick on and appends both channels (samples times level).
    void runFrames(int frames, std::vector<float> out[2])
    {
        for (int done = 0; done < frames; done += 64) {
            const Block::cAudioBatchBuffer& b = run(fTick);
            fLevels.push_back(b.fLevel);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    out[c].push_back(b.isSilent() ? 0.0f : b.fChannels[c][i] * b.fLevel);
            fTick += 64;
        }
    }

    // The batches collected since fLevels was last cleared that sound before the first silent one.
    int soundingBatches() const
    {
        int sounding = 0;
        while (sounding < static_cast<int>(fLevels.size()) && fLevels[sounding] != 0.0f)
            ++sounding;
        return sounding;
    }

    // Writes `first` and `second` to the switch row in turn, `times` writes, running `batches`
    // batches after each; the frame of each write in out.
    std::vector<int> runSwitching(const std::string& row, float first, float second, int times, int batches,
                                  std::vector<float> out[2])
    {
        std::vector<int> switches;
        for (int k = 0; k < times; ++k) {
            set(row, k % 2 ? second : first);
            switches.push_back(static_cast<int>(out[0].size()));
            runFrames(64 * batches, out);
        }
        return switches;
    }

    // Channel 0 of the stretches after the switches k = firstK, firstK + 2, ... (each `batches`
    // long, from its second batch) is the source's signal `lag` frames late, sample for sample.
    static void expectInputOnStretches(const std::vector<float> out[2], const std::vector<int>& switches,
                                       size_t firstK, int batches, const tGen& gen, int lag = 0)
    {
        for (size_t k = firstK; k < switches.size(); k += 2)
            for (int n = switches[k] + 64; n < switches[k] + 64 * batches; ++n)
                ASSERT_EQ(out[0][static_cast<size_t>(n)], gen(n - lag, 0)) << n;
    }

    // The source's signal for some batches: each comes out sample for sample, at the source's level.
    void expectPassThrough(const tGen& gen, int batches = 4, float level = 0.5f)
    {
        fSource->fGen = gen;
        fSource->fLevel = level;
        for (int n = 0; n < batches; ++n) {
            const Block::cAudioBatchBuffer& b = run(fTick);
            EXPECT_EQ(b.fLevel, level);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    ASSERT_EQ(b.fChannels[c][i], gen(fTick + i, c));
            fTick += 64;
        }
    }

    // Off: the tone passes (expectPassThrough). Then the settled effect's own largest step from
    // frame ownFrom on, and the largest step while the row switches every few batches.
    std::pair<float, float> switchingSteps(const tGen& tone, const std::string& enableRow = "FX_Enable",
                                           const sSwitching& s = sSwitching())
    {
        expectPassThrough(tone);
        std::vector<float> settled[2], out[2];
        set(enableRow, 1.0f);
        runFrames(64 * s.settleBatches, settled);
        for (int n = 0; n < s.switchBatches; ++n) {
            if (n % s.every == 0)
                set(enableRow, (n / s.every) % 2 == 0 ? 0.0f : 1.0f);
            runFrames(64, out);
        }
        return {std::max(largestStep(settled[0], s.ownFrom), largestStep(settled[1], s.ownFrom)),
                std::max(largestStep(out[0]), largestStep(out[1]))};
    }

    // Every sample collected finite and below the bound, every batch level finite.
    void expectFiniteBelow(const std::vector<float> out[2], float bound)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (float v : out[ch]) {
                ASSERT_TRUE(std::isfinite(v));
                ASSERT_LT(std::fabs(v), bound);
            }
        for (float level : fLevels)
            ASSERT_TRUE(std::isfinite(level));
    }

    // The signal for some batches, then silence: finite output below the bound throughout.
    void expectFiniteBoundedOutput(const tGen& gen, float bound, int loudBatches = 300, int quietBatches = 50)
    {
        fSource->fGen = gen;
        std::vector<float> out[2];
        runFrames(64 * loudBatches, out);
        fSource->sound(0.0f, fTick);
        runFrames(64 * quietBatches, out);
        expectFiniteBelow(out, bound);
    }

    GraphTest::cSignalSource* fSource = nullptr;
    int32_t fTick = 0;
    std::vector<float> fLevels;
};

}  // namespace fxtest
