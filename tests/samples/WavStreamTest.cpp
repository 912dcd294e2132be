// WAV files streamed through a manager's cache, against the same files decoded whole: every
// format, a ceiling that forces eviction, real-time misses, and files that change on disk
// after registration.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AEQespSample.h"
#include "AERawSample.h"
#include "AESampleManager.h"
#include "AEWavReaders.h"
#include "AEWavSample.h"
#include "SampleTestUtils.h"
#include "StuckSampleReads.h"
#include "TraceLines.h"
#include "VqResources.h"
#include "images/PeakMemory.h"

using namespace sampletest;
using namespace std::chrono_literals;

namespace {

struct sWavFormat {
    const char* label;
    int channels;
    int bits;
    bool isFloat;
};

// A WAV file of the interleaved values (-1..1). PCM values are scaled by 2^(bits - 1), as the
// reader divides. claimedFrames, when given, is what the data chunk's size says.
std::vector<uint8_t> wavFile(const sWavFormat& format, int rate, const std::vector<double>& values,
                             int64_t claimedFrames = -1) {
    const int sampleBytes = format.bits / 8;
    const int blockAlign = sampleBytes * format.channels;
    const uint32_t dataBytes = uint32_t(values.size() * size_t(sampleBytes));
    std::vector<uint8_t> b;
    putTag(b, "RIFF");
    put32(b, 36 + dataBytes + (dataBytes & 1u));
    putTag(b, "WAVE");
    putTag(b, "fmt ");
    put32(b, 16);
    put16(b, format.isFloat ? 3 : 1);
    put16(b, uint32_t(format.channels));
    put32(b, uint32_t(rate));
    put32(b, uint32_t(rate * blockAlign));
    put16(b, uint32_t(blockAlign));
    put16(b, uint32_t(format.bits));
    putTag(b, "data");
    put32(b, claimedFrames >= 0 ? uint32_t(claimedFrames * blockAlign) : dataBytes);
    for (double v : values) {
        uint32_t word;
        if (format.isFloat) {
            const float f = float(v);
            std::memcpy(&word, &f, 4);
        } else {
            const double scale = std::ldexp(1.0, format.bits - 1);
            const double s = std::min(std::max(std::round(v * scale), -scale), scale - 1.0);
            word = uint32_t(int32_t(s));
        }
        for (int i = 0; i < sampleBytes; ++i)
            b.push_back(uint8_t(word >> (8 * i)));
    }
    if (dataBytes & 1u)
        b.push_back(0);
    return b;
}

// Decaying noise, different per channel and seed, with the loudest value (exactly 0.75, in
// every format) at loudFrames.
std::vector<double> decayingNoise(int frames, int channels, uint32_t seed,
                                  const std::vector<int>& loudFrames = {}) {
    std::vector<double> v(size_t(frames) * size_t(channels));
    uint32_t state = seed * 2654435761u + 1u;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            state = state * 1664525u + 1013904223u;
            const double noise = double(int32_t(state)) / 2147483648.0;
            v[size_t(i) * channels + c] = 0.5 * std::exp(-3.0 * i / frames) * noise;
        }
    for (int f : loudFrames)
        v[size_t(f) * channels + size_t(channels - 1)] = -0.75;
    return v;
}

std::unique_ptr<cAERawSample> wholeSample(const std::vector<uint8_t>& bytes) {
    MemoryStream stream(std::make_shared<const std::vector<uint8_t>>(bytes));
    return loadWavAsRawSample(stream);
}

struct sFrames {
    std::vector<float> left, right;
};

// The whole sample through ReadStereo in reads of odd sizes (each returns at most its count).
sFrames readAll(iAESampleDataSupplier& source, int from = 0) {
    static const int kCounts[] = {1, 7, 333, 4097, 12345, 64, 70001};
    const int length = source.getLength();
    sFrames out;
    out.left.assign(size_t(length), 123.0f);
    out.right.assign(size_t(length), 123.0f);
    int offset = from;
    for (size_t k = 0; offset < length; ++k) {
        const int count = std::min(kCounts[k % 7], length - offset);
        const int n = source.ReadStereo(offset, count, &out.left[size_t(offset)], &out.right[size_t(offset)]);
        if (n <= 0 || n > count) {
            ADD_FAILURE() << "read of " << count << " at " << offset << " returned " << n;
            break;
        }
        offset += n;
    }
    return out;
}

// The first frame in [from, to) whose bits differ, or -1.
int firstDifference(const std::vector<float>& a, const std::vector<float>& b, int from, int to) {
    for (int i = from; i < to; ++i)
        if (std::memcmp(&a[size_t(i)], &b[size_t(i)], sizeof(float)) != 0)
            return i;
    return -1;
}

int firstNonZero(const std::vector<float>& a, int from, int to) {
    for (int i = from; i < to; ++i)
        if (a[size_t(i)] != 0.0f)
            return i;
    return -1;
}

// WAV files in a temporary folder, registered as a scan does with a new manager that streams
// them through its own cache. Names may name a sub-folder ("Ride/ride1.wav").
class cStreamedFolder {
public:
    explicit cStreamedFolder(int64_t ceiling = 0, int64_t stallLimitMilliseconds = 0)
        : fFolder(std::make_shared<TempFolder>()) {
        makeManager(ceiling, stallLimitMilliseconds);
    }
    // Another manager over the same files (another instance of the plug-in).
    cStreamedFolder(const cStreamedFolder& sameFiles, int64_t stallLimitMilliseconds) : fFolder(sameFiles.fFolder) {
        makeManager(0, stallLimitMilliseconds);
    }

    std::string path(const std::string& name) const { return fFolder->file(name); }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos)
            std::filesystem::create_directories(fFolder->file(name.substr(0, slash)));
        fFolder->write(name, bytes);
    }

    // Registers the files written so far (as a scan does: every file found, then the registry
    // looked at), starts the worker and holds a use of each, as players do.
    void registerAll(const std::vector<std::string>& names) {
        std::vector<std::string> found;
        for (const std::string& name : names) {
            const size_t slash = name.rfind('/');
            const std::string sub = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
            const std::string file = name.substr(sub.size());
            std::shared_ptr<cVqExternalResourceCatalog>& catalog = fCatalogs[sub];
            if (!catalog)
                catalog = std::make_shared<cVqExternalResourceCatalog>(utf8ToWideString((fFolder->path() + "/" + sub).c_str()));
            int buffer[kVqResourceNameBufferSize];
            wideStringToIntArray(utf8ToWideString(file.c_str()), kVqResourceNameBufferSize - 1, buffer);
            fManager->asScanForResourcesAction()->onResourceFound("Kits/" + sub, file,
                                                                  sResourceEntryRef(catalog, catalog->findIndex(buffer)));
            found.push_back(file.substr(0, file.rfind('.')));
        }
        for (const std::string& name : found)
            if (cAEWavSample* s = sample(name))
                s->addUsers(1);
        fManager->start();
    }

    cAEWavSample* sample(const std::string& baseName) {
        return dynamic_cast<cAEWavSample*>(fManager->findSample(baseName));
    }
    cAEWavCache& cache() { return *fManager->getWavCache(); }
    scAESampleManager& manager() { return *fManager; }

    // Asks for the frames urgently and waits until the worker has them.
    bool load(cAEWavSample& s, int offset, int count) {
        s.requestRange(kSampleLoadPriorityUrgent, offset, count);
        return waitFor([&] { return s.isRangeLoaded(offset, count) && fManager->isIdle(); }, 20000ms);
    }

private:
    void makeManager(int64_t ceiling, int64_t stallLimitMilliseconds) {
        const sSampleStreamingSettings saved = getSampleStreamingSettings();
        sSampleStreamingSettings settings;
        settings.cacheCeiling = ceiling;
        settings.stallLimitMilliseconds = stallLimitMilliseconds;
        setSampleStreamingSettings(settings);
        fManager = createSampleManager();
        setSampleStreamingSettings(saved);
    }

    std::shared_ptr<TempFolder> fFolder;
    std::map<std::string, std::shared_ptr<cVqExternalResourceCatalog>> fCatalogs;
    std::shared_ptr<scAESampleManager> fManager;
};

// ---- The cache's ceiling ----

