// Voice rendering: levels through the chain, start offsets, pitch bend, filters, equaliser,
// envelopes with degenerate shapes, routing and silence.
#include <cmath>

#include "VoiceTestSupport.h"

using namespace voicetest;

namespace {

// Fixture that plays notes through a whole kit: note 38 sounds the Snare slot from a stack of
// constant-valued parts. Because the sources are DC, a single output frame shows the gain of the
// entire chain, and any delay, filter or polarity change can be read from the bus directly.
class VoiceRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        snare = rig.addStack(1, "hit", sStackRecipe{});
        rig.build();
        rig.selectKit("Snare", 1);
        rig.render();
    }
    // Gives null unless exactly one voice is active, so a voice left from an earlier note fails
    // the caller's assertion instead of being mistaken for the new one. Tests that play a second
    // note let the first fade out before calling this.
    cAEVoice* only() {
        auto v = rig.activeList();
        return v.size() == 1 ? v[0] : nullptr;
    }
    void enableEnvFilters() {
        rig.setSlot("Snare", "EnvFiltersEnable", 1.0f);
    }

    cSamplerRig rig;
    std::shared_ptr<iMultiSample> snare;
};

}  // namespace

TEST_F(VoiceRenderTest, PartsReachTheirChannelsAtUnityGain) {
    rig.noteOn(38, 127);
    rig.render();
    // Close part DC 0.5 (both sides, MicBalance 0.5), overhead and room DC 0.25, all at 0 dB.
    for (int i = 0; i < 64; ++i) {
        // The full level is expected from frame 0 on, so a note without the amplitude envelope
        // must start with no ramp at all.
        ASSERT_NEAR(rig.bus(0)[i], 0.5f, 1e-4f) << i;
        ASSERT_NEAR(rig.bus(1)[i], 0.25f, 1e-4f) << i;
        ASSERT_NEAR(rig.bus(4)[i], 0.25f, 1e-4f) << i;
    }
    for (int c = 0; c < cSamplerRig::kChannels; ++c)
        EXPECT_FALSE(rig.silent(c));
    // A snare with only its close microphone routed leaves the pairs' channels silent.
    rig.setText("S_Snare_ChannelMixer", "0 ");
    rig.pool().muteAll();
    // Sixty batches of 64 frames are 3840 frames, more than the 2646 that a mute of 0.06 s lasts
    // at 44100 Hz. The old voice is gone by then and cannot leak into the channels that must be
    // silent.
    for (int i = 0; i < 60; ++i)
        rig.render();
    rig.noteOn(38, 127);
    rig.render();
    EXPECT_FALSE(rig.silent(0));
    for (int c = 1; c < cSamplerRig::kChannels; ++c) {
        // The silence flag and the samples are checked separately, since a channel flagged silent
        // must also hold zeros.
        EXPECT_TRUE(rig.silent(c));
        EXPECT_EQ(rig.peak(c), 0.0f);
    }
}

TEST_F(VoiceRenderTest, PanAndWidthMoveThePairs) {
    rig.setSlot("Snare", "OH_Pan", 1.0f);  // pan 1, width 1: both sides to the right
    rig.noteOn(38, 127);
    for (int i = 0; i < 40; ++i)
        rig.render();
    EXPECT_NEAR(rig.bus(1)[63], 0.0f, 1e-4f);
    // Both overhead sides of 0.25 add up on the right, 0.25 + 0.25 = 0.5, and leave nothing on the
    // left.
    EXPECT_NEAR(rig.bus(2)[63], 0.5f, 1e-4f);
    // The room pair keeps the identity.
    EXPECT_NEAR(rig.bus(3)[63], 0.25f, 1e-4f);
    // Invert flips the polarity.
    rig.setSlot("Snare", "RM_Invert", 1.0f);
    for (int i = 0; i < 150; ++i)
        rig.render();
    EXPECT_NEAR(rig.bus(3)[63], -0.25f, 1e-4f);
}

TEST_F(VoiceRenderTest, StartOffsetDelaysStreamsAndAmplitude) {
    enableEnvFilters();
    rig.setSlot("Snare", "AmpEnv_Enable", 1.0f);
    rig.noteOn(38, 127, 37);
    cAEVoice* v = only();
    ASSERT_NE(v, nullptr);
    // Half of the odd offset 37, rounded down. The stream still has to begin at exactly frame 37,
    // which the loop below checks frame by frame up to 36.
    EXPECT_EQ(v->ampDelay, 18);
    rig.render();
    for (int i = 0; i < 37; ++i)
        ASSERT_EQ(rig.bus(0)[i], 0.0f) << i;
    EXPECT_NEAR(rig.bus(0)[37], 0.5f, 1e-3f);
    EXPECT_NEAR(rig.bus(0)[63], 0.5f, 1e-3f);
    // Without the envelope the stream alone delays the note.
    rig.setSlot("Snare", "AmpEnv_Enable", 0.0f);
    rig.pool().muteAll();
    for (int i = 0; i < 60; ++i)
        rig.render();
    rig.noteOn(38, 127, 10);
    rig.render();
    EXPECT_EQ(rig.bus(0)[9], 0.0f);
    // Frame 10 already has the level of frame 20: the offset moves the start without softening it.
    EXPECT_FLOAT_EQ(rig.bus(0)[10], rig.bus(0)[20]);
}

