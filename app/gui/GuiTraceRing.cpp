#include "GuiTraceRing.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "LogUtils.h"
#include "Model.h"

namespace {

constexpr int kWordsPerSlot = kTraceRingSlotBytes / 8;
constexpr size_t kMaxLineBytes = kTraceRingSlotBytes - 1;

static_assert(kTraceRingSlotBytes % 8 == 0, "slots are whole 64-bit words");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the trace hook must not take a lock");

// A slot's text lives in relaxed atomic words, so a reader racing a writer reads stale or
// new words, never undefined bytes; the state word tells it whether the copy was whole.
// state = line number * 2, plus 1 while a writer fills the slot. Line numbers only grow, so
// a state never repeats and a reader that sees the same even state before and after its copy
// has read one line.
struct alignas(64) cSlot {
    std::atomic<uint64_t> state{0};
    std::atomic<uint64_t> words[kWordsPerSlot] = {};
};

struct cRing {
    // 64 bits inside: line n stays in slot (n - 1) mod 9 when the reported 32-bit count wraps
    // (2^32 is not a multiple of 9).
    alignas(64) std::atomic<uint64_t> counter{0};
    cSlot slots[kTraceRingSlots];
};

// Constant-initialised: lines traced during static initialisation are stored too.
cRing gRing;

int slotOfLine(uint64_t line) { return static_cast<int>((line - 1) % kTraceRingSlots); }

// Returns false when a writer held the slot or it changed during the copy.
bool tryCopySlot(const cSlot& slot, char (&text)[kTraceRingSlotBytes], size_t& length) {
    const uint64_t before = slot.state.load(std::memory_order_acquire);
    if (before & 1)
        return false;
    length = kMaxLineBytes;
    for (int w = 0; w < kWordsPerSlot; ++w) {
        const uint64_t word = slot.words[w].load(std::memory_order_relaxed);
        std::memcpy(text + w * 8, &word, 8);
        if (const void* nul = std::memchr(text + w * 8, 0, 8)) {
            length = static_cast<size_t>(static_cast<const char*>(nul) - text);
            break;
        }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.state.load(std::memory_order_relaxed) == before;
}

}  // namespace

void storeTraceLine(const char* line, intptr_t /*user*/) {
    if (!line)
        line = "";
    const uint64_t n = gRing.counter.fetch_add(1, std::memory_order_relaxed) + 1;
    cSlot& slot = gRing.slots[slotOfLine(n)];

    // Two writers meet in a slot only when nine more lines arrived while one was copying.
    // The hook never waits for the other: it gives its line up when the slot is being filled,
    // or when a newer line already got there first.
    uint64_t state = slot.state.load(std::memory_order_relaxed);
    for (;;) {
        if ((state & 1) || (state >> 1) >= n)
            return;
        if (slot.state.compare_exchange_weak(state, (n << 1) | 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            break;
    }
    // Orders the odd state before the text words for a reader that sees any of them.
    std::atomic_thread_fence(std::memory_order_release);

    const size_t length = strnlen(line, kMaxLineBytes);
    const size_t whole = length / 8;
    for (size_t w = 0; w < whole; ++w) {
        uint64_t word;
        std::memcpy(&word, line + w * 8, 8);
        slot.words[w].store(word, std::memory_order_relaxed);
    }
    // The tail and its NUL, zero-padded.
    uint64_t last = 0;
    std::memcpy(&last, line + whole * 8, length % 8);
    slot.words[whole].store(last, std::memory_order_relaxed);

    slot.state.store(n << 1, std::memory_order_release);
}

uint32_t getTraceRingCounter() {
    return static_cast<uint32_t>(gRing.counter.load(std::memory_order_acquire));
}

void readTraceRingSlot(int slot, std::string& out) {
    out.clear();
    if (slot < 0 || slot >= kTraceRingSlots)
        return;
    char text[kTraceRingSlotBytes];
    size_t length = 0;
    // A writer holds a slot for one copy of at most 4 KB; yielding lets a preempted one finish.
    while (!tryCopySlot(gRing.slots[slot], text, length))
        std::this_thread::yield();
    out.assign(text, length);
}

void installTraceRing() { setTraceCallback(&storeTraceLine, 0); }

void mirrorTraceRing(Model::iStore& store, uint32_t& lastSeen) {
    const uint64_t count = gRing.counter.load(std::memory_order_acquire);
    if (static_cast<uint32_t>(count) == lastSeen)
        return;
    // Taken first, so that a store without the rows reports it once per new line, not once
    // per tick.
    lastSeen = static_cast<uint32_t>(count);

    // Mirroring is not a change the model monitor should trace.
    struct cMonitorOff {
        Model::iStore& store;
        bool was;
        explicit cMonitorOff(Model::iStore& s) : store(s), was(s.setMonitorEnabled(false)) {}
        ~cMonitorOff() { store.setMonitorEnabled(was); }
    } monitorOff(store);

    int32_t rows[kTraceRingSlots];
    for (int i = 0; i < kTraceRingSlots; ++i)
        rows[i] = Model::requireRow(store, "traceText" + std::to_string(i + 1));

    std::string line;
    for (int i = 0; i < kTraceRingSlots; ++i) {
        // Row i + 1 shows line count - i; count + 8 - i keeps the sum positive for count < 9.
        readTraceRingSlot(static_cast<int>((count + 8 - i) % kTraceRingSlots), line);
        store.setData(rows[i], line.c_str(), -1);
    }
}

void setTraceRingCountForTesting(uint64_t count) {
    for (cSlot& slot : gRing.slots) {
        slot.state.store(0, std::memory_order_relaxed);
        for (std::atomic<uint64_t>& word : slot.words)
            word.store(0, std::memory_order_relaxed);
    }
    gRing.counter.store(count, std::memory_order_release);
}
