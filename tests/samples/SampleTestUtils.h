/*
 * Supplies the sample tests with input whose content is known in advance and with fakes that stand
 * in for files, catalogs and the loading thread. Bytes from the WAV and compressed file builders
 * can go to a temporary folder or into a MemoryCatalog, which opens them as MemoryStreams and
 * counts the reads. A source's load jobs end up in RecordingManager and run on the calling thread
 * when a test calls serveAll, so loading happens at a fixed point. RampSource needs neither: its
 * frames are computed, and it records requests and uses for checking.
 */
#pragma once
// Fixtures of the sample engine tests: temporary folders, WAV and compressed files, an
// in-memory catalog, a manager fake that records what sources ask of it, and synthetic
// sources with known frames.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "AESampleDataSupplier.h"
#include "QespEncoder.h"
#include "StringUtils.h"
#include "VqException.h"
#include "VqResources.h"

namespace sampletest {

// Polls the condition every millisecond; false when it did not hold within the limit.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is evaluated at least once even with a limit
    // of zero, and one that already holds returns without sleeping.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A folder under /tmp removed with everything in it at destruction.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char templ[] = "/tmp/pelmor-samples-XXXXXX";
        const char* made = mkdtemp(templ);
        fPath = made ? made : "/tmp";
    }
    ~TempFolder() {
        const std::string command = "rm -rf '" + fPath + "'";
        (void)std::system(command.c_str());
    }
    const std::string& path() const { return fPath; }
    std::string file(const std::string& name) const { return fPath + "/" + name; }
    WideString widePath() const { return utf8ToWideString(fPath.c_str()); }

    // An empty vector still creates an empty file. A file that cannot be opened is skipped without
    // an error, so a test notices it only when it looks for the file.
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        FILE* f = std::fopen(file(name).c_str(), "wb");
        if (!f)
            return;
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

private:
    std::string fPath;
};

// Low byte first, as RIFF files need it, and bits above the sixteenth are dropped: 0x1234 becomes
// 34 12.
inline void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Low half first: 44100, which is 0xAC44, becomes 44 AC 00 00.
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
// Copies exactly four characters without a terminator, so the tag must have at least four.
inline void putTag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

// A canonical PCM WAV of 16-bit samples (interleaved values in -32768..32767).
inline std::vector<uint8_t> makeWav16(int channels, int rate, const std::vector<int16_t>& samples) {
    std::vector<uint8_t> b;
    // The vector holds the samples of all channels, so the channel count does not enter here.
    const uint32_t dataBytes = uint32_t(samples.size() * 2);
    putTag(b, "RIFF");
    // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the fmt chunk and 8
    // for the data header make 36, plus the samples.
    put32(b, 36 + dataBytes);
    putTag(b, "WAVE");
    putTag(b, "fmt ");
    put32(b, 16);
    // Format 1 is plain PCM.
    put16(b, 1);
    put16(b, uint32_t(channels));
    put32(b, uint32_t(rate));
    // Bytes per second: 44100 Hz in stereo gives 44100 * 2 * 2 = 176400. The field after it is the
    // size of one frame, 4 bytes in stereo.
    put32(b, uint32_t(rate * channels * 2));
    put16(b, uint32_t(channels * 2));
    put16(b, 16);
    putTag(b, "data");
    put32(b, dataBytes);
    for (int16_t s : samples)
        put16(b, uint16_t(s));
    return b;
}

