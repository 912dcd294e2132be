// The voice pool: activity, victim scores, group lookups, chokes and the stealing of
// allocateVoice, with voices started directly on sources of known level.
#include <deque>
#include <tuple>

#include "VoiceTestSupport.h"

using namespace voicetest;

namespace {

// Fixture that starts voices straight on the pool instead of through notes. Each call of stroke()
// makes a new source and a new sample slot, so the level a voice reports is known in advance and
// no two strokes share a source. The tests then read the voices' state directly or render the rig.
class VoicePoolTest : public ::testing::Test {
protected:
    void SetUp() override { rig.build(); }

    // Sets the three rows and then renders once, so that the pool takes them over. A change of the
    // counts also ends the voices sounding so far, which lets a test call this midway and go on
    // with an empty pool. If the assertion fails it leaves only this helper, not the calling test.
    void counts(int total, int minActive, int maxActive) {
        rig.set("S_TotalVoiceCount", static_cast<float>(total));
        rig.set("S_MinActiveVoiceCount", static_cast<float>(minActive));
        rig.set("S_MaxActiveVoiceCount", static_cast<float>(maxActive));
        rig.render();
        ASSERT_EQ(rig.pool().getTotalVoices(), total);
    }

    // A close-only stroke on a fresh source of that level (getLevelAt), gain 1, part gains 1.
    sAEVoiceStart stroke(int slot, int strokeIndex, int stealGroup, int groupKey, float level, int mode = 0) {
        sources.push_back(std::make_unique<cTestVoiceSource>("src", 44100, 0.5f, level));
        // Growing a deque at its end keeps references to its elements valid, so slot pointers held
        // by earlier voices survive later strokes. A vector could move the slots while voices
        // still point at them.
        slots.emplace_back();
        slots.back().fill(nullptr);
        slots.back()[0] = sources.back().get();
        sAEVoiceStart s;
        s.slot = slot;
        s.strokeIndex = strokeIndex;
        s.stealGroup = stealGroup;
        s.groupKey = groupKey;
        s.params = &rig.slot(slot);
        s.sampleSlot = &slots.back();
        s.velNorm = 1.0f;
        s.gain = 1.0f;
        // The stroke carries a pointer, so the gains live in the fixture; a local array would be
        // gone once this returns.
        s.partGains = partGains;
        s.partGainCount = 3;
        s.mode = mode;
        s.rate = 1.0;
        return s;
    }
    cAEVoice* start(int slot, int strokeIndex, int stealGroup, int groupKey, float level, int mode = 0) {
        return rig.pool().allocateVoice(stroke(slot, strokeIndex, stealGroup, groupKey, level, mode));
    }
    // Muting voices stay on the active list until they have faded out, so a stolen voice can be
    // counted right after the start that stole it.
    int muted() {
        int n = 0;
        for (cAEVoice* v : rig.activeList())
            n += v->muting ? 1 : 0;
        return n;
    }

    // Sources outlive the rig's voices.
    std::deque<std::unique_ptr<cTestVoiceSource>> sources;
    std::deque<tAESampleSlot> slots;
    float partGains[3] = {1.0f, 1.0f, 1.0f};
    // Declared last and therefore destroyed first: the voices let go while the slots and sources
    // still exist.
    cSamplerRig rig;
};

}  // namespace

TEST_F(VoicePoolTest, NoCandidateGivesNoVictim) {
    float lo = 0, hi = 0;
    // The score range starts inverted, at 1e11 and -1e11, so that a first real score replaces both
    // ends. Without a candidate it comes back in that state, and the index -1 is what tells the
    // two cases apart.
    EXPECT_EQ(rig.pool().chooseVictim(false, 0, 0, lo, hi), -1);
    EXPECT_EQ(lo, 1e11f);
    EXPECT_EQ(hi, -1e11f);
    start(0, 0, 0, 0, 0.1f);
    // With true, just the muting voices are candidates, and the one voice sounding here is not
    // muting.
    EXPECT_EQ(rig.pool().chooseVictim(true, 0, 0, lo, hi), -1);
}

