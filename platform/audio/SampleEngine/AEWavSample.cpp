#include "AEWavSample.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>

#include "AETestLoadDelay.h"
#include "BryFiles.h"
#include "BrySystem.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "VqException.h"
#include "VqResources.h"

namespace {

// Set by whoever drives an offline render, for the duration of its calls.
thread_local bool tReadsMayWait = false;
thread_local bool tKitWaitMayWait = false;

std::atomic<bool (*)(const std::string&, eSampleFileAccess)> gReadHook{nullptr};

// The worker does not wait for its reads: it starts one and goes on with other jobs; what a
// read brings back is kept, and its job comes back to the worker then. This many of its reads
// (per reader the pool keeps young) are out at a time, so that a kit's heads are read side by
// side without a buffer each at once.
constexpr size_t kWorkerReadsPerReader = 2;
// How long registration waits for a file's header; shorter while some read is held already (a
// disk that stopped answering holds many files). A header that comes later is taken then.
constexpr int64_t kRegistrationPatienceDuringStall = 5000000;
// How long registration waits for a file's header while no read is stalled.
constexpr int64_t kRegistrationPatience = 1000000000;
// A read held this long makes registration wait less.
constexpr int64_t kHeldRead = 100000000;

// Keys of the file an entry opens and of its folder (for a pack member, the pack), to know a
// file and its folder across caches.
void fileKeys(const sResourceEntryRef& entry, std::string& file, std::string& folder) {
    file.clear();
    folder.clear();
    if (!entry.hasCatalog())
        return;
    int path[kVqResourceNameBufferSize] = {0};
    int32_t high = 0;
    int32_t low = 0;
    try {
        entry.catalog->getLocation(entry.index, high, low, kVqResourceNameBufferSize - 1, path);
    } catch (...) {
        path[0] = 0;
    }
    file = wideToUtf8(intArrayToWide(path));
    if (file.empty()) {
        // A pack member: the pack's file (the same in every instance that opens it) and the
        // member's place in it.
        auto* pack = dynamic_cast<cVqTarnboxResourceCatalog*>(entry.catalog.get());
        const std::shared_ptr<BryFiles::ReadOnlyFile> packFile = pack ? pack->getFile() : nullptr;
        if (packFile) {
            folder = "pack:" + BrySystem::toUtf8(packFile->getPath().toString());
        } else {
            char text[64];
            std::snprintf(text, sizeof(text), "pack:%p", static_cast<const void*>(entry.catalog.get()));
            folder = text;
        }
        char place[64];
        std::snprintf(place, sizeof(place), ":%d:%d", high, low);
        file = folder + place;
        return;
    }
    const size_t slash = file.rfind('/');
    folder = slash == std::string::npos ? std::string() : file.substr(0, slash);
}

inline void zeroFrames(float* left, float* right, int64_t count) {
    if (count <= 0)
        return;
    std::memset(left, 0, sizeof(float) * static_cast<size_t>(count));
    std::memset(right, 0, sizeof(float) * static_cast<size_t>(count));
}

int64_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<int64_t>(pages) * size : 0;
}

constexpr int64_t kMegabyte = int64_t(1) << 20;
// A load job evicts for at most this many clusters from its first: a long urgent request
// (a whole sample) must not push out what other voices are about to read.
constexpr int kEvictingClusters = 8;

// Unloading locks the use count at a large negative value; users arriving meanwhile are kept.
constexpr int32_t kUnloadLock = static_cast<int32_t>(0xC0000000u);
constexpr int32_t kUnloadRelease = 0x40000000;

constexpr size_t kPageBytes = 4096;

// The first 4 KB of a file read at once, further reads from the stream, and the stream's size.
class cHeaderByteReader : public BryAudioFiles::ByteReader {
public:
    explicit cHeaderByteReader(iVqResourceInputStream& stream) : fStream(stream), fSize(stream.getSize()) {
        fHeadBytes = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(fSize, 0), sizeof(fHead)));
        if (fHeadBytes > 0)
            fStream.readAt(0, static_cast<int32_t>(fHeadBytes), fHead);
    }
    uint32_t read(uint32_t position, uint32_t count, void* destination) override {
        if (static_cast<uint64_t>(position) + count <= fHeadBytes) {
            std::memcpy(destination, fHead + position, count);
            return count;
        }
        const int64_t n = std::min<int64_t>(count, std::max<int64_t>(fSize - position, 0));
        if (n > 0)
            fStream.readAt(static_cast<int32_t>(position), static_cast<int32_t>(n), destination);
        return static_cast<uint32_t>(n);
    }
    int64_t knownSize() override { return std::max<int64_t>(fSize, 0); }

private:
    iVqResourceInputStream& fStream;
    int64_t fSize;
    uint8_t fHead[4096];
    uint32_t fHeadBytes = 0;
};

}  // namespace

using aewav::steadyNanoseconds;

bool sampleReadsMayWait() { return tReadsMayWait; }

void setSampleReadHookForTesting(bool (*hook)(const std::string& baseName, eSampleFileAccess access)) {
    gReadHook.store(hook);
}

cSampleReadWaitScope::cSampleReadWaitScope(bool mayWait) : fPrevious(tReadsMayWait) {
    tReadsMayWait = mayWait;
}

cSampleReadWaitScope::~cSampleReadWaitScope() { tReadsMayWait = fPrevious; }

bool processMayWaitForKit() { return tKitWaitMayWait; }

cKitWaitScope::cKitWaitScope(bool mayWait) : fPrevious(tKitWaitMayWait) { tKitWaitMayWait = mayWait; }

cKitWaitScope::~cKitWaitScope() { tKitWaitMayWait = fPrevious; }

// ---- cAEWavCache ----

int64_t cAEWavCache::defaultCeiling() {
    const int64_t memory = physicalMemory();
    int64_t ceiling = kDefaultCeiling;
    if (memory > 0)
        ceiling = std::min(ceiling, memory / 4);
    return std::max(ceiling, kMinimumCeiling);
}

