/*
 * Decodes clusters of fixed-size blocks into two float channels, where a pair of kinds from 0 to 9
 * selects how each channel is coded. decodeQespClusterBlocks drives the work: it makes sure the
 * lookup tables exist, then takes eight blocks at a time, then four, then one, and fills with
 * silence what the cluster does not hold. Every pair has its own template kernel, reached through
 * a table or through switches. The tables are built once and shared by all threads, so they have
 * to be ready before anything reads them.
 */
#include "QespDecoder.h"

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include "QespKernels.h"
#include "QespOctet.h"

// Both tables hold zeros until initQespTables has run. qespStep and qespOffset read them without
// checking, so their callers must have initialised the tables first.
float kQespStepTable[256];
float kQespOffsetTable[256];
// The factors repeat every three kinds and are one over the number of code values: 1/16 for 4-bit,
// 1/64 for 6-bit and 1/256 for 8-bit codes. Kind 0 has factor 0.
const float kQespKindFactor[kQespKindCount] = {0.0f,          1.0f / 16.0f, 1.0f / 64.0f, 1.0f / 256.0f,
                                               1.0f / 16.0f,  1.0f / 64.0f, 1.0f / 256.0f,
                                               1.0f / 16.0f,  1.0f / 64.0f, 1.0f / 256.0f};

namespace {

std::once_flag gTablesOnce;
std::atomic<bool> gTablesReady{false};

void buildTables() {
    for (int32_t i = 0; i < 256; ++i) {
        const double p = std::pow(2.0, (i - 30.0) * 0.1);
        // Ten indices halve the step: index 20 gives 2, index 30 gives 1 and index 40 gives 0.5.
        kQespStepTable[i] = 1.0f / static_cast<float>(p);
    }
    // The double nearest 16/127, as the format fixes it.
    const double exponentStep = 0.12598425196850394;
    const double scale = 1.0 / 65536.0;
    kQespOffsetTable[0] = 0.0f;
    for (int32_t n = 0; n < 128; ++n) {
        // Magnitudes grow from 1/65536 at n = 0 to about 1 at n = 127. Entries above 128 are
        // positive and mirrored as negative ones below it, so index 255 is about 1 and index 1
        // about -1, while index 0 is a plain zero.
        const double magnitude = std::pow(2.0, n * exponentStep) * scale;
        kQespOffsetTable[128 + n] = static_cast<float>(magnitude);
        // For n = 0 the mirrored index is 128 itself, and writing it would turn the smallest
        // positive offset negative.
        if (n > 0)
            kQespOffsetTable[128 - n] = static_cast<float>(-magnitude);
    }
}

// The acquire load pairs with the release store in initQespTables: a thread that sees the flag set
// also sees the filled tables, and later calls skip call_once.
inline void ensureTables() {
    if (!gTablesReady.load(std::memory_order_acquire))
        initQespTables();
}

// The frame count is not passed on, so asking for fewer frames does not shorten what the kernel
// writes; the output must have room for a full block.
template <int32_t kKindA, int32_t kKindB>
const uint8_t* decodeQespKernel(const uint8_t* codes, int32_t /*frames*/, float stepA, float stepB,
                                float offsetA, float offsetB, float slopeA, float slopeB,
                                float* left, float* right) {
    return QespKernels::decodeKernel<QespKernels::cNativeLanes, kKindA, kKindB>(
        codes, stepA, stepB, offsetA, offsetB, slopeA, slopeB, left, right);
}

using QuadFn = void (*)(const uint8_t*, int32_t, const float*, const float*, const float*, float*, float*);

// Unlike the single-block form, this takes whole blocks, with their step and offset bytes still in
// front, and gets the tables to look those up itself.
template <int32_t kKindA, int32_t kKindB>
void decodeQespQuad(const uint8_t* blocks, int32_t blockBytes, const float* stepTable,
                    const float* offsetTable, const float* kindFactor, float* left, float* right) {
    QespKernels::decodeQuadKernel<QespKernels::cNativeLanes, kKindA, kKindB>(
        blocks, blockBytes, stepTable, offsetTable, kindFactor, left, right);
}

// Where the processor has AVX2, eight blocks at a time (QespOctet.cpp) serve
// every pair but silence; the four-block kernels take what is left over.
// Four blocks at a time pay off where a running sum's chain sets the pace, and
// where 4- and 6-bit codes are cheaper to pick from four blocks at once. Level
// kinds with 8-bit codes (and silence) stay with the single-block kernels.
constexpr bool useQuad(int32_t kindA, int32_t kindB) {
    // Only the pairs (0,0), (0,3), (3,0) and (3,3) are turned down; a pair such as (3,6) still
    // goes four at a time.
    return !((kindA == 0 || kindA == 3) && (kindB == 0 || kindB == 3));
}

template <size_t... I>
constexpr std::array<QuadFn, 100> makeQuadKernels(std::index_sequence<I...>) {
    return {{(useQuad(int32_t(I / 10), int32_t(I % 10)) ? &decodeQespQuad<int32_t(I / 10), int32_t(I % 10)>
                                                               : nullptr)...}};
}

constexpr std::array<QuadFn, 100> kQuadKernels = makeQuadKernels(std::make_index_sequence<100>{});

}  // namespace

