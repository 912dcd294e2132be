#pragma once
// What the command-line tools share: whole-file reads and writes with clear errors, and the
// main() frame that turns bad arguments into the usage text and any failure into exit 1.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "StringUtils.h"

namespace kitrender {

// The value that follows the option argv[i]; moves i onto it. Throws when it is missing.
inline std::string optionValue(int argc, char** argv, int& i)
{
    const std::string option = argv[i];
    if (i + 1 >= argc)
        throw std::runtime_error(option + " needs a value");
    return argv[++i];
}

// The render tools' --rate value (8000..384000 Hz) and --block value (1..65536 frames) that
// follow argv[i]; moves i onto it. Throws with the accepted range.
inline float rateOption(int argc, char** argv, int& i)
{
    const std::string text = optionValue(argc, argv, i);
    double rate = 0;
    if (!stringToDouble(text, rate) || !(rate >= 8000.0 && rate <= 384000.0))
        throw std::runtime_error("--rate must be 8000..384000 Hz (" + text + ")");
    return static_cast<float>(rate);
}

inline int blockOption(int argc, char** argv, int& i)
{
    const std::string text = optionValue(argc, argv, i);
    int block = 0;
    if (!stringToInt(text, block) || block < 1 || block > 65536)
        throw std::runtime_error("--block must be 1..65536 frames (" + text + ")");
    return block;
}

// A duration option's value in seconds (0..600) that follows argv[i]; moves i onto it.
inline double secondsOption(int argc, char** argv, int& i)
{
    const std::string option = argv[i];
    const std::string text = optionValue(argc, argv, i);
    double seconds = -1;
    if (!stringToDouble(text, seconds) || !(seconds >= 0.0 && seconds <= 600.0))
        throw std::runtime_error(option + " must be 0..600 seconds (" + text + ")");
    return seconds;
}

inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Could not open file (" + path + ")");
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const uint8_t* bytes, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    out.close();
    if (!out)
        throw std::runtime_error("Could not write file (" + path + ")");
}

// parse throws std::invalid_argument for a wrong argument count (usage alone) and any other
// exception for a bad argument (its text, then usage); run's exceptions print and exit 1.
template <class Parse, class Run, class Usage>
int toolMain(const char* name, int argc, char** argv, Parse parse, Run run, Usage usage)
{
    decltype(parse(argc, argv)) arguments;
    try {
        arguments = parse(argc, argv);
    } catch (const std::invalid_argument&) {
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return usage();
    }
    try {
        return run(arguments);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

}  // namespace kitrender
