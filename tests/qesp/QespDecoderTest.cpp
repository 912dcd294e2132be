// Block decoder: tables, the 100 kernels against the scalar reference (native
// and portable lanes, and the eight-block AVX2 kernels against the SSE2 ones),
// the dispatch's failure cases and the cluster decoder.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "QespDecoder.h"
#include "QespKernels.h"
#include "QespOctet.h"
#include "QespReference.h"

namespace {

using KernelFn = const uint8_t* (*)(const uint8_t*, float, float, float, float, float, float, float*, float*);

// Wraps one kernel instance in the plain KernelFn signature. The lane type and both kinds are
// template arguments, so each pair is a function of its own whose address can go into a table.
template <int32_t A, int32_t B>
const uint8_t* portableKernel(const uint8_t* c, float sa, float sb, float oa, float ob, float la,
                              float lb, float* l, float* r) {
    return QespKernels::decodeKernel<QespKernels::cPortableLanes, A, B>(c, sa, sb, oa, ob, la, lb, l, r);
}

// Expands 0..99 into one entry per pair: the tens digit is kind A and the ones digit kind B, so
// entry 27 holds kinds (2, 7). Lookups must use kindA * 10 + kindB to match.
template <size_t... I>
std::array<KernelFn, 100> makePortableTable(std::index_sequence<I...>) {
    return {{&portableKernel<int32_t(I / 10), int32_t(I % 10)>...}};
}

const std::array<KernelFn, 100>& portableKernels() {
    // The table is built on the first call and then shared, which lets the return value be a
    // reference.
    static const auto table = makePortableTable(std::make_index_sequence<100>{});
    return table;
}

using QuadFn = void (*)(const uint8_t*, int32_t, const float*, const float*, const float*, float*, float*);

// Quad kernels get the whole step, offset and kind-factor tables instead of ready values, because
// each of the four blocks carries its own header indices. blockBytes is the distance from one
// block to the next.
template <int32_t A, int32_t B>
void portableQuad(const uint8_t* blocks, int32_t blockBytes, const float* st, const float* ot, const float* kf,
                  float* l, float* r) {
    QespKernels::decodeQuadKernel<QespKernels::cPortableLanes, A, B>(blocks, blockBytes, st, ot, kf, l, r);
}

template <size_t... I>
std::array<QuadFn, 100> makePortableQuads(std::index_sequence<I...>) {
    return {{&portableQuad<int32_t(I / 10), int32_t(I % 10)>...}};
}

#if defined(__SSE2__)
// The same wrapper over the SSE2 lanes. It exists only under __SSE2__, so whatever uses it needs
// the same guard.
template <int32_t A, int32_t B>
void sse2Quad(const uint8_t* blocks, int32_t blockBytes, const float* st, const float* ot, const float* kf, float* l,
              float* r) {
    QespKernels::decodeQuadKernel<QespKernels::cSse2Lanes, A, B>(blocks, blockBytes, st, ot, kf, l, r);
}

template <size_t... I>
std::array<QuadFn, 100> makeSse2Quads(std::index_sequence<I...>) {
    return {{&sse2Quad<int32_t(I / 10), int32_t(I % 10)>...}};
}
#endif

// Copies the bit pattern out with memcpy, which is defined behaviour where a pointer cast would
// break the aliasing rules. Comparing patterns tells +0.0 from -0.0 and lets identical NaNs match;
// == does neither.
uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Compares two runs of floats bit for bit and names the first difference.
::testing::AssertionResult sameBits(const float* got, const float* want, int32_t n) {
    // Stops at the first mismatch. A count of 0 succeeds, which the extent test relies on when no
    // whole block is held.
    for (int32_t i = 0; i < n; ++i) {
        if (bitsOf(got[i]) != bitsOf(want[i])) {
            char text[160];
            // Nine significant digits identify a float uniquely, and the hex pattern shows
            // differences that print alike.
            std::snprintf(text, sizeof text, "frame %d: got %.9g (0x%08x), want %.9g (0x%08x)", int(i),
                          double(got[i]), unsigned(bitsOf(got[i])), double(want[i]), unsigned(bitsOf(want[i])));
            return ::testing::AssertionFailure() << text;
        }
    }
    return ::testing::AssertionSuccess();
}

// Size of one channel's codes without its header: a block is 16 groups of four frames. Kind 1
// needs 32 bytes here, while its full block with kind B 0 is 34 because of the two header bytes.
int32_t codeBytes(int32_t kind) { return 16 * QespReference::groupBytes(kind); }

class QespTables : public ::testing::Test {
protected:
    // Runs before each test, so a test picked alone by a filter still finds the tables filled. It
    // also means that initQespTables is called many times in one process and must give the same
    // tables each time.
    void SetUp() override { initQespTables(); }
};

}  // namespace

