/*
 * Renders one playing drum stroke in batches of 64 frames: a mono close channel and up to four
 * pairs of stereo streams. start() sets gains, envelopes and sources from the slot parameters, and
 * render() then turns each batch into envelope values, filter coefficients and sound added to the
 * output buses. Samples pass through equaliser, drive, filter, band filter and gain matrix, with
 * the filter memory kept per lane between batches. prepare() must come before start(), and
 * render() does nothing until start() has supplied parameters. isActive() ends the voice once
 * sources and filter tails have run out.
 */
#include "AEVoice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "AECurves.h"
#include "AEKPSlotParams.h"

namespace {

// equaliserN walks 8 blocks of 8 frames and the vibrato advances 64 frames per batch, so this file
// works only with a batch of 64.
constexpr int32_t kFrames = kAEVoiceBatchFrames;
constexpr int32_t kAmpSteps = kFrames / 2;   // amplitude envelope: one step per 2 frames
constexpr int32_t kPitchSteps = kFrames / 8; // pitch and equaliser envelopes: per 8 frames
constexpr int32_t kPeakingDb = 4;            // cBiquadCoefficients kind of the equaliser bands
// Returned by layerLevelDb for a voice that holds no layer.
constexpr float kNoLayerDb = -90.28511f;
// Highest normalised cutoff of the single-rate state-variable types (20..25). Deliberately
// below the 0.4999 of the other types: run once per frame, the state-variable filter turns
// unstable as 2 sin(pi f) nears 2, and blew up with default settings.
constexpr float kSingleRateMaxCutoff = 0.25f;

// NaN fails the first comparison and gives 0.
inline float clamp01(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

// Settings restored from anywhere stay where the kernels are defined: an equaliser gain
// within +-60 dB, a drive of at least 0 (a negative one divides by zero), NaN as 0.
inline float eqGainDb(float g) { return g > -60.0f ? (g < 60.0f ? g : 60.0f) : (g == g ? -60.0f : 0.0f); }
// NaN becomes 0 as well, and runDrive leaves the samples as they are for a drive of 0.
inline float clampDrive(float d) { return d > 0.0f ? (d < 1000.0f ? d : 1000.0f) : 0.0f; }

// Log2 of a power of two 1..64, or -1.
inline int32_t subBlockShift(int32_t l) {
    // A rate of 8 gives 3. A rate of 48 is no power of two and gives -1, which makes filterFrames
    // use one coefficient set for the whole batch.
    for (int32_t s = 0; s <= 6; ++s)
        if (l == (1 << s))
            return s;
    return -1;
}

// The tail index of the amplitude shape: the lowest segment from which the levels never
// rise again, searched down from the last point.
inline int32_t tailIndexOf(const sEnvelopeShape& shape) {
    // With the four levels 1, 0.5, 0.8, 0 the search starts at point 3, steps to 2 because 0.8 >=
    // 0, and stops there because 0.5 < 0.8: the result is 2. The count is limited first, so that a
    // bad one cannot index outside the levels.
    int32_t t = std::min(std::max(shape.count, 1), sEnvelopeShape::kMaxPoints) - 1;
    t = std::min(t, 4);
    while (t > 0 && shape.levels[t - 1] >= shape.levels[t])
        --t;
    return t;
}

// The chains run on one lane (the close channel, float) or on the four lanes of a stream
// pair at once (tVec4, one lane per element). Both use the same arithmetic in the same order.
typedef float tVec4 __attribute__((vector_size(16)));
// Integer view of the same 16 bytes, needed because the bit mask in absOf cannot be applied to
// float lanes.
typedef int32_t tInt4 __attribute__((vector_size(16)));

// The second argument carries no value. It picks the overload, so that templates can write
// splat(x, T{}) for one lane or four.
inline float splat(float x, float) { return x; }
inline tVec4 splat(float x, tVec4) { return tVec4{x, x, x, x}; }
inline float absOf(float x) { return std::fabs(x); }
inline tVec4 absOf(tVec4 x) {
    // Clears the sign bit of each lane.
    const tInt4 mask = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
    return reinterpret_cast<tVec4>(reinterpret_cast<tInt4>(x) & mask);
}
template <class T>
inline T denormalGuard(T x) {
    // Anything far smaller than the float rounding step at 0.0001 is lost in the sum: 1e-20 comes
    // out as exactly 0. Decaying filter memories therefore reach zero instead of lingering as slow
    // denormals. The compiler must not be allowed to reorder float arithmetic here, or the two
    // terms cancel and the guard is gone.
    return x + splat(0.0001f, T{}) - splat(0.0001f, T{});
}

template <class T>
struct sSvfT {
    // loadSvf fills this by position, so the order of the members matters.
    T low, band, high, notch;
};

// The state of one chain (equaliser, filters, band filter) in lane form.
template <class T>
struct sChainT {
    // Per band the last two inputs, then the last two outputs (x1, x2, y1, y2), the order in which
    // equaliserN loads and stores them.
    T eq[kAEVoiceEqBands][4];
    // The second stage is used by the cascaded types 1, 21 and 25.
    sSvfT<T> svf[2];
    // onePoleY is the last output and onePoleX the last input of the one-pole types. band1 and
    // band2 are the two memories of the band filter, and band2 also tells whether a tail still
    // rings.
    T onePoleY, onePoleX, band1, band2;
};

inline void loadSvf(sSvfT<float>& d, const cStateVariableFilter::sState& s) { d = {s.low, s.band, s.high, s.notch}; }
inline void storeSvf(cStateVariableFilter::sState& s, const sSvfT<float>& d) {
    s.low = d.low;
    s.band = d.band;
    s.high = d.high;
    s.notch = d.notch;
}

// Moves the parts of the lane states a batch needs into lane form and back.
enum : uint32_t { kChainEq = 1, kChainFilter = 2, kChainBand = 4 };

inline void packChain(sChainT<float>& c, const sAELaneState& l, uint32_t what) {
    // Without this flag the equaliser part stays uninitialised, so runEqualiser may only follow a
    // pack with kChainEq set.
    if (what & kChainEq)
        for (int32_t b = 0; b < kAEVoiceEqBands; ++b)
            for (int32_t j = 0; j < 4; ++j)
                c.eq[b][j] = l.eq[b][j];
    {  // the filter states are small: always moved
        loadSvf(c.svf[0], l.svf[0]);
        loadSvf(c.svf[1], l.svf[1]);
        c.onePoleY = l.onePoleY;
        c.onePoleX = l.onePoleX;
    }
    c.band1 = l.band1;
    c.band2 = l.band2;
}
// Must get the same flags as the matching packChain: with kChainEq added here, uninitialised
// values would end up in the lane state.
inline void unpackChain(const sChainT<float>& c, sAELaneState& l, uint32_t what) {
    if (what & kChainEq)
        for (int32_t b = 0; b < kAEVoiceEqBands; ++b)
            for (int32_t j = 0; j < 4; ++j)
                l.eq[b][j] = c.eq[b][j];
    {  // the filter states are small: always moved
        storeSvf(l.svf[0], c.svf[0]);
        storeSvf(l.svf[1], c.svf[1]);
        l.onePoleY = c.onePoleY;
        l.onePoleX = c.onePoleX;
    }
    l.band1 = c.band1;
    l.band2 = c.band2;
}
// Vector element k is lane k: 0 and 1 are left and right of the pair's first stream, 2 and 3 those
// of its second.
inline void packChain(sChainT<tVec4>& c, const sAELaneState* l, uint32_t what) {
    if (what & kChainEq)
        for (int32_t b = 0; b < kAEVoiceEqBands; ++b)
            for (int32_t j = 0; j < 4; ++j)
                c.eq[b][j] = tVec4{l[0].eq[b][j], l[1].eq[b][j], l[2].eq[b][j], l[3].eq[b][j]};
    {  // the filter states are small: always moved
        for (int32_t n = 0; n < 2; ++n) {
            c.svf[n].low = tVec4{l[0].svf[n].low, l[1].svf[n].low, l[2].svf[n].low, l[3].svf[n].low};
            c.svf[n].band = tVec4{l[0].svf[n].band, l[1].svf[n].band, l[2].svf[n].band, l[3].svf[n].band};
            c.svf[n].high = tVec4{l[0].svf[n].high, l[1].svf[n].high, l[2].svf[n].high, l[3].svf[n].high};
            c.svf[n].notch = tVec4{l[0].svf[n].notch, l[1].svf[n].notch, l[2].svf[n].notch, l[3].svf[n].notch};
        }
        c.onePoleY = tVec4{l[0].onePoleY, l[1].onePoleY, l[2].onePoleY, l[3].onePoleY};
        c.onePoleX = tVec4{l[0].onePoleX, l[1].onePoleX, l[2].onePoleX, l[3].onePoleX};
    }
    c.band1 = tVec4{l[0].band1, l[1].band1, l[2].band1, l[3].band1};
    c.band2 = tVec4{l[0].band2, l[1].band2, l[2].band2, l[3].band2};
}
// Reverse of the four-lane pack, again with the flags used there.
inline void unpackChain(const sChainT<tVec4>& c, sAELaneState* l, uint32_t what) {
    for (int32_t k = 0; k < 4; ++k) {
        if (what & kChainEq)
            for (int32_t b = 0; b < kAEVoiceEqBands; ++b)
                for (int32_t j = 0; j < 4; ++j)
                    l[k].eq[b][j] = c.eq[b][j][k];
        {  // the filter states are small: always moved
            for (int32_t n = 0; n < 2; ++n) {
                l[k].svf[n].low = c.svf[n].low[k];
                l[k].svf[n].band = c.svf[n].band[k];
                l[k].svf[n].high = c.svf[n].high[k];
                l[k].svf[n].notch = c.svf[n].notch[k];
            }
            l[k].onePoleY = c.onePoleY[k];
            l[k].onePoleX = c.onePoleX[k];
        }
        l[k].band1 = c.band1[k];
        l[k].band2 = c.band2[k];
    }
}

// The twelve peaking bands in series over N independent chains (one lane, or the lanes of up
// to four stream pairs), each band's gain following the equaliser envelope per 8-frame block
// (its coefficients are updated only when the gain changes). Direct-form biquads; the chains
// are interleaved so that their recursions overlap.
template <class T, int N>
void equaliserN(T* const* x, sChainT<T>* const* st, float* bandGain, cBiquadCoefficients* coefficients,
                const bool* bandOn, const float* gains, const float* envelope) {
    for (int32_t band = 0; band < kAEVoiceEqBands; ++band) {
        // A band that is off keeps its memory untouched and passes the signal on.
        if (!bandOn[band])
            continue;
        T x1[N], x2[N], y1[N], y2[N];
        for (int j = 0; j < N; ++j) {
            x1[j] = st[j]->eq[band][0];
            x2[j] = st[j]->eq[band][1];
            y1[j] = st[j]->eq[band][2];
            y2[j] = st[j]->eq[band][3];
        }
        for (int32_t blk = 0; blk < 8; ++blk) {
            const float g = eqGainDb(-(envelope[blk] * gains[band]));
            // bandGain is the gain the coefficients were last made for. Both live in the voice and
            // carry over to the next batch, so whoever changes one must change the other. All N
            // chains share them, as they follow one envelope.
            if (g != bandGain[band]) {
                bandGain[band] = g;
                // The 4 is the kind start() passes as kPeakingDb; the two have to agree.
                coefficients[band].updateGain(4, g);
            }
            const cBiquadCoefficients& c = coefficients[band];
            const T b0 = splat(c.b0, T{}), b1 = splat(c.b1, T{}), b2 = splat(c.b2, T{});
            const T a1 = splat(c.a1, T{}), a2 = splat(c.a2, T{});
            for (int32_t i = blk * 8; i < blk * 8 + 8; ++i) {
                for (int j = 0; j < N; ++j) {
                    const T in = x[j][i];
                    T y = b0 * in + b1 * x1[j] + b2 * x2[j] - a1 * y1[j] - a2 * y2[j];
                    // The guarded value is what goes back into the recursion, so the output memory
                    // itself decays to zero.
                    y = denormalGuard(y);
                    x2[j] = x1[j];
                    x1[j] = in;
                    y2[j] = y1[j];
                    y1[j] = y;
                    // Written in place: the next band takes this band's output as its input.
                    x[j][i] = y;
                }
            }
        }
        for (int j = 0; j < N; ++j) {
            st[j]->eq[band][0] = x1[j];
            st[j]->eq[band][1] = x2[j];
            st[j]->eq[band][2] = y1[j];
            st[j]->eq[band][3] = y2[j];
        }
    }
}

template <class T>
void runEqualiser(T* const* x, sChainT<T>* const* st, int32_t n, float* bandGain, cBiquadCoefficients* coefficients,
                  const bool* bandOn, const float* gains, const float* envelope) {
    // Turns the run-time count into a template argument, so that the inner loops have a fixed
    // length. A count outside 1..4 leaves the samples unchanged.
    switch (n) {
    case 1: equaliserN<T, 1>(x, st, bandGain, coefficients, bandOn, gains, envelope); break;
    case 2: equaliserN<T, 2>(x, st, bandGain, coefficients, bandOn, gains, envelope); break;
    case 3: equaliserN<T, 3>(x, st, bandGain, coefficients, bandOn, gains, envelope); break;
    case 4: equaliserN<T, 4>(x, st, bandGain, coefficients, bandOn, gains, envelope); break;
    default: break;
    }
}

// The drive stage: y = x (u + 1) / (|x| u + 1) w.
template <class T>
inline void runDrive(T* x, float drive) {
    const float o = drive;
    // At t = 1 the quotient below would be 0.9 / 0.9 and the divisor of u would be 0. The limit
    // keeps u finite for drives of 1 and more.
    const float t = std::min(o, 0.99999f);
    // For a drive of 0.5 the quotient is 0.45 / 0.5 = 0.9, so u = 0.5 / 0.1 = 5, and w = (1 -
    // 0.225 / 0.3) * 0.85 + 0.15 = 0.3625. A sample of 1 becomes 0.3625 and one of 0.1 becomes 0.6
    // / 1.5 * 0.3625 = 0.145: quiet samples gain, loud ones are squeezed.
    const float u = o / (1.0f - 0.9f * t / (0.8f * t + 0.1f));
    const float w = (1.0f - 0.9f * o * o / (0.8f * o * o + 0.1f)) * 0.85f + 0.15f;
    // A drive of 0 gives u = 0 and needs no work. A NaN is dropped here before it can reach the
    // filter memories.
    if (u == 0.0f || !(u == u))
        return;
    const T uv = splat(u, T{}), u1 = splat(u + 1.0f, T{}), one = splat(1.0f, T{}), wv = splat(w, T{});
    for (int32_t i = 0; i < kFrames; ++i)
        x[i] = x[i] * u1 / (absOf(x[i]) * uv + one) * wv;
}

// One or two passes of the state-variable filter on one input.
template <class T>
inline void svfPass(sSvfT<T>& st, T f, T q, T x) {
    // The order is part of the filter: low and notch use the band value of the previous pass, high
    // uses the new low, and band uses the new high. Moving a line changes the response and the
    // range in which the filter is stable.
    st.low = st.low + f * st.band;
    st.notch = x - q * st.band;
    st.high = st.notch - st.low;
    st.band = f * st.high + st.band;
    st.band = denormalGuard(st.band);
}

// The filter of one type over 64 frames of N chains; frame i uses coefficient sub-block
// i >> shift (sub-block 0 for all frames when shift < 0). Types 0..4 run twice per frame (2x
// oversampling, as cStateVariableFilter::process), 20..25 once.
template <class T, int kType, int N>
void filterFrames(T* const* x, sChainT<T>* const* chains, const float* ca, const float* cb, const float* cc,
                  int32_t shift) {
    // The memories are worked on in local copies and written back after the last frame, so an
    // early exit from the loop would lose them.
    sSvfT<T> s0[N], s1[N];
    T opY[N], opX[N];
    for (int j = 0; j < N; ++j) {
        s0[j] = chains[j]->svf[0];
        s1[j] = chains[j]->svf[1];
        opY[j] = chains[j]->onePoleY;
        opX[j] = chains[j]->onePoleX;
    }
    for (int32_t i = 0; i < kFrames; ++i) {
        // With shift 3 frame 20 uses sub-block 2. The coefficients are shared by all chains, which
        // therefore have to belong to the same voice.
        const int32_t k = shift >= 0 ? (i >> shift) : 0;
        const T a = splat(ca[k], T{}), b = splat(cb[k], T{}), c = splat(cc[k], T{});
        for (int j = 0; j < N; ++j) {
            const T in = x[j][i];
            T y;
            if constexpr (kType <= 4) {
                // Both passes take the same input. The first one just moves the state on, and the
                // output is read after the second.
                svfPass(s0[j], a, b, in);
                svfPass(s0[j], a, b, in);
                y = s0[j].low;
                if constexpr (kType == 1) {
                    // Type 1 sends the low output through a second stage with the same
                    // coefficients, which doubles the slope.
                    svfPass(s1[j], a, b, y);
                    svfPass(s1[j], a, b, y);
                    y = s1[j].low;
                } else if constexpr (kType == 2) {
                    y = s0[j].high;
                } else if constexpr (kType == 3) {
                    y = s0[j].band;
                } else if constexpr (kType == 4) {
                    y = s0[j].notch;
                }
            } else if constexpr (kType >= 20 && kType <= 25) {
                svfPass(s0[j], a, b, in);
                if constexpr (kType == 20) {
                    y = s0[j].low;
                } else if constexpr (kType == 21) {
                    // The cascade of type 21 takes the fresh low output of the first stage; type
                    // 25 below does the same with the high outputs.
                    svfPass(s1[j], a, b, s0[j].low);
                    y = s1[j].low;
                } else if constexpr (kType == 22) {
                    y = s0[j].high;
                } else if constexpr (kType == 23) {
                    y = s0[j].band;
                } else if constexpr (kType == 24) {
                    y = s0[j].notch;
                } else {
                    svfPass(s1[j], a, b, s0[j].high);
                    y = s1[j].high;
                }
            } else if constexpr (kType == 30) {
                // Type 30 smooths its input with the last output and does not use b.
                opY[j] = denormalGuard(a * in + c * opY[j]);
                y = opY[j];
            } else {  // 31
                // Type 31 works on the difference between successive inputs, so a constant input
                // adds nothing after its first frame. That is why the last input is kept too.
                opY[j] = denormalGuard(b * (in - opX[j]) + c * opY[j]);
                opX[j] = in;
                y = opY[j];
            }
            x[j][i] = y;
        }
    }
    for (int j = 0; j < N; ++j) {
        chains[j]->svf[0] = s0[j];
        chains[j]->svf[1] = s1[j];
        chains[j]->onePoleY = opY[j];
        chains[j]->onePoleX = opX[j];
    }
}

template <class T, int N>
void filterN(T* const* x, sChainT<T>* const* st, int32_t type, const float* ca, const float* cb, const float* cc,
             int32_t shift) {
    // The type becomes a template argument, which settles the type branches in filterFrames at
    // compile time instead of per frame. A new type needs a case here and an entry in isFilterType
    // and filterFamily.
    switch (type) {
    case 0: filterFrames<T, 0, N>(x, st, ca, cb, cc, shift); break;
    case 1: filterFrames<T, 1, N>(x, st, ca, cb, cc, shift); break;
    case 2: filterFrames<T, 2, N>(x, st, ca, cb, cc, shift); break;
    case 3: filterFrames<T, 3, N>(x, st, ca, cb, cc, shift); break;
    case 4: filterFrames<T, 4, N>(x, st, ca, cb, cc, shift); break;
    case 20: filterFrames<T, 20, N>(x, st, ca, cb, cc, shift); break;
    case 21: filterFrames<T, 21, N>(x, st, ca, cb, cc, shift); break;
    case 22: filterFrames<T, 22, N>(x, st, ca, cb, cc, shift); break;
    case 23: filterFrames<T, 23, N>(x, st, ca, cb, cc, shift); break;
    case 24: filterFrames<T, 24, N>(x, st, ca, cb, cc, shift); break;
    case 25: filterFrames<T, 25, N>(x, st, ca, cb, cc, shift); break;
    case 30: filterFrames<T, 30, N>(x, st, ca, cb, cc, shift); break;
    case 31: filterFrames<T, 31, N>(x, st, ca, cb, cc, shift); break;
    default: break;  // no filtering
    }
}

template <class T>
void runFilter(T* const* x, sChainT<T>* const* st, int32_t n, int32_t type, const float* ca, const float* cb,
               const float* cc, int32_t shift) {
    // Counts outside 1..4 leave the samples unchanged, as in runEqualiser.
    switch (n) {
    case 1: filterN<T, 1>(x, st, type, ca, cb, cc, shift); break;
    case 2: filterN<T, 2>(x, st, type, ca, cb, cc, shift); break;
    case 3: filterN<T, 3>(x, st, type, ca, cb, cc, shift); break;
    case 4: filterN<T, 4>(x, st, type, ca, cb, cc, shift); break;
    default: break;
    }
}

inline bool isFilterType(int32_t t) {
    // render() computes coefficients just for these types. For another number they stay stale,
    // which does no harm because filterN does not read them then.
    return (t >= 0 && t <= 4) || (t >= 20 && t <= 25) || t == 30 || t == 31;
}

// The coefficient family of a type: SVF with damping, single-rate SVF, one-pole, none.
inline int32_t filterFamily(int32_t t) {
    // Families differ in what a, b and c mean: the state-variable ones use a and b as frequency
    // and damping, the one-pole types use all three. Interpolating between families would mix
    // unlike numbers, so computeFilterCoefficients restarts on a change.
    if (t >= 0 && t <= 4)
        return 1;
    if (t >= 20 && t <= 25)
        return 2;
    if (t == 30 || t == 31)
        return 3;
    return 0;
}

}  // namespace

void sAELaneState::clear() {
    // A voice is reused, so without this the ringing of the last sound would leak into the next
    // one. Zero in band2 also makes isActive see no tail.
    std::memset(eq, 0, sizeof(eq));
    svf[0] = cStateVariableFilter::sState{};
    svf[1] = cStateVariableFilter::sState{};
    onePoleY = onePoleX = 0.0f;
    band1 = band2 = 0.0f;
}

void cAEStreamPair::clearState() {
    for (sAELaneState& l : lanes)
        l.clear();
}

// One batch of envelope values, computed once and shared by the close channel and all pairs. pitch
// holds rate factors and eq holds gain factors, both per 8 frames; amp holds one factor per 2
// frames and is read as amp[i >> 1].
struct cAEVoice::sEnvelopeValues {
    float pitch[kPitchSteps];
    float eq[kPitchSteps];
    float amp[kAmpSteps];
    // Set when the fade gain was already 0 at the start of the batch. The batch in which a fade
    // reaches 0 is still rendered normally.
    bool silent = false;
    // All amp values are 1, so the output stages may skip the multiplication.
    bool constant = false;
};

cAEVoice::cAEVoice() {
    closeLane.clear();
    for (cAEStreamPair& p : pairs)
        p.clearState();
    std::memset(fWork, 0, sizeof(fWork));
}

cAEVoice::~cAEVoice() {
    // The streams release their suppliers in their own destructors.
    layer.fStack.reset();
}

// Puts the voice into its idle state for a sample rate and drops the references of the last sound.
// With params null, render() and release() return at once until the next start().
void cAEVoice::prepare(float sampleRate) {
    close.prepare(sampleRate);
    closeLane.clear();
    closeStarted = false;
    for (cAEStreamPair& p : pairs) {
        p.first.prepare(sampleRate);
        p.second.prepare(sampleRate);
        p.clearState();
        p.started = false;
    }
    // render() takes one vibrato step per batch, hence 64 frames: at 48000 Hz about 0.00133 s.
    vibrato.inverseRate = 64.0f / (sampleRate > 0.0f ? sampleRate : 44100.0f);
    vibrato.setFrequency(vibrato.frequency);
    params = nullptr;
    layer.fStack.reset();
    layer.fLayer = nullptr;
    active = false;
    muting = fading = true;
    fadeGain = 0.0f;
}

// A soft fade plays fadeGain squared while muting plays it as it is. Squaring on the change keeps
// the loudness continuous: a fade at 0.5 sounds at 0.25, and the mute goes on from 0.25. From then
// on computeEnvelopes prefers muting to fading.
void cAEVoice::mute() {
    if (fading)
        fadeGain = fadeGain * fadeGain;
    muting = true;
}

void cAEVoice::setBendRatio(double ratio) {
    if (noPitch)
        return;
    // The ratio replaces the last one instead of adding to it, since baseRate stays unbent. The
    // next render() picks up the new rate.
    bendRatio = ratio;
    effectiveRate = ratio * baseRate;
}

// More than a query: the call that finds the voice finished also detaches its sources. A voice
// counts as sounding while a source has frames left or a band-filter memory is above the silence
// threshold. A muted voice ends this way too, because rendering detaches its sources once it is
// silent.
bool cAEVoice::isActive() {
    if (!active)
        return false;
    if (iAESampleDataSupplier* s = close.getSupplier())
        if (close.getReadPosition() < s->getLength())
            return true;
    if (std::fabs(closeLane.band2) >= kAEVoiceSilence)
        return true;
    for (cAEStreamPair& p : pairs) {
        if (iAESampleDataSupplier* s = p.first.getSupplier())
            if (p.first.getReadPosition() < s->getLength())
                return true;
        if (iAESampleDataSupplier* s = p.second.getSupplier())
            if (p.second.getReadPosition() < s->getLength())
                return true;
        for (const sAELaneState& l : p.lanes)
            if (std::fabs(l.band2) >= kAEVoiceSilence)
                return true;
    }
    // Finished: the sources get their user back now, not at the voice's next start, so
    // their data may be unloaded meanwhile.
    active = false;
    close.detach();
    closeStarted = false;
    for (cAEStreamPair& p : pairs) {
        p.first.detach();
        p.second.detach();
        p.started = false;
    }
    return false;
}

namespace {

// The level a source still reaches: at the later of its position and its peak.
inline float levelAhead(cAESampleStream& s) {
    // Callers check that a supplier is attached. At position 100 with the peak at 400 the level at
    // 400 counts, so a sound still in its attack is not taken for a quiet one; at position 900 it
    // is the level at 900.
    iAESampleDataSupplier* src = s.getSupplier();
    return src->getLevelAt(std::max(s.getReadPosition(), src->getPeakPosition()));
}

}  // namespace

// Takes the loudest part, not the sum, with the gains it is played at, and scales it by slot
// level, fade and amplitude envelope. Higher means more audible.
float cAEVoice::stealLevelDb() {
    float m = 0.0f;
    if (close.getSupplier())
        m = levelAhead(close) * startGain * partGain(0);
    for (int32_t q = 0; q < kAEVoiceStreamPairs; ++q) {
        cAESampleStream* streams[2] = {&pairs[q].first, &pairs[q].second};
        for (int32_t s = 0; s < 2; ++s) {
            if (!streams[s]->getSupplier())
                continue;
            // Part 0 is the close channel, so pair q = 1 has parts 3 and 4, and part 3 uses output
            // strip 2.
            const int32_t part = 1 + 2 * q + s;
            // The sign of the level gain is polarity and says nothing about loudness.
            const float strip = params ? std::fabs(params->fOutputPairs[part - 1].fLevelGain) : 1.0f;
            const float l = levelAhead(*streams[s]) * startGain * partGain(part) * strip;
            m = std::max(m, l);
        }
    }
    m *= (params ? params->fLevel : 1.0f) * fadeGain * (ampEnvOn ? ampLevel : 1.0f);
    // 1e-7 is -140 dB. Below that, and for NaN, the fixed -1000 is returned, so the logarithm does
    // not see 0.
    if (m >= 1e-7f)
        return 20.0f * std::log10(m);
    return -1000.0f;
}

float cAEVoice::currentLevel() {
    // Part gains 0 to 2 are read below, so fewer than three give no level.
    if (partGainCount < 3)
        return 0.0f;
    float sum = 0.0f;
    // Unlike stealLevelDb this sums the close channel and the first pair at their present
    // positions, with the part gains alone. A position below 0 is looked up as 0.
    if (iAESampleDataSupplier* s = close.getSupplier())
        sum += s->getLevelAt(std::max(close.getReadPosition(), 0)) * partGains[0];
    if (iAESampleDataSupplier* s = pairs[0].first.getSupplier())
        sum += s->getLevelAt(std::max(pairs[0].first.getReadPosition(), 0)) * partGains[1];
    if (iAESampleDataSupplier* s = pairs[0].second.getSupplier())
        sum += s->getLevelAt(std::max(pairs[0].second.getReadPosition(), 0)) * partGains[2];
    return sum;
}

float cAEVoice::elapsedSeconds() {
    // The first source in this order with a usable sample rate decides; the close channel comes
    // first.
    cAESampleStream* order[9] = {&close,          &pairs[0].first, &pairs[0].second,
                                 &pairs[1].first, &pairs[1].second, &pairs[2].first,
                                 &pairs[2].second, &pairs[3].first, &pairs[3].second};
    for (cAESampleStream* s : order) {
        iAESampleDataSupplier* src = s->getSupplier();
        if (!src)
            continue;
        const float rate = src->getSampleRate();
        if (!(rate > 0.0f))
            continue;
        // Time within the recording, not on the clock: 24000 frames of a 48000 Hz source are 0.5
        // s, however fast they were played.
        return static_cast<float>(s->getReadPosition()) / rate;
    }
    return -1.0f;
}

float cAEVoice::layerLevelDb() {
    if (!layer.fLayer)
        return kNoLayerDb;
    const float t = elapsedSeconds();
    // The floor makes all voices younger than 0.14 s compare at the same point of the layer's
    // envelope. It also catches the -1 of a voice without a usable source.
    return layer.fLayer->getAmpEnvLevelDb(t > 0.14f ? t : 0.14f);
}

float cAEVoice::levelPosition() {
    const float a = layerLevelDb();
    if (!layer.fStack)
        return 1.0f;
    const float lo = layer.fStack->getFirstLayerEnvLevel();
    const float hi = layer.fStack->getLastLayerEnvLevel();
    const float span = hi - lo;
    // A stack whose layers share one envelope level (or have none) has no softer layer.
    if (!(std::fabs(span) > 1e-9f) || !std::isfinite(span))
        return 1.0f;
    // Position of the layer between the first (0) and the last (1) of its stack: with levels -40
    // and -10, a layer at -25 gives 15 / 30 = 0.5. The result is not limited, so a level outside
    // the two ends lies outside 0..1.
    const float p = (a - lo) / span;
    return std::isfinite(p) ? p : 1.0f;
}

void cAEVoice::release() {
    if (!params)
        return;
    // Moves running envelopes into their release and leaves the sources playing. A voice without
    // an amplitude envelope therefore keeps its loudness after a release.
    if (ampEnvOn && ampEnv.index >= 0)
        ampEnv.release(params->fAmpEnvShape);
    if (filterEnvOn && filterEnv.index >= 0)
        filterEnv.release(params->fFilterEnvShape);
}

// Sets up everything the first render() needs, in an order that matters: the group voice's
// envelopes are copied before any member is written, velocity and base rate come before the
// envelopes and equaliser that use them, and the sources come last because they need the gains and
// the first pitch value.
void cAEVoice::start(const sAEVoiceStart& s, const sAEVoiceContext& context) {
    Block::cAEKPSlotParams* p = s.params;
    const float sampleRate = context.sampleRate > 0.0f ? context.sampleRate : 44100.0f;
    const int32_t l = std::min(std::max(context.filterEnvUpdateRate, 1), 64);

    // What a group voice hands on; copied first, since the group voice may be this one.
    // Only an envelope the group voice is running is copied: one it never started has no
    // state to hand on, so the new voice starts its own from the slot's settings instead.
    const cAEVoice* g = s.groupVoice;
    const bool copyPitch = g && g->pitchEnvOn;
    const bool copyEqEnv = g && g->eqEnvOn;
    const bool copyAmp = g && g->ampEnvOn;
    const bool copyFilter = g && g->filterEnvOn;
    const cSegmentEnvelope gPitchEnv = g ? g->pitchEnv : cSegmentEnvelope{};
    const int32_t gPitchDelay = g ? g->pitchDelay : 0;
    const float gPitchDepth = g ? g->pitchDepth : 1.0f;
    const float gPitchLast = g ? g->pitchLast : 1.0f;
    const cSegmentEnvelope gEqEnv = g ? g->eqEnv : cSegmentEnvelope{};
    const cSegmentEnvelope gAmpEnv = g ? g->ampEnv : cSegmentEnvelope{};
    const int32_t gAmpDelay = g ? g->ampDelay : 0;
    const float gAmpAttack = g ? g->ampAttackRate : 0.0f;
    const float gAmpLevel = g ? g->ampLevel : 1.0f;
    const cSegmentEnvelope gFilterEnv = g ? g->filterEnv : cSegmentEnvelope{};
    const float gFilterAmount = g ? g->filterEnvAmount : 0.0f;

    mode = s.mode;
    slot = s.slot;
    strokeIndex = s.strokeIndex;
    stealGroup = s.stealGroup;
    groupKey = s.groupKey;
    // The same 0..1 guard as the trigger's, for starts that do not come through it.
    velNorm = clamp01(s.velNorm);
    params = p;
    muting = false;
    fading = false;
    fadeSpeed = 1.0f;
    fadeGain = 1.0f;
    noteOffMode = p ? p->fNoteOffMode : false;
    baseRate = s.rate;
    // Mode 3 plays at the given rate: bend, the slot's pitch ratios and vibrato are all skipped
    // for it.
    noPitch = (s.mode == 3);
    bendRatio = noPitch ? 1.0 : context.bendRatio;
    effectiveRate = noPitch ? baseRate : baseRate * bendRatio;
    // Start delay in frames, at most 1024. The envelopes count it in their own steps: 100 frames
    // are 12 pitch steps and 50 amplitude steps.
    const int32_t offset = std::min(std::max(s.time, 0), 1024);

    // Vibrato phase follows the host position, so that all voices swing together.
    {
        const double x = context.hostSeconds * static_cast<double>(context.vibratoRate);
        // At 10.3 s and 5 Hz the product is 51.5 and the phase 0.5. Using floor keeps the result
        // in 0..1 for negative host times as well.
        const double frac = x - std::floor(x);
        vibrato.setPhase(std::isfinite(frac) ? static_cast<float>(frac) : 0.0f);
    }

    float gain = s.gain;
    if (p && p->fKey2Volume != 0.5f)
        gain *= std::pow(10.0f, (p->fKey2Volume - 0.5f) * 0.05f * static_cast<float>(s.strokeIndex - 60));
    // An infinite or NaN gain would reach the band filter and stay in its memory, so it is played
    // as silence.
    if (!std::isfinite(gain))
        gain = 0.0f;
    startGain = gain;

    if (s.layer)
        layer = *s.layer;
    else
        layer = Block::sAELayerHolder{};
    partGainCount = std::min(std::max(s.partGainCount, 0), kAEStackPartCount);
    // Entries past the given count are cleared, so no gain of the last sound remains.
    for (int32_t k = 0; k < kAEStackPartCount; ++k)
        partGains[k] = (s.partGains && k < partGainCount) ? s.partGains[k] : 0.0f;

    // Cleared only now, after the copy flags were read: the group voice may be this voice.
    pitchEnvOn = eqOn = eqSecondSet = eqEnvOn = ampEnvOn = filterEnvOn = false;
    pitchLast = 1.0f;
    pitchDepth = 1.0f;
    ampLevel = 1.0f;
    ampTailLevel = 0.0f;
    float pitchStart = 1.0f;

    if (p && p->fEnvFiltersEnable) {
        if (p->fPitchEnvEnable) {
            if (copyPitch) {
                pitchEnv = gPitchEnv;
                pitchDelay = gPitchDelay;
                pitchDepth = gPitchDepth;
                pitchLast = gPitchLast;
                pitchStart = gPitchLast;
            } else {
                pitchDelay = offset / 8;
                // For a downward offset the velocity counts in reverse. With velocity 0.25 and
                // sensitivity 0.8 the depth is -0.75 * 0.8 + 1 = 0.4 for an upward offset, and
                // -0.25 * 0.8 + 1 = 0.8 for a downward one.
                const float v = p->fPitchEnvOffsetLevel < 0.0f ? 1.0f - velNorm : velNorm;
                pitchDepth = (v - 1.0f) * p->fPitchEnvVelSens + 1.0f;
                pitchEnv.start(p->fPitchEnvShape);
            }
            pitchEnvOn = true;
        }
        if (p->fEqEnable) {
            // Converts a band frequency in Hz to cycles per output frame at the voice's own rate,
            // so the bands move with the transposition of the sample. Bend and vibrato are left
            // out, and the frequencies stay fixed until the next start.
            double n = baseRate / sampleRate;
            double m = n;
            if (!noPitch) {
                // The pairs need a second coefficient set only when their pitch ratio differs from
                // the close channel's; renderPairs picks the set by this flag.
                if (p->fOHRoomPitchRatio != p->fClosePitchRatio) {
                    eqSecondSet = true;
                    m = n * p->fOHRoomPitchRatio;
                }
                n = n * p->fClosePitchRatio;
            }
            for (int32_t b = 0; b < kAEVoiceEqBands; ++b) {
                const float f = p->fEqBandFreq[b];
                bandOn[b] = f > 0.0f;
                if (!bandOn[b])
                    continue;
                const float gainDb = eqGainDb(p->fEqBandGain[b]);
                // Keeps a Q of 0, a negative one or NaN out of the coefficient formulas.
                const float q = p->fEqBandQ[b] > 0.0f ? p->fEqBandQ[b] : 0.0001f;
                // 1000 Hz at rate 2 and 48000 Hz gives 2000 / 48000 = 0.0417. Doubling, clamping
                // and halving limits the result to 0..0.5, half the sample rate.
                const float fn = clamp01(static_cast<float>(f * n) * 2.0f) * 0.5f;
                bandGain[0][b] = gainDb;
                bandCoefficients[0][b].calculate(kPeakingDb, fn, q, gainDb);
                if (eqSecondSet) {
                    const float fm = clamp01(static_cast<float>(f * m) * 2.0f) * 0.5f;
                    bandGain[1][b] = gainDb;
                    bandCoefficients[1][b].calculate(kPeakingDb, fm, q, gainDb);
                }
            }
            eqOn = true;
            if (p->fEqEnvEnable != 0.0f) {
                if (copyEqEnv)
                    eqEnv = gEqEnv;
                else
                    eqEnv.start(p->fEqEnvShape);
                eqEnvOn = true;
            }
        }
        if (p->fAmpEnvEnable) {
            if (copyAmp) {
                ampEnv = gAmpEnv;
                ampDelay = gAmpDelay;
                ampAttackRate = gAmpAttack;
                ampLevel = gAmpLevel;
            } else {
                ampDelay = offset / 2;
                ampEnv.start(p->fAmpEnvShape);
                // Softer strokes get a longer attack: velocity 0.5, amount 0.4 and attack 0.1 give
                // a time knob of 0.5 * 0.4 + 0.1 = 0.3. The rate is kept in the voice because the
                // shape is shared by all voices of the slot, and it counts steps of 2 frames.
                ampAttackRate = Block::timeRate(
                    clamp01((1.0f - velNorm) * p->fAmpEnvVel2Attack + p->fAmpEnvAttack), 0.0f, 7.0f,
                    sampleRate / 2.0f);
                ampLevel = 0.0f;
            }
            ampEnvOn = true;
        }
        if (p->fFilterEnable) {
            if (copyFilter) {
                filterEnv = gFilterEnv;
                filterEnvAmount = gFilterAmount;
            } else {
                filterEnv.start(p->fFilterEnvShape);
                // Velocity 0.5 and amount 0.6 give -0.5 * 0.6 + 1 = 0.7. With the filter envelope
                // switched off the amount is 0: the envelope still runs but does not move the
                // cutoff.
                filterEnvAmount =
                    p->fFilterEnvEnable ? (velNorm - 1.0f) * p->fFilterEnvVel2Amount + 1.0f : 0.0f;
            }
            // Follows this stroke's velocity even when the envelope itself was handed on. One step
            // covers l frames.
            filterAttackRate = Block::timeRate(
                clamp01((1.0f - velNorm) * p->fFilterEnvVel2Attack + p->fFilterEnvAttack), 0.0f, 7.0f,
                sampleRate / static_cast<float>(l));
            filterEnvOn = true;
        }
    }
    // These three make the first batch start at its own coefficients and damping, without gliding
    // from those of the last sound.
    filterFirstBatch = true;
    filterLastType = -1;
    filterDamping = -1.0f;
    svf = cStateVariableFilter{};
    onePole = cOnePole{};

    const tAESampleSlot* samples = s.sampleSlot;
    auto supplier = [samples](int32_t part) -> iAESampleDataSupplier* {
        // Part 0 is the close channel and the others belong to the pairs. Without a sample slot
        // all parts get null.
        return samples ? (*samples)[static_cast<size_t>(part)] : nullptr;
    };
    const float level = p ? p->fLevel : 1.0f;

    // The close channel.
    if (p && p->fRouted[0]) {
        closeLane.clear();
        const double r0 = noPitch ? baseRate : pitchStart * p->fClosePitchRatio * baseRate;
        close.start(supplier(0), r0, offset);
        closeStarted = true;
        close.setGain(partGain(0) * startGain * level);
        close.setBalance(p->fMicBalance);
    } else {
        // A channel that is not routed gives back the source of the last sound.
        close.detach();
        closeLane.clear();
        closeStarted = false;
    }

    // The pairs.
    const double pairRate = noPitch ? baseRate : pitchStart * (p ? p->fOHRoomPitchRatio : 1.0) * baseRate;
    for (int32_t q = 0; q < kAEVoiceStreamPairs; ++q) {
        cAEStreamPair& pair = pairs[q];
        pair.clearState();
        // Pair q = 1 holds parts 3 and 4. One routed stream is enough to start the pair; the other
        // then gets no source.
        const bool routedA = p && p->fRouted[2 * q + 1];
        const bool routedB = p && p->fRouted[2 * q + 2];
        if (!routedA && !routedB) {
            pair.first.detach();
            pair.second.detach();
            pair.started = false;
            continue;
        }
        pair.first.start(routedA ? supplier(2 * q + 1) : nullptr, pairRate, offset);
        pair.second.start(routedB ? supplier(2 * q + 2) : nullptr, pairRate, offset);
        for (int32_t k = 0; k < 4; ++k) {
            // Begins at the target gains, so a new sound does not glide in from the matrix of the
            // last one.
            pair.matrix[0][k] = p->fOutputPairs[2 * q].fGains[k] * startGain * partGain(2 * q + 1) * level;
            pair.matrix[1][k] =
                p->fOutputPairs[2 * q + 1].fGains[k] * startGain * partGain(2 * q + 2) * level;
        }
        pair.started = true;
    }

    active = true;
}

// Moves all running envelopes except the filter's on by one batch, so it must run exactly once per
// batch. It needs params to be set.
void cAEVoice::computeEnvelopes(const sAEVoiceContext&, sEnvelopeValues& v) {
    const Block::cAEKPSlotParams& p = *params;
    float level, phase;
    int32_t index;

    // Pitch.
    if (pitchEnvOn) {
        const sEnvelopeShape& shape = p.fPitchEnvShape;
        for (int32_t i = 0; i < kPitchSteps; ++i) {
            // The start delay holds the first level of the shape, so the sample begins at its
            // initial pitch offset.
            if (pitchDelay > 0) {
                --pitchDelay;
                level = shape.levels[0];
            } else {
                pitchEnv.advance(shape, level, phase, index);
            }
            // Levels are octaves: -1 with depth 0.4 gives 2^-0.4, about 0.76 of the rate.
            const float value = std::exp2(level * pitchDepth);
            v.pitch[i] = std::isfinite(value) ? value : 1.0f;
        }
        // A voice that takes over this envelope starts its sources at this factor.
        pitchLast = v.pitch[kPitchSteps - 1];
    } else {
        for (float& x : v.pitch)
            x = 1.0f;
    }

    // Equaliser.
    if (eqEnvOn) {
        for (int32_t i = 0; i < kPitchSteps; ++i) {
            eqEnv.advance(p.fEqEnvShape, level, phase, index);
            v.eq[i] = level;
        }
    } else {
        for (float& x : v.eq)
            x = 1.0f;
    }

    // Amplitude.
    v.silent = false;
    v.constant = false;
    // Written so that NaN counts as silent too. The amplitude envelope stands still from here on.
    if (!(fadeGain > 0.0f)) {
        for (float& x : v.amp)
            x = 0.0f;
        v.silent = true;
        return;
    }
    const float muteStep = p.fMuteStep;
    const float fadeStep = p.fFadeStep * fadeSpeed;
    if (ampEnvOn) {
        // A copy, since the attack rate belongs to this voice and the slot's shape is shared.
        sEnvelopeShape shape = p.fAmpEnvShape;
        shape.rates[0] = ampAttackRate;
        const int32_t tail = tailIndexOf(shape);
        for (int32_t i = 0; i < kAmpSteps; ++i) {
            // Neither the envelope nor a fade moves during the start delay.
            if (ampDelay > 0) {
                --ampDelay;
                v.amp[i] = 0.0f;
                continue;
            }
            float factor = 1.0f;
            if (muting) {
                fadeGain = std::max(fadeGain - muteStep, 0.0f);
                factor = fadeGain;
            } else if (fading) {
                fadeGain = std::max(fadeGain - fadeStep, 0.0f);
                factor = fadeGain * fadeGain;
            }
            ampEnv.advance(shape, level, phase, index);
            // The level the envelope can still come to: with levels 1, 0.5, 0.8, 0 the tail is
            // point 2, so during segment 1 this is 0.8 even while the level is lower. From the
            // tail on it is the present level.
            ampTailLevel = index < tail ? shape.levels[tail] : level;
            ampLevel = level;
            v.amp[i] = level * factor;
        }
        if (fading && !(fadeGain > 0.0f))
            muting = true;
        return;
    }
    if (muting) {
        for (float& x : v.amp) {
            fadeGain = std::max(fadeGain - muteStep, 0.0f);
            x = fadeGain;
        }
    } else if (fading) {
        for (float& x : v.amp) {
            fadeGain = std::max(fadeGain - fadeStep, 0.0f);
            x = fadeGain * fadeGain;
        }
    } else {
        for (float& x : v.amp)
            x = 1.0f;
        v.constant = true;
    }
}

// Runs once per batch, as it moves the filter envelope on. The cutoff is worked out at the end of
// the batch, and the coefficients glide there from those of the previous batch in u equal steps.
// That costs one cutoff calculation per batch instead of one per sub-block.
void cAEVoice::computeFilterCoefficients(const sAEVoiceContext& context, int32_t type) {
    const Block::cAEKPSlotParams& p = *params;
    const int32_t l = std::min(std::max(context.filterEnvUpdateRate, 1), 64);
    // filterFrames reads sub-blocks up to 63 >> shift, so for powers of two this must equal 64 /
    // l.
    const int32_t u = kAEVoiceFilterSubBlocks / l;
    const float sampleRate = context.sampleRate > 0.0f ? context.sampleRate : 44100.0f;
    const int32_t family = filterFamily(type);

    float x = (p.fFilterXMod2Cutoff - 0.5f) * 2.0f;
    if (x != 0.0f)
        x *= context.xMod;
    const float c = p.fFilterCutoff;
    // Modulation moves the cutoff towards 1 or 0 in proportion to the room left: from 0.4, x = 0.5
    // gives 0.6 * 0.5 + 0.4 = 0.7, and x = -0.5 gives 0.5 * 0.4 = 0.2. For x in -1..1 the result
    // stays in 0..1.
    const float k = x > 0.0f ? (1.0f - c) * x + c : (x + 1.0f) * c;
    // Both terms are in semitones and vanish at a knob of 0.5. A knob of 1 moves the cutoff one
    // semitone per stroke index, with index 84 as the fixed point.
    const float keyTerm = (2.0f * p.fFilterKey2Cutoff - 1.0f) * static_cast<float>(strokeIndex - 84);
    const float velTerm = (2.0f * p.fFilterVel2Cutoff - 1.0f) * velNorm * 120.0f;
    const float envScale = filterEnvAmount * p.fFilterEnvAmount;
    auto cutoffOf = [&](float e) {
        // The cutoff is built as a note number: a knob of 0.5 without modulation gives 0.5 * 120 +
        // 12 = 72, which is 523 Hz. The limits 12 and 132 are about 16 Hz and 16.7 kHz.
        float g = keyTerm + (k + e * envScale) * 120.0f + velTerm + 12.0f;
        g = g > 12.0f ? (g < 132.0f ? g : 132.0f) : 12.0f;  // NaN -> 12
        const float f = 440.0f * std::exp2((g - 69.0f) / 12.0f) / sampleRate;
        // At low sample rates the upper limit lies beyond half the rate: 16744 / 32000 is 0.52 and
        // is cut to 0.4999.
        return f < 0.4999f ? f : 0.4999f;
    };

    // The envelope, one step per sub-block, with the voice's own attack rate.
    sEnvelopeShape shape = p.fFilterEnvShape;
    shape.rates[0] = filterAttackRate;
    float first = filterEnv.level, last = filterEnv.level, phase;
    int32_t index;
    for (int32_t i = 0; i < u; ++i) {
        filterEnv.advance(shape, last, phase, index);
        // The value after the first step, used to seed the interpolation when there is no previous
        // batch to glide from.
        if (i == 0)
            first = last;
    }

    const float res = clamp01(p.fFilterResonance);  // beyond 0..1 the damping turns negative
    float damping = 0.0f;
    if (family == 1) {
        const float r = 1.0f - res;
        // Both formulas give about 1.414 without resonance. At full resonance the cascaded type 1
        // stops at 0.2 and the others at 0.065.
        if (type == 1)
            damping = r * 0.6666f / (r * 0.3332f + 1.0f - 0.6666f) * 1.2142135f + 0.2f;
        else
            damping = r * 1.3492136f + 0.065f;
        // Limits the change to 0.015 per batch, so a jump from no resonance to full takes about 90
        // batches. The starting value of -1 and a change of type bypass the limit.
        if (type == filterLastType && filterDamping >= 0.0f) {
            const float d = damping - filterDamping;
            damping = filterDamping + (d > 0.015f ? 0.015f : (d < -0.015f ? -0.015f : d));
        }
        if (!(damping == damping))
            damping = 0.065f;
        filterDamping = damping;
    } else if (family == 2) {
        damping = (1.0f - res) * (1.0f - res) * 2.0f;
        if (!(damping >= 0.0f))
            damping = 0.0f;
    }

    // Coefficients of a cutoff into (a, b, c).
    auto compute = [&](float cutoff, float out[3]) {
        if (family == 1) {
            svf.maxFreq = 0.5f;
            svf.setFrequencyAndResonance(cutoff, damping);
            out[0] = svf.f;
            out[1] = svf.q;
            out[2] = 0.0f;
        } else if (family == 2) {
            // Run once per frame, the filter turns unstable as its coefficient nears 2
            // (a cutoff near half the rate): the single-rate types stop lower.
            svf.maxFreq = kSingleRateMaxCutoff;
            // maxFreq and resonance are set before setFrequency and q after it, with the damping
            // capped at svf.fLimit.
            svf.resonance = damping;
            svf.setFrequency(cutoff);
            svf.q = damping < svf.fLimit ? damping : svf.fLimit;
            out[0] = svf.f;
            out[1] = svf.q;
            out[2] = 0.0f;
        } else {
            onePole.setCutoff(cutoff);
            out[0] = onePole.a;
            out[1] = onePole.b;
            out[2] = onePole.c;
        }
    };

    // A voice's first batch, or a change between coefficient families, starts the
    // interpolation from the batch's first envelope value.
    if (filterFirstBatch || filterFamily(filterLastType) != family) {
        // Fresh filter objects keep settings of the other family, such as maxFreq, out of the new
        // coefficients.
        svf = cStateVariableFilter{};
        onePole = cOnePole{};
        compute(cutoffOf(first), prevCoef);
    }
    float next[3];
    compute(cutoffOf(last), next);
    // For four sub-blocks t is 0.25, 0.5 and 0.75. The last sub-block gets the target itself, so
    // no rounding error builds up from batch to batch.
    for (int32_t i = 0; i < u - 1; ++i) {
        const float t = static_cast<float>(i + 1) / static_cast<float>(u);
        coefA[i] = prevCoef[0] + (next[0] - prevCoef[0]) * t;
        coefB[i] = prevCoef[1] + (next[1] - prevCoef[1]) * t;
        coefC[i] = prevCoef[2] + (next[2] - prevCoef[2]) * t;
    }
    coefA[u - 1] = next[0];
    coefB[u - 1] = next[1];
    coefC[u - 1] = next[2];
    prevCoef[0] = next[0];
    prevCoef[1] = next[1];
    prevCoef[2] = next[2];
    filterFirstBatch = false;
    filterLastType = type;
}

// Picks where channel c is rendered: into scratch when it has no usable output, straight into the
// bus when it has one output, or into a zeroed temporary buffer when it has several. Callers add
// to the result, so a bus keeps what is already on it. routeChannel must follow with the same
// channel.
float* cAEVoice::destinationOf(int32_t c, float* temp, const sAEVoiceBuffers& b) const {
    const int32_t first = params->fFirstOutput[c];
    if (first < 0 || first >= b.channelCount)
        return b.scratch;
    if (params->fFurtherOutputs[c][0] < 0)
        return b.buses[first];
    std::memset(temp, 0, sizeof(float) * kFrames);
    return temp;
}

void cAEVoice::routeChannel(int32_t c, const float* rendered, const sAEVoiceBuffers& b) const {
    const int32_t first = params->fFirstOutput[c];
    if (first < 0 || first >= b.channelCount)
        return;
    // One bit per output channel: channel 37 is bit 5 of word 1. A cleared bit marks a channel
    // that carries sound.
    auto clearSilent = [&b](int32_t ch) { b.silentBits[ch >> 5] &= ~(1u << (ch & 31)); };
    // With a single output the sound is already on the bus, so the silent flag is all that is left
    // to clear. Adding it here again would double the bus.
    if (params->fFurtherOutputs[c][0] < 0) {
        clearSilent(first);
        return;
    }
    auto add = [&](int32_t ch) {
        float* bus = b.buses[ch];
        for (int32_t i = 0; i < kFrames; ++i)
            bus[i] += rendered[i];
        clearSilent(ch);
    };
    add(first);
    // The list ends at the first negative entry; the bound is the size of the array, should the
    // end mark be absent.
    for (int32_t j = 0; j <= Block::kSampleChannels; ++j) {
        const int32_t ch = params->fFurtherOutputs[c][j];
        if (ch < 0)
            break;
        if (ch < b.channelCount)
            add(ch);
    }
}

// Returns whether anything was rendered. A finished source is detached first, and the chain then
// goes on with silence as input until the band filter has rung out.
bool cAEVoice::renderClose(const sAEVoiceContext&, const sAEVoiceBuffers& b, const sEnvelopeValues& v,
                           double rate, bool filterOn, int32_t type) {
    const Block::cAEKPSlotParams& p = *params;
    if (v.silent)
        close.detach();
    else if (close.getSupplier() && close.isFinished())
        close.detach();
    if (!closeStarted)
        return false;

    float* x = fWork[0];
    if (close.getSupplier()) {
        close.readMono(rate, v.pitch, partGain(0) * startGain * p.fLevel, p.fMicBalance, x);
    } else {
        // Written so that NaN counts as rung out too, which would otherwise keep the channel alive
        // forever.
        if (!(std::fabs(closeLane.band2) >= kAEVoiceSilence)) {
            closeLane.clear();
            closeStarted = false;
            return false;
        }
        std::memset(x, 0, sizeof(float) * kFrames);
    }

    const uint32_t what = (eqOn ? kChainEq : 0u) | (filterOn ? kChainFilter : 0u);
    sChainT<float> st;
    packChain(st, closeLane, what);
    float* lanes[1] = {x};
    sChainT<float>* chains[1] = {&st};
    if (eqOn)
        runEqualiser(lanes, chains, 1, bandGain[0], bandCoefficients[0], bandOn, p.fEqBandGain, v.eq);
    if (filterOn) {
        // Drive belongs to the filter switch and runs even for a type that filterN does not know.
        runDrive(x, clampDrive(p.fFilterDrive));
        runFilter(lanes, chains, 1, type, coefA, coefB, coefC, fFilterShift);
    }

    // Output stage: band filter, amplitude, into the destination.
    float* dest = destinationOf(0, b.temp[0], b);
    const float a = p.fBandLowPass;
    const float hb = p.fBandHighPass;
    if (a != 1.0f || hb != 0.0f) {
        float s1 = st.band1, s2 = st.band2;
        for (int32_t i = 0; i < kFrames; ++i) {
            // A low-pass gives y, a second low-pass of y gives z, and their difference removes the
            // lowest frequencies. From zero memories with an input of 1, a = 0.5 and hb = 0.1: y =
            // 0.5, z = 0.05, output 0.45. The tiny constant keeps the memories out of the denormal
            // range.
            const float y = (v.amp[i >> 1] * x[i] + 0.000000001f - s1) * a + s1;
            s1 = y;
            const float z = (y - s2) * hb + s2;
            s2 = z;
            dest[i] += y - z;
        }
        st.band1 = s1;
        st.band2 = s2;
    } else {
        // With the band filter off there is no tail to wait for, and switching it on later starts
        // from zero.
        st.band1 = st.band2 = 0.0f;
        if (v.constant) {
            for (int32_t i = 0; i < kFrames; ++i)
                dest[i] += x[i];
        } else {
            for (int32_t i = 0; i < kFrames; ++i)
                dest[i] += v.amp[i >> 1] * x[i];
        }
    }
    unpackChain(st, closeLane, what);
    routeChannel(0, dest, b);
    return true;
}

// Gathers the sounding pairs into a dense list, runs equaliser and filter over all of them at
// once, and mixes them out one by one in ascending order.
void cAEVoice::renderPairs(const sAEVoiceBuffers& b, const sEnvelopeValues& v, double rate, bool filterOn,
                           int32_t type) {
    const Block::cAEKPSlotParams& p = *params;

    // Read: every started pair that still has data or a ringing tail, its four lanes side by
    // side (one per vector element).
    alignas(16) float raw[4][kFrames];
    alignas(16) tVec4 xv[kAEVoiceStreamPairs][kFrames];
    int32_t live[kAEVoiceStreamPairs];
    int32_t n = 0;
    // Without equaliser and filter a pair's output stage may run on its lanes as read.
    const bool plainChain = !eqOn && !filterOn;
    for (int32_t q = 0; q < kAEVoiceStreamPairs; ++q) {
        cAEStreamPair& pair = pairs[q];
        if (!pair.started)
            continue;
        if (v.silent) {
            pair.first.detach();
            pair.second.detach();
        } else {
            // Each stream ends by itself; detaching it here lets the other one lead the read
            // below.
            if (pair.first.getSupplier() && pair.first.isFinished())
                pair.first.detach();
            if (pair.second.getSupplier() && pair.second.isFinished())
                pair.second.detach();
        }
        if (pair.first.getSupplier()) {
            cAESampleStream::readPair(pair.first, pair.second, rate, v.pitch, raw[0], raw[1], raw[2], raw[3]);
        } else if (pair.second.getSupplier()) {
            // The second stream leads when the first has nothing to play.
            cAESampleStream::readPair(pair.second, pair.first, rate, v.pitch, raw[2], raw[3], raw[0], raw[1]);
        } else {
            bool ringing = false;
            for (const sAELaneState& l : pair.lanes)
                ringing = ringing || std::fabs(l.band2) >= kAEVoiceSilence;
            if (!ringing) {
                // A pair that has rung out is dropped for good until the next start(), which saves
                // its work in later batches.
                pair.clearState();
                pair.started = false;
                continue;
            }
            std::memset(raw, 0, sizeof(raw));
        }
        // Only while no pair waits for the full stage: the buses get the pairs in order.
        if (plainChain && n == 0 && outputPairPlain(q, b, v, raw))
            continue;
        // Turns four separate lanes into one vector per frame, the form the shared kernels expect.
        // Index n counts live pairs and live[n] remembers which pair it is.
        for (int32_t i = 0; i < kFrames; ++i)
            xv[n][i] = tVec4{raw[0][i], raw[1][i], raw[2][i], raw[3][i]};
        live[n++] = q;
    }
    if (n == 0)
        return;

    // Equaliser, drive and filter, the live pairs interleaved.
    const uint32_t what = (eqOn ? kChainEq : 0u) | (filterOn ? kChainFilter : 0u);
    sChainT<tVec4> chain[kAEVoiceStreamPairs];
    tVec4* lanes[kAEVoiceStreamPairs];
    sChainT<tVec4>* chains[kAEVoiceStreamPairs];
    for (int32_t j = 0; j < n; ++j) {
        packChain(chain[j], pairs[live[j]].lanes, what);
        lanes[j] = xv[j];
        chains[j] = &chain[j];
    }
    if (eqOn) {
        // Must match the choice made in start(): without a second set, set 1 holds no coefficients
        // for this sound.
        const int32_t set = eqSecondSet ? 1 : 0;
        runEqualiser(lanes, chains, n, bandGain[set], bandCoefficients[set], bandOn, p.fEqBandGain, v.eq);
    }
    if (filterOn) {
        for (int32_t j = 0; j < n; ++j)
            runDrive(xv[j], clampDrive(p.fFilterDrive));
        runFilter(lanes, chains, n, type, coefA, coefB, coefC, fFilterShift);
    }

    for (int32_t j = 0; j < n; ++j) {
        const int32_t q = live[j];
        // outputPair updates the band memories inside the chain, so the chain is written back
        // afterwards.
        outputPair(q, b, v, xv[j], &chain[j]);
        unpackChain(chain[j], pairs[q].lanes, what);
    }
}

// Fills in the gains the pair should have now and tells whether the full matrix is needed: when a
// cross gain is in use, or when the present gains have not reached their targets. The comparison
// is exact and relies on outputPair setting nearly reached gains to the target.
bool cAEVoice::pairTargets(int32_t q, float target[2][4]) const {
    const Block::cAEKPSlotParams& p = *params;
    const cAEStreamPair& pair = pairs[q];
    const float level = startGain * p.fLevel;
    for (int32_t k = 0; k < 4; ++k) {
        target[0][k] = p.fOutputPairs[2 * q].fGains[k] * level * partGain(2 * q + 1);
        target[1][k] = p.fOutputPairs[2 * q + 1].fGains[k] * level * partGain(2 * q + 2);
    }
    bool matrix = false;
    for (int32_t j = 0; j < 2; ++j) {
        const float* m = pair.matrix[j];
        const float* t = target[j];
        if (t[1] != 0.0f || t[2] != 0.0f || m[0] != t[0] || m[1] != 0.0f || m[2] != 0.0f || m[3] != t[3])
            matrix = true;
    }
    return matrix;
}

// Shortcut for a pair with steady straight gains and no band filter. Each refusal comes before
// anything is written, so the caller can still send the same lanes through outputPair.
bool cAEVoice::outputPairPlain(int32_t q, const sAEVoiceBuffers& b, const sEnvelopeValues& v,
                               const float (*raw)[kAEVoiceBatchFrames]) {
    const Block::cAEKPSlotParams& p = *params;
    if (p.fBandLowPass != 1.0f || p.fBandHighPass != 0.0f)
        return false;
    float target[2][4];
    if (pairTargets(q, target))
        return false;
    // The same products, lane by lane, as the four-lane kernel: (amplitude * x) * gain.
    const float gains[4] = {target[0][0], target[0][3], target[1][0], target[1][3]};
    // Channel 0 is the close channel and each pair has four: pair 2 uses channels 9 to 12.
    const int32_t base = 4 * q + 1;
    float* dest[4];
    for (int32_t k = 0; k < 4; ++k)
        dest[k] = destinationOf(base + k, b.temp[k], b);
    for (int32_t k = 0; k < 4; ++k) {
        float* d = dest[k];
        const float* x = raw[k];
        const float g = gains[k];
        if (v.constant) {
            for (int32_t i = 0; i < kFrames; ++i)
                d[i] += x[i] * g;
        } else {
            for (int32_t i = 0; i < kFrames; ++i)
                d[i] += (v.amp[i >> 1] * x[i]) * g;
        }
    }
    // Same rule as in renderClose: without a band filter no tail may remain, or isActive would
    // keep the voice alive.
    for (sAELaneState& l : pairs[q].lanes)
        l.band1 = l.band2 = 0.0f;
    for (int32_t k = 0; k < 4; ++k)
        routeChannel(base + k, dest[k], b);
    return true;
}

// lanes must point to kFrames tVec4 values and chainState to a sChainT<tVec4>. They are passed as
// void pointers because both types are local to this source file.
void cAEVoice::outputPair(int32_t q, const sAEVoiceBuffers& b, const sEnvelopeValues& v, const void* lanes,
                          void* chainState) {
    const Block::cAEKPSlotParams& p = *params;
    cAEStreamPair& pair = pairs[q];
    const tVec4* xv = static_cast<const tVec4*>(lanes);
    sChainT<tVec4>& st = *static_cast<sChainT<tVec4>*>(chainState);

    // Output stage: targets, kernel choice, mixing.
    const int32_t base = 4 * q + 1;
    float* dest[4];
    for (int32_t k = 0; k < 4; ++k)
        dest[k] = destinationOf(base + k, b.temp[k], b);
    float target[2][4];
    const bool matrix = pairTargets(q, target);
    const float a = p.fBandLowPass;
    const float hb = p.fBandHighPass;
    const bool band = a != 1.0f || hb != 0.0f;
    const tVec4 av = splat(a, tVec4{}), hv = splat(hb, tVec4{}), tiny = splat(0.000000001f, tVec4{});
    if (!band)
        st.band1 = st.band2 = tVec4{0.0f, 0.0f, 0.0f, 0.0f};

    // The lane after amplitude and band filter.
    auto laneValue = [&](int32_t i) {
        // Moves the band memories on, so it must be called exactly once per frame and in ascending
        // order.
        const tVec4 amp = splat(v.amp[i >> 1], tVec4{});
        if (!band)
            return amp * xv[i];
        const tVec4 yy = (amp * xv[i] + tiny - st.band1) * av + st.band1;
        st.band1 = yy;
        const tVec4 z = (yy - st.band2) * hv + st.band2;
        st.band2 = z;
        return yy - z;
    };

    alignas(16) tVec4 out[kFrames];
    if (matrix) {
        // Left-input gains (L->L, L->R of both pairs) and right-input gains.
        const float c = p.fSmoothingCoefficient;
        const tVec4 cv = splat(c, tVec4{}), rest = splat(1.0f - c, tVec4{});
        const tVec4 targetL = {target[0][0], target[0][2], target[1][0], target[1][2]};
        const tVec4 targetR = {target[0][1], target[0][3], target[1][1], target[1][3]};
        tVec4 mL = {pair.matrix[0][0], pair.matrix[0][2], pair.matrix[1][0], pair.matrix[1][2]};
        tVec4 mR = {pair.matrix[0][1], pair.matrix[0][3], pair.matrix[1][1], pair.matrix[1][3]};
        for (int32_t g = 0; g < kFrames / 4; ++g) {
            // One smoothing step per 4 frames, to avoid clicks when level, pan or width change.
            // From 0 to a target of 1 with c = 0.02 the gain goes 0.02, 0.0396 and so on.
            mL = mL * rest + targetL * cv;
            mR = mR * rest + targetR * cv;
            for (int32_t i = g * 4; i < g * 4 + 4; ++i) {
                const tVec4 y = laneValue(i);
                // Lanes L1 R1 L2 R2 become L1 L1 L2 L2 here and R1 R1 R2 R2 below. Multiplied by
                // mL and mR and added, they give the left and right output of both streams in one
                // step.
                const tVec4 yl = __builtin_shufflevector(y, y, 0, 0, 2, 2);
                const tVec4 yr = __builtin_shufflevector(y, y, 1, 1, 3, 3);
                out[i] = yl * mL + yr * mR;
            }
        }
        pair.matrix[0][0] = mL[0];
        pair.matrix[0][2] = mL[1];
        pair.matrix[1][0] = mL[2];
        pair.matrix[1][2] = mL[3];
        pair.matrix[0][1] = mR[0];
        pair.matrix[0][3] = mR[1];
        pair.matrix[1][1] = mR[2];
        pair.matrix[1][3] = mR[3];
        for (int32_t j = 0; j < 2; ++j)
            for (int32_t k = 0; k < 4; ++k)
                if (std::fabs(pair.matrix[j][k] - target[j][k]) < 0.0001f)
                    pair.matrix[j][k] = target[j][k];
    } else {
        const tVec4 gains = {target[0][0], target[0][3], target[1][0], target[1][3]};
        if (!band && v.constant) {
            for (int32_t i = 0; i < kFrames; ++i)
                out[i] = xv[i] * gains;
        } else {
            for (int32_t i = 0; i < kFrames; ++i)
                out[i] = laneValue(i) * gains;
        }
    }
    for (int32_t k = 0; k < 4; ++k) {
        float* d = dest[k];
        for (int32_t i = 0; i < kFrames; ++i)
            d[i] += out[i][k];
    }
    // Routed after all four lanes are mixed, since a lane with several outputs is copied from its
    // finished temporary buffer.
    for (int32_t k = 0; k < 4; ++k)
        routeChannel(base + k, dest[k], b);
}

// Adds one batch to the buses. The envelopes come first because every later stage reads them, then
// the filter coefficients, which close channel and pairs share.
void cAEVoice::render(const sAEVoiceContext& context, const sAEVoiceBuffers& buffers) {
    if (!params)
        return;
    const Block::cAEKPSlotParams& p = *params;

    // NoteOffMode switched on while the voice sounds: it ends.
    if (p.fNoteOffMode && !noteOffMode)
        mute();
    noteOffMode = p.fNoteOffMode;

    const int32_t l = std::min(std::max(context.filterEnvUpdateRate, 1), 64);
    fFilterShift = subBlockShift(l);

    sEnvelopeValues values;
    computeEnvelopes(context, values);

    double r = effectiveRate;
    if (!noPitch && context.vibratoDepth != 0.0f) {
        const float sampleRate = context.sampleRate > 0.0f ? context.sampleRate : 44100.0f;
        vibrato.increment = context.vibratoRate * 64.0f / sampleRate;
        // One step per batch: 6 Hz at 48000 Hz advances 6 * 64 / 48000 = 0.008 of a cycle. With
        // depth 1 a value of 1 raises the pitch by 2 semitones, a factor of 1.122. While the depth
        // is 0 the phase stands still.
        const float s = vibrato.next();
        r *= std::exp2(s * 2.0f * context.vibratoDepth / 12.0f);
    }

    const bool filterOn = p.fEnvFiltersEnable && p.fFilterEnable;
    const float ft = p.fFilterType;
    // Converting a float outside the integer range is undefined, so the range is checked first.
    // NaN fails the check and becomes -1, which means no filter.
    const int32_t type = (ft > -1000.0f && ft < 1000.0f) ? static_cast<int32_t>(ft) : -1;
    if (filterOn && isFilterType(type))
        computeFilterCoefficients(context, type);

    // Both parts get the same envelope values and differ in their pitch ratio, so one pitch
    // envelope and one vibrato step move the whole voice together.
    renderClose(context, buffers, values, noPitch ? r : r * p.fClosePitchRatio, filterOn, type);
    renderPairs(buffers, values, noPitch ? r : r * p.fOHRoomPitchRatio, filterOn, type);
}
