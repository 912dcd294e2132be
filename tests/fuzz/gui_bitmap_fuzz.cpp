// GUI bitmaps from hostile files and names: the first byte chooses a bitmap name (its options),
// a derived-bitmap command list, a JPEG decoded into a bitmap, or a PNG, BMP or TGA picture
// decoded into one; the rest is the input.
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "PelmorGUIUtils.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 4;
    ++data;
    --size;
    if (mode == 0) {
        const std::string name = fuzz::asText(data, size);
        int32_t frames = 1, margin = 0, blend = 0;
        bool nineSlice = false, doubleRes = false;
        parseBitmapName(name.c_str(), &frames, &nineSlice, &doubleRes, &margin, &blend);
        if (frames < 1 || frames > kMaxBitmapFrames || margin < 0 || margin > kMaxBitmapMargin ||
            blend < 0 || blend > 4)
            std::abort();
    } else if (mode == 1) {
        std::string source, chain;
        bool hasResize = false;
        parseBitmapCommandSpec(fuzz::asText(data, size), source, chain, size & 1, &hasResize,
                               size & 2);
    } else {
        cPelmorGUIBitmap bitmap(static_cast<int32_t>(size), data, 1, 0, 0, 0, mode == 2);
        const sdImage* image = bitmap.image.image;
        if (image && (image->width > sdImageMaxSide || image->height > sdImageMaxSide ||
                      int64_t(image->width) * image->height > sdImageMaxPixels))
            std::abort();
    }
    return 0;
}