TEST_F(QespTables, StepTableHalvesEveryTenEntries) {
    // Entry i is 2^((30 - i) / 10): entry 0 gives 2^3 = 8 and entry 200 gives 2^-17. These entries
    // are powers of two that a float holds exactly, so they can be compared with ==.
    const std::pair<int32_t, float> cases[] = {{0, 8.0f},          {10, 4.0f},   {20, 2.0f},
                                               {30, 1.0f},         {40, 0.5f},   {100, 1.0f / 128.0f},
                                               {200, std::ldexp(1.0f, -17)}};
    for (const auto& c : cases)
        EXPECT_EQ(kQespStepTable[c.first], c.second) << "entry " << c.first;
    EXPECT_FLOAT_EQ(kQespStepTable[255], 1.6858739e-7f);
    for (int32_t i = 0; i < 256; ++i) {
        // The order of rounding is part of the expectation: the power is taken in double, rounded
        // to float, and only then inverted in float. Inverting in double first could change the
        // last bit and fail the bitwise comparison.
        const float want = 1.0f / float(std::pow(2.0, (i - 30.0) * 0.1));
        EXPECT_EQ(bitsOf(kQespStepTable[i]), bitsOf(want)) << "entry " << i;
        if (i > 0) {
            EXPECT_LT(kQespStepTable[i], kQespStepTable[i - 1]);
        }
    }
}

TEST_F(QespTables, OffsetTableIsSignedLogScale) {
    // The bits are compared because EXPECT_EQ against 0.0f would also accept -0.0.
    EXPECT_EQ(bitsOf(kQespOffsetTable[0]), 0u);  // exactly +0.0
    EXPECT_EQ(kQespOffsetTable[128], std::ldexp(1.0f, -16));
    EXPECT_EQ(kQespOffsetTable[255], 1.0f);
    EXPECT_EQ(kQespOffsetTable[1], -1.0f);
    // Entry 127 mirrors entry 129, which lies one of 127 equal logarithmic steps above 2^-16:
    // 2^(-16 + 16/127) is about 1.66512e-5.
    EXPECT_FLOAT_EQ(kQespOffsetTable[127], -1.6651184e-5f);
    // Entries i and 256 - i are negatives of each other, for example 1 and 255. Entry 128 would be
    // its own partner, so the loop stops at 127.
    for (int32_t i = 1; i <= 127; ++i)
        EXPECT_EQ(kQespOffsetTable[i], -kQespOffsetTable[256 - i]) << "entry " << i;
    for (int32_t i = 129; i < 256; ++i)
        EXPECT_GT(kQespOffsetTable[i], kQespOffsetTable[i - 1]);
}

TEST_F(QespTables, KindFactorsAndSizes) {
    // The factor follows the code width: 1/16 for 4 bits, 1/64 for 6 and 1/256 for 8, repeating
    // for kinds 4..6 and 7..9. Kind 0 has no codes and a factor of 0.
    const float factors[10] = {0, 1 / 16.f, 1 / 64.f, 1 / 256.f, 1 / 16.f, 1 / 64.f, 1 / 256.f, 1 / 16.f, 1 / 64.f, 1 / 256.f};
    for (int32_t k = 0; k < 10; ++k)
        EXPECT_EQ(kQespKindFactor[k], factors[k]);
    // The block-size table of the format, by code width of A and B.
    const int32_t kindOfWidth[4] = {0, 1, 2, 3};
    // Each coded channel costs 2 header bytes plus 64 codes of 4, 6 or 8 bits, that is 32, 48 or
    // 64 bytes. Kinds 1 and 2 together give 2 + 32 + 2 + 48 = 84, and kind 0 adds nothing.
    const int32_t sizes[4][4] = {{0, 34, 50, 66}, {34, 68, 84, 100}, {50, 84, 100, 116}, {66, 100, 116, 132}};
    for (int32_t a = 0; a < 4; ++a)
        for (int32_t b = 0; b < 4; ++b)
            EXPECT_EQ(qespBlockBytes(kindOfWidth[a], kindOfWidth[b]), sizes[a][b]);
    // A kind outside 0..9 on either side yields size 0, the same value as the valid pair (0, 0),
    // so the size alone does not tell the two apart.
    EXPECT_EQ(qespBlockBytes(10, 0), 0);
    EXPECT_EQ(qespBlockBytes(0, -1), 0);
    // Step entry 30 is exactly 1, so what remains is the kind's factor.
    EXPECT_EQ(qespStep(1, 30), 1.0f / 16.0f);
    EXPECT_EQ(qespOffset(255), 1.0f);
}

