#pragma once
// WAV sample files streamed from disk. Registering a file reads its header only. The data is
// read by the sample manager's worker and kept in the file's packed format, converted to floats
// as a stream reads it. The head (the first 32768 frames, what a voice needs resident to start)
// is read whole and kept while the sample is in use. The rest goes, a cluster per slot, into one
// cache per manager: every slot holds 48 KiB (8192 stereo 24-bit frames, 16384 mono ones); it is
// loaded ahead of the voices that ask for it and evicted, least recently read first, when room
// is needed. Heads and slots together stay within the cache's memory ceiling where they can.
// Peak levels are kept per 2048-frame region, as for samples held in memory, once their data has
// been read.
//
// The audio thread never reads a file or waits: a cluster that is not in the cache plays as
// silence there. A thread that renders offline (cSampleReadWaitScope) reads a missing cluster
// from the file itself instead, so offline output does not depend on the cache.
//
// Files are read on reader threads of the cache (AEWavReaders.h), never on the registering
// thread nor under the load mutex: a read that does not return (a network disk that stopped
// answering) holds its reader only. A scan queues every file's header read at once and the
// registry waits for them in order, as long as reads keep returning (at most the stall limit);
// a file that has not answered then registers without frames and plays as silence until the
// header comes in (then, from its reader; its head is asked for at once). The worker does not
// wait for its reads: it keeps several out and goes on with other files; what a read brings is
// kept and taken when its job comes back. An offline reader waits up to the stall limit from when the read was queued. A file
// whose read has not returned for that long plays as if it were missing (silence for what is not
// in memory) until the read returns; the readers count it as given up meanwhile, for the
// instance to tell (cAEWavReaders::getGivenUp).
#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AEQespSample.h"
#include "AESampleDataSupplier.h"
#include "AEWavReaders.h"
#include "BryAudioFiles.h"

class cAEWavSample;

// Every slot holds this many bytes: a whole number of 2048-frame regions for every frame size
// (1, 2, 3, 4, 6 or 8 bytes).
constexpr int kWavSlotBytes = 49152;
constexpr int kWavRegionFrames = 2048;
// Frames a voice needs resident to start.
constexpr int kWavHeadFrames = 32768;

// The cache of one manager. Slots hold one cluster each and are made by the worker as the
// ceiling allows; a slot's memory is never freed before the cache, so a reader that finds its
// slot reused meanwhile reads valid memory and notices by the slot's sequence number.
class cAEWavCache {
public:
    static constexpr int64_t kMinimumCeiling = int64_t(4) << 20;
    static constexpr int64_t kDefaultCeiling = int64_t(1) << 30;
    // Slot memory allowed whatever the heads take (up to the ceiling).
    static constexpr int64_t kStreamReserve = int64_t(16) << 20;

    explicit cAEWavCache(int64_t ceilingBytes = defaultCeiling());
    ~cAEWavCache();
    cAEWavCache(const cAEWavCache&) = delete;
    cAEWavCache& operator=(const cAEWavCache&) = delete;

    // 1 GiB, or a quarter of the physical memory when that is less.
    static int64_t defaultCeiling();
    // The ceiling actually used for a requested one: at least kMinimumCeiling and at most half
    // of the physical memory. A clamped request is traced.
    static int64_t clampCeiling(int64_t requested);

    // Any thread; a lower ceiling takes effect as the worker needs room.
    void setCeiling(int64_t bytes);
    int64_t getCeiling() const { return fCeiling.load(); }
    // Bytes of slot memory made so far (never shrinks), of slots holding data now, and of the
    // heads held.
    int64_t getBytes() const { return fBytes.load(); }
    int64_t getHeadBytes() const { return fHeadBytes.load(); }
    int64_t getUsedBytes() const { return fUsedBytes.load(); }
    // Reads that found their cluster missing without being allowed to wait.
    int64_t getUnderruns() const { return fUnderruns.load(); }
    int64_t getEvictions() const { return fEvictions.load(); }

