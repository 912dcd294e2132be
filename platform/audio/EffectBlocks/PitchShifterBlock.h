#pragma once
// The pitch shifter block: each channel runs through a short-time Fourier
// phase vocoder (1024-point Hann frames, 8 times overlapped) that moves its
// spectrum by a ratio, either phase-coherently or in a cheaper mode that keeps
// the analysis phases, and is mixed with its dry signal delayed by the same
// 1024 samples. A sine oscillator may drive the ratio.
#include <cstdint>
#include <memory>

#include "BlockBase.h"
#include "DelayLine.h"
#include "DspRecords.h"
#include "Model.h"
#include "PitchShifterFft.h"

namespace Block {

// One channel of the phase vocoder. All state is fixed-size; nothing allocates.
class cPitchShiftVocoder {
public:
    static constexpr int kFrame = 1024;
    static constexpr int kOversampling = 8;
    static constexpr int kStep = kFrame / kOversampling;
    static constexpr int kHalf = kFrame / 2;
    static constexpr int kFifoLatency = kFrame - kStep;

    cPitchShiftVocoder();

    // The first call starts the frame position (frequencies are kept in bins, so
    // the rate changes nothing). Returns the lag of the output behind the input
    // in samples (one frame: the fill of the input FIFO plus the overlap-add span).
    int init(float sampleRate);
    // Forgets all audio and phases (the output is silent until new input comes through).
    void clear();

    // Keeps each destination bin's own analysis phase, offset by phaseOffset turns.
    void processMode0(float ratio, float phaseOffset, int count, const float* in, float* out);
    // Phase-coherent: each bin's true frequency is estimated and its synthesis phase accumulated.
    void processMode1(float ratio, int count, const float* in, float* out);

    int getRover() const { return fRover; }

private:
    void run(int mode, float ratio, float phaseOffset, int count, const float* in, float* out);
    void processFrame(int mode, float ratio, float phaseOffset);

    cStftRealFft fFft;
    int fRover = 0;
    alignas(16) float fWindow[kFrame];
    alignas(16) float fInFifo[kFrame];
    alignas(16) float fOutFifo[kStep];
    alignas(16) float fWork[kFrame + 2];  // a frame's samples, then its bins 0 .. N/2
    alignas(16) float fAccumulator[kFrame + kStep];
    float fLastPhase[kHalf + 1];
    float fSumPhase[kHalf + 1];
    float fAnalysisFrequency[kHalf + 1];  // in bins
    float fAnalysisMagnitude[kHalf + 1];
    float fSynthesisFrequency[kHalf + 1];
    float fSynthesisMagnitude[kHalf + 1];
};

class cPitchShifterBlock : public abcFilter {
public:
    // Samples the output lags the input, shifted and dry alike.
    static constexpr int kLatency = cPitchShiftVocoder::kFrame;

    explicit cPitchShifterBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;

    int32_t getChannelCount() const { return fChannels; }
    // The ratio the last shifting batch used.
    float getRatio() const { return fRatio; }
    // Samples of tail left (-1: not computed since the last sounding batch).
    int32_t getTailRemaining() const { return fTail; }
    // Batches that ran (sounding or ringing out).
    int64_t getProcessedBatches() const { return fProcessedBatches; }

private:
    void updateRatio();

    Model::cFloatWrap fEnable, fPitch, fType, fPhase, fPhaseStereo, fLfoDepth, fLfoEnable, fLfoRate, fMix, fLatency;
    cPitchShiftVocoder fVocoder[2];
    cFixedDelayLine fDry[2];
    cLfo fLfo;
    float fLastLfoRate = 0.0f;
    float fLastPitch = 1.0f;
    float fRatio = 1.0f;
    float fAppliedMix = -1.0f;
    int32_t fTail = -1;
    bool fActive = true;
    int64_t fProcessedBatches = 0;
    alignas(16) float fDryOut[2][kBatchFrames] = {};
    alignas(16) float fWet[2][kBatchFrames] = {};
};

std::shared_ptr<iBlock> createPitchShifterBlock(const cConstructData& data);

}  // namespace Block
