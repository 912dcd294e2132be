#pragma once
// A PNG written as the tools write every whole file (see WholeFile.h): through a partial file
// that a failure or a stop removes, with errors that give the path and the system's reason.
#include <cstdint>
#include <string>
#include <vector>

#include "PngWriter.h"
#include "WholeFile.h"

namespace toolfiles {

inline void writePng(const std::string& path, const uint32_t* pixels, int width, int height, int stride)
{
    const std::vector<uint8_t> bytes = encodePng(pixels, width, height, stride);
    writeWholeFile(path, bytes.data(), bytes.size());
}

}  // namespace toolfiles
