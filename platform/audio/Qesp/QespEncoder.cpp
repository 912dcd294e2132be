/*
 * Turns float samples into a complete .qesp file image in memory. encodeQespFile walks the
 * clusters, converts left and right to A and B and asks chooseKind for one kind per channel.
 * chooseKind has bestBlockCode try offsets and steps for each block, and codeBlock replays the
 * reconstruction to measure what a trial really yields. Codes are then packed and appended, while
 * each cluster record, reserved beforehand, is filled in place; the file header is written last.
 * The helpers read the shared step and offset tables, so initQespTables must run before them.
 */
#include "QespEncoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "QespDecoder.h"
#include "QespFile.h"

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// For kinds 1 to 9 the centre is the code value that stands for a zero residual. It falls between
// two codes because maxCode is odd, so no code reproduces zero exactly.
struct sKindShape {
    int32_t width;  // 0, 4, 6, 8
    int32_t maxCode;
    float centre;
    int32_t order;  // -1 for kind 0
};

// Kinds 1 to 9 form a 3 by 3 grid: the remainder picks the width, the quotient the order. Kind 5
// gives (5 - 1) % 3 = 1, hence 6 bits, codes 0 to 63 and centre 31.5, and (5 - 1) / 3 = 1, a
// running sum.
sKindShape shapeOf(int32_t kind) {
    if (kind == 0)
        return {0, 0, 0.0f, -1};
    const int32_t width = 4 + 2 * ((kind - 1) % 3);
    const int32_t maxCode = (1 << width) - 1;
    return {width, maxCode, float(maxCode) * 0.5f, (kind - 1) / 3};
}

// One channel of one block coded with one kind.
struct sBlockCode {
    bool ok = false;
    uint8_t stepIndex = 0;
    uint8_t offsetIndex = 0;
    double err = kInfinity;  // sum of squared errors against the targets
    std::array<uint8_t, kQespFramesPerBlock> codes{};
};

// Offset table entries in ascending order of value.
const std::vector<std::pair<float, uint8_t>>& sortedOffsets() {
    // Built once, on first use, from the table as it stands then. initQespTables must have run by
    // that time, or the copy would keep the unfilled values for the rest of the process.
    static const std::vector<std::pair<float, uint8_t>> sorted = [] {
        std::vector<std::pair<float, uint8_t>> v;
        for (int32_t i = 0; i < 256; ++i)
            v.emplace_back(kQespOffsetTable[i], uint8_t(i));
        std::sort(v.begin(), v.end());
        return v;
    }();
    return sorted;
}

// Appends the entry at or above the target and the one just below it, so the nearest value is
// among them. A target beyond either end of the table yields a single entry.
void addNearestOffsets(double target, std::vector<uint8_t>& out) {
    const auto& sorted = sortedOffsets();
    auto it = std::lower_bound(sorted.begin(), sorted.end(), target,
                               [](const std::pair<float, uint8_t>& e, double t) { return e.first < t; });
    if (it != sorted.end())
        out.push_back(it->second);
    if (it != sorted.begin())
        out.push_back(std::prev(it)->second);
}

