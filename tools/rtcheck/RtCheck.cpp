/*
 * Counts the allocations, locks, waits, sleeps and file calls made on a thread while it is inside
 * a cAudioEntry. The C functions at the end take these calls in place of the C library; each
 * passes its kind to record() and then forwards to the real function kept in gReal. record() adds
 * to static tables of counts and distinct stacks, which the query functions and report() read
 * without taking the tables' spin flag, so read them once the counted entries have ended. The
 * order is arm(), setCounting(true), the entries, setCounting(false), noteModules() before a
 * module is unloaded, then report().
 */
#include "RtCheck.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace rtcheck {
namespace {

// Thread state the hooks read: plain thread-locals of the program itself, reached without a
// call (and so without an allocation) from any thread.
__attribute__((tls_model("initial-exec"))) thread_local int tEntryDepth = 0;
// Set while record() runs on this thread. The stack capture may itself reach hooked functions, and
// without this flag those calls would be counted and could recurse back into record().
__attribute__((tls_model("initial-exec"))) thread_local bool tInHook = false;

// The atomics and tables here are constant-initialised, so a hook may touch them before any
// constructor of the program has run.
std::atomic<bool> gCounting{false};
std::atomic<int64_t> gCounts[kCallCount];

// Every distinct stack of a call, in storage that exists before the first count.
struct sStack {
    // Length of pcs in use, without record() and the hook; two stacks are the same when this and
    // the addresses match.
    int frames;
    void* pcs[kMaxFrames];
    int64_t hits;
};
// One table for each kind of call, so threads that record different calls do not wait for each
// other. The flag is a spin lock because a pthread mutex would go through the hooks below. Entries
// from used onwards hold stale or empty data.
struct sCallStacks {
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    int used = 0;
    int64_t dropped = 0;  // stacks beyond the table's room
    sStack stacks[kMaxStacksPerCall];
};
sCallStacks gStacks[kCallCount];

// Indexed by the call constants of the header, so the order here must follow theirs. A name with a
// slash stands for variants that share one counter.
const char* const kCallNames[kCallCount] = {
    "malloc", "calloc", "realloc", "free", "posix_memalign", "aligned_alloc", "memalign", "valloc",
    "pthread_mutex_lock", "pthread_mutex_trylock", "pthread_mutex_timedlock/clocklock", "pthread_rwlock_rdlock",
    "pthread_rwlock_wrlock", "pthread_rwlock_tryrdlock", "pthread_rwlock_trywrlock",
    "pthread_rwlock_timedrdlock/clockrdlock", "pthread_rwlock_timedwrlock/clockwrlock", "pthread_cond_wait",
    "pthread_cond_timedwait", "pthread_cond_clockwait", "sem_wait", "sem_timedwait/clockwait",
    "nanosleep/clock_nanosleep", "usleep", "sched_yield", "open", "openat", "fopen", "write", "fwrite"};

const char* const kKindNames[kKindCount] = {"allocation", "lock", "wait", "sleep/yield", "file i/o"};

// Frames 0 and 1 are record() and the hook.
constexpr int kOwnFrames = 2;

// Must stay out of line: the two frames cut from each capture are this function and the hook that
// called it, and inlining would make the cut remove a frame of the caller.
__attribute__((noinline)) void record(int call)
{
    // Outside an entry this test is all that a hook costs. The depth is per thread, so other
    // threads' calls go uncounted while one thread is in its entry.
    if (tEntryDepth == 0 || tInHook || !gCounting.load(std::memory_order_relaxed))
        return;
    tInHook = true;
    gCounts[call].fetch_add(1, std::memory_order_relaxed);
    void* pcs[kMaxFrames + kOwnFrames];
    // A capture of 12 addresses leaves 10, and a capture shorter than the two own frames leaves 0
    // instead of a negative length. Deeper stacks are cut at kMaxFrames, so two that differ only
    // beyond it count as one.
    const int n = std::max(0, ::backtrace(pcs, kMaxFrames + kOwnFrames) - kOwnFrames);
    sCallStacks& table = gStacks[call];
    while (table.busy.test_and_set(std::memory_order_acquire)) {
    }
    bool found = false;
    for (int i = 0; i < table.used && !found; ++i) {
        sStack& s = table.stacks[i];
        if (s.frames == n && std::memcmp(s.pcs, pcs + kOwnFrames, sizeof(void*) * static_cast<size_t>(n)) == 0) {
            ++s.hits;
            found = true;
        }
    }
    if (!found) {
        if (table.used < kMaxStacksPerCall) {
            sStack& s = table.stacks[table.used++];
            s.frames = n;
            std::memcpy(s.pcs, pcs + kOwnFrames, sizeof(void*) * static_cast<size_t>(n));
            s.hits = 1;
        } else {
            // Counts calls, not distinct stacks: a stack that found no room adds one each time it
            // comes back. The hits of the kept stacks plus this number make up the call's total in
            // gCounts.
            ++table.dropped;
        }
    }
    table.busy.clear(std::memory_order_release);
    // Lowered before the hook forwards, so hooked calls that the real function makes in turn are
    // counted in their own right.
    tInHook = false;
}

// ---- the C library's functions ----

struct sReal {
    void* (*malloc)(size_t);
    void* (*calloc)(size_t, size_t);
    void* (*realloc)(void*, size_t);
    void (*free)(void*);
    int (*posix_memalign)(void**, size_t, size_t);
    void* (*aligned_alloc)(size_t, size_t);
    void* (*memalign)(size_t, size_t);
    void* (*valloc)(size_t);
    int (*mutex_lock)(pthread_mutex_t*);
    int (*mutex_trylock)(pthread_mutex_t*);
    int (*mutex_timedlock)(pthread_mutex_t*, const timespec*);
    int (*mutex_clocklock)(pthread_mutex_t*, clockid_t, const timespec*);
    int (*rw_rdlock)(pthread_rwlock_t*);
    int (*rw_wrlock)(pthread_rwlock_t*);
    int (*rw_tryrdlock)(pthread_rwlock_t*);
    int (*rw_trywrlock)(pthread_rwlock_t*);
    int (*rw_timedrdlock)(pthread_rwlock_t*, const timespec*);
    int (*rw_timedwrlock)(pthread_rwlock_t*, const timespec*);
    int (*rw_clockrdlock)(pthread_rwlock_t*, clockid_t, const timespec*);
    int (*rw_clockwrlock)(pthread_rwlock_t*, clockid_t, const timespec*);
    int (*cond_wait)(pthread_cond_t*, pthread_mutex_t*);
    int (*cond_timedwait)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
    int (*cond_clockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);
    int (*sem_wait)(sem_t*);
    int (*sem_timedwait)(sem_t*, const timespec*);
    int (*sem_clockwait)(sem_t*, clockid_t, const timespec*);
    int (*nanosleep)(const timespec*, timespec*);
    int (*clock_nanosleep)(clockid_t, int, const timespec*, timespec*);
    int (*usleep)(useconds_t);
    int (*sched_yield)();
    int (*open)(const char*, int, ...);
    int (*openat)(int, const char*, int, ...);
    FILE* (*fopen)(const char*, const char*);
    ssize_t (*write)(int, const void*, size_t);
    size_t (*fwrite)(const void*, size_t, size_t, FILE*);
};
// Filled in one go by resolve(); read it only after gResolved has been seen true. A function that
// the C library does not have leaves its pointer null.
sReal gReal{};
std::atomic<bool> gResolved{false};
std::atomic<bool> gResolving{false};

// What dlsym allocates while the allocator is being looked up comes from here (never freed).
alignas(64) char gBootstrap[64 * 1024];
std::atomic<size_t> gBootstrapUsed{0};

// Tells blocks of the static buffer from heap blocks, so that realloc and free do not pass them to
// the real allocator, which does not know them. Null is outside the range and gives false.
bool isBootstrap(const void* p)
{
    return p >= static_cast<const void*>(gBootstrap) && p < static_cast<const void*>(gBootstrap + sizeof(gBootstrap));
}

void* bootstrapAlloc(size_t size, size_t align = 16)
{
    // A header before each block keeps its size for realloc.
    align = std::max<size_t>(align, 16);
    // Advances one offset and takes nothing back. The 16 bytes added before rounding leave room
    // for the size stored just below the block. From offset 0, 100 bytes go to (0 + 16 + 15) / 16
    // * 16 = 16 and end at 116; the next block starts at 144.
    size_t at = gBootstrapUsed.load();
    size_t start;
    do {
        start = (at + 16 + align - 1) / align * align;
        // A full buffer gives null, as a failed malloc does. When another thread moves the offset
        // first, the exchange reloads it and the place is worked out again.
        if (start + size > sizeof(gBootstrap))
            return nullptr;
    } while (!gBootstrapUsed.compare_exchange_weak(at, start + size));
    std::memcpy(gBootstrap + start - sizeof(size_t), &size, sizeof(size_t));
    return gBootstrap + start;
}

// RTLD_NEXT skips the program's own definition; a plain lookup would find the hook, which would
// then call itself. A version that the C library does not carry falls back to the unversioned
// lookup.
template <class F>
void find(F& slot, const char* name, const char* version = nullptr)
{
    void* f = version ? ::dlvsym(RTLD_NEXT, name, version) : nullptr;
    if (!f)
        f = ::dlsym(RTLD_NEXT, name);
    // The cast is unchecked, so the slot's type in sReal must match the function's C prototype.
    slot = reinterpret_cast<F>(f);
}

void resolve()
{
    if (gResolved.load(std::memory_order_acquire))
        return;
    // From here until the table is published, malloc, calloc and realloc serve from the static
    // buffer, since dlsym may allocate before there is a real allocator to call.
    gResolving = true;
    sReal r{};
    find(r.malloc, "malloc");
    find(r.calloc, "calloc");
    find(r.realloc, "realloc");
    find(r.free, "free");
    find(r.posix_memalign, "posix_memalign");
    find(r.aligned_alloc, "aligned_alloc");
    find(r.memalign, "memalign");
    find(r.valloc, "valloc");
    find(r.mutex_lock, "pthread_mutex_lock");
    find(r.mutex_trylock, "pthread_mutex_trylock");
    find(r.mutex_timedlock, "pthread_mutex_timedlock");
    find(r.mutex_clocklock, "pthread_mutex_clocklock");
    find(r.rw_rdlock, "pthread_rwlock_rdlock");
    find(r.rw_wrlock, "pthread_rwlock_wrlock");
    find(r.rw_tryrdlock, "pthread_rwlock_tryrdlock");
    find(r.rw_trywrlock, "pthread_rwlock_trywrlock");
    find(r.rw_timedrdlock, "pthread_rwlock_timedrdlock");
    find(r.rw_timedwrlock, "pthread_rwlock_timedwrlock");
    find(r.rw_clockrdlock, "pthread_rwlock_clockrdlock");
    find(r.rw_clockwrlock, "pthread_rwlock_clockwrlock");
    // The condition variables of today, not the compatibility ones.
    find(r.cond_wait, "pthread_cond_wait", "GLIBC_2.3.2");
    find(r.cond_timedwait, "pthread_cond_timedwait", "GLIBC_2.3.2");
    find(r.cond_clockwait, "pthread_cond_clockwait");
    find(r.sem_wait, "sem_wait");
    find(r.sem_timedwait, "sem_timedwait");
    find(r.sem_clockwait, "sem_clockwait");
    find(r.nanosleep, "nanosleep");
    find(r.clock_nanosleep, "clock_nanosleep");
    find(r.usleep, "usleep");
    find(r.sched_yield, "sched_yield");
    find(r.open, "open");
    find(r.openat, "openat");
    find(r.fopen, "fopen");
    find(r.write, "write");
    find(r.fwrite, "fwrite");
    // The table is copied whole before the release store, so a thread that sees gResolved true
    // also sees every pointer. gResolving drops last: in the other order, an allocation between
    // the two stores would find neither flag set and start the lookup again.
    gReal = r;
    gResolved.store(true, std::memory_order_release);
    gResolving = false;
}

// For the hooks that have no bootstrap path of their own; once resolved it costs one atomic load.
inline const sReal& real()
{
    if (!gResolved.load(std::memory_order_acquire))
        resolve();
    return gReal;
}

// Resolved before main, while the process has one thread.
__attribute__((constructor(101))) void resolveEarly()
{
    // Constructors of the libraries the program links to can run even earlier, which is why the
    // hooks also resolve on first use.
    resolve();
}

// ---- the report ----

struct sFrameText {
    std::string module;
    uintptr_t offset = 0;  // what addr2line takes for the module
    std::string symbol;    // backtrace_symbols' text
    bool program = false;  // in the program itself (the host), not a library it loaded
    std::vector<std::string> lines;  // function at file:line, innermost inline first
};

// Frames described while their modules were loaded (a plug-in may be gone by the report).
std::map<void*, sFrameText>& describedFrames()
{
    // Keyed by the recorded address. An entry stays until reset(), even when its module is gone.
    static std::map<void*, sFrameText> frames;
    return frames;
}

// Asks the dynamic linker about an address, so its module must still be loaded. When nothing is
// found the module stays empty, symbolize() skips the frame, and the text of backtrace_symbols is
// what remains.
sFrameText describeLive(void* pc, bool returnAddress)
{
    sFrameText f;
    // A return address is past its call: step back into the call for its line.
    const uintptr_t at = reinterpret_cast<uintptr_t>(pc) - (returnAddress ? 1 : 0);
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(at), &info) && info.dli_fname) {
        f.module = info.dli_fname;
        const auto* header = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
        // An executable linked at a fixed address has its absolute addresses in its debug data,
        // while a position-independent one or a library is looked up by distance from its base.
        // With a base of 0x7000 and an address of 0x7123, the library's offset is 0x123.
        const bool fixed = header && header->e_type == ET_EXEC;
        f.offset = fixed ? at : at - reinterpret_cast<uintptr_t>(info.dli_fbase);
        Dl_info self{};
        // record() is part of the program, so a frame whose module has the same base as record()'s
        // belongs to the program too.
        f.program = ::dladdr(reinterpret_cast<void*>(&record), &self) && self.dli_fbase == info.dli_fbase;
    }
    char** text = ::backtrace_symbols(&pc, 1);
    if (text) {
        f.symbol = text[0];
        std::free(text);
    }
    return f;
}

