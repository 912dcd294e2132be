// The note trigger: keymap entries, layer and gain by velocity, alternating slots, chokes,
// companions, release strokes, and the entries that must be skipped.
#include <cmath>
#include <functional>
#include <set>

#include "VoiceTestSupport.h"

using namespace voicetest;

namespace {

class TriggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        snare = rig.addStack(1, "hit", sStackRecipe{});
        sStackRecipe hat;
        hat.layers = 2;
        hat.slotsPerLayer = 2;
        rig.addStack(2, "cl", hat);
        rig.addStack(2, "op", hat);
        rig.addStack(2, "ped", hat);
        rig.addStack(2, "nz", hat);
        rig.addStack(3, "hit", sStackRecipe{});
        rig.build();
        rig.selectKit("Snare", 1);
        rig.selectKit("HiHat", 2);
        rig.render();
    }

    // The voices started by the last event: active, not muting, started with the given slot.
    std::vector<cAEVoice*> voicesOf(int slot) {
        std::vector<cAEVoice*> out;
        for (cAEVoice* v : rig.activeList())
            if (v->slot == slot && !v->muting && !v->fading)
                out.push_back(v);
        return out;
    }

    cSamplerRig rig;
    std::shared_ptr<iMultiSample> snare;
};

}  // namespace

TEST_F(TriggerTest, VelocityPicksTheLayerAndTheGain) {
    // TrigStyle 0 with the default curves: level int(velNorm * 127) / 127 chooses the layer by
    // dynamic range (4 layers of 10 dB); the gain lifts the layer to the top and applies the
    // velocity curve squared.
    struct Case {
        int velocity;
        int layer;
        float gain;
    };
    const Case cases[] = {
        {127, 3, 1.0f},
        {100, 3, std::pow(100.0f / 127.0f, 2.0f)},
        {64, 1, 10.0f * std::pow(64.0f / 127.0f, 2.0f)},
        {1, 0, std::pow(10.0f, 1.5f) * std::pow(1.0f / 127.0f, 2.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.velocity);
        rig.pool().muteAll();
        for (int i = 0; i < 60; ++i)
            rig.render();
        rig.noteOn(38, c.velocity);
        auto v = voicesOf(0);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0]->layer.fLayer, snare->getLayer(c.layer));
        EXPECT_NEAR(v[0]->startGain, c.gain, c.gain * 1e-4f);
        // The close part (DC 0.5) reaches its bus with that gain.
        rig.render();
        EXPECT_NEAR(rig.bus(0)[10], 0.5f * c.gain, 0.5f * c.gain * 1e-3f);
        EXPECT_FALSE(rig.silent(0));
    }
}

TEST_F(TriggerTest, RepeatedHitsRotateThroughTheAlternates) {
    // Snare: 3 slots in its top layer; hi-hat: 2 slots alternate strictly.
    cSamplerRig r;
    sStackRecipe three;
    three.layers = 1;
    three.slotsPerLayer = 3;
    r.addStack(1, "hit", three);
    r.build();
    r.selectKit("Snare", 1);
    iAESampleDataSupplier* last = nullptr;
    std::set<iAESampleDataSupplier*> seen;
    for (int hit = 0; hit < 30; ++hit) {
        r.noteOn(38, 127);
        cAEVoice* started = nullptr;
        for (cAEVoice* v : r.activeList())
            if (!v->muting && v->close.getReadPosition() <= 0)
                started = v;
        ASSERT_NE(started, nullptr);
        iAESampleDataSupplier* now = started->close.getSupplier();
        EXPECT_NE(now, last) << "hit " << hit;
        seen.insert(now);
        last = now;
        r.render();
    }
    EXPECT_EQ(seen.size(), 3u);

    std::vector<int> slots;
    for (int hit = 0; hit < 6; ++hit) {
        rig.noteOn(46, 127);
        slots.push_back(voicesOf(1).back()->layer.fLayer->getLastSlotIndex());
        rig.render();
        rig.pool().muteAll();
    }
    EXPECT_EQ(slots, (std::vector<int>{1, 0, 1, 0, 1, 0}));
}