// Codes the block in closed loop with the decoder's own float arithmetic.
// False when some sample would land further than half a step from its target.
bool codeBlock(const sKindShape& k, int32_t kind, const double* t, uint8_t stepIndex,
               uint8_t offsetIndex, uint8_t* codes, double& err) {
    // The reconstruction stays in float and in this order of operations. Rounding in double here
    // would let v and s drift from what the decoder accumulates over the 64 samples.
    const float step = kQespStepTable[stepIndex] * kQespKindFactor[kind];
    const float offset = kQespOffsetTable[offsetIndex];
    const float negCentre = -k.centre;
    const double half = 0.5 * double(step);
    float v = offset;
    float s = 0.0f;
    err = 0.0;
    for (int32_t i = 0; i < kQespFramesPerBlock; ++i) {
        const double base = k.order == 0 ? double(offset) : k.order == 1 ? double(v) : double(v) + s;
        // Inverts the reconstruction for this sample. With centre 7.5, step 0.1, base 0 and target
        // 0.32 the guess is round(3.2 + 7.5) = 11, which decodes to (11 - 7.5) * 0.1 = 0.35.
        const double guess = std::nearbyint((t[i] - base) / double(step) + double(k.centre));
        const int32_t c0 = int32_t(std::clamp(guess, 0.0, double(k.maxCode)));
        double bestErr = kInfinity;
        int32_t bestCode = c0;
        float bestV = v, bestS = s;
        // The guess is computed in double but decoded in float, so a neighbouring code can land
        // closer; all three are tried within the code range.
        for (int32_t c = std::max(0, c0 - 1); c <= std::min(k.maxCode, c0 + 1); ++c) {
            const float d = (float(c) + negCentre) * step;
            float out, nv = v, ns = s;
            if (k.order == 0) {
                out = d + offset;
            } else if (k.order == 1) {
                nv = v + d;
                out = nv;
            } else {
                ns = s + d;
                nv = v + ns;
                out = nv;
            }
            const double e = std::fabs(double(out) - t[i]);
            if (e < bestErr) {
                bestErr = e;
                bestCode = c;
                bestV = nv;
                bestS = ns;
            }
        }
        // Also reached when the clamp to 0..maxCode leaves the target out of reach, which tells
        // the caller that this step is too fine.
        if (!(bestErr <= half))
            return false;
        codes[i] = uint8_t(bestCode);
        // Only the winning code moves the running state on, so the next sample is predicted from
        // what was really decoded and errors do not pile up.
        v = bestV;
        s = bestS;
        err += bestErr * bestErr;
    }
    return true;
}

