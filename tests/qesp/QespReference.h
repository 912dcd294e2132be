#pragma once
// Plain scalar decoding of one block, written straight from the format's
// arithmetic, as the yardstick for the kernels. Unpacks with a bit reader
// (not the kernels' shifts and masks) and decodes each channel on its own.
#include <array>
#include <cstdint>
#include <vector>

#include "QespDecoder.h"

namespace QespReference {

inline int32_t width(int32_t kind) { return kind == 0 ? 0 : 4 + 2 * ((kind - 1) % 3); }
inline int32_t order(int32_t kind) { return kind == 0 ? -1 : (kind - 1) / 3; }
inline int32_t groupBytes(int32_t kind) { return width(kind) / 2; }

// Reads `bits` bits, most significant first.
struct cBitReader {
    const uint8_t* p;
    int32_t bit = 0;
    uint32_t read(int32_t bits) {
        uint32_t v = 0;
        for (int32_t i = 0; i < bits; ++i, ++bit)
            v = v << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1u);
        return v;
    }
};

struct sCodes {
    std::array<uint32_t, 64> a{};
    std::array<uint32_t, 64> b{};
    int32_t bytes = 0;
};

// Splits the interleaved groups into the two channels' codes.
inline sCodes unpack(const uint8_t* codes, int32_t kindA, int32_t kindB) {
    sCodes out;
    const uint8_t* p = codes;
    for (int32_t g = 0; g < 16; ++g) {
        cBitReader ra{p};
        for (int32_t i = 0; i < 4; ++i)
            out.a[size_t(4 * g + i)] = ra.read(width(kindA));
        p += groupBytes(kindA);
        cBitReader rb{p};
        for (int32_t i = 0; i < 4; ++i)
            out.b[size_t(4 * g + i)] = rb.read(width(kindB));
        p += groupBytes(kindB);
    }
    out.bytes = int32_t(p - codes);
    return out;
}

inline std::array<float, 64> channel(int32_t kind, const std::array<uint32_t, 64>& code, float step,
                                     float offset, float slope) {
    std::array<float, 64> x{};
    if (kind == 0)
        return x;
    const float centre = float((1u << width(kind)) - 1u) / 2.0f;
    float v = offset;
    float s = slope;
    for (int32_t i = 0; i < 64; ++i) {
        const float diff = float(code[size_t(i)]) - centre;
        const float d = diff * step;
        switch (order(kind)) {
            case 0:
                x[size_t(i)] = d + offset;
                break;
            case 1:
                v = v + d;
                x[size_t(i)] = v;
                break;
            default:
                s = s + d;
                v = v + s;
                x[size_t(i)] = v;
                break;
        }
    }
    return x;
}

struct sBlock {
    std::array<float, 64> left{};
    std::array<float, 64> right{};
    std::array<float, 64> a{};
    std::array<float, 64> b{};
    int32_t bytes = 0;
};

inline sBlock decode(const uint8_t* codes, int32_t kindA, int32_t kindB, float stepA, float stepB,
                     float offsetA, float offsetB, float slopeA, float slopeB) {
    const sCodes c = unpack(codes, kindA, kindB);
    sBlock out;
    out.a = channel(kindA, c.a, stepA, offsetA, slopeA);
    out.b = channel(kindB, c.b, stepB, offsetB, slopeB);
    for (size_t i = 0; i < 64; ++i) {
        out.left[i] = out.a[i] + out.b[i];
        out.right[i] = out.a[i] - out.b[i];
    }
    out.bytes = c.bytes;
    return out;
}

// Decodes the block at p as a cluster lays it out (a step and an offset index
// byte per coded channel, then the codes) and moves p past it. The steps are
// returned too, for checks in quantisation steps.
inline sBlock decodeLaidOut(const uint8_t*& p, int32_t kindA, int32_t kindB, float& stepA, float& stepB) {
    float offsetA = 0, offsetB = 0;
    stepA = stepB = 0;
    if (kindA) {
        stepA = qespStep(kindA, p[0]);
        offsetA = qespOffset(p[1]);
        p += 2;
    }
    if (kindB) {
        stepB = qespStep(kindB, p[0]);
        offsetB = qespOffset(p[1]);
        p += 2;
    }
    sBlock out = decode(p, kindA, kindB, stepA, stepB, offsetA, offsetB, 0, 0);
    p += out.bytes;
    return out;
}

}  // namespace QespReference
