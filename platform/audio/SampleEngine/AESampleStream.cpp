/*
 * Turns a sample into output one 64-frame batch at a time, at a pitch that may change within the
 * batch. start() attaches a supplier and sets the read position. Each read call then plans the
 * batch's positions, has prepareGroup() bring the needed source frames into the window through
 * fill(), computes four frames at a time, and ends with advance(). A batch at exactly one source
 * frame per output frame takes a copying path meant to give the same bits as the interpolation.
 * Window and position are the shared state, so within a batch the position must not move until the
 * last group is computed.
 */
#include "AESampleStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CatmullRomTable.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double kDefaultRate = 44100.0;

// Both the planning and the unit-step test go through this function, so they cannot disagree on
// whether a step is exactly 1. The limit also bounds what a group needs: at step 16 its four
// outputs span 48 frames, 52 with the neighbours, far less than the window.
inline float clampStep(double step) {
    // NaN and negative steps stand still; very high pitch is limited.
    if (!(step > 0.0))
        return 0.0f;
    // The minimum is taken in double, so a huge or infinite step becomes 16 before it is narrowed
    // to float.
    return static_cast<float>(std::min(step, static_cast<double>(cAESampleStream::kMaxStep)));
}

}  // namespace

cAESampleStream::cAESampleStream() : fRateFactor(static_cast<float>(1.0 / kDefaultRate)) {
    std::memset(fLeft, 0, sizeof(fLeft));
    std::memset(fRight, 0, sizeof(fRight));
}

cAESampleStream::~cAESampleStream() { detach(); }

void cAESampleStream::prepare(double sampleRate) {
    detach();
    fRateFactor = static_cast<float>(1.0 / (sampleRate > 0.0 ? sampleRate : kDefaultRate));
    fReadPosition = 0;
    fFraction = 0.0f;
}

// Clearing the pointer keeps the user count balanced: a second call, or the destructor after it,
// takes off no further user. The read position stays as it was.
void cAESampleStream::detach() {
    if (fSupplier)
        fSupplier->addUsers(-1);
    fSupplier = nullptr;
    fWindowStart = 0;
    fWindowLength = 0;
}

void cAESampleStream::start(iAESampleDataSupplier* supplier, double rate, int startOffset) {
    // Restarting on the same supplier leaves its user count alone and keeps the window, so frames
    // already decoded can be used again.
    if (supplier != fSupplier) {
        if (fSupplier)
            fSupplier->addUsers(-1);
        fSupplier = supplier;
        if (fSupplier)
            fSupplier->addUsers(1);
        fWindowStart = 0;
        fWindowLength = 0;
    }
    const double sourceRate = fSupplier ? fSupplier->getSampleRate() : 0.0;
    const double step = clampStep(rate * sourceRate * fRateFactor);
    // Rounding down rather than towards zero keeps the fraction positive for the negative start
    // positions. With step 1.5 and startOffset 3, p is -4.5, the position becomes -5 and the
    // fraction 128; the outputs fall at -4.5, -3 and -1.5, and the fourth at 0. A negative offset
    // counts as 0.
    const double p = -static_cast<double>(std::max(startOffset, 0)) * step;
    const double whole = std::floor(p);
    fReadPosition = static_cast<int32_t>(whole);
    fFraction = static_cast<float>((p - whole) * 256.0);
    if (fFraction >= 256.0f)  // rounding just below a whole frame
        fFraction = 0.0f, ++fReadPosition;
}

bool cAESampleStream::isFinished() {
    return fSupplier == nullptr || fReadPosition >= fSupplier->getLength();
}

