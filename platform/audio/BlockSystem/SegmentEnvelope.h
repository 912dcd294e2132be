#pragma once
// Multi-segment envelope of the sampler voices: up to 8 points, a rate and a
// curve per segment, a sustain point or loop while the gate is held, and a
// release segment. One advance() is one control step, which may stand for
// several frames (stepScale).
#include <cstdint>

// One envelope's description. The field order is fixed: users store it so.
struct sEnvelopeShape {
    static constexpr int kMaxPoints = 8;

    int32_t count = 1;         // points, 1..8; segment i runs from point i to i + 1
    int32_t sustainIndex = 0;  // loop start
    int32_t releaseIndex = 0;  // loop end, and where a release jumps to
    float stepScale = 1.0f;    // frames per step; multiplies every rate
    float levels[kMaxPoints] = {};
    float rates[kMaxPoints] = {};  // phase increment per frame (1 / frames)
    float curves[kMaxPoints] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};  // 0.5: straight
};

// The running state of one envelope; constructed idle.
struct cSegmentEnvelope {
    float phase = 0.0f;   // position inside the current segment, 0..1
    int32_t index = -1;   // current segment; -1: idle
    float startLevel = 0.0f;
    float level = 0.0f;
    float cachedCurve = -1.0f;
    float cachedStep = -1.0f;
    double k = 0.0;       // curve multiplier
    double offset = 0.0;  // curve offset
    double y = 1.0;       // 1 at a segment's start, 0 at its end
    bool looping = false; // the gate is held

    void start(const sEnvelopeShape& s);
    // Jumps to the release segment, starting from the current level.
    void release(const sEnvelopeShape& s);
    // One control step; reports the level, phase and index after it.
    void advance(const sEnvelopeShape& s, float& outLevel, float& outPhase, int32_t& outIndex);
    // k and offset of y' = k*y + offset for a step a and a curve b.
    void setCurve(float step, float curve);
};
