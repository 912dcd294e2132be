#pragma once
// Recording the graph's audio for the user interface.
//   "cAudioRecorder": records up to 15 s of its stereo input on request (row
//       "Recording") or while notes arrive ("AutoRecord"), and hands the take out
//       as a 24-bit WAV image through the store's audio scratch pad.
//   "cAudioRecorderAndPlayback": keeps the last stretch of its input in a ring,
//       plays a part of it back on a trigger, feeds waveform histories and (conf
//       "enablewaveexport,1") hands the ring out as a WAV image.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AudioVizHistory.h"
#include "BlockBase.h"
#include "BlockInterfaces.h"
#include "Model.h"

namespace Block {

// The 44-byte header of a 24-bit PCM WAV image; its sizes stay 0 until the image is made.
void writeWav24Header(uint8_t* image, int32_t channels, int32_t sampleRate, uint32_t dataBytes, bool made);
// Converts the samples floats stored right after the header, in place, to
// 24-bit integers: the last fadeFrames frames fade linearly towards 0 first.
void convertWavFloatsTo24(uint8_t* image, int32_t frames, int32_t channels, int32_t fadeFrames);

class cAudioRecorderBlock : public abcFilter, public Model::iObserver, public Model::iAudioScratchPad {
public:
    explicit cAudioRecorderBlock(const cConstructData& data);
    ~cAudioRecorderBlock() override;

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;
    void objectChanged(int32_t row, int32_t userId) override;

    bool hasData() override;
    const uint8_t* lockData(int32_t& size, float fadeSeconds, int32_t from, int32_t to, bool ringPositions) override;
    void unlockData(const uint8_t* data) override;
    int32_t getLength() override;
    void renderWaveform(int32_t from, int32_t to, bool ringPositions, int32_t points,
                        std::vector<float>& out) override;

    int32_t getCapacityFrames() const { return fCapacityFrames; }
    int32_t getHoldFrames() const { return fHoldFrames; }
    int32_t getStoppedCount() const { return fStoppedCount; }

private:
    // The take is shared with the user interface: the audio side works on it
    // only while it holds kBusy, and a hand-out starts only from kIdle.
    enum : int32_t { kIdle = 0, kBusy = 1, kHandedOut = 2 };
    void stopTake(bool wasRecording);
    void append(const cAudioBatchBuffer& buffer, bool silent);

    Model::cFloatWrap fRecording;
    Model::cFloatWrap fAutoRecord;
    Model::cFloatWrap fBufferOverflow;
    int32_t fRecordingRow = -1;
    int32_t fNoteOnCountRow = -1;
    int32_t fPlayStateRow = -1;
    int32_t fTimeStampRow = -1;
    int32_t fStoppedCountRow = -1;
    int32_t fStoppedCount = 0;
    std::shared_ptr<Model::iStore> fStore;
    int32_t fCapacityFrames = 0;
    std::atomic<int32_t> fFramesRecorded{0};
    std::unique_ptr<uint8_t[]> fBuffer;
    size_t fBufferBytes = 0;
    int32_t fRate = 0;
    bool fActive = false;
    std::atomic<int32_t> fState{kIdle};
    bool fConverted = false;
    int32_t fConvertedFrames = 0;
    int32_t fLastNoteOnCount = 0;
    int32_t fHoldCounter = 0;
    float fThreshold = 0.0f;
    int32_t fHoldFrames = 0;
};

// The ring of a recorder with playback handed out as a WAV image.
class RecordWaveFileHelper : public Model::iAudioScratchPad {
public:
    RecordWaveFileHelper() = default;
    RecordWaveFileHelper(const RecordWaveFileHelper&) = delete;
    RecordWaveFileHelper& operator=(const RecordWaveFileHelper&) = delete;

    // Sizes the image for the ring (allocates only to grow) and writes its header.
    void setup(const std::shared_ptr<Model::iStore>& store, const float* left, const float* right,
               const std::atomic<int32_t>* writePosition, int32_t frames, int32_t sampleRate);

    bool hasData() override { return true; }
    const uint8_t* lockData(int32_t& size, float fadeSeconds, int32_t from, int32_t to, bool ringPositions) override;
    void unlockData(const uint8_t*) override {}
    int32_t getLength() override { return fFrames; }
    void renderWaveform(int32_t from, int32_t to, bool ringPositions, int32_t points,
                        std::vector<float>& out) override;