// Slides the frames still wanted to the front of the window, then reads from the supplier until
// the end of the request is covered or a pass brings nothing new. It asks for all the room left in
// the window, not just for count frames, so that the following groups usually find their frames
// there.
void cAESampleStream::fill(int first, int count) {
    if (first >= fWindowStart && first < fWindowStart + fWindowLength) {
        const int shift = first - fWindowStart;
        const int keep = fWindowLength - shift;
        // Source and destination overlap whenever fewer frames are dropped than kept, hence
        // memmove.
        std::memmove(fLeft, fLeft + shift, sizeof(float) * keep);
        std::memmove(fRight, fRight + shift, sizeof(float) * keep);
        fWindowLength = keep;
    } else {
        fWindowLength = 0;
    }
    fWindowStart = first;
    // Ends of ranges are computed in 64 bits, as a position near the int32 limit would overflow
    // when the count is added.
    const int64_t need = static_cast<int64_t>(first) + count;
    while (static_cast<int64_t>(fWindowStart) + fWindowLength < need) {
        // The end reached before this pass; the check below compares against it, so a supplier
        // that delivers nothing cannot keep the loop running.
        const int64_t oldEnd = static_cast<int64_t>(fWindowStart) + fWindowLength;
        if (fSupplier) {
            // The supplier chooses where the read begins, which may be before the frame wanted. h
            // is the index of that place in the window, 0 when it lies before the window; frames
            // from h on are written over.
            const int g = fSupplier->alignPosition(fWindowStart + fWindowLength);
            const int h = std::max(g - fWindowStart, 0);
            if (h >= kWindowFrames)
                break;
            // Requested on every refill and before the read, so that loading runs ahead of
            // playback. A batch served wholly from the window requests nothing.
            fSupplier->requestRange(kSampleLoadPriorityUrgent, g, kRequestAheadFrames);
            int f = fSupplier->ReadStereo(g, kWindowFrames - h, fLeft + h, fRight + h);
            // Keeps the window length within the arrays whatever count the read returns; a
            // negative count is taken as no frames.
            f = std::min(std::max(f, 0), kWindowFrames - h);
            if (h == 0) {
                // The read starts at or before the window: the window starts over there.
                fWindowStart = g;
                // The window may now start earlier than asked. For first = 1000 aligned to 896,
                // frame 896 sits at index 0, which is why readers index by position minus
                // fWindowStart and never assume that first is at index 0.
                fWindowLength = f;
            } else {
                // A short read that began inside the kept frames must not shorten the window.
                fWindowLength = std::max(h + f, fWindowLength);
            }
        }
        if (static_cast<int64_t>(fWindowStart) + fWindowLength <= oldEnd) {
            // The source delivered nothing new: what is missing plays as silence.
            const int from = fWindowLength;
            // Silence goes only as far as this request, so the next group that needs a frame
            // beyond it asks the supplier again and picks up data that has arrived since.
            const int to = static_cast<int>(std::min<int64_t>(need - fWindowStart, kWindowFrames));
            if (to > from) {
                std::memset(fLeft + from, 0, sizeof(float) * (to - from));
                std::memset(fRight + from, 0, sizeof(float) * (to - from));
                fWindowLength = to;
            }
            break;
        }
    }
}

// Computes positions as floats in 1/256 frames from the current fraction; the upper bits give the
// frame and the low 8 bits the weight row. With step 1.5 from fraction 0, the first group lands on
// 0, 384, 768 and 1152: frames 0, 1, 3, 4 with rows 0, 128, 0, 128. Even at step 16 the batch ends
// near 262144, well below 2^24, where a float still holds whole units exactly.
void cAESampleStream::planBatch(double rate, const float* pitch, sBatchPlan& plan) const {
    const double sourceRate = fSupplier ? fSupplier->getSampleRate() : 0.0;
    const double ratio = rate * sourceRate * fRateFactor;
    float c = fFraction;
    for (int g = 0; g < kBatchFrames / 4; ++g) {
        const float step = clampStep(ratio * pitch[g / 2]);
        const float step256 = step * 256.0f;
        for (int j = 0; j < 4; ++j) {
            const int32_t p = static_cast<int32_t>(c + step256 * static_cast<float>(j));
            plan.frame[g * 4 + j] = p >> 8;
            plan.row[g * 4 + j] = p & 255;
        }
        // Four frames of 256 units each. Positions inside a group are multiples of the step from
        // the group's start, so rounding does not add up from frame to frame.
        c += step * 1024.0f;
    }
    plan.endPosition = c;
}

