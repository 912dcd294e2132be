// The store: rows with two versioned cells, the name index, listeners and
// observer handles, the process-wide store list and the model monitor.
#include "Model.h"

#include <juce_core/juce_core.h>

#include <clocale>
#include <cstdio>
#include <locale.h>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "LogUtils.h"
#include "OnceInstance.h"
#include "VqException.h"

namespace Model {

namespace {

// Numbers in texts are formatted as in the C locale whatever the host set.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

std::string formatG(float value) {
    char buf[64];
    locale_t old = uselocale(cLocale());
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(value));
    uselocale(old);
    return buf;
}

const int32_t kItemsPerHandle = 8192;
const uint32_t kQueueSlots = 16384;  // smallest power of two above the item count
const int32_t kMaxCapacity = 1 << 20;
const int32_t kMidiPadEvents = 32768;

// Notification item state bits (the "pending" word).
const int32_t kPending = 1;
const int32_t kRemoved = 2;

}  // namespace

// ---------------------------------------------------------------------------
// cString

cString* cString::create(const void* bytes, int32_t size) {
    if (size < 0)
        size = 0;
    void* mem = ::operator new(sizeof(cString) + static_cast<size_t>(size));
    cString* s = new (mem) cString(size);
    uint8_t* data = static_cast<uint8_t*>(mem) + sizeof(cString);
    if (size > 0 && bytes != nullptr)
        std::memcpy(data, bytes, static_cast<size_t>(size));
    else if (size > 0)
        std::memset(data, 0, static_cast<size_t>(size));
    return s;
}

bool cString::equals(const iRefCounted* other) const {
    if (other == this)
        return true;
    const cString* o = dynamic_cast<const cString*>(other);
    if (o == nullptr)
        return false;
    return o->fSize == fSize && (fSize == 0 || std::memcmp(getBytes(), o->getBytes(), static_cast<size_t>(fSize)) == 0);
}

void cString::addRef() { fRefCount.fetch_add(1, std::memory_order_relaxed); }

namespace {

thread_local bool tRealTime = false;
constexpr uint32_t kDeferredSlots = 1024;
std::atomic<cString*> gDeferred[kDeferredSlots];
std::atomic<uint32_t> gDeferredHint{0};
std::atomic<int32_t> gDeferredCount{0};

bool deferRelease(cString* s) {
    const uint32_t start = gDeferredHint.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t k = 0; k < kDeferredSlots; ++k) {
        cString* expected = nullptr;
        if (gDeferred[(start + k) % kDeferredSlots].compare_exchange_strong(expected, s, std::memory_order_acq_rel)) {
            gDeferredCount.fetch_add(1, std::memory_order_release);
            return true;
        }
    }
    return false;
}

}  // namespace

cRealTimeScope::cRealTimeScope() : fWasRealTime(tRealTime) { tRealTime = true; }

cRealTimeScope::~cRealTimeScope() { tRealTime = fWasRealTime; }

void freeDeferredReleases() {
    if (tRealTime || gDeferredCount.load(std::memory_order_acquire) == 0)
        return;
    for (std::atomic<cString*>& slot : gDeferred) {
        cString* s = slot.exchange(nullptr, std::memory_order_acq_rel);
        if (s != nullptr) {
            gDeferredCount.fetch_sub(1, std::memory_order_acq_rel);
            delete s;
        }
    }
}

int32_t deferredReleaseCount() { return gDeferredCount.load(std::memory_order_acquire); }

