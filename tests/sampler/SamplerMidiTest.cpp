// MIDI of the drum sampler engine: note and pedal tables, pseudo-notes, the
// strokes they trigger, all sound off, reset all controllers, bad data bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AEVoicePool.h"
#include "SamplerTestFakes.h"
#include "VqAudioEngine.h"

using namespace SamplerTest;
using Block::cVqAudioEngine;
using PlugWrap::cMidiEvent;

namespace {

// Builds an event from raw bytes. The low four bits of the status are the zero-based channel, so
// 0x91 is a note-on that the engine's tables hold under index 1. Data bytes go in unmasked, which
// lets a test send values above 127.
cMidiEvent ev(uint8_t status, uint8_t d1, uint8_t d2, int32_t time = 0)
{
    cMidiEvent e{};
    e.time = time;
    e.status = status;
    e.data1 = d1;
    e.data2 = d2;
    return e;
}

// Kick (note 36, group K) with a main, release and pedal-down kit piece; Pedal
// (notes 1..6, group P) with a noises kit piece.
class SamplerMidiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto& g = *fModel.fGlobals;
        const int32_t a = g.addStrokeType("A");
        const int32_t p = g.addStrokeType("P");
        // Each trigger has a stack of its own, so counting the voices of one stack tells which
        // kind of stroke the engine played.
        fMain = g.addStack(5, a);
        fRelease = g.addStack(6, a);
        fPedalDown = g.addStack(7, a);
        fNoises = g.addStack(8, p);
        fModel.set("Smp_Kick_KPSelection", 5);
        fModel.set("Smp_Kick_ReleaseKPSelection", 6);
        fModel.set("Smp_Kick_PedalDownKPSelection", 7);
        fModel.set("Smp_Pedal_NoisesKPSelection", 8);
        // Stroke "P" has id 128: its pseudo note-offs would count as releases from that key.
        fModel.set("Smp_Pedal_DisableReleaseFromKey", 1000);
        // One line per note, tab-separated as note, slot, stroke, group. The loop adds the
        // pseudo-notes 1 to 6 that pedal movements play, all on the Pedal slot.
        std::string keymap = "36\tKick\tA\tK\n";
        for (int n = 1; n <= 6; ++n)
            keymap += std::to_string(n) + "\tPedal\tP\tP\n";
        const std::string conf = table({{"OutPortName"},
                                        {"Main", "1", "Mix"},
                                        {"---"},
                                        {"KPSlotName", "VoiceStealingGroup", "MonoMix"},
                                        {"Kick", "Drums"},
                                        {"Pedal", "Drums"},
                                        {"---"},
                                        {"Note", "Slot", "Stroke"}}) +
                                 keymap;
        fEngine = std::make_unique<cVqAudioEngine>(std::make_shared<Block::scAEGlobals>(), fModel.data(conf));
        fEngine->prepare(44100.0f);
        fModel.set("Smp_TotalVoiceCount", 200);
        fModel.set("Smp_MaxActiveVoiceCount", 200);
        // The tests that count voices start far fewer than 200, so a count stands for the strokes
        // triggered.
        fEngine->getVoicePool()->setVoiceCounts(200, 4, 200);
    }

    // Voices of a stack (muting ones included; nothing renders here, so started voices stay active).
    int count(const std::shared_ptr<cFakeStack>& stack, bool includeMuting = true)
    {
        // Counts add up over a whole test, because a voice once started stays active. Expected
        // values are therefore running totals, not the voices of the last event. Passing false
        // leaves out voices that were told to stop but are still active.
        int n = 0;
        auto& pool = *fEngine->getVoicePool();
        for (int i = 0; i < pool.getTotalVoices(); ++i) {
            cAEVoice& v = pool.getVoice(i);
            if (v.active && v.layer.fStack.get() == stack.get() && (includeMuting || !v.muting))
                ++n;
        }
        return n;
    }
    void send(const cMidiEvent& e) { fEngine->handleMidiEvent(e); }
    uint8_t cc(int channel, int number) { return fEngine->getController(channel, number); }

    cSamplerModel fModel;
    std::shared_ptr<cFakeStack> fMain, fRelease, fPedalDown, fNoises;
    std::unique_ptr<cVqAudioEngine> fEngine;
};

TEST_F(SamplerMidiTest, ControllerTableStartsWithVolumeAndPan)
{
    for (int ch = 0; ch < 16; ++ch) {
        EXPECT_EQ(cc(ch, 7), 100);
        EXPECT_EQ(cc(ch, 10), 64);
        EXPECT_EQ(cc(ch, 64), 0);
    }
}

