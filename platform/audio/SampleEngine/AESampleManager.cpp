/*
 * Owns the sample sources by name and runs the worker thread that loads and unloads their data.
 * Files found by a scan enter the registry at once, while streamed WAV headers are finished later
 * by collectRegistrations(), which lookups and start() call first. Spliced and looped sources are
 * built on request and shared between equal requests. Other threads hand over jobs and releases
 * through two rings; the worker sorts jobs into one map per priority and serves the most urgent
 * non-empty map in location order. stop() must end the worker before the sources are destroyed.
 */
#include "AESampleManager.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "AEKeepLoaded.h"
#include "AELoopedSample.h"
#include "AEQespSample.h"
#include "AESplicedSample.h"
#include "AEWavSample.h"
#include "FileWaits.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "VqException.h"

namespace {

// Parts are compared by identity, not by name. A source of another type fails the cast and so
// counts as different, which lets keepDerived() pass in whatever holds the name.
bool sameSplice(iAESampleDataSupplier* a, iAESampleDataSupplier* b) {
    auto* x = dynamic_cast<cAESplicedSample*>(a);
    auto* y = dynamic_cast<cAESplicedSample*>(b);
    return x && y && x->getFirst() == y->getFirst() && x->getSecond() == y->getSecond() &&
           x->getSplicePoint() == y->getSplicePoint() &&
           x->getSecondOffset() == y->getSecondOffset();
}

bool sameLoop(iAESampleDataSupplier* a, iAESampleDataSupplier* b) {
    auto* x = dynamic_cast<cAELoopedSample*>(a);
    auto* y = dynamic_cast<cAELoopedSample*>(b);
    return x && y && x->getInner() == y->getInner() && x->getLoopStart() == y->getLoopStart() &&
           x->getLoopEnd() == y->getLoopEnd();
}

// Guards gStreaming, which is copied whole in both directions. A manager takes its copy in the
// constructor, so a later change does not alter one that already exists.
std::mutex gStreamingMutex;
sSampleStreamingSettings gStreaming;

}  // namespace

void setSampleStreamingSettings(const sSampleStreamingSettings& settings) {
    std::lock_guard<std::mutex> lock(gStreamingMutex);
    gStreaming = settings;
}

sSampleStreamingSettings getSampleStreamingSettings() {
    std::lock_guard<std::mutex> lock(gStreamingMutex);
    return gStreaming;
}

// Two names are the same key when neither sorts before the other, so "Kick" and "KICK" share one
// entry.
bool scAESampleManager::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return compareNoCase(a, b) < 0;
}

std::shared_ptr<scAESampleManager> createSampleManager() {
    return std::make_shared<scAESampleManager>();
}

scAESampleManager::scAESampleManager()
    : fJobRing(kJobRingCapacity), fReleaseRing(kReleaseRingCapacity) {
    // Without streamWav no cache exists, and the later tests of fWavCache choose the other path. A
    // ceiling of zero or less selects the default one, and a stall limit of zero or less leaves
    // the cache's own limit in place.
    const sSampleStreamingSettings settings = getSampleStreamingSettings();
    if (settings.streamWav)
        fWavCache.reset(new cAEWavCache(settings.cacheCeiling > 0 ? settings.cacheCeiling
                                                                  : cAEWavCache::defaultCeiling()));
    if (fWavCache && settings.stallLimitMilliseconds > 0)
        fWavCache->setStallLimit(std::chrono::milliseconds(settings.stallLimitMilliseconds));
    sem_init(&fWake, 0, 0);
}