// Uses the same step formula as planBatch(), and must go on doing so. The comparison with 1 is
// exact: the slightest detune that survives rounding to float sends the batch through
// interpolation.
bool cAESampleStream::isUnitBatch(double rate, const float* pitch) const {
    if (fFraction != 0.0f || fInterpolateAlways)
        return false;
    const double sourceRate = fSupplier ? fSupplier->getSampleRate() : 0.0;
    const double ratio = rate * sourceRate * fRateFactor;
    if (clampStep(ratio * pitch[0]) != 1.0f)
        return false;
    for (int k = 1; k < kPitchSteps; ++k)
        if (pitch[k] != pitch[0] && clampStep(ratio * pitch[k]) != 1.0f)
            return false;
    return true;
}

const cAESampleStream::sBatchPlan& cAESampleStream::unitPlan() {
    // Constant data: no initialisation on the audio thread.
    static constexpr sBatchPlan plan = [] {
        sBatchPlan p{};
        for (int i = 0; i < kBatchFrames; ++i) {
            p.frame[i] = i;
            p.row[i] = 0;
        }
        p.endPosition = static_cast<float>(kBatchFrames * 256);
        return p;
    }();
    return plan;
}

// Four-point interpolation needs one frame before the first position and two after the last. For
// group 0 of a unit batch these are frames -1 to 5, seven in all. Steps are never negative, so the
// group's fourth entry is its furthest.
void cAESampleStream::prepareGroup(const sBatchPlan& plan, int group) {
    const int64_t first = static_cast<int64_t>(fReadPosition) + plan.frame[group * 4] - 1;
    const int64_t last = static_cast<int64_t>(fReadPosition) + plan.frame[group * 4 + 3] + 2;
    if (first >= fWindowStart && last < static_cast<int64_t>(fWindowStart) + fWindowLength)
        return;
    fill(static_cast<int>(first), static_cast<int>(last - first + 1));
}

inline void cAESampleStream::interpolate(const sBatchPlan& plan, int i, float& left,
                                         float& right) const {
    const float* w = gCatmullRomTable.w[plan.row[i]];
    const int64_t base = static_cast<int64_t>(fReadPosition) + plan.frame[i] - 1 - fWindowStart;
    if (base < 0 || base + 3 >= fWindowLength) {
        // Only when the window could not be filled (no supplier).
        left = right = 0.0f;
        return;
    }
    const float* l = fLeft + base;
    const float* r = fRight + base;
    // Summed in pairs, as the vector path does.
    left = (w[0] * l[0] + w[1] * l[1]) + (w[2] * l[2] + w[3] * l[3]);
    right = (w[0] * r[0] + w[1] * r[1]) + (w[2] * r[2] + w[3] * r[3]);
}

// Takes the vector path only when the window holds all source frames of the group; otherwise each
// output is checked alone, and those lacking frames become 0.
void cAESampleStream::interpolateGroup(const sBatchPlan& plan, int group, float* left,
                                       float* right) const {
    const int i = group * 4;
    const int64_t first = static_cast<int64_t>(fReadPosition) + plan.frame[i] - 1 - fWindowStart;
    const int64_t last = static_cast<int64_t>(fReadPosition) + plan.frame[i + 3] - 1 - fWindowStart;
#if defined(__SSE2__)
    if (first >= 0 && last + 3 < fWindowLength) {
        // One weight row and four source frames per output frame; the four dot products
        // are summed across by a transpose.
        __m128 w[4], l[4], r[4];
        for (int j = 0; j < 4; ++j) {
            const int64_t base = first + (plan.frame[i + j] - plan.frame[i]);
            // An aligned load, so the weight rows must lie on 16-byte boundaries. The window is
            // read at arbitrary offsets and needs unaligned loads.
            w[j] = _mm_load_ps(gCatmullRomTable.w[plan.row[i + j]]);
            l[j] = _mm_mul_ps(w[j], _mm_loadu_ps(fLeft + base));
            r[j] = _mm_mul_ps(w[j], _mm_loadu_ps(fRight + base));
        }
        // Before this, l[j] holds the four products of output j; afterwards l[k] holds product k
        // of all four outputs. Adding (0 + 1) + (2 + 3) then keeps the scalar order of summation,
        // and with it the rounding.
        _MM_TRANSPOSE4_PS(l[0], l[1], l[2], l[3]);
        _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
        _mm_storeu_ps(left, _mm_add_ps(_mm_add_ps(l[0], l[1]), _mm_add_ps(l[2], l[3])));
        _mm_storeu_ps(right, _mm_add_ps(_mm_add_ps(r[0], r[1]), _mm_add_ps(r[2], r[3])));
        return;
    }
#endif
    (void)first;
    (void)last;
    for (int j = 0; j < 4; ++j)
        interpolate(plan, i + j, left[j], right[j]);
}

