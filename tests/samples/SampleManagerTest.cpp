/*
 * Drives the sample manager from registration through background loading to unloading. Tests
 * register sources, queue load jobs directly or through requestRange, and poll with waitFor until
 * the worker thread has acted. A gate source can hold the worker inside one load step, which lets
 * a test fill and inspect the queue while nothing drains it. Use counts steer unloading: a test
 * takes a use before it requests data, and giving back the last one queues a release that the
 * worker carries out. Trace lines reveal steps that the manager's results do not show.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "AELoopedSample.h"
#include "AEQespSample.h"
#include "AERawSample.h"
#include "AESampleManager.h"
#include "AEWavSample.h"
#include "AESplicedSample.h"
#include "QespFile.h"
#include "LogUtils.h"
#include "SampleTestUtils.h"

using namespace sampletest;
using namespace std::chrono_literals;

namespace {

// Verbose trace lines that contain a text, while the collector lives.
class TraceCollector {
public:
    // The callback is set before tracing goes on, and the destructor undoes this in reverse, so
    // tracing is not enabled without a target. The callback holds this object's address, and the
    // destructor clears it, so collectors must not overlap.
    TraceCollector() {
        setTraceCallback(&TraceCollector::collect, reinterpret_cast<intptr_t>(this));
        setTraceEnabled(true);
    }
    ~TraceCollector() {
        setTraceEnabled(false);
        setTraceCallback(nullptr, 0);
    }
    // Returns copies made under the lock, so a test can look at them while other threads go on
    // tracing.
    std::vector<std::string> matching(const char* text) {
        std::lock_guard<std::mutex> lock(fMutex);
        std::vector<std::string> out;
        for (const std::string& line : fLines)
            if (line.find(text) != std::string::npos)
                out.push_back(line);
        return out;
    }

private:
    static void collect(const char* line, intptr_t self) {
        auto* c = reinterpret_cast<TraceCollector*>(self);
        std::lock_guard<std::mutex> lock(c->fMutex);
        // A waiting pusher can trace over and over; the cap bounds memory and keeps the earliest
        // 2000 lines, dropping later ones.
        if (c->fLines.size() < 2000)
            c->fLines.push_back(line);
    }
    std::mutex fMutex;
    std::vector<std::string> fLines;
};

// A source whose load steps are logged, and which can hold the worker inside a step.
class GateSource : public RampSource {
public:
    GateSource() : RampSource(1000) {}
    // Runs on the worker thread. With the gate closed it polls in 1 ms sleeps, so a test must open
    // the gate before the worker can end its step. The job is logged before the throw, so a
    // failing job still appears in the log.
    int serviceLoadRequest(const sSampleLoadJob& job, int progress) override {
        inService.store(true);
        while (!open.load())
            std::this_thread::sleep_for(1ms);
        inService.store(false);
        std::lock_guard<std::mutex> lock(mutex);
        served.push_back(job);
        if (job.firstCluster < 0)
            throw std::runtime_error("bad job");
        // Progress reaches the cluster count in one call: a one-cluster job starting at 0 gives
        // max(1, 1) = 1. That is why the log holds one entry per job served.
        return std::max(progress + 1, job.clusterCount);
    }
    std::vector<sSampleLoadJob> log() {
        std::lock_guard<std::mutex> lock(mutex);
        return served;
    }
    // Set by the test thread and polled by the worker, hence atomic; the log is guarded by the
    // mutex instead.
    std::atomic<bool> open{true};
    std::atomic<bool> inService{false};
    std::mutex mutex;
    std::vector<sSampleLoadJob> served;
};

// The job carries a plain pointer, so the source must outlive its time in the queue and in the
// worker.
sSampleLoadJob makeJob(iAESampleDataSupplier* s, int priority, int64_t key, int first = 0,
                       int count = 1) {
    sSampleLoadJob j;
    j.priority = priority;
    j.locationKey = key;
    j.sample = s;
    j.firstCluster = first;
    j.clusterCount = count;
    return j;
}

// ---- Registration ----

TEST(SampleManager, RegistersScannedSampleFilesByBaseName) {
    TempFolder folder;
    folder.write("Kick.wav", makeWav16(1, 44100, {100, 200, 300}));
    folder.write("kick.qesp", makeQesp(100, 2));
    folder.write("snare.qesp", makeQesp(3000, 2));
    folder.write("snare.pre", {1, 2, 3});
    folder.write("tom.QESP", makeQesp(3000, 1));
    folder.write("readme.txt", {1});
    folder.write("noextension", {1});
    folder.write("bad.wav", {'R', 'I', 'F', 'F'});
    auto catalog = std::make_shared<cVqExternalResourceCatalog>(folder.widePath());
    auto manager = createSampleManager();
    std::shared_ptr<iAESampleManager> asInterface = manager;
    iScanForResourcesAction* scan = manager->asScanForResourcesAction();
    // Plays the part of the folder scan: the folder prefix, the file name and a reference to its
    // entry. The order of the calls matters, since the first file of a base name is kept.
    auto found = [&](const std::string& name) {
        int buffer[kVqResourceNameBufferSize];
        wideStringToIntArray(utf8ToWideString(name.c_str()), kVqResourceNameBufferSize - 1, buffer);
        scan->onResourceFound("Kits/", name, sResourceEntryRef(catalog, catalog->findIndex(buffer)));
    };
    for (const char* name : {"Kick.wav", "kick.qesp", "snare.qesp", "tom.QESP", "readme.txt", "noextension"})
        found(name);
    // An empty name is passed over even though its entry is valid: it adds neither an error nor a
    // sample below.
    scan->onResourceFound("Kits/", "", sResourceEntryRef(catalog, 0));
    // A streamed file's header is read side by side with the others': its error comes once the
    // scan is over, and the file is not registered.
    found("bad.wav");
    const std::vector<std::string> errors = manager->finishRegistration();
    ASSERT_EQ(errors.size(), 1u);
    // rfind with start 0 can match at the front only, so this tests for a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(errors[0].rfind("Kits/bad.wav: ", 0), 0u) << errors[0];
    EXPECT_TRUE(manager->finishRegistration().empty()) << "an error reported twice";
    // Kick.wav, snare.qesp and tom.QESP remain. kick.qesp loses to the earlier file of that base
    // name, the text file and the name without extension are ignored, and bad.wav failed.
    EXPECT_EQ(manager->getRegisteredCount(), 3);

    iAESampleDataSupplier* kick = asInterface->findSample("KICK");
    ASSERT_NE(kick, nullptr);
    EXPECT_NE(dynamic_cast<cAEWavSample*>(kick), nullptr);  // the first file found wins
    EXPECT_EQ(kick->getLength(), 3);
    EXPECT_EQ(manager->findSample("readme"), nullptr);

    // Lookup ignores case, but the sample keeps the spelling of its file.
    auto* snare = dynamic_cast<cAEQespSample*>(manager->findSample("Snare"));
    ASSERT_NE(snare, nullptr);
    EXPECT_EQ(snare->getName(), "snare");
    // snare.pre was not reported to the scan; the manager found it through the catalog of the main
    // file.
    EXPECT_TRUE(snare->getRecord().companionEntry.hasCatalog());
    EXPECT_EQ(snare->getRecord().companionEntry.getName(), u"snare.pre");
    // A plain file in a folder has location 0, so the key comes from the folder alone and both
    // files share it.
    const int64_t key = scAESampleManager::computeLocationKey("Kits/", 0);
    EXPECT_EQ(snare->getRecord().mainLocationKey, key);
    EXPECT_EQ(snare->getRecord().companionLocationKey, key);
    auto* tom = dynamic_cast<cAEQespSample*>(manager->findSample("tom"));
    ASSERT_NE(tom, nullptr);
    // With no .pre file beside it, the companion stays a default reference, with no catalog and
    // index -1.
    EXPECT_FALSE(tom->getRecord().companionEntry.hasCatalog());
    EXPECT_EQ(tom->getRecord().companionEntry.getIndex(), -1);
}

TEST(SampleManager, LocationKeysOrderByFolderThenPosition) {
    const uint64_t hash = hashWideString(narrowToWide("Packs/Kit.tarnbox/"));
    // The folder's hash fills the upper 32 bits and the position in units of 1024 bytes the lower:
    // 5 * 1024 + 1000 = 6120, and 6120 >> 10 = 5.
    EXPECT_EQ(scAESampleManager::computeLocationKey("Packs/Kit.tarnbox/", 5 * 1024 + 1000),
              int64_t(hash << 32) | 5);
    auto catalog = std::make_shared<MemoryCatalog>();
    // A position beyond 32 bits: 3 << 32, shifted right by 10, is 3 << 22 and fits the lower half
    // of the key. Cutting the position to 32 bits before the shift would leave 0.
    const int32_t a = catalog->add("a.qesp", makeQesp(10, 2), int64_t(3) << 32);
    auto manager = createSampleManager();
    manager->onResourceFound("x/", "a.qesp", sResourceEntryRef(catalog, a));
    auto* sample = dynamic_cast<cAEQespSample*>(manager->findSample("a"));
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->getRecord().mainLocationKey,
              scAESampleManager::computeLocationKey("x/", int64_t(3) << 32));
    EXPECT_EQ(sample->getRecord().mainLocationKey & 0xFFFFFFFF, (int64_t(3) << 32) >> 10);
}

TEST(SampleManager, MakesEachSplicedAndLoopedSourceOnce) {
    auto manager = createSampleManager();
    auto left = std::make_shared<std::vector<float>>(4000, 0.5f);
    ASSERT_TRUE(manager->registerSample("a", std::unique_ptr<iAESampleDataSupplier>(new cAERawSample(44100, left, left))));
    ASSERT_TRUE(manager->registerSample("b", std::unique_ptr<iAESampleDataSupplier>(new cAERawSample(44100, left, left))));
    // Registration ignores case too: the name is taken by "a", so the call reports false and the
    // first source stays.
    EXPECT_FALSE(manager->registerSample("A", std::unique_ptr<iAESampleDataSupplier>(new cAERawSample(44100, left, left))));
    iAESampleDataSupplier* a = manager->findSample("a");
    iAESampleDataSupplier* b = manager->findSample("b");

    iAESampleDataSupplier* loop1 = manager->getLoopedSample(a, 100, 200);
    EXPECT_EQ(manager->getLoopedSample(a, 100, 200), loop1);
    // The derived source is registered under its own name, so a plain lookup finds it as well.
    EXPECT_EQ(manager->findSample(loop1->getName()), loop1);
    EXPECT_NE(manager->getLoopedSample(a, 100, 300), loop1);

    iAESampleDataSupplier* splice1 = manager->getSplicedSample(a, 1000, b, 300);
    EXPECT_EQ(manager->getSplicedSample(a, 1000, b, 300), splice1);
    // Same parts at other points: the name is the same, the source must not be.
    iAESampleDataSupplier* splice2 = manager->getSplicedSample(a, 2000, b, 300);
    EXPECT_NE(splice2, splice1);
    EXPECT_EQ(splice2->getName(), splice1->getName());
    EXPECT_EQ(dynamic_cast<cAESplicedSample*>(splice2)->getSplicePoint(), 2000);
    // Both splices share a name, so a lookup by name alone could not tell them apart; the splice
    // point has to be compared too.
    EXPECT_EQ(manager->getSplicedSample(a, 2000, b, 300), splice2);

    // In turn an empty loop, one that ends before it starts, and one that starts before the first
    // frame.
    for (auto bad : {std::make_pair(100, 100), std::make_pair(300, 200), std::make_pair(-1, 10)})
        EXPECT_THROW(manager->getLoopedSample(a, bad.first, bad.second), xVqFormatException);
    EXPECT_THROW(manager->getLoopedSample(nullptr, 0, 10), xVqFormatException);
    EXPECT_THROW(manager->getSplicedSample(a, 10, nullptr, 0), xVqFormatException);
    EXPECT_THROW(manager->getSplicedSample(a, -10, b, 0), xVqFormatException);
}

// ---- Worker ----

TEST(SampleManager, WorkerServesByPriorityThenLocation) {
    auto manager = createSampleManager();
    GateSource gate;
    GateSource logged;
    // Closed before the start, so the first job pins the worker and the batch below is queued as a
    // whole before a choice is made. Without this the order would depend on timing.
    gate.open.store(false);
    manager->start();
    const sSampleLoadJob hold = makeJob(&gate, 1, 0);
    manager->pushJobs(1, &hold);
    ASSERT_TRUE(waitFor([&] { return gate.inService.load(); }));
    EXPECT_FALSE(manager->isIdle());  // a step runs, although the ring is empty
    // The first job leaves the sweep at key 0. Priority 1 then takes 10 and 20, and the failing
    // job brings it back to 0. Priority 3 goes 10, 30 and wraps to -10; from there priority 4
    // takes 1 and 5. Had the failing job not moved the sweep, priority 3 would have begun at 30.
    const std::vector<sSampleLoadJob> jobs = {
        makeJob(&logged, 4, 5), makeJob(&logged, 3, 30), makeJob(&logged, 3, -10),
        makeJob(&logged, 1, 20), makeJob(&logged, 3, 10), makeJob(&logged, 1, 10),
        makeJob(&logged, 9, 1),   // clamped to 4
        makeJob(&logged, 1, 10),  // equal to a queued one: queued once
        makeJob(&logged, 2, 0, -1),  // throws: removed, the worker goes on
    };
    manager->pushJobs(int(jobs.size()), jobs.data());
    gate.open.store(true);
    ASSERT_TRUE(waitFor([&] { return manager->isIdle(); }));
    const std::vector<sSampleLoadJob> served = logged.log();
    std::vector<std::pair<int, int64_t>> order;
    for (const sSampleLoadJob& j : served)
        order.push_back({j.priority, j.locationKey});
    // Within a priority the sweep goes on from where the last job lay, wrapping round.
    const std::vector<std::pair<int, int64_t>> want = {{1, 10}, {1, 20}, {2, 0}, {3, 10},
                                                       {3, 30}, {3, -10}, {4, 1}, {4, 5}};
    EXPECT_EQ(order, want);
    // The sources are declared after the manager and so are destroyed before it; stopping here
    // ends the worker while they still exist.
    manager->stop();
    EXPECT_TRUE(manager->isStopped());
}

TEST(SampleManager, FullJobRingMakesThePusherWaitForTheWorker) {
    auto manager = createSampleManager();
    GateSource gate;
    GateSource many;
    gate.open.store(false);
    manager->start();
    const sSampleLoadJob hold = makeJob(&gate, 1, 0);
    manager->pushJobs(1, &hold);
    ASSERT_TRUE(waitFor([&] { return gate.inService.load(); }));
    // The first cluster differs from job to job, because equal jobs are queued once and would not
    // fill the ring.
    std::vector<sSampleLoadJob> jobs;
    for (int i = 0; i < 70000; ++i)
        jobs.push_back(makeJob(&many, 4, 0, i));
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
        TraceCollector traces;
        std::thread pusher([&] {
            manager->pushJobs(int(jobs.size()), jobs.data());
            done.set_value();
        });
        // The ring takes 65536 jobs, so 70000 - 65536 = 4464 are left over. Two lines with 0
        // pushed show that the pusher came back and found no room again.
        ASSERT_TRUE(waitFor([&] { return traces.matching("Pushed 0 out of 4464").size() >= 2; }));
        EXPECT_EQ(traces.matching("Pushed 65536 out of 70000").size(), 1u);
        // The holding job no longer counts: the worker took it out of the ring when it began the
        // step.
        EXPECT_EQ(manager->getQueuedJobCount(), 65536);
        EXPECT_EQ(finished.wait_for(0ms), std::future_status::timeout);  // still waiting
        // Tracing goes off before the gate opens, so the collector does not gather lines while the
        // backlog drains.
        setTraceEnabled(false);
        gate.open.store(true);
        // Joined inside the block, since the thread uses the jobs and the promise by reference.
        pusher.join();
    }
    ASSERT_TRUE(waitFor([&] { return manager->isIdle(); }, 20000ms));
    EXPECT_EQ(many.log().size(), 70000u);  // nothing dropped
    manager->stop();
}

TEST(SampleManager, AStoppedOrIdleWorkerNeverMakesAPusherSpin) {
    GateSource many;
    std::vector<sSampleLoadJob> jobs;
    for (int i = 0; i < 70000; ++i)
        jobs.push_back(makeJob(&many, 2, 0, i));
    {
        // Never started: what fits is queued, the rest is dropped at once.
        auto manager = createSampleManager();
        // Pushing from another thread lets the test see a push that does not return as a timeout.
        auto pushed = std::async(std::launch::async, [&] { manager->pushJobs(int(jobs.size()), jobs.data()); });
        ASSERT_EQ(pushed.wait_for(5s), std::future_status::ready);
        // 65536 of the 70000 jobs fit; the other 4464 are gone, because no worker exists that
        // could make room.
        EXPECT_EQ(manager->getQueuedJobCount(), 65536);
    }
    // Stopped while a pusher waits for room.
    auto manager = createSampleManager();
    GateSource gate;
    gate.open.store(false);
    manager->start();
    const sSampleLoadJob hold = makeJob(&gate, 1, 0);
    manager->pushJobs(1, &hold);
    ASSERT_TRUE(waitFor([&] { return gate.inService.load(); }));
    auto pushed = std::async(std::launch::async, [&] { manager->pushJobs(int(jobs.size()), jobs.data()); });
    // A full ring means the pusher still holds the 4464 jobs that did not fit.
    ASSERT_TRUE(waitFor([&] { return manager->getQueuedJobCount() == 65536; }));
    // The worker is still held in its step, so stop gets a thread of its own and the test can go
    // on to open the gate.
    auto stopped = std::async(std::launch::async, [&] { manager->stop(); });
    // Checked while the gate is still closed: the stop itself must free the pusher, without
    // waiting for the worker to make room.
    EXPECT_EQ(pushed.wait_for(5s), std::future_status::ready);
    gate.open.store(true);  // the worker finishes its step and sees the stop
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    // Stopping empties the queue, and from then on releases are refused and jobs dropped, as the
    // lines below check.
    EXPECT_EQ(manager->getQueuedJobCount(), 0);
    std::atomic<int32_t> generation{0};
    EXPECT_FALSE(manager->pushRelease(&many, generation));
    manager->pushJobs(1, jobs.data());
    EXPECT_EQ(manager->getQueuedJobCount(), 0);
}

// End to end: a compressed file in a folder is loaded on request, read, and unloaded when
// its last user goes.
TEST(SampleManager, LoadsOnRequestAndUnloadsAfterTheLastUser) {
    TempFolder folder;
    const std::vector<uint8_t> bytes = makeQesp(40000, 2);
    folder.write("ride.qesp", bytes);
    auto catalog = std::make_shared<cVqExternalResourceCatalog>(folder.widePath());
    auto manager = createSampleManager();
    manager->onResourceFound("", "ride.qesp", sResourceEntryRef(catalog, 0));
    auto* ride = dynamic_cast<cAEQespSample*>(manager->findSample("ride"));
    ASSERT_NE(ride, nullptr);
    manager->start();
    ride->addUsers(1);
    // A length of -1 reaches to the end of the file. The whole file is asked for at priority 3
    // first, then 64 frames at the more urgent priority 1, so the two requests overlap.
    ride->requestRange(3, 0, -1);
    ride->requestRange(1, 30000, 64);
    ASSERT_TRUE(waitFor([&] { return ride->isRangeLoaded(0, 40000); }));
    EXPECT_TRUE(waitFor([&] { return manager->isIdle(); }));
    // Decoding the same bytes directly gives a reference that does not pass through the manager or
    // its worker.
    cQespFileView view(bytes.data(), bytes.size());
    std::vector<float> want(2048), wantRight(2048), got(2048), gotRight(2048);
    view.readFrames(30720, 2048, want.data(), wantRight.data());
    ASSERT_EQ(ride->ReadStereo(30720, 2048, got.data(), gotRight.data()), 2048);
    EXPECT_EQ(got, want);
    ride->addUsers(-1);
    // Releases do not wake the worker: it takes them within its idle wait.
    EXPECT_TRUE(waitFor([&] { return !ride->isOpen(); }, 3000ms));
    // The unload lock is lifted just after the data goes.
    EXPECT_TRUE(waitFor([&] { return ride->getUseCount() == 0; }, 1000ms));
    manager->stop();
}

// A release queued before the worker starts still frees the data once it runs.
TEST(SampleManager, ReleasesQueuedBeforeTheStartStillApply) {
    auto catalog = std::make_shared<MemoryCatalog>();
    const int32_t index = catalog->add("hat.qesp", makeQesp(5000, 2));
    auto manager = createSampleManager();
    manager->onResourceFound("", "hat.qesp", sResourceEntryRef(catalog, index));
    auto* hat = dynamic_cast<cAEQespSample*>(manager->findSample("hat"));
    ASSERT_NE(hat, nullptr);
    hat->addUsers(1);
    // The load step is called on the test's own thread, so the data is in memory although no
    // worker has run yet.
    hat->serviceLoadRequest(makeJob(hat, 1, 0, 0, kSampleLoadToEnd), 0);
    ASSERT_TRUE(hat->isOpen());
    // The last use goes while nobody can serve the release; it has to wait in the queue until the
    // start below.
    hat->addUsers(-1);
    manager->start();
    EXPECT_TRUE(waitFor([&] { return !hat->isOpen(); }, 3000ms));
}

// Players come and go on two threads while the worker loads and unloads: a reader that holds
// a use and has seen its range loaded always reads the file's frames, never freed memory.
TEST(SampleManager, ReleasesNeverFreeDataUnderAReader) {
    const std::vector<uint8_t> bytes = makeQesp(12000, 2);
    cQespFileView view(bytes.data(), bytes.size());
    std::vector<float> want(12000), wantRight(12000);
    view.readFrames(0, 12000, want.data(), wantRight.data());
    auto catalog = std::make_shared<MemoryCatalog>();
    const int32_t index = catalog->add("crash.qesp", bytes);
    auto manager = createSampleManager();
    manager->onResourceFound("", "crash.qesp", sResourceEntryRef(catalog, index));
    iAESampleDataSupplier* crash = manager->findSample("crash");
    manager->start();
    std::atomic<int> failures{0};
    // Fixed seeds repeat the choices of each thread, though not how the threads interleave.
    // Failures are counted in an atomic and checked after the joins.
    auto player = [&](int seed) {
        std::mt19937 random{static_cast<uint32_t>(seed)};
        float l[256], r[256];
        for (int round = 0; round < 40; ++round) {
            crash->addUsers(1);
            crash->requestRange(1 + int(random() % 4), 0, -1);
            // The wait is bounded, so a load that does not arrive cannot hang the test here; the
            // reads below then judge what is there.
            const auto end = std::chrono::steady_clock::now() + 2s;
            while (!crash->isRangeLoaded(0, 12000) && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            for (int k = 0; k < 8; ++k) {
                // Offsets run from 0 to 45 * 256 = 11520, and the last read ends at 11776, within
                // the 12000 frames. A full count of 256 is therefore due; one step further would
                // end at 12032.
                const int offset = int(random() % 46) * 256;
                if (crash->ReadStereo(offset, 256, l, r) != 256 ||
                    std::memcmp(l, want.data() + offset, sizeof l) != 0)
                    failures.fetch_add(1);
            }
            crash->addUsers(-1);
            // About one round in eight pauses for 0 to 2 ms after giving back its use, which
            // varies whether the release or the next user comes first.
            if (random() % 8 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
        }
    };
    // Each phase ends with every user gone, so the data goes before the next phase loads it.
    auto* q = dynamic_cast<cAEQespSample*>(crash);
    int unloads = 0;
    for (int phase = 0; phase < 4; ++phase) {
        std::thread a(player, 2 * phase + 1), b(player, 2 * phase + 2);
        a.join();
        b.join();
        // With both players joined no use is left, so the data must go within the limit. The count
        // of 4 below means that it did so after each phase.
        unloads += waitFor([&] { return !q->isOpen(); }, 3000ms) ? 1 : 0;
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(unloads, 4);
    manager->stop();
}

// A damaged file's job is dropped with a warning; the worker carries on.
TEST(SampleManager, FailingJobsAreDroppedAndTheWorkerGoesOn) {
    auto catalog = std::make_shared<MemoryCatalog>();
    std::vector<uint8_t> damaged = makeQesp(5000, 2);
    // The damage does not stop registration: the sample is still found by name below, and the
    // error comes when the worker runs its load job.
    damaged[4] = 7;  // channel count
    const int32_t bad = catalog->add("bad.qesp", damaged);
    const int32_t good = catalog->add("good.qesp", makeQesp(5000, 2));
    auto manager = createSampleManager();
    manager->onResourceFound("", "bad.qesp", sResourceEntryRef(catalog, bad));
    manager->onResourceFound("", "good.qesp", sResourceEntryRef(catalog, good));
    iAESampleDataSupplier* b = manager->findSample("bad");
    iAESampleDataSupplier* g = manager->findSample("good");
    // Listening starts before the worker does, so an early warning is not missed.
    TraceCollector traces;
    manager->start();
    b->addUsers(1);
    g->addUsers(1);
    // The bad file is requested first and at the more urgent priority, so its job has failed by
    // the time the good file is loaded.
    b->requestRange(1, 0, -1);
    g->requestRange(2, 0, -1);
    ASSERT_TRUE(waitFor([&] { return g->isRangeLoaded(0, 5000); }));
    EXPECT_FALSE(b->isRangeLoaded(0, 1));
    // One line, not several: the failed job was removed and not tried again.
    EXPECT_EQ(traces.matching("Warning! Exception caught when executing load job bad 0:").size(), 1u);
    float l[64], r[64];
    // A read from a source that could not load still reports the full 64 frames, so the caller
    // needs no error path.
    EXPECT_EQ(b->ReadStereo(0, 64, l, r), 64);
    manager->stop();
}

}  // namespace
