#pragma once
// The echo block: two interleaved echo trains per channel with free or
// tempo-synchronised time, swing, ping-pong, feedback and one-pole filters in
// the feedback paths. Its output is the echoes only.
#include <atomic>
#include <memory>

#include "BlockBase.h"
#include "DelayLine.h"
#include "DspRecords.h"
#include "Model.h"

namespace Block {

class cDelayBlock : public abcFilter, public Model::iObserver {
public:
    explicit cDelayBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;
    void objectChanged(int32_t row, int32_t userId) override;

    int32_t getChannelCount() const { return fChannels; }
    // Samples of tail left (-1: not computed since the last sounding batch).
    int32_t getTailRemaining() const { return fTail; }
    // Batches that ran the echo lines.
    int64_t getProcessedBatches() const { return fProcessedBatches; }
    // Lengths of the first-echo line and of the recirculating lines.
    int32_t getFirstEchoLength() const { return fCh[0].lineFirst.length; }
    int32_t getLoopLength() const { return fCh[0].lineA.length; }

private:
    struct sHighPass {
        float previous = 0.0f;
        float out = 0.0f;
    };
    struct sChannel {
        cFixedDelayLine lineA;
        cFixedDelayLine lineFirst;
        cFixedDelayLine lineB;
        float hiA1 = 0.0f, hiA2 = 0.0f;
        sHighPass loA1, loA2;
        float hiU = 0.0f, hiB1 = 0.0f, hiB2 = 0.0f;
        sHighPass loU, loB1, loB2;
        float gainA = 0.5f, gainB = 0.5f;
        float firstEchoGain = 1.0f;
    };

    void clearLines();
    // The echoes of the batch in place; false when the tail has rung out (level 0).
    bool processEchoes(cAudioBatchBuffer& buffer, int32_t channels);
    void updateTail(cAudioBatchBuffer& buffer, bool* silentOut);
    float readTime();
    void processChannel(sChannel& ch, float* samples, float inputGain);

    sChannel fCh[2];
    Model::cFloatWrap fEnable, fTime, fLevel, fSwing, fPingPong, fTempoSync, fFilterHi, fFilterLo;
    Model::cFloatWrap fHostTempo, fPlayerTempo, fUseHostTempo;
    int32_t fResetRow = -1;
    std::atomic<bool> fLinesCleared{false};

    int32_t fN = 1;
    float fInverseRate = 1.0f / 44100.0f;
    float fAppliedTime = -1.0f;
    float fAppliedSwing = -1.0f;
    float fAppliedLevel = -1.0f;
    float fAppliedPingPong = -1.0f;
    float fAppliedHi = -1.0f;
    float fAppliedLo = -1.0f;
    bool fHiCutOn = false;
    bool fLoCutOn = false;
    float fSwingRatio = 0.5f;
    float fFeedback = 0.0f;
    cOnePole fHiCut;
    cOnePole fLoCut;
    int32_t fTail = -1;
    bool fWasOn = false;
    int64_t fProcessedBatches = 0;
    alignas(16) float fDry[2][kBatchFrames] = {};
};

std::shared_ptr<iBlock> createDelayBlock(const cConstructData& data);

}  // namespace Block