int64_t cAEWavCache::clampCeiling(int64_t requested) {
    if (requested < kMinimumCeiling) {
        VEMORA_TRACE("Warning! Sample cache ceiling of %lld bytes is too small; using %lld MB.",
                     static_cast<long long>(requested), static_cast<long long>(kMinimumCeiling / kMegabyte));
        return kMinimumCeiling;
    }
    const int64_t memory = physicalMemory();
    if (memory > 0 && requested > memory / 2) {
        VEMORA_TRACE("Warning! Sample cache ceiling of %lld MB is more than half of the memory; using %lld MB.",
                     static_cast<long long>(requested / kMegabyte), static_cast<long long>(memory / 2 / kMegabyte));
        return std::max(memory / 2, kMinimumCeiling);
    }
    return requested;
}

cAEWavCache::cAEWavCache(int64_t ceilingBytes)
    : fCeiling(clampCeiling(ceilingBytes)), fBlocks(new std::atomic<sSlot*>[kBlocks]) {
    for (int i = 0; i < kBlocks; ++i)
        fBlocks[i].store(nullptr);
}

cAEWavCache::~cAEWavCache() {
    closeReads(std::chrono::milliseconds(0));
    for (int i = 0; i < kBlocks; ++i)
        delete[] fBlocks[i].load();
    for (void* chunk : fChunks)
        munmap(chunk, kChunkBytes);
}

void cAEWavCache::setCeiling(int64_t bytes) { fCeiling.store(clampCeiling(bytes)); }

cAEWavCache::sSlot* cAEWavCache::slot(int32_t id) const {
    if (id <= 0 || id > fSlotCount.load(std::memory_order_acquire))
        return nullptr;
    sSlot* block = fBlocks[(id - 1) / kSlotsPerBlock].load(std::memory_order_acquire);
    return block ? &block[(id - 1) % kSlotsPerBlock] : nullptr;
}

uint32_t cAEWavCache::addSource(cAEWavSample* source) {
    std::lock_guard<std::mutex> lock(fSourcesMutex);
    fSources.push_back(source);
    return static_cast<uint32_t>(fSources.size());
}

void cAEWavCache::removeSource(uint32_t serial) {
    std::lock_guard<std::mutex> lock(fSourcesMutex);
    if (serial >= 1 && serial <= fSources.size())
        fSources[serial - 1] = nullptr;
}

uint8_t* cAEWavCache::newChunk() {
    // 2 MB chunks mapped on their own, aligned so that the kernel may back them with huge pages
    // (a kit's worth of data then costs a few page faults instead of one per 4 KB), and given
    // back to the system when the cache goes: the C library would keep freed blocks of this size
    // in its heap, and a host that opens and closes the plug-in would grow by a kit each time.
    const size_t span = 2 * static_cast<size_t>(kChunkBytes);
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    const uintptr_t from = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t start = (from + kChunkBytes - 1) & ~(static_cast<uintptr_t>(kChunkBytes) - 1);
    if (start > from)
        munmap(mapped, start - from);
    if (from + span > start + kChunkBytes)
        munmap(reinterpret_cast<void*>(start + kChunkBytes), from + span - start - kChunkBytes);
    void* chunk = reinterpret_cast<void*>(start);
    madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
    try {
        fChunks.push_back(chunk);
    } catch (...) {
        munmap(chunk, kChunkBytes);
        return nullptr;
    }
    return static_cast<uint8_t*>(chunk);
}

uint8_t* cAEWavCache::allocateHead(size_t bytes) {
    // Page-rounded blocks from the chunks; a block let go is kept for the next head of its size.
    const size_t rounded = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
    if (rounded > static_cast<size_t>(kChunkBytes))
        return new (std::nothrow) uint8_t[bytes];
    std::vector<uint8_t*>& spare = fSpareHeads[rounded];
    if (!spare.empty()) {
        uint8_t* head = spare.back();
        spare.pop_back();
        return head;
    }
    if (fHeadChunkLeft < rounded) {
        fHeadChunkNext = newChunk();
        if (!fHeadChunkNext) {
            fHeadChunkLeft = 0;
            return nullptr;
        }
        fHeadChunkLeft = kChunkBytes;
    }
    uint8_t* head = fHeadChunkNext;
    fHeadChunkNext += rounded;
    fHeadChunkLeft -= rounded;
    return head;
}

void cAEWavCache::freeHead(uint8_t* head, size_t bytes) {
    const size_t rounded = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
    if (rounded > static_cast<size_t>(kChunkBytes))
        delete[] head;
    else
        fSpareHeads[rounded].push_back(head);
}

cAEWavCache::sSlot* cAEWavCache::makeSlot() {
    const int32_t id = fSlotCount.load() + 1;
    const int block = (id - 1) / kSlotsPerBlock;
    if (block >= kBlocks)
        return nullptr;
    if (!fBlocks[block].load())
        fBlocks[block].store(new sSlot[kSlotsPerBlock], std::memory_order_release);
    sSlot* s = &fBlocks[block].load()[(id - 1) % kSlotsPerBlock];
    if (fChunkSlotsLeft == 0) {
        fChunkNext = newChunk();
        if (!fChunkNext)
            return nullptr;
        fChunkSlotsLeft = kChunkBytes / kWavSlotBytes;
    }
    s->data = fChunkNext;
    fChunkNext += kWavSlotBytes;
    --fChunkSlotsLeft;
    s->id = id;
    s->sequence.store(1);  // taken
    fSlotCount.store(id, std::memory_order_release);
    fBytes.fetch_add(kWavSlotBytes);
    return s;
}

cAEWavCache::sSlot* cAEWavCache::evict() {
    std::lock_guard<std::mutex> lock(fSourcesMutex);
    const int32_t n = fSlotCount.load();
    // Second chance: a slot read since the sweep last passed it is kept this time round.
    for (int64_t step = 0; step < 2 * static_cast<int64_t>(n); ++step) {
        if (fHand >= static_cast<size_t>(n))
            fHand = 0;
        sSlot* s = slot(static_cast<int32_t>(++fHand));
        if (!s || s->tag.load() == 0 || (s->sequence.load() & 1u))
            continue;
        if (s->referenced.exchange(0))
            continue;
        const uint64_t tag = s->tag.load();
        s->sequence.store(s->sequence.load() + 1);  // odd: readers drop what they copy
        std::atomic_thread_fence(std::memory_order_release);
        const uint32_t serial = static_cast<uint32_t>(tag >> 32);
        if (serial >= 1 && serial <= fSources.size() && fSources[serial - 1])
            fSources[serial - 1]->forgetSlot(static_cast<int>(tag & 0xFFFFFFFFu), s->id);
        s->tag.store(0);
        fUsedBytes.fetch_sub(kWavSlotBytes);
        fEvictions.fetch_add(1);
        return s;
    }
    return nullptr;
}

