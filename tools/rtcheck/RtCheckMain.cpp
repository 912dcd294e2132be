// pelmor-rtcheck PLUGIN.so [--seconds S] [--warmup S] [--block N] [--rate R] [--restores N]
//                [--stacks N] [--no-symbols] [--realtime] [--editor] [--at-once]
// Plays a VST2 plug-in a session (see Vst2Session.h) and reports what its audio entry points
// allocated, locked, waited on, slept in or wrote after the warm-up, with the distinct stacks.
// With --editor the plug-in's editor is open in an X window ($DISPLAY) while the session plays
// (at the audio rate, as with --realtime). With --at-once it plays right after resume instead of
// a second later, while the kit may still be loading; the longest block's wall time is printed.
// Exit status: 0 when nothing was counted; 1 when something was, or the session failed (the
// plug-in did not load or play, no display for --editor); 2 for wrong usage (an unknown option,
// a missing or bad number). --help prints the usage and exits with 0.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../common/PluginFile.h"
#include "RtCheck.h"
#include "Vst2Session.h"

namespace {

const char* const kUsage =
    "usage: pelmor-rtcheck PLUGIN.so [--seconds S] [--warmup S] [--block N] [--rate R] [--restores N]\n"
    "                      [--stacks N] [--no-symbols] [--realtime] [--editor] [--at-once]\n"
    "Plays the VST2 plug-in PLUGIN.so a session (notes, parameter changes, state restores) and\n"
    "reports what its audio entry points allocated, locked, waited on, slept in or wrote after\n"
    "the warm-up, with the distinct call stacks.\n"
    "  --seconds S: how long it plays and counts after the warm-up (default 30)\n"
    "  --warmup S: the time before counting starts (default 2)\n"
    "  --block N: frames per audio block, 1..65536 (default 256)\n"
    "  --rate R: the sample rate in Hz, 8000..384000 (default 48000)\n"
    "  --restores N: state restores from another thread while counting (default 2)\n"
    "  --stacks N: distinct stacks shown per counted call, 0..1000 (default 64)\n"
    "  --no-symbols: stacks as addresses, without function names\n"
    "  --realtime: plays at the audio rate instead of as fast as it can\n"
    "  --editor: the plug-in's editor is open in an X window ($DISPLAY) while it plays\n"
    "      (at the audio rate)\n"
    "  --at-once: plays right after resume, while the kit may still be loading, and prints\n"
    "      the longest block's wall time\n"
    "  -h, --help: this text\n"
    "Exit status: 0 nothing counted, 1 something counted or the session failed, 2 wrong usage.\n";

int usageError(const std::string& text)
{
    std::fprintf(stderr, "pelmor-rtcheck: %s\n%s", text.c_str(), kUsage);
    return 2;
}

// The number text as a value in [low, high] (a whole number when whole is set).
bool parseNumber(const char* text, double low, double high, bool whole, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value) && value >= low && value <= high &&
           (!whole || value == std::floor(value));
}

}  // namespace

int main(int argc, char** argv)
{
    rtcheck::sVst2SessionOptions options;
    int stacks = rtcheck::kMaxStacksPerCall;
    bool symbols = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        struct sNumber {
            const char* name;
            double low, high;
            bool whole;
        };
        static const sNumber kNumbers[] = {{"--seconds", 0.001, 3600, false}, {"--warmup", 0, 3600, false},
                                           {"--block", 1, 65536, true},       {"--rate", 8000, 384000, false},
                                           {"--restores", 0, 100000, true},   {"--stacks", 0, 1000, true}};
        const sNumber* number = nullptr;
        for (const sNumber& n : kNumbers)
            if (arg == n.name)
                number = &n;
        if (number) {
            double value = 0;
            if (i + 1 >= argc)
                return usageError(arg + " needs a value");
            if (!parseNumber(argv[++i], number->low, number->high, number->whole, value)) {
                char range[64];
                std::snprintf(range, sizeof range, "%g..%g", number->low, number->high);
                return usageError(arg + " must be " + (number->whole ? "a whole number " : "") + range + " (" +
                                  argv[i] + ")");
            }
            if (arg == "--seconds")
                options.seconds = value;
            else if (arg == "--warmup")
                options.warmupSeconds = value;
            else if (arg == "--block")
                options.block = static_cast<int>(value);
            else if (arg == "--rate")
                options.rate = value;
            else if (arg == "--restores")
                options.restores = static_cast<int>(value);
            else
                stacks = static_cast<int>(value);
        } else if (arg == "--no-symbols") {
            symbols = false;
        } else if (arg == "--realtime") {
            options.realTime = true;
        } else if (arg == "--editor") {
            options.editor = true;
        } else if (arg == "--at-once") {
            options.atOnce = true;
        } else if (options.plugin.empty() && !arg.empty() && arg[0] != '-') {
            options.plugin = arg;
        } else {
            return usageError(arg[0] == '-' ? "Unknown option " + arg : "one plug-in only (" + arg + ")");
        }
    }
    if (options.plugin.empty())
        return usageError("no plug-in given");
    const char* display = std::getenv("DISPLAY");
    if (options.editor && (!display || !*display)) {
        std::fprintf(stderr, "pelmor-rtcheck: --editor needs an X display, and DISPLAY is not set\n");
        return 1;
    }
    if (pluginfile::isCutShort(options.plugin)) {
        std::fprintf(stderr, "pelmor-rtcheck: %s\n", pluginfile::cutShortMessage(options.plugin).c_str());
        return 1;
    }
    const rtcheck::sVst2SessionResult result = rtcheck::runVst2Session(options);
    std::fputs(rtcheck::describe(result).c_str(), stdout);
    if (!result.ok)
        return 1;
    std::fputs(rtcheck::report(stacks, symbols).c_str(), stdout);
    const long long total = static_cast<long long>(rtcheck::total());
    std::printf("\n%s: %lld calls on the audio thread\n", total ? "FAIL" : "PASS", total);
    return total ? 1 : 0;
}
