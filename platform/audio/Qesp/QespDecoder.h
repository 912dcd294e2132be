#pragma once
// Block decoder of the compressed sample format ".qesp".
//
// A block codes 64 stereo frames as two channels, A (sum) and B (difference);
// left = A + B, right = A - B. Each channel of a block has a kind 0..9 that
// fixes code width (none, 4, 6 or 8 bits), centre and reconstruction order
// (level, running sum, double running sum). Blocks are self-contained.
#include <cstdint>

constexpr int32_t kQespFramesPerBlock = 64;
constexpr int32_t kQespBlocksPerCluster = 32;
constexpr int32_t kQespFramesPerCluster = kQespFramesPerBlock * kQespBlocksPerCluster;
constexpr int32_t kQespKindCount = 10;
// The most code bytes one block holds (two 8-bit channels), headers excluded.
constexpr int32_t kQespMaxCodeBytesPerBlock = 128;

// Process-wide decoding tables. The step and offset tables are computed by
// initQespTables(); the kind factors are constant.
extern float kQespStepTable[256];
extern float kQespOffsetTable[256];
extern const float kQespKindFactor[kQespKindCount];

// Fills kQespStepTable and kQespOffsetTable once per process (thread-safe;
// later calls return at once). Call before reading any header byte.
void initQespTables();

// Bytes that one channel of the kind takes per group of 4 codes: 0, 2, 3 or 4
// (0 also for kinds outside 0..9).
int32_t qespGroupBytes(int32_t kind);
// Code bytes of one channel in one block: 0, 32, 48 or 64.
int32_t qespChannelCodeBytes(int32_t kind);
// Whole block, headers included: 2 x (A coded) + 2 x (B coded) + code bytes.
// 0 when either kind is outside 0..9.
int32_t qespBlockBytes(int32_t kindA, int32_t kindB);

// Channel parameters from a block's header bytes (tables must be initialised).
float qespStep(int32_t kind, uint8_t stepIndex);
float qespOffset(uint8_t offsetIndex);

// Decodes one block. `codes` points at the block's first code byte (behind
// the headers); `frames` is ignored (always 64 frames are decoded). A channel
// of kind 0 reads none of its step, offset and slope; kinds 1..6 ignore the
// slope. Writes 64 floats to each of `left` and `right` (any alignment) and
// returns the byte behind the block's codes. A kind outside 0..9 returns null
// and writes nothing.
const uint8_t* decodeQespBlock(const uint8_t* codes, int32_t frames, int32_t kindA, int32_t kindB,
                               float stepA, float stepB, float offsetA, float offsetB,
                               float slopeA, float slopeB, float* left, float* right);

// Second level of the dispatch: one entry per kind A, selecting on kind B.
#define QESP_DECLARE_MID_KIND(n)                                                                 \
    const uint8_t* decodeQespBlockMidKind##n(const uint8_t* codes, int32_t frames, int32_t kindB, \
                                             float stepA, float stepB, float offsetA,             \
                                             float offsetB, float slopeA, float slopeB,           \
                                             float* left, float* right);
QESP_DECLARE_MID_KIND(0)
QESP_DECLARE_MID_KIND(1)
QESP_DECLARE_MID_KIND(2)
QESP_DECLARE_MID_KIND(3)
QESP_DECLARE_MID_KIND(4)
QESP_DECLARE_MID_KIND(5)
QESP_DECLARE_MID_KIND(6)
QESP_DECLARE_MID_KIND(7)
QESP_DECLARE_MID_KIND(8)
QESP_DECLARE_MID_KIND(9)
#undef QESP_DECLARE_MID_KIND

// Decodes blocks [firstBlock, firstBlock + blocks) of one cluster, reading each
// block's header bytes itself. `cluster` is the cluster's first byte and
// `clusterBytes` its extent in the data area: a block that the extent does not
// hold in full, and every block of a kind outside 0..9, decodes as silence.
// Decodes min(blocks, 32 - firstBlock) blocks (0 for an empty or out-of-range
// request) into 64 frames each and returns that count. Reentrant, takes no
// lock and allocates nothing once the tables exist (reading a header builds
// them; a first call without that builds them itself).
int32_t decodeQespClusterBlocks(const uint8_t* cluster, int64_t clusterBytes, int32_t kindA,
                                int32_t kindB, int32_t firstBlock, int32_t blocks, float* left,
                                float* right);
