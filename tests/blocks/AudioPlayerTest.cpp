// The audio player: Play on and off with its one fade batch, the end of a sample, loops,
// gain 0, a new or repeated "File", and names the sample manager does not know.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "AERawSample.h"
#include "AESampleManager.h"
#include "AudioPlayerBlock.h"
#include "StubGlobals.h"
#include "graph/GraphTestSupport.h"
#include "sampler/SamplerTestFakes.h"

using namespace GraphTest;
using Block::kBatchFrames;

namespace {

// 15 batches cover 960 frames, so the 16th holds the last 40 frames of the ramp followed by 24
// zeros. rampLeft() returns 0 outside the ramp, so it describes that batch too.
constexpr int kRampFrames = 1000;  // ends 40 frames into the 16th batch

// Frame n of the registered ramp: left (n + 1) / 1000, right the negative.
float rampLeft(int n) { return n >= 0 && n < kRampFrames ? static_cast<float>(n + 1) * 0.001f : 0.0f; }

// The tests write rows under "P_", run batches with next() and compare them with the ramp. Since
// each ramp frame has its own value, a batch reveals the exact position it was read from.
class Player : public cGraphFixture {
protected:
    void SetUp() override
    {
        cGraphFixture::SetUp();
        auto l = std::make_shared<std::vector<float>>(kRampFrames);
        auto r = std::make_shared<std::vector<float>>(kRampFrames);
        for (int n = 0; n < kRampFrames; ++n) {
            (*l)[size_t(n)] = rampLeft(n);
            (*r)[size_t(n)] = -rampLeft(n);
        }
        // The sample rate equals the 44100 Hz used by makePlayer(), so output frames and sample
        // frames match one to one. PlaysAtTheEngineRate departs from this on purpose.
        fManager->registerSample("Ramp", std::make_unique<cAERawSample>(44100.0f, l, r));
        // Both channels share one vector of 0.5. The ramp's right channel is negative, so a right
        // sample of 0.5 can only come from this one.
        auto c = std::make_shared<std::vector<float>>(kRampFrames * 4, 0.5f);
        fManager->registerSample("Half", std::make_unique<cAERawSample>(44100.0f, c, c));
        auto loading = std::make_unique<SamplerTest::cFakeSource>("Loading", 0.25f, 5000);
        loading->fLoaded = false;
        // The raw pointer is taken before the move, because ownership then passes to the manager.
        // It stays usable because fManager lives as long as the fixture.
        fLoading = loading.get();
        fManager->registerSample("Loading", std::move(loading));
        fGlobals->setSampleManager(fManager);
    }

    // A new store, handles, drive manager and root (the registered samples stay).
    void fresh()
    {
        // fPlayer is a second owner beside the root. If it were kept, the old player would outlive
        // its graph and still hold its sample.
        fPlayer.reset();
        freshGraph();
        fTick = 0;
    }

    // The player under test, fed to the root's output; rows set before it is made.
    Block::cAudioPlayerBlock* makePlayer(bool withGlobals = true)
    {
        // Without globals the player has no way to reach the sample manager. The connection is
        // made before prepare(), which has to see the finished graph.
        cConstructData d = data("P", "cAudioPlayer", "", "P_");
        if (withGlobals)
            d.fGlobals = fGlobals;
        fPlayer = fFactory->create(d);
        fRootC->addBlock("P", fPlayer);
        connect("P.out", "outAudio");
        prepare(44100.0f);
        return dynamic_cast<Block::cAudioPlayerBlock*>(fPlayer.get());
    }

    void set(const std::string& name, float v) { fStore->setFloat(fStore->findOrCreate("P_" + name, Model::kFloatRow), v); }
    float get(const std::string& name) { return fStore->getFloat(fStore->find("P_" + name)); }
    void setFile(const std::string& text)
    {
        fStore->setData(fStore->findOrCreate("P_File", Model::kObjectRow), text.c_str(), -1);
    }

    // Runs the next batch.
    cAudioBatchBuffer& next()
    {
        // The tests finish with the returned reference before they run another batch.
        cAudioBatchBuffer& b = run(fTick);
        fTick += kBatchFrames;
        return b;
    }

