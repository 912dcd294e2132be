#pragma once
// Helpers of the anti-aliased shapes (the operations themselves are sdBitmap members, see
// DrawImage.h). Curves are flattened to polylines whose point count grows with the radius
// but saturates, and is never above sdMaxCurvePoints whatever the input. One path makes at
// most about 2M cells (pixels its outline crosses): the rest of a bigger one is dropped with a
// trace.
#include <cstdint>

struct sdPathState;

constexpr int32_t sdMaxCurvePoints = 4096;

// sin(2 pi t) for t in turns, error about 7e-5; t must be positive (callers add 128).
float sdFastSinTurns(float t);

// Points of an arc: trunc(density * 2 pi * r * min(|to - from|, 1) * 60 / (r + 60)) + 2,
// with |r| in place of r, a negative or non-finite count as 0, and at most sdMaxCurvePoints.
int32_t sdArcPointCount(float r, float from, float to, float density);

// Segments of an ellipse: segments, or trunc((rx + ry) * 2) when it is -1; 0 when that is
// negative or not finite, and at most sdMaxCurvePoints.
int32_t sdEllipseSegmentCount(float rx, float ry, int32_t segments);

void sdFreePathState(sdPathState* state);
