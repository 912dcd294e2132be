/*
 * Serves compressed sample files as stereo float audio, and opens or decodes WAV files for the
 * same use. A request becomes a job pushed to the manager; servicing that job opens the file if
 * needed and copies cluster bytes into one buffer. ReadStereo later decodes from that buffer on
 * the calling thread. The two sides share one atomic state per cluster, which says whether its
 * bytes may be decoded, and a use count that guards the opened data. Users must therefore be added
 * before requesting or reading: with a count of zero or less, reads give silence and jobs end at
 * once.
 */
#include "AEQespSample.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "AERawSample.h"
#include "AEWavSample.h"
#include "BryThreads.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "VqException.h"

namespace {

// As a signed value this is -2^30, and adding kUnloadRelease (2^30) gives 0 again. While unload
// holds it, two arriving users make the count -2^30 + 2, still negative, so usableData refuses
// them; the release then leaves exactly 2.
constexpr int32_t kUnloadLock = static_cast<int32_t>(0xC0000000u);
constexpr int32_t kUnloadRelease = 0x40000000;

// Rounds towards minus infinity where C++ division rounds towards zero: -1 / 64 is 0 with
// remainder -1, so the quotient is lowered to -1. Without this, frames just before 0 would fall
// into block or cluster 0. The result is clamped to the int range.
inline int floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return static_cast<int>(std::max<int64_t>(std::min<int64_t>(q, INT_MAX), INT_MIN));
}

// The count is checked before the multiplication because a negative one would turn into a huge
// size_t for memset.
inline void zeroFrames(float* left, float* right, int64_t count) {
    if (count <= 0)
        return;
    std::memset(left, 0, sizeof(float) * count);
    std::memset(right, 0, sizeof(float) * count);
}

}  // namespace

// ---- cQespSampleData ----

cQespSampleData::cQespSampleData(std::shared_ptr<iVqResourceInputStream> mainStream,
                                 std::shared_ptr<iVqResourceInputStream> companionStream)
    : fMain(std::move(mainStream)), fCompanion(std::move(companionStream)) {
    iVqResourceInputStream& headerStream = fCompanion ? *fCompanion : *fMain;
    uint8_t header[kQespHeaderBytesB];
    headerStream.setPosition(0);
    headerStream.read(4, header);
    // The first four bytes are enough to tell how long this header is, so only the remainder is
    // read after them.
    const int32_t headerBytes = qespHeaderBytes(header, 4);
    headerStream.read(headerBytes - 4, header + 4);
    // Both sizes are passed because the header may come from the companion while the main stream
    // is a different length.
    fHeader = readQespHeader(header, static_cast<size_t>(headerBytes), headerStream.getSize(),
                             fMain->getSize());

    const int64_t tableBytes = qespClusterTableBytes(fHeader);
    std::vector<uint8_t> table(static_cast<size_t>(tableBytes));
    if (tableBytes > 0)
        headerStream.readAt(fHeader.clusterTableOffset, static_cast<int32_t>(tableBytes),
                            table.data());
    fClusters = readQespClusterTable(fHeader, table.data(), table.size());
    fLoudest = qespLoudestCluster(fClusters);

    // At least one state even for a file without clusters, and every state set.
    const int states = std::max(fHeader.clusterCount, 1);
    fStates.reset(new std::atomic<int32_t>[states]);
    for (int i = 0; i < states; ++i)
        fStates[i].store(kQespClusterNotRequested);
    // The buffer starts uninitialised. A cluster's part of it has meaning only once that cluster's
    // state is kQespClusterLoaded.
    fData.reset(new uint8_t[static_cast<size_t>(std::max<int64_t>(fHeader.dataSize, 1))]);
}

