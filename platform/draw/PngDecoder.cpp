#include "PngDecoder.h"

#include "PixelMemory.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "DrawImage.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Inflater

// Huffman decoding goes through a first-level table indexed by the next rootBits input bits
// (least significant first); codes longer than that continue in a sub-table. An entry:
// bits 0-7 the bits to consume at its level, 8-11 the kind, 12-15 extra bits (or, for a link,
// the sub-table's index bits), 16-31 the value (literal, base, symbol or sub-table offset).
enum : uint32_t {
    kKindPlain = 0,   // literal byte, distance, code-length symbol
    kKindLength = 1,  // length base + extra bits
    kKindEnd = 2,     // end of block
    kKindBadDist = 4, // distance symbols 30 and 31
    kKindInvalid = 5, // no code reaches this entry, or literal/length symbols 286 and 287
    kKindLink = 6,    // continue in a sub-table
};

constexpr uint32_t entry(uint32_t kind, uint32_t extra, uint32_t value, uint32_t bits)
{
    return value << 16 | extra << 12 | kind << 8 | bits;
}
constexpr uint32_t entryKind(uint32_t e) { return (e >> 8) & 15; }
constexpr uint32_t entryBits(uint32_t e) { return e & 0xFF; }
constexpr uint32_t entryExtra(uint32_t e) { return (e >> 12) & 15; }
constexpr uint32_t entryValue(uint32_t e) { return e >> 16; }

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr int kLitRootBits = 10;
constexpr int kDistRootBits = 8;
constexpr int kCodeLengthRootBits = 7;
// Worst case: every symbol a code of the longest length with its own prefix.
constexpr size_t kLitTableSize = (size_t(1) << kLitRootBits) + 288 * (size_t(1) << (15 - kLitRootBits));
constexpr size_t kDistTableSize = (size_t(1) << kDistRootBits) + 32 * (size_t(1) << (15 - kDistRootBits));

uint32_t litSymbolEntry(int s)
{
    if (s < 256)
        return entry(kKindPlain, 0, uint32_t(s), 0);
    if (s == 256)
        return entry(kKindEnd, 0, 0, 0);
    if (s <= 285)
        return entry(kKindLength, kLengthExtra[s - 257], kLengthBase[s - 257], 0);
    // 286 and 287 have codes in the fixed tree but never occur in a valid stream.
    return entry(kKindInvalid, 0, 0, 0);
}

uint32_t distSymbolEntry(int s)
{
    if (s < 30)
        return entry(kKindPlain, kDistExtra[s], kDistBase[s], 0);
    return entry(kKindBadDist, 0, 0, 0);
}

uint32_t plainSymbolEntry(int s) { return entry(kKindPlain, 0, uint32_t(s), 0); }

uint32_t reverseBits(uint32_t code, int n)
{
    uint32_t r = 0;
    for (int i = 0; i < n; ++i, code >>= 1)
        r = (r << 1) | (code & 1);
    return r;
}

// Builds the decoding table of canonical codes with the given lengths (0 = unused). Returns
// 0 or 55 for an over-subscribed set. Incomplete sets are allowed: their missing codes decode
// as invalid.
int buildTable(uint32_t* table, const uint8_t* lengths, int n, int rootBits, uint32_t (*symbolEntry)(int))
{
    int count[16] = {};
    for (int s = 0; s < n; ++s)
        ++count[lengths[s]];
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
        left = (left << 1) - count[len];
        if (left < 0)
            return 55;
    }
    uint32_t next[16];
    uint32_t code = 0;
    for (int len = 1; len <= 15; ++len) {
        code = (code + uint32_t(count[len - 1])) << 1;
        next[len] = code;
    }
    const uint32_t rootSize = uint32_t(1) << rootBits;
    const uint32_t rootMask = rootSize - 1;
    const uint32_t invalid = entry(kKindInvalid, 0, 0, 0);
    for (uint32_t i = 0; i < rootSize; ++i)
        table[i] = invalid;

    uint32_t reversed[288];
    uint8_t longest[1 << kLitRootBits] = {}; // longest code below each root prefix
    for (int s = 0; s < n; ++s) {
        const int len = lengths[s];
        if (len == 0)
            continue;
        reversed[s] = reverseBits(next[len]++, len);
        if (len > rootBits) {
            uint8_t& l = longest[reversed[s] & rootMask];
            if (len > l)
                l = uint8_t(len);
        }
    }
    // Sub-tables, one per root prefix that has long codes.
    uint32_t used = rootSize;
    for (uint32_t p = 0; p < rootSize; ++p) {
        if (longest[p] == 0)
            continue;
        const uint32_t subBits = uint32_t(longest[p]) - uint32_t(rootBits);
        table[p] = entry(kKindLink, subBits, used, uint32_t(rootBits));
        for (uint32_t i = 0; i < (uint32_t(1) << subBits); ++i)
            table[used + i] = invalid;
        used += uint32_t(1) << subBits;
    }
    for (int s = 0; s < n; ++s) {
        const int len = lengths[s];
        if (len == 0)
            continue;
        const uint32_t r = reversed[s];
        if (len <= rootBits) {
            const uint32_t e = symbolEntry(s) | uint32_t(len);
            for (uint32_t i = r; i < rootSize; i += uint32_t(1) << len)
                table[i] = e;
        } else {
            const uint32_t link = table[r & rootMask];
            const uint32_t subBits = entryExtra(link);
            const uint32_t subLen = uint32_t(len - rootBits);
            uint32_t* sub = table + entryValue(link);
            const uint32_t e = symbolEntry(s) | subLen;
            for (uint32_t i = r >> rootBits; i < (uint32_t(1) << subBits); i += uint32_t(1) << subLen)
                sub[i] = e;
        }
    }
    return 0;
}

struct FixedTables {
    uint32_t lit[1 << kLitRootBits];
    uint32_t dist[1 << kDistRootBits];
    FixedTables()
    {
        uint8_t lengths[288];
        for (int s = 0; s < 288; ++s)
            lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        buildTable(lit, lengths, 288, kLitRootBits, litSymbolEntry);
        uint8_t dl[32];
        std::memset(dl, 5, sizeof dl);
        buildTable(dist, dl, 32, kDistRootBits, distSymbolEntry);
    }
};