TEST_F(VoicePoolTest, VictimScoreCountsGroupSlotAndStroke) {
    // Both at -20 dB; the first shares slot 0 and stroke 0 with the new hit.
    cAEVoice* same = start(0, 0, 0, 0, 0.1f);
    cAEVoice* other = start(1, 0, 1, 0, 0.1f);
    EXPECT_NEAR(same->stealLevelDb(), -20.0f, 1e-3f);
    float lo = 0, hi = 0;
    const int victim = rig.pool().chooseVictim(false, 0, 0, lo, hi);
    EXPECT_EQ(&rig.pool().getVoice(victim), same);
    // The lowest score is the victim's. The matching voice gets -20 - 3 - 6 - 12 = -41 and the
    // other -20 - 3 - 3 - 6 = -32, so at equal level the repeated hit is given up first.
    EXPECT_NEAR(lo, -20.0f - 3.0f - 3.0f * 2 - 6.0f * 2, 1e-3f);
    EXPECT_NEAR(hi, -20.0f - 3.0f - 3.0f - 6.0f, 1e-3f);
    (void)other;
}

TEST_F(VoicePoolTest, GroupVelocityOfTheLoudestVoice) {
    struct Case {
        float level;
        int velocity;
    };
    // The expected values fit a straight line in dB from 1 at -80 dB to 127 at -20 dB: 0.001 is
    // -60 dB, a third of the way up, so 1 + 126 / 3 = 43. Level 0 has no finite dB value and must
    // still give 1.
    for (const Case& c : {Case{0.1f, 127}, Case{0.0001f, 1}, Case{0.001f, 43}, Case{0.0f, 1}}) {
        SCOPED_TRACE(c.level);
        // Clears the pool between cases. The first case is the loudest, and a voice left over from
        // it would set the velocity of the later ones.
        rig.pool().prepare(44100.0f);
        start(0, 0, 0, 'X', c.level);
        uint8_t velocity = 0;
        EXPECT_NE(rig.pool().groupVelocity('X', velocity), nullptr);
        EXPECT_EQ(velocity, c.velocity);
    }
    uint8_t velocity = 0;
    EXPECT_EQ(rig.pool().groupVelocity('Y', velocity), nullptr);
}

TEST_F(VoicePoolTest, SoftChokeKeepsAFadeAndHardChokeSquaresItOnce) {
    cAEVoice* v = start(1, 0, 1, 'O', 0.1f);
    rig.pool().chokeGroup('O', true, 0.5f);
    EXPECT_TRUE(v->fading);
    EXPECT_EQ(v->fadeSpeed, 0.5f);
    // The gain has to fall below 1 first, because at exactly 1 its square would be the same and
    // the hard choke below would prove nothing.
    for (int i = 0; i < 10; ++i)
        rig.render();
    const float gain = v->fadeGain;
    ASSERT_LT(gain, 1.0f);
    // Already fading: a second soft choke changes nothing.
    rig.pool().chokeGroup('O', true, 4.0f);
    EXPECT_EQ(v->fadeSpeed, 0.5f);
    EXPECT_EQ(v->fadeGain, gain);
    rig.pool().chokeGroup('O', false, 1.0f);
    EXPECT_TRUE(v->muting);
    EXPECT_FLOAT_EQ(v->fadeGain, gain * gain);
    // Muting voices are left alone by further chokes.
    rig.pool().chokeGroup('O', false, 1.0f);
    EXPECT_FLOAT_EQ(v->fadeGain, gain * gain);
}