TEST(WavCache, CeilingsOutsideTheUsableRangeAreClampedAndTraced) {
    const int64_t memory = int64_t(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    ASSERT_GT(memory, 2 * cAEWavCache::kMinimumCeiling);
    const int64_t minimum = cAEWavCache::kMinimumCeiling;
    struct sCase {
        int64_t requested;
        int64_t used;
        bool traced;
    };
    const sCase cases[] = {
        {0, minimum, true},
        {-1, minimum, true},
        {1, minimum, true},
        {minimum - 1, minimum, true},
        {minimum, minimum, false},
        {memory / 2, memory / 2, false},
        {memory / 2 + 1, memory / 2, true},
        {memory * 4, memory / 2, true},
        {INT64_MAX, memory / 2, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.requested);
        cTraceLines traces(true);
        EXPECT_EQ(cAEWavCache::clampCeiling(c.requested), c.used);
        EXPECT_EQ(traces.contains("Sample cache ceiling"), c.traced);

        cAEWavCache cache(c.requested);
        EXPECT_EQ(cache.getCeiling(), c.used);
        cache.setCeiling(c.requested);
        EXPECT_EQ(cache.getCeiling(), c.used);
    }
    // Managers made with a ceiling setting use it clamped the same way.
    for (const sCase& c : {cases[2], cases[8]}) {
        cStreamedFolder folder(c.requested);
        EXPECT_EQ(folder.cache().getCeiling(), c.used);
    }
    const int64_t fallback = cAEWavCache::defaultCeiling();
    EXPECT_GE(fallback, minimum);
    EXPECT_LE(fallback, std::max(minimum, std::min(cAEWavCache::kDefaultCeiling, memory / 4)));
    EXPECT_EQ(cStreamedFolder(0).cache().getCeiling(), fallback);
}

// ---- Data and levels ----

// Every layout in one cache whose ceiling is below their data together: reading one sample
// evicts another's, and reading them again brings them back.
TEST(WavStream, EveryFormatReadsBitIdenticalToTheWholeFileUnderEviction) {
    const sWavFormat formats[] = {
        {"mono16", 1, 16, false}, {"stereo16", 2, 16, false}, {"mono24", 1, 24, false},
        {"stereo24", 2, 24, false}, {"monoFloat", 1, 32, true}, {"stereoFloat", 2, 32, true},
    };
    const int kFrames = 200003;
    // Two regions share the loudest level: the first of them is the peak.
    const std::vector<int> loud = {40 * kWavRegionFrames + 5, 90 * kWavRegionFrames + 2047};
    cStreamedFolder folder(cAEWavCache::kMinimumCeiling);
    std::vector<std::unique_ptr<cAERawSample>> whole;
    std::vector<std::string> names;
    int64_t dataBytes = 0;
    uint32_t seed = 1;
    for (const sWavFormat& f : formats) {
        std::vector<uint8_t> bytes = wavFile(f, 44100, decayingNoise(kFrames, f.channels, seed++, loud));
        whole.push_back(wholeSample(bytes));
        folder.write(std::string(f.label) + ".wav", bytes);
        names.push_back(std::string(f.label) + ".wav");
        dataBytes += int64_t(kFrames) * f.channels * (f.bits / 8);
    }
    ASSERT_GT(dataBytes, cAEWavCache::kMinimumCeiling + cAEWavCache::kMinimumCeiling / 4);
    folder.registerAll(names);

    cSampleReadWaitScope offline(true);
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < std::size(formats); ++i) {
            SCOPED_TRACE(std::string(formats[i].label) + " pass " + std::to_string(pass));
            cAEWavSample* s = folder.sample(formats[i].label);
            ASSERT_NE(s, nullptr);
            cAERawSample& reference = *whole[i];
            ASSERT_EQ(s->getLength(), reference.getLength());
            EXPECT_EQ(s->isMono(), reference.isMono());
            EXPECT_EQ(s->getSampleRate(), reference.getSampleRate());
            if (pass == 0) {
                // Levels before any data is read, the later regions first.
                const int regions = (kFrames + kWavRegionFrames - 1) / kWavRegionFrames;
                for (int r = regions - 1; r >= 0; r -= 3) {
                    const int at = r * kWavRegionFrames + (r * 37) % kWavRegionFrames;
                    ASSERT_EQ(s->getLevelAt(at), reference.getLevelAt(at)) << "region " << r;
                }
                EXPECT_EQ(s->getPeakPosition(), reference.getPeakPosition());
                EXPECT_EQ(s->getPeakPosition(), 40 * kWavRegionFrames);
                for (int r = 0; r < regions; ++r)
                    ASSERT_EQ(s->getLevelAt(r * kWavRegionFrames), reference.getLevelAt(r * kWavRegionFrames))
                        << "region " << r;
                for (int at : {-1, kFrames, kFrames + 5000})
                    EXPECT_EQ(s->getLevelAt(at), reference.getLevelAt(at)) << at;
            }
            const sFrames got = readAll(*s);
            const sFrames want = readAll(reference);
            EXPECT_EQ(firstDifference(got.left, want.left, 0, kFrames), -1);
            EXPECT_EQ(firstDifference(got.right, want.right, 0, kFrames), -1);
            EXPECT_EQ(s->getDamagedFrom(), kFrames);
        }
    }
    EXPECT_GT(folder.cache().getEvictions(), 0);
    EXPECT_EQ(folder.cache().getUnderruns(), 0);

    // Outside the sample: zeros, and a read never reaches past its end.
    cAEWavSample& s = *folder.sample("stereo24");
    std::vector<float> left(64, 9.0f), right(64, 9.0f);
    EXPECT_EQ(s.ReadStereo(-10, 64, left.data(), right.data()), 10);
    EXPECT_EQ(firstNonZero(left, 0, 10), -1);
    EXPECT_EQ(left[10], 9.0f);
    EXPECT_EQ(s.ReadStereo(kFrames - 3, 64, left.data(), right.data()), 3);
    EXPECT_EQ(s.ReadStereo(kFrames + 100, 64, left.data(), right.data()), 64);
    EXPECT_EQ(firstNonZero(left, 0, 64), -1);
    EXPECT_EQ(firstNonZero(right, 0, 64), -1);
    EXPECT_EQ(s.ReadStereo(0, 0, left.data(), right.data()), 0);
}

TEST(WavStream, HeaderClaimingMoreFramesThanTheFileHoldsIsLimitedAtRegistration) {
    const sWavFormat format{"stereo24", 2, 24, false};
    const int kFrames = 30001;
    cStreamedFolder folder;
    const std::vector<uint8_t> bytes = wavFile(format, 48000, decayingNoise(kFrames, 2, 7), 5 * kFrames);
    folder.write("long.wav", bytes);
    cTraceLines traces(true);
    folder.registerAll({"long.wav"});
    cAEWavSample* s = folder.sample("long");
    ASSERT_NE(s, nullptr);
    std::unique_ptr<cAERawSample> reference = wholeSample(bytes);
    EXPECT_EQ(s->getLength(), kFrames);
    EXPECT_EQ(reference->getLength(), kFrames);

    cSampleReadWaitScope offline(true);
    const sFrames got = readAll(*s);
    const sFrames want = readAll(*reference);
    EXPECT_EQ(firstDifference(got.left, want.left, 0, kFrames), -1);
    EXPECT_EQ(firstDifference(got.right, want.right, 0, kFrames), -1);
    EXPECT_EQ(s->getDamagedFrom(), kFrames);
    EXPECT_FALSE(traces.contains("ends early"));
}

// ---- Real time ----

TEST(WavStream, RealTimeReadOfAMissingClusterIsSilenceAndAnUnderrunUntilTheWorkerLoadsIt) {
    const sWavFormat format{"stereo16", 2, 16, false};
    const int kFrames = 120000;
    cStreamedFolder folder;
    const std::vector<uint8_t> bytes = wavFile(format, 44100, decayingNoise(kFrames, 2, 3));
    folder.write("ride.wav", bytes);
    folder.registerAll({"ride.wav"});
    cAEWavSample& s = *folder.sample("ride");
    const sFrames want = readAll(*wholeSample(bytes));
    const int clusterFrames = s.getClusterFrames();
    ASSERT_GT(kFrames, kWavHeadFrames + 3 * clusterFrames);
    std::vector<float> left(1000, 9.0f), right(1000, 9.0f);

    struct sCase {
        const char* label;
        int offset;
    };
    const sCase cases[] = {
        {"head", 100},
        {"beyond the head", kWavHeadFrames + clusterFrames + 17},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.label);
        const int cluster = s.clusterOf(c.offset);
        ASSERT_FALSE(s.isClusterLoaded(cluster));
        const int64_t underruns = folder.cache().getUnderruns();
        {
            // The read takes no lock that the loader holds.
            std::unique_lock<std::mutex> loading(folder.cache().loadMutex());
            auto read = std::async(std::launch::async, [&] {
                return s.ReadStereo(c.offset, 1000, left.data(), right.data());
            });
            ASSERT_EQ(read.wait_for(20s), std::future_status::ready) << "the read waited for the loader";
            EXPECT_EQ(read.get(), 1000);
        }
        EXPECT_EQ(firstNonZero(left, 0, 1000), -1);
        EXPECT_EQ(firstNonZero(right, 0, 1000), -1);
        EXPECT_EQ(folder.cache().getUnderruns(), underruns + 1);

        // (The miss asked for the cluster again; the worker may have it in by now.)
        ASSERT_TRUE(folder.load(s, c.offset, 1000));
        EXPECT_EQ(s.ReadStereo(c.offset, 1000, left.data(), right.data()), 1000);
        EXPECT_EQ(firstDifference(left, std::vector<float>(want.left.begin() + c.offset, want.left.end()), 0, 1000), -1);
        EXPECT_EQ(firstDifference(right, std::vector<float>(want.right.begin() + c.offset, want.right.end()), 0, 1000), -1);
        EXPECT_EQ(folder.cache().getUnderruns(), underruns + 1);
    }

    // Background requests beyond the head are declined: no whole-kit fill.
    const int later = kFrames - 100;
    for (int priority : {3, 4}) {
        s.requestRange(priority, later, 50);
        ASSERT_TRUE(waitFor([&] { return folder.manager().isIdle(); }));
        EXPECT_FALSE(s.isClusterLoaded(s.clusterOf(later))) << priority;
    }
    s.requestRange(2, later, 50);
    ASSERT_TRUE(waitFor([&] { return s.isRangeLoaded(later, 50); }, 20000ms));
}