    // Expects the batch to hold the ramp's frames from `first` on, times factor(k).
    template <class F>
    void expectRamp(const cAudioBatchBuffer& b, int first, F factor, const char* what)
    {
        // Level 1 is required as well as the samples, so a batch whose gain is carried in the
        // level cannot be compared with this helper.
        ASSERT_EQ(b.fLevel, 1.0f) << what;
        for (int k = 0; k < kBatchFrames; ++k) {
            ASSERT_FLOAT_EQ(b.fChannels[0][k], rampLeft(first + k) * factor(k)) << what << " frame " << k;
            ASSERT_FLOAT_EQ(b.fChannels[1][k], -rampLeft(first + k) * factor(k)) << what << " frame " << k;
        }
    }
    void expectRamp(const cAudioBatchBuffer& b, int first, const char* what)
    {
        expectRamp(b, first, [](int) { return 1.0f; }, what);
    }
    // Zeros at level 1 are not the same as silence: silence is level 0, and the tests tell the two
    // apart.
    void expectZerosAtLevelOne(const cAudioBatchBuffer& b, const std::string& what)
    {
        ASSERT_EQ(b.fLevel, 1.0f) << what;
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < kBatchFrames; ++k)
                ASSERT_EQ(b.fChannels[c][k], 0.0f) << what;
    }

    std::shared_ptr<scAESampleManager> fManager = createSampleManager();
    std::shared_ptr<cStubPelmorGlobals> fGlobals = std::make_shared<cStubPelmorGlobals>();
    SamplerTest::cFakeSource* fLoading = nullptr;
    std::shared_ptr<Block::iBlock> fPlayer;
    int32_t fTick = 0;
};

}  // namespace

TEST_F(Player, RowsAreMadeWithTheirDefaults)
{
    makePlayer();
    EXPECT_EQ(get("Play"), 0.0f);
    EXPECT_EQ(get("Gain"), 1.0f);
    EXPECT_EQ(get("Loop"), 0.0f);
    const int32_t file = fStore->find("P_File");
    ASSERT_GE(file, 0);
    EXPECT_TRUE(fStore->isObject(file));
    // Starting with "x" shows that getString() really wrote the empty text.
    std::string text = "x";
    fStore->getString(file, text);
    EXPECT_EQ(text, "");
    EXPECT_EQ(fPlayer->getPortManager()->getChannelCount(Block::kFirstOutputPort), 2);
    EXPECT_EQ(fPlayer->getPortManager()->findPort("in"), -1) << "a source block has no input";
}

TEST_F(Player, PlayOffDeliversExactlyOneFadedBatchThenStartsOverFromTheBeginning)
{
    setFile("Ramp");
    makePlayer();
    EXPECT_EQ(next().fLevel, 0.0f) << "silent before Play";
    set("Play", 1.0f);
    for (int b = 0; b < 3; ++b)
        expectRamp(next(), b * kBatchFrames, "playing");
    set("Play", 0.0f);
    // The fade continues at frame 192, where playing stopped. Its gain runs from 64/65 at the
    // first frame to 1/65 at the last, so the steps from 1 before it and to 0 after it are equally
    // small.
    expectRamp(next(), 3 * kBatchFrames, [](int k) { return (64.0f - k) / 65.0f; }, "fade batch");
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(next().fLevel, 0.0f) << "after the fade";
    set("Play", 1.0f);  // wakes the silent connection again
    // The position goes back to 0 and does not resume at frame 256, the first one after the fade
    // batch.
    expectRamp(next(), 0, "restarted");
}

TEST_F(Player, TheEndOfASampleAndLoops)
{
    // Loop takes effect together with the file. The third case changes the row after construction
    // without writing "File" again, and the sample still ends as if Loop were off.
    struct Case {
        const char* name;
        bool loopAtConstruction;
        bool loopAfter;  // set after construction without writing "File"
        bool loops;
    };
    const Case cases[] = {{"no loop", false, false, false},
                          {"loop", true, false, true},
                          {"loop set later, File not written", false, true, false}};
    for (const Case& c : cases) {
        fresh();
        setFile("Ramp");
        set("Loop", c.loopAtConstruction ? 1.0f : 0.0f);
        auto* player = makePlayer();
        if (c.loopAfter)
            set("Loop", 1.0f);
        set("Play", 1.0f);
        // These 960 frames bring the position to 40 frames before the end.
        for (int b = 0; b < 15; ++b)
            next();
        // The batch the end falls into is delivered whole: frames past the end are zeros.
        cAudioBatchBuffer& last = next();
        ASSERT_EQ(last.fLevel, 1.0f) << c.name;
        for (int k = 0; k < kBatchFrames; ++k)
            ASSERT_FLOAT_EQ(last.fChannels[0][k], rampLeft(15 * kBatchFrames + k)) << c.name << " " << k;
        // Without a loop the player itself sets Play back to 0, in the same batch in which the
        // sample ends.
        EXPECT_EQ(get("Play"), c.loops ? 1.0f : 0.0f) << c.name;
        if (c.loops) {
            // A loop starts over at a batch boundary. The 24 zeros after frame 999 are heard, then
            // frame 0 follows in the next batch.
            expectRamp(next(), 0, c.name);
            EXPECT_TRUE(player->isPlaying());
        } else {
            EXPECT_EQ(next().fLevel, 0.0f) << c.name;
            EXPECT_FALSE(player->isPlaying());
            set("Play", 1.0f);
            expectRamp(next(), 0, "played again after the end");
        }
    }
}

