#include "GuardedReads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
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

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(tClock::now().time_since_epoch()).count();
}

tClock::time_point clockAt(int64_t nanoseconds) {
    return tClock::time_point(std::chrono::duration_cast<tClock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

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
    // When the job was queued, then whenever one of its file calls returned (steady ns).
    std::atomic<int64_t> lastReturn{0};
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

void execute(sJob& job) {
    filewaits::callReturnedSlot() = &job.lastReturn;
    try {
        job.work();
    } catch (...) {
        job.error = std::current_exception();
    }
    filewaits::callReturnedSlot() = nullptr;
}

// Tells the caller, or when it gave up, that the file answers again.
void finish(const std::shared_ptr<sJob>& job) {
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

// The readers: a few threads kept for the reads that follow (a boot reads one file after
// another), and one more whenever a read waits while every reader is busy (a read that hangs
// keeps its reader), up to kMaxReaders. The idle readers end when the library goes (or the
// process exits); readers in a read are left to it, and then the pool is never freed (a reader
// comes back into it at any time).
constexpr size_t kIdleReadersKept = 2;
constexpr size_t kMaxReaders = 32;

struct sReader {
    std::thread thread;
    bool busy = false;
};

struct sPool {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::shared_ptr<sJob>> queue;
    std::map<std::thread::id, sReader> readers;
    std::vector<std::thread> ended;  // readers that left, to be joined
    size_t idle = 0;
    bool closed = false;
    pid_t process = ::getpid();  // a forked child has none of these readers
};

std::atomic<sPool*> gPool{nullptr};
std::atomic<bool> gPoolClosed{false};  // the library goes: reads are read on the caller's thread

// Null once the pool has closed.
sPool* pool() {
    if (gPoolClosed.load())
        return nullptr;
    sPool* expected = gPool.load();
    if (expected && expected->process == ::getpid())
        return expected;
    // None yet, or a forked child's copy of its parent's: a fresh one (the copy is left as is,
    // its mutex may have been held at the fork).
    sPool* fresh = new sPool;
    if (!gPool.compare_exchange_strong(expected, fresh)) {
        delete fresh;
        return expected;
    }
    return fresh;
}

// Set on the readers: a thread of the pool that runs the close (exit called from a signal handler
// that ran on it) neither joins itself nor takes the pool's lock, which it may hold.
thread_local bool tOnReader = false;

void serve(sPool* p) {
    pthread_setname_np(pthread_self(), "pelmor-resread");
    tOnReader = true;
    std::unique_lock<std::mutex> lock(p->mutex);
    ++p->idle;
    for (;;) {
        p->work.wait(lock, [p] { return p->closed || !p->queue.empty(); });
        --p->idle;
        if (p->closed)
            break;  // a read queued now is given up by its caller
        std::shared_ptr<sJob> job = std::move(p->queue.front());
        p->queue.pop_front();
        auto self = p->readers.find(std::this_thread::get_id());
        if (self != p->readers.end())
            self->second.busy = true;
        lock.unlock();
        bool leave = false;
        {
            // Once exit has begun the read is left (its caller gives up): what it would reach,
            // the library's statics, may be going.
            const filewaits::cOwnWork work;
            if (work)
                execute(*job);
            lock.lock();
            self = p->readers.find(std::this_thread::get_id());
            if (self != p->readers.end())
                self->second.busy = false;
            // Counted free before its caller hears of the result: the caller's next read takes it.
            leave = p->closed || (p->idle >= kIdleReadersKept && p->queue.empty());
            if (!leave)
                ++p->idle;
            lock.unlock();
            if (work) {
                finish(job);
                job.reset();
            } else {
                {
                    std::lock_guard<std::mutex> jobLock(job->mutex);
                    job->error = std::make_exception_ptr(xExitBegun());
                    job->done = true;
                }
                job->finished.notify_all();
                keepUntilTheProcessEnds(std::move(job));
            }
        }
        lock.lock();
        if (leave)
            break;
    }
    // Leaves the pool; the next read (or the close) joins the thread.
    auto self = p->readers.find(std::this_thread::get_id());
    if (self != p->readers.end()) {
        p->ended.push_back(std::move(self->second.thread));
        p->readers.erase(self);
    }
}

void joinEnded(sPool& p) {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        ended.swap(p.ended);
    }
    for (std::thread& t : ended)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
        else if (t.joinable())
            t.detach();
}

// Queues the job for a reader. False when there is no reader for it and none can be started:
// the caller reads it itself.
bool submit(const std::shared_ptr<sJob>& job) {
    sPool* const made = pool();
    if (!made)
        return false;
    sPool& p = *made;
    joinEnded(p);
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.closed)
        return false;
    p.queue.push_back(job);
    if (p.idle >= p.queue.size()) {
        p.work.notify_one();
        return true;
    }
    if (p.readers.size() >= kMaxReaders)
        return true;  // waits for a reader whose read returns, on the caller's clock
    try {
        std::thread thread(serve, &p);
        const std::thread::id id = thread.get_id();
        p.readers[id].thread = std::move(thread);
    } catch (const std::system_error& e) {
        tracePrintf("Warning! No reader thread for %s (%s).", job->what.c_str(), e.what());
        if (p.readers.empty()) {
            p.queue.pop_back();
            return false;
        }
    }
    return true;
}

// Takes the job off the queue if no reader has taken it yet.
bool unqueue(const std::shared_ptr<sJob>& job) {
    sPool* const made = gPool.load();
    if (!made)
        return false;
    sPool& p = *made;
    std::lock_guard<std::mutex> lock(p.mutex);
    auto found = std::find(p.queue.begin(), p.queue.end(), job);
    if (found == p.queue.end())
        return false;
    p.queue.erase(found);
    return true;
}

// The idle readers end with the library; a reader in a read is left to it (the read has kept
// the code loaded, or its caller, a host call, is still inside). An exit handler, not a static's
// destructor: it runs also when exit leaves the statics to a reader still at work, so that the
// readers that ended are joined.
void closeReaders() {
    gPoolClosed.store(true);
    sPool* const made = gPool.load();
    if (!made || made->process != ::getpid())
        return;  // none, or a forked child's copy without its readers
    // A reader runs this only at exit (a reader never unloads the library): the pool is left as
    // it is, its threads to the process's end.
    if (tOnReader)
        return;
    sPool& p = *made;
    std::vector<std::thread> joined;
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.closed = true;
        for (auto& [id, reader] : p.readers)
            if (reader.busy) {
                reader.thread.detach();
                busy = true;
            } else {
                joined.push_back(std::move(reader.thread));
            }
        p.readers.clear();
        busy = busy || !p.queue.empty();  // its caller still looks for it there
        for (std::thread& t : p.ended)
            joined.push_back(std::move(t));
        p.ended.clear();
    }
    p.work.notify_all();
    for (std::thread& t : joined)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
        else if (t.joinable())
            t.detach();
    // No reader left in it: the pool goes with the library (else it stays for the readers).
    sPool* expected = made;
    if (!busy && gPool.compare_exchange_strong(expected, nullptr))
        delete made;
}
[[maybe_unused]] const bool gCloseReadersAtExit = std::atexit(closeReaders) == 0;

