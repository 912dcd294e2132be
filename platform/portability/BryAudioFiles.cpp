/*
 * Parses the headers of WAV and AIFF/AIFC files and decodes their stored samples to interleaved
 * floats, int32 values or two separate channel arrays. A reader constructor walks the chunks,
 * fills the shared f-fields and ends with limitFramesToSource, which needs the data offset, frame
 * size and claimed frame count in place. After that readFloat and readInt both run through
 * readFrames, which fetches pieces from the ByteReader and decodes them by a PcmLayout. Malformed
 * headers throw, while sample bytes the source fails to deliver later are read as zeros.
 */
#include "BryAudioFiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace BryAudioFiles {

// A position at or past the end gives 0 bytes and a range crossing the end gives its front part.
// With 10 bytes held, position 8 and count 4 deliver 2.
uint32_t MemoryByteReader::read(uint32_t position, uint32_t count, void* destination) {
    if (position >= fData.size())
        return 0;
    // The minimum is taken in size_t, so data larger than 4 GB is not cut off before the
    // comparison. The result is at most count and so fits 32 bits again.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, fData.size() - position));
    std::memcpy(destination, fData.data() + position, n);
    return n;
}

namespace {

// One frame must fit a read piece (8192 bytes) so every piece makes progress.
constexpr int kMaxChannels = 2048;
// This is the size of the stack buffer in readFrames. The widest accepted frame is 2048 channels
// of 4 bytes, exactly 8192, so raising the channel limit or the container width means raising this
// too.
constexpr uint32_t kPieceBytes = 8192;
constexpr uint64_t kPositionLimit = 0x100000000ULL;  // byte sources address 32 bits

[[noreturn]] void fail(const char* message) { throw Exception(message); }

// Field readers on an in-memory byte range.
uint16_t be16(const uint8_t* data, size_t size, size_t at) {
    if (at + 2 > size)
        fail("End of file error");
    return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}
uint32_t be32(const uint8_t* data, size_t size, size_t at) {
    if (at + 4 > size)
        fail("End of file error");
    // Each byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by
    // 24 as a plain int would reach the sign bit.
    return (uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) |
           (uint32_t(data[at + 2]) << 8) | data[at + 3];
}
uint16_t le16(const uint8_t* data, size_t size, size_t at) {
    if (at + 2 > size)
        fail("End of file error");
    return static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
}
uint32_t le32(const uint8_t* data, size_t size, size_t at) {
    if (at + 4 > size)
        fail("End of file error");
    return uint32_t(data[at]) | (uint32_t(data[at + 1]) << 8) | (uint32_t(data[at + 2]) << 16) |
           (uint32_t(data[at + 3]) << 24);
}

// Packs the tag first character highest, so it compares directly with be32 in both formats; "fmt "
// becomes 0x666D7420. The array type of five chars makes a tag of the wrong length a compile
// error.
constexpr uint32_t fourCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Header bytes must all be there: a truncated header is an error, not zeros.
void readHeader(ByteReader& source, uint64_t position, uint32_t count, uint8_t* destination) {
    // The sum is formed in 64 bits and tested first, so the cast to a 32-bit position cannot wrap
    // round to the start of the source.
    if (position + count > kPositionLimit || source.read(static_cast<uint32_t>(position), count,
                                                         destination) < count)
        fail("End of file error");
}

// Reads what the source has; the rest of the range becomes zeros.
void readData(ByteReader& source, uint64_t position, uint32_t count, uint8_t* destination) {
    // got stays 0 when the range would pass the 32-bit limit, and then the whole range is zeroed.
    // The minimum with count keeps the memset length from going negative if a source reports more
    // than was asked.
    uint32_t got = 0;
    if (position + count <= kPositionLimit)
        got = std::min(count, source.read(static_cast<uint32_t>(position), count, destination));
    if (got < count)
        std::memset(destination + got, 0, count - got);
}

// Lets the pointer constructors delegate to the reference ones: null becomes an Exception before
// any reference is formed from it.
ByteReader& checkedSource(ByteReader* source) {
    if (!source)
        fail("End of file error");
    return *source;
}

// The 80-bit extended sample rate as a positive integer, or 0 when it is not one.
int32_t extendedToRate(const uint8_t* b) {
    // Layout of the field: one sign bit, a 15-bit exponent biased by 16383, then a 64-bit mantissa
    // with an explicit integer bit. The upper 32 mantissa bits are enough for a rate that must fit
    // int32.
    bool negative = (b[0] & 0x80) != 0;
    int exponent = ((b[0] & 0x7F) << 8) | b[1];
    uint32_t mantissa = (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[4]) << 8) |
                        b[5];
    if (negative || exponent == 0x7FFF)
        return 0;
    // The 32-bit mantissa has its integer bit at bit 31, so the value is mantissa × 2^(exponent -
    // 16383 - 31). For 44100 the exponent is 16398 and the mantissa 0xAC440000: the shift is -16,
    // and 0xAC440000 >> 16 is 44100.
    int shift = exponent - 16414;
    uint64_t value;
    // Large shifts are answered without shifting, since moving a 64-bit value by 64 or more is
    // undefined. Too large a value becomes kPositionLimit, which the range check below turns into
    // 0; a fraction of a hertz is cut off.
    if (shift > 0)
        value = shift >= 32 ? kPositionLimit : (uint64_t(mantissa) << shift);
    else
        value = -shift >= 32 ? 0 : (uint64_t(mantissa) >> -shift);
    if (value > 0x7FFFFFFFULL)
        return 0;
    return static_cast<int32_t>(value);
}


