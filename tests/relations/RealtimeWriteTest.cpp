// Writes as the audio thread makes them (the engine's rows every batch, host automation through
// direct relations, the sync's flush) take no lock and allocate nothing, counted at the C
// library: malloc/realloc/calloc (the counting operator new misses allocations made with
// malloc, as some lock implementations do) and pthread mutex / rwlock acquisitions.
//
// The counters replace those C functions for this program and forward to the C library's
// own entry points. The sanitizers bring their own replacements, so there the test is skipped.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "ModelSync.h"
#include "RelationTestSupport.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PELMOR_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELMOR_SANITIZED 1
#endif

namespace rtcount {
// Only the thread that turned counting on is counted.
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
thread_local long tLocks = 0;
}  // namespace rtcount

#if !defined(PELMOR_SANITIZED) && defined(__GLIBC__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_realloc(void*, size_t);
void* __libc_calloc(size_t, size_t);
int pelmorRealMutexLock(pthread_mutex_t*);
int pelmorRealMutexTrylock(pthread_mutex_t*);
int pelmorRealRdlock(pthread_rwlock_t*);
int pelmorRealWrlock(pthread_rwlock_t*);
}
// The C library's own names of the lock functions (the public ones are ours below).
__asm__(".symver pelmorRealMutexLock,__pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver pelmorRealMutexTrylock,__pthread_mutex_trylock@GLIBC_2.2.5");
__asm__(".symver pelmorRealRdlock,__pthread_rwlock_rdlock@GLIBC_2.2.5");
__asm__(".symver pelmorRealWrlock,__pthread_rwlock_wrlock@GLIBC_2.2.5");

extern "C" {
void* malloc(size_t n) {
    if (rtcount::tCounting)
        ++rtcount::tAllocations;
    return __libc_malloc(n);
}
void* realloc(void* p, size_t n) {
    if (rtcount::tCounting)
        ++rtcount::tAllocations;
    return __libc_realloc(p, n);
}
void* calloc(size_t n, size_t size) {
    if (rtcount::tCounting)
        ++rtcount::tAllocations;
    return __libc_calloc(n, size);
}
int pthread_mutex_lock(pthread_mutex_t* m) {
    if (rtcount::tCounting)
        ++rtcount::tLocks;
    return pelmorRealMutexLock(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
    if (rtcount::tCounting)
        ++rtcount::tLocks;
    return pelmorRealMutexTrylock(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    if (rtcount::tCounting)
        ++rtcount::tLocks;
    return pelmorRealRdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    if (rtcount::tCounting)
        ++rtcount::tLocks;
    return pelmorRealWrlock(l);
}
}
#define PELMOR_COUNTERS 1
#endif

namespace {

using reltest::hex;

struct cCounts {
    long allocations = 0;
    long locks = 0;
};

// Runs f with this thread's counters on.
cCounts counted(const std::function<void()>& f) {
    rtcount::tAllocations = 0;
    rtcount::tLocks = 0;
    rtcount::tCounting = true;
    f();
    rtcount::tCounting = false;
    return {rtcount::tAllocations, rtcount::tLocks};
}

// A macro: GTEST_SKIP only leaves the function it is written in.
#ifdef PELMOR_COUNTERS
#define skipWithoutCounters() static_cast<void>(0)
#else
#define skipWithoutCounters() GTEST_SKIP() << "the sanitizers replace malloc and the pthread locks themselves"
#endif

// The counters see what they count: a test that passes with them blind would prove nothing.
TEST(RealtimeWrites, CountersSeeAllocationsAndLocks) {
    skipWithoutCounters();
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    const cCounts c = counted([&] {
        void* p = std::malloc(24);
        asm volatile("" : : "r"(p) : "memory");
        std::free(p);
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    });
    EXPECT_EQ(c.allocations, 1);
    EXPECT_EQ(c.locks, 1);
}

struct cNop : Model::iObserver {
    int calls = 0;
    void objectChanged(int32_t, int32_t) override { ++calls; }
};

// Store writes with listeners, each from a fresh set-up (first writes included: the audio
// thread's first write of a row after prepare counts as much as any other).
TEST(RealtimeWrites, StoreWritesWithListenersNeitherLockNorAllocate) {
    skipWithoutCounters();
    struct cCase {
        const char* name;
        bool direct;
        int listeners;
    };
    const cCase cases[] = {{"one direct", true, 1}, {"one queued", false, 1}, {"many direct", true, 9},
                           {"many queued", false, 9}};
    for (const cCase& k : cases) {
        SCOPED_TRACE(k.name);
        reltest::cRowStore rows;
        cNop observer;
        Model::tHandlePtr handle = rows.store->createObserverHandle(&observer, k.direct);
        for (int i = 0; i < k.listeners; ++i)
            rows.store->addListener(handle, 2, i);
        const cCounts c = counted([&] {
            for (int n = 1; n <= 200; ++n)
                rows.set(2, static_cast<float>(n));
        });
        EXPECT_EQ(c.allocations, 0);
        EXPECT_EQ(c.locks, 0);
        rows.store->flushObserver(handle);
        EXPECT_GT(observer.calls, 0);
    }
}

// Host automation: a parameter row drives direct relations whose outputs have listeners of
// their own (further direct relations, the sync's queued ones, a user interface view), then
// the audio thread's sync delivers the queued changes, one of which was removed meanwhile.
TEST(RealtimeWrites, AutomationThroughDirectRelationsNeitherLocksNorAllocates) {
    skipWithoutCounters();
    reltest::cRowStore rows;
    cModelSync sync;
    sync.bind(rows.store);
    sync.attachSpecRow(rows.textRow("Direct", "Dk 2 " + hex(10) + " Dc " + hex(10) + " " + hex(11) + " DX 2 " +
                                                  hex(12) + " " + hex(13) + " "));
    sync.attachSpecRow(rows.textRow("Queued", "c " + hex(11) + " " + hex(20) + " m 2 " + hex(12) + " " +
                                                  hex(21) + " "));
    cNop view;
    Model::tHandlePtr gui = rows.store->createObserverHandle(&view, false);
    for (int32_t row : {2, 10, 11, 12, 13, 20})
        rows.store->addListener(gui, row, row);
    cNop dropped;
    Model::tHandlePtr audio = rows.store->createObserverHandle(&dropped, false);
    rows.store->addListener(audio, 13, 0);

    const cCounts c = counted([&] {
        for (int n = 1; n <= 200; ++n) {
            rows.set(2, 0.001f * static_cast<float>(n));
            sync.doSync(1.0f, true);
        }
    });
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.locks, 0);
    EXPECT_EQ(rows.get(11), rows.get(10));
    EXPECT_EQ(rows.get(20), rows.get(11));

    // A registration removed while pending goes back to its handle in the audio thread's flush.
    rows.store->removeListener(audio, 13, 0);
    const cCounts flush = counted([&] { rows.store->flushObserver(audio); });
    EXPECT_EQ(flush.allocations, 0);
    EXPECT_EQ(flush.locks, 0);
    EXPECT_EQ(dropped.calls, 0);
    EXPECT_GT(rows.store->flushObserver(gui), 0);
}

}  // namespace