// Every one of the 100 kernels, native and portable, against the reference:
// random codes, steps from the whole table and off it, offsets at the table's
// corners, zero and non-zero slopes, misaligned input and output.
TEST_F(QespTables, AllKernelsMatchReferenceBitForBit) {
    // A fixed seed makes a failing round come back with the same inputs on the next run.
    std::mt19937 rng(20240611u);
    std::uniform_int_distribution<int32_t> byte(0, 255);
    std::uniform_real_distribution<float> anyFloat(-3.0f, 3.0f);
    struct sParams {
        uint8_t stepIndexA, stepIndexB, offsetIndexA, offsetIndexB;
        bool freeFloats;  // steps and offsets off the tables
        float slopeA, slopeB;
    };
    // The step indices include both ends of the table, and the offset indices include 0, 1, 127,
    // 128 and 255, where sign and magnitude change most. In the last case freeFloats is set, so
    // its four indices are replaced by random values below.
    const sParams fixedCases[] = {
        {30, 30, 0, 0, false, 0.0f, 0.0f},      {0, 255, 255, 1, false, 0.0f, 0.0f},
        {255, 0, 128, 127, false, 0.0f, 0.0f},  {77, 140, 200, 60, false, 0.0f, 0.0f},
        {30, 12, 0, 255, false, 0.25f, -1e-3f}, {5, 5, 1, 1, true, -0.5f, 0.75f},
    };
    for (int32_t kindA = 0; kindA < 10; ++kindA) {
        for (int32_t kindB = 0; kindB < 10; ++kindB) {
            SCOPED_TRACE(::testing::Message() << "kinds (" << kindA << ", " << kindB << ")");
            const int32_t bytes = codeBytes(kindA) + codeBytes(kindB);
            for (int32_t round = 0; round < 16; ++round) {
                // Rounds 0..5 take the fixed cases and 6..15 random ones, of which 6, 9, 12 and 15
                // use free floats. A braced list is evaluated left to right, so the generator's
                // draws happen in a fixed order.
                sParams p = round < 6 ? fixedCases[round]
                                      : sParams{uint8_t(byte(rng)), uint8_t(byte(rng)), uint8_t(byte(rng)),
                                                uint8_t(byte(rng)), round % 3 == 0, anyFloat(rng) * 0.01f,
                                                anyFloat(rng)};
                float stepA = qespStep(kindA, p.stepIndexA), stepB = qespStep(kindB, p.stepIndexB);
                float offsetA = qespOffset(p.offsetIndexA), offsetB = qespOffset(p.offsetIndexB);
                if (p.freeFloats) {
                    // These values range over -3..3, so negative steps are covered too, which the
                    // step table cannot supply.
                    stepA = anyFloat(rng);
                    stepB = anyFloat(rng);
                    offsetA = anyFloat(rng);
                    offsetB = anyFloat(rng);
                }
                // Codes start one byte into the buffer: no alignment is assumed.
                std::vector<uint8_t> buffer(size_t(bytes) + 1);
                for (auto& b : buffer)
                    b = uint8_t(byte(rng));
                // For kinds (0, 0) the buffer is a single byte and codes is its end pointer, which
                // is valid to form and to compare.
                const uint8_t* codes = buffer.data() + 1;
                const QespReference::sBlock want =
                    QespReference::decode(codes, kindA, kindB, stepA, stepB, offsetA, offsetB, p.slopeA, p.slopeB);
                // Fatal on purpose: if the reference disagrees about the block's size, the
                // end-pointer checks below mean nothing.
                ASSERT_EQ(want.bytes, bytes);

                for (int32_t lanes = 0; lanes < 2; ++lanes) {
                    // Outputs at 4-byte but not 16-byte alignment, fenced by sentinels.
                    alignas(16) float outL[72], outR[72];
                    // Output goes to elements 1..64. Elements 0 and 65 keep 77 unless a kernel
                    // stores outside its 64 frames, for instance by writing one vector too many.
                    std::fill(std::begin(outL), std::end(outL), 77.0f);
                    std::fill(std::begin(outR), std::end(outR), 77.0f);
                    // The first pass goes through the public dispatch and the second calls the
                    // portable table directly, so both meet the same input. Either way the result
                    // is the address just past the codes consumed.
                    const uint8_t* end =
                        lanes == 0
                            ? decodeQespBlock(codes, kQespFramesPerBlock, kindA, kindB, stepA, stepB, offsetA,
                                              offsetB, p.slopeA, p.slopeB, outL + 1, outR + 1)
                            : portableKernels()[size_t(kindA * 10 + kindB)](codes, stepA, stepB, offsetA, offsetB,
                                                                             p.slopeA, p.slopeB, outL + 1, outR + 1);
                    SCOPED_TRACE(lanes == 0 ? "native lanes" : "portable lanes");
                    EXPECT_EQ(end, codes + bytes);
                    EXPECT_TRUE(sameBits(outL + 1, want.left.data(), 64)) << "left, round " << round;
                    EXPECT_TRUE(sameBits(outR + 1, want.right.data(), 64)) << "right, round " << round;
                    EXPECT_EQ(outL[0], 77.0f);
                    EXPECT_EQ(outL[65], 77.0f);
                    EXPECT_EQ(outR[0], 77.0f);
                    EXPECT_EQ(outR[65], 77.0f);
                }
            }
        }
    }
}