const FixedTables& fixedTables()
{
    static const FixedTables tables;
    return tables;
}

inline uint64_t load64le(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Takes the inflated bytes in order, in pieces of any size.
class InflateSink {
public:
    virtual void take(const uint8_t* data, size_t size) = 0;

protected:
    ~InflateSink() = default;
};

uint32_t readBE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Where a zlib stream lies: one block, or the bodies of a PNG's IDAT chunks, read where they
// are (the chunks' lengths were checked as the file was walked).
struct InflateInput {
    const uint8_t* first = nullptr; // the first piece
    size_t firstSize = 0;
    size_t total = 0;                   // the bytes of every piece
    const uint8_t* chunksEnd = nullptr; // the end of the last IDAT chunk; null for one block

    // The piece after the one that ends at end: the next IDAT's body, past the CRC and any
    // other chunks between; false after the last.
    bool next(const uint8_t* end, const uint8_t*& piece, size_t& pieceSize) const
    {
        if (!chunksEnd)
            return false;
        for (const uint8_t* q = end + 4; q < chunksEnd;) {
            const uint32_t length = readBE32(q);
            if (std::memcmp(q + 4, "IDAT", 4) == 0) {
                piece = q + 8;
                pieceSize = length;
                return true;
            }
            q += size_t(length) + 12;
        }
        return false;
    }
};

// Back-references reach at most this far back.
constexpr size_t kDeflateWindow = 32768;
// A decode's inflate buffer: the window and 224 kB more, so sliding the window back copies
// 32 kB for every 224 kB inflated.
constexpr size_t kInflateBuffer = 256 * 1024;

// The deflate data of one zlib stream (read from its byte 2, after the zlib header), exactly
// total bytes of it. Without a sink they go into a buffer of total bytes; with one, through a
// buffer of bufferSize bytes (at least the window and a longest match more, or total) that is
// handed to the sink whenever it fills and then keeps only the window's worth. Positions in
// the input count from the stream's first byte, across its pieces.
class Inflater {
public:
    Inflater(const InflateInput& input, uint8_t* buffer, size_t bufferSize, size_t total, InflateSink* sink)
        : input_(input), piece_(input.first), pieceEnd_(input.firstSize), size_(input.total),
          limitBits_(uint64_t(input.total) * 8), pos_(2), buf_(buffer), bufSize_(bufferSize), total_(total),
          sink_(sink), op_(buffer), end_(buffer + (bufferSize < total ? bufferSize : total)), flushed_(buffer)
    {
    }

    int run()
    {
        for (;;) {
            if (bitPos() >= limitBits_)
                return 52;
            refill();
            const uint32_t final = take(1);
            const uint32_t type = take(2);
            int error = 0;
            if (type == 0)
                error = stored();
            else if (type == 1)
                error = block(fixedTables().lit, fixedTables().dist);
            else if (type == 2)
                error = dynamic();
            else
                error = 20;
            if (error != 0)
                return error;
            if (final)
                break;
        }
        if (produced(op_) != total_)
            return sdPngErrorDataShort;
        if (sink_)
            sink_->take(flushed_, size_t(op_ - flushed_));
        return 0;
    }

private:
    uint64_t bitPos() const { return uint64_t(pos_) * 8 - bitCount_; }
    size_t bytePos() const { return size_t(bitPos() >> 3); }
    size_t bytesLeft() const
    {
        const size_t p = bytePos();
        return p < size_ ? size_ - p : 0;
    }
    bool pastEnd() const { return pos_ > size_ && bitPos() > limitBits_; }

    // Bytes of output so far.
    size_t produced(const uint8_t* op) const { return base_ + size_t(op - buf_); }

    // Room for need more bytes at op (end being the buffer's usable end), or
    // sdPngErrorDataLong when the output would pass its total: the buffer goes to the sink
    // and keeps the window's worth at its start.
    int makeRoom(uint8_t*& op, uint8_t*& end, size_t need)
    {
        if (need > total_ - produced(op))
            return sdPngErrorDataLong;
        sink_->take(flushed_, size_t(op - flushed_));
        const size_t keep = size_t(op - buf_) < kDeflateWindow ? size_t(op - buf_) : kDeflateWindow;
        std::memmove(buf_, op - keep, keep);
        base_ += size_t(op - buf_) - keep;
        op = flushed_ = buf_ + keep;
        const size_t left = total_ - base_;
        end = buf_ + (left < bufSize_ ? left : bufSize_);
        return 0;
    }

    // The input byte at position q, which is at or past the current piece's start: the pieces
    // before it are left behind. 0 past the input's end.
    uint8_t byteAt(size_t q)
    {
        while (q >= pieceEnd_) {
            const uint8_t* end = piece_ + (pieceEnd_ - pieceStart_);
            size_t n = 0;
            if (!input_.next(end, piece_, n)) {
                piece_ = end;
                pieceStart_ = pieceEnd_;
                return 0;
            }
            pieceStart_ = pieceEnd_;
            pieceEnd_ += n;
        }
        return piece_[q - pieceStart_];
    }

    // At least 56 bits in the buffer afterwards; past the input it reads zeros (callers test
    // the position against the input's end).
    inline void refill()
    {
        if (pos_ + 8 <= pieceEnd_) {
            bits_ |= load64le(piece_ + (pos_ - pieceStart_)) << bitCount_;
            pos_ += (63 - bitCount_) >> 3;
            bitCount_ |= 56;
        } else {
            while (bitCount_ <= 56) {
                const uint64_t b = pos_ < size_ ? byteAt(pos_) : 0;
                bits_ |= b << bitCount_;
                ++pos_;
                bitCount_ += 8;
            }
        }
    }
    inline uint32_t peek(uint32_t n) const { return uint32_t(bits_ & ((uint64_t(1) << n) - 1)); }
    inline void drop(uint32_t n)
    {
        bits_ >>= n;
        bitCount_ -= n;
    }
    inline uint32_t take(uint32_t n)
    {
        const uint32_t v = peek(n);
        drop(n);
        return v;
    }

    // One table look-up (and a sub-table one for long codes); the caller has refilled.
    inline uint32_t lookup(const uint32_t* table, uint32_t rootBits)
    {
        uint32_t e = table[peek(rootBits)];
        if (entryKind(e) == kKindLink) {
            drop(rootBits);
            e = table[entryValue(e) + peek(entryExtra(e))];
        }
        return e;
    }
    int symbolError() const { return bitPos() >= limitBits_ ? 10 : 11; }

    // Room for one more byte of output: 0, or the error that stops the block.
    int roomForOne()
    {
        return op_ == end_ ? makeRoom(op_, end_, 1) : 0;
    }

    int stored()
    {
        drop(bitCount_ & 7);
        const size_t p = bytePos();
        if (p >= size_ || size_ - p < 5)
            return 52;
        // Whole bytes from here on: LEN and NLEN, then the data, the bytes still in the bit
        // buffer first.
        refill();
        uint32_t len = take(16);
        const uint32_t nlen = take(16);
        if (len + nlen != 65535)
            return 21;
        if (len > size_ - (p + 4))
            return 23;
        if (len > total_ - produced(op_))
            return sdPngErrorDataLong;
        for (; len > 0 && bitCount_ >= 8; --len) {
            if (int error = roomForOne())
                return error;
            *op_++ = uint8_t(take(8));
        }
        if (len == 0)
            return 0;
        bits_ = 0; // may hold a byte read ahead
        while (len > 0) {
            byteAt(pos_); // moves to the piece that holds pos_
            if (pos_ >= pieceEnd_)
                return 23;
            if (int error = roomForOne())
                return error;
            size_t n = pieceEnd_ - pos_;
            if (n > len)
                n = len;
            if (n > size_t(end_ - op_))
                n = size_t(end_ - op_);
            std::memcpy(op_, piece_ + (pos_ - pieceStart_), n);
            op_ += n;
            pos_ += n;
            len -= uint32_t(n);
        }
        return 0;
    }

    int dynamic()
    {
        if (bytesLeft() < 3)
            return 49;
        refill();
        const uint32_t hlit = take(5) + 257;
        const uint32_t hdist = take(5) + 1;
        const uint32_t hclen = take(4) + 4;
        // Codes for 286 and 287, or for distances 30 and 31, would name symbols that do not exist.
        if (hlit > 286 || hdist > 30)
            return 11;
        uint8_t clLengths[19] = {};
        for (uint32_t i = 0; i < hclen; ++i) {
            if (bitCount_ < 3)
                refill();
            clLengths[kCodeLengthOrder[i]] = uint8_t(take(3));
        }
        uint32_t clTable[1 << kCodeLengthRootBits];
        if (buildTable(clTable, clLengths, 19, kCodeLengthRootBits, plainSymbolEntry) != 0)
            return 55;

        uint8_t lengths[288 + 32] = {};
        const uint32_t total = hlit + hdist;
        uint32_t i = 0;
        while (i < total) {
            refill();
            const uint32_t e = clTable[peek(kCodeLengthRootBits)];
            if (entryKind(e) == kKindInvalid)
                return symbolError();
            drop(entryBits(e));
            if (pastEnd())
                return 10;
            const uint32_t sym = entryValue(e);
            if (sym < 16) {
                lengths[i++] = uint8_t(sym);
                continue;
            }
            if (bytePos() >= size_)
                return 50;
            uint32_t repeat;
            uint8_t value = 0;
            int overrun;
            if (sym == 16) {
                if (i == 0)
                    return sdPngErrorRepeatFirst;
                repeat = 3 + take(2);
                value = lengths[i - 1];
                overrun = 13;
            } else if (sym == 17) {
                repeat = 3 + take(3);
                overrun = 14;
            } else if (sym == 18) {
                repeat = 11 + take(7);
                overrun = 15;
            } else {
                return 16;
            }
            if (repeat > total - i)
                return overrun;
            std::memset(lengths + i, value, repeat);
            i += repeat;
        }
        if (lengths[256] == 0)
            return 64;
        // Both tables live with the inflater: a block needs them only while it runs.
        if (!litTable_) {
            litTable_.reset(new (std::nothrow) uint32_t[kLitTableSize + kDistTableSize]);
            if (!litTable_)
                return sdPngErrorImageTooLarge;
        }
        uint32_t* lit = litTable_.get();
        uint32_t* dist = lit + kLitTableSize;
        if (buildTable(lit, lengths, int(hlit), kLitRootBits, litSymbolEntry) != 0 ||
            buildTable(dist, lengths + hlit, int(hdist), kDistRootBits, distSymbolEntry) != 0)
            return 55;
        return block(lit, dist);
    }

    // Stores a decoded literal: 0, or the error that stops the block.
    inline int literal(uint32_t e, uint8_t*& op, uint8_t*& end)
    {
        drop(entryBits(e));
        if (pastEnd())
            return 10;
        if (op == end) {
            if (int error = makeRoom(op, end, 1))
                return error;
        }
        *op++ = uint8_t(entryValue(e));
        return 0;
    }

    int block(const uint32_t* lit, const uint32_t* dist)
    {
        uint8_t* op = op_;
        uint8_t* end = end_;
        int error = 0;
        for (;;) {
            refill();
            uint32_t e = lookup(lit, kLitRootBits);
            if (entryKind(e) == kKindPlain) {
                if ((error = literal(e, op, end)) != 0)
                    break;
                // A second literal without refilling: 56 bits cover two codes of 15.
                e = lookup(lit, kLitRootBits);
                if (entryKind(e) == kKindPlain) {
                    if ((error = literal(e, op, end)) != 0)
                        break;
                    continue;
                }
                // A length and distance with their extra bits take up to 48 bits.
                if (bitCount_ < 48)
                    refill();
            }
            const uint32_t kind = entryKind(e);
            if (kind == kKindInvalid) {
                error = symbolError();
                break;
            }
            drop(entryBits(e));
            if (pastEnd()) {
                error = 10;
                break;
            }
            if (kind == kKindEnd)
                break;
            // Length, then distance.
            if (bitPos() >= limitBits_) {
                error = 51;
                break;
            }
            size_t length = entryValue(e) + take(entryExtra(e));
            const uint32_t d = lookup(dist, kDistRootBits);
            const uint32_t dkind = entryKind(d);
            if (dkind == kKindInvalid) {
                error = symbolError();
                break;
            }
            drop(entryBits(d));
            if (pastEnd()) {
                error = 10;
                break;
            }
            if (dkind == kKindBadDist) {
                error = 18;
                break;
            }
            if (bitPos() >= limitBits_) {
                error = 51;
                break;
            }
            const size_t distance = entryValue(d) + take(entryExtra(d));
            if (distance > produced(op)) {
                error = sdPngErrorDistanceTooFar;
                break;
            }
            if (length > size_t(end - op)) {
                if ((error = makeRoom(op, end, length)) != 0)
                    break;
            }
            const uint8_t* from = op - distance;
            if (distance >= 8 && size_t(end - op) >= length + 8) {
                // Eight bytes at a time; the overshoot stays inside the buffer and is
                // overwritten by what follows.
                uint8_t* o = op;
                const uint8_t* const stop = op + length;
                do {
                    std::memcpy(o, from, 8);
                    o += 8;
                    from += 8;
                } while (o < stop);
            } else if (distance == 1) {
                std::memset(op, *from, length);
            } else {
                for (size_t k = 0; k < length; ++k)
                    op[k] = from[k];
            }
            op += length;
        }
        op_ = op;
        end_ = end;
        return error;
    }

    const InflateInput input_;
    const uint8_t* piece_; // the piece being read: positions pieceStart_ .. pieceEnd_
    size_t pieceStart_ = 0, pieceEnd_;
    size_t size_;
    uint64_t limitBits_;
    size_t pos_;
    uint64_t bits_ = 0;
    uint32_t bitCount_ = 0;
    uint8_t* const buf_;
    const size_t bufSize_;
    const size_t total_;
    InflateSink* const sink_;
    size_t base_ = 0; // output bytes before buf_[0]
    uint8_t* op_;
    uint8_t* end_;     // where the buffer's room ends for now
    uint8_t* flushed_; // what lies before was given to the sink
    std::unique_ptr<uint32_t[]> litTable_;
};

// Deflate cannot expand by more than 1032 to 1 (258 bytes from two one-bit codes): a stream
// too short for its promised size fails before the output is allocated.
bool cannotReach(size_t compressed, size_t expected)
{
    return expected / 1032 > compressed + 1;
}

int checkZlibHeader(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 53;
    if ((uint32_t(data[0]) * 256 + data[1]) % 31 != 0)
        return 24;
    if ((data[0] & 15) != 8 || (data[0] >> 4) > 7)
        return 25;
    if (data[1] & 0x20)
        return 26;
    return 0;
}

int inflateZlib(uint8_t* out, const uint8_t* data, size_t size, size_t expected)
{
    InflateInput input;
    input.first = data;
    input.firstSize = input.total = size;
    Inflater inflater(input, out, expected, expected, nullptr);
    return inflater.run();
}

// ---------------------------------------------------------------------------------------------
// Scanlines

inline uint8_t paeth(int a, int b, int c)
{
    const int pa = b > c ? b - c : c - b;
    const int pb = a > c ? a - c : c - a;
    const int pc = (a + b - 2 * c) < 0 ? -(a + b - 2 * c) : a + b - 2 * c;
    if (pa <= pb && pa <= pc)
        return uint8_t(a);
    return pb <= pc ? uint8_t(b) : uint8_t(c);
}

template <size_t Bpp>
void unfilterFixed(uint8_t* row, const uint8_t* prev, size_t n, int type)
{
    switch (type) {
    case 1:
        for (size_t i = Bpp; i < n; ++i)
            row[i] = uint8_t(row[i] + row[i - Bpp]);
        break;
    case 2:
        if (prev)
            for (size_t i = 0; i < n; ++i)
                row[i] = uint8_t(row[i] + prev[i]);
        break;
    case 3:
        if (prev) {
            for (size_t i = 0; i < Bpp && i < n; ++i)
                row[i] = uint8_t(row[i] + (prev[i] >> 1));
            for (size_t i = Bpp; i < n; ++i)
                row[i] = uint8_t(row[i] + ((row[i - Bpp] + prev[i]) >> 1));
        } else {
            for (size_t i = Bpp; i < n; ++i)
                row[i] = uint8_t(row[i] + (row[i - Bpp] >> 1));
        }
        break;
    case 4:
        if (prev) {
            for (size_t i = 0; i < Bpp && i < n; ++i)
                row[i] = uint8_t(row[i] + prev[i]);
            for (size_t i = Bpp; i < n; ++i)
                row[i] = uint8_t(row[i] + paeth(row[i - Bpp], prev[i], prev[i - Bpp]));
        } else {
            for (size_t i = Bpp; i < n; ++i)
                row[i] = uint8_t(row[i] + row[i - Bpp]);
        }
        break;
    default:
        break;
    }
}

#if defined(__SSE2__)
// Average and Paeth carry a dependency from pixel to pixel, but the bytes of one pixel are
// independent: one pixel per step in 16-bit lanes, the same arithmetic as the scalar code.
template <size_t Bpp>
inline __m128i loadPixel(const uint8_t* p)
{
    uint64_t v = 0;
    std::memcpy(&v, p, Bpp);
    return _mm_unpacklo_epi8(_mm_cvtsi64_si128(int64_t(v)), _mm_setzero_si128());
}

template <size_t Bpp>
inline void storePixel(uint8_t* p, __m128i v)
{
    const uint64_t bytes = uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(v, v)));
    std::memcpy(p, &bytes, Bpp);
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

