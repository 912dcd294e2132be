#pragma once
// The transient trigger: drum hits in an audio signal become MIDI notes. Each
// batch is conditioned (high-pass, gain), an onset curve from envelope
// followers fires a trigger over a "Sense" threshold, the velocity comes from
// the batch peak and every hit gets a spectral fingerprint. Audio, events and
// per-batch measurements wait in delay lines long enough for the fingerprint
// to finish; on the way the events are moved to their onset, merged, shadowed
// by stronger hits and classified against learned targets. A driven block: it
// runs every batch whether or not anybody pulls it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BlockBase.h"
#include "DelayLine.h"
#include "DspRecords.h"
#include "EffectBlockFamily.h"
#include "Model.h"
#include "platform/audio/Transient/SpectralAnalyser.h"
#include "platform/audio/Transient/SpectralFingerprint.h"

namespace Block {

// Event classes carried in the status byte while an event waits in the delay.
enum : uint8_t {
    kTrigNone = 0,
    kTrigRejectAll = 1,    // matched nothing, every enabled target rejects: emitted
    kTrigNoMatch = 2,      // matched nothing: dropped
    kTrigRejected = 4,     // matched a rejecting target: dropped
    kTrigAccepted = 8,     // matched an accepting target: emitted
    kTrigSuppressed = 16,  // inside a stronger hit's decay: dropped
    kTrigPlain = 144,      // not classified: emitted
};
// Spare-byte flags of a waiting event.
enum : uint8_t { kFlagShadowCast = 1, kFlagNoteFromTarget = 4 };

// A row value as a whole number within [lo, hi]; not a number gives the fallback.
inline int32_t rowToInt(double v, int32_t lo, int32_t hi, int32_t fallback)
{
    if (v != v)
        return fallback;
    if (v <= lo)
        return lo;
    if (v >= hi)
        return hi;
    return static_cast<int32_t>(v);
}

inline bool isTriggerClass(uint8_t s) { return s == kTrigPlain || s == kTrigAccepted || s == kTrigRejectAll; }

// One fingerprint kept in rows: "<name>" counts writes, "<name>_0" ... "_8"
// hold the bands.
class cFingerprintHistory {
public:
    static constexpr int kCount = cSpectralFingerprint::kBands;

    // addToSets: the counter and band rows join "State" and the block's set.
    void init(const std::shared_ptr<Model::iStore>& store, const std::string& prefix, const std::string& name,
              bool addToSets);
    void write(const cSpectralFingerprint& fp);
    // Bands only; a band that is not a finite number reads as 0.
    void read(cSpectralFingerprint& fp) const;
    int32_t getIndexRow() const { return fIndexRow; }

private:
    std::shared_ptr<Model::iStore> fStore;
    int32_t fSizeRow = -1;
    int32_t fIndexRow = -1;
    int32_t fBandRows[kCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
};

// Position p of a line: the entry written p pushes ago (1 = newest, length =
// oldest, the one the next push replaces).
template <typename T>
T& lineAt(cFixedDelayLineBase<T>& line, int p)
{
    std::ptrdiff_t i = (line.position - line.buffer) - p;
    if (i < 0)
        i += line.length;
    return line.buffer[i];
}
template <typename T>
void linePush(cFixedDelayLineBase<T>& line, const T& v)
{
    line.write(v);
    line.advance();
}

// The audio delay: a ring of batch buffers that each own their storage.
// Changing the length keeps the buffers (and their storage) as they are.
class cBatchDelayLine {
public:
    // Builds n buffers of the channel count (storage grows only), zeroed, level 0.
    void setCapacity(int n, int32_t channels);
    // 1..capacity; restarts at the first buffer.
    void setLength(int n);
    void clear();
    cAudioBatchBuffer& read() { return fBuffers[static_cast<size_t>(fPosition)]; }
    void advance() { fPosition = fPosition + 1 >= fLength ? 0 : fPosition + 1; }
    int getLength() const { return fLength; }
    int getCapacity() const { return static_cast<int>(fBuffers.size()); }

private:
    std::vector<cAudioBatchBuffer> fBuffers;
    int fLength = 1;
    int fPosition = 0;
};

class cTransientTrigBlock : public abcBlock, public Model::iObserver {
public:
    static constexpr int kTargets = 4;
    static constexpr int kAnalysers = 3;
    static constexpr int kLearnSlots = 8;
    static constexpr int kOutputReserve = 127;
    static constexpr int32_t kAudioOutPort = kFirstOutputPort + 1;