// One stored integer sample at its own scale.
inline int32_t sampleToInt(const PcmLayout& layout, const uint8_t* p) {
    // The result keeps the scale of the container, not of the declared bit count. Sizes other than
    // 1, 2 and 3 take the four-byte case, so p must have four readable bytes there.
    switch (layout.bytesPerSample) {
        case 1:
            // Unsigned bytes are centred on 128: 0 gives -128, 128 gives 0 and 255 gives 127.
            return layout.unsigned8 ? int32_t(p[0]) - 128 : int32_t(int8_t(p[0]));
        case 2:
            return layout.bigEndian ? int16_t((p[0] << 8) | p[1]) : int16_t(p[0] | (p[1] << 8));
        case 3: {
            uint32_t u = layout.bigEndian ? (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]
                                          : uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
            // Shifting up puts the sample's sign bit at bit 31, and the arithmetic shift back
            // spreads it. Stored 0xFFFFFF becomes 0xFFFFFF00 and then -1.
            return int32_t(u << 8) >> 8;
        }
        default: {
            uint32_t u = layout.bigEndian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                                                (uint32_t(p[2]) << 8) | p[3]
                                          : uint32_t(p[0]) | (uint32_t(p[1]) << 8) |
                                                (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
            return static_cast<int32_t>(u);
        }
    }
}

// One stored sample as float: integers times intScale, float data as stored.
inline float sampleToFloat(const PcmLayout& layout, const uint8_t* p, float intScale) {
    if (layout.isFloat) {
        // The word is assembled from the stored byte order and then copied bit for bit, so no
        // numeric conversion happens and p needs no alignment.
        uint32_t word = layout.bigEndian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                                               (uint32_t(p[2]) << 8) | p[3]
                                         : uint32_t(p[0]) | (uint32_t(p[1]) << 8) |
                                               (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
        float v;
        std::memcpy(&v, &word, 4);
        return v;
    }
    return static_cast<float>(sampleToInt(layout, p)) * intScale;
}

inline float intScaleOf(const PcmLayout& layout) {
    // The divisor is half the container's range: 2 bytes give 1/32768, 4 bytes give 1/2^31. The
    // unsigned 1u is needed for that last shift, and bytesPerSample must be 1 to 4 for the shift
    // count to be valid.
    return 1.0f / static_cast<float>(1u << (layout.bytesPerSample * 8 - 1));
}

// `values` stored samples to interleaved floats. The common little-endian integer widths have
// loops of their own; every path computes the same value per sample.
void decodeInterleaved(const PcmLayout& layout, const uint8_t* p, int values, float* out) {
    const float scale = intScaleOf(layout);
    // Integer 16-bit data is the plainest case; the cast to int16_t restores the sign that the int
    // arithmetic on two bytes loses.
    if (!layout.isFloat && !layout.bigEndian && layout.bytesPerSample == 2) {
        for (int i = 0; i < values; ++i, p += 2)
            out[i] = static_cast<float>(int16_t(p[0] | (p[1] << 8))) * scale;
        return;
    }
    if (!layout.isFloat && !layout.bigEndian && layout.bytesPerSample == 3) {
        // A 4-byte load ending at each sample's last byte (the first sample's alone).
        if (values > 0)
            out[0] = static_cast<float>(int32_t((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) |
                                                (uint32_t(p[2]) << 24)) >> 8) * scale;
        // Starts at 1 because sample 0 has no byte before it to load. For i = 1 the load covers
        // bytes 2 to 5; on a little-endian host the sample's bytes 3 to 5 land in the upper 24
        // bits and the shift by 8 drops byte 2. Loading from the sample's own first byte instead
        // would run one byte past the buffer at the last sample.
        for (int i = 1; i < values; ++i) {
            uint32_t a;
            std::memcpy(&a, p + 3 * i - 1, 4);
            out[i] = static_cast<float>(static_cast<int32_t>(a) >> 8) * scale;
        }
        return;
    }
    for (int i = 0; i < values; ++i, p += layout.bytesPerSample)
        out[i] = sampleToFloat(layout, p, scale);
}

}  // namespace

void decodeToChannels(const PcmLayout& layout, const uint8_t* bytes, int frames, float* left,
                      float* right) {
    // Leaves left and right untouched for an empty request or an unfilled layout. It has to come
    // before intScaleOf, where zero bytes per sample would give a negative shift count.
    if (frames <= 0 || layout.channels < 1 || layout.bytesPerSample < 1)
        return;
    const float scale = intScaleOf(layout);
    // A single channel is decoded once and copied. Callers may pass the same array for both
    // outputs, and the copy is then skipped because memcpy must not be given overlapping ranges.
    if (layout.channels == 1) {
        decodeInterleaved(layout, bytes, frames, left);
        if (right != left)
            std::memcpy(right, left, sizeof(float) * static_cast<size_t>(frames));
        return;
    }
    // The step spans the whole frame, so channels after the second are passed over without being
    // decoded.
    const size_t step = static_cast<size_t>(layout.channels) * layout.bytesPerSample;
    const size_t second = static_cast<size_t>(layout.bytesPerSample);
    if (!layout.isFloat && !layout.bigEndian && layout.bytesPerSample == 3 && layout.channels == 2) {
        // Two 4-byte loads per frame, the second ending at the frame's last byte.
        const uint8_t* p = bytes;
        for (int i = 0; i < frames; ++i, p += 6) {
            // For a frame of bytes 0 to 5, a takes 0 to 3 and b takes 2 to 5. Shifting a left by 8
            // throws out byte 3, which belongs to the right channel, and shifting b right by 8
            // throws out byte 2, which belongs to the left.
            uint32_t a, b;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, p + 2, 4);
            left[i] = static_cast<float>(static_cast<int32_t>(a << 8) >> 8) * scale;
            right[i] = static_cast<float>(static_cast<int32_t>(b) >> 8) * scale;
        }
        return;
    }
    if (!layout.isFloat && !layout.bigEndian && layout.bytesPerSample == 2 && layout.channels == 2) {
        const uint8_t* p = bytes;
        for (int i = 0; i < frames; ++i, p += 4) {
            // One load holds the whole frame: on a little-endian host the left sample is the low
            // half and the right sample the high half.
            uint32_t a;
            std::memcpy(&a, p, 4);
            left[i] = static_cast<float>(static_cast<int16_t>(a & 0xFFFFu)) * scale;
            right[i] = static_cast<float>(static_cast<int16_t>(a >> 16)) * scale;
        }
        return;
    }
    const uint8_t* p = bytes;
    for (int i = 0; i < frames; ++i, p += step) {
        left[i] = sampleToFloat(layout, p, scale);
        right[i] = sampleToFloat(layout, p + second, scale);
    }
}

