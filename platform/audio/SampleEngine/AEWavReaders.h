#pragma once
// The reader threads of one sample cache: every read of a streamed WAV file (its open and
// header at registration, its data later) runs here, so that a file that stops answering (a
// network disk that hangs) holds a reader, never the host's thread, the worker or another file.
//
// Limits:
// - A file has at most one read out at a time in the whole process: its sample sees to that
//   within a cache, and a read of a file whose read from another cache is still out waits for
//   that one without a reader, on that read's stall clock (also when that cache has closed).
// - At most getCap() readers are idle or reading something that is not old. A read is old once
//   it has been out kHeldAfter and kHeldTimesUsual times the cache's usual read (the median of
//   its last reads), at most kHeldAfterMost: a share whose every read is slow keeps its cap. A
//   reader whose read is old is held and no longer counts: another starts in its place when
//   reads wait, so reads of files that answer never wait long behind reads that hang.
// - Such held readers are at most kMaxHeld; threads stay within getCap() + kMaxHeld. Reads in
//   a folder whose reads are held come after the others, and once kMaxHeld readers are held
//   they wait for one to return: a share that hangs takes no reader from files that answer.
// - Readers above the cap end once idle for kIdleEnd.
// - A read's stall clock starts when it is queued: a read that has not returned for the stall
//   limit since then counts as stalled, whether a reader took it or not.
// - A read the worker gave up waiting for is kept when it returns, and its job goes to the
//   worker again, which takes the data instead of reading it once more.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "AESampleDataSupplier.h"

class cAEWavSample;
class iVqResourceInputStream;

// Memory of the readers' buffers: a large one is mapped on its own, so that many of them made
// and freed by several threads (a kit's heads read side by side) never move the C library's
// heap thresholds, which would keep what they held in the process after a close.
template <typename T>
struct sReadBufferAllocator {
    using value_type = T;
    static constexpr size_t kMappedFrom = 65536;
    sReadBufferAllocator() = default;
    template <typename U>
    sReadBufferAllocator(const sReadBufferAllocator<U>&) {}
    T* allocate(size_t n);
    void deallocate(T* p, size_t n);
    // Sized without zeroing: a read that hangs leaves its buffer's pages untouched, so the reads
    // a hung share holds cost no memory until they return.
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const sReadBufferAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const sReadBufferAllocator<U>&) const { return false; }
};
void* mapReadBuffer(size_t bytes);
void unmapReadBuffer(void* p, size_t bytes);
template <typename T>
T* sReadBufferAllocator<T>::allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes >= kMappedFrom ? mapReadBuffer(bytes) : ::operator new(bytes));
}
template <typename T>
void sReadBufferAllocator<T>::deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes >= kMappedFrom)
        unmapReadBuffer(p, bytes);
    else
        ::operator delete(p);
}
using tReadBytes = std::vector<uint8_t, sReadBufferAllocator<uint8_t>>;

class cAEWavReaders {
public:
    static constexpr std::chrono::milliseconds kDefaultStallLimit{60000};
    // A share that answers every call late keeps this many readers busy: an open there takes as
    // long as its calls one after another, shared among them.
    static constexpr size_t kDefaultCap = 32;
    static constexpr size_t kMaxHeld = 1024;
    // When a read out is old (steady ns), by the time out of the cache's last kUsualReads reads
    // (a read that was old counts as no longer than the age that made it old, so that a hang that
    // ends does not make hanging usual).
    static constexpr int64_t kHeldAfter = 1000000000;
    static constexpr int64_t kHeldTimesUsual = 4;
    static constexpr int64_t kHeldAfterMost = 10000000000;
    static constexpr size_t kUsualReads = 31;
    // Readers started for reads that wait while reads answer at once. A read that spent (or has
    // spent so far) kRampAfter (steady ns) blocked is slow; once kSlowToGrow slow ones are seen
    // (the reads under way, and those that returned slow one after another), each further one
    // allows another reader, up to getCap(): a local disk's odd slow read starts none, a slow or
    // hung share reaches the cap within a few reads. A read blocked kSurelySlow counts as
    // kSlowToGrow. A read's time blocked is its time out less its reader's time on a processor
    // and waiting for one (the kernel's schedstat): on a core that busy threads share, a read of
    // cached data can wait that long for a processor, and more readers would only wait too.
    static constexpr size_t kEagerReaders = 1;
    static constexpr int64_t kRampAfter = 2000000;
    static constexpr size_t kSlowToGrow = 2;
    static constexpr int64_t kSurelySlow = 20000000;
    // A reader reads its time on and waiting for a processor between reads when its last reading
    // is this old (steady ns), and after a read that took kRampAfter: a fast read pays none.
    static constexpr int64_t kRebaseAfter = 1000000;
    // Idle this long (steady ns), a reader above the cap ends.
    static constexpr int64_t kIdleEnd = 2000000000;
    // Files named in the default log as stalled, per cache (a hung share stalls every file).
    static constexpr int kNamedStalls = 32;
    // Read buffers kept for the next reads.
    static constexpr size_t kSpareBuffers = 40;
    // Reads queued without a wake before the readers are woken.
    static constexpr size_t kWakeBatch = 32;

