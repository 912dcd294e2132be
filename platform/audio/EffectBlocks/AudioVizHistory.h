#pragma once
// A waveform history for the user interface: folds 64-frame batches into points
// and pushes each finished point into a model history. Also serves as a marker
// record, which only counts batches and pushes the positions its owner hands it.
#include <cstdint>
#include <string>

#include "BlockInterfaces.h"
#include "Model.h"

class cAudioVizHistory {
public:
    // How the samples of a point are folded.
    enum : int32_t { kLargestMagnitude = 0, kSmallestMagnitude = 1, kSignedLargest = 2 };
    // Bad confs cannot ask for more rows than this.
    static constexpr int32_t kMaxPoints = 2048;

    cAudioVizHistory() = default;
    cAudioVizHistory(const cAudioVizHistory&) = delete;
    cAudioVizHistory& operator=(const cAudioVizHistory&) = delete;

    // Binds "AudioVizNonSilenceTick_" + name (initial 1) and sets up the history
    // prefix + "AudioVizHistory_" + name of pointCount points (at most kMaxPoints).
    // A count below 1 leaves the record disabled: it then records nothing.
    void init(const Block::cConstructData& data, int32_t pointCount, float msPerPoint, const std::string& name,
              int32_t mode);
    // Frames per point from the rate (at least one batch).
    void prepare(float sampleRate);
    // Counts the batch and folds its samples (level applied; a silent batch folds zeros).
    void addBatch(const Block::cAudioBatchBuffer& buffer);
    // Pushes as many zero points as the history holds and counts a tick.
    void clear();

    bool isEnabled() const { return fEnabled; }
    bool isMarker() const { return fIsMarker; }
    void setMarker(bool marker) { fIsMarker = marker; }
    // The value the next pushed point carries instead of the fold (0: none).
    void setPendingValue(float value) { fPendingValue = value; }
    float getPendingValue() const { return fPendingValue; }
    int32_t getSamplesPerPoint() const { return fSamplesPerPoint; }
    void setSamplesPerPoint(int32_t frames);
    int32_t getTickCount() const { return fTickCount; }
    int32_t getPointCount() const { return fPointCount; }
    float getMsPerPoint() const { return fMsPerPoint; }
    int32_t getMode() const { return fMode; }
    const Model::cModelHistory& getHistory() const { return fHistory; }

private:
    void countTick();
    float resetValue() const { return fMode == kSmallestMagnitude ? 1.0f : 0.0f; }

    Model::cFloatWrap fTickView;
    Model::tStorePtr fStore;
    Model::cModelHistory fHistory;
    float fAccumulator = 0.0f;
    int32_t fFramesInPoint = 0;
    int32_t fSamplesPerPoint = Block::kBatchFrames;
    int32_t fTickCount = 0;
    int32_t fPointCount = 0;
    bool fEnabled = false;
    float fMsPerPoint = 0.0f;
    float fPendingValue = 0.0f;
    bool fIsMarker = false;
    int32_t fMode = kLargestMagnitude;
};
