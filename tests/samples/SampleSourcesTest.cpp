/*
 * Checks the raw, compressed, spliced and looped sample sources by reading frames and comparing
 * them with known values. For compressed sources a fixture builds a file in memory, opens it
 * through a recording manager and decodes the same bytes a second time as reference. Requests
 * there become recorded jobs, which a test inspects, serves through the manager or hands to the
 * source itself; loading needs at least one user on the source first. Spliced and looped sources
 * sit on ramp sources whose frame values reveal the position that was read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AELoopedSample.h"
#include "AEQespSample.h"
#include "AERawSample.h"
#include "AESplicedSample.h"
#include "QespFile.h"
#include "SampleTestUtils.h"

using namespace sampletest;

namespace {

// Stores v most significant byte first, so 0x7FFFFFF0 becomes 7F FF FF F0. It overwrites in place
// and does not grow the vector, so b must already hold at + 4 bytes.
void putBigEndian(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// Form A with the cluster table behind the data (and a few stray bytes after it).
std::vector<uint8_t> tableAfterData(const std::vector<uint8_t>& file) {
    // The view supplies the old offsets and sizes, and these index into file, not into out. The
    // new file is put together in the order header, data, table, stray bytes.
    cQespFileView view(file.data(), file.size());
    const sQespHeader& h = view.header();
    const size_t tableBytes = size_t(h.clusterCount) * kQespClusterRecordBytes;
    std::vector<uint8_t> out(file.begin(), file.begin() + kQespHeaderBytesA);
    out.insert(out.end(), file.begin() + h.dataOffset, file.begin() + h.dataOffset + h.dataSize);
    // Taken after the data went in and before the table does, so it is exactly where the table
    // will start.
    const uint32_t tableOffset = uint32_t(out.size());
    out.insert(out.end(), file.begin() + h.clusterTableOffset,
               file.begin() + h.clusterTableOffset + tableBytes);
    out.insert(out.end(), {9, 9, 9, 9, 9});
    // Bytes 24 and 28 of the header hold the table offset and the data offset. Both copied values
    // still describe the old order, so they are replaced; the data now follows the header
    // directly.
    putBigEndian(out, 24, tableOffset);
    putBigEndian(out, 28, kQespHeaderBytesA);
    return out;
}

// A compressed source over bytes in memory, served by a recording manager.
struct QespFixture {
    // Without a companion the record keeps its default companion entry, and companionIndex stays
    // -1. The bytes go to the catalog first and are moved into reference last, because a
    // moved-from vector would give the catalog an empty file.
    explicit QespFixture(std::vector<uint8_t> bytes, const std::vector<uint8_t>* companion = nullptr) {
        catalog = std::make_shared<MemoryCatalog>();
        mainIndex = catalog->add("snare.qesp", bytes);
        record.baseName = "snare";
        record.mainEntry = sResourceEntryRef(catalog, mainIndex);
        // The two location keys differ so that a test can tell from a job's locationKey which file
        // was chosen: 1000 for the main file, 7 for the companion.
        record.mainLocationKey = 1000;
        if (companion) {
            companionIndex = catalog->add("snare.pre", *companion);
            record.companionEntry = sResourceEntryRef(catalog, companionIndex);
            record.companionLocationKey = 7;
        }
        source = openSample(&manager, record);
        // Borrowed from source, which keeps ownership. The cast yields null if openSample made
        // some other kind of source.
        qesp = dynamic_cast<cAEQespSample*>(source.get());
        reference = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    }
    // Holds a use and loads everything, as a player would.
    void loadAll() {
        // The user has to come first: a job for a source nobody uses finishes without opening the
        // file. A count of -1 asks for everything up to the end, and the request is just recorded
        // until serveAll runs.
        qesp->addUsers(1);
        qesp->requestRange(1, 0, -1);
        manager.serveAll();
    }
    // Decodes straight from the file view, past the source's loading, cluster states and block
    // rounding, so a mistake there can't show up on both sides of a comparison. Both channels are
    // decoded, and right picks the one returned.
    std::vector<float> expected(int offset, int count, bool right = false) const {
        cQespFileView view(reference->data(), reference->size());
        std::vector<float> l(static_cast<size_t>(count)), r(static_cast<size_t>(count));
        view.readFrames(offset, count, l.data(), r.data());
        return right ? r : l;
    }

    std::shared_ptr<MemoryCatalog> catalog;
    int32_t mainIndex = -1;
    int32_t companionIndex = -1;
    sSampleFileRecord record;
    // Declared before source, so it is destroyed after it; the source was opened with a pointer to
    // this manager.
    RecordingManager manager;
    std::unique_ptr<iAESampleDataSupplier> source;
    cAEQespSample* qesp = nullptr;
    std::shared_ptr<std::vector<uint8_t>> reference;
};

// Reads stereo frames and returns the left channel, with the frame count in *returned. The vector
// is longer than that count, so callers must cut it to the frames they want to compare.
std::vector<float> readLeft(iAESampleDataSupplier& s, int offset, int count, int* returned,
                            std::vector<float>* right = nullptr) {
    // Eight extra frames filled with 123 stand behind the requested range, so a write past count
    // becomes visible. A negative count gives a buffer of just these eight.
    std::vector<float> l(size_t(std::max(count, 0)) + 8, 123.0f), r(l.size(), 123.0f);
    *returned = s.ReadStereo(offset, count, l.data(), r.data());
    if (right)
        *right = r;
    return l;
}

// ---- Raw sources ----

TEST(RawSample, NamesCopiesAndPadsWithZeros) {
    auto left = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4});
    auto right = std::make_shared<std::vector<float>>(std::vector<float>{-1, -2, -3, -4});
    cAERawSample stereo(48000.0f, left, right);
    // Passing one buffer for both channels is what makes a raw source mono.
    cAERawSample mono(44100.0f, left, left);
    const std::string name = stereo.getName();
    // The prefix has 14 characters and the address is padded to 16 hex digits, so the name is 30
    // long whatever the address is.
    ASSERT_EQ(name.size(), std::string("cAERawSample @").size() + 16);
    EXPECT_EQ(name.compare(0, 14, "cAERawSample @"), 0);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%016llx", (unsigned long long)(uintptr_t)&stereo);
    EXPECT_EQ(name.substr(14), expected);  // the full address, not its low 32 bits
    EXPECT_NE(stereo.getName(), mono.getName());
    EXPECT_FALSE(stereo.isMono());
    EXPECT_TRUE(mono.isMono());
    EXPECT_EQ(stereo.getLength(), 4);
    EXPECT_EQ(stereo.getSampleRate(), 48000.0f);
    // With one frame per block each position is already aligned, negative ones included.
    EXPECT_EQ(stereo.alignPosition(-7), -7);
    EXPECT_EQ(stereo.getFramesPerBlock(), 1);

    int n = 0;
    std::vector<float> r;
    // Frames -2 to 5 of a 4-frame source: two zeros before the start, the four values, two zeros
    // after the end. The count returned is still the full 8.
    std::vector<float> l = readLeft(stereo, -2, 8, &n, &r);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(std::vector<float>(l.begin(), l.begin() + 8), (std::vector<float>{0, 0, 1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(std::vector<float>(r.begin(), r.begin() + 8), (std::vector<float>{0, 0, -1, -2, -3, -4, 0, 0}));
    EXPECT_EQ(l[8], 123.0f);  // nothing written past count
    // Reading wholly past the end also returns the full count, filled with zeros, rather than 0.
    l = readLeft(stereo, 100, 3, &n);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(l[0], 0.0f);
    EXPECT_EQ(stereo.ReadStereo(0, 0, l.data(), r.data()), 0);
    sSampleLoadJob job;
    // A raw source has nothing to load, so it reports all 9 clusters as done in a single call.
    job.clusterCount = 9;
    EXPECT_EQ(stereo.serviceLoadRequest(job, 0), 9);
}

TEST(RawSample, WavFilesBecomeRawSources) {
    TempFolder folder;
    // Samples are interleaved left, right and scale by 1/32768: 16384 gives 0.5, -32768 gives -1.0
    // and 8192 gives 0.25. These values are exact in float, so plain equality works below.
    folder.write("stereo.wav", makeWav16(2, 48000, {16384, -16384, 32767, -32768, 0, 8192}));
    folder.write("mono.wav", makeWav16(1, 22050, {16384, -8192}));
    folder.write("three.wav", makeWav16(3, 44100, {1, 2, 3}));
    folder.write("bad.wav", {'R', 'I', 'F', 'F', 0, 0});

    auto stereoStream = openFileResourceStream(utf8ToWideString(folder.file("stereo.wav").c_str()));
    std::unique_ptr<cAERawSample> stereo = loadWavAsRawSample(*stereoStream);
    EXPECT_EQ(stereo->getLength(), 3);
    EXPECT_EQ(stereo->getSampleRate(), 48000.0f);
    EXPECT_FALSE(stereo->isMono());
    float l[3], r[3];
    stereo->ReadStereo(0, 3, l, r);
    EXPECT_EQ(l[0], 0.5f);
    EXPECT_EQ(r[0], -0.5f);
    EXPECT_EQ(r[1], -1.0f);
    EXPECT_EQ(r[2], 0.25f);

    auto monoStream = openFileResourceStream(utf8ToWideString(folder.file("mono.wav").c_str()));
    std::unique_ptr<cAERawSample> mono = loadWavAsRawSample(*monoStream);
    EXPECT_TRUE(mono->isMono());
    mono->ReadStereo(0, 2, l, r);
    // The second mono sample, -8192 / 32768, read through the right channel: a mono source fills
    // both outputs.
    EXPECT_EQ(r[1], -0.25f);

    auto threeStream = openFileResourceStream(utf8ToWideString(folder.file("three.wav").c_str()));
    // Caught by hand instead of with EXPECT_THROW so that the message can be compared too;
    // ADD_FAILURE covers the case where nothing is thrown.
    try {
        loadWavAsRawSample(*threeStream);
        ADD_FAILURE();
    } catch (const xVqException& e) {
        EXPECT_STREQ(e.what(), "More than two channels in wav file");
    }
    auto badStream = openFileResourceStream(utf8ToWideString(folder.file("bad.wav").c_str()));
    EXPECT_THROW(loadWavAsRawSample(*badStream), BryAudioFiles::Exception);
}

// ---- Compressed sources ----

TEST(QespSample, DecodesWhatTheFileHoldsInEveryLayout) {
    // One file shape to run through the same checks. The label names the shape in failure
    // messages, since all of them share one loop.
    struct Layout {
        const char* label;
        int frames;
        int channels;
        bool formB;
        bool tableAfterData;
    };
    // The lengths end inside a cluster of 2048 frames, so each layout has a partly filled last
    // one; 4100 frames, for example, leave 4 for the third cluster.
    for (const Layout& layout : {Layout{"A stereo", 5000, 2, false, false},
                                 Layout{"A mono", 3000, 1, false, false},
                                 Layout{"B stereo", 4200, 2, true, false},
                                 Layout{"A table after data", 4100, 2, false, true}}) {
        std::vector<uint8_t> bytes = makeQesp(layout.frames, layout.channels, 48000.0f, layout.formB);
        if (layout.tableAfterData)
            bytes = tableAfterData(bytes);
        QespFixture f(bytes);
        ASSERT_NE(f.qesp, nullptr) << layout.label;
        EXPECT_EQ(f.qesp->getName(), "snare");
        // Opening is left to the first load job; creating the source gives it a name but no header
        // yet.
        EXPECT_FALSE(f.qesp->isOpen());
        f.loadAll();
        ASSERT_TRUE(f.qesp->isOpen()) << layout.label;
        EXPECT_EQ(f.qesp->getLength(), layout.frames);
        EXPECT_EQ(f.qesp->getSampleRate(), 48000.0f);
        EXPECT_EQ(f.qesp->isMono(), layout.channels == 1);
        EXPECT_TRUE(f.qesp->isRangeLoaded(0, layout.frames));
        if (layout.tableAfterData) {
            // With the table last, the file is 32 header bytes, the data, 16 bytes per cluster and
            // 5 stray bytes. Taking away everything but the data must give dataSize, so neither
            // the table nor the stray bytes may be counted as data.
            EXPECT_EQ(f.qesp->getData()->getHeader().dataSize,
                      int64_t(bytes.size()) - 5 - 32 - 16 * f.qesp->getData()->getClusterCount());
        }
        // Read the whole sample in aligned steps, as a stream does.
        std::vector<float> got;
        // Advancing by n keeps the offset on a block start while inside the sample: 700 frames
        // from 0 return 640, ten whole blocks. An unaligned offset would be rounded down and
        // repeat frames. The loop runs 300 frames past the length to cover the end as well, and
        // the check on n stops it from spinning.
        for (int offset = 0; offset < layout.frames + 300;) {
            int n = 0;
            std::vector<float> l = readLeft(*f.qesp, offset, 700, &n);
            ASSERT_GT(n, 0);
            got.insert(got.end(), l.begin(), l.begin() + n);
            offset += n;
        }
        const std::vector<float> want = f.expected(0, int(got.size()));
        EXPECT_EQ(got, want) << layout.label;
    }
}

TEST(QespSample, ReadsDeliverWholeBlocksUpToTheClusterEnd) {
    QespFixture f(makeQesp(5000, 2));
    f.loadAll();
    // firstFrame is the frame that really lands in l[0], which can lie before the requested
    // offset.
    struct ReadCase {
        int offset, count, returned, firstFrame;
    };
    // Offset 100 rounds down to 64, and 200 frames shrink to three blocks, 192. A count below one
    // block is delivered as asked, still from 64. Offset 2000 rounds to 1984, where 64 frames
    // remain before the cluster ends at 2048. The last case gets a full 2048 although the sample
    // ends at frame 5000.
    for (const ReadCase& c : {ReadCase{100, 200, 192, 64}, ReadCase{100, 30, 30, 64},
                              ReadCase{2000, 500, 64, 1984}, ReadCase{0, 5000, 2048, 0},
                              ReadCase{4096, 5000, 2048, 4096}}) {
        int n = 0;
        std::vector<float> l = readLeft(*f.qesp, c.offset, c.count, &n);
        ASSERT_EQ(n, c.returned) << c.offset << "," << c.count;
        const std::vector<float> want = f.expected(c.firstFrame, n);
        EXPECT_EQ(std::vector<float>(l.begin(), l.begin() + n), want) << c.offset << "," << c.count;
    }
    // Before the start: zeros, then decoded blocks.
    int n = 0;
    // Ten frames of lead-in plus 128 frames, which are two whole blocks, so nothing is rounded
    // away.
    std::vector<float> l = readLeft(*f.qesp, -10, 138, &n);
    ASSERT_EQ(n, 138);
    EXPECT_EQ(std::vector<float>(l.begin(), l.begin() + 10), std::vector<float>(10, 0.0f));
    EXPECT_EQ(std::vector<float>(l.begin() + 10, l.begin() + 138), f.expected(0, 128));
    // The last cluster: frames from the length on are zeros.
    l = readLeft(*f.qesp, 4992, 64, &n);
    // 4992 is block 78, and the sample ends 8 frames into it at 5000. The other 56 frames must be
    // cleared.
    ASSERT_EQ(n, 64);
    EXPECT_EQ(std::vector<float>(l.begin() + 8, l.begin() + 64), std::vector<float>(56, 0.0f));
    // At and past the length: zeros, all of count.
    for (int offset : {5000, 9999}) {
        // 77 is no multiple of 64: silence past the end is not cut to whole blocks.
        l = readLeft(*f.qesp, offset, 77, &n);
        EXPECT_EQ(n, 77);
        EXPECT_EQ(std::vector<float>(l.begin(), l.begin() + 77), std::vector<float>(77, 0.0f));
    }
    EXPECT_EQ(f.qesp->ReadStereo(0, 0, l.data(), l.data()), 0);
    EXPECT_EQ(f.qesp->alignPosition(100), 64);
    // Rounding goes towards minus infinity. Plain integer division would turn -1 into 0, a
    // position after the one asked for.
    EXPECT_EQ(f.qesp->alignPosition(-1), -64);
    EXPECT_EQ(f.qesp->alignPosition(-64), -64);
    EXPECT_EQ(f.qesp->getFramesPerBlock(), 64);
}

TEST(QespSample, ClusterCountsLevelsAndPeak) {
    // The count rounds up: 0 frames give 0 clusters, 2048 give 1 and 2049 give 2. An empty sample
    // must still open.
    for (int frames : {0, 2048, 2049}) {
        QespFixture f(makeQesp(frames, 2));
        f.loadAll();
        ASSERT_TRUE(f.qesp->isOpen());
        EXPECT_EQ(f.qesp->getData()->getClusterCount(), (frames + 2047) / 2048) << frames;
    }
    QespFixture f(makeQesp(9000, 2));
    f.loadAll();
    cQespSampleData* data = f.qesp->getData();
    int loudest = 0;
    // The strict comparison keeps the earliest cluster when levels are equal, and the peak
    // position is expected at that cluster's first frame.
    for (int c = 1; c < data->getClusterCount(); ++c)
        if (data->getCluster(c).level > data->getCluster(loudest).level)
            loudest = c;
    EXPECT_EQ(f.qesp->getPeakPosition(), loudest * 2048);
    // Frame 4101 lies in cluster 2. The 9000 frames make five clusters, so 2048 * 5 is the first
    // position behind them and reads as level 0, as does a negative one.
    EXPECT_EQ(f.qesp->getLevelAt(2048 * 2 + 5), data->getCluster(2).level);
    EXPECT_EQ(f.qesp->getLevelAt(-1), 0.0f);
    EXPECT_EQ(f.qesp->getLevelAt(2048 * 5), 0.0f);
}

TEST(QespSample, RequestsBecomeJobsWithTheRightKeyAndTrim) {
    std::vector<uint8_t> bytes = makeQesp(100000, 2);  // 49 clusters
    std::vector<uint8_t> companion(bytes.begin(), bytes.begin() + bytes.size() / 3);
    QespFixture f(bytes, &companion);
    f.qesp->addUsers(1);
    // Not open yet: untrimmed jobs.
    f.qesp->requestRange(2, 0, 32768);
    // One frame past 32768 touches a 17th cluster, and the job moves from the companion's key to
    // the main file's.
    f.qesp->requestRange(2, 0, 32769);
    f.qesp->requestRange(3, 5000, -1);
    // The part before frame 0 is dropped. What is left, frames 0 to 999, needs cluster 0 alone.
    f.qesp->requestRange(4, -5000, 6000);
    f.qesp->requestRange(9, 0, 10);   // priority clamped
    f.qesp->requestRange(0, 0, 10);
    ASSERT_EQ(f.manager.jobs.size(), 6u);
    // The expected fields of a job. Priorities 9 and 0 come out clamped to 4 and 1, and an
    // open-ended request keeps kSampleLoadToEnd because the cluster count is not known before
    // opening.
    struct Want {
        int priority;
        int64_t key;
        int first, count;
    };
    const Want want[] = {{2, 7, 0, 16}, {2, 1000, 0, 17}, {3, 1000, 2, kSampleLoadToEnd},
                         {4, 7, 0, 1}, {4, 7, 0, 1}, {1, 7, 0, 1}};
    for (size_t i = 0; i < 6; ++i) {
        const sSampleLoadJob& j = f.manager.jobs[i];
        EXPECT_EQ(j.priority, want[i].priority) << i;
        EXPECT_EQ(j.locationKey, want[i].key) << i;
        EXPECT_EQ(j.firstCluster, want[i].first) << i;
        EXPECT_EQ(j.clusterCount, want[i].count) << i;
        EXPECT_EQ(j.sample, f.qesp);
    }
    f.manager.jobs.clear();
    // Open it with a job over cluster 0 only, then trim against what is loaded.
    sSampleLoadJob job;
    job.priority = 1;
    job.sample = f.qesp;
    job.firstCluster = 0;
    job.clusterCount = 2;
    // Two clusters cover frames 0 to 4095, so a range of 4096 frames is loaded and one of 4097 is
    // not.
    EXPECT_EQ(f.qesp->serviceLoadRequest(job, 0), 2);
    EXPECT_TRUE(f.qesp->isRangeLoaded(0, 4096));
    EXPECT_FALSE(f.qesp->isRangeLoaded(0, 4097));
    f.qesp->requestRange(1, 0, 4096);   // all loaded: no job
    EXPECT_TRUE(f.manager.jobs.empty());
    // The range spans clusters 0 to 9, but 0 and 1 are loaded already, so the job starts at 2 and
    // has 8 clusters.
    f.qesp->requestRange(3, 0, 10 * 2048);  // clusters 2..9
    ASSERT_EQ(f.manager.jobs.size(), 1u);
    EXPECT_EQ(f.manager.jobs[0].firstCluster, 2);
    EXPECT_EQ(f.manager.jobs[0].clusterCount, 8);
    EXPECT_EQ(f.manager.jobs[0].locationKey, 1000);
    // A requested cluster stores the priority it was asked with. Lower numbers are more urgent,
    // which is how the later requests decide whether to queue again.
    EXPECT_EQ(f.qesp->getData()->clusterState(5).load(), 3);
    f.qesp->requestRange(4, 0, 10 * 2048);  // asked more urgently already: nothing
    EXPECT_EQ(f.manager.jobs.size(), 1u);
    // Priority 2 beats the stored 3, so clusters 4 to 9 are asked for again along with the rest:
    // 49 - 4 = 45. Cluster 5 now holds 2, while cluster 3 lies outside the range and keeps 3.
    f.qesp->requestRange(2, 4 * 2048, -1);  // to the end, trimmed to the 45 clusters left
    ASSERT_EQ(f.manager.jobs.size(), 2u);
    EXPECT_EQ(f.manager.jobs[1].firstCluster, 4);
    EXPECT_EQ(f.manager.jobs[1].clusterCount, 45);
    EXPECT_EQ(f.qesp->getData()->clusterState(5).load(), 2);
    EXPECT_EQ(f.qesp->getData()->clusterState(3).load(), 3);
}

TEST(QespSample, JobStepsAndCompanionReads) {
    std::vector<uint8_t> bytes = makeQesp(5 * 2048, 2);
    cQespFileView view(bytes.data(), bytes.size());
    // The companion holds the header, the table and the first two clusters.
    const size_t cut = size_t(view.header().dataOffset + view.clusters()[2].position);
    std::vector<uint8_t> companion(bytes.begin(), bytes.begin() + cut);
    QespFixture f(bytes, &companion);
    f.qesp->addUsers(1);
    sSampleLoadJob job;
    job.priority = 3;
    job.sample = f.qesp;
    job.firstCluster = 0;
    job.clusterCount = 5;
    // At priority 3 a call loads two clusters and returns the progress to pass into the next call:
    // 0, 2, 4, then 5, the job's count.
    EXPECT_EQ(f.qesp->serviceLoadRequest(job, 0), 2);
    const int mainReadsAfterFirstStep = f.catalog->reads(f.mainIndex);
    EXPECT_EQ(mainReadsAfterFirstStep, 0);  // header, table and two clusters from the companion
    EXPECT_EQ(f.qesp->serviceLoadRequest(job, 2), 4);
    // Clusters 2 and 3 lie behind the companion's end, so this step makes the first two reads of
    // the main file.
    EXPECT_EQ(f.catalog->reads(f.mainIndex), 2);
    EXPECT_EQ(f.qesp->serviceLoadRequest(job, 4), 5);
    job.priority = 1;
    job.firstCluster = 1;
    job.clusterCount = 3;
    // Priority 1 is not split into steps. The result counts clusters within the job: starting at
    // cluster 1, three done gives 3, not the cluster number 4.
    EXPECT_EQ(f.qesp->serviceLoadRequest(job, 0), 3);  // in one step
    int n = 0;
    std::vector<float> l = readLeft(*f.qesp, 0, 5 * 2048, &n);
    // The read stops at the end of cluster 0, so this compares data that came from the companion.
    EXPECT_EQ(std::vector<float>(l.begin(), l.begin() + n), f.expected(0, n));
}

TEST(QespSample, UsersAndReleaseNumbersGuardTheData) {
    QespFixture f(makeQesp(3000, 2));
    sSampleLoadJob job;
    job.priority = 1;
    job.sample = f.qesp;
    job.clusterCount = 2;
    // Nobody uses it: the job finishes without opening anything.
    EXPECT_EQ(f.qesp->serviceLoadRequest(job, 0), 2);
    EXPECT_FALSE(f.qesp->isOpen());
    EXPECT_FALSE(f.qesp->isRangeLoaded(0, 1));

    f.loadAll();
    ASSERT_TRUE(f.qesp->isOpen());
    // +1 -1 +1 before the worker takes the release: it finds the source in use.
    f.qesp->addUsers(-1);
    f.qesp->addUsers(1);
    // Dropping to zero users queues a release carrying a number. The unload is tried later, and by
    // then the source may be in use again, so it must check.
    ASSERT_EQ(f.manager.releases.size(), 1u);
    f.qesp->unload(f.manager.releases[0].second);
    EXPECT_TRUE(f.qesp->isOpen());
    // Two releases queued: only the later number unloads.
    f.qesp->addUsers(-1);
    f.qesp->addUsers(1);
    f.qesp->addUsers(-1);
    ASSERT_EQ(f.manager.releases.size(), 3u);
    // No user is left at this point, so it is the outdated number alone that keeps the data
    // loaded.
    f.qesp->unload(f.manager.releases[1].second);
    EXPECT_TRUE(f.qesp->isOpen());
    f.qesp->unload(f.manager.releases[2].second);
    EXPECT_FALSE(f.qesp->isOpen());
    EXPECT_EQ(f.qesp->getUseCount(), 0);
    // Reads without data are silent; header facts stay known; the next job opens again.
    EXPECT_EQ(f.qesp->getLength(), 3000);
    f.qesp->addUsers(1);
    int n = 0;
    std::vector<float> l = readLeft(*f.qesp, 0, 64, &n);
    EXPECT_EQ(n, 64);
    EXPECT_EQ(l[5], 0.0f);
    f.qesp->requestRange(1, 0, 64);
    f.manager.serveAll();
    EXPECT_TRUE(f.qesp->isRangeLoaded(0, 64));
}

TEST(QespSample, UnderrunLoadsTheClusterOnTheReadingThread) {
    QespFixture f(makeQesp(6000, 2));
    f.qesp->addUsers(1);
    // Asking for 64 frames loads the whole of cluster 0, since clusters are the smallest unit
    // loaded. Clusters 1 and 2 stay unloaded for the reads below.
    f.qesp->requestRange(1, 0, 64);  // opens and loads cluster 0 only
    f.manager.serveAll();
    ASSERT_TRUE(f.qesp->isRangeLoaded(0, 2048));
    ASSERT_FALSE(f.qesp->isRangeLoaded(2048, 1));
    int n = 0;
    // Frame 4096 starts cluster 2, which is missing. The read must load it and still return the
    // right frames instead of silence, yielding once through the manager on the way.
    std::vector<float> l = readLeft(*f.qesp, 4096, 640, &n);
    EXPECT_EQ(n, 640);
    EXPECT_EQ(f.manager.yields, 1);
    EXPECT_TRUE(f.qesp->isRangeLoaded(4096, 1));
    EXPECT_EQ(std::vector<float>(l.begin(), l.begin() + n), f.expected(4096, n));
    // A cluster another thread is loading is decoded straight from the file.
    std::atomic<int32_t>& state = f.qesp->getData()->clusterState(1);
    // Set by hand to stand for a load under way on another thread. The read must neither wait for
    // it nor change the state, which belongs to the loading thread.
    state.store(kQespClusterLoading);
    l = readLeft(*f.qesp, 2048 + 128, 256, &n);
    EXPECT_EQ(n, 256);
    EXPECT_EQ(std::vector<float>(l.begin(), l.begin() + n), f.expected(2048 + 128, n));
    EXPECT_EQ(state.load(), kQespClusterLoading);
}

TEST(QespSample, DamagedFilesFailCleanlyAndNeverCrashReads) {
    const std::vector<uint8_t> good = makeQesp(4500, 2);
    cQespFileView view(good.data(), good.size());
    std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged;
    // Truncated at many lengths, including inside header, table and data.
    for (size_t cut : {size_t(0), size_t(3), size_t(4), size_t(31), size_t(32), size_t(40),
                       size_t(view.header().dataOffset) - 1})
        damaged.push_back({"cut " + std::to_string(cut), std::vector<uint8_t>(good.begin(), good.begin() + cut)});
    // Takes the file by value, so each case starts from the intact bytes and has a single field
    // changed.
    auto patched = [&](const char* label, size_t at, std::vector<uint8_t> b, uint32_t v) {
        putBigEndian(b, at, v);
        damaged.push_back({label, b});
    };
    patched("channels 3", 4, good, 3);
    patched("channels 0", 4, good, 0);
    patched("negative frames", 8, good, 0xFFFFFFF0u);
    patched("huge frames", 8, good, 0x7FFFFFFFu);
    patched("table offset past end", 24, good, 0x7FFFFFF0u);
    patched("negative data offset", 28, good, 0x80000000u);
    patched("data offset past end", 28, good, uint32_t(good.size() + 10));
    // The second 16-byte table record. Its position field is at byte 8, and the two kind bytes are
    // at 12 and 13.
    const size_t record1 = size_t(view.header().clusterTableOffset) + 16;
    patched("cluster position negative", record1 + 8, good, 0xFFFFFF00u);
    patched("cluster position past data", record1 + 8, good, 0x00FFFFFFu);
    // Record 2 gets position 1, which is below the position of record 1; positions may not go
    // backwards.
    patched("cluster positions decreasing", record1 + 16 + 8, good, 1);
    std::vector<uint8_t> kind = good;
    kind[record1 + 12] = 10;
    damaged.push_back({"kind A 10", kind});
    kind = good;
    kind[record1 + 13] = 200;
    damaged.push_back({"kind B 200", kind});
    std::vector<uint8_t> formB = makeQesp(2000, 2, 44100.0f, true);
    // Flipping all eight bits guarantees a different byte whatever was there.
    formB[256] ^= 0xFF;
    damaged.push_back({"form B wrong magic", formB});

    for (auto& d : damaged) {
        QespFixture f(d.second);
        // Without a user the job would return before looking at the file, and no error would
        // appear.
        f.qesp->addUsers(1);
        sSampleLoadJob job;
        job.priority = 1;
        job.sample = f.qesp;
        job.clusterCount = kSampleLoadToEnd;
        std::string error;
        try {
            f.qesp->serviceLoadRequest(job, 0);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_FALSE(error.empty()) << d.first;
        EXPECT_TRUE(error == "Invalid data format" || error == "End of file error" ||
                    error == "End of file error (trying to read beyond end of file)")
            << d.first << ": " << error;
        // A failed open must leave nothing half open: reads afterwards behave as for a source
        // without data and return the full count of zeros.
        EXPECT_FALSE(f.qesp->isOpen()) << d.first;
        int n = 0;
        std::vector<float> l = readLeft(*f.qesp, 0, 256, &n);
        EXPECT_EQ(n, 256) << d.first;
        EXPECT_EQ(l[100], 0.0f) << d.first;
    }
}

// A file cut inside its last cluster (the table before the data) opens: the cluster ends where
// the data ends and what is missing plays as silence. (Cut before a cluster's start, it fails.)
TEST(QespSample, FilesCutInsideTheDataReadWhatIsThere) {
    const std::vector<uint8_t> good = makeQesp(4500, 2);
    cQespFileView view(good.data(), good.size());
    const size_t lastStart = size_t(view.header().dataOffset + view.clusters().back().position);
    // The last cluster is left with no bytes at all, with 150 bytes, or one byte short.
    for (size_t cut : {lastStart, lastStart + 150, good.size() - 1}) {
        QespFixture f(std::vector<uint8_t>(good.begin(), good.begin() + cut));
        f.loadAll();
        ASSERT_TRUE(f.qesp->isOpen()) << cut;
        for (int offset = 0; offset < 4600; offset += 64) {
            int n = 0;
            readLeft(*f.qesp, offset, 64, &n);
            ASSERT_EQ(n, 64) << cut << " at " << offset;
        }
        int n = 0;
        std::vector<float> l = readLeft(*f.qesp, 4480, 64, &n);
        // The read starts at 4480, so this is frame 4510, beyond the length of 4500 and therefore
        // zero for each cut.
        EXPECT_EQ(l[30], 0.0f) << cut;
    }
}

// A cluster extent shorter than its blocks (legal by the checks) decodes what it holds and
// silence for the rest.
TEST(QespSample, ShortClusterExtentsDecodeAsSilence) {
    std::vector<uint8_t> bytes = makeQesp(4096, 2);
    cQespFileView view(bytes.data(), bytes.size());
    // Guards the setup: the patch shortens cluster 0 only if it held more than 200 bytes before.
    ASSERT_GT(view.clusterBytes(0), 200);
    // Move cluster 1's start back into cluster 0, leaving cluster 0 only 200 bytes.
    putBigEndian(bytes, size_t(view.header().clusterTableOffset) + 16 + 8, 200);
    QespFixture f(bytes);
    f.loadAll();
    ASSERT_TRUE(f.qesp->isOpen());
    int n = 0;
    std::vector<float> l = readLeft(*f.qesp, 0, 2048, &n);
    ASSERT_EQ(n, 2048);
    // The full 2048 frames are still returned. Just the second half is compared, where the 200
    // bytes have long run out.
    EXPECT_EQ(std::vector<float>(l.begin() + 1024, l.begin() + 2048), std::vector<float>(1024, 0.0f));
}

TEST(QespSample, ReadInt32BigEndian) {
    const uint8_t bytes[] = {0x3A, 0x59, 0x20, 0xB2, 0xFF};
    int32_t v = 0;
    // The result points behind the four bytes consumed, so reads can be chained. Ending exactly at
    // the limit is allowed; from bytes + 2 three bytes remain, and that throws.
    EXPECT_EQ(readInt32BigEndian(bytes, bytes + 5, v), bytes + 4);
    EXPECT_EQ(v, 0x3A5920B2);
    EXPECT_EQ(readInt32BigEndian(bytes + 1, bytes + 5, v), bytes + 5);
    EXPECT_EQ(uint32_t(v), 0x5920B2FFu);
    EXPECT_THROW(readInt32BigEndian(bytes + 2, bytes + 5, v), xEOFException);
}

// ---- Spliced and looped sources ----

TEST(SplicedSample, JoinsTwoPartsExactlyAtTheSplicePoint) {
    RampSource first(5000, 64);
    RampSource compressedSecond(8000, 64);
    RampSource rawSecond(8000, 1);
    first.fName = "a";
    compressedSecond.fName = "b";
    // Frame 1000 of the result is frame 300 of the second part, so from there on a position p maps
    // to p - 700. The length is 8000 - 300 + 1000 = 8700.
    cAESplicedSample spliced(&first, 1000, &compressedSecond, 300);
    cAESplicedSample splicedRaw(&first, 1000, &rawSecond, 300);
    EXPECT_EQ(spliced.getName(), "a->b");
    EXPECT_EQ(spliced.getLength(), 8000 + 1000 - 300);
    EXPECT_EQ(spliced.getSampleRate(), 44100.0f);

    int n = 0;
    // At the splice point: the compressed part is read from 256 and 44 frames are dropped.
    std::vector<float> l = readLeft(spliced, 1000, 128, &n);
    ASSERT_EQ(n, 128 - 44);
    EXPECT_EQ(l[0], rampValue(300, 8000));
    EXPECT_EQ(l[n - 1], rampValue(300 + n - 1, 8000));
    // A small read at the splice point still makes progress.
    l = readLeft(spliced, 1000, 10, &n);
    // The 44 frames to drop exceed the 10 asked for. Taking them out of the count would leave
    // nothing and a player would never get past the splice.
    ASSERT_EQ(n, 10);
    EXPECT_EQ(l[9], rampValue(309, 8000));
    l = readLeft(splicedRaw, 1000, 128, &n);
    EXPECT_EQ(n, 128);
    EXPECT_EQ(l[0], rampValue(300, 8000));
    // Before it: cut at the splice point.
    l = readLeft(spliced, 960, 128, &n);
    EXPECT_EQ(n, 40);
    EXPECT_EQ(l[0], rampValue(960, 5000));
    // After it: mapped into the second part.
    EXPECT_EQ(spliced.alignPosition(1010), 1000);
    EXPECT_EQ(spliced.alignPosition(1100), 1000 + 384 - 300);
    EXPECT_EQ(spliced.alignPosition(900), 896);
    l = readLeft(spliced, 1084, 64, &n);
    EXPECT_EQ(n, 64);
    EXPECT_EQ(l[0], rampValue(384, 8000));
    EXPECT_EQ(spliced.getLevelAt(10), 0.5f);
    EXPECT_EQ(spliced.getLevelAt(5000), 0.25f);  // second part's frame 4300

    // Frames 900 to 1099 straddle the splice: 100 frames go to the first part from 900, and 100 to
    // the second from 300.
    spliced.requestRange(2, 900, 200);
    ASSERT_EQ(first.requests.size(), 1u);
    EXPECT_EQ(first.requests[0].offset, 900);
    EXPECT_EQ(first.requests[0].count, 100);
    ASSERT_EQ(compressedSecond.requests.size(), 1u);
    EXPECT_EQ(compressedSecond.requests[0].offset, 300);
    EXPECT_EQ(compressedSecond.requests[0].count, 100);
    spliced.requestRange(3, 2000, -1);  // only the second part, to its end
    EXPECT_EQ(first.requests.size(), 1u);
    EXPECT_EQ(compressedSecond.requests[1].offset, 1300);
    EXPECT_EQ(compressedSecond.requests[1].count, -1);

    spliced.addUsers(2);
    EXPECT_EQ(first.users, 2);
    EXPECT_EQ(compressedSecond.users, 2);
}

TEST(LoopedSample, RepeatsTheLoopAndNeverCrossesItsEnd) {
    RampSource inner(1000, 1);
    inner.fName = "inner";
    // The loop end is exclusive, so a pass has 100 frames. From 200 on, a position p maps to 100 +
    // (p - 100) % 100, which makes 250 frame 150 and 1300 frame 100.
    cAELoopedSample looped(&inner, 100, 200);
    EXPECT_EQ(looped.getName(), "inner|100..200");
    EXPECT_EQ(looped.getLength(), 0x20000000);
    int n = 0;
    std::vector<float> l = readLeft(looped, 250, 64, &n);
    // Frame 150 has 50 frames left before the loop end. The read stops there, and the caller goes
    // on with another one.
    EXPECT_EQ(n, 50);
    EXPECT_EQ(l[0], rampValue(150, 1000));
    l = readLeft(looped, 150, 64, &n);
    EXPECT_EQ(n, 50);
    l = readLeft(looped, 200, 300, &n);
    EXPECT_EQ(n, 100);
    EXPECT_EQ(l[0], rampValue(100, 1000));
    EXPECT_EQ(l[99], rampValue(199, 1000));
    EXPECT_EQ(looped.getLevelAt(1300), inner.getLevelAt(100));

    looped.requestRange(2, 250, 20);   // inside one pass
    // Frames 180 to 243 need both the tail and the head of the loop. One request for all of 100 to
    // 199 covers both pieces.
    looped.requestRange(2, 180, 64);   // crosses the loop end: the whole loop
    ASSERT_EQ(inner.requests.size(), 2u);
    EXPECT_EQ(inner.requests[0].offset, 150);
    EXPECT_EQ(inner.requests[0].count, 20);
    EXPECT_EQ(inner.requests[1].offset, 100);
    EXPECT_EQ(inner.requests[1].count, 100);
}

// With a block-coded inner source and loop points off the block grid, the wrapped frames
// still come from exactly the wrapped position.
TEST(LoopedSample, WrapsExactlyOverBlockSources) {
    RampSource inner(4000, 64);
    cAELoopedSample looped(&inner, 1000, 3000);
    // The first position after the loop end, one slightly later, the last frame of the second pass
    // and the start of the third. With a loop of 2000 they wrap to 1000, 1010, 2999 and 1000.
    for (int offset : {3000, 3010, 4999, 5000}) {
        for (int count : {1, 10, 64, 300}) {
            int n = 0;
            std::vector<float> l = readLeft(looped, offset, count, &n);
            ASSERT_GT(n, 0) << offset << "," << count;
            const int wrapped = 1000 + (offset - 1000) % 2000;
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(l[size_t(i)], rampValue(wrapped + i, 4000)) << offset << "," << count;
            EXPECT_LE(wrapped + n, 3000);
        }
    }
    // Position 3010 wraps to 1010, whose block starts at 960, outside the loop, so it is returned
    // unchanged. In the first pass 960 is an ordinary position leading up to the loop, and
    // aligning to it is right.
    EXPECT_EQ(looped.alignPosition(3010), 3010);
    EXPECT_EQ(looped.alignPosition(1010), 960);
}

}  // namespace