    explicit cTransientTrigBlock(const cConstructData& data);
    ~cTransientTrigBlock() override;

    void prepare(float sampleRate) override;
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t port, cMidiBatch& batch) override;
    void drive(int32_t tick) override;
    void wake(int32_t, int32_t) override {}
    // One batch of work for the tick; a repeated tick does nothing.
    virtual void runBatch(int32_t tick);
    void objectChanged(int32_t row, int32_t userId) override;

    // For tests and the user interface.
    int32_t getChannelCount() const { return fChannels; }
    int32_t getDelay() const { return fDelay; }
    int32_t getAnalysisBatches() const { return fAnalysisBatches; }
    int32_t getMaxDelay() const { return fMaxDelay; }
    int32_t getNoteOffDelay() const { return fNoteOffDelay; }
    int32_t getWSize() const { return fWSize; }
    int32_t getLearningTime() const { return fLearningTime; }
    bool isDrained() const { return fDrained; }
    const cSpectralFingerprint& getTarget(int i) const { return fTargets[i]; }
    const cSpectralFingerprint& getLastFingerprint() const { return fLast; }
    const std::vector<PlugWrap::cMidiEvent>& getOutputEvents() const { return fOutEvents; }
    int64_t getWorkedBatches() const { return fWorkedBatches; }

private:
    struct sTargetRows {
        Model::cFloatWrap reject, enable, isValid, triggered, trigNote, setReq, clearReq;
        int32_t setRow = -1, clearRow = -1;
        cFingerprintHistory history;
    };

    void bindRows();
    void parseConf();
    int32_t listenedRow(const char* name, float initial);
    float inputGainRowSafe();

    // Batch steps.
    bool pullAndDrain();
    void reinitialise();
    void condition(float& G, float& P);
    void detectNew(float& X, int& Xi);
    void detectOld(float& X, int& Xi, float nf);
    int32_t velocityOf(float G, float nf);
    void startAnalyser(int32_t tick);
    void feedAnalysers();
    void updateDelay();
    void pushNoteOff();
    void emitNotes(const PlugWrap::cMidiEvent& leaving);
    void clearLines();
    // out = from fading out plus to fading in over the batch (null: silence); level 1.
    void crossfade(cAudioBatchBuffer& out, const cAudioBatchBuffer* from, const cAudioBatchBuffer* to);

    // Delay-line passes.
    void middlePass();
    void visualisationPass();
    float holdSeconds(bool allowCollapse);

    // Fingerprints.
    void completeFingerprint(cSpectralAnalyser& a);
    bool allTargetsReject();
    void autoLearn();
    void reexamine(float v);

    int32_t latencyBatches();
    int32_t noteOf(float v, int32_t fallback) const;

    // Conf.
    int32_t fChannels = 2;
    bool fChannelsFromModel = false;
    int32_t fWSize = 0;

    // Ports.
    cConnection fInConnection;
    cConnection* fInEndpoint = &fInConnection;
    cConnection* fMidiOutEndpoint = nullptr;
    cConnection* fOutEndpoint = nullptr;

