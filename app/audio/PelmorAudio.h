#pragma once
// The per-instance audio engine: owns the block graph of one instance, runs the audio boot
// script in its own Lua state and cuts host buffers into 64-frame batches (one batch of
// latency whatever the host buffer size).
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "BlockInterfaces.h"
#include "DriveManager.h"
#include "LuaWithModel.h"
#include "Model.h"
#include "platform/PlugWrap/PlugWrap.h"

class iPelmorGlobals;

class iAudioEngine {
public:
    virtual ~iAudioEngine() = default;
    virtual void init(std::shared_ptr<Model::iStore> store,
                      std::shared_ptr<Model::iObserverHandle> listenerHandle,
                      std::shared_ptr<Model::iObserverHandle> parameterHandle,
                      std::shared_ptr<Block::cDriveManager> driveManager) = 0;
    // Work that must not run on the audio thread (message thread); the engine never has
    // pending work for the instance's settle loop: always 0.
    virtual int update() = 0;
    virtual void updateTransport(float tempo, int numerator, int denominator, bool playing,
                                 double ppqPosition, bool jumped) = 0;
    virtual void stopTransport() = 0;
    virtual void prepare(int numIn, int numOut, float sampleRate) = 0;
    // One host buffer, in place: channels 0..numIn-1 are read, 0..numOut-1 written; event
    // times are offsets in the buffer.
    virtual void process(int numFrames, float** channels, int numIn, int numOut, int eventCount,
                         const PlugWrap::cMidiEvent* events) = 0;
    virtual std::shared_ptr<Block::iBlockFactory> getBlockFactory() = 0;
};

std::shared_ptr<iAudioEngine> AudioEngine_createInstance();

// The root container "Root": no audio inputs, 18 audio outputs. data gives the store.
std::shared_ptr<Block::iBlock> createRootContainer(
    const std::shared_ptr<Block::iBlockFactory>& factory, const Block::cConstructData& data);