TEST_F(VoiceRenderTest, PitchBendRampsOverSixtyFourBatches) {
    rig.noteOn(38, 127);
    cAEVoice* v = only();
    ASSERT_NE(v, nullptr);
    // The centre is 0.5, and a deviation this small must leave the ratio at exactly 1, not merely
    // near it.
    rig.set("PitchBend", 0.52f);  // inside the dead zone
    for (int i = 0; i < 5; ++i)
        rig.render();
    EXPECT_EQ(v->bendRatio, 1.0);
    rig.set("PitchBend", 1.0f);
    rig.render();
    EXPECT_GT(v->bendRatio, 1.0);
    // The target is 2^(2/12), about 1.1225. A 64th of the way there is about 1.002, so the bound
    // of 1.01 would catch a jump.
    EXPECT_LT(v->bendRatio, 1.01);
    for (int i = 0; i < 63; ++i)
        rig.render();
    // These are 1 + 63 = 64 batches since the bend moved, and the ratio is still just short of its
    // target. The next batch must land on the target itself, without an error piled up from the
    // small steps.
    EXPECT_LT(v->bendRatio, std::exp2(2.0 / 12.0));
    rig.render();
    EXPECT_DOUBLE_EQ(v->bendRatio, std::exp2(2.0 / 12.0));
    EXPECT_DOUBLE_EQ(v->effectiveRate, v->baseRate * v->bendRatio);
    // A new voice takes the present bend.
    rig.noteOn(38, 127);
    rig.render();
    for (cAEVoice* x : rig.activeList())
        EXPECT_DOUBLE_EQ(x->bendRatio, std::exp2(2.0 / 12.0));
    // Full bend down with the default range is two semitones down.
    rig.set("PitchBend", 0.0f);
    // Seventy batches cover the whole ramp again, this time from two semitones up to two down, a
    // ratio of about 0.891.
    for (int i = 0; i < 70; ++i)
        rig.render();
    for (cAEVoice* x : rig.activeList())
        EXPECT_DOUBLE_EQ(x->bendRatio, std::exp2(-2.0 / 12.0));
}

TEST_F(VoiceRenderTest, FilterTypesAndUpdateRatesStayFiniteAndBounded) {
    enableEnvFilters();
    rig.setSlot("Snare", "Filter_Enable", 1.0f);
    rig.setSlot("Snare", "Filter_Resonance", 0.5f);
    for (float rate : {1.0f, 2.0f, 3.0f, 8.0f, 64.0f}) {
        rig.set("S_FilterEnvUpdateRate", rate);
        // The list mixes the filter types with 99, a number far from the others. Among the rates,
        // 3 is the only one that does not divide 64.
        for (int type : {0, 1, 2, 3, 4, 7, 20, 21, 22, 23, 24, 25, 30, 31, 99}) {
            SCOPED_TRACE(testing::Message() << "rate " << rate << " type " << type);
            rig.setSlot("Snare", "Filter_Type", static_cast<float>(type));
            rig.noteOn(38, 100);
            for (int i = 0; i < 20; ++i) {
                rig.render();
                ASSERT_TRUE(rig.allFinite());
                ASSERT_LT(rig.peak(0), 3.0f);  // about ten times the input at most
            }
            // Each type starts with the previous voice faded out, so the peak limit applies to one
            // voice and not to a sum of several.
            rig.pool().muteAll();
            for (int i = 0; i < 60; ++i)
                rig.render();
        }
    }
}

