// The reverb networks work on groups of 4 frames. Every delay line lives in one 65536-float
// ring; a head is a position in it and all heads move together, so a line's delay is the
// distance between the head that writes it and the heads that read it. Head positions are
// multiples of 4, so writes are aligned vector stores; reads may start up to 3 samples later
// and run into a guard area behind the ring that always mirrors the ring's first 4 floats.
#include "ReverbNetworks.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace reverb {

namespace {

using v4 = __m128;

inline v4 splat(float x) { return _mm_set1_ps(x); }

// Keeps denormal values out of what is stored.
inline v4 flush(v4 x)
{
    // Floats near 1e-4 are about 7e-12 apart, so x = 1e-12 is lost in the sum and comes back as 0,
    // while audible samples keep nearly their value. The two operations must not be merged or
    // reordered.
    const v4 c = splat(1e-4f);
    return (x + c) - c;
}

// The heads' addresses during one group.
struct sGroup {
    float* ring;
    const int32_t* pos;
    int32_t offset;

    // pos stays fixed during a block and offset is the group's first frame, so the sum has to be
    // wrapped: position 65532 at offset 8 gives 4.
    int32_t at(int k) const { return (pos[k] + offset) & kRingMask; }
    // An extra offset o shortens the delay by o samples, which allows single-sample delay steps
    // although the heads are aligned. From 65532 with o = 3, the last three floats come from the
    // guard area.
    v4 R(int k, int o = 0) const { return _mm_loadu_ps(ring + at(k) + o); }
    // The second store keeps the guard area current; without it a read across the ring's end would
    // return stale samples. The aligned store needs a position that is a multiple of 4.
    void W(int k, v4 v) const
    {
        const int32_t a = at(k);
        _mm_store_ps(ring + a, v);
        if (a == 0)
            _mm_store_ps(ring + kRingFloats, v);
    }
};

// x[j] holds 4 successive frames of lane j; runs s = x·c + s·(1 − c) frame by frame with the
// four lanes side by side, and leaves the filtered frames in x.
inline void onePole4(v4 x[4], v4 c, float* state)
{
    // Each frame depends on the one before, so frames cannot be computed side by side, but lanes
    // can: after the transpose x[t] holds frame t of all four lanes. state must be 16-byte
    // aligned.
    _MM_TRANSPOSE4_PS(x[0], x[1], x[2], x[3]);
    const v4 k = splat(1.0f) - c;
    v4 s = _mm_load_ps(state);
    for (int t = 0; t < 4; ++t) {
        s = x[t] * c + s * k;
        x[t] = s;
    }
    _mm_store_ps(state, s);
    _MM_TRANSPOSE4_PS(x[0], x[1], x[2], x[3]);
}

// The group's input with a tiny alternating dither, which keeps the recursions off denormals.
inline v4 groupInput(const float* left, const float* right, int g, v4& dither)
{
    const v4 in = _mm_loadu_ps(left + g) + _mm_loadu_ps(right + g) + dither;
    dither = -dither;
    return in;
}

// ------------------------------------------------------------------------------------------
// Head layouts, before wrapping into the ring.

const double kAmbTA[6] = {0.02031, 0.03931, 0.06031, 0.07131, 0.08331, 0.09831};
const double kAmbTB[6] = {0.00723, 0.02793, 0.05314, 0.06243, 0.07745, 0.09269};
const double kAmbTC[6] = {0.01571, 0.0412, 0.05921, 0.06853, 0.08543, 0.1};
const double kAmbTD[6] = {0.01931, 0.03731, 0.05831, 0.07231, 0.08531, 0.09731};
const double kAmbTE[6] = {0.00731, 0.02693, 0.05414, 0.06143, 0.07845, 0.09369};
const double kAmbTF[6] = {0.01511, 0.0422, 0.05821, 0.06953, 0.08443, 0.099};
const double kAmbAllPass[36] = {
    0.0077044, 0.00544782, 0.000915641, 0.0076044, 0.00537711, 0.00102565, 0.0087506, 0.00618759, 0.000929509,
    0.0083506, 0.00590475, 0.0011263,   0.0104698, 0.00740325, 0.0012443,  0.0100698, 0.00712041, 0.00135817,
    0.0073044, 0.00516498, 0.000868102, 0.0072044, 0.00509427, 0.000971701, 0.0077506, 0.00548049, 0.000823287,
    0.0073506, 0.00519765, 0.00099142,  0.0114698, 0.00811035, 0.00136315, 0.0110698, 0.00782751, 0.00149305};

const double kRoomComb[16] = {31.7956, 46.1447, 33.6863, 48.8886, 35.6894, 51.7956, 37.8116, 54.8756,
                              31.748,  46.214,  33.6359, 48.962,  35.6359, 51.8735, 37.755,  54.958};
const double kRoomTap[16] = {11.1594, 10.4105, 16.1378, 16.757,  21.7948, 27.9051, 35.1991, 38.3042,
                             11.2159, 10.3854, 16.1681, 16.6519, 21.8837, 27.791,  35.2993, 38.3042};
const double kRoomLattice[8] = {9.5512495, 3.578475, 6.980625, 2.696475, 9.1762495, 3.953475, 7.130625, 2.546475};

// Used as divisors in fs / (entry * size), so a larger entry means a shorter delay, the reverse of
// the room tables.
const double kHallComb[20] = {160.122, 179.731, 195.998, 201.741, 213.737, 157.825, 167.21,
                              177.153, 187.687, 198.847, 162.451, 182.345, 198.849, 204.675,
                              216.846, 160.121, 169.642, 179.729, 190.417, 201.739};
const double kHallTap[20] = {192.5,  236.5,  369.6, 367.4,  409.2,  169.6, 210.6,  424.5,  405.2,  579.6,
                             192.81, 238.05, 366.5, 371.12, 413.85, 169.6, 210.29, 423.57, 403.34, 576.5};
const double kHallLattice[6] = {12.235, 4.7713, 9.5075, 12.735, 4.1713, 9.2075};

// Steps from one head to the next, not positions; layout() adds them up, starting with entry 1.
const double kPlateDelay[81] = {
    0,     3.365, 4.984, 8.121, 3.314, 5.009, 8.146, 60,    1.581, 61.76, 1.627, 63.57, 1.675, 65.43,
    1.724, 67.35, 1.775, 69.32, 1.827, 71.35, 1.88,  73.44, 1.935, 75.6,  1.992, 77.81, 2.05,  80.09,
    2.111, 82.44, 2.172, 60.6,  1.597, 61.16, 1.612, 64.17, 1.691, 64.83, 1.708, 67.95, 1.791, 68.72,
    1.811, 71.95, 1.864, 72.84, 1.951, 76.2,  2.008, 77.21, 2.035, 80.69, 2.126, 81.84, 2.157, 1.965,
    2.175, 3.315, 3.855, 1.95,  2.19,  3.345, 3.825, 21.4,  6.525, 2.325, 8.4,   2.04,  0.255, 0.45,
    1.71,  11.9,  21.4,  6.6,   2.235, 8.43,  1.95,  0.3,   0.585, 1.5,   12.03};

inline int32_t trunc32(double x) { return static_cast<int32_t>(x); }

// Fills raw positions (0 or below, not yet wrapped); returns the number of heads.
int layout(int algorithm, double fs, int32_t* raw)
{
    const double size = networkSize(algorithm);
    switch (algorithm) {
    case 0: {
        const double fsSize = fs * size;
        // The input is kept twice, back to back: heads counted from 0 read the first copy, heads
        // counted from b0 the second, which is written at head 18. At 44100 the size is 1.84 and
        // the first copy spans about 8127 samples.
        const double b0 = std::trunc(-fsSize * 0.1);
        raw[0] = 0;
        for (int i = 0; i < 6; ++i) {
            raw[1 + 3 * i] = trunc32(b0 - fsSize * kAmbTA[i]);
            raw[2 + 3 * i] = trunc32(-fsSize * kAmbTB[i]);
            raw[3 + 3 * i] = trunc32(-fsSize * kAmbTC[i]);
            raw[19 + 3 * i] = trunc32(-fsSize * kAmbTD[i]);
            raw[20 + 3 * i] = trunc32(b0 - fsSize * kAmbTE[i]);
            raw[21 + 3 * i] = trunc32(b0 - fsSize * kAmbTF[i]);
        }
        // The all-pass chains start 64 samples behind the deepest tap, the 0.099 in kAmbTF, which
        // keeps their writes away from input that is still to be read.
        raw[37] = trunc32(b0 - fsSize * 0.099 - 64.0);
        const double spread = 2.0 * std::sqrt(size * 0.5);
        for (int k = 38; k < 74; ++k)
            raw[k] = trunc32(raw[k - 1] - spread * fs * kAmbAllPass[k - 38]);
        return 74;
    }
    case 1: {
        const double v = static_cast<float>(fs * size * 0.001);
        raw[0] = 0;
        // Clearing the two low bits rounds downwards and so lengthens the delay: at 44100 the
        // first comb gives -(1299 + 2) = -1301, which becomes -1304. Head k ends comb k - 1 and
        // starts comb k, so the lines lie end to end.
        for (int k = 1; k <= 16; ++k)
            raw[k] = (raw[k - 1] - trunc32(v * kRoomComb[k - 1]) - 2) & ~3;
        // Each tap is measured from its comb's write head and must be shorter than that comb, or
        // it would read the neighbouring line.
        for (int k = 1; k <= 16; ++k)
            raw[24 + k] = (raw[k - 1] - trunc32(v * kRoomTap[k - 1]) - 1) & ~3;
        for (int j = 0; j < 8; ++j)
            raw[17 + j] = (raw[16 + j] - trunc32(v * kRoomLattice[j])) & ~3;
        return 41;
    }
    case 2: {
        raw[0] = 0;
        for (int k = 1; k <= 20; ++k)
            raw[k] = (raw[k - 1] - trunc32(fs / (kHallComb[k - 1] * size) + 2.0)) & ~3;
        for (int k = 1; k <= 20; ++k)
            raw[26 + k] = (raw[k - 1] - trunc32(fs / (kHallTap[k - 1] * size) + 1.0)) & ~3;
        const double u =
            static_cast<double>(static_cast<float>(fs * 44.1 * 5.0 * 0.5 * 0.707099974155426 * 6.920296933332697e-10))
            * 32767.0 * 0.75;
        for (int j = 0; j < 6; ++j)
            raw[21 + j] = (raw[20 + j] - trunc32(u * kHallLattice[j])) & ~3;
        return 47;
    }
    default: {
        const float u = static_cast<float>(static_cast<double>(static_cast<float>(fs * size)) * 0.001 * 2.0) * 0.2f;
        int32_t w = 0;
        raw[0] = 0;
        // w keeps the running total in whole samples and only the stored head is rounded to a
        // multiple of 4, so these rounding errors do not add up over the 80 steps. Adding k & 3
        // varies the rounding from head to head.
        for (int k = 1; k < 81; ++k) {
            w -= trunc32(static_cast<double>(u) * kPlateDelay[k]);
            raw[k] = (w + (k & 3)) & ~3;
        }
        return 81;
    }
    }
}

// ------------------------------------------------------------------------------------------
// The networks.

void runAmbience(sNetwork& net, const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    // Sub-sample offsets of the three taps of a lane, by lane mod 4.
    static const int kTapOffset[4][3] = {{0, 2, 3}, {1, 0, 2}, {0, 1, 0}, {3, 0, 3}};
    const v4 k7 = splat(0.7f);
    v4 dither = _mm_load_ps(net.dither);
    for (int g = 0; g < frames; g += 4) {
        const sGroup h{net.ring, net.pos, g};
        const v4 in = groupInput(inL, inR, g, dither);
        v4 lane[12];
        for (int b = 0; b < 3; ++b) {
            v4 x[4];
            for (int j = 0; j < 4; ++j) {
                const int l = 4 * b + j;
                x[j] = h.R(3 * l + 1, kTapOffset[j][0]) + h.R(3 * l + 2, kTapOffset[j][1])
                       + h.R(3 * l + 3, kTapOffset[j][2]);
            }
            onePole4(x, _mm_load_ps(net.dampCoef + 4 * b), net.damping + 4 * b);
            // Three all-passes per lane; the chains lie back to back, so a block's reads
            // come before its writes.
            v4 z1[4], z2[4], z3[4];
            // z2 and z3 each join the output of one all-pass to the feedback of the next. The last
            // lane's h0 + 3 is the next block's first write head, so the blocks have to run in
            // ascending order.
            for (int j = 0; j < 4; ++j) {
                const int h0 = 37 + 3 * (4 * b + j);
                const v4 r1 = h.R(h0 + 1), r2 = h.R(h0 + 2), r3 = h.R(h0 + 3);
                z1[j] = x[j] + k7 * r1;
                z2[j] = r1 + k7 * r2 - k7 * z1[j];
                z3[j] = r2 + k7 * r3 - k7 * z2[j];
                lane[4 * b + j] = r3 - k7 * z3[j];
            }
            for (int j = 0; j < 4; ++j) {
                const int h0 = 37 + 3 * (4 * b + j);
                h.W(h0, z1[j]);
                h.W(h0 + 1, z2[j]);
                h.W(h0 + 2, z3[j]);
            }
        }
        // Head 18 is lane 5's last tap as well as the start of the second input copy, so the input
        // may be written only after all lanes have been read.
        h.W(0, in);
        h.W(18, in);
        const float* t = net.tapGain;
        // The gain index is the lane number modulo 6, and lanes l and l + 6 go to opposite sides:
        // lane 11 uses t[5] on the left, lane 5 uses it on the right. Each of the twelve lanes is
        // heard once.
        const v4 left = splat(t[5]) * lane[11] + splat(t[4]) * lane[4] + splat(t[3]) * lane[9]
                        + splat(t[2]) * lane[2] + splat(t[1]) * lane[7] + splat(t[0]) * lane[0];
        const v4 right = splat(t[5]) * lane[5] + splat(t[4]) * lane[10] + splat(t[3]) * lane[3]
                         + splat(t[2]) * lane[8] + splat(t[1]) * lane[1] + splat(t[0]) * lane[6];
        _mm_storeu_ps(outL + g, flush(left));
        _mm_storeu_ps(outR + g, flush(right));
    }
    _mm_store_ps(net.dither, dither);
}

// Parallel damped combs: comb c writes head c and reads head c + 1.
void runCombs(sNetwork& net, const sGroup& h, v4 in, int combs)
{
    static const int kReadOffset[4] = {0, 3, 1, 2};
    const v4 b = splat(net.damp), fb = splat(net.feedback);
    // A block reads its four comb ends before it writes, because each end but the last is also the
    // next comb's write head. Blocks run upwards so that the head shared by two blocks is read
    // before it is overwritten.
    for (int block = 0; block < combs / 4; ++block) {
        v4 x[4];
        for (int j = 0; j < 4; ++j)
            x[j] = h.R(4 * block + j + 1, kReadOffset[j]);
        onePole4(x, b, net.damping + 4 * block);
        for (int j = 0; j < 4; ++j)
            h.W(4 * block + j, x[j] * fb + in);
    }
}

// Sends the scaled sum of eight comb taps through four all-passes in series, the second with the
// opposite sign of a. Each w joins the output of one all-pass to the feedback of the next. The
// first write goes to first - 1, where the preceding line ends, so that line must have been read
// already.
v4 roomLattice(const sGroup& h, int first, int taps, v4 a)
{
    static const int kTapOffset[8] = {0, 1, 3, 2, 0, 1, 2, 3};
    const v4 d0 = h.R(first), d1 = h.R(first + 1), d2 = h.R(first + 2), d3 = h.R(first + 3);
    v4 sum = h.R(taps, kTapOffset[0]);
    for (int i = 1; i < 8; ++i)
        sum = sum + h.R(taps + i, kTapOffset[i]);
    const v4 x = sum / splat(6.0f) + a * d0;
    h.W(first - 1, x);
    const v4 w1 = d0 - a * (x + d1);
    h.W(first, w1);
    const v4 w2 = d1 + a * (d2 + w1);
    h.W(first + 1, w2);
    const v4 w3 = d2 - a * (w2 - d3);
    h.W(first + 2, w3);
    return d3 - a * w3;
}

// Same scheme as roomLattice(), with the average of ten taps and three all-passes. d0 to d2 are
// loaded first because heads first and first + 1 are overwritten further down.
v4 hallLattice(const sGroup& h, int first, int taps, v4 a)
{
    static const int kTapOffset[10] = {0, 1, 3, 2, 0, 1, 2, 3, 0, 0};
    const v4 d0 = h.R(first), d1 = h.R(first + 1), d2 = h.R(first + 2);
    v4 sum = h.R(taps, kTapOffset[0]);
    for (int i = 1; i < 10; ++i)
        sum = sum + h.R(taps + i, kTapOffset[i]);
    const v4 x = splat(0.1f) * sum + a * d0;
    h.W(first - 1, x);
    const v4 w1 = d0 - a * (x + d1);
    h.W(first, w1);
    const v4 w2 = d1 + a * (d2 + w1);
    h.W(first + 1, w2);
    return d2 - a * w2;
}

void runCombsAndLattices(sNetwork& net, bool hall, const float* inL, const float* inR, float* outL, float* outR,
                         int frames)
{
    const v4 a = splat(net.allpass);
    v4 dither = _mm_load_ps(net.dither);
    for (int g = 0; g < frames; g += 4) {
        const sGroup h{net.ring, net.pos, g};
        const v4 in = groupInput(inL, inR, g, dither);
        v4 left, right;
        if (hall) {
            // Shared heads fix this order: head 20 ends the last comb and starts the left lattice,
            // and head 23 ends the left lattice and starts the right one. For the room these are
            // heads 16 and 20.
            runCombs(net, h, in, 20);
            left = hallLattice(h, 21, 27, a);
            right = hallLattice(h, 24, 37, a);
        } else {
            runCombs(net, h, in, 16);
            left = roomLattice(h, 17, 25, a);
            right = roomLattice(h, 21, 33, a);
        }
        _mm_storeu_ps(outL + g, flush(left));
        _mm_storeu_ps(outR + g, flush(right));
    }
    _mm_store_ps(net.dither, dither);
}

void runPlate(sNetwork& net, const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    const float gs = net.allpass;
    const v4 g = splat(gs), half = splat(0.5f), b = splat(net.damp), fb = splat(net.feedback);
    const v4 c54 = splat(1.4f * gs), c55 = splat(1.0f - 1.58f * gs), c56 = splat(1.0f + 1.68f * gs),
             c57 = splat(1.0f - 1.84f * gs);
    const v4 w55 = splat(0.7f * gs), w56 = splat(0.79f * gs), w57 = splat(0.84f * gs), w58 = splat(0.92f * gs);
    sAllPass* f = net.filters;
    v4 dither = _mm_load_ps(net.dither);
    for (int g4 = 0; g4 < frames; g4 += 4) {
        const sGroup h{net.ring, net.pos, g4};
        alignas(16) float in[4], sa[4], sb[4];
        _mm_store_ps(in, groupInput(inL, inR, g4, dither));
        // These recursive filters need their previous output for each sample, so they run one
        // frame at a time between the vector steps. They turn the summed input into two streams
        // that differ in phase.
        for (int t = 0; t < 4; ++t) {
            sa[t] = f[0].run(in[t]);
            sb[t] = f[1].run(in[t]);
        }
        const v4 streamA = _mm_load_ps(sa), streamB = _mm_load_ps(sb);

        // Input diffusers.
        const v4 r1 = h.R(1), r2 = h.R(2, 3), r3 = h.R(3, 1);
        const v4 x1 = streamA + half * r1;
        const v4 x2 = r1 - half * x1 + half * r2;
        const v4 x3 = r2 - half * x2 + half * r3;
        const v4 aOut = r3 - half * x3;
        const v4 q1 = h.R(4), q2 = h.R(5, 2), q3 = h.R(6, 1);
        const v4 y1 = streamB + half * q1;
        const v4 y2 = q1 - half * y1 + half * q2;
        const v4 y3 = q2 - half * y2 + half * q3;
        const v4 bOut = q3 - half * y3;
        h.W(0, x1);
        h.W(1, x2);
        h.W(2, x3);
        h.W(3, y1);
        h.W(4, y2);
        h.W(5, y3);

        // Tank: six blocks of four delay-plus-all-pass lines.
        v4 Y[24];
        // Each of the 24 lines is a loop of its own. The first one of a block delays from head n +
        // 6 to n + 7, passes an all-pass between n + 7 and n + 8, and returns damped, scaled and
        // inverted to n + 6; the others follow two heads apart. Every shared head is read before
        // it is overwritten, and n + 14 is the next block's n + 6, so the blocks must run in
        // ascending order.
        for (int i = 0; i < 6; ++i) {
            const int n = 8 * i;
            const v4 xa = h.R(n + 8, 2);
            const v4 va = xa * g + h.R(n + 7);
            h.W(n + 7, va);
            const v4 xb = h.R(n + 10);
            const v4 vb = h.R(n + 9, 2) - g * xb;
            h.W(n + 9, vb);
            const v4 xc = h.R(n + 12, 1);
            const v4 vc = h.R(n + 11, 2) + g * xc;
            h.W(n + 11, vc);
            const v4 xd = h.R(n + 14, 1);
            const v4 vd = h.R(n + 13, 3) - g * xd;
            h.W(n + 13, vd);
            v4 l[4] = {xa - g * va, xb + g * vb, xc - g * vc, xd + g * vd};
            // onePole4() overwrites l, so Y keeps the undamped outputs for the sums below.
            for (int k = 0; k < 4; ++k)
                Y[4 * i + k] = l[k];
            onePole4(l, b, net.damping + 4 * i);
            const v4 X = i < 3 ? aOut : bOut;
            const v4 Z = i < 3 ? bOut : aOut;
            h.W(n + 6, -(l[0] * fb + X));
            h.W(n + 8, -(l[1] * fb + Z));
            h.W(n + 10, -(l[2] * fb + X));
            h.W(n + 12, -(l[3] * fb + Z));
        }
        alignas(16) float s[8][4];
        // Each of the 24 lines enters exactly one sum, twelve per side. Sums 0 to 3 go to the left
        // and 4 to 7 to the right, each through its own all-pass filter.
        _mm_store_ps(s[0], Y[1] + Y[14] + Y[0]);
        _mm_store_ps(s[1], Y[4] + Y[5] + Y[15]);
        _mm_store_ps(s[2], Y[8] + Y[19] + Y[18]);
        _mm_store_ps(s[3], Y[22] + Y[23] + Y[9]);
        _mm_store_ps(s[4], Y[2] + Y[13] + Y[12]);
        _mm_store_ps(s[5], Y[16] + Y[17] + Y[3]);
        _mm_store_ps(s[6], Y[7] + Y[20] + Y[6]);
        _mm_store_ps(s[7], Y[10] + Y[11] + Y[21]);

        // Early reflections.
        const v4 r54 = h.R(54), r55 = h.R(55, 3), r56 = h.R(56), r57 = h.R(57, 2), r58 = h.R(58);
        const v4 r59 = h.R(59, 1), r60 = h.R(60), r61 = h.R(61), r62 = h.R(62);
        alignas(16) float el[4], er[4];
        _mm_store_ps(el, c54 * r54 + c55 * r55 + c56 * r56 + c57 * r57 + r58);
        _mm_store_ps(er, c54 * r58 + c55 * r59 + c56 * r60 + c57 * r61 + r62);
        // Heads 63 to 71 tap the history of streamA, heads 72 to 80 that of streamB. Head 71 ends
        // the first and starts the second, so its tap has to be read before streamB is written
        // there.
        h.W(54, half * h.R(73, 3) + half * h.R(63) - w55 * r55);
        h.W(55, splat(0.4f) * h.R(65, 2) + w56 * r56);
        h.W(56, splat(0.2f) * h.R(71, 3) + splat(0.32f) * h.R(68, 1) + splat(0.35f) * h.R(66) - w57 * r57);
        h.W(57, splat(0.28f) * h.R(79, 1) + splat(0.29f) * h.R(78) + splat(0.31f) * h.R(76, 3) + w58 * r58);
        h.W(58, half * h.R(72) + half * h.R(64, 1) - w55 * r59);
        h.W(59, splat(0.4f) * h.R(74, 1) + w56 * r60);
        h.W(60, splat(0.2f) * h.R(80, 3) + splat(0.32f) * h.R(77, 2) + splat(0.35f) * h.R(75) - w57 * r61);
        h.W(61, splat(0.28f) * h.R(70, 1) + splat(0.29f) * h.R(69) + splat(0.31f) * h.R(67, 2) + w58 * r62);
        h.W(62, streamA);
        h.W(71, streamB);

        alignas(16) float left[4], right[4];
        for (int t = 0; t < 4; ++t) {
            left[t] = 0.1f * (f[2].run(s[0][t]) + el[t] + f[3].run(s[1][t]) + f[4].run(s[2][t]) + f[5].run(s[3][t]));
            right[t] = 0.1f * (f[6].run(s[4][t]) + er[t] + f[7].run(s[5][t]) + f[8].run(s[6][t]) + f[9].run(s[7][t]));
        }
        _mm_storeu_ps(outL + g4, flush(_mm_load_ps(left)));
        _mm_storeu_ps(outR + g4, flush(_mm_load_ps(right)));
    }
    _mm_store_ps(net.dither, dither);
}

// Coefficients of the 15-tap half-band filter at distances 1, 3, 5 and 7 from its centre.
constexpr double kH1 = 0.61239, kH3 = -0.146707, kH5 = 0.0392996, kH7 = -0.00346141;

}  // namespace

