/*
 * Turns a whole recorded sample into a list of hits and two envelopes for drawing. analyse
 * high-passes each block into scratch, then compares a fast and a slow average of that signal;
 * where the fast one runs far enough ahead, a hit is placed at the recent rise, moved to a nearby
 * zero crossing and measured. postProcess then thins the list and scales strength and level
 * against the hits that remain. getHalfAmpPos and getTransientLength read the stored hits, peak
 * envelope and sizes, so they answer for the last analyse call.
 */
#include "TransientAnalysis.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// scratch holds 128 floats and is filled from its start for each block, so this must not exceed
// 128.
constexpr int kBlock = 64;

// Samples are read through this: NaN becomes silence and absurd values are
// held to a range the filter and the envelopes carry without overflow.
float boundedSample(float x)
{
    if (x > -1.0e6f && x < 1.0e6f)
        return x;
    return x > 0.0f ? 1.0e6f : (x < 0.0f ? -1.0e6f : 0.0f);
}

// Settings arrive as 0..1; anything else (NaN included) is held to that.
float unitRange(float x)
{
    return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
}

// One step of the detector's state-variable filter; returns the high-pass.
float filterStep(cStateVariableFilter::sState& st, const cStateVariableFilter& c, float x)
{
    st.low = st.low + c.f * st.band;
    st.notch = x - c.q * st.band;
    st.high = st.notch - st.low;
    st.band = st.band + c.f * st.high;
    // Adding and taking away the small constant rounds tiny band values to 0, so a decaying tail
    // does not linger in denormals.
    st.band = (st.band + 0.0001f) - 0.0001f;
    return st.high;
}

// A transient envelope point: a quarter of the strongest strength, in 0..1.
float envelopeValue(float strength)
{
    return std::min(std::max(0.25f * strength, 0.0f), 1.0f);
}

bool isCrossing(float a, float b)
{
    return (a > 0.0f && b < 0.0f) || (a < 0.0f && b > 0.0f);
}

}  // namespace

int findZeroCrossingBefore(const float* const* data, int channels, int maxSteps, int index)
{
    const int d = index + 2;
    // Both branches keep the lowest sample read at index 1 or above. The caller must make sure
    // that index + 2 can be read; analyse does so by requiring n + 1024 < count.
    const int steps = (index + 2 <= maxSteps) ? index + 1 : maxSteps;
    for (int i = 0; i < steps; ++i) {
        if (isCrossing(data[0][d - i], data[0][d - i - 1]))
            return d - i;
        if (channels == 2 && isCrossing(data[1][d - i], data[1][d - i - 1]))
            return d - i;
    }
    return index;
}

float peakInWindow(const float* const* data, int channels, int length, int index, int sampleCount)
{
    if (index < 0 || index >= sampleCount || length <= 0)
        return 0.0f;
    const int end = index + std::min(length, sampleCount - index);
    float peak = 0.0f;
    for (int c = 0; c < (channels == 2 ? 2 : 1); ++c)
        for (int i = index; i < end; ++i) {
            const float a = std::fabs(boundedSample(data[c][i]));
            if (a > peak)
                peak = a;
        }
    return peak;
}

cTransientAnalysis::cTransientAnalysis() : fAnalyser(new cSpectralAnalyser())
{
    filter.freq = -1.0f;
    filter.maxFreq = 0.45f;
    filter.resonance = 1.0f;
    filter.fLimit = 1.0f;
    filter.f = 1.0f;
    filter.q = 1.0f;
    scratch = static_cast<float*>(::operator new(128 * sizeof(float), std::align_val_t(16)));
    std::fill(scratch, scratch + 128, 0.0f);
}

cTransientAnalysis::~cTransientAnalysis()
{
    ::operator delete(scratch, std::align_val_t(16));
}

