/*
 * Drives registered processors once per tick from a run list that the audio thread reads without a
 * lock. Registering only adds an entry; a rebuild must follow before it runs. Each change to the
 * list builds a new one under fLock, swaps it in atomically and waits until fReaders is zero
 * before the old one is freed. tDriving marks the manager running on the current thread, so a
 * change made from inside a drive does not wait for itself. cDriveRegistration ties an entry to an
 * object's lifetime.
 */
#include "DriveManager.h"

#include <algorithm>
#include <thread>

#include "LogUtils.h"

namespace Block {

namespace {
// The manager whose driveAll runs on this thread, if any.
thread_local const cDriveManager* tDriving = nullptr;
}  // namespace

cDriveManager::cDriveManager() = default;

cDriveManager::~cDriveManager() { delete fList.exchange(nullptr); }

int32_t cDriveManager::registerProcessor(iProcessor* processor, int32_t priority, int32_t subPriority,
                                         const iBlock* root)
{
    std::lock_guard<std::mutex> lock(fLock);
    ++fCounter;
    // Widened before adding, so two large priorities cannot overflow. For example, priority 40,
    // subPriority 2 and counter 3 give key 42003.
    const int64_t rank = static_cast<int64_t>(priority) + subPriority;
    // Below 1000 the counter stays inside its priority's thousand, so formula
    // keys differ from each other. Past it a key would reach into another
    // priority's keys (40 x 1000 + 20001 is 60 x 1000 + 1), and a repeated key
    // would take the entry of a live block.
    int64_t key = rank * 1000 + fCounter;
    // -1 is kept free as the failure result, yet the formula can reach it: rank -1 with counter
    // 999 gives exactly -1.
    if (fSequentialKeys || fCounter >= 1000 || key == -1 || key < std::numeric_limits<int32_t>::min() ||
        key > std::numeric_limits<int32_t>::max()) {
        fSequentialKeys = true;
        key = fLargestKey + 1;
        if (key == -1)
            ++key;
        if (key > std::numeric_limits<int32_t>::max()) {
            VEMORA_TRACE("BLOCK: drive manager has no keys left, processor not driven");
            return -1;
        }
    }
    auto entry = std::make_unique<cEntry>();
    entry->fProcessor = processor;
    entry->fKey = static_cast<int32_t>(key);
    entry->fPriority = rank;
    entry->fSerial = fCounter;
    entry->fRoot = root;
    // An existing key keeps its entry (cannot happen with the keys above).
    if (!fEntries.try_emplace(entry->fKey, std::move(entry)).second)
        return -1;
    fLargestKey = std::max(fLargestKey, key);
    return static_cast<int32_t>(key);
}

cDriveManager::cEntry* cDriveManager::findEntry(int32_t key)
{
    std::lock_guard<std::mutex> lock(fLock);
    auto it = fEntries.find(key);
    return it == fEntries.end() ? nullptr : it->second.get();
}

void cDriveManager::publish(std::unique_ptr<cRunList> list)
{
    // Caller holds fLock.
    std::unique_ptr<cRunList> old(fList.exchange(list.release()));
    // Waiting here would never end, since this thread's own run is counted in fReaders.
    if (tDriving == this) {
        // Called from a drive on this very thread: the run in progress may
        // still walk the old list, so keep it until a later publish.
        if (old)
            fRetiredLists.push_back(std::move(old));
        return;
    }
    // The swap is already done, so a run that starts now loads the new list. Once the count has
    // been zero, no run can hold the old list or a retired entry.
    while (fReaders.load() != 0)
        std::this_thread::yield();
    fRetiredLists.clear();
    fRetiredEntries.clear();
}

void cDriveManager::unregisterProcessor(int32_t key)
{
    std::lock_guard<std::mutex> lock(fLock);
    auto it = fEntries.find(key);
    if (it == fEntries.end())
        return;
    std::unique_ptr<cEntry> entry = std::move(it->second);
    fEntries.erase(it);
    // Set before fEnabled is cleared, so a later setEnabled(true) that sees it stores false. A run
    // still walking the old list skips the entry once it is disabled.
    entry->fRemoved.store(true);
    entry->fEnabled.store(false);

    // Copied from the current list, not from fEntries: entries registered since the last rebuild,
    // or held back because of their root, must not slip in.
    cRunList* current = fList.load();
    auto list = std::make_unique<cRunList>();
    if (current) {
        list->fEntries.reserve(current->fEntries.size());
        for (cEntry* e : current->fEntries)
            if (e != entry.get()) {
                e->fListIndex = static_cast<int32_t>(list->fEntries.size());
                list->fEntries.push_back(e);
            }
    }
    // Retired before publishing, so that publish can free it after its wait.
    fRetiredEntries.push_back(std::move(entry));
    publish(std::move(list));
}

void cDriveManager::rebuildList() { rebuild(true, nullptr); }

void cDriveManager::rebuildListForRoot(const iBlock* root) { rebuild(false, root); }

void cDriveManager::rebuild(bool allRoots, const iBlock* root)
{
    std::lock_guard<std::mutex> lock(fLock);
    auto list = std::make_unique<cRunList>();
    list->fEntries.reserve(fEntries.size());
    for (auto& item : fEntries)
        if (allRoots || !item.second->fRoot || item.second->fRoot == root)
            list->fEntries.push_back(item.second.get());
    // Ranks 40, 60 and 40, registered in that order, run as second, third, first. Serials are
    // unique, so there are no ties.
    std::sort(list->fEntries.begin(), list->fEntries.end(), [](const cEntry* a, const cEntry* b) {
        return a->fPriority != b->fPriority ? a->fPriority > b->fPriority : a->fSerial > b->fSerial;
    });
    for (size_t i = 0; i < list->fEntries.size(); ++i)
        list->fEntries[i]->fListIndex = static_cast<int32_t>(i);
    publish(std::move(list));
}

void cDriveManager::driveAll(int32_t tick)
{
    // Counted before the list is loaded; the other way round, publish could see zero and free the
    // list in between.
    fReaders.fetch_add(1);
    const cDriveManager* outer = tDriving;
    tDriving = this;
    if (cRunList* list = fList.load()) {
        for (cEntry* e : list->fEntries)
            if (e->fEnabled.load(std::memory_order_relaxed))
                e->fProcessor->drive(tick);
    }
    tDriving = outer;
    fReaders.fetch_sub(1);
}

int64_t cDriveManager::getCounter()
{
    std::lock_guard<std::mutex> lock(fLock);
    return fCounter;
}

std::vector<int32_t> cDriveManager::getListKeys()
{
    // The lock also keeps the list alive, because lists are swapped and freed only while it is
    // held.
    std::lock_guard<std::mutex> lock(fLock);
    std::vector<int32_t> keys;
    if (cRunList* list = fList.load())
        for (cEntry* e : list->fEntries)
            keys.push_back(e->fKey);
    return keys;
}

size_t cDriveManager::getEntryCount()
{
    std::lock_guard<std::mutex> lock(fLock);
    return fEntries.size();
}

// ---- cDriveRegistration -----------------------------------------------------

cDriveRegistration::cDriveRegistration(const std::shared_ptr<cDriveManager>& manager, iProcessor* processor,
                                       int32_t priority, int32_t subPriority, const iBlock* root)
    : fManager(manager)
{
    if (!fManager)
        return;
    fKey = fManager->registerProcessor(processor, priority, subPriority, root);
    // A failed registration returns -1, which is never a key in use, so fEntry stays null and
    // release does nothing.
    fEntry = fManager->findEntry(fKey);
}

cDriveRegistration::~cDriveRegistration() { release(); }

void cDriveRegistration::release()
{
    if (fManager && fEntry)
        fManager->unregisterProcessor(fKey);
    fEntry = nullptr;
}

int32_t registerDrivenBlock(const std::shared_ptr<cDriveManager>& manager, iProcessor* processor, int32_t priority,
                            int32_t subPriority)
{
    if (!manager)
        return -1;
    return manager->registerProcessor(processor, priority, subPriority);
}

}  // namespace Block