// The range from..to counts bytes from the start of the cluster, and an empty range reads nothing.
// The same file offset is used for either stream, so the companion must have the layout of the
// main file up to its own end. A cluster that the companion holds only in part comes wholly from
// the main stream.
void cQespSampleData::readClusterBytes(int cluster, int64_t from, int64_t to,
                                       uint8_t* destination) {
    const sQespClusterEntry& c = fClusters[cluster];
    const int64_t start = c.position + from;
    const int64_t end = c.position + to;
    if (end <= start)
        return;
    // The whole cluster lies in the companion: read it from there.
    iVqResourceInputStream& source =
        fCompanion && fCompanion->getSize() >= fHeader.dataOffset + c.end ? *fCompanion : *fMain;
    source.readAt(static_cast<int32_t>(fHeader.dataOffset + start),
                  static_cast<int32_t>(end - start), destination);
}

bool cQespSampleData::loadCluster(int cluster) {
    // If the other thread's read fails, the state goes back to not requested and the next round
    // here takes over the load. An exception from this thread's own read passes through to the
    // caller.
    for (;;) {
        const int r = tryLoadCluster(cluster);
        if (r >= 0)
            return r == 1;
        BryThreads::yield();
    }
}

// Moving the state to kQespClusterLoading is the claim: the one thread whose exchange succeeds
// writes the cluster's bytes, so two threads cannot fill the same part of the buffer.
int cQespSampleData::tryLoadCluster(int cluster) {
    std::atomic<int32_t>& state = fStates[cluster];
    int32_t s = state.load();
    for (;;) {
        if (s == kQespClusterLoaded)
            return 0;
        if (s == kQespClusterLoading)
            return -1;
        // A failed exchange puts the current state into s, so the loop judges the new value: a
        // changed priority is tried again, while loaded or loading returns. The weak form may also
        // fail without a change, which the loop absorbs.
        if (state.compare_exchange_weak(s, kQespClusterLoading))
            break;
    }
    try {
        const sQespClusterEntry& c = fClusters[cluster];
        readClusterBytes(cluster, 0, c.end - c.position, fData.get() + c.position);
    } catch (...) {
        // Without this reset the cluster would stay marked as loading and loadCluster on other
        // threads would yield for ever. The priority it was requested with is lost.
        state.store(kQespClusterNotRequested);
        throw;
    }
    // The bytes are in place before the state says so.
    state.store(kQespClusterLoaded);
    return 1;
}

// The caller must have found the cluster loaded, since the state is not checked here.
int cQespSampleData::decodeBlocks(int cluster, int firstBlock, int blocks, float* left,
                                  float* right) {
    const sQespClusterEntry& c = fClusters[cluster];
    return decodeQespClusterBlocks(fData.get() + c.position, c.end - c.position, c.kindA, c.kindB,
                                   firstBlock, blocks, left, right);
}

int cQespSampleData::decodeBlocksFromStream(int cluster, int firstBlock, int blocks, float* left,
                                            float* right) {
    const sQespClusterEntry& c = fClusters[cluster];
    if (firstBlock < 0 || firstBlock >= kQespBlocksPerCluster || blocks <= 0)
        return 0;
    // Stops at the cluster end, which also keeps the read within the local buffer: starting at
    // block 30 of 32, a request for 8 blocks becomes 2.
    blocks = std::min(blocks, kQespBlocksPerCluster - firstBlock);
    const int64_t blockBytes = qespBlockBytes(c.kindA, c.kindB);
    uint8_t bytes[kQespBlocksPerCluster * (4 + kQespMaxCodeBytesPerBlock)];
    const int64_t extent = c.end - c.position;
    // Both ends are clipped to the cluster's real extent, as its bytes may end before a full set
    // of blocks.
    const int64_t from = std::min<int64_t>(firstBlock * blockBytes, extent);
    const int64_t to = std::min<int64_t>((firstBlock + blocks) * blockBytes, extent);
    readClusterBytes(cluster, from, to, bytes);
    // The local buffer begins with the wanted block, so decoding starts at block 0 here and not at
    // firstBlock.
    return decodeQespClusterBlocks(bytes, to - from, c.kindA, c.kindB, 0, blocks, left, right);
}

// ---- cAEQespSample ----

cAEQespSample::cAEQespSample(iAESampleManager* manager, const sSampleFileRecord& record)
    : fManager(manager), fRecord(record) {}

