// The image loader: the memory stream, format recognition, the BMP and TGA readers against
// reference files written by an independent tool, the PNG path against libpng, hostile input
// (short, huge, truncated and corrupted files) and memory running out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "DrawImage.h"
#include "DrawSpans.h"
#include "ImageLoader.h"
#include "PixelMemory.h"
#include "LogUtils.h"
#include "PeakMemory.h"
#include "PngDecoder.h"
#include "PngWriter.h"

// The program's allocation functions, which can run out of memory on purpose: while armed on
// one thread, that thread's allocation numbered gFailAt fails, and its blocks not yet freed are
// counted. The others allocate as usual.
namespace failalloc {
// The armed state is atomic because operator new in other threads reads it while the test thread
// writes it. The counters beside it are plain longs, since code touches them only after
// armedHere() has returned true on the arming thread.
std::atomic<bool> gArmed{false};
std::atomic<std::thread::id> gThread{};
// Touched by the armed thread only.
long gMade = 0, gFailAt = -1, gLive = 0;

// Tells whether the calling thread is the one that armed the failure. Relaxed loads are enough:
// the thread that must see true stored both values itself, and a thread sees its own writes in
// order. Other threads get false by comparing ids, so their allocations neither fail nor move the
// count.
bool armedHere()
{
    return gArmed.load(std::memory_order_relaxed) &&
           gThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void* allocate(std::size_t size) noexcept
{
    // The answer is taken once and used for both the numbering and the live count, so one
    // allocation is treated the same way at both places.
    const bool counted = armedHere();
    // The post-increment numbers allocations from 0. With gFailAt 2, the first two calls see 0 and
    // 1 and go on, the third sees 2 and gives null, and later calls succeed again. The short
    // circuit keeps uncounted allocations from using up a number.
    if (counted && gMade++ == gFailAt)
        return nullptr;
    // malloc(0) may return null, while operator new must give a non-null pointer for size 0, so an
    // empty request asks for one byte.
    void* p = std::malloc(size ? size : 1);
    if (p && counted)
        ++gLive;
    return p;
}

// Counterpart of allocate() for every delete form below. Deleting null is allowed and must not
// change the count. A block made before arming and freed while armed would lower gLive, so the
// code run under sFailing should free just the blocks it made there.
void release(void* p) noexcept
{
    if (p && armedHere())
        --gLive;
    std::free(p);
}

// The throwing forms of operator new need an exception where allocate() reports null. No
// new-handler is called, so a numbered failure reaches the caller at once as std::bad_alloc.
void* allocateOrThrow(std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

// While it lives, the allocation numbered n (from 0) that this thread makes fails.
struct sFailing {
    // The counters and the thread id are stored before gArmed, which goes last: until then
    // armedHere() is false, so the first allocation counted is number 0. State is global, so two
    // of these objects must not overlap.
    explicit sFailing(long n)
    {
        gMade = 0;
        gFailAt = n;
        gLive = 0;
        gThread = std::this_thread::get_id();
        gArmed = true;
    }
    ~sFailing() { gArmed = false; }
    // True once the allocation chosen to fail has been asked for. With n = 3, three allocations
    // leave gMade at 3 and this is false; a fourth makes it 4 and this is true. A false result
    // after the work tells that the work needs n allocations or fewer.
    bool reached() const { return gMade > gFailAt; }
    // Blocks made minus blocks freed since arming. Read it before this object is destroyed and
    // after the tested code has released what it should, because frees made after disarming are no
    // longer counted.
    long live() const { return gLive; }
};
}  // namespace failalloc

// The plain, array and nothrow forms are replaced together so that each of them is numbered and
// each block comes from malloc. The nothrow forms call allocate() directly and return its null
// instead of throwing. The forms with an explicit alignment are not among them, so over-aligned
// requests are not numbered.
void* operator new(std::size_t size) { return failalloc::allocateOrThrow(size); }
void* operator new[](std::size_t size) { return failalloc::allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return failalloc::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return failalloc::allocate(size); }
// Every delete form that can match the operators above, including the sized ones a C++14 compiler
// may choose, must end in free(). If one were left to the library, frees through it could escape
// the live count.
void operator delete(void* p) noexcept { failalloc::release(p); }
void operator delete[](void* p) noexcept { failalloc::release(p); }
void operator delete(void* p, std::size_t) noexcept { failalloc::release(p); }
void operator delete[](void* p, std::size_t) noexcept { failalloc::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { failalloc::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { failalloc::release(p); }

namespace {

using Bytes = std::vector<uint8_t>;

// A missing or empty fixture records a test failure but still returns, with an empty vector,
// because the ASSERT macros cannot be used in a function that returns a value. Callers that index
// into the result need their own check or a fixture known to be there.
Bytes readFixture(const std::string& name)
{
    std::ifstream in(std::string(PELMOR_SOURCE_DIR) + "/tests/images/fixtures/" + name,
                     std::ios::binary);
    Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

// The expected pictures go through decodePng, not sdLoadImage, so a loader mistake cannot appear
// on both sides of a comparison.
sPngPixels readPicture(const std::string& name)
{
    const Bytes bytes = readFixture(name);
    return decodePng(bytes.data(), bytes.size(), name);
}

// The loader's result for a null target, freed the way the drawing library frees images.
struct sLoaded {
    sdBitmap bitmap;
    explicit sLoaded(const Bytes& bytes)
    {
        // The stream reads straight from the caller's bytes, so they must live until sdLoadImage
        // returns. The image stays valid after the stream is gone, and ownership passes to the
        // bitmap member, whose destructor releases it.
        sdFileReadMemory file(int32_t(bytes.size()), bytes.data());
        bitmap.image = sdLoadImage(file, nullptr);
    }
    // Dereferences null after a refused load, so tests check the object with ASSERT_TRUE before
    // using the arrow.
    const sdImage* operator->() const { return bitmap.image; }
    explicit operator bool() const { return bitmap.image != nullptr; }
};

// A record the caller owns, as a font holds its atlas; frees what the loader put in it.
struct sTarget {
    sdImage image;
    ~sTarget()
    {
        // The record itself is a member here and must not be deleted; just its pixel block may
        // need freeing. The flag tells whether the loader allocated that block, and it stays clear
        // after a refused load, so nothing is freed then.
        if (image.flags & sdImageOwnsPixels)
            sdFreePixels(image.pixels);
    }
    sdImage* load(const Bytes& bytes)
    {
        sdFileReadMemory file(int32_t(bytes.size()), bytes.data());
        return sdLoadImage(file, &image);
    }
};

// Writes the low 16 bits, low byte first, as BMP and TGA headers store them. The vector is not
// grown, so at + 1 must lie inside it. Higher bits are dropped: -1 becomes FF FF, which a TGA side
// field reads as 65535.
void put16(Bytes& b, size_t at, int32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// Two 16-bit halves, low half first. Negative values keep their two's complement form: -2 is
// written as FE FF FF FF, which is how a top-down BMP states its height.
void put32(Bytes& b, size_t at, int32_t v)
{
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

// A BMP with a 40-byte info header and the given pixel bytes from byte 54.
Bytes makeBmp(int32_t width, int32_t height, int bits, const Bytes& pixels)
{
    // Fields left at 0 include the compression and the palette size. Width, height and pixel bytes
    // are taken as given and not checked against each other, so tests can claim sides the data
    // does not fill. Row padding to 4 bytes is up to the caller.
    Bytes b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, int32_t(54 + pixels.size()));
    put32(b, 10, 54);
    put32(b, 14, 40);
    put32(b, 18, width);
    put32(b, 22, height);
    put16(b, 26, 1);
    put16(b, 28, bits);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// A 32-bit BMP with an info header of infoSize bytes, the given compression (3 bit fields,
// 6 alpha bit fields, 0 none) and the plain colour masks: inside the header when it has room
// for them, else after it (three, or four with 6). alphaMask goes where a header of 56 bytes
// or more, or compression 6, keeps it.
Bytes makeFieldsBmp(int32_t width, int32_t height, int32_t infoSize, int32_t compression, uint32_t alphaMask,
                    const Bytes& pixels)
{
    // A header of 52 bytes or more holds the three colour masks itself, as 40 + 12 = 52. A 40-byte
    // header has them behind it: 12 bytes for compression 3, giving pixel offset 66, or 16 bytes
    // for compression 6, giving offset 70. A 124-byte header gives offset 138.
    const size_t masksAfter = infoSize >= 52 ? 0 : compression == 6 ? 16 : compression == 3 ? 12 : 0;
    const size_t offset = 14 + size_t(infoSize) + masksAfter;
    // The buffer has at least 70 bytes so that the four mask fields at 54 to 69 can be written
    // even when the file keeps fewer of them. The resize below cuts it back to the real pixel
    // offset.
    Bytes b(std::max<size_t>(offset, 70), 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 10, int32_t(offset));
    put32(b, 14, infoSize);
    put32(b, 18, width);
    put32(b, 22, height);
    put16(b, 26, 1);
    put16(b, 28, 32);
    put32(b, 30, compression);
    // Byte 54 is right for both layouts: it is 14 + 40, the end of a short header and also the
    // place of the red mask inside a longer one.
    put32(b, 54, 0xFF0000);
    put32(b, 58, 0xFF00);
    put32(b, 62, 0xFF);
    if (infoSize >= 56 || compression == 6)
        put32(b, 66, int32_t(alphaMask));
    // Drops mask bytes this layout does not have. With a 40-byte header and no compression the
    // offset is 54, so all the masks just written disappear; with compression 3 the four bytes
    // from 66 go.
    b.resize(offset);
    b.insert(b.end(), pixels.begin(), pixels.end());
    // The total size is known only after the pixels are appended, so this field is filled last.
    put32(b, 2, int32_t(b.size()));
    return b;
}

// An uncompressed true-colour TGA with the given pixel bytes from byte 18.
Bytes makeTga(int32_t width, int32_t height, int bits, uint8_t descriptor, const Bytes& pixels)
{
    // Byte 2 is the image type, 12 and 14 the sides, 16 the bits per pixel. In the descriptor, the
    // low four bits count alpha bits, 0x10 means right to left and 0x20 top-down, so 0x28 is a
    // top-down picture with 8 alpha bits. TGA rows have no padding.
    Bytes b(18, 0);
    b[2] = 2;
    put16(b, 12, width);
    put16(b, 14, height);
    b[16] = uint8_t(bits);
    b[17] = descriptor;
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// The vector is taken by value, so the caller's file stays unchanged and calls can be nested to
// alter several bytes. The index must lie inside the file.
Bytes withByte(Bytes b, size_t at, uint8_t v)
{
    b[at] = v;
    return b;
}

// Whether the library's PNG decoder reads a good file (the PNG comparisons need it).
bool pngDecoderWorks();

// The TGA of ARGB pixels (rows top first): 32-bit raw (type 2) or run-length (type 10).
Bytes tgaOfPixels(const std::vector<uint32_t>& argb, int32_t width, int32_t height, bool runLength);

// The same file with an image ID of the given bytes between header and pixels.
Bytes withImageId(const Bytes& tga, const Bytes& id)
{
    // The input must have no ID of its own, since bytes from 18 on are moved behind the new one.
    // The length field is a single byte, so an ID of 255 bytes is the longest that can be
    // described.
    Bytes b(tga.begin(), tga.begin() + 18);
    b[0] = uint8_t(id.size());
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), tga.begin() + 18, tga.end());
    return b;
}

// The lines traced while it lives.
struct sTraceLines {
    std::vector<std::string> lines;
    // The callback gets this object's address, so the object must stay where it is while it lives.
    // The destructor clears the callback instead of restoring an earlier one, so a second instance
    // inside the first would end the first one's tracing too.
    sTraceLines() { setTraceCallback(&add, reinterpret_cast<intptr_t>(this)); }
    ~sTraceLines() { setTraceCallback(nullptr, 0); }
    static void add(const char* line, intptr_t self) { reinterpret_cast<sTraceLines*>(self)->lines.push_back(line); }
    std::string all() const
    {
        std::string text;
        for (const std::string& l : lines)
            text += l + "\n";
        return text;
    }
};

using imagetest::resetPeakMemory;
using imagetest::statusKilobytes;

// Copies the picture as one block, relying on rows that follow each other without gaps. The copy
// lets two images be compared with one equality check. The cast makes the product size_t before
// the multiplication.
std::vector<uint32_t> pixelsOf(const sdImage& image)
{
    return {image.pixels, image.pixels + size_t(image.width) * image.height};
}

// ---- the memory stream

TEST(ImageLoaderStream, ReadSkipAndSeekStayInsideTheBlock)
{
    const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    enum Op { Read, Skip, Seek };
    struct sStep {
        Op op;
        int32_t argument;
        int32_t result;
        int firstByte; // the first byte a read delivers, or -1
    };
    // The steps share one stream, so their order matters. Read and skip return how far they got,
    // seek returns the new position. After 4 bytes read and 2 skipped the position is 6, so a read
    // of 100 delivers the 4 bytes left, starting with 6. Negative counts move nothing, and seek
    // targets are clamped to 0 and 10.
    const sStep steps[] = {
        {Read, 4, 4, 0},   {Read, -3, 0, -1}, {Skip, -3, 0, -1},  {Skip, 2, 2, -1},
        {Read, 100, 4, 6}, {Read, 1, 0, -1},  {Skip, 1, 0, -1},   {Seek, 20, 10, -1},
        {Read, 1, 0, -1},  {Skip, 5, 0, -1},  {Seek, -5, 0, -1},  {Read, 1, 1, 0},
        {Seek, 10, 10, -1}, {Read, 0, 0, -1}, {Seek, 9, 9, -1},   {Read, 2, 1, 9},
        {Seek, INT32_MAX, 10, -1}, {Seek, INT32_MIN, 0, -1}, {Skip, INT32_MAX, 10, -1},
    };
    sdFileReadMemory file(10, data);
    EXPECT_EQ(file.getSize(), 10);
    EXPECT_EQ(file.getData(), data);
    int index = 0;
    for (const sStep& s : steps) {
        SCOPED_TRACE(index++);
        uint8_t buffer[128];
        // 0xEE does not occur in the data, so a byte still holding it was not written. The buffer
        // is larger than the longest read asked for, 100, so an overlong copy would be caught by
        // the check and not run off the array.
        std::memset(buffer, 0xEE, sizeof buffer);
        const int32_t got = s.op == Read   ? file.read(buffer, s.argument)
                            : s.op == Skip ? file.skip(s.argument)
                                           : file.seek(s.argument);
        EXPECT_EQ(got, s.result);
        if (s.op == Read) {
            if (s.firstByte >= 0) {
                EXPECT_EQ(buffer[0], s.firstByte);
            }
            // Looks at the byte just after the delivered ones: a read of 100 that returns 4 must
            // leave buffer[4] alone. The max keeps the index valid should a read return a negative
            // number.
            EXPECT_EQ(buffer[std::max(got, 0)], 0xEE) << "wrote past the count";
        }
    }
}

TEST(ImageLoaderStream, NullOrNegativeBlocksAreEmpty)
{
    const uint8_t byte = 1;
    // A size of 100 with no data, a negative size with data, and a true zero must behave alike:
    // size 0, nothing read or skipped, and seek held at 0 because the end is there as well.
    sdFileReadMemory nullData(100, nullptr), negative(-4, &byte), empty(0, &byte);
    for (sdFile* f : {static_cast<sdFile*>(&nullData), static_cast<sdFile*>(&negative),
                      static_cast<sdFile*>(&empty)}) {
        uint8_t buffer[4] = {};
        EXPECT_EQ(f->getSize(), 0);
        EXPECT_EQ(f->read(buffer, 4), 0);
        EXPECT_EQ(f->skip(4), 0);
        EXPECT_EQ(f->seek(3), 0);
        EXPECT_EQ(sdLoadImage(*f, nullptr), nullptr);
    }
}

// ---- sdImage::init

TEST(ImageLoaderInit, RecordsFlagsAndLimits)
{
    uint32_t external[6] = {};
    {
        sdImage target;
        // Stale values are put in first so that the checks below prove init resets each of them.
        // The ownership flag matters most: left set, it would make a later release free the
        // caller's array.
        target.flags = sdImageHasAlpha | sdImageOwnsPixels;
        target.clipX0 = 5;
        target.scaleFixed = 2048;
        target.scaleFloat = 2.0f;
        ASSERT_EQ(sdImage::init(3, 2, external, &target), &target);
        EXPECT_EQ(target.flags, 0);
        EXPECT_EQ(target.pixels, external);
        EXPECT_EQ(target.width, 3);
        EXPECT_EQ(target.height, 2);
        EXPECT_EQ(target.clipX0, 0);
        EXPECT_EQ(target.clipY0, 0);
        EXPECT_EQ(target.clipX1, 3);
        EXPECT_EQ(target.clipY1, 2);
        // 1024 is the fixed-point form of scale 1.0, just as the 2048 set above goes with 2.0f.
        // The two fields must be reset together.
        EXPECT_EQ(target.scaleFixed, 1024);
        EXPECT_EQ(target.scaleFloat, 1.0f);
    }
    {
        sdBitmap owner;
        // With neither pixels nor a record supplied, init allocates both, sets a flag for each and
        // hands back zeroed pixels. The sdBitmap takes the result so that it is released at the
        // end of the block.
        owner.image = sdImage::init(3, 2, nullptr, nullptr);
        ASSERT_NE(owner.image, nullptr);
        EXPECT_EQ(owner.image->flags, sdImageOnHeap | sdImageOwnsPixels);
        EXPECT_EQ(pixelsOf(*owner.image), std::vector<uint32_t>(6, 0u));
    }
    {
        sdBitmap owner;
        // The record is allocated but the pixels are the caller's, so just the heap flag may be
        // set. Destroying the owner must then leave the array, which lives on the stack,
        // untouched.
        owner.image = sdImage::init(2, 3, external, nullptr);
        ASSERT_NE(owner.image, nullptr);
        EXPECT_EQ(owner.image->flags, sdImageOnHeap);
        EXPECT_EQ(owner.image->pixels, external);
    }
    // Each side must be 1 to 32767 and the area must stay within the pixel limit as well. 8193 x
    // 8192 has two allowed sides but 67,117,056 pixels, one row of 8192 more than 8192 x 8192.
    const struct {
        int32_t width, height;
    } refused[] = {{0, 1}, {1, 0}, {-1, 5}, {5, -1}, {32768, 1}, {1, 32768}, {32767, 32767},
                   {8193, 8192}};
    for (const auto& r : refused) {
        sdImage target;
        // A refusal must happen before the record is changed, so the target still has its default
        // null pixels and zero width.
        EXPECT_EQ(sdImage::init(r.width, r.height, nullptr, &target), nullptr)
            << r.width << " x " << r.height;
        EXPECT_EQ(target.pixels, nullptr);
        EXPECT_EQ(target.width, 0);
        EXPECT_EQ(sdImage::init(r.width, r.height, nullptr, nullptr), nullptr);
    }
}

// ---- reference files

enum class Rule { Argb, Opaque };

// Files without alpha cannot carry the picture's transparency, so their pixels are expected with
// alpha 255: under Opaque, 0x80102030 in the picture becomes 0xFF102030. Colour bits are compared
// unchanged, which shows that they are not premultiplied.
uint32_t expectedPixel(uint32_t picture, Rule rule)
{
    switch (rule) {
    case Rule::Argb: return picture;
    case Rule::Opaque: return picture | 0xFF000000u;
    }
    return 0;
}

void expectPicture(const sdImage& image, const sPngPixels& picture, Rule rule)
{
    // The sizes are asserted first, as the loop indexes the image with the picture's dimensions. A
    // mismatch leaves this function but not the calling test.
    ASSERT_EQ(image.width, picture.width);
    ASSERT_EQ(image.height, picture.height);
    int wrong = 0;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            const size_t i = size_t(y) * picture.width + x;
            const uint32_t want = expectedPixel(picture.pixels[i], rule);
            // The increment sits behind the comparison, so it counts wrong pixels alone. The first
            // five are reported one by one, and the check after the loop gives the total, which
            // keeps a badly decoded picture from flooding the log.
            if (image.pixels[i] != want && ++wrong <= 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << image.pixels[i]
                              << " instead of " << want;
        }
    EXPECT_EQ(wrong, 0);
}

TEST(ImageLoaderFiles, ReferenceFilesMatchTheirPictures)
{
    const struct {
        const char* file;
        const char* picture;
        Rule rule;
    } cases[] = {
        {"rgb24_5x3.bmp", "source5x3.png", Rule::Opaque},         // 1 padding byte a row
        {"rgb24_7x4.bmp", "source7x4.png", Rule::Opaque},         // 3 padding bytes a row
        {"argb32_7x4.bmp", "source7x4.png", Rule::Argb},
        {"rgb24_top_5x3.tga", "source5x3.png", Rule::Opaque},     // descriptor 0x20
        {"rgb24_bottom_5x3.tga", "source5x3.png", Rule::Opaque},  // descriptor 0x00
        {"argb32_top_7x4.tga", "source7x4.png", Rule::Argb},      // descriptor 0x28
        {"argb32_bottom_7x4.tga", "source7x4.png", Rule::Argb},   // descriptor 0x08
        {"grey8_7x4.tga", "grey7x4.png", Rule::Opaque},
        {"argb32_v5_7x4.bmp", "source7x4.png", Rule::Argb},  // 124-byte header, bit fields
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes bytes = readFixture(c.file);
        const sPngPixels picture = readPicture(c.picture);
        // The same value serves both ways of loading: a picture with transparency must have the
        // alpha flag, one from a format without alpha must not.
        const int32_t alphaFlag = c.rule == Rule::Argb ? sdImageHasAlpha : 0;

        sLoaded loaded(bytes);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->flags, sdImageOnHeap | sdImageOwnsPixels | alphaFlag);
        EXPECT_EQ(loaded->clipX1, picture.width);
        EXPECT_EQ(loaded->clipY1, picture.height);
        EXPECT_EQ(loaded->scaleFixed, 1024);
        expectPicture(*loaded.bitmap.image, picture, c.rule);

        // Loading into a caller's record must give the same pixels, but without the heap flag: the
        // loader allocated the pixels, not the record, so releasing the image must not delete it.
        sTarget target;
        ASSERT_EQ(target.load(bytes), &target.image);
        EXPECT_EQ(target.image.flags, sdImageOwnsPixels | alphaFlag);
        EXPECT_EQ(pixelsOf(target.image), pixelsOf(*loaded.bitmap.image));
    }
}

// The same TGA written right to left (descriptor bit 4): each row's pixels in reverse.
Bytes rightToLeft(const Bytes& tga)
{
    // Works on raw, uncompressed pixels and skips an image ID, but not a colour map. Setting the
    // descriptor bit and mirroring the data cancel out, so a correct loader returns the original
    // picture.
    Bytes b = tga;
    b[17] |= 0x10;
    const size_t width = size_t(b[12] | b[13] << 8), height = size_t(b[14] | b[15] << 8);
    const size_t bytesPerPixel = b[16] / 8, at = 18 + b[0];
    // Each pixel in the left half is exchanged with its mirror image as a whole, keeping its byte
    // order. In a row of 5, pixels 0 and 1 change places with 4 and 3, and pixel 2 stays.
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width / 2; ++x)
            std::swap_ranges(b.begin() + ptrdiff_t(at + (y * width + x) * bytesPerPixel),
                             b.begin() + ptrdiff_t(at + (y * width + x + 1) * bytesPerPixel),
                             b.begin() + ptrdiff_t(at + (y * width + width - 1 - x) * bytesPerPixel));
    return b;
}

// Paint programs write run-length encoded TGAs: types 10 and 11 decode to the picture of the
// uncompressed file, with packets that run across rows.
Bytes runLengthTga(const Bytes& plain)
{
    // The input must have its pixels directly after the 18 header bytes, so an ID or a colour map
    // is added afterwards. Types 2 and 3 become 10 and 11 by adding 8. Packets are formed over the
    // pixel data as one sequence, without stopping at row ends.
    const int bytesPerPixel = plain[16] / 8;
    Bytes b(plain.begin(), plain.begin() + 18);
    b[2] = uint8_t(plain[2] + 8);
    const size_t count = (plain.size() - 18) / size_t(bytesPerPixel);
    const auto pixel = [&](size_t i) { return plain.begin() + 18 + ptrdiff_t(i * bytesPerPixel); };
    for (size_t i = 0; i < count;) {
        size_t run = 1;
        // Compares pixel i with the one run places further, byte for byte. A packet ends at 128
        // because its header stores the length less one in seven bits.
        while (i + run < count && run < 128 && std::equal(pixel(i), pixel(i + 1), pixel(i + run)))
            ++run;
        if (run > 1) {
            // The top bit marks a run: four equal pixels give 0x83 followed by the pixel once. A
            // raw packet leaves the bit clear, so the same count would be 0x03 followed by four
            // pixels.
            b.push_back(uint8_t(0x80 | (run - 1)));
            b.insert(b.end(), pixel(i), pixel(i + 1));
        } else {
            size_t raw = 1;
            // A raw packet grows until two neighbours are equal. For A B C C it takes A B C, and
            // the last C then becomes a packet of its own. That is not the shortest coding, but it
            // covers each pixel exactly once.
            while (i + raw < count && raw < 128 && !std::equal(pixel(i + raw - 1), pixel(i + raw), pixel(i + raw)))
                ++raw;
            b.push_back(uint8_t(raw - 1));
            b.insert(b.end(), pixel(i), pixel(i + raw));
            // The raw length is put into run so that the one step at the end of the loop advances
            // past either kind of packet.
            run = raw;
        }
        i += run;
    }
    return b;
}

Bytes tgaOfPixels(const std::vector<uint32_t>& argb, int32_t width, int32_t height, bool runLength)
{
    Bytes bgra;
    // ARGB words are stored as B, G, R, A: 0x80112233 becomes 33 22 11 80. Descriptor 0x28 below
    // declares top-down rows and 8 alpha bits, without which the fourth bytes would be ignored.
    for (uint32_t p : argb)
        bgra.insert(bgra.end(), {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), uint8_t(p >> 24)});
    const Bytes plain = makeTga(width, height, 32, 0x28, bgra);
    return runLength ? runLengthTga(plain) : plain;
}

TEST(ImageLoaderFiles, RunLengthTgaMatchesItsUncompressedFile)
{
    Bytes runs = makeTga(5, 2, 24, 0x20, Bytes(30, 0x40)); // one run across both rows
    // Changing the blue byte of pixel 7 leaves pixels 0 to 6 as a run of seven that crosses the
    // row end at 5. Pixels 7 and 8 follow as a raw packet and 9 as another: 15 bytes of packets
    // instead of 30.
    runs[18 + 3 * 7] = 0x11;
    for (const char* name : {"rgb24_top_5x3.tga", "argb32_bottom_7x4.tga", "grey8_7x4.tga"}) {
        SCOPED_TRACE(name);
        const Bytes plain = readFixture(name);
        sLoaded want(plain), got(runLengthTga(plain));
        ASSERT_TRUE(want);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->flags, want->flags);
        EXPECT_EQ(pixelsOf(*got.bitmap.image), pixelsOf(*want.bitmap.image));
    }
    sLoaded plain(runs), packed(runLengthTga(runs));
    ASSERT_TRUE(packed);
    EXPECT_LT(runLengthTga(runs).size(), runs.size());
    EXPECT_EQ(pixelsOf(*packed.bitmap.image), pixelsOf(*plain.bitmap.image));
}

// The packets must cover every pixel; the last may run past the picture's end.
TEST(ImageLoaderFiles, RunLengthPacketsCoverThePicture)
{
    // Builds a 4 x 2 picture, so packets must supply 8 pixels, and turns type 2 into 10. The
    // packets are written by hand because runLengthTga cannot produce short or overlong ones.
    const auto rle = [](Bytes packets) { return withByte(makeTga(4, 2, 24, 0x20, packets), 2, 10); };
    // The low seven bits of a packet header plus one give its length: 0x83 and 0x82 make 4 + 3 = 7
    // pixels, one too few, while 0x83 and 0x84 make 9 and load, with the surplus dropped. For raw
    // packets, the pixel bytes actually present decide.
    const struct {
        const char* name;
        Bytes file;
        bool loads;
    } cases[] = {
        {"a run of 4 and a run of 4", rle({0x83, 1, 2, 3, 0x83, 4, 5, 6}), true},
        {"a run of 4 and a run of 5", rle({0x83, 1, 2, 3, 0x84, 4, 5, 6}), true},
        {"runs of 4 and 3", rle({0x83, 1, 2, 3, 0x82, 4, 5, 6}), false},
        {"7 raw pixels and a run header alone", rle({0x06, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1,
                                                     2, 3, 1, 2, 3, 0x80}), false},
        {"8 raw pixels announced, 7 present", rle({0x07, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1,
                                                    2, 3, 1, 2, 3}), false},
        {"8 raw pixels", rle({0x07, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 4, 5, 6}),
         true},
        // The file ends with the pixels the picture needs, inside its last packet.
        {"9 raw pixels announced, the 8 of the picture present",
         rle({0x08, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 4, 5, 6}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bool(sLoaded(c.file)), c.loads);
    }
}

// A reference file written right to left is still its picture, raw and run-length.
TEST(ImageLoaderFiles, RightToLeftTgaMatchesItsPicture)
{
    const struct {
        const char* file;
        const char* picture;
        Rule rule;
    } cases[] = {
        {"rgb24_top_5x3.tga", "source5x3.png", Rule::Opaque},
        {"rgb24_bottom_5x3.tga", "source5x3.png", Rule::Opaque},
        {"argb32_bottom_7x4.tga", "source7x4.png", Rule::Argb},
        {"grey8_7x4.tga", "grey7x4.png", Rule::Opaque},
    };
    for (const auto& c : cases) {
        // Mirroring comes before the run-length coding, since it finds pixels by their position in
        // raw data. Packets built from the mirrored bytes then cross row ends in stored order, not
        // in picture order.
        const Bytes mirrored = rightToLeft(readFixture(c.file));
        const sPngPixels picture = readPicture(c.picture);
        for (const bool runLength : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.file << (runLength ? " run-length" : " raw"));
            sLoaded loaded(runLength ? runLengthTga(mirrored) : mirrored);
            ASSERT_TRUE(loaded);
            expectPicture(*loaded.bitmap.image, picture, c.rule);
        }
    }
}

// Paint programs write an image ID (its length in byte 0) between header and pixels.
TEST(ImageLoaderFiles, TgaWithAnImageIdLoads)
{
    const std::vector<uint32_t> red(4, 0xFFFF0000u);
    const Bytes red24 = makeTga(2, 2, 24, 0x20, {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF});
    // The IDs contain bytes that would shift or replace the first pixels if they were not skipped.
    // The 255-byte one is the longest possible, and a length read as a signed byte would fail on
    // it.
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"24-bit, 4-byte ID", withImageId(red24, {'r', 'e', 'd', 0})},
        {"24-bit run-length, 255-byte ID", withImageId(runLengthTga(red24), Bytes(255, 'x'))},
        {"32-bit, 1-byte ID", withImageId(tgaOfPixels(red, 2, 2, false), {0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sTraceLines trace;
        sLoaded loaded(c.file);
        ASSERT_TRUE(loaded) << trace.all();
        EXPECT_EQ(pixelsOf(*loaded.bitmap.image), red);
    }
}

// The same file carrying a colour map of entries of the given bits (after the image ID), which
// its true-colour or grey pixels do not use.
Bytes withColourMap(const Bytes& tga, int32_t entries, int entryBits)
{
    // The map belongs between the image ID and the pixels, so an ID must be added before this
    // call, not after. Byte 1 announces the map, bytes 3 and 5 hold its first index and entry
    // count, byte 7 the bits per entry.
    const size_t at = 18 + tga[0];
    Bytes b(tga.begin(), tga.begin() + ptrdiff_t(at));
    b[1] = 1;
    put16(b, 3, 0);
    put16(b, 5, entries);
    b[7] = uint8_t(entryBits);
    // Entry sizes are rounded up to whole bytes: 15 bits take (15 + 7) / 8 = 2, so three entries
    // occupy 6 bytes. With 0 entries nothing is inserted although byte 1 still says a map is
    // present.
    for (int32_t i = 0; i < entries * ((entryBits + 7) / 8); ++i)
        b.push_back(uint8_t(0xC0 + i)); // never a pixel of the picture
    b.insert(b.end(), tga.begin() + ptrdiff_t(at), tga.end());
    return b;
}

// Paint programs may write a colour map into a true-colour or grey file: it is skipped.
TEST(ImageLoaderFiles, TgaWithAnUnusedColourMapLoads)
{
    const std::vector<uint32_t> red(4, 0xFFFF0000u);
    const Bytes red24 = makeTga(2, 2, 24, 0x20, {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF});
    const Bytes grey8 = withByte(makeTga(2, 2, 8, 0x20, {0x10, 0x20, 0x30, 0x40}), 2, 3);
    const std::vector<uint32_t> greys = {0xFF101010, 0xFF202020, 0xFF303030, 0xFF404040};
    const struct {
        const char* name;
        Bytes file;
        std::vector<uint32_t> pixels;
    } cases[] = {
        {"type 2, 24-bit, two 24-bit entries", withColourMap(red24, 2, 24), red},
        {"type 2, 32-bit, 256 32-bit entries", withColourMap(tgaOfPixels(red, 2, 2, false), 256, 32), red},
        {"type 10, three 15-bit entries of 2 bytes", withColourMap(runLengthTga(red24), 3, 15), red},
        {"type 3, one 24-bit entry after a 5-byte ID", withColourMap(withImageId(grey8, {1, 2, 3, 4, 5}), 1, 24),
         greys},
        {"type 11, no entries", withColourMap(runLengthTga(grey8), 0, 24), greys},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sTraceLines trace;
        sLoaded loaded(c.file);
        ASSERT_TRUE(loaded) << trace.all();
        // The 32-bit case has alpha 255 throughout, so like the 24-bit and grey ones it must load
        // without the alpha flag.
        EXPECT_EQ(loaded->flags & sdImageHasAlpha, 0);
        EXPECT_EQ(pixelsOf(*loaded.bitmap.image), c.pixels);
    }
}

// A 32-bit TGA is the picture the same pixels make as an RGBA PNG, flags and all, and draws
// the same: an opaque one exactly its colour.
TEST(ImageLoaderFiles, ThirtyTwoBitTgaDrawsAsTheSameRgbaPng)
{
    if (!pngDecoderWorks())
        GTEST_SKIP() << "the PNG decoder refuses a good file";
    constexpr int32_t W = 16, H = 8;
    // One opaque and one half-transparent colour, because the alpha flag and the span chosen for
    // drawing differ between them.
    for (const uint32_t colour : {0xFFE0A020u, 0x80E0A020u}) {
        std::vector<uint32_t> picture(W * H, colour);
        // The XOR leaves the alpha byte alone: 0xFFE0A020 becomes 0xFFF08010, so the opaque
        // picture stays opaque.
        picture[3] = colour ^ 0x00102030u; // one pixel apart, so the run-length file has raw packets
        const Bytes png = encodePng(picture.data(), W, H, W);
        sLoaded want(png);
        ASSERT_TRUE(want);
        for (const bool runLength : {false, true}) {
            SCOPED_TRACE(::testing::Message() << std::hex << colour << (runLength ? " type 10" : " type 2"));
            sLoaded got(tgaOfPixels(picture, W, H, runLength));
            ASSERT_TRUE(got);
            EXPECT_EQ(got->flags, want->flags);
            EXPECT_EQ(pixelsOf(*got.bitmap.image), pixelsOf(*want.bitmap.image));

            // Drawn over grey as a window draws its pictures.
            std::vector<uint32_t> drawn[2];
            const sdImage* sources[2] = {got.bitmap.image, want.bitmap.image};
            for (int i = 0; i < 2; ++i) {
                sdBitmap target;
                ASSERT_TRUE(target.create(W, H, 0));
                std::fill(target.getPixels(), target.getPixels() + W * H, 0xFF404040u);
                // The span is chosen from the target and the source image, so a wrong alpha flag
                // could select another routine and change the result even when the pixels are
                // equal. Each source gets a fresh target, as drawing overwrites it.
                const int32_t span = sdSelectBlitSpan(*target.image, *sources[i], sdBlendAuto, 255, sdNeutralColor);
                target.image->blitImage(0, 0, *sources[i], 0, 0, W, H, sdSpans().blit[span]);
                drawn[i] = pixelsOf(*target.image);
            }
            EXPECT_EQ(drawn[0], drawn[1]);
            // An opaque picture must replace the grey background without rounding errors. Pixel 0
            // is used because just pixel 3 differs from the plain colour.
            if (colour >> 24 == 0xFF) {
                EXPECT_EQ(drawn[0][0], colour) << std::hex << drawn[0][0];
            }
        }
    }
}

// Blend modes and tints read each pixel's alpha, whatever the picture's alpha flag: a grey TGA
// or BMP is the picture of the same grey PNG and draws as it does in every mode.
TEST(ImageLoaderFiles, GreyPicturesDrawAsTheSameGreyPngInEveryMode)
{
    if (!pngDecoderWorks())
        GTEST_SKIP() << "the PNG decoder refuses a good file";
    sLoaded want(readFixture("grey7x4.png"));
    ASSERT_TRUE(want);
    const int32_t W = want->width, H = want->height;
    // The PNG's greys as an 8-bit BMP without a palette, top-down, rows padded to 4 bytes.
    Bytes rows;
    for (int32_t y = 0; y < H; ++y) {
        // In a grey pixel the three colour bytes are equal, so the lowest one is the grey value.
        for (int32_t x = 0; x < W; ++x)
            rows.push_back(uint8_t(want->pixels[size_t(y) * size_t(W) + size_t(x)]));
        // Rounds the total up to a multiple of 4. This pads the current row correctly because each
        // earlier row already ended on such a multiple: 7 pixels become 8 bytes, the next row ends
        // at 16.
        rows.resize((rows.size() + 3) & ~size_t(3), 0);
    }
    const Bytes tga = readFixture("grey8_7x4.tga");
    const struct {
        const char* name;
        Bytes file;
    } files[] = {
        {"grey TGA", tga},
        {"run-length grey TGA", runLengthTga(tga)},
        {"8-bit BMP without a palette", makeBmp(W, -H, 8, rows)},
    };
    const struct {
        const char* name;
        int32_t mode;
        uint32_t colour;
    } modes[] = {
        {"auto", sdBlendAuto, sdNeutralColor},       {"auto with a tint", sdBlendAuto, 0xC08040},
        {"copy", sdBlendCopy, sdNeutralColor},       {"add", sdBlendAdd, sdNeutralColor},
        {"multiply", sdBlendMultiply, sdNeutralColor}, {"screen", sdBlendScreen, sdNeutralColor},
        {"colour mask", sdBlendColorMask, 0xC08040},
    };
    // Draws one source on a fresh grey target and returns the pixels. EXPECT is used for the
    // creation because the lambda returns a value, which ASSERT does not allow.
    const auto draw = [&](const sdImage& source, int32_t mode, int32_t alpha, uint32_t colour) {
        sdBitmap target;
        EXPECT_TRUE(target.create(W, H, 0));
        std::fill(target.getPixels(), target.getPixels() + W * H, 0xFF404040u);
        const int32_t span = sdSelectBlitSpan(*target.image, source, mode, alpha, colour);
        target.image->blitImage(0, 0, source, 0, 0, W, H, sdSpans().blit[span]);
        return pixelsOf(*target.image);
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        sLoaded got(f.file);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->flags, want->flags);
        EXPECT_EQ(pixelsOf(*got.bitmap.image), pixelsOf(*want.bitmap.image));
        // Each mode runs at full and at partial opacity. Equal stored pixels are not enough on
        // their own, since the span selection also looks at the image record.
        for (const auto& m : modes)
            for (const int32_t alpha : {255, 128}) {
                SCOPED_TRACE(::testing::Message() << m.name << ", alpha " << alpha);
                EXPECT_EQ(draw(*got.bitmap.image, m.mode, alpha, m.colour),
                          draw(*want.bitmap.image, m.mode, alpha, m.colour));
            }
    }
}

// BMP sides are 32-bit fields: sides beyond the image limits are refused, not cut to their
// low 16 bits.
TEST(ImageLoaderBadInput, BmpSidesBeyondTheLimitsAreRefused)
{
    // A reader that kept just the low 16 bits would take 65538 as 2 and load a small wrong picture
    // from the 64 bytes given. The negative heights check that the limit applies to the size
    // without its sign.
    const struct {
        int32_t width, height;
    } cases[] = {
        {65538, 1},  // 2 in its low 16 bits
        {0x7FFF0001, 1},
        {1, int32_t(0x80000000u)},
        {1, 0x00010000},  // 0 in its low 16 bits
        {0x10001, 0x20001},
        {1, -0x10001},
        {32768, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.width << " x " << c.height);
        sTraceLines trace;
        const Bytes bmp = makeBmp(c.width, c.height, 24, Bytes(64, 0x40));
        EXPECT_FALSE(sLoaded(bmp));
        // The trace line shows that the file was recognised as a BMP and then refused, and did not
        // fail earlier as an unknown format.
        EXPECT_NE(trace.all().find("BMP picture could not be decoded"), std::string::npos) << trace.all();
        sTarget target;
        EXPECT_EQ(target.load(bmp), nullptr);
        EXPECT_EQ(target.image.pixels, nullptr);
    }
    // The largest side loads, and a negative height is a top-down picture.
    EXPECT_TRUE(sLoaded(makeBmp(32767, 1, 8, Bytes(32768, 0))));
    // A row of one 8-bit pixel is padded to 4 bytes, so three rows need 12.
    EXPECT_TRUE(sLoaded(makeBmp(1, -3, 8, Bytes(12, 0))));
}

// An 8-bit BMP is drawn through its palette (the fixture's tool reduced the greys to 256
// palette entries, a step or two away from the source picture's).
TEST(ImageLoaderFiles, EightBitBmpIsDrawnThroughItsPalette)
{
    const Bytes bytes = readFixture("grey8_7x4.bmp");
    ASSERT_EQ(bytes[28], 8);
    const size_t offset = size_t(bytes[10] | bytes[11] << 8);
    // 256 entries of 4 bytes make 1024, so any index byte in the pixels has an entry. The lookups
    // below depend on this.
    ASSERT_EQ(offset, 54u + 1024u) << "the fixture should carry a whole palette";
    const sPngPixels picture = readPicture("grey7x4.png");
    sLoaded loaded(bytes);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->width, 7);
    ASSERT_EQ(loaded->height, 4);
    EXPECT_EQ(loaded->flags & sdImageHasAlpha, 0);
    for (int stored = 0; stored < 4; ++stored)
        for (int x = 0; x < 7; ++x) {
            // Stored rows are 8 bytes apart, 7 pixels and one of padding. The byte found there is
            // an index into the palette at 54, whose entries are blue, green, red and an unused
            // byte.
            const uint8_t* entry = &bytes[54 + 4 * size_t(bytes[offset + size_t(stored) * 8 + x])];
            const uint32_t want = 0xFF000000u | uint32_t(entry[2]) << 16 | uint32_t(entry[1]) << 8 | entry[0];
            // The file is bottom-up: stored row 0 is picture row 3, so its first pixel is at 3 * 7
            // = 21 in the loaded image.
            const size_t i = size_t(3 - stored) * 7 + x;
            EXPECT_EQ(loaded->pixels[i], want) << x << "," << stored;
            EXPECT_NEAR(int(loaded->pixels[i] & 0xFF), int(picture.pixels[i] & 0xFF), 4);
        }
}

// Pixels start at the header's offset, whatever lies between.
TEST(ImageLoaderFiles, BmpPixelsStartAtTheirOffset)
{
    Bytes b = makeBmp(2, 1, 24, {});
    b.insert(b.end(), 10, 0xEE);
    b.insert(b.end(), {1, 2, 3, 4, 5, 6, 0, 0});
    // The pixels now begin at 54 + 10 = 64. The file-size field still says 54, as makeBmp wrote it
    // before the bytes were added, and the picture must load all the same. A reader that assumed
    // offset 54 would show 0xEE bytes.
    put32(b, 10, 64);
    sLoaded loaded(b);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(pixelsOf(*loaded.bitmap.image), (std::vector<uint32_t>{0xFF030201, 0xFF060504}));
}

// ---- small files built here

TEST(ImageLoaderFiles, RowOrderPaddingAndAlphaOfBuiltFiles)
{
    // Pixels as B, G, R(, A) bytes; 0xEE marks BMP row padding that must never show.
    const Bytes bgr3x2 = {0x01, 0x02, 0x03, 0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0xEE, 0xEE, 0xEE,
                          0x31, 0x32, 0x33, 0x41, 0x42, 0x43, 0x51, 0x52, 0x53, 0xEE, 0xEE, 0xEE};
    // The value lists are shared by many cases. This one is the order in which the bytes are
    // stored; the others reverse the rows, the pixels within rows, or both. Each pixel is unique,
    // so any mix-up of order shows.
    const std::vector<uint32_t> bgr3x2StoredOrder = {0xFF030201, 0xFF131211, 0xFF232221,
                                                     0xFF333231, 0xFF434241, 0xFF535251};
    const std::vector<uint32_t> bgr3x2Flipped = {0xFF333231, 0xFF434241, 0xFF535251,
                                                 0xFF030201, 0xFF131211, 0xFF232221};
    const Bytes tgaBgr = {0x01, 0x02, 0x03, 0x11, 0x12, 0x13, 0x21, 0x22, 0x23,
                          0x31, 0x32, 0x33, 0x41, 0x42, 0x43, 0x51, 0x52, 0x53};
    // The four alphas differ on purpose of the mask cases: with a mask of the top bit alone, 0x80
    // and 0xFF become 255, while 0x00 and 0x7F become 0. With a full mask they are kept as they
    // are.
    const Bytes tgaBgra = {0x01, 0x02, 0x03, 0x80, 0x11, 0x12, 0x13, 0xFF,
                           0x21, 0x22, 0x23, 0x00, 0x31, 0x32, 0x33, 0x7F};
    // Used in two ways: as a BMP 3 pixels wide, where each 0xEE is padding, and as a TGA 4 pixels
    // wide, where it is a real pixel and is expected in the result.
    const Bytes grey = {0x00, 0x7F, 0xFF, 0xEE, 0x10, 0x20, 0x30, 0xEE};
    const std::vector<uint32_t> bgr3x2Mirrored = {0xFF232221, 0xFF131211, 0xFF030201,
                                                  0xFF535251, 0xFF434241, 0xFF333231};
    const std::vector<uint32_t> bgr3x2FlippedMirrored = {0xFF535251, 0xFF434241, 0xFF333231,
                                                         0xFF232221, 0xFF131211, 0xFF030201};
    // The colours of tgaBgra with fourth bytes of 0. Whether that means transparent or just unused
    // depends on the header, and the cases below differ in this.
    const Bytes tgaBgrx = {0x01, 0x02, 0x03, 0x00, 0x11, 0x12, 0x13, 0x00,
                           0x21, 0x22, 0x23, 0x00, 0x31, 0x32, 0x33, 0x00};
    const std::vector<uint32_t> bgr2x2Opaque = {0xFF030201, 0xFF131211, 0xFF232221, 0xFF333231};
    const Bytes halfAlpha = {0x01, 0x02, 0x03, 0x80, 0x11, 0x12, 0x13, 0x80,
                             0x21, 0x22, 0x23, 0x80, 0x31, 0x32, 0x33, 0x80};
    const struct {
        const char* name;
        Bytes file;
        int32_t width, height;
        int32_t alphaFlag;
        std::vector<uint32_t> pixels;
    } cases[] = {
        {"3x2 24-bit BMP, first stored row is row 1", makeBmp(3, 2, 24, bgr3x2), 3, 2, 0,
         bgr3x2Flipped},
        {"3x2 24-bit BMP height -2 is top-down", makeBmp(3, -2, 24, bgr3x2), 3, 2, 0,
         bgr3x2StoredOrder},
        {"8-bit BMP greys, 1 padding byte", makeBmp(3, 2, 8, grey), 3, 2, 0,
         {0xFF101010, 0xFF202020, 0xFF303030, 0xFF000000, 0xFF7F7F7F, 0xFFFFFFFF}},
        {"32-bit BMP needs no padding", makeBmp(2, -2, 32, tgaBgra), 2, 2, sdImageHasAlpha,
         {0x80030201, 0xFF131211, 0x00232221, 0x7F333231}},
        {"TGA descriptor 0x20 is top-down", makeTga(3, 2, 24, 0x20, tgaBgr), 3, 2, 0,
         bgr3x2StoredOrder},
        {"TGA descriptor 0x00 is bottom-up", makeTga(3, 2, 24, 0x00, tgaBgr), 3, 2, 0,
         bgr3x2Flipped},
        {"32-bit TGA has alpha", makeTga(2, 2, 32, 0x28, tgaBgra), 2, 2, sdImageHasAlpha,
         {0x80030201, 0xFF131211, 0x00232221, 0x7F333231}},
        {"32-bit TGA all opaque has no alpha flag, as an opaque PNG",
         makeTga(1, 1, 32, 0x28, {1, 2, 3, 0xFF}), 1, 1, 0, {0xFF030201}},
        {"32-bit BMP all opaque has no alpha flag", makeBmp(1, 1, 32, {1, 2, 3, 0xFF}), 1, 1, 0,
         {0xFF030201}},
        // The fourth byte of a BMP without bit fields is reserved; writers leave it 0.
        {"32-bit BMP whose fourth bytes are all 0 is opaque", makeBmp(2, -2, 32, tgaBgrx), 2, 2, 0,
         bgr2x2Opaque},
        {"32-bit BMP with one fourth byte not 0 keeps them as alpha",
         makeBmp(2, -2, 32, withByte(tgaBgrx, 15, 1)), 2, 2, sdImageHasAlpha,
         {0x00030201, 0x00131211, 0x00232221, 0x01333231}},
        {"32-bit TGA declaring 0 alpha bits is opaque whatever its fourth bytes",
         makeTga(2, 2, 32, 0x20, tgaBgra), 2, 2, 0, bgr2x2Opaque},
        {"run-length 32-bit TGA declaring 0 alpha bits, fourth bytes 0",
         runLengthTga(makeTga(2, 2, 32, 0x20, tgaBgrx)), 2, 2, 0, bgr2x2Opaque},
        // Descriptor bit 4: each row's pixels are stored right to left.
        {"TGA descriptor 0x30 is top-down, right to left", makeTga(3, 2, 24, 0x30, tgaBgr), 3, 2, 0,
         bgr3x2Mirrored},
        {"TGA descriptor 0x10 is bottom-up, right to left", makeTga(3, 2, 24, 0x10, tgaBgr), 3, 2, 0,
         bgr3x2FlippedMirrored},
        {"run-length TGA descriptor 0x30", runLengthTga(makeTga(3, 2, 24, 0x30, tgaBgr)), 3, 2, 0,
         bgr3x2Mirrored},
        {"run-length TGA descriptor 0x10", runLengthTga(makeTga(3, 2, 24, 0x10, tgaBgr)), 3, 2, 0,
         bgr3x2FlippedMirrored},
        {"32-bit TGA descriptor 0x38", makeTga(2, 2, 32, 0x38, tgaBgra), 2, 2, sdImageHasAlpha,
         {0xFF131211, 0x80030201, 0x7F333231, 0x00232221}},
        {"run-length 32-bit TGA descriptor 0x18", runLengthTga(makeTga(2, 2, 32, 0x18, tgaBgra)), 2, 2,
         sdImageHasAlpha, {0x7F333231, 0x00232221, 0xFF131211, 0x80030201}},
        {"grey TGA descriptor 0x30", withByte(makeTga(4, 2, 8, 0x30, grey), 2, 3), 4, 2, 0,
         {0xFFEEEEEE, 0xFFFFFFFF, 0xFF7F7F7F, 0xFF000000, 0xFFEEEEEE, 0xFF303030, 0xFF202020, 0xFF101010}},
        {"run-length grey TGA descriptor 0x10", runLengthTga(withByte(makeTga(4, 2, 8, 0x10, grey), 2, 3)), 4,
         2, 0, {0xFFEEEEEE, 0xFF303030, 0xFF202020, 0xFF101010, 0xFFEEEEEE, 0xFFFFFFFF, 0xFF7F7F7F, 0xFF000000}},
        // With bit fields the fourth byte is alpha only when the header gives it a mask.
        {"bit fields, 40-byte header, fourth bytes 0: opaque",
         makeFieldsBmp(2, -2, 40, 3, 0, tgaBgrx), 2, 2, 0, bgr2x2Opaque},
        {"bit fields, 40-byte header, fourth bytes not 0: padding, opaque",
         makeFieldsBmp(2, -2, 40, 3, 0, tgaBgra), 2, 2, 0, bgr2x2Opaque},
        {"bit fields, V5 header, alpha mask 0: opaque", makeFieldsBmp(2, -2, 124, 3, 0, tgaBgrx), 2, 2, 0,
         bgr2x2Opaque},
        {"bit fields, V5 header, alpha mask 0, fourth bytes not 0: opaque",
         makeFieldsBmp(2, -2, 124, 3, 0, tgaBgra), 2, 2, 0, bgr2x2Opaque},
        {"bit fields, V5 header, alpha mask FF000000, alpha 0x80 kept",
         makeFieldsBmp(2, -2, 124, 3, 0xFF000000u, halfAlpha), 2, 2, sdImageHasAlpha,
         {0x80030201, 0x80131211, 0x80232221, 0x80333231}},
        {"bit fields, V5 header, alpha mask FF000000, alpha 0 is transparent",
         makeFieldsBmp(2, -2, 124, 3, 0xFF000000u, tgaBgrx), 2, 2, sdImageHasAlpha,
         {0x00030201, 0x00131211, 0x00232221, 0x00333231}},
        {"bit fields, V4 header, alpha mask of one bit", makeFieldsBmp(2, -2, 108, 3, 0x80000000u, tgaBgra), 2, 2,
         sdImageHasAlpha, {0xFF030201, 0xFF131211, 0x00232221, 0x00333231}},
        {"alpha bit fields, 40-byte header, alpha mask FF000000",
         makeFieldsBmp(2, -2, 40, 6, 0xFF000000u, tgaBgra), 2, 2, sdImageHasAlpha,
         {0x80030201, 0xFF131211, 0x00232221, 0x7F333231}},
        {"alpha bit fields, 40-byte header, alpha mask 0: opaque",
         makeFieldsBmp(2, -2, 40, 6, 0, tgaBgra), 2, 2, 0, bgr2x2Opaque},
        // Without bit fields a V5 header's mask is not read: the fourth bytes are alpha
        // unless all 0.
        {"no bit fields, V5 header, alpha mask 0, alpha kept",
         makeFieldsBmp(2, -2, 124, 0, 0, tgaBgra), 2, 2, sdImageHasAlpha,
         {0x80030201, 0xFF131211, 0x00232221, 0x7F333231}},
        {"no bit fields, V5 header, alpha mask FF000000, fourth bytes 0: opaque",
         makeFieldsBmp(2, -2, 124, 0, 0xFF000000u, tgaBgrx), 2, 2, 0, bgr2x2Opaque},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sLoaded loaded(c.file);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->width, c.width);
        EXPECT_EQ(loaded->height, c.height);
        // Only the alpha bit is compared, because the other flags are the same for each image
        // loaded without a target.
        EXPECT_EQ(loaded->flags & sdImageHasAlpha, c.alphaFlag);
        EXPECT_EQ(pixelsOf(*loaded.bitmap.image), c.pixels);
    }
}

// A grey run-length TGA claiming 32767 x 2048 whose 1-pixel raw packets stop after row 16:
// about 1 MB of file for a 256 MB picture.
Bytes damagedRunLengthTga()
{
    Bytes b = makeTga(32767, 2048, 8, 0x20, {});
    b[2] = 11;
    // 16 rows of 32767 pixels at two bytes each make 1,048,544 bytes. A header byte of 0 is a raw
    // packet of one pixel, so the data looks plausible for a long way and the shortage is found
    // only by walking the packets.
    for (int32_t i = 0; i < 16 * 32767; ++i) {
        b.push_back(0);
        b.push_back(uint8_t(i));
    }
    return b;
}

// A file that ends before its last row is damaged: refused, whatever the header claims, and
// without making the picture first (the process's peak memory stays put).
TEST(ImageLoaderFiles, FilesShortOfTheirRowsAreRefused)
{
    constexpr size_t kWhole = SIZE_MAX;
    // The kept lengths are header plus rows. For the 7-pixel 24-bit BMP a row takes 21 + 3 = 24
    // bytes, so one row and 10 bytes of the second remain. For the 5-pixel one, 3 * 16 - 2 drops
    // the padding byte and the last pixel's final byte.
    const struct {
        const char* name;
        Bytes file;
        size_t keep; // bytes kept
    } cases[] = {
        {"rgb24_7x4.bmp", readFixture("rgb24_7x4.bmp"), 54 + 24 + 10},
        {"argb32_top_7x4.tga", readFixture("argb32_top_7x4.tga"), 18 + 56 + 9},
        {"argb32_bottom_7x4.tga", readFixture("argb32_bottom_7x4.tga"), 18 + 28},
        {"argb32_7x4.bmp", readFixture("argb32_7x4.bmp"), 54},
        // The last row's pixels end 1 byte early.
        {"rgb24_5x3.bmp", readFixture("rgb24_5x3.bmp"), 54 + 3 * 16 - 2},
        {"grey8_7x4.tga", readFixture("grey8_7x4.tga"), 18 + 27},
        {"run-length TGA of 32767 x 2048 whose packets end at row 16", damagedRunLengthTga(), kWhole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.file;
        // The min keeps kWhole from enlarging the file: resize would otherwise try to grow it to
        // SIZE_MAX.
        bytes.resize(std::min(c.keep, bytes.size()));
        // The peak is reset after the file copy has been made, so the copy counts in the starting
        // value and not as growth. Where the reset does not work, the memory check is left out and
        // the refusal alone is tested.
        const bool measured = resetPeakMemory();
        const int64_t before = statusKilobytes("VmRSS:");
        EXPECT_FALSE(sLoaded(bytes));
        if (measured) {
            // 32 MB leaves room for small working buffers but not for the 256 MB picture, so
            // allocating first and refusing afterwards would fail here, provided the pixels were
            // touched.
            EXPECT_LT(statusKilobytes("VmHWM:") - before, 32 * 1024) << "kB more at the peak";
        }
    }
    // The last row's padding may be missing.
    Bytes unpadded = readFixture("rgb24_5x3.bmp");
    // One byte less removes just the final row's padding: 5 pixels use 15 of the row's 16 bytes.
    unpadded.resize(unpadded.size() - 1);
    EXPECT_TRUE(sLoaded(unpadded));
}

// ---- PNG

// The loader's PNG path rests on the library's own decoder; while that refuses a good file
// there is nothing to compare.
bool pngDecoderWorks()
{
    // Asks sdPngDecode itself and not the loader. A fault in the loader's own PNG handling
    // therefore still fails the tests that depend on this, instead of causing them to be skipped.
    const uint32_t pixel = 0xFF102030;
    const Bytes png = encodePng(&pixel, 1, 1, 1);
    sdPngInfo info;
    std::vector<uint8_t> out;
    sdPngDecode(info, out, png.data(), png.size(), true);
    return info.error == 0;
}

TEST(ImageLoaderPng, PixelsAndAlphaFlagMatchLibpng)
{
    if (!pngDecoderWorks())
        GTEST_SKIP() << "the PNG decoder refuses a good file";
    std::vector<uint32_t> opaque(6 * 5), translucent(6 * 5);
    for (size_t i = 0; i < opaque.size(); ++i) {
        // From i = 24 on the product needs more than 24 bits, but the excess falls into the alpha
        // byte, which the OR has already filled with 0xFF. The pixels vary in colour and stay
        // opaque.
        opaque[i] = 0xFF000000u | uint32_t(i * 0x0B0D11u);
        translucent[i] = opaque[i];
    }
    // A single pixel with alpha 254 must be enough to set the alpha flag, so a loader may not
    // round or sample when it looks for transparency.
    translucent[17] = 0xFE123456u;
    const struct {
        const char* name;
        Bytes file;
        int32_t alphaFlag;
    } cases[] = {
        {"source7x4.png", readFixture("source7x4.png"), sdImageHasAlpha},
        {"grey7x4.png", readFixture("grey7x4.png"), 0},
        {"opaque RGBA", encodePng(opaque.data(), 6, 5, 6), 0},
        {"one pixel below 255", encodePng(translucent.data(), 6, 5, 6), sdImageHasAlpha},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const sPngPixels want = decodePng(c.file.data(), c.file.size(), c.name);
        sLoaded loaded(c.file);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->flags, sdImageOnHeap | sdImageOwnsPixels | c.alphaFlag);
        expectPicture(*loaded.bitmap.image, want, Rule::Argb);

        sTarget target;
        ASSERT_EQ(target.load(c.file), &target.image);
        EXPECT_EQ(target.image.flags, sdImageOwnsPixels | c.alphaFlag);
        expectPicture(target.image, want, Rule::Argb);
    }
}

// ---- bad input

TEST(ImageLoaderBadInput, RefusedFilesGiveNullAndLeaveTheTargetEmpty)
{
    // One 24-bit pixel padded to 4 bytes, or one 32-bit pixel. It fills a 1 x 1 picture
    // completely, so cases using it that way are refused for the header value they test and not
    // for missing data.
    const Bytes oneRow = {1, 2, 3, 0};
    const Bytes thirtyByteBmp = [] {
        Bytes b(30, 0);
        b[0] = 'B';
        b[1] = 'M';
        put16(b, 18, 2);
        put16(b, 22, 2);
        b[28] = 24;
        return b;
    }();
    const Bytes pngHeaderOnly = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"no bytes", {}},
        {"one byte 'B'", {'B'}},
        {"30-byte BMP", thirtyByteBmp},
        {"53-byte BMP", [] {
             Bytes b = makeBmp(1, 1, 24, {});
             b.pop_back();
             return b;
         }()},
        {"17-byte TGA", Bytes(17, 0)},
        {"32767 x 32767 BMP", makeBmp(32767, 32767, 32, {})},
        {"32767 x 32767 TGA", makeTga(32767, 32767, 32, 0x20, {})},
        {"8193 x 8192 BMP (one row above the pixel limit)", makeBmp(8193, 8192, 8, oneRow)},
        {"40000 wide BMP", makeBmp(40000, 1, 24, oneRow)},
        {"width 0", makeBmp(0, 1, 24, oneRow)},
        {"height 0", makeTga(1, 0, 24, 0, oneRow)},
        {"TGA negative width", makeTga(-1, 1, 24, 0, oneRow)},
        {"TGA negative height", makeTga(1, -1, 24, 0, oneRow)},
        {"BMP height -32768", makeBmp(1, -32768, 24, oneRow)},
        {"16 bpp BMP", makeBmp(1, 1, 16, oneRow)},
        {"1 bpp BMP", makeBmp(1, 1, 1, oneRow)},
        {"0 bpp TGA", makeTga(1, 1, 0, 0, oneRow)},
        {"4 bpp BMP written by a paint tool", readFixture("grey4_5x3.bmp")},
        {"0x89 'P' 'N' 'X'", withByte(pngHeaderOnly, 3, 'X')},
        {"0x89 only", {0x89}},
        {"PNG signature and nothing else", pngHeaderOnly},
        {"PNG with its image data cut", [] {
             Bytes b = readFixture("source7x4.png");
             b.resize(b.size() / 2);
             return b;
         }()},
        {"'B' 'X'", withByte(makeBmp(1, 1, 24, oneRow), 1, 'X')},
        {"TGA colour-map type 2", withByte(makeTga(1, 1, 24, 0, oneRow), 1, 2)},
        // Tiny files claiming big pictures.
        {"18-byte TGA claiming 32767 x 2048", makeTga(32767, 2048, 32, 0x20, {})},
        {"54-byte BMP claiming 32767 x 2048", makeBmp(32767, 2048, 24, {})},
        {"22-byte run-length TGA claiming 32767 x 2048",
         withByte(makeTga(32767, 2048, 24, 0x20, {0xFF, 1, 2, 3}), 2, 10)},
        {"run-length TGA whose packets end early",
         withByte(makeTga(4, 2, 24, 0x20, {0x83, 1, 2, 3, 0x82, 1, 2, 3}), 2, 10)},
        // Pictures the loader does not draw right: refused, not shown as garbage.
        {"TGA whose colour map runs past the end", [] {
             // Two entries of 24 bits need 6 bytes, and just 3 follow the header.
             Bytes b = makeTga(1, 1, 24, 0, {1, 2, 3});
             b[1] = 1;
             put16(b, 5, 2);
             b[7] = 24;
             return b;
         }()},
        {"TGA whose colour map leaves no room for the pixels", [] {
             // The map's single entry takes 3 of the 5 bytes, leaving 2 for a pixel that needs 3.
             // Checking the map alone against the file size would let this through.
             Bytes b = makeTga(1, 1, 24, 0, {1, 2, 3, 4, 5});
             b[1] = 1;
             put16(b, 5, 1);
             b[7] = 24;
             return b;
         }()},
        {"colour-mapped TGA", withByte(withByte(makeTga(1, 1, 8, 0, oneRow), 1, 1), 2, 1)},
        {"run-length colour-mapped TGA", withByte(makeTga(1, 1, 8, 0, oneRow), 2, 9)},
        {"TGA type 2 of 8 bits", makeTga(1, 1, 8, 0, oneRow)},
        {"TGA type 3 of 24 bits", withByte(makeTga(1, 1, 24, 0, oneRow), 2, 3)},
        {"16 bpp TGA", makeTga(1, 1, 16, 0, oneRow)},
        {"BMP run-length compressed", withByte(makeBmp(1, 1, 8, oneRow), 30, 1)},
        {"BMP bit fields of another order", [] {
             // Compression 3 makes the bytes after the 40-byte header the colour masks. They read
             // 0x10101010 each, which is not the plain red, green, blue layout.
             Bytes b = makeBmp(1, 1, 32, Bytes(16, 0x10));
             b[30] = 3;
             return b;
         }()},
        {"BMP alpha mask over the blue bits", makeFieldsBmp(1, 1, 124, 3, 0xFFu, oneRow)},
        {"BMP alpha mask of bits apart", makeFieldsBmp(1, 1, 124, 3, 0xA0000000u, oneRow)},
        {"BMP with a 12-byte core header", withByte(makeBmp(1, 1, 24, oneRow), 14, 12)},
        {"BMP pixel offset past the end", withByte(makeBmp(1, 1, 24, oneRow), 11, 1)},
        {"TGA whose image ID runs past the end", withByte(makeTga(1, 1, 24, 0, oneRow), 0, 3)},
        {"unknown first byte", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sLoaded loaded(c.file);
        EXPECT_FALSE(loaded);
        // The same file is tried with a caller's record, which must keep its defaults: a width or
        // an ownership flag left behind would mislead whoever draws or frees it later.
        sTarget target;
        EXPECT_EQ(target.load(c.file), nullptr);
        EXPECT_EQ(target.image.pixels, nullptr);
        EXPECT_EQ(target.image.width, 0);
        EXPECT_EQ(target.image.flags, 0);
    }
}