// Prefers the text saved by noteModules(), because a live lookup of an unloaded module's address
// would find nothing or whatever was mapped there since.
sFrameText describe(void* pc, bool returnAddress)
{
    const auto known = describedFrames().find(pc);
    return known != describedFrames().end() ? known->second : describeLive(pc, returnAddress);
}

// Fills lines for every frame through one addr2line run per module.
void symbolize(std::vector<sFrameText*>& frames)
{
    // Frames are grouped so that a module with many of them starts one process. Repeated addresses
    // stay in the list, and each gets its own answer.
    std::map<std::string, std::vector<sFrameText*>> byModule;
    for (sFrameText* f : frames)
        if (!f->module.empty())
            byModule[f->module].push_back(f);
    for (auto& [module, list] : byModule) {
        std::string command = "addr2line -a -C -f -i -e '" + module + "'";
        char hex[32];
        for (sFrameText* f : list) {
            std::snprintf(hex, sizeof(hex), " 0x%zx", static_cast<size_t>(f->offset));
            command += hex;
        }
        command += " 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        // Frames of a module whose tool run fails keep no lines, and the callers show their symbol
        // text instead.
        if (!pipe)
            continue;
        std::vector<std::string> out;
        char line[4096];
        while (std::fgets(line, sizeof(line), pipe)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
                s.pop_back();
            out.push_back(s);
        }
        ::pclose(pipe);
        // Each address: its own line, then function and place pairs (inlined ones first).
        size_t index = 0;
        // The answers come in the order of the addresses asked for, which is how index finds the
        // frame. The output "0x1234", "inner", "a.cpp:5", "outer", "a.cpp:9" gives that frame two
        // lines, inner first.
        for (size_t i = 0; i < out.size();) {
            if (out[i].rfind("0x", 0) == 0) {
                ++i;
                if (index >= list.size())
                    break;
                sFrameText* f = list[index++];
                while (i + 1 < out.size() && out[i].rfind("0x", 0) != 0) {
                    std::string place = out[i + 1];
                    // Paths in the source tree read from its top.
                    for (const char* top : {"/platform/", "/app/", "/libsrc/", "/tools/", "/tests/"}) {
                        // The names are tried in list order, not by their position in the path:
                        // "/src/tools/app/a.cpp:3" is cut at "/app/" and becomes "app/a.cpp:3". A
                        // path with none of them stays whole.
                        const size_t cut = place.find(top);
                        if (cut != std::string::npos) {
                            place = place.substr(cut + 1);
                            break;
                        }
                    }
                    // An unknown function is dropped along with its place, so a frame with nothing
                    // better still falls back to its symbol text.
                    if (out[i] != "??")
                        f->lines.push_back(out[i] + "  " + place);
                    i += 2;
                }
            } else {
                ++i;
            }
        }
    }
}