template <size_t Bpp>
void unfilterPaethWide(uint8_t* row, const uint8_t* prev, size_t n)
{
    const __m128i byteMask = _mm_set1_epi16(0xFF);
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    for (size_t i = 0; i + Bpp <= n; i += Bpp) {
        const __m128i b = loadPixel<Bpp>(prev + i);
        const __m128i p = _mm_sub_epi16(b, c), q = _mm_sub_epi16(a, c);
        const __m128i pa = abs16(p), pb = abs16(q), pc = abs16(_mm_add_epi16(p, q));
        const __m128i least = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
        const __m128i useA = _mm_cmpeq_epi16(pa, least);
        const __m128i useB = _mm_andnot_si128(useA, _mm_cmpeq_epi16(pb, least));
        const __m128i useC = _mm_andnot_si128(_mm_or_si128(useA, useB), _mm_set1_epi16(-1));
        const __m128i predictor = _mm_or_si128(_mm_or_si128(_mm_and_si128(useA, a), _mm_and_si128(useB, b)),
                                               _mm_and_si128(useC, c));
        a = _mm_and_si128(_mm_add_epi16(loadPixel<Bpp>(row + i), predictor), byteMask);
        storePixel<Bpp>(row + i, a);
        c = b;
    }
}

template <size_t Bpp>
void unfilterAverageWide(uint8_t* row, const uint8_t* prev, size_t n)
{
    const __m128i byteMask = _mm_set1_epi16(0xFF);
    __m128i a = _mm_setzero_si128();
    for (size_t i = 0; i + Bpp <= n; i += Bpp) {
        const __m128i avg = _mm_srli_epi16(_mm_add_epi16(a, loadPixel<Bpp>(prev + i)), 1);
        a = _mm_and_si128(_mm_add_epi16(loadPixel<Bpp>(row + i), avg), byteMask);
        storePixel<Bpp>(row + i, a);
    }
}
#endif