// The worker is joined first, because it calls into the sources destroyed below. fPending holds
// bare pointers into the registry, so it is emptied before those sources go.
scAESampleManager::~scAESampleManager() {
    stop();
    fPending.clear();
    if (fWavCache && !fWavCache->closeReads(std::chrono::milliseconds(2000))) {
        // A reader still waits in a file read: the sample it returns to stays until it does, and
        // the code too (the host may unload the plug-in next). The rest goes now.
        VEMORA_TRACE("Warning! A sample file read has not returned; its sample stays in memory until it does.");
        keepOwnLibraryLoaded();
        cAEWavReaders& readers = fWavCache->readers();
        for (auto& entry : fRegistry) {
            auto* wav = dynamic_cast<cAEWavSample*>(entry.second.get());
            if (!wav)
                continue;
            // Derived sources go first (below); none of them touches its parts as it goes.
            wav->detachFromCache();
            // Ownership moves out of the registry, whose entry stays behind with a null pointer.
            // The readers keep a sample that a read still returns to; when they decline, it is
            // freed here.
            std::unique_ptr<cAEWavSample> kept(wav);
            (void)entry.second.release();
            if (!readers.keepUntilReturned(kept))
                kept.reset();
        }
    }
    // The cache goes after the registry, since the WAV sources were built with a bare pointer to
    // it.
    fUnnamed.clear();
    fRegistry.clear();
    fWavCache.reset();
    sem_destroy(&fWake);
}

// Finishes the WAV headers queued by onResourceFound() and drops the files that fail. With nothing
// pending it returns at once, so callers can run it before every lookup.
void scAESampleManager::collectRegistrations() {
    if (fPending.empty())
        return;
    // The batch is swapped out first, so each pending entry is handled by one call.
    std::vector<sPending> pending;
    pending.swap(fPending);
    if (fWavCache)
        fWavCache->readers().wake();  // for the reads queued since the last batch woke them
    const int64_t since = aewav::steadyNanoseconds();
    // Every header was queued at once; they are taken in order, waiting while reads return.
    // Once none has returned for a while, or for the stall limit in all, the rest are taken as
    // they come in (their samples play as silence until then).
    const int64_t deadline = since + (fWavCache ? fWavCache->getStallNanoseconds() : 0);
    const filewaits::cScope waiting;
    for (sPending& p : pending) {
        try {
            (void)p.sample->finishHeader(since, kRegistrationIdle, deadline);
        } catch (const std::exception& e) {
            // One bad file does not stop the batch: its error is kept for finishRegistration() and
            // its registry entry is erased, so findSample() then returns null for that name.
            fRegistrationErrors.push_back(p.folder + p.name + ": " + e.what());
            tracePrintf("Kit loading: %s%s: %s", p.folder.c_str(), p.name.c_str(), e.what());
            fRegistry.erase(p.baseName);
        } catch (...) {
            fRegistrationErrors.push_back(p.folder + p.name + ": unknown error");
            fRegistry.erase(p.baseName);
        }
    }
}

std::vector<std::string> scAESampleManager::getGivenUpFiles() {
    return fWavCache ? fWavCache->readers().getGivenUp() : std::vector<std::string>();
}

std::vector<std::string> scAESampleManager::finishRegistration() {
    collectRegistrations();
    std::vector<std::string> errors;
    // The swap empties the stored list, so a second call does not report the same errors again.
    errors.swap(fRegistrationErrors);
    return errors;
}

// Puts the low 32 bits of the folder hash in the upper half and the offset in KiB in the lower
// half, so that jobs of one folder sort together by position. Byte offset 5000000 becomes 4882.
// Offsets from 0 up to 4 TiB stay clear of the hash half.
int64_t scAESampleManager::computeLocationKey(const std::string& folder, int64_t byteOffset) {
    const uint64_t hash = hashWideString(narrowToWide(folder));
    return static_cast<int64_t>(hash << 32) | (byteOffset >> 10);
}

// ---- Registry ----

bool scAESampleManager::registerSample(const std::string& name,
                                       std::unique_ptr<iAESampleDataSupplier> source) {
    // A refused source is destroyed when this call ends, because the caller has already given up
    // ownership.
    if (!source || fRegistry.count(name))
        return false;
    fRegistry.emplace(name, std::move(source));
    return true;
}

