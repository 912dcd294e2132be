// The PNG decoder against libpng: every colour type and depth, interlaced or not, written by
// libpng at several compression levels and filters, must decode to the pixels libpng reads
// back. Hand-made deflate streams check the block kinds and the inflater's error codes; the
// bad-input table checks the limits that keep hostile files cheap.
#include <gtest/gtest.h>

#include <memory>
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "PeakMemory.h"
#include "PixelMemory.h"
#include "PngDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// libpng writer and reader

struct ImageSpec {
    // A default spec is a 1x1 RGBA image of 8 bits a sample; tests set the fields they vary. Depth
    // counts bits per sample, not per pixel, so this default pixel takes 4 x 8 = 32 bits.
    uint32_t width = 1, height = 1;
    int colorType = PNG_COLOR_TYPE_RGBA;
    int depth = 8;
    int interlace = PNG_INTERLACE_NONE;
    int level = 6;
    // A mask of libpng filter flags. With one flag the writer has a single filter to use; with
    // several set, libpng picks one for each row.
    int filters = PNG_ALL_FILTERS;
    // For palette images this asks for palette alphas, for grey and RGB a colour key. It must stay
    // false for the types with an alpha channel: PNG allows no tRNS chunk there, and makeImage
    // would read a third sample that grey-alpha pixels do not have.
    bool trns = false;
};

// Samples per pixel. Grey and palette images share the default, since a palette pixel is stored as
// one index and not as its three colours.
int channelsOf(int colorType)
{
    switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGBA: return 4;
    default: return 1;
    }
}

// Bits rounded up to whole bytes, because a PNG row starts on a byte: 17 one-bit grey pixels give
// (17 + 7) / 8 = 3 bytes. The filter byte is not counted. The width is widened first so that the
// product does not wrap in 32 bits.
size_t rowBytesOf(const ImageSpec& s) { return (size_t(s.width) * channelsOf(s.colorType) * s.depth + 7) / 8; }