// The stacks of a call, most frequent first, with their frames described.
std::vector<std::vector<sFrameText>> describeStacks(int call, int maxStacks, bool symbolizeFrames,
                                                    std::vector<const sStack*>& stacks)
{
    // The pointers handed back in stacks run parallel to the returned texts and point into the
    // static table; they hold good until the next reset().
    const sCallStacks& table = gStacks[call];
    stacks.clear();
    for (int i = 0; i < table.used; ++i)
        stacks.push_back(&table.stacks[i]);
    // Stacks with equal hits keep the order in which they were first seen, so repeated reports of
    // the same data agree.
    std::stable_sort(stacks.begin(), stacks.end(), [](const sStack* a, const sStack* b) { return a->hits > b->hits; });
    if (static_cast<int>(stacks.size()) > maxStacks)
        stacks.resize(static_cast<size_t>(std::max(0, maxStacks)));
    std::vector<std::vector<sFrameText>> texts;
    for (const sStack* s : stacks) {
        std::vector<sFrameText> frames;
        for (int i = 0; i < s->frames; ++i)
            frames.push_back(describe(s->pcs[i], true));
        texts.push_back(std::move(frames));
    }
    if (symbolizeFrames) {
        // Pointers are collected only after texts is complete, since growing the vectors would
        // move the frames they point to.
        std::vector<sFrameText*> all;
        for (auto& frames : texts)
            for (auto& f : frames)
                all.push_back(&f);
        symbolize(all);
    }
    return texts;
}

}  // namespace

