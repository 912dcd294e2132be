// The drive manager, and blocks that leave the graph's services when destroyed
// while the graph lives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include "GainBlock.h"
#include "GraphTestSupport.h"
#include "RoutingBlocks.h"

using namespace GraphTest;

TEST(DriveManager, KeysOrderAndEnabling)
{
    Block::cDriveManager m;
    cDriveProbe gain, sampler, recorder, late;
    EXPECT_EQ(m.registerProcessor(&gain, 40), 40001);
    EXPECT_EQ(m.registerProcessor(&recorder, 80), 80002);
    EXPECT_EQ(m.registerProcessor(&sampler, 60), 60003);
    EXPECT_EQ(Block::registerDrivenBlock(nullptr, &late, 80, 0), -1);
    m.driveAll(0);
    EXPECT_TRUE(gain.fTicks.empty()) << "nothing runs before the list is built";

    m.rebuildList();
    EXPECT_EQ(m.getListKeys(), (std::vector<int32_t>{80002, 60003, 40001}));
    EXPECT_EQ(m.findEntry(80002)->getListIndex(), 0);
    EXPECT_EQ(m.findEntry(40001)->getListIndex(), 2);

    // Registration does not change the run list until it is rebuilt.
    auto shared = std::make_shared<Block::cDriveManager>();
    EXPECT_EQ(Block::registerDrivenBlock(shared, &late, 80, 5), 85001);
    EXPECT_TRUE(shared->getListKeys().empty());

    m.findEntry(60003)->setEnabled(false);
    m.driveAll(64);
    m.findEntry(60003)->setEnabled(true);
    m.driveAll(128);
    EXPECT_EQ(recorder.fTicks, (std::vector<int32_t>{64, 128}));
    EXPECT_EQ(sampler.fTicks, (std::vector<int32_t>{128}));
    EXPECT_EQ(gain.fTicks, (std::vector<int32_t>{64, 128}));

    m.unregisterProcessor(80002);
    m.driveAll(192);
    EXPECT_EQ(recorder.fTicks.size(), 2u) << "gone from the run list at once";
    EXPECT_EQ(m.getListKeys(), (std::vector<int32_t>{60003, 40001}));
    EXPECT_EQ(m.findEntry(80002), nullptr);
    EXPECT_EQ(m.getCounter(), 3);
}

// A list rebuilt for one root holds that root's entries and those of no root; the blocks of
// another root (built, not yet running) stay out, whether registered directly or by a block.
TEST(DriveManager, AListForOneRootLeavesOtherRootsOut)
{
    auto m = std::make_shared<Block::cDriveManager>();
    int rootA = 0, rootB = 0;
    const Block::iBlock* a = reinterpret_cast<const Block::iBlock*>(&rootA);
    const Block::iBlock* b = reinterpret_cast<const Block::iBlock*>(&rootB);
    cDriveProbe inA, inB, inNone, blockInB;
    const int32_t keyA = m->registerProcessor(&inA, 40, 0, a);
    const int32_t keyB = m->registerProcessor(&inB, 60, 0, b);
    const int32_t keyNone = m->registerProcessor(&inNone, 20);
    Block::cConstructData d;
    d.fDriveManager = m;
    d.fDriveRoot = b;
    const std::shared_ptr<Block::cDriveRegistration> registered = Block::registerDriven(d, &blockInB, 80);
    ASSERT_TRUE(registered);
    const int32_t keyBlock = registered->getKey();

    struct sCase {
        const Block::iBlock* root;
        std::vector<int32_t> keys;
    };
    const sCase cases[] = {{a, {keyA, keyNone}},
                           {b, {keyBlock, keyB, keyNone}},
                           {nullptr, {keyNone}}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.root == a ? "a" : c.root == b ? "b" : "none");
        m->rebuildListForRoot(c.root);
        EXPECT_EQ(m->getListKeys(), c.keys);
    }
    m->rebuildListForRoot(a);
    m->driveAll(64);
    EXPECT_EQ(inA.fTicks, (std::vector<int32_t>{64}));
    EXPECT_TRUE(inB.fTicks.empty());
    EXPECT_TRUE(blockInB.fTicks.empty());
    // Without a root every entry runs, as before.
    m->rebuildList();
    EXPECT_EQ(m->getListKeys().size(), 4u);
}

