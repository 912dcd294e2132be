// pelmor-demokit: writes the demo kit.
//   pelmor-demokit OUTDIR [--wav-only | --qesp-only] [--layers N] [--alternates N] [--length X]
//                  [--target-gb G]
// OUTDIR/wav and OUTDIR/qesp each get a complete kit folder (kit pieces, stacks, samples, the
// sampler config "Sampler.txt" and "kit.txt"). Without size options it is the demo kit; the
// options make it bigger: velocity layers, alternates per layer, a length factor for the tails,
// or a WAV size in GB (10^9 bytes) from which all three are chosen. On a terminal a progress line
// goes to stderr. Each kit folder is made under a temporary name beside its place and renamed
// into place once complete (replacing a kit made before). Errors print "pelmor-demokit: " and the
// text to stderr and exit with status 1, leaving no kit folder; wrong usage exits with status 2,
// --help prints the usage and exits with 0.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "../common/Interrupt.h"
#include "DemoKit.h"

namespace {

bool parseNumber(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value);
}

bool parseCount(const char* text, int& value) {
    double v = 0.0;
    if (!parseNumber(text, v) || v != std::floor(v) || v < 0.0 || v > 1e6)
        return false;
    value = static_cast<int>(v);
    return true;
}

void printUsage(FILE* to) {
    std::fprintf(to,
                 "usage: pelmor-demokit OUTDIR [--wav-only | --qesp-only] [--layers N] [--alternates N] "
                 "[--length X | --target-gb G]\n"
                 "  --layers 1..%d, --alternates 1..%d, --length 1..%g; --target-gb replaces the three\n"
                 "Exit status: 0 done, 1 the work failed, 2 wrong usage.\n",
                 demokit::kMaxLayers, demokit::kMaxHitsPerLayer, demokit::kMaxLength);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage(stdout);
            return 0;
        }
    toolsignals::install();
    demokit::sDemoKitOptions options;
    const char* out = nullptr;
    double targetGb = 0.0;
    bool sized = false;
    std::string why;  // what is wrong with the command line
    bool lineOpen = false;  // a progress line without its newline yet
    for (int i = 1; i < argc && why.empty(); ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        const bool takesValue = std::strcmp(arg, "--layers") == 0 || std::strcmp(arg, "--alternates") == 0 ||
                                std::strcmp(arg, "--length") == 0 || std::strcmp(arg, "--target-gb") == 0;
        if (takesValue && !value) {
            why = std::string(arg) + " needs a value";
        } else if (std::strcmp(arg, "--wav-only") == 0) {
            options.qesp = false;
        } else if (std::strcmp(arg, "--qesp-only") == 0) {
            options.wav = false;
        } else if (std::strcmp(arg, "--layers") == 0) {
            if (!parseCount(value, options.shape.layers))
                why = std::string("--layers wants a whole number (") + value + ")";
            sized = true;
            ++i;
        } else if (std::strcmp(arg, "--alternates") == 0) {
            if (!parseCount(value, options.shape.hitsPerLayer))
                why = std::string("--alternates wants a whole number (") + value + ")";
            sized = true;
            ++i;
        } else if (std::strcmp(arg, "--length") == 0) {
            if (!parseNumber(value, options.shape.length))
                why = std::string("--length wants a number (") + value + ")";
            sized = true;
            ++i;
        } else if (std::strcmp(arg, "--target-gb") == 0) {
            if (!(parseNumber(value, targetGb) && targetGb > 0.0 && targetGb < 1000.0))
                why = std::string("--target-gb must be more than 0 and less than 1000 (") + value + ")";
            ++i;
        } else if (arg[0] == '-') {
            why = std::string("unknown option ") + arg;
        } else if (out) {
            why = std::string("one OUTDIR only (") + arg + ")";
        } else {
            out = arg;
        }
    }
    if (why.empty() && !out)
        why = "no OUTDIR";
    if (why.empty() && !options.wav && !options.qesp)
        why = "--wav-only and --qesp-only exclude each other";
    if (why.empty() && sized && targetGb > 0.0)
        why = "--target-gb replaces --layers, --alternates and --length";
    if (why.empty() && targetGb <= 0.0) {
        try {
            demokit::checkShape(options.shape);
        } catch (const std::invalid_argument& e) {
            why = e.what();
        }
    }
    if (!why.empty()) {
        std::fprintf(stderr, "pelmor-demokit: %s\n", why.c_str());
        printUsage(stderr);
        return 2;
    }
    try {
        if (targetGb > 0.0)
            options.shape = demokit::shapeForWavBytes(static_cast<int64_t>(targetGb * 1e9));
        demokit::checkShape(options.shape);
        if (sized || targetGb > 0.0)
            std::printf("%d layers, %d alternates, length %g: %.1f MB WAV\n", options.shape.layers,
                        options.shape.hitsPerLayer, options.shape.length,
                        demokit::wavBytesOf(options.shape) / 1048576.0);
        std::fflush(stdout);
        const bool terminal = isatty(STDERR_FILENO) == 1;
        auto last = std::chrono::steady_clock::now();
        if (terminal)
            options.progress = [&last, &lineOpen](int files, int total, int64_t bytes) {
                const auto now = std::chrono::steady_clock::now();
                if (files < total && now - last < std::chrono::milliseconds(200))
                    return;
                last = now;
                lineOpen = files < total;
                std::fprintf(stderr, "\r%d/%d sample files, %.0f MB", files, total, bytes / 1048576.0);
                if (files == total)
                    std::fprintf(stderr, "\n");
                std::fflush(stderr);
            };
        const demokit::sDemoKitSummary summary = demokit::writeDemoKit(out, options);
        for (const std::string& folder : summary.kitFolders)
            std::printf("%s\n", folder.c_str());
        std::printf("%d sample files, %.1f MB WAV, %.1f MB qesp\n", summary.sampleFiles,
                    summary.wavBytes / 1048576.0, summary.qespBytes / 1048576.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%spelmor-demokit: %s\n", lineOpen ? "\n" : "", e.what());
        return 1;
    }
    return 0;
}
