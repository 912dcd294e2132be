#pragma once
// The drawing library's own PNG decoder: every colour type and bit depth, Adam7, PLTE and
// tRNS, the five filters, and its own inflater for the zlib stream. CRCs and the Adler-32
// trailer are not checked; ancillary chunks other than tRNS are skipped. Failures are numeric
// codes in sdPngInfo::error (never exceptions); the first one stops the decode.
//
// Images are limited before anything is inflated: sides 1 .. sdImageMaxSide and at most
// sdImageMaxPixels pixels, and the inflated data must be exactly the scanlines the header
// asks for, so a small file can never make a large allocation. A zlib stream too short to
// reach that size even at deflate's largest ratio is refused before the image is made. The
// scanlines are inflated (from the IDAT chunks where they lie, however many), reconstructed
// and converted a row at a time: a decode costs its image and a working set under a megabyte.
#include <cstddef>
#include <cstdint>
#include <vector>

struct sdPngInfo {
    uint32_t width = 0, height = 0;
    int32_t colorType = 0; // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    int32_t bitDepth = 0;
    int32_t compressionMethod = 0, filterMethod = 0, interlaceMethod = 0;
    int32_t keyR = 0, keyG = 0, keyB = 0; // tRNS key (16-bit values; grey uses keyR)
    uint8_t keyDefined = 0;
    uint8_t* palette = nullptr; // R, G, B, A per entry, 1024 bytes when present
    int32_t paletteSize = 0;    // entries
    int32_t error = 0;

    sdPngInfo() = default;
    ~sdPngInfo() { releasePalette(); }
    sdPngInfo(const sdPngInfo&) = delete;
    sdPngInfo& operator=(const sdPngInfo&) = delete;
    void releasePalette();
};

// Error codes beyond the classic table, for streams and images it rejects on its own.
enum : int32_t {
    sdPngErrorImageTooLarge = 90,       // a side 0 or above the limit, too many pixels, or no memory
    sdPngErrorRepeatFirst = 91,         // code-length repeat (16) with no previous length
    sdPngErrorDistanceTooFar = 92,      // back-reference before the start of the output
    sdPngErrorDataShort = 93,           // inflated data shorter than the scanlines need
    sdPngErrorDataLong = 94,            // inflated data longer than the scanlines need
    sdPngErrorBadPaletteLength = 95,    // PLTE length not a multiple of 3, or 0 entries
    sdPngErrorNoImageData = 96,         // IEND before any IDAT
};

// Decodes size bytes of a PNG file. With convert the output is width * height * 4 bytes of
// RGBA8 in row order; without it the raw pixels (packed rows, no padding between them).
// out is replaced; on error it is left empty and info.error holds the code.
void sdPngDecode(sdPngInfo& info, std::vector<uint8_t>& out, const uint8_t* data, size_t size,
                 bool convert);
// As sdPngDecode with convert, straight into a new array of width * height ARGB words
// (A << 24 | R << 16 | G << 8 | B) that the caller frees with sdFreePixels; null on error (the
// code in info.error). hasAlpha tells whether any pixel's alpha is below 255.
uint32_t* sdPngDecodeArgb(sdPngInfo& info, const uint8_t* data, size_t size, bool& hasAlpha);
// Checks the signature and IHDR and fills the header fields, or sets error.
void sdPngReadHeader(sdPngInfo& info, const uint8_t* data, size_t size);

// Inflates a raw zlib stream (header, deflate data, trailer) into out, which must end up
// exactly expectedSize bytes long (else sdPngErrorDataShort / sdPngErrorDataLong). Returns 0
// or an error code. Exposed for the decoder's benchmarks and tests.
int32_t sdPngInflateZlib(std::vector<uint8_t>& out, const uint8_t* data, size_t size,
                         size_t expectedSize);