// Every fixture cut at every length and with each byte inverted: no crash, no read outside
// the block (under the sanitizers), and what loads has a size within the limits.
TEST(ImageLoaderBadInput, CutAndCorruptedFilesLoadSafely)
{
    std::vector<Bytes> files;
    for (const char* name :
         {"rgb24_5x3.bmp", "rgb24_7x4.bmp", "argb32_7x4.bmp", "argb32_v5_7x4.bmp",
          "grey8_7x4.bmp", "grey4_5x3.bmp", "rgb24_top_5x3.tga", "rgb24_bottom_5x3.tga",
          "argb32_top_7x4.tga", "argb32_bottom_7x4.tga", "grey8_7x4.tga", "source5x3.png",
          "grey7x4.png"})
        files.push_back(readFixture(name));
    files.push_back(makeBmp(3, -2, 24, Bytes(12, 0x40)));
    files.push_back(makeTga(2, 2, 32, 0x20, Bytes(16, 0x40)));

    // A refused file is a valid outcome, so the check returns quietly on null. The assertions
    // leave just this lambda, so the loops go on with the next variant after a failure.
    auto check = [](const Bytes& bytes) {
        sLoaded loaded(bytes);
        if (!loaded)
            return;
        const sdImage& image = *loaded.bitmap.image;
        ASSERT_GT(image.width, 0);
        ASSERT_GT(image.height, 0);
        ASSERT_LE(image.width, sdImageMaxSide);
        ASSERT_LE(image.height, sdImageMaxSide);
        ASSERT_LE(int64_t(image.width) * image.height, sdImageMaxPixels);
        ASSERT_NE(image.pixels, nullptr);
        // Touch the last pixel: the allocation must cover the whole image.
        volatile uint32_t last = image.pixels[size_t(image.width) * image.height - 1];
        (void)last;
    };
    for (const Bytes& file : files) {
        // The upper bound is included, so the uncut file is tested as well as the empty one.
        for (size_t n = 0; n <= file.size(); ++n) {
            // A copy of exactly n bytes, so reading past them is caught.
            check(Bytes(file.begin(), file.begin() + ptrdiff_t(n)));
        }
        // One byte at a time is inverted in a fresh copy, so each header field is hit while the
        // rest of the file stays intact.
        for (size_t i = 0; i < file.size(); ++i)
            check(withByte(file, i, uint8_t(file[i] ^ 0xFF)));
    }
}

