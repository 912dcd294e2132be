#include "GuardedReads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "AEKeepLoaded.h"
#include "AESampleManager.h"
#include "AEWavReaders.h"
#include "BryFiles.h"
#include "FileWaits.h"
#include "LogUtils.h"
#include "ScanForResources.h"
#include "StringUtils.h"
#include "VqException.h"

namespace {

using tClock = std::chrono::steady_clock;

struct sJob {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;  // the caller gave up waiting
    std::exception_ptr error;
    std::function<void()> work;
    std::string fileKey;
    std::string what;
    tClock::time_point started;
};

// The files whose reads stalled. Made at the first stall and never freed: a stuck read comes
// back into it at any time, and from then on the code stays loaded for the rest of the process.
struct sStalled {
    std::mutex mutex;
    std::map<std::string, int> files;  // reads out per file
    int outstanding = 0;
};
std::atomic<sStalled*> gStalled{nullptr};
std::atomic<uint64_t> gStallCount{0};

sStalled& stalled() {
    if (sStalled* existing = gStalled.load())
        return *existing;
    sStalled* fresh = new sStalled;
    sStalled* expected = nullptr;
    if (!gStalled.compare_exchange_strong(expected, fresh)) {
        delete fresh;
        return *expected;
    }
    return *fresh;
}

// The calling thread's boot scopes (plain values: nothing to destroy at thread exit).
thread_local int tScopeDepth = 0;
thread_local bool tScopeStalled = false;

double secondsSince(tClock::time_point start) {
    return std::chrono::duration<double>(tClock::now() - start).count();
}

void runJob(const std::shared_ptr<sJob>& job) {
    pthread_setname_np(pthread_self(), "pelmor-resread");
    try {
        job->work();
    } catch (...) {
        job->error = std::current_exception();
    }
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->done = true;
        abandoned = job->abandoned;
    }
    job->finished.notify_all();
    if (!abandoned)
        return;
    // Nobody waits for it any more: the file answers again.
    sStalled& s = stalled();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto found = s.files.find(job->fileKey);
        if (found != s.files.end() && --found->second <= 0)
            s.files.erase(found);
        --s.outstanding;
    }
    tracePrintf("A stalled read of %s (%s) returned after %.1f s.", job->what.c_str(), job->fileKey.c_str(),
                secondsSince(job->started));
}

}  // namespace

std::chrono::milliseconds guardedReadStallLimit() {
    const int64_t set = getSampleStreamingSettings().stallLimitMilliseconds;
    return set > 0 ? std::chrono::milliseconds(set) : cAEWavReaders::kDefaultStallLimit;
}

bool isGuardedReadFileStalled(const std::string& fileKey) {
    sStalled* s = gStalled.load();
    if (!s)
        return false;
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->files.count(fileKey) != 0;
}

int guardedReadsOutstanding() {
    sStalled* s = gStalled.load();
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->outstanding;
}

uint64_t guardedReadStallCount() { return gStallCount.load(); }

void runGuardedRead(const std::string& fileKey, const std::string& what, std::function<void()> work) {
    const std::chrono::milliseconds limit = guardedReadStallLimit();
    if (isGuardedReadFileStalled(fileKey)) {
        tracePrintf("Warning! %s was not read: %s has not answered since a read of it stalled.", what.c_str(),
                    fileKey.c_str());
        if (tScopeDepth > 0)
            tScopeStalled = true;
        VEMORA_THROW(xVqException(("Could not read " + what + ": " + fileKey + " does not answer").c_str()));
    }
    auto job = std::make_shared<sJob>();
    job->work = std::move(work);
    job->fileKey = fileKey;
    job->what = what;
    job->started = tClock::now();
    std::thread reader;
    try {
        reader = std::thread(runJob, job);
    } catch (const std::system_error& e) {
        // No thread to be had: read here, as before.
        tracePrintf("Warning! No reader thread for %s (%s); read on the caller's thread.", what.c_str(), e.what());
        job->work();
        return;
    }
    const std::chrono::milliseconds patience =
        tScopeDepth > 0 && tScopeStalled ? std::min(limit, kGuardedReadPatienceAfterStall) : limit;
    std::unique_lock<std::mutex> lock(job->mutex);
    bool done = false;
    {
        const filewaits::cScope waiting;
        done = job->finished.wait_for(lock, patience, [&] { return job->done; });
    }
    if (done) {
        lock.unlock();
        reader.join();
        if (job->error)
            std::rethrow_exception(job->error);
        return;
    }
    // The read goes on alone on its thread, in code that must stay loaded until it returns.
    keepOwnLibraryLoaded();
    {
        sStalled& s = stalled();
        std::lock_guard<std::mutex> stalledLock(s.mutex);
        ++s.files[fileKey];
        ++s.outstanding;
    }
    job->abandoned = true;
    lock.unlock();
    reader.detach();
    gStallCount.fetch_add(1);
    if (tScopeDepth > 0)
        tScopeStalled = true;
    const double waited = secondsSince(job->started);
    tracePrintf("Warning! A read of %s (%s) has not answered within %.1f s: given up; the file counts as stalled "
                "until the read returns.",
                what.c_str(), fileKey.c_str(), waited);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f", waited);
    VEMORA_THROW(xVqException(
        ("Could not read " + what + ": " + fileKey + " did not answer within " + seconds + " s").c_str()));
}

std::string guardedReadFileKey(const sResourceEntryRef& entry) {
    iVqResourceCatalog* catalog = entry.getCatalog().get();
    if (auto* pack = dynamic_cast<cVqTarnboxResourceCatalog*>(catalog))
        if (pack->getFile())
            return wideToUtf8(pack->getFile()->getPath().toString());
    if (auto* folder = dynamic_cast<cVqExternalResourceCatalog*>(catalog))
        return wideToUtf8(folder->getChildPath(entry.getIndex()));
    return wideToUtf8(entry.getName());
}

void useResourceGuarded(const sResourceEntryRef& entry, const WideString& plainPath, const std::string& what,
                        std::function<void(iVqResourceInputStream&)> use) {
    const std::string fileKey = entry.hasCatalog() ? guardedReadFileKey(entry) : wideToUtf8(plainPath);
    runGuardedRead(fileKey, what, [entry, plainPath, use = std::move(use)] {
        const std::shared_ptr<iVqResourceInputStream> stream =
            entry.hasCatalog() ? entry.openStream() : openFileResourceStream(plainPath);
        use(*stream);
    });
}

void readWholeResourceGuarded(const sResourceEntryRef& entry, const WideString& plainPath, const std::string& what,
                              std::vector<uint8_t>& out) {
    // The reader fills a buffer of its own: the caller's may be gone when a stuck read returns.
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    useResourceGuarded(entry, plainPath, what, [bytes](iVqResourceInputStream& stream) { readWholeResource(stream, *bytes); });
    out.swap(*bytes);
}

void warmScanGuarded(std::shared_ptr<iIOResourceInstance> io, const std::string& domain) {
    if (!io || isScanCached(domain))
        return;
    runGuardedRead("domain " + domain, "the files of " + domain, [io, domain] {
        createScanForResources()->scan(*io, domain, false, false, false);
    });
}

cHostReadScope::cHostReadScope() {
    if (tScopeDepth++ == 0)
        tScopeStalled = false;
}

cHostReadScope::~cHostReadScope() {
    if (--tScopeDepth == 0)
        tScopeStalled = false;
}

bool cHostReadScope::anyStalled() { return tScopeDepth > 0 && tScopeStalled; }