cAEQespSample::~cAEQespSample() { delete fData.exchange(nullptr); }

// The pointer stays valid only while the caller holds its use, because unload deletes the data
// after finding a count of exactly 0.
cQespSampleData* cAEQespSample::usableData() const {
    if (fUseCount.load() <= 0)
        return nullptr;
    return fData.load();
}

int cAEQespSample::alignPosition(int frame) {
    // Frame 130 gives 128, and frame -1 gives -64.
    return static_cast<int>(static_cast<int64_t>(floorDiv(frame, kQespFramesPerBlock)) *
                            kQespFramesPerBlock);
}

void cAEQespSample::openData() {
    std::shared_ptr<iVqResourceInputStream> mainStream = fRecord.mainEntry.openStream();
    std::shared_ptr<iVqResourceInputStream> companion;
    if (fRecord.companionEntry.hasCatalog()) {
        try {
            companion = fRecord.companionEntry.openStream();
        } catch (const std::exception& e) {
            // The main file holds everything the companion would.
            VEMORA_TRACE("Warning! Ignoring the preload companion of %s: %s",
                         fRecord.baseName.c_str(), e.what());
        }
    }
    // The constructor throws on a damaged file before anything below is stored, so the earlier
    // facts and data pointer stay as they were.
    cQespSampleData* data = new cQespSampleData(mainStream, companion);
    fMono.store(data->isMono());
    fFrames.store(data->getFrameCount());
    fSampleRate.store(data->getSampleRate());
    // The peak is known only to the cluster: this is the first frame of the loudest one, so
    // cluster 3 gives 6144.
    fPeakPosition.store(data->getLoudestCluster() * kQespFramesPerCluster);
    // Published after the facts above, so a thread that sees the new pointer also sees the length
    // and rate that belong to it.
    delete fData.exchange(data);
}

bool cAEQespSample::isRangeLoaded(int offset, int count) {
    cQespSampleData* data = usableData();
    if (!data)
        return false;
    if (count <= 0)
        return true;
    // The range is cut to the clusters that exist. Offset 2000 with count 100 ends at frame 2099
    // and needs clusters 0 and 1; a range wholly outside the file needs none and counts as loaded.
    const int first = std::max(floorDiv(offset, kQespFramesPerCluster), 0);
    const int last = std::min(
        floorDiv(static_cast<int64_t>(offset) + count - 1, kQespFramesPerCluster),
        data->getClusterCount() - 1);
    for (int c = first; c <= last; ++c)
        if (!data->isClusterLoaded(c))
            return false;
    return true;
}

void cAEQespSample::requestRange(int priority, int offset, int count) {
    // Smaller numbers are more urgent. The clamp also keeps a priority from being stored as one of
    // the other cluster states, such as 0 for loaded.
    priority = std::min(std::max(priority, kSampleLoadPriorityUrgent), kSampleLoadPriorityLowest);
    int first = floorDiv(offset, kQespFramesPerCluster);
    int clusters;
    if (count < 0) {
        first = std::max(first, 0);
        clusters = kSampleLoadToEnd;
    } else if (count == 0) {
        // Asks for no audio, but while the file is not open the job is still pushed, and servicing
        // it opens the file and fills in the header facts.
        first = 0;
        clusters = 0;
    } else {
        const int64_t last = floorDiv(static_cast<int64_t>(offset) + count - 1, kQespFramesPerCluster);
        int64_t n = last - first + 1;
        // Clusters before the file are taken off the count: offset -100 with count 300 spans
        // clusters -1 and 0, so n goes from 2 to 1 and first becomes 0.
        if (first < 0) {
            n += first;
            first = 0;
        }
        clusters = static_cast<int>(std::min<int64_t>(n, INT_MAX));
    }
    requestClusters(priority, first, clusters);
}

