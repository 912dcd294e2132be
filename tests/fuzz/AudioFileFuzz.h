/*
 * Drives a reader type, chosen as the template argument, over a block of raw bytes. The reader
 * pulls its data through MemoryByteReader, which shortens or refuses reads at the end of the
 * block. A BryAudioFiles::Exception ends the run quietly, while other exceptions reach the caller.
 */
#pragma once
// The uncompressed sample readers over bytes in memory: parse the header, then read every
// frame as floats and as integers, and a few frames across both ends.
#include <algorithm>
#include <cstring>
#include <vector>

#include "BryAudioFiles.h"
#include "FuzzSupport.h"

namespace fuzz {

// Borrows the bytes, so they must outlive it.
class MemoryByteReader : public BryAudioFiles::ByteReader {
public:
    MemoryByteReader(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    uint32_t read(uint32_t position, uint32_t count, void* destination) override {
        // Must come before the subtraction, which would wrap for a position past the end.
        if (position >= fSize)
            return 0;
        const size_t n = std::min<size_t>(count, fSize - position);
        std::memcpy(destination, fData + position, n);
        return static_cast<uint32_t>(n);
    }

private:
    const uint8_t* fData;
    size_t fSize;
};

template <class Reader>
void readAudioFile(const uint8_t* data, size_t size) {
    MemoryByteReader bytes(data, size);
    try {
        Reader reader(bytes);
        const int frames = reader.getNumFrames();
        const int channels = reader.getNumChannels();
        (void)reader.getSampleRate();
        (void)reader.isFloat();
        (void)reader.getBitsPerSample();
        // A negative count would become a huge size below.
        if (channels <= 0 || frames < 0)
            return;
        constexpr int kPiece = 256;
        std::vector<float> floats(static_cast<size_t>(kPiece) * channels);
        std::vector<int32_t> ints(floats.size());
        // The last piece is shortened: 600 frames give 256, 256 and 88.
        for (int start = 0; start < frames; start += kPiece) {
            reader.readFloat(start, std::min(kPiece, frames - start), floats.data());
            reader.readInt(start, std::min(kPiece, frames - start), ints.data());
        }
        // Starts three frames before the beginning.
        reader.readFloat(-3, 7, floats.data());
        reader.readInt(frames - 5, 9, ints.data());
        reader.readFloat(frames, kPiece, floats.data());
    } catch (const BryAudioFiles::Exception&) {
    }
}

}  // namespace fuzz