    // The range as frames after the oldest one (start) and a count, kept inside the ring.
    void getRange(int32_t from, int32_t to, bool ringPositions, int32_t& start, int32_t& count) const;

private:
    std::unique_ptr<uint8_t[]> fBuffer;
    size_t fBufferBytes = 0;
    std::shared_ptr<Model::iStore> fStore;
    const float* fLeft = nullptr;
    const float* fRight = nullptr;
    const std::atomic<int32_t>* fWritePosition = nullptr;
    int32_t fFrames = 0;
    int32_t fSampleRate = 0;
};

class cAudioRecorderAndPlaybackBlock : public abcBlock, public Model::iObserver {
public:
    explicit cAudioRecorderAndPlaybackBlock(const cConstructData& data);
    ~cAudioRecorderAndPlaybackBlock() override;

    void prepare(float sampleRate) override;
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t tick) override;
    void wake(int32_t, int32_t) override {}
    void objectChanged(int32_t row, int32_t userId) override;

    int32_t getBufferFrames() const { return fBufferFrames; }
    int32_t getBufferBatches() const { return fBufferBatches; }
    int32_t getDelayFrames() const { return fDelayFrames; }
    int32_t getFadeInFrames() const { return fFadeInFrames; }
    int32_t getFadeOutFrames() const { return fFadeOutFrames; }
    int32_t getPlayPosition() const { return fPlayPosition; }
    int32_t getPlayBatchesLeft() const { return fPlayBatchesLeft; }
    int32_t getWritePosition() const { return fWritePosition.load(std::memory_order_relaxed); }
    float getSizeMs() const { return fSizeMs; }
    int32_t getDelayMs() const { return fDelayMs; }
    bool isWaveExportEnabled() const { return fEnableWaveExport; }
    size_t getHistoryCount() const { return fHistories.size(); }
    cAudioVizHistory& getHistory(size_t i) { return *fHistories[i]; }
    RecordWaveFileHelper& getWaveFile() { return fWaveFile; }
    const std::vector<float>& getLeftRing() const { return fLeft; }
    const std::vector<float>& getRightRing() const { return fRight; }

    // Conf limits: ring length and histories.
    static constexpr float kMaxSizeMs = 60000.0f;
    static constexpr float kDefaultSizeMs = 1000.0f;
    static constexpr size_t kMaxHistories = 64;

private:
    void runBatch(int32_t tick);
    void startPlay();
    int32_t playBatchesFor(float lengthMs) const;

    RecordWaveFileHelper fWaveFile;
    Model::cFloatWrap fPlayOffset;
    Model::cFloatWrap fPlayLengthMs;
    Model::cFloatWrap fPlayCurrentPosition;
    Model::cFloatWrap fSyncRecToHostPlay;
    Model::cFloatWrap fManualRecMode;
    Model::cFloatWrap fManualRecActive;
    float fSizeMs = kDefaultSizeMs;
    int32_t fDelayMs = 0;
    std::atomic<int32_t> fWritePosition{0};
    int32_t fPlayPosition = -1;
    int32_t fBufferFrames = 0;
    int32_t fBufferBatches = 0;
    int32_t fPlayBatchesAtPrepare = 0;
    int32_t fPlayFramesAtPrepare = 0;
    int32_t fPlayBatchesLeft = 0;
    int32_t fPlayTrigRow = -1;
    int32_t fClearRecTrigRow = -1;
    int32_t fPlayingRow = -1;
    int32_t fHostIsPlayingRow = -1;
    int32_t fTimeStampRow = -1;
    int32_t fSampleRate = 0;
    int32_t fDelayFrames = 0;
    int32_t fFadeInFrames = 0;
    float fFadeInStep = 0.0f;
    float fFadeInGain = 0.0f;
    int32_t fFadeInLeft = 0;
    int32_t fFadeOutFrames = 0;
    float fFadeOutStep = 0.0f;
    float fFadeOutGain = 1.0f;
    int32_t fFadeOutLeft = 0;
    bool fFadeOutRunning = false;
    bool fPlayStarting = false;
    bool fRecording = false;
    bool fWasRecording = false;
    std::vector<float> fLeft;
    std::vector<float> fRight;
    int32_t fDriveKey = -1;
    std::shared_ptr<cDriveRegistration> fDrive;
    cAudioBatchBuffer fOut;
    bool fEnableWaveExport = false;
    std::shared_ptr<Model::iStore> fStore;
    int32_t fLastTick = -1;
    cConnection fInConnection;
    cConnection* fInEndpoint = &fInConnection;
    cConnection* fOutEndpoint = nullptr;
    int32_t fChannels = 2;
    std::vector<std::unique_ptr<cAudioVizHistory>> fHistories;
};

std::shared_ptr<iBlock> createAudioRecorderBlock(const cConstructData& data);
std::shared_ptr<iBlock> createAudioRecorderAndPlaybackBlock(const cConstructData& data);

}  // namespace Block
