#pragma once
// The channels of a WAV file a tool wrote, one vector each; none when it cannot be read.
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

}  // namespace toolrun
