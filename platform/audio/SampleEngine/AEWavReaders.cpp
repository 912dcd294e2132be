#include "AEWavReaders.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "AEWavSample.h"
#include "FileWaits.h"
#include "LogUtils.h"

namespace aewav {

int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace aewav

using aewav::steadyNanoseconds;

void* mapReadBuffer(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return p;
}

void unmapReadBuffer(void* p, size_t bytes) { munmap(p, bytes); }

namespace {

std::chrono::steady_clock::time_point steadyTime(int64_t nanoseconds) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

// The files whose read is out, across every cache of the process: a cache closed with a read
// out leaves it to its reader, and a cache opened next must not send the same file another.
// Held by every cache's shared state, so a reader that returns after the process's statics are
// gone still finds it.
struct sFilesOut {
    std::mutex mutex;
    std::unordered_map<std::string, uint32_t> ids;  // file and folder keys
    struct sOut {
        int64_t started = 0;  // the stall clock of the read out
        // Caches with a read of the file waiting for that one.
        std::vector<std::weak_ptr<cAEWavReaders::sShared>> waiting;
    };
    std::unordered_map<uint32_t, sOut> out;
};

std::shared_ptr<sFilesOut> filesOut() {
    static const std::shared_ptr<sFilesOut> files = std::make_shared<sFilesOut>();
    return files;
}

std::atomic<cAEWavReaders::tRunQueueProbe> gRunQueueProbe{nullptr};

// A reader's kernel figures (ns), through descriptors it opened itself (no path lookup per
// reading): its time on a processor and waiting for one, and with runnable, whether it is on one
// or waiting for one now. False when the kernel does not tell.
struct sFigures {
    int64_t onCpu = 0;
    int64_t waited = 0;
};

bool readFigures(pid_t tid, int schedFd, int statFd, sFigures& figures, bool* runnable) {
    if (schedFd < 0 || (runnable && statFd < 0))
        return false;
    char text[512];
    ssize_t n = pread(schedFd, text, sizeof text - 1, 0);
    if (n <= 0)
        return false;
    text[n] = 0;
    unsigned long long onCpu = 0, waited = 0;
    if (std::sscanf(text, "%llu %llu", &onCpu, &waited) != 2)
        return false;
    figures.onCpu = static_cast<int64_t>(onCpu);
    figures.waited = static_cast<int64_t>(waited);
    if (runnable) {
        n = pread(statFd, text, sizeof text - 1, 0);
        if (n <= 0)
            return false;
        text[n] = 0;
        // "tid (name) S ...": the name may hold anything but the last parenthesis.
        const char* end = std::strrchr(text, ')');
        if (!end || end[1] != ' ' || end[2] == 0)
            return false;
        *runnable = end[2] == 'R';
    }
    if (cAEWavReaders::tRunQueueProbe probe = gRunQueueProbe.load()) {
        figures.waited = probe(tid, runnable);
        return figures.waited >= 0;
    }
    return true;
}

// The calling thread's time on a processor (ns), to the nanosecond (its schedstat lags while it
// runs).
int64_t ownCpuTime() {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0)
        return 0;
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void cAEWavReaders::setRunQueueProbeForTesting(tRunQueueProbe probe) { gRunQueueProbe.store(probe); }

uint32_t cAEWavReaders::fileId(const std::string& key) {
    sFilesOut& files = *filesOut();
    std::lock_guard<std::mutex> lock(files.mutex);
    return files.ids.emplace(key, static_cast<uint32_t>(files.ids.size() + 1)).first->second;
}

struct cAEWavReaders::sShared {
    enum class eState { kStarting, kIdle, kBusy };
    struct sReader {
        std::thread thread;
        eState state = eState::kStarting;
        int64_t taken = 0;  // when it took the read it is busy with
        uint32_t folder = 0;  // of that read
        // Its kernel figures (its thread's schedstat and stat), opened by it as it starts and
        // closed under the mutex as it ends.
        pid_t tid = 0;
        int schedFd = -1;
        int statFd = -1;
        // Its time on a processor and waiting for one as it last read them (waited -1: not
        // known), and when (its own).
        std::atomic<int64_t> baseCpu{0};
        std::atomic<int64_t> baseWaited{-1};
        int64_t baseAt = 0;
        // The time the read under way has spent blocked so far, as last judged, and when.
        int64_t blocked = 0;
        int64_t judgedAt = 0;

