// PNG decoding: the drawing library's decoder (BM_ImagePng<Case>) beside libpng's simplified
// reader (BM_ImageLibpng<Case>) on the same files, all to RGBA8, in MB/s of file. The files
// are written once by libpng at its default level: a 1024x1024 photo-like RGBA8 image, a
// 160x10240 strip of 64 knob frames on a transparent background, the photo interlaced, a
// 4-bit palette image and a 16-bit RGB image. BM_ImageInflate and BM_ImageZlibInflate
// inflate the photo's zlib stream alone. BM_ImageTgaDamagedRunLength refuses a 1 MB
// run-length TGA that claims 32767x2048 and whose packets end at row 16, beside
// BM_ImageTgaHeaderOnly, an 18-byte TGA claiming the same size that its header alone refuses.
// BM_ImagePngLargest16Bit loads the largest picture the limits allow, 8192x8192 RGBA at 16
// bits a sample of one colour (about 0.5 MB of file, 512 MB of scanlines), through the image
// loader; its counter peak_MB is how far the process's resident memory rose at the peak.
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DrawImage.h"
#include "ImageLoader.h"
#include "PngDecoder.h"
#include "images/PeakMemory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The pixels hold the rows back to back, without filter bytes or padding, in PNG sample order:
// 16-bit samples high byte first, 4-bit pixels left one in the high half.
struct Raw {
    uint32_t width, height;
    int colorType, depth, interlace;
    std::vector<png_color> palette;
    Bytes pixels; // packed rows
};

void appendBytes(png_structp png, png_bytep data, png_size_t n)
{
    // The pointer is the one given to png_set_write_fn, here the vector that writePng returns.
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

Bytes writePng(const Raw& r)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, where setjmp then returns non-zero.
    // The structs are freed and the caller gets an empty file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, appendBytes, nullptr);
    png_set_IHDR(png, info, r.width, r.height, r.depth, r.colorType, r.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!r.palette.empty())
        png_set_PLTE(png, info, r.palette.data(), int(r.palette.size()));
    png_write_info(png, info);
    // The row length follows from the data, so one writer serves all formats: 4096 bytes for the
    // photo, 512 for the 4-bit palette image, 6144 for 16-bit RGB.
    const size_t rowBytes = r.pixels.size() / r.height;
    std::vector<png_bytep> rows;
    // libpng takes a table of pointers to all rows, since an interlaced image is written in
    // several passes over them. The cast is there because its row type is not const.
    for (uint32_t y = 0; y < r.height; ++y)
        rows.push_back(const_cast<png_bytep>(r.pixels.data() + y * rowBytes));
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The limits come before the conversion, because converting a double outside the range of uint8_t
// is undefined. Fractions are cut off, so 254.9 gives 254.
uint8_t clampByte(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Smooth gradients with a little noise, as a photo compresses.
Raw photo(int interlace)
{
    Raw r{1024, 1024, PNG_COLOR_TYPE_RGBA, 8, interlace, {}, {}};
    // The fixed seed gives the same pixels, and so the same file, on each run.
    std::mt19937 rng(3);
    r.pixels.resize(size_t(r.width) * r.height * 4);
    uint8_t* p = r.pixels.data();
    for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < r.width; ++x, p += 4) {
            const int noise = int(rng() % 9) - 4;
            p[0] = clampByte(128 + 100 * std::sin(x / 70.0) * std::cos(y / 90.0) + noise);
            p[1] = clampByte(128 + 90 * std::sin((x + y) / 150.0) + noise);
            p[2] = clampByte((x + 2 * y) / 12.0 + noise);
            // Alpha falls by one every 8 rows, from 255 to 224, and starts again at 255 on row
            // 256.
            p[3] = uint8_t(255 - (y >> 3) % 32);
        }
    return r;
}

// 64 frames of a shaded disc with a pointer, anti-aliased edges, transparent around it.
Raw knobStrip()
{
    const int side = 160, frames = 64;
    Raw r{uint32_t(side), uint32_t(side * frames), PNG_COLOR_TYPE_RGBA, 8, 0, {}, {}};
    // Zero means transparent black, so the pixels skipped below for lack of cover need no write.
    r.pixels.assign(size_t(r.width) * r.height * 4, 0);
    // The centre is 79.5, between pixels 79 and 80, which makes the disc symmetric in its
    // 160-pixel frame.
    const double c = side / 2.0 - 0.5, radius = 70;
    for (int f = 0; f < frames; ++f) {
        // Dividing by frames - 1 makes the first frame land on -2.4 radians and the last on 2.4.
        // Since y grows downwards, the negated cosine makes angle 0 point up.
        const double angle = -2.4 + 4.8 * f / (frames - 1);
        const double px = std::sin(angle), py = -std::cos(angle);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const double dx = x - c, dy = y - c;
                const double d = std::sqrt(dx * dx + dy * dy);
                // The edge fades over one pixel: cover is 1 at distance 69.5, 0.5 at 70 and 0 at
                // 70.5.
                const double cover = std::fmin(1, std::fmax(0, radius - d + 0.5));
                if (cover <= 0)
                    continue;
                // Distance to the pointer segment from the centre to 0.8 of the radius.
                double t = (dx * px + dy * py) / (radius * 0.8);
                // Limiting t to 0..1 keeps the nearest point on the segment, so the pointer ends
                // at the centre and at 56 pixels instead of running on as a line.
                t = std::fmin(1, std::fmax(0, t));
                const double ex = dx - t * radius * 0.8 * px, ey = dy - t * radius * 0.8 * py;
                // The pointer is solid up to 2.5 pixels from the segment and fades out at 3.5.
                const double line = std::fmin(1, std::fmax(0, 3.5 - std::sqrt(ex * ex + ey * ey)));
                // The shade runs from 170 at the top of the disc to 90 at the bottom, and the
                // outer 4 pixels are 40 darker.
                const double shade = 90 + 80 * (1 - (dy + radius) / (2 * radius)) - (d > radius - 4 ? 40 : 0);
                uint8_t* p = r.pixels.data() + ((size_t(f) * side + y) * side + x) * 4;
                p[0] = clampByte(shade + line * (250 - shade));
                p[1] = clampByte(shade + line * (140 - shade));
                p[2] = clampByte(shade + 10 + line * (40 - shade));
                // The cover goes into alpha alone; the colours are not multiplied by it, as PNG
                // expects.
                p[3] = clampByte(cover * 255);
            }
    }
    return r;
}

