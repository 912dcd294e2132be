#include "AEWavReaders.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "AEWavSample.h"
#include "LogUtils.h"

namespace aewav {

int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace aewav

using aewav::steadyNanoseconds;

namespace {

// A thread handing a read to a reader and one waiting for its answer spin this long before they
// sleep: a sleeping thread's wake-up costs far more than a usual read (opening a kit reads
// every file's header in turn).
constexpr int64_t kSpinNanoseconds = 100000;

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() or for kSpinNanoseconds; done()'s last answer.
template <typename tDone>
bool spinUntil(tDone&& done) {
    const int64_t end = aewav::steadyNanoseconds() + kSpinNanoseconds;
    for (int i = 0;; ++i) {
        if (done())
            return true;
        if ((i & 63) == 63 && aewav::steadyNanoseconds() >= end)
            return false;
        cpuPause();
    }
}

std::chrono::steady_clock::time_point steadyTime(int64_t nanoseconds) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace

struct cAEWavReaders::sShared {
    enum class eState { kStarting, kIdle, kBusy };
    struct sReader {
        std::thread thread;
        eState state = eState::kStarting;
        int64_t started = 0;  // of the read it is busy with
    };
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable finished;  // a read returned, was dropped or was taken by a reader
    std::deque<std::shared_ptr<sRead>> queue;
    std::vector<std::shared_ptr<sRead>> outstanding;  // queued or being read
    std::list<sReader> readers;
    size_t cap = kDefaultCap;
    size_t maxHeld = kMaxHeld;
    bool closed = false;
    // Buffers of reads that returned in time, for the next ones (no allocation per read).
    std::vector<std::vector<uint8_t>> spare;
    std::atomic<int> named{0};
    int changeWaiters = 0;  // threads in awaitChange
    std::atomic<size_t> queued{0};  // the queue's size, for readers that spin

    // Under the mutex: the read is over (returned or dropped); its sample may read again.
    // Waiters are told by the caller (notify, after letting go of the mutex where it can).
    void finish(const std::shared_ptr<sRead>& read, bool mayResume) {
        read->done = true;
        read->over.store(true, std::memory_order_release);
        outstanding.erase(std::find(outstanding.begin(), outstanding.end(), read));
        read->sample->fReadSince.store(0);
        if (mayResume && read->resume)
            read->sample->fManager->pushJobs(1, &read->resumeJob);
    }

    // Under the mutex (held by lock): waits until done() or deadline. While reads wait, a reader
    // held by an old read is replaced as it turns old. True when done() held.
    template <typename tDone>
    bool waitServing(const std::shared_ptr<sShared>& self, std::unique_lock<std::mutex>& lock, int64_t deadline,
                     tDone&& done) {
        for (;;) {
            if (done())
                return true;
            const int64_t now = aewav::steadyNanoseconds();
            if (now >= deadline)
                return false;
            serve(self, now);
            finished.wait_until(lock, steadyTime(queue.empty() ? deadline : std::min(deadline, now + kSlowAfter / 2)));
        }
    }

    // Under the mutex: starts readers while reads wait and fewer than the cap are idle or young.
    // Readers held by old reads do not count, so that they hold up nobody else.
    void serve(const std::shared_ptr<sShared>& self, int64_t now) {
        if (closed || queue.empty())
            return;
        size_t available = 0;
        size_t young = 0;
        for (const sReader& r : readers) {
            if (r.state != eState::kBusy) {
                ++available;
                ++young;
            } else if (now - r.started < kSlowAfter) {
                ++young;
            }
        }
        while (available < queue.size() && young < cap && readers.size() < cap + maxHeld) {
            readers.emplace_back();
            try {
                readers.back().thread = std::thread(&sShared::run, self, &readers.back());
            } catch (...) {
                readers.pop_back();  // the reads wait for the readers there are
                return;
            }
            ++available;
            ++young;
        }
    }