        bool figures(sFigures& f, bool* runnable) const { return readFigures(tid, schedFd, statFd, f, runnable); }
        // What a read out for elapsed (ns) has spent blocked, from the figures now and the base.
        int64_t blockedOf(int64_t elapsed, const sFigures& now) const {
            return elapsed - std::max<int64_t>(now.onCpu - baseCpu.load(std::memory_order_relaxed), 0) -
                   std::max<int64_t>(now.waited - baseWaited.load(std::memory_order_relaxed), 0);
        }
    };
    std::shared_ptr<sFilesOut> files = filesOut();
    std::weak_ptr<sShared> weakSelf;
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable finished;  // a read returned or was dropped
    std::deque<std::shared_ptr<sRead>> queue;
    std::vector<std::shared_ptr<sRead>> outstanding;  // queued or being read
    std::list<sReader> readers;
    std::vector<std::thread> ended;  // readers that ended while idle, to be joined
    size_t cap = kDefaultCap;
    size_t maxHeld = kMaxHeld;
    size_t blocked = 0;  // queued reads marked blocked
    size_t unwoken = 0;  // reads queued since the readers were last woken
    bool closed = false;
    // Buffers of reads that returned in time, for the next ones (no allocation per read).
    std::vector<tReadBytes> spare;
    // Reads that returned after the worker gave up on them, by sample.
    std::unordered_map<const cAEWavSample*, std::shared_ptr<sRead>> late;
    std::atomic<int> named{0};
    std::unordered_set<uint32_t> heldFolders;  // scratch for take()
    // When a reader last returned a read (steady ns).
    int64_t lastReturn = 0;
    // Reads that returned slow (kRampAfter or more) one after another, up to the cap.
    size_t slowRun = 0;
    // The time out (steady ns) of the last reads that returned, oldest overwritten first, and the
    // age from which a read is old (worked out again only when a read may be that old).
    int64_t usual[kUsualReads] = {};
    size_t usualCount = 0;
    size_t usualNext = 0;
    int64_t heldAfter = kHeldAfter;
    bool heldAfterStale = false;
    size_t started = 0;  // reader threads started
    // Reads out whose job goes to the worker again when they return (resume set).
    std::atomic<int> resumesOut{0};
    // Reads out that were given up (givenUp set).
    std::atomic<int> givenUpOut{0};

    // Under the mutex.
    void markGivenUp(sRead& read) {
        if (!read.givenUp && !read.done) {
            read.givenUp = true;
            givenUpOut.fetch_add(1);
        }
    }

    // Under the mutex: the read's job goes to the worker again when it returns.
    void setResume(sRead& read) {
        if (!read.resume && !read.done) {
            read.resume = true;
            resumesOut.fetch_add(1);
        }
    }
    // Samples of a closed cache whose reads were still out: each goes once its read returns.
    std::vector<std::unique_ptr<cAEWavSample>> kept;

    // A cache with reads waiting for a file whose read elsewhere returned.
    struct sWake {
        std::shared_ptr<sShared> cache;
        uint32_t file;
    };

    // Under the mutex: the read is over (returned or dropped); its sample may read again.
    // Caches whose reads wait for this file go into wake. Waiters are told by the caller.
    void finish(const std::shared_ptr<sRead>& read, bool mayResume, std::vector<sWake>* wake) {
        read->done = true;
        // Order does not matter here; a kit's registration keeps thousands out.
        auto it = std::find(outstanding.begin(), outstanding.end(), read);
        std::swap(*it, outstanding.back());
        outstanding.pop_back();
        if (!read->taken && read->blocked && blocked > 0)
            --blocked;
        if (read->taken) {
            lastReturn = steadyNanoseconds();
            std::lock_guard<std::mutex> lock(files->mutex);
            auto it = files->out.find(read->sample->fFileId);
            if (it != files->out.end()) {
                if (wake)
                    for (const std::weak_ptr<sShared>& w : it->second.waiting)
                        if (std::shared_ptr<sShared> other = w.lock())
                            wake->push_back({std::move(other), it->first});
                files->out.erase(it);
            }
        }
        read->sample->fReadSince.store(0);
        if (read->givenUp)
            givenUpOut.fetch_sub(1);
        if (mayResume && read->resume) {
            if (read->leftBehind && read->what == eWhat::kData && read->delivered > 0) {
                // The worker takes these bytes when its job comes back, instead of reading again.
                // One per sample, which it lets go when it unloads: no more than its head or a
                // cluster, which the worker is about to load anyway.
                late[read->sample] = read;
                // Taken before the worker starts more reads: returned data does not pile up.
                sSampleLoadJob take = read->resumeJob;
                take.priority = kSampleLoadPriorityUrgent;
                take.clusterCount = 1;
                read->sample->fManager->pushJobs(1, &take);
            }
            read->sample->fManager->pushJobs(1, &read->resumeJob);
        }
        // After the job is queued: the worker does not count as idle in between.
        if (read->resume)
            resumesOut.fetch_sub(1);
    }

