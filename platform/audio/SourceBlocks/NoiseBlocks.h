#pragma once
// Recorded noise added to drum audio. The noise types are the sample stacks that the
// process globals hold for the noise kit piece; each stack streams the first sample of
// its loudest layer.
//   "cNoise"   : an in-place filter that adds noise while a gate is open (input above a
//                threshold or notes held), with a 125 ms hold, a 10 ms attack and a decay.
//   "cNoiseFX" : a driven block that replaces its input by looping noise whose level
//                follows the input's envelope, with a tone shelf and a peak history.
#include <cstdint>
#include <memory>
#include <vector>

#include "AESampleStreamer.h"
#include "BlockBase.h"
#include "DspRecords.h"
#include "DspCoefficients.h"
#include "Model.h"

class iMultiSample;

namespace Block {

// Kit-piece id under which the globals keep the noise stacks.
constexpr int32_t kNoiseKitPieceId = 990101;
constexpr int32_t kDefaultNoiseTypeCount = 7;
// A conf cannot ask for more stacks (or history points) than this.
constexpr int32_t kMaxNoiseTypeCount = 1024;
constexpr int32_t kMaxNoiseHistorySize = 1024;

// The noise types of one block: the stacks fetched at construction and the choice of one.
class cNoiseTypes {
public:
    // Reads "types" from the first CSV row of the conf and fetches the stacks.
    void init(const cConstructData& data);
    int32_t getCount() const { return static_cast<int32_t>(fStacks.size()); }
    // The row value as a type index: truncated, out of range (or not a number) -> count - 1.
    int32_t typeOf(float value) const;
    // Releases the streamer's source, then gives it the first sample of the type's loudest
    // layer when there is one. Returns the stack's linear gain for that sample (1 without).
    float select(int32_t type, cAESampleStreamer& streamer);

private:
    std::vector<std::shared_ptr<iMultiSample>> fStacks;
};

// Integer of a conf cell: optional sign, then decimal digits (0 when none), clamped.
int32_t parseNoiseConfInt(const char* text);
// The streamer has a source whose first frame can be read now.
bool noiseSourceReady(const cAESampleStreamer& streamer);

class cNoiseBlock : public abcFilter, public Model::iObserver {
public:
    explicit cNoiseBlock(const cConstructData& data);
    ~cNoiseBlock() override;

    void prepare(float sampleRate) override;
    void reset() override;
    void processInPlace(cAudioBatchBuffer& buffer) override;
    void objectChanged(int32_t row, int32_t userId) override;

    float getEnvelope() const { return fEnvelope; }
    int32_t getHold() const { return fHold; }
    int32_t getHoldBatches() const { return fHoldBatches; }
    int32_t getTypeCount() const { return fTypes.getCount(); }
    float getThreshold() const { return fThreshold; }
    float getDecayStep() const { return fDecayStep; }
    float getNoiseGain() const { return fNoiseGain; }
    const cAESampleStreamer& getStreamer() const { return fStreamer; }

private:
    void mix(cAudioBatchBuffer& buffer, int32_t from, int32_t count, float k);

    Model::cFloatWrap fEnable, fNoiseType, fNoiseLevel, fGateLevel, fDecayTime, fMidiTrigger;
    int32_t fEnableRow = -1;
    int32_t fNoteOnCountRow = -1;
    int32_t fTimeStampRow = -1;
    cNoiseTypes fTypes;
    std::shared_ptr<Model::iStore> fStore;
    cLinearRamp fRamp;
    float fLevelCache = -1.0f;
    float fGateCache = -1.0f;
    float fDecayCache = -1.0f;
    int32_t fTypeCache = -1;
    float fNoiseGain = 0.0f;
    float fAttackStep = 0.0f;
    float fDecayStep = 1.0f;
    float fThreshold = 0.0f;
    float fEnvelope = 0.0f;
    cAESampleStreamer fStreamer;
    float fStackGain = 1.0f;
    int32_t fHoldBatches = 0;
    int32_t fHold = 0;
    int32_t fResetRow = -1;
    alignas(16) float fNoiseLeft[kBatchFrames];
    alignas(16) float fNoiseRight[kBatchFrames];
};

class cNoiseFXBlock : public abcBlock, public Model::iObserver {
public:
    explicit cNoiseFXBlock(const cConstructData& data);
    ~cNoiseFXBlock() override;