    enum class eWhat { kData, kHeader };
    struct sRead {
        cAEWavSample* sample = nullptr;
        eWhat what = eWhat::kData;
        std::shared_ptr<iVqResourceInputStream> stream;
        int first = 0;
        int frames = 0;
        tReadBytes bytes;
        int delivered = 0;
        std::exception_ptr error;  // what a header read threw
        // Under the readers' mutex:
        int64_t started = 0;  // the stall clock (steady ns): queued, or the file's read out elsewhere
        int64_t takenAt = 0;  // when a reader took it: its own file's clock starts then
        bool taken = false;   // by a reader
        bool blocked = false;  // queued while the file's read from another cache was out
        bool done = false;
        bool leftBehind = false;
        bool traced = false;
        bool givenUp = false;  // a reader of its data stopped waiting for it at the stall limit
        bool resumable = false;  // the worker's: what it gives up on is pushed again when it returns
        bool resume = false;
        sSampleLoadJob resumeJob;  // what the worker gave up on while the read was out
    };

    cAEWavReaders();
    ~cAEWavReaders();
    cAEWavReaders(const cAEWavReaders&) = delete;
    cAEWavReaders& operator=(const cAEWavReaders&) = delete;

    // A read that has not returned for this long counts as stalled.
    void setStallLimit(std::chrono::milliseconds limit);
    int64_t getStallNanoseconds() const { return fStallNanoseconds.load(std::memory_order_relaxed); }
    // Tests only: readers that are idle or whose read is young (at least 1), and held ones.
    void setCap(size_t cap, size_t maxHeld = kMaxHeld);
    size_t getCap() const;
    // Reader threads running (not ended), and started since the readers were made.
    size_t getThreadCount();
    size_t getThreadsStarted();

    // Tests only: the readers' wait for a processor (ns; -1 unknown) and, when runnable is not
    // null, whether the reader is on a processor or waiting for one, from probe instead of the
    // kernel (null: the kernel again).
    using tRunQueueProbe = int64_t (*)(pid_t tid, bool* runnable);
    static void setRunQueueProbeForTesting(tRunQueueProbe probe);

    // Process-wide ids of a file and of its folder (the same key, the same id), for the rules
    // above.
    static uint32_t fileId(const std::string& key);

    // Queues a read; false when the readers are closed. Its sample's read marker becomes the
    // read's stall clock, and 0 when it is over.
    // wakeNow false: the readers are woken once kWakeBatch reads wait (a registration queues
    // many at once, and a wake per read costs a local disk more than the read); wake() wakes
    // them for the rest.
    bool start(const std::shared_ptr<sRead>& read, bool wakeNow = true);
    void wake();
    // Waits until the read returned or until deadline (steady clock, ns); true when it returned.
    // A read left behind tells its sample when it returns.
    bool await(const std::shared_ptr<sRead>& read, int64_t deadline);
    // Registration: waits until the read returned, or until no read of this cache has returned
    // for idle (counted from since at the earliest), or until deadline; true when it returned.
    // A read not waited for is left behind, as by await().
    bool awaitWhileReadsReturn(const std::shared_ptr<sRead>& read, int64_t since, int64_t idle, int64_t deadline);
    // The worker: waits until fewer than perReader of its reads per reader (not held by an old
    // read; at least one) are out and not old (counted from when they were queued, so the wait
    // ends once the reads out turn old).
    void awaitRoom(size_t perReader);
    // After close() left the sample's read out: the readers keep the sample and let it go once
    // that read returns (true; sample is then empty). False when no read of it is out.
    bool keepUntilReturned(std::unique_ptr<cAEWavSample>& sample);
    // Waits until since no longer holds value (the sample's read returned) or until deadline.
    bool awaitChange(const std::atomic<int64_t>& since, int64_t value, int64_t deadline);
    // The job goes to the worker again once the source's outstanding read returns; false when
    // none is outstanding.
    bool resumeAfterRead(const cAEWavSample* source, const sSampleLoadJob& job);
    // The source's read that returned after the worker gave up on it, when it read these frames
    // (null otherwise; a kept read of other frames is let go).
    std::shared_ptr<sRead> takeLate(const cAEWavSample* source, int first, int frames);
    // Lets go of what is kept for the source (it unloads or goes).
    void dropLate(const cAEWavSample* source);
    // Some read whose job goes to the worker again when it returns is out and not stalled.
    bool hasWorkerReadsOut();
    // Some read taken by a reader has been out for longer than ns.
    bool hasReadOlderThan(int64_t ns);
    // Traces (default log, capped) each read that has just passed the stall limit (which counts
    // as given up from then on), and starts readers in place of held ones for reads that wait.
    void traceStalledReads();
    // Not the audio thread: what the source's read out would bring was given up at the stall
    // limit (it plays as silence until the read returns). Nothing when no read of it is out.
    void giveUp(const cAEWavSample* source);
    // The names of the files whose reads were given up and have not returned, each once (none
    // at the cost of an atomic load when there are none).
    std::vector<std::string> getGivenUp();
    // A line in the default log naming a file that has not answered (capped per cache).
    void traceStalledFile(const std::string& line);
    // A buffer of bytes for a read (one that served an earlier read when one is kept, the
    // smallest that holds them), and back.
    tReadBytes takeBuffer(size_t bytes);
    void giveBuffer(tReadBytes buffer);
    // Reads queued or under way.
    int getReadsOutstanding();
    // Stops the readers; waits up to timeout for the reads under way. False when some has not
    // returned (each named in the log): its reader is left to finish alone, and its source must
    // outlive it.
    bool close(std::chrono::milliseconds timeout);

    struct sShared;

private:
    std::atomic<int64_t> fStallNanoseconds;
    std::shared_ptr<sShared> fShared;  // shared with the reader threads
};

namespace aewav {
// The steady clock in ns, as the readers count.
int64_t steadyNanoseconds();
}  // namespace aewav
