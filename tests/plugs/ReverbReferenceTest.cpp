// Each reverb network against a plain scalar model written here from the network descriptions
// (head layouts, reads with their sub-sample offsets, writes, damping, lattices, output sums):
// a few hundred samples of the impulse response of both output lanes must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ReverbNetworks.h"

namespace {

// Must stay a power of two: every index is wrapped with & (kRing - 1), which also maps a negative
// position to the end of the ring, so -4 becomes 65532.
constexpr int kRing = 65536;

// The model's memory: one ring, head positions, damping states.
struct sNetworkModel {
    std::vector<float> ring = std::vector<float>(kRing, 0.0f);
    // Start positions in frames. A head further back holds older sound, so the distance between
    // two heads is the delay between them. The plate uses all 81 entries.
    int32_t p[81] = {};
    // One low-pass state per line, kept from group to group. The plate needs all 24, the hall 20,
    // the room 16 and ambience 12.
    float damping[24] = {};
    int32_t offset = 0;  // frames since the start, the heads' common advance

    // The offset o moves the read forward, towards newer frames. Head positions are multiples of
    // 4, so an offset of 0 to 3 restores the part of the delay that rounding removed: a head 1304
    // frames back read with offset 3 gives a delay of 1301.
    float at(int k, int o, int t) const { return ring[(p[k] + offset + o + t) & (kRing - 1)]; }
    void read(int k, int o, float v[4]) const
    {
        for (int t = 0; t < 4; ++t)
            v[t] = at(k, o, t);
    }
    // Writes take no offset and cover exactly the group's 4 frames. A read through the same head
    // with an offset reaches into the next group's frames, so reads and writes sharing a head must
    // keep the order used in the group functions.
    void write(int k, const float v[4])
    {
        for (int t = 0; t < 4; ++t)
            ring[(p[k] + offset + t) & (kRing - 1)] = v[t];
    }
    // s = x·c + s·(1 − c) over the 4 frames of one line.
    void damp(int line, float c, float v[4])
    {
        for (int t = 0; t < 4; ++t)
            v[t] = damping[line] = v[t] * c + damping[line] * (1.0f - c);
    }
};

// In single precision the sum drops whatever is too small to register beside 1e-4, so an input of
// 1e-12 comes back as 0 while audible values barely change.
float flushOut(float x) { return (x + 1e-4f) - 1e-4f; }

// Ambience reads only dampCoef and tapGain, since its all-pass gain is fixed at 0.7. The other
// three read only feedback, allpass and damp.
struct sNetworkSettings {
    float feedback = 0.8f, allpass = 0.45f, damp = 0.7f;
    float dampCoef[12];
    float tapGain[6];
};

// Truncates towards zero, so a negative position moves up: -8126.9 becomes -8126. Whether the
// argument is a whole negative position or a positive delay subtracted afterwards therefore
// changes the result.
int32_t tr(double x) { return static_cast<int32_t>(x); }

// ---- Layouts, from the tables of delays ------------------------------------------------------

void ambienceHeads(double fs, int32_t* p)
{
    static const double TA[6] = {0.02031, 0.03931, 0.06031, 0.07131, 0.08331, 0.09831};
    static const double TB[6] = {0.00723, 0.02793, 0.05314, 0.06243, 0.07745, 0.09269};
    static const double TC[6] = {0.01571, 0.0412, 0.05921, 0.06853, 0.08543, 0.1};
    static const double TD[6] = {0.01931, 0.03731, 0.05831, 0.07231, 0.08531, 0.09731};
    static const double TE[6] = {0.00731, 0.02693, 0.05414, 0.06143, 0.07845, 0.09369};
    static const double TF[6] = {0.01511, 0.0422, 0.05821, 0.06953, 0.08443, 0.099};
    static const double T[36] = {
        0.0077044, 0.00544782, 0.000915641, 0.0076044, 0.00537711, 0.00102565, 0.0087506, 0.00618759, 0.000929509,
        0.0083506, 0.00590475, 0.0011263, 0.0104698, 0.00740325, 0.0012443, 0.0100698, 0.00712041, 0.00135817,
        0.0073044, 0.00516498, 0.000868102, 0.0072044, 0.00509427, 0.000971701, 0.0077506, 0.00548049, 0.000823287,
        0.0073506, 0.00519765, 0.00099142, 0.0114698, 0.00811035, 0.00136315, 0.0110698, 0.00782751, 0.00149305};
    const double size = std::pow(8.0, 0.52) * 0.5 * 1.25;
    // Start of a second delay line inside the ring, and the same distance as TC[5], so head 18
    // lands on it. Tables added to B0 tap the second line, the others the first. At 44100 Hz this
    // is -8126, which the final mask turns into 57408, a delay of 8128 frames.
    const double B0 = tr(-fs * size * 0.1);
    p[0] = 0;
    for (int i = 0; i < 6; ++i) {
        p[1 + 3 * i] = tr(B0 - fs * size * TA[i]);
        p[2 + 3 * i] = tr(-fs * size * TB[i]);
        p[3 + 3 * i] = tr(-fs * size * TC[i]);
        p[19 + 3 * i] = tr(-fs * size * TD[i]);
        p[20 + 3 * i] = tr(B0 - fs * size * TE[i]);
        p[21 + 3 * i] = tr(B0 - fs * size * TF[i]);
    }
    // The all-pass chain starts 64 frames behind the longest tap of the second line (0.099), so
    // its writes stay clear of the frames those taps still read.
    p[37] = tr(B0 - fs * size * 0.099 - 64.0);
    const double G = 2.0 * std::sqrt(size * 0.5);
    // Each head is placed from the previous one after truncation, so changing one entry of T moves
    // all later heads.
    for (int k = 38; k <= 73; ++k)
        p[k] = tr(p[k - 1] - G * fs * T[k - 38]);
    for (int k = 0; k <= 73; ++k)
        p[k] &= 0xfffc;
}

void roomHeads(double fs, int32_t* p)
{
    static const double A[16] = {31.7956, 46.1447, 33.6863, 48.8886, 35.6894, 51.7956, 37.8116, 54.8756,
                                 31.748, 46.214, 33.6359, 48.962, 35.6359, 51.8735, 37.755, 54.958};
    static const double Bt[16] = {11.1594, 10.4105, 16.1378, 16.757, 21.7948, 27.9051, 35.1991, 38.3042,
                                  11.2159, 10.3854, 16.1681, 16.6519, 21.8837, 27.791, 35.2993, 38.3042};
    static const double L[8] = {9.5512495, 3.578475, 6.980625, 2.696475, 9.1762495, 3.953475, 7.130625, 2.546475};
    const double size = std::pow(4.0, 0.445) * 0.5;
    // Rounded to float before the double multiplications below. Keeping that rounding matters
    // because a product close to a whole number could otherwise truncate to a different delay.
    const double v = static_cast<float>(fs * size * 0.001);
    p[0] = 0;
    // Combs lie end to end: comb k-1 writes at head k-1 and is read at head k. The mask rounds a
    // negative position down, which lengthens the delay: at 44100 Hz the first is 1299 + 2 = 1301
    // frames, rounded to 1304.
    for (int k = 1; k <= 16; ++k)
        p[k] = (p[k - 1] - tr(v * A[k - 1]) - 2) & ~3;
    // Output taps for the lattices, measured from the write head of comb k-1. Each Bt entry is
    // smaller than its A entry, so the tap falls inside that comb.
    for (int k = 1; k <= 16; ++k)
        p[24 + k] = (p[k - 1] - tr(v * Bt[k - 1]) - 1) & ~3;
    // The eight lattice sections continue from head 16, the end of the last comb.
    for (int j = 0; j < 8; ++j)
        p[17 + j] = (p[16 + j] - tr(v * L[j])) & ~3;
    for (int k = 0; k <= 40; ++k)
        p[k] &= kRing - 1;
}

void hallHeads(double fs, int32_t* p)
{
    static const double A[20] = {160.122, 179.731, 195.998, 201.741, 213.737, 157.825, 167.21,
                                 177.153, 187.687, 198.847, 162.451, 182.345, 198.849, 204.675,
                                 216.846, 160.121, 169.642, 179.729, 190.417, 201.739};
    static const double Bt[20] = {192.5, 236.5, 369.6, 367.4, 409.2, 169.6, 210.6, 424.5, 405.2, 579.6,
                                  192.81, 238.05, 366.5, 371.12, 413.85, 169.6, 210.29, 423.57, 403.34, 576.5};
    static const double L[6] = {12.235, 4.7713, 9.5075, 12.735, 4.1713, 9.2075};
    const double size = std::pow(4.0, 0.515) * 0.0625;
    p[0] = 0;
    // Here the table entries divide the rate, so a larger entry means a shorter delay: 160.122
    // gives about 2160 frames at 44100 Hz. The Bt entries exceed their A entries, which again
    // keeps each tap inside its comb.
    for (int k = 1; k <= 20; ++k)
        p[k] = (p[k - 1] - tr(fs / (A[k - 1] * size) + 2.0)) & ~3;
    for (int k = 1; k <= 20; ++k)
        p[26 + k] = (p[k - 1] - tr(fs / (Bt[k - 1] * size) + 1.0)) & ~3;
    // Grows linearly with the rate and is about 58.5 at 44100 Hz, so the first lattice delay is
    // 715 frames, rounded to 716. Only the part inside the cast is rounded to float.
    const double u = static_cast<float>(fs * 44.1 * 5.0 * 0.5 * 0.707099974155426 * 6.920296933332697e-10) * 32767.0 * 0.75;
    for (int j = 0; j < 6; ++j)
        p[21 + j] = (p[20 + j] - tr(u * L[j])) & ~3;
    for (int k = 0; k <= 46; ++k)
        p[k] &= kRing - 1;
}

void plateHeads(double fs, int32_t* p)
{
    static const double D[81] = {
        0, 3.365, 4.984, 8.121, 3.314, 5.009, 8.146, 60, 1.581, 61.76, 1.627, 63.57, 1.675, 65.43, 1.724, 67.35,
        1.775, 69.32, 1.827, 71.35, 1.88, 73.44, 1.935, 75.6, 1.992, 77.81, 2.05, 80.09, 2.111, 82.44, 2.172, 60.6,
        1.597, 61.16, 1.612, 64.17, 1.691, 64.83, 1.708, 67.95, 1.791, 68.72, 1.811, 71.95, 1.864, 72.84, 1.951, 76.2,
        2.008, 77.21, 2.035, 80.69, 2.126, 81.84, 2.157, 1.965, 2.175, 3.315, 3.855, 1.95, 2.19, 3.345, 3.825, 21.4,
        6.525, 2.325, 8.4, 2.04, 0.255, 0.45, 1.71, 11.9, 21.4, 6.6, 2.235, 8.43, 1.95, 0.3, 0.585, 1.5, 12.03};
    const double size = std::pow(4.0, 0.515) * 0.5 * 0.8 * 1.02;
    const float u = static_cast<float>(static_cast<float>(fs * size) * 0.001 * 2.0) * 0.2f;
    // Running position without the rounding to multiples of 4, so that rounding does not build up
    // over the 80 steps. At 44100 Hz the first step is 49 frames: w is -49, and p[1] becomes -48,
    // stored as 65488.
    int32_t w = 0;
    p[0] = 0;
    for (int k = 1; k <= 80; ++k) {
        w -= tr(u * D[k]);
        // The plate shares the others' 65536-float ring.
        p[k] = (w + (k % 4)) & 0xfffc;
    }
}

// ---- The networks, one group of 4 frames at a time --------------------------------------------

void ambienceGroup(sNetworkModel& m, const sNetworkSettings& s, const float in[4], float left[4], float right[4])
{
    // Twelve lanes each sum three input taps, damp the sum and pass it through three all-pass
    // sections in series. Lane l reads heads 37+3l+1 to 37+3l+3 and writes one head lower, so its
    // last read head is the next lane's first write head.
    static const int kOff[4][3] = {{0, 2, 3}, {1, 0, 2}, {0, 1, 0}, {3, 0, 3}};
    float lane[12][4];
    for (int block = 0; block < 3; ++block) {
        float z[4][3][4];
        for (int j = 0; j < 4; ++j) {
            const int l = 4 * block + j;
            float a[4], b[4], c[4], x[4];
            m.read(3 * l + 1, kOff[l % 4][0], a);
            m.read(3 * l + 2, kOff[l % 4][1], b);
            m.read(3 * l + 3, kOff[l % 4][2], c);
            for (int t = 0; t < 4; ++t)
                x[t] = a[t] + b[t] + c[t];
            m.damp(l, s.dampCoef[l], x);
            const int h0 = 37 + 3 * l;
            float r1[4], r2[4], r3[4];
            m.read(h0 + 1, 0, r1);
            m.read(h0 + 2, 0, r2);
            m.read(h0 + 3, 0, r3);
            for (int t = 0; t < 4; ++t) {
                // Each section stores its input plus 0.7 times its delayed value and passes on the
                // delayed value minus 0.7 times what it stored. One line thus combines the output
                // of one section with the input of the next.
                z[j][0][t] = x[t] + 0.7f * r1[t];
                z[j][1][t] = r1[t] + 0.7f * r2[t] - 0.7f * z[j][0][t];
                z[j][2][t] = r2[t] + 0.7f * r3[t] - 0.7f * z[j][1][t];
                lane[l][t] = r3[t] - 0.7f * z[j][2][t];
            }
        }
        // Written only after all four lanes have read, because lane j+1 overwrites the head that
        // lane j reads as r3.
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 3; ++i)
                m.write(37 + 3 * (4 * block + j) + i, z[j][i]);
    }
    m.write(0, in);
    // Restarts the second delay line with the undelayed input. Lane 5 still reads the end of the
    // first line through head 18, so this write has to follow the lanes.
    m.write(18, in);
    const float* g = s.tapGain;
    // Every lane feeds one side only. Gain k takes lane k on the left and k+6 on the right when k
    // is even, and the reverse when it is odd: g[1] weights lane 7 left and lane 1 right.
    for (int t = 0; t < 4; ++t) {
        left[t] = g[5] * lane[11][t] + g[4] * lane[4][t] + g[3] * lane[9][t] + g[2] * lane[2][t] + g[1] * lane[7][t]
                  + g[0] * lane[0][t];
        right[t] = g[5] * lane[5][t] + g[4] * lane[10][t] + g[3] * lane[3][t] + g[2] * lane[8][t] + g[1] * lane[1][t]
                   + g[0] * lane[6][t];
    }
}

