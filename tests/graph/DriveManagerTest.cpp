// The drive manager, and blocks that leave the graph's services when destroyed
// while the graph lives.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
            tick += 64;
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