    // Under the mutex: the file's read from another cache returned; reads waiting for it may go.
    // Reads waiting for other files keep waiting, on their own clocks.
    void fileFreed(uint32_t file) {
        for (const std::shared_ptr<sRead>& read : queue)
            if (read->blocked && read->sample->fFileId == file) {
                read->blocked = false;
                --blocked;
                // Its own clock from now: the file answered.
                read->started = steadyNanoseconds();
                read->sample->fReadSince.store(read->started);
            }
    }

    // Under the mutex: the age from which a read is old.
    int64_t oldAfter() {
        if (heldAfterStale) {
            heldAfterStale = false;
            int64_t times[kUsualReads];
            std::copy(usual, usual + usualCount, times);
            int64_t* middle = times + usualCount / 2;
            std::nth_element(times, middle, times + usualCount);
            heldAfter = std::min(std::max(kHeldAfter, *middle * kHeldTimesUsual), kHeldAfterMost);
        }
        return heldAfter;
    }
    bool isOld(int64_t age) { return age >= kHeldAfter && age >= oldAfter(); }
    bool isHeld(const sReader& r, int64_t now) { return r.state == eState::kBusy && isOld(now - r.taken); }
    // Under the mutex: a reader's read returned after elapsed (steady ns).
    void noteReturn(int64_t elapsed) {
        usual[usualNext] = isOld(elapsed) ? oldAfter() : elapsed;
        usualNext = (usualNext + 1) % kUsualReads;
        usualCount = std::min(usualCount + 1, kUsualReads);
        heldAfterStale = true;
    }

    // Under the mutex: how much a busy reader's read counts towards more readers. It is judged by
    // the time it has spent blocked (waiting for the file): its time out less its reader's time
    // on a processor and waiting for one, read while the reader is off the processors and their
    // queues (the kernel's figures are whole then). A read on a busy core that waits for a
    // processor is not slow, nor one that works; one that blocks in the file is.
    size_t slowWeight(sReader& r, int64_t now) {
        if (r.state != eState::kBusy || now - r.taken < kRampAfter)
            return 0;
        if (r.blocked < kSurelySlow && now - r.judgedAt >= kRampAfter / 2) {
            r.judgedAt = now;
            bool runnable = false;
            sFigures figures;
            if (!r.figures(figures, &runnable) || r.baseWaited.load(std::memory_order_relaxed) < 0)
                r.blocked = now - r.taken;  // by the clock alone
            else if (!runnable)
                r.blocked = std::max(r.blocked, r.blockedOf(now - r.taken, figures));
        }
        return r.blocked >= kSurelySlow ? kSlowToGrow : r.blocked >= kRampAfter ? 1 : 0;
    }

    // How long a read has been stalled: one a reader is on, since it was taken; one waiting for
    // another cache's read of its file, on that read's clock; one queued behind other reads, only
    // while no read has returned (a slow disk that answers is waited for, however long the queue).
    int64_t stalledFor(const sRead& read, int64_t now) const {
        if (read.taken)
            return now - read.takenAt;
        if (read.blocked)
            return now - read.started;
        return now - std::max(read.started, lastReturn);
    }

