#pragma once
// A voice's reader of one stereo sample: a window of up to 1024 decoded frames per channel
// fetched from the sample's source, and a fractional read position advanced by a playback
// step that may change every 8 frames. Output frames come from four-point Catmull-Rom
// interpolation (CatmullRomTable.h), 64 per batch, in 16 groups of 4. A batch whose every step
// is exactly one frame from a whole position copies its frames (identical bits, cheaper).
//
// The read position counts source frames; the fraction is in 1/256 of a frame. Everything
// runs on the audio thread: no allocation, no lock.
#include <cstdint>

#include "AESampleDataSupplier.h"

class cAESampleStream {
public:
    static constexpr int kWindowFrames = 1024;
    static constexpr int kBatchFrames = 64;
    static constexpr int kPitchSteps = 8;  // one pitch value per 8 output frames
    static constexpr float kMaxStep = 16.0f;
    // Frames kept coming ahead of every window refill (priority 1).
    static constexpr int kRequestAheadFrames = 32768;

    cAESampleStream();
    // Detaches the supplier (one user less).
    ~cAESampleStream();
    cAESampleStream(const cAESampleStream&) = delete;
    cAESampleStream& operator=(const cAESampleStream&) = delete;

    // Detaches the supplier, sets the rate factor (1 / sampleRate; 1 / 44100 for 0) and
    // clears the window.
    void prepare(double sampleRate);
    // Attaches the supplier when it differs from the current one (the window is then
    // emptied); step = min(rate * supplier rate / engine rate, 16); the position starts at
    // -startOffset * step, so the first startOffset output frames are silent and the sample's
    // first frame plays at output frame startOffset.
    void start(iAESampleDataSupplier* supplier, double rate, int startOffset);
    // Drops the supplier (one user less) and empties the window.
    void detach();
    // Makes the window cover frames first .. first + count - 1 (count <= 64 * 16 + 4).
    void fill(int first, int count);

    // No supplier, or the read position has reached its length.
    bool isFinished();
    iAESampleDataSupplier* getSupplier() const { return fSupplier; }
    int32_t getReadPosition() const { return fReadPosition; }
    float getFraction() const { return fFraction; }
    int32_t getWindowStart() const { return fWindowStart; }
    int32_t getWindowLength() const { return fWindowLength; }
    const float* getWindowLeft() const { return fLeft; }
    const float* getWindowRight() const { return fRight; }
    float getRateFactor() const { return fRateFactor; }

    // One batch of 64 frames, left and right interpolated separately (written, not added).
    // pitch: 8 factors, one per 8 frames, multiplied into the step.
    void readStereo(double rate, const float* pitch, float* outLeft, float* outRight);

    // One batch of two streams read at one common position (the first stream's): four
    // outputs (first left, first right, second left, second right). Afterwards both streams
    // have the same read position and fraction. A stream without supplier writes zeros.
    static void readPair(cAESampleStream& first, cAESampleStream& second, double rate,
                         const float* pitch, float* firstLeft, float* firstRight,
                         float* secondLeft, float* secondRight);

protected:
    // The positions of one batch: per output frame the window-independent frame index
    // (relative to the read position) and weight row, per group the frames needed.
    struct sBatchPlan {
        int32_t frame[kBatchFrames];
        int32_t row[kBatchFrames];
        float endPosition;  // c after the last group, in 1/256 frames
    };
    void planBatch(double rate, const float* pitch, sBatchPlan& plan) const;
    // True when planBatch would give every frame row 0 at consecutive frames: a whole
    // position and a step of exactly one frame for all 8 pitch values.
    bool isUnitBatch(double rate, const float* pitch) const;
    // The plan of such a batch.
    static const sBatchPlan& unitPlan();
    // Ensures the window holds the frames group g of the plan needs.
    void prepareGroup(const sBatchPlan& plan, int group);
    // Interpolates output frame i of the plan from the window (left and right).
    void interpolate(const sBatchPlan& plan, int i, float& left, float& right) const;
    // The four frames of group g into left[0..3] and right[0..3].
    void interpolateGroup(const sBatchPlan& plan, int group, float* left, float* right) const;
    // Group g of a unit batch: the window frames themselves where that gives the bits the
    // interpolation gives, else the interpolation.
    void copyGroup(int group, float* left, float* right) const;
    // The window holds every frame a unit batch needs (no group would fetch).
    bool holdsUnitBatch() const;
    // The whole unit batch, group by group as copyGroup (the window must hold it).
    void copyBatch(float* left, float* right) const;
    void advance(const sBatchPlan& plan);

    float fRateFactor;
    // Every batch interpolates, unit batches included (the reference the copies are checked
    // against).
    bool fInterpolateAlways = false;
    int32_t fReadPosition = 0;
    float fFraction = 0.0f;
    iAESampleDataSupplier* fSupplier = nullptr;
    int32_t fWindowStart = 0;
    int32_t fWindowLength = 0;
    alignas(16) float fLeft[kWindowFrames];
    alignas(16) float fRight[kWindowFrames];
};

// The close-microphone stream of a voice: stereo mixed to one output through a gain and a
// left/right balance that glide towards their per-batch targets.
class cAECloseSampleStream : public cAESampleStream {
public:
    // As cAESampleStream::prepare, and the smoothing coefficient
    // 1 - exp(-2 pi min(40 / rate, 0.49999)) (rate 0 counts as 44100).
    void prepare(double sampleRate);

    // One batch: output = gain * ((1 - balance) * left + balance * right), written. A current
    // value within 0.0001 of its target snaps to it; otherwise per group of 4 frames it moves
    // by (target - current) * coefficient, linearly within the group.
    void readMono(double rate, const float* pitch, float gainTarget, float balanceTarget,
                  float* out);

    float getGain() const { return fGain; }
    float getBalance() const { return fBalance; }
    void setGain(float gain) { fGain = gain; }
    void setBalance(float balance) { fBalance = balance; }
    float getCoefficient() const { return fCoefficient; }

private:
    float fGain = 1.0f;
    float fBalance = 0.5f;
    float fCoefficient = 0.0f;
};