cAEWavCache::sSlot* cAEWavCache::takeSlot(bool mayEvict) {
    if (!fFree.empty()) {
        sSlot* s = fFree.back();
        fFree.pop_back();
        s->sequence.store(s->sequence.load() + 1);
        std::atomic_thread_fence(std::memory_order_release);
        return s;
    }
    // Heads come first; when they crowd the ceiling, a reserve still streams the rest.
    const int64_t ceiling = fCeiling.load();
    const int64_t budget = std::max(ceiling - fHeadBytes.load(), std::min(ceiling, kStreamReserve));
    if (fBytes.load() + kWavSlotBytes <= budget)
        return makeSlot();
    return mayEvict ? evict() : nullptr;
}

void cAEWavCache::addHeadBytes(int64_t delta) {
    const int64_t heads = fHeadBytes.fetch_add(delta) + delta;
    // A voice cannot start without its head: heads stay even beyond the ceiling.
    if (delta > 0 && heads > fCeiling.load() && !fTracedOverCeiling) {
        fTracedOverCeiling = true;
        VEMORA_TRACE("Warning! The heads of the samples in use need more than the sample cache ceiling of %lld MB.",
                     static_cast<long long>(fCeiling.load() / kMegabyte));
    }
}

void cAEWavCache::publish(sSlot* s, uint64_t tag) {
    s->tag.store(tag, std::memory_order_relaxed);
    s->referenced.store(1, std::memory_order_relaxed);
    s->sequence.store(s->sequence.load() + 1, std::memory_order_release);
    fUsedBytes.fetch_add(kWavSlotBytes);
}

void cAEWavCache::giveBack(sSlot* s) {
    s->tag.store(0);
    s->sequence.store(s->sequence.load() + 1, std::memory_order_release);
    fFree.push_back(s);
}

void cAEWavCache::streamOpened(uint32_t serial) {
    fOpenStreams.push_back(serial);
    if (fOpenStreams.size() <= kOpenStreams)
        return;
    const uint32_t oldest = fOpenStreams.front();
    fOpenStreams.erase(fOpenStreams.begin());
    if (std::find(fOpenStreams.begin(), fOpenStreams.end(), oldest) != fOpenStreams.end())
        return;  // opened again since
    std::lock_guard<std::mutex> lock(fSourcesMutex);
    if (oldest >= 1 && oldest <= fSources.size() && fSources[oldest - 1])
        fSources[oldest - 1]->closeStream();
}

// ---- cAEWavSample ----

cAEWavSample::cAEWavSample(iAESampleManager* manager, cAEWavCache* cache,
                           const sSampleFileRecord& record, bool waitForHeader)
    : fManager(manager), fCache(cache), fRecord(record), fDamagedFrom(0) {
    fSerial = fCache->addSource(this);
    std::string fileKey;
    std::string folderKey;
    fileKeys(fRecord.mainEntry, fileKey, folderKey);
    fFileId = cAEWavReaders::fileId("file:" + fileKey);
    fFolderId = cAEWavReaders::fileId("folder:" + folderKey);
    // The open and the header are read on a reader: a file that does not answer holds that
    // reader, not the host's thread, which goes on after a bounded wait.
    cAEWavReaders& readers = fCache->readers();
    auto read = std::make_shared<cAEWavReaders::sRead>();
    read->sample = this;
    read->what = cAEWavReaders::eWhat::kHeader;
    fReadSince.store(kReadQueued);
    // A registration that collects its headers later wakes the readers once per batch.
    if (!readers.start(read, waitForHeader)) {
        fReadSince.store(0);
        fCache->removeSource(fSerial);
        VEMORA_THROW(xVqException("Could not open file"));
    }
    fPendingHeader = read;
    if (!waitForHeader)
        return;
    const int64_t patience =
        readers.hasReadOlderThan(kHeldRead) ? kRegistrationPatienceDuringStall : kRegistrationPatience;
    const int64_t now = steadyNanoseconds();
    try {
        finishHeader(now, patience, now + patience);
    } catch (...) {
        fCache->removeSource(fSerial);
        throw;
    }
}

bool cAEWavSample::finishHeader(int64_t since, int64_t idle, int64_t deadline) {
    std::shared_ptr<cAEWavReaders::sRead> read = std::move(fPendingHeader);
    if (!read)
        return hasHeader();
    cAEWavReaders& readers = fCache->readers();
    // A file whose read from another instance has stalled is not waited for at all.
    if (isStalled() || !readers.awaitWhileReadsReturn(read, since, idle, deadline)) {
        if (isStalled())
            (void)readers.await(read, 0);  // marks it left behind, for its header to be taken later
        VEMORA_TRACE("Warning! Sample %s has not answered the read of its header yet; it plays as silence until it does.",
                     fRecord.baseName.c_str());
        return false;
    }
    if (read->error)
        std::rethrow_exception(read->error);
    fHeader.store(kHeaderKnown, std::memory_order_release);
    return true;
}

void cAEWavSample::detachFromCache() {
    {
        std::lock_guard<std::mutex> lock(fCache->loadMutex());
        if (uint8_t* head = fHead.exchange(nullptr)) {
            fCache->freeHead(head, static_cast<size_t>(fHeadFrames) * fFrameBytes);
            fCache->addHeadBytes(-static_cast<int64_t>(fHeadFrames) * fFrameBytes);
        }
        fStream.reset();
    }
    fCache->readers().dropLate(this);
    fCache->removeSource(fSerial);
    fPendingHeader.reset();
    fCache = nullptr;
}