// Heads are kept beyond the ceiling; the clusters after them must still find room.
TEST(WavStream, DataBeyondTheHeadsLoadsWhenTheHeadsAloneFillTheCeiling) {
    const sWavFormat format{"stereo24", 2, 24, false};
    const int kFrames = kWavHeadFrames + 5000;
    const int kSamples = 24;
    cStreamedFolder folder(cAEWavCache::kMinimumCeiling);
    std::vector<std::string> names;
    std::vector<uint8_t> first;
    for (int i = 0; i < kSamples; ++i) {
        std::vector<uint8_t> bytes = wavFile(format, 44100, decayingNoise(kFrames, 2, 100 + uint32_t(i)));
        if (i == 0)
            first = bytes;
        names.push_back("tom" + std::to_string(i) + ".wav");
        folder.write(names.back(), bytes);
    }
    folder.registerAll(names);
    for (int i = 0; i < kSamples; ++i)
        ASSERT_TRUE(folder.load(*folder.sample("tom" + std::to_string(i)), 0, kWavHeadFrames)) << i;
    ASSERT_GT(folder.cache().getHeadBytes(), folder.cache().getCeiling());

    cAEWavSample& s = *folder.sample("tom0");
    s.requestRange(kSampleLoadPriorityUrgent, kWavHeadFrames, 1000);
    EXPECT_TRUE(waitFor([&] { return s.isRangeLoaded(kWavHeadFrames, 1000); }, 3000ms))
        << "used " << folder.cache().getUsedBytes() << " of " << folder.cache().getCeiling();
    std::vector<float> left(1000), right(1000);
    EXPECT_EQ(s.ReadStereo(kWavHeadFrames, 1000, left.data(), right.data()), 1000);
    const sFrames want = readAll(*wholeSample(first));
    EXPECT_EQ(firstDifference(left, std::vector<float>(want.left.begin() + kWavHeadFrames, want.left.end()), 0, 1000), -1);
}

// ---- Files that change after registration ----

enum class eDamage { kTruncate, kReplaceInPlace, kRemove, kMakeUnreadable };

struct sDamageCase {
    const char* label;
    eDamage damage;
    int keptFrames;        // truncation: the whole frames left (plus a stray byte)
    bool headCachedFirst;  // the head was read before the file changed
    int goodFrames;        // frames that still read as before; silence after them
    int damagedFrom;       // -1: the length
    const char* trace;
    const char* knownFault = nullptr;  // skips the case until the fault is mended
};

void PrintTo(const sDamageCase& c, std::ostream* out) { *out << c.label; }

constexpr int kDamageFrames = 100000;  // stereo 24-bit: clusters of 8192 frames

class WavStreamDamage : public ::testing::TestWithParam<sDamageCase> {};