iAESampleDataSupplier* scAESampleManager::findSample(const std::string& name) {
    // Pending headers are settled before the lookup, so the caller does not get a source that a
    // failed header would still erase.
    collectRegistrations();
    auto it = fRegistry.find(name);
    return it == fRegistry.end() ? nullptr : it->second.get();
}

void scAESampleManager::onResourceFound(const std::string& folder, const std::string& name,
                                        const sResourceEntryRef& entry) {
    if (name.empty() || !entry.hasCatalog())
        return;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return;
    const std::string extension = name.substr(dot);
    if (compareNoCase(extension, ".wav") != 0 && compareNoCase(extension, ".qesp") != 0)
        return;
    sSampleFileRecord record;
    // The extension is not part of the key, so a ".wav" and a ".qesp" file with the same base name
    // compete for one entry.
    record.baseName = name.substr(0, dot);
    // One lookup serves the check and the insertion (names compare case-folded: not cheap).
    const auto place = fRegistry.lower_bound(record.baseName);
    // lower_bound gives the first key not less than the name; if the name is not less than that
    // key either, the two are equal.
    if (place != fRegistry.end() && !fRegistry.key_comp()(record.baseName, place->first))
        return;  // the first file found under a name wins
    record.mainEntry = entry;
    iVqResourceCatalog& catalog = *entry.getCatalog();
    int32_t high = 0;
    int32_t low = 0;
    int path[1024];
    catalog.getLocation(entry.getIndex(), high, low, 1023, path);
    // The location arrives as two signed halves. Each goes through uint32_t first, or a low half
    // with its top bit set would sign-extend and overwrite the high half.
    record.mainLocationKey = computeLocationKey(
        folder, static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                     static_cast<uint32_t>(low)));

    const WideString wideName = entry.getName();
    const size_t wideDot = wideName.rfind(u'.');
    // Looks in the same catalog for a file with the same base name and the extension ".pre". When
    // there is none, or its name would not fit the buffer, the companion fields keep their
    // defaults.
    if (wideDot != WideString::npos) {
        const WideString companionName = wideName.substr(0, wideDot) + u".pre";
        if (companionName.size() <= kVqResourceNameBufferSize - 1) {
            int buffer[kVqResourceNameBufferSize];
            wideStringToIntArray(companionName, kVqResourceNameBufferSize - 1, buffer);
            const int32_t index = catalog.findIndex(buffer);
            if (index >= 0) {
                record.companionEntry = sResourceEntryRef(entry.getCatalog(), index);
                catalog.getLocation(index, high, low, 1023, path);
                record.companionLocationKey = computeLocationKey(
                    folder,
                    static_cast<int64_t>(
                        (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                        static_cast<uint32_t>(low)));
            }
        }
    }
    const WideString fileName = entry.getName();
    const size_t fileDot = fileName.rfind(u'.');
    if (fWavCache && fileDot != WideString::npos && compareNoCaseWide(fileName.substr(fileDot), u".wav") == 0) {
        // Its header is read side by side with the other files' ones; collectRegistrations()
        // waits for them.
        if (fPending.size() == fPending.capacity())
            fPending.reserve(std::max<size_t>(64, 2 * fPending.capacity()));
        std::unique_ptr<cAEWavSample> sample(new cAEWavSample(this, fWavCache.get(), record, false));
        // Taken before the move, which leaves the unique_ptr empty; the registry owns the sample
        // from then on.
        cAEWavSample* queued = sample.get();
        fRegistry.emplace_hint(place, record.baseName, std::move(sample));
        fPending.push_back(sPending{folder, name, record.baseName, queued});
        return;
    }
    // The hint is still valid, as nothing was inserted since the lookup. If openSample throws, the
    // registry stays as it was.
    fRegistry.emplace_hint(place, record.baseName, openSample(this, record));
}

