#pragma once
// The pixel spans: twelve blit kinds (each unscaled and scaled), five fills, the bilinear
// span and single-pixel operations, and the rules that pick a span from a blend mode, an
// alpha and a colour. The span index order below is the one sdSelectBlitSpan returns.
//
// Two lanes of every span exist: scalar, and vector (SSE2, four pixels at a time) that
// gives the same bits. The library draws with the vector lanes where the processor has
// them; the scalar lanes stay for comparison.
#include "DrawImage.h"

#include <cstdint>

enum sdBlitSpanIndex : int32_t {
    sdSpanCopy = 0,
    sdSpanCopyConst = 1,
    sdSpanAdd = 2,
    sdSpanAddConst = 3,
    sdSpanMultiply = 4,
    sdSpanMultiplyConst = 5,
    sdSpanScreen = 6,
    sdSpanScreenConst = 7,
    sdSpanBlend = 8,
    sdSpanBlendConst = 9,
    sdSpanColorMask = 10,
    sdSpanColorTint = 11,
    sdBlitSpanCount = 12,
};

enum sdFillSpanIndex : int32_t {
    sdFillCopy = 0,
    sdFillBlend = 1,
    sdFillAdd = 2,
    sdFillMultiply = 3,
    sdFillScreen = 4,
    sdFillSpanCount = 5,
};

enum class sdLanes { Scalar, Vector };

struct sdSpanTable {
    sdBlitSpan blit[sdBlitSpanCount];
    sdScaledSpan scaled[sdBlitSpanCount];
    sdFillSpan fill[sdFillSpanCount];
    sdBilinearSpan bilinear;
};

const sdSpanTable& sdSpans(sdLanes lanes = sdLanes::Vector);
// True when the vector lanes differ from the scalar ones on this processor.
bool sdHasVectorLanes();

// Store what the chosen span reads into target.color and target.alpha.
int32_t sdSelectBlitSpan(sdImage& target, const sdImage& source, int32_t mode, int32_t alpha,
                         uint32_t color);
int32_t sdSelectFillSpan(sdImage& target, int32_t mode, int32_t alpha, uint32_t color);

// One pixel, no clipping (the caller clips); read target.color.
void sdPixelSet(sdImage& target, int32_t x, int32_t y);
void sdPixelAdd(sdImage& target, int32_t x, int32_t y);
void sdPixelMultiply(sdImage& target, int32_t x, int32_t y);
void sdPixelScreen(sdImage& target, int32_t x, int32_t y);