void cAEWavSample::readHeader() {
    if (bool (*hook)(const std::string&, eSampleFileAccess) = gReadHook.load(std::memory_order_relaxed))
        if (!hook(fRecord.baseName, eSampleFileAccess::kOpen))
            VEMORA_THROW(xVqException("Could not open file"));
    std::shared_ptr<iVqResourceInputStream> stream = fRecord.mainEntry.openStream();
    if (!stream)
        VEMORA_THROW(xVqException("Could not open file"));
    // One read serves the whole header of a usual file.
    cHeaderByteReader bytes(*stream);
    BryAudioFiles::WAVReader reader(bytes);
    if (reader.getNumChannels() < 1 || reader.getNumChannels() > 2)
        VEMORA_THROW(xVqException("More than two channels in wav file"));
    fLayout = reader.getLayout();
    fFrameBytes = reader.getBytesPerFrame();
    fDataOffset = reader.getDataOffset();
    fFrames = std::max(reader.getNumFrames(), 0);
    fSampleRate = static_cast<float>(reader.getSampleRate());
    fClusterFrames = kWavSlotBytes / std::max(fFrameBytes, 1);
    fHeadFrames = std::min(fFrames, kWavHeadFrames);
    fClusterCount = fFrames <= 0 ? 0
                                 : 1 + static_cast<int>((static_cast<int64_t>(fFrames - fHeadFrames) + fClusterFrames - 1) /
                                                        fClusterFrames);
    fRegionCount = static_cast<int>((static_cast<int64_t>(fFrames) + kWavRegionFrames - 1) / kWavRegionFrames);
    fDamagedFrom.store(fFrames);
    // What comes before the data tells a replaced file when the stream is opened again.
    fHeaderBytes.resize(std::min<size_t>(fDataOffset, kHeaderBytes));
    if (!fHeaderBytes.empty())
        bytes.read(0, static_cast<uint32_t>(fHeaderBytes.size()), fHeaderBytes.data());
}

void cAEWavSample::serveRead(cAEWavReaders::sRead& read) {
    if (read.what == cAEWavReaders::eWhat::kHeader) {
        try {
            readHeader();
        } catch (...) {
            read.error = std::current_exception();
        }
        return;
    }
    try {
        read.delivered = readFromFile(read.stream, read.first, read.frames, read.bytes.data());
    } catch (...) {
        read.delivered = 0;
    }
}

bool cAEWavSample::adoptLateHeader(const cAEWavReaders::sRead& read, sSampleLoadJob& head) {
    if (read.error) {
        std::string why = "unknown error";
        try {
            std::rethrow_exception(read.error);
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
        }
        fUnreadable.store(true);
        fHeader.store(kHeaderFailed, std::memory_order_release);
        tracePrintf("Warning! Sample %s answered late and cannot be read (%s); it plays as silence.",
                    fRecord.baseName.c_str(), why.c_str());
        return false;
    }
    fHeader.store(kHeaderKnown, std::memory_order_release);
    VEMORA_TRACE("Sample %s answered the read of its header late; it plays from now on.", fRecord.baseName.c_str());
    if (fClusterCount <= 0)
        return false;
    // Voices need its head before they can start.
    head = sSampleLoadJob();
    head.priority = kSampleLoadPriorityUrgent;
    head.locationKey = fRecord.mainLocationKey;
    head.sample = this;
    head.firstCluster = 0;
    head.clusterCount = 1;
    return true;
}

cAEWavSample::~cAEWavSample() {
    if (!fCache)
        return;  // detached: its cache is gone
    fCache->readers().dropLate(this);
    if (uint8_t* head = fHead.exchange(nullptr)) {
        fCache->freeHead(head, static_cast<size_t>(fHeadFrames) * fFrameBytes);
        fCache->addHeadBytes(-static_cast<int64_t>(fHeadFrames) * fFrameBytes);
    }
    fCache->removeSource(fSerial);
}

bool cAEWavSample::ensureTables() {
    if (fSlotIds.load())
        return true;
    if (fClusterCount <= 0)
        return false;
    fSlotIdMemory.reset(new std::atomic<int32_t>[static_cast<size_t>(fClusterCount)]);
    fStateMemory.reset(new std::atomic<int8_t>[static_cast<size_t>(fClusterCount)]);
    fLevelMemory.reset(new std::atomic<float>[static_cast<size_t>(fRegionCount)]);
    for (int c = 0; c < fClusterCount; ++c) {
        fSlotIdMemory[c].store(0);
        fStateMemory[c].store(kNotRequested);
    }
    for (int r = 0; r < fRegionCount; ++r)
        fLevelMemory[r].store(-1.0f);
    fLevels.store(fLevelMemory.get(), std::memory_order_release);
    fStates.store(fStateMemory.get(), std::memory_order_release);
    fSlotIds.store(fSlotIdMemory.get(), std::memory_order_release);
    return true;
}

void cAEWavSample::noteGivenUp() {
    // Once per read out: an offline render asks again at every block.
    const int64_t since = fReadSince.load();
    if (since > 0 && fGivenUpSince.exchange(since) == since)
        return;
    fCache->readers().giveUp(this);
}

bool cAEWavSample::isStalled() const {
    const int64_t since = fReadSince.load(std::memory_order_relaxed);
    return since > 0 && steadyNanoseconds() - since >= fCache->getStallNanoseconds();
}

bool cAEWavSample::isClusterLoaded(int cluster) const {
    if (cluster == 0)
        return fHead.load(std::memory_order_acquire) != nullptr;
    std::atomic<int32_t>* ids = fSlotIds.load(std::memory_order_acquire);
    return ids && cluster > 0 && cluster < fClusterCount && ids[cluster].load() != 0;
}

bool cAEWavSample::isRangeLoaded(int offset, int count) {
    if (count <= 0)
        return true;
    if (!hasHeader())
        return fHeader.load() == kHeaderFailed || isStalled();  // nothing to wait for once stalled
    const int64_t first = std::max<int64_t>(offset, 0);
    // Frames beyond damage, or that can no longer be read, play as silence without waiting.
    int64_t end = std::min<int64_t>(static_cast<int64_t>(offset) + count, fDamagedFrom.load());
    if (end <= first)
        return true;
    std::atomic<int8_t>* states = fStates.load(std::memory_order_acquire);
    if (!states)
        return false;
    const bool unreadable = fUnreadable.load() || isStalled();
    for (int c = clusterOf(static_cast<int>(first)); c <= clusterOf(static_cast<int>(end - 1)); ++c)
        if (!isClusterLoaded(c) && !unreadable && states[c].load() != kMissing)
            return false;
    return true;
}