    static void run(const std::shared_ptr<sShared>& self, sReader* reader) {
        pthread_setname_np(pthread_self(), "pelmor-reads");
        std::unique_lock<std::mutex> lock(self->mutex);
        reader->state = eState::kIdle;
        for (;;) {
            if (!lock.owns_lock() || (self->queue.empty() && !self->closed)) {
                // The next read often comes at once: taken without sleeping in between.
                if (lock.owns_lock())
                    lock.unlock();
                if (!spinUntil([&] { return self->queued.load(std::memory_order_relaxed) != 0 && lock.try_lock(); }))
                    lock.lock();
            }
            self->work.wait(lock, [&] { return self->closed || !self->queue.empty(); });
            if (self->closed)
                return;
            std::shared_ptr<sRead> read = self->queue.front();
            self->queue.pop_front();
            self->queued.store(self->queue.size(), std::memory_order_relaxed);
            reader->state = eState::kBusy;
            // The stall clock starts now, not when the read was queued.
            const int64_t now = steadyNanoseconds();
            reader->started = now;
            read->started = now;
            read->sample->fReadSince.store(now);
            const bool tell = self->changeWaiters > 0;
            lock.unlock();
            if (tell)
                self->finished.notify_all();
            read->sample->serveRead(*read);
            lock.lock();
            if (read->what == eWhat::kHeader && read->leftBehind) {
                // Registration went on without it: the sample takes the header now (its read is
                // still outstanding, so the sample stays).
                lock.unlock();
                sSampleLoadJob head;
                const bool wanted = read->sample->adoptLateHeader(*read, head);
                lock.lock();
                if (wanted) {
                    read->resume = true;
                    read->resumeJob = head;
                }
            }
            self->finish(read, !self->closed);
            reader->state = eState::kIdle;
            lock.unlock();
            self->finished.notify_all();
        }
    }
};

cAEWavReaders::cAEWavReaders()
    : fStallNanoseconds(std::chrono::nanoseconds(kDefaultStallLimit).count()), fShared(std::make_shared<sShared>()) {}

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

bool cAEWavReaders::start(const std::shared_ptr<sRead>& read) {
    sShared& r = *fShared;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.closed)
        return false;
    read->started = 0;
    r.queue.push_back(read);
    r.queued.store(r.queue.size(), std::memory_order_relaxed);
    r.outstanding.push_back(read);
    r.serve(fShared, steadyNanoseconds());
    r.work.notify_one();
    return true;
}

bool cAEWavReaders::await(const std::shared_ptr<sRead>& read, int64_t deadline) {
    sShared& r = *fShared;
    std::unique_lock<std::mutex> lock(r.mutex, std::defer_lock);
    if (!spinUntil([&] { return read->over.load(std::memory_order_acquire) && lock.try_lock(); }))
        lock.lock();
    if (!r.waitServing(fShared, lock, deadline, [&] { return read->done; })) {
        read->leftBehind = true;
        read->resume = read->resumable;
    }
    return read->done;
}

bool cAEWavReaders::awaitChange(const std::atomic<int64_t>& since, int64_t value, int64_t deadline) {
    sShared& r = *fShared;
    std::unique_lock<std::mutex> lock(r.mutex);
    ++r.changeWaiters;
    const bool changed = r.waitServing(fShared, lock, deadline, [&] { return since.load() != value; });
    --r.changeWaiters;
    return changed;
}

bool cAEWavReaders::resumeAfterRead(const cAEWavSample* source, const sSampleLoadJob& job) {
    sShared& r = *fShared;
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const std::shared_ptr<sRead>& read : r.outstanding) {
        if (read->sample != source)
            continue;
        if (!read->resume) {
            read->resume = true;
            read->resumeJob = job;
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

bool cAEWavReaders::hasReadOlderThan(int64_t ns) {
    sShared& r = *fShared;
    const int64_t now = steadyNanoseconds();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const std::shared_ptr<sRead>& read : r.outstanding)
        if (read->started > 0 && now - read->started > ns)
            return true;
    return false;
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
    const int64_t now = steadyNanoseconds();
    const int64_t limit = getStallNanoseconds();
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.serve(fShared, now);
        for (const std::shared_ptr<sRead>& read : r.outstanding)
            if (!read->traced && read->started > 0 && now - read->started >= limit) {
                read->traced = true;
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

std::vector<uint8_t> cAEWavReaders::takeBuffer() {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    std::vector<uint8_t> buffer;
    if (!fShared->spare.empty()) {
        buffer = std::move(fShared->spare.back());
        fShared->spare.pop_back();
    }
    return buffer;
}

void cAEWavReaders::giveBuffer(std::vector<uint8_t> buffer) {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    if (fShared->spare.size() < 4)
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
                r.queued.store(r.queue.size(), std::memory_order_relaxed);
                r.finish(read, false);
            }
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
    }
    for (std::thread& t : idle)
        t.join();
    for (const std::string& name : stuck)
        traceStalledFile("Warning! Sample " + name +
                         " has not returned a read as the samples close; its samples stay in memory.");
    return returned;
}