// Parallel feedback combs: each reads its delayed output, damps it, and writes it back scaled by
// the feedback plus the input. The count must be a multiple of 4, as a remainder would be skipped.
void combsGroup(sNetworkModel& m, const sNetworkSettings& s, int combs, const float in[4])
{
    static const int kOff[4] = {0, 3, 1, 2};
    for (int block = 0; block < combs / 4; ++block) {
        float y[4][4];
        for (int j = 0; j < 4; ++j) {
            const int c = 4 * block + j;
            m.read(c + 1, kOff[c % 4], y[j]);
            m.damp(c, s.damp, y[j]);
        }
        // Comb c+1 writes at the head comb c reads, so the four reads of a block come before its
        // writes. The next block's first write hits this block's last read head, which is done by
        // then.
        for (int j = 0; j < 4; ++j) {
            float w[4];
            for (int t = 0; t < 4; ++t)
                w[t] = y[j][t] * s.feedback + in[t];
            m.write(4 * block + j, w);
        }
    }
}

// A lattice of `sections` all-passes on the read heads first..first+sections-1 (writing one
// head lower), fed by the mean of its taps.
void lattice(sNetworkModel& m, float a, int first, int sections, const int* taps, const int* offsets, int tapCount,
             float scale, bool divide, float out[4])
{
    // All delayed values are fetched before the first write, since the loop below overwrites these
    // heads. The section count must be 3 or 4: the array holds four, and the output formula reads
    // at least d[2].
    float d[4][4];
    for (int j = 0; j < sections; ++j)
        m.read(first + j, 0, d[j]);
    float x[4];
    for (int t = 0; t < 4; ++t) {
        float sum = 0.0f;
        for (int i = 0; i < tapCount; ++i)
            sum += m.at(taps[i], offsets[i], t);
        // Dividing by 6 and multiplying by a rounded sixth can differ in the last bit, so both
        // forms are kept.
        x[t] = (divide ? sum / scale : scale * sum) + a * d[0][t];
    }
    m.write(first - 1, x);
    float prev[4];
    std::copy(x, x + 4, prev);
    // Each pass joins the output of section j to the input of section j+1. A section stores v = in
    // + g·delayed and outputs delayed - g·v, where g is a, except in the second section, where it
    // is -a.
    for (int j = 0; j + 1 < sections; ++j) {
        float w[4];
        for (int t = 0; t < 4; ++t) {
            // Signs alternate: − a·(prev + next), + a·(next + prev), − a·(prev − next).
            if (j == 0)
                w[t] = d[0][t] - a * (prev[t] + d[1][t]);
            else if (j == 1)
                w[t] = d[1][t] + a * (d[2][t] + prev[t]);
            else
                w[t] = d[2][t] - a * (prev[t] - d[3][t]);
        }
        m.write(first + j, w);
        std::copy(w, w + 4, prev);
    }
    const int last = sections - 1;
    // The last section only outputs. Its read head is not written here; in the left lattice it is
    // the head the right lattice writes first.
    for (int t = 0; t < 4; ++t)
        out[t] = last == 3 ? d[3][t] - a * prev[t] : d[2][t] - a * prev[t];
}