void initQespTables() {
    // Threads that arrive together wait here until the first has filled the tables; the flag is
    // raised only afterwards, so the quick check cannot pass too early.
    std::call_once(gTablesOnce, [] {
        buildTables();
        gTablesReady.store(true, std::memory_order_release);
    });
}

int32_t qespGroupBytes(int32_t kind) {
    if (kind <= 0 || kind > 9)
        return 0;
    // The size of four codes: kinds 1, 4 and 7 take 2 bytes, kinds 2, 5 and 8 take 3, and kinds 3,
    // 6 and 9 take 4.
    return 2 + (kind - 1) % 3;
}

int32_t qespChannelCodeBytes(int32_t kind) { return 16 * qespGroupBytes(kind); }

int32_t qespBlockBytes(int32_t kindA, int32_t kindB) {
    // The unsigned cast lets one comparison reject negative kinds too. The pair (0,0) also comes
    // out as 0 bytes, so callers cannot tell it from an invalid pair by the size.
    if (static_cast<uint32_t>(kindA) > 9 || static_cast<uint32_t>(kindB) > 9)
        return 0;
    // Each channel that is not silent adds two bytes for its step and offset. The pair (1,2) takes
    // 2 + 2 + 32 + 48 = 84 bytes.
    return (kindA ? 2 : 0) + (kindB ? 2 : 0) + qespChannelCodeBytes(kindA) +
           qespChannelCodeBytes(kindB);
}

float qespStep(int32_t kind, uint8_t stepIndex) {
    if (static_cast<uint32_t>(kind) > 9)
        return 0.0f;
    return kQespStepTable[stepIndex] * kQespKindFactor[kind];
}

float qespOffset(uint8_t offsetIndex) { return kQespOffsetTable[offsetIndex]; }

// The kinds are template arguments, so a value known only at run time has to be turned into a
// constant by a switch. The outer switch settles kind A and these functions settle kind B, which
// covers all 100 pairs.
#define QESP_KERNEL_CASE(a, b) \
    case b:                    \
        return decodeQespKernel<a, b>(codes, frames, stepA, stepB, offsetA, offsetB, slopeA, slopeB, left, right);

#define QESP_DEFINE_MID_KIND(a)                                                                    \
    const uint8_t* decodeQespBlockMidKind##a(const uint8_t* codes, int32_t frames, int32_t kindB,   \
                                             float stepA, float stepB, float offsetA,               \
                                             float offsetB, float slopeA, float slopeB,             \
                                             float* left, float* right) {                           \
        switch (static_cast<uint32_t>(kindB)) {                                                     \
            QESP_KERNEL_CASE(a, 0)                                                                  \
            QESP_KERNEL_CASE(a, 1)                                                                  \
            QESP_KERNEL_CASE(a, 2)                                                                  \
            QESP_KERNEL_CASE(a, 3)                                                                  \
            QESP_KERNEL_CASE(a, 4)                                                                  \
            QESP_KERNEL_CASE(a, 5)                                                                  \
            QESP_KERNEL_CASE(a, 6)                                                                  \
            QESP_KERNEL_CASE(a, 7)                                                                  \
            QESP_KERNEL_CASE(a, 8)                                                                  \
            QESP_KERNEL_CASE(a, 9)                                                                  \
            default:                                                                                \
                return nullptr;                                                                     \
        }                                                                                           \
    }

QESP_DEFINE_MID_KIND(0)
QESP_DEFINE_MID_KIND(1)
QESP_DEFINE_MID_KIND(2)
QESP_DEFINE_MID_KIND(3)
QESP_DEFINE_MID_KIND(4)
QESP_DEFINE_MID_KIND(5)
QESP_DEFINE_MID_KIND(6)
QESP_DEFINE_MID_KIND(7)
QESP_DEFINE_MID_KIND(8)
QESP_DEFINE_MID_KIND(9)

#undef QESP_DEFINE_MID_KIND
#undef QESP_KERNEL_CASE

#define QESP_MID_CASE(a) \
    case a:              \
        return decodeQespBlockMidKind##a(codes, frames, kindB, stepA, stepB, offsetA, offsetB, slopeA, slopeB, left, right);