// ------------------------------------------------------------------------------------------

int decimate2(float* r, int a, const float* in, float* out, int outFrames)
{
    // r is filled downwards, so at(k) is k samples older than in[2 * i] and the filter's centre is
    // at(6). The other even distances have coefficient 0 and are left out. The weights add up to
    // about 2.003, which the factor 0.5 brings to a gain near 1. The returned position has to go
    // into the next call.
    for (int i = 0; i < outFrames; ++i) {
        const float s1 = in[2 * i + 1];
        r[a & 63] = in[2 * i];
        r[(a - 1) & 63] = s1;
        auto at = [&](int k) { return static_cast<double>(r[(a + k) & 63]); };
        const double sum = kH7 * (static_cast<double>(s1) + at(13)) + kH5 * (at(1) + at(11)) + kH3 * (at(3) + at(9))
                           + kH1 * (at(5) + at(7)) + at(6);
        out[i] = static_cast<float>(0.5 * sum);
        a = (a - 2) & 63;
    }
    return a;
}

int interpolate2(float* q, int b, const float* in, float* out, int inFrames)
{
    for (int i = 0; i < inFrames; ++i) {
        const float x = in[i];
        q[b & 63] = x;
        auto at = [&](int k) { return static_cast<double>(q[(b + k) & 63]); };
        // Zeros are stored between the inputs. For the even output the centre falls on such a
        // zero, so only the odd distances contribute. For the odd output it falls on the input
        // from three frames back, and since the odd distances then meet zeros, that sample is
        // simply copied.
        out[2 * i] = static_cast<float>(kH7 * (static_cast<double>(x) + at(14)) + kH5 * (at(2) + at(12))
                                        + kH3 * (at(4) + at(10)) + kH1 * (at(6) + at(8)));
        q[(b - 1) & 63] = 0.0f;
        out[2 * i + 1] = q[(b + 6) & 63];
        b = (b - 2) & 63;
    }
    return b;
}

