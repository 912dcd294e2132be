/*
 * Builds small WAV and AIFF files byte by byte in memory and checks what WAVReader and AIFFReader
 * make of them, from sample values to the exact text of header errors. Payload helpers produce the
 * inside of a chunk, container wraps the chunks into a whole file, and a MemoryByteReader hands
 * that file to the reader under test. The same helpers make sound and broken files, because sizes
 * and alignments can be overridden. The last tests take a few valid files, cut them at every
 * length and flip bits at every position, and hold a reader that still opens to fixed limits. A
 * byte source is declared before its reader, so it is destroyed after it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "BryAudioFiles.h"

using namespace BryAudioFiles;

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps the low 16 bits of v and drops the rest, so a negative sample cast to uint16_t goes in as
// two's complement: -2 becomes FE FF.
void le16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void le32(Bytes& b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}
void be16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void be32(Bytes& b, uint32_t v) {
    be16(b, v >> 16);
    be16(b, v & 0xFFFF);
}
void text(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }

// One chunk of a test file. The payload holds the bytes without id, size field or padding, since
// container adds those.
struct Chunk {
    std::string id;
    Bytes payload;
    // -1 means that the true payload size is written. The type is 64 bits wide so that values from
    // 0x80000000 up to 0xFFFFFFFF can be given and still differ from -1.
    int64_t sizeOverride = -1;  // a size field that lies
};

// A RIFF or FORM file; sizes little-endian for RIFF, big-endian for FORM; odd chunks padded.
// dataOffset receives the payload position of the chunk named dataId.
Bytes container(bool riff, const char* form, const std::vector<Chunk>& chunks,
                const char* dataId = nullptr, size_t* dataOffset = nullptr,
                int64_t formSize = -1) {
    // The body is built first because the outer size field in front of it counts the form type and
    // all chunks with their padding.
    Bytes body;
    text(body, form);
    for (const Chunk& c : chunks) {
        text(body, c.id.c_str());
        // Only the written number changes with an override. The payload keeps its real length, so
        // a chunk can claim more bytes than follow it.
        uint32_t size = c.sizeOverride >= 0 ? uint32_t(c.sizeOverride) : uint32_t(c.payload.size());
        riff ? le32(body, size) : be32(body, size);
        // Taken after the id and size are in body, so it marks the first payload byte. The 8 added
        // are the outer id and size, which go in front of body later. With several chunks of that
        // id the last one wins.
        if (dataId && c.id == dataId && dataOffset)
            *dataOffset = 8 + body.size();
        body.insert(body.end(), c.payload.begin(), c.payload.end());
        // Padding follows the real payload length, not the claimed one. The pad byte is not
        // counted in the chunk's size field, but it does count in the outer size.
        if (c.payload.size() & 1)
            body.push_back(0);
    }
    Bytes out;
    text(out, riff ? "RIFF" : "FORM");
    // formSize lets a test write a wrong outer size; the content after it stays complete.
    uint32_t size = formSize >= 0 ? uint32_t(formSize) : uint32_t(body.size());
    riff ? le32(out, size) : be32(out, size);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes fmtPayload(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                 int blockAlign = -1) {
    // Without an override the bits are rounded up to whole bytes per sample: 12 bits mono gives
    // (12 + 7) / 8 = 2, and 24 bits stereo gives 3 * 2 = 6. Since -1 means derive, 0 remains
    // usable as a deliberately bad alignment.
    uint16_t align = blockAlign >= 0 ? uint16_t(blockAlign) : uint16_t(((bits + 7) / 8) * channels);
    Bytes f;
    le16(f, tag);
    le16(f, channels);
    le32(f, rate);
    le32(f, rate * align);
    le16(f, align);
    le16(f, bits);
    return f;
}

const uint8_t kPcmGuidTail[15] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The 16 basic bytes are followed by a size field and 22 bytes of extension: 2 for valid bits, 4
// for the mask and 16 for the GUID, 40 in all. extensionSize changes only the declared number, so
// it can contradict the bytes that are there.
Bytes extensiblePayload(uint8_t subTag, uint16_t channels, uint32_t rate, uint16_t bits,
                        uint16_t extensionSize = 22, bool otherGuid = false) {
    Bytes f = fmtPayload(0xFFFE, channels, rate, bits);
    le16(f, extensionSize);
    le16(f, bits);        // valid bits
    le32(f, 3);           // channel mask
    f.push_back(subTag);  // GUID
    f.insert(f.end(), kPcmGuidTail, kPcmGuidTail + 15);
    // One flipped bit at the end leaves subTag as it was, so a reader that looked at the tag alone
    // would still accept the file. The tail has to be compared too.
    if (otherGuid)
        f[f.size() - 1] ^= 0x01;
    return f;
}

// The integer rate as an 80-bit extended float.
Bytes extended(uint32_t rate) {
    Bytes b;
    // Zero has no leading one bit, so the search below would run past bit 0 without ending. Ten
    // zero bytes are the encoding of 0.
    if (rate == 0) {
        b.assign(10, 0);
        return b;
    }
    // Finds the highest set bit, which gives the exponent. For 44100 that is bit 15, so the
    // exponent field is 16383 + 15 = 0x400E.
    int log2 = 31;
    while (!(rate & (1u << log2)))
        --log2;
    be16(b, uint16_t(16383 + log2));
    // This format stores the leading one explicitly, so the number is shifted until that bit is
    // bit 63. 44100 is 0xAC44, and a shift by 48 gives a mantissa that begins AC 44 followed by
    // zeros.
    uint64_t mantissa = uint64_t(rate) << (63 - log2);
    be32(b, uint32_t(mantissa >> 32));
    be32(b, uint32_t(mantissa));
    return b;
}

// Gives 18 bytes without a compression type and 24 with one: 2 for channels, 4 for frames, 2 for
// bits, 10 for the rate, then 4 for the type and 2 for the name. Channels and bits are signed here
// so that a test can pass a negative count.
Bytes commPayload(int16_t channels, uint32_t frames, int16_t bits, uint32_t rate,
                  const char* compression = nullptr) {
    Bytes c;
    be16(c, uint16_t(channels));
    be32(c, frames);
    be16(c, uint16_t(bits));
    Bytes r = extended(rate);
    c.insert(c.end(), r.begin(), r.end());
    if (compression) {
        text(c, compression);
        c.push_back(0);  // empty name, padded
        c.push_back(0);
    }
    return c;
}

// The 8 header bytes are the offset and a zero block size. The skipped area is filled with 0xEE
// rather than zero, so a reader that ignored the offset would return visibly wrong samples. The
// first sample lies 8 + offset bytes into the payload.
Bytes ssndPayload(const Bytes& samples, uint32_t offset = 0) {
    Bytes s;
    be32(s, offset);
    be32(s, 0);
    s.insert(s.end(), offset, 0xEE);
    s.insert(s.end(), samples.begin(), samples.end());
    return s;
}

Bytes samples16le(const std::vector<int>& values) {
    Bytes b;
    for (int v : values)
        le16(b, uint16_t(v));
    return b;
}
Bytes samples16be(const std::vector<int>& values) {
    Bytes b;
    for (int v : values)
        be16(b, uint16_t(v));
    return b;
}

// The buffer starts out as 12345, not zero. Frames outside the data are expected as 0, and a
// reader that merely left them unwritten would be caught by the leftover number. start may be
// negative or past the end.
std::vector<int32_t> readInts(AudioReader& r, int start, int count) {
    std::vector<int32_t> out(size_t(count) * r.getNumChannels(), 12345);
    r.readInt(start, count, out.data());
    return out;
}
std::vector<float> readFloats(AudioReader& r, int start, int count) {
    std::vector<float> out(size_t(count) * r.getNumChannels(), 12345.0f);
    r.readFloat(start, count, out.data());
    return out;
}

// Turns the outcome into text that can be compared with the expected message. A call that does not
// throw gives "(no error)", which matches none of them, and an exception of another type passes
// through to the test framework.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const BryAudioFiles::Exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Opening alone is enough here: the reader parses the header in its constructor, so no sample has
// to be read to get the error.
std::string wavError(const Bytes& file) {
    return errorOf([&] {
        MemoryByteReader m(file);
        WAVReader r(m);
    });
}
std::string aiffError(const Bytes& file) {
    return errorOf([&] {
        MemoryByteReader m(file);
        AIFFReader r(m);
    });
}

// values are interleaved left, right, left, right, so their number should be even; two of them
// make one frame.
Bytes wav16Stereo(const std::vector<int>& values, size_t* dataOffset = nullptr) {
    return container(true, "WAVE",
                     {{"fmt ", fmtPayload(1, 2, 44100, 16)}, {"data", samples16le(values)}},
                     "data", dataOffset);
}

}  // namespace

// Eight values in two channels make four frames. The set includes both ends of the 16-bit range,
// where sign or scale mistakes would show.
TEST(BryAudioFilesWav, CanonicalSixteenBitStereo) {
    std::vector<int> values = {0, 1, -1, 32767, -32768, 16384, 100, -100};
    MemoryByteReader m(wav16Stereo(values));
    WAVReader r(m);
    EXPECT_EQ(r.getNumFrames(), 4);
    EXPECT_EQ(r.getNumChannels(), 2);
    EXPECT_EQ(r.getSampleRate(), 44100.0);
    EXPECT_FALSE(r.isFloat());
    EXPECT_EQ(r.getBitsPerSample(), 16);
    std::vector<int32_t> ints = readInts(r, 0, 4);
    std::vector<float> floats = readFloats(r, 0, 4);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(ints[i], values[i]);
        // The divisor is 32768 for both signs, so -32768 becomes exactly -1.0 and 32767 stays just
        // under 1.0. Dividing by a power of two is exact here, which is why plain equality works.
        EXPECT_EQ(floats[i], float(values[i]) / 32768.0f);
    }
    // A middle range, and frames outside the data read as silence.
    EXPECT_EQ(readInts(r, 1, 2), (std::vector<int32_t>{-1, 32767, -32768, 16384}));
    // Starts at the last frame and asks for one more than exists, so the real pair comes first and
    // zeros fill the rest.
    EXPECT_EQ(readInts(r, 3, 2), (std::vector<int32_t>{100, -100, 0, 0}));
    // Frame -1 is silent and frame 0 is the pair 0, 1. The real data must land after the silent
    // frame, not at the start of the buffer.
    EXPECT_EQ(readInts(r, -1, 2), (std::vector<int32_t>{0, 0, 0, 1}));
    EXPECT_EQ(readFloats(r, 10, 1), (std::vector<float>{0.0f, 0.0f}));
}

// Runs one small mono file per sample format through both read methods. ints holds the values
// readInt should give at the format's own scale, floats those of readFloat.
TEST(BryAudioFilesWav, SampleFormats) {
    struct Case {
        const char* label;
        Bytes fmt;
        Bytes data;
        std::vector<int32_t> ints;
        std::vector<float> floats;
        bool isFloat;
    };
    auto bytes = [](std::initializer_list<int> v) {
        Bytes b;
        for (int x : v)
            b.push_back(uint8_t(x));
        return b;
    };
    auto floatBytes = [](std::initializer_list<float> v) {
        Bytes b;
        for (float f : v) {
            // memcpy takes the bit pattern of the float without breaking aliasing rules; le32 then
            // fixes the byte order whatever the machine uses.
            uint32_t u;
            std::memcpy(&u, &f, 4);
            le32(b, u);
        }
        return b;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 8-bit WAV is unsigned around 0x80, so 0x00 is -128 and 0xFF is 127. The 12-bit case uses the
    // scale of its two-byte container: 16 is 16 / 32768, not 16 / 2048. In 24-bit data the bytes
    // 00 00 80 must be sign-extended to -8388608. For 32 bits, INT32_MAX reads as 1.0 because a
    // float cannot hold the number just below it. Float data read as integers is multiplied by
    // 8388608 and clamped, so 1e10 gives INT32_MAX and NaN gives 0, while readFloat passes both
    // through unchanged.
    const std::vector<Case> cases = {
        {"8-bit unsigned", fmtPayload(1, 1, 8000, 8), bytes({0x80, 0x00, 0xFF}),
         {0, -128, 127}, {0.0f, -1.0f, 127.0f / 128}, false},
        {"12-bit in 16", fmtPayload(1, 1, 8000, 12), bytes({0x10, 0x00, 0xF0, 0xFF}),
         {16, -16}, {16.0f / 32768, -16.0f / 32768}, false},
        {"24-bit", fmtPayload(1, 1, 8000, 24),
         bytes({0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}),
         {0, -8388608, 8388607, -1}, {0.0f, -1.0f, 8388607.0f / 8388608, -1.0f / 8388608}, false},
        {"32-bit", fmtPayload(1, 1, 8000, 32),
         bytes({0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0, 1, 0, 0}),
         {INT32_MIN, INT32_MAX, 256}, {-1.0f, 1.0f, 256.0f / 2147483648.0f}, false},
        {"float", fmtPayload(3, 1, 8000, 32), floatBytes({1.0f, -1.0f, 0.5f, 1e10f, -1e10f, nan}),
         {8388608, -8388608, 4194304, INT32_MAX, INT32_MIN, 0},
         {1.0f, -1.0f, 0.5f, 1e10f, -1e10f, nan}, true},
        {"extensible 24-bit PCM", extensiblePayload(1, 1, 8000, 24), bytes({0x01, 0x00, 0x80}),
         {-8388607}, {-8388607.0f / 8388608}, false},
        {"extensible float", extensiblePayload(3, 1, 8000, 32), floatBytes({0.25f}), {2097152},
         {0.25f}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MemoryByteReader m(container(true, "WAVE", {{"fmt ", c.fmt}, {"data", c.data}}));
        WAVReader r(m);
        // Stops this test on a wrong count, because the float loop below indexes c.floats by the
        // number of values that were read.
        ASSERT_EQ(r.getNumFrames(), int(c.ints.size()));
        EXPECT_EQ(r.isFloat(), c.isFloat);
        EXPECT_EQ(readInts(r, 0, r.getNumFrames()), c.ints);
        std::vector<float> f = readFloats(r, 0, r.getNumFrames());
        for (size_t i = 0; i < f.size(); ++i) {
            // NaN compares unequal to itself, so EXPECT_EQ would fail even on the right result.
            if (std::isnan(c.floats[i]))
                EXPECT_TRUE(std::isnan(f[i]));
            else
                EXPECT_EQ(f[i], c.floats[i]) << i;
        }
    }
}

// The same two frames must come out however the chunks are arranged around them.
TEST(BryAudioFilesWav, ChunkOrderAndPadding) {
    Bytes data = samples16le({1, 2, 3, 4});
    struct Case {
        const char* label;
        std::vector<Chunk> chunks;
    };
    // The five-byte LIST is followed by a pad byte; a reader that did not skip it would look for
    // the next id one byte too early. With data in front of fmt, the position of the samples must
    // be remembered until the format is known.
    const std::vector<Case> cases = {
        {"odd LIST before data",
         {{"fmt ", fmtPayload(1, 2, 48000, 16)}, {"LIST", Bytes(5, 'x')}, {"data", data}}},
        {"data before fmt", {{"data", data}, {"fmt ", fmtPayload(1, 2, 48000, 16)}}},
        {"fmt with extension size 18",
         {{"fmt ", [] {
               Bytes f = fmtPayload(1, 2, 48000, 16);
               // Adds an empty extension, which makes the chunk 18 bytes long. A plain PCM file
               // may have it, so the length must not be required to be exactly 16.
               le16(f, 0);
               return f;
           }()},
          {"data", data}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MemoryByteReader m(container(true, "WAVE", c.chunks));
        WAVReader r(m);
        EXPECT_EQ(r.getNumFrames(), 2);
        EXPECT_EQ(r.getSampleRate(), 48000.0);
        EXPECT_EQ(readInts(r, 0, 2), (std::vector<int32_t>{1, 2, 3, 4}));
    }
}

// Pairs a broken file with the full text of the error it must give. In the format cases the other
// fields are kept consistent, so that the field under test is what triggers the message.
TEST(BryAudioFilesWav, HeaderErrors) {
    Bytes data = samples16le({1, 2});
    Bytes fmt = fmtPayload(1, 2, 44100, 16);
    auto wave = [](std::vector<Chunk> chunks) { return container(true, "WAVE", chunks); };
    struct Case {
        Bytes file;
        const char* message;
    };
    Bytes notRiff = wave({{"fmt ", fmt}, {"data", data}});
    // Gives "XIFF" as the outer id; everything behind it stays valid.
    notRiff[0] = 'X';
    Bytes notWave = container(true, "WAVX", {{"fmt ", fmt}, {"data", data}});
    // An outer size of 3 cannot even hold the four bytes of the form type.
    Bytes tinyRiff = container(true, "WAVE", {{"fmt ", fmt}, {"data", data}}, nullptr, nullptr, 3);
    // 33 bits comes with alignment 10, that is (33 + 7) / 8 = 5 bytes times 2 channels, so only
    // the resolution is wrong. 4096 channels likewise have a matching alignment. The chunk size
    // 0x80000000 is refused outright, while 0x7FFFFFF0 in a later test is accepted and cut to the
    // data present. The fmt chunk of claimed size 100 begins at byte 20 of a 48-byte file, so its
    // end lies past the last byte.
    const std::vector<Case> cases = {
        {Bytes(), "Invalid WAV file (not valid RIFF WAVE format)"},
        {notRiff, "Invalid WAV file (not valid RIFF WAVE format)"},
        {notWave, "Invalid WAV file (not valid RIFF WAVE format)"},
        {tinyRiff, "Invalid WAV file (not valid RIFF WAVE format)"},
        {wave({{"fmt ", fmt}, {"data", data, 0x80000000LL}}),
         "Invalid WAV file (encountered an invalid chunk size)"},
        {wave({{"fmt ", fmt}, {"fmt ", fmt}, {"data", data}}),
         "Invalid WAV file (found more than one format chunk)"},
        {wave({{"fmt ", Bytes(fmt.begin(), fmt.begin() + 14)}, {"data", data}}),
         "Invalid WAV file (format chunk too small)"},
        {wave({{"fmt ", fmtPayload(1, 2, 44100, 0, 0)}, {"data", data}}),
         "Invalid WAV file (unsupported bit resolution)"},
        {wave({{"fmt ", fmtPayload(1, 2, 44100, 33, 10)}, {"data", data}}),
         "Invalid WAV file (unsupported bit resolution)"},
        {wave({{"fmt ", fmtPayload(1, 0, 44100, 16, 0)}, {"data", data}}),
         "Invalid WAV file (unsupported number of channels)"},
        {wave({{"fmt ", fmtPayload(1, 4096, 44100, 8, 4096)}, {"data", data}}),
         "Invalid WAV file (unsupported number of channels)"},
        {wave({{"fmt ", fmtPayload(1, 2, 44100, 16, 2)}, {"data", data}}),
         "Invalid WAV file (invalid block align)"},
        {wave({{"fmt ", [] {
                   // The tag announces an extension but its size is 0 and the chunk ends there, so
                   // the sub-format cannot be read.
                   Bytes f = fmtPayload(0xFFFE, 2, 44100, 16);
                   le16(f, 0);
                   return f;
               }()},
               {"data", data}}),
         "Invalid WAV file (format chunk too small)"},
        {wave({{"fmt ", extensiblePayload(1, 2, 44100, 16, 10)}, {"data", data}}),
         "Invalid WAV file (format chunk too small)"},
        {wave({{"fmt ", extensiblePayload(1, 2, 44100, 16, 22, true)}, {"data", data}}),
         "Cannot read WAV file (unsupported waveex sub-format)"},
        {wave({{"fmt ", extensiblePayload(2, 2, 44100, 16)}, {"data", data}}),
         "Cannot read WAV file (unsupported format tag)"},
        {wave({{"fmt ", fmtPayload(3, 2, 44100, 16)}, {"data", data}}),
         "Cannot read WAV file (unsupported float format)"},
        {wave({{"fmt ", fmtPayload(2, 2, 44100, 16)}, {"data", data}}),
         "Cannot read WAV file (unsupported format tag)"},
        {wave({{"fmt ", fmtPayload(1, 2, 0, 16)}, {"data", data}}),
         "Invalid WAV file (invalid sample rate)"},
        // The walk ends once both chunks are found, so a second one counts only before that.
        {wave({{"data", data}, {"data", data}, {"fmt ", fmt}}),
         "Invalid WAV file (found more than one data chunk)"},
        {wave({{"data", data}}), "Invalid WAV file (missing format chunk)"},
        {wave({{"fmt ", fmt}, {"LIST", Bytes(3, 0)}}), "Invalid WAV file (missing data chunk)"},
        {wave({{"fmt ", fmt, 100}, {"data", data}}), "End of file error"},  // runs past the file
    };
    // The cases have no labels; the printed index counts from 0 in the order of the table.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(wavError(cases[i].file), cases[i].message) << "case " << i;
}

// Opens AIFF and AIFC files and checks the header values as well as both kinds of samples.
TEST(BryAudioFilesAiff, Formats) {
    auto form = [](const char* type, std::vector<Chunk> chunks) {
        return container(false, type, chunks);
    };
    auto floatBytesBE = [](std::initializer_list<float> v) {
        Bytes b;
        for (float f : v) {
            uint32_t u;
            std::memcpy(&u, &f, 4);
            be32(b, u);
        }
        return b;
    };
    struct Case {
        const char* label;
        Bytes file;
        // Frames come first here, while commPayload takes channels first. A new case is easily
        // written with the two swapped.
        int frames, channels, rate, bits;
        bool isFloat;
        std::vector<int32_t> ints;
        std::vector<float> floats;
    };
    // AIFF 8-bit samples are signed, so 0x80 is -128, unlike in WAV. With "sowt" the samples alone
    // are little-endian; the COMM and SSND headers stay big-endian. The bytes FF FF FE make -2 in
    // 24 bits, and 0x40000000 in 32 bits is 0.5. The frame count is the smaller of what COMM
    // announces and what SSND holds: 100 announced with 6 bytes of 16-bit mono gives 3, and 1
    // announced with the same bytes gives 1.
    const std::vector<Case> cases = {
        {"AIFF 16-bit, COMM of 18 bytes",
         form("AIFF", {{"COMM", commPayload(2, 2, 16, 44100)},
                       {"SSND", ssndPayload(samples16be({1, -2, 32767, -32768}))}}),
         2, 2, 44100, 16, false, {1, -2, 32767, -32768},
         {1.0f / 32768, -2.0f / 32768, 32767.0f / 32768, -1.0f}},
        {"AIFF 8-bit is signed",
         form("AIFF", {{"COMM", commPayload(1, 3, 8, 22050)},
                       {"SSND", ssndPayload(Bytes{0x80, 0x7F, 0x00})}}),
         3, 1, 22050, 8, false, {-128, 127, 0}, {-1.0f, 127.0f / 128, 0.0f}},
        {"AIFC sowt is little-endian",
         form("AIFC", {{"FVER", Bytes(4, 0)}, {"COMM", commPayload(1, 2, 16, 48000, "sowt")},
                       {"SSND", ssndPayload(samples16le({300, -300}))}}),
         2, 1, 48000, 16, false, {300, -300}, {300.0f / 32768, -300.0f / 32768}},
        {"AIFC NONE 24-bit",
         form("AIFC", {{"COMM", commPayload(1, 1, 24, 96000, "NONE")},
                       {"SSND", ssndPayload(Bytes{0xFF, 0xFF, 0xFE})}}),
         1, 1, 96000, 24, false, {-2}, {-2.0f / 8388608}},
        {"AIFC in32",
         form("AIFC", {{"COMM", commPayload(1, 1, 32, 8000, "in32")},
                       {"SSND", ssndPayload(Bytes{0x40, 0, 0, 0})}}),
         1, 1, 8000, 32, false, {0x40000000}, {0.5f}},
        {"AIFC fl32 is big-endian float",
         form("AIFC", {{"COMM", commPayload(1, 2, 32, 44100, "fl32")},
                       {"SSND", ssndPayload(floatBytesBE({1.0f, -0.5f}))}}),
         2, 1, 44100, 32, true, {8388608, -4194304}, {1.0f, -0.5f}},
        {"SSND before COMM, with an offset",
         form("AIFF", {{"SSND", ssndPayload(samples16be({7, 8}), 6)},
                       {"COMM", commPayload(1, 2, 16, 44100)}}),
         2, 1, 44100, 16, false, {7, 8}, {7.0f / 32768, 8.0f / 32768}},
        {"SSND holds fewer frames than COMM announces",
         form("AIFF", {{"COMM", commPayload(1, 100, 16, 44100)},
                       {"SSND", ssndPayload(samples16be({5, 6, 7}))}}),
         3, 1, 44100, 16, false, {5, 6, 7}, {5.0f / 32768, 6.0f / 32768, 7.0f / 32768}},
        {"COMM announces fewer frames than SSND holds",
         form("AIFF", {{"COMM", commPayload(1, 1, 16, 44100)},
                       {"SSND", ssndPayload(samples16be({5, 6, 7}))}}),
         1, 1, 44100, 16, false, {5}, {5.0f / 32768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MemoryByteReader m(c.file);
        // Uses the constructor that takes a pointer; the other AIFF tests pass a reference, so
        // both ways of opening are covered.
        AIFFReader r(&m);
        EXPECT_EQ(r.getNumFrames(), c.frames);
        EXPECT_EQ(r.getNumChannels(), c.channels);
        EXPECT_EQ(r.getSampleRate(), double(c.rate));
        EXPECT_EQ(r.getBitsPerSample(), c.bits);
        EXPECT_EQ(r.isFloat(), c.isFloat);
        EXPECT_EQ(readInts(r, 0, c.frames), c.ints);
        // Whole vectors are compared exactly. That works because the scales are powers of two and
        // none of these values needs rounding.
        EXPECT_EQ(readFloats(r, 0, c.frames), c.floats);
    }
}

// Does for AIFF what the WAV header test does: one broken file, one exact message. The rates are
// also given as raw bytes, to reach values that extended cannot produce.
TEST(BryAudioFilesAiff, HeaderErrors) {
    Bytes comm = commPayload(2, 2, 16, 44100);
    Bytes ssnd = ssndPayload(samples16be({1, 2, 3, 4}));
    auto aiff = [](std::vector<Chunk> chunks) { return container(false, "AIFF", chunks); };
    auto commWithRate = [](Bytes rate) {
        Bytes c = commPayload(1, 1, 16, 44100);
        // Channels, frames and bits take 2 + 4 + 2 = 8 bytes, so the rate occupies bytes 8 to 17,
        // the end of the chunk. rate must hold exactly ten bytes: more would be written past the
        // end of c, fewer would leave part of 44100 behind.
        std::copy(rate.begin(), rate.end(), c.begin() + 8);
        return c;
    };
    struct Case {
        Bytes file;
        const char* message;
    };
    Bytes notForm = aiff({{"COMM", comm}, {"SSND", ssnd}});
    notForm[3] = 'X';
    // Cutting COMM to 16 bytes removes the last two bytes of the rate. Among the raw rates, an
    // exponent of all ones is infinity and a first byte of 0xC0 sets the sign. 0x401E stands for 2
    // to the power 0x401E - 16383 = 31, one more than the largest int. The SSND chunk of 4 bytes
    // is shorter than its own 8-byte header.
    const std::vector<Case> cases = {
        {Bytes(), "Invalid AIFF file (not valid FORM AIFF format)"},
        {notForm, "Invalid AIFF file (not valid FORM AIFF format)"},
        {container(false, "AIFX", {{"COMM", comm}, {"SSND", ssnd}}),
         "Invalid AIFF file (not valid FORM AIFF format)"},
        {aiff({{"COMM", comm, 0xFFFFFFF0LL}, {"SSND", ssnd}}),
         "Invalid AIFF file (encountered an invalid chunk size)"},
        {aiff({{"COMM", comm}, {"COMM", comm}, {"SSND", ssnd}}),
         "Invalid AIFF file (found more than one COMM chunk)"},
        {aiff({{"COMM", Bytes(comm.begin(), comm.begin() + 16)}, {"SSND", ssnd}}),
         "Invalid AIFF file (COMM chunk too small)"},
        {aiff({{"COMM", commPayload(0, 2, 16, 44100)}, {"SSND", ssnd}}),
         "Invalid AIFF file (unsupported number of channels)"},
        {aiff({{"COMM", commPayload(-2, 2, 16, 44100)}, {"SSND", ssnd}}),
         "Invalid AIFF file (unsupported number of channels)"},
        {aiff({{"COMM", commPayload(4000, 2, 16, 44100)}, {"SSND", ssnd}}),
         "Invalid AIFF file (unsupported number of channels)"},
        {aiff({{"COMM", commPayload(1, 2, 0, 44100)}, {"SSND", ssnd}}),
         "Invalid AIFF file (unsupported bit resolution)"},
        {aiff({{"COMM", commPayload(1, 2, 40, 44100)}, {"SSND", ssnd}}),
         "Invalid AIFF file (unsupported bit resolution)"},
        {aiff({{"COMM", commPayload(1, 2, 16, 44100, "ima4")}, {"SSND", ssnd}}),
         "Invalid AIFF file (usupported data format)"},
        {aiff({{"COMM", commPayload(1, 2, 16, 44100, "fl32")}, {"SSND", ssnd}}),
         "Invalid AIFF file (unsupported float format)"},
        {aiff({{"COMM", commPayload(1, 2, 16, 0)}, {"SSND", ssnd}}),
         "Invalid AIFF file (invalid sample rate)"},
        {aiff({{"COMM", commWithRate({0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0})}, {"SSND", ssnd}}),
         "Invalid AIFF file (invalid sample rate)"},
        {aiff({{"COMM", commWithRate({0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0})}, {"SSND", ssnd}}),
         "Invalid AIFF file (invalid sample rate)"},  // negative
        {aiff({{"COMM", commWithRate({0x7F, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0})}, {"SSND", ssnd}}),
         "Invalid AIFF file (invalid sample rate)"},  // far too large
        {aiff({{"COMM", commWithRate({0x40, 0x1E, 0x80, 0, 0, 0, 0, 0, 0, 0})}, {"SSND", ssnd}}),
         "Invalid AIFF file (invalid sample rate)"},  // 2^31
        {aiff({{"SSND", ssnd}, {"SSND", ssnd}, {"COMM", comm}}),
         "Invalid AIFF file (found more than one SSND chunk)"},
        {aiff({{"COMM", comm}, {"SSND", Bytes(4, 0)}}), "Invalid AIFF file (SSND chunk too small)"},
        {aiff({{"COMM", comm}, {"SSND", [] {
                                    Bytes s;
                                    // The offset points 100 bytes beyond a header with nothing
                                    // behind it. Subtracting it from the space left would go below
                                    // zero, so it must be refused before any frame count is worked
                                    // out.
                                    be32(s, 100);
                                    be32(s, 0);
                                    return s;
                                }()}}),
         "Invalid AIFF file (invalid sample data size)"},
        {aiff({{"SSND", ssnd}}), "Invalid AIFF file (missing COMM chunk)"},
        {aiff({{"COMM", comm}}), "Invalid AIFF file (missing SSND chunk)"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(aiffError(cases[i].file), cases[i].message) << "case " << i;

    // The largest rate that fits, and a fractional one that is cut.
    MemoryByteReader big(aiff({{"COMM", commWithRate({0x40, 0x1D, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0})},
                           {"SSND", ssnd}}));
    // The exponent 0x401D is 30, so the top 31 bits of the mantissa are the integer part:
    // 0xFFFFFFFE shifted right by one is 0x7FFFFFFF, or 2147483647.
    EXPECT_EQ(AIFFReader(big).getSampleRate(), 2147483647.0);
    MemoryByteReader frac(aiff({{"COMM", commWithRate({0x40, 0x0E, 0xAC, 0x44, 0x80, 0, 0, 0, 0, 0})},
                            {"SSND", ssnd}}));
    // With exponent 15 the first 16 mantissa bits are 44100 and the next bit, set by 0x80, is
    // worth one half. 44100.5 is cut to 44100, not rounded up.
    EXPECT_EQ(AIFFReader(frac).getSampleRate(), 44100.0);
}

// Sizes in a header may promise far more than the file contains. The readers must count frames
// from the bytes really present, otherwise a caller would allocate for data that does not exist.
TEST(BryAudioFilesReaders, LyingDataSizeIsLimitedToWhatIsThere) {
    size_t offset = 0;
    Bytes file = container(true, "WAVE",
                           {{"fmt ", fmtPayload(1, 2, 44100, 16)},
                            {"data", samples16le({1, 2, 3, 4, 5, 6}), 0x7FFFFFF0LL}},
                           "data", &offset);
    MemoryByteReader m(file);
    WAVReader r(m);
    // Six 16-bit samples are 12 bytes, and at 4 bytes per frame that makes 3 frames, whatever the
    // size field says.
    EXPECT_EQ(r.getNumFrames(), 3);
    EXPECT_EQ(readInts(r, 0, 4), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 0, 0}));

    // Here both sources of the frame count are too large. 0xFFFFFFFF would turn into -1 if it were
    // taken as a signed int before being limited; the 4 sample bytes leave 2 frames.
    Bytes aiff = container(false, "AIFF",
                           {{"COMM", commPayload(1, 0xFFFFFFFF, 16, 44100)},
                            {"SSND", ssndPayload(samples16be({9, 8})), 0x70000000LL}});
    MemoryByteReader a(aiff);
    AIFFReader ra(a);
    EXPECT_EQ(ra.getNumFrames(), 2);
}

// Reads more in one call than fits into one internal piece, first with many small frames and then
// with a few very large ones.
TEST(BryAudioFilesReaders, LargeReadsCrossPiecesAndWideFramesFit) {
    std::vector<int> values(6000);
    // Steps of 7 make each sample differ from all others, as 5999 * 7 = 41993 stays below 65536. A
    // piece that is repeated, skipped or shifted therefore shows up at the first wrong index. The
    // 3000 frames take 12000 bytes.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = int(i * 7 % 65536) - 32768;
    MemoryByteReader m(wav16Stereo(values));
    WAVReader r(m);
    ASSERT_EQ(r.getNumFrames(), 3000);
    std::vector<int32_t> ints = readInts(r, 0, 3000);
    std::vector<float> floats = readFloats(r, 0, 3000);
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(ints[i], values[i]) << i;
        ASSERT_EQ(floats[i], float(values[i]) / 32768.0f) << i;
    }

    // 2048 channels of 32-bit float: one frame is a whole read piece.
    const int channels = 2048;
    Bytes data;
    for (int f = 0; f < 3; ++f)
        for (int c = 0; c < channels; ++c) {
            // Dividing by 8388608 is the inverse of the integer scale for float data, so each
            // sample reads back as its own running number, from 0 to 6143. Numbers this small
            // survive both steps exactly.
            float v = float(f * channels + c) / 8388608.0f;
            uint32_t u;
            std::memcpy(&u, &v, 4);
            le32(data, u);
        }
    MemoryByteReader wide(container(true, "WAVE", {{"fmt ", fmtPayload(3, channels, 48000, 32)},
                                              {"data", data}}));
    WAVReader w(wide);
    ASSERT_EQ(w.getNumFrames(), 3);
    std::vector<int32_t> wideInts = readInts(w, 0, 3);
    for (int i = 0; i < 3 * channels; ++i)
        ASSERT_EQ(wideInts[size_t(i)], i);
}

// An error thrown by the byte source must reach the caller as it is, neither swallowed nor turned
// into a message about a bad header.
TEST(BryAudioFilesReaders, SourceErrorsPropagate) {
    struct Failing : ByteReader {
        uint32_t read(uint32_t, uint32_t, void*) override { throw std::runtime_error("disk gone"); }
    } failing;
    try {
        WAVReader r(failing);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk gone");
    }
    EXPECT_THROW(AIFFReader r(failing), std::runtime_error);
    // The cast selects the pointer constructor. A null source is reported through the library's
    // own exception instead of being dereferenced.
    EXPECT_THROW(WAVReader r(static_cast<ByteReader*>(nullptr)), BryAudioFiles::Exception);
}

namespace {

// A file known to be good, with the numbers needed to predict what remains of it after a cut.
struct ValidFile {
    const char* label;
    bool aiff;
    Bytes file;
    // Position of the first sample byte, not of the chunk. For AIFF this lies 8 bytes into the
    // SSND payload.
    size_t dataOffset;
    int bytesPerFrame;
    int frames;
};

// Returns five files that differ in container, sample width and chunk layout. The frames value
// must be what a reader reports for the uncut file, as the truncation test checks that first.
std::vector<ValidFile> validFiles() {
    std::vector<ValidFile> files;
    size_t offset = 0;
    std::vector<int> values;
    // 24 values from -12000 to 11000 make 12 stereo frames. The odd LIST chunk adds a pad byte,
    // which puts the samples at byte 60.
    for (int i = 0; i < 24; ++i)
        values.push_back(i * 1000 - 12000);
    Bytes f = container(true, "WAVE",
                        {{"fmt ", fmtPayload(1, 2, 44100, 16)}, {"LIST", Bytes(7, 'i')},
                         {"data", samples16le(values)}},
                        "data", &offset);
    files.push_back({"wav 16 stereo", false, f, offset, 4, 12});

    Bytes d24;
    // 30 bytes make 5 stereo frames of 6 bytes. The product wraps at 256, which gives varied bytes
    // and both signs.
    for (int i = 0; i < 30; ++i)
        d24.push_back(uint8_t(i * 37));
    f = container(true, "WAVE", {{"fmt ", extensiblePayload(1, 2, 48000, 24)}, {"data", d24}},
                  "data", &offset);
    files.push_back({"wav extensible 24", false, f, offset, 6, 5});

    Bytes dfl;
    for (int i = 0; i < 8; ++i) {
        float v = float(i) / 8.0f - 0.5f;
        uint32_t u;
        std::memcpy(&u, &v, 4);
        le32(dfl, u);
    }
    f = container(true, "WAVE", {{"fmt ", fmtPayload(3, 1, 96000, 32)}, {"data", dfl}}, "data",
                  &offset);
    files.push_back({"wav float", false, f, offset, 4, 8});

    // COMM announces 6 frames although the 24 values would fill 12. Cuts in the second half of the
    // samples must therefore change nothing.
    f = container(false, "AIFF",
                  {{"COMM", commPayload(2, 6, 16, 44100)}, {"SSND", ssndPayload(samples16be(values))}},
                  "SSND", &offset);
    // Skips the SSND header: container reports where the payload begins, and the samples start 8
    // bytes later.
    files.push_back({"aiff 16", true, f, offset + 8, 4, 6});

    f = container(false, "AIFC",
                  {{"FVER", Bytes(4, 1)}, {"COMM", commPayload(1, 8, 32, 22050, "fl32")},
                   {"SSND", ssndPayload([&] {
                        Bytes b;
                        // Neighbouring bit patterns differ only in the last byte, which tests the
                        // order of the bytes as well as that of the samples.
                        for (int i = 0; i < 8; ++i)
                            be32(b, 0x3F000000u + uint32_t(i));
                        return b;
                    }())}},
                  "SSND", &offset);
    files.push_back({"aifc fl32", true, f, offset + 8, 4, 8});
    return files;
}

// Opens the file; on success checks that every reported frame is in the data and reads them.
// Returns false when the header was rejected.
bool openAndReadAll(const ValidFile& v, const Bytes& file, std::unique_ptr<AudioReader>& out,
                    MemoryByteReader& source) {
    // Only the library's exception counts as a rejected header. Anything else escapes and fails
    // the calling test.
    try {
        if (v.aiff)
            out.reset(new AIFFReader(source));
        else
            out.reset(new WAVReader(source));
    } catch (const BryAudioFiles::Exception&) {
        return false;
    }
    AudioReader& r = *out;
    // From here on the reader accepted the file, so its numbers must be usable even if the header
    // bytes were damaged.
    EXPECT_GE(r.getNumChannels(), 1);
    EXPECT_LE(r.getNumChannels(), 2048);
    EXPECT_GT(r.getSampleRate(), 0.0);
    EXPECT_GE(r.getNumFrames(), 0);
    // Rounded up to whole bytes, as in fmtPayload: 12 bits take 2 bytes.
    int bytesPerSample = (r.getBitsPerSample() + 7) / 8;
    EXPECT_GE(bytesPerSample, 1);
    EXPECT_LE(bytesPerSample, 4);
    // Never more frames than bytes in the file: callers size buffers from this.
    EXPECT_LE(uint64_t(r.getNumFrames()) * r.getNumChannels() * bytesPerSample, file.size());
    // Reads all reported frames in both forms, so a count that is too high would lead the reader
    // outside the data.
    readInts(r, 0, r.getNumFrames());
    readFloats(r, 0, r.getNumFrames());
    // Starts at the last frame and runs two past the end. With no frames at all it starts at -1,
    // and the whole range lies outside.
    readInts(r, r.getNumFrames() - 1, 3);
    return true;
}

}  // namespace

// Cuts each valid file at every length from 0 to one byte short of complete. A cut before the
// samples must be refused; a later one must open with the whole frames that are left.
TEST(BryAudioFilesReaders, EveryTruncationIsAnErrorOrAShorterFile) {
    for (const ValidFile& v : validFiles()) {
        SCOPED_TRACE(v.label);
        // The source is passed in from here because the reader stays in use after openAndReadAll
        // returns.
        MemoryByteReader full(v.file);
        std::unique_ptr<AudioReader> reference;
        ASSERT_TRUE(openAndReadAll(v, v.file, reference, full));
        ASSERT_EQ(reference->getNumFrames(), v.frames);
        std::vector<int32_t> all = readInts(*reference, 0, v.frames);

        for (size_t length = 0; length < v.file.size(); ++length) {
            SCOPED_TRACE(length);
            Bytes cut(v.file.begin(), v.file.begin() + length);
            MemoryByteReader source(cut);
            std::unique_ptr<AudioReader> r;
            bool opened = openAndReadAll(v, cut, r, source);
            // At exactly dataOffset the header is complete, so the file opens and has zero frames.
            if (length < v.dataOffset) {
                EXPECT_FALSE(opened);  // the header is incomplete
                continue;
            }
            ASSERT_TRUE(opened);
            // A partly present frame does not count: with samples at byte 60 and 4 bytes per
            // frame, a length of 67 leaves 7 bytes and thus 1 frame. The minimum matters for the
            // AIFF file that holds more samples than it announces.
            int expected = std::min<int>(v.frames, int((length - v.dataOffset) / v.bytesPerFrame));
            ASSERT_EQ(r->getNumFrames(), expected);
            std::vector<int32_t> got = readInts(*r, 0, expected);
            // The shorter file must give the beginning of the full one, unchanged.
            EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
        }
    }
}

// Damages one byte at a time, five ways each, and relies on the checks inside openAndReadAll.
TEST(BryAudioFilesReaders, FlippedBytesNeverCrashOrOverstate) {
    // The fixed seed makes the run repeatable, so a failure can be reproduced.
    std::mt19937 random(1234);
    for (const ValidFile& v : validFiles()) {
        SCOPED_TRACE(v.label);
        for (size_t at = 0; at < v.file.size(); ++at) {
            // The masks flip all bits, the top one, the lowest one, all but the top, and a random
            // set. Setting bit 0 in the random mask keeps it from being 0, which would leave the
            // file undamaged.
            for (uint8_t mask : {uint8_t(0xFF), uint8_t(0x80), uint8_t(0x01), uint8_t(0x7F),
                                 uint8_t(random() | 1)}) {
                Bytes bad = v.file;
                bad[at] ^= mask;
                MemoryByteReader source(bad);
                std::unique_ptr<AudioReader> r;
                // The result is ignored on purpose, since a damaged file may be refused or may
                // still open. A flipped sample byte, for example, leaves the header valid.
                openAndReadAll(v, bad, r, source);
            }
        }
    }
}