void cTransientAnalysis::analyse(const float* const* data, int channels, int rate, int count,
                                 int points, float frequency, float sensitivity, float spacing)
{
    sampleCount = count;
    sampleRate = rate;
    envelopePoints = points;
    transients.clear();
    peakEnvelope.clear();
    transientEnvelope.clear();
    if (!data || !data[0] || count <= 0 || rate <= 0)
        return;
    if (channels == 2 && !data[1])
        channels = 1;
    const int nch = channels == 2 ? 2 : 1;
    const float* ch[2] = {data[0], nch == 2 ? data[1] : data[0]};

    const float fs = static_cast<float>(rate);
    const float filterHz =
        frequencyRange[0] + (frequencyRange[1] - frequencyRange[0]) * unitRange(frequency);
    // With the default range, sensitivity 0 gives a threshold of 0.8, 0.5 gives 0.4 and 1 gives 0,
    // so a higher setting lets weaker hits through.
    const float threshold =
        (1.0f - (thresholdRange[0] + (thresholdRange[1] - thresholdRange[0]) * unitRange(sensitivity))) * 4.0f;
    const float spacingSeconds = spacingRange[0] + (spacingRange[1] - spacingRange[0]) * unitRange(spacing);
    // No envelope points: no envelopes (a countdown that never runs out).
    const bool envelopes = points > 0;
    const float step = envelopes ? static_cast<float>(count) / static_cast<float>(points) : 0.0f;
    const int hold = static_cast<int>(0.02f * fs + 0.5f);
    if (envelopes) {
        const size_t expected = static_cast<size_t>(std::min(points, count)) + 1;
        peakEnvelope.reserve(expected);
        transientEnvelope.reserve(expected);
    }

    cSpectralAnalyser& analyser = *fAnalyser;
    analyser.prepare(fs, 1);
    const int frameInputs = cSpectralAnalyser::kFrameSize * analyser.getDecimation();
    cSpectralFingerprint fingerprint;

    // Pole and coefficient add up to 1, so on a steady signal both averages settle to the same
    // value and their ratio to 1.
    fastPole = std::exp(-fastRate / fs);
    fastCoefficient = 1.0f - fastPole;
    slowPole = std::exp(-slowRate / fs);
    slowCoefficient = 1.0f - slowPole;
    filter.setFrequency(filterHz / fs);
    filterState[0] = cStateVariableFilter::sState();
    filterState[1] = cStateVariableFilter::sState();
    fastState = 0.0f;
    slowState = 0.0f;

    float c1 = step, c2 = step;
    float peak = 0.0f, strongest = 0.0f, held = 0.0f, quietPrev = 0.0f;
    int rise = 0, holdLeft = 0, n = 0;
    const int zeroCrossingSteps = static_cast<int>(0.01f * fs);
    const int peakWindow = static_cast<int>(0.02f * fs);
    const float riseWindow = 0.03f * fs;

    for (int blockStart = 0; blockStart < count; blockStart += kBlock) {
        const int frames = std::min(kBlock, count - blockStart);
        for (int i = 0; i < frames; ++i) {
            const float x0 = boundedSample(ch[0][blockStart + i]);
            float a = std::fabs(x0);
            float high = std::fabs(filterStep(filterState[0], filter, x0));
            if (nch == 2) {
                const float x1 = boundedSample(ch[1][blockStart + i]);
                a = std::max(a, std::fabs(x1));
                high = std::max(high, std::fabs(filterStep(filterState[1], filter, x1)));
            }
            peak = std::max(peak, a);
            scratch[i] = high;
            if (envelopes) {
                // Adding step instead of restarting keeps the fraction. With 100 samples and 10
                // points, step is 10: the first point closes on sample 11, the next on 21 and the
                // ninth on 91; the remaining samples form the tenth point after the loop.
                c1 -= 1.0f;
                if (c1 < 0.0f) {
                    peakEnvelope.push_back(peak);
                    peak = 0.0f;
                    c1 += step;
                }
            }
        }
        for (int i = 0; i < frames; ++i) {
            // The offset keeps slowState above 0, so the ratio below is defined in silence.
            float J = scratch[i] + 1e-5f;
            fastState = J * fastCoefficient + fastState * fastPole;
            slowState = J * slowCoefficient + slowState * slowPole;
            // Strength is 0 when both averages agree. On the very first sample it depends on the
            // coefficients alone, about 5.4 at 48 kHz with the default rates whatever the level,
            // so the J test below is needed to keep near-silent starts out.
            const float K = std::sqrt(fastState / slowState) - 1.0f;

            if (J > held) {
                held = J;
            } else {
                held = 0.998f * held;
                J = held;
                if (held < 1e-5f)
                    held = J = 0.0f;
            }

            strongest = std::max(strongest, std::max(K, 0.0f));
            if (envelopes) {
                c2 -= 1.0f;
                if (c2 < 0.0f) {
                    transientEnvelope.push_back(envelopeValue(strongest));
                    strongest = 0.0f;
                    c2 += step;
                }
            }

            if (J > 0.01f && K > threshold && holdLeft == 0 && n + 1024 < count) {
                // rise still comes from an earlier sample, as it is updated further down. At 48
                // kHz the window is 1440 samples: a rise at 1000 places a detection at 2000 back
                // at 1000, while a detection at 3000 stays at 3000.
                const int start = riseWindow > static_cast<float>(n - rise) ? rise : n;
                cTransientInfo info;
                info.samplePosFrac = static_cast<double>(start) / static_cast<double>(count);
                info.transVal = std::fabs(K);
                info.samplePos = findZeroCrossingBefore(ch, nch, zeroCrossingSteps, start);
                const int P = info.samplePos;
                // When too little is left for a whole analysis frame, nothing is stored and the
                // hold stays at 0, so later samples may try again.
                if (count - P > frameInputs) {
                    analyser.beginFrame(P);
                    analyser.feedSamples(ch[0] + P, ch[1] + P, frameInputs);
                    analyser.computeFingerprint(fingerprint);
                    std::copy(fingerprint.band, fingerprint.band + 9, info.fingerPrint);
                    info.peakVal = peakInWindow(ch, nch, peakWindow, P, count);
                    // A frame without energy reads as the floor, not as -inf.
                    info.fpEnergy = std::max(20.0f * std::log10(fingerprint.level), -1000.0f);
                    transients.push_back(info);
                    holdLeft = hold;
                }
            }
            // holdLeft is nonzero only after a push, so back() exists. During the hold the hit's
            // strength follows any higher K, while its position stays.
            if (holdLeft != 0)
                transients.back().transVal = std::max(K, transients.back().transVal);

            const float e = K >= 0.0f ? 0.25f * K : 0.0f;
            const float m = std::min(std::max(20.0f * std::log10(J), -50.0f), 10.0f);
            const float quiet = e * (m + 50.0f) / 50.0f;
            if (quietPrev <= 0.005623f && quiet > 0.005623f)
                rise = n;
            quietPrev = quiet;

            ++n;
            if (holdLeft > 0)
                --holdLeft;
        }
    }
    if (envelopes) {
        if (peakEnvelope.size() < static_cast<size_t>(points))
            peakEnvelope.push_back(peak);
        if (transientEnvelope.size() < static_cast<size_t>(points))
            transientEnvelope.push_back(envelopeValue(strongest));
    }
    postProcess(static_cast<int>(spacingSeconds * fs));
}

