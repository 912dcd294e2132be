#pragma once
// Finds the hits in a whole recorded sample and measures each one (position
// moved back to a zero crossing, strength, peak, spectral fingerprint and
// centroid, time to half amplitude), plus a peak envelope and a transient
// envelope of the sample for drawing. Runs on the calling (GUI) thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "SpectralAnalyser.h"
#include "platform/audio/EffectBlocks/DspRecords.h"

// One hit. The GUI stores the vector of these byte for byte, so the layout is
// a format: 72 bytes, little-endian.
struct cTransientInfo {
    int32_t samplePos = 0;            // after the move to a zero crossing
    int32_t pad0 = 0;
    double samplePosFrac = 0.0;       // detection position / sample count
    float fingerPrint[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    float spectralCentroid = 0.0f;    // 0..1
    float fpEnergy = 0.0f;            // dB below the loudest hit
    float transVal = 0.0f;            // strength / largest strength
    float peakVal = 0.0f;             // peak |x| in the 20 ms from the hit
    int32_t pad1 = 0;
};
static_assert(sizeof(cTransientInfo) == 72, "cTransientInfo is a stored format");
static_assert(offsetof(cTransientInfo, samplePosFrac) == 8, "cTransientInfo layout");
static_assert(offsetof(cTransientInfo, fingerPrint) == 16, "cTransientInfo layout");
static_assert(offsetof(cTransientInfo, spectralCentroid) == 52, "cTransientInfo layout");
static_assert(offsetof(cTransientInfo, peakVal) == 64, "cTransientInfo layout");

// The first sign change at or before index + 2 walking backwards (at most
// maxSteps pairs), tested on channel 0 and then channel 1; returns the index
// of the later sample of the pair, or index when there is none.
int findZeroCrossingBefore(const float* const* data, int channels, int maxSteps, int index);
// Largest |sample| over [index, index + length) cut to the sample count.
float peakInWindow(const float* const* data, int channels, int length, int index, int sampleCount);

class cTransientAnalysis {
public:
    cTransientAnalysis();
    ~cTransientAnalysis();
    cTransientAnalysis(const cTransientAnalysis&) = delete;
    cTransientAnalysis& operator=(const cTransientAnalysis&) = delete;

    // data holds two channel pointers; only data[0] is read unless channels
    // is 2. frequency, sensitivity and spacing are 0..1.
    void analyse(const float* const* data, int channels, int sampleRate, int sampleCount,
                 int envelopePoints, float frequency, float sensitivity, float spacing);
    // Samples from the hit until its peak envelope falls to half; 0 for an
    // index outside the list or without an envelope.
    float getHalfAmpPos(int index) const;
    // ln(half-amplitude time in seconds + 1e-6).
    float getTransientLength(int index) const;

    std::vector<cTransientInfo> transients;
    int32_t sampleCount = 0;
    int32_t sampleRate = 0;
    std::vector<float> peakEnvelope;
    std::vector<float> transientEnvelope;  // 0.25 x strength, clamped to 0..1
    int32_t envelopePoints = 0;

    float fastCoefficient = 0.0f, fastPole = 0.0f, fastState = 0.0f;
    float slowCoefficient = 0.0f, slowPole = 0.0f, slowState = 0.0f;
    cStateVariableFilter::sState filterState[2];
    cStateVariableFilter filter;
    float frequencyRange[2] = {200.0f, 1200.0f};
    float* scratch = nullptr;  // 128 floats, 16-byte aligned
    float thresholdRange[2] = {0.8f, 1.0f};
    float spacingRange[2] = {0.02f, 0.1f};
    float fastRate = 1250.0f;
    float slowRate = 30.0f;

private:
    void postProcess(int spacingSamples);
    std::unique_ptr<cSpectralAnalyser> fAnalyser;  // reused across analyses
};
