#pragma once
// The one interface through which voices and streams see a playable sample (raw, compressed,
// spliced or looped), the load job record, and the process's sample manager interface.
//
// Positions, lengths and counts are frames (signed 32-bit); audio is 32-bit float delivered
// as two separate arrays.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class cAEWavCache;
class iAESampleDataSupplier;
class iScanForResourcesAction;

// Load priorities: 1 most urgent .. 4 least.
constexpr int32_t kSampleLoadPriorityUrgent = 1;
constexpr int32_t kSampleLoadPriorityLowest = 4;
// Cluster count of a job that reaches to the end of the sample.
constexpr int32_t kSampleLoadToEnd = 0x7FFFFFFF;

struct sSampleLoadJob {
    int32_t priority = 0;
    int64_t locationKey = 0;  // orders jobs by where the data lies
    iAESampleDataSupplier* sample = nullptr;
    int32_t firstCluster = 0;
    int32_t clusterCount = 0;  // kSampleLoadToEnd: to the end of the sample
};

// Order of the worker's job maps: location key (signed), sample (as an unsigned number),
// first cluster, cluster count, priority.
bool operator<(const sSampleLoadJob& a, const sSampleLoadJob& b);
bool operator==(const sSampleLoadJob& a, const sSampleLoadJob& b);

class iAESampleDataSupplier {
public:
    virtual const std::string& getName() = 0;
    // Both channels carry the same data.
    virtual bool isMono() = 0;
    virtual int getLength() = 0;
    virtual float getSampleRate() = 0;
    // Start of the block that holds the frame (reads deliver whole blocks from there).
    virtual int alignPosition(int frame) = 0;
    // Every frame of the range can be read without waiting.
    virtual bool isRangeLoaded(int offset, int count) = 0;
    // Asks for the range to be loaded; priority 1 (most urgent) to 4; a negative count
    // reaches to the end.
    virtual void requestRange(int priority, int offset, int count) = 0;
    // Writes frames from offset on (from the start of the block that holds it) into left and
    // right and returns how many: a read never crosses a cluster end, a splice point or a
    // loop end, so callers call again for the rest. Frames outside the sample are zeros.
    virtual int ReadStereo(int offset, int count, float* left, float* right) = 0;
    // Stored peak level of the region that holds the offset.
    virtual float getLevelAt(int offset) = 0;
    // First frame of the loudest region.
    virtual int getPeakPosition() = 0;
    // Changes the use count; the last release hands the source to the manager for unloading.
    virtual void addUsers(int delta) = 0;
    // One step of a load job (worker thread); returns the new progress in clusters.
    virtual int serviceLoadRequest(const sSampleLoadJob& job, int progress) = 0;
    // Frees the loaded data if the release number still matches and nobody uses the source.
    virtual void unload(int generation) = 0;
    virtual ~iAESampleDataSupplier() = default;
};

// Reads frames from aligned + drop on: the source delivers whole blocks from `aligned` (its
// alignPosition of the wanted frame) and the first `drop` frames are discarded. Writes at most
// count frames, none at or beyond aligned + limit, and returns how many. Small reads go
// through a scratch block on the stack, so any count makes progress.
int readStereoDropping(iAESampleDataSupplier& source, int aligned, int drop, int count,
                       int limit, float* left, float* right);

// The process's sample registry (names compared ignoring ASCII case) and background loader.
class iAESampleManager {
public:
    // Registers every ".wav" and ".qesp" file a resource scan reports.
    virtual iScanForResourcesAction* asScanForResourcesAction() = 0;
    // Once a scan has ended: waits for what its registrations still read, and returns the
    // errors of the files dropped meanwhile ("folder/name: why"), once each.
    virtual std::vector<std::string> finishRegistration() { return {}; }
    // Registry lookup ignoring ASCII case; null when absent.
    virtual iAESampleDataSupplier* findSample(const std::string& name) = 0;
    // The registered spliced source: frames [0, splicePoint) of first, then second from
    // secondOffset on. Throws xVqFormatException for a missing part or negative frames.
    virtual iAESampleDataSupplier* getSplicedSample(iAESampleDataSupplier* first, int splicePoint,
                                                    iAESampleDataSupplier* second,
                                                    int secondOffset) = 0;
    // The registered looped source. Throws xVqFormatException unless 0 <= loopStart < loopEnd.
    virtual iAESampleDataSupplier* getLoopedSample(iAESampleDataSupplier* inner, int loopStart,
                                                   int loopEnd) = 0;
    // Queues load jobs for the worker; waits (yielding) while the ring is full and the worker
    // runs; gives up when the manager is stopped or its worker is not running.
    virtual void pushJobs(int n, const sSampleLoadJob* jobs) = 0;
    // Queues the release of a source whose last user left and stores the release's number in
    // generation. False when stopped or the release ring is full (the source keeps its data).
    virtual bool pushRelease(iAESampleDataSupplier* sample, std::atomic<int32_t>& generation) = 0;
    // The worker yields once before its next step (a reader is loading on an underrun).
    virtual void requestYield() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // No job queued or in hand.
    virtual bool isIdle() = 0;
    // The cache WAV files are streamed through; null when they are read whole at registration.
    virtual cAEWavCache* getWavCache() { return nullptr; }
    // Not the audio thread: the files whose reads were given up at the stall limit and have not
    // returned (what they hold plays as silence meanwhile).
    virtual std::vector<std::string> getGivenUpFiles() { return {}; }
    virtual ~iAESampleManager() = default;
};