// Works in place, in an order that matters: thinning comes first, so the strength and level
// references are taken only from hits that stay.
void cTransientAnalysis::postProcess(int spacingSamples)
{
    std::vector<cTransientInfo>& t = transients;
    // Repeats of one position.
    size_t kept = 0;
    for (size_t i = 0; i < t.size(); ++i)
        if (kept == 0 || t[i].samplePos != t[kept - 1].samplePos)
            t[kept++] = t[i];
    t.resize(kept);

    // Of hits closer than the spacing, the one with the larger peak stays.
    for (size_t j = 0; j < t.size(); ++j) {
        // From here a peakVal of 0 marks a hit for removal, so a hit measured at exactly 0 goes as
        // well.
        if (t[j].peakVal == 0.0f)
            continue;
        size_t survivor = j;
        // The distance is measured from hit j, not from the survivor. With a spacing of 1000,
        // positions 0, 600, 1200 and peaks 0.5, 0.8, 0.3, the first pass drops the hit at 0 and
        // the second the one at 1200. On equal peaks the earlier stays.
        for (size_t k = j + 1; k < t.size() && t[k].samplePos - t[j].samplePos < spacingSamples; ++k) {
            if (t[k].peakVal > t[survivor].peakVal) {
                t[survivor].peakVal = 0.0f;
                survivor = k;
            } else {
                t[k].peakVal = 0.0f;
            }
        }
    }
    t.erase(std::remove_if(t.begin(), t.end(), [](const cTransientInfo& r) { return r.peakVal == 0.0f; }),
            t.end());

    float strongest = 0.0f;
    for (const cTransientInfo& r : t)
        strongest = std::max(strongest, r.transVal);
    if (strongest > 0.0f)
        for (cTransientInfo& r : t)
            r.transVal /= strongest;

    for (cTransientInfo& r : t) {
        float s = 0.0f, weighted = 0.0f;
        for (int i = 0; i < 9; ++i) {
            s += r.fingerPrint[i];
            weighted += (static_cast<float>(i + 1) / 9.0f) * r.fingerPrint[i];
        }
        // Maps the mean weight 1/9..1 to 0..1: all energy in the first band gives 0, in the fifth
        // 0.5 and in the last 1.
        r.spectralCentroid = s == 0.0f ? 0.0f : 1.125f * (weighted / s - 1.0f / 9.0f);
    }

    float loudest = -1000.0f;
    for (const cTransientInfo& r : t)
        loudest = std::max(loudest, r.fpEnergy);
    for (cTransientInfo& r : t)
        r.fpEnergy -= loudest;
}