// Largest step index (smallest step) whose step is at least `need`.
int32_t stepIndexFor(int32_t kind, double need) {
    // The binary search relies on steps that shrink as the index grows. When even the coarsest
    // step is below the need, index 0 is returned and codeBlock decides whether it holds.
    int32_t lo = 0, hi = 255;
    if (double(kQespStepTable[0] * kQespKindFactor[kind]) < need)
        return 0;
    while (lo < hi) {
        // Rounds up so that lo = mid always advances; with lo 254 and hi 255, rounding down would
        // repeat mid 254 forever.
        const int32_t mid = (lo + hi + 1) / 2;
        if (double(kQespStepTable[mid] * kQespKindFactor[kind]) >= need)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Residual that the codes must reach when the reconstruction tracks the targets.
double residualBound(const sKindShape& k, const double* t, double offset) {
    double r = 0.0;
    for (int32_t i = 0; i < kQespFramesPerBlock; ++i) {
        double e;
        if (k.order == 0) {
            e = t[i] - offset;
        } else if (k.order == 1) {
            e = t[i] - (i > 0 ? t[i - 1] : offset);
        } else {
            // Both missing predecessors count as the offset because decoding starts with v =
            // offset and s = 0. The first residual is therefore t[0] - offset and the second t[1]
            // - 2 * t[0] + offset.
            const double p1 = i > 0 ? t[i - 1] : offset;
            const double p2 = i > 1 ? t[i - 2] : offset;
            e = t[i] - 2.0 * p1 + p2;
        }
        r = std::max(r, std::fabs(e));
    }
    return r;
}

// Tries a handful of offsets for one block and keeps the code with the least squared error. The
// result has ok false and an infinite err when no offset could be coded.
sBlockCode bestBlockCode(int32_t kind, const double* t) {
    const sKindShape k = shapeOf(kind);
    std::vector<uint8_t> offsets;
    offsets.push_back(0);
    double lo = t[0], hi = t[0];
    for (int32_t i = 1; i < kQespFramesPerBlock; ++i) {
        lo = std::min(lo, t[i]);
        hi = std::max(hi, t[i]);
    }
    const double slope = t[1] - t[0];
    if (k.order == 0) {
        // Without a running sum the offset serves every sample, so the middle of the block's range
        // gives the smallest peak residual.
        addNearestOffsets(0.5 * (lo + hi), offsets);
    } else {
        addNearestOffsets(t[0], offsets);
        // Starting one slope early lets the first sums follow a ramp. For order 2 and slope 0.2,
        // offset t[0] leaves residuals 0 and 0.2, t[0] - slope leaves 0.2 and 0, and the
        // half-slope start below splits them into 0.1 and 0.1.
        addNearestOffsets(t[0] - slope, offsets);
        if (k.order == 2)
            addNearestOffsets(t[0] - 0.5 * slope, offsets);
    }
    std::sort(offsets.begin(), offsets.end());
    // Targets often share neighbours in the table; dropping duplicates avoids coding the block
    // twice with the same offset.
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());

    // Margin for the closed loop's own error feeding the next residual.
    const double usable = double(k.centre) + 0.5 - (k.order == 0 ? 0.0 : k.order == 1 ? 0.5 : 1.5);
    sBlockCode best;
    sBlockCode trial;
    for (const uint8_t oi : offsets) {
        const double need = residualBound(k, t, double(kQespOffsetTable[oi])) / usable;
        int32_t si = stepIndexFor(kind, need);
        double err = 0.0;
        // Coarser steps until the loop holds, then finer ones while it still does.
        bool held = false;
        for (int32_t tries = 0; si >= 0 && tries < 48; ++tries, --si) {
            if (codeBlock(k, kind, t, uint8_t(si), oi, trial.codes.data(), err)) {
                held = true;
                break;
            }
        }
        if (!held)
            continue;
        // The first pass scores the code just found, which is still in trial; up to three finer
        // steps follow. The limit on si keeps the narrowing to uint8_t from wrapping.
        for (int32_t finer = 0; finer < 4 && si <= 255; ++finer) {
            if (finer > 0 && !codeBlock(k, kind, t, uint8_t(si), oi, trial.codes.data(), err))
                break;
            if (err < best.err) {
                best = trial;
                best.ok = true;
                best.err = err;
                best.stepIndex = uint8_t(si);
                best.offsetIndex = oi;
            }
            ++si;
        }
    }
    return best;
}

// Overwrites four bytes that must already exist in the vector; it never grows it.
void putU32(std::vector<uint8_t>& out, size_t at, uint32_t v, bool bigEndian) {
    for (int32_t i = 0; i < 4; ++i) {
        const int32_t shift = bigEndian ? 24 - 8 * i : 8 * i;
        out[at + size_t(i)] = uint8_t(v >> shift);
    }
}

uint32_t floatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

struct sChannelChoice {
    int32_t kind = 0;
    double err = 0.0;
    std::vector<sBlockCode> blocks;
};

// The cheapest kind within the budget; the most accurate one when none is.
sChannelChoice chooseKind(const std::vector<double>& x, int32_t blocks, double budget) {
    sChannelChoice zero;
    // Kind 0 decodes to zero, so its error is the whole energy of the channel. If that fits the
    // budget, the channel costs neither headers nor codes.
    for (double v : x)
        zero.err += v * v;
    zero.blocks.resize(size_t(blocks));
    if (zero.err <= budget)
        return zero;

    std::array<sChannelChoice, kQespKindCount> all;
    // Entry 0 stays at its default error of 0 and is skipped in all three loops; the fallback
    // below would otherwise take it as a perfect match.
    for (int32_t kind = 1; kind < kQespKindCount; ++kind) {
        sChannelChoice& c = all[size_t(kind)];
        c.kind = kind;
        for (int32_t b = 0; b < blocks; ++b) {
            c.blocks.push_back(bestBlockCode(kind, x.data() + size_t(b) * kQespFramesPerBlock));
            // One uncodable block makes the whole kind infinite, since a cluster has a single kind
            // per channel.
            c.err += c.blocks.back().ok ? c.blocks.back().err : kInfinity;
        }
    }
    const sChannelChoice* pick = nullptr;
    for (int32_t kind = 1; kind < kQespKindCount; ++kind) {
        const sChannelChoice& c = all[size_t(kind)];
        if (c.err > budget)
            continue;
        // Size goes first, and among kinds of equal width the smaller error wins.
        if (!pick || qespGroupBytes(kind) < qespGroupBytes(pick->kind) ||
            (qespGroupBytes(kind) == qespGroupBytes(pick->kind) && c.err < pick->err))
            pick = &c;
    }
    if (!pick) {
        for (int32_t kind = 1; kind < kQespKindCount; ++kind)
            if (!pick || all[size_t(kind)].err < pick->err)
                pick = &all[size_t(kind)];
    }
    // Still infinite here means that every kind failed on at least one block.
    if (!(pick->err < kInfinity))
        throw std::runtime_error("qesp encoder: samples out of the codable range");
    return *pick;
}

// Packs four codes, first code in the highest bits. The 6-bit codes 1, 2, 3, 4 become the bytes 04
// 20 C4 in hexadecimal; kind 0 writes nothing.
void packCodes(int32_t kind, const uint8_t* codes, uint8_t* out) {
    const int32_t width = shapeOf(kind).width;
    if (width == 4) {
        out[0] = uint8_t(codes[0] << 4 | codes[1]);
        out[1] = uint8_t(codes[2] << 4 | codes[3]);
    } else if (width == 6) {
        const uint32_t bits = uint32_t(codes[0]) << 18 | uint32_t(codes[1]) << 12 |
                              uint32_t(codes[2]) << 6 | uint32_t(codes[3]);
        out[0] = uint8_t(bits >> 16);
        out[1] = uint8_t(bits >> 8);
        out[2] = uint8_t(bits);
    } else if (width == 8) {
        std::memcpy(out, codes, 4);
    }
}

}  // namespace

