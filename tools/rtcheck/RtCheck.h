#pragma once
// Counts what a thread allocates, locks, waits on, sleeps in or writes while it is inside a
// plug-in's audio entry points. The program that links this library defines malloc, free,
// the pthread lock and wait calls and a few file calls itself, so that every call a loaded
// plug-in makes through its import table comes here first; each one is forwarded to the C
// library and, on a thread inside an audio entry (see cAudioEntry) while counting is on,
// counted with the stack it came from. Nothing here knows a plug-in format: the format's
// driver marks its audio calls with cAudioEntry.
#include <cstdint>
#include <string>
#include <vector>

namespace rtcheck {

// Every call that is counted; kinds group them for the report.
enum eCall : int {
    kMalloc,
    kCalloc,
    kRealloc,
    kFree,
    kPosixMemalign,
    kAlignedAlloc,
    kMemalign,
    kValloc,
    kMutexLock,
    kMutexTrylock,
    kMutexTimedlock,
    kRwlockRdlock,
    kRwlockWrlock,
    kRwlockTryrdlock,
    kRwlockTrywrlock,
    kRwlockTimedrdlock,
    kRwlockTimedwrlock,
    kCondWait,
    kCondTimedwait,
    kCondClockwait,
    kSemWait,
    kSemTimedwait,
    kNanosleep,
    kUsleep,
    kSchedYield,
    kOpen,
    kOpenat,
    kFopen,
    kWrite,
    kFwrite,
    kCallCount
};

enum eKind : int { kAllocation, kLock, kWait, kSleep, kFileIo, kKindCount };

const char* callName(int call);
eKind kindOf(int call);
const char* kindName(int kind);

// Set up before any counting: resolves the C library's functions and loads what the first
// stack capture would otherwise load (and allocate) inside an audio entry.
void arm();

// Whether counted calls are recorded at all (off during warm-up).
void setCounting(bool on);
// Forgets every count and stack.
void reset();

// Marks this thread as inside an audio entry point for the scope's life; scopes nest.
class cAudioEntry {
public:
    cAudioEntry();
    ~cAudioEntry();
    cAudioEntry(const cAudioEntry&) = delete;
    cAudioEntry& operator=(const cAudioEntry&) = delete;
};

// Notes where every recorded frame lies while its module is still loaded: call it before a
// plug-in is unloaded.
void noteModules();

// Counts so far.
int64_t count(int call);
int64_t kindCount(int kind);
int64_t total();

// Distinct stacks seen per call (each with how often it was seen); at most this many per call
// are kept, the rest only counted.
constexpr int kMaxStacksPerCall = 64;
constexpr int kMaxFrames = 48;

// Each kept stack of a call, most frequent first: per frame, its outermost function with file
// and line when symbolized (else module and offset). Call it outside any audio entry.
std::vector<std::vector<std::string>> stackFrames(int call, bool symbolize = true);

// A report of every count, by kind and call, and each distinct stack, most frequent first (at
// most maxStacksPerCall per call). symbolize runs addr2line over the modules' frames for
// function names with file and line; otherwise frames are module(+offset) as
// backtrace_symbols gives them. Call it outside any audio entry.
std::string report(int maxStacksPerCall = kMaxStacksPerCall, bool symbolize = true);

}  // namespace rtcheck