float cTransientAnalysis::getHalfAmpPos(int index) const
{
    const int M = static_cast<int>(peakEnvelope.size());
    if (index < 0 || index >= static_cast<int>(transients.size()) || M == 0 || sampleCount <= 0)
        return 0.0f;
    const std::vector<float>& E = peakEnvelope;
    auto envelopeIndex = [&](int i) {
        return static_cast<int>(static_cast<double>(M) * transients[size_t(i)].samplePos / sampleCount + 0.5);
    };
    const int e0 = std::min(std::max(envelopeIndex(index), 0), M - 1);
    float l = E[size_t(e0)];
    float h = 0.5f * l;
    int last = M - 1;
    if (index + 1 < static_cast<int>(transients.size())) {
        const int e1 = envelopeIndex(index + 1);
        if (e0 < e1 && e1 <= last)
            last = e1 - 1;
    }
    int k = e0;
    float o = 0.0f;
    for (; k <= last; ++k) {
        o = E[size_t(k)];
        // Three points in a row must be at or below half, so a short dip does not end the decay;
        // points past the end count as below.
        if (o <= h && (k + 1 >= M || E[size_t(k + 1)] <= h) && (k + 2 >= M || E[size_t(k + 2)] <= h))
            break;
        if (o > l) {
            l = o;
            h = 0.5f * o;
        }
    }
    float d = static_cast<float>(k - e0);
    // The search ran out before the half level. With peak 1, half 0.5 and a last value of 0.8
    // after 4 points, 0.4 of the fall is done, so the estimate is 4 / 0.4 = 10 points. The o < l
    // test also keeps the divisor from being 0.
    if (k > last && o > h && o < l)
        d = d / ((l - o) / (l - h));  // the decay carried on in a line to the half level
    return static_cast<float>(sampleCount) * d / static_cast<float>(M);
}

float cTransientAnalysis::getTransientLength(int index) const
{
    const float seconds = sampleRate > 0 ? getHalfAmpPos(index) / static_cast<float>(sampleRate) : 0.0f;
    // The offset keeps the logarithm finite: a length of 0 gives about -13.8.
    return std::log(seconds + 1e-6f);
}