void cAEWavSample::requestRange(int priority, int offset, int count) {
    if (!hasHeader() || fClusterCount <= 0 || count == 0 || fUnreadable.load() || isStalled())
        return;
    priority = std::min(std::max(priority, kSampleLoadPriorityUrgent), kSampleLoadPriorityLowest);
    int64_t from = offset;
    int64_t to = count < 0 ? fFrames : static_cast<int64_t>(offset) + count;
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, std::min<int64_t>(fFrames, fDamagedFrom.load()));
    if (to <= from)
        return;
    int first = clusterOf(static_cast<int>(from));
    int clusters = clusterOf(static_cast<int>(to - 1)) - first + 1;
    if (std::atomic<int8_t>* states = fStates.load(std::memory_order_acquire)) {
        // Leading clusters loaded, being loaded or asked for at least as urgently need nothing.
        while (clusters > 0) {
            const int8_t s = states[first].load();
            if (s > priority && s <= kNotRequested)
                break;
            ++first;
            --clusters;
        }
        if (clusters == 0)
            return;
        for (int c = first; c < first + clusters; ++c) {
            int8_t s = states[c].load();
            if (s > priority && s <= kNotRequested)
                states[c].compare_exchange_strong(s, static_cast<int8_t>(priority));
        }
    }
    sSampleLoadJob job;
    job.priority = priority;
    job.locationKey = fRecord.mainLocationKey;
    job.sample = this;
    job.firstCluster = first;
    job.clusterCount = clusters;
    fManager->pushJobs(1, &job);
}

int cAEWavSample::serviceLoadRequest(const sSampleLoadJob& job, int progress) {
    if (fUseCount.load() <= 0 || !hasHeader())
        return job.clusterCount;
    std::unique_lock<std::mutex> lock(fCache->loadMutex());
    if (!ensureTables())
        return job.clusterCount;
    std::atomic<int8_t>* states = fStates.load();
    const int64_t start = std::max<int64_t>(static_cast<int64_t>(job.firstCluster) + progress, 0);
    const int64_t end = std::min<int64_t>(fClusterCount, static_cast<int64_t>(job.firstCluster) + job.clusterCount);
    const int64_t stepEnd = std::min<int64_t>(end, start + (job.priority == kSampleLoadPriorityUrgent ? 8 : 2));
    auto giveUp = [&](int64_t from) {
        // What this job leaves unloaded may be asked for again.
        for (int64_t c = from; c < end; ++c) {
            int8_t s = states[c].load();
            if (s >= kSampleLoadPriorityUrgent && s <= kSampleLoadPriorityLowest)
                states[c].compare_exchange_strong(s, kNotRequested);
        }
        return job.clusterCount;
    };
    auto from = [&](int64_t c) {
        sSampleLoadJob rest = job;
        rest.firstCluster = static_cast<int32_t>(c);
        rest.clusterCount = static_cast<int32_t>(end - c);
        return rest;
    };
    for (int64_t c = start; c < stepEnd; ++c) {
        if (isClusterLoaded(static_cast<int>(c))) {
            states[c].store(kLoaded);
            continue;
        }
        if (fUnreadable.load() || clusterStart(static_cast<int>(c)) >= fDamagedFrom.load()) {
            states[c].store(kMissing);
            continue;
        }
        const bool head = c == 0;
        // Beyond the head, data comes ahead of the voices that read it, not for a whole kit.
        if (!head && job.priority > 2)
            return giveUp(c);
        // A read of this file is out (perhaps stuck): the rest waits for it, not the worker.
        if (fReadSince.load() != 0 && fCache->readers().resumeAfterRead(this, from(c)))
            return giveUp(c);
        const bool mayEvict = head || c - job.firstCluster < kEvictingClusters;
        if (!loadCluster(static_cast<int>(c), mayEvict, lock, from(c)))
            return giveUp(c);
    }
    if (stepEnd >= end)
        return job.clusterCount;
    return static_cast<int>(stepEnd - job.firstCluster);
}

int cAEWavSample::readAside(std::shared_ptr<iVqResourceInputStream>& stream, int first, int frames, uint8_t* bytes,
                            int64_t patience, const sSampleLoadJob* resume) {
    if (frames <= 0 || fUnreadable.load())
        return 0;
    cAEWavReaders& readers = fCache->readers();
    if (resume) {
        // A read the worker gave up on came back since: its data, not a second read.
        if (std::shared_ptr<cAEWavReaders::sRead> late = readers.takeLate(this, first, frames)) {
            std::memcpy(bytes, late->bytes.data(), static_cast<size_t>(late->delivered) * fFrameBytes);
            if (late->stream)
                stream = late->stream;
            readers.giveBuffer(std::move(late->bytes));
            return late->delivered;
        }
    }
    if (resume && patience == 0)
        readers.awaitRoom(kWorkerReadsPerReader);
    const int64_t now = steadyNanoseconds();
    int64_t since = 0;
    // One read of a file at a time: a second would only queue behind the first.
    while (!fReadSince.compare_exchange_strong(since, kReadQueued)) {
        // Waited for from its start (from now while it waits for a reader). (When the job
        // cannot ride on the read out, that read has just returned: try again.)
        if (!readers.awaitChange(fReadSince, since, (since > 0 ? since : now) + patience) &&
            (!resume || readers.resumeAfterRead(this, *resume)))
            return kReadPending;
        since = 0;
    }
    auto read = std::make_shared<cAEWavReaders::sRead>();
    read->sample = this;
    read->stream = stream;
    read->first = first;
    read->frames = frames;
    if (resume) {
        read->resumable = true;
        read->resumeJob = *resume;
    }
    try {
        read->bytes = readers.takeBuffer(static_cast<size_t>(frames) * fFrameBytes);
    } catch (...) {
        fReadSince.store(0);
        return 0;
    }
    if (!readers.start(read)) {
        fReadSince.store(0);
        return 0;
    }
    if (!readers.await(read, now + patience))
        return kReadPending;
    std::memcpy(bytes, read->bytes.data(), static_cast<size_t>(read->delivered) * fFrameBytes);
    stream = read->stream;
    readers.giveBuffer(std::move(read->bytes));
    return read->delivered;
}