namespace {
class Lifetime : public cGraphFixture {};
}  // namespace

TEST_F(Lifetime, ADestroyedBlockIsNeverDrivenAgain)
{
    auto drives = std::make_shared<int>(0);
    auto probe = Block::makeBlock<cDrivenProbeBlock>(data("P", "test"), drives);
    add("G", "cGain", "#2:Vol");
    prepare();
    EXPECT_EQ(fDrives->getListKeys().size(), 2u);
    run(0);
    EXPECT_EQ(*drives, 1);

    probe.reset();  // the block goes while the graph keeps running
    EXPECT_EQ(fDrives->getListKeys().size(), 1u);
    run(64);
    run(128);
    EXPECT_EQ(*drives, 1);
    prepare();  // a rebuilt list does not bring it back
    run(192);
    EXPECT_EQ(*drives, 1);

    // A whole root released: its driven gain leaves too.
    fRoot.reset();
    fRootC = nullptr;
    EXPECT_TRUE(fDrives->getListKeys().empty());
    EXPECT_EQ(fDrives->getEntryCount(), 0u);
    fDrives->driveAll(256);
}

TEST_F(Lifetime, ListenerRegistrationsLeaveWithTheBlock)
{
    const int32_t vol = fStore->findOrCreate("Vol", Model::kFloatRow);
    add("Sel", "cSelector", "in,2", "Sel_");
    add("G", "cGain", "#2:Vol");
    const int32_t sw = fStore->find("Sel_Switch");
    prepare();
    run(0);

    fStore->setFloat(sw, 1.0f);
    fStore->setFloat(vol, 0.5f);
    EXPECT_EQ(fStore->flushObserver(fListener), 1);
    EXPECT_EQ(fStore->flushObserver(fParams), 1);

    fRoot.reset();
    fRootC = nullptr;
    fStore->setFloat(sw, 0.0f);
    fStore->setFloat(vol, 0.25f);
    EXPECT_EQ(fStore->flushObserver(fListener), 0);
    EXPECT_EQ(fStore->flushObserver(fParams), 0);
}

TEST_F(Lifetime, ListenersQueuedBeforeDestructionAreNotDelivered)
{
    const int32_t vol = fStore->findOrCreate("Vol", Model::kFloatRow);
    auto g = fFactory->create(data("G", "cGain", "#2:Vol"));
    fStore->setFloat(vol, 0.5f);  // queued for the block
    g.reset();
    EXPECT_EQ(fStore->flushObserver(fParams), 0);
}

TEST(LifetimeThreads, BlocksDestroyedWhileTheAudioThreadDrives)
{
    auto manager = std::make_shared<Block::cDriveManager>();
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        int32_t tick = 0;
        while (!stop.load()) {
            manager->driveAll(tick);
            tick = (tick + 64) & 0xFFFFFF;  // the batch tick wraps at 24 bits
        }
    });
    for (int round = 0; round < 200; ++round) {
        std::vector<std::shared_ptr<Block::iBlock>> blocks;
        std::vector<std::shared_ptr<int>> counters;
        for (int i = 0; i < 8; ++i) {
            cConstructData d;
            d.fPath = "Root/P" + std::to_string(i);
            d.fDriveManager = manager;
            counters.push_back(std::make_shared<int>(0));
            blocks.push_back(Block::makeBlock<cDrivenProbeBlock>(d, counters.back()));
        }
        manager->rebuildList();
        std::this_thread::yield();
        blocks.clear();  // each leaves the run list before its memory goes
        EXPECT_TRUE(manager->getListKeys().empty());
    }
    stop.store(true);
    audio.join();
    EXPECT_EQ(manager->getEntryCount(), 0u);
}

TEST(DriveManager, AKeyThatWouldNotFitMovesLaterKeysAboveTheLargest)
{
    Block::cDriveManager m;
    cDriveProbe low, huge, high;
    EXPECT_EQ(m.registerProcessor(&low, 40), 40001);
    // (priority + subPriority) x 1000 is far outside 32 bits.
    EXPECT_EQ(m.registerProcessor(&huge, std::numeric_limits<int32_t>::max(), 1), 40002);
    // A formula key now could meet one given before: keys go on from the largest.
    EXPECT_EQ(m.registerProcessor(&high, 80), 40003);
    m.rebuildList();
    EXPECT_EQ(m.getListKeys(), (std::vector<int32_t>{40002, 40003, 40001})) << "priority order holds";
    EXPECT_EQ(m.findEntry(40003)->getListIndex(), 1);
}