template <size_t Bpp>
void unfilterRowFor(uint8_t* row, const uint8_t* prev, size_t n, int type)
{
#if defined(__SSE2__)
    // Rows are whole pixels whenever there are 3 or more bytes per pixel.
    if (Bpp >= 3 && prev != nullptr && n % Bpp == 0) {
        if (type == 4) {
            unfilterPaethWide<Bpp>(row, prev, n);
            return;
        }
        if (type == 3) {
            unfilterAverageWide<Bpp>(row, prev, n);
            return;
        }
    }
#endif
    unfilterFixed<Bpp>(row, prev, n, type);
}

// Reconstructs one row in place; prev is the previous reconstructed row or null.
int unfilterRow(uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, int type)
{
    if (type > 4)
        return 36;
    if (type == 0)
        return 0;
    switch (bpp) {
    case 1: unfilterFixed<1>(row, prev, n, type); break;
    case 2: unfilterFixed<2>(row, prev, n, type); break;
    case 3: unfilterRowFor<3>(row, prev, n, type); break;
    case 4: unfilterRowFor<4>(row, prev, n, type); break;
    case 6: unfilterRowFor<6>(row, prev, n, type); break;
    default: unfilterRowFor<8>(row, prev, n, type); break;
    }
    return 0;
}

struct Layout {
    int channels = 1;
    size_t bitsPerPixel = 8;
    size_t bytesPerPixel = 1; // for the filters: at least 1
};