// Takes a newly built derived source and returns the one to use: itself, or an equal one already
// kept, in which case the new one is destroyed on return. Equal requests thus share one source and
// its loaded data.
iAESampleDataSupplier* scAESampleManager::keepDerived(
    std::unique_ptr<iAESampleDataSupplier> source,
    bool (*same)(iAESampleDataSupplier*, iAESampleDataSupplier*)) {
    auto it = fRegistry.find(source->getName());
    if (it == fRegistry.end()) {
        // The pointer is saved first because the move empties source, while the name and the
        // result are still needed.
        iAESampleDataSupplier* kept = source.get();
        fRegistry.emplace(kept->getName(), std::move(source));
        return kept;
    }
    if (same(it->second.get(), source.get()))
        return it->second.get();
    // Another source holds the name (a file, or a splice of the same parts at other
    // points): never hand that one out in place of this.
    for (auto& other : fUnnamed)
        if (same(other.get(), source.get()))
            return other.get();
    // The vector holds pointers, so its growth does not move the sources already handed out.
    fUnnamed.push_back(std::move(source));
    return fUnnamed.back().get();
}

iAESampleDataSupplier* scAESampleManager::getSplicedSample(iAESampleDataSupplier* first,
                                                           int splicePoint,
                                                           iAESampleDataSupplier* second,
                                                           int secondOffset) {
    // Checked before construction, so a derived source has real parts. The message is built with
    // "?" for a null part instead of calling getName() on it.
    if (!first || !second || splicePoint < 0 || secondOffset < 0) {
        const std::string text = "Invalid splice (" + (first ? first->getName() : std::string("?")) +
                                 "->" + (second ? second->getName() : std::string("?")) + " at " +
                                 intToString(splicePoint) + ", " + intToString(secondOffset) + ")";
        VEMORA_THROW(xVqFormatException(text.c_str()));
    }
    return keepDerived(std::unique_ptr<iAESampleDataSupplier>(
                           new cAESplicedSample(first, splicePoint, second, secondOffset)),
                       sameSplice);
}

iAESampleDataSupplier* scAESampleManager::getLoopedSample(iAESampleDataSupplier* inner,
                                                          int loopStart, int loopEnd) {
    // An end equal to the start is refused too, as such a loop would hold no frames.
    if (!inner || loopStart < 0 || loopEnd <= loopStart) {
        const std::string text = "Invalid loop (" + (inner ? inner->getName() : std::string("?")) +
                                 "|" + intToString(loopStart) + ".." + intToString(loopEnd) + ")";
        VEMORA_THROW(xVqFormatException(text.c_str()));
    }
    return keepDerived(
        std::unique_ptr<iAESampleDataSupplier>(new cAELoopedSample(inner, loopStart, loopEnd)),
        sameLoop);
}

// ---- Rings ----

void scAESampleManager::wake() {
    // At most one post per worker wake-up: the semaphore's count stays small.
    if (!fWakePending.exchange(true))
        sem_post(&fWake);
}

void scAESampleManager::waitForWork(uint32_t milliseconds) {
    // The flag must be cleared before the ring is checked. A job pushed earlier is then seen by
    // isEmpty(), and one pushed later finds the flag clear and posts the semaphore, so neither is
    // slept through.
    fWakePending.store(false);
    if (!fJobRing.isEmpty() || fStop.load())
        return;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // sem_timedwait rejects a nanosecond part of one second or more. With 1500 ms added at 0.7 s
    // past a second, 1200000000 ns becomes one more second and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // A signal can end the wait early. The deadline is absolute, so retrying does not lengthen the
    // wait.
    while (sem_timedwait(&fWake, &deadline) != 0 && errno == EINTR) {
    }
}