// What keepUntilTheProcessEnds keeps: a list that a global holds, so it is never freed and
// never counted as lost.
struct sKept {
    std::shared_ptr<void> held;
    sKept* next = nullptr;
};
std::atomic<sKept*> gKeptToTheEnd{nullptr};

}  // namespace

void keepUntilTheProcessEnds(std::shared_ptr<void> held) {
    auto* kept = new sKept{std::move(held)};
    kept->next = gKeptToTheEnd.load();
    while (!gKeptToTheEnd.compare_exchange_weak(kept->next, kept)) {
    }
}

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

bool isGuardedReadStallText(const std::string& text) {
    return text.find("did not answer") != std::string::npos || text.find("does not answer") != std::string::npos;
}

int guardedReadThreads() {
    sPool* const p = gPool.load();
    if (!p)
        return 0;
    std::lock_guard<std::mutex> lock(p->mutex);
    return static_cast<int>(p->readers.size());
}

namespace {

// Hands the read to a reader. Null when there was none to be had and the read ran here.
// Throws at once for a file that has not answered since a read of it stalled.
std::shared_ptr<sJob> startGuardedRead(const std::string& fileKey, const std::string& what, std::function<void()> work) {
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
    job->lastReturn.store(nowNanoseconds());
    if (!submit(job)) {
        // No reader to be had: read here, as before.
        job->work();
        return nullptr;
    }
    return job;
}

// Waits for a read that startGuardedRead handed to a reader, as runGuardedRead does.
void awaitGuardedRead(const std::shared_ptr<sJob>& job) {
    const std::chrono::milliseconds limit = guardedReadStallLimit();
    const std::string& fileKey = job->fileKey;
    const std::string& what = job->what;
    // The read is waited for while its file calls return, each within the patience: a slow file
    // that answers is read however long it takes, one that stopped is given up. Once a read of
    // this boot stalled, the patience is short (the boot waits about one stall limit for files
    // that hang), yet still longer than a slow share's call.
    const std::chrono::milliseconds patience =
        tScopeDepth > 0 && tScopeStalled ? std::min(limit, kGuardedReadPatienceAfterStall) : limit;
    const int64_t patienceNs = std::chrono::duration_cast<std::chrono::nanoseconds>(patience).count();
    std::unique_lock<std::mutex> lock(job->mutex);
    bool done = false;
    {
        // Once the process exits, the read is left at once: exit waits for this call.
        constexpr int64_t kExitPollNs = 100'000'000;
        const filewaits::cScope waiting;
        for (;;) {
            const int64_t until = std::min(job->lastReturn.load() + patienceNs, nowNanoseconds() + kExitPollNs);
            done = job->finished.wait_until(lock, clockAt(until), [&] { return job->done; });
            // A reader that waits here for reads of its own passes their progress on to
            // whoever watches it.
            if (std::atomic<int64_t>* watched = filewaits::callReturnedSlot()) {
                const int64_t returned = job->lastReturn.load();
                if (returned > watched->load())
                    watched->store(returned);
            }
            if (done || filewaits::exiting() || nowNanoseconds() >= job->lastReturn.load() + patienceNs)
                break;
        }
    }
    if (done) {
        lock.unlock();
        // A slow file is worth a line: support sees where an open's time went.
        if (const double took = secondsSince(job->started); took >= 1.0)
            tracePrintf("A read of %s (%s) took %.1f s.", what.c_str(), fileKey.c_str(), took);
        if (job->error)
            std::rethrow_exception(job->error);
        return;
    }
    if (filewaits::exiting()) {
        // Left because the process exits, not because the file stopped: nothing is marked and the
        // code is not pinned (no unload follows an exit, and exit begins at an unload only once
        // no call is inside, so no read is waited for then). The read goes on alone on its reader,
        // which owns what it touches; one not started yet never starts.
        unqueue(job);
        lock.unlock();
        tracePrintf("A read of %s (%s) was left after %.1f s: the process exits.", what.c_str(), fileKey.c_str(),
                    secondsSince(job->started));
        throw xExitBegun();
    }
    const double waited = secondsSince(job->started);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f", waited);
    if (unqueue(job)) {
        // Every reader is held by reads that do not answer: this file was never asked.
        lock.unlock();
        if (tScopeDepth > 0)
            tScopeStalled = true;
        tracePrintf("Warning! %s (%s) was not read: every reader waits on a file that does not answer.",
                    what.c_str(), fileKey.c_str());
        VEMORA_THROW(xVqException(("Could not read " + what + ": every reader waits on files that did not answer within " +
                                   seconds + " s")
                                      .c_str()));
    }
    // The read goes on alone on its reader, in code that must stay loaded until it returns.
    keepOwnLibraryLoaded();
    {
        sStalled& s = stalled();
        std::lock_guard<std::mutex> stalledLock(s.mutex);
        ++s.files[fileKey];
        ++s.outstanding;
    }
    job->abandoned = true;
    lock.unlock();
    gStallCount.fetch_add(1);
    if (tScopeDepth > 0)
        tScopeStalled = true;
    tracePrintf("Warning! A read of %s (%s) has not answered for %.1f s (%.1f s in all): given up; the file "
                "counts as stalled until the read returns.",
                what.c_str(), fileKey.c_str(), static_cast<double>(patience.count()) / 1000.0, waited);
    VEMORA_THROW(xVqException(
        ("Could not read " + what + ": " + fileKey + " did not answer within " + seconds + " s").c_str()));
}

}  // namespace

