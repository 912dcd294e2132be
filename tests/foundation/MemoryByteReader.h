/*
 * Feeds audio readers from a vector it owns.
 */
#pragma once
// The audio file readers' byte source over bytes held in memory.
#include <algorithm>
#include <cstring>
#include <vector>

#include "BryAudioFiles.h"

class MemoryByteReader : public BryAudioFiles::ByteReader {
public:
    explicit MemoryByteReader(std::vector<uint8_t> data) : fData(std::move(data)) {}
    uint32_t read(uint32_t position, uint32_t count, void* destination) override {
        // Must precede the subtraction below, which would wrap.
        if (position >= fData.size())
            return 0;
        // A read over the end is shortened: 4 bytes wanted at position 8 of 10 give 2.
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, fData.size() - position));
        std::memcpy(destination, fData.data() + position, n);
        return n;
    }

private:
    std::vector<uint8_t> fData;
};