void scAESampleManager::pushJobs(int n, const sSampleLoadJob* jobs) {
    if (fStop.load() || n <= 0 || !jobs)
        return;
    int remaining = n;
    for (;;) {
        // The ring may accept just a part: if 6 of 10 jobs fit, the pointer moves on by 6 and the
        // next round offers the other 4. The worker is woken in each round, since it is the one
        // that makes room.
        const int pushed = fJobRing.push(remaining, jobs);
        if (pushed < remaining)
            VEMORA_TRACE("Warning! Sample manager job queue overloaded (causing a wait). Pushed %d out of %d.",
                         pushed, remaining);
        wake();
        jobs += pushed;
        remaining -= pushed;
        if (remaining <= 0)
            return;
        // Nobody will make room: give up rather than spin for ever.
        if (fStop.load() || !fWorkerRunning.load()) {
            VEMORA_TRACE("Warning! Sample manager not running, %d load jobs dropped.", remaining);
            return;
        }
        BryThreads::yield();
    }
}

bool scAESampleManager::pushRelease(iAESampleDataSupplier* sample,
                                    std::atomic<int32_t>& generation) {
    if (fStop.load() || !sample)
        return false;
    // The number travels with the release, so releases queued before the worker starts
    // still match; it is stored first, so the worker never sees a release its source does
    // not know yet.
    const int32_t number = fReleaseCounter.fetch_add(1) + 1;
    generation.store(number);
    sRelease release;
    release.sample = sample;
    release.number = number;
    // Does not wake the worker: an idle one finds the release when a job wakes it or its timed
    // wait ends. If the ring is full, the number is stored already but no queued release carries
    // it.
    return fReleaseRing.push(release);
}

void scAESampleManager::drainRings() {
    while (fJobRing.pop(kJobsPerTake, nullptr) > 0) {
    }
    while (fReleaseRing.pop(kJobsPerTake, nullptr) > 0) {
    }
}

// ---- Worker ----

void scAESampleManager::start() {
    // Headers are settled on the calling thread before the worker exists.
    collectRegistrations();
    // stop() does not clear fStarted, so a stopped manager is not started again.
    if (fStarted.exchange(true))
        return;
    setPriority(0);
    // Both flags are set before the thread exists, so run() does not leave at once and a
    // pushJobs() caller with a full ring waits for room.
    fStop.store(false);
    fWorkerRunning.store(true);
    try {
        BryThreads::Thread::start();
    } catch (...) {
        // Without this, a pushJobs() caller facing a full ring would wait for a worker that does
        // not exist.
        fWorkerRunning.store(false);
        throw;
    }
}

void scAESampleManager::stop() {
    fStop.store(true);
    // Posts directly instead of through wake(), which would skip the post if the pending flag were
    // already set.
    sem_post(&fWake);
    drainRings();
    if (fStarted.load())
        waitForExit();  // joins once; later calls return at once
    fWorkerRunning.store(false);
    // Drained again for entries pushed by threads that had passed their fStop test before the flag
    // was set.
    drainRings();
}

bool scAESampleManager::isIdle() {
    // Reads the worker went on from come back to it as jobs (unless they stall).
    return !fBusy.load() && fJobRing.isEmpty() && !(fWavCache && fWavCache->readers().hasWorkerReadsOut());
}

void scAESampleManager::serveReleases() {
    if (fReleaseRing.isEmpty())
        return;
    // While jobs are queued, releases are served only as long as they fill more than half the
    // ring. The pop comes last in the condition, so an entry leaves the ring only when it will be
    // served.
    sRelease release;
    // Releases wait while requests do, unless they pile up.
    while (!fStop.load() &&
           (fJobRing.isEmpty() ||
            fReleaseRing.getCount() > static_cast<int32_t>(kReleaseRingCapacity / 2)) &&
           fReleaseRing.pop(release))
        release.sample->unload(release.number);
}