namespace {
}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading frames

void AudioReaderCommon::limitFramesToSource() {
    // Runs as the last step of a reader's constructor. A frame count or frame size of zero settles
    // the result here and keeps the division below from dividing by zero.
    if (fNumFrames <= 0 || fBytesPerFrame <= 0) {
        fNumFrames = 0;
        return;
    }
    const uint64_t bpf = static_cast<uint64_t>(fBytesPerFrame);
    uint64_t frames = static_cast<uint64_t>(fNumFrames);
    // Keeps the end of the last frame within 2^32, so the positions computed later fit the 32-bit
    // argument of read.
    frames = std::min(frames, (kPositionLimit - fDataOffset) / bpf);
    // A lying data size must not make callers allocate for samples that are not there: find the
    // last complete frame the source can deliver.
    const int64_t size = fSource->knownSize();
    // Tells whether the first n frames are complete. The answer can only change from true to false
    // as n grows, which is what the search below depends on.
    auto present = [&](uint64_t n) {
        if (n == 0)
            return true;
        if (size >= 0)
            return fDataOffset + n * bpf <= static_cast<uint64_t>(size);
        uint8_t byte;
        // Reading the last byte of frame n is enough to prove that the frames before it are there,
        // so a probe costs one byte.
        return fSource->read(static_cast<uint32_t>(fDataOffset + n * bpf - 1), 1, &byte) == 1;
    };
    if (!present(frames)) {
        // Halves the gap while keeping good present and bad absent. With data at 44, 4-byte
        // frames, 444 bytes held and 1000 frames claimed, it settles on 100, since 44 + 400 = 444
        // still fits and frame 101 does not. A count below 2^31 takes at most 31 probes.
        uint64_t good = 0, bad = frames;
        while (bad - good > 1) {
            uint64_t mid = good + (bad - good) / 2;
            if (present(mid))
                good = mid;
            else
                bad = mid;
        }
        frames = good;
    }
    fNumFrames = static_cast<int32_t>(frames);
}

