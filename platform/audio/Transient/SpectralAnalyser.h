#pragma once
// A 1024-point spectral analyser: one frame of mono (or two-channel sum)
// audio, brought down to about 18..36 kHz by half-band decimators chosen from
// the sample rate, windowed, transformed and condensed into nine octave bands.
// Cycle: prepare once per sample rate, then beginFrame, feed exactly
// 1024 x decimation input samples, computeFingerprint. Nothing allocates after
// construction.
#include <cstdint>

#include "FFTReal.h"
#include "SpectralFingerprint.h"

// One stage of an 11-tap half-band low-pass (taps h3 0 h2 0 h1 h0 h1 0 h2 0 h3)
// in transposed form; each step takes an (even, odd) input pair.
struct cHalfBandStage {
    float s1, s2, s3, s4, s5;  // left uninitialised until prepare
    float h0, h1, h2, h3;

    float step(float e, float o)
    {
        const float y = e * h3 + s5;
        s5 = e * h2 + s4;
        s4 = e * h1 + s3;
        s3 = e * h1 + s2 + o * h0;
        s2 = e * h2 + s1;
        s1 = e * h3;
        return y;
    }
    void clear() { s1 = s2 = s3 = s4 = s5 = 0.0f; }
};

class cSpectralAnalyser {
public:
    static constexpr int kFrameSize = 1024;
    using tFeed = void (*)(cSpectralAnalyser& a, const float* ch0, const float* ch1, int n);

    cSpectralAnalyser();
    ~cSpectralAnalyser();
    cSpectralAnalyser(const cSpectralAnalyser&) = delete;
    cSpectralAnalyser& operator=(const cSpectralAnalyser&) = delete;

    // Chooses the decimation (1, 2, 4 or 8 from the rate; 1 for NaN) and the
    // kernel (mono for 1 channel, channel sum otherwise), and clears the
    // stages in use.
    void prepare(float sampleRate, int channels);
    void beginFrame(int32_t frameTag)
    {
        writePos = frame;
        tag = frameTag;
    }
    // Appends n / decimation samples through the chosen kernel. Samples that
    // no longer fit in the frame are dropped.
    void feedSamples(const float* ch0, const float* ch1, int n)
    {
        if (feed)
            feed(*this, ch0, ch1, n);
    }
    // Analyses the frame; consumes the frame and spectrum areas.
    void computeFingerprint(cSpectralFingerprint& out);

    int32_t getDecimation() const { return decimation; }
    int getStageCount() const { return decimation == 8 ? 3 : decimation == 4 ? 2 : decimation == 2 ? 1 : 0; }
    int getFilled() const { return static_cast<int>(writePos - frame); }

    float* writePos = nullptr;
    float* frame = nullptr;     // 1024 input samples, later the band powers
    float* frameEnd = nullptr;  // == spectrum
    float* spectrum = nullptr;  // 1024 transform outputs
    float* window = nullptr;    // 1024 window values
    int32_t tag = 0;
    ffft::FFTReal<float> transform;
    tFeed feed = nullptr;  // chosen by prepare
    cHalfBandStage stages[3];
    int32_t decimation = 1;
};