Layout layoutOf(const sdPngInfo& info)
{
    Layout l;
    switch (info.colorType) {
    case 2: l.channels = 3; break;
    case 4: l.channels = 2; break;
    case 6: l.channels = 4; break;
    default: l.channels = 1; break;
    }
    l.bitsPerPixel = size_t(l.channels) * size_t(info.bitDepth);
    l.bytesPerPixel = l.bitsPerPixel < 8 ? 1 : l.bitsPerPixel / 8;
    return l;
}

size_t rowBytes(size_t width, size_t bitsPerPixel) { return (width * bitsPerPixel + 7) / 8; }

struct Pass {
    uint32_t x0, y0, dx, dy;
};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

uint32_t passSize(uint32_t full, uint32_t start, uint32_t step)
{
    return full > start ? (full - start + step - 1) / step : 0;
}

// Converts count pixels of one reconstructed row to RGBA8, dstStep bytes apart.
class RowConverter {
public:
    explicit RowConverter(const sdPngInfo& info) : info_(info)
    {
        if (info.palette != nullptr)
            std::memcpy(palette_, info.palette, size_t(info.paletteSize) * 4);
    }

    int operator()(const uint8_t* src, size_t count, uint8_t* dst, size_t dstStep) const
    {
        const int depth = info_.bitDepth;
        const bool key = info_.keyDefined != 0;
        switch (info_.colorType) {
        case 0:
            if (depth == 8) {
                for (size_t i = 0; i < count; ++i, dst += dstStep) {
                    const uint8_t v = src[i];
                    dst[0] = dst[1] = dst[2] = v;
                    dst[3] = key && v == info_.keyR ? 0 : 255;
                }
            } else if (depth == 16) {
                for (size_t i = 0; i < count; ++i, dst += dstStep, src += 2) {
                    const int v = src[0] << 8 | src[1];
                    dst[0] = dst[1] = dst[2] = src[0];
                    dst[3] = key && v == info_.keyR ? 0 : 255;
                }
            } else {
                const int mask = (1 << depth) - 1;
                const int scale = 255 / mask;
                for (size_t i = 0; i < count; ++i, dst += dstStep) {
                    const size_t bit = i * size_t(depth);
                    const int v = (src[bit >> 3] >> (8 - depth - int(bit & 7))) & mask;
                    dst[0] = dst[1] = dst[2] = uint8_t(v * scale);
                    dst[3] = key && v == info_.keyR ? 0 : 255;
                }
            }
            return 0;
        case 2:
            if (depth == 8) {
                if (key) {
                    for (size_t i = 0; i < count; ++i, dst += dstStep, src += 3) {
                        dst[0] = src[0];
                        dst[1] = src[1];
                        dst[2] = src[2];
                        dst[3] = src[0] == info_.keyR && src[1] == info_.keyG && src[2] == info_.keyB ? 0 : 255;
                    }
                } else {
                    for (size_t i = 0; i < count; ++i, dst += dstStep, src += 3) {
                        dst[0] = src[0];
                        dst[1] = src[1];
                        dst[2] = src[2];
                        dst[3] = 255;
                    }
                }
            } else {
                for (size_t i = 0; i < count; ++i, dst += dstStep, src += 6) {
                    const int r = src[0] << 8 | src[1], g = src[2] << 8 | src[3], b = src[4] << 8 | src[5];
                    dst[0] = src[0];
                    dst[1] = src[2];
                    dst[2] = src[4];
                    dst[3] = key && r == info_.keyR && g == info_.keyG && b == info_.keyB ? 0 : 255;
                }
            }
            return 0;
        case 3: {
            const uint32_t entries = uint32_t(info_.paletteSize);
            if (depth == 8) {
                for (size_t i = 0; i < count; ++i, dst += dstStep) {
                    const uint32_t v = src[i];
                    if (v >= entries)
                        return 46;
                    std::memcpy(dst, palette_ + v * 4, 4);
                }
            } else {
                const uint32_t mask = (1u << depth) - 1;
                for (size_t i = 0; i < count; ++i, dst += dstStep) {
                    const size_t bit = i * size_t(depth);
                    const uint32_t v = (uint32_t(src[bit >> 3]) >> (8 - depth - int(bit & 7))) & mask;
                    if (v >= entries)
                        return 47;
                    std::memcpy(dst, palette_ + v * 4, 4);
                }
            }
            return 0;
        }
        case 4: {
            const size_t step = depth == 8 ? 2 : 4;
            const size_t alpha = depth == 8 ? 1 : 2;
            for (size_t i = 0; i < count; ++i, dst += dstStep, src += step) {
                dst[0] = dst[1] = dst[2] = src[0];
                dst[3] = src[alpha];
            }
            return 0;
        }
        default:
            if (depth == 8) {
                if (dstStep == 4) {
                    std::memcpy(dst, src, count * 4);
                } else {
                    for (size_t i = 0; i < count; ++i, dst += dstStep, src += 4)
                        std::memcpy(dst, src, 4);
                }
            } else {
                for (size_t i = 0; i < count; ++i, dst += dstStep, src += 8) {
                    dst[0] = src[0];
                    dst[1] = src[2];
                    dst[2] = src[4];
                    dst[3] = src[6];
                }
            }
            return 0;
        }
    }

private:
    const sdPngInfo& info_;
    uint8_t palette_[1024] = {};
};

