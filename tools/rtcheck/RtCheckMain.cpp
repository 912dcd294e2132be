// pelmor-rtcheck PLUGIN.so [--seconds S] [--warmup S] [--block N] [--rate R] [--restores N]
//                [--stacks N] [--no-symbols] [--realtime] [--editor] [--at-once]
// Plays a VST2 plug-in a session (see Vst2Session.h) and reports what its audio entry points
// allocated, locked, waited on, slept in or wrote after the warm-up, with the distinct stacks.
// With --editor the plug-in's editor is open in an X window ($DISPLAY) while the session plays
// (at the audio rate, as with --realtime). With --at-once it plays right after resume instead of
// a second later, while the kit may still be loading; the longest block's wall time is printed.
// Exit status: 0 when nothing was counted, 1 when something was, 2 when the session failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RtCheck.h"
#include "Vst2Session.h"

int main(int argc, char** argv)
{
    rtcheck::sVst2SessionOptions options;
    int stacks = rtcheck::kMaxStacksPerCall;
    bool symbols = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue)
            options.seconds = std::atof(argv[++i]);
        else if (arg == "--warmup" && hasValue)
            options.warmupSeconds = std::atof(argv[++i]);
        else if (arg == "--block" && hasValue)
            options.block = std::atoi(argv[++i]);
        else if (arg == "--rate" && hasValue)
            options.rate = std::atof(argv[++i]);
        else if (arg == "--restores" && hasValue)
            options.restores = std::atoi(argv[++i]);
        else if (arg == "--stacks" && hasValue)
            stacks = std::atoi(argv[++i]);
        else if (arg == "--no-symbols")
            symbols = false;
        else if (arg == "--realtime")
            options.realTime = true;
        else if (arg == "--editor")
            options.editor = true;
        else if (arg == "--at-once")
            options.atOnce = true;
        else if (options.plugin.empty() && arg[0] != '-')
            options.plugin = arg;
        else {
            std::fprintf(stderr, "usage: %s PLUGIN.so [--seconds S] [--warmup S] [--block N] [--rate R] "
                                 "[--restores N] [--stacks N] [--no-symbols] [--realtime] [--editor] [--at-once]\n", argv[0]);
            return 2;
        }
    }
    if (options.plugin.empty()) {
        std::fprintf(stderr, "%s: no plug-in given\n", argv[0]);
        return 2;
    }
    const char* display = std::getenv("DISPLAY");
    if (options.editor && (!display || !*display)) {
        std::fprintf(stderr, "%s: --editor needs an X display, and DISPLAY is not set\n", argv[0]);
        return 2;
    }
    const rtcheck::sVst2SessionResult result = rtcheck::runVst2Session(options);
    std::fputs(rtcheck::describe(result).c_str(), stdout);
    if (!result.ok)
        return 2;
    std::fputs(rtcheck::report(stacks, symbols).c_str(), stdout);
    const long long total = static_cast<long long>(rtcheck::total());
    std::printf("\n%s: %lld calls on the audio thread\n", total ? "FAIL" : "PASS", total);
    return total ? 1 : 0;
}