void roomGroup(sNetworkModel& m, const sNetworkSettings& s, const float in[4], float left[4], float right[4])
{
    // The order of the three calls matters. The last comb reads head 16 before the left lattice
    // writes it, and the left lattice reads head 20 before the right one writes it. The left side
    // taps combs 0 to 7, the right side combs 8 to 15.
    combsGroup(m, s, 16, in);
    static const int kOff[8] = {0, 1, 3, 2, 0, 1, 2, 3};
    static const int kLeft[8] = {25, 26, 27, 28, 29, 30, 31, 32};
    static const int kRight[8] = {33, 34, 35, 36, 37, 38, 39, 40};
    lattice(m, s.allpass, 17, 4, kLeft, kOff, 8, 6.0f, true, left);
    lattice(m, s.allpass, 21, 4, kRight, kOff, 8, 6.0f, true, right);
}

void hallGroup(sNetworkModel& m, const sNetworkSettings& s, const float in[4], float left[4], float right[4])
{
    // Same order as in the room, with the shared heads at 20 (last comb and left lattice) and 23
    // (left and right lattice). Each side taps ten combs, so a scale of 0.1 gives their mean.
    combsGroup(m, s, 20, in);
    static const int kOff[10] = {0, 1, 3, 2, 0, 1, 2, 3, 0, 0};
    static const int kLeft[10] = {27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
    static const int kRight[10] = {37, 38, 39, 40, 41, 42, 43, 44, 45, 46};
    lattice(m, s.allpass, 21, 3, kLeft, kOff, 10, 0.1f, false, left);
    lattice(m, s.allpass, 24, 3, kRight, kOff, 10, 0.1f, false, right);
}

// The ten all-pass filters of the plate (the reverb plug's own biquad records).
struct sPlateFilters {
    std::vector<reverb::sAllPass> f;
    explicit sPlateFilters(double rate)
    {
        const double table[10][2] = {{1600, 1.2},      {1603, 1.2},      {7127.19, 0.5},  {6381.352, 0.5},
                                     {5656.8545, 0.5}, {5064.883, 0.5},  {7162.8257, 0.5}, {6349.604, 0.5},
                                     {5685.1387, 0.5}, {5039.684, 0.5}};
        f.resize(10);
        for (int i = 0; i < 10; ++i)
            f[i].set(table[i][0], table[i][1], rate);
    }
};

void plateGroup(sNetworkModel& m, const sNetworkSettings& s, sPlateFilters& pf, const float in[4], float left[4],
                float right[4])
{
    auto& f = pf.f;
    const float g = s.allpass;
    float A[4], B[4];
    for (int t = 0; t < 4; ++t) {
        A[t] = f[0].run(in[t]);
        B[t] = f[1].run(in[t]);
    }
    // Two chains of three all-passes with a fixed gain of 0.5, reading heads 1 to 3 and 4 to 6 and
    // writing one head lower. All six reads come first, as the second chain writes head 3, which
    // the first reads.
    float r1[4], r2[4], r3[4], q1[4], q2[4], q3[4];
    m.read(1, 0, r1);
    m.read(2, 3, r2);
    m.read(3, 1, r3);
    m.read(4, 0, q1);
    m.read(5, 2, q2);
    m.read(6, 1, q3);
    float x1[4], x2[4], x3[4], y1[4], y2[4], y3[4], aOut[4], bOut[4];
    for (int t = 0; t < 4; ++t) {
        x1[t] = A[t] + 0.5f * r1[t];
        x2[t] = r1[t] - 0.5f * x1[t] + 0.5f * r2[t];
        x3[t] = r2[t] - 0.5f * x2[t] + 0.5f * r3[t];
        aOut[t] = r3[t] - 0.5f * x3[t];
        y1[t] = B[t] + 0.5f * q1[t];
        y2[t] = q1[t] - 0.5f * y1[t] + 0.5f * q2[t];
        y3[t] = q2[t] - 0.5f * y2[t] + 0.5f * q3[t];
        bOut[t] = q3[t] - 0.5f * y3[t];
    }
    m.write(0, x1);
    m.write(1, x2);
    m.write(2, x3);
    m.write(3, y1);
    m.write(4, y2);
    m.write(5, y3);

    float Y[24][4];
    // Six sets of four feedback lines. Line k writes at head n+6+2k, passes a long delay to
    // n+7+2k, then an all-pass whose short delay ends at n+8+2k, and feeds itself from there.
    for (int i = 0; i < 6; ++i) {
        const int n = 8 * i;
        // Line k: x read at head n + xHead, v = the read at n + vHead ± g·x written back there,
        // output x ∓ g·v.
        static const struct {
            int xHead, xOffset, vHead, vOffset;
            float sign;
        } kLines[4] = {{8, 2, 7, 0, 1.0f}, {10, 0, 9, 2, -1.0f}, {12, 1, 11, 2, 1.0f}, {14, 1, 13, 3, -1.0f}};
        float l[4][4];
        for (int k = 0; k < 4; ++k) {
            float x[4], r[4], v[4];
            m.read(n + kLines[k].xHead, kLines[k].xOffset, x);
            m.read(n + kLines[k].vHead, kLines[k].vOffset, r);
            for (int t = 0; t < 4; ++t)
                v[t] = kLines[k].sign > 0.0f ? r[t] + g * x[t] : r[t] - g * x[t];
            m.write(n + kLines[k].vHead, v);
            for (int t = 0; t < 4; ++t)
                l[k][t] = kLines[k].sign > 0.0f ? x[t] - g * v[t] : x[t] + g * v[t];
        }
        // The output sums take the line before damping, the feedback takes it after, so the copy
        // must precede damp(), which changes l[k] in place.
        for (int k = 0; k < 4; ++k) {
            std::copy(l[k], l[k] + 4, Y[4 * i + k]);
            m.damp(4 * i + k, s.damp, l[k]);
        }
        // Even lines receive X and odd lines Z. The last three sets swap the two chains, which
        // spreads both over all sets.
        const float* X = i < 3 ? aOut : bOut;
        const float* Z = i < 3 ? bOut : aOut;
        const int heads[4] = {n + 6, n + 8, n + 10, n + 12};
        // Head n+8+2k is read by line k and written by line k+1, so these writes wait until all
        // four lines have read. Head n+14 is likewise the next set's first write head.
        for (int k = 0; k < 4; ++k) {
            float w[4];
            for (int t = 0; t < 4; ++t)
                w[t] = -(l[k][t] * s.feedback + (k % 2 == 0 ? X[t] : Z[t]));
            m.write(heads[k], w);
        }
    }
    // Each of the 24 lines appears exactly once: the first four rows go left, the last four right.
    static const int kSums[8][3] = {{1, 14, 0},  {4, 5, 15},  {8, 19, 18}, {22, 23, 9},
                                    {2, 13, 12}, {16, 17, 3}, {7, 20, 6},  {10, 11, 21}};
    float S[8][4];
    for (int j = 0; j < 8; ++j)
        for (int t = 0; t < 4; ++t)
            S[j][t] = Y[kSums[j][0]][t] + Y[kSums[j][1]][t] + Y[kSums[j][2]][t];

    float r[9][4];
    const int early[9][2] = {{54, 0}, {55, 3}, {56, 0}, {57, 2}, {58, 0}, {59, 1}, {60, 0}, {61, 0}, {62, 0}};
    // Read before the writes below, which replace the contents of heads 54 to 62.
    for (int j = 0; j < 9; ++j)
        m.read(early[j][0], early[j][1], r[j]);
    float EL[4], ER[4];
    for (int t = 0; t < 4; ++t) {
        // With g = 0.45 the weights are 0.63, 0.289, 1.756, 0.172 and 1. r[4] is shared: it ends
        // the left sum and begins the right one.
        EL[t] = 1.4f * g * r[0][t] + (1.0f - 1.58f * g) * r[1][t] + (1.0f + 1.68f * g) * r[2][t]
                + (1.0f - 1.84f * g) * r[3][t] + r[4][t];
        ER[t] = 1.4f * g * r[4][t] + (1.0f - 1.58f * g) * r[5][t] + (1.0f + 1.68f * g) * r[6][t]
                + (1.0f - 1.84f * g) * r[7][t] + r[8][t];
    }
    // Each write: up to three taps (head, offset, weight) plus a multiple of g times one of the
    // early reads.
    struct sEarlyWrite {
        int head;
        int taps[3][2];
        float weights[3];
        float gWeight;
        int read;
    };
    static const sEarlyWrite kWrites[8] = {
        {54, {{73, 3}, {63, 0}, {0, 0}}, {0.5f, 0.5f, 0.0f}, -0.7f, 1},
        {55, {{65, 2}, {0, 0}, {0, 0}}, {0.4f, 0.0f, 0.0f}, 0.79f, 2},
        {56, {{71, 3}, {68, 1}, {66, 0}}, {0.2f, 0.32f, 0.35f}, -0.84f, 3},
        {57, {{79, 1}, {78, 0}, {76, 3}}, {0.28f, 0.29f, 0.31f}, 0.92f, 4},
        {58, {{72, 0}, {64, 1}, {0, 0}}, {0.5f, 0.5f, 0.0f}, -0.7f, 5},
        {59, {{74, 1}, {0, 0}, {0, 0}}, {0.4f, 0.0f, 0.0f}, 0.79f, 6},
        {60, {{80, 3}, {77, 2}, {75, 0}}, {0.2f, 0.32f, 0.35f}, -0.84f, 7},
        {61, {{70, 1}, {69, 0}, {67, 2}}, {0.28f, 0.29f, 0.31f}, 0.92f, 8},
    };
    for (const sEarlyWrite& e : kWrites) {
        float w[4];
        for (int t = 0; t < 4; ++t) {
            float sum = e.weights[0] * m.at(e.taps[0][0], e.taps[0][1], t);
            for (int i = 1; i < 3; ++i)
                if (e.weights[i] != 0.0f)
                    sum += e.weights[i] * m.at(e.taps[i][0], e.taps[i][1], t);
            // The read paired with each write sits one head further on (head 54 uses r[1], from
            // head 55), so each stretch of delay gets its own end fed back.
            const float gTerm = std::fabs(e.gWeight) * g * r[e.read][t];
            w[t] = e.gWeight < 0.0f ? sum - gTerm : sum + gTerm;
        }
        m.write(e.head, w);
    }
    // Heads 62 and 71 start the delay lines of A and B that the taps above read. They come last
    // because the tap at head 71 with offset 3 begins on the frame that B[3] would overwrite.
    m.write(62, A);
    m.write(71, B);
    for (int t = 0; t < 4; ++t) {
        left[t] = 0.1f * (f[2].run(S[0][t]) + EL[t] + f[3].run(S[1][t]) + f[4].run(S[2][t]) + f[5].run(S[3][t]));
        right[t] = 0.1f * (f[6].run(S[4][t]) + ER[t] + f[7].run(S[5][t]) + f[8].run(S[6][t]) + f[9].run(S[7][t]));
    }
}

// ---- The comparison ---------------------------------------------------------------------------

struct sCase {
    int algorithm;
    double rate;
    int frames;  // frames per call to the network
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// messages, so it must stay in the namespace of sCase.
void PrintTo(const sCase& c, std::ostream* os) { *os << c.algorithm << " at " << c.rate << " by " << c.frames; }

class ReverbReference : public ::testing::TestWithParam<sCase> {};

TEST_P(ReverbReference, ImpulseResponseOfBothLanesMatchesTheModel)
{
    const sCase c = GetParam();
    sNetworkSettings s;
    // Different values per index, 0.35 to 0.90 here and 0.20 to 0.85 below, make a swapped lane or
    // gain change the response.
    for (int i = 0; i < 12; ++i)
        s.dampCoef[i] = 0.35f + 0.05f * static_cast<float>(i);
    for (int k = 0; k < 6; ++k)
        s.tapGain[k] = 0.2f + 0.13f * static_cast<float>(k);

    auto net = std::make_unique<reverb::sNetwork>();
    reverb::setupNetwork(*net, c.algorithm, c.rate);
    // Assigned after setupNetwork so that nothing it stores can replace these values.
    net->feedback = s.feedback;
    net->allpass = s.allpass;
    net->damp = s.damp;
    std::copy(s.dampCoef, s.dampCoef + 12, net->dampCoef);
    std::copy(s.tapGain, s.tapGain + 6, net->tapGain);

    auto model = std::make_unique<sNetworkModel>();
    switch (c.algorithm) {
    case 0:
        ambienceHeads(c.rate, model->p);
        break;
    case 1:
        roomHeads(c.rate, model->p);
        break;
    case 2:
        hallHeads(c.rate, model->p);
        break;
    default:
        plateHeads(c.rate, model->p);
        break;
    }
    sPlateFilters filters(c.rate);

    // Long enough for the longest path of each network (ambience's 0.1·size s, the hall's
    // pre-delay) and then a few hundred samples of its response.
    const int total = static_cast<int>(c.rate * 0.16) / 64 * 64 + 1024;
    std::vector<float> inL(total, 0.0f), inR(total, 0.0f), outL(total), outR(total);
    // The impulses use both input channels and different places within a group: frame 37 is the
    // second frame of group 9, and falls in the second call when calls are 32 frames long.
    inL[0] = 1.0f;
    inR[1] = -0.5f;
    inL[37] = 0.25f;
    for (int done = 0; done < total; done += c.frames)
        reverb::runNetwork(*net, c.algorithm, inL.data() + done, inR.data() + done, outL.data() + done,
                           outR.data() + done, c.frames);

    std::vector<float> refL(total), refR(total);
    float sign = 1.0f;
    for (int g = 0; g < total; g += 4) {
        float in[4], l[4], r[4];
        // The networks run on the sum of both channels plus a tiny alternating signal. Its sign
        // flips with each group, so frames 3 and 4 share a sign; the pattern depends on starting
        // at +1 and flipping once per group.
        for (int t = 0; t < 4; ++t)
            in[t] = inL[g + t] + inR[g + t] + sign * (t % 2 == 0 ? 1e-12f : -1e-12f);
        sign = -sign;
        // Advances all heads together and must be set before the group runs, otherwise it would
        // reuse the previous group's frames.
        model->offset = g;
        switch (c.algorithm) {
        case 0:
            ambienceGroup(*model, s, in, l, r);
            break;
        case 1:
            roomGroup(*model, s, in, l, r);
            break;
        case 2:
            hallGroup(*model, s, in, l, r);
            break;
        default:
            plateGroup(*model, s, filters, in, l, r);
            break;
        }
        for (int t = 0; t < 4; ++t) {
            refL[g + t] = flushOut(l[t]);
            refR[g + t] = flushOut(r[t]);
        }
    }

    float peak = 0.0f;
    int sounding = 0;
    for (int i = 0; i < total; ++i) {
        peak = std::max({peak, std::fabs(refL[i]), std::fabs(refR[i])});
        // Counts frames where both lanes sound, so two nearly silent outputs cannot pass merely by
        // agreeing.
        sounding += std::fabs(refL[i]) > 1e-6f && std::fabs(refR[i]) > 1e-6f;
    }
    ASSERT_GT(sounding, 300) << "the model's response is too short to pin the network";
    // Relative to the loudest model sample, with a small floor: a peak of 0.2 allows a difference
    // of about 2e-6.
    const float tolerance = 1e-5f * peak + 1e-9f;
    int bad = 0;
    // Stops after about ten reports; a frame failing in both lanes counts twice, so the total can
    // reach 11.
    for (int i = 0; i < total && bad < 10; ++i) {
        if (std::fabs(outL[i] - refL[i]) > tolerance) {
            ++bad;
            ADD_FAILURE() << "left frame " << i << ": " << outL[i] << " vs model " << refL[i];
        }
        if (std::fabs(outR[i] - refR[i]) > tolerance) {
            ++bad;
            ADD_FAILURE() << "right frame " << i << ": " << outR[i] << " vs model " << refR[i];
        }
    }
}

// Indexed by sCase::algorithm, so the order must match the switches in the test.
const char* const kNetworkNames[] = {"Ambience", "Room", "Hall", "Plate"};

// The frame count must divide the test's total length, or the last call would run past the
// buffers.
const sCase kCases[] = {{0, 44100.0, 64}, {0, 48000.0, 32}, {1, 44100.0, 64}, {1, 48000.0, 32}, {2, 44100.0, 64},
                        {2, 48000.0, 32}, {3, 44100.0, 64}, {3, 48000.0, 32}, {3, 66150.0, 64}};

INSTANTIATE_TEST_SUITE_P(Networks, ReverbReference, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<sCase>& i) {
                             // Test names may hold only letters, digits and underscores, and a
                             // double would print with a decimal point, hence the cast. The last
                             // case becomes Plate66150_64.
                             return std::string(kNetworkNames[i.param.algorithm]) + std::to_string(static_cast<int>(i.param.rate))
                                    + "_" + std::to_string(i.param.frames);
                         });

}  // namespace