// Copies bits of pixel `from` in src to pixel `to` in dst (both packed, MSB first).
void copyPixelBits(uint8_t* dst, size_t to, const uint8_t* src, size_t from, size_t bits)
{
    if (bits >= 8) {
        std::memcpy(dst + to * (bits / 8), src + from * (bits / 8), bits / 8);
        return;
    }
    const size_t sb = from * bits, db = to * bits;
    const uint32_t mask = (1u << bits) - 1;
    const uint32_t v = (uint32_t(src[sb >> 3]) >> (8 - bits - (sb & 7))) & mask;
    const uint32_t shift = uint32_t(8 - bits - (db & 7));
    dst[db >> 3] = uint8_t((dst[db >> 3] & ~(mask << shift)) | (v << shift));
}

// Where a decoded image goes: the caller's bytes (RGBA8 or raw), or a new array of ARGB words
// (A << 24 | R << 16 | G << 8 | B) that the caller then owns.
struct Output {
    std::vector<uint8_t>* bytes = nullptr;
    bool wantArgb = false;
    uint32_t* argb = nullptr;
    uint32_t alphaAnd = 0xFF000000u; // the AND of every ARGB word's alpha

    void discard()
    {
        if (bytes)
            bytes->clear();
        sdFreePixels(argb);
        argb = nullptr;
    }
};

// RGBA8 pixels, count of them step bytes apart, become ARGB words in place.
inline void swizzleToArgb(uint8_t* p, size_t count, size_t step, uint32_t& alphaAnd)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "RGBA bytes read as one word");
    uint32_t all = alphaAnd;
    for (size_t i = 0; i < count; ++i, p += step) {
        uint32_t v;
        std::memcpy(&v, p, 4); // A << 24 | B << 16 | G << 8 | R
        v = (v & 0xFF00FF00u) | (v & 0xFFu) << 16 | (v >> 16 & 0xFFu);
        std::memcpy(p, &v, 4);
        all &= v;
    }
    alphaAnd = all & 0xFF000000u;
}

// Takes the inflated scanlines as they come, a row at a time: reconstructs each against the
// row before it and writes it to the image, RGBA8 (or ARGB words) with convert, else the
// packed raw pixels. Two rows are all it keeps besides the image. The first error stops the
// rows; the inflater runs on, as its own errors come first.
class ScanlineRows final : public InflateSink {
public:
    ScanlineRows(const sdPngInfo& info, Output& o, bool convert)
        : info_(info), o_(o), l_(layoutOf(info)), w_(info.width),
          asIs_(!convert || (info.colorType == 6 && info.bitDepth == 8)), argb_(o.wantArgb && convert)
    {
        if (info.interlaceMethod == 0) {
            passes_[0] = {0, 0, 1, 1};
            passCount_ = 1;
        } else {
            for (const Pass& p : kAdam7)
                if (passSize(info.width, p.x0, p.dx) != 0 && passSize(info.height, p.y0, p.dy) != 0)
                    passes_[passCount_++] = p;
        }
    }

    // Makes the image and the row buffers: 0 or sdPngErrorImageTooLarge.
    int begin()
    {
        const size_t h = info_.height;
        if (!asIs_) {
            converter_.reset(new (std::nothrow) RowConverter(info_));
            if (!converter_)
                return sdPngErrorImageTooLarge;
        }
        if (argb_) {
            // Every pixel is written (the Adam7 passes cover them all), so no clearing.
            o_.argb = sdAllocPixels(w_ * h);
            if (!o_.argb)
                return sdPngErrorImageTooLarge;
            image_ = reinterpret_cast<uint8_t*>(o_.argb);
        } else {
            // A vector cannot be asked without exceptions; out of memory is a code here too.
            try {
                o_.bytes->assign(asIs_ ? (w_ * h * l_.bitsPerPixel + 7) / 8 : w_ * h * 4, 0);
            } catch (const std::bad_alloc&) {
                return sdPngErrorImageTooLarge;
            }
            image_ = o_.bytes->data();
        }
        const size_t line = 1 + rowBytes(w_, l_.bitsPerPixel);
        rows_.reset(new (std::nothrow) uint8_t[2 * line]);
        if (!rows_)
            return sdPngErrorImageTooLarge;
        row_ = rows_.get();
        prev_ = row_ + line;
        startPass();
        return 0;
    }

