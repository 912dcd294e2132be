#pragma once
// Eight blocks of a cluster at once, one per lane of a 256-bit vector, on
// processors with AVX2. Internal to the decoder (the tests use it to check
// that it gives the same bits as the four-block kernels).
#include <cstdint>

// Decodes eight consecutive whole blocks (headers included, `blockBytes`
// apart) with initial slopes 0 into 8 x 64 frames of `left` and `right`.
using QespOctetFn = void (*)(const uint8_t* blocks, int32_t blockBytes, float* left, float* right);

// The eight-block kernel for the pair, or null where the processor lacks AVX2
// or the pair is better served by the narrower kernels. Kinds must be 0..9.
QespOctetFn qespOctetKernel(int32_t kindA, int32_t kindB);

// The kernel for the pair whatever the choice above (null only without AVX2),
// so that the tests can compare every pair.
QespOctetFn qespOctetKernelAny(int32_t kindA, int32_t kindB);