void runGuardedRead(const std::string& fileKey, const std::string& what, std::function<void()> work) {
    if (const std::shared_ptr<sJob> job = startGuardedRead(fileKey, what, std::move(work)))
        awaitGuardedRead(job);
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

cHostReadScope::cHostReadScope() {
    if (tScopeDepth++ == 0)
        tScopeStalled = false;
}

cHostReadScope::~cHostReadScope() {
    if (--tScopeDepth == 0)
        tScopeStalled = false;
}

bool cHostReadScope::anyStalled() { return tScopeDepth > 0 && tScopeStalled; }

namespace {

// A read slower than this is not a local disk's: the reads after it go side by side.
constexpr std::chrono::milliseconds kSlowRead{50};
// Whether the last reads run through runGuardedReadsSideBySide were slow.
std::atomic<bool> gReadsSlow{false};

}  // namespace

std::vector<std::exception_ptr> runGuardedReadsSideBySide(std::vector<sGuardedRead> reads) {
    const size_t n = reads.size();
    std::vector<std::exception_ptr> errors(n);
    // The longest a read of this batch took on its reader (ns); the reader's copy may outlive us.
    auto longest = std::make_shared<std::atomic<int64_t>>(0);
    const int64_t slowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kSlowRead).count();
    for (sGuardedRead& read : reads)
        read.work = [work = std::move(read.work), longest] {
            const int64_t start = nowNanoseconds();
            work();
            const int64_t took = nowNanoseconds() - start;
            if (took > longest->load())
                longest->store(took);
        };
    // A thread already inside a guarded read (a walk) is watched as it reads: it reads here.
    const bool onReader = filewaits::callReturnedSlot() != nullptr;
    size_t i = 0;
    // One after another while the reads are fast: a local disk starts no reader for them.
    for (; i < n && !gReadsSlow.load(); ++i) {
        try {
            if (onReader)
                reads[i].work();
            else
                runGuardedRead(reads[i].fileKey, reads[i].what, std::move(reads[i].work));
        } catch (...) {
            errors[i] = std::current_exception();
        }
        if (longest->load() >= slowNs)
            gReadsSlow.store(true);
    }
    // The rest side by side, a few at a time, each waited for in turn (as long as its own calls
    // return) and its result taken in the order given.
    std::vector<std::shared_ptr<sJob>> jobs(n);
    size_t next = i;
    const size_t first = i;
    for (; i < n; ++i) {
        for (; next < n && next < i + kGuardedReadsAtOnce; ++next) {
            try {
                jobs[next] = startGuardedRead(reads[next].fileKey, reads[next].what, std::move(reads[next].work));
            } catch (...) {
                errors[next] = std::current_exception();
            }
        }
        if (!jobs[i])
            continue;
        try {
            awaitGuardedRead(jobs[i]);
        } catch (...) {
            errors[i] = std::current_exception();
        }
        jobs[i].reset();
    }
    // Back to one after another once a batch read fast throughout.
    if (first < n)
        gReadsSlow.store(longest->load() >= slowNs);
    return errors;
}