bool cAEWavSample::loadHead(std::unique_lock<std::mutex>& lock, const sSampleLoadJob& resume) {
    std::atomic<int8_t>* states = fStates.load();
    states[0].store(kLoading);
    const size_t bytes = static_cast<size_t>(fHeadFrames) * fFrameBytes;
    uint8_t* head = fCache->allocateHead(bytes);
    if (!head) {
        states[0].store(kNotRequested);
        return false;
    }
    std::shared_ptr<iVqResourceInputStream> stream = fStream;
    lock.unlock();
    aetest::delaySampleLoadForTests();  // holds this load only, not the cache
    const int n = readAside(stream, 0, fHeadFrames, head, 0, &resume);
    lock.lock();
    keepStream(stream);
    if (n == kReadPending || fUseCount.load() <= 0) {
        fCache->freeHead(head, bytes);
        states[0].store(kNotRequested);
        return false;
    }
    if (n <= 0) {
        fCache->freeHead(head, bytes);
        states[0].store(kMissing);
        return false;
    }
    if (n < fHeadFrames)
        std::memset(head + static_cast<size_t>(n) * fFrameBytes, 0, static_cast<size_t>(fHeadFrames - n) * fFrameBytes);
    noteLevels(0, n, head);
    fCache->addHeadBytes(static_cast<int64_t>(bytes));
    fHead.store(head, std::memory_order_release);
    states[0].store(kLoaded);
    return true;
}

bool cAEWavSample::loadCluster(int cluster, bool mayEvict, std::unique_lock<std::mutex>& lock,
                               const sSampleLoadJob& resume) {
    if (cluster == 0)
        return loadHead(lock, resume);
    std::atomic<int32_t>* ids = fSlotIds.load();
    std::atomic<int8_t>* states = fStates.load();
    states[cluster].store(kLoading);
    cAEWavCache::sSlot* s = fCache->takeSlot(mayEvict);
    if (!s) {
        states[cluster].store(kNotRequested);
        return false;
    }
    const int first = clusterStart(cluster);
    const int frames = clusterEnd(cluster) - first;
    // The slot is out of service (odd sequence): nobody else touches it meanwhile.
    std::shared_ptr<iVqResourceInputStream> stream = fStream;
    lock.unlock();
    const int n = readAside(stream, first, frames, s->data, 0, &resume);
    lock.lock();
    keepStream(stream);
    if (n == kReadPending) {
        fCache->giveBack(s);
        states[cluster].store(kNotRequested);
        return false;
    }
    if (n <= 0) {
        fCache->giveBack(s);
        states[cluster].store(kMissing);
        return false;
    }
    if (n < frames)
        std::memset(s->data + static_cast<size_t>(n) * fFrameBytes, 0,
                    static_cast<size_t>(frames - n) * fFrameBytes);
    noteLevels(first, n, s->data);
    fCache->publish(s, cAEWavCache::tagOf(fSerial, cluster));
    ids[cluster].store(s->id, std::memory_order_release);
    states[cluster].store(kLoaded);
    return true;
}

void cAEWavSample::keepStream(const std::shared_ptr<iVqResourceInputStream>& stream) {
    if (!stream) {
        fStream.reset();
    } else if (stream != fStream && fUseCount.load() > 0) {
        // Opened by the read (or closed meanwhile to keep open files few): counted again.
        fStream = stream;
        fCache->streamOpened(fSerial);
    }
}

bool cAEWavSample::headerMatches(iVqResourceInputStream& stream) {
    uint8_t header[kHeaderBytes];
    try {
        if (!fHeaderBytes.empty())
            stream.readAt(0, static_cast<int32_t>(fHeaderBytes.size()), header);
    } catch (...) {
        return false;
    }
    return std::memcmp(header, fHeaderBytes.data(), fHeaderBytes.size()) == 0;
}

std::shared_ptr<iVqResourceInputStream> cAEWavSample::openChecked() {
    std::shared_ptr<iVqResourceInputStream> stream;
    std::string why;
    try {
        stream = fRecord.mainEntry.openStream();
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unknown error";
    }
    if (!stream) {
        if (!fUnreadable.exchange(true))
            VEMORA_TRACE("Warning! Sample %s cannot be read any more (%s); what is not in memory plays as silence.",
                         fRecord.baseName.c_str(), why.empty() ? "no stream" : why.c_str());
        return nullptr;
    }
    if (!headerMatches(*stream)) {
        if (!fUnreadable.exchange(true))
            VEMORA_TRACE("Warning! Sample %s was changed on disk since it was registered; what is not in memory plays as silence.",
                         fRecord.baseName.c_str());
        return nullptr;
    }
    return stream;
}

int cAEWavSample::readFromFile(std::shared_ptr<iVqResourceInputStream>& stream, int first,
                               int frames, uint8_t* bytes) {
    if (frames <= 0 || fUnreadable.load())
        return 0;
    if (bool (*hook)(const std::string&, eSampleFileAccess) = gReadHook.load(std::memory_order_relaxed)) {
        if (!hook(fRecord.baseName, eSampleFileAccess::kRead)) {
            stream.reset();
            if (!fUnreadable.exchange(true))
                VEMORA_TRACE("Warning! Sample %s cannot be read any more (gone); what is not in memory plays as silence.",
                             fRecord.baseName.c_str());
            return 0;
        }
    }
    bool fresh = false;
    if (!stream) {
        stream = openChecked();
        if (!stream)
            return 0;
        fresh = true;
    } else if (!headerMatches(*stream)) {
        // Rewritten in place while open: its bytes are another file's now.
        stream.reset();
        if (!fUnreadable.exchange(true))
            VEMORA_TRACE("Warning! Sample %s was changed on disk since it was registered; what is not in memory plays as silence.",
                         fRecord.baseName.c_str());
        return 0;
    }
    const int64_t position = fDataOffset + static_cast<int64_t>(first) * fFrameBytes;
    const int64_t length = static_cast<int64_t>(frames) * fFrameBytes;
    try {
        stream->readAt(static_cast<int32_t>(position), static_cast<int32_t>(length), bytes);
        return frames;
    } catch (...) {
    }
    if (!fresh) {
        // A stream knows the size the file had when it was opened: open it again to see what
        // the file holds now.
        stream = openChecked();
        if (!stream)
            return 0;
        try {
            stream->readAt(static_cast<int32_t>(position), static_cast<int32_t>(length), bytes);
            return frames;
        } catch (...) {
        }
    }
    // Short: keep the whole frames the file still holds.
    int64_t size = 0;
    try {
        size = stream->getSize();
    } catch (...) {
    }
    int avail = static_cast<int>(std::min<int64_t>(std::max<int64_t>(size - position, 0) / fFrameBytes, frames));
    if (avail > 0) {
        try {
            stream->readAt(static_cast<int32_t>(position), avail * fFrameBytes, bytes);
        } catch (...) {
            avail = 0;
        }
    }
    markDamaged(first + avail, "the file ends early or cannot be read");
    return avail;
}