// The worked examples of the format, each a few bytes and exact expectations.
TEST_F(QespTables, WorkedExamples) {
    float l[64], r[64];
    {
        SCOPED_TRACE("kinds (1,1) from headers 30,0,30,0 and codes F0 F0 0F 0F");
        // Channels alternate in groups of four frames, A first. F0 F0 is A = 15, 0, 15, 0 and 0F
        // 0F is B = 0, 15, 0, 15, high nibble first. Codes are centred on 7.5, so A starts at
        // 7.5/16 = 0.46875 and B at -0.46875. Left is A + B = 0 and right is A - B = 0.9375.
        const uint8_t block[4 + 64] = {30, 0, 30, 0, 0xF0, 0xF0, 0x0F, 0x0F};
        // The header bytes are step A, offset A, step B, offset B, and the decoder is given values
        // already looked up from them. The codes start after these four bytes.
        const float step = qespStep(1, block[0]);
        EXPECT_EQ(step, 1.0f / 16.0f);
        decodeQespBlock(block + 4, 64, 1, 1, step, qespStep(1, block[2]), qespOffset(block[1]),
                        qespOffset(block[3]), 0, 0, l, r);
        const float wantR[4] = {0.9375f, -0.9375f, 0.9375f, -0.9375f};
        for (int32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(l[i], 0.0f);
            EXPECT_EQ(r[i], wantR[i]);
        }
    }
    {
        SCOPED_TRACE("kind 1, step index 30: codes 15 and 0 are +-0.46875 around the offset; byte 0x1F is codes 1, 15");
        uint8_t codes[32];
        // 32 bytes hold 64 four-bit codes. Only byte 0 is then replaced, so frames 0 and 1 show
        // the extreme codes and frames 2 and 3 show the nibble order.
        std::memset(codes, 0x1F, sizeof codes);
        codes[0] = 0xF0;
        decodeQespBlock(codes, 64, 1, 0, qespStep(1, 30), 0, 0.0f, 0, 0, 0, l, r);
        EXPECT_EQ(l[0], 0.46875f);
        EXPECT_EQ(l[1], -0.46875f);
        EXPECT_EQ(l[2], (1 - 7.5f) / 16.0f);
        EXPECT_EQ(l[3], (15 - 7.5f) / 16.0f);
        EXPECT_EQ(r[3], l[3]);  // kind B 0: right = left
    }
    {
        SCOPED_TRACE("6-bit bytes FC 00 3F are codes 63, 0, 0, 63");
        // The 24 bits are read from the top as 111111 000000 000000 111111. Six-bit codes are
        // centred on 31.5, so with a step of 1 code 63 gives 31.5 and code 0 gives -31.5.
        uint8_t codes[48] = {0xFC, 0x00, 0x3F};
        decodeQespBlock(codes, 64, 2, 0, 1.0f, 0, 0.0f, 0, 0, 0, l, r);
        EXPECT_EQ(l[0], 31.5f);
        EXPECT_EQ(l[1], -31.5f);
        EXPECT_EQ(l[2], -31.5f);
        EXPECT_EQ(l[3], 31.5f);
    }
    {
        SCOPED_TRACE("kind 7, step index 30, offset index 0, all codes 15");
        uint8_t codes[32];
        std::memset(codes, 0xFF, sizeof codes);
        decodeQespBlock(codes, 64, 7, 0, qespStep(7, 30), 0, qespOffset(0), 0, 0, 0, l, r);
        // Kind 7 sums twice. Each code is worth 7.5/16 = 0.46875, so the first sum runs 0.46875,
        // 0.9375, 1.40625, 1.875, and adding those up gives the values expected here.
        const float want[4] = {0.46875f, 1.40625f, 2.8125f, 4.6875f};
        for (int32_t i = 0; i < 4; ++i)
            EXPECT_EQ(l[i], want[i]);
    }
    {
        SCOPED_TRACE("kind 4, step index 30, offset index 255, all codes 0");
        uint8_t codes[32] = {};
        decodeQespBlock(codes, 64, 4, 0, qespStep(4, 30), 0, qespOffset(255), 0, 0, 0, l, r);
        // Kind 4 is a single running sum that starts from the offset, here 1.0. Code 0 is worth
        // -0.46875 and is added before the frame is output, so frame 0 is already 0.53125.
        const float want[4] = {0.53125f, 0.0625f, -0.40625f, -0.875f};
        for (int32_t i = 0; i < 4; ++i)
            EXPECT_EQ(l[i], want[i]);
    }
    {
        SCOPED_TRACE("kind A 0, kind B coded: left = B, right = -B");
        uint8_t codes[64];
        for (int32_t i = 0; i < 64; ++i)
            codes[i] = uint8_t(i * 37);
        decodeQespBlock(codes, 64, 0, 3, 0, 0.01f, 0, 0.25f, 0, 0, l, r);
        for (int32_t i = 0; i < 64; ++i) {
            // The expectation repeats the decoder's arithmetic in the same order, centre, then
            // step, then offset, since the comparison is exact. With A absent, right is 0 - B.
            EXPECT_EQ(l[i], (codes[i] - 127.5f) * 0.01f + 0.25f);
            EXPECT_EQ(r[i], -l[i]);
        }
    }
    {
        SCOPED_TRACE("(0,0): 0 bytes, +0.0 everywhere");
        std::fill(l, l + 64, -1.0f);
        std::fill(r, r + 64, -1.0f);
        // A block of kinds (0, 0) has no bytes, so the address only has to come back unchanged.
        // The steps, offsets and slopes of 5 must have no effect.
        const uint8_t* none = reinterpret_cast<const uint8_t*>(&l);
        EXPECT_EQ(decodeQespBlock(none, 64, 0, 0, 5, 5, 5, 5, 5, 5, l, r), none);
        for (int32_t i = 0; i < 64; ++i) {
            // Checked by bits, because a right channel formed by negating zero would be -0.0 and
            // still pass an ordinary comparison.
            EXPECT_EQ(bitsOf(l[i]), 0u);
            EXPECT_EQ(bitsOf(r[i]), 0u);
        }
    }
}