// An index out of range gives "?" instead of reading past the table.
const char* callName(int call)
{
    return call >= 0 && call < kCallCount ? kCallNames[call] : "?";
}

eKind kindOf(int call)
{
    // Each limit is the last call of its kind, so this depends on the order of the call constants:
    // a new call must be placed within its group. Attempts such as trylock count as locks, and
    // whatever comes after kSchedYield is file i/o.
    if (call <= kValloc)
        return kAllocation;
    if (call <= kRwlockTimedwrlock)
        return kLock;
    if (call <= kSemTimedwait)
        return kWait;
    if (call <= kSchedYield)
        return kSleep;
    return kFileIo;
}

const char* kindName(int kind)
{
    return kind >= 0 && kind < kKindCount ? kKindNames[kind] : "?";
}

void arm()
{
    // Returns at once when the constructor has already resolved. Call arm() before the first
    // counted entry; its own capture is thrown away.
    resolve();
    // The first capture loads the unwinder (which allocates); do it here, not in an entry.
    void* pcs[4];
    ::backtrace(pcs, 4);
}

void setCounting(bool on)
{
    // Takes effect for calls that have not yet passed the test in record(); one already past it is
    // still added.
    gCounting.store(on, std::memory_order_relaxed);
}

void reset()
{
    // Drops the saved descriptions too, so modules loaded later at the same addresses are
    // described afresh.
    describedFrames().clear();
    for (int c = 0; c < kCallCount; ++c) {
        gCounts[c] = 0;
        sCallStacks& table = gStacks[c];
        while (table.busy.test_and_set(std::memory_order_acquire)) {
        }
        // The old stacks need no wiping: an entry's fields are all written again when used grows
        // over it.
        table.used = 0;
        table.dropped = 0;
        table.busy.clear(std::memory_order_release);
    }
}