void cAEWavSample::markDamaged(int frame, const std::string& why) {
    int32_t old = fDamagedFrom.load();
    bool lowered = false;
    while (frame < old && !(lowered = fDamagedFrom.compare_exchange_weak(old, frame))) {
    }
    if (lowered)
        VEMORA_TRACE("Warning! Sample %s: %s at frame %d of %d; the rest plays as silence.",
                     fRecord.baseName.c_str(), why.c_str(), frame, fFrames);
}

void cAEWavSample::noteLevels(int first, int frames, const uint8_t* bytes) {
    std::atomic<float>* levels = fLevels.load();
    if (!levels || frames <= 0)
        return;
    float left[kWavRegionFrames];
    float right[kWavRegionFrames];
    const int end = first + frames;
    // Whole regions only, and the sample's last one.
    for (int r = (first + kWavRegionFrames - 1) / kWavRegionFrames; r < fRegionCount; ++r) {
        const int from = r * kWavRegionFrames;
        const int to = std::min(from + kWavRegionFrames, fFrames);
        if (to > end)
            break;
        if (levels[r].load() >= 0.0f)
            continue;
        const int n = to - from;
        const uint8_t* p = bytes + static_cast<size_t>(from - first) * fFrameBytes;
        float level = 0.0f;
        if (!fLayout.isFloat && !fLayout.bigEndian && (fLayout.bytesPerSample == 2 || fLayout.bytesPerSample == 3)) {
            // The largest magnitude of the stored integers, scaled once: the same value as the
            // largest magnitude of the scaled floats, since scaling is exact and keeps order.
            int32_t largest = 0;
            const int values = n * fLayout.channels;
            if (fLayout.bytesPerSample == 2) {
                for (int i = 0; i < values; ++i, p += 2) {
                    const int32_t v = int16_t(p[0] | (p[1] << 8));
                    largest = std::max(largest, v < 0 ? -v : v);
                }
            } else if (values > 0) {
                // A 4-byte load ending at each sample's last byte (the first sample's alone).
                const int32_t v0 = int32_t((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24)) >> 8;
                largest = v0 < 0 ? -v0 : v0;
                for (int i = 1; i < values; ++i) {
                    uint32_t a;
                    std::memcpy(&a, p + 3 * i - 1, 4);
                    const int32_t v = static_cast<int32_t>(a) >> 8;
                    largest = std::max(largest, v < 0 ? -v : v);
                }
            }
            level = static_cast<float>(largest) * (1.0f / static_cast<float>(1u << (fLayout.bytesPerSample * 8 - 1)));
        } else {
            BryAudioFiles::decodeToChannels(fLayout, p, n, left, right);
            // As samples held in memory measure their regions.
            for (int i = 0; i < n; ++i)
                level = std::max({level, std::fabs(left[i]), std::fabs(right[i])});
        }
        levels[r].store(level);
        fKnownLevels.fetch_add(1);
        const float peak = fPeakLevel.load();
        if (peak < 0.0f || level > peak || (level == peak && r < fPeakRegion.load())) {
            fPeakRegion.store(r);
            fPeakLevel.store(level);
        }
    }
}

void cAEWavSample::ensureLevel(int region) {
    std::atomic<float>* levels = fLevels.load(std::memory_order_acquire);
    if (levels && levels[region].load() >= 0.0f)
        return;
    // Levels are measured as clusters load.
    if (fetchCluster(clusterOf(region * kWavRegionFrames))) {
        levels = fLevels.load(std::memory_order_acquire);
        if (levels && levels[region].load() >= 0.0f)
            return;
    }
    {
        std::lock_guard<std::mutex> lock(fCache->loadMutex());
        if (!ensureTables())
            return;
        if (fLevels.load()[region].load() >= 0.0f)
            return;
    }
    const int first = region * kWavRegionFrames;
    const int frames = std::min(kWavRegionFrames, fFrames - first);
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * fFrameBytes, 0);
    std::shared_ptr<iVqResourceInputStream> stream;
    if (readAside(stream, first, frames, bytes.data(), fCache->getStallNanoseconds(), nullptr) == kReadPending) {
        noteGivenUp();
        return;  // stalled: unknown for now, and silent meanwhile
    }
    // Data the file no longer holds counts as the silence it plays as.
    std::lock_guard<std::mutex> lock(fCache->loadMutex());
    noteLevels(first, frames, bytes.data());
}

float cAEWavSample::getLevelAt(int offset) {
    if (offset < 0 || !hasHeader())
        return 0.0f;
    const int region = offset / kWavRegionFrames;
    if (region >= fRegionCount)
        return 0.0f;
    std::atomic<float>* levels = fLevels.load(std::memory_order_acquire);
    float level = levels ? levels[region].load() : -1.0f;
    if (level >= 0.0f)
        return level;
    if (sampleReadsMayWait()) {
        ensureLevel(region);
        levels = fLevels.load(std::memory_order_acquire);
        level = levels ? levels[region].load() : -1.0f;
        return std::max(level, 0.0f);
    }
    // Not read yet: as loud as the loudest region known, so an unknown voice is not stolen first.
    return std::max(fPeakLevel.load(), 0.0f);
}

int cAEWavSample::getPeakPosition() {
    if (!hasHeader() || fRegionCount <= 0)
        return 0;
    if (fKnownLevels.load() < fRegionCount && sampleReadsMayWait())
        for (int r = 0; r < fRegionCount; ++r)
            ensureLevel(r);
    return fPeakRegion.load() * kWavRegionFrames;
}