void cAEQespSample::requestClusters(int priority, int first, int count) {
    // While the file is not open its cluster count is unknown, so the job goes out as asked and
    // serviceLoadRequest cuts it to the file's size.
    cQespSampleData* data = usableData();
    if (data) {
        const int available = std::max(data->getClusterCount() - first, 0);
        count = std::min(std::max(count, 0), available);
        // Leading clusters that are loaded or asked for more urgently need nothing.
        while (count > 0 && data->clusterState(first).load() < priority) {
            ++first;
            --count;
        }
        if (count == 0)
            return;
        // Only leading clusters were trimmed, so the job may still contain loaded ones;
        // loadCluster passes over them. A state is only ever lowered here, to a more urgent
        // priority, and kQespClusterLoading is excluded by the upper limit.
        for (int c = first; c < first + count; ++c) {
            std::atomic<int32_t>& state = data->clusterState(c);
            int32_t s = state.load();
            // A lost race leaves the other thread's value; a cluster being loaded is left alone.
            if (s > priority && s <= kQespClusterNotRequested)
                state.compare_exchange_strong(s, priority);
        }
    }
    sSampleLoadJob job;
    job.priority = priority;
    // Picks only the key the job carries. Which stream a cluster really comes from is decided in
    // readClusterBytes.
    job.locationKey = first == 0 && count <= 16 && fRecord.companionEntry.hasCatalog()
                          ? fRecord.companionLocationKey
                          : fRecord.mainLocationKey;
    job.sample = this;
    job.firstCluster = first;
    job.clusterCount = count;
    fManager->pushJobs(1, &job);
}

// The result is how many clusters of the job are dealt with, and progress is such a number from an
// earlier call. Returning job.clusterCount marks the job finished, also when it is dropped for
// lack of users.
int cAEQespSample::serviceLoadRequest(const sSampleLoadJob& job, int progress) {
    if (fUseCount.load() <= 0)
        return job.clusterCount;
    if (!fData.load()) {
        openData();
        // Opening takes file reads, during which the last user may have left; the clusters are
        // then no longer wanted.
        if (fUseCount.load() <= 0)
            return job.clusterCount;
    }
    cQespSampleData* data = fData.load();
    const int clusters = data->getClusterCount();
    const int64_t start = static_cast<int64_t>(job.firstCluster) + progress;
    int64_t end = clusters;
    if (job.clusterCount != kSampleLoadToEnd)
        end = std::min<int64_t>(end, static_cast<int64_t>(job.firstCluster) + job.clusterCount);
    // A less urgent job loads at most two clusters per call. With firstCluster 4, clusterCount 10
    // and progress 2, it loads clusters 6 and 7 and returns 4, from which the next call goes on.
    if (job.priority != kSampleLoadPriorityUrgent)
        end = std::min<int64_t>(end, start + 2);
    for (int64_t c = std::max<int64_t>(start, 0); c < end; ++c)
        data->loadCluster(static_cast<int>(c));
    // The end of the file finishes the job even if it asked for more clusters than there are.
    if (end >= clusters)
        return job.clusterCount;
    return static_cast<int>(end - job.firstCluster);
}

int cAEQespSample::ReadStereo(int offset, int count, float* left, float* right) {
    if (count <= 0)
        return 0;
    return readStereoChecked(offset, count, left, right);
}

