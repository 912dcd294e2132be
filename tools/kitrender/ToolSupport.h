#pragma once
// What the command-line tools share: whole-file reads and writes with clear errors, and the
// main() frame that answers --help, turns bad arguments into the usage text and exit 2 and any
// failure of the work into exit 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "../common/WholeFile.h"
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

// A mistake in the command line found while working (a parameter name the plug-in does not
// have): toolMain reports it as a usage error.
class xUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure the plug-in already said on standard error: toolMain exits 1 without saying it again.
class xAlreadySaid : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why a plug-in of ours did not open, as a host tool's failure. With no display the plug-in's
// alert has no box, and it said that same text on standard error itself: one line is enough.
[[noreturn]] inline void failOnOpenProblem(const std::string& problem)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == 0)
        throw xAlreadySaid(problem);
    throw std::runtime_error(problem);
}

// The whole file; throws "Could not open file (path): reason" (a folder included).
using toolfiles::kMaxReadBytes;
using toolfiles::readFile;

// Whether a file can be written at path, before any work is done for it: throws "Could not
// write file (path): reason" for a folder, or a folder that is missing or not writable.
using toolfiles::checkOutputPath;

// Writes the file through a partial file beside it, renamed over it once complete: a failed
// write or a stop leaves nothing behind and an older file of that name as it was. Devices and
// pipes are written in place. Throws "Could not write file (path): reason".
inline void writeFile(const std::string& path, const uint8_t* bytes, size_t size)
{
    toolfiles::writeWholeFile(path, bytes, size);
}

namespace detail {
inline bool asksForHelp(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return true;
    return false;
}
}  // namespace detail

// Exit codes of the tools: 0 done, 1 the work failed (a bad or unreadable input file, a
// refused state, a failed write), 2 a usage error (an unknown option, a missing or bad
// argument).
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Installs the stop handler (see Interrupt.h). With usage(FILE*) printing the usage text: --help or -h prints it on stdout and exits 0;
// parse throws std::invalid_argument for a wrong argument count (usage alone) and any other
// exception for a bad argument (its text, then usage), both exit 2; run's xUsageError prints
// and exits 2, its other exceptions print and exit 1.
// With usage() returning the exit code (the older form): parse's exceptions print as above and
// return usage(); run's exceptions print and exit 1.
template <class Parse, class Run, class Usage>
int toolMain(const char* name, int argc, char** argv, Parse parse, Run run, Usage usage)
{
    constexpr bool printsUsage = std::is_invocable_v<Usage, FILE*>;
    toolsignals::install();
    auto usageError = [&]() -> int {
        if constexpr (printsUsage) {
            usage(stderr);
            return kExitUsage;
        } else {
            return usage();
        }
    };
    if constexpr (printsUsage) {
        if (detail::asksForHelp(argc, argv)) {
            usage(stdout);
            return 0;
        }
    }
    decltype(parse(argc, argv)) arguments;
    try {
        arguments = parse(argc, argv);
    } catch (const std::invalid_argument&) {
        return usageError();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return usageError();
    }
    try {
        return run(arguments);
    } catch (const xAlreadySaid&) {
        return kExitFailure;
    } catch (const xUsageError& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return printsUsage ? kExitUsage : kExitFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return kExitFailure;
    }
}

}  // namespace kitrender