TEST_F(TriggerTest, ClosedAndPedalStrokesChokeTheOpenHiHat) {
    for (int choker : {42, 44}) {
        SCOPED_TRACE(choker);
        rig.pool().muteAll();
        for (int i = 0; i < 60; ++i)
            rig.render();
        rig.noteOn(46, 127);
        rig.render();
        ASSERT_EQ(voicesOf(1).size(), 1u);
        cAEVoice* open = voicesOf(1)[0];
        EXPECT_EQ(open->groupKey, 'O');

        rig.noteOn(38, 127);  // another kit piece does not choke it
        EXPECT_FALSE(open->muting);
        rig.noteOn(choker, 127);
        EXPECT_TRUE(open->muting);
        // The choked voice dies out within the mute time (0.06 s) while the choker sounds.
        for (int i = 0; i < 45; ++i)
            rig.render();
        EXPECT_FALSE(open->isActive());
        EXPECT_EQ(voicesOf(1).size(), 1u);
        EXPECT_EQ(voicesOf(1)[0]->groupKey, 'C');
    }
}

TEST_F(TriggerTest, SustainPedalNoisePlaysInModeThreeAndIgnoresPitch) {
    rig.selectKit("HiHat", 2, "NoisesKPSelection");
    rig.setSlot("HiHat", "Pitch_Semitones", 12.0f);
    rig.send(0xB0, 64, 127);  // pedal down: note-on 1, note-off 2 in mode 3
    auto v = voicesOf(1);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0]->mode, 3);
    EXPECT_TRUE(v[0]->noPitch);
    // The slot's pitch moves normal strokes an octave up, not the pedal noise.
    rig.noteOn(46, 127);
    cAEVoice* open = nullptr;
    for (cAEVoice* x : voicesOf(1))
        if (x->mode == 0)
            open = x;
    ASSERT_NE(open, nullptr);
    rig.render();
    EXPECT_EQ(v[0]->close.getReadPosition(), 64);
    EXPECT_EQ(open->close.getReadPosition(), 128);
    rig.set("PitchBend", 1.0f);
    for (int i = 0; i < 70; ++i)
        rig.render();
    EXPECT_EQ(v[0]->bendRatio, 1.0);
}

TEST_F(TriggerTest, CompanionEntriesFollowTheirMainEntry) {
    // Note 36: Kick (no kit piece selected: no stack) then the companion snare: skipped.
    rig.noteOn(36, 127);
    EXPECT_TRUE(voicesOf(0).empty());
    EXPECT_TRUE(voicesOf(2).empty());
    // Note 37: the companion comes first and plays; the kick after it has no stack.
    rig.noteOn(37, 127);
    EXPECT_EQ(voicesOf(0).size(), 1u);
    rig.pool().muteAll();
    for (int i = 0; i < 60; ++i)
        rig.render();
    // With the kick selected, note 36 plays both.
    rig.selectKit("Kick", 3);
    rig.noteOn(36, 127);
    EXPECT_EQ(voicesOf(2).size(), 1u);
    EXPECT_EQ(voicesOf(0).size(), 1u);
}

TEST_F(TriggerTest, ReleaseStrokeWithoutSoundingGroupStartsSilent) {
    rig.setSlot("Snare", "ReleaseKPSelection", 1.0f);
    rig.idleTick();
    // No snare voice sounds: the note-off's release stroke starts with gain 0.
    rig.noteOff(38);
    auto v = voicesOf(0);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->startGain, 0.0f);
    rig.render();
    EXPECT_EQ(rig.peak(0), 0.0f);
    EXPECT_TRUE(rig.allFinite());
    // After a hit, the release follows the sounding level (and softly chokes the hit).
    rig.pool().muteAll();
    for (int i = 0; i < 60; ++i)
        rig.render();
    rig.noteOn(38, 127);
    rig.render();
    rig.noteOff(38);
    bool releaseSounds = false;
    for (cAEVoice* x : rig.activeList())
        if (!x->fading && !x->muting && x->startGain > 0.0f)
            releaseSounds = true;
    EXPECT_TRUE(releaseSounds);
    rig.render();
    EXPECT_TRUE(rig.allFinite());
}