bool cAEWavSample::readCached(int offset, int frames, float* left, float* right) {
    const int cluster = clusterOf(offset);
    if (cluster == 0) {
        // Readers hold a use, so the head cannot be let go while they read it.
        const uint8_t* head = fUseCount.load() > 0 ? fHead.load(std::memory_order_acquire) : nullptr;
        if (!head)
            return false;
        BryAudioFiles::decodeToChannels(fLayout, head + static_cast<size_t>(offset) * fFrameBytes, frames, left, right);
        return true;
    }
    std::atomic<int32_t>* ids = fSlotIds.load(std::memory_order_acquire);
    if (!ids)
        return false;
    cAEWavCache::sSlot* s = fCache->slot(ids[cluster].load(std::memory_order_acquire));
    if (!s)
        return false;
    const uint32_t before = s->sequence.load(std::memory_order_acquire);
    if ((before & 1u) || s->tag.load(std::memory_order_relaxed) != cAEWavCache::tagOf(fSerial, cluster))
        return false;
    BryAudioFiles::decodeToChannels(
        fLayout, s->data + static_cast<size_t>(offset - clusterStart(cluster)) * fFrameBytes, frames, left, right);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s->sequence.load(std::memory_order_relaxed) != before)
        return false;  // evicted while copied
    s->referenced.store(1, std::memory_order_relaxed);
    return true;
}

bool cAEWavSample::fetchCluster(int cluster) {
    // Offline: the worker loads it and this thread waits, a few tries; the caller reads the
    // file itself when the worker cannot (no room, not running).
    const int first = clusterStart(cluster);
    for (int attempt = 0; attempt < 3; ++attempt) {
        requestRange(kSampleLoadPriorityUrgent, first, 1);
        for (int spin = 0; spin < 5000; ++spin) {
            if (isClusterLoaded(cluster))
                return true;
            if (fUnreadable.load() || first >= fDamagedFrom.load())
                return false;
            if (const int64_t since = fReadSince.load()) {
                // A read of this file is out: waited for as long as a read may take, from its start.
                const int64_t start = since > 0 ? since : steadyNanoseconds();
                if (!fCache->readers().awaitChange(fReadSince, since, start + fCache->getStallNanoseconds()))
                    return false;
                continue;
            }
            std::atomic<int8_t>* states = fStates.load(std::memory_order_acquire);
            const int8_t state = states ? states[cluster].load() : kSampleLoadPriorityUrgent;
            if (state == kMissing)
                return false;
            if (state == kNotRequested)
                break;  // the worker gave up on it: ask again
            if (spin > 200 && fManager->isIdle())
                break;
            const timespec pause{0, 20000};
            nanosleep(&pause, nullptr);
        }
    }
    return isClusterLoaded(cluster);
}

void cAEWavSample::readDirect(int offset, int frames, float* left, float* right) {
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * fFrameBytes);
    std::shared_ptr<iVqResourceInputStream> stream;
    const int read = readAside(stream, offset, frames, bytes.data(), fCache->getStallNanoseconds(), nullptr);
    // Told from here, not by the worker's next look: the render may be over by then.
    if (read == kReadPending)
        noteGivenUp();
    const int n = std::max(read, 0);
    BryAudioFiles::decodeToChannels(fLayout, bytes.data(), n, left, right);
    zeroFrames(left + n, right + n, frames - n);
}

int cAEWavSample::ReadStereo(int offset, int count, float* left, float* right) {
    if (count <= 0)
        return 0;
    if (!hasHeader()) {
        zeroFrames(left, right, count);  // no frames known (yet)
        if (sampleReadsMayWait() && isStalled())
            noteGivenUp();
        return count;
    }
    if (offset < 0) {
        const int n = static_cast<int>(std::min<int64_t>(-static_cast<int64_t>(offset), count));
        zeroFrames(left, right, n);
        return n;
    }
    if (offset >= fFrames) {
        zeroFrames(left, right, count);
        return count;
    }
    const int cluster = clusterOf(offset);
    const int n = std::min(count, clusterEnd(cluster) - offset);
    const int damaged = fDamagedFrom.load();
    if (offset >= damaged) {
        zeroFrames(left, right, n);
        return n;
    }
    if (!readCached(offset, n, left, right)) {
        if (sampleReadsMayWait()) {
            bool done = false;
            for (int tries = 0; tries < 3 && !done; ++tries)
                done = fetchCluster(cluster) && readCached(offset, n, left, right);
            if (!done) {
                try {
                    readDirect(offset, n, left, right);
                } catch (...) {
                    zeroFrames(left, right, n);
                }
            }
        } else if (fUnreadable.load() || isStalled()) {
            zeroFrames(left, right, n);  // nothing more will come (for now)
        } else {
            // Never waits: silence until the worker has it. Asked for again from here on, for
            // readers that asked once (a whole sample) and lost it to eviction since.
            fCache->countUnderrun();
            zeroFrames(left, right, n);
            requestRange(kSampleLoadPriorityUrgent, offset, kWavHeadFrames);
        }
    }
    const int good = fDamagedFrom.load() - offset;
    if (good < n)
        zeroFrames(left + std::max(good, 0), right + std::max(good, 0), n - std::max(good, 0));
    return n;
}

void cAEWavSample::addUsers(int delta) {
    const int32_t users = fUseCount.fetch_add(delta) + delta;
    if (users == 0 && delta < 0)
        fManager->pushRelease(this, fGeneration);
}

void cAEWavSample::unload(int generation) {
    if (generation != fGeneration.load())
        return;  // a later release is queued
    std::lock_guard<std::mutex> lock(fCache->loadMutex());
    int32_t expected = 0;
    if (!fUseCount.compare_exchange_strong(expected, kUnloadLock))
        return;  // in use again
    // The head goes; clusters in the cache stay until room is needed.
    if (uint8_t* head = fHead.exchange(nullptr)) {
        fCache->freeHead(head, static_cast<size_t>(fHeadFrames) * fFrameBytes);
        fCache->addHeadBytes(-static_cast<int64_t>(fHeadFrames) * fFrameBytes);
        if (std::atomic<int8_t>* states = fStates.load())
            states[0].store(kNotRequested);
    }
    fStream.reset();
    fCache->readers().dropLate(this);
    // Back to 0 plus the users that arrived meanwhile.
    fUseCount.fetch_add(kUnloadRelease);
}

void cAEWavSample::forgetSlot(int cluster, int32_t slotId) {
    std::atomic<int32_t>* ids = fSlotIds.load();
    if (!ids || cluster < 0 || cluster >= fClusterCount)
        return;
    int32_t expected = slotId;
    if (ids[cluster].compare_exchange_strong(expected, 0))
        fStates.load()[cluster].store(kNotRequested);
}