    // Under the mutex (held by lock): waits until done() or deadline. While reads wait, a reader
    // held by an old read is replaced as it turns old. True when done() held.
    template <typename tDone>
    bool waitServing(std::unique_lock<std::mutex>& lock, int64_t deadline, tDone&& done) {
        for (;;) {
            if (done())
                return true;
            const int64_t now = aewav::steadyNanoseconds();
            if (now >= deadline)
                return false;
            serve(now);
            // While reads wait, readers are added as the reads under way turn slow.
            const int64_t recheck = readers.size() < cap ? kRampAfter : kHeldAfter / 8;
            finished.wait_until(lock, steadyTime(queue.size() <= blocked ? deadline : std::min(deadline, now + recheck)));
        }
    }

    // Under the mutex: starts readers while reads wait and fewer than the cap are idle or young.
    // Readers held by old reads do not count, so that they hold up nobody else.
    void serve(int64_t now) {
        if (closed || queue.size() <= blocked)
            return;
        size_t available = 0;
        size_t young = 0;
        size_t slow = slowRun;
        for (sReader& r : readers) {
            if (r.state != eState::kBusy) {
                ++available;
                ++young;
            } else if (!isHeld(r, now)) {
                ++young;
            }
            // A held read is slow too: a share that hangs everywhere ramps as one that is slow.
            slow += slowWeight(r, now);
        }
        // A disk that answers at once keeps a reader busy, and more would only wait for each
        // other (and cost a local open their starts and wakes); one slow read there says little.
        const size_t most = std::min(cap, kEagerReaders + (slow >= kSlowToGrow ? slow - kSlowToGrow + 1 : 0));
        std::shared_ptr<sShared> self = weakSelf.lock();
        while (available < queue.size() - blocked && young < most && readers.size() < cap + maxHeld) {
            readers.emplace_back();
            try {
                readers.back().thread = std::thread(&sShared::run, self, &readers.back());
            } catch (...) {
                readers.pop_back();  // the reads wait for the readers there are
                return;
            }
            ++started;
            ++available;
            ++young;
        }
    }

    // Under the mutex: the read a reader serves next, out of the queue, or null. A file whose
    // read is out elsewhere waits for it. Reads in folders with a held read come after the
    // others, and wait once kMaxHeld readers are held, so that what answers is always served.
    std::shared_ptr<sRead> take(int64_t now) {
        if (queue.size() <= blocked)
            return nullptr;
        heldFolders.clear();
        size_t held = 0;
        for (const sReader& r : readers)
            if (isHeld(r, now)) {
                ++held;
                heldFolders.insert(r.folder);
            }
        std::lock_guard<std::mutex> lock(files->mutex);
        size_t pick = queue.size();
        for (size_t i = 0; i < queue.size(); ++i) {
            const sRead& read = *queue[i];
            if (read.blocked || files->out.count(read.sample->fFileId))
                continue;
            if (!heldFolders.count(read.sample->fFolderId)) {
                pick = i;
                break;
            }
            if (pick == queue.size() && held < maxHeld)
                pick = i;
        }
        if (pick == queue.size())
            return nullptr;
        std::shared_ptr<sRead> read = queue[pick];
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(pick));
        read->taken = true;
        read->takenAt = now;
        files->out[read->sample->fFileId].started = read->started;
        return read;
    }

    void wakeWaiting(std::vector<sWake>& wake) {
        for (const sWake& w : wake) {
            sShared& other = *w.cache;
            std::lock_guard<std::mutex> lock(other.mutex);
            other.fileFreed(w.file);
            other.serve(steadyNanoseconds());
            other.work.notify_all();
            other.finished.notify_all();
        }
        wake.clear();
    }

    // Under the mutex: the reader leaves the pool (its thread is joined later).
    void leave(sReader* reader) {
        for (auto it = readers.begin(); it != readers.end(); ++it)
            if (&*it == reader) {
                ended.push_back(std::move(it->thread));
                readers.erase(it);
                return;
            }
    }

