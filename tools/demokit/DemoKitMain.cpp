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
#include <string>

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
    demokit::sDemoKitOptions options;
    const char* out = nullptr;
    double targetGb = 0.0;
    bool sized = false;
    bool ok = true;
    bool lineOpen = false;  // a progress line without its newline yet
    for (int i = 1; i < argc && ok; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(arg, "--wav-only") == 0) {
            options.qesp = false;
        } else if (std::strcmp(arg, "--qesp-only") == 0) {
            options.wav = false;
        } else if (std::strcmp(arg, "--layers") == 0) {
            ok = value && parseCount(value, options.shape.layers);
            sized = true;
            ++i;
        } else if (std::strcmp(arg, "--alternates") == 0) {
            ok = value && parseCount(value, options.shape.hitsPerLayer);
            sized = true;
            ++i;
        } else if (std::strcmp(arg, "--length") == 0) {
            ok = value && parseNumber(value, options.shape.length);
            sized = true;
            ++i;
        } else if (std::strcmp(arg, "--target-gb") == 0) {
            ok = value && parseNumber(value, targetGb) && targetGb > 0.0 && targetGb < 1000.0;
            ++i;
        } else if (!out && arg[0] != '-') {
            out = arg;
        } else {
            ok = false;
        }
    }
    if (!ok || !out || (!options.wav && !options.qesp) || (sized && targetGb > 0.0)) {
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