TEST_F(TriggerTest, EntriesThatMustNotSound) {
    struct Case {
        const char* what;
        std::function<void(cSamplerRig&)> setup;
        int note;
    };
    const Case cases[] = {
        {"muted slot", [](cSamplerRig& r) { r.setSlot("Snare", "Mute", 1.0f); }, 38},
        {"another slot soloed", [](cSamplerRig& r) { r.setSlot("HiHat", "Solo", 1.0f); }, 38},
        {"nothing routed", [](cSamplerRig& r) { r.setText("S_Snare_ChannelMixer", "-1 "); }, 38},
        {"kit-piece change pending", [](cSamplerRig& r) { r.setSlot("Snare", "KPSelection", 3.0f); }, 38},
        {"out of the note range", [](cSamplerRig& r) { r.setSlot("Snare", "NoteRangeHigh", -1.0f); }, 38},
        {"release stroke above DisableReleaseFromKey",
         [](cSamplerRig& r) {
             r.setSlot("Snare", "ReleaseKPSelection", 1.0f);
             r.idleTick();
             r.setSlot("Snare", "DisableReleaseFromKey", 0.0f);
         },
         -38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cSamplerRig r;
        r.addStack(1, "hit", sStackRecipe{});
        r.build();
        r.selectKit("Snare", 1);
        c.setup(r);
        if (c.note > 0)
            r.noteOn(c.note, 127);
        else
            r.noteOff(-c.note);
        EXPECT_EQ(r.activeVoices(), 0);
    }
    // The soloed slot itself still plays.
    cSamplerRig r;
    r.addStack(1, "hit", sStackRecipe{});
    r.build();
    r.selectKit("Snare", 1);
    r.setSlot("Snare", "Solo", 1.0f);
    r.noteOn(38, 127);
    EXPECT_EQ(r.activeVoices(), 1);
}

TEST_F(TriggerTest, UnloadedHeadLosesTheNoteAndRequestsTheLoad) {
    cTestVoiceSource* close = rig.source(1, "hit", 4, 0, 0);
    ASSERT_NE(close, nullptr);
    close->fLoaded = false;
    rig.noteOn(38, 127);
    EXPECT_TRUE(voicesOf(0).empty());
    EXPECT_EQ(close->fHeadRequests, 1);
    close->fLoaded = true;
    rig.noteOn(38, 127);
    EXPECT_EQ(voicesOf(0).size(), 1u);
}

TEST_F(TriggerTest, LayersWithoutSlotsStartNothing) {
    cSamplerRig r;
    sStackRecipe empty;
    empty.emptyLayers = true;
    r.addStack(1, "hit", empty);
    r.build();
    r.selectKit("Snare", 1);
    for (int v : {0, 1, 64, 127}) {
        r.noteOn(38, v);
        r.noteOff(38);
    }
    EXPECT_EQ(r.activeVoices(), 0);
    r.render();
    EXPECT_TRUE(r.allFinite());
}

TEST_F(TriggerTest, DataBytesAboveSevenBitsAreMasked) {
    // 0xA6 & 0x7F = 38, velocity 0xFF & 0x7F = 127.
    rig.engine().trigger(midi(0x90, 0xA6, 0xFF), 0);
    auto v = voicesOf(0);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NEAR(v[0]->startGain, 1.0f, 1e-4f);
    rig.engine().trigger(midi(0x8F, 0xFF, 0x80), 0);
    rig.render();
    EXPECT_TRUE(rig.allFinite());
}

TEST_F(TriggerTest, NoteTuningRateShiftAndTranspose) {
    rig.set("S_NoteTuning_38", 12.0f);
    rig.noteOn(38, 127);
    ASSERT_EQ(voicesOf(0).size(), 1u);
    EXPECT_DOUBLE_EQ(voicesOf(0)[0]->baseRate, 2.0);
    rig.pool().muteAll();
    for (int i = 0; i < 60; ++i)
        rig.render();
    // RateShift 1.0 is 12 semitones up, asking for the stack 12 stroke ids lower: none here.
    rig.set("S_NoteTuning_38", 0.0f);
    rig.setSlot("Snare", "RateShift", 1.0f);
    rig.noteOn(38, 127);
    EXPECT_TRUE(voicesOf(0).empty());
}

TEST_F(TriggerTest, AtMostTwentyFourEntriesOfANoteAreRead) {
    std::string config = defaultConfig();
    for (int i = 0; i < 25; ++i)
        config += "50\tSnare\thit\n";
    cSamplerRig r(config);
    r.addStack(1, "hit", sStackRecipe{});
    r.build();
    r.set("S_TotalVoiceCount", 200.0f);
    r.set("S_MinActiveVoiceCount", 200.0f);
    r.set("S_MaxActiveVoiceCount", 200.0f);
    r.render();
    r.selectKit("Snare", 1);
    r.noteOn(50, 127);
    EXPECT_EQ(r.activeVoices(), 24);
}