TEST_F(VoiceRenderTest, UnfilteredTypeStillAppliesTheDrive) {
    enableEnvFilters();
    rig.setSlot("Snare", "Filter_Enable", 1.0f);
    rig.setSlot("Snare", "Filter_Type", 7.0f);
    // Sets the drive, lets the old voice fade out and reads a frame of a fresh note. Without the
    // wait, the bus would hold the sum of two voices with the old level in it.
    auto levelWithDrive = [this](float drive) {
        rig.setSlot("Snare", "Filter_Drive", drive);
        rig.pool().muteAll();
        for (int i = 0; i < 60; ++i)
            rig.render();
        rig.noteOn(38, 127);
        rig.render();
        return rig.bus(0)[30];
    };
    EXPECT_NEAR(levelWithDrive(0.0f), 0.5f, 1e-4f);
    const float driven = levelWithDrive(0.5f);
    // u = 0.5 / (1 - 0.45 / 0.5) = 5, w = (1 - 0.225 / 0.3) 0.85 + 0.15 = 0.3625.
    EXPECT_NEAR(driven, 0.5f * 6.0f / (0.5f * 5.0f + 1.0f) * 0.3625f, 1e-4f);
    // A low-pass at the lowest cutoff passes DC; a high-pass removes it.
    rig.setSlot("Snare", "Filter_Drive", 0.0f);
    rig.setSlot("Snare", "Filter_Type", 22.0f);
    rig.noteOn(38, 127);
    // The start of the note is a step, which a high-pass lets through at first. The 200 batches
    // give that transient time to die away before the DC is judged.
    for (int i = 0; i < 200; ++i)
        rig.render();
    EXPECT_LT(std::fabs(rig.bus(0)[63]), 0.01f);
}

TEST_F(VoiceRenderTest, TwelveBandEqualiserWithEnvelope) {
    enableEnvFilters();
    rig.setSlot("Snare", "EQ_Enable", 1.0f);
    rig.setSlot("Snare", "EQ_Env_Enable", 1.0f);
    rig.setSlot("Snare", "Pitch_Enable", 1.0f);
    rig.setSlot("Snare", "Pitch_OHRoomOffset", 0.7f);
    for (int b = 1; b <= 12; ++b) {
        // Spreads the bands evenly from 1 / 13 to 12 / 13, which keeps both ends of the range out.
        rig.setSlot("Snare", "EQ_Band" + std::to_string(b) + "_Freq", b / 13.0f);
        rig.setSlot("Snare", "EQ_Band" + std::to_string(b) + "_Gain", 0.9f);
        rig.setSlot("Snare", "EQ_Band" + std::to_string(b) + "_Q", 2.0f);
    }
    rig.noteOn(38, 127);
    cAEVoice* v = only();
    ASSERT_NE(v, nullptr);
    // Read before the first render, so the start of the note alone must have settled both flags.
    EXPECT_TRUE(v->eqOn);
    EXPECT_TRUE(v->eqSecondSet);
    for (int i = 0; i < 50; ++i) {
        rig.render();
        ASSERT_TRUE(rig.allFinite());
    }
    // Peaking bands leave DC alone.
    EXPECT_NEAR(rig.bus(0)[63], 0.5f, 1e-3f);
}

TEST_F(VoiceRenderTest, DegenerateEnvelopesNeverMakeNaN) {
    enableEnvFilters();
    for (const char* row : {"AmpEnv_Enable", "Filter_Enable", "PitchEnv_Enable", "EQ_Enable", "EQ_Env_Enable",
                            "NoteOffMode"})
        rig.setSlot("Snare", row, 1.0f);
    // Zero-length segments everywhere, extreme curves and levels.
    for (const char* row : {"PitchEnv_Hold", "PitchEnv_Release", "AmpEnv_Attack", "AmpEnv_Decay", "AmpEnv_SustainHold",
                            "AmpEnv_Release", "FilterEnv_Attack", "FilterEnv_Decay", "FilterEnv_SustainHold",
                            "FilterEnv_Release", "EQ_Env_ReleaseTime", "MuteTime", "HalfMuteTime"})
        rig.setSlot("Snare", row, 0.0f);
    for (const char* row : {"PitchEnv_Curve", "AmpEnv_AttackCurve", "AmpEnv_DecayCurve", "FilterEnv_ReleaseCurve"})
        rig.setSlot("Snare", row, 1.0f);
    rig.setSlot("Snare", "PitchEnv_OffsetLevel", 1.0f);
    rig.setSlot("Snare", "PitchEnv_VelSens", 1.0f);
    rig.setSlot("Snare", "Filter_Cutoff", 1.0f);
    rig.setSlot("Snare", "FilterEnv_Amount", 1.0f);
    rig.set("S_Vibrato_Depth", 1.0f);
    rig.set("S_Vibrato_Rate", 1.0f);
    for (int velocity : {0, 1, 127}) {
        // Offset 63 leaves a single frame of the first batch, so the envelopes begin right at the
        // batch's edge. The velocities are both ends of the range and the lowest value above zero.
        rig.noteOn(38, velocity, 63);
        for (int i = 0; i < 4; ++i) {
            rig.render();
            ASSERT_TRUE(rig.allFinite()) << velocity;
        }
        rig.noteOff(38);
        rig.render();
        ASSERT_TRUE(rig.allFinite());
    }
    for (cAEVoice* v : rig.activeList()) {
        // Comparisons with NaN are false, so the pool could not rank such a voice when it looks
        // for a victim.
        EXPECT_TRUE(std::isfinite(v->stealLevelDb()));
        EXPECT_TRUE(std::isfinite(v->levelPosition()));
    }
}

