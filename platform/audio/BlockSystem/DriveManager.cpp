#include "DriveManager.h"

#include <algorithm>
#include <thread>

namespace Block {

namespace {
// The manager whose driveAll runs on this thread, if any.
thread_local const cDriveManager* tDriving = nullptr;
}  // namespace

cDriveManager::cDriveManager() = default;

cDriveManager::~cDriveManager() { delete fList.exchange(nullptr); }

int32_t cDriveManager::registerProcessor(iProcessor* processor, int32_t priority, int32_t subPriority)
{
    std::lock_guard<std::mutex> lock(fLock);
    ++fCounter;
    const int32_t key = (priority + subPriority) * 1000 + fCounter;
    auto entry = std::make_unique<cEntry>();
    entry->fProcessor = processor;
    entry->fKey = key;
    fEntries[key] = std::move(entry);
    return key;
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
    if (tDriving == this) {
        // Called from a drive on this very thread: the run in progress may
        // still walk the old list, so keep it until a later publish.
        if (old)
            fRetiredLists.push_back(std::move(old));
        return;
    }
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
    entry->fRemoved.store(true);
    entry->fEnabled.store(false);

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
    fRetiredEntries.push_back(std::move(entry));
    publish(std::move(list));
}

void cDriveManager::rebuildList()
{
    std::lock_guard<std::mutex> lock(fLock);
    auto list = std::make_unique<cRunList>();
    list->fEntries.reserve(fEntries.size());
    for (auto it = fEntries.rbegin(); it != fEntries.rend(); ++it) {
        it->second->fListIndex = static_cast<int32_t>(list->fEntries.size());
        list->fEntries.push_back(it->second.get());
    }
    publish(std::move(list));
}

void cDriveManager::driveAll(int32_t tick)
{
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

int32_t cDriveManager::getCounter()
{
    std::lock_guard<std::mutex> lock(fLock);
    return fCounter;
}

std::vector<int32_t> cDriveManager::getListKeys()
{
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
                                       int32_t priority, int32_t subPriority)
    : fManager(manager)
{
    if (!fManager)
        return;
    fKey = fManager->registerProcessor(processor, priority, subPriority);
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
