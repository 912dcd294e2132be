#pragma once
// Sample files that stop answering, for the tests: while a cStuckSampleReads lives, reads of
// the named samples' data (and, when asked, the opens that read their headers) block on their
// reader (as on a network disk that stopped answering) until released, or fail as reads of a
// file that is gone.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "AEWavReaders.h"
#include "AEWavSample.h"

namespace sampletest {

class cStuckSampleReads {
public:
    enum class eHow { kHang, kGone };

    enum class eWhich { kReads, kOpensAndReads };

    // othersTake: every open and read of the other samples takes that long (a share that is slow
    // besides).
    cStuckSampleReads(std::set<std::string> names, eHow how, eWhich which = eWhich::kReads,
                      std::chrono::milliseconds othersTake = std::chrono::milliseconds(0)) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().names = std::move(names);
        state().how = how;
        state().which = which;
        state().othersTake = othersTake;
        state().released = false;
        state().held = 0;
        state().inside = 0;
        setSampleReadHookForTesting(&hook);
    }
    ~cStuckSampleReads() {
        release();
        setSampleReadHookForTesting(nullptr);
        // The hook may still run on a reader that has just been let go.
        std::unique_lock<std::mutex> lock(state().mutex);
        state().changed.wait_for(lock, std::chrono::seconds(20), [] { return state().inside == 0; });
    }
    cStuckSampleReads(const cStuckSampleReads&) = delete;
    cStuckSampleReads& operator=(const cStuckSampleReads&) = delete;

    // The held reads return (and the files answer from now on).
    void release() {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().released = true;
        state().changed.notify_all();
    }
    // The named sample's held reads return, and it answers from now on; the others stay stuck.
    void release(const std::string& name) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().names.erase(name);
        state().changed.notify_all();
    }
    // Reads held now.
    int held() const {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().held;
    }

private:
    struct sState {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> names;
        eHow how = eHow::kHang;
        eWhich which = eWhich::kReads;
        std::chrono::milliseconds othersTake{0};
        bool released = true;
        int held = 0;
        int inside = 0;  // calls in the hook (held or taking their time)
    };
    static sState& state() {
        static sState s;
        return s;
    }
    static bool hook(const std::string& name, eSampleFileAccess access) {
        sState& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!s.names.count(name)) {
            if (s.othersTake.count() > 0) {
                ++s.inside;
                // Nothing wakes this wait: it is the share's time.
                s.changed.wait_for(lock, s.othersTake, [] { return false; });
                --s.inside;
                s.changed.notify_all();
            }
            return true;
        }
        if (s.released || (access == eSampleFileAccess::kOpen && s.which == eWhich::kReads))
            return true;
        if (s.how == eHow::kGone)
            return false;
        ++s.held;
        ++s.inside;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return s.released || !s.names.count(name); });
        --s.held;
        --s.inside;
        s.changed.notify_all();
        return true;
    }
};

// Sample files on a slow disk: while a cSlowSampleReads lives, every read of the named samples'
// data (and, when asked, every open for a header) takes the given time more (on its reader), and
// is counted.
class cSlowSampleReads {
public:
    enum class eWhich { kReads, kOpensAndReads };

    cSlowSampleReads(std::set<std::string> names, std::chrono::milliseconds delay, eWhich which = eWhich::kReads) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().names = std::move(names);
        state().delay = delay;
        state().which = which;
        state().reads.clear();
        state().inside = 0;
        state().most = 0;
        setSampleReadHookForTesting(&hook);
    }
    ~cSlowSampleReads() {
        setSampleReadHookForTesting(nullptr);
        std::unique_lock<std::mutex> lock(state().mutex);
        state().changed.wait_for(lock, std::chrono::seconds(20), [] { return state().inside == 0; });
    }
    cSlowSampleReads(const cSlowSampleReads&) = delete;
    cSlowSampleReads& operator=(const cSlowSampleReads&) = delete;

    // Data reads of the sample begun so far.
    int reads(const std::string& name) const {
        std::lock_guard<std::mutex> lock(state().mutex);
        auto it = state().reads.find(name);
        return it == state().reads.end() ? 0 : it->second;
    }
    // The most slowed calls under way at once so far.
    int mostAtOnce() const {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().most;
    }

private:
    struct sState {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> names;
        std::chrono::milliseconds delay{0};
        eWhich which = eWhich::kReads;
        std::map<std::string, int> reads;
        int inside = 0;
        int most = 0;
    };
    static sState& state() {
        static sState s;
        return s;
    }
    static bool hook(const std::string& name, eSampleFileAccess access) {
        sState& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        if ((access != eSampleFileAccess::kRead && s.which == eWhich::kReads) || !s.names.count(name))
            return true;
        if (access == eSampleFileAccess::kRead)
            ++s.reads[name];
        s.most = std::max(s.most, ++s.inside);
        // Nothing wakes this wait: it is the disk's time.
        s.changed.wait_for(lock, s.delay, [] { return false; });
        --s.inside;
        s.changed.notify_all();
        return true;
    }
};

// Sample files whose reads wait for a processor (a core that busy threads share): while a
// cProcessorWaits lives, every read of the named samples' data and every open for a header takes
// the given time more on its reader, and the readers see that time as their wait for a processor
// (runnable meanwhile), as the kernel would show it.
class cProcessorWaits {
public:
    cProcessorWaits(std::set<std::string> names, std::chrono::milliseconds delay) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().names = std::move(names);
        state().delay = delay;
        state().threads.clear();
        state().inside = 0;
        setSampleReadHookForTesting(&hook);
        cAEWavReaders::setRunQueueProbeForTesting(&probe);
    }
    ~cProcessorWaits() {
        setSampleReadHookForTesting(nullptr);
        {
            std::unique_lock<std::mutex> lock(state().mutex);
            state().changed.wait_for(lock, std::chrono::seconds(20), [] { return state().inside == 0; });
        }
        cAEWavReaders::setRunQueueProbeForTesting(nullptr);
    }
    cProcessorWaits(const cProcessorWaits&) = delete;
    cProcessorWaits& operator=(const cProcessorWaits&) = delete;

private:
    struct sThread {
        int64_t waited = 0;  // ns
        bool waiting = false;
    };
    struct sState {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> names;
        std::chrono::milliseconds delay{0};
        std::map<pid_t, sThread> threads;
        int inside = 0;
    };
    static sState& state() {
        static sState s;
        return s;
    }
    static bool hook(const std::string& name, eSampleFileAccess) {
        sState& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!s.names.count(name))
            return true;
        sThread& thread = s.threads[static_cast<pid_t>(::syscall(SYS_gettid))];
        ++s.inside;
        thread.waiting = true;
        const auto from = std::chrono::steady_clock::now();
        // Nothing wakes this wait: it is the other threads' turn on the processor.
        s.changed.wait_for(lock, s.delay, [] { return false; });
        thread.waited += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from)
                             .count();
        thread.waiting = false;
        --s.inside;
        s.changed.notify_all();
        return true;
    }
    static int64_t probe(pid_t tid, bool* runnable) {
        sState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        const sThread& thread = s.threads[tid];
        if (runnable)
            *runnable = thread.waiting;
        return thread.waited;
    }
};

}  // namespace sampletest
