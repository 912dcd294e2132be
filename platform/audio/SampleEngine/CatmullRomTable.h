#pragma once
// The process-wide four-point Catmull-Rom weight table of the sample streams: row i holds the
// weights w0..w3 for the fraction t = i / 256; a frame at source position n + t is
// w0 x[n-1] + w1 x[n] + w2 x[n+1] + w3 x[n+2]. The table is constant data, so every reader on
// every thread sees it complete without any initialisation at run time.
constexpr int kCatmullRomRows = 256;

struct alignas(16) sCatmullRomTable {
    float w[kCatmullRomRows][4];
};

// The table itself (constant-initialised) and an accessor for callers that prefer one.
extern const sCatmullRomTable gCatmullRomTable;
const sCatmullRomTable& getCatmullRomTable();