TEST_F(VoiceRenderTest, NoteOffModeReleasesAndLateSwitchEndsVoices) {
    enableEnvFilters();
    rig.setSlot("Snare", "AmpEnv_Enable", 1.0f);
    // With no release time the note-off below must bring the voice down within a few batches.
    rig.setSlot("Snare", "AmpEnv_Release", 0.0f);
    rig.noteOn(38, 127);
    cAEVoice* v = only();
    ASSERT_NE(v, nullptr);
    rig.render();
    // NoteOffMode switched on while the voice sounds: it is muted.
    rig.setSlot("Snare", "NoteOffMode", 1.0f);
    rig.render();
    EXPECT_TRUE(v->muting);
    // The muted voice has to leave the active list first, or only() would find two voices after
    // the next note.
    for (int i = 0; i < 60; ++i)
        rig.render();
    // Started with NoteOffMode on, it holds its sustain until the note-off releases it.
    rig.noteOn(38, 127);
    v = only();
    ASSERT_NE(v, nullptr);
    for (int i = 0; i < 20; ++i)
        rig.render();
    EXPECT_NEAR(rig.bus(0)[63], 0.5f, 1e-3f);
    rig.noteOff(38);
    for (int i = 0; i < 20; ++i)
        rig.render();
    EXPECT_LT(rig.peak(0), 0.01f);
}

TEST_F(VoiceRenderTest, FinishedVoicesGoQuietAndGiveTheirSourcesBack) {
    cSamplerRig r;
    sStackRecipe shortHit;
    // 300 frames end within the fifth batch of 64, so the eight batches below run past the end of
    // the sample.
    shortHit.length = 300;
    r.addStack(1, "hit", shortHit);
    r.build();
    r.selectKit("Snare", 1);
    // This must be the very source that a hit at velocity 127 plays, as its user count is expected
    // to rise with the note.
    cTestVoiceSource* close = r.source(1, "hit", 4, 0, 0);
    ASSERT_NE(close, nullptr);
    const int slotUsers = close->fUsers.load();  // the slot's own hold on its stack
    r.noteOn(38, 127);
    EXPECT_EQ(close->fUsers.load(), slotUsers + 1);
    for (int i = 0; i < 8; ++i)
        r.render();
    EXPECT_EQ(r.activeVoices(), 0);
    // Back to the slot's own hold and not to zero: the voice returns just the use it took.
    EXPECT_EQ(close->fUsers.load(), slotUsers);
    // One more batch with no voice in it, since the batch in which a voice ends may still carry
    // sound.
    r.render();
    for (int c = 0; c < cSamplerRig::kChannels; ++c)
        EXPECT_TRUE(r.silent(c));
}

TEST_F(VoiceRenderTest, OutOfRangeSettingsStayFinite) {
    // Rows restored from a host state can hold anything; the voice must not turn it into NaN.
    enableEnvFilters();
    for (const char* row : {"AmpEnv_Enable", "Filter_Enable", "EQ_Enable", "EQ_Env_Enable", "FilterHiLo_Enable"})
        rig.setSlot("Snare", row, 1.0f);
    rig.setSlot("Snare", "EQ_Band1_Freq", 0.5f);
    rig.setSlot("Snare", "EQ_Band2_Freq", 0.9f);
    const char* rows[] = {"Filter_Resonance", "Filter_Drive", "Filter_Cutoff", "EQ_Band1_Gain", "EQ_Band2_Q",
                          "EQ_Env_InitialLevel", "Key2Volume", "MicBalance", "FilterEnv_Amount",
                          "Filter_Key2Cutoff", "PitchEnv_VelSens"};
    // Squaring 1e30 overflows a float to infinity, and infinity minus infinity is NaN. The values
    // 40 and -3 are out of range too, but small enough to give ordinary numbers that can still
    // upset a filter.
    for (float value : {1e30f, -1e30f, 40.0f, -3.0f}) {
        for (const char* row : rows) {
            SCOPED_TRACE(testing::Message() << row << " = " << value);
            rig.setSlot("Snare", row, value);
            // The notes are not muted between types, so up to six voices overlap and the earlier
            // ones see the filter type change under them.
            for (int type : {0, 1, 20, 25, 30, 31}) {
                rig.setSlot("Snare", "Filter_Type", static_cast<float>(type));
                rig.noteOn(38, 127, 3);
                for (int i = 0; i < 3; ++i) {
                    rig.render();
                    ASSERT_TRUE(rig.allFinite()) << "type " << type;
                }
            }
            // Puts the row back to a middle value, so one row at a time is out of range and a
            // failure belongs to the row named in the trace.
            rig.setSlot("Snare", row, 0.5f);
            rig.pool().muteAll();
            for (int i = 0; i < 60; ++i)
                rig.render();
        }
    }
}