    // ---- for the streamed sources ----
    struct sSlot {
        std::atomic<uint32_t> sequence{0};  // odd while the worker rewrites the slot
        std::atomic<uint64_t> tag{0};       // (source serial << 32) | cluster; 0 when free
        std::atomic<uint8_t> referenced{0};
        int32_t id = 0;
        uint8_t* data = nullptr;
    };
    static uint64_t tagOf(uint32_t serial, int cluster) {
        return (static_cast<uint64_t>(serial) << 32) | static_cast<uint32_t>(cluster);
    }
    // Any thread: the slot with this id (ids start at 1), or null.
    sSlot* slot(int32_t id) const;
    // Registration (not the audio thread): the source's serial number, 1 up.
    uint32_t addSource(cAEWavSample* source);
    void removeSource(uint32_t serial);
    // Under the load mutex: a slot taken out of service (its old owner forgets it; odd
    // sequence). mayEvict: room may be made by evicting the clusters read least recently.
    // Null when no slot can be had.
    sSlot* takeSlot(bool mayEvict);
    // A head was loaded (positive) or let go (negative).
    void addHeadBytes(int64_t delta);
    // Under the load mutex (or once no other thread runs): memory for a head, and back.
    uint8_t* allocateHead(size_t bytes);
    void freeHead(uint8_t* head, size_t bytes);
    // Puts a slot taken by takeSlot back in service under its new tag (even sequence).
    void publish(sSlot* slot, uint64_t tag);
    // Returns a taken slot unused.
    void giveBack(sSlot* slot);
    void countUnderrun() { fUnderruns.fetch_add(1, std::memory_order_relaxed); }
    // Under the load mutex: a source opened its stream; closes the oldest open stream beyond
    // kOpenStreams, so that a large kit does not hold a file descriptor per sample.
    static constexpr size_t kOpenStreams = 32;
    void streamOpened(uint32_t serial);
    // Serialises everything that changes slots (the worker, offline readers, unloading).
    std::mutex& loadMutex() { return fLoadMutex; }

    // ---- file reads (AEWavReaders.h) ----
    static constexpr std::chrono::milliseconds kDefaultStallLimit = cAEWavReaders::kDefaultStallLimit;
    void setStallLimit(std::chrono::milliseconds limit) { fReaders.setStallLimit(limit); }
    int64_t getStallNanoseconds() const { return fReaders.getStallNanoseconds(); }
    // Worker: traces each read that has just passed the stall limit.
    void traceStalledReads() { fReaders.traceStalledReads(); }
    int getReadsOutstanding() { return fReaders.getReadsOutstanding(); }
    // Stops the readers; waits up to timeout for the reads under way. False when some has not
    // returned: its reader is left to finish alone, and its source must outlive it.
    bool closeReads(std::chrono::milliseconds timeout) { return fReaders.close(timeout); }
    cAEWavReaders& readers() { return fReaders; }

private:
    static constexpr int kSlotsPerBlock = 4096;
    static constexpr int kBlocks = 4096;
    sSlot* makeSlot();
    uint8_t* newChunk();
    sSlot* evict();

    std::atomic<int64_t> fCeiling;
    std::atomic<int64_t> fBytes{0};
    std::atomic<int64_t> fHeadBytes{0};
    std::atomic<int64_t> fUsedBytes{0};
    std::atomic<int64_t> fUnderruns{0};
    std::atomic<int64_t> fEvictions{0};
    std::atomic<int32_t> fSlotCount{0};
    std::unique_ptr<std::atomic<sSlot*>[]> fBlocks;  // kBlocks blocks of kSlotsPerBlock slots
    static constexpr int kChunkBytes = 2 << 20;
    std::vector<void*> fChunks;
    uint8_t* fChunkNext = nullptr;
    int fChunkSlotsLeft = 0;
    uint8_t* fHeadChunkNext = nullptr;
    size_t fHeadChunkLeft = 0;
    std::map<size_t, std::vector<uint8_t*>> fSpareHeads;  // by page-rounded size
    std::vector<sSlot*> fFree;
    std::vector<uint32_t> fOpenStreams;  // serials, oldest first
    size_t fHand = 0;  // the eviction sweep's position among the slots
    std::mutex fLoadMutex;
    std::mutex fSourcesMutex;
    std::vector<cAEWavSample*> fSources;  // by serial - 1
    bool fTracedOverCeiling = false;
    cAEWavReaders fReaders;
};

class cAEWavSample : public iAESampleDataSupplier {
public:
    // Has a reader open the file and read its header, and waits for it briefly (throws as the
    // WAV reader does, and "More than two channels in wav file", when the answer comes in time).
    // A file that has not answered by then registers without frames; see hasHeader(). The data
    // is read later. Without waitForHeader, the read is only queued: finishHeader() waits for
    // it (so that many files' headers are read side by side).
    cAEWavSample(iAESampleManager* manager, cAEWavCache* cache, const sSampleFileRecord& record,
                 bool waitForHeader = true);
    ~cAEWavSample() override;
    // Waits for the header read the constructor queued, until it returns, or until no read of
    // the cache has returned for idle (from since at the earliest), or until deadline (steady
    // ns). True when the header is in; throws what the read threw. A header that comes later is
    // taken then.
    bool finishHeader(int64_t since, int64_t idle, int64_t deadline);
    // Once the worker has stopped and the cache's readers are closed: lets go of all it holds
    // in the cache, which may go before it (a sample kept for its read out).
    void detachFromCache();