TEST_P(WavStreamDamage, WhatTheFileCannotDeliverPlaysAsSilenceAndIsTraced) {
    const sDamageCase& c = GetParam();
    if (c.knownFault)
        GTEST_SKIP() << c.knownFault;
    const sWavFormat format{"stereo24", 2, 24, false};
    cStreamedFolder folder;
    const std::vector<uint8_t> bytes = wavFile(format, 44100, decayingNoise(kDamageFrames, 2, 11));
    const std::string path = folder.path("crash.wav");
    folder.write("crash.wav", bytes);
    cTraceLines traces(true);
    folder.registerAll({"crash.wav"});
    cAEWavSample& s = *folder.sample("crash");
    ASSERT_EQ(s.getLength(), kDamageFrames);
    if (c.headCachedFirst) {
        ASSERT_TRUE(folder.load(s, 0, kWavHeadFrames));
    }

    switch (c.damage) {
        case eDamage::kTruncate:
            std::filesystem::resize_file(path, 44 + size_t(c.keptFrames) * 6 + 1);
            break;
        case eDamage::kReplaceInPlace: {
            // Another sample written over the same file (the same inode, as an editor saving in
            // place): a louder mono one at another rate, of the same size. Truncating first
            // ("wb") would let a read still out from the head's load see a cut or empty file
            // and report that instead; so no read is out, and the file is never shorter.
            const sWavFormat other{"mono16", 1, 16, false};
            std::vector<double> loud(size_t(3 * kDamageFrames), 0.9);
            const std::vector<uint8_t> replacement = wavFile(other, 22050, loud);
            ASSERT_EQ(replacement.size(), bytes.size());
            ASSERT_TRUE(waitFor([&] {
                return folder.manager().isIdle() && !folder.cache().readers().hasReadOlderThan(-1);
            }, 20000ms));
            FILE* f = std::fopen(path.c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(std::fwrite(replacement.data(), 1, replacement.size(), f), replacement.size());
            EXPECT_EQ(std::fclose(f), 0);
            break;
        }
        case eDamage::kRemove:
            ASSERT_EQ(std::remove(path.c_str()), 0);
            break;
        case eDamage::kMakeUnreadable:
            ASSERT_EQ(::chmod(path.c_str(), 0), 0);
            if (::access(path.c_str(), R_OK) == 0) {
                ::chmod(path.c_str(), 0644);
                GTEST_SKIP() << "permissions do not keep this user from reading";
            }
            break;
    }

    {
        cSampleReadWaitScope offline(true);
        const sFrames got = readAll(s);
        const sFrames want = readAll(*wholeSample(bytes));
        EXPECT_EQ(firstDifference(got.left, want.left, 0, c.goodFrames), -1);
        EXPECT_EQ(firstDifference(got.right, want.right, 0, c.goodFrames), -1);
        EXPECT_EQ(firstNonZero(got.left, c.goodFrames, kDamageFrames), -1);
        EXPECT_EQ(firstNonZero(got.right, c.goodFrames, kDamageFrames), -1);
        EXPECT_EQ(s.getDamagedFrom(), c.damagedFrom < 0 ? kDamageFrames : c.damagedFrom);
        // The thread that met the damage first marks the sample before it writes the line, and
        // the reads above return silence as soon as the mark is set: the line may come after them.
        EXPECT_TRUE(waitFor([&] { return traces.contains(c.trace); }, 20000ms)) << c.trace;
        // Levels of what can no longer be read are those of the silence it plays as.
        EXPECT_EQ(s.getLevelAt(kDamageFrames - 1), 0.0f);
    }
    // Nothing is left that a voice would wait for.
    EXPECT_TRUE(s.isRangeLoaded(0, kDamageFrames));
    std::vector<float> left(64, 9.0f), right(64, 9.0f);
    EXPECT_EQ(s.ReadStereo(kDamageFrames - 64, 64, left.data(), right.data()), 64);
    EXPECT_EQ(firstNonZero(left, 0, 64), -1);

    if (c.damage == eDamage::kMakeUnreadable)
        ::chmod(path.c_str(), 0644);
}

INSTANTIATE_TEST_SUITE_P(
    WavStream, WavStreamDamage,
    ::testing::Values(
        sDamageCase{"TruncatedBeyondTheHead", eDamage::kTruncate, 50001, false, 50001, 50001, "ends early"},
        sDamageCase{"TruncatedBeyondTheCachedHead", eDamage::kTruncate, 50001, true, 50001, 50001, "ends early"},
        sDamageCase{"TruncatedInTheHead", eDamage::kTruncate, 10001, false, 10001, 10001, "ends early"},
        sDamageCase{"Replaced", eDamage::kReplaceInPlace, 0, false, 0, -1, "changed on disk"},
        sDamageCase{"ReplacedAfterTheHeadWasCached", eDamage::kReplaceInPlace, 0, true, kWavHeadFrames, -1,
                    "changed on disk"},
        sDamageCase{"Removed", eDamage::kRemove, 0, false, 0, -1, "cannot be read any more"},
        sDamageCase{"Unreadable", eDamage::kMakeUnreadable, 0, false, 0, -1, "cannot be read any more"}),
    [](const ::testing::TestParamInfo<sDamageCase>& info) { return std::string(info.param.label); });

// ---- Files that stop answering ----

// Two files whose reads hang (a network disk that stopped answering) beside one that answers:
// the answering one loads and reads as before; the hanging ones are waited for up to the stall
// limit from their reads' start, then play as silence; once their reads return they play again.
TEST(WavStream, FilesWhoseReadsHangHoldNoOtherFileAndPlayAsSilenceOnceStalled) {
    const sWavFormat format{"stereo16", 2, 16, false};
    const int kFrames = 120000;
    const auto kStall = 1500ms;
    cStreamedFolder folder(0, kStall.count());
    std::vector<std::vector<uint8_t>> bytes;
    const std::vector<std::string> names = {"kick", "ride", "crash"};
    for (size_t i = 0; i < names.size(); ++i) {
        bytes.push_back(wavFile(format, 44100, decayingNoise(kFrames, 2, 20 + uint32_t(i))));
        folder.write(names[i] + ".wav", bytes.back());
    }
    cTraceLines traces(true);
    cStuckSampleReads stuck({"ride", "crash"}, cStuckSampleReads::eHow::kHang);
    folder.registerAll({"ride.wav", "crash.wav", "kick.wav"});
    cAEWavSample& kick = *folder.sample("kick");
    cAEWavSample& ride = *folder.sample("ride");
    cAEWavSample& crash = *folder.sample("crash");
    // Their heads asked for as a kit asks, the hanging files first.
    for (cAEWavSample* s : {&ride, &crash, &kick})
        s->requestRange(kSampleLoadPriorityUrgent, 0, kWavHeadFrames);
    ASSERT_TRUE(waitFor([&] { return stuck.held() >= 1; }, 20000ms));
    EXPECT_TRUE(waitFor([&] { return kick.isRangeLoaded(0, kWavHeadFrames); }, 10000ms))
        << "the answering file waited behind a hanging one";
    EXPECT_TRUE(waitFor([&] { return stuck.held() == 2; }, 10000ms)) << "a hanging file held the other's read";

    // Offline reads run in a thread of their own, so that a read that hangs fails the test
    // instead of holding it (the hanging files are then let go).
    auto offline = [&](cAEWavSample& s, std::chrono::milliseconds bound) {
        auto read = std::async(std::launch::async, [&s] {
            cSampleReadWaitScope mayWait(true);
            return readAll(s);
        });
        if (read.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << s.getName() << ": the offline read did not finish within " << bound.count() << " ms";
            stuck.release();
        }
        return read.get();
    };
    const sFrames kickWant = readAll(*wholeSample(bytes[0]));
    sFrames got = offline(kick, 10000ms);
    EXPECT_EQ(firstDifference(got.left, kickWant.left, 0, kFrames), -1);
    EXPECT_EQ(firstDifference(got.right, kickWant.right, 0, kFrames), -1);

    // The hanging files: waited for until the stall limit, then silence, traced once each.
    got = offline(ride, kStall + 10000ms);
    EXPECT_EQ(firstNonZero(got.left, 0, kFrames), -1);
    EXPECT_EQ(firstNonZero(got.right, 0, kFrames), -1);
    EXPECT_TRUE(ride.isStalled());
    got = offline(crash, kStall + 10000ms);
    EXPECT_EQ(firstNonZero(got.left, 0, kFrames), -1);
    EXPECT_TRUE(crash.isStalled());
    {
        cSampleReadWaitScope mayWait(true);
        EXPECT_EQ(ride.getLevelAt(kFrames - 1), 0.0f);
    }
    // Nothing is left that a voice would wait for, and nothing more is asked of them.
    EXPECT_TRUE(ride.isRangeLoaded(0, kFrames));
    EXPECT_TRUE(crash.isRangeLoaded(0, kFrames));
    EXPECT_TRUE(waitFor([&] {
        return traces.contains("Sample ride has not answered") && traces.contains("Sample crash has not answered");
    }, 5000ms));
    // The answering file still reads as before.
    got = offline(kick, 10000ms);
    EXPECT_EQ(firstDifference(got.left, kickWant.left, 0, kFrames), -1);

    // The reads return: the heads the kit asked for come in, and the files play as they hold.
    stuck.release();
    ASSERT_TRUE(waitFor([&] { return stuck.held() == 0 && folder.cache().getReadsOutstanding() == 0; }, 10000ms));
    EXPECT_FALSE(ride.isStalled());
    EXPECT_TRUE(waitFor([&] { return ride.isClusterLoaded(0) && crash.isClusterLoaded(0); }, 10000ms));
    for (size_t i = 1; i < names.size(); ++i) {
        cAEWavSample& s = *folder.sample(names[i]);
        const sFrames want = readAll(*wholeSample(bytes[i]));
        got = offline(s, 10000ms);
        EXPECT_EQ(firstDifference(got.left, want.left, 0, kFrames), -1) << names[i];
        EXPECT_EQ(firstDifference(got.right, want.right, 0, kFrames), -1) << names[i];
    }
}

// Files whose opens hang (a share that stopped answering before the kit was opened): the
// registering thread waits for their headers a bounded time and goes on; they register without
// frames, are waited for no longer than the stall limit, name themselves in the default log, and
// come in as soon as they answer (their heads asked for at once). The file that answers
// registers and reads exactly meanwhile.
TEST(WavStream, FilesWhoseOpensHangRegisterAsSilenceAndComeInWhenTheyAnswer) {
    const sWavFormat format{"stereo16", 2, 16, false};
    const int kFrames = 120000;
    const auto kStall = 1500ms;
    cStreamedFolder folder(0, kStall.count());
    std::vector<std::vector<uint8_t>> bytes;
    const std::vector<std::string> names = {"kick", "ride", "crash"};
    for (size_t i = 0; i < names.size(); ++i) {
        bytes.push_back(wavFile(format, 44100, decayingNoise(kFrames, 2, 40 + uint32_t(i))));
        folder.write(names[i] + ".wav", bytes.back());
    }
    cTraceLines traces(false);
    cStuckSampleReads stuck({"ride", "crash"}, cStuckSampleReads::eHow::kHang,
                            cStuckSampleReads::eWhich::kOpensAndReads);
    auto registration = std::async(std::launch::async, [&] { folder.registerAll({"ride.wav", "crash.wav", "kick.wav"}); });
    if (registration.wait_for(10000ms) != std::future_status::ready) {
        ADD_FAILURE() << "registration waited for files that do not answer";
        stuck.release();
    }
    registration.get();
    cAEWavSample& kick = *folder.sample("kick");
    cAEWavSample& ride = *folder.sample("ride");
    cAEWavSample& crash = *folder.sample("crash");
    EXPECT_EQ(stuck.held(), 2);
    // (Registered while another file stalls, it may have come in just after its registration.)
    EXPECT_TRUE(waitFor([&] { return kick.hasHeader(); }, 10000ms));
    EXPECT_EQ(kick.getLength(), kFrames);
    for (cAEWavSample* s : {&ride, &crash}) {
        EXPECT_FALSE(s->hasHeader()) << s->getName();
        EXPECT_EQ(s->getLength(), 0) << s->getName();
        // Waited for while the stall limit runs, not after.
        EXPECT_TRUE(!s->isRangeLoaded(0, kWavHeadFrames) || s->isStalled()) << s->getName();
    }

    auto offline = [&](cAEWavSample& s, std::chrono::milliseconds bound) {
        auto read = std::async(std::launch::async, [&s] {
            cSampleReadWaitScope mayWait(true);
            return readAll(s);
        });
        if (read.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << s.getName() << ": the offline read did not finish within " << bound.count() << " ms";
            stuck.release();
        }
        return read.get();
    };
    const sFrames kickWant = readAll(*wholeSample(bytes[0]));
    ASSERT_TRUE(folder.load(kick, 0, kWavHeadFrames));
    sFrames got = offline(kick, 10000ms);
    EXPECT_EQ(firstDifference(got.left, kickWant.left, 0, kFrames), -1);
    EXPECT_EQ(firstDifference(got.right, kickWant.right, 0, kFrames), -1);

    // Past the stall limit nothing waits for them, and the default log names each.
    EXPECT_TRUE(waitFor([&] { return ride.isStalled() && crash.isStalled(); }, kStall + 10000ms));
    EXPECT_TRUE(ride.isRangeLoaded(0, kWavHeadFrames));
    EXPECT_TRUE(crash.isRangeLoaded(0, kWavHeadFrames));
    EXPECT_TRUE(waitFor([&] {
        return traces.contains("Sample ride has not answered") && traces.contains("Sample crash has not answered");
    }, 5000ms));

    // They answer: their headers and heads come in, and they read as they hold.
    stuck.release();
    ASSERT_TRUE(waitFor([&] { return stuck.held() == 0 && folder.cache().getReadsOutstanding() == 0; }, 10000ms));
    EXPECT_TRUE(waitFor([&] { return ride.isClusterLoaded(0) && crash.isClusterLoaded(0); }, 10000ms));
    for (size_t i = 1; i < names.size(); ++i) {
        cAEWavSample& s = *folder.sample(names[i]);
        EXPECT_TRUE(s.hasHeader());
        EXPECT_EQ(s.getLength(), kFrames);
        const sFrames want = readAll(*wholeSample(bytes[i]));
        got = offline(s, 10000ms);
        EXPECT_EQ(firstDifference(got.left, want.left, 0, kFrames), -1) << names[i];
        EXPECT_EQ(firstDifference(got.right, want.right, 0, kFrames), -1) << names[i];
    }
}

// More files that hang than the readers' cap, beside one that answers, hanging from their open
// or from their first data read: the answering file never waits behind them (its head loads and
// an offline read of it is exact well before any stall limit), and the threads stay bounded.
TEST(WavStream, AFileThatAnswersNeverWaitsBehindMoreHangingFilesThanTheReaderCap) {
    const sWavFormat format{"mono24", 1, 24, false};
    const int kFrames = 90000;
    const size_t kCap = 2;
    const int kHanging = 7;
    // Far beyond the bound below: the answering file must not even count as stalled.
    const auto kStall = 60000ms;
    for (const auto which : {cStuckSampleReads::eWhich::kReads, cStuckSampleReads::eWhich::kOpensAndReads}) {
        SCOPED_TRACE(which == cStuckSampleReads::eWhich::kReads ? "reads hang" : "opens hang");
        cStreamedFolder folder(0, kStall.count());
        folder.cache().readers().setCap(kCap);
        std::set<std::string> hanging;
        std::vector<std::string> files;
        for (int i = 0; i < kHanging; ++i) {
            const std::string name = "ride" + std::to_string(i);
            folder.write(name + ".wav", wavFile(format, 48000, decayingNoise(kFrames, 1, 60 + uint32_t(i))));
            hanging.insert(name);
            files.push_back(name + ".wav");
        }
        const std::vector<uint8_t> kickBytes = wavFile(format, 48000, decayingNoise(kFrames, 1, 99));
        folder.write("kick.wav", kickBytes);
        files.push_back("kick.wav");

        cStuckSampleReads stuck(hanging, cStuckSampleReads::eHow::kHang, which);
        auto registration = std::async(std::launch::async, [&] { folder.registerAll(files); });
        if (registration.wait_for(20000ms) != std::future_status::ready) {
            ADD_FAILURE() << "registration waited for files that do not answer";
            stuck.release();
        }
        registration.get();
        cAEWavSample& kick = *folder.sample("kick");
        ASSERT_TRUE(waitFor([&] { return kick.hasHeader(); }, 20000ms)) << "the answering file's header waited";
        // Every head asked for as a kit asks, the hanging files first.
        for (const std::string& name : hanging)
            folder.sample(name)->requestRange(kSampleLoadPriorityUrgent, 0, kWavHeadFrames);
        kick.requestRange(kSampleLoadPriorityUrgent, 0, kWavHeadFrames);
        EXPECT_TRUE(waitFor([&] { return stuck.held() == kHanging; }, 20000ms))
            << "held " << stuck.held() << " of " << kHanging;
        EXPECT_TRUE(waitFor([&] { return kick.isRangeLoaded(0, kWavHeadFrames); }, 20000ms))
            << "the answering file waited behind the hanging ones";

        auto read = std::async(std::launch::async, [&kick] {
            cSampleReadWaitScope mayWait(true);
            return readAll(kick);
        });
        if (read.wait_for(20000ms) != std::future_status::ready) {
            ADD_FAILURE() << "the offline read of the answering file did not finish";
            stuck.release();
        }
        const sFrames got = read.get();
        const sFrames want = readAll(*wholeSample(kickBytes));
        EXPECT_EQ(firstDifference(got.left, want.left, 0, kFrames), -1);
        EXPECT_FALSE(kick.isStalled());
        // A reader per hanging file at most, and the cap for the rest.
        EXPECT_LE(folder.cache().readers().getThreadCount(), kCap + kHanging);
    }
}

// A hung share stalls every file of a kit: the default log names the first stalled files, one
// line each, and then says that it names no more.
TEST(WavStream, TheDefaultLogNamesEachStalledFileUpToACap) {
    const sWavFormat format{"mono16", 1, 16, false};
    const int kFiles = cAEWavReaders::kNamedStalls + 8;
    cStreamedFolder folder(0, 200);
    std::set<std::string> hanging;
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "tom" + std::to_string(i);
        folder.write(name + ".wav", wavFile(format, 44100, decayingNoise(40000, 1, 7 + uint32_t(i))));
        hanging.insert(name);
        files.push_back(name + ".wav");
    }
    cTraceLines traces(false);
    cStuckSampleReads stuck(hanging, cStuckSampleReads::eHow::kHang);
    folder.registerAll(files);
    for (const std::string& name : hanging)
        folder.sample(name)->requestRange(kSampleLoadPriorityUrgent, 0, kWavHeadFrames);
    ASSERT_TRUE(waitFor([&] { return stuck.held() == kFiles; }, 20000ms)) << stuck.held();
    auto named = [&] {
        size_t n = 0;
        for (const std::string& line : traces.lines())
            n += line.find("has not answered a read") != std::string::npos;
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return traces.contains("names the first"); }, 10000ms));
    EXPECT_EQ(named(), size_t(cAEWavReaders::kNamedStalls));
    // Each line names a file of its own.
    std::set<std::string> seen;
    for (const std::string& line : traces.lines()) {
        const size_t at = line.find("Sample tom");
        if (at != std::string::npos && line.find("has not answered a read") != std::string::npos) {
            EXPECT_TRUE(seen.insert(line.substr(at, line.find(' ', at + 7) - at)).second) << line;
        }
    }
    EXPECT_EQ(seen.size(), size_t(cAEWavReaders::kNamedStalls));
}