namespace {

// Row 0 weighs the frame at the position by 1 and its neighbours by zeros, so the sum is that
// frame itself, a +0 included. Copies the four frames l[1..4], r[1..4] when that holds, and
// returns false when it may not: a frame that is -0 or subnormal (the sum's sign of zero, a
// flush-to-zero mode), or one of the seven frames l[0..6], r[0..6] not finite (a zero weight
// times it is NaN).
inline bool copyFour(const float* l, const float* r, float* left, float* right) {
#if defined(__SSE2__)
    const __m128 l1 = _mm_loadu_ps(l + 1), r1 = _mm_loadu_ps(r + 1);
    // Tested on the bits, since a float comparison may take a subnormal for zero when the
    // processor treats denormals as zero.
    const __m128i exponent = _mm_set1_epi32(0x7F800000);
    const __m128i zero = _mm_setzero_si128();
    const __m128i lb = _mm_castps_si128(l1), rb = _mm_castps_si128(r1);
    // Exponent 0 (a zero or subnormal) and not +0.
    const __m128i tiny =
        _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi32(lb, zero), _mm_cmpeq_epi32(_mm_and_si128(lb, exponent), zero)),
                     _mm_andnot_si128(_mm_cmpeq_epi32(rb, zero), _mm_cmpeq_epi32(_mm_and_si128(rb, exponent), zero)));
    // Zero times each of the seven frames: NaN where one is not finite.
    const __m128 zf = _mm_setzero_ps();
    // The loads at 0 and 3 share frame 3 and together cover all seven. A NaN in one lane survives
    // the additions, so a single unordered comparison finds it.
    const __m128 probe =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(l), zf), _mm_mul_ps(_mm_loadu_ps(l + 3), zf)),
                   _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(r), zf), _mm_mul_ps(_mm_loadu_ps(r + 3), zf)));
    const __m128 bad = _mm_or_ps(_mm_castsi128_ps(tiny), _mm_cmpunord_ps(probe, probe));
    if (_mm_movemask_ps(bad) != 0)
        return false;
    _mm_storeu_ps(left, l1);
    _mm_storeu_ps(right, r1);
    return true;
#else
    auto tiny = [](float x) { return std::fpclassify(x) == FP_SUBNORMAL || (x == 0.0f && std::signbit(x)); };
    for (int k = 0; k < 7; ++k)
        if (!std::isfinite(l[k]) || !std::isfinite(r[k]))
            return false;
    for (int k = 1; k < 5; ++k)
        if (tiny(l[k]) || tiny(r[k]))
            return false;
    std::memcpy(left, l + 1, 4 * sizeof(float));
    std::memcpy(right, r + 1, 4 * sizeof(float));
    return true;
#endif
}

}  // namespace

void cAESampleStream::copyGroup(int group, float* left, float* right) const {
    const int64_t base = static_cast<int64_t>(fReadPosition) + group * 4 - 1 - fWindowStart;
    if (base >= 0 && base + 6 < fWindowLength && copyFour(fLeft + base, fRight + base, left, right))
        return;
    interpolateGroup(unitPlan(), group, left, right);
}

// The last output is frame 63 from the position and needs two more after it, hence kBatchFrames +
// 1 = 65.
bool cAESampleStream::holdsUnitBatch() const {
    const int64_t first = static_cast<int64_t>(fReadPosition) - 1;
    const int64_t last = static_cast<int64_t>(fReadPosition) + kBatchFrames + 1;
    return first >= fWindowStart && last < static_cast<int64_t>(fWindowStart) + fWindowLength;
}

// Indexes the window without a bounds check, so holdsUnitBatch() must have returned true for the
// current position. A group that cannot be copied is interpolated alone; the others are still
// copied.
void cAESampleStream::copyBatch(float* left, float* right) const {
    const float* l = fLeft + (fReadPosition - 1 - fWindowStart);
    const float* r = fRight + (fReadPosition - 1 - fWindowStart);
    for (int g = 0; g < kBatchFrames / 4; ++g)
        if (!copyFour(l + g * 4, r + g * 4, left + g * 4, right + g * 4))
            interpolateGroup(unitPlan(), g, left + g * 4, right + g * 4);
}