    const std::string& getName() override { return fRecord.baseName; }
    bool isMono() override { return !hasHeader() || fLayout.channels == 1; }
    int getLength() override { return hasHeader() ? fFrames : 0; }
    float getSampleRate() override { return hasHeader() ? fSampleRate : 44100.0f; }
    int alignPosition(int frame) override { return frame; }
    bool isRangeLoaded(int offset, int count) override;
    void requestRange(int priority, int offset, int count) override;
    // Frames up to the end of the cluster that holds offset (zeros outside the sample and from
    // damaged data on). Never throws.
    int ReadStereo(int offset, int count, float* left, float* right) override;
    float getLevelAt(int offset) override;
    int getPeakPosition() override;
    void addUsers(int delta) override;
    int serviceLoadRequest(const sSampleLoadJob& job, int progress) override;
    void unload(int generation) override;

    // Cluster 0 is the head; clusters 1 up hold getClusterFrames() frames each.
    int getClusterCount() const { return fClusterCount; }
    int getClusterFrames() const { return fClusterFrames; }
    int clusterOf(int frame) const {
        return frame < fHeadFrames ? 0 : 1 + (frame - fHeadFrames) / fClusterFrames;
    }
    bool isClusterLoaded(int cluster) const;
    // First frame that reads as silence because the file could not deliver it (the length
    // when the data is whole).
    int getDamagedFrom() const { return fDamagedFrom.load(); }

    // ---- the cache's side ----
    // The cache takes the slot of one of this source's clusters away (worker).
    void forgetSlot(int cluster, int32_t slotId);
    // Under the load mutex.
    void closeStream() { fStream.reset(); }
    // A read of this file has been out for the stall limit and has not returned.
    bool isStalled() const;
    // Offline, not the audio thread: a read of this file was given up at the stall limit; the
    // readers keep it as given up until it returns.
    void noteGivenUp();
    // The header has come in (the fields it gives may be read).
    bool hasHeader() const { return fHeader.load(std::memory_order_acquire) == kHeaderKnown; }

    // ---- the readers' side ----
    // On a reader: the read's work (never throws; a header read's error goes into the read).
    void serveRead(cAEWavReaders::sRead& read);
    // On a reader, after registration went on without the header: the sample takes it (or, for
    // an error, plays as silence). True when the head is to be asked for (by head).
    bool adoptLateHeader(const cAEWavReaders::sRead& read, sSampleLoadJob& head);


private:
    friend class cAEWavCache;
    friend class cAEWavReaders;
    enum : int8_t { kLoaded = 0, kNotRequested = 5, kLoading = 6, kMissing = 7 };
    enum : int8_t { kHeaderPending = 0, kHeaderKnown = 1, kHeaderFailed = 2 };
    // fReadSince while this file's read is being queued.
    static constexpr int64_t kReadQueued = -1;

    // On a reader: opens the file and reads its header into the fields (throws as the
    // constructor does).
    void readHeader();

    // Allocates the per-cluster and per-region tables (worker or offline reader, under the
    // load mutex); false when there is no data.
    bool ensureTables();
    int clusterStart(int cluster) const {
        return cluster == 0 ? 0 : fHeadFrames + (cluster - 1) * fClusterFrames;
    }
    int clusterEnd(int cluster) const {
        return cluster == 0 ? fHeadFrames : std::min(clusterStart(cluster) + fClusterFrames, fFrames);
    }
    // Reads a cluster into the cache (called and returns under the load mutex, which it lets go
    // while the file is read); false when it could not. resume: the job from this cluster on.
    bool loadCluster(int cluster, bool mayEvict, std::unique_lock<std::mutex>& lock, const sSampleLoadJob& resume);
    bool loadHead(std::unique_lock<std::mutex>& lock, const sSampleLoadJob& resume);
    // readFromFile on a reader, waiting until patience (ns) has passed since the read was
    // queued (or since an earlier read of this file was): kReadPending when it has not returned
    // by then, bytes untouched. resume, when given, goes to the worker again when a read left
    // behind returns, and that read's bytes are taken here then instead of a new read.
    static constexpr int kReadPending = -1;
    // Under the load mutex: the stream a read used (or opened, or closed) becomes the worker's.
    void keepStream(const std::shared_ptr<iVqResourceInputStream>& stream);
    int readAside(std::shared_ptr<iVqResourceInputStream>& stream, int first, int frames, uint8_t* bytes,
                  int64_t patience, const sSampleLoadJob* resume);
    // Reads frames [first, first + frames) from the file into bytes through stream (opened
    // and checked when null); returns the frames delivered: fewer when the file ends early or
    // cannot be read (recorded as damage).
    int readFromFile(std::shared_ptr<iVqResourceInputStream>& stream, int first, int frames,
                     uint8_t* bytes);
    std::shared_ptr<iVqResourceInputStream> openChecked();
    // The file's bytes before its data are still the ones registered.
    bool headerMatches(iVqResourceInputStream& stream);
    static constexpr size_t kHeaderBytes = 4096;
    // From the cache: true when the frames were copied from a slot that stayed the cluster's.
    bool readCached(int offset, int frames, float* left, float* right);
    // Offline: has the worker load the cluster and waits for it; false when it could not.
    bool fetchCluster(int cluster);
    // Offline: straight from the file.
    void readDirect(int offset, int frames, float* left, float* right);
    // The peak levels of the regions of frames [first, first + frames) (under the load mutex).
    void noteLevels(int first, int frames, const uint8_t* bytes);
    // Offline: makes the level of a region known by reading it.
    void ensureLevel(int region);
    void markDamaged(int frame, const std::string& why);

