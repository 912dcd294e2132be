#pragma once
// The processors that run every batch without being pulled. Registration,
// removal and the rebuild of the run list happen on building threads under a
// lock; the audio thread only walks an immutable run list. A removed entry is
// out of the run list before its removal returns, so a destroyed block is
// never driven again.
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "BlockInterfaces.h"

namespace Block {

class cDriveManager {
public:
    class cEntry {
    public:
        // Any thread, lock-free: the block switches itself on and off.
        void setEnabled(bool enabled) { fEnabled.store(enabled && !fRemoved.load(std::memory_order_relaxed), std::memory_order_relaxed); }
        bool isEnabled() const { return fEnabled.load(std::memory_order_relaxed); }
        int32_t getKey() const { return fKey; }
        int32_t getListIndex() const { return fListIndex; }
        iProcessor* getProcessor() const { return fProcessor; }

    private:
        friend class cDriveManager;
        std::atomic<bool> fEnabled{true};
        std::atomic<bool> fRemoved{false};
        int32_t fListIndex = -1;
        iProcessor* fProcessor = nullptr;
        int32_t fKey = 0;
        // Drive order: priority + subPriority, then the registration number.
        int64_t fPriority = 0;
        int64_t fSerial = 0;
        const iBlock* fRoot = nullptr;
    };

    cDriveManager();
    ~cDriveManager();
    cDriveManager(const cDriveManager&) = delete;
    cDriveManager& operator=(const cDriveManager&) = delete;

    // counter + 1; key = (priority + subPriority) x 1000 + counter while the
    // counter is below 1000; past that, or when that key does not fit, keys go on
    // above every key given so far. A key is never given twice, and the entry is
    // enabled. -1 (not registered) only once the keys are used up.
    // root: the root container the processor's block belongs to (null: none).
    // The run list is not rebuilt here.
    int32_t registerProcessor(iProcessor* processor, int32_t priority, int32_t subPriority = 0,
                              const iBlock* root = nullptr);
    // Removes the entry; when it returns the audio thread no longer drives it.
    // Waits (yielding) for a run of driveAll on another thread to finish.
    void unregisterProcessor(int32_t key);
    // The entry of a key, or null; valid until the key is unregistered.
    cEntry* findEntry(int32_t key);
    // The entries become the run list, numbered: higher priority + subPriority
    // first, and within one the later registration first (descending key order
    // while keys follow the formula).
    void rebuildList();
    // The same with only the entries of this root and those of no root: the blocks of a root
    // still being built are wired on another thread and must not run yet.
    void rebuildListForRoot(const iBlock* root);
    // Audio thread: drive(tick) on every enabled entry of the run list, in order.
    void driveAll(int32_t tick);

    int64_t getCounter();
    // Keys of the current run list, in order (building threads and tests).
    std::vector<int32_t> getListKeys();
    size_t getEntryCount();

private:
    struct cRunList {
        std::vector<cEntry*> fEntries;
    };

    // Publishes a list and frees the previous one once no run uses it.
    void publish(std::unique_ptr<cRunList> list);
    void rebuild(bool allRoots, const iBlock* root);

    std::mutex fLock;
    int64_t fCounter = 0;
    // Once a key had to leave the formula, every later key is the largest so
    // far + 1: formula keys could meet it again.
    bool fSequentialKeys = false;
    int64_t fLargestKey = std::numeric_limits<int32_t>::min();
    std::map<int32_t, std::unique_ptr<cEntry>> fEntries;
    std::atomic<cRunList*> fList{nullptr};
    std::atomic<int32_t> fReaders{0};
    // Freed once no run can still see them (removal from inside a drive call).
    std::vector<std::unique_ptr<cEntry>> fRetiredEntries;
    std::vector<std::unique_ptr<cRunList>> fRetiredLists;
};

// A registration that leaves the drive manager when released or destroyed.
class cDriveRegistration {
public:
    cDriveRegistration(const std::shared_ptr<cDriveManager>& manager, iProcessor* processor, int32_t priority,
                       int32_t subPriority = 0, const iBlock* root = nullptr);
    ~cDriveRegistration();
    cDriveRegistration(const cDriveRegistration&) = delete;
    cDriveRegistration& operator=(const cDriveRegistration&) = delete;

    int32_t getKey() const { return fKey; }
    // Audio thread safe.
    void setEnabled(bool enabled)
    {
        if (fEntry)
            fEntry->setEnabled(enabled);
    }
    bool isEnabled() const { return fEntry && fEntry->isEnabled(); }
    // Leaves the manager (idempotent).
    void release();

private:
    std::shared_ptr<cDriveManager> fManager;
    cDriveManager::cEntry* fEntry = nullptr;
    int32_t fKey = -1;
};

// The registration of subsystem 9's blocks: returns the key.
int32_t registerDrivenBlock(const std::shared_ptr<cDriveManager>& manager, iProcessor* processor, int32_t priority,
                            int32_t subPriority);

}  // namespace Block
