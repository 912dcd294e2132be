// Kit piece requests come on the audio thread while the idle tick checks the kit and clears
// "LoadingData": whoever waits for the kit must not take a request made between the two
// steps for a kit that is in.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "SamplerTestFakes.h"
#include "VqAudioEngine.h"
#include "../samples/SampleTestUtils.h"

using namespace SamplerTest;

namespace {

// A sample manager that runs a step of the test while a tick asks it whether it is idle: the
// tick has checked the slots' requests then, and has not cleared "LoadingData" yet.
class cManagerWithStepInQuery : public sampletest::RecordingManager {
public:
    bool isIdle() override
    {
        std::function<void()> step = std::move(fStepInQuery);
        fStepInQuery = nullptr;
        if (step)
            step();
        return true;
    }
    std::function<void()> fStepInQuery;
};

// As the offline wait reads it: loading cleared, and every request made counted as loaded.
bool kitCountsAsIn(const cSamplerModel& model)
{
    return model.get("Smp_LoadingData") == 0.0f && model.get("Smp_LoadedRequests") == model.get("Smp_KitRequests");
}

TEST(SamplerKitRequest, ARequestMadeWhileATickClearsTheLoadingKeepsTheKitOut)
{
    struct sCase {
        const char* name;
        float pieceAfter;  // the kick's piece asked for once the request was made
    };
    for (const sCase& c : {sCase{"the new piece stays asked for", 7.0f}, sCase{"the request goes back", 5.0f}}) {
        SCOPED_TRACE(c.name);
        cSamplerModel model;
        float ticks = 0.0f;
        auto tick = [&] { model.set("IdleTimerTick", ++ticks); };
        const int32_t stroke = model.fGlobals->addStrokeType("A");
        model.fGlobals->addStack(5, stroke);
        model.fGlobals->addStack(7, stroke);
        auto manager = std::make_shared<cManagerWithStepInQuery>();
        model.fGlobals->setSampleManager(manager);
        model.set("Smp_Kick_KPSelection", 5.0f);
        Block::cVqAudioEngine engine(std::make_shared<Block::scAEGlobals>(), model.data(smallKitConf()));
        Block::cAEKPSlotParams* kick = engine.getSlotParams(0);
        ASSERT_NE(kick, nullptr);
        ASSERT_EQ(kick->getName(), "Kick");

        // The first tick swaps piece 5 in and finds it loaded; the second clears "LoadingData",
        // and a request comes in while it asks the manager.
        tick();
        ASSERT_EQ(kick->getCurrentKitPiece(Block::kKindMain), 5);
        ASSERT_EQ(model.get("Smp_LoadingData"), 1.0f);
        ASSERT_EQ(model.get("Smp_LoadingProgress"), 1.0f);
        manager->fStepInQuery = [&] {
            model.set("Smp_Kick_KPSelection", 7.0f);
            model.flush();
        };
        tick();
        ASSERT_EQ(manager->fStepInQuery, nullptr) << "the tick did not ask the manager";
        EXPECT_EQ(kick->getRequestedKitPiece(Block::kKindMain), 7);
        EXPECT_EQ(kick->getCurrentKitPiece(Block::kKindMain), 5);
        EXPECT_FALSE(kitCountsAsIn(model)) << "piece 7 was asked for and is not swapped in";

        // The next ticks swap in what is asked for then, and the kit is in again.
        model.set("Smp_Kick_KPSelection", c.pieceAfter);
        model.flush();
        for (int i = 0; i < 10 && !kitCountsAsIn(model); ++i)
            tick();
        EXPECT_TRUE(kitCountsAsIn(model));
        EXPECT_EQ(kick->getCurrentKitPiece(Block::kKindMain), static_cast<int32_t>(c.pieceAfter));
    }
}

}  // namespace
