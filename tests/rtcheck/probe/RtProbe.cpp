// A library that does, through its own import table, each thing the real-time checker counts:
// the checker's test loads it as a host loads a plug-in and sees each one counted.
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>

namespace {

// Carries out one named action per call by walking a chain of string comparisons, and each branch
// releases whatever it took before returning. The compiler must keep every store to the volatile
// gSink, so allocations whose pointers pass through it are not optimised away. The heap branches
// also free through it, so calls are expected one at a time.
void* volatile gSink;

// Gives an absolute deadline one microsecond ahead on the realtime clock, which default condition
// variables and sem_timedwait measure against. Nanoseconds must stay below one second or the wait
// rejects them: 999999500 + 1000 gives 1000000500, stored as 500 with one more second.
timespec soon()
{
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_nsec += 1000;
    if (at.tv_nsec >= 1000000000) {
        at.tv_nsec -= 1000000000;
        ++at.tv_sec;
    }
    return at;
}

}  // namespace

// Does the action named; false for a name it does not know.
extern "C" __attribute__((visibility("default"))) bool rtprobe_run(const char* action)
{
    const std::string what = action;
    if (what == "new") {
        int* p = new int(1);
        gSink = p;
        delete p;
    } else if (what == "aligned new") {
        // An alignment of 128 is beyond what plain operator new promises, so the C++17 compiler
        // picks the overloads that take an alignment.
        struct alignas(128) sWide {
            char bytes[128];
        };
        auto* p = new sWide;
        gSink = p;
        delete p;
    } else if (what == "malloc") {
        gSink = std::malloc(24);
        std::free(gSink);
    } else if (what == "calloc") {
        gSink = std::calloc(3, 8);
        std::free(gSink);
    } else if (what == "realloc") {
        gSink = std::malloc(8);
        gSink = std::realloc(gSink, 4096);
        std::free(gSink);
    } else if (what == "posix_memalign") {
        void* p = nullptr;
        if (posix_memalign(&p, 64, 64) == 0)
            std::free(p);
    } else if (what == "std::mutex") {
        static std::mutex m;
        std::lock_guard<std::mutex> hold(m);
    } else if (what == "try_lock") {
        static std::mutex m;
        if (m.try_lock())
            m.unlock();
    } else if (what == "shared_mutex read") {
        static std::shared_mutex m;
        std::shared_lock<std::shared_mutex> hold(m);
    } else if (what == "shared_mutex write") {
        static std::shared_mutex m;
        std::unique_lock<std::shared_mutex> hold(m);
    } else if (what == "condition wait_for") {
        static std::mutex m;
        static std::condition_variable c;
        std::unique_lock<std::mutex> hold(m);
        // Nobody notifies c, so the timeout or a spurious wake-up ends the wait.
        c.wait_for(hold, std::chrono::microseconds(1));
    } else if (what == "pthread_cond_timedwait") {
        static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        static pthread_cond_t c = PTHREAD_COND_INITIALIZER;
        pthread_mutex_lock(&m);
        const timespec at = soon();
        pthread_cond_timedwait(&c, &m, &at);
        pthread_mutex_unlock(&m);
    } else if (what == "sem_timedwait") {
        sem_t s;
        sem_init(&s, 0, 1);
        const timespec at = soon();
        sem_timedwait(&s, &at);
        sem_destroy(&s);
    } else if (what == "sem_wait") {
        sem_t s;
        // The count starts at 1, so the wait below takes it at once; from 0 it would block
        // forever.
        sem_init(&s, 0, 1);
        sem_wait(&s);
        sem_destroy(&s);
    } else if (what == "sleep") {
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    } else if (what == "nothing") {
        // A known action that still returns true.
        gSink = nullptr;
    } else {
        return false;
    }
    return true;
}