// Moves whole frames into the position and keeps the rest, including what is finer than 1/256, so
// slow steps do not drift. An end position of 6528.5 advances 25 frames (6400) and leaves 128.5.
void cAESampleStream::advance(const sBatchPlan& plan) {
    const int32_t whole = static_cast<int32_t>(plan.endPosition) >> 8;
    fReadPosition += whole;
    fFraction = plan.endPosition - static_cast<float>(whole * 256);
}

// Without a supplier the batch is silent and the position stands still. Otherwise each group is
// fetched just before it is computed, as a fetch for a later group may push earlier frames out of
// the window.
void cAESampleStream::readStereo(double rate, const float* pitch, float* outLeft,
                                 float* outRight) {
    if (!fSupplier) {
        std::memset(outLeft, 0, sizeof(float) * kBatchFrames);
        std::memset(outRight, 0, sizeof(float) * kBatchFrames);
        return;
    }
    if (isUnitBatch(rate, pitch)) {
        const sBatchPlan& plan = unitPlan();
        if (holdsUnitBatch()) {
            copyBatch(outLeft, outRight);
        } else {
            for (int g = 0; g < kBatchFrames / 4; ++g) {
                prepareGroup(plan, g);
                copyGroup(g, outLeft + g * 4, outRight + g * 4);
            }
        }
        advance(plan);
        return;
    }
    sBatchPlan plan;
    planBatch(rate, pitch, plan);
    for (int g = 0; g < kBatchFrames / 4; ++g) {
        prepareGroup(plan, g);
        interpolateGroup(plan, g, outLeft + g * 4, outRight + g * 4);
    }
    advance(plan);
}

void cAESampleStream::readPair(cAESampleStream& first, cAESampleStream& second, double rate,
                               const float* pitch, float* firstLeft, float* firstRight,
                               float* secondLeft, float* secondRight) {
    // One position for both: the second follows the first.
    second.fReadPosition = first.fReadPosition;
    second.fFraction = first.fFraction;
    // A stream without supplier has source rate 0 and would plan a step of 0, so the plan comes
    // from one that has a supplier. The other stream is read at this same step, whatever its own
    // supplier's rate.
    const cAESampleStream& lead = first.fSupplier ? first : second;
    const bool unit = lead.isUnitBatch(rate, pitch);
    sBatchPlan planned;
    if (!unit)
        lead.planBatch(rate, pitch, planned);
    const sBatchPlan& plan = unit ? unitPlan() : planned;
    // An absent supplier does not stand in the way of the fast path, but if either attached stream
    // lacks a frame, both go group by group.
    if (unit && (!first.fSupplier || first.holdsUnitBatch()) && (!second.fSupplier || second.holdsUnitBatch())) {
        // Nothing to fetch: each stream copies its whole batch.
        if (first.fSupplier) {
            first.copyBatch(firstLeft, firstRight);
        } else {
            std::fill(firstLeft, firstLeft + kBatchFrames, 0.0f);
            std::fill(firstRight, firstRight + kBatchFrames, 0.0f);
        }
        if (second.fSupplier) {
            second.copyBatch(secondLeft, secondRight);
        } else {
            std::fill(secondLeft, secondLeft + kBatchFrames, 0.0f);
            std::fill(secondRight, secondRight + kBatchFrames, 0.0f);
        }
    } else {
        for (int g = 0; g < kBatchFrames / 4; ++g) {
            if (first.fSupplier)
                first.prepareGroup(plan, g);
            if (second.fSupplier)
                second.prepareGroup(plan, g);
            const int j = g * 4;
            auto group = [&](cAESampleStream& stream, float* left, float* right) {
                if (!stream.fSupplier) {
                    std::fill(left, left + 4, 0.0f);
                    std::fill(right, right + 4, 0.0f);
                } else if (unit) {
                    stream.copyGroup(g, left, right);
                } else {
                    stream.interpolateGroup(plan, g, left, right);
                }
            };
            group(first, firstLeft + j, firstRight + j);
            group(second, secondLeft + j, secondRight + j);
        }
    }
    first.advance(plan);
    second.advance(plan);
    second.fReadPosition = first.fReadPosition;
    second.fFraction = first.fFraction;
}

