#pragma once
// The reverb's four networks (0 ambience, 1 room, 2 hall, 3 plate) over one shared delay memory,
// and the half-band resamplers that keep them at or below 66150 Hz.
#include <cstdint>

namespace reverb {

constexpr int kRingFloats = 65536;
constexpr int32_t kRingMask = kRingFloats - 1;
constexpr int kGuardFloats = 64;
constexpr int kMaxHeads = 81;
constexpr int kHistory = 64;  // floats in one resampling ring

// Half-band resampling of one channel through a 64-float history ring whose index runs
// downwards; each returns the index to start from next time.
int decimate2(float* ring, int index, const float* in, float* out, int outFrames);
int interpolate2(float* ring, int index, const float* in, float* out, int inFrames);
int decimate4(float* ring, int index, const float* in, float* out, int outFrames);
int interpolate4(float* ring, int index, const float* in, float* out, int inFrames);

// Second-order all-pass, direct form I (b2 = 1 after normalising).
struct sAllPass {
    float b0 = 1.0f, b1 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    void set(double frequency, double q, double rate);
    float run(float x)
    {
        const float y = b0 * x + b1 * x1 + x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// The network's memory and the values the plug derives from its parameters.
struct sNetwork {
    alignas(16) float ring[kRingFloats + kGuardFloats];
    alignas(16) float damping[100];
    alignas(16) float dampCoef[12];  // ambience lanes
    alignas(16) float dither[4];
    float tapGain[6];  // ambience
    int32_t pos[kMaxHeads];
    float feedback = 0.0f;
    float allpass = 0.0f;
    float damp = 1.0f;  // one-pole coefficient of room, hall and plate
    sAllPass filters[10];
};

// The algorithm's size factor.
double networkSize(int algorithm);

// Lays the heads out for the internal rate and clears the memory, damping states and filters.
void setupNetwork(sNetwork& net, int algorithm, double rate);

// How far behind the input the network's oldest head lies, in samples, before wrapping.
int32_t networkSpan(int algorithm, double rate);

// Runs frames (a multiple of 4, at most 64) at the internal rate. The input is left + right;
// the outputs may be the input buffers.
void runNetwork(sNetwork& net, int algorithm, const float* inLeft, const float* inRight, float* outLeft,
                float* outRight, int frames);

}  // namespace reverb
