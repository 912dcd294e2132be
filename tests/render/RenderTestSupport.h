#pragma once
// Where the render tests find the demo kit and grooves, the rate they render at, and a file
// read whole.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace rendertest {

constexpr float kRate = 48000.0f;

// The demo kit's folder of one sample format ("wav", ...).
inline std::string kitDir(const std::string& variant = "wav")
{
    return std::string(PELMOR_BINARY_DIR) + "/demo-kit/" + variant;
}
inline std::string groove(const char* name)
{
    return std::string(PELMOR_SOURCE_DIR) + "/content/demo/grooves/" + name;
}

inline std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace rendertest