// ---- out of memory

// Each allocation of a load made to fail in turn: the load gives null, throws nothing, leaves
// nothing allocated and the target as it was; past the last one the picture loads.
TEST(ImageLoaderOutOfMemory, AnyAllocationFailingGivesNullAndLeavesNothingBehind)
{
    std::vector<uint32_t> argb(9 * 3, 0xFF204060u);
    // One differing pixel gives the run-length file both packet kinds: a run of 4, a raw packet of
    // pixels 4 and 5, then a run of 21 that crosses row ends. Its alpha also makes the picture one
    // with transparency.
    argb[4] = 0x80112233u;
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"PNG", readFixture("source7x4.png")},
        {"8-bit BMP with a palette", readFixture("grey8_7x4.bmp")},
        {"24-bit BMP", readFixture("rgb24_7x4.bmp")},
        {"32-bit BMP with bit fields", readFixture("argb32_v5_7x4.bmp")},
        {"32-bit TGA", readFixture("argb32_top_7x4.tga")},
        {"grey TGA", readFixture("grey8_7x4.tga")},
        {"run-length TGA", tgaOfPixels(argb, 9, 3, true)},
    };
    // The trace log's state is made once, by its first line.
    EXPECT_FALSE(sLoaded(makeBmp(1, 1, 16, {1, 2, 3, 0})));
    for (const auto& c : cases) {
        // The reference is loaded before anything is armed, so its allocations are not numbered.
        const sLoaded want(c.file);
        ASSERT_TRUE(want) << c.name;
        for (const bool toTarget : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (toTarget ? ", into a record" : ", new record"));
            // n moves the failure one allocation further each time, until a load finishes without
            // reaching it. The limit of 100 stops the loop if that never happens, for example if
            // the load kept retrying a failed allocation.
            for (long n = 0;; ++n) {
                ASSERT_LT(n, 100) << "allocations";
                sdImage record;
                // Results are kept outside the armed block and checked after it. The test macros
                // and trace messages allocate too, and inside the block they could take the
                // failing number or disturb the live count.
                sdImage* image = nullptr;
                bool threw = false, failed = false;
                long live = 0;
                {
                    const failalloc::sFailing failing(n);
                    sdFileReadMemory file(int32_t(c.file.size()), c.file.data());
                    try {
                        image = sdLoadImage(file, toTarget ? &record : nullptr);
                    } catch (...) {
                        threw = true;
                    }
                    failed = failing.reached();
                    // If a load returns an image despite the failure, it is freed here while frees
                    // are still counted. The live count then means real leftovers, and the
                    // unexpected image is reported separately below.
                    if (failed && image) {
                        sdFreePixels(image->pixels);
                        if (image != &record)
                            delete image;
                    }
                    live = failing.live();
                }
                // The chosen number was never reached, so the load ran with all its allocations
                // succeeding. It must then produce the reference picture, and the loop for this
                // case ends.
                if (!failed) {
                    ASSERT_NE(image, nullptr) << "with no allocation failing";
                    EXPECT_EQ(pixelsOf(*image), pixelsOf(*want.bitmap.image));
                    sdFreePixels(image->pixels);
                    // The record lives on the stack when it was used as the target, so only an
                    // image the loader created is deleted. Its pixels are freed first in both
                    // cases.
                    if (image != &record)
                        delete image;
                    break;
                }
                SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
                EXPECT_FALSE(threw);
                EXPECT_EQ(image, nullptr);
                EXPECT_EQ(live, 0) << "blocks left allocated";
                EXPECT_EQ(record.pixels, nullptr);
                EXPECT_EQ(record.width, 0);
                EXPECT_EQ(record.flags, 0);
            }
        }
    }
}