cAudioEntry::cAudioEntry()
{
    // Entries nest: the depth goes 0, 1, 2 and back, and counting lasts until the outermost one
    // ends. The counter belongs to the thread, so an entry must end on the thread that began it.
    ++tEntryDepth;
}

cAudioEntry::~cAudioEntry()
{
    --tEntryDepth;
}

// Call this while the modules seen in the stacks are still loaded, before a plug-in is closed.
// Frames described earlier are kept as they are, so it can be called again after more counting.
void noteModules()
{
    for (int c = 0; c < kCallCount; ++c) {
        const sCallStacks& table = gStacks[c];
        for (int i = 0; i < table.used; ++i)
            for (int f = 0; f < table.stacks[i].frames; ++f) {
                void* pc = table.stacks[i].pcs[f];
                if (!describedFrames().count(pc))
                    describedFrames()[pc] = describeLive(pc, true);
            }
    }
}

int64_t count(int call)
{
    return call >= 0 && call < kCallCount ? gCounts[call].load() : 0;
}

// Goes through kindOf() for every call, so the sums over the kinds add up to total().
int64_t kindCount(int kind)
{
    int64_t n = 0;
    for (int c = 0; c < kCallCount; ++c)
        if (kindOf(c) == kind)
            n += gCounts[c].load();
    return n;
}

