#pragma once
// Compressed sample files (".qesp") as sample sources: the data is loaded lazily, cluster by
// cluster (2048 frames), by the sample manager's worker and decoded block by block (64
// frames) on the reading thread. Also the source factory for scanned sample files (WAV files
// are streamed through the manager's cache, or read whole when it has none).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AESampleDataSupplier.h"
#include "BryAudioFiles.h"
#include "QespFile.h"
#include "VqResources.h"

class cAERawSample;

// What a scan knows of one sample file.
struct sSampleFileRecord {
    std::string baseName;               // file name without its extension
    sResourceEntryRef mainEntry;
    sResourceEntryRef companionEntry;   // the ".pre" preload companion; no catalog when none
    int64_t mainLocationKey = 0;
    int64_t companionLocationKey = 0;
};

// Cluster states.
constexpr int32_t kQespClusterLoaded = 0;        // 1..4: requested with that priority
constexpr int32_t kQespClusterNotRequested = 5;
constexpr int32_t kQespClusterLoading = 6;       // one thread is reading its bytes

// One opened compressed file: header, cluster table and one buffer for the whole data area,
// filled cluster by cluster.
class cQespSampleData {
public:
    // Reads and checks header and table from the companion when there is one, else from the
    // main stream. Throws xVqFormatException "Invalid data format", the streams' end-of-file
    // errors or xEOFException for a damaged file.
    cQespSampleData(std::shared_ptr<iVqResourceInputStream> mainStream,
                    std::shared_ptr<iVqResourceInputStream> companionStream);

    bool isMono() const { return fHeader.channels == 1; }
    float getSampleRate() const { return fHeader.sampleRate; }
    int getFrameCount() const { return fHeader.frames; }
    int getClusterCount() const { return fHeader.clusterCount; }
    int getLoudestCluster() const { return fLoudest; }
    const sQespHeader& getHeader() const { return fHeader; }
    const sQespClusterEntry& getCluster(int cluster) const { return fClusters[cluster]; }
    std::atomic<int32_t>& clusterState(int cluster) { return fStates[cluster]; }
    bool isClusterLoaded(int cluster) const { return fStates[cluster].load() == kQespClusterLoaded; }

    // Reads the cluster's bytes into the data buffer; false when it was loaded already. Waits
    // (yielding) while another thread is loading it. A failed read leaves it not requested.
    bool loadCluster(int cluster);
    // Audio-thread variant that never waits: 1 when this call loaded the cluster, 0 when it
    // was loaded already, -1 when another thread is loading it right now.
    int tryLoadCluster(int cluster);
    // Decodes min(blocks, 32 - firstBlock) blocks of a loaded cluster; returns the count.
    int decodeBlocks(int cluster, int firstBlock, int blocks, float* left, float* right);
    // The same straight from the file, for a cluster another thread is loading.
    int decodeBlocksFromStream(int cluster, int firstBlock, int blocks, float* left, float* right);

private:
    void readClusterBytes(int cluster, int64_t from, int64_t to, uint8_t* destination);

    std::shared_ptr<iVqResourceInputStream> fMain;
    std::shared_ptr<iVqResourceInputStream> fCompanion;
    sQespHeader fHeader;
    std::vector<sQespClusterEntry> fClusters;
    std::unique_ptr<std::atomic<int32_t>[]> fStates;
    std::unique_ptr<uint8_t[]> fData;
    int fLoudest = 0;
};

class cAEQespSample : public iAESampleDataSupplier {
public:
    cAEQespSample(iAESampleManager* manager, const sSampleFileRecord& record);
    ~cAEQespSample() override;

    // The file's base name.
    const std::string& getName() override { return fRecord.baseName; }
    // Header facts need the data open (a held use and a loaded range). Before the first
    // opening: stereo, length 0, 44100 Hz, levels 0, peak 0; afterwards the last opening's.
    bool isMono() override { return fMono.load(); }
    int getLength() override { return fFrames.load(); }
    float getSampleRate() override { return fSampleRate.load(); }
    // floor(frame / 64) * 64, also for negative frames.
    int alignPosition(int frame) override;
    bool isRangeLoaded(int offset, int count) override;
    // Priorities outside 1..4 are clamped.
    void requestRange(int priority, int offset, int count) override;
    // Whole blocks from the block that holds offset, up to the end of its cluster; a count
    // below 64 decodes one block and copies count frames from its start. Zeros before 0, at
    // and after the length, and while the data is not open. An unloaded cluster is loaded on
    // this thread (underrun). Never throws.
    int ReadStereo(int offset, int count, float* left, float* right) override;
    float getLevelAt(int offset) override;
    int getPeakPosition() override { return fPeakPosition.load(); }
    void addUsers(int delta) override;
    int serviceLoadRequest(const sSampleLoadJob& job, int progress) override;
    void unload(int generation) override;

    int getFramesPerBlock() const { return kQespFramesPerBlock; }

    // Worker thread: opens the streams and reads header and table (replacing any open data).
    void openData();
    const sSampleFileRecord& getRecord() const { return fRecord; }
    int32_t getUseCount() const { return fUseCount.load(); }
    bool isOpen() const { return fData.load() != nullptr; }
    // The open data, for tests and tools (null when not open).
    cQespSampleData* getData() const { return fData.load(); }

private:
    // The open data when the caller may use it (a positive use count), else null.
    cQespSampleData* usableData() const;
    void requestClusters(int priority, int first, int count);
    int readStereoChecked(int offset, int count, float* left, float* right);

    iAESampleManager* fManager;
    sSampleFileRecord fRecord;
    std::atomic<int32_t> fUseCount{0};
    std::atomic<cQespSampleData*> fData{nullptr};
    std::atomic<int32_t> fGeneration{0};
    std::atomic<bool> fMono{false};
    std::atomic<int32_t> fFrames{0};
    std::atomic<float> fSampleRate{44100.0f};
    std::atomic<int32_t> fPeakPosition{0};
};

// A BryAudioFiles byte source over a resource stream (positional reads; fewer bytes at the
// end of the stream).
class cInputStreamByteReader : public BryAudioFiles::ByteReader {
public:
    explicit cInputStreamByteReader(iVqResourceInputStream& stream) : fStream(stream) {}
    uint32_t read(uint32_t position, uint32_t count, void* destination) override;

private:
    iVqResourceInputStream& fStream;
};

// The source for a scanned file: a ".qesp" name (case ignored) gives a compressed source that
// reads nothing yet; anything else is a WAV file: its header is read now, and its data too
// when the manager streams no WAV files (no cache). Throws "Could not open file (...)",
// "More than two channels in wav file" and the WAV reader's errors.
std::unique_ptr<iAESampleDataSupplier> openSample(iAESampleManager* manager,
                                                  const sSampleFileRecord& record);
// Decodes WAV data into a raw source (mono: one vector serves both channels).
std::unique_ptr<cAERawSample> loadWavAsRawSample(iVqResourceInputStream& stream);

// Reads a big-endian int32 from [p, end) and returns p + 4; fewer than 4 bytes throw
// xEOFException.
const uint8_t* readInt32BigEndian(const uint8_t* p, const uint8_t* end, int32_t& value);