// ---- sdBitmap::loadFromMemory

TEST(ImageLoaderBitmap, LoadFromMemoryKeepsOrReleasesTheImage)
{
    const Bytes good = readFixture("argb32_7x4.bmp");
    // The signature is right but the header is cut off, so the file is recognised and then
    // refused.
    const Bytes bad = {'B', 'M', 0, 0};
    sdBitmap bitmap;
    ASSERT_TRUE(bitmap.loadFromMemory(int32_t(good.size()), good.data()));
    ASSERT_NE(bitmap.image, nullptr);
    EXPECT_EQ(bitmap.getWidth(), 7);
    EXPECT_EQ(bitmap.getHeight(), 4);
    EXPECT_EQ(bitmap.image->flags, sdImageOnHeap | sdImageOwnsPixels | sdImageHasAlpha);

    // A second load replaces the first (the leak checker sees the first image freed).
    const Bytes other = readFixture("rgb24_top_5x3.tga");
    ASSERT_TRUE(bitmap.loadFromMemory(int32_t(other.size()), other.data()));
    EXPECT_EQ(bitmap.getWidth(), 5);

    // A failed load must not leave the previous picture showing: the bitmap gives up its old image
    // and ends empty.
    EXPECT_FALSE(bitmap.loadFromMemory(int32_t(bad.size()), bad.data()));
    EXPECT_EQ(bitmap.image, nullptr);

    // Loads a picture again so that the refusal of an empty block has something to release. The
    // two calls after it start from an empty bitmap and cover a negative size and a missing data
    // pointer.
    ASSERT_TRUE(bitmap.loadFromMemory(int32_t(good.size()), good.data()));
    EXPECT_FALSE(bitmap.loadFromMemory(0, nullptr));
    EXPECT_EQ(bitmap.image, nullptr);
    EXPECT_FALSE(bitmap.loadFromMemory(-5, good.data()));
    EXPECT_FALSE(bitmap.loadFromMemory(100, nullptr));
}

}  // namespace