TEST_F(QespTables, SlopeOfDoubleRunningSumAddsPerFrame) {
    uint8_t codes[64];
    for (int32_t i = 0; i < 64; ++i)
        codes[i] = uint8_t(100 + (i * 7) % 50);
    float l0[64], r0[64], l1[64], r1[64];
    // The two runs differ only in slope A, so subtracting them leaves its contribution: 0.001 at
    // frame 0 and 0.064 at frame 63. The sums round differently in each run, hence a tolerance
    // instead of equality.
    decodeQespBlock(codes, 64, 9, 0, 1e-4f, 0, 0.1f, 0, 0.0f, 0, l0, r0);
    decodeQespBlock(codes, 64, 9, 0, 1e-4f, 0, 0.1f, 0, 1e-3f, 0, l1, r1);
    for (int32_t i = 0; i < 64; ++i)
        EXPECT_NEAR(l1[i] - l0[i], (i + 1) * 1e-3f, 1e-5f) << i;
    // Kinds 1..6 ignore the slope.
    decodeQespBlock(codes, 64, 6, 0, 1e-4f, 0, 0.1f, 0, 0.0f, 0, l0, r0);
    decodeQespBlock(codes, 64, 6, 0, 1e-4f, 0, 0.1f, 0, 1e-3f, 0, l1, r1);
    EXPECT_TRUE(sameBits(l0, l1, 64));
}

TEST_F(QespTables, InvalidKindsReturnNullAndWriteNothing) {
    // Each kind must be checked separately, not through the combined index: (0, 12) would land on
    // 12, the entry of (1, 2), and (3, -5) on 25, the entry of (2, 5). The two int32_t limits
    // would overflow if multiplied or added before the check.
    const std::pair<int32_t, int32_t> cases[] = {{10, 0}, {0, 12}, {-1, 0}, {3, -5},
                                                 {std::numeric_limits<int32_t>::min(), 1},
                                                 {9, std::numeric_limits<int32_t>::max()}};
    uint8_t codes[128] = {};
    for (const auto& c : cases) {
        float l[64], r[64];
        // Different fill values per channel make any write visible, even one that copies a channel
        // to the other.
        std::fill(l, l + 64, 3.0f);
        std::fill(r, r + 64, 4.0f);
        EXPECT_EQ(decodeQespBlock(codes, 64, c.first, c.second, 1, 1, 0, 0, 0, 0, l, r), nullptr)
            << c.first << ", " << c.second;
        for (int32_t i = 0; i < 64; ++i) {
            EXPECT_EQ(l[i], 3.0f);
            EXPECT_EQ(r[i], 4.0f);
        }
    }
    float l[64], r[64];
    // This entry point takes a single kind and rejects a bad one in the same way. With kind 7 it
    // consumes 64 bytes, 32 for kind 7's codes and 32 for the second channel.
    EXPECT_EQ(decodeQespBlockMidKind4(codes, 64, 10, 1, 1, 0, 0, 0, 0, l, r), nullptr);
    EXPECT_EQ(decodeQespBlockMidKind4(codes, 64, 7, 1, 1, 0, 0, 0, 0, l, r), codes + 64);
}

