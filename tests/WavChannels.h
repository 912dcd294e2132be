#pragma once
// The channels of a WAV file a tool wrote, one vector each; none when it cannot be read.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "BryAudioFiles.h"
#include "ToolRun.h"

namespace toolrun {

inline std::vector<std::vector<float>> readWavChannels(const std::string& path)
{
    const std::string bytes = readText(path);
    BryAudioFiles::MemoryByteReader source(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    BryAudioFiles::WAVReader wav(source);
    const int channels = wav.getNumChannels(), frames = wav.getNumFrames();
    if (channels <= 0 || frames < 0)
        return {};
    std::vector<float> interleaved(static_cast<size_t>(channels) * static_cast<size_t>(frames));
    wav.readFloat(0, frames, interleaved.data());
    std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
    for (size_t f = 0; f < static_cast<size_t>(frames); ++f)
        for (size_t c = 0; c < out.size(); ++c)
            out[c][f] = interleaved[f * out.size() + c];
    return out;
}

// How a host's output (got, which lags by latency frames) compares with a reference: the frames
// compared, the frames in which some channel differs, the first of them, and the reference's
// peak over the frames compared.
struct sFrameComparison {
    size_t frames = 0, differing = 0, first = 0;
    float peak = 0.0f;
};

inline sFrameComparison compareLagging(const std::vector<std::vector<float>>& want,
                                       const std::vector<std::vector<float>>& got, size_t latency)
{
    sFrameComparison result;
    if (want.empty() || got.size() != want.size() || got[0].size() < latency)
        return result;
    result.frames = std::min(want[0].size(), got[0].size() - latency);
    for (size_t i = 0; i < result.frames; ++i) {
        bool same = true;
        for (size_t c = 0; c < want.size(); ++c) {
            same = same && got[c][i + latency] == want[c][i];
            result.peak = std::max(result.peak, want[c][i] < 0 ? -want[c][i] : want[c][i]);
        }
        if (!same && result.differing++ == 0)
            result.first = i;
    }
    return result;
}

}  // namespace toolrun