// Deterministic test signal: a quiet sine per channel plus a ramp, different per channel.
inline std::vector<float> makeSignal(int frames, int channel, double frequency = 441.0) {
    // With the default frequency the main sine repeats every 100 frames, and channel 1 runs 13
    // frames ahead of channel 0. The slow second sine keeps those periods from being identical, so
    // a read that is off by a whole period still shows. The sum stays within 0.6.
    std::vector<float> v(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        v[size_t(i)] = float(0.5 * std::sin(2.0 * M_PI * frequency * (i + 13 * channel) / 44100.0) +
                             0.1 * std::sin(0.001 * i * (channel + 1)));
    return v;
}

// The input comes from makeSignal with channels 0 and 1, so a test can produce the same frames
// again to compare them with what it decodes.
inline std::vector<uint8_t> makeQesp(int frames, int channels, float rate = 44100.0f, bool formB = false) {
    std::vector<float> left = makeSignal(frames, 0);
    std::vector<float> right = makeSignal(frames, 1);
    sQespEncoderSettings settings;
    settings.formB = formB;
    return encodeQespFile(left.data(), right.data(), frames, channels, rate, settings);
}

// Stream over bytes in memory; reads past the end throw like a file stream.
class MemoryStream : public iVqResourceInputStream {
public:
    // The stream shares ownership of the bytes and so may outlive the catalog that opened it.
    // Without a counter, reads are not counted.
    explicit MemoryStream(std::shared_ptr<const std::vector<uint8_t>> bytes,
                          std::shared_ptr<std::atomic<int>> reads = nullptr)
        : fBytes(std::move(bytes)), fReads(std::move(reads)) {}
    int32_t getSize() override { return int32_t(fBytes->size()); }
    void setPosition(int32_t position) override { fPosition = position; }
    void read(int32_t count, void* destination) override {
        // Reading comes before advancing: when readAt throws, the position stays where it was.
        readAt(fPosition, count, destination);
        fPosition += count;
    }
    void readAt(int32_t position, int32_t count, void* destination) override {
        // Counted before the range check, so a read that fails counts too.
        if (fReads)
            fReads->fetch_add(1);
        // The sum is formed in 64 bits, because position + count could overflow 32 bits and pass
        // the check. A read of 0 bytes exactly at the end is allowed.
        if (count < 0 || position < 0 || int64_t(position) + count > int64_t(fBytes->size()))
            VEMORA_THROW(xVqEOFException("End of file error (trying to read beyond end of file)"));
        if (count > 0)
            std::memcpy(destination, fBytes->data() + position, size_t(count));
    }
    void getLocation(int32_t& high, int32_t& low, int32_t, int*) override { high = low = 0; }

private:
    std::shared_ptr<const std::vector<uint8_t>> fBytes;
    std::shared_ptr<std::atomic<int>> fReads;
    int32_t fPosition = 0;
};

// A flat catalog of named byte arrays with given locations.
class MemoryCatalog : public iVqResourceCatalog {
public:
    // The four lists grow together and entries are not removed, so the returned index stays valid
    // for the catalog's life.
    int32_t add(const std::string& name, std::vector<uint8_t> bytes, int64_t offset = 0) {
        fNames.push_back(utf8ToWideString(name.c_str()));
        fBytes.push_back(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
        fOffsets.push_back(offset);
        fReads.push_back(std::make_shared<std::atomic<int>>(0));
        return int32_t(fNames.size() - 1);
    }
    int32_t getCount() override { return int32_t(fNames.size()); }
    void getName(int32_t index, int* name) override {
        wideStringToIntArray(valid(index) ? fNames[size_t(index)] : WideString(), 511, name);
    }
    int32_t getModificationTime(int32_t) override { return 0; }
    void getLocation(int32_t index, int32_t& high, int32_t& low, int32_t, int*) override {
        const int64_t offset = valid(index) ? fOffsets[size_t(index)] : 0;
        // The 64-bit offset is split into two 32-bit halves: 0x100000005 gives high 1 and low 5.
        // An unknown index reports offset 0.
        high = int32_t(uint64_t(offset) >> 32);
        low = int32_t(uint32_t(offset));
    }
    int32_t findIndex(const int* name) override {
        const WideString wanted = intArrayToWide(name);
        int32_t found = -1;
        // The search runs to the end, so of several names that are equal apart from case the last
        // one added wins; -1 means none.
        for (size_t i = 0; i < fNames.size(); ++i)
            if (compareNoCaseWide(fNames[i], wanted) == 0)
                found = int32_t(i);
        return found;
    }
    bool isFolder(int32_t) override { return false; }
    std::unique_ptr<iVqResourceCatalog> openCatalog(int32_t) override { return nullptr; }
    std::unique_ptr<iVqResourceInputStream> openStream(int32_t index) override {
        // An entry made unopenable is still listed and found by name; just opening it fails, with
        // the same null as an invalid index.
        if (!valid(index) || fMissing.count(index))
            return nullptr;
        return std::unique_ptr<iVqResourceInputStream>(
            new MemoryStream(fBytes[size_t(index)], fReads[size_t(index)]));
    }
    // Reads made through streams of the entry.
    int reads(int32_t index) const { return fReads[size_t(index)]->load(); }
    void makeUnopenable(int32_t index) { fMissing.insert(index); }

private:
    bool valid(int32_t i) const { return i >= 0 && i < int32_t(fNames.size()); }
    std::vector<WideString> fNames;
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> fBytes;
    std::vector<int64_t> fOffsets;
    std::vector<std::shared_ptr<std::atomic<int>>> fReads;
    std::set<int32_t> fMissing;
};

// Records what sources ask of the manager; serves nothing by itself.
class RecordingManager : public iAESampleManager {
public:
    iScanForResourcesAction* asScanForResourcesAction() override { return nullptr; }
    iAESampleDataSupplier* findSample(const std::string&) override { return nullptr; }
    iAESampleDataSupplier* getSplicedSample(iAESampleDataSupplier*, int, iAESampleDataSupplier*, int) override {
        return nullptr;
    }
    iAESampleDataSupplier* getLoopedSample(iAESampleDataSupplier*, int, int) override { return nullptr; }
    // The parameter hides the member of the same name, hence this->. The jobs are copied, so the
    // caller's array need not last.
    void pushJobs(int n, const sSampleLoadJob* jobs) override { this->jobs.insert(this->jobs.end(), jobs, jobs + n); }
    // Each release gets a new number, starting at 1, which is both stored in the caller's
    // generation and recorded. A test can thus tell a current release from one that a later
    // request has replaced.
    bool pushRelease(iAESampleDataSupplier* sample, std::atomic<int32_t>& generation) override {
        generation.store(++releaseCounter);
        releases.push_back({sample, releaseCounter});
        return true;
    }
    void requestYield() override { ++yields; }
    void start() override {}
    void stop() override {}
    bool isIdle() override { return true; }

    // Runs every recorded job to its end, as the worker would.
    void serveAll() {
        while (!jobs.empty()) {
            // The job is copied and removed before it runs, because serving it may push further
            // jobs and move the vector's storage. Jobs added that way are run in this same call.
            sSampleLoadJob job = jobs.front();
            jobs.erase(jobs.begin());
            int progress = 0;
            while (progress < job.clusterCount) {
                const int next = job.sample->serviceLoadRequest(job, progress);
                // A job that makes no progress is dropped; otherwise this loop would never end.
                if (next <= progress)
                    break;
                progress = next;
            }
        }
    }

    std::vector<sSampleLoadJob> jobs;
    std::vector<std::pair<iAESampleDataSupplier*, int>> releases;
    int releaseCounter = 0;
    int yields = 0;
};

// A source of known frames: frame i is (i + 1) on the left and -(i + 1) on the right, zeros
// outside [0, length); reads deliver whole blocks of `block` frames from the block start, and
// never more than `maxRead` frames.
class RampSource : public iAESampleDataSupplier {
public:
    RampSource(int length, int block = 1, int maxRead = 1 << 30, float rate = 44100.0f)
        : fLength(length), fBlock(block), fMaxRead(maxRead), fRate(rate) {}
    const std::string& getName() override { return fName; }
    bool isMono() override { return false; }
    int getLength() override { return fLength; }
    float getSampleRate() override { return fRate; }
    int alignPosition(int frame) override {
        // Rounds down for negative frames too, where plain division would round towards zero. With
        // blocks of 64, frame 130 gives 128 and frame -1 gives -64.
        const int q = frame >= 0 ? frame / fBlock : -((-frame + fBlock - 1) / fBlock);
        return q * fBlock;
    }
    // Everything counts as loaded, so requests are recorded for the tests but never needed for a
    // read.
    bool isRangeLoaded(int, int) override { return true; }
    void requestRange(int priority, int offset, int count) override {
        requests.push_back({priority, offset, count});
    }
    int ReadStereo(int offset, int count, float* left, float* right) override {
        ++readCalls;
        if (count <= 0)
            return 0;
        // Delivery starts at the block, not at the requested offset; the caller has to skip offset
        // - start frames itself.
        const int start = alignPosition(offset);
        int n = count;
        // A count of 150 with blocks of 64 delivers 128 frames, while a count below one block is
        // delivered as asked.
        if (fBlock > 1 && count >= fBlock)
            n = (count / fBlock) * fBlock;
        // The limit applies after the rounding, so it can cut a block short: 1024 frames in blocks
        // of 64 with a limit of 100 give 100.
        n = std::min(n, fMaxRead);
        for (int i = 0; i < n; ++i) {
            const int f = start + i;
            // The end of the ramp does not shorten a read: frames outside are written as zeros and
            // counted as delivered.
            const float v = f >= 0 && f < fLength ? float(f + 1) : 0.0f;
            left[i] = v;
            right[i] = -v;
        }
        return n;
    }
    float getLevelAt(int offset) override { return offset < fLength / 2 ? 0.5f : 0.25f; }
    int getPeakPosition() override { return 0; }
    void addUsers(int delta) override { users += delta; }
    // Reports the whole job as done at once, so serveAll finishes it in one step.
    int serviceLoadRequest(const sSampleLoadJob& job, int) override { return job.clusterCount; }
    void unload(int) override {}

    struct Request {
        int priority, offset, count;
    };
    std::vector<Request> requests;
    // The sum of the deltas received; it has to be back at 0 once each reader has let go.
    int users = 0;
    int readCalls = 0;
    std::string fName = "ramp";

private:
    int fLength;
    int fBlock;
    int fMaxRead;
    float fRate;
};

// Frame value of a RampSource (left channel).
inline float rampValue(int frame, int length) { return frame >= 0 && frame < length ? float(frame + 1) : 0.0f; }

}  // namespace sampletest