    // Under the mutex: the reader's kernel figures are closed (it ends).
    static void closeFigures(sReader* reader) {
        for (int* fd : {&reader->schedFd, &reader->statFd})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

    // The reader's time on a processor and waiting for one from now on are counted from here
    // (the reader, while it is not busy).
    static void rebase(sReader* reader, int64_t now) {
        sFigures figures;
        const bool known = reader->figures(figures, nullptr);
        reader->baseCpu.store(ownCpuTime(), std::memory_order_relaxed);
        reader->baseWaited.store(known ? figures.waited : -1, std::memory_order_relaxed);
        reader->baseAt = now;
    }

    static void run(const std::shared_ptr<sShared>& self, sReader* reader) {
        pthread_setname_np(pthread_self(), "pelmor-reads");
        const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
        const int schedFd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        const int statFd = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
        std::vector<sWake> wake;
        std::unique_lock<std::mutex> lock(self->mutex);
        reader->tid = tid;
        reader->schedFd = schedFd;
        reader->statFd = statFd;
        reader->state = eState::kIdle;
        int64_t idleSince = steadyNanoseconds();
        rebase(reader, idleSince);
        for (;;) {
            if (self->closed) {
                closeFigures(reader);
                return;
            }
            int64_t now = steadyNanoseconds();
            std::shared_ptr<sRead> read = self->take(now);
            if (!read) {
                if (now - idleSince >= kIdleEnd) {
                    size_t held = 0;
                    for (const sReader& r : self->readers)
                        held += self->isHeld(r, now);
                    if (self->readers.size() - held > self->cap) {
                        closeFigures(reader);
                        self->leave(reader);
                        return;
                    }
                }
                self->work.wait_until(lock, steadyTime(now + kIdleEnd));
                continue;
            }
            reader->state = eState::kBusy;
            reader->taken = now;
            reader->folder = read->sample->fFolderId;
            reader->blocked = 0;
            reader->judgedAt = 0;
            lock.unlock();
            read->sample->serveRead(*read);
            const int64_t elapsed = steadyNanoseconds() - now;
            int64_t blocked = elapsed;
            if (blocked >= kRampAfter) {
                sFigures figures;
                const bool known = reader->baseWaited.load(std::memory_order_relaxed) >= 0 &&
                                   reader->figures(figures, nullptr);
                figures.onCpu = ownCpuTime();
                if (known)
                    blocked = reader->blockedOf(blocked, figures);
            }
            const bool slow = blocked >= kRampAfter;
            lock.lock();
            self->slowRun = slow ? std::min(self->slowRun + 1, self->cap) : 0;
            self->noteReturn(elapsed);
            if (read->what == eWhat::kHeader && read->leftBehind) {
                // Registration went on without it: the sample takes the header now (its read is
                // still outstanding, so the sample stays).
                lock.unlock();
                sSampleLoadJob head;
                const bool wanted = read->sample->adoptLateHeader(*read, head);
                lock.lock();
                if (wanted) {
                    read->resumeJob = head;
                    self->setResume(*read);
                }
            }
            self->finish(read, !self->closed, &wake);
            filewaits::noteProgress();
            reader->state = eState::kIdle;
            idleSince = steadyNanoseconds();
            self->serve(idleSince);
            // A sample its closed cache kept for this read goes now, unless another read of it
            // is still out.
            std::unique_ptr<cAEWavSample> gone = self->release(read->sample);
            read.reset();
            lock.unlock();
            self->finished.notify_all();
            self->wakeWaiting(wake);
            gone.reset();
            // Between reads (idle, so not judged): the next read's figures count from a reading
            // at most kRebaseAfter older than the read before it. What the reader worked or waited
            // for a processor since then is left out of that read's time blocked too: a stale
            // reading makes a read look faster, never slower.
            const int64_t after = steadyNanoseconds();
            if (after - reader->baseAt >= kRebaseAfter)
                rebase(reader, after);
            lock.lock();
        }
    }

    // Under the mutex: the kept sample, once no read of it is out.
    std::unique_ptr<cAEWavSample> release(const cAEWavSample* sample) {
        if (kept.empty())
            return nullptr;
        for (const std::shared_ptr<sRead>& read : outstanding)
            if (read->sample == sample)
                return nullptr;
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->get() == sample) {
                std::unique_ptr<cAEWavSample> gone = std::move(*it);
                kept.erase(it);
                return gone;
            }
        return nullptr;
    }

    // Joins the readers that ended (not under the mutex).
    void joinEnded() {
        std::vector<std::thread> gone;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (ended.empty())
                return;
            gone.swap(ended);
        }
        for (std::thread& t : gone)
            t.join();
    }
};