TEST_F(VoicePoolTest, FadeThenMuteKeepsTheAudibleGainContinuous) {
    start(0, 0, 0, 'O', 0.1f);
    rig.pool().chokeGroup('O', true, 1.0f);
    float last = 0.0f;
    for (int i = 0; i < 8; ++i) {
        rig.render();
        // Frame 63 is the last of a batch, so it and frame 0 of the next batch are neighbours in
        // the output, with the switch from fade to mute between them.
        last = rig.bus(0)[63];
    }
    rig.pool().chokeGroup('O', false, 1.0f);
    rig.render();
    const float next = rig.bus(0)[0];
    // One mute step (2 / (rate * MuteTime)) at most between the two frames.
    const float step = 0.5f * 2.0f / (44100.0f * 0.06f);
    EXPECT_NEAR(next, last, step * 1.01f);
    // Guards the check above: two silent frames would count as continuous too.
    EXPECT_GT(last, 0.0f);
}

TEST_F(VoicePoolTest, LoudestInGroupSkipsOtherModesAndFadingVoices) {
    start(1, 3, 1, 'P', 0.1f, 3);
    float level = 0;
    // The group key matches, but the voice was started with mode 3 and the search asks for mode 0.
    EXPECT_EQ(rig.pool().loudestInGroup('P', 0, level), nullptr);
    EXPECT_NE(rig.pool().loudestInGroup('P', 3, level), nullptr);
    cAEVoice* normal = start(1, 0, 1, 'P', 0.1f);
    EXPECT_EQ(rig.pool().loudestInGroup('P', 0, level), normal);
    normal->fading = true;
    EXPECT_EQ(rig.pool().loudestInGroup('P', 0, level), nullptr);
}

TEST_F(VoicePoolTest, OnlyTheVoicesInUseTakePart) {
    counts(1, 1, 1);
    // A voice beyond the total sounds but is never seen.
    rig.pool().getVoice(5).start(stroke(0, 0, 0, 'Z', 0.1f), rig.pool().getContext());
    EXPECT_EQ(rig.pool().countActive(true), 0);
    float lo, hi;
    EXPECT_EQ(rig.pool().chooseVictim(false, 0, 0, lo, hi), -1);
    uint8_t vel;
    EXPECT_EQ(rig.pool().groupVelocity('Z', vel), nullptr);
    rig.pool().chokeGroup('Z', false, 1.0f);
    EXPECT_FALSE(rig.pool().getVoice(5).muting);
    EXPECT_EQ(start(0, 0, 0, 0, 0.1f), &rig.pool().getVoice(0));
    // The single voice in use is already sounding, so the pool restarts it instead of reaching for
    // voice 1, which lies beyond the total.
    EXPECT_EQ(start(0, 0, 0, 0, 0.1f), &rig.pool().getVoice(0));
}

TEST_F(VoicePoolTest, StealingThresholds) {
    // Default counts 20 / 4 / 16: with 16 voices sounding the next note always steals one.
    counts(20, 4, 16);
    for (int i = 0; i < 16; ++i)
        start(0, 0, 0, 0, 0.1f);
    EXPECT_EQ(muted(), 0);
    start(0, 0, 0, 0, 0.1f);
    EXPECT_EQ(muted(), 1);

    // Min = Max = 8: the 9th note steals nothing, the 10th always steals.
    counts(20, 8, 8);
    for (int i = 0; i < 9; ++i)
        start(0, 0, 0, 0, 0.1f);
    EXPECT_EQ(muted(), 0);
    start(0, 0, 0, 0, 0.1f);
    EXPECT_EQ(muted(), 1);

    // A wide level spread steals early: at 5 of 4..16 voices 80 * 11 / 12 dB is needed.
    counts(20, 4, 16);
    for (int i = 0; i < 4; ++i)
        start(0, 0, 0, 0, 0.5f);
    // The fifth start still finds four equal voices and so no spread. The sixth finds five with 80
    // dB between them, more than the 80 * 11 / 12 = 73.3 dB needed, where 11 / 12 is (16 - 5) /
    // (16 - 4).
    cAEVoice* quiet = start(0, 0, 0, 0, 0.5e-4f);  // -86 dB against -6 dB
    EXPECT_EQ(muted(), 0);
    start(0, 0, 0, 0, 0.5f);
    EXPECT_TRUE(quiet->muting);
}

