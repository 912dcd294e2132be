#pragma once
// The process's one sample registry and background loader, shared by all plug-in instances.
// Scanned ".wav" and ".qesp" files are registered under their base names; sources are
// handed out by name; spliced and looped sources are made (once per name) for the sample
// stacks. One worker thread loads compressed data on request and unloads it when the last
// user lets go (streamed WAV files are read for it on the cache's reader threads, so that a file
// that never answers does not hold it). The audio thread never waits on the manager: requests
// and releases reach the worker through two lock-free rings.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <semaphore.h>

#include "AESampleDataSupplier.h"
#include "BryThreads.h"
#include "LockFreeRing.h"
#include "VqResources.h"

class cAEWavCache;
class cAEWavSample;

// How managers made from now on read WAV files: streamed through a cache with a memory ceiling
// (0: the default ceiling), or whole into memory at registration.
struct sSampleStreamingSettings {
    bool streamWav = true;
    int64_t cacheCeiling = 0;
    // A file read that has not returned for this long counts as stalled (0: the default).
    int64_t stallLimitMilliseconds = 0;
};
void setSampleStreamingSettings(const sSampleStreamingSettings& settings);
sSampleStreamingSettings getSampleStreamingSettings();

class scAESampleManager : public BryThreads::Thread,
                          public iAESampleManager,
                          public iScanForResourcesAction {
public:
    static constexpr uint32_t kJobRingCapacity = 65536;
    static constexpr uint32_t kReleaseRingCapacity = 65536;
    static constexpr int kJobsPerTake = 256;
    static constexpr uint32_t kIdleWaitMilliseconds = 250;

    // The worker exists but does not run until start().
    scAESampleManager();
    // Stops the worker if it runs, then deletes every registered source.
    ~scAESampleManager() override;

    iScanForResourcesAction* asScanForResourcesAction() override { return this; }
    iAESampleDataSupplier* findSample(const std::string& name) override;
    iAESampleDataSupplier* getSplicedSample(iAESampleDataSupplier* first, int splicePoint,
                                            iAESampleDataSupplier* second,
                                            int secondOffset) override;
    iAESampleDataSupplier* getLoopedSample(iAESampleDataSupplier* inner, int loopStart,
                                           int loopEnd) override;
    void pushJobs(int n, const sSampleLoadJob* jobs) override;
    bool pushRelease(iAESampleDataSupplier* sample, std::atomic<int32_t>& generation) override;
    void requestYield() override { fYieldRequest.store(true); }
    // Starts the worker at normal priority; later calls do nothing.
    void start() override;
    // Discards queued jobs and releases, stops the worker and waits for it.
    void stop() override;
    bool isIdle() override;
    cAEWavCache* getWavCache() override { return fWavCache.get(); }
    std::vector<std::string> getGivenUpFiles() override;

    // Registers one sample file (scanning thread). Files other than ".wav" and ".qesp", and
    // names already registered (case ignored), are ignored. Errors of compressed files and of
    // WAV files held in memory propagate. A streamed WAV file's header is only queued here, so
    // that a kit's headers are read side by side: the registry waits for them (in order, while
    // reads return, at most the stall limit) before it is next looked at, and a file whose
    // header is bad is dropped then (see finishRegistration()).
    void onResourceFound(const std::string& folder, const std::string& name,
                         const sResourceEntryRef& entry) override;
    std::vector<std::string> finishRegistration() override;
    // Registration waits for queued headers while some read has returned within this (ns).
    static constexpr int64_t kRegistrationIdle = 1000000000;

    // Registers a source under a name (the manager owns it); false, deleting nothing, when
    // the name is taken.
    bool registerSample(const std::string& name, std::unique_ptr<iAESampleDataSupplier> source);
    int getRegisteredCount() {
        collectRegistrations();
        return static_cast<int>(fRegistry.size());
    }
    bool isStopped() const { return fStop.load(); }
    // Queued jobs not yet taken by the worker.
    int getQueuedJobCount() const { return fJobRing.getCount(); }

    // (hash of folder) * 2^32 | (byte offset >> 10).
    static int64_t computeLocationKey(const std::string& folder, int64_t byteOffset);

protected:
    void run() override;

private:
    struct sRelease {
        iAESampleDataSupplier* sample = nullptr;
        int32_t number = 0;
    };
    struct NoCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using tJobMap = std::map<sSampleLoadJob, int>;

    struct sPending {
        std::string folder;
        std::string name;
        std::string baseName;
        cAEWavSample* sample;
    };
    // Waits for the headers queued since the last time (see onResourceFound()).
    void collectRegistrations();

    void wake();
    void waitForWork(uint32_t milliseconds);
    void drainRings();
    void serveReleases();
    void takeJobs();
    void serveJobs(tJobMap& jobs);
    iAESampleDataSupplier* keepDerived(std::unique_ptr<iAESampleDataSupplier> source,
                                       bool (*same)(iAESampleDataSupplier*, iAESampleDataSupplier*));

    // Outlives the sources registered below, which hold on to it.
    std::unique_ptr<cAEWavCache> fWavCache;
    std::map<std::string, std::unique_ptr<iAESampleDataSupplier>, NoCaseLess> fRegistry;
    // Derived sources whose name a different source holds already.
    std::vector<std::unique_ptr<iAESampleDataSupplier>> fUnnamed;
    // Registered streamed files whose header read is queued, in the order found.
    std::vector<sPending> fPending;
    std::vector<std::string> fRegistrationErrors;
    cLockFreeRing<sSampleLoadJob> fJobRing;
    cLockFreeRing<sRelease> fReleaseRing;
    tJobMap fJobMaps[kSampleLoadPriorityLowest];
    sSampleLoadJob fLastServed;
    std::atomic<bool> fStop{false};
    // Wake-up of the worker: a semaphore, so that posting from the audio thread takes no lock.
    sem_t fWake;
    std::atomic<bool> fWakePending{false};
    std::atomic<int32_t> fReleaseCounter{0};
    std::atomic<bool> fYieldRequest{false};
    std::atomic<bool> fBusy{false};
    std::atomic<bool> fStarted{false};
    std::atomic<bool> fWorkerRunning{false};
};

// A new manager whose worker is created but not started.
std::shared_ptr<scAESampleManager> createSampleManager();