TEST_F(QespTables, FramesArgumentDoesNotChangeTheBlock) {
    uint8_t codes[80];
    for (int32_t i = 0; i < 80; ++i)
        codes[i] = uint8_t(i * 11);
    float l64[64], r64[64], l5[64], r5[64];
    const uint8_t* e64 = decodeQespBlock(codes, 64, 2, 7, 0.01f, 0.02f, 0.1f, -0.1f, 0, 0, l64, r64);
    // Asked for 5 frames, the decoder still writes all 64 and consumes all 80 bytes (48 for kind
    // 2, 32 for kind 7). Callers therefore need room for a whole block whatever they request.
    const uint8_t* e5 = decodeQespBlock(codes, 5, 2, 7, 0.01f, 0.02f, 0.1f, -0.1f, 0, 0, l5, r5);
    EXPECT_EQ(e64, codes + 80);
    EXPECT_EQ(e5, e64);
    EXPECT_TRUE(sameBits(l5, l64, 64));
    EXPECT_TRUE(sameBits(r5, r64, 64));
}

TEST_F(QespTables, SwappingKindsOfDifferentWidthsChangesTheSplit) {
    uint8_t codes[80];
    for (int32_t i = 0; i < 80; ++i)
        codes[i] = uint8_t(i * 29 + 3);
    float l1[64], r1[64], l2[64], r2[64];
    // Both orders take 80 bytes, so the size cannot reveal a swap. What changes is the split of
    // each five-byte group: 3 + 2 bytes for (2, 1), 2 + 3 for (1, 2).
    decodeQespBlock(codes, 64, 2, 1, 0.01f, 0.01f, 0, 0, 0, 0, l1, r1);
    decodeQespBlock(codes, 64, 1, 2, 0.01f, 0.01f, 0, 0, 0, 0, l2, r2);
    const auto w1 = QespReference::decode(codes, 2, 1, 0.01f, 0.01f, 0, 0, 0, 0);
    const auto w2 = QespReference::decode(codes, 1, 2, 0.01f, 0.01f, 0, 0, 0, 0);
    EXPECT_TRUE(sameBits(l1, w1.left.data(), 64));
    EXPECT_TRUE(sameBits(l2, w2.left.data(), 64));
    // Shows that the chosen codes do tell the two splits apart; otherwise the checks above would
    // pass for a decoder that ignored the order.
    EXPECT_FALSE(sameBits(l1, l2, 64));
}

namespace {

// A cluster of `blocks` blocks with random headers and codes.
std::vector<uint8_t> randomCluster(int32_t kindA, int32_t kindB, int32_t blocks, uint32_t seed) {
    std::mt19937 rng(seed);
    // Header bytes are random too, so any step and offset index can turn up. Kinds (0, 0) give an
    // empty vector, whose data pointer may be null.
    std::vector<uint8_t> bytes(size_t(blocks * qespBlockBytes(kindA, kindB)));
    for (auto& b : bytes)
        b = uint8_t(rng());
    return bytes;
}

// Decodes block after block with the reference, reading headers as the format lays them out.
void referenceCluster(const std::vector<uint8_t>& bytes, int32_t kindA, int32_t kindB, int32_t blocks,
                      std::vector<float>& l, std::vector<float>& r) {
    l.assign(size_t(blocks) * 64, 0.0f);
    r.assign(size_t(blocks) * 64, 0.0f);
    const uint8_t* p = bytes.data();
    for (int32_t b = 0; b < blocks; ++b) {
        // Declared inside the loop, so both start at zero for each block and nothing carries over.
        // The loop itself does not step p: the next block starts wherever decodeLaidOut leaves it.
        float sA = 0, sB = 0;
        const auto w = QespReference::decodeLaidOut(p, kindA, kindB, sA, sB);
        std::copy(w.left.begin(), w.left.end(), l.begin() + b * 64);
        std::copy(w.right.begin(), w.right.end(), r.begin() + b * 64);
    }
}

}  // namespace

