// PNG files of any colour type, depth and interlacing through the tests' PNG reader; what it
// decodes must come back unchanged through the writer.
#include <cstdlib>

#include "FuzzSupport.h"
#include "PngWriter.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sPngPixels image;
    try {
        image = decodePng(data, size);
    } catch (const xPngException&) {
        return 0;
    }
    const std::vector<uint8_t> bytes =
        encodePng(image.pixels.data(), image.width, image.height, image.width);
    const sPngPixels again = decodePng(bytes.data(), bytes.size());
    if (again.width != image.width || again.height != image.height || again.pixels != image.pixels)
        std::abort();
    return 0;
}
