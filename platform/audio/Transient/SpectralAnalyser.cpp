/*
 * Gathers mono or summed stereo input into a frame, at a reduced rate if needed, and turns the
 * frame into normalised octave-band levels. prepare selects the kernel that matches the sample
 * rate and channel count; the kernel then advances writePos up to frameEnd and ignores input
 * beyond it. computeFingerprint windows the frame in place and later reuses it for bin energies,
 * so the samples are gone afterwards, while writePos stays where it was.
 */
#include "SpectralAnalyser.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kBlockFloats = 3 * cSpectralAnalyser::kFrameSize;

float floatFromBits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// One appended sample per group of 2^kStages inputs. The first stage sees only
// the even inputs of a group (each as both halves of its pair); later stages
// take the previous stage's outputs in pairs.
template <int kStages>
float decimateGroup(cHalfBandStage* st, const float* x)
{
    if (kStages == 1)
        return st[0].step(x[0], x[0]);
    if (kStages == 2) {
        // Separate statements fix the order of the steps. C++ leaves the order of function
        // arguments open, and a stage carries state from one step to the next.
        const float a = st[0].step(x[0], x[0]);
        const float b = st[0].step(x[2], x[2]);
        return st[1].step(a, b);
    }
    const float a = st[0].step(x[0], x[0]);
    const float b = st[0].step(x[2], x[2]);
    const float c = st[0].step(x[4], x[4]);
    const float d = st[0].step(x[6], x[6]);
    const float p = st[1].step(a, b);
    const float q = st[1].step(c, d);
    return st[2].step(p, q);
}

template <bool kStereo, int kStages>
void feedKernel(cSpectralAnalyser& a, const float* ch0, const float* ch1, int n)
{
    constexpr int kD = 1 << kStages;
    if (n <= 0 || !ch0 || (kStereo && !ch1))
        return;
    const long room = a.frameEnd - a.writePos;
    // Only whole groups are consumed: n = 20 with kD = 8 gives two samples, made from inputs 0 to
    // 15.
    int groups = n / kD;
    if (groups > room)
        groups = static_cast<int>(room > 0 ? room : 0);
    float* w = a.writePos;
    if (kStages == 0) {
        for (int i = 0; i < groups; ++i)
            w[i] = kStereo ? ch0[i] + ch1[i] : ch0[i];
    } else {
        float x[kD];
        for (int g = 0; g < groups; ++g) {
            const int base = g * kD;
            for (int k = 0; k < kD; k += 2)  // odd inputs are never read
                x[k] = kStereo ? ch0[base + k] + ch1[base + k] : ch0[base + k];
            w[g] = decimateGroup<kStages>(a.stages, x);
        }
    }
    a.writePos = w + groups;
}

constexpr cSpectralAnalyser::tFeed kKernels[2][4] = {
    {feedKernel<false, 0>, feedKernel<false, 1>, feedKernel<false, 2>, feedKernel<false, 3>},
    {feedKernel<true, 0>, feedKernel<true, 1>, feedKernel<true, 2>, feedKernel<true, 3>},
};

}  // namespace

cSpectralAnalyser::cSpectralAnalyser() : transform(kFrameSize)
{
    frame = static_cast<float*>(::operator new(kBlockFloats * sizeof(float), std::align_val_t(16)));
    std::memset(frame, 0, kBlockFloats * sizeof(float));
    frameEnd = frame + kFrameSize;
    spectrum = frameEnd;
    window = spectrum + kFrameSize;
    writePos = frame;
    // Symmetric raised cosine over 1025 steps: never exactly 0 at the ends.
    const float angleStep = floatFromBits(0x3bc8dda4u);  // 2 pi / 1025
    for (int k = 0; k < kFrameSize / 2; ++k) {
        const float v = 0.5f * (1.0f - std::cos(static_cast<float>(k + 1) * angleStep));
        window[k] = v;
        window[kFrameSize - 1 - k] = v;
    }
    for (cHalfBandStage& s : stages) {
        s.h0 = floatFromBits(0x3f000000u);
        s.h1 = floatFromBits(0x3e99e55du);
        s.h2 = floatFromBits(0xbd82383bu);
        s.h3 = floatFromBits(0x3c551632u);
    }
}

cSpectralAnalyser::~cSpectralAnalyser()
{
    ::operator delete(frame, std::align_val_t(16));
}

void cSpectralAnalyser::prepare(float sampleRate, int channels)
{
    // Each threshold is twice the one below it, so the reduced rate starts at 18000 in every
    // range: 48000, 96000 and 192000 all come down to 24000.
    int used = 0;
    if (sampleRate >= 144000.0f)
        used = 3;
    else if (sampleRate >= 72000.0f)
        used = 2;
    else if (sampleRate >= 36000.0f)
        used = 1;
    decimation = 1 << used;
    // Any channel count other than 1 takes the stereo kernel, which does nothing without a second
    // channel.
    feed = kKernels[channels == 1 ? 0 : 1][used];
    for (int i = 0; i < used; ++i)
        stages[i].clear();
}

void cSpectralAnalyser::computeFingerprint(cSpectralFingerprint& out)
{
    for (int i = 0; i < kFrameSize; ++i)
        frame[i] *= window[i];
    transform.forward(spectrum, frame);
    for (int i = 0; i < kFrameSize; ++i)
        spectrum[i] *= spectrum[i];
    constexpr int kHalf = kFrameSize / 2;
    // Adds the squared real and imaginary parts of bin m. The transform stores the imaginary part
    // negated, which the squaring has already cancelled.
    for (int m = 1; m < kHalf; ++m)
        frame[m] = spectrum[m] + spectrum[kHalf + m];
    frame[kHalf] = spectrum[kHalf];

    float total = 0.0f;
    for (int j = 0; j < cSpectralFingerprint::kBands; ++j) {
        float e = 0.0f;
        // Band j covers bins 2^j to 2^(j+1) - 1, so band 3 is bins 8 to 15. Bin 0, the constant
        // part, belongs to no band.
        for (int m = 1 << j; m < (2 << j); ++m)
            e += frame[m];
        out.band[j] = std::sqrt(e);
        total += e;
    }
    out.tag = tag;
    // One test covers all bands, because a NaN or infinite band energy carries through into the
    // sum.
    if (!std::isfinite(total)) {
        // Non-finite input: no fingerprint, and the decimators start afresh
        // instead of carrying the NaN into every later frame.
        for (float& b : out.band)
            b = 0.0f;
        out.valid = false;
        out.level = 0.0f;
        for (int i = 0; i < getStageCount(); ++i)
            stages[i].clear();
        return;
    }
    // Silence gives total = 0: the bands stay 0 and the division is skipped. Otherwise the squares
    // of the bands add up to 1 afterwards: energies 9 and 16 have root 5 and become 0.6 and 0.8.
    out.valid = total > 0.0f;
    const float root = std::sqrt(total);
    if (out.valid) {
        const float inv = 1.0f / root;
        for (float& b : out.band)
            b *= inv;
    }
    out.level = root * 0.001953125f;
}