int cAEQespSample::readStereoChecked(int offset, int count, float* left, float* right) {
    int written = 0;
    try {
        cQespSampleData* data = usableData();
        const int frames = data ? data->getFrameCount() : 0;
        if (!data || offset >= frames) {
            zeroFrames(left, right, count);
            return count;
        }
        // Fills up to frame 0 with zeros and then reads on from there. Offset -100 with count 300
        // gives 100 zeros, then three whole blocks from frame 0, and returns 292.
        if (offset < 0) {
            const int n = static_cast<int>(std::min<int64_t>(-static_cast<int64_t>(offset), count));
            zeroFrames(left, right, n);
            left += n;
            right += n;
            offset += n;
            count -= n;
            written = n;
        }
        if (count <= 0)
            return written;
        // The zeros before 0 may have reached the length (a file without frames).
        if (offset >= frames) {
            zeroFrames(left, right, count);
            return written + count;
        }
        // Frame 2150 lies in block 33, which is block 1 of cluster 1. Output starts at that
        // block's first frame, 2112, so callers that need an exact position must align first and
        // drop the frames before it.
        const int block = offset / kQespFramesPerBlock;
        const int cluster = block / kQespBlocksPerCluster;
        const int firstBlock = block - cluster * kQespBlocksPerCluster;
        int blocks = count / kQespFramesPerBlock;
        // A block decodes as a whole, so a count below 64 needs a scratch block; decoding straight
        // into the caller's buffers would write past their end.
        const bool scratch = blocks == 0;
        float scratchLeft[kQespFramesPerBlock];
        float scratchRight[kQespFramesPerBlock];
        if (scratch) {
            VEMORA_TRACE("Warning! Reading less than kQespFramesPerBlock samples from cAEQespSample is inefficient.");
            blocks = 1;
        }
        float* outLeft = scratch ? scratchLeft : left;
        float* outRight = scratch ? scratchRight : right;
        int decoded;
        if (data->isClusterLoaded(cluster)) {
            decoded = data->decodeBlocks(cluster, firstBlock, blocks, outLeft, outRight);
        } else {
            fManager->requestYield();
            // A result of 1 means this thread had to read the file, and 0 that another thread
            // finished in the meantime; both leave the buffer ready. With -1 the buffer is still
            // being filled, so the blocks are read separately from the stream instead of waiting.
            const int loaded = data->tryLoadCluster(cluster);
            if (loaded == 1)
                VEMORA_TRACE("Warning! Underrun on %s, cluster %d.", fRecord.baseName.c_str(),
                             cluster);
            decoded = loaded < 0
                          ? data->decodeBlocksFromStream(cluster, firstBlock, blocks, outLeft, outRight)
                          : data->decodeBlocks(cluster, firstBlock, blocks, outLeft, outRight);
        }
        // This may be less than count, since decoding ends with the cluster and a remainder below
        // one block is left out. Callers go on from the returned number.
        int delivered = decoded * kQespFramesPerBlock;
        if (scratch) {
            delivered = count;
            std::memcpy(left, scratchLeft, sizeof(float) * count);
            std::memcpy(right, scratchRight, sizeof(float) * count);
        }
        // Frames at and after the length are silence, whatever the last block holds.
        const int64_t valid = static_cast<int64_t>(frames) - static_cast<int64_t>(block) * kQespFramesPerBlock;
        // With a length of 100 and a read of block 1, valid is 36, so the last 28 of the 64 frames
        // are cleared.
        if (delivered > valid)
            zeroFrames(left + valid, right + valid, delivered - valid);
        return written + delivered;
    } catch (...) {
        VEMORA_TRACE("Warning! Exception caught in cAEQespSample::ReadStereo for %s, offset %d, count %d.",
                     fRecord.baseName.c_str(), offset, count);
        // The pointers and count have already moved past any zeros before frame 0, so this clears
        // exactly the rest. The return value counts only those leading zeros, and is 0 for a read
        // that began at or after frame 0.
        zeroFrames(left, right, count);
        return written;
    }
}

float cAEQespSample::getLevelAt(int offset) {
    cQespSampleData* data = usableData();
    if (!data || offset < 0)
        return 0.0f;
    const int cluster = offset / kQespFramesPerCluster;
    if (cluster >= data->getClusterCount())
        return 0.0f;
    // One level serves the whole cluster, so all 2048 frames in it give the same value.
    return data->getCluster(cluster).level;
}

void cAEQespSample::addUsers(int delta) {
    // fetch_add returns the old count, so delta is added again to get the new one. Only the call
    // that brings the count down to 0 queues a release.
    const int32_t users = fUseCount.fetch_add(delta) + delta;
    if (users == 0 && delta < 0)
        fManager->pushRelease(this, fGeneration);
}