// The cluster decoder (four blocks at a time where that pays, one at a time
// otherwise) for all 100 pairs, whole runs and pieces, against the reference.
TEST_F(QespTables, ClusterDecodeMatchesBlockByBlockReference) {
    for (int32_t pair = 0; pair < 100; ++pair) {
        const std::pair<int32_t, int32_t> kinds{pair / 10, pair % 10};
        SCOPED_TRACE(::testing::Message() << "kinds (" << kinds.first << ", " << kinds.second << ")");
        const auto bytes = randomCluster(kinds.first, kinds.second, 32, 99u + uint32_t(kinds.first * 10 + kinds.second));
        std::vector<float> wantL, wantR;
        referenceCluster(bytes, kinds.first, kinds.second, 32, wantL, wantR);
        // 32 blocks of 64 frames. The fill of 9 makes frames that were skipped fail the
        // comparison.
        std::vector<float> l(2048, 9.0f), r(2048, 9.0f);
        EXPECT_EQ(decodeQespClusterBlocks(bytes.data(), int64_t(bytes.size()), kinds.first, kinds.second, 0, 32,
                                          l.data(), r.data()),
                  32);
        EXPECT_TRUE(sameBits(l.data(), wantL.data(), 2048));
        EXPECT_TRUE(sameBits(r.data(), wantR.data(), 2048));
        // Any block alone gives the same frames as in the run.
        for (int32_t first : {5, 17, 31}) {
            // Room for exactly one block, so a group kernel used for this request would write
            // outside the arrays.
            float bl[64], br[64];
            EXPECT_EQ(decodeQespClusterBlocks(bytes.data(), int64_t(bytes.size()), kinds.first, kinds.second, first,
                                              1, bl, br),
                      1);
            EXPECT_TRUE(sameBits(bl, wantL.data() + first * 64, 64)) << "block " << first;
            EXPECT_TRUE(sameBits(br, wantR.data() + first * 64, 64)) << "block " << first;
        }
        // A run from the middle of the cluster, odd lengths.
        for (int32_t first : {1, 3, 6}) {
            for (int32_t n : {1, 2, 3, 5, 7, 9}) {
                // Lengths below four give no full group, while 5, 7 and 9 leave remainders of 1, 3
                // and 1 after groups of four. The buffers hold just n blocks, so rounding n up
                // would overrun them.
                std::vector<float> pl(size_t(n) * 64), pr(size_t(n) * 64);
                EXPECT_EQ(decodeQespClusterBlocks(bytes.data(), int64_t(bytes.size()), kinds.first, kinds.second,
                                                  first, n, pl.data(), pr.data()),
                          n);
                EXPECT_TRUE(sameBits(pl.data(), wantL.data() + first * 64, n * 64)) << first << "+" << n;
                EXPECT_TRUE(sameBits(pr.data(), wantR.data() + first * 64, n * 64)) << first << "+" << n;
            }
        }
    }
}

TEST_F(QespTables, ClusterDecodeStaysInsideItsExtent) {
    // Kinds (3, 5) make blocks of 2 + 64 + 2 + 48 = 116 bytes. The loop's stride of 7 shares no
    // factor with 116, so the cuts fall at every possible offset within a block.
    const int32_t blockBytes = qespBlockBytes(3, 5);
    const auto full = randomCluster(3, 5, 32, 7u);
    std::vector<float> wantL, wantR;
    referenceCluster(full, 3, 5, 32, wantL, wantR);
    // Extents of every length up to 10 blocks: whole blocks decode, the rest is silence.
    for (int32_t extent = 0; extent <= 10 * blockBytes; extent += 7) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + extent);  // exactly `extent` bytes on the heap
        std::vector<float> l(2048, 5.0f), r(2048, 5.0f);
        EXPECT_EQ(decodeQespClusterBlocks(cut.data(), extent, 3, 5, 0, 32, l.data(), r.data()), 32);
        // Only whole blocks count. An extent of 231 holds one block and 115 bytes of the next, one
        // short, so frames 64 onwards must be silent. The call still reports all 32 blocks,
        // because silent ones are counted as well.
        const int32_t held = extent / blockBytes;
        EXPECT_TRUE(sameBits(l.data(), wantL.data(), held * 64)) << extent;
        // OR-ing the two patterns gives 0 only when both channels are exactly +0.0.
        for (int32_t i = held * 64; i < 2048; ++i)
            ASSERT_EQ(bitsOf(l[size_t(i)]) | bitsOf(r[size_t(i)]), 0u) << "extent " << extent << " frame " << i;
    }
}

TEST_F(QespTables, ClusterDecodeRequestLimits) {
    const auto bytes = randomCluster(1, 1, 32, 3u);
    // One block more than a cluster decodes to, so that the element after a full result can still
    // be inspected.
    std::vector<float> l(2048 + 64, 5.0f), r(2048 + 64, 5.0f);
    const struct {
        // A cluster has 32 blocks: a request for 5 from block 30 is cut to 2, and one for 40 from
        // block 0 to 32. A start outside the cluster yields 0 instead of being moved inside.
        int32_t kindA, kindB, first, blocks, want;
    } cases[] = {
        {1, 1, 0, 40, 32}, {1, 1, 30, 5, 2}, {1, 1, 32, 1, 0}, {1, 1, -1, 4, 0}, {1, 1, 0, 0, 0}, {1, 1, 0, -3, 0},
    };
    for (const auto& c : cases) {
        std::fill(l.begin(), l.end(), 5.0f);
        EXPECT_EQ(decodeQespClusterBlocks(bytes.data(), int64_t(bytes.size()), c.kindA, c.kindB, c.first, c.blocks,
                                          l.data(), r.data()),
                  c.want);
        // Where 0 blocks are expected this looks at the very first element, so it also shows that
        // nothing was written.
        EXPECT_EQ(l[size_t(c.want) * 64], 5.0f) << "wrote past the blocks it reported";
    }
    // Kinds outside 0..9 decode as silence, reading nothing.
    std::fill(l.begin(), l.end(), 5.0f);
    // The reported count is still 2, unlike decodeQespBlock, which returns null for such kinds and
    // leaves its output alone.
    EXPECT_EQ(decodeQespClusterBlocks(bytes.data(), int64_t(bytes.size()), 12, 1, 0, 2, l.data(), r.data()), 2);
    for (int32_t i = 0; i < 128; ++i)
        EXPECT_EQ(l[size_t(i)], 0.0f);
    // With an extent of 0 no block is held, so a null pointer is acceptable and the block comes
    // out silent.
    EXPECT_EQ(decodeQespClusterBlocks(nullptr, 0, 3, 3, 0, 1, l.data(), r.data()), 1);
    EXPECT_EQ(l[0], 0.0f);
}

