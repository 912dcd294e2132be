// pelmor-demoart: draws the demo window's artwork into a folder.
//   pelmor-demoart OUTDIR
// OUTDIR (which must exist) gets gen_font9.png and gen_font9_2x.png (the built-in font as atlas
// fonts for scale 1 and 2) and gen_back.png and gen_back_2x.png (the window's background).
// Errors print "pelmor-demoart: " and the text to stderr and exit with status 1; wrong usage
// exits with status 2, --help prints the usage and exits with 0.
#include <cstdio>
#include <cstring>
#include <exception>

#include "../common/Interrupt.h"
#include "DemoArt.h"

namespace {

const char* const kUsage =
    "usage: pelmor-demoart OUTDIR\n"
    "  writes gen_font9.png, gen_font9_2x.png, gen_back.png and gen_back_2x.png into the\n"
    "  existing folder OUTDIR\n"
    "Exit status: 0 done, 1 the work failed, 2 wrong usage.\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
        if (argc == 1)
            std::fputs("pelmor-demoart: no OUTDIR\n", stderr);
        else if (argc > 2)
            std::fprintf(stderr, "pelmor-demoart: one OUTDIR only (%s)\n", argv[2]);
        else if (argv[1][0] == '-')
            std::fprintf(stderr, "pelmor-demoart: unknown option %s\n", argv[1]);
        else
            std::fputs("pelmor-demoart: OUTDIR is empty\n", stderr);
        std::fputs(kUsage, stderr);
        return 2;
    }
    toolsignals::install();
    try {
        demoart::writeDemoArt(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelmor-demoart: %s\n", e.what());
        return 1;
    }
    return 0;
}