TEST_F(SamplerMidiTest, NoteOnPlaysAndNoteOffPlaysTheRelease)
{
    send(ev(0x90, 36, 100));
    EXPECT_EQ(count(fMain), 1);
    EXPECT_EQ(fEngine->fNoteDownCounts[0][36], 1);
    send(ev(0x80, 36, 64));
    EXPECT_EQ(count(fRelease), 1);
    EXPECT_EQ(fEngine->fNoteDownCounts[0][36], 0);
    // Velocity 0 is a note-off.
    send(ev(0x90, 36, 100));
    send(ev(0x90, 36, 0));
    // The voice of the first note-on is still counted: 1 + 1 = 2, and likewise for the releases.
    EXPECT_EQ(count(fMain), 2);
    EXPECT_EQ(count(fRelease), 2);
    EXPECT_EQ(fEngine->fNoteDownCounts[0][36], 0);
    // Other messages play nothing.
    send(ev(0xE0, 0, 127));
    // The data byte is 36, the kick's own note, so a program change or key pressure mistaken for a
    // note would show up in the main count.
    send(ev(0xC0, 36, 0));
    send(ev(0xA0, 36, 10));
    EXPECT_EQ(count(fMain), 2);
}

TEST_F(SamplerMidiTest, SustainHoldsTheReleaseUntilThePedalGoesUp)
{
    send(ev(0xB0, 64, 127));
    EXPECT_EQ(count(fNoises), 2);  // note-on 1, note-off 2
    send(ev(0x90, 36, 100));
    EXPECT_EQ(count(fMain), 1);
    EXPECT_EQ(count(fPedalDown), 1);  // the note plays twice while the pedal is down
    send(ev(0x80, 36, 0));
    EXPECT_EQ(count(fRelease), 0);
    // The note-off is remembered here instead of playing the release, and the pedal-up below uses
    // it up.
    EXPECT_EQ(fEngine->fSustainHeld[0][36], 1);

    send(ev(0xB0, 64, 0));
    EXPECT_EQ(count(fRelease), 1);
    EXPECT_EQ(fEngine->fSustainHeld[0][36], 0);
    EXPECT_EQ(count(fPedalDown, false), 0);  // pedal-down strokes end at the pedal-up
    // Two from the pedal going down plus these two make 4.
    EXPECT_EQ(count(fNoises), 4);            // note-on 2, note-off 1
    EXPECT_EQ(cc(0, 64), 0);
}

TEST_F(SamplerMidiTest, SustainUpWhileTheKeyIsDownReleasesNothing)
{
    send(ev(0xB0, 64, 100));
    send(ev(0x90, 36, 100));
    // 10 is below 64, so the pedal goes up, but no note-off was held back. The release still waits
    // for the key itself.
    send(ev(0xB0, 64, 10));
    EXPECT_EQ(count(fRelease), 0);
    send(ev(0x80, 36, 0));
    EXPECT_EQ(count(fRelease), 1);
}

TEST_F(SamplerMidiTest, SostenutoHandsHeldNotesToTheSustainPedal)
{
    send(ev(0x90, 36, 100));
    send(ev(0xB0, 66, 127));
    // Sostenuto marks the note at the moment the pedal goes down, while the key is still held.
    EXPECT_EQ(fEngine->fSostenutoHeld[0][36], 1);
    EXPECT_EQ(count(fNoises), 2);
    send(ev(0x80, 36, 0));
    EXPECT_EQ(count(fRelease), 0);  // held by the sostenuto pedal
    // Sustain has to be down before sostenuto goes up. Otherwise the lifted note would be released
    // at once, as in SostenutoUpReleasesLiftedNotes.
    send(ev(0xB0, 64, 127));
    send(ev(0xB0, 66, 0));
    EXPECT_EQ(count(fRelease), 0);  // passed to the sustain pedal
    EXPECT_EQ(fEngine->fSustainHeld[0][36], 1);
    EXPECT_EQ(fEngine->fSostenutoHeld[0][36], 0);
    send(ev(0xB0, 64, 0));
    EXPECT_EQ(count(fRelease), 1);
}

TEST_F(SamplerMidiTest, SostenutoUpReleasesLiftedNotes)
{
    send(ev(0x90, 36, 100));
    send(ev(0xB0, 66, 127));
    send(ev(0x80, 36, 0));
    send(ev(0xB0, 66, 0));
    EXPECT_EQ(count(fRelease), 1);
    EXPECT_EQ(count(fNoises), 4);
}