// Every reader a cache may have is held by a file that hangs: a read queued meanwhile counts
// toward its stall from when it was queued, so it is waited for no longer than the stall limit
// (silence then, and traced), and reads once the files answer.
TEST(WavStream, AReadQueuedPastTheReaderLimitsCountsTowardItsStallFromWhenItWasQueued) {
    const sWavFormat format{"stereo24", 2, 24, false};
    const int kFrames = 70000;
    const auto kStall = 300ms;
    cStreamedFolder folder(0, kStall.count());
    folder.cache().readers().setCap(1, 1);
    std::vector<std::vector<uint8_t>> bytes;
    const std::vector<std::string> names = {"kick", "ride", "crash"};
    for (size_t i = 0; i < names.size(); ++i) {
        bytes.push_back(wavFile(format, 44100, decayingNoise(kFrames, 2, 80 + uint32_t(i))));
        folder.write(names[i] + ".wav", bytes.back());
    }
    cTraceLines traces(false);
    cStuckSampleReads stuck({"ride", "crash"}, cStuckSampleReads::eHow::kHang);
    folder.registerAll({"ride.wav", "crash.wav", "kick.wav"});
    cAEWavSample& kick = *folder.sample("kick");
    for (const char* name : {"ride", "crash"})
        folder.sample(name)->requestRange(kSampleLoadPriorityUrgent, 0, kWavHeadFrames);
    ASSERT_TRUE(waitFor([&] { return stuck.held() >= 1; }, 20000ms));
    kick.requestRange(kSampleLoadPriorityUrgent, 0, kWavHeadFrames);
    ASSERT_TRUE(waitFor([&] { return folder.cache().getReadsOutstanding() == 3; }, 10000ms));
    EXPECT_TRUE(waitFor([&] { return kick.isStalled(); }, kStall + 10000ms)) << "a queued read never stalls";
    EXPECT_TRUE(kick.isRangeLoaded(0, kWavHeadFrames)) << "still waited for";
    EXPECT_LE(folder.cache().readers().getThreadCount(), 2u);
    {
        // An offline read of it ends, as silence.
        auto read = std::async(std::launch::async, [&kick] {
            cSampleReadWaitScope mayWait(true);
            return readAll(kick);
        });
        if (read.wait_for(20000ms) != std::future_status::ready) {
            ADD_FAILURE() << "the offline read of a queued file did not end";
            stuck.release();
        }
        const sFrames got = read.get();
        EXPECT_EQ(firstNonZero(got.left, 0, kFrames), -1);
    }
    EXPECT_TRUE(waitFor([&] { return traces.contains("Sample kick has not answered"); }, 5000ms));

    stuck.release();
    EXPECT_TRUE(waitFor([&] { return kick.isClusterLoaded(0); }, 10000ms));
    EXPECT_FALSE(kick.isStalled());
    const sFrames want = readAll(*wholeSample(bytes[0]));
    cSampleReadWaitScope mayWait(true);
    const sFrames got = readAll(kick);
    EXPECT_EQ(firstDifference(got.left, want.left, 0, kFrames), -1);
}

