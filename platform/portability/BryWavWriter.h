#pragma once
// A 32-bit float WAV file written as the audio arrives, so memory does not grow with its length.
#include <cstdint>
#include <string>
#include <vector>

#include "BryAudioFiles.h"

namespace BryAudioFiles {

constexpr size_t kMaxFloatWavHeaderBytes = 68;

// Writes the header of a 32-bit float WAV file holding dataBytes of audio (extensible format
// above 2 channels) and returns its length.
size_t makeFloatWavHeader(int channels, int sampleRate, uint64_t dataBytes, uint8_t* header);

// Writes to "<path>.<pid>-<n>.part" beside the target and renames it over the target on finish(), so
// a failed write never leaves a half file behind nor destroys an older file of the same name.
// Above 2 channels the header uses the extensible format (IEEE float sub-format, no speaker
// positions). Every failure throws Exception naming the path and the system's reason.
class cWavStreamWriter {
public:
    // RIFF sizes are 32-bit: the largest data chunk this writer puts into a file.
    static constexpr uint64_t kMaxDataBytes = 0xFFFFFF00u;

    // Whether frames of channels fit in one file.
    static bool fits(int channels, uint64_t frames);

    // Opens the file and writes a header with empty sizes. channels 1..65535, sampleRate > 0.
    cWavStreamWriter(const std::string& path, int channels, int sampleRate);
    // Without a finish(), removes the partial file.
    ~cWavStreamWriter();
    cWavStreamWriter(const cWavStreamWriter&) = delete;
    cWavStreamWriter& operator=(const cWavStreamWriter&) = delete;

    // Appends frames of planar audio: channels[c][0..frames). Refuses, before writing any of them,
    // frames that would take the file past kMaxDataBytes. Allocates nothing.
    void write(const float* const* channels, int64_t frames);
    // Patches the sizes into the header, closes the file and moves it into place.
    void finish();

    uint64_t getFramesWritten() const { return fFrames; }
    int getChannelCount() const { return fChannels; }
    // The partial file being written: empty for a device or a pipe, and once finished or failed.
    const std::string& getPartialPath() const { return fTempPath; }

private:
    void writeAll(const uint8_t* bytes, size_t count);
    [[noreturn]] void fail(const std::string& what, int error);
    void discard();

    std::string fPath;
    std::string fTempPath;
    int fFd = -1;
    int fChannels;
    uint64_t fFrames = 0;
    uint32_t fDataSizeOffset = 0;
    std::vector<uint8_t> fBuffer;  // interleaved bytes of one stretch of frames
};

}  // namespace BryAudioFiles