TEST_F(SamplerMidiTest, OnlyCrossingSixtyFourMovesAPedal)
{
    send(ev(0xB0, 64, 100));
    // 100 to 90 stays on the down side of 64, so the stored value changes but no pedal noise
    // plays.
    send(ev(0xB0, 64, 90));
    EXPECT_EQ(count(fNoises), 2);
    EXPECT_EQ(cc(0, 64), 90);
    send(ev(0xB0, 67, 64));  // soft pedal down
    EXPECT_EQ(count(fNoises), 4);
    // 64 counts as down and 63 as up, so this single step is a full pedal movement: 4 + 2 = 6
    // noises.
    send(ev(0xB0, 67, 63));
    EXPECT_EQ(count(fNoises), 6);
    // Another channel has its own pedals.
    send(ev(0xB3, 64, 0));
    EXPECT_EQ(count(fNoises), 6);
    EXPECT_EQ(cc(0, 64), 90);
}

TEST_F(SamplerMidiTest, ResetAllControllersLeavesHeldNotes)
{
    const int32_t bend = fModel.fStore->find("PitchBend");
    // Moved off its centre of 0.5, so that the reset has something to undo.
    fModel.fStore->setFloat(bend, 0.9f);
    send(ev(0xB0, 64, 127));
    send(ev(0x90, 36, 100));
    send(ev(0x80, 36, 0));
    send(ev(0xB0, 11, 33));
    // Taken before the reset, which sets the sustain controller to 0 without playing the pedal-up
    // noises.
    const int noises = count(fNoises);
    send(ev(0xB0, 121, 0));
    EXPECT_EQ(cc(0, 64), 0);
    EXPECT_EQ(cc(0, 11), 0);
    EXPECT_EQ(cc(0, 7), 100);
    EXPECT_EQ(cc(0, 10), 64);
    EXPECT_FLOAT_EQ(fModel.fStore->getFloat(bend), 0.5f);
    EXPECT_EQ(count(fNoises), noises);
    EXPECT_EQ(count(fRelease), 0);
    // The note stays marked as held: the reset neither plays its release nor forgets it.
    EXPECT_EQ(fEngine->fSustainHeld[0][36], 1);
}

TEST_F(SamplerMidiTest, AllSoundOffMutesEveryVoice)
{
    send(ev(0x90, 36, 100));
    send(ev(0x90, 36, 80));
    // A second stroke on the same key leaves the first one sounding.
    EXPECT_EQ(count(fMain, false), 2);
    send(ev(0xB0, 120, 0));
    EXPECT_EQ(count(fMain, false), 0);
    EXPECT_EQ(fEngine->getVoicePool()->countActive(false), 0);
}

TEST_F(SamplerMidiTest, DataBytesAboveSevenBitsNeverIndexOutside)
{
    // 0x80 | 36 is 164; keeping the low seven bits gives 36 again, and 0xFF gives 127.
    send(ev(0x90, 0x80 | 36, 0xFF));  // note 36, velocity 127
    EXPECT_EQ(count(fMain), 1);
    EXPECT_EQ(fEngine->fNoteDownCounts[0][36], 1);
    send(ev(0xB0, 0x80 | 64, 0xFF));  // sustain down
    EXPECT_EQ(cc(0, 64), 127);
    // The low seven bits run through all of 0 to 127, as note and as controller number. The
    // counter is an int because a uint8_t could never exceed 0xFF and the loop would not end.
    for (int b = 0x80; b <= 0xFF; ++b) {
        send(ev(0x80, static_cast<uint8_t>(b), static_cast<uint8_t>(b)));
        send(ev(0xBF, static_cast<uint8_t>(b), static_cast<uint8_t>(b)));
        send(ev(0x9F, static_cast<uint8_t>(b), static_cast<uint8_t>(b)));
    }
    SUCCEED();
}

TEST_F(SamplerMidiTest, NoteDownCountsSaturate)
{
    // 300 note-ons without a note-off go past 255; an eight-bit count that wrapped would read 300
    // - 256 = 44. Note 50 is not in the keymap, yet its key is still counted.
    for (int i = 0; i < 300; ++i)
        send(ev(0x91, 50, 1));
    EXPECT_EQ(fEngine->fNoteDownCounts[1][50], 255);
}

}  // namespace