int decimate4(float* r, int a, const float* in, float* out, int outFrames)
{
    // The seven taps cover in[4 * i] and the six samples before it; the frame's other three
    // samples first count in the next output. The weights add up to about 4.11, so 0.25 leaves a
    // gain near 1.03.
    for (int i = 0; i < outFrames; ++i) {
        for (int k = 0; k < 4; ++k)
            r[(a - k) & 63] = in[4 * i + k];
        auto at = [&](int k) { return static_cast<double>(r[(a + k) & 63]); };
        const double sum =
            0.183443 * (at(0) + at(6)) + 0.516773 * (at(1) + at(5)) + 0.855737 * (at(2) + at(4)) + at(3);
        out[i] = static_cast<float>(0.25 * sum);
        a = (a - 4) & 63;
    }
    return a;
}

int interpolate4(float* q, int b, const float* in, float* out, int inFrames)
{
    for (int i = 0; i < inFrames; ++i) {
        const float x = in[i];
        // x is stored at b - 3, which is b + 1 one frame later, so y1 to y4 are the four previous
        // inputs, newest first. The third output is y2 itself; the first lies halfway between y3
        // and y2, hence its symmetrical weights.
        const float y1 = q[(b + 1) & 63], y2 = q[(b + 5) & 63], y3 = q[(b + 9) & 63], y4 = q[(b + 13) & 63];
        q[b & 63] = 0.0f;
        out[4 * i] = -0.0531f * (y4 + y1) + 0.5621f * (y3 + y2);
        q[(b - 1) & 63] = 0.0f;
        out[4 * i + 1] = -0.015f * y4 - 0.0744f * y1 + 0.2351f * y3 + 0.8732f * y2;
        q[(b - 2) & 63] = 0.0f;
        out[4 * i + 2] = y2;
        q[(b - 3) & 63] = x;
        out[4 * i + 3] = -0.015f * x - 0.0744f * y3 + 0.2351f * y1 + 0.8732f * y2;
        b = (b - 4) & 63;
    }
    return b;
}

