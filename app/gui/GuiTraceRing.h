#pragma once
// The process-wide ring of the last nine trace lines, filled from any thread by the trace
// callback and mirrored into the window's "traceText1".."traceText9" rows by its idle tick.
#include <cstdint>
#include <string>

namespace Model {
class iStore;
}

constexpr int kTraceRingSlots = 9;
constexpr int kTraceRingSlotBytes = 4096;

// The trace callback of the ring (LogUtils tTraceCallback signature; user value unused).
// Never allocates, locks or waits; a line is cut at kTraceRingSlotBytes - 1 bytes.
void storeTraceLine(const char* line, intptr_t user);

// Lines stored so far in the process (wraps at 2^32).
uint32_t getTraceRingCounter();

// Copies the slot's line (up to its NUL, at most 4095 bytes) into out; retries while a
// writer is filling that slot, so the copy is a whole line (or "" for a never-written slot).
void readTraceRingSlot(int slot, std::string& out);

// Installs storeTraceLine as the process's trace callback (idempotent).
void installTraceRing();

// When the counter differs from lastSeen: lastSeen = the counter, then "traceText1" (newest)
// to "traceText9" (oldest) get the ring's lines, with the store's monitor off meanwhile.
// Throws std::runtime_error "No such model param: traceText<n>" for a missing row, before
// any row is written.
void mirrorTraceRing(Model::iStore& store, uint32_t& lastSeen);

// Test support: the ring as if count lines had gone by and every slot were empty (only while
// no other thread stores lines).
void setTraceRingCountForTesting(uint64_t count);