Raw palette4()
{
    Raw r{1024, 1024, PNG_COLOR_TYPE_PALETTE, 4, 0, {}, {}};
    for (int i = 0; i < 16; ++i)
        r.palette.push_back({uint8_t(i * 16), uint8_t(255 - i * 12), uint8_t(i * i)});
    std::mt19937 rng(4);
    // The bytes have to start at zero, because the two pixels of a byte are joined with OR below.
    r.pixels.assign(size_t(r.width / 2) * r.height, 0);
    for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < r.width; ++x) {
            uint32_t v = (x / 37 + y / 23 + (x * y) / 5000) % 16;
            if (rng() % 16 == 0)
                v = rng() % 16;
            // The left pixel of a pair takes the high four bits: values 3 and 10 at x = 0 and 1
            // give 0x3A.
            r.pixels[y * (r.width / 2) + x / 2] |= uint8_t(x % 2 ? v : v << 4);
        }
    return r;
}

Raw rgb16()
{
    Raw r{1024, 1024, PNG_COLOR_TYPE_RGB, 16, 0, {}, {}};
    std::mt19937 rng(5);
    r.pixels.resize(size_t(r.width) * r.height * 6);
    uint8_t* p = r.pixels.data();
    for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < r.width; ++x)
            for (int ch = 0; ch < 3; ++ch, p += 2) {
                // The value stays between 2768 and 62831, so it fits 16 bits without a clamp.
                const double v = 32768 + 30000 * std::sin((x * (ch + 1) + y) / 200.0) + int(rng() % 64);
                const uint16_t s = uint16_t(v);
                p[0] = uint8_t(s >> 8);
                p[1] = uint8_t(s);
            }
    return r;
}

// The values index both kCaseNames and the list built in file(), so the three must keep the same
// order. kCases is the count and stays last.
enum Case { kPhoto, kKnobs, kInterlaced, kPalette4, kRgb16, kCases };
const char* const kCaseNames[kCases] = {"Photo", "KnobStrip", "Interlaced", "Palette4", "Rgb16"};

const Bytes& file(int c)
{
    // The files are written on the first call. The benchmarks fetch theirs before the timed loop,
    // so encoding is not measured.
    static const std::vector<Bytes> files = [] {
        std::vector<Bytes> f;
        f.push_back(writePng(photo(PNG_INTERLACE_NONE)));
        f.push_back(writePng(knobStrip()));
        f.push_back(writePng(photo(PNG_INTERLACE_ADAM7)));
        f.push_back(writePng(palette4()));
        f.push_back(writePng(rgb16()));
        return f;
    }();
    return files[size_t(c)];
}