// Moves queued jobs from the ring into the map of their priority, with progress 0.
void scAESampleManager::takeJobs() {
    sSampleLoadJob taken[kJobsPerTake];
    while (!fStop.load()) {
        const int n = fJobRing.pop(kJobsPerTake, taken);
        if (n <= 0)
            break;
        for (int i = 0; i < n; ++i) {
            sSampleLoadJob job = taken[i];
            if (!job.sample)
                continue;
            // The clamp keeps the index below within 0..3: priority 0 becomes 1 and priority 9
            // becomes 4.
            job.priority = std::min(std::max(job.priority, kSampleLoadPriorityUrgent),
                                    kSampleLoadPriorityLowest);
            // emplace leaves an existing equal job alone, so asking again for the same range does
            // not reset its progress.
            fJobMaps[job.priority - 1].emplace(job, 0);
        }
    }
}

// Needs a non-empty map, because the loop serves a step before it tests anything. It returns when
// the map is empty, when something new is queued, or on stop, so that run() can choose again.
void scAESampleManager::serveJobs(tJobMap& jobs) {
    // A circular sweep in location order, from the last job served.
    auto it = jobs.lower_bound(fLastServed);
    if (it == jobs.end())
        it = jobs.begin();
    do {
        if (fYieldRequest.exchange(false))
            BryThreads::yield();
        fLastServed = it->first;
        // A reference to the map's own key, valid until the erase below.
        const sSampleLoadJob& job = it->first;
        int progress;
        try {
            progress = job.sample->serviceLoadRequest(job, it->second);
            // A job at cluster 5 that returns 5 again is removed; kept, it would be served over
            // and over and block the jobs behind it.
            if (progress <= it->second)
                progress = job.clusterCount;  // no step forward: the job cannot finish
        } catch (...) {
            VEMORA_TRACE("Warning! Exception caught when executing load job %s %d:%d (removing job)",
                         job.sample->getName().c_str(), job.firstCluster, job.clusterCount);
            progress = job.clusterCount;
        }
        if (progress >= job.clusterCount) {
            // The iterator is left on the next job, or on the first one after the last.
            it = jobs.erase(it);
            if (it == jobs.end())
                it = jobs.begin();
        } else {
            // The iterator stays put, so the same job gets the next step, and the stored progress
            // lets it resume after an interruption.
            it->second = progress;
        }
    } while (!jobs.empty() && fJobRing.isEmpty() && fReleaseRing.isEmpty() && !fStop.load());
}

// The worker's loop: releases first, then new jobs into the maps, then one map. The thread name
// has 14 characters, within the Linux limit of 15.
void scAESampleManager::run() {
    // Named, so that a crash report shows whose thread it is.
    pthread_setname_np(pthread_self(), "pelmor-samples");
    cTraceScope scope(isTraceEnabled());
    scope.enter("scAESampleManager::run");
    while (!fStop.load()) {
        try {
            // Set before the rings are popped, so that isIdle() counts jobs that have left the
            // ring but sit in a map.
            fBusy.store(true);
            if (fWavCache)
                fWavCache->traceStalledReads();
            serveReleases();
            takeJobs();
            tJobMap* chosen = nullptr;
            // Index 0 holds priority 1, so the first non-empty map is the most urgent. The choice
            // is made afresh in each pass, which lets a new urgent job overtake a long sweep at
            // the next step.
            for (tJobMap& jobs : fJobMaps) {
                if (!jobs.empty()) {
                    chosen = &jobs;
                    break;
                }
            }
            if (!chosen) {
                // Reached only when all the maps are empty. The wait is timed, so releases and
                // stalled reads are looked at even if no job arrives.
                fBusy.store(false);
                waitForWork(kIdleWaitMilliseconds);
                continue;
            }
            serveJobs(*chosen);
        } catch (...) {
            // The exception ends this pass only; jobs left in the maps are tried again in the next
            // one.
            tracePrintf("scAESampleManager::run unknown exception");
        }
    }
    fBusy.store(false);
    // Lets a pushJobs() caller that is waiting for room give up once the loop has ended.
    fWorkerRunning.store(false);
}
