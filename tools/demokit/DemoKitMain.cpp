// pelmor-demokit: writes the demo kit.
//   pelmor-demokit OUTDIR [--wav-only | --qesp-only]
// OUTDIR/wav and OUTDIR/qesp each get a complete kit folder (kit pieces, stacks, samples, the
// sampler config "Sampler.txt" and "kit.txt"). Errors print "pelmor-demokit: " and the text to
// stderr and exit with status 1; wrong usage exits with status 2.
#include <cstdio>
#include <cstring>
#include <exception>

#include "DemoKit.h"

int main(int argc, char** argv) {
    demokit::sDemoKitOptions options;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wav-only") == 0)
            options.qesp = false;
        else if (std::strcmp(argv[i], "--qesp-only") == 0)
            options.wav = false;
        else if (!out && argv[i][0] != '-')
            out = argv[i];
        else
            out = nullptr, i = argc;
    }
    if (!out || (!options.wav && !options.qesp)) {
        std::fprintf(stderr, "usage: pelmor-demokit OUTDIR [--wav-only | --qesp-only]\n");
        return 2;
    }
    try {
        const demokit::sDemoKitSummary summary = demokit::writeDemoKit(out, options);
        for (const std::string& folder : summary.kitFolders)
            std::printf("%s\n", folder.c_str());
        std::printf("%d sample files, %.1f MB WAV, %.1f MB qesp\n", summary.sampleFiles,
                    summary.wavBytes / 1048576.0, summary.qespBytes / 1048576.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelmor-demokit: %s\n", e.what());
        return 1;
    }
    return 0;
}
