#include "PngDecoder.h"

// Placeholder until the decoder lands: every input is refused.
void sdPngInfo::releasePalette()
{
    delete[] palette;
    palette = nullptr;
    paletteSize = 0;
}

void sdPngReadHeader(sdPngInfo& info, const uint8_t*, size_t)
{
    info.error = 28;
}

void sdPngDecode(sdPngInfo& info, std::vector<uint8_t>& out, const uint8_t*, size_t, bool)
{
    out.clear();
    info.error = 48;
}

int32_t sdPngInflateZlib(std::vector<uint8_t>& out, const uint8_t*, size_t, size_t)
{
    out.clear();
    return 53;
}