TEST_F(VoicePoolTest, FullPoolWithoutMutingVoicesRestartsTheQuietest) {
    counts(200, 200, 200);
    cAEVoice* quietest = nullptr;
    for (int i = 0; i < 200; ++i) {
        // With all three counts at 200 nothing is muted while the pool fills. One voice at -60 dB
        // among others at -20 dB makes the quietest unambiguous.
        cAEVoice* v = start(0, 0, 0, 0, i == 57 ? 0.001f : 0.1f);
        if (i == 57)
            quietest = v;
    }
    EXPECT_EQ(rig.pool().countActive(false), 200);
    cAEVoice* again = start(1, 0, 1, 'N', 0.2f);
    EXPECT_EQ(again, quietest);
    EXPECT_EQ(again->groupKey, 'N');
    EXPECT_EQ(rig.pool().countActive(true), 200);
    // With muting voices about, the quietest muting voice goes first.
    rig.pool().getVoice(3).mute();
    rig.pool().getVoice(9).mute();
    // Voices 3 and 9 were started alike, so their scores tie and the lower index wins.
    EXPECT_EQ(start(0, 0, 0, 0, 0.1f), &rig.pool().getVoice(3));
}

TEST_F(VoicePoolTest, VoiceLimitsHoldAtTwoHundredVoices) {
    cSamplerRig r;
    r.addStack(1, "hit", sStackRecipe{});
    r.build();
    r.selectKit("Snare", 1);
    for (auto c : {std::make_tuple(200, 1, 200), std::make_tuple(200, 200, 200), std::make_tuple(200, 4, 16)}) {
        r.set("S_TotalVoiceCount", static_cast<float>(std::get<0>(c)));
        r.set("S_MinActiveVoiceCount", static_cast<float>(std::get<1>(c)));
        r.set("S_MaxActiveVoiceCount", static_cast<float>(std::get<2>(c)));
        int maxSeen = 0;
        for (int batch = 0; batch < 100; ++batch) {
            // Ten hits per batch, at frames 0 to 54, far outrun the voices' fade-outs. The
            // velocities run through 1 to 127 and wrap around.
            for (int n = 0; n < 10; ++n)
                r.noteOn(38, 1 + (batch * 10 + n) % 127, n * 6);
            r.render();
            ASSERT_TRUE(r.allFinite());
            const int active = r.activeVoices();
            maxSeen = std::max(maxSeen, active);
            ASSERT_LE(active, 200);
            // Voices being muted are left out of this count. A new note may stand one above the
            // maximum, so the last setting allows max(16, 4) + 1 = 17.
            ASSERT_LE(r.pool().countActive(false), std::max(std::get<2>(c), std::get<1>(c)) + 1);
        }
        // Shows that the load really reached the limit; with too few notes the upper bounds above
        // would hold for no reason.
        EXPECT_GE(maxSeen, std::min(std::get<2>(c), 200));
    }
}

TEST_F(VoicePoolTest, ChangingTheVoiceCountsEndsEveryVoice) {
    start(0, 0, 0, 0, 0.1f);
    start(0, 0, 0, 0, 0.1f);
    rig.render();
    EXPECT_EQ(rig.activeVoices(), 2);
    // Rendering also writes the number of active voices into this row.
    EXPECT_EQ(rig.fStore->getFloat(rig.row("S_VoiceCounter")), 2.0f);
    counts(30, 4, 16);
    EXPECT_EQ(rig.activeVoices(), 0);
    // The streams gave their sources back.
    for (auto& s : sources)
        EXPECT_EQ(s->fUsers.load(), 0);
}
