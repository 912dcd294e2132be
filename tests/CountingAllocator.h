#pragma once
// Replaces the test program's global allocation functions with counting ones, so
// a test can show that a stretch of audio work allocates nothing. Include it in
// exactly one source file of a program; it brings its own check that the
// counter sees allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace testalloc {
inline std::atomic<bool> gCounting{false};
inline std::atomic<long> gAllocations{0};
// When set, only that thread's allocations count (other threads may load samples meanwhile).
inline std::atomic<std::thread::id> gOnlyThread{};

inline bool counts()
{
    if (!gCounting.load(std::memory_order_relaxed))
        return false;
    const std::thread::id only = gOnlyThread.load(std::memory_order_relaxed);
    return only == std::thread::id() || only == std::this_thread::get_id();
}

// The allocation and release functions stay out of line: inlined into a new-expression, gcc would
// see malloc() pair with operator delete, or free() with operator new, and warn of a mismatch
// (-Wmismatched-new-delete) that is none: every function here uses malloc and free.
__attribute__((noinline)) inline void* countedAlloc(std::size_t size)
{
    if (counts())
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

__attribute__((noinline)) inline void* countedAlignedAlloc(std::size_t size, std::align_val_t align)
{
    if (counts())
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    void* p = nullptr;
    const std::size_t a = std::max(static_cast<std::size_t>(align), sizeof(void*));
    if (posix_memalign(&p, a, size ? size : 1) != 0)
        throw std::bad_alloc();
    return p;
}
__attribute__((noinline)) inline void release(void* p) noexcept
{
    std::free(p);
}

// Runs batch(n) for n = 0..9 uncounted (warm-up), then for n = 10..10 + count - 1 with the
// counter on; returns the allocations counted.
template <class F>
long allocationsOverBatches(int count, F&& batch)
{
    for (int n = 0; n < 10; ++n)
        batch(n);
    gAllocations = 0;
    gCounting = true;
    for (int n = 10; n < 10 + count; ++n)
        batch(n);
    gCounting = false;
    return gAllocations.load();
}
}  // namespace testalloc

#if defined(__SANITIZE_THREAD__)
#define TESTALLOC_SANITIZER_HOOK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTALLOC_SANITIZER_HOOK 1
#endif
#endif

#ifdef TESTALLOC_SANITIZER_HOOK
// ThreadSanitizer's runtime defines the allocation functions itself (a second definition does not
// link): count through its allocator's hook instead, which sees malloc too.
#include <sanitizer/allocator_interface.h>
namespace testalloc {
inline void countHook(const volatile void*, std::size_t)
{
    if (counts())
        gAllocations.fetch_add(1, std::memory_order_relaxed);
}
inline void freeHook(const volatile void*) {}
inline const int gHooked = __sanitizer_install_malloc_and_free_hooks(countHook, freeHook);
}  // namespace testalloc
#else
void* operator new(std::size_t size) { return testalloc::countedAlloc(size); }
void* operator new[](std::size_t size) { return testalloc::countedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return testalloc::countedAlloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return testalloc::countedAlloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t a) { return testalloc::countedAlignedAlloc(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return testalloc::countedAlignedAlloc(size, a); }
void operator delete(void* p) noexcept { testalloc::release(p); }
void operator delete[](void* p) noexcept { testalloc::release(p); }
void operator delete(void* p, std::size_t) noexcept { testalloc::release(p); }
void operator delete[](void* p, std::size_t) noexcept { testalloc::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { testalloc::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { testalloc::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { testalloc::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { testalloc::release(p); }
#endif

TEST(AllocationCounter, SeesAnAllocation)
{
    testalloc::gAllocations = 0;
    testalloc::gCounting = true;
    auto* p = new int(3);
    // Let the pointer escape, or clang may elide the new/delete pair.
    asm volatile("" : : "r"(p) : "memory");
    testalloc::gCounting = false;
    delete p;
    EXPECT_EQ(testalloc::gAllocations.load(), 1);
}
