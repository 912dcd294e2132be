#pragma once
// Signals for the utility and synth block tests: a source computed per frame, and
// helpers that read a pulled batch and measure sine components.
#include <cmath>
#include <complex>
#include <functional>
#include <vector>

#include "graph/GraphTestSupport.h"

namespace UtilityTest {

// A stereo source whose sample is gen(frame, channel), with frame = tick + index.
class cSignalSource : public Block::abcBlock {
public:
    explicit cSignalSource(const Block::cConstructData& d) : abcBlock(d)
    {
        registerPort(&fOut, "out", Block::kFirstOutputPort, 2);
    }
    void prepare(float) override {}
    void process(int32_t, Block::cAudioBatchBuffer& b) override
    {
        if (fLevel == 0.0f) {
            b.fLevel = 0.0f;
            return;
        }
        for (int32_t c = 0; c < std::min(2, b.fCount); ++c)
            for (int32_t i = 0; i < Block::kBatchFrames; ++i)
                b.fChannels[c][i] = fGen(static_cast<int64_t>(b.fTick) + i, c);
        b.fLevel = fLevel;
    }
    void processMidi(int32_t, Block::cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t, int32_t tick) override { Block::wakeEndpoint(fOut, tick); }
    void sound(float level, int32_t tick)
    {
        fLevel = level;
        Block::wakeEndpoint(fOut, tick);
    }

    std::function<float(int64_t, int)> fGen = [](int64_t, int) { return 0.0f; };
    float fLevel = 1.0f;
    Block::cConnection* fOut = nullptr;
};

// The samples of a pulled batch with the level folded in (zeros when silent).
inline void appendBatch(const Block::cAudioBatchBuffer& b, int channel, std::vector<float>& out)
{
    const bool silent = b.isSilent() || channel >= b.fCount;
    for (int32_t i = 0; i < Block::kBatchFrames; ++i)
        out.push_back(silent ? 0.0f : b.fChannels[channel][i] * b.fLevel);
}

// The complex amplitude of the sine at frequency f in x[from, from + n).
inline std::complex<double> sineComponent(const std::vector<float>& x, size_t from, size_t n, double f,
                                          double rate)
{
    std::complex<double> sum = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double w = 2.0 * M_PI * f * static_cast<double>(from + k) / rate;
        sum += static_cast<double>(x[from + k]) * std::complex<double>(std::cos(w), -std::sin(w));
    }
    return sum * (2.0 / static_cast<double>(n));
}

inline bool allFinite(const std::vector<float>& x)
{
    for (float v : x)
        if (!std::isfinite(v))
            return false;
    return true;
}

}  // namespace UtilityTest