// a1 and a2 mirror b1 and b0, as in the standard all-pass biquad, where this keeps the gain at 1
// while the phase turns around the given frequency. The history is cleared too, so a call during
// playback interrupts the filter.
void sAllPass::set(double frequency, double q, double rate)
{
    const double w = 2.0 * 3.141592653589793 * frequency / rate;
    const float alpha = static_cast<float>(std::sin(w) / (2.0 * q));
    const float a0 = 1.0f + alpha;
    b0 = (1.0f - alpha) / a0;
    b1 = static_cast<float>(-2.0 * std::cos(w)) / a0;
    a1 = b1;
    a2 = b0;
    x1 = x2 = y1 = y2 = 0.0f;
}

// Scales the delay tables. For the hall it multiplies a divisor, so a larger value shortens the
// delays there and lengthens them elsewhere.
double networkSize(int algorithm)
{
    switch (algorithm) {
    case 0:
        return std::pow(8.0, 0.52) * 0.5 * 1.25;
    case 1:
        return std::pow(4.0, 0.445) * 0.5;
    case 2:
        return std::pow(4.0, 0.515) * 0.0625;
    default:
        return std::pow(4.0, 0.515) * 0.5 * 0.8 * 1.02;
    }
}

// Heads run backwards from 0, so the lowest raw position gives the length of all lines laid end to
// end. It grows with the rate and has to fit into the ring, or the oldest line would overlap the
// newest.
int32_t networkSpan(int algorithm, double rate)
{
    int32_t raw[kMaxHeads];
    const int count = layout(algorithm, rate, raw);
    return -*std::min_element(raw, raw + count);
}