int64_t total()
{
    int64_t n = 0;
    for (int c = 0; c < kCallCount; ++c)
        n += gCounts[c].load();
    return n;
}

std::vector<std::vector<std::string>> stackFrames(int call, bool symbolizeFrames)
{
    std::vector<std::vector<std::string>> out;
    if (call < 0 || call >= kCallCount)
        return out;
    std::vector<const sStack*> stacks;
    for (const auto& frames : describeStacks(call, kMaxStacksPerCall, symbolizeFrames, stacks)) {
        std::vector<std::string> lines;
        // The last line is the function that really holds the address, with the functions inlined
        // into it before it; without lines the symbol text stands in.
        for (const sFrameText& f : frames)
            lines.push_back(f.lines.empty() ? f.symbol : f.lines.back());
        out.push_back(std::move(lines));
    }
    return out;
}

// Gives the totals of every kind, zeros included, then the calls that occurred with their most
// frequent stacks.
std::string report(int maxStacksPerCall, bool symbolizeFrames)
{
    std::string out;
    char line[512];
    for (int k = 0; k < kKindCount; ++k) {
        std::snprintf(line, sizeof(line), "%-12s %lld\n", kindName(k), static_cast<long long>(kindCount(k)));
        out += line;
    }
    for (int c = 0; c < kCallCount; ++c) {
        if (gCounts[c].load() == 0)
            continue;
        const sCallStacks& table = gStacks[c];
        std::vector<const sStack*> stacks;
        const std::vector<std::vector<sFrameText>> texts = describeStacks(c, maxStacksPerCall, symbolizeFrames, stacks);
        // The number of distinct stacks is that of the whole table, not of those printed: with 7
        // kept and a limit of 3, the line says 7 and three follow.
        std::snprintf(line, sizeof(line), "\n== %s (%s): %lld calls, %d distinct stacks%s\n", callName(c),
                      kindName(kindOf(c)), static_cast<long long>(gCounts[c].load()), table.used,
                      table.dropped ? " (more not kept)" : "");
        out += line;
        for (size_t si = 0; si < stacks.size(); ++si) {
            std::snprintf(line, sizeof(line), "-- stack %zu: %lld calls\n", si + 1, static_cast<long long>(stacks[si]->hits));
            out += line;
            // Down to the program's own call into the plug-in (the host's frames above it are noise).
            bool leftProgram = false;
            for (size_t i = 0; i < texts[si].size(); ++i) {
                const sFrameText& f = texts[si][i];
                const bool program = f.program;
                // Only the short frame number goes through the fixed buffer; names and paths are
                // appended directly, so long ones are not cut.
                std::snprintf(line, sizeof(line), "  #%-2zu ", i);
                out += line;
                if (f.lines.empty()) {
                    out += f.symbol + "\n";
                } else {
                    for (size_t l = 0; l < f.lines.size(); ++l)
                        out += (l ? "      " : "") + f.lines[l] + "\n";
                }
                leftProgram = leftProgram || !program;
                // Stops after printing the first program frame that follows a frame from a
                // library. A stack that has stayed in the program from the start has no such turn
                // and ends at frame #8, after nine frames.
                if (program && (leftProgram || i >= 8))
                    break;
            }
        }
    }
    return out;
}

}  // namespace rtcheck