const uint8_t* decodeQespBlock(const uint8_t* codes, int32_t frames, int32_t kindA, int32_t kindB,
                               float stepA, float stepB, float offsetA, float offsetB,
                               float slopeA, float slopeB, float* left, float* right) {
    // A kind outside 0 to 9, negative ones included, ends in the default: the result is null and
    // neither output is written.
    switch (static_cast<uint32_t>(kindA)) {
        QESP_MID_CASE(0)
        QESP_MID_CASE(1)
        QESP_MID_CASE(2)
        QESP_MID_CASE(3)
        QESP_MID_CASE(4)
        QESP_MID_CASE(5)
        QESP_MID_CASE(6)
        QESP_MID_CASE(7)
        QESP_MID_CASE(8)
        QESP_MID_CASE(9)
        default:
            return nullptr;
    }
}

#undef QESP_MID_CASE

int32_t decodeQespClusterBlocks(const uint8_t* cluster, int64_t clusterBytes, int32_t kindA,
                                int32_t kindB, int32_t firstBlock, int32_t blocks, float* left,
                                float* right) {
    // A start outside the cluster or an empty request writes nothing and returns 0; otherwise the
    // result counts the blocks written, silent ones included.
    if (firstBlock < 0 || firstBlock >= kQespBlocksPerCluster || blocks <= 0)
        return 0;
    // Comparing with the room left, instead of adding firstBlock and blocks, cannot overflow for a
    // huge request.
    const int32_t n = blocks < kQespBlocksPerCluster - firstBlock ? blocks
                                                                  : kQespBlocksPerCluster - firstBlock;
    const int32_t blockBytes = qespBlockBytes(kindA, kindB);
    // Blocks that the cluster's extent holds in full; the rest are silence.
    int64_t held = 0;
    // The division drops a block that is cut short: 1000 bytes of 84-byte blocks hold 11, and the
    // twelfth comes out silent. Invalid kinds keep this at 0, so they never reach the lookups by
    // kind below.
    if (blockBytes > 0 && cluster != nullptr && clusterBytes > 0)
        held = clusterBytes / blockBytes;
    ensureTables();
    int32_t i = 0;
    if (const QespOctetFn octet = blockBytes > 0 ? qespOctetKernel(kindA, kindB) : nullptr) {
        // Groups must fit both the request and the held blocks. With 14 blocks wanted and held,
        // and both group kernels present, blocks 0 to 7 go here, 8 to 11 go to the four-block
        // kernel and the last two are decoded singly.
        for (; i + 8 <= n && firstBlock + i + 8 <= held; i += 8) {
            // The position in the cluster counts from firstBlock, while the outputs start at the
            // first requested block and move on with each group.
            octet(cluster + int64_t(firstBlock + i) * blockBytes, blockBytes, left, right);
            left += 8 * kQespFramesPerBlock;
            right += 8 * kQespFramesPerBlock;
        }
    }
    if (const QuadFn quad = blockBytes > 0 ? kQuadKernels[size_t(kindA * 10 + kindB)] : nullptr) {
        for (; i + 4 <= n && firstBlock + i + 4 <= held; i += 4) {
            quad(cluster + int64_t(firstBlock + i) * blockBytes, blockBytes, kQespStepTable,
                 kQespOffsetTable, kQespKindFactor, left, right);
            left += 4 * kQespFramesPerBlock;
            right += 4 * kQespFramesPerBlock;
        }
    }
    for (; i < n; ++i, left += kQespFramesPerBlock, right += kQespFramesPerBlock) {
        if (firstBlock + i >= held) {
            // Kind 0 has no code bytes, so the silent kernel can be given a null pointer and zero
            // steps.
            decodeQespKernel<0, 0>(nullptr, kQespFramesPerBlock, 0, 0, 0, 0, 0, 0, left, right);
            continue;
        }
        const uint8_t* p = cluster + int64_t(firstBlock + i) * blockBytes;
        // The block starts with a step byte and an offset byte for A, then the same for B, and the
        // codes follow. A silent channel has no such bytes, so the pointer moves on only for kinds
        // other than 0.
        float stepA = 0.0f, offsetA = 0.0f, stepB = 0.0f, offsetB = 0.0f;
        if (kindA != 0) {
            stepA = kQespStepTable[p[0]] * kQespKindFactor[kindA];
            offsetA = kQespOffsetTable[p[1]];
            p += 2;
        }
        if (kindB != 0) {
            stepB = kQespStepTable[p[0]] * kQespKindFactor[kindB];
            offsetB = kQespOffsetTable[p[1]];
            p += 2;
        }
        decodeQespBlock(p, kQespFramesPerBlock, kindA, kindB, stepA, stepB, offsetA, offsetB, 0.0f,
                        0.0f, left, right);
    }
    return n;
}