    iAESampleManager* fManager;
    cAEWavCache* fCache;
    sSampleFileRecord fRecord;
    BryAudioFiles::PcmLayout fLayout;
    int fFrameBytes = 0;
    uint32_t fDataOffset = 0;
    int fFrames = 0;
    float fSampleRate = 44100.0f;
    int fClusterFrames = 0;
    int fClusterCount = 0;
    int fHeadFrames = 0;
    int fRegionCount = 0;
    uint32_t fSerial = 0;
    std::vector<uint8_t> fHeaderBytes;  // the file's bytes before its data, as registered
    // The fields above are written before this turns kHeaderKnown and not after.
    std::atomic<int8_t> fHeader{kHeaderPending};
    // The head while the sample is in use and it has been read.
    std::atomic<uint8_t*> fHead{nullptr};
    // Made on first need and kept: per cluster its slot id (0 when absent) and load state, per
    // region its level (negative while unknown).
    std::atomic<std::atomic<int32_t>*> fSlotIds{nullptr};
    std::atomic<std::atomic<int8_t>*> fStates{nullptr};
    std::atomic<std::atomic<float>*> fLevels{nullptr};
    std::unique_ptr<std::atomic<int32_t>[]> fSlotIdMemory;
    std::unique_ptr<std::atomic<int8_t>[]> fStateMemory;
    std::unique_ptr<std::atomic<float>[]> fLevelMemory;
    std::atomic<int32_t> fKnownLevels{0};
    std::atomic<float> fPeakLevel{-1.0f};  // the loudest known region (the first of equals)
    std::atomic<int32_t> fPeakRegion{0};
    std::atomic<int32_t> fUseCount{0};
    std::atomic<int32_t> fGeneration{0};
    std::atomic<int32_t> fDamagedFrom;
    std::atomic<bool> fUnreadable{false};  // the file cannot be opened any more or was replaced
    // The worker's open stream of this file (under the load mutex; closed on unload).
    std::shared_ptr<iVqResourceInputStream> fStream;
    // The stall clock of the read of this file now out (steady clock, ns, from when it was
    // queued; 0: none; kReadQueued while it is being queued). One at a time.
    std::atomic<int64_t> fReadSince{0};
    // The stall clock of the read last given up (noteGivenUp).
    std::atomic<int64_t> fGivenUpSince{0};
    // The header read the constructor queued, until finishHeader().
    std::shared_ptr<cAEWavReaders::sRead> fPendingHeader;
    // Process-wide ids of the file and of its folder (cAEWavReaders::fileId).
    uint32_t fFileId = 0;
    uint32_t fFolderId = 0;
};

// Tests only: called on a reader before each open of a sample file for its header (kOpen) and
// before each read of its data (kRead), with the sample's name; it may block (a file that does
// not answer), and false reads as a file that is gone.
enum class eSampleFileAccess { kOpen, kRead };
void setSampleReadHookForTesting(bool (*hook)(const std::string& baseName, eSampleFileAccess access));

// Whether sample reads on this thread may wait for data: true while an offline render runs.
bool sampleReadsMayWait();
// Sets it for a scope (restores the previous value on exit).
class cSampleReadWaitScope {
public:
    explicit cSampleReadWaitScope(bool mayWait);
    ~cSampleReadWaitScope();
    cSampleReadWaitScope(const cSampleReadWaitScope&) = delete;
    cSampleReadWaitScope& operator=(const cSampleReadWaitScope&) = delete;

private:
    bool fPrevious;
};

// Whether a process call on this thread may wait until its kit is swapped in and loaded: true
// while a host renders offline and the plug-in's idle ticks run on a thread of their own (a
// renderer that ticks on its own thread waits between its calls instead).
bool processMayWaitForKit();
// Sets it for a scope (restores the previous value on exit).
class cKitWaitScope {
public:
    explicit cKitWaitScope(bool mayWait);
    ~cKitWaitScope();
    cKitWaitScope(const cKitWaitScope&) = delete;
    cKitWaitScope& operator=(const cKitWaitScope&) = delete;

private:
    bool fPrevious;
};