TEST_F(Player, GainZeroHoldsThePositionAndTheLevelCarriesTheGain)
{
    setFile("Ramp");
    auto* player = makePlayer();
    set("Play", 1.0f);
    next();
    next();
    set("Gain", 0.0f);
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(next().fLevel, 0.0f);
    // Two batches of 64 frames were read before the gain became 0, and the four batches at gain 0
    // did not move the position.
    EXPECT_EQ(player->getPosition(), 128u) << "nothing was read";
    set("Gain", 0.5f);
    cAudioBatchBuffer& b = next();
    // expectRamp() wants level 1, so this batch is compared by hand.
    EXPECT_EQ(b.fLevel, 0.5f) << "the gain travels in the level";
    for (int k = 0; k < kBatchFrames; ++k)
        ASSERT_FLOAT_EQ(b.fChannels[0][k], rampLeft(128 + k)) << "samples are not scaled";
}

TEST_F(Player, ANewOrRepeatedFileRestartsAtTheNextBatch)
{
    setFile("Ramp");
    makePlayer();
    set("Play", 1.0f);
    next();
    next();
    // The same name written again (after another text, both before the next batch).
    setFile("Half");
    // The text ends up as it was, so comparing names would miss this. The write itself must cause
    // the restart, and it does so without a fade batch: the next batch begins at frame 0.
    setFile("Ramp");
    expectRamp(next(), 0, "same name");
    next();
    setFile("Half");
    cAudioBatchBuffer& b = next();
    ASSERT_EQ(b.fLevel, 1.0f);
    for (int k = 0; k < kBatchFrames; ++k)
        ASSERT_EQ(b.fChannels[1][k], 0.5f);
}

TEST_F(Player, NamesWithoutASampleGiveZerosAtLevelOneAndPlayStaysOn)
{
    struct Case {
        std::string name;
        std::string file;
        bool globals;
    };
    // The last case uses a name that is registered but gives the player no globals, so the lookup
    // fails for another reason with the same outcome.
    const Case cases[] = {{"unknown", "Nope", true},
                          {"empty", "", true},
                          {"over-long", std::string(300, 'R'), true},
                          {"no sample manager", "Ramp", false}};
    for (const Case& c : cases) {
        fresh();
        setFile(c.file);
        makePlayer(c.globals);
        set("Play", 1.0f);
        for (int b = 0; b < 3; ++b)
            expectZerosAtLevelOne(next(), c.name);
        // A sample that ends resets Play; a missing one does not. The switch-off below still gives
        // its one last batch at level 1 before silence.
        EXPECT_EQ(get("Play"), 1.0f) << c.name;
        set("Play", 0.0f);
        expectZerosAtLevelOne(next(), c.name + " last batch");
        EXPECT_EQ(next().fLevel, 0.0f) << c.name;
    }
}

TEST_F(Player, ASampleStillLoadingGivesZerosThenStartsFromItsBeginning)
{
    setFile("Loading");
    auto* player = makePlayer();
    // The player takes hold of the sample when it is made, even though the data is not there yet.
    EXPECT_EQ(fLoading->fUsers, 1);
    EXPECT_GE(fLoading->fRequestCount, 1) << "the whole sample is asked for";
    set("Play", 1.0f);
    for (int b = 0; b < 3; ++b)
        expectZerosAtLevelOne(next(), "loading");
    // Waiting does not advance the position, so nothing of the sample is skipped once it is
    // loaded.
    EXPECT_EQ(player->getPosition(), 0u);
    // The flag is flipped directly on the fake, and the player has to notice it at its next batch
    // without "File" being written again.
    fLoading->fLoaded = true;
    cAudioBatchBuffer& b = next();
    ASSERT_EQ(b.fLevel, 1.0f);
    EXPECT_EQ(b.fChannels[0][0], 0.25f);
    EXPECT_EQ(player->getPosition(), 64u);
    fresh();
    EXPECT_EQ(fLoading->fUsers, 0) << "a destroyed player lets go of its sample";
}

TEST_F(Player, PlaysAtTheEngineRate)
{
    setFile("Ramp");
    makePlayer();
    // This second prepare() replaces the 44100 Hz from makePlayer(). The step per output frame
    // becomes 44100 / 48000 = 0.91875 sample frames.
    prepare(48000.0f);
    set("Play", 1.0f);
    cAudioBatchBuffer& b = next();
    ASSERT_EQ(b.fLevel, 1.0f);
    // A ramp resampled by a cubic stays a ramp: output frame k sits at k * 44100 / 48000.
    for (int k = 2; k < kBatchFrames; ++k)
        EXPECT_NEAR(b.fChannels[0][k], (k * 0.91875f + 1.0f) * 0.001f, 1e-6f) << k;
}