namespace {
// A driven processor that logs its id, so a batch shows who ran and in what order.
class cLoggingProbe : public Block::iProcessor {
public:
    cLoggingProbe(int id, std::vector<int>& log) : fId(id), fLog(log) {}
    void prepare(float) override {}
    void process(int32_t, cAudioBatchBuffer&) override {}
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override { fLog.push_back(fId); }
    void wake(int32_t, int32_t) override {}
    Block::iBlock* asBlock() override { return nullptr; }
    Block::iPortManager* getOwnerPortManager() override { return nullptr; }

private:
    int fId;
    std::vector<int>& fLog;
};

struct cLiveBlock {
    int id;
    int32_t priority;
    std::unique_ptr<cLoggingProbe> probe;
    std::unique_ptr<Block::cDriveRegistration> drive;
};
}  // namespace

// A long session creates and swaps driven blocks for hours: registrations run
// far past the point where the counter reaches into the next priority's keys.
TEST(DriveManager, ManyRegistrationsKeepKeysUniqueAndEveryLiveBlockDrivenOnce)
{
    auto manager = std::make_shared<Block::cDriveManager>();
    const int32_t kPriorities[3] = {40, 60, 80};
    std::mt19937 rng(2024);
    std::vector<int> log;
    std::vector<cLiveBlock> live;
    std::unordered_set<int32_t> keysSeen;
    int registrations = 0;
    int32_t tick = 0;

    // One batch: every live block once, higher priority first, and within one
    // priority the later registration first.
    auto driveBatch = [&](const char* when) {
        std::vector<const cLiveBlock*> order;
        for (const cLiveBlock& b : live)
            order.push_back(&b);
        std::sort(order.begin(), order.end(), [](const cLiveBlock* a, const cLiveBlock* b) {
            return a->priority != b->priority ? a->priority > b->priority : a->id > b->id;
        });
        std::vector<int> expected;
        for (const cLiveBlock* b : order)
            expected.push_back(b->id);
        log.clear();
        manager->driveAll(tick);
        tick += 64;
        ASSERT_EQ(log, expected) << when << ", after " << registrations << " registrations";
    };

    // The first blocks live through the whole session, so later registrations
    // meet their keys once the counter has run a priority's distance further.
    const size_t kKept = 12;
    while (registrations < 100000) {
        // Grow towards a few dozen live blocks, then swap some out.
        const size_t target = kKept + 8 + rng() % 40;
        while (live.size() < target && registrations < 100000) {
            const int id = registrations++;
            const int32_t priority = kPriorities[size_t(id) < kKept ? id % 3 : rng() % 3];
            cLiveBlock b{id, priority, std::make_unique<cLoggingProbe>(id, log), nullptr};
            b.drive = std::make_unique<Block::cDriveRegistration>(manager, b.probe.get(), priority);
            const int32_t key = b.drive->getKey();
            ASSERT_NE(key, -1);
            ASSERT_TRUE(keysSeen.insert(key).second) << "key " << key << " given twice, registration " << id;
            if (id < 999) {
                ASSERT_EQ(key, priority * 1000 + id + 1);
            }
            // The published list still holds the earlier blocks only.
            driveBatch("registered, list not rebuilt");
            if (HasFatalFailure())
                return;
            live.push_back(std::move(b));
            manager->rebuildList();
        }
        for (size_t n = rng() % (live.size() - kKept + 1); n > 0; --n) {
            const size_t victim = kKept + rng() % (live.size() - kKept);
            live[victim].drive.reset();  // leaves the manager before its processor goes
            live[victim].probe.reset();
            live.erase(live.begin() + std::ptrdiff_t(victim));
        }
        driveBatch("blocks removed");
        if (HasFatalFailure())
            return;
        manager->rebuildList();
        driveBatch("list rebuilt");
        if (HasFatalFailure())
            return;
        ASSERT_EQ(manager->getEntryCount(), live.size());
    }
    EXPECT_EQ(manager->getCounter(), 100000);
    live.clear();
    EXPECT_EQ(manager->getEntryCount(), 0u);
    EXPECT_TRUE(manager->getListKeys().empty());
}