// A folder whose files hang (a share that stopped answering for one folder), with more of them
// than the readers may hold: the files of other folders are read at once, the hung files beyond
// the limit count as stalled from when they were queued (an offline read of them ends, silent),
// and the threads stay within the cap and the held limit.
TEST(WavStream, FilesOfOtherFoldersNeverWaitBehindAHungFolderPastTheReaderLimits) {
    const sWavFormat format{"mono16", 1, 16, false};
    const int kFrames = 60000;
    const size_t kCap = 1;
    const size_t kMaxHeld = 2;
    const int kHanging = 6;
    const auto kStall = 500ms;
    cStreamedFolder folder(0, kStall.count());
    folder.cache().readers().setCap(kCap, kMaxHeld);
    std::set<std::string> hanging;
    std::vector<std::string> files;
    for (int i = 0; i < kHanging; ++i) {
        const std::string name = "ride" + std::to_string(i);
        folder.write("Ride/" + name + ".wav", wavFile(format, 48000, decayingNoise(kFrames, 1, 30 + uint32_t(i))));
        hanging.insert(name);
        files.push_back("Ride/" + name + ".wav");
    }
    const std::vector<uint8_t> kickBytes = wavFile(format, 48000, decayingNoise(kFrames, 1, 3));
    folder.write("Kick/kick.wav", kickBytes);
    files.push_back("Kick/kick.wav");
    cStuckSampleReads stuck(hanging, cStuckSampleReads::eHow::kHang);
    folder.registerAll(files);
    cAEWavSample& kick = *folder.sample("kick");
    // The hanging heads asked for first, one at a time as the readers take them.
    for (const std::string& name : hanging)
        folder.sample(name)->requestRange(kSampleLoadPriorityUrgent, 0, kWavHeadFrames);
    ASSERT_TRUE(waitFor([&] { return stuck.held() == int(kMaxHeld); }, 20000ms)) << stuck.held();
    kick.requestRange(kSampleLoadPriorityUrgent, 0, kWavHeadFrames);
    EXPECT_TRUE(waitFor([&] { return kick.isClusterLoaded(0); }, 10000ms)) << "the kick waited behind the ride";
    EXPECT_FALSE(kick.isStalled());
    EXPECT_LE(stuck.held(), int(kMaxHeld + kCap));
    EXPECT_LE(folder.cache().readers().getThreadCount(), kCap + kMaxHeld);
    // Every ride counts as stalled, read or queued, and plays as silence without waiting longer.
    for (const std::string& name : hanging) {
        cAEWavSample& ride = *folder.sample(name);
        EXPECT_TRUE(waitFor([&] { return ride.isStalled(); }, kStall + 10000ms)) << name;
        EXPECT_TRUE(ride.isRangeLoaded(0, kWavHeadFrames)) << name;
    }
    auto read = std::async(std::launch::async, [&] {
        cSampleReadWaitScope mayWait(true);
        return readAll(*folder.sample("ride5"));
    });
    if (read.wait_for(20000ms) != std::future_status::ready) {
        ADD_FAILURE() << "the offline read of a queued ride did not end";
        stuck.release();
    }
    EXPECT_EQ(firstNonZero(read.get().left, 0, kFrames), -1);
    cSampleReadWaitScope mayWait(true);
    const sFrames got = readAll(kick);
    const sFrames want = readAll(*wholeSample(kickBytes));
    EXPECT_EQ(firstDifference(got.left, want.left, 0, kFrames), -1);
}

// A disk slower than the worker waits: each read comes back after the worker went on, and its
// data is what loads the cluster (never read a second time); the file reads exactly.
TEST(WavStream, AReadThatComesBackAfterTheWorkerWentOnIsUsedNotSentAgain) {
    const sWavFormat format{"stereo16", 2, 16, false};
    const int kFrames = 80000;
    cStreamedFolder folder;
    const std::vector<uint8_t> bytes = wavFile(format, 44100, decayingNoise(kFrames, 2, 5));
    folder.write("snare.wav", bytes);
    folder.registerAll({"snare.wav"});
    cAEWavSample& snare = *folder.sample("snare");
    cSlowSampleReads slow({"snare"}, 250ms);
    ASSERT_TRUE(folder.load(snare, 0, kWavHeadFrames)) << slow.reads("snare") << " reads";
    EXPECT_EQ(slow.reads("snare"), 1);
    // The rest, cluster by cluster, as an offline render asks.
    const sFrames want = readAll(*wholeSample(bytes));
    cSampleReadWaitScope mayWait(true);
    const sFrames got = readAll(snare);
    EXPECT_EQ(firstDifference(got.left, want.left, 0, kFrames), -1);
    EXPECT_EQ(firstDifference(got.right, want.right, 0, kFrames), -1);
    EXPECT_LE(slow.reads("snare"), snare.getClusterCount());
}

// count short mono hits named prefix0, prefix1, ... written into the folder (not registered yet).
struct sHits {
    std::set<std::string> names;
    std::vector<std::string> files;
};
sHits writeHits(cStreamedFolder& folder, const std::string& prefix, int count, int frames, uint32_t seed) {
    const sWavFormat format{"mono16", 1, 16, false};
    sHits hits;
    for (int i = 0; i < count; ++i) {
        const std::string name = prefix + std::to_string(i);
        folder.write(name + ".wav", wavFile(format, 44100, decayingNoise(frames, 1, seed + uint32_t(i))));
        hits.names.insert(name);
        hits.files.push_back(name + ".wav");
    }
    return hits;
}

void requestHeads(cStreamedFolder& folder, const std::set<std::string>& names) {
    for (const std::string& name : names)
        folder.sample(name)->requestRange(kSampleLoadPriorityUrgent, 0, kWavHeadFrames);
}

bool headsLoaded(cStreamedFolder& folder, const std::set<std::string>& names) {
    for (const std::string& name : names)
        if (!folder.sample(name)->isClusterLoaded(0))
            return false;
    return true;
}

// A whole kit on a slow disk: far more reads come back late than the worker takes at once, and
// each one's data is still what loads its head.
TEST(WavStream, EveryLateReadOfAKitIsKeptUntilTheWorkerTakesIt) {
    cStreamedFolder folder;
    const sHits hits = writeHits(folder, "hit", 120, 8000, 200);
    const std::set<std::string>& names = hits.names;
    folder.registerAll(hits.files);
    cSlowSampleReads slow(names, 200ms);
    requestHeads(folder, names);
    EXPECT_TRUE(waitFor([&] { return headsLoaded(folder, names); }, 30000ms));
    for (const std::string& name : names)
        EXPECT_EQ(slow.reads(name), 1) << name;
}

// A slow disk that answers every read, with far more reads queued than readers: a read waits
// behind the others longer than the stall limit, yet it has not stalled. None is traced as not
// answering or counted old, and every head comes in.
TEST(WavStream, ReadsQueuedBehindOthersOnADiskThatAnswersAreNotStalled) {
    constexpr auto kStall = 500ms;
    cStreamedFolder folder(0, kStall.count());
    folder.cache().readers().setCap(2);
    // A kit's registration queues every header at once: 60 files at 30 ms an open and a read,
    // two at a time, and the last waits well over a second in the queue.
    const sHits hits = writeHits(folder, "hit", 60, 8000, 900);
    cTraceLines traces(true);
    bool counted = false;
    {
        cSlowSampleReads slow(hits.names, 30ms, cSlowSampleReads::eWhich::kOpensAndReads);
        auto registered = std::async(std::launch::async, [&] { folder.registerAll(hits.files); });
        const int64_t stall = std::chrono::nanoseconds(kStall).count();
        EXPECT_TRUE(waitFor([&] {
            folder.cache().readers().traceStalledReads();
            counted = counted || folder.cache().readers().hasReadOlderThan(stall);
            return registered.wait_for(0ms) == std::future_status::ready;
        }, 30000ms));
        registered.get();
        requestHeads(folder, hits.names);
        EXPECT_TRUE(waitFor([&] {
            folder.cache().readers().traceStalledReads();
            counted = counted || folder.cache().readers().hasReadOlderThan(stall);
            return headsLoaded(folder, hits.names);
        }, 30000ms));
    }
    EXPECT_FALSE(counted) << "a read counted its time in the queue as its own";
    EXPECT_FALSE(traces.contains("has not answered a read for")) << "a queued read was traced as stalled";
}

// Files that hang make readers past the cap (each read turns old and another reader starts in
// its place); once they answer and the reads are done, those past the cap end.
TEST(WavStream, ReadersPastTheCapEndOnceIdle) {
    const size_t kCap = 2;
    cStreamedFolder folder;
    folder.cache().readers().setCap(kCap);
    const sHits hits = writeHits(folder, "tom", 8, 40000, 50);
    folder.registerAll(hits.files);
    size_t most = 0;
    {
        cStuckSampleReads stuck(hits.names, cStuckSampleReads::eHow::kHang);
        requestHeads(folder, hits.names);
        EXPECT_TRUE(waitFor([&] { return stuck.held() > int(kCap); }, 20000ms)) << stuck.held() << " held";
        most = folder.cache().readers().getThreadCount();
    }
    EXPECT_TRUE(waitFor([&] { return headsLoaded(folder, hits.names); }, 20000ms));
    EXPECT_GT(most, kCap) << "the hung reads never needed more readers than the cap";
    EXPECT_TRUE(waitFor([&] { return folder.cache().readers().getThreadCount() <= kCap; }, 20000ms))
        << folder.cache().readers().getThreadCount() << " readers left";
}