    void prepare(float sampleRate) override;
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t tick) override;
    void wake(int32_t, int32_t) override {}
    void objectChanged(int32_t row, int32_t userId) override;

    int32_t getChannels() const { return fChannels; }
    int32_t getTypeCount() const { return fTypes.getCount(); }
    bool hasHistory() const { return fHasHistory; }
    int32_t getHistorySize() const { return fHistorySize; }
    int32_t getFramesPerPoint() const { return fFramesPerPoint; }
    int32_t getTickDivider() const { return fTickDivider; }
    bool isDriven() const { return fDrive != nullptr; }
    float getToneGain() const { return fToneGain; }
    bool isToneActive() const { return fToneActive; }
    float getNoiseGain() const { return fNoiseGain; }
    const float* getEnvelopeBuffer() const { return fEnvelopeBuffer; }
    const cAESampleStreamer& getStreamer() const { return fStreamer; }

private:
    void parseConf();
    void render(int32_t tick);
    // The parameter's tapered value kept inside its meta range (its low end when not a number).
    static float taperedInRange(Model::cFloatParam& param);
    bool hostIsPlaying() const;
    uint32_t nextRandom();

    Model::cFloatWrap fEnable, fNoiseType;
    Model::cFloatParam fNoiseLevel;
    Model::cFloatWrap fGateLevel, fDecayTime, fTone, fRandomSeekEnable;
    int32_t fEnableRow = -1;
    int32_t fTimeStampRow = -1;
    Model::cFloatParam fFollow, fFollowThreshold, fFollowGainComp, fFollowAttack, fFollowDecay0, fFollowDecay1,
        fFollowDecayCurve, fPreFilter;
    cNoiseTypes fTypes;
    std::shared_ptr<Model::iStore> fStore;
    cLinearRamp fRamp;
    cSlewLimiter fToneSlew;
    float fToneValue = 0.0f;
    float fLastTone = -1.0f;
    int32_t fTypeCache = -1;
    float fNoiseGain = 0.0f;
    cAESampleStreamer fStreamer;
    float fStackGain = 1.0f;
    std::vector<float> fToneState;  // x1, x2, y1, y2 per channel
    cBiquadCoefficients fToneCoefficients;
    float fToneGain = 1.0f;
    float fLastToneGain = 1.0f;
    bool fToneActive = false;
    int32_t fResetRow = -1;
    int32_t fHistorySize = 0;
    Model::cFloatWrap fPeakMsPerPoint;
    float fCachedMs = 0.0f;
    float fPeak = 0.0f;
    int32_t fFramesPerPoint = 1;
    int32_t fFramesLeft = 1;
    Model::cModelHistory fHistory;
    bool fHasHistory = false;
    Model::cFloatWrap fNonSilenceTick;
    int32_t fTickDivider = 1;
    int32_t fTickCounter = 0;
    bool fSeekPending = true;
    bool fLevelStale = true;
    cBiquadCoefficients fPreCoefficients;
    float fPreState[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float fEnvelope1 = 0.0f;
    float fEnvelope2 = 0.0f;
    alignas(16) float fEnvelopeBuffer[kBatchFrames];
    float fSampleRate = 44100.0f;
    int32_t fHostIsPlayingRow = -1;
    int32_t fLastTick = -1;
    cAudioBatchBuffer fBatch;
    bool fBusy = false;
    cConnection fInConnection;
    cConnection* fInEndpoint = &fInConnection;
    cConnection* fOutEndpoint = nullptr;
    int32_t fInChannelsRow = -1;
    int32_t fChannels = 2;
    int32_t fDriverPriority = 0;
    uint32_t fRandomState = 0x2545F491u;
    std::shared_ptr<cDriveRegistration> fDrive;
};

std::shared_ptr<iBlock> createNoiseBlock(const cConstructData& data);
std::shared_ptr<iBlock> createNoiseFXBlock(const cConstructData& data);

}  // namespace Block