// ---- the hooks ----
// Defined in the program, they come before the C library's for every module it loads.

using rtcheck::gReal;
using rtcheck::record;
using rtcheck::real;

extern "C" {

void* malloc(size_t size) noexcept
{
    if (!rtcheck::gResolved.load(std::memory_order_acquire)) {
        // This branch is taken by the allocations of the lookup itself; calling resolve() again
        // from here would recurse.
        if (rtcheck::gResolving)
            return rtcheck::bootstrapAlloc(size);
        rtcheck::resolve();
    }
    record(rtcheck::kMalloc);
    return gReal.malloc(size);
}

void* calloc(size_t count, size_t size) noexcept
{
    if (!rtcheck::gResolved.load(std::memory_order_acquire)) {
        if (rtcheck::gResolving) {
            // The product is formed here by hand, so an overflow must be refused first; the test
            // of size also keeps the division from dividing by zero.
            if (size && count > SIZE_MAX / size)
                return nullptr;
            void* p = rtcheck::bootstrapAlloc(count * size);
            if (p)
                std::memset(p, 0, count * size);
            return p;
        }
        rtcheck::resolve();
    }
    record(rtcheck::kCalloc);
    return gReal.calloc(count, size);
}

void* realloc(void* p, size_t size) noexcept
{
    // A bootstrap block cannot grow in place. It moves to memory from malloc(), copying the
    // smaller of the two sizes: 100 bytes enlarged to 300 copy 100. The old block is left in the
    // buffer, and the move counts as a malloc, not a realloc.
    if (rtcheck::isBootstrap(p)) {
        size_t old;
        std::memcpy(&old, static_cast<char*>(p) - sizeof(size_t), sizeof(size_t));
        void* q = malloc(size);
        if (q)
            std::memcpy(q, p, std::min(old, size));
        return q;
    }
    if (!rtcheck::gResolved.load(std::memory_order_acquire)) {
        if (rtcheck::gResolving)
            return rtcheck::bootstrapAlloc(size);
        rtcheck::resolve();
    }
    record(rtcheck::kRealloc);
    return gReal.realloc(p, size);
}

void free(void* p) noexcept
{
    // Freeing null does nothing and is not counted; bootstrap blocks are left where they are.
    if (!p || rtcheck::isBootstrap(p))
        return;
    record(rtcheck::kFree);
    real().free(p);
}

int posix_memalign(void** out, size_t align, size_t size) noexcept
{
    record(rtcheck::kPosixMemalign);
    return real().posix_memalign(out, align, size);
}

void* aligned_alloc(size_t align, size_t size) noexcept
{
    record(rtcheck::kAlignedAlloc);
    return real().aligned_alloc(align, size);
}

void* memalign(size_t align, size_t size) noexcept
{
    record(rtcheck::kMemalign);
    return real().memalign(align, size);
}

void* valloc(size_t size) noexcept
{
    record(rtcheck::kValloc);
    return real().valloc(size);
}

int pthread_mutex_lock(pthread_mutex_t* m) noexcept
{
    record(rtcheck::kMutexLock);
    return real().mutex_lock(m);
}

int pthread_mutex_trylock(pthread_mutex_t* m) noexcept
{
    record(rtcheck::kMutexTrylock);
    return real().mutex_trylock(m);
}

int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* at) noexcept
{
    record(rtcheck::kMutexTimedlock);
    return real().mutex_timedlock(m, at);
}

