#pragma once
// Reading images from files held in memory: the input stream, the loader that recognises
// PNG, BMP and TGA by their first bytes, and the BMP and TGA readers.
#include <cstddef>
#include <cstdint>

struct sdImage;

// An input stream. Counts and positions are int32; reads and skips never go past the end.
class sdFile {
public:
    virtual int32_t read(void* buffer, int32_t count) = 0;
    virtual int32_t skip(int32_t count) = 0;
    virtual int32_t seek(int32_t position) = 0;
    virtual int32_t getSize() = 0;
    virtual const uint8_t* getData() = 0;
    virtual ~sdFile() = default;
};

// A stream over a block the caller keeps alive. read and skip move at most to the end and
// return what they moved (0 at the end; negative counts move nothing); seek clamps to 0 .. size.
// A null block is an empty one.
class sdFileReadMemory : public sdFile {
public:
    sdFileReadMemory(int32_t size, const uint8_t* data);
    int32_t read(void* buffer, int32_t count) override;
    int32_t skip(int32_t count) override;
    int32_t seek(int32_t position) override;
    int32_t getSize() override { return size; }
    const uint8_t* getData() override { return data; }

private:
    int32_t size = 0;
    const uint8_t* data = nullptr;
    int32_t position = 0;
};

// The image of a PNG, BMP or TGA stream: fills target (flags starting at 0) or, when target
// is null, a new heap record (sdImageOnHeap); the pixels are always the loader's own
// (sdImageOwnsPixels). Null when the format is not recognised, the data are invalid or memory
// runs out (nothing is thrown), and then target is left as it was. BMP: uncompressed 8-bit
// (through its palette, or opaque grey without one), 24-bit or 32-bit rows (32-bit bit fields
// only in the plain byte order, with an alpha mask, if any, in the fourth byte) from the
// header's pixel offset. TGA: types 2 (24 or 32 bits) and 3 (8-bit opaque grey) and their
// run-length forms 10 and 11, after an image ID and a colour map (skipped) if there are any, in
// either row order and either pixel order.
// Other kinds (colour-mapped pictures among them) are refused with a trace, as are files
// shorter than their rows or packets need (before anything is allocated) and sizes beyond the
// image limits. As for PNG, a 32-bit picture has sdImageHasAlpha only when some pixel's alpha
// is below 255. Opaque: a 32-bit TGA that declares no alpha bits; a 32-bit BMP with bit fields
// but no alpha mask (a V3, V4 or V5 header's, or BI_ALPHABITFIELDS' fourth mask), and one
// without bit fields whose fourth bytes are all 0.
sdImage* sdLoadImage(sdFile& file, sdImage* target);