void cString::release() {
    if (fRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // A value a GUI thread wrote and the audio thread replaced is freed later, elsewhere.
    if (tRealTime && deferRelease(this))
        return;
    delete this;
}

void cString::getString(std::string& out) const {
    const char* p = reinterpret_cast<const char*>(getBytes());
    const void* nul = fSize > 0 ? std::memchr(p, 0, static_cast<size_t>(fSize)) : nullptr;
    out.assign(p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : static_cast<size_t>(fSize));
}

int32_t cString::getData(void* destination, int32_t maxLength) const {
    if (maxLength <= 0 || destination == nullptr)
        return 0;
    const int32_t n = std::min(maxLength, fSize);
    if (n > 0)
        std::memcpy(destination, getBytes(), static_cast<size_t>(n));
    return n;
}

namespace {

// Both shared objects hold a permanent reference, let go only by releaseProcessState.
std::atomic<cString*> gEmptyData{nullptr};
std::atomic<cString*> gEmptyText{nullptr};

cString* sharedEmpty(std::atomic<cString*>& slot, bool text) {
    cString* s = slot.load(std::memory_order_acquire);
    if (s)
        return s;
    const char nul = 0;
    cString* made = cString::create(text ? &nul : nullptr, text ? 1 : 0);
    if (slot.compare_exchange_strong(s, made, std::memory_order_acq_rel))
        return made;
    made->release();  // another thread's came first
    return s;
}

}  // namespace

cString* cString::getEmptyData() { return sharedEmpty(gEmptyData, false); }

cString* cString::getEmptyText() { return sharedEmpty(gEmptyText, true); }

// ---------------------------------------------------------------------------
// Rows

namespace {

class cInternalDataPerObserver;

struct cValue {
    float f = 0.0f;
    iString* object = nullptr;
    bool isObject = false;
};

struct cNotificationItem {
    std::atomic<int32_t> enabled{1};
    std::atomic<int32_t> pending{0};  // kPending | kRemoved
    std::atomic<int32_t> row{-1};
    int32_t userId = 0;
    iObserver* observer = nullptr;
    cInternalDataPerObserver* handle = nullptr;
};

// One of a row's listener lists: slots that only ever grow. A removed registration
// leaves a null slot that a later one reuses, so a registration keeps its index
// for as long as it lives. A grown list replaces the published one and keeps the
// one it replaced (a notification may still walk it) until the row goes away;
// lists double, so what is kept never exceeds the list in use.
struct cListenerSlots {
    explicit cListenerSlots(int32_t n) : capacity(n), slots(new std::atomic<cNotificationItem*>[static_cast<size_t>(n)]) {
        for (int32_t i = 0; i < n; ++i)
            slots[i].store(nullptr, std::memory_order_relaxed);
    }
    const int32_t capacity;
    std::unique_ptr<std::atomic<cNotificationItem*>[]> slots;
    std::unique_ptr<cListenerSlots> replaced;
};

enum : int32_t { kQueuedList = 0, kDirectList = 1 };

struct cRow {
    static const int32_t kCells = 2;
    cValue cells[kCells];
    // 0 free; 1 claimed by a writer, or retired and waiting for its last reader;
    // 2 published (the row's base reference); +1 per reader.
    std::atomic<int32_t> readers[kCells];
    std::atomic<int32_t> lastWritten{0};
    // The published cell: its index (bits 0-7), the object flag (bit 8) and, for
    // a float, the value's bits (32-63). Float reads take the value from here
    // with one load and never touch the reader counts. On its own cache line,
    // so that a writer's work on the cells does not disturb the readers.
    alignas(64) std::atomic<uint64_t> current{0};
    // Registrations in both lists; a row without any skips the lists.
    std::atomic<int32_t> listenerCount{0};
    // The listener lists are read without a lock: a notification (or an enable)
    // counts itself in notifying[phase & 1] for as long as it walks them. A
    // registration is taken out by clearing its slot; the remover then waits until
    // every walk that started before has ended (see waitForListWalks), so a
    // removed listener is never called once removeListener returns. Walks never
    // wait, lock or allocate.
    alignas(64) std::atomic<uint32_t> phase{0};
    std::atomic<int32_t> notifying[2];
    std::atomic<cListenerSlots*> lists[2];  // kQueuedList, kDirectList; null until the first registration
    // Serialises registrations and removals of this row (never held during a
    // notification or a wait, and never taken by one).
    std::mutex registrationMutex;

    cRow() {
        readers[0].store(2);
        for (int32_t i = 1; i < kCells; ++i)
            readers[i].store(0);
        for (int32_t i = 0; i < 2; ++i) {
            notifying[i].store(0);
            lists[i].store(nullptr);
        }
    }
    ~cRow() {
        for (cValue& c : cells)
            if (c.object != nullptr)
                c.object->release();
        for (auto& list : lists)
            delete list.load();
    }
};

const uint64_t kIndexMask = 0xFF;
const uint64_t kObjectFlag = 0x100;

uint64_t packCurrent(int32_t index, const cValue& v) {
    if (v.isObject)
        return static_cast<uint64_t>(index) | kObjectFlag;
    uint32_t bits;
    std::memcpy(&bits, &v.f, sizeof bits);
    return static_cast<uint64_t>(index) | (static_cast<uint64_t>(bits) << 32);
}

bool currentIsObject(uint64_t word) { return (word & kObjectFlag) != 0; }

float currentFloat(uint64_t word) {
    const uint32_t bits = static_cast<uint32_t>(word >> 32);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void releaseCell(cRow& r, int32_t i) {
    if (r.readers[i].fetch_sub(1, std::memory_order_acq_rel) == 2) {
        // Retired, and nobody reads it any more: free it.
        cValue& c = r.cells[i];
        iString* obj = c.object;
        c = cValue();
        r.readers[i].store(0, std::memory_order_release);
        if (obj != nullptr)
            obj->release();
    }
}

// A walk of a row's listener lists by this thread, innermost first. A thread that
// removes a registration from inside a notification must not wait for its own
// walks of that row.
struct cListWalk {
    const cRow* row;
    uint32_t phase;
    cListWalk* outer;
};
thread_local cListWalk* tListWalks = nullptr;

// Counts this thread as walking the row's listener lists for its lifetime.
class cListWalkScope {
public:
    explicit cListWalkScope(cRow& r) : fRow(r) {
        for (;;) {
            const uint32_t p = r.phase.load(std::memory_order_seq_cst);
            r.notifying[p & 1].fetch_add(1, std::memory_order_seq_cst);
            // Unchanged phase: a remover that moves it on from here waits for us.
            if (r.phase.load(std::memory_order_seq_cst) == p) {
                fWalk.phase = p & 1;
                break;
            }
            r.notifying[p & 1].fetch_sub(1, std::memory_order_seq_cst);
        }
        fWalk.row = &r;
        fWalk.outer = tListWalks;
        tListWalks = &fWalk;
    }
    ~cListWalkScope() {
        tListWalks = fWalk.outer;
        fRow.notifying[fWalk.phase].fetch_sub(1, std::memory_order_release);
    }
    cListWalkScope(const cListWalkScope&) = delete;
    cListWalkScope& operator=(const cListWalkScope&) = delete;

private:
    cRow& fRow;
    cListWalk fWalk;
};

int32_t ownListWalks(const cRow& r, uint32_t parity) {
    int32_t n = 0;
    for (const cListWalk* w = tListWalks; w != nullptr; w = w->outer)
        n += w->row == &r && w->phase == parity;
    return n;
}

// Returns once every walk of the row's lists that other threads began before the
// call has ended. This thread's own walks (a removal from inside a notification)
// go on: they read each slot again before calling it. Two flips of the phase, so
// that walks starting meanwhile cannot keep the wait going.
void waitForListWalks(cRow& r) {
    for (int round = 0; round < 2; ++round) {
        const uint32_t parity = r.phase.fetch_add(1, std::memory_order_seq_cst) & 1;
        const int32_t own = ownListWalks(r, parity);
        for (int spins = 0; r.notifying[parity].load(std::memory_order_seq_cst) > own; ++spins) {
            if (spins < 64)
                cpuPause();
            else
                std::this_thread::yield();
        }
    }
}

// Reads the published cell without waiting for writers; F gets the cValue.
template <class F>
auto readRow(cRow& r, F&& use) -> decltype(use(r.cells[0])) {
    for (;;) {
        const int32_t i = static_cast<int32_t>(r.current.load(std::memory_order_acquire) & kIndexMask);
        int32_t c = r.readers[i].load(std::memory_order_acquire);
        if (c < 2)
            continue;  // retired between the two loads; the index has moved on
        if (!r.readers[i].compare_exchange_weak(c, c + 1, std::memory_order_acq_rel))
            continue;
        struct Release {
            cRow& r;
            int32_t i;
            ~Release() { releaseCell(r, i); }
        } release{r, i};
        return use(r.cells[i]);
    }
}

// Claims a free cell for a writer, or returns -1 when none is free. With two cells the other is
// the published one, so from the claim to its publication no other writer can publish: the
// published value stays as it is.
int32_t tryClaimCell(cRow& r) {
    int32_t start = r.lastWritten.load(std::memory_order_relaxed) + 2;
    if (start >= cRow::kCells)
        start = 0;
    for (int32_t k = 0; k < cRow::kCells; ++k) {
        const int32_t i = (start + k) % cRow::kCells;
        int32_t expected = 0;
        if (r.readers[i].compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
            return i;
    }
    return -1;
}

int32_t claimCell(cRow& r) {
    for (int32_t rounds = 0;; ++rounds) {
        const int32_t i = tryClaimCell(r);
        if (i >= 0)
            return i;
        // A text reader still holds the old cell (float reads never do): it
        // is a few instructions from done, so spin briefly, then yield.
        if (rounds < 64)
            cpuPause();
        else
            std::this_thread::yield();
    }
}

void unclaimCell(cRow& r, int32_t i) { r.readers[i].store(0, std::memory_order_release); }

// The published cell; only while this thread holds a claim (nobody can retire it then).
const cValue& publishedCell(cRow& r) {
    return r.cells[r.current.load(std::memory_order_acquire) & kIndexMask];
}

// Publishes v into the claimed cell i (v's object reference, if any, passes to the cell).
void publishClaimed(cRow& r, int32_t i, const cValue& v) {
    r.lastWritten.store(i, std::memory_order_relaxed);
    r.cells[i] = v;
    r.readers[i].store(2, std::memory_order_release);
    const uint64_t previous = r.current.exchange(packCurrent(i, v), std::memory_order_acq_rel);
    releaseCell(r, static_cast<int32_t>(previous & kIndexMask));
}

void publish(cRow& r, const cValue& v) { publishClaimed(r, claimCell(r), v); }

std::string valueText(const cValue& v) {
    if (!v.isObject)
        return formatG(v.f);
    std::string text;
    if (v.object != nullptr)
        v.object->getString(text);
    std::string s = std::to_string(v.object ? v.object->getSize() : 0) + " " + text;
    if (s.size() > 63)
        s.resize(63);
    return s;
}

// ---------------------------------------------------------------------------
// The process-wide list of stores.

class cStore;

struct cRegistry {
    juce::ReadWriteLock lock;
    std::vector<cStore*> stores;
    int32_t created = 0;
};

// Never destroyed by static destructors (stores may outlive them); freed by
// releaseProcessState once no store is left.
std::atomic<cRegistry*> gRegistry{nullptr};

cRegistry& registry() {
    return onceInstance(gRegistry);
}

// ---------------------------------------------------------------------------

struct cMonitorFilters {
    std::vector<std::string> filters;
};

class cStore final : public iStore, public std::enable_shared_from_this<cStore> {
public:
    explicit cStore(int32_t capacity);
    ~cStore() override;
    void init();

    int32_t findOrCreate(const std::string& name, int32_t kind) override;
    int32_t find(const std::string& name) const override;
    int32_t getCapacity() const override { return fCapacity; }
    int32_t getObjectCount() const override { return fCount.load(std::memory_order_acquire); }
    const char* getName(int32_t row) const override;
    bool isObject(int32_t row) const override;
    void setFloat(int32_t row, float value) override;
    float getFloat(int32_t row) const override;
    void setData(int32_t row, const void* bytes, int32_t length) override;
    void getString(int32_t row, std::string& out) const override;
    int32_t getData(int32_t row, void* destination, int32_t maxLength) const override;
    int32_t getDataSize(int32_t row) const override;
    void appendData(int32_t row, const void* bytes, int32_t length, int32_t recordSize) override;
    int32_t takeData(int32_t row, void* destination, int32_t maxLength) override;

    void addListener(const tHandlePtr& handle, int32_t row, int32_t userId, iObserver* observer,
                     bool forceDirect) override;
    void removeListener(const tHandlePtr& handle, int32_t row, int32_t userId, iObserver* observer) override;
    void enableListener(const tHandlePtr& handle, int32_t row, int32_t userId, bool enable,
                        iObserver* observer) override;
    int32_t flushObserver(const tHandlePtr& handle) override;
    tHandlePtr createObserverHandle(iObserver* defaultObserver, bool direct) override;

    int32_t getNumStores() const override;
    void getFloatInAllStores(int32_t row, std::vector<float>& out) override;
    void getStringInAllStores(int32_t row, std::vector<std::string>& out) override;
    void setFloatInAllStores(int32_t row, float value) override;
    void setStringInAllStores(int32_t row, const char* text) override;

    void setMonitor(bool enable, const std::vector<std::string>* filters) override;
    bool setMonitorEnabled(bool enable) override;
    bool isMonitored(int32_t row) const override;

    int32_t getSetCount() const override { return fSetCount.load(std::memory_order_relaxed); }
    int32_t getGetCount() const override { return fGetCount.load(std::memory_order_relaxed); }
    void resetSetCount() override { fSetCount.exchange(0); }
    void resetGetCount() override { fGetCount.exchange(0); }

    std::shared_ptr<cMidiScratchPad> getMidiScratchPad() override { return fMidiPad; }
    void* getUserData() const override { return fUserData.load(std::memory_order_acquire); }
    void setUserData(void* data) override { fUserData.store(data, std::memory_order_release); }

    // exact: remove that item (the handle's own clean-up), else the first match.
    void removeListenerInternal(cInternalDataPerObserver* h, int32_t row, int32_t userId, iObserver* observer,
                                cNotificationItem* exact = nullptr);

private:
    cRow* rowPtr(int32_t row) const {
        if (static_cast<uint32_t>(row) >= static_cast<uint32_t>(fCount.load(std::memory_order_acquire)))
            return nullptr;
        return reinterpret_cast<cRow*>(fRowStorage.get()) + row;
    }
    void countGet() const {
        if (fMonitorEnabled.load(std::memory_order_relaxed))
            fGetCount.fetch_add(1, std::memory_order_relaxed);
    }
    // The common setter; v's object reference passes to the store.
    void setValue(int32_t row, cRow& r, const cValue& v);
    void notify(int32_t row, cRow& r);
    cInternalDataPerObserver* handleOf(const tHandlePtr& handle, const char* what) const;
    std::string currentValueText(cRow& r) const {
        const uint64_t word = r.current.load(std::memory_order_acquire);
        if (!currentIsObject(word))
            return formatG(currentFloat(word));
        return readRow(r, [](const cValue& c) { return valueText(c); });
    }

    using tRowStorage = std::aligned_storage<sizeof(cRow), alignof(cRow)>::type;
    // Rows are constructed when taken, so unused capacity costs no more than
    // its address space.
    std::unique_ptr<tRowStorage[]> fRowStorage;
    std::atomic<int32_t> fCount{0};
    std::unordered_map<std::string, int32_t> fIndex;
    // Per row, the key in fIndex: written before the row is counted, never moved,
    // so getName reads it without the lock.
    std::unique_ptr<const std::string*[]> fNames;
    mutable juce::ReadWriteLock fLock;  // the name index

    std::atomic<bool> fMonitorEnabled{false};
    std::atomic<cMonitorFilters*> fMonitorFilters{nullptr};
    std::unique_ptr<std::atomic<uint8_t>[]> fMonitorCache;  // per row: 0 unknown, 1 no, 2 yes
    std::vector<std::unique_ptr<cMonitorFilters>> fMonitorFilterLists;  // kept: readers may still use one
    std::mutex fMonitorMutex;

    mutable std::atomic<int32_t> fSetCount{0};
    mutable std::atomic<int32_t> fGetCount{0};
    int32_t fCapacity;
    std::shared_ptr<cMidiScratchPad> fMidiPad;
    std::atomic<void*> fUserData{nullptr};
    int32_t fInstanceCountRow = -1;
    bool fRegistered = false;
};

// ---------------------------------------------------------------------------
// Observer handle

class cInternalDataPerObserver final : public iObserverHandle {
public:
    cInternalDataPerObserver(std::shared_ptr<cStore> s, iObserver* def, bool q)
        : store(std::move(s)), defaultObserver(def), queued(q), items(new cNotificationItem[kItemsPerHandle]),
          freeItems(kItemsPerHandle), queue(1) {
        // The first registration gets item 0.
        for (int32_t i = 0; i < kItemsPerHandle; ++i) {
            cNotificationItem* item = &items[i];
            freeItems.push(1, &item);
        }
        if (queued)
            queue.resize(kQueueSlots);
    }

    ~cInternalDataPerObserver() override {
        for (int32_t i = 0; i < kItemsPerHandle; ++i) {
            cNotificationItem& item = items[i];
            const int32_t row = item.row.load();
            if (row != -1)
                store->removeListenerInternal(this, row, item.userId, item.observer, &item);
        }
    }

    // Returns an item to the free items (a flush on the audio thread may do this:
    // lock-free, and the ring has room for every item).
    void releaseItem(cNotificationItem* item) {
        item->row.store(-1);
        item->userId = 0;
        item->observer = nullptr;
        item->handle = nullptr;
        item->enabled.store(1);
        item->pending.store(0);
        freeItems.push(1, &item);
    }

    // A free item, or null when every item is registered.
    cNotificationItem* takeItem() {
        cNotificationItem* item = nullptr;
        // A release still between its claim and its write makes the ring look
        // shorter for a moment: try again while it counts items.
        for (int tries = 0; freeItems.pop(1, &item) != 1; ++tries) {
            if (freeItems.getCount() == 0 || tries == 1000)
                return nullptr;
            std::this_thread::yield();
        }
        return item;
    }

    std::shared_ptr<cStore> store;  // keeps the store alive while registrations exist
    iObserver* defaultObserver;
    bool queued;
    std::unique_ptr<cNotificationItem[]> items;
    cLockFreeRing<cNotificationItem*> freeItems;
    cLockFreeRing<cNotificationItem*> queue;
};

// ---------------------------------------------------------------------------

cStore::cStore(int32_t capacity) : fRowStorage(new tRowStorage[static_cast<size_t>(capacity)]), fCapacity(capacity) {
    fNames.reset(new const std::string*[static_cast<size_t>(capacity)]());
    fIndex.reserve(static_cast<size_t>(std::min(capacity, 16384)));
    // Touch the shared objects once so that no row write has to set them up.
    cString::getEmptyData();
    cString::getEmptyText();
    fMidiPad = createMidiScratchPad(kMidiPadEvents);
}

void cStore::init() {
    cRegistry& reg = registry();
    juce::ScopedWriteLock wl(reg.lock);
    reg.stores.push_back(this);
    fRegistered = true;
    const int32_t id = reg.created++;
    setFloat(findOrCreate("InstanceId", kFloatRow), static_cast<float>(id));
    fInstanceCountRow = findOrCreate("InstanceCount", kFloatRow);
    setFloatInAllStores(fInstanceCountRow, static_cast<float>(reg.stores.size()));
}

cStore::~cStore() {
    if (fRegistered) {
        cRegistry& reg = registry();
        juce::ScopedWriteLock wl(reg.lock);
        for (size_t i = 0; i < reg.stores.size(); ++i) {
            if (reg.stores[i] == this) {
                reg.stores.erase(reg.stores.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        const float n = static_cast<float>(reg.stores.size());
        for (cStore* s : reg.stores) {
            const int32_t r = s->find("InstanceCount");
            if (r >= 0)
                s->setFloat(r, n);
        }
    }
    fMidiPad.reset();
    const int32_t n = fCount.load();
    cRow* rows = reinterpret_cast<cRow*>(fRowStorage.get());
    for (int32_t i = 0; i < n; ++i)
        rows[i].~cRow();
}

int32_t cStore::findOrCreate(const std::string& name, int32_t kind) {
    juce::ScopedWriteLock wl(fLock);
    auto it = fIndex.find(name);
    if (it != fIndex.end())
        return it->second;
    const int32_t n = fCount.load(std::memory_order_relaxed);
    if (n >= fCapacity) {
        VEMORA_THROW(std::runtime_error("Model store full: cannot create row \"" + name + "\" (capacity " +
                                        std::to_string(fCapacity) + " rows; raise MaxModelObjects)"));
    }
    auto res = fIndex.emplace(name, n);
    new (reinterpret_cast<cRow*>(fRowStorage.get()) + n) cRow();
    fNames[n] = &res.first->first;
    fCount.store(n + 1, std::memory_order_release);
    if (kind == kObjectRow) {
        cString* empty = cString::getEmptyText();
        empty->addRef();
        cValue v;
        v.object = empty;
        v.isObject = true;
        setValue(n, *rowPtr(n), v);
    }
    return n;
}

int32_t cStore::find(const std::string& name) const {
    juce::ScopedReadLock rl(fLock);
    auto it = fIndex.find(name);
    return it == fIndex.end() ? -1 : it->second;
}

const char* cStore::getName(int32_t row) const {
    if (rowPtr(row) == nullptr)
        return "";
    return fNames[row]->c_str();
}

bool cStore::isObject(int32_t row) const {
    cRow* r = rowPtr(row);
    if (r == nullptr)
        return false;
    countGet();
    return currentIsObject(r->current.load(std::memory_order_acquire));
}

float cStore::getFloat(int32_t row) const {
    cRow* r = rowPtr(row);
    if (r == nullptr)
        return 0.0f;
    countGet();
    const uint64_t word = r->current.load(std::memory_order_acquire);
    return currentIsObject(word) ? 0.0f : currentFloat(word);
}

void cStore::setFloat(int32_t row, float value) {
    cRow* r = rowPtr(row);
    if (r == nullptr)
        return;
    cValue v;
    v.f = value;
    setValue(row, *r, v);
}

void cStore::setData(int32_t row, const void* bytes, int32_t length) {
    cRow* r = rowPtr(row);
    if (r == nullptr)
        return;
    if (length == -1)
        length = bytes != nullptr ? static_cast<int32_t>(std::strlen(static_cast<const char*>(bytes)) + 1) : 1;
    cString* obj;
    if (length <= 0 || (bytes == nullptr && length != 1))
        obj = cString::getEmptyData();
    else if (length == 1 && (bytes == nullptr || *static_cast<const char*>(bytes) == 0))
        obj = cString::getEmptyText();
    else
        obj = nullptr;
    if (obj != nullptr)
        obj->addRef();
    else
        obj = cString::create(bytes, length);
    cValue v;
    v.object = obj;
    v.isObject = true;
    setValue(row, *r, v);
}

void cStore::getString(int32_t row, std::string& out) const {
    cRow* r = rowPtr(row);
    if (r == nullptr || !currentIsObject(r->current.load(std::memory_order_acquire))) {
        out.clear();
        return;
    }
    countGet();
    readRow(*r, [&out](const cValue& c) {
        if (c.isObject && c.object != nullptr)
            c.object->getString(out);
        else
            out.clear();
        return 0;
    });
}

int32_t cStore::getData(int32_t row, void* destination, int32_t maxLength) const {
    cRow* r = rowPtr(row);
    if (r == nullptr || !currentIsObject(r->current.load(std::memory_order_acquire)))
        return 0;
    countGet();
    return readRow(*r, [&](const cValue& c) {
        return c.isObject && c.object != nullptr ? c.object->getData(destination, maxLength) : 0;
    });
}

int32_t cStore::getDataSize(int32_t row) const {
    cRow* r = rowPtr(row);
    if (r == nullptr || !currentIsObject(r->current.load(std::memory_order_acquire)))
        return 0;
    countGet();
    return readRow(*r, [](const cValue& c) { return c.isObject && c.object != nullptr ? c.object->getSize() : 0; });
}

void cStore::appendData(int32_t row, const void* bytes, int32_t length, int32_t recordSize) {
    cRow* r = rowPtr(row);
    if (r == nullptr || bytes == nullptr || length <= 0)
        return;
    if (recordSize < 1)
        recordSize = 1;
    for (;;) {
        // The new value is made from a held reference, outside any claim; it is published only
        // if the row still holds that same object (objects never change), else made again.
        iString* seen = readRow(*r, [](const cValue& c) -> iString* {
            if (!c.isObject || c.object == nullptr)
                return nullptr;
            c.object->addRef();
            return c.object;
        });
        const int32_t seenSize = seen != nullptr ? seen->getSize() : 0;
        const int32_t kept = seenSize - seenSize % recordSize;
        if (kept > INT32_MAX - length) {
            if (seen != nullptr)
                seen->release();
            VEMORA_THROW(std::runtime_error(std::string("appendData: the row is full: ") + getName(row)));
        }
        cString* grown = cString::create(nullptr, kept + length);
        uint8_t* out = const_cast<uint8_t*>(grown->getBytes());
        if (kept > 0)
            seen->getData(out, kept);
        std::memcpy(out + kept, bytes, static_cast<size_t>(length));

        const int32_t cell = claimCell(*r);
        const cValue& now = publishedCell(*r);
        if ((now.isObject ? now.object : nullptr) != seen) {
            unclaimCell(*r, cell);
            grown->release();
            if (seen != nullptr)
                seen->release();
            continue;
        }
        cValue v;
        v.object = grown;
        v.isObject = true;
        if (isMonitored(row)) {
            tracePrintf("Model Monitor append:  %s = %s (was %s)", getName(row), valueText(v).c_str(),
                        valueText(now).c_str());
        }
        publishClaimed(*r, cell, v);
        if (seen != nullptr)
            seen->release();
        fSetCount.fetch_add(1, std::memory_order_relaxed);
        notify(row, *r);
        return;
    }
}

int32_t cStore::takeData(int32_t row, void* destination, int32_t maxLength) {
    cRow* r = rowPtr(row);
    if (r == nullptr || !currentIsObject(r->current.load(std::memory_order_acquire)))
        return 0;
    const int32_t cell = tryClaimCell(*r);
    if (cell < 0)
        return -1;
    const cValue& now = publishedCell(*r);
    const int32_t size = now.isObject && now.object != nullptr ? now.object->getSize() : 0;
    if (size == 0) {
        unclaimCell(*r, cell);
        return 0;
    }
    const int32_t copied = destination != nullptr ? now.object->getData(destination, maxLength) : 0;
    cString* empty = cString::getEmptyData();
    empty->addRef();
    cValue v;
    v.object = empty;
    v.isObject = true;
    publishClaimed(*r, cell, v);
    fSetCount.fetch_add(1, std::memory_order_relaxed);
    notify(row, *r);
    return copied;
}

void cStore::setValue(int32_t row, cRow& r, const cValue& v) {
    const uint64_t word = r.current.load(std::memory_order_acquire);
    bool unchanged;
    if (currentIsObject(word) != v.isObject) {
        unchanged = false;  // a float and an object always differ
    } else if (!v.isObject) {
        const float f = currentFloat(word);
        unchanged = !(f < v.f) && !(f > v.f);  // a NaN on either side counts as unchanged
    } else {
        unchanged = readRow(r, [&v](const cValue& c) {
            return c.isObject && c.object != nullptr && c.object->equals(v.object);
        });
    }
    if (unchanged) {
        if (v.object != nullptr)
            v.object->release();
        return;
    }
    if (isMonitored(row)) {
        tracePrintf("Model Monitor set:  %s = %s (was %s)", getName(row), valueText(v).c_str(),
                    currentValueText(r).c_str());
    }
    publish(r, v);
    fSetCount.fetch_add(1, std::memory_order_relaxed);
    notify(row, r);
}

void cStore::notify(int32_t row, cRow& r) {
    if (r.listenerCount.load(std::memory_order_acquire) == 0)
        return;
    const bool monitored = isMonitored(row);
    cListWalkScope walk(r);
    // Index-based, the list read again each time: a direct observer may register
    // on this row meanwhile (growing the list) or remove a registration.
    for (int32_t i = 0;; ++i) {
        const cListenerSlots* list = r.lists[kDirectList].load(std::memory_order_acquire);
        if (list == nullptr || i >= list->capacity)
            break;
        cNotificationItem* item = list->slots[i].load(std::memory_order_acquire);
        if (item == nullptr || item->enabled.load(std::memory_order_acquire) == 0)
            continue;
        cTraceScope scope(monitored);
        scope.enter("Model set direct notification nr %d", static_cast<int>(i));
        item->observer->objectChanged(row, item->userId);
    }
    const cListenerSlots* queued = r.lists[kQueuedList].load(std::memory_order_acquire);
    if (queued == nullptr)
        return;
    if (monitored && isTraceEnabled())
        tracePrintf("Model set queued notifications (%d)", static_cast<int>(queued->capacity));
    for (int32_t i = 0; i < queued->capacity; ++i) {
        cNotificationItem* item = queued->slots[i].load(std::memory_order_acquire);
        if (item == nullptr || item->row.load(std::memory_order_acquire) == -1 ||
            item->enabled.load(std::memory_order_acquire) == 0)
            continue;
        // Queued once until delivered; the queue has room for every item.
        if ((item->pending.fetch_or(kPending, std::memory_order_acq_rel) & kPending) == 0)
            item->handle->queue.push(1, &item);
    }
}

cInternalDataPerObserver* cStore::handleOf(const tHandlePtr& handle, const char* what) const {
    cInternalDataPerObserver* h = dynamic_cast<cInternalDataPerObserver*>(handle.get());
    if (h == nullptr || h->store.get() != this)
        VEMORA_THROW(std::runtime_error(std::string(what) + ": the observer handle is missing or belongs to another store"));
    return h;
}

void cStore::addListener(const tHandlePtr& handle, int32_t row, int32_t userId, iObserver* observer,
                         bool forceDirect) {
    cInternalDataPerObserver* h = handleOf(handle, "addListener");
    cRow* r = rowPtr(row);
    if (r == nullptr)
        VEMORA_THROW(std::runtime_error("addListener: no such model row: " + std::to_string(row)));
    if (observer == nullptr)
        observer = h->defaultObserver;
    if (observer == nullptr)
        VEMORA_THROW(std::runtime_error("addListener: no observer"));
    const bool direct = !h->queued || forceDirect;
    if (isMonitored(row)) {
        tracePrintf("Model Monitor:  %s   addListener() h = %p  userId = %d (value : %s) %s", getName(row),
                    static_cast<void*>(h), userId, currentValueText(*r).c_str(), direct ? "direct" : "queued");
    }
    cNotificationItem* item = h->takeItem();
    if (item == nullptr)
        VEMORA_THROW(std::runtime_error("c.fNotificationItemsFree.empty()  (you need to set a higher MaxListeners)"));
    item->observer = observer;
    item->handle = h;
    item->userId = userId;
    item->enabled.store(1);
    item->pending.store(0);
    item->row.store(row);
    try {
        std::lock_guard<std::mutex> registration(r->registrationMutex);
        std::atomic<cListenerSlots*>& published = r->lists[direct ? kDirectList : kQueuedList];
        cListenerSlots* list = published.load(std::memory_order_relaxed);
        int32_t free = -1;
        for (int32_t i = 0; list != nullptr && i < list->capacity && free < 0; ++i)
            if (list->slots[i].load(std::memory_order_relaxed) == nullptr)
                free = i;
        if (free < 0) {
            // Full: a list of twice the size with the same registrations at the same
            // indices; the old one stays readable for walks still on it.
            const int32_t capacity = list != nullptr ? list->capacity : 0;
            auto grown = std::make_unique<cListenerSlots>(std::max(4, capacity * 2));
            for (int32_t i = 0; i < capacity; ++i)
                grown->slots[i].store(list->slots[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
            grown->replaced.reset(list);
            free = capacity;
            list = grown.release();
            published.store(list, std::memory_order_release);
        }
        list->slots[free].store(item, std::memory_order_release);
        r->listenerCount.fetch_add(1, std::memory_order_release);
    } catch (...) {
        h->releaseItem(item);
        throw;
    }
}

void cStore::removeListener(const tHandlePtr& handle, int32_t row, int32_t userId, iObserver* observer) {
    removeListenerInternal(handleOf(handle, "removeListener"), row, userId, observer);
}

void cStore::removeListenerInternal(cInternalDataPerObserver* h, int32_t row, int32_t userId, iObserver* observer,
                                    cNotificationItem* exact) {
    cRow* r = rowPtr(row);
    if (r == nullptr)
        return;
    if (isMonitored(row)) {
        tracePrintf("Model Monitor:  %s   removeListener() h = %p (value : %s)", getName(row), static_cast<void*>(h),
                    currentValueText(*r).c_str());
    }
    auto matches = [&](const cNotificationItem* item) {
        if (exact != nullptr)
            return item == exact;
        return item != nullptr && item->handle == h && item->row.load() == row && item->userId == userId &&
               (observer == nullptr || item->observer == observer);
    };
    cNotificationItem* item = nullptr;
    {
        std::lock_guard<std::mutex> registration(r->registrationMutex);
        for (int32_t k : {kQueuedList, kDirectList}) {
            cListenerSlots* list = r->lists[k].load(std::memory_order_relaxed);
            for (int32_t i = 0; list != nullptr && i < list->capacity; ++i) {
                cNotificationItem* slot = list->slots[i].load(std::memory_order_relaxed);
                if (!matches(slot))
                    continue;
                item = slot;
                list->slots[i].store(nullptr, std::memory_order_seq_cst);
                r->listenerCount.fetch_sub(1, std::memory_order_release);
                item->row.store(-1);
                break;
            }
            if (item != nullptr)
                break;
        }
    }
    if (item == nullptr)
        return;
    // Outside the mutex, so that an observer on another thread may still register
    // on this row while we wait for its notification to end.
    waitForListWalks(*r);
    // Whoever sees the other's bit frees the item: the remover when it is not
    // queued, else the flush that takes it out of the queue.
    if ((item->pending.fetch_or(kRemoved, std::memory_order_acq_rel) & kPending) == 0)
        h->releaseItem(item);
}

void cStore::enableListener(const tHandlePtr& handle, int32_t row, int32_t userId, bool enable,
                            iObserver* observer) {
    cInternalDataPerObserver* h = handleOf(handle, "enableListener");
    cRow* r = rowPtr(row);
    if (r == nullptr)
        return;
    if (isMonitored(row)) {
        tracePrintf("Model Monitor:  %s   enableListener(%s) h = %p (value : %s)", getName(row),
                    enable ? "true" : "false", static_cast<void*>(h), currentValueText(*r).c_str());
    }
    // A walk like a notification's: it may run inside one without waiting.
    cListWalkScope walk(*r);
    for (int32_t k : {kQueuedList, kDirectList}) {
        const cListenerSlots* list = r->lists[k].load(std::memory_order_acquire);
        for (int32_t i = 0; list != nullptr && i < list->capacity; ++i) {
            cNotificationItem* item = list->slots[i].load(std::memory_order_acquire);
            if (item != nullptr && item->handle == h && item->row.load() == row && item->userId == userId &&
                (observer == nullptr || item->observer == observer)) {
                item->enabled.store(enable ? 1 : 0, std::memory_order_release);
                return;
            }
        }
    }
}

int32_t cStore::flushObserver(const tHandlePtr& handle) {
    cInternalDataPerObserver* h = handleOf(handle, "flushObserver");
    // Takes exactly the items queued now; items queued again during the calls
    // wait for the next flush. Items are popped straight from the lock-free
    // queue in small batches, so a flush made from inside an observer (or on
    // another thread) neither loses nor repeats a notification.
    int32_t remaining = h->queue.getCount();
    if (remaining == 0)
        return 0;
    const tHandlePtr keepAlive(handle);  // an observer may drop its owner's last reference
    int32_t delivered = 0;
    cNotificationItem* batch[64];
    while (remaining > 0) {
        const int32_t n = h->queue.pop(std::min<int32_t>(remaining, 64), batch);
        if (n <= 0)
            break;
        remaining -= n;
        for (int32_t i = 0; i < n; ++i) {
            cNotificationItem* item = batch[i];
            const int32_t previous = item->pending.fetch_and(~kPending, std::memory_order_acq_rel);
            if ((previous & kRemoved) != 0) {
                h->releaseItem(item);  // removed while it waited
                continue;
            }
            const int32_t row = item->row.load(std::memory_order_acquire);
            if (row != -1 && item->enabled.load(std::memory_order_acquire) != 0) {
                try {
                    item->observer->objectChanged(row, item->userId);
                } catch (...) {
                    // The flush ends here; the items taken with this one still carry their
                    // pending mark, so they go back in the queue or their rows would never
                    // be told again.
                    h->queue.push(n - i - 1, batch + i + 1);
                    throw;
                }
                ++delivered;
            }
        }
    }
    return delivered;
}

tHandlePtr cStore::createObserverHandle(iObserver* defaultObserver, bool direct) {
    return std::make_shared<cInternalDataPerObserver>(shared_from_this(), defaultObserver, !direct);
}

int32_t cStore::getNumStores() const {
    cRegistry& reg = registry();
    juce::ScopedReadLock rl(reg.lock);
    return static_cast<int32_t>(reg.stores.size());
}

void cStore::getFloatInAllStores(int32_t row, std::vector<float>& out) {
    out.clear();
    cRegistry& reg = registry();
    juce::ScopedReadLock rl(reg.lock);
    const std::string name = getName(row);
    for (cStore* s : reg.stores) {
        const int32_t r = s->find(name);
        out.push_back(r >= 0 ? s->getFloat(r) : 0.0f);
    }
}

void cStore::getStringInAllStores(int32_t row, std::vector<std::string>& out) {
    out.clear();
    cRegistry& reg = registry();
    juce::ScopedReadLock rl(reg.lock);
    const std::string name = getName(row);
    for (cStore* s : reg.stores) {
        out.emplace_back();
        const int32_t r = s->find(name);
        if (r >= 0)
            s->getString(r, out.back());
    }
}

void cStore::setFloatInAllStores(int32_t row, float value) {
    cRegistry& reg = registry();
    juce::ScopedReadLock rl(reg.lock);
    const std::string name = getName(row);
    for (cStore* s : reg.stores) {
        const int32_t r = s->find(name);
        if (r >= 0)
            s->setFloat(r, value);
    }
}

void cStore::setStringInAllStores(int32_t row, const char* text) {
    cRegistry& reg = registry();
    juce::ScopedReadLock rl(reg.lock);
    const std::string name = getName(row);
    for (cStore* s : reg.stores) {
        const int32_t r = s->find(name);
        if (r >= 0)
            s->setData(r, text != nullptr ? text : "", -1);
    }
}

void cStore::setMonitor(bool enable, const std::vector<std::string>* filters) {
    std::lock_guard<std::mutex> lock(fMonitorMutex);
    fMonitorEnabled.store(enable);
    if (enable && filters != nullptr && !filters->empty()) {
        auto list = std::make_unique<cMonitorFilters>();
        list->filters = *filters;
        if (!fMonitorCache)
            fMonitorCache.reset(new std::atomic<uint8_t>[static_cast<size_t>(fCapacity)]());
        fMonitorFilters.store(nullptr);
        for (int32_t i = 0; i < fCapacity; ++i)
            fMonitorCache[i].store(0, std::memory_order_relaxed);
        fMonitorFilters.store(list.get());
        fMonitorFilterLists.push_back(std::move(list));
    } else {
        fMonitorFilters.store(nullptr);
    }
}

bool cStore::setMonitorEnabled(bool enable) { return fMonitorEnabled.exchange(enable); }

bool cStore::isMonitored(int32_t row) const {
    if (!fMonitorEnabled.load(std::memory_order_relaxed))
        return false;
    const cMonitorFilters* f = fMonitorFilters.load(std::memory_order_acquire);
    if (f == nullptr)
        return true;
    if (rowPtr(row) == nullptr)
        return false;
    std::atomic<uint8_t>& cached = fMonitorCache[row];
    const uint8_t answer = cached.load(std::memory_order_relaxed);
    if (answer != 0)
        return answer == 2;
    // No copy of the name: a write on the audio thread may ask.
    const char* name = getName(row);
    bool hit = false;
    for (const std::string& filter : f->filters) {
        if (std::strstr(name, filter.c_str()) != nullptr) {
            hit = true;
            break;
        }
    }
    cached.store(hit ? 2 : 1, std::memory_order_relaxed);
    return hit;
}

}  // namespace

// ---------------------------------------------------------------------------
// Free functions

bool releaseProcessState() {
    if (cRegistry* r = gRegistry.load(std::memory_order_acquire)) {
        {
            juce::ScopedReadLock rl(r->lock);
            if (!r->stores.empty())
                return false;
        }
        gRegistry.store(nullptr, std::memory_order_release);
        delete r;
    }
    freeDeferredReleases();
    // A holder left elsewhere keeps its object: only the permanent reference goes.
    for (std::atomic<cString*>* slot : {&gEmptyData, &gEmptyText})
        if (cString* s = slot->exchange(nullptr, std::memory_order_acq_rel))
            s->release();
    return true;
}

tStorePtr createStore(int32_t capacity) {
    if (capacity < 2 || capacity > kMaxCapacity) {
        VEMORA_THROW(std::runtime_error("Model::createStore: the capacity must be from 2 to " +
                                        std::to_string(kMaxCapacity) + " rows, not " + std::to_string(capacity)));
    }
    auto store = std::make_shared<cStore>(capacity);
    store->init();
    return store;
}

// Stores of other kinds (wrappers, test stores) append and take in two steps.
void iStore::appendData(int32_t row, const void* bytes, int32_t length, int32_t recordSize) {
    if (bytes == nullptr || length <= 0)
        return;
    if (recordSize < 1)
        recordSize = 1;
    const int32_t size = std::max(0, getDataSize(row));
    std::vector<uint8_t> data(static_cast<size_t>(size - size % recordSize));
    if (!data.empty())
        data.resize(static_cast<size_t>(std::max(0, getData(row, data.data(), static_cast<int32_t>(data.size())))));
    data.resize(data.size() - data.size() % static_cast<size_t>(recordSize));
    data.insert(data.end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
    setData(row, data.data(), static_cast<int32_t>(data.size()));
}

int32_t iStore::takeData(int32_t row, void* destination, int32_t maxLength) {
    if (getDataSize(row) <= 0)
        return 0;
    const int32_t copied = getData(row, destination, maxLength);
    setData(row, nullptr, 0);
    return copied;
}

int32_t requireRow(iStore& store, const std::string& name) {
    const int32_t row = store.find(name);
    if (row < 0)
        VEMORA_THROW(std::runtime_error("No such model param: " + name));
    return row;
}

int32_t findOrCreateFloat(iStore& store, const std::string& name, float defaultValue, bool withAudioToGui) {
    int32_t row = store.find(name);
    if (row < 0) {
        row = store.findOrCreate(name, kFloatRow);
        store.setFloat(row, defaultValue);
    }
    if (withAudioToGui)
        findOrCreateFloat(store, name + ".AudioToGui", 1.0f, false);
    return row;
}

int32_t findOrCreateString(iStore& store, const std::string& name, const std::string& defaultText) {
    int32_t row = store.find(name);
    if (row < 0) {
        row = store.findOrCreate(name, kObjectRow);
        store.setData(row, defaultText.c_str(), -1);
    }
    return row;
}

int32_t findOrCreateMemberFloat(iStore& store, const std::string& prefix, const std::string& member, float initial) {
    return findOrCreateFloat(store, prefix + "." + member, initial, false);
}

int32_t findOrCreateMemberString(iStore& store, const std::string& prefix, const std::string& member,
                                 const std::string& initial) {
    return findOrCreateString(store, prefix + "." + member, initial);
}

std::string& valueToString(iStore& store, int32_t row, std::string& out, int32_t maxLength) {
    if (store.isObject(row))
        store.getString(row, out);
    else
        out = formatG(store.getFloat(row));
    if (maxLength >= 0 && out.size() > static_cast<size_t>(maxLength))
        out.resize(static_cast<size_t>(maxLength));
    return out;
}

// ---------------------------------------------------------------------------
// MIDI scratch pad: events travel as their 8 raw bytes.

int32_t cMidiScratchPad::clear() {
    int32_t total = 0;
    int32_t n;
    while ((n = fRing.pop(INT32_MAX, nullptr)) > 0)
        total += n;
    return total;
}

int32_t cMidiScratchPad::push(const PlugWrap::cMidiEvent& event) {
    uint64_t bytes;
    std::memcpy(&bytes, static_cast<const void*>(&event), sizeof bytes);
    return fRing.push(1, &bytes);
}

bool cMidiScratchPad::pop(PlugWrap::cMidiEvent& event) {
    uint64_t bytes;
    if (fRing.pop(1, &bytes) != 1)
        return false;
    std::memcpy(static_cast<void*>(&event), &bytes, sizeof bytes);
    return true;
}

std::shared_ptr<cMidiScratchPad> createMidiScratchPad(uint32_t capacity) {
    return std::make_shared<cMidiScratchPad>(capacity);
}

}  // namespace Model