namespace {

// Opens a walk's sub-catalogs on the guarded readers, side by side once reads are slow.
class cGuardedCatalogOpener : public iCatalogOpener {
public:
    explicit cGuardedCatalogOpener(std::string what) : fWhat(std::move(what)) {}

    size_t openTogether() override { return gReadsSlow.load() ? kGuardedReadsAtOnce : 1; }

    void open(const std::shared_ptr<iVqResourceCatalog>& catalog, const std::vector<int32_t>& indices,
              std::vector<std::shared_ptr<iVqResourceCatalog>>& opened) override {
        auto results = std::make_shared<std::vector<std::shared_ptr<iVqResourceCatalog>>>(indices.size());
        std::vector<sGuardedRead> reads;
        reads.reserve(indices.size());
        for (size_t k = 0; k < indices.size(); ++k) {
            const int32_t index = indices[k];
            reads.push_back({guardedReadFileKey(sResourceEntryRef(catalog, index)), fWhat,
                             [catalog, index, results, k] { (*results)[k] = catalog->openCatalog(index); }});
        }
        const std::vector<std::exception_ptr> errors = runGuardedReadsSideBySide(std::move(reads));
        // A sub-catalog that did not answer ends the walk: a walk kept without it would hide
        // its files for good.
        for (const std::exception_ptr& error : errors)
            if (error)
                std::rethrow_exception(error);
        opened = std::move(*results);
    }

private:
    std::string fWhat;
};

}  // namespace

void warmScanGuarded(std::shared_ptr<iIOResourceInstance> io, const std::string& domain) {
    if (!io || isScanCached(domain))
        return;
    runGuardedRead("domain " + domain, "the files of " + domain, [io, domain] {
        std::shared_ptr<cScanForResources> scanner = createScanForResources();
        cGuardedCatalogOpener opener("the files of " + domain);
        scanner->setCatalogOpener(&opener);
        scanner->scan(*io, domain, false, false, false);
    });
}