PcmLayout AudioReaderCommon::getLayout() const {
    PcmLayout layout;
    layout.channels = fChannels;
    // The constructors set the frame size to a multiple of the channel count, so this division is
    // exact. A layout without channels gets 0 bytes, which decodeToChannels refuses.
    layout.bytesPerSample = fChannels > 0 ? fBytesPerFrame / fChannels : 0;
    layout.isFloat = fFloat;
    layout.bigEndian = fBigEndian;
    layout.unsigned8 = fUnsigned8;
    return layout;
}

void AudioReaderCommon::readFloat(int start, int count, float* destination) {
    // Exactly one of the two destinations is non-null, and readFrames picks the output type by it.
    readFrames(start, count, destination, nullptr);
}

void AudioReaderCommon::readInt(int start, int count, int32_t* destination) {
    readFrames(start, count, nullptr, destination);
}

void AudioReaderCommon::readFrames(int start, int count, float* floats, int32_t* ints) {
    if (count <= 0)
        return;
    const int channels = fChannels;
    const int bytesPerSample = fBytesPerFrame / channels;
    const PcmLayout layout = getLayout();
    // Start plus count is formed in 64 bits, so a request near INT_MAX cannot overflow. The part
    // the file can answer is [from, to), and it is empty when the request misses the file.
    const int64_t first = start, last = static_cast<int64_t>(start) + count;
    const int64_t from = std::max<int64_t>(first, 0), to = std::min<int64_t>(last, fNumFrames);

    auto zero = [&](int64_t frameFrom, int64_t frameTo) {
        if (frameTo <= frameFrom)
            return;
        size_t at = static_cast<size_t>(frameFrom - first) * channels;
        size_t n = static_cast<size_t>(frameTo - frameFrom) * channels;
        if (floats)
            std::fill(floats + at, floats + at + n, 0.0f);
        else
            std::fill(ints + at, ints + at + n, 0);
    };
    // The two calls fill the parts before and after the file. For start -2, count 5 and a file of
    // 2 frames, they zero frames -2 to -1 and frame 2, leaving 0 and 1 to decode. A request wholly
    // outside is filled by one of them alone.
    zero(first, std::min(last, from));
    zero(std::max(first, to), last);
    if (to <= from)
        return;

    uint8_t bytes[kPieceBytes];
    // Pieces hold whole frames, so no sample is split between two reads: 6-byte frames give 1365
    // frames a piece.
    const int piece = std::max(1, static_cast<int>(kPieceBytes / fBytesPerFrame));
    for (int64_t frame = from; frame < to; frame += piece) {
        const int n = static_cast<int>(std::min<int64_t>(piece, to - frame));
        readData(*fSource, fDataOffset + static_cast<uint64_t>(frame) * fBytesPerFrame,
                 static_cast<uint32_t>(n * fBytesPerFrame), bytes);
        const size_t out = static_cast<size_t>(frame - first) * channels;
        const int values = n * channels;
        if (floats) {
            decodeInterleaved(layout, bytes, values, floats + out);
            continue;
        }
        const uint8_t* p = bytes;
        for (int i = 0; i < values; ++i, p += bytesPerSample) {
            if (fFloat) {
                const float v = sampleToFloat(layout, p, 1.0f);
                // Adding 0.5 before floor rounds halves upward. A sample of 1.0 gives 8388608,
                // which is 2^23, so float data comes out at the scale of 24-bit integers.
                double scaled = std::floor(static_cast<double>(v) * 8388608.0 + 0.5);
                int32_t iv;
                // NaN has to be caught first, as it fails both range tests and would reach the
                // cast. The range tests come before the cast because converting a double outside
                // int32 is undefined.
                if (std::isnan(scaled))
                    iv = 0;
                else if (scaled >= 2147483647.0)
                    iv = INT32_MAX;
                else if (scaled <= -2147483648.0)
                    iv = INT32_MIN;
                else
                    iv = static_cast<int32_t>(scaled);
                ints[out + i] = iv;
                continue;
            }
            ints[out + i] = sampleToInt(layout, p);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// WAV

WAVReader::WAVReader(ByteReader* source) : WAVReader(checkedSource(source)) {}

WAVReader::WAVReader(ByteReader& source) : AudioReaderCommon(source) {
    uint8_t head[12];
    // The size field counts the "WAVE" tag too, so anything below 4 cannot be a valid form.
    if (source.read(0, 12, head) < 12 || be32(head, 12, 0) != fourCC("RIFF") ||
        le32(head, 12, 4) < 4 || be32(head, 12, 8) != fourCC("WAVE"))
        fail("Invalid WAV file (not valid RIFF WAVE format)");
    // The size field leaves out the 8 bytes of tag and size before it. The 64-bit sum holds even
    // for a size near 2^32.
    const uint64_t end = uint64_t(le32(head, 12, 4)) + 8;

    bool haveFormat = false, haveData = false;
    uint32_t dataSize = 0;
    uint16_t blockAlign = 0;
    uint64_t pos = 12;
    // Stops once both chunks are found, so chunks behind them are never looked at. A repeated
    // chunk is therefore refused only when it comes before the other kind.
    while (pos < end && (!haveFormat || !haveData)) {
        uint8_t chunk[8];
        if (pos + 8 > kPositionLimit || source.read(static_cast<uint32_t>(pos), 8, chunk) < 8)
            break;  // no further chunk: the checks below tell what is missing
        const uint32_t id = be32(chunk, 8, 0);
        const uint32_t size = le32(chunk, 8, 4);
        // Besides refusing absurd sizes, this bound keeps the frame count computed from dataSize
        // within int32.
        if (size > 0x7FFFFFFFu)
            fail("Invalid WAV file (encountered an invalid chunk size)");
        if (id == fourCC("fmt ")) {
            if (haveFormat)
                fail("Invalid WAV file (found more than one format chunk)");
            if (size < 16)
                fail("Invalid WAV file (format chunk too small)");
            uint8_t f[40];
            // Only the first 40 bytes carry fields used here; a longer chunk is still skipped by
            // its full size at the end of the loop.
            const uint32_t n = std::min<uint32_t>(size, 40);
            readHeader(source, pos + 8, n, f);
            uint16_t tag = le16(f, n, 0);
            const uint16_t channels = le16(f, n, 2);
            const uint32_t rate = le32(f, n, 4);
            blockAlign = le16(f, n, 12);
            const uint16_t bits = le16(f, n, 14);
            // The extension size exists only from 18 bytes on; the plain 16-byte form counts as
            // having none.
            const uint16_t extensionSize = size >= 18 ? le16(f, n, 16) : 0;
            if (bits < 1 || bits > 32)
                fail("Invalid WAV file (unsupported bit resolution)");
            if (channels < 1 || channels > kMaxChannels)
                fail("Invalid WAV file (unsupported number of channels)");
            // Samples take whole bytes, so 20 bits in stereo must give ((20 + 7) / 8) × 2 = 6. The
            // frame size can then be divided by the channel count without remainder.
            if (blockAlign != ((bits + 7) / 8) * channels)
                fail("Invalid WAV file (invalid block align)");
            // In the extensible form the real format tag is the first byte of the sub-format GUID
            // at offset 24. The size test goes first, because only a 40-byte chunk fills f that
            // far.
            if (tag == 0xFFFE) {
                if (size < 40 || extensionSize < 22)
                    fail("Invalid WAV file (format chunk too small)");
                // Bytes 1..15 of the standard audio sub-format GUIDs; byte 0 is the tag.
                static const uint8_t kGuidTail[15] = {0x00, 0x00, 0x00, 0x00, 0x00,
                                                      0x10, 0x00, 0x80, 0x00, 0x00,
                                                      0xAA, 0x00, 0x38, 0x9B, 0x71};
                if (std::memcmp(f + 25, kGuidTail, 15) != 0)
                    fail("Cannot read WAV file (unsupported waveex sub-format)");
                tag = f[24];
            }
            if (tag == 3) {
                if (bits != 32)
                    fail("Cannot read WAV file (unsupported float format)");
                fFloat = true;
            } else if (tag == 1) {
                fFloat = false;
            } else {
                fail("Cannot read WAV file (unsupported format tag)");
            }
            if (rate == 0 || rate > 0x7FFFFFFFu)
                fail("Invalid WAV file (invalid sample rate)");
            fSampleRate = static_cast<int32_t>(rate);
            fChannels = static_cast<int16_t>(channels);
            fBitsPerSample = static_cast<int16_t>(bits);
            fBytesPerFrame = static_cast<int16_t>(blockAlign);
            fBigEndian = false;
            fUnsigned8 = bits <= 8;
            haveFormat = true;
        } else if (id == fourCC("data")) {
            if (haveData)
                fail("Invalid WAV file (found more than one data chunk)");
            fDataOffset = static_cast<uint32_t>(pos + 8);
            dataSize = size;
            haveData = true;
        }
        // Chunks start at even positions: one of 5 bytes is followed by a pad byte, so the step is
        // 8 + 5 + 1 = 14.
        pos += 8 + uint64_t(size) + (size & 1);
    }
    if (!haveFormat)
        fail("Invalid WAV file (missing format chunk)");
    if (!haveData)
        fail("Invalid WAV file (missing data chunk)");
    // Waits until after the loop because the data chunk may precede the format chunk, and
    // blockAlign is nonzero only once a format was accepted. The division drops an incomplete last
    // frame.
    fNumFrames = static_cast<int32_t>(dataSize / blockAlign);
    limitFramesToSource();
}

// ---------------------------------------------------------------------------------------------
// AIFF

AIFFReader::AIFFReader(ByteReader* source) : AIFFReader(checkedSource(source)) {}

AIFFReader::AIFFReader(ByteReader& source) : AudioReaderCommon(source) {
    uint8_t head[12];
    if (source.read(0, 12, head) < 12 || be32(head, 12, 0) != fourCC("FORM") ||
        be32(head, 12, 4) < 4 ||
        (be32(head, 12, 8) != fourCC("AIFF") && be32(head, 12, 8) != fourCC("AIFC")))
        fail("Invalid AIFF file (not valid FORM AIFF format)");
    const uint64_t end = uint64_t(be32(head, 12, 4)) + 8;

    bool haveComm = false, haveSound = false;
    uint32_t commFrames = 0;
    uint64_t soundBytes = 0;
    uint64_t pos = 12;
    while (pos < end && (!haveComm || !haveSound)) {
        uint8_t chunk[8];
        if (pos + 8 > kPositionLimit || source.read(static_cast<uint32_t>(pos), 8, chunk) < 8)
            break;
        const uint32_t id = be32(chunk, 8, 0);
        const uint32_t size = be32(chunk, 8, 4);
        if (size > 0x7FFFFFFFu)
            fail("Invalid AIFF file (encountered an invalid chunk size)");
        if (id == fourCC("COMM")) {
            if (haveComm)
                fail("Invalid AIFF file (found more than one COMM chunk)");
            // The fixed fields are 2 bytes of channels, 4 of frames, 2 of bits and 10 of sample
            // rate, 18 together.
            if (size < 18)
                fail("Invalid AIFF file (COMM chunk too small)");
            uint8_t c[32];
            const uint32_t n = std::min<uint32_t>(size, 32);
            readHeader(source, pos + 8, n, c);
            // Read as signed, so a stored value above 32767 turns negative and fails the range
            // check below.
            const int16_t channels = static_cast<int16_t>(be16(c, n, 0));
            commFrames = be32(c, n, 2);
            const int16_t bits = static_cast<int16_t>(be16(c, n, 6));
            const int32_t rate = extendedToRate(c + 8);
            bool bigEndian = true, isFloat = false;
            // The compression type is recognised by the chunk's length rather than by the AIFC
            // tag. A chunk without it keeps the defaults, big-endian integers.
            if (size >= 22) {
                const uint32_t type = be32(c, n, 18);
                if (type == fourCC("NONE") || type == fourCC("none") || type == fourCC("twos") ||
                    type == fourCC("in24") || type == fourCC("in32")) {
                    // big-endian integers
                } else if (type == fourCC("sowt") || type == fourCC("lpcm")) {
                    bigEndian = false;
                } else if (type == fourCC("fl32")) {
                    isFloat = true;
                } else {
                    fail("Invalid AIFF file (usupported data format)");
                }
            }
            if (channels < 1 || channels > kMaxChannels)
                fail("Invalid AIFF file (unsupported number of channels)");
            if (bits < 1 || bits > 32)
                fail("Invalid AIFF file (unsupported bit resolution)");
            if (isFloat && bits != 32)
                fail("Invalid AIFF file (unsupported float format)");
            if (rate <= 0)
                fail("Invalid AIFF file (invalid sample rate)");
            fChannels = channels;
            fBitsPerSample = bits;
            fSampleRate = rate;
            fBigEndian = bigEndian;
            fFloat = isFloat;
            // One-byte samples are signed in this format, unlike in WAV.
            fUnsigned8 = false;
            // Bits are rounded up to whole bytes, so 12-bit samples take 2 bytes each. The limits
            // checked above keep the product at 8192 or less, which fits int16.
            fBytesPerFrame = static_cast<int16_t>(((bits + 7) / 8) * channels);
            haveComm = true;
        } else if (id == fourCC("SSND")) {
            if (haveSound)
                fail("Invalid AIFF file (found more than one SSND chunk)");
            if (size < 8)
                fail("Invalid AIFF file (SSND chunk too small)");
            uint8_t s[8];
            readHeader(source, pos + 8, 8, s);
            const uint32_t offset = be32(s, 8, 0);
            // Signed 64-bit arithmetic lets an offset larger than the chunk show up as a negative
            // number instead of wrapping. An offset of exactly size - 8 is accepted and leaves no
            // sample bytes.
            if (int64_t(size) - int64_t(offset) - 8 < 0)
                fail("Invalid AIFF file (invalid sample data size)");
            // Samples start after 8 bytes of chunk header and the 8 bytes of offset and block
            // size, plus the stated offset.
            const uint64_t dataOffset = pos + 16 + offset;
            if (dataOffset >= kPositionLimit)
                fail("Invalid AIFF file (invalid sample data size)");
            fDataOffset = static_cast<uint32_t>(dataOffset);
            soundBytes = uint64_t(size) - offset - 8;
            haveSound = true;
        }
        pos += 8 + uint64_t(size) + (size & 1);
    }
    if (!haveComm)
        fail("Invalid AIFF file (missing COMM chunk)");
    if (!haveSound)
        fail("Invalid AIFF file (missing SSND chunk)");
    // Either chunk may come first, so the data size is turned into frames only now.
    uint64_t frames = std::min<uint64_t>(commFrames, soundBytes / fBytesPerFrame);
    // The header's frame count and the sound bytes may disagree, and the smaller one holds. The
    // header count is a full unsigned 32-bit value, so it is capped before becoming int32.
    fNumFrames = static_cast<int32_t>(std::min<uint64_t>(frames, 0x7FFFFFFF));
    limitFramesToSource();
}

}  // namespace BryAudioFiles