    // Rows.
    Model::cFloatWrap fEnable, fSense, fHold, fFloor, fNoiseFloor, fDbScaling, fCurveResponse, fLatency,
        fTimeOffset, fShowEnv, fInputGain, fNewAlgo, fStoreCurves, fDbScaleEnv, fTrigSampleOffset, fAllowCollapse,
        fDisableOffsetCorrection, fDisableDecay, fShowDecay, fDecayTime, fVelHi, fVelLo, fVelResponse, fHpEnable,
        fHpBoost, fOutAudioGain, fSrcOutGain, fDefaultNote, fSplitEnable, fSecondaryNote, fSplitCrossing, fMsPP,
        fNonSilenceTick;
    int32_t fHpFreqRow = -1, fSteerRow = -1, fBalanceRow = -1, fTimeDivideRow = -1, fGuiFeedbackRow = -1;
    int32_t fNumInChannelsRow = -1;
    // Fingerprint rows.
    Model::cFloatWrap fFpReject, fFpNoteMapping, fFpTooLow, fFpLastValue, fAutoLearn, fAutoQuote, fAutoProgress;
    int32_t fReexamineRow = -1, fAutoLearnRow = -1;
    sTargetRows fTargetRows[kTargets];
    cFingerprintHistory fVizLast;
    Model::cModelHistory fPeakHistory, fDetectHistory, fTrigHistory;
    int32_t fPeakSizeRow = -1;

    // Rate.
    bool fPrepared = false;
    float fRate = 44100.0f;
    double fBatchesPerSecond = 44100.0 / 64.0;
    int32_t fNonSilenceInterval = 1;
    int64_t fBatchCount = 0;
    int64_t fWorkedBatches = 0;

    // Batch.
    cAudioBatchBuffer fBuffer;
    int32_t fLastTick = INT32_MIN;
    std::vector<PlugWrap::cMidiEvent> fOutEvents;
    int32_t fDrainCountdown = 0;
    bool fDrained = false;
    bool fReinitialise = true;
    bool fWasEnabled = true;

    // Followers.
    float fSlowA = 0, fFastA = 0, fRelA = 0;
    float fS1 = 1e-5f, fS2 = 1e-5f, fF1 = 1e-5f, fF2 = 1e-5f;
    float fKFast = 0, fKFastC = 1, fKSlow = 0, fKSlowC = 1;
    float fOldI = 0, fOldS = 0;
    float fOldPeak = 0, fOldPrevM = 0;
    int64_t fCrossing = INT32_MIN;
    cStateVariableFilter fHighPass{0.45f, 1.0f};
    cStateVariableFilter::sState fHpState[2];
    alignas(16) float fDetect[kBatchFrames] = {};

    // Trigger.
    bool fPrevTrigger = false;
    int32_t fInhibit = 0;
    int32_t fNoteOffDelay = 1;
    int32_t fNoteOffCountdown = 0;
    uint8_t fPendingNote = 0;
    int32_t fPendingOffset = 0;
    float fDecayFactor = 0.5f;
    PlugWrap::cMidiEvent fEvent{};
    float fTrigPeak = 0.0f;

    // Analysis.
    std::unique_ptr<cSpectralAnalyser> fAnalysers[kAnalysers];
    int32_t fAnalyserCountdown[kAnalysers] = {0, 0, 0};
    int32_t fAnalysisBatches = 16;
    cSpectralFingerprint fLast;
    cSpectralFingerprint fTargets[kTargets];
    int32_t fMatchCounter = 0;

    // Auto-learn.
    bool fLearnStarted = false;
    bool fLearnCollecting = false;
    int32_t fLearnCountdown = 0;
    int32_t fLearningTime = 0;
    std::vector<float> fLearnBuffer;
    cFixedDelayLineBase<cSpectralFingerprint> fLearnRing;

    // Delay.
    int32_t fMaxDelay = 1;
    int32_t fDelay = -1;  // F; -1 until the next batch sets every length
    cBatchDelayLine fBatchDelay;
    cFixedDelayLineBase<PlugWrap::cMidiEvent> fEventLine;
    cFixedDelayLineBase<int32_t> fTickLine;
    cFixedDelayLineBase<float> fPeakLine, fDetectLine, fTrigPeakLine;
    cFixedDelayLineBase<cSpectralFingerprint> fFingerprintLine;

    // Visualisation.
    int32_t fVizStep = 512;
    int32_t fVizCountdown = 512;
    float fVizMsPP = -1.0f;
    int32_t fLastShownTick = -1;
    std::vector<int32_t> fTickRing;
    int32_t fTickRingIndex = 0;

    std::shared_ptr<cDriveRegistration> fDrive;
};

std::shared_ptr<iBlock> createTransientTrigBlock(const cConstructData& data);

}  // namespace Block
