// Kit piece requests come on the audio thread while the idle tick checks the kit and clears
// "LoadingData": whoever waits for the kit must not take a request made between the two
// steps for a kit that is in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Alert.h"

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

// Globals whose stacks come in after the sampler took its pieces (stack files given up at the
// stall limit, read again once they answered): a new generation, and until then the pieces given
// up.
class cGlobalsReadingAgain : public cFakeGlobals {
public:
    uint64_t takeStacksReadAgain() override { return fGeneration; }
    bool getKitGivenUp(std::set<int32_t>& pieces, std::string& reason) override
    {
        pieces = fGivenUp;
        reason = "a file did not answer";
        return !pieces.empty();
    }
    uint64_t fGeneration = 0;
    std::set<int32_t> fGivenUp;
};

class cAlertTexts : public iAlertHandler {
public:
    bool showAlert(const std::string&, const std::string& text) override
    {
        fTexts.push_back(text);
        return true;
    }
    std::vector<std::string> fTexts;
};

int usersOf(const cFakeStack& stack)
{
    int sum = 0;
    for (int32_t users : stack.fUsers) {
        EXPECT_GE(users, 0) << stack.fName;
        sum += users;
    }
    return sum;
}

// The slot whose piece was given up is told once; the stack read again, of a stroke type the
// sampler did not know, is taken at the next tick with no new prepare, and when the piece goes,
// each stack loses the users it had.
TEST(SamplerKitRequest, StacksReadAgainAreTakenAtATickAndLetGoWithThePiece)
{
    resetAlertStateForTesting();
    cAlertTexts alerts;
    setAlertHandler(&alerts);
    cSamplerModel model;
    auto globals = std::make_shared<cGlobalsReadingAgain>();
    model.fGlobals = globals;
    float ticks = 0.0f;
    auto tick = [&] {
        model.set("IdleTimerTick", ++ticks);
        showPostedAlert();
    };
    const std::shared_ptr<cFakeStack> hit = globals->addStack(5, globals->addStrokeType("A"));
    globals->fGivenUp = {5};
    model.set("Smp_Kick_KPSelection", 5.0f);
    Block::cVqAudioEngine engine(std::make_shared<Block::scAEGlobals>(),
                                 model.data(smallKitConf("36\tKick\tA\n37\tKick\tB\n")));
    engine.prepare(48000.0f);
    Block::cAEKPSlotParams* kick = engine.getSlotParams(0);
    ASSERT_NE(kick, nullptr);
    tick();
    tick();
    ASSERT_EQ(kick->getCurrentKitPiece(Block::kKindMain), 5);
    const int hitUsers = usersOf(*hit);
    EXPECT_GT(hitUsers, 0);
    ASSERT_EQ(alerts.fTexts.size(), 1u);
    EXPECT_NE(alerts.fTexts[0].find("- Kick"), std::string::npos) << alerts.fTexts[0];
    EXPECT_EQ(alerts.fTexts[0].find("- Snare"), std::string::npos) << alerts.fTexts[0];

    const std::shared_ptr<cFakeStack> readAgain = globals->addStack(5, globals->addStrokeType("B"));
    globals->fGivenUp.clear();
    ++globals->fGeneration;
    tick();
    EXPECT_EQ(usersOf(*readAgain), hitUsers);
    EXPECT_FALSE(readAgain->fLoadRequests.empty());
    EXPECT_EQ(usersOf(*hit), hitUsers);
    EXPECT_EQ(model.get("Smp_LoadingData"), 1.0f) << "whoever waits for the kit waits for the stack read again";

    model.set("Smp_Kick_KPSelection", 0.0f);
    model.flush();
    tick();
    EXPECT_EQ(kick->getCurrentKitPiece(Block::kKindMain), 0);
    EXPECT_EQ(usersOf(*hit), 0);
    EXPECT_EQ(usersOf(*readAgain), 0);
    EXPECT_EQ(alerts.fTexts.size(), 1u);
    setAlertHandler(nullptr);
    resetAlertStateForTesting();
}

}  // namespace