class cPelmorAudioEngine : public iAudioEngine,
                           public iHardCodedLuaListener,
                           public Model::iObserver {
public:
    // Pending MIDI is kept in a fixed array sized at prepare; events beyond it are dropped
    // (traced) rather than allocated on the audio thread.
    static constexpr int32_t kPendingMidiCapacity = 16384;

    cPelmorAudioEngine();
    ~cPelmorAudioEngine() override;
    cPelmorAudioEngine(const cPelmorAudioEngine&) = delete;
    cPelmorAudioEngine& operator=(const cPelmorAudioEngine&) = delete;

    // iAudioEngine
    void init(std::shared_ptr<Model::iStore> store,
              std::shared_ptr<Model::iObserverHandle> listenerHandle,
              std::shared_ptr<Model::iObserverHandle> parameterHandle,
              std::shared_ptr<Block::cDriveManager> driveManager) override;
    // Writes the time-signature text that the audio thread left pending (a text write
    // allocates); returns 0.
    int update() override;
    void updateTransport(float tempo, int numerator, int denominator, bool playing,
                         double ppqPosition, bool jumped) override;
    void stopTransport() override;
    void prepare(int numIn, int numOut, float sampleRate) override;
    void process(int numFrames, float** channels, int numIn, int numOut, int eventCount,
                 const PlugWrap::cMidiEvent* events) override;
    std::shared_ptr<Block::iBlockFactory> getBlockFactory() override { return fBlockFactory; }

    // iHardCodedLuaListener
    void proc(const std::string& name, const Diluculum::LuaValueList& params,
              Diluculum::LuaValueList& results) override;

    // Model::iObserver
    void objectChanged(int32_t row, int32_t userId) override;

    // Inspection (tests, the instance).
    float getSampleRate() const { return fSampleRate; }
    int32_t getRootInChannels() const { return fRootInChannels; }
    int32_t getRootOutChannels() const { return fRootOutChannels; }
    const Block::cAudioBatchBuffer& getOutputBatch() const { return fOutputBatch; }
    const Block::cAudioBatchBuffer& getInputBatch() const { return fInputBatch; }
    const std::shared_ptr<Block::iBlock>& getRoot() const { return fRoot; }
    const std::shared_ptr<iLuaWithModel>& getLuaState() const { return fLuaState; }
    bool hasLuaProcess() const { return fLuaHasProcess; }
    const Block::cConnection& getDebugMonitor() const { return fDebugMonitor; }
    int32_t getBatchTick() const { return fBatchTick; }
    int64_t getFramesProcessed() const { return fFramesProcessed; }
    int64_t getBatchStartFrame() const { return fBatchStartFrame; }
    int32_t getPendingMidiCount() const { return fPendingCount; }
    // The events of the batch that ran last (times are offsets in the batch).
    const std::vector<PlugWrap::cMidiEvent>& getBatchMidi() const { return fBatchMidi; }
    // Errors caught on the audio thread since construction, and MIDI events dropped because
    // the pending list was full.
    int64_t getAudioErrorCount() const { return fAudioErrorCount; }
    int64_t getDroppedMidiCount() const { return fDroppedMidiCount; }
    // Test support: start the frame counters at a given absolute frame (batch aligned).
    void setFrameCountersForTesting(int64_t frame);

private:
    struct sPendingEvent {
        int64_t time;  // absolute frame since the last prepare
        PlugWrap::cMidiEvent event;
    };

    void swapRootIfChanged();
    void processBody(int numFrames, float** channels, int numIn, int numOut, int eventCount,
                     const PlugWrap::cMidiEvent* events);
    void mergeMidiInput(int32_t count, const PlugWrap::cMidiEvent* events, int32_t numFrames);
    bool appendPending(int64_t time, const PlugWrap::cMidiEvent& event);
    void sortPending();
    // The held notes' repair in mergeMidiInput: the new note-offs from first on, indexed by
    // channel and note; takeNoteOff gives the position of the first one not yet taken after
    // position whose offset in the buffer is at most offset (-1: none) and takes it.
    void indexNoteOffs(int32_t first);
    int32_t takeNoteOff(int32_t key, int32_t position, int32_t offset);
    void processBatch(int32_t numIn);
    void reportAudioError(const char* message);
    void connectAroundRoot();
    // Batches played since the model sync last ran (the time its noise relations step by).
    float takeSyncBatches();
    // The transport's position (ticks) at an engine frame, and a new anchor there.
    double transportTicksAt(int64_t frame) const;
    void anchorTransport(double ticks, int64_t frame, float tempo);
    // "HostPosition": the position of the first frame of the batch that runs next.
    void publishHostPosition(int64_t batchFirstFrame);
    void setRow(int32_t row, float value);
    float getRow(int32_t row) const;

    // Fields in declared order; released in reverse.
    std::shared_ptr<Model::iStore> fStore;
    std::shared_ptr<Model::iObserverHandle> fParameterHandle;
    std::shared_ptr<Model::iObserverHandle> fListenerHandle;
    std::shared_ptr<Block::cDriveManager> fDriveManager;
    std::shared_ptr<Block::iBlockFactory> fBlockFactory;
    Block::cConnection fRootOutput;
    std::shared_ptr<Block::iBlock> fRoot;
    std::shared_ptr<Block::iBlock> fMidiIn;
    std::shared_ptr<Block::iBlock> fNoteOnOff;
    std::shared_ptr<Block::iBlock> fAudioIn;
    std::vector<std::shared_ptr<Block::iBlock>*> fRootPointers;
    Block::cConnection fDebugMonitor;
    std::shared_ptr<iLuaWithModel> fLuaState;
    bool fLuaHasProcess = false;
    std::shared_ptr<iPelmorGlobals> fGlobals;
    Block::cAudioBatchBuffer fOutputBatch;
    Block::cAudioBatchBuffer fInputBatch;
    int32_t fFramesInBatch = 0;
    std::vector<sPendingEvent> fPending;  // fixed size, fPendingCount in use
    std::vector<sPendingEvent> fPendingScratch;
    int32_t fPendingCount = 0;
    int64_t fFramesProcessed = 0;
    int64_t fBatchStartFrame = 0;
    int64_t fFramesSinceSync = 0;
    bool fSyncEveryBatch = false;
    std::vector<PlugWrap::cMidiEvent> fBatchMidi;
    Model::cFloatWrap fMonitorSetCountMax;
    Model::cFloatWrap fMonitorGetCountMax;
    Model::cFloatWrap fProcessDriveMul;
    Model::cFloatWrap fModelSyncDriveEnable;

    struct sRows {
        int32_t monitorSetCountMax = -1, monitorGetCountMax = -1, processDriveMul = -1,
                modelSyncDriveEnable = -1, timeStamp = -1, sampleRate = -1, hostTempo = -1,
                hostTimeSign = -1, hostTimeSignRatio = -1, hostIsPlaying = -1, hostPosition = -1,
                hostResyncPosition = -1, hostResyncBeatPosition = -1, hostResyncTimeStamp = -1,
                hostPositionBeat = -1, hostPositionFrac = -1, hostMarkFirstBeat = -1,
                hostFirstBeatOffset = -1, forceResync = -1, overrideHostTransport = -1,
                numInChannels = -1, numOutChannels = -1, audioRootPtr = -1,
                audioRootPtrCount = -1, audioDebugMonitorPort = -1, verboseTraceAudio = -1,
                lastMidiInMessage = -1, blockReflectionCSV = -1;
    } fRows;

    float fSampleRate = 0.0f;
    int32_t fRootInChannels = 0;
    int32_t fRootOutChannels = 0;
    // The transport the batches follow: at engine frame fAnchorFrame (frames since prepare)
    // it stands at fAnchorTicks and from there runs at fAnchorTempo (0: stands still). A
    // batch's position comes from whole frames counted from the anchor, so it is the same
    // however the host cuts its buffers.
    double fAnchorTicks = 0.0;
    int64_t fAnchorFrame = 0;
    float fAnchorTempo = 0.0f;
    bool fAnchored = false;
    float fLastOverride = -1.0f;
    int32_t fBatchTick = 0;
    bool fNoteOn[16][128] = {};
    // The note-off index, sized here so that the audio thread never allocates: positions
    // grouped by key (channel * 128 + note) in list order, each key's first position still
    // ahead, and a min-tree over their offsets in which a taken one never matches again.
    static constexpr int32_t kNoteKeys = 16 * 128;
    static constexpr int32_t kNeverOffset = std::numeric_limits<int32_t>::max();
    std::vector<int32_t> fOffPositions = std::vector<int32_t>(kPendingMidiCapacity);
    std::vector<int32_t> fOffTree = std::vector<int32_t>(2 * kPendingMidiCapacity);
    int32_t fOffKeyStart[kNoteKeys + 1] = {};
    int32_t fOffCursor[kNoteKeys] = {};
    int32_t fOffLeaves = 1;

    uint32_t fRandom = 22222u;
    int64_t fAudioErrorCount = 0;
    int64_t fDroppedMidiCount = 0;
    bool fPrepared = false;
    // Numerator << 32 | denominator of a time signature whose text is still to be written.
    std::atomic<int64_t> fPendingTimeSign{0};
    std::string fAudioAlertPrefix;  // the fatal-error text, read before audio runs
};