cAEWavReaders::cAEWavReaders()
    : fStallNanoseconds(std::chrono::nanoseconds(kDefaultStallLimit).count()), fShared(std::make_shared<sShared>()) {
    fShared->weakSelf = fShared;
}

cAEWavReaders::~cAEWavReaders() { close(std::chrono::milliseconds(0)); }

void cAEWavReaders::setStallLimit(std::chrono::milliseconds limit) {
    fStallNanoseconds.store(std::chrono::nanoseconds(std::max(limit, std::chrono::milliseconds(1))).count());
}

void cAEWavReaders::setCap(size_t cap, size_t maxHeld) {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    fShared->cap = std::max<size_t>(cap, 1);
    fShared->maxHeld = maxHeld;
}

size_t cAEWavReaders::getCap() const {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    return fShared->cap;
}

size_t cAEWavReaders::getThreadCount() {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    return fShared->readers.size();
}

size_t cAEWavReaders::getThreadsStarted() {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    return fShared->started;
}

void cAEWavReaders::wake() {
    sShared& r = *fShared;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.unwoken = 0;
        r.serve(steadyNanoseconds());
    }
    r.work.notify_all();
}

bool cAEWavReaders::start(const std::shared_ptr<sRead>& read, bool wakeNow) {
    sShared& r = *fShared;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.closed)
        return false;
    const int64_t now = steadyNanoseconds();
    read->started = now;
    read->taken = false;
    read->blocked = false;
    {
        // The same file's read out from another cache: this one waits for it, on its clock.
        std::lock_guard<std::mutex> filesLock(r.files->mutex);
        auto it = r.files->out.find(read->sample->fFileId);
        if (it != r.files->out.end()) {
            read->blocked = true;
            // The clock of the read out, also when its cache has closed: this file is waited for
            // until that read returns or has been out the stall limit.
            read->started = std::min(it->second.started, now);
            std::vector<std::weak_ptr<sShared>>& waiting = it->second.waiting;
            waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                         [](const std::weak_ptr<sShared>& w) { return w.expired(); }),
                          waiting.end());
            bool listed = false;
            for (const std::weak_ptr<sShared>& w : waiting)
                listed = listed || (!w.owner_before(fShared) && !fShared.owner_before(w));
            if (!listed)
                waiting.push_back(fShared);
            ++r.blocked;
        }
    }
    read->sample->fReadSince.store(read->started);
    r.queue.push_back(read);
    r.outstanding.push_back(read);
    r.serve(now);
    if (!wakeNow && ++r.unwoken < kWakeBatch)
        return true;
    if (r.unwoken > 0) {
        r.unwoken = 0;
        r.work.notify_all();
    } else {
        r.work.notify_one();
    }
    return true;
}

bool cAEWavReaders::await(const std::shared_ptr<sRead>& read, int64_t deadline) {
    sShared& r = *fShared;
    std::unique_lock<std::mutex> lock(r.mutex);
    if (!r.waitServing(lock, deadline, [&] { return read->done; })) {
        read->leftBehind = true;
        if (read->resumable)
            r.setResume(*read);
    }
    return read->done;
}

bool cAEWavReaders::awaitWhileReadsReturn(const std::shared_ptr<sRead>& read, int64_t since, int64_t idle,
                                          int64_t deadline) {
    sShared& r = *fShared;
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        const int64_t quiet = std::max(since, r.lastReturn) + idle;
        if (r.waitServing(lock, std::min(deadline, quiet), [&] { return read->done; }))
            return true;
        const int64_t now = steadyNanoseconds();
        if (now >= deadline || now >= std::max(since, r.lastReturn) + idle) {
            read->leftBehind = true;
            if (read->resumable)
                r.setResume(*read);
            return false;
        }
    }
}