// The readers grow with how slow the disk is. A local disk whose odd read is slow (a cold page
// now and then) keeps the reader or two that a kit's headers and heads need: more would cost a
// local open their starts and wakes. So does a local disk on a core that busy threads share,
// whose every read waits for a processor: the file costs no more there, and more readers would
// wait too. A share whose every read is slow, or that hangs, brings the readers to their cap, so
// that its reads go side by side. A share that is only slow goes no further: its reads are not
// far older than its usual read, so none holds a reader that another must replace. (A read on a
// slowed share makes a few calls: a head's open, header check and data.)
TEST(WavStream, ReadersGrowOnlyWhileTheDiskIsSlow) {
    const size_t kCap = cAEWavReaders::kDefaultCap;
    enum class eHow { kSlow, kHangs, kWaitsForProcessor };
    struct sCase {
        const char* label;
        int slowEvery;  // every n-th file is slow (0: none)
        std::chrono::milliseconds delay;
        eHow how;
        size_t mostStarted;
        size_t leastStarted;
    };
    const sCase cases[] = {
        {"local disk", 0, 0ms, eHow::kSlow, 3, 1},
        {"an odd read 3 ms slow", 16, 3ms, eHow::kSlow, 3, 1},
        {"every read 5 ms late for a processor", 1, 5ms, eHow::kWaitsForProcessor, 3, 1},
        {"an odd read 25 ms late for a processor", 8, 25ms, eHow::kWaitsForProcessor, 3, 1},
        {"every read 20 ms slow", 1, 20ms, eHow::kSlow, SIZE_MAX, kCap},
        {"every read 180 ms slow (three calls of 60 ms)", 1, 180ms, eHow::kSlow, kCap, kCap},
        {"every read 600 ms slow (two calls of 300 ms)", 1, 600ms, eHow::kSlow, kCap, kCap},
        {"every file hangs", 1, 0ms, eHow::kHangs, SIZE_MAX, kCap},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.label);
        cStreamedFolder folder;
        ASSERT_EQ(folder.cache().readers().getCap(), kCap);
        const sHits hits = writeHits(folder, "hit", 96, 8000, 700);
        std::set<std::string> slowNames;
        for (int i = 0; c.slowEvery > 0 && i < int(hits.files.size()); i += c.slowEvery)
            slowNames.insert("hit" + std::to_string(i + c.slowEvery / 2));
        size_t started = 0;
        const auto loadAll = [&] {
            folder.registerAll(hits.files);
            requestHeads(folder, hits.names);
            EXPECT_TRUE(waitFor([&] { return headsLoaded(folder, hits.names); }, 30000ms));
            started = folder.cache().readers().getThreadsStarted();
        };
        if (c.how == eHow::kHangs) {
            folder.registerAll(hits.files);
            cStuckSampleReads stuck(slowNames, cStuckSampleReads::eHow::kHang);
            requestHeads(folder, hits.names);
            EXPECT_TRUE(waitFor([&] { return stuck.held() >= int(kCap); }, 20000ms)) << stuck.held() << " held";
            started = folder.cache().readers().getThreadsStarted();
            stuck.release();
            EXPECT_TRUE(waitFor([&] { return headsLoaded(folder, hits.names); }, 20000ms));
        } else if (c.how == eHow::kWaitsForProcessor) {
            cProcessorWaits busy(slowNames, c.delay);
            loadAll();
        } else {
            cSlowSampleReads slow(slowNames, c.delay, cSlowSampleReads::eWhich::kOpensAndReads);
            loadAll();
        }
        EXPECT_LE(started, c.mostStarted);
        EXPECT_GE(started, c.leastStarted);
    }
}

// Files that hang on a share whose every read is slow: a hung read turns old once far older than
// the share's usual read, a reader starts in its place, and every file that answers loads. The
// answering reads, slow as they are, hold no reader that another must replace: the threads are
// the cap and one per hung read at most.
TEST(WavStream, FilesThatHangOnASlowShareHoldNoFileThatAnswersNorAddReadersForTheSlowOnes) {
    const size_t kCap = 2;
    const int kHung = 3;
    cStreamedFolder folder;
    folder.cache().readers().setCap(kCap);
    const sHits hits = writeHits(folder, "hit", 12, 8000, 300);
    std::set<std::string> hung, answering;
    for (const std::string& name : hits.names)
        (int(hung.size()) < kHung ? hung : answering).insert(name);
    cStuckSampleReads share(hung, cStuckSampleReads::eHow::kHang, cStuckSampleReads::eWhich::kReads, 400ms);
    folder.registerAll(hits.files);
    // The hung heads asked for first: they take the readers there are.
    requestHeads(folder, hung);
    ASSERT_TRUE(waitFor([&] { return share.held() >= int(kCap); }, 20000ms)) << share.held() << " held";
    requestHeads(folder, answering);
    EXPECT_TRUE(waitFor([&] { return headsLoaded(folder, answering); }, 30000ms))
        << "the answering files waited behind the hung ones";
    EXPECT_TRUE(waitFor([&] { return share.held() == kHung; }, 20000ms)) << share.held() << " held";
    EXPECT_LE(folder.cache().readers().getThreadsStarted(), kCap + kHung);
    share.release();
    EXPECT_TRUE(waitFor([&] { return headsLoaded(folder, hung); }, 20000ms));
}

// A file whose read from a cache closed meanwhile (another instance) is still out: the next
// cache sends it no second read and starts no reader for it, it waits for that read (which has
// not been out the stall limit), and it comes in there once the first read returns.
TEST(WavStream, AFileWhoseReadIsOutFromAClosedCacheIsNotReadAgain) {
    const sWavFormat format{"stereo16", 2, 16, false};
    const int kFrames = 50000;
    const auto kStall = 60000ms;
    cStreamedFolder first(0, kStall.count());
    const std::vector<uint8_t> rideBytes = wavFile(format, 44100, decayingNoise(kFrames, 2, 11));
    first.write("ride.wav", rideBytes);
    first.write("kick.wav", wavFile(format, 44100, decayingNoise(kFrames, 2, 12)));
    cStuckSampleReads stuck({"ride"}, cStuckSampleReads::eHow::kHang, cStuckSampleReads::eWhich::kOpensAndReads);
    first.registerAll({"ride.wav", "kick.wav"});
    ASSERT_TRUE(waitFor([&] { return stuck.held() == 1; }, 10000ms));
    // Closed with the read out (as an instance that goes while its disk hangs).
    EXPECT_FALSE(first.cache().closeReads(0ms));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        cStreamedFolder next(first, kStall.count());
        auto registration = std::async(std::launch::async, [&] { next.registerAll({"ride.wav", "kick.wav"}); });
        if (registration.wait_for(10000ms) != std::future_status::ready) {
            ADD_FAILURE() << "registration waited for the file whose read is out";
            stuck.release();
        }
        registration.get();
        cAEWavSample& ride = *next.sample("ride");
        EXPECT_FALSE(ride.isStalled()) << "stalled before the read out had been out the stall limit";
        EXPECT_FALSE(ride.isRangeLoaded(0, kWavHeadFrames)) << "an offline render would not wait for it";
        cAEWavSample& kick = *next.sample("kick");
        EXPECT_TRUE(next.load(kick, 0, kWavHeadFrames));
        EXPECT_EQ(stuck.held(), 1) << "a second read of the hung file";
        if (round < 2)
            continue;
        // The first read returns: this cache reads the file now.
        stuck.release();
        EXPECT_TRUE(waitFor([&] { return ride.hasHeader() && ride.isClusterLoaded(0); }, 10000ms));
        EXPECT_FALSE(ride.isStalled());
        const sFrames want = readAll(*wholeSample(rideBytes));
        cSampleReadWaitScope mayWait(true);
        const sFrames got = readAll(ride);
        EXPECT_EQ(firstDifference(got.left, want.left, 0, kFrames), -1);
    }
    EXPECT_TRUE(waitFor([&] { return first.cache().getReadsOutstanding() == 0; }, 10000ms));
}

// Two files hang in a closed cache; one answers at last. The next cache reads that one, and the
// other stays stalled (once its read out has been out the stall limit): its wait is not started
// again by another file's return.
TEST(WavStream, AFileThatAnswersLetsOnlyItsOwnWaitingReadGo) {
    const sWavFormat format{"stereo16", 2, 16, false};
    const int kFrames = 50000;
    const auto kStall = 1500ms;
    cStreamedFolder first(0, kStall.count());
    first.write("ride.wav", wavFile(format, 44100, decayingNoise(kFrames, 2, 11)));
    first.write("crash.wav", wavFile(format, 44100, decayingNoise(kFrames, 2, 13)));
    cStuckSampleReads stuck({"ride", "crash"}, cStuckSampleReads::eHow::kHang,
                            cStuckSampleReads::eWhich::kOpensAndReads);
    first.registerAll({"ride.wav", "crash.wav"});
    ASSERT_TRUE(waitFor([&] { return stuck.held() == 2; }, 10000ms));
    EXPECT_FALSE(first.cache().closeReads(0ms));
    cStreamedFolder next(first, kStall.count());
    next.registerAll({"ride.wav", "crash.wav"});
    cAEWavSample& ride = *next.sample("ride");
    cAEWavSample& crash = *next.sample("crash");
    ASSERT_TRUE(waitFor([&] { return ride.isStalled() && crash.isStalled(); }, 20000ms));
    stuck.release("ride");
    EXPECT_TRUE(waitFor([&] { return ride.hasHeader() && ride.isClusterLoaded(0); }, 10000ms));
    EXPECT_TRUE(crash.isStalled()) << "the crash's wait started again when the ride answered";
    EXPECT_EQ(stuck.held(), 1);
    stuck.release();
    EXPECT_TRUE(waitFor([&] { return crash.hasHeader() && crash.isClusterLoaded(0); }, 10000ms));
    EXPECT_TRUE(waitFor([&] { return first.cache().getReadsOutstanding() == 0; }, 10000ms));
}