// The four-block kernels of the portable lanes, for every pair.
TEST_F(QespTables, PortableQuadKernelsMatchReference) {
    const auto quads = makePortableQuads(std::make_index_sequence<100>{});
    for (int32_t pair = 0; pair < 100; ++pair) {
        const int32_t kindA = pair / 10, kindB = pair % 10;
        SCOPED_TRACE(::testing::Message() << "kinds (" << kindA << ", " << kindB << ")");
        const auto bytes = randomCluster(kindA, kindB, 4, 500u + uint32_t(pair));
        std::vector<float> wantL, wantR;
        referenceCluster(bytes, kindA, kindB, 4, wantL, wantR);
        std::vector<float> l(256, 9.0f), r(256, 9.0f);
        // The pointer is to the first block's header, not to its codes: the kernel finds each
        // block's step and offset indices itself and looks them up in the tables passed in.
        quads[size_t(pair)](bytes.data(), qespBlockBytes(kindA, kindB), kQespStepTable, kQespOffsetTable,
                            kQespKindFactor, l.data(), r.data());
        EXPECT_TRUE(sameBits(l.data(), wantL.data(), 256));
        EXPECT_TRUE(sameBits(r.data(), wantR.data(), 256));
    }
}

// The eight-block AVX2 kernels against the four-block SSE2 kernels and the
// reference, for every pair, on eight blocks that end where their buffer ends.
TEST_F(QespTables, Avx2OctetKernelsMatchSse2QuadKernels) {
    // A null kernel for a valid pair means the processor lacks AVX2. Leaving here matters, because
    // the loop below calls the returned pointer without checking it.
    if (qespOctetKernelAny(9, 9) == nullptr)
        GTEST_SKIP() << "no AVX2 on this processor";
#if defined(__SSE2__)
    const auto quads = makeSse2Quads(std::make_index_sequence<100>{});
#endif
    for (int32_t pair = 0; pair < 100; ++pair) {
        const int32_t kindA = pair / 10, kindB = pair % 10;
        SCOPED_TRACE(::testing::Message() << "kinds (" << kindA << ", " << kindB << ")");
        const int32_t blockBytes = qespBlockBytes(kindA, kindB);
        // The vector holds exactly eight blocks, so a wide load that reaches past the last code
        // leaves the heap buffer, where a sanitizer can report it.
        const auto bytes = randomCluster(kindA, kindB, 8, 900u + uint32_t(pair));
        std::vector<float> wantL, wantR;
        referenceCluster(bytes, kindA, kindB, 8, wantL, wantR);
        std::vector<float> l(512, 9.0f), r(512, 9.0f);
        qespOctetKernelAny(kindA, kindB)(bytes.data(), blockBytes, l.data(), r.data());
        EXPECT_TRUE(sameBits(l.data(), wantL.data(), 512));
        EXPECT_TRUE(sameBits(r.data(), wantR.data(), 512));
#if defined(__SSE2__)
        std::vector<float> ql(512, 7.0f), qr(512, 7.0f);
        // Two quad calls cover the same eight blocks: the second starts four blocks further in the
        // input and 4 * 64 = 256 frames further in the output.
        for (int32_t half = 0; half < 2; ++half)
            quads[size_t(pair)](bytes.data() + 4 * half * blockBytes, blockBytes, kQespStepTable, kQespOffsetTable,
                                kQespKindFactor, ql.data() + 256 * half, qr.data() + 256 * half);
        EXPECT_TRUE(sameBits(l.data(), ql.data(), 512));
        EXPECT_TRUE(sameBits(r.data(), qr.data(), 512));
#endif
    }
    EXPECT_EQ(qespOctetKernel(0, 0), nullptr);  // silence needs no lanes
    // The Any variant has a kernel for each of the 100 valid pairs, (0, 0) included as the loop
    // shows, and returns null only when a kind is out of range.
    EXPECT_EQ(qespOctetKernelAny(10, 0), nullptr);
    EXPECT_EQ(qespOctetKernelAny(0, -1), nullptr);
}
