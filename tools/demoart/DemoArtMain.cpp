// pelmor-demoart: draws the demo window's artwork into a folder.
//   pelmor-demoart OUTDIR
// OUTDIR (which must exist) gets gen_font9.png and gen_font9_2x.png (the built-in font as atlas
// fonts for scale 1 and 2) and gen_back.png and gen_back_2x.png (the window's background).
// Errors print "pelmor-demoart: " and the text to stderr and exit with status 1.
#include <cstdio>
#include <exception>

#include "DemoArt.h"

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: pelmor-demoart OUTDIR\n"
                             "  writes gen_font9.png, gen_font9_2x.png, gen_back.png and "
                             "gen_back_2x.png into the existing folder OUTDIR\n");
        return 1;
    }
    try {
        demoart::writeDemoArt(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelmor-demoart: %s\n", e.what());
        return 1;
    }
    return 0;
}