void cAEQespSample::unload(int generation) {
    if (generation != fGeneration.load())
        return;  // a later release is queued
    // The exchange succeeds only from exactly 0 and makes the count strongly negative in the same
    // step, so no user can slip in between the check and the delete. Users who come and go
    // meanwhile do not reach 0 and so queue no further release.
    int32_t expected = 0;
    if (!fUseCount.compare_exchange_strong(expected, kUnloadLock))
        return;  // in use again
    delete fData.exchange(nullptr);
    // Back to 0 plus the users that arrived meanwhile.
    fUseCount.fetch_add(kUnloadRelease);
}

// ---- Sources for scanned files ----

uint32_t cInputStreamByteReader::read(uint32_t position, uint32_t count, void* destination) {
    // Cuts the read at the stream's end: with 100 bytes, 20 asked for at position 90 give 10, and
    // a position past the end gives 0 without touching the stream.
    const int64_t size = fStream.getSize();
    const int64_t n = std::min<int64_t>(count, std::max<int64_t>(size - position, 0));
    if (n > 0)
        fStream.readAt(static_cast<int32_t>(position), static_cast<int32_t>(n), destination);
    return static_cast<uint32_t>(n);
}

std::unique_ptr<cAERawSample> loadWavAsRawSample(iVqResourceInputStream& stream) {
    cInputStreamByteReader bytes(stream);
    BryAudioFiles::WAVReader reader(bytes);
    const int channels = reader.getNumChannels();
    if (channels < 1 || channels > 2)
        VEMORA_THROW(xVqException("More than two channels in wav file"));
    const int frames = std::max(reader.getNumFrames(), 0);
    // For mono, right is the same vector as left, so the loop below fills it once and both
    // channels see it.
    auto left = std::make_shared<std::vector<float>>(static_cast<size_t>(frames));
    auto right = channels == 2 ? std::make_shared<std::vector<float>>(static_cast<size_t>(frames))
                               : left;
    constexpr int kPiece = 2048;
    std::vector<float> interleaved(static_cast<size_t>(kPiece) * channels);
    // Converts in pieces to keep the interleaved buffer small; 5000 frames go as 2048, 2048 and
    // 904.
    for (int start = 0; start < frames; start += kPiece) {
        const int n = std::min(kPiece, frames - start);
        reader.readFloat(start, n, interleaved.data());
        if (channels == 1) {
            std::copy(interleaved.begin(), interleaved.begin() + n, left->begin() + start);
        } else {
            for (int i = 0; i < n; ++i) {
                (*left)[start + i] = interleaved[2 * i];
                (*right)[start + i] = interleaved[2 * i + 1];
            }
        }
    }
    return std::unique_ptr<cAERawSample>(
        new cAERawSample(static_cast<float>(reader.getSampleRate()), left, right));
}

std::unique_ptr<iAESampleDataSupplier> openSample(iAESampleManager* manager,
                                                  const sSampleFileRecord& record) {
    const WideString name = record.mainEntry.getName();
    // The last dot decides, so "a.wav.qesp" is compressed. A name without a dot is treated as WAV.
    const size_t dot = name.rfind(u'.');
    if (dot != WideString::npos && compareNoCaseWide(name.substr(dot), u".qesp") == 0)
        return std::unique_ptr<iAESampleDataSupplier>(new cAEQespSample(manager, record));
    // A null manager is accepted on the WAV path and leads to reading the whole file now.
    if (cAEWavCache* cache = manager ? manager->getWavCache() : nullptr)
        return std::unique_ptr<iAESampleDataSupplier>(new cAEWavSample(manager, cache, record));
    std::shared_ptr<iVqResourceInputStream> stream = record.mainEntry.openStream();
    return loadWavAsRawSample(*stream);
}

// Returning the advanced pointer lets calls be chained through a buffer. A null p or end throws
// just as a short buffer does, and value is then left unchanged.
const uint8_t* readInt32BigEndian(const uint8_t* p, const uint8_t* end, int32_t& value) {
    if (!p || !end || end - p < 4)
        VEMORA_THROW(xEOFException());
    // The bytes are widened to unsigned first, so that shifting a high first byte by 24 does not
    // overflow a signed int; FF FF FF FE gives -2.
    value = static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                                 uint32_t(p[2]) << 8 | uint32_t(p[3]));
    return p + 4;
}