void cAEWavReaders::awaitRoom(size_t perReader) {
    sShared& r = *fShared;
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        const int64_t now = steadyNanoseconds();
        size_t young = 0;
        for (const std::shared_ptr<sRead>& read : r.outstanding)
            young += read->resumable && !read->blocked && !r.isOld(now - read->started);
        // Per reader not held by an old read: a disk that answers at once keeps one reader, and
        // reads queued for it would only hold a buffer each, freshly mapped; the room grows as
        // slow reads add readers.
        size_t serving = 0;
        for (const sShared::sReader& reader : r.readers)
            serving += !r.isHeld(reader, now);
        if (young < perReader * std::max<size_t>(serving, 1) || r.closed)
            return;
        // A read that turns old no longer counts: looked at again as reads may turn old.
        r.serve(now);
        r.finished.wait_until(lock, steadyTime(now + kHeldAfter / 8));
    }
}

bool cAEWavReaders::keepUntilReturned(std::unique_ptr<cAEWavSample>& sample) {
    sShared& r = *fShared;
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const std::shared_ptr<sRead>& read : r.outstanding)
        if (read->sample == sample.get()) {
            r.kept.push_back(std::move(sample));
            return true;
        }
    return false;
}

bool cAEWavReaders::awaitChange(const std::atomic<int64_t>& since, int64_t value, int64_t deadline) {
    sShared& r = *fShared;
    std::unique_lock<std::mutex> lock(r.mutex);
    return r.waitServing(lock, deadline, [&] { return since.load() != value; });
}

bool cAEWavReaders::resumeAfterRead(const cAEWavSample* source, const sSampleLoadJob& job) {
    sShared& r = *fShared;
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const std::shared_ptr<sRead>& read : r.outstanding) {
        if (read->sample != source)
            continue;
        if (!read->resume) {
            read->resumeJob = job;
            r.setResume(*read);
        } else {
            // One job covers all that was given up, as urgent as the most urgent.
            sSampleLoadJob& merged = read->resumeJob;
            const int64_t end = std::max<int64_t>(static_cast<int64_t>(merged.firstCluster) + merged.clusterCount,
                                                  static_cast<int64_t>(job.firstCluster) + job.clusterCount);
            merged.firstCluster = std::min(merged.firstCluster, job.firstCluster);
            merged.clusterCount = static_cast<int32_t>(std::min<int64_t>(end - merged.firstCluster, kSampleLoadToEnd));
            merged.priority = std::min(merged.priority, job.priority);
        }
        return true;
    }
    return false;
}

std::shared_ptr<cAEWavReaders::sRead> cAEWavReaders::takeLate(const cAEWavSample* source, int first, int frames) {
    sShared& r = *fShared;
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.late.find(source);
    if (it == r.late.end())
        return nullptr;
    std::shared_ptr<sRead> read = std::move(it->second);
    r.late.erase(it);
    return read->first == first && read->frames == frames ? read : nullptr;
}

void cAEWavReaders::dropLate(const cAEWavSample* source) {
    sShared& r = *fShared;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.late.erase(source);
}

bool cAEWavReaders::hasWorkerReadsOut() {
    sShared& r = *fShared;
    if (r.resumesOut.load() == 0)
        return false;
    const int64_t now = steadyNanoseconds();
    const int64_t limit = getStallNanoseconds();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const std::shared_ptr<sRead>& read : r.outstanding)
        if (read->resume && r.stalledFor(*read, now) < limit)
            return true;
    return false;
}

bool cAEWavReaders::hasReadOlderThan(int64_t ns) {
    sShared& r = *fShared;
    const int64_t now = steadyNanoseconds();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const std::shared_ptr<sRead>& read : r.outstanding)
        if ((read->taken || read->blocked) && r.stalledFor(*read, now) > ns)
            return true;
    return false;
}

void cAEWavReaders::giveUp(const cAEWavSample* source) {
    sShared& r = *fShared;
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const std::shared_ptr<sRead>& read : r.outstanding)
        if (read->sample == source)
            r.markGivenUp(*read);
}

std::vector<std::string> cAEWavReaders::getGivenUp() {
    sShared& r = *fShared;
    std::vector<std::string> names;
    if (r.givenUpOut.load() == 0)
        return names;
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const std::shared_ptr<sRead>& read : r.outstanding)
        if (read->givenUp && std::find(names.begin(), names.end(), read->sample->getName()) == names.end())
            names.push_back(read->sample->getName());
    return names;
}