int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const timespec* at) noexcept
{
    // The variants with a clock argument share the counter of the timed ones, so the two are told
    // apart only by their stacks. The same holds for the read-write locks, semaphores and
    // clock_nanosleep below.
    record(rtcheck::kMutexTimedlock);
    return real().mutex_clocklock(m, clock, at);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept
{
    record(rtcheck::kRwlockRdlock);
    return real().rw_rdlock(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept
{
    record(rtcheck::kRwlockWrlock);
    return real().rw_wrlock(l);
}

int pthread_rwlock_tryrdlock(pthread_rwlock_t* l) noexcept
{
    record(rtcheck::kRwlockTryrdlock);
    return real().rw_tryrdlock(l);
}

int pthread_rwlock_trywrlock(pthread_rwlock_t* l) noexcept
{
    record(rtcheck::kRwlockTrywrlock);
    return real().rw_trywrlock(l);
}

int pthread_rwlock_timedrdlock(pthread_rwlock_t* l, const timespec* at) noexcept
{
    record(rtcheck::kRwlockTimedrdlock);
    return real().rw_timedrdlock(l, at);
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t* l, const timespec* at) noexcept
{
    record(rtcheck::kRwlockTimedwrlock);
    return real().rw_timedwrlock(l, at);
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* l, clockid_t clock, const timespec* at) noexcept
{
    record(rtcheck::kRwlockTimedrdlock);
    return real().rw_clockrdlock(l, clock, at);
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* l, clockid_t clock, const timespec* at) noexcept
{
    record(rtcheck::kRwlockTimedwrlock);
    return real().rw_clockwrlock(l, clock, at);
}

// Without noexcept, unlike the hooks above: this is a cancellation point, and glibc cancels a
// thread by unwinding its stack, which a noexcept function would turn into std::terminate.
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m)
{
    record(rtcheck::kCondWait);
    return real().cond_wait(c, m);
}

int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* at)
{
    record(rtcheck::kCondTimedwait);
    return real().cond_timedwait(c, m, at);
}

int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const timespec* at)
{
    record(rtcheck::kCondClockwait);
    return real().cond_clockwait(c, m, clock, at);
}

int sem_wait(sem_t* s)
{
    record(rtcheck::kSemWait);
    return real().sem_wait(s);
}

int sem_timedwait(sem_t* s, const timespec* at)
{
    record(rtcheck::kSemTimedwait);
    return real().sem_timedwait(s, at);
}

int sem_clockwait(sem_t* s, clockid_t clock, const timespec* at)
{
    record(rtcheck::kSemTimedwait);
    return real().sem_clockwait(s, clock, at);
}

int nanosleep(const timespec* request, timespec* remaining)
{
    record(rtcheck::kNanosleep);
    return real().nanosleep(request, remaining);
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining)
{
    record(rtcheck::kNanosleep);
    return real().clock_nanosleep(clock, flags, request, remaining);
}

int usleep(useconds_t microseconds)
{
    record(rtcheck::kUsleep);
    return real().usleep(microseconds);
}

int sched_yield() noexcept
{
    record(rtcheck::kSchedYield);
    return real().sched_yield();
}

int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    // The third argument exists only with these flags, and reading it otherwise would be
    // undefined. O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared; a plain
    // test would also match an ordinary directory open.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    record(rtcheck::kOpen);
    return real().open(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    mode_t mode = 0;
    // The same rule as in open() decides whether a mode was passed; without one, 0 is forwarded
    // and ignored.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    record(rtcheck::kOpenat);
    return real().openat(dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode)
{
    record(rtcheck::kFopen);
    return real().fopen(path, mode);
}

ssize_t write(int fd, const void* data, size_t size)
{
    record(rtcheck::kWrite);
    return real().write(fd, data, size);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* file)
{
    record(rtcheck::kFwrite);
    return real().fwrite(data, size, count, file);
}

}  // extern "C"
