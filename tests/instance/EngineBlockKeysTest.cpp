// The recording, playing, sampling, noise, utility and synth blocks as a boot script makes
// them: by key through "createBlock", bound to the engine's model, played by host MIDI.
#include <cmath>

#include "EngineTestSupport.h"

using namespace enginetest;

namespace {

// The synth feeds a chain of the in-place blocks and the crossover, and the recorder with
// playback (mute while it records) beside them; the MIDI-driven samplers and the player sound
// beside it too (without samples handed over they stay silent).
const char* kEveryKeyBoot =
    "local function block(name, key, conf, prefix) cpp:proc('createBlock', name, key, conf, prefix) end\n"
    "cpp:create('GuiWindowIsOpen', 1)\n"
    "block('Synth', 'cSimpleSynth', '', 'Syn_')\n"
    "block('Click', 'cClickFix', '', '')\n"
    "block('Meter', 'cPeakMeasure', '', 'Meter_')\n"
    "block('Rec', 'cAudioRecorder', '', 'Rec_')\n"
    "block('RecPlay', 'cAudioRecorderAndPlayback', 'size,500,delay,0', 'RecPlay_')\n"
    "block('Noise', 'cNoise', '', 'Noise_')\n"
    "block('NoiseFX', 'cNoiseFX', '', 'NoiseFX_')\n"
    "block('Split', 'cCrossover', '', 'Split_')\n"
    "block('Basic', 'cBasicSampler', '', 'Basic_')\n"
    "block('Grains', 'cGranularSampler', '', 'Grains_')\n"
    "block('Loop', 'cLooper', '', 'Loop_')\n"
    "block('Player', 'cAudioPlayer', '', 'Player_')\n"
    "block('Mix', 'cMerge', '2,2,2,2,2,2,2', 'Mix_')\n"
    "for _, name in ipairs({'Synth', 'Basic', 'Grains', 'Loop'}) do cpp:proc('connect', 'inMidi', name .. '.inMidi') end\n"
    "cpp:proc('connect', 'Synth.out', 'Click.in')\n"
    "cpp:proc('connect', 'Click.out', 'Meter.in')\n"
    "cpp:proc('connect', 'Meter.out', 'Rec.in')\n"
    "cpp:proc('connect', 'Rec.out', 'Noise.in')\n"
    "cpp:proc('connect', 'Meter.out', 'RecPlay.in')\n"
    "cpp:proc('connect', 'RecPlay.out', 'Mix.i06')\n"
    "cpp:proc('connect', 'Noise.out', 'Split.in')\n"
    "cpp:proc('connect', 'Split.lo', 'Mix.i00')\n"
    "cpp:proc('connect', 'Split.hi', 'NoiseFX.in')\n"
    "cpp:proc('connect', 'NoiseFX.out', 'Mix.i01')\n"
    "cpp:proc('connect', 'Basic.out', 'Mix.i02')\n"
    "cpp:proc('connect', 'Grains.out', 'Mix.i03')\n"
    "cpp:proc('connect', 'Loop.out', 'Mix.i04')\n"
    "cpp:proc('connect', 'Player.out', 'Mix.i05')\n"
    "cpp:proc('connect', 'Mix.out', 'outAudio')\n";

}  // namespace

TEST_F(EngineTest, EveryBlockKeyIsMadeByTheBootScriptAndPlays) {
    writeBoot(kEveryKeyBoot);
    boot();
    ASSERT_NE(fEngine->getLuaState(), nullptr);
    fEngine->prepare(0, 2, 48000);
    // Rows each block makes for itself.
    for (const char* name : {"Syn_NumVoices", "GlobalClickFix", "Meter_MeasuredPeakL", "Rec_Recording",
                             "RecPlay_PlayTrig", "Noise_Enable", "Split_Freq", "Basic_NumSlots",
                             "Grains_PlayPos", "Loop_SampleSourcePtr", "Player_Play"})
        EXPECT_NE(row(name), -1) << name;

    std::vector<PlugWrap::cMidiEvent> notes = {midi(3, 0x90, 60, 100), midi(10, 0x90, 67, 100)};
    processEvents(512, notes);
    EXPECT_EQ(value("Syn_NumVoices"), 2.0f);
    float peak = 0.0f;
    for (int i = 0; i < 20; ++i) {
        std::vector<std::vector<float>> io(2, std::vector<float>(512, 0.0f));
        float* pointers[] = {io[0].data(), io[1].data()};
        fEngine->process(512, pointers, 0, 2, 0, nullptr);
        for (const auto& channel : io)
            for (float v : channel) {
                ASSERT_TRUE(std::isfinite(v));
                peak = std::max(peak, std::fabs(v));
            }
    }
    EXPECT_GT(peak, 0.01f);
    EXPECT_GT(value("Meter_MeasuredPeakL"), 0.01f);
    EXPECT_EQ(fEngine->getAudioErrorCount(), 0);
}