void cAEWavReaders::traceStalledFile(const std::string& line) {
    const int n = fShared->named.fetch_add(1);
    if (n < kNamedStalls)
        tracePrintf("%s", line.c_str());
    else if (n == kNamedStalls)
        tracePrintf("Warning! More sample files have not answered; the log names the first %d only.", kNamedStalls);
}

void cAEWavReaders::traceStalledReads() {
    sShared& r = *fShared;
    r.joinEnded();
    const int64_t now = steadyNanoseconds();
    const int64_t limit = getStallNanoseconds();
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.serve(now);
        for (const std::shared_ptr<sRead>& read : r.outstanding)
            if (!read->traced && r.stalledFor(*read, now) >= limit) {
                read->traced = true;
                // What it brings plays as silence until it returns.
                r.markGivenUp(*read);
                names.push_back(read->sample->getName());
            }
    }
    if (names.empty())
        return;
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.1f", static_cast<double>(limit) / 1e9);
    for (const std::string& name : names)
        traceStalledFile("Warning! Sample " + name + " has not answered a read for " + seconds +
                         " s; what is not in memory plays as silence until it does.");
}

tReadBytes cAEWavReaders::takeBuffer(size_t bytes) {
    tReadBytes buffer;
    {
        std::lock_guard<std::mutex> lock(fShared->mutex);
        std::vector<tReadBytes>& spare = fShared->spare;
        // The smallest that holds the read, else the largest (made anew below): a kit's heads
        // differ in size.
        size_t pick = 0;
        for (size_t i = 1; i < spare.size(); ++i) {
            const size_t capacity = spare[i].capacity();
            const size_t best = spare[pick].capacity();
            if (capacity >= bytes ? best < bytes || capacity < best : best < bytes && capacity > best)
                pick = i;
        }
        if (!spare.empty()) {
            std::swap(spare[pick], spare.back());
            buffer = std::move(spare.back());
            spare.pop_back();
        }
    }
    if (buffer.capacity() < bytes) {
        // Made anew, not grown (that copies the last read's bytes one at a time), with room for
        // a head of two 32-bit channels or to the next power of two: later reads of other sizes
        // fit it (so the pages reads touched serve again), and pages no read reaches stay
        // untouched.
        size_t capacity = size_t(kWavHeadFrames) * 8;
        while (capacity < bytes)
            capacity *= 2;
        tReadBytes grown;
        grown.reserve(capacity);
        buffer.swap(grown);
    }
    buffer.resize(bytes);
    return buffer;
}

void cAEWavReaders::giveBuffer(tReadBytes buffer) {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    // As many as the worker keeps out: a kit's heads map few.
    if (!fShared->closed && fShared->spare.size() < kSpareBuffers)
        fShared->spare.push_back(std::move(buffer));
}

int cAEWavReaders::getReadsOutstanding() {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    return static_cast<int>(fShared->outstanding.size());
}

bool cAEWavReaders::close(std::chrono::milliseconds timeout) {
    sShared& r = *fShared;
    std::vector<std::thread> idle;
    std::vector<std::string> stuck;
    bool returned;
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        const bool first = !r.closed;
        if (first) {
            r.closed = true;
            while (!r.queue.empty()) {
                std::shared_ptr<sRead> read = r.queue.front();
                r.queue.pop_front();
                r.finish(read, false, nullptr);
            }
            r.blocked = 0;
            r.late.clear();
            r.spare.clear();  // the readers left out may keep this state long
            r.finished.notify_all();
            r.work.notify_all();
        }
        r.finished.wait_for(lock, timeout, [&] { return r.outstanding.empty(); });
        returned = r.outstanding.empty();
        if (first)
            for (const std::shared_ptr<sRead>& read : r.outstanding)
                stuck.push_back(read->sample->getName());
        for (sShared::sReader& reader : r.readers) {
            if (!reader.thread.joinable())
                continue;
            if (reader.state == sShared::eState::kBusy)
                reader.thread.detach();  // holds the shared state; its source must stay
            else
                idle.push_back(std::move(reader.thread));
        }
        for (std::thread& t : r.ended)
            idle.push_back(std::move(t));
        r.ended.clear();
    }
    for (std::thread& t : idle)
        t.join();
    for (const std::string& name : stuck)
        traceStalledFile("Warning! Sample " + name +
                         " has not returned a read as the samples close; its samples stay in memory.");
    return returned;
}
