/*
 * Splits a signal into two bands, fades around parameter changes and reports peak levels to the
 * model. The splitter derives from abcBlock and works through ports, taking one input connection
 * and feeding two output connections, while the other two derive from abcFilter and handle a
 * single buffer in processInPlace. The splitter and the click fixer also observe model rows, so
 * changes reach them through objectChanged, apart from the audio calls. Members such as filter
 * memories, ramp position and peak counters carry over from one buffer to the next.
 */
#pragma once
// Band splitting, click repair and peak metering.
//   "cCrossover"  : "in" -> "lo" and "hi"; rows prefix + Enable, Freq (0..1 = 20 Hz..20 kHz), Steepness
//   "cClickFix"   : in-place; fades out and back in when the trigger row (conf, or
//                   "GlobalClickFix") changes
//   "cPeakMeasure": in-place; writes prefix + MeasuredPeakL/R every 27 ms while the
//                   window is open ("chaverage": both rows carry the channels' average)
#include <cstdint>
#include <memory>

#include "BlockBase.h"
#include "DspCoefficients.h"
#include "DspRecords.h"
#include "Model.h"

namespace Block {

class cCrossoverBlock : public abcBlock, public Model::iObserver {
public:
    explicit cCrossoverBlock(const cConstructData& data);
    ~cCrossoverBlock() override;

    void prepare(float sampleRate) override;
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override;
    void objectChanged(int32_t row, int32_t userId) override;

private:
    // Filter memory of one channel between calls. fLrState has one entry for each of two channels,
    // which must not share one.
    struct cLrState {
        float x1, x2, low1, low2, high1, high2;
    };
    // Second dimension of fOnePoleState: four memories for each of the two channels.
    static constexpr int32_t kStages = 4;

    void split();
    // Static, so it reaches the filter memory only through the state argument.
    static void splitLinkwitzRiley(float* const* lo, float* const* hi, const cLinkwitzRiley2Coefficients& k,
                                   cLrState* state);

    std::shared_ptr<Model::iStore> fStore;
    cConnection fInConnection;
    // Points into this object, so it is valid only as long as the object stays where it is.
    cConnection* fInEndpoint = &fInConnection;
    cConnection* fLoEndpoint = nullptr;
    cConnection* fHiEndpoint = nullptr;
    int32_t fLastTick = -1;
    int32_t fChannels = 2;
    int32_t fEnableRow = -1;
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fFreq;
    Model::cFloatWrap fSteepness;
    int32_t fTimeStampRow = -1;
    // Starts outside the 0..1 range of the Freq row, so no regular knob value equals it.
    float fLastFreq = -1.0f;
    float fSampleRate = 44100.0f;
    cAudioBatchBuffer fLo;
    cAudioBatchBuffer fHi;
    float fOnePoleState[2][kStages] = {};
    cOnePole fOnePole;
    cLrState fLrState[2] = {};
    cLinkwitzRiley2Coefficients fLrCoefficients;
};

class cClickFixBlock : public abcFilter, public Model::iObserver {
public:
    explicit cClickFixBlock(const cConstructData& data);
    ~cClickFixBlock() override;

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;
    void objectChanged(int32_t row, int32_t userId) override;

private:
    static constexpr int32_t kMaxChannels = 32;

    float fPeakHold = 0.0f;
    float fLastPeak = 0.0f;
    int32_t fSamplesSinceReport = 0;
    int32_t fReportInterval = -1;
    // One entry per channel; a channel index must stay below kMaxChannels.
    float fLastSamples[kMaxChannels] = {};
    float fRampPosition = 0.0f;
    float fRampStep = 1.0f;
    bool fFixPending = false;
    bool fRampActive = false;
    int32_t fTriggerRow = -1;
};

class cPeakMeasureBlock : public abcFilter {
public:
    explicit cPeakMeasureBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;

private:
    void publish();

    std::shared_ptr<Model::iStore> fStore;
    float fReportedLeft = 0.0f;
    float fReportedRight = 0.0f;
    int32_t fPeakRowLeft = -1;
    int32_t fPeakRowRight = -1;
    bool fChannelAverage = false;
    float fPeakLeft = 0.0f;
    float fPeakRight = 0.0f;
    int32_t fSamplesSinceReport = 0;
    // In milliseconds, while fSamplesSinceReport counts samples: 27 ms is 1296 samples at 48 kHz.
    float fIntervalMs = 27.0f;
    int32_t fReportInterval = -1;
    Model::cFloatWrap fGuiOpen;
};

std::shared_ptr<iBlock> createCrossoverBlock(const cConstructData& data);
std::shared_ptr<iBlock> createClickFixBlock(const cConstructData& data);
std::shared_ptr<iBlock> createPeakMeasureBlock(const cConstructData& data);

}  // namespace Block