// Wraps the raw positions, so that -1304 becomes 64232, and clears the history. The ambience heads
// are rounded to multiples of 4 only here. Feedback, damping coefficients and tap gains are not
// set here and have to be supplied separately.
void setupNetwork(sNetwork& net, int algorithm, double rate)
{
    int32_t raw[kMaxHeads] = {};
    const int count = layout(algorithm, rate, raw);
    for (int k = 0; k < kMaxHeads; ++k)
        net.pos[k] = k < count ? (raw[k] & (kRingMask & ~3)) : 0;
    std::memset(net.ring, 0, sizeof(net.ring));
    std::memset(net.damping, 0, sizeof(net.damping));
    static const double kFilters[10][2] = {{1600, 1.2},     {1603, 1.2},      {7127.19, 0.5},   {6381.352, 0.5},
                                           {5656.8545, 0.5}, {5064.883, 0.5}, {7162.8257, 0.5}, {6349.604, 0.5},
                                           {5685.1387, 0.5}, {5039.684, 0.5}};
    for (int i = 0; i < 10; ++i)
        net.filters[i].set(kFilters[i][0], kFilters[i][1], rate);
    const float d[4] = {1e-12f, -1e-12f, 1e-12f, -1e-12f};
    std::memcpy(net.dither, d, sizeof(d));
}

// frames must be a multiple of 4: the loops handle whole groups, and any other count would leave
// the heads misaligned for the aligned stores.
void runNetwork(sNetwork& net, int algorithm, const float* inLeft, const float* inRight, float* outLeft,
                float* outRight, int frames)
{
    switch (algorithm) {
    case 0:
        runAmbience(net, inLeft, inRight, outLeft, outRight, frames);
        break;
    case 1:
    case 2:
        runCombsAndLattices(net, algorithm == 2, inLeft, inRight, outLeft, outRight, frames);
        break;
    default:
        runPlate(net, inLeft, inRight, outLeft, outRight, frames);
        break;
    }
    // Moving every head by the same amount keeps their distances, and so the delays, unchanged.
    for (int k = 0; k < kMaxHeads; ++k)
        net.pos[k] = (net.pos[k] + frames) & kRingMask;
}

}  // namespace reverb