    void take(const uint8_t* data, size_t size) override
    {
        while (size > 0 && error_ == 0 && pass_ < passCount_) {
            const size_t n = line_ - fill_ < size ? line_ - fill_ : size;
            std::memcpy(row_ + fill_, data, n);
            fill_ += n;
            data += n;
            size -= n;
            if (fill_ < line_)
                break;
            error_ = writeRow();
            std::swap(row_, prev_);
            fill_ = 0;
            if (++r_ == passHeight_) {
                ++pass_;
                startPass();
            }
        }
    }

    int error() const { return error_; }

private:
    void startPass()
    {
        if (pass_ >= passCount_)
            return;
        const Pass& p = passes_[pass_];
        passWidth_ = passSize(info_.width, p.x0, p.dx);
        passHeight_ = passSize(info_.height, p.y0, p.dy);
        line_ = 1 + rowBytes(passWidth_, l_.bitsPerPixel);
        r_ = 0;
    }

    int writeRow()
    {
        const size_t rb = line_ - 1;
        uint8_t* const row = row_ + 1;
        if (int error = unfilterRow(row, r_ == 0 ? nullptr : prev_ + 1, rb, l_.bytesPerPixel, row_[0]))
            return error;
        const Pass& p = passes_[pass_];
        const size_t y = p.y0 + r_ * p.dy;
        const size_t w = w_;
        uint8_t* const image = image_;
        if (info_.interlaceMethod == 0) {
            if (!asIs_) {
                if (int error = (*converter_)(row, w, image + y * w * 4, 4))
                    return error;
                if (argb_)
                    swizzleToArgb(image + y * w * 4, w, 4, o_.alphaAnd);
            } else if (argb_) {
                std::memcpy(image + y * rb, row, rb);
                swizzleToArgb(image + y * rb, w, 4, o_.alphaAnd);
            } else if (l_.bitsPerPixel >= 8 || (w * l_.bitsPerPixel) % 8 == 0) {
                std::memcpy(image + y * rb, row, rb);
            } else {
                for (size_t x = 0; x < w; ++x)
                    copyPixelBits(image, y * w + x, row, x, l_.bitsPerPixel);
            }
            return 0;
        }
        const size_t pw = passWidth_;
        if (!asIs_) {
            if (int error = (*converter_)(row, pw, image + (y * w + p.x0) * 4, p.dx * 4))
                return error;
            if (argb_)
                swizzleToArgb(image + (y * w + p.x0) * 4, pw, p.dx * 4, o_.alphaAnd);
        } else if (argb_) {
            for (size_t c = 0; c < pw; ++c)
                std::memcpy(image + (y * w + p.x0 + c * p.dx) * 4, row + c * 4, 4);
            swizzleToArgb(image + (y * w + p.x0) * 4, pw, p.dx * 4, o_.alphaAnd);
        } else {
            for (size_t c = 0; c < pw; ++c)
                copyPixelBits(image, y * w + p.x0 + c * p.dx, row, c, l_.bitsPerPixel);
        }
        return 0;
    }

    const sdPngInfo& info_;
    Output& o_;
    const Layout l_;
    const size_t w_;
    const bool asIs_, argb_;
    std::unique_ptr<RowConverter> converter_;
    uint8_t* image_ = nullptr;
    Pass passes_[7] = {};
    uint32_t passCount_ = 0, pass_ = 0;
    size_t passWidth_ = 0, passHeight_ = 0, line_ = 0, r_ = 0, fill_ = 0;
    std::unique_ptr<uint8_t[]> rows_;
    uint8_t* row_ = nullptr; // the row being filled, filter byte first
    uint8_t* prev_ = nullptr; // the row before it, reconstructed
    int error_ = 0;
};

size_t scanlineBytes(const sdPngInfo& info)
{
    const Layout l = layoutOf(info);
    if (info.interlaceMethod == 0)
        return size_t(info.height) * (1 + rowBytes(info.width, l.bitsPerPixel));
    size_t total = 0;
    for (const Pass& p : kAdam7) {
        const size_t pw = passSize(info.width, p.x0, p.dx), ph = passSize(info.height, p.y0, p.dy);
        if (pw != 0 && ph != 0)
            total += ph * (1 + rowBytes(pw, l.bitsPerPixel));
    }
    return total;
}

int decodeImage(sdPngInfo& info, Output& out, const InflateInput& zlib, bool convert)
{
    // The header's two bytes may lie in two pieces.
    uint8_t header[2] = {};
    size_t got = 0;
    const uint8_t* piece = zlib.first;
    for (size_t n = zlib.firstSize; got < 2;) {
        for (; n > 0 && got < 2; --n)
            header[got++] = *piece++;
        if (got < 2 && !zlib.next(piece, piece, n))
            break;
    }
    if (int error = checkZlibHeader(header, got))
        return error;
    const size_t expected = scanlineBytes(info);
    if (cannotReach(zlib.total, expected))
        return sdPngErrorDataShort;
    ScanlineRows rows(info, out, convert);
    if (int error = rows.begin())
        return error;
    // The inflater's buffer: the window, then room for a few rows' worth at a time.
    const size_t bufferSize = expected < kInflateBuffer ? expected : kInflateBuffer;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufferSize]);
    if (!buffer)
        return sdPngErrorImageTooLarge;
    Inflater inflater(zlib, buffer.get(), bufferSize, expected, &rows);
    if (int error = inflater.run())
        return error;
    return rows.error();
}

} // namespace

