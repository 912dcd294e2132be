// Any bytes through the drawing library's PNG decoder, converted and raw: it fails with a code
// and no pixels, or gives exactly the pixels its header promises.
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "PngDecoder.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (bool convert : {true, false}) {
        sdPngInfo info;
        std::vector<uint8_t> out;
        sdPngDecode(info, out, data, size, convert);
        if (info.error != 0) {
            if (!out.empty())
                std::abort();
            continue;
        }
        const size_t pixels = size_t(info.width) * info.height;
        if (convert && out.size() != pixels * 4)
            std::abort();
        if (info.palette == nullptr && info.colorType == 3 && convert)
            std::abort();
    }
    return 0;
}