// Reads the index-th sample of a packed row. The index counts samples, not pixels, so callers
// multiply x by the channel count and add the channel themselves.
uint32_t getSample(const uint8_t* row, size_t index, int depth)
{
    if (depth == 16)
        return uint32_t(row[index * 2]) << 8 | row[index * 2 + 1];
    if (depth == 8)
        return row[index];
    // Below 8 bits the leftmost sample sits in the high bits of the byte. In 0x1B at depth 2,
    // index 1 starts at bit 2, so the shift is 8 - 2 - 2 = 4 and the result is (0x1B >> 4) & 3 =
    // 1.
    const size_t bit = index * size_t(depth);
    return (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
}

// The inverse of getSample, with the same layout: 16-bit samples big-endian, small ones from the
// high bit down. The value is cut to the depth's bits.
void setSample(uint8_t* row, size_t index, int depth, uint32_t v)
{
    if (depth == 16) {
        row[index * 2] = uint8_t(v >> 8);
        row[index * 2 + 1] = uint8_t(v);
    } else if (depth == 8) {
        row[index] = uint8_t(v);
    } else {
        const size_t bit = index * size_t(depth);
        const int shift = 8 - depth - int(bit & 7);
        const uint32_t mask = (1u << depth) - 1;
        // Clears the sample's own bits before setting them, so that neighbours in the same byte
        // survive and a sample can be written twice, as makeImage does when it plants the key
        // colour.
        row[bit >> 3] = uint8_t((row[bit >> 3] & ~(mask << shift)) | ((v & mask) << shift));
    }
}

// Random pixels (rows packed, libpng's raw layout), a palette for palette images and the
// tRNS data the spec asks for. Keyed images repeat the first pixel so the key is hit often.
struct ImageData {
    // One entry per picture row, top to bottom, in plain order even for interlaced specs; libpng
    // splits them into passes when it writes.
    std::vector<Bytes> rows;
    std::vector<png_color> palette;
    // May be shorter than the palette. By the PNG standard the entries past its end are opaque,
    // which is a case the decoder has to fill in.
    Bytes alphas;
    // The key in samples of the image's own depth, not scaled to 8 bits. Grey images use the gray
    // member, RGB images the three colour members.
    png_color_16 key{};
};

// The same spec and seed give the same image, so a failure can be repeated. The order of the
// generator calls is part of that: adding or moving one changes the pictures that follow from the
// seed.
ImageData makeImage(const ImageSpec& s, uint32_t seed)
{
    std::mt19937 rng(seed);
    ImageData d;
    const int channels = channelsOf(s.colorType);
    uint32_t limit = s.depth == 16 ? 65536u : 1u << s.depth;
    if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
        // At depths 4 and 8 the palette is smaller than the index range, 12 of 16 and 200 of 256
        // entries, which PNG allows. At depths 1 and 2 it is full, with 2 and 4 entries.
        const uint32_t entries = s.depth == 8 ? 200 : s.depth == 4 ? 12 : limit;
        for (uint32_t i = 0; i < entries; ++i)
            d.palette.push_back({uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
        // Indexes are drawn below the palette's size rather than below 2^depth; otherwise a 4-bit
        // image could hold index 13 of 12 entries and the decoder would rightly refuse it.
        limit = entries;
        // Alphas for about two thirds of the entries: 200 - 66 = 134, or 12 - 4 = 8. With two
        // entries the division gives 0 and both get one.
        if (s.trns)
            for (uint32_t i = 0; i < entries - entries / 3; ++i)
                d.alphas.push_back(uint8_t(rng()));
    }
    // Rows start as zeros, so the padding bits after the last sample of a row that does not fill
    // its final byte stay zero.
    d.rows.assign(s.height, Bytes(rowBytesOf(s), 0));
    for (uint32_t y = 0; y < s.height; ++y)
        for (size_t i = 0; i < size_t(s.width) * channels; ++i)
            setSample(d.rows[y].data(), i, s.depth, rng() % limit);
    // About one pixel in four becomes a copy of pixel (0, 0). A random 16-bit RGB pixel would
    // almost never equal the key otherwise. If (0, 0) itself is picked it is written over with its
    // own value, so the source stays the same throughout.
    if (s.trns && s.colorType != PNG_COLOR_TYPE_PALETTE) {
        for (uint32_t y = 0; y < s.height; ++y)
            for (uint32_t x = 0; x < s.width; ++x)
                if (rng() % 4 == 0)
                    for (int c = 0; c < channels; ++c)
                        setSample(d.rows[y].data(), size_t(x) * channels + c, s.depth,
                                  getSample(d.rows[0].data(), size_t(c), s.depth));
        // Taken from the first pixel after the copying, which left it unchanged, so the key
        // matches at least that pixel whatever the image's size.
        const uint8_t* first = d.rows[0].data();
        if (s.colorType == PNG_COLOR_TYPE_GRAY) {
            d.key.gray = png_uint_16(getSample(first, 0, s.depth));
        } else {
            d.key.red = png_uint_16(getSample(first, 0, s.depth));
            d.key.green = png_uint_16(getSample(first, 1, s.depth));
            d.key.blue = png_uint_16(getSample(first, 2, s.depth));
        }
    }
    return d;
}

// libpng hands over the file in pieces, and each is appended to the vector registered with
// png_set_write_fn.
void writeToVector(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Encodes the image with libpng and returns the whole file, or an empty vector with a recorded
// test failure if libpng reports an error.
Bytes writePng(const ImageSpec& s, const ImageData& d)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng's default error handler does not return: it jumps back here, and setjmp then gives a
    // non-zero value. The write struct and info are released on this path as on the normal one.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the test image";
        return {};
    }
    png_set_write_fn(png, &out, writeToVector, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.depth, s.colorType, s.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!d.palette.empty())
        png_set_PLTE(png, info, d.palette.data(), int(d.palette.size()));
    if (s.trns) {
        if (s.colorType == PNG_COLOR_TYPE_PALETTE)
            png_set_tRNS(png, info, d.alphas.data(), int(d.alphas.size()), nullptr);
        else
            png_set_tRNS(png, info, nullptr, 0, &d.key);
    }
    // Level and filters have to be set before the first row is written, since libpng sets up its
    // compressor and filter buffers from them.
    png_set_compression_level(png, s.level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, s.filters);
    png_write_info(png, info);
    std::vector<png_bytep> rows;
    for (const Bytes& r : d.rows)
        rows.push_back(const_cast<png_bytep>(r.data()));
    // Takes full rows in picture order for both interlace methods and runs the seven Adam7 passes
    // itself when IHDR asks for them.
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The read position in a file held by the caller, who must keep the vector alive while libpng
// reads from it.
struct MemoryReader {
    const Bytes* data;
    size_t pos;
};

void readFromVector(png_structp png, png_bytep out, png_size_t length)
{
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // Compared with what is left rather than by adding to pos, so a large length cannot wrap.
    // png_error jumps back to the setjmp in readWithLibpng, so the copy below is not reached.
    if (length > r->data->size() - r->pos)
        png_error(png, "read past the end");
    std::memcpy(out, r->data->data() + r->pos, length);
    r->pos += length;
}

// libpng's pixels: RGBA8 (16-bit samples by their high byte) with rgba, else the raw samples
// packed with no padding between rows, as our decoder gives them without conversion.
Bytes readWithLibpng(const Bytes& file, bool rgba)
{
    MemoryReader reader{&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Bytes pixels;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        ADD_FAILURE() << "libpng could not read the test image";
        return {};
    }
    png_set_read_fn(png, &reader, readFromVector);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    const int colorType = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (rgba) {
        // Expanding turns palette indexes into RGB, grey below 8 bits into 8-bit grey and a tRNS
        // chunk into an alpha channel. Grey then becomes RGB, which leaves three or four channels.
        png_set_expand(png);
        png_set_gray_to_rgb(png);
        // Opaque alpha is added just for images that have neither an alpha channel nor tRNS; for
        // the latter the expansion above has already made one. 0xFFFF is opaque at 8 and at 16
        // bits.
        if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
            png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(png);
    // Must follow the transformations: from here on the row size and bit depth that libpng reports
    // are those of its output, and the buffer is sized from them. The colour type and depth used
    // for raw samples were read before it.
    png_read_update_info(png, info);
    const size_t rb = png_get_rowbytes(png, info);
    Bytes all(rb * h);
    std::vector<png_bytep> rows;
    for (png_uint_32 y = 0; y < h; ++y)
        rows.push_back(all.data() + y * rb);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    // Read while the info struct still exists; it tells below whether an output sample takes one
    // byte or two.
    const int outDepth = png_get_bit_depth(png, info);
    png_destroy_read_struct(&png, &info, nullptr);

    if (rgba) {
        EXPECT_EQ(rb, size_t(w) * 4 * (outDepth / 8));
        // 16-bit samples come big-endian, so byte i * 2 is the high one: a sample of 0x3310
        // compares as 0x33, by truncation and not by rounding.
        for (size_t i = 0; i < size_t(w) * h * 4; ++i)
            pixels.push_back(outDepth == 16 ? all[i * 2] : all[i]);
        return pixels;
    }
    // libpng pads each row to a byte, the decoder's raw output does not. A 3x5 one-bit image is 5
    // bytes from libpng but 15 bits, 2 bytes, here: the first pixel of row 1 moves from the top of
    // its own byte to bit 3 of byte 0.
    const size_t bits = size_t(channelsOf(colorType)) * depth;
    pixels.assign((size_t(w) * h * bits + 7) / 8, 0);
    for (png_uint_32 y = 0; y < h; ++y)
        for (size_t b = 0; b < size_t(w) * bits; ++b) {
            const size_t to = size_t(y) * w * bits + b;
            if ((all[y * rb + (b >> 3)] >> (7 - (b & 7))) & 1)
                pixels[to >> 3] |= uint8_t(0x80 >> (to & 7));
        }
    return pixels;
}

// What one decode gave, gathered so that a test can compare code, size and pixels without keeping
// an sdPngInfo.
struct Decoded {
    int error = 0;
    uint32_t width = 0, height = 0;
    Bytes pixels;
};

// With convert the pixels are RGBA bytes, four per pixel; without it they are the file's own
// samples, packed as readWithLibpng(file, false) packs them.
Decoded decode(const Bytes& file, bool convert = true)
{
    sdPngInfo info;
    Decoded d;
    sdPngDecode(info, d.pixels, file.data(), file.size(), convert);
    d.error = info.error;
    d.width = info.width;
    d.height = info.height;
    return d;
}

// ---------------------------------------------------------------------------------------------
// Hand-made files and streams

void putBE32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

// Length, type, data, then the check value. The length is written as given and does not have to be
// the data's size; the overload below passes that size.
void addChunk(Bytes& file, const char* type, const Bytes& data, uint32_t length)
{
    putBE32(file, length);
    const size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    // The CRC covers type and data but not the length field, hence the start taken after the
    // length. Tests that alter a byte of a finished file leave this value as it was and still
    // expect the code of the altered field.
    putBE32(file, uint32_t(crc32(0, file.data() + start, uInt(file.size() - start))));
}
void addChunk(Bytes& file, const char* type, const Bytes& data) { addChunk(file, type, data, uint32_t(data.size())); }

// The 13 bytes of IHDR data, with compression and filter method 0. In a file from pngFile they lie
// at offsets 16 to 28, so the two methods are bytes 26 and 27 and interlace is byte 28.
Bytes ihdr(uint32_t w, uint32_t h, int depth, int colorType, int interlace = 0)
{
    Bytes d;
    putBE32(d, w);
    putBE32(d, h);
    d.insert(d.end(), {uint8_t(depth), uint8_t(colorType), 0, 0, uint8_t(interlace)});
    return d;
}

// One whole zlib stream. Window bits of 15 ask zlib for its two-byte header and checksum trailer.
// The strategy steers the block kind: Z_FIXED rules out dynamic codes and Z_RLE limits matches to
// distance 1.
Bytes zlibCompress(const Bytes& raw, int level = 6, int strategy = Z_DEFAULT_STRATEGY)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    // deflateBound gives the worst case for these settings, so the single Z_FINISH call below has
    // room to end the stream and no loop is needed. It has to come after deflateInit2, whose
    // settings it uses.
    Bytes out(deflateBound(&z, uLong(raw.size())) + 16);
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = uInt(raw.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Chunk {
    const char* type;
    Bytes data;
};

// Signature, IHDR, the chunks, then IEND unless told otherwise.
Bytes pngFile(const Bytes& header, const std::vector<Chunk>& chunks, bool iend = true)
{
    Bytes f = {137, 80, 78, 71, 13, 10, 26, 10};
    addChunk(f, "IHDR", header);
    for (const Chunk& c : chunks)
        addChunk(f, c.type, c.data);
    if (iend)
        addChunk(f, "IEND", {});
    return f;
}

// Deflate bits, least significant first; Huffman codes go most significant bit first.
class BitWriter {
public:
    // Appends the low n bits of v, lowest first, as deflate stores its counts and extra bits.
    // bits(6, 3) writes 0, 1, 1 and makes the byte 0x06.
    void bits(uint32_t v, int n)
    {
        for (int i = 0; i < n; ++i) {
            // A new byte is started when the last one is full, so unused bits at the end of a
            // stream read as zero.
            if (count_ % 8 == 0)
                out_.push_back(0);
            if ((v >> i) & 1)
                out_.back() |= uint8_t(1 << (count_ % 8));
            ++count_;
        }
    }
    // The same value the other way round: code(6, 3) writes 1, 1, 0 and makes the byte 0x03. Using
    // the wrong one of the two gives a stream that means something else.
    void code(uint32_t c, int n)
    {
        for (int i = n - 1; i >= 0; --i)
            bits((c >> i) & 1, 1);
    }
    // Fixed-code symbols.
    void fixedLit(int s)
    {
        // The fixed tree of the deflate standard: four ranges with codes of 8, 9, 7 and 8 bits.
        // The end of block, 256, is seven zero bits, and literal 200 is 0x190 + 56 in nine.
        // Symbols 286 and 287 have codes too, though no valid data uses them, and tests write them
        // on purpose.
        if (s < 144)
            code(0x30 + s, 8);
        else if (s < 256)
            code(0x190 + s - 144, 9);
        else if (s < 280)
            code(s - 256, 7);
        else
            code(0xC0 + s - 280, 8);
    }
    // A length of 3 (symbol 257) and a distance by its symbol and extra bits.
    void fixedMatch3(int distSymbol, uint32_t extra, int extraBits)
    {
        fixedLit(257);
        // Fixed distance codes are plain 5-bit numbers. Symbol 0 is distance 1 and symbol 1
        // distance 2, neither with extra bits; 30 and 31 can be written but stand for no distance.
        code(uint32_t(distSymbol), 5);
        bits(extra, extraBits);
    }
    // A zlib stream: header, these bits, then 4 trailer bytes.
    Bytes zlib() const
    {
        // 0x7801 is a multiple of 31, as a zlib header must be. The trailer is zeros and not the
        // output's Adler-32, and the tests expect streams that end this way to decode with code 0.
        Bytes z = {0x78, 0x01};
        z.insert(z.end(), out_.begin(), out_.end());
        z.insert(z.end(), {0, 0, 0, 0});
        return z;
    }
    // The bits alone, without header or trailer, for streams that are put together by hand or have
    // to end right after a chosen code.
    Bytes raw() const { return out_; }

private:
    Bytes out_;
    // Bits written so far. Its remainder by 8 is the position of the next bit in the last byte of
    // out_.
    size_t count_ = 0;
};

// A dynamic block header: HLIT, HDIST, all 19 code-length codes 5 bits long (symbol s has
// code s), then the given code-length symbols with their extra bits.
struct ClSymbol {
    int symbol;
    // The repeat count less its base: 16 repeats the previous length 3 + extra times, 17 gives 3 +
    // extra zeros and 18 gives 11 + extra zeros. So {18, 127} stands for 138 zeros. Other symbols
    // ignore it.
    uint32_t extra = 0;
};
// Writes a final block up to its code lengths and returns the writer, so the caller can add the
// data. The part before the symbols is 1 + 2 + 5 + 5 + 4 + 19 x 3 = 74 bits, which matters to
// tests that end a stream on a byte edge.
BitWriter dynamicHeader(int hlit, int hdist, const std::vector<ClSymbol>& symbols, int clLength = 5)
{
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    // Counts are stored less their smallest value: 257 length codes as 0, one distance code as 0,
    // 19 code-length codes as 15. Five bits leave room for 287 and for 31, more than deflate
    // permits.
    w.bits(uint32_t(hlit - 257), 5);
    w.bits(uint32_t(hdist - 1), 5);
    w.bits(19 - 4, 4);
    // With 19 lengths alike, the order in which deflate lists them does not matter. At 5 bits the
    // 19 codes fit in the 32 places; at 1 bit there are just two places, which makes the over-full
    // tree.
    for (int i = 0; i < 19; ++i)
        w.bits(uint32_t(clLength), 3);
    for (const ClSymbol& s : symbols) {
        // Written with 5 bits whatever clLength is; with another length the decoder is expected to
        // refuse the tree before it reads these.
        w.code(uint32_t(s.symbol), 5);
        if (s.symbol == 16)
            w.bits(s.extra, 2);
        else if (s.symbol == 17)
            w.bits(s.extra, 3);
        else if (s.symbol == 18)
            w.bits(s.extra, 7);
    }
    return w;
}

// ---------------------------------------------------------------------------------------------

struct ColorDepth {
    int colorType, depth;
};
// The fifteen pairs of colour type and bit depth that PNG permits.
constexpr ColorDepth kColorDepths[] = {
    {PNG_COLOR_TYPE_GRAY, 1},       {PNG_COLOR_TYPE_GRAY, 2},       {PNG_COLOR_TYPE_GRAY, 4},
    {PNG_COLOR_TYPE_GRAY, 8},       {PNG_COLOR_TYPE_GRAY, 16},      {PNG_COLOR_TYPE_RGB, 8},
    {PNG_COLOR_TYPE_RGB, 16},       {PNG_COLOR_TYPE_PALETTE, 1},    {PNG_COLOR_TYPE_PALETTE, 2},
    {PNG_COLOR_TYPE_PALETTE, 4},    {PNG_COLOR_TYPE_PALETTE, 8},    {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_RGBA, 8},       {PNG_COLOR_TYPE_RGBA, 16},
};
struct Size {
    uint32_t w, h;
};
// Small on purpose. Widths 3, 17 and 33 leave padding bits at low depths, and a single row or
// column leaves some Adam7 passes without pixels: at 1x1 just the first pass has data.
constexpr Size kSizes[] = {{1, 1}, {3, 5}, {17, 9}, {33, 1}, {1, 13}, {64, 40}};

std::string describe(const ImageSpec& s)
{
    return "type " + std::to_string(s.colorType) + " depth " + std::to_string(s.depth) + " " +
           std::to_string(s.width) + "x" + std::to_string(s.height) + " interlace " + std::to_string(s.interlace) +
           " level " + std::to_string(s.level) + " filters " + std::to_string(s.filters) + " tRNS " +
           std::to_string(s.trns);
}

// Every spec of the comparison table: colour types x depths x interlace x sizes, at levels
// 0, 1 and 9 with all filters and at the default level with each filter alone; the types
// that take a key or palette alphas once more with tRNS.
std::vector<ImageSpec> allSpecs()
{
    struct Coding {
        int level, filters;
    };
    const Coding codings[] = {{0, PNG_ALL_FILTERS},    {1, PNG_ALL_FILTERS},    {9, PNG_ALL_FILTERS},
                              {6, PNG_FILTER_NONE},    {6, PNG_FILTER_SUB},     {6, PNG_FILTER_UP},
                              {6, PNG_FILTER_AVG},     {6, PNG_FILTER_PAETH}};
    std::vector<ImageSpec> specs;
    for (const ColorDepth& cd : kColorDepths)
        for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7})
            for (const Size& size : kSizes)
                for (const Coding& c : codings)
                    for (bool trns : {false, true}) {
                        // Alpha types cannot carry tRNS. That leaves 15 x 2 x 6 x 8 = 1440 specs
                        // without it and 11 x 2 x 6 x 8 = 1056 with it, 2496 in all.
                        if (trns && (cd.colorType & PNG_COLOR_MASK_ALPHA))
                            continue;
                        ImageSpec s;
                        s.width = size.w;
                        s.height = size.h;
                        s.colorType = cd.colorType;
                        s.depth = cd.depth;
                        s.interlace = interlace;
                        s.level = c.level;
                        s.filters = c.filters;
                        s.trns = trns;
                        specs.push_back(s);
                    }
    return specs;
}

TEST(PngDecoder, MatchesLibpngForEveryTypeDepthInterlaceLevelAndFilter)
{
    uint32_t seed = 1;
    // One bit for each filter type found in the written files, gathered over the whole table.
    int filtersSeen = 0;
    for (const ImageSpec& s : allSpecs()) {
        SCOPED_TRACE(describe(s));
        // Each spec gets its own seed, so images of the same shape differ. The file is the common
        // input of both decoders; the generated samples themselves are not compared.
        const Bytes file = writePng(s, makeImage(s, seed++));
        const Decoded rgba = decode(file, true);
        ASSERT_EQ(rgba.error, 0);
        EXPECT_EQ(rgba.width, s.width);
        EXPECT_EQ(rgba.height, s.height);
        ASSERT_EQ(rgba.pixels, readWithLibpng(file, true));
        {
            // The ARGB entry point gives the same pixels as words, and the alpha summary.
            sdPngInfo info;
            bool hasAlpha = false;
            // The returned buffer belongs to the caller, and the deleter releases it when an
            // assertion leaves the test early too.
            std::unique_ptr<uint32_t, sdPixelsDeleter> argb(sdPngDecodeArgb(info, file.data(), file.size(), hasAlpha));
            ASSERT_TRUE(argb);
            bool translucent = false;
            for (size_t i = 0; i < size_t(s.width) * s.height; ++i) {
                const uint8_t* p = &rgba.pixels[i * 4];
                ASSERT_EQ(argb.get()[i], uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]) << i;
                // The summary depends on the pixels and not on the colour type: an RGBA file whose
                // alphas are all 255 has to report no alpha.
                translucent |= p[3] < 255;
            }
            EXPECT_EQ(hasAlpha, translucent);
        }
        const Decoded raw = decode(file, false);
        ASSERT_EQ(raw.error, 0);
        ASSERT_EQ(raw.pixels, readWithLibpng(file, false));
        // Interlaced files are left out because their scanlines differ in length from pass to
        // pass, while the walk below uses one stride for the whole picture.
        if (s.interlace == PNG_INTERLACE_NONE && s.level != 0) {
            // Which filter bytes the rows carry, read back through zlib.
            Bytes idat;
            // The chunks start at byte 33, after 8 bytes of signature and 25 of IHDR. Each takes
            // 12 bytes besides its data: length, type and CRC.
            for (size_t p = 33; p + 8 <= file.size();) {
                const uint32_t len = uint32_t(file[p]) << 24 | file[p + 1] << 16 | file[p + 2] << 8 | file[p + 3];
                if (std::memcmp(&file[p + 4], "IDAT", 4) == 0)
                    idat.insert(idat.end(), file.begin() + long(p + 8), file.begin() + long(p + 8 + len));
                p += 12 + len;
            }
            // The stride of a scanline: the packed row and the filter byte in front of it.
            const size_t rb = rowBytesOf(s) + 1;
            Bytes lines(rb * s.height);
            uLongf n = uLongf(lines.size());
            ASSERT_EQ(uncompress(lines.data(), &n, idat.data(), uLong(idat.size())), Z_OK);
            for (uint32_t y = 0; y < s.height; ++y)
                filtersSeen |= 1 << lines[y * rb];
        }
    }
    // 31 has bits 0 to 4 set, for None, Sub, Up, Average and Paeth. Without this check the
    // comparison could pass while the writer avoided one of them.
    EXPECT_EQ(filtersSeen, 31) << "not every filter type was exercised";
}

TEST(PngDecoder, InflatesEveryBlockKind)
{
    // Text-like data with repeats at short and long distances.
    std::mt19937 rng(7);
    Bytes data;
    while (data.size() < 200000) {
        // Copies begin after 40000 bytes, beyond the largest distance of 32768, so a copy cannot
        // reach before the start. About half the distances are 1 to 8, and lengths run from 3 to
        // 302, past deflate's limit of 258 for one match.
        if (data.size() > 40000 && rng() % 3 == 0) {
            const size_t dist = 1 + rng() % (rng() % 2 ? 8 : 32768);
            const size_t len = 3 + rng() % 300;
            // Byte by byte, since with a distance below the length the copy reads bytes it has
            // just added.
            for (size_t i = 0; i < len; ++i)
                data.push_back(data[data.size() - dist]);
        } else {
            data.push_back(uint8_t('a' + rng() % 20));
        }
    }
    struct Case {
        const char* name;
        int level, strategy;
        int firstBlockType;
    };
    const Case cases[] = {
        {"stored", 0, Z_DEFAULT_STRATEGY, 0},
        {"fixed", 6, Z_FIXED, 1},
        {"dynamic", 9, Z_DEFAULT_STRATEGY, 2},
        {"runs", 6, Z_RLE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes z = zlibCompress(data, c.level, c.strategy);
        // Byte 2 is the first after the zlib header. Its lowest bit marks the final block and the
        // next two are the block type, so this proves that zlib did choose the kind the case is
        // named for.
        EXPECT_EQ((z[2] >> 1) & 3, c.firstBlockType);
        Bytes out;
        ASSERT_EQ(sdPngInflateZlib(out, z.data(), z.size(), data.size()), 0);
        EXPECT_EQ(out, data);
    }

    // One stored block by hand, copied byte for byte, then an empty final fixed block.
    BitWriter w;
    // Not final, type 0. The three bits take up one byte, because a stored block's length begins
    // on the next byte edge.
    w.bits(0, 1);
    w.bits(0, 2);
    Bytes stored = w.raw();
    const Bytes payload = {0, 1, 2, 250, 251, 255};
    // LEN 6 and its complement 0xFFF9, both little-endian.
    stored.insert(stored.end(), {6, 0, 0xF9, 0xFF});
    stored.insert(stored.end(), payload.begin(), payload.end());
    // Stored data ends on a byte edge, so the next block can begin in a fresh writer.
    BitWriter tail;
    tail.bits(1, 1);
    tail.bits(1, 2);
    tail.fixedLit(256);
    Bytes z = {0x78, 0x01};
    z.insert(z.end(), stored.begin(), stored.end());
    const Bytes t = tail.raw();
    z.insert(z.end(), t.begin(), t.end());
    z.insert(z.end(), {0, 0, 0, 0});
    Bytes out;
    ASSERT_EQ(sdPngInflateZlib(out, z.data(), z.size(), payload.size()), 0);
    EXPECT_EQ(out, payload);
}

TEST(PngDecoder, InflaterAgreesWithZlibOnRunsOfEveryShortPeriod)
{
    // Matches whose distance is shorter than their length repeat the last bytes.
    for (size_t period = 1; period <= 17; ++period) {
        SCOPED_TRACE(period);
        Bytes data;
        // Period 3 gives 3, 40, 77, 3, 40 and so on, which zlib can code as matches at distance 3
        // with lengths up to 258: far longer than their source. A copy that moves several bytes at
        // a time has to get each of these short periods right.
        for (size_t i = 0; i < 5000; ++i)
            data.push_back(uint8_t(i % period * 37 + period));
        data.push_back(9);
        const Bytes z = zlibCompress(data, 9);
        Bytes out;
        ASSERT_EQ(sdPngInflateZlib(out, z.data(), z.size(), data.size()), 0);
        EXPECT_EQ(out, data);
    }
}

TEST(PngDecoder, EdgeCases)
{
    {
        SCOPED_TRACE("1x1 RGBA is its own four bytes");
        // Five bytes of scanline: filter 0, then the four samples.
        const Bytes f = pngFile(ihdr(1, 1, 8, 6), {{"IDAT", zlibCompress({0, 10, 20, 30, 40})}});
        const Decoded d = decode(f);
        ASSERT_EQ(d.error, 0);
        EXPECT_EQ(d.pixels, (Bytes{10, 20, 30, 40}));
    }
    {
        SCOPED_TRACE("2-bit grey keyed by 1");
        // 0x1B is the samples 0, 1, 2, 3, which scale by 85 to 0, 85, 170, 255. The key is
        // compared with the unscaled sample, so the second pixel gets alpha 0 and keeps its grey
        // of 85.
        const Bytes f = pngFile(ihdr(4, 1, 2, 0), {{"tRNS", {0, 1}}, {"IDAT", zlibCompress({0, 0x1B})}});
        const Decoded d = decode(f);
        ASSERT_EQ(d.error, 0);
        EXPECT_EQ(d.pixels, (Bytes{0, 0, 0, 255, 85, 85, 85, 0, 170, 170, 170, 255, 255, 255, 255, 255}));
    }
    {
        SCOPED_TRACE("palette index 5 of 4 entries");
        // Twelve bytes are four entries, so 3 is the last valid index. The code differs by depth:
        // 46 for 8-bit indexes and 47 for packed ones, where 0x15 holds 1 and 5. The last line,
        // with 1 and 3, shows that the limit itself is accepted.
        const Bytes plte(12, 7);
        EXPECT_EQ(decode(pngFile(ihdr(2, 1, 8, 3), {{"PLTE", plte}, {"IDAT", zlibCompress({0, 1, 5})}})).error, 46);
        EXPECT_EQ(decode(pngFile(ihdr(2, 1, 4, 3), {{"PLTE", plte}, {"IDAT", zlibCompress({0, 0x15})}})).error, 47);
        EXPECT_EQ(decode(pngFile(ihdr(2, 1, 4, 3), {{"PLTE", plte}, {"IDAT", zlibCompress({0, 0x13})}})).error, 0);
    }
    {
        SCOPED_TRACE("interlaced 1x1: only the first pass has data");
        // Passes without pixels have no scanlines and no filter bytes either, so four bytes are
        // the complete data.
        const Bytes f = pngFile(ihdr(1, 1, 8, 2, 1), {{"IDAT", zlibCompress({0, 1, 2, 3})}});
        const Decoded d = decode(f);
        ASSERT_EQ(d.error, 0);
        EXPECT_EQ(d.pixels, (Bytes{1, 2, 3, 255}));
    }
    {
        SCOPED_TRACE("chunks: tEXt skipped, missing IEND, unknown critical chunk");
        const Bytes idat = zlibCompress({0, 9});
        const Decoded d = decode(pngFile(ihdr(1, 1, 8, 0), {{"tEXt", {'a', 0, 'b'}}, {"IDAT", idat}}));
        EXPECT_EQ(d.error, 0);
        EXPECT_EQ(d.pixels, (Bytes{9, 9, 9, 255}));
        EXPECT_EQ(decode(pngFile(ihdr(1, 1, 8, 0), {{"IDAT", idat}}, false)).error, 30);
        // An upper-case first letter marks a chunk as critical: a decoder that does not know it
        // must refuse the file. The lower-case t of tEXt lets it be skipped.
        EXPECT_EQ(decode(pngFile(ihdr(1, 1, 8, 0), {{"ABCD", {}}, {"IDAT", idat}})).error, 69);
    }
    {
        SCOPED_TRACE("IDAT split over several chunks");
        const Bytes z = zlibCompress({0, 1, 2, 0, 3, 4});
        std::vector<Chunk> chunks;
        // One byte per chunk, so the two-byte zlib header and the codes cross chunk edges.
        for (uint8_t b : z)
            chunks.push_back({"IDAT", {b}});
        const Decoded d = decode(pngFile(ihdr(2, 2, 8, 0), chunks));
        ASSERT_EQ(d.error, 0);
        EXPECT_EQ(d.pixels, (Bytes{1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255}));
    }
}

// A deflate stream whose output is 100 MB of zeros, made without holding 100 MB.
Bytes zeroBomb()
{
    z_stream z{};
    deflateInit(&z, 9);
    const Bytes block(1 << 20, 0);
    Bytes out;
    Bytes buffer(1 << 16);
    for (int i = 0; i < 100; ++i) {
        z.next_in = const_cast<Bytef*>(block.data());
        z.avail_in = uInt(block.size());
        const int flush = i == 99 ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer can mean that more is waiting, so deflate is called again until it
        // leaves room. Z_FINISH comes with the last of the 100 blocks and closes the stream.
        do {
            z.next_out = buffer.data();
            z.avail_out = uInt(buffer.size());
            deflate(&z, flush);
            out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// On Linux ru_maxrss is in kilobytes. It is the peak over the process's life and does not fall
// when memory is freed, so callers compare two readings.
long peakRssKb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

TEST(PngDecoder, RejectsBadInputWithItsCode)
{
    const Bytes one = ihdr(1, 1, 8, 0); // 1x1 grey: scanlines {filter, grey}
    const Bytes good = zlibCompress({0, 7});
    auto withIdat = [&](const Bytes& idat) { return pngFile(one, {{"IDAT", idat}}); };
    // Raises the flag byte until the header is a multiple of 31, so that the test gets past the
    // check value to the field it is about. For 0x77 and 0 the remainder of 0x7700 is 22 and 9 is
    // added. The bytes after it are an empty fixed block and a trailer.
    auto zlibHeader = [](uint8_t cmf, uint8_t flg) {
        flg = uint8_t(flg + (31 - (uint32_t(cmf) * 256 + flg) % 31) % 31);
        Bytes z = {cmf, flg};
        z.insert(z.end(), {0x03, 0x00, 0, 0, 0, 0});
        return z;
    };
    Bytes longChunk = pngFile(one, {{"IDAT", good}});
    // Bytes 33 to 36 are the length of the first chunk after IHDR. 2^31 - 1 is the largest length
    // PNG allows and here runs past the file, while 2^31 is no legal length at all, so the two
    // have different codes.
    longChunk[33] = 0x7F, longChunk[34] = longChunk[35] = longChunk[36] = 0xFF;
    Bytes hugeChunk = longChunk;
    hugeChunk[33] = 0x80, hugeChunk[34] = hugeChunk[35] = hugeChunk[36] = 0;

    // Hand-made deflate data.
    BitWriter farBack; // a match before anything was written
    farBack.bits(1, 1), farBack.bits(1, 2), farBack.fixedMatch3(0, 0, 0), farBack.fixedLit(256);
    BitWriter farBack2; // one literal, then distance 2
    farBack2.bits(1, 1), farBack2.bits(1, 2), farBack2.fixedLit(0), farBack2.fixedMatch3(1, 0, 0);
    BitWriter dist30;
    dist30.bits(1, 1), dist30.bits(1, 2), dist30.fixedLit(0), dist30.fixedMatch3(30, 0, 0);
    BitWriter type3;
    type3.bits(1, 1), type3.bits(3, 2);
    BitWriter storedBad; // LEN 2, NLEN not its complement
    storedBad.bits(1, 1), storedBad.bits(0, 2);
    // Bytes 3 and 4 will be LEN, 5 and 6 NLEN. The complement of 2 is 0xFFFD and the bytes below
    // give 0xFEFD, so one bit is wrong.
    Bytes storedMismatch = {0x78, 0x01};
    {
        const Bytes b = storedBad.raw();
        storedMismatch.insert(storedMismatch.end(), b.begin(), b.end());
        storedMismatch.insert(storedMismatch.end(), {2, 0, 0xFD, 0xFE, 0, 7, 0, 0, 0, 0});
    }
    Bytes storedLong = storedMismatch; // LEN 200 with 6 bytes left
    // Here LEN and NLEN do agree, 200 and 0xFF37, so the mismatch check passes and the length has
    // to fail against the input that is left.
    storedLong[3] = 200, storedLong[5] = 0xFF - 200, storedLong[6] = 0xFF;
    const BitWriter repeatFirst = dynamicHeader(257, 1, {{16, 0}});
    // One-bit lengths for 19 symbols, where one bit has two codes.
    const BitWriter overfull = dynamicHeader(257, 1, {{8}}, 1);
    // 258 lengths: one 8, 138 zeros, 111 zeros = 250 so far.
    const std::vector<ClSymbol> to250 = {{8}, {18, 127}, {18, 100}};
    auto plus = [](std::vector<ClSymbol> a, const std::vector<ClSymbol>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Each of these fills 250 of the 258 lengths and then runs over: 250 + 1 + 6 + 3 = 260 with
    // code 16, 250 + 10 = 260 with code 17 and 250 + 11 = 261 with code 18. Each repeat code has
    // its own error.
    const BitWriter past16 = dynamicHeader(257, 1, plus(to250, {{8}, {16, 3}, {16, 0}}));
    const BitWriter past17 = dynamicHeader(257, 1, plus(to250, {{17, 7}}));
    const BitWriter past18 = dynamicHeader(257, 1, plus(to250, {{18, 0}}));
    // All 258 lengths given, the end-of-block code among them missing.
    const BitWriter noEnd = dynamicHeader(257, 1, plus(to250, {{17, 4}, {0}}));

    // The 1x1 picture's scanline {0, 7} with symbol 286 or 287 between its two literals.
    auto fixedWith = [](int symbol) {
        BitWriter w;
        w.bits(1, 1), w.bits(1, 2), w.fixedLit(0);
        // A negative symbol leaves the stream valid, which gives the control case below.
        if (symbol >= 0)
            w.fixedLit(symbol);
        w.fixedLit(7), w.fixedLit(256);
        return w.zlib();
    };
    // The same scanline from a dynamic block of hlit literal/length code lengths: literals 0
    // and 7 of 2 bits, the end of block of 1, nothing for the rest; one distance code.
    auto dynamicWith = [&](int hlit, int hdist = 1) {
        // The lengths in order: literal 0, six zeros, literal 7, 138 + 110 zeros up to 255, the
        // end code, then hlit - 257 zeros and one distance code. With hlit 286 the last run is 29
        // zeros, extra 18. Code 18 covers at least 11, so hlit must be 268 or more and hdist 1 or
        // at least 12.
        std::vector<ClSymbol> lengths = {{2}, {17, 3}, {2}, {18, 127}, {18, 99}, {1}, {18, uint32_t(hlit - 257 - 11)}, {1}};
        if (hdist > 1)
            lengths.push_back({18, uint32_t(hdist - 1 - 11)});
        BitWriter w = dynamicHeader(hlit, hdist, lengths);
        // Codes are given by length, then by symbol: the end of block gets 0, literal 0 gets 10
        // and literal 7 gets 11. This writes 0, 7 and the end.
        w.code(2, 2), w.code(3, 2), w.code(0, 1);
        return w.zlib();
    };
    // The same streams without the fault decode, up to the largest permitted counts of 286 and 30,
    // so the failures in the table come from the one symbol or count that was changed.
    EXPECT_EQ(decode(withIdat(fixedWith(-1))).error, 0);
    EXPECT_EQ(decode(withIdat(dynamicWith(286))).error, 0);
    EXPECT_EQ(decode(withIdat(dynamicWith(286, 30))).error, 0);

    Bytes badFilter = withIdat(zlibCompress({5, 7}));
    const Bytes plte4(12, 1);

    struct Case {
        const char* name;
        Bytes file;
        int32_t error;
    };
    // Entries that alter a finished file use fixed offsets: 12 is the first letter of IHDR, 26 to
    // 28 its compression, filter and interlace methods. Apart from its fault a file should be
    // sound up to that point, or an earlier check would answer with another code.
    const std::vector<Case> cases = {
        {"empty", {}, 48},
        {"28 bytes", Bytes(28, 0), 27},
        {"no signature", Bytes(60, 1), 28},
        {"first chunk not IHDR", [&] { Bytes f = withIdat(good); f[12] = 'J'; return f; }(), 29},
        {"0x0", pngFile(ihdr(0, 0, 8, 0), {{"IDAT", good}}), sdPngErrorImageTooLarge},
        {"2^31 x 1", pngFile(ihdr(0x80000000u, 1, 8, 0), {{"IDAT", good}}), sdPngErrorImageTooLarge},
        {"40000 x 1", pngFile(ihdr(40000, 1, 8, 0), {{"IDAT", good}}), sdPngErrorImageTooLarge},
        {"10000 x 10000", pngFile(ihdr(10000, 10000, 8, 0), {{"IDAT", good}}), sdPngErrorImageTooLarge},
        {"colour type 5", pngFile(ihdr(1, 1, 8, 5), {{"IDAT", good}}), 31},
        {"compression method 1", [&] { Bytes f = withIdat(good); f[26] = 1; return f; }(), 32},
        {"filter method 1", [&] { Bytes f = withIdat(good); f[27] = 1; return f; }(), 33},
        {"interlace method 2", [&] { Bytes f = withIdat(good); f[28] = 2; return f; }(), 34},
        {"RGB depth 4", pngFile(ihdr(1, 1, 4, 2), {{"IDAT", good}}), 37},
        {"palette depth 16", pngFile(ihdr(1, 1, 16, 3), {{"IDAT", good}}), 37},
        {"chunk length 2^31 - 1", longChunk, 35},
        {"chunk length 2^31", hugeChunk, 63},
        {"missing IEND", pngFile(one, {{"IDAT", good}}, false), 30},
        {"unknown critical chunk", pngFile(one, {{"QQQQ", {1}}, {"IDAT", good}}), 69},
        {"IEND before IDAT", pngFile(one, {}), sdPngErrorNoImageData},
        {"10-byte PLTE", pngFile(ihdr(1, 1, 8, 3), {{"PLTE", Bytes(10, 0)}, {"IDAT", good}}), sdPngErrorBadPaletteLength},
        {"empty PLTE", pngFile(ihdr(1, 1, 8, 3), {{"PLTE", {}}, {"IDAT", good}}), sdPngErrorBadPaletteLength},
        {"257-entry PLTE", pngFile(ihdr(1, 1, 8, 3), {{"PLTE", Bytes(771, 0)}, {"IDAT", good}}), 38},
        {"long palette tRNS", pngFile(ihdr(1, 1, 8, 3), {{"PLTE", plte4}, {"tRNS", Bytes(5, 0)}, {"IDAT", good}}), 39},
        {"grey tRNS of 3", pngFile(one, {{"tRNS", Bytes(3, 0)}, {"IDAT", good}}), 40},
        {"RGB tRNS of 4", pngFile(ihdr(1, 1, 8, 2), {{"tRNS", Bytes(4, 0)}, {"IDAT", good}}), 41},
        {"RGBA tRNS", pngFile(ihdr(1, 1, 8, 6), {{"tRNS", Bytes(6, 0)}, {"IDAT", good}}), 42},
        {"index beyond palette", pngFile(ihdr(1, 1, 8, 3), {{"PLTE", plte4}, {"IDAT", zlibCompress({0, 4})}}), 46},
        {"filter type 5", badFilter, 36},
        {"zlib of 1 byte", withIdat({0x78}), 53},
        {"zlib check value", withIdat({0x78, 0x00, 3, 0}), 24},
        {"zlib method 7", withIdat(zlibHeader(0x77, 0)), 25},
        {"zlib window 2^16", withIdat(zlibHeader(0x88, 0)), 25},
        {"zlib preset dictionary", withIdat(zlibHeader(0x78, 0x20)), 26},
        {"block type 3", withIdat(type3.zlib()), 20},
        {"stored LEN/NLEN mismatch", withIdat(storedMismatch), 21},
        {"stored block past the input", withIdat(storedLong), 23},
        {"input ends inside a stored header", withIdat({0x78, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF}), 52},
        {"distance before the start", withIdat(farBack.zlib()), sdPngErrorDistanceTooFar},
        {"distance 2 after one byte", withIdat(farBack2.zlib()), sdPngErrorDistanceTooFar},
        {"distance symbol 30", withIdat(dist30.zlib()), 18},
        // No valid stream holds them: refused as a code not in the tree, as zlib does.
        {"literal/length symbol 286", withIdat(fixedWith(286)), 11},
        {"literal/length symbol 287", withIdat(fixedWith(287)), 11},
        {"287 literal/length codes", withIdat(dynamicWith(287)), 11},
        {"31 distance codes", withIdat(dynamicWith(286, 31)), 11},
        {"repeat code first", withIdat(repeatFirst.zlib()), sdPngErrorRepeatFirst},
        {"over-full code-length tree", withIdat(overfull.zlib()), 55},
        {"repeat 16 past the lengths", withIdat(past16.zlib()), 13},
        {"repeat 17 past the lengths", withIdat(past17.zlib()), 14},
        {"repeat 18 past the lengths", withIdat(past18.zlib()), 15},
        {"no end-of-block code", withIdat(noEnd.zlib()), 64},
        {"dynamic header cut", withIdat({0x78, 0x01, 0x05, 0x00}), 49},
        {"short data", withIdat(zlibCompress({0})), sdPngErrorDataShort},
        {"long data", withIdat(zlibCompress({0, 7, 8})), sdPngErrorDataLong},
        {"short for its size", pngFile(ihdr(4000, 4000, 8, 6), {{"IDAT", good}}), sdPngErrorDataShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.file);
        EXPECT_EQ(d.error, c.error);
        // A failed decode must leave no partial pixels, even when the fault shows after some
        // output has been made.
        EXPECT_TRUE(d.pixels.empty());
    }

    // 100 MB of zeros for a 1x1 image: refused as soon as the output is full.
    const Bytes bomb = pngFile(one, {{"IDAT", zeroBomb()}});
    // Read after the file has been built, so that making it does not count against the decoder.
    // The growth allowed is 16 MB, well below the 100 MB the stream would inflate to.
    const long before = peakRssKb();
    const Decoded d = decode(bomb);
    EXPECT_EQ(d.error, sdPngErrorDataLong);
    EXPECT_TRUE(d.pixels.empty());
    EXPECT_LT(peakRssKb() - before, 16 * 1024) << "the decoder grew its output past the image";
}

// Streams that end (or leave the code) at the exact bit where the inflater needs more.
TEST(PngDecoder, InflaterReportsWhereItsInputRunsOut)
{
    // No trailer is added, as its four bytes would give the inflater more bits to read and move
    // the place where it runs out.
    auto headerOnly = [](const BitWriter& w) {
        Bytes z = {0x78, 0x01};
        const Bytes r = w.raw();
        z.insert(z.end(), r.begin(), r.end());
        return z;
    };
    // Six 9-bit literals after a 3-bit block header leave a 7-bit code ending on a byte.
    BitWriter endsAfterLength;
    // 3 + 6 x 9 + 7 = 64 bits, exactly 8 bytes. Padding bits after the code would be taken for
    // extra bits or for a block header and change the result. The literal is 200 because it has a
    // 9-bit code.
    endsAfterLength.bits(1, 1), endsAfterLength.bits(1, 2);
    for (int i = 0; i < 6; ++i)
        endsAfterLength.fixedLit(200);
    endsAfterLength.fixedLit(257);
    BitWriter endsAfterBlock;
    // The first bit is 0, not the final block, so after the end code the inflater must look for
    // another header and finds no input.
    endsAfterBlock.bits(0, 1), endsAfterBlock.bits(1, 2);
    for (int i = 0; i < 6; ++i)
        endsAfterBlock.fixedLit(200);
    endsAfterBlock.fixedLit(256);
    // Five code-length symbols of 5 bits after the 74-bit header: the sixth ends on a byte.
    BitWriter endsBeforeRepeat = dynamicHeader(257, 1, {{8}, {8}, {8}, {8}, {8}});
    endsBeforeRepeat.code(18, 5);
    // Only literal 0 and the end code (two 2-bit codes): code 11 is not in the tree.
    BitWriter notInTree = dynamicHeader(257, 1, {{2}, {18, 127}, {18, 106}, {2}, {0}});
    notInTree.code(3, 2);

    struct Case {
        const char* name;
        Bytes zlib;
        int32_t error;
    };
    const Case cases[] = {
        {"inside a Huffman code", {0x78, 0x01, 0x03}, 10},
        {"code not in the tree", notInTree.zlib(), 11},
        {"before a repeat count", headerOnly(endsBeforeRepeat), 50},
        {"before length extra bits", headerOnly(endsAfterLength), 51},
        {"before the next block header", headerOnly(endsAfterBlock), 52},
        {"inside a stored block header", {0x78, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF}, 52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand to show that a failure empties the vector and does not just leave it
        // alone. The limit of 100 bytes is above what these streams produce, so it does not decide
        // the outcome.
        Bytes out = {1, 2};
        EXPECT_EQ(sdPngInflateZlib(out, c.zlib.data(), c.zlib.size(), 100), c.error);
        EXPECT_TRUE(out.empty());
    }
}

// The comparison table's files, then each cut at every length and with bytes changed: the
// decoder must either fail cleanly or give an image of the header's size.
TEST(PngDecoder, SurvivesTruncatedAndMutatedFiles)
{
    std::vector<Bytes> fixtures;
    uint32_t seed = 100;
    for (const ColorDepth& cd : kColorDepths)
        for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
            ImageSpec s;
            s.width = 11;
            s.height = 7;
            s.colorType = cd.colorType;
            s.depth = cd.depth;
            s.interlace = interlace;
            // The types that can carry tRNS have it in their interlaced file and not in the plain
            // one, so both paths are covered with one fixture each.
            s.trns = !(cd.colorType & PNG_COLOR_MASK_ALPHA) && interlace;
            fixtures.push_back(writePng(s, makeImage(s, seed++)));
        }
    std::mt19937 rng(5);
    // Decodes through both entry points and requires the same code from them. An assertion that
    // fails in here ends this call, not the loops around it.
    auto check = [](const Bytes& f) {
        sdPngInfo info;
        Bytes out = {1};
        sdPngDecode(info, out, f.data(), f.size(), true);
        if (info.error == 0)
            ASSERT_EQ(out.size(), size_t(info.width) * info.height * 4);
        else
            ASSERT_TRUE(out.empty());
        sdPngInfo again;
        bool hasAlpha = false;
        std::unique_ptr<uint32_t, sdPixelsDeleter> argb(sdPngDecodeArgb(again, f.data(), f.size(), hasAlpha));
        ASSERT_EQ(again.error, info.error);
        ASSERT_EQ(argb != nullptr, info.error == 0);
    };
    int runs = 0;
    for (const Bytes& f : fixtures) {
        // Every length from 0 to one byte short of the file, so the cut falls in each field once.
        for (size_t n = 0; n < f.size(); ++n, ++runs)
            check(Bytes(f.begin(), f.begin() + long(n)));
        for (int m = 0; m < 150; ++m, ++runs) {
            Bytes g = f;
            const int flips = 1 + int(rng() % 3);
            // Signature and IHDR are 33 bytes and stay untouched, so the size remains 11x7 and the
            // damage reaches the chunks behind them. The value XORed in is 1 to 255, so a single
            // flip does change its byte.
            for (int k = 0; k < flips; ++k)
                g[33 + rng() % (g.size() - 33)] ^= uint8_t(1 + rng() % 255);
            check(g);
        }
    }
    // Guards against fixtures that came out empty: the 30 files give 4500 mutated runs, and the
    // cuts supply the rest.
    EXPECT_GT(runs, 5000);
}

// Pictures whose scanlines outgrow the inflater's buffer: rows repeat rows a few back (long
// matches reaching across its edges) and the rest is noise; stored blocks at level 0.
TEST(PngDecoder, MatchesLibpngPastTheInflateBuffer)
{
    struct Case {
        uint32_t width, height;
        int colorType, depth, interlace, level;
    };
    const Case cases[] = {
        {700, 200, PNG_COLOR_TYPE_RGBA, 16, PNG_INTERLACE_NONE, 6},
        {700, 200, PNG_COLOR_TYPE_RGBA, 16, PNG_INTERLACE_ADAM7, 9},
        {500, 300, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 0},
        {999, 700, PNG_COLOR_TYPE_PALETTE, 4, PNG_INTERLACE_ADAM7, 1},
        {640, 480, PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE, 6},
        // Rows longer than the inflater's whole buffer.
        {32767, 4, PNG_COLOR_TYPE_RGBA, 16, PNG_INTERLACE_NONE, 6},
        {20000, 9, PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_ADAM7, 1},
    };
    uint32_t seed = 500;
    for (const Case& c : cases) {
        ImageSpec s;
        s.width = c.width;
        s.height = c.height;
        s.colorType = c.colorType;
        s.depth = c.depth;
        s.interlace = c.interlace;
        s.level = c.level;
        SCOPED_TRACE(describe(s));
        ImageData d = makeImage(s, seed);
        std::mt19937 rng(seed++);
        // From row 3 on, two rows in three are copies of one of the three rows above. Starting at
        // 3 keeps y - 1 - 2 from going below 0. A copied row puts the match one to three row
        // lengths back where that lies within deflate's 32768-byte window.
        for (uint32_t y = 3; y < s.height; ++y)
            if (rng() % 3 != 0)
                d.rows[y] = d.rows[y - 1 - rng() % 3];
        const Bytes file = writePng(s, d);
        const Decoded rgba = decode(file, true);
        ASSERT_EQ(rgba.error, 0);
        ASSERT_EQ(rgba.pixels, readWithLibpng(file, true));
        const Decoded raw = decode(file, false);
        ASSERT_EQ(raw.error, 0);
        ASSERT_EQ(raw.pixels, readWithLibpng(file, false));
    }
}

// The stream cut into IDATs of the pattern's sizes, repeated (0: an empty IDAT), with a tEXt
// chunk after each IDAT when asked.
Bytes inIdats(const Bytes& header, const Bytes& stream, const std::vector<size_t>& pattern, bool text = false)
{
    std::vector<Chunk> chunks;
    for (size_t at = 0, k = 0; at < stream.size(); ++k) {
        // The last chunk takes what is left, so the chunks joined are the stream byte for byte.
        const size_t n = std::min(pattern[k % pattern.size()], stream.size() - at);
        chunks.push_back({"IDAT", Bytes(stream.begin() + long(at), stream.begin() + long(at + n))});
        if (text)
            chunks.push_back({"tEXt", {'k', 0, 'v'}});
        at += n;
    }
    return pngFile(header, chunks);
}

// The IDATs are inflated where they lie: the stream cut at any byte, into empty chunks too and
// with other chunks between, decodes as in one IDAT; the zlib header, codes, extra bits,
// stored blocks and their lengths run across the chunks' edges.
TEST(PngDecoder, StreamInIdatsOfAnySizeDecodesAsInOne)
{
    constexpr uint32_t W = 400, H = 300;
    // RGB rows of noise and of rows a few back, past the inflater's buffer.
    std::mt19937 rng(11);
    Bytes scanlines, pixels;
    for (uint32_t y = 0; y < H; ++y) {
        Bytes row(W * 3);
        // Rows one to four back. The test y > 4 ensures that many exist.
        if (y > 4 && rng() % 2)
            std::copy_n(pixels.end() - long(W * 3 * (1 + rng() % 4)), W * 3, row.begin());
        else
            for (uint8_t& b : row)
                b = uint8_t(rng() % 16 * 17);
        pixels.insert(pixels.end(), row.begin(), row.end());
        scanlines.push_back(0);
        scanlines.insert(scanlines.end(), row.begin(), row.end());
    }
    const Bytes header = ihdr(W, H, 8, 2);
    struct Coding {
        const char* name;
        int level, strategy;
    };
    const Coding codings[] = {{"stored", 0, Z_DEFAULT_STRATEGY}, {"fixed", 6, Z_FIXED}, {"dynamic", 9, Z_DEFAULT_STRATEGY}};
    const struct {
        const char* name;
        std::vector<size_t> pattern;
        bool text;
    } splits[] = {
        {"1 byte", {1}, false},
        {"2 bytes", {2}, false},
        {"3 bytes", {3}, false},
        {"1, 0, 7 and 9 bytes", {1, 0, 7, 9}, false},
        {"8 and 0 bytes, tEXt between", {8, 0}, true},
        {"4096 bytes", {4096}, false},
        {"8192 bytes, tEXt between", {8192}, true},
        {"65535 bytes", {65535}, false},
    };
    for (const Coding& c : codings) {
        const Bytes stream = zlibCompress(scanlines, c.level, c.strategy);
        // The single-chunk file is checked against the source first. It then serves as the
        // reference for RGBA, which has no separate expected pixels.
        const Decoded one = decode(pngFile(header, {{"IDAT", stream}}), false);
        ASSERT_EQ(one.error, 0) << c.name;
        ASSERT_EQ(one.pixels, pixels) << c.name;
        const Decoded oneRgba = decode(pngFile(header, {{"IDAT", stream}}), true);
        for (const auto& split : splits) {
            SCOPED_TRACE(::testing::Message() << c.name << ", IDATs of " << split.name);
            const Bytes file = inIdats(header, stream, split.pattern, split.text);
            const Decoded raw = decode(file, false);
            ASSERT_EQ(raw.error, 0);
            EXPECT_EQ(raw.pixels, pixels);
            const Decoded rgba = decode(file, true);
            ASSERT_EQ(rgba.error, 0);
            EXPECT_EQ(rgba.pixels, oneRgba.pixels);
        }
    }
    // Cut short in any chunk, the stream is still refused by its code.
    const Bytes stream = zlibCompress(scanlines, 0);
    // Half of a stored stream, so the data ends early. The two codes are compared with each other:
    // how the stream is split must not change which error is reported.
    const Bytes cut(stream.begin(), stream.begin() + long(stream.size() / 2));
    EXPECT_EQ(decode(pngFile(header, {{"IDAT", cut}})).error, decode(inIdats(header, cut, {5, 0, 3})).error);
}

// A side x side RGBA picture of one colour at 8 or 16 bits a sample, written row by row: the
// first row of each pass filtered Sub and the others Up, so its scanlines are zeros but for
// one pixel a pass and deflate at deflate's best ratio (8192 x 8192 at 16 bits: 512 MB of
// scanlines in about 0.5 MB). IDAT chunks of 64 kB, as writers split them.
Bytes flatRgbaPng(uint32_t side, int depth, int interlace, const uint8_t (&colour)[8])
{
    // Bytes per pixel: four samples of depth / 8 bytes, so 4 at 8 bits and 8 at 16.
    const size_t bpp = size_t(depth / 2);
    z_stream z{};
    // Run-length matching is enough for rows of zeros and quick, which matters with hundreds of
    // megabytes to feed.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE), Z_OK);
    Bytes stream, buffer(1 << 16), row;
    auto put = [&](const Bytes& in, int flush) {
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = uInt(in.size());
        do {
            z.next_out = buffer.data();
            z.avail_out = uInt(buffer.size());
            deflate(&z, flush);
            stream.insert(stream.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        } while (z.avail_out == 0 || z.avail_in != 0);
    };
    struct Pass {
        uint32_t x0, y0, dx, dy;
    };
    // First column, first row and the steps of each Adam7 pass. An image that is not interlaced is
    // one pass with steps of 1.
    const std::vector<Pass> passes = interlace == 0
        ? std::vector<Pass>{{0, 0, 1, 1}}
        : std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const Pass& p : passes) {
        // Rounded up, and 0 when the pass starts beyond the picture; testing that first keeps the
        // unsigned subtraction from wrapping. For side 8192 the second pass has (8192 - 4 + 7) / 8
        // = 1024 columns.
        const uint32_t pw = side > p.x0 ? (side - p.x0 + p.dx - 1) / p.dx : 0;
        const uint32_t ph = side > p.y0 ? (side - p.y0 + p.dy - 1) / p.dy : 0;
        for (uint32_t r = 0; r < ph; ++r) {
            row.assign(1 + pw * bpp, 0);
            // Sub stores the difference from the pixel on the left, so in row 0 the first pixel
            // carries the colour and the rest are zero. Up stores the difference from the row
            // above, so later rows are zero. Up cannot refer to another pass, hence a Sub row for
            // each.
            row[0] = r == 0 ? 1 : 2;
            if (r == 0)
                for (size_t b = 0; b < bpp; ++b)
                    row[1 + b] = depth == 16 ? colour[b] : colour[b * 2];
            put(row, Z_NO_FLUSH);
        }
    }
    put({}, Z_FINISH);
    deflateEnd(&z);
    std::vector<Chunk> chunks;
    for (size_t at = 0; at < stream.size(); at += 1 << 16)
        chunks.push_back({"IDAT", Bytes(stream.begin() + long(at),
                                        stream.begin() + long(std::min(stream.size(), at + (size_t(1) << 16))))});
    return pngFile(ihdr(side, side, depth, 6, interlace), chunks);
}

// The largest picture the limits allow costs its pixels and a bounded working set, not its
// scanlines as well: through the loader's ARGB entry point and the RGBA one, 16 and 8 bits.
TEST(PngDecoder, LargestPictureCostsItsPixelsPlusABoundedWorkingSet)
{
    constexpr uint32_t kSide = 8192;
    // The samples 0x3310, 0x5520, 0x7730 and 0xFFFF. The low bytes differ from the high ones, so a
    // decoder that took the wrong half would show it.
    const uint8_t colour[8] = {0x33, 0x10, 0x55, 0x20, 0x77, 0x30, 0xFF, 0xFF};
    struct Case {
        const char* name;
        int depth, interlace;
        bool argb;
    };
    const Case cases[] = {
        {"16-bit RGBA to ARGB words", 16, 0, true},
        {"8-bit RGBA, interlaced, to RGBA bytes", 8, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = flatRgbaPng(kSide, c.depth, c.interlace, colour);
        EXPECT_LT(file.size(), size_t(1) << 20);
        const size_t pixels = size_t(kSide) * kSide;
        // The order matters: reset the peak, read the present use, decode, read the peak. The file
        // is built before, so its memory is part of the baseline.
        const bool measured = imagetest::resetPeakMemory();
        const int64_t before = imagetest::statusKilobytes("VmRSS:");
        sdPngInfo info;
        // Starts as true so that the decoder has to clear it for an opaque picture.
        bool hasAlpha = true;
        std::unique_ptr<uint32_t, sdPixelsDeleter> argb;
        Bytes rgba;
        if (c.argb)
            argb.reset(sdPngDecodeArgb(info, file.data(), file.size(), hasAlpha));
        else
            sdPngDecode(info, rgba, file.data(), file.size(), true);
        const int64_t peak = imagetest::statusKilobytes("VmHWM:") - before;
        ASSERT_EQ(info.error, 0);
        if (measured) {
            // 8192 x 8192 pixels of 4 bytes are 262144 kB, and 65536 kB more are allowed. Holding
            // the 16-bit scanlines as well, 512 MB, would go far beyond that.
            EXPECT_LT(peak, int64_t(pixels * 4 / 1024 + 64 * 1024)) << "kB more at the peak";
        }
        // Alpha, red, green, blue from the top byte down.
        const uint32_t want = 0xFF335577u;
        if (c.argb) {
            ASSERT_TRUE(argb);
            EXPECT_FALSE(hasAlpha);
            EXPECT_EQ(std::count(argb.get(), argb.get() + pixels, want), std::ptrdiff_t(pixels));
        } else {
            ASSERT_EQ(rgba.size(), pixels * 4);
            size_t same = 0;
            for (size_t i = 0; i < pixels; ++i)
                same += rgba[i * 4] == 0x33 && rgba[i * 4 + 1] == 0x55 && rgba[i * 4 + 2] == 0x77 && rgba[i * 4 + 3] == 0xFF;
            EXPECT_EQ(same, pixels);
        }
    }
}

// An incompressible picture in IDATs of 8 kB, as most writers split them, costs its pixels
// and a bounded working set too: its compressed stream is not gathered again.
TEST(PngDecoder, NoiseInSmallIdatsCostsItsPixelsPlusABoundedWorkingSet)
{
    constexpr uint32_t kW = 2048, kH = 1024;
    std::mt19937 rng(3);
    Bytes scanlines;
    // Reserved at its final size, so growing does not leave large freed blocks behind before the
    // measurements.
    scanlines.reserve(size_t(kH) * (1 + kW * 3));
    for (uint32_t y = 0; y < kH; ++y) {
        scanlines.push_back(0);
        for (uint32_t i = 0; i < kW * 3; ++i)
            scanlines.push_back(uint8_t(rng()));
    }
    const Bytes file = inIdats(ihdr(kW, kH, 8, 2), zlibCompress(scanlines), {8192});
    // Makes sure the compressed data is as large as the picture's scanlines, about 6 MB; if it
    // shrank, gathering it into one buffer could go unnoticed.
    EXPECT_GT(file.size(), scanlines.size()) << "the picture should not compress";
    const size_t pixels = size_t(kW) * kH;
    for (const bool argbWords : {true, false}) {
        SCOPED_TRACE(argbWords ? "to ARGB words" : "to RGBA bytes");
        const bool measured = imagetest::resetPeakMemory();
        const int64_t before = imagetest::statusKilobytes("VmRSS:");
        sdPngInfo info;
        bool hasAlpha = true;
        std::unique_ptr<uint32_t, sdPixelsDeleter> argb;
        Bytes rgba;
        if (argbWords)
            argb.reset(sdPngDecodeArgb(info, file.data(), file.size(), hasAlpha));
        else
            sdPngDecode(info, rgba, file.data(), file.size(), true);
        const int64_t peak = imagetest::statusKilobytes("VmHWM:") - before;
        ASSERT_EQ(info.error, 0);
        if (measured) {
            // The pixels take 8192 kB and the margin is 2048 kB, less than a second copy of the
            // compressed stream would need.
            EXPECT_LT(peak, int64_t(pixels * 4 / 1024 + 2 * 1024)) << "kB more at the peak";
        }
        size_t same = 0;
        for (size_t i = 0; i < pixels; ++i) {
            // Skips to the pixel's row, with a stride of 1 + 2048 x 3 = 6145 bytes, and past its
            // filter byte. Filter 0 means that the scanlines hold the plain samples.
            const uint8_t* s = &scanlines[(i / kW) * (1 + kW * 3) + 1 + (i % kW) * 3];
            if (argbWords)
                same += argb.get()[i] == (0xFF000000u | uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2]);
            else
                same += std::equal(s, s + 3, &rgba[i * 4]) && rgba[i * 4 + 3] == 0xFF;
        }
        EXPECT_EQ(same, pixels);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with macros, Clang through __has_feature. The test of the latter is
// nested because a compiler without it could not parse the expression.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The process's address space held to what it uses now and a little more while it lives.
struct sAddressSpaceCap {
    rlimit saved{};
    // True once the limit is in force. Tests look at it to skip, and the destructor to decide
    // whether there is something to restore.
    bool set = false;
    explicit sAddressSpaceCap(int64_t extraKb)
    {
        // RLIMIT_AS counts address space, not resident memory, so the base is VmSize. Both figures
        // are in kB and become bytes below.
        const int64_t used = imagetest::statusKilobytes("VmSize:");
        if (used < 0 || getrlimit(RLIMIT_AS, &saved) != 0)
            return;
        rlimit cap = saved;
        // The soft limit alone is lowered. A process may raise it again up to the hard limit
        // without privileges, which the destructor relies on.
        cap.rlim_cur = rlim_t(used + extraKb) * 1024;
        set = setrlimit(RLIMIT_AS, &cap) == 0;
    }
    ~sAddressSpaceCap()
    {
        if (set)
            setrlimit(RLIMIT_AS, &saved);
    }
};

// Out of memory is an error code like any other: the output vectors, which can only throw,
// are asked inside the decoder, and what fails there is reported, never thrown.
TEST(PngDecoder, OutOfMemoryIsAnErrorCodeNotAnException)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers reserve address space of their own";
    const uint8_t colour[8] = {0x33, 0x10, 0x55, 0x20, 0x77, 0x30, 0xFF, 0xFF};
    const Bytes file = flatRgbaPng(8192, 8, 0, colour); // 256 MB of RGBA bytes
    // Both inputs are made before the cap, under which there would be no room for the work of
    // building them.
    const Bytes bomb = zeroBomb();                     // 100 MB inflated
    sdPngInfo info;
    // Filled in advance, so the checks for empty vectors below prove that a failed call cleared
    // them.
    Bytes rgba = {1}, inflated = {1};
    bool hasAlpha = false;
    uint32_t* argb = nullptr;
    int32_t inflateError = 0;
    {
        // 32 MB of room against 256 MB of pixels and 100 MB of inflated data. The cap is lifted at
        // the end of this block, so most checks, and the decode that must succeed, run without it.
        sAddressSpaceCap cap(32 * 1024);
        if (!cap.set)
            GTEST_SKIP() << "the address space cannot be limited here";
        EXPECT_NO_THROW(sdPngDecode(info, rgba, file.data(), file.size(), true));
        // The size allowed is exactly what the stream holds, so the length is no ground for
        // refusal and the failed allocation is what gets reported.
        EXPECT_NO_THROW(inflateError = sdPngInflateZlib(inflated, bomb.data(), bomb.size(), size_t(100) << 20));
        sdPngInfo again;
        EXPECT_NO_THROW(argb = sdPngDecodeArgb(again, file.data(), file.size(), hasAlpha));
        EXPECT_EQ(again.error, sdPngErrorImageTooLarge);
    }
    EXPECT_EQ(argb, nullptr);
    // Passes the null that a failed decode returned, so a caller may release the result without
    // testing it.
    sdFreePixels(argb);
    EXPECT_EQ(info.error, sdPngErrorImageTooLarge);
    EXPECT_TRUE(rgba.empty());
    EXPECT_EQ(inflateError, sdPngErrorImageTooLarge);
    EXPECT_TRUE(inflated.empty());
    // With the room, the same file decodes.
    sdPngDecode(info, rgba, file.data(), file.size(), true);
    EXPECT_EQ(info.error, 0);
    EXPECT_EQ(rgba.size(), size_t(8192) * 8192 * 4);
}

} // namespace