void sdPngInfo::releasePalette()
{
    delete[] palette;
    palette = nullptr;
    paletteSize = 0;
}

void sdPngReadHeader(sdPngInfo& info, const uint8_t* data, size_t size)
{
    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (data == nullptr || size <= 28) {
        info.error = 27;
        return;
    }
    if (std::memcmp(data, kSignature, 8) != 0) {
        info.error = 28;
        return;
    }
    if (std::memcmp(data + 12, "IHDR", 4) != 0) {
        info.error = 29;
        return;
    }
    info.width = readBE32(data + 16);
    info.height = readBE32(data + 20);
    info.bitDepth = data[24];
    info.colorType = data[25];
    info.compressionMethod = data[26];
    info.filterMethod = data[27];
    info.interlaceMethod = data[28];
    if (info.compressionMethod != 0) {
        info.error = 32;
        return;
    }
    if (info.filterMethod != 0) {
        info.error = 33;
        return;
    }
    if (info.interlaceMethod > 1) {
        info.error = 34;
        return;
    }
    const int d = info.bitDepth;
    switch (info.colorType) {
    case 0:
        if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16)
            info.error = 37;
        break;
    case 3:
        if (d != 1 && d != 2 && d != 4 && d != 8)
            info.error = 37;
        break;
    case 2:
    case 4:
    case 6:
        if (d != 8 && d != 16)
            info.error = 37;
        break;
    default:
        info.error = 31;
        break;
    }
    if (info.error != 0)
        return;
    if (info.width == 0 || info.height == 0 || info.width > uint32_t(sdImageMaxSide) ||
        info.height > uint32_t(sdImageMaxSide) ||
        uint64_t(info.width) * info.height > uint64_t(sdImageMaxPixels))
        info.error = sdPngErrorImageTooLarge;
}

namespace {

void decodeFile(sdPngInfo& info, Output& out, const uint8_t* data, size_t size, bool convert)
{
    info.releasePalette();
    info.keyR = info.keyG = info.keyB = 0;
    info.keyDefined = 0;
    info.error = 0;
    if (data == nullptr || size == 0) {
        info.error = 48;
        return;
    }
    sdPngReadHeader(info, data, size);
    if (info.error != 0)
        return;

    // The IDAT bodies are inflated where they lie.
    InflateInput idats;
    size_t p = 33;
    for (;;) {
        if (p + 8 >= size) {
            info.error = 30;
            break;
        }
        const uint32_t length = readBE32(data + p);
        if (length > 0x7FFFFFFFu) {
            info.error = 63;
            break;
        }
        if (size - p < 12 || length > size - p - 12) {
            info.error = 35;
            break;
        }
        const uint8_t* type = data + p + 4;
        const uint8_t* body = data + p + 8;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (idats.first == nullptr) {
                idats.first = body;
                idats.firstSize = length;
            }
            idats.total += length;
            idats.chunksEnd = body + length + 4;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            if (idats.first == nullptr)
                info.error = sdPngErrorNoImageData;
            else
                info.error = decodeImage(info, out, idats, convert);
            break;
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            if (length % 3 != 0 || length == 0) {
                info.error = sdPngErrorBadPaletteLength;
                break;
            }
            const uint32_t entries = length / 3;
            if (entries > 256) {
                info.error = 38;
                break;
            }
            if (info.palette == nullptr)
                info.palette = new (std::nothrow) uint8_t[1024]();
            if (info.palette == nullptr) {
                info.error = sdPngErrorImageTooLarge;
                break;
            }
            for (uint32_t i = 0; i < entries; ++i) {
                info.palette[i * 4 + 0] = body[i * 3 + 0];
                info.palette[i * 4 + 1] = body[i * 3 + 1];
                info.palette[i * 4 + 2] = body[i * 3 + 2];
                info.palette[i * 4 + 3] = 255;
            }
            info.paletteSize = int32_t(entries);
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            if (info.colorType == 3) {
                if (length > uint32_t(info.paletteSize)) {
                    info.error = 39;
                    break;
                }
                for (uint32_t i = 0; i < length; ++i)
                    info.palette[i * 4 + 3] = body[i];
            } else if (info.colorType == 0) {
                if (length != 2) {
                    info.error = 40;
                    break;
                }
                info.keyR = info.keyG = info.keyB = int32_t(body[0]) << 8 | body[1];
            } else if (info.colorType == 2) {
                if (length != 6) {
                    info.error = 41;
                    break;
                }
                info.keyR = int32_t(body[0]) << 8 | body[1];
                info.keyG = int32_t(body[2]) << 8 | body[3];
                info.keyB = int32_t(body[4]) << 8 | body[5];
            } else {
                info.error = 42;
                break;
            }
            info.keyDefined = 1;
        } else if ((type[0] & 0x20) == 0) {
            info.error = 69;
            break;
        }
        p += size_t(length) + 12;
    }
    if (info.error != 0)
        out.discard();
}

} // namespace

void sdPngDecode(sdPngInfo& info, std::vector<uint8_t>& out, const uint8_t* data, size_t size, bool convert)
{
    out.clear();
    Output o;
    o.bytes = &out;
    decodeFile(info, o, data, size, convert);
}

uint32_t* sdPngDecodeArgb(sdPngInfo& info, const uint8_t* data, size_t size, bool& hasAlpha)
{
    Output o;
    o.wantArgb = true;
    decodeFile(info, o, data, size, true);
    hasAlpha = o.argb && o.alphaAnd != 0xFF000000u;
    return o.argb;
}

int32_t sdPngInflateZlib(std::vector<uint8_t>& out, const uint8_t* data, size_t size, size_t expectedSize)
{
    out.clear();
    if (data == nullptr)
        size = 0;
    if (int error = checkZlibHeader(data, size))
        return error;
    if (cannotReach(size, expectedSize))
        return sdPngErrorDataShort;
    try {
        out.resize(expectedSize);
    } catch (const std::bad_alloc&) {
        return sdPngErrorImageTooLarge;
    }
    const int error = inflateZlib(out.data(), data, size, expectedSize);
    if (error != 0)
        out.clear();
    return error;
}
