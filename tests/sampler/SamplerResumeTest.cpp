// A sampler built before the process knew its stroke types looks them up again in resume, on
// the host's thread, while our idle tick may be checking the kit on its own: the tick never
// reads the ids half written nor takes a piece that resume drops under it, and the kit never
// counts as in before the stacks found then are taken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "SamplerTestFakes.h"
#include "VqAudioEngine.h"

namespace samplerresume {

using SamplerTest::cFakeGlobals;
using SamplerTest::cFakeStack;
using SamplerTest::cSamplerModel;

// Globals whose stroke types are unknown until the process scanned its stacks.
class cLateStrokeTypes : public cFakeGlobals {
public:
    int32_t strokeTypeNameToId(const std::string& name) override
    {
        return fScanned.load() ? cFakeGlobals::strokeTypeNameToId(name) : -1;
    }
    std::atomic<bool> fScanned{false};
};

// As the offline wait reads it: loading cleared, and every request made counted as loaded.
bool kitIn(const cSamplerModel& model)
{
    return model.get("Smp_LoadingData") == 0.0f && model.get("Smp_LoadedRequests") == model.get("Smp_KitRequests");
}

// Each routed part of the stack has one user (the slot that has its piece in), the others none.
bool takenOnce(const cFakeStack& stack)
{
    bool any = false;
    for (int32_t users : stack.fUsers) {
        if (users != 0 && users != 1)
            return false;
        any = any || users == 1;
    }
    return any;
}

bool untaken(const cFakeStack& stack)
{
    for (int32_t users : stack.fUsers)
        if (users != 0)
            return false;
    return true;
}

std::string usersText(const cFakeStack& stack)
{
    std::string text;
    for (int32_t users : stack.fUsers)
        text += std::to_string(users) + " ";
    return text;
}

struct sRig {
    sRig()
    {
        model.fGlobals = globals;
        const int32_t stroke = globals->addStrokeType("A");
        five = globals->addStack(5, stroke);
        six = globals->addStack(6, stroke);
        model.set("Smp_Kick_KPSelection", 5.0f);
        engine = std::make_unique<Block::cVqAudioEngine>(std::make_shared<Block::scAEGlobals>(),
                                                         model.data(SamplerTest::smallKitConf()));
        kick = engine->getSlotParams(0);
    }
    void tick() { model.set("IdleTimerTick", ++ticks); }
    bool tickUntilIn()
    {
        for (int i = 0; i < 20 && !kitIn(model); ++i)
            tick();
        return kitIn(model);
    }

    std::shared_ptr<cLateStrokeTypes> globals = std::make_shared<cLateStrokeTypes>();
    cSamplerModel model;
    std::shared_ptr<cFakeStack> five;
    std::shared_ptr<cFakeStack> six;
    std::unique_ptr<Block::cVqAudioEngine> engine;
    Block::cAEKPSlotParams* kick = nullptr;
    float ticks = 0.0f;
};

TEST(SamplerResume, StrokeTypesFoundInResumeKeepTheKitOutUntilTheirStacksAreTaken)
{
    sRig rig;
    ASSERT_NE(rig.kick, nullptr);
    ASSERT_EQ(rig.kick->getName(), "Kick");
    // No stroke type known: the piece is in, with no stack to load.
    ASSERT_TRUE(rig.tickUntilIn());
    EXPECT_EQ(rig.kick->getCurrentKitPiece(Block::kKindMain), 5);
    EXPECT_TRUE(untaken(*rig.five));

    rig.globals->fScanned.store(true);
    rig.engine->prepare(44100.0f);
    EXPECT_FALSE(kitIn(rig.model)) << "the kit counts as in before the stacks found in resume are taken";

    ASSERT_TRUE(rig.tickUntilIn());
    EXPECT_EQ(rig.kick->getCurrentKitPiece(Block::kKindMain), 5);
    EXPECT_TRUE(takenOnce(*rig.five)) << usersText(*rig.five);
    EXPECT_FALSE(rig.five->fLoadRequests.empty());
}

// Resume beside a tick that keeps swapping the kick's piece (each swap reads the ids and
// restarts the loading count). The thread sanitizer sees any unordered access; in every build
// the users the stacks are left with must match the piece that is in.
TEST(SamplerResume, ResumeBesideTheIdleTickLeavesTheStacksUsersRight)
{
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        sRig rig;
        ASSERT_TRUE(rig.tickUntilIn());
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        std::thread ticker([&] {
            for (int i = 0; !stop.load(); ++i) {
                rig.model.set("Smp_Kick_KPSelection", i % 2 ? 5.0f : 6.0f);
                rig.model.flush();
                rig.tick();
                swaps.fetch_add(1);
            }
        });
        while (swaps.load() < 20)
            std::this_thread::yield();
        rig.globals->fScanned.store(true);
        rig.engine->prepare(44100.0f);
        const int after = swaps.load();
        while (swaps.load() < after + 20)
            std::this_thread::yield();
        stop.store(true);
        ticker.join();

        rig.model.set("Smp_Kick_KPSelection", 5.0f);
        rig.model.flush();
        ASSERT_TRUE(rig.tickUntilIn());
        ASSERT_EQ(rig.kick->getCurrentKitPiece(Block::kKindMain), 5);
        EXPECT_TRUE(takenOnce(*rig.five)) << usersText(*rig.five);
        EXPECT_TRUE(untaken(*rig.six)) << usersText(*rig.six);
    }
}

}  // namespace samplerresume