// The base method is not virtual: called through a base reference it would leave the coefficient
// unset. At 44100 the coefficient is about 0.00568 and applies per group of four frames, so a
// batch closes about 8.7% of the distance to a target. Gain and balance keep their values.
void cAECloseSampleStream::prepare(double sampleRate) {
    cAESampleStream::prepare(sampleRate);
    const double rate = sampleRate > 0.0 ? sampleRate : kDefaultRate;
    fCoefficient = static_cast<float>(1.0 - std::exp(-2.0 * M_PI * std::min(40.0 / rate, 0.49999)));
}

void cAECloseSampleStream::readMono(double rate, const float* pitch, float gainTarget,
                                    float balanceTarget, float* out) {
    // The glide covers a fraction of the remaining distance each time and would only creep towards
    // its target; the snap ends it. It runs before the supplier check, so it also takes effect in
    // a silent batch, where nothing glides.
    if (std::fabs(fGain - gainTarget) < 0.0001f)
        fGain = gainTarget;
    if (std::fabs(fBalance - balanceTarget) < 0.0001f)
        fBalance = balanceTarget;
    if (!fSupplier) {
        std::memset(out, 0, sizeof(float) * kBatchFrames);
        return;
    }
    const bool unit = isUnitBatch(rate, pitch);
    sBatchPlan planned;
    if (!unit)
        planBatch(rate, pitch, planned);
    const sBatchPlan& plan = unit ? unitPlan() : planned;
    // A unit batch whose frames are all in the window copies them at once.
    alignas(16) float copiedLeft[kBatchFrames], copiedRight[kBatchFrames];
    // Decided once for the batch: when it holds, no group calls prepareGroup(), so the window
    // stays as it was when copied.
    const bool copied = unit && holdsUnitBatch();
    if (copied)
        copyBatch(copiedLeft, copiedRight);
    for (int g = 0; g < kBatchFrames / 4; ++g) {
        // Gliding from 0 to 1 with coefficient 0.00568, the group's gains are 0, 0.00142, 0.00284
        // and 0.00426, and the next group starts at 0.00568, so there is no jump between groups.
        const float dg = (gainTarget - fGain) * fCoefficient;
        const float db = (balanceTarget - fBalance) * fCoefficient;
        alignas(16) float fetchedLeft[4], fetchedRight[4];
        const float* groupLeft = fetchedLeft;
        const float* groupRight = fetchedRight;
        if (copied) {
            groupLeft = copiedLeft + g * 4;
            groupRight = copiedRight + g * 4;
        } else {
            prepareGroup(plan, g);
            if (unit)
                copyGroup(g, fetchedLeft, fetchedRight);
            else
                interpolateGroup(plan, g, fetchedLeft, fetchedRight);
        }
#if defined(__SSE2__)
        // The four frames side by side, each with the scalar arithmetic below.
        const __m128 steps = _mm_setr_ps(0.0f, 0.25f, 0.5f, 0.75f);
        const __m128 gain = _mm_add_ps(_mm_set1_ps(fGain), _mm_mul_ps(_mm_set1_ps(dg), steps));
        const __m128 balance = _mm_add_ps(_mm_set1_ps(fBalance), _mm_mul_ps(_mm_set1_ps(db), steps));
        const __m128 mixed = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), balance), _mm_loadu_ps(groupLeft)),
                                        _mm_mul_ps(balance, _mm_loadu_ps(groupRight)));
        _mm_storeu_ps(out + g * 4, _mm_mul_ps(gain, mixed));
#else
        for (int j = 0; j < 4; ++j) {
            const float left = groupLeft[j];
            const float right = groupRight[j];
            const float gain = fGain + dg * (static_cast<float>(j) * 0.25f);
            const float balance = fBalance + db * (static_cast<float>(j) * 0.25f);
            out[g * 4 + j] = gain * ((1.0f - balance) * left + balance * right);
        }
#endif
        fGain += dg;
        fBalance += db;
    }
    advance(plan);
}