void BM_ImagePng(benchmark::State& state, int c)
{
    const Bytes& f = file(c);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        sdPngInfo info;
        sdPngDecode(info, out, f.data(), f.size(), true);
        if (info.error != 0) {
            state.SkipWithError(("decode error " + std::to_string(info.error)).c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}

void BM_ImageLibpng(benchmark::State& state, int c)
{
    const Bytes& f = file(c);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        png_image image;
        // The simplified reader requires a zeroed struct with the version set before the first
        // call.
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, f.data(), f.size())) {
            state.SkipWithError(image.message);
            break;
        }
        // Reading the header fills in the file's own format, so RGBA is asked for after it, and
        // before PNG_IMAGE_SIZE, which depends on the format.
        image.format = PNG_FORMAT_RGBA;
        out.resize(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) {
            state.SkipWithError(image.message);
            png_image_free(&image);
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}

// The photo's IDAT chunks joined: one zlib stream, and the size of its scanlines.
const Bytes& photoStream()
{
    static const Bytes stream = [] {
        const Bytes& f = file(kPhoto);
        Bytes z;
        // The walk starts at 33, past the 8-byte signature and the 25-byte IHDR chunk (4 length, 4
        // type, 13 data, 4 CRC). The 12 bytes tested and added are a chunk's length, type and CRC.
        for (size_t p = 33; p + 12 <= f.size();) {
            const uint32_t len = uint32_t(f[p]) << 24 | uint32_t(f[p + 1]) << 16 | uint32_t(f[p + 2]) << 8 | f[p + 3];
            if (std::memcmp(&f[p + 4], "IDAT", 4) == 0)
                z.insert(z.end(), f.begin() + long(p + 8), f.begin() + long(p + 8 + len));
            p += 12 + size_t(len);
        }
        return z;
    }();
    return stream;
}
// Each of the 1024 rows has one filter byte before its 4096 bytes of pixels, 4195328 bytes in all.
constexpr size_t kPhotoScanlines = 1024 * (1 + 1024 * 4);

void BM_ImageInflate(benchmark::State& state)
{
    const Bytes& z = photoStream();
    std::vector<uint8_t> out;
    for (auto _ : state) {
        if (int error = sdPngInflateZlib(out, z.data(), z.size(), kPhotoScanlines)) {
            state.SkipWithError(("inflate error " + std::to_string(error)).c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(z.size()));
}
BENCHMARK(BM_ImageInflate)->Unit(benchmark::kMillisecond);

void BM_ImageZlibInflate(benchmark::State& state)
{
    const Bytes& z = photoStream();
    std::vector<uint8_t> out(kPhotoScanlines);
    for (auto _ : state) {
        // uncompress takes the room in n and overwrites it with the size produced, so n is set
        // anew each time. A short result counts as a failure too.
        uLongf n = uLongf(out.size());
        if (uncompress(out.data(), &n, z.data(), uLong(z.size())) != Z_OK || n != out.size()) {
            state.SkipWithError("zlib failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(z.size()));
}
BENCHMARK(BM_ImageZlibInflate)->Unit(benchmark::kMillisecond);

// A grey run-length TGA header claiming 32767x2048, then rows of 1-pixel raw packets.
Bytes claimingTga(int32_t rows)
{
    Bytes b(18, 0);
    b[2] = 11;
    b[12] = 0xFF, b[13] = 0x7F; // 32767
    b[14] = 0x00, b[15] = 0x08; // 2048
    b[16] = 8;
    b[17] = 0x20;
    // Each pixel costs two bytes, a packet head of 0 and its grey value. 16 rows make 16 * 32767 *
    // 2 + 18 = 1048562 bytes; 0 rows leave the bare header.
    for (int32_t i = 0; i < rows * 32767; ++i) {
        b.push_back(0);
        b.push_back(uint8_t(i));
    }
    return b;
}

void refuseTga(benchmark::State& state, const Bytes& f)
{
    for (auto _ : state) {
        sdFileReadMemory file(int32_t(f.size()), f.data());
        sdImage* image = sdLoadImage(file, nullptr);
        // A refused file gives null, the expected result here. A picture that does load is handed
        // to a local sdBitmap as its owner before the loop ends.
        if (image) {
            state.SkipWithError("the file loaded");
            sdBitmap owner;
            owner.image = image;
            break;
        }
        benchmark::DoNotOptimize(image);
    }
}

void BM_ImageTgaDamagedRunLength(benchmark::State& state)
{
    static const Bytes f = claimingTga(16);
    refuseTga(state, f);
}
BENCHMARK(BM_ImageTgaDamagedRunLength)->Unit(benchmark::kMicrosecond);

void BM_ImageTgaHeaderOnly(benchmark::State& state)
{
    static const Bytes f = claimingTga(0);
    refuseTga(state, f);
}
BENCHMARK(BM_ImageTgaHeaderOnly)->Unit(benchmark::kMicrosecond);

void putBE32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

void addChunk(Bytes& file, const char* type, const uint8_t* data, size_t length)
{
    putBE32(file, uint32_t(length));
    // Taken after the length was appended, because a PNG chunk's CRC covers the type and the data
    // but not the length.
    const size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data, data + length);
    putBE32(file, uint32_t(crc32(0, file.data() + start, uInt(file.size() - start))));
}

// 8192x8192 16-bit RGBA of one colour: the first row filtered Sub, the others Up, so the
// scanlines are zeros but for one pixel; IDAT chunks of 64 kB.
Bytes largestFlatPng()
{
    constexpr uint32_t side = 8192;
    z_stream z{};
    // Z_RLE looks for matches at distance one alone, which is quick and enough for long runs of
    // zeros.
    deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE);
    Bytes stream, buffer(1 << 16), row(1 + size_t(side) * 8, 0);
    const uint8_t colour[8] = {0x33, 0x10, 0x55, 0x20, 0x77, 0x30, 0xFF, 0xFF};
    // The loop makes one pass more than there are rows. At y == side the row is empty and Z_FINISH
    // ends the stream.
    for (uint32_t y = 0; y <= side; ++y) {
        row.assign(y == side ? 0 : row.size(), 0);
        // Sub keeps the first pixel as it is and makes the rest of the row zero differences; Up
        // then makes each later row all zeros.
        if (y < side)
            row[0] = y == 0 ? 1 : 2;
        if (y == 0)
            std::memcpy(row.data() + 1, colour, 8);
        z.next_in = row.data();
        z.avail_in = uInt(row.size());
        // A full output buffer may mean that more is pending, so deflate is called again until it
        // leaves room and has taken the whole row.
        do {
            z.next_out = buffer.data();
            z.avail_out = uInt(buffer.size());
            deflate(&z, y == side ? Z_FINISH : Z_NO_FLUSH);
            stream.insert(stream.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        } while (z.avail_out == 0 || z.avail_in != 0);
    }
    deflateEnd(&z);
    Bytes f = {137, 80, 78, 71, 13, 10, 26, 10};
    Bytes header;
    putBE32(header, side);
    putBE32(header, side);
    header.insert(header.end(), {16, 6, 0, 0, 0});
    addChunk(f, "IHDR", header.data(), header.size());
    for (size_t at = 0; at < stream.size(); at += 1 << 16)
        addChunk(f, "IDAT", stream.data() + at, std::min(stream.size() - at, size_t(1) << 16));
    addChunk(f, "IEND", nullptr, 0);
    return f;
}

void BM_ImagePngLargest16Bit(benchmark::State& state)
{
    static const Bytes f = largestFlatPng();
    // The file is built before the reset, so its own memory does not count towards the peak. VmRSS
    // is the level now, and VmHWM, read after the loop, is the highest since the reset.
    imagetest::resetPeakMemory();
    const int64_t before = imagetest::statusKilobytes("VmRSS:");
    for (auto _ : state) {
        sdFileReadMemory file(int32_t(f.size()), f.data());
        // The owner lives for one iteration, so a picture is not held while the next one loads.
        sdBitmap owner;
        owner.image = sdLoadImage(file, nullptr);
        if (!owner.image) {
            state.SkipWithError("the picture did not load");
            break;
        }
        benchmark::DoNotOptimize(owner.image->pixels);
    }
    state.counters["peak_MB"] = double(imagetest::statusKilobytes("VmHWM:") - before) / 1024;
    state.counters["file_kB"] = double(f.size()) / 1024;
}
BENCHMARK(BM_ImagePngLargest16Bit)->Unit(benchmark::kMillisecond);

// Initialising this constant registers the benchmarks before main runs, two for each case, such as
// BM_ImagePngPhoto and BM_ImageLibpngPhoto. No file is built at this point.
const bool kRegistered = [] {
    for (int c = 0; c < kCases; ++c) {
        benchmark::RegisterBenchmark((std::string("BM_ImagePng") + kCaseNames[c]).c_str(), BM_ImagePng, c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_ImageLibpng") + kCaseNames[c]).c_str(), BM_ImageLibpng, c)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