// A reopened cache's read of a file whose read from a closed cache is out keeps that read's
// clock: an offline render waits for it until it returns or has been out the stall limit since
// it was queued, not less.
TEST(WavStream, AFileWhoseReadIsOutFromAClosedCacheIsWaitedForOnThatReadsClock) {
    const sWavFormat format{"stereo16", 2, 16, false};
    const int kFrames = 50000;
    const auto kStall = 3000ms;
    cStreamedFolder first(0, kStall.count());
    const std::vector<uint8_t> rideBytes = wavFile(format, 44100, decayingNoise(kFrames, 2, 21));
    first.write("ride.wav", rideBytes);
    cStuckSampleReads stuck({"ride"}, cStuckSampleReads::eHow::kHang, cStuckSampleReads::eWhich::kOpensAndReads);
    const auto queued = std::chrono::steady_clock::now();
    first.registerAll({"ride.wav"});
    ASSERT_TRUE(waitFor([&] { return stuck.held() == 1; }, 10000ms));
    EXPECT_FALSE(first.cache().closeReads(0ms));
    cStreamedFolder next(first, kStall.count());
    next.registerAll({"ride.wav"});
    cAEWavSample& ride = *next.sample("ride");
    // Waited for as long as the first read may take, counted from when it was queued.
    EXPECT_FALSE(ride.isStalled());
    EXPECT_FALSE(ride.isRangeLoaded(0, kWavHeadFrames));
    EXPECT_TRUE(waitFor([&] { return ride.isStalled(); }, 20000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - queued, kStall);
    EXPECT_TRUE(ride.isRangeLoaded(0, kWavHeadFrames));
    // The share answers: the file comes in.
    stuck.release();
    EXPECT_TRUE(waitFor([&] { return ride.hasHeader() && ride.isClusterLoaded(0); }, 10000ms));
    EXPECT_TRUE(waitFor([&] { return first.cache().getReadsOutstanding() == 0; }, 10000ms));
}

// A kit on a slow disk: registration reads the headers side by side, not one file after
// another, and each file registers with its header.
TEST(WavStream, RegistrationReadsTheHeadersSideBySide) {
    const int kFiles = 50;
    const auto kDelay = 200ms;
    cStreamedFolder folder;
    const sHits hits = writeHits(folder, "tom", kFiles, 4000, 300);
    const std::set<std::string>& names = hits.names;
    cSlowSampleReads slow(names, kDelay, cSlowSampleReads::eWhich::kOpensAndReads);
    const auto start = std::chrono::steady_clock::now();
    folder.registerAll(hits.files);
    const auto took = std::chrono::steady_clock::now() - start;
    for (const std::string& name : names)
        EXPECT_TRUE(folder.sample(name)->hasHeader()) << name;
    EXPECT_GE(slow.mostAtOnce(), 8) << "headers were read one after another";
    EXPECT_LT(took, kFiles * kDelay / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                          << " ms for " << kFiles << " files";
}

// A kit on a disk slower than the worker would wait: its heads are read side by side.
TEST(WavStream, TheWorkerKeepsSeveralReadsOut) {
    cStreamedFolder folder;
    const sHits hits = writeHits(folder, "hat", 60, 8000, 400);
    const std::set<std::string>& names = hits.names;
    folder.registerAll(hits.files);
    cSlowSampleReads slow(names, 30ms);
    requestHeads(folder, names);
    EXPECT_TRUE(waitFor([&] { return headsLoaded(folder, names); }, 30000ms));
    EXPECT_GE(slow.mostAtOnce(), 8) << "the worker read the heads one after another";
    for (const std::string& name : names)
        EXPECT_EQ(slow.reads(name), 1) << name;
}

long residentKilobytes() {
    return static_cast<long>(imagetest::statusKilobytes("VmRSS:"));
}

// A manager closed while one file's read hangs keeps that file's sample only: the other samples
// and the cache's heads go at the close, and the kept one once its read returns.
// A read's buffer is sized before the read starts: until the file answers, it must cost no
// memory (a share that hangs holds hundreds of such reads, one per file of a kit piece).
// Sized here and by the readers, for the next read.
TEST(WavStream, AReadBufferCostsNoMemoryUntilItsReadWritesIt) {
    const size_t kBytes = size_t(4) << 20;
    cAEWavReaders readers;
    tReadBytes sizedHere;
    sizedHere.resize(kBytes);
    const tReadBytes fromReaders = readers.takeBuffer(kBytes);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (const tReadBytes* bytes : {static_cast<const tReadBytes*>(&sizedHere), &fromReaders}) {
        SCOPED_TRACE(bytes == &sizedHere ? "sized here" : "taken from the readers");
        ASSERT_EQ(bytes->size(), kBytes);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(bytes->data()) % page, 0u) << "a buffer this large is mapped on its own";
        std::vector<unsigned char> resident(bytes->size() / page);
        ASSERT_EQ(::mincore(const_cast<uint8_t*>(bytes->data()), bytes->size(), resident.data()), 0);
        EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }), 0);
    }
}

// A kit's heads differ in size: a kept buffer that holds the next read serves it (no buffer
// mapped anew, nor one grown that a smaller read had), and one made anew has room for larger
// reads after it.
TEST(WavStream, AKeptReadBufferServesTheReadsItHolds) {
    cAEWavReaders readers;
    tReadBytes large = readers.takeBuffer(600000);
    EXPECT_GE(large.capacity(), 1048576u) << "made to the next power of two";
    tReadBytes small = readers.takeBuffer(70000);
    EXPECT_GE(small.capacity(), size_t(kWavHeadFrames) * 8) << "a head of any format fits a buffer made anew";
    const uint8_t* largeData = large.data();
    const uint8_t* smallData = small.data();
    // Given back with the small one last.
    readers.giveBuffer(std::move(large));
    readers.giveBuffer(std::move(small));
    tReadBytes taken = readers.takeBuffer(500000);
    EXPECT_EQ(taken.data(), largeData) << "the kept buffer that holds the read was not the one taken";
    EXPECT_EQ(taken.size(), 500000u);
    tReadBytes next = readers.takeBuffer(60000);
    EXPECT_EQ(next.data(), smallData);
    readers.giveBuffer(std::move(taken));
    readers.giveBuffer(std::move(next));
    tReadBytes smallest = readers.takeBuffer(1000);
    EXPECT_EQ(smallest.data(), smallData) << "the smallest buffer that holds a read serves it";
}

// On a disk that answers at once, one reader serves the heads one after another: the worker
// keeps a couple of reads out per reader, not a buffer each for a whole batch of heads (each
// freshly mapped, which cost a local open its page faults). A reader started as a read turns
// slow allows more.
TEST(WavStream, ALocalDiskHasAFewReadsOutPerReader) {
    cStreamedFolder folder;
    const sHits hits = writeHits(folder, "hat", 96, 40000, 900);
    folder.registerAll(hits.files);
    cAEWavReaders& readers = folder.cache().readers();
    requestHeads(folder, hits.names);
    int most = 0;
    size_t threads = 0;
    const auto end = std::chrono::steady_clock::now() + 30000ms;
    while (!headsLoaded(folder, hits.names) && std::chrono::steady_clock::now() < end) {
        const int out = readers.getReadsOutstanding();
        // Readers only grow meanwhile: counted after the reads out.
        threads = std::max<size_t>(readers.getThreadCount(), 1);
        if (out > most)
            EXPECT_LE(size_t(out), 2 * threads + 1) << "with " << threads << " readers";
        most = std::max(most, out);
        std::this_thread::yield();
    }
    EXPECT_TRUE(headsLoaded(folder, hits.names));
    std::printf("at most %d reads out, %zu readers\n", most, threads);
}

TEST(WavStream, AClosedManagerKeepsOnlyTheSampleWhoseReadIsOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep freed memory";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizers keep freed memory";
#endif
#endif
    const sWavFormat format{"stereo24", 2, 24, false};
    const int kFiles = 64;
    std::vector<std::string> files;
    auto data = std::make_shared<cStreamedFolder>(0, 60000);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "tom" + std::to_string(i);
        data->write(name + ".wav", wavFile(format, 44100, decayingNoise(kWavHeadFrames + 1000, 2, 500 + uint32_t(i))));
        files.push_back(name + ".wav");
    }
    data->write("ride.wav", wavFile(format, 44100, decayingNoise(kWavHeadFrames + 1000, 2, 499)));
    files.push_back("ride.wav");
    // The files stay; a manager of its own reads them.
    const long before = residentKilobytes();
    {
        auto folder = std::make_unique<cStreamedFolder>(*data, 60000);
        folder->registerAll(files);
        for (int i = 0; i < kFiles; ++i)
            ASSERT_TRUE(folder->load(*folder->sample("tom" + std::to_string(i)), 0, kWavHeadFrames));
        cStuckSampleReads stuck({"ride"}, cStuckSampleReads::eHow::kHang);
        folder->sample("ride")->requestRange(kSampleLoadPriorityUrgent, 0, kWavHeadFrames);
        ASSERT_TRUE(waitFor([&] { return stuck.held() == 1; }, 10000ms));
        const long loaded = residentKilobytes();
        // 64 heads of 192 KB each.
        ASSERT_GT(loaded - before, 8 * 1024) << "the heads took less memory than measured here";
        folder.reset();
        const long closed = residentKilobytes();
        EXPECT_LT(closed - before, 4 * 1024) << (closed - before) << " kB kept by a close with one read out";
        stuck.release();
    }
}

}  // namespace