std::vector<uint8_t> encodeQespFile(const float* left, const float* right, int32_t frames,
                                    int32_t channels, float sampleRate,
                                    const sQespEncoderSettings& settings) {
    if (channels != 1 && channels != 2)
        throw std::invalid_argument("qesp encoder: channel count must be 1 or 2");
    if (frames < 0 || (frames > 0 && (!left || (channels == 2 && !right))))
        throw std::invalid_argument("qesp encoder: no samples");
    if (!std::isfinite(sampleRate) || !(sampleRate > 0.0f))
        throw std::invalid_argument("qesp encoder: invalid sample rate");
    initQespTables();
    // Mono gives B = 0 throughout, so chooseKind settles on kind 0 for it.
    if (channels == 1)
        right = left;

    // Rounds up in 64 bits, since adding 2047 to a frame count near the int32 limit would
    // overflow; 2049 frames make 2 clusters.
    const int32_t clusterCount = int32_t((int64_t(frames) + kQespFramesPerCluster - 1) / kQespFramesPerCluster);
    const bool bigEndian = !settings.formB;
    const int32_t headerBytes = bigEndian ? kQespHeaderBytesA : kQespHeaderBytesB;
    const int32_t tableOffset = headerBytes;
    const int32_t dataOffset = tableOffset + clusterCount * kQespClusterRecordBytes;
    std::vector<uint8_t> out(size_t(dataOffset), 0);
    // The ratio is one of energies: 50 dB allows an error of 0.00001 of the cluster's energy.
    const double allowedRatio = std::pow(10.0, -settings.targetSnrDb / 10.0);

    std::vector<double> a, b;
    for (int32_t c = 0; c < clusterCount; ++c) {
        const int32_t first = c * kQespFramesPerCluster;
        const int32_t count = std::min(kQespFramesPerCluster, frames - first);
        const int32_t blocks = (count + kQespFramesPerBlock - 1) / kQespFramesPerBlock;
        a.assign(size_t(blocks) * kQespFramesPerBlock, 0.0);
        b.assign(size_t(blocks) * kQespFramesPerBlock, 0.0);
        double energy = 0.0;
        float level = 0.0f;
        for (int32_t i = 0; i < count; ++i) {
            const double l = left[first + i], r = right[first + i];
            a[size_t(i)] = 0.5 * (l + r);
            b[size_t(i)] = 0.5 * (l - r);
            // Measured in A and B, which is enough: left and right carry twice this energy and
            // twice the error, so the ratio is the same.
            energy += a[size_t(i)] * a[size_t(i)] + b[size_t(i)] * b[size_t(i)];
            level = std::max({level, std::fabs(left[first + i]), std::fabs(right[first + i])});
        }
        // The tail of a short last block holds its last value: cheap to code.
        for (size_t i = size_t(count); i < a.size(); ++i) {
            a[i] = a[size_t(count) - 1];
            b[i] = b[size_t(count) - 1];
        }
        // Below the resolution of 24-bit samples nothing more is worth paying for.
        const double floorErr = double(count) * std::ldexp(1.0, -48) / 12.0;
        // The floor also keeps the budget above zero for a silent cluster.
        const double budget = std::max(energy * allowedRatio, floorErr);
        const sChannelChoice chA = chooseKind(a, blocks, 0.5 * budget);
        // B inherits what A left unused: from a budget of 10 with 2 spent on A it gets 8. If A
        // overspent, B still gets its half.
        const sChannelChoice chB = chooseKind(b, blocks, std::max(0.5 * budget, budget - chA.err));

        const size_t record = size_t(tableOffset) + size_t(c) * kQespClusterRecordBytes;
        putU32(out, record + 4, floatBits(level), bigEndian);
        // Taken before this cluster's blocks are appended, so the size of the data so far is its
        // start relative to the data area.
        putU32(out, record + 8, uint32_t(out.size() - size_t(dataOffset)), bigEndian);
        out[record + 12] = uint8_t(chA.kind);
        out[record + 13] = uint8_t(chB.kind);

        const int32_t gA = qespGroupBytes(chA.kind), gB = qespGroupBytes(chB.kind);
        for (int32_t blk = 0; blk < blocks; ++blk) {
            if (chA.kind) {
                out.push_back(chA.blocks[size_t(blk)].stepIndex);
                out.push_back(chA.blocks[size_t(blk)].offsetIndex);
            }
            if (chB.kind) {
                out.push_back(chB.blocks[size_t(blk)].stepIndex);
                out.push_back(chB.blocks[size_t(blk)].offsetIndex);
            }
            // Sixteen groups of four codes, A's bytes before B's in each. Kinds 5 and 1 make a
            // block of 4 header bytes + 16 * (3 + 2) = 84 bytes.
            for (int32_t g = 0; g < 16; ++g) {
                uint8_t group[8];
                if (gA)
                    packCodes(chA.kind, chA.blocks[size_t(blk)].codes.data() + 4 * g, group);
                if (gB)
                    packCodes(chB.kind, chB.blocks[size_t(blk)].codes.data() + 4 * g, group + gA);
                out.insert(out.end(), group, group + gA + gB);
            }
        }
    }

    const int64_t dataSize = int64_t(out.size()) - dataOffset;
    // This form has no field for the data size. With the table in front of the data, the reader
    // takes everything up to the end of the stream, so nothing may be appended after the last
    // block.
    if (bigEndian) {
        putU32(out, 0, kQespMagicA, true);
        putU32(out, 4, uint32_t(channels), true);
        putU32(out, 8, uint32_t(frames), true);
        putU32(out, 20, floatBits(sampleRate), true);
        putU32(out, 24, uint32_t(tableOffset), true);
        putU32(out, 28, uint32_t(dataOffset), true);
    } else {
        putU32(out, 256, kQespMagicB, false);
        putU32(out, 260, uint32_t(channels), false);
        putU32(out, 264, uint32_t(frames), false);
        putU32(out, 276, floatBits(sampleRate), false);
        putU32(out, 280, uint32_t(tableOffset), false);
        putU32(out, 288, uint32_t(dataOffset), false);
        putU32(out, 292, uint32_t(dataSize), false);
    }
    // Positions and the form B size are read back as signed 32-bit values; each position is at
    // most dataSize, so this one test covers them all.
    if (dataSize > std::numeric_limits<int32_t>::max())
        throw std::runtime_error("qesp encoder: data area too large");
    return out;
}
