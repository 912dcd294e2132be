// Kit-piece slot parameters: rows, conversions, the channel mixer and kit-piece changes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AECurves.h"
#include "AEKPSlotParams.h"
#include "SamplerTestFakes.h"
#include "VqException.h"

using namespace SamplerTest;
using Block::cAEKPSlotParams;

namespace {

// Stands in for the slot's owner by counting the callbacks it gets, so the tests can tell whether
// a change was reported and how often.
class cFakeOwner : public Block::iOwnerCallbacks {
public:
    void updateSoloState() override { ++fSoloUpdates; }
    int32_t getFilterEnvUpdateRate() override { return fRate; }
    void onSamplesChanged() override { ++fSamplesChanged; }
    int fSoloUpdates = 0;
    int fSamplesChanged = 0;
    int32_t fRate = 2;
};

// Holds one slot's parameters over a real store. A test writes rows through set() or mixer() and
// then reads the converted fields directly. Rows that must exist beforehand are written to fModel
// before make() is called.
class SlotParamsTest : public ::testing::Test {
protected:
    SlotParamsTest()
    {
        fSlot.fName = "Kick";
        fSlot.fStrokeTypeIds = {1, 2};
        fSlot.fStrokeTypeCount = 2;
        // Channels 0 to 4 get outputs 10 to 14 and the rest get -1, so an output number in an
        // expectation tells which mixer column it came from: 12 is column 2.
        for (int k = 0; k < Block::kSampleChannels; ++k)
            fSlot.fChannelMap[k] = k < 5 ? 10 + k : -1;
    }
    cAEKPSlotParams& make()
    {
        // The default model prefix "Smp_" and the slot name "Kick" form the "Smp_Kick_" start of
        // the row names that set() and mixer() write to.
        fParams = std::make_unique<cAEKPSlotParams>(fSlot, fModel.data(""), &fOwner, fPairs);
        return *fParams;
    }
    void set(const std::string& row, float v)
    {
        fModel.set("Smp_Kick_" + row, v);
        // Notifications are queued, so the converted fields follow a written row only once the
        // listener handle is flushed.
        fModel.flush();
    }
    // The mixer row holds text rather than a float, so it needs its own helper. A bad text throws
    // out of the flush in here.
    void mixer(const std::string& text)
    {
        fModel.setText("Smp_Kick_ChannelMixer", text);
        fModel.flush();
    }

    cSamplerModel fModel;
    Block::cAEKPSlot fSlot;
    std::vector<std::string> fPairs{"OH", "Room"};
    cFakeOwner fOwner;
    // Declared last so that it is destroyed first: the parameters were given a pointer to fOwner
    // and must not outlive it.
    std::unique_ptr<cAEKPSlotParams> fParams;
};

TEST_F(SlotParamsTest, RowsDefaultsAndSets)
{
    cAEKPSlotParams& p = make();
    // There are 127 base rows, then four for each name in fPairs, which makes 135 with OH and
    // Room.
    ASSERT_EQ(p.getRowCount(), 127 + 8);
    auto& store = *fModel.fStore;
    EXPECT_FLOAT_EQ(fModel.get("Smp_Kick_Level"), 0.7579823f);
    EXPECT_FLOAT_EQ(fModel.get("Smp_Kick_DisableReleaseFromKey"), 128.0f);
    EXPECT_FLOAT_EQ(fModel.get("Smp_Kick_EQ_Band12_Q"), 0.7f);
    EXPECT_FLOAT_EQ(fModel.get("Smp_Kick_Level.Default"), 0.7579823f);
    EXPECT_FLOAT_EQ(fModel.get("Smp_Kick_Room_Width"), 1.0f);
    EXPECT_FLOAT_EQ(fModel.get("Smp_Kick_Room_Width.Default"), 1.0f);
    EXPECT_EQ(p.getRow(0), store.find("Smp_Kick_KPSelection"));
    EXPECT_EQ(p.getRow(120), store.find("Smp_Kick_ChannelMixer"));
    EXPECT_EQ(p.getRow(126), store.find("Smp_Kick_TrigStyle"));
    // Pair rows follow the base rows in the order of fPairs. Skipping 127 base rows and the four
    // of OH leaves offset 3, the last row of Room.
    EXPECT_EQ(p.getRow(127 + 4 + 3), store.find("Smp_Kick_Room_Invert"));
    EXPECT_TRUE(store.isObject(p.getRow(120)));
    EXPECT_TRUE(store.isObject(store.find("Smp_Kick_ChannelMixer.Default")));
    EXPECT_EQ(std::string(cAEKPSlotParams::getBaseRowName(120)), "ChannelMixer");

    // The base rows and each pair's rows are listed in sets of their own, while Set_State gathers
    // both kinds: 127 + 4 + 4 = 135.
    std::vector<int32_t> slotSet, pairSet, state;
    Model::getRawDataInts(store, store.find("Set_Smp_Kick"), slotSet);
    Model::getRawDataInts(store, store.find("Set_Smp_Kick_OH"), pairSet);
    Model::getRawDataInts(store, store.find("Set_State"), state);
    EXPECT_EQ(slotSet.size(), 127u);
    EXPECT_EQ(pairSet.size(), 4u);
    EXPECT_EQ(state.size(), 127u + 8u);
    EXPECT_EQ(slotSet.front(), p.getRow(0));
}

TEST_F(SlotParamsTest, ExistingRowsKeepTheirValues)
{
    // These rows are written before make(), so creating the parameters must adopt them instead of
    // writing defaults over them.
    fModel.set("Smp_Kick_Level", 0.25f);
    fModel.set("Smp_Kick_Level.Default", 0.9f);
    fModel.set("Smp_Kick_RateShift", 1.0f);
    cAEKPSlotParams& p = make();
    EXPECT_FLOAT_EQ(fModel.get("Smp_Kick_Level"), 0.25f);
    EXPECT_FLOAT_EQ(fModel.get("Smp_Kick_Level.Default"), 0.9f);
    // No flush follows make(), so the fields must already be converted from the existing rows at
    // this point.
    EXPECT_FLOAT_EQ(p.fLevel, Block::knobToGainPlus10dB(0.25f));
    EXPECT_EQ(p.fRateShiftSemitones, 12);
}

TEST_F(SlotParamsTest, Conversions)
{
    cAEKPSlotParams& p = make();
    struct sCase {
        const char* row;
        float value;
        std::function<double()> read;
        double expected;
    };
    // Each row pairs a raw value with the converted field. A gain knob at 0.5 gives 18 * 0.5 - 7 -
    // 1 / 0.5 = 0 dB, hence 1.0 for ReleaseKPGain, while Level has another curve and gives -11 dB.
    // Extreme inputs are limited before use: RateShift 1e30 stays at 12 semitones, NoteRangeHigh
    // 3e9 at the largest int32_t, and Pitch_Semitones 1e9 at ten octaves, a ratio of 1024.
    // NoteTranspose drops its fraction towards zero, so -3.9 becomes -3.
    const std::vector<sCase> cases = {
        {"Level", 0.5f, [&] { return p.fLevel; }, std::pow(10.0, -11.0 / 20.0)},
        {"Level", 0.005f, [&] { return p.fLevel; }, 0.0},
        {"ReleaseKPGain", 0.5f, [&] { return p.fKindGain[1]; }, 1.0},
        {"NoisesKPGain", 0.001f, [&] { return p.fKindGain[3]; }, 0.0},
        {"Mute", 0.5f, [&] { return p.fMute; }, 1.0},
        {"UseAlts", 0.5f, [&] { return p.fUseAlts; }, 0.0},
        {"RateShift", 0.5f, [&] { return p.fRateShiftSemitones; }, 0.0},
        {"RateShift", 1.0f, [&] { return p.fRateShiftSemitones; }, 12.0},
        {"RateShift", 0.0f, [&] { return p.fRateShiftSemitones; }, -12.0},
        {"RateShift", 1.0f, [&] { return p.fRateShiftRatio; }, 2.0},
        {"RateShift", 1e30f, [&] { return p.fRateShiftSemitones; }, 12.0},
        {"PitchEnv_OffsetLevel", 1.0f, [&] { return p.fPitchEnvShape.levels[0]; }, 2.0},
        {"PitchEnv_Curve", 0.0f, [&] { return p.fPitchEnvShape.curves[1]; }, 0.00001},
        {"AmpEnv_ReleaseCurve", 2.0f, [&] { return p.fAmpEnvShape.curves[3]; }, 0.99999},
        {"AmpEnv_SustainLevel", 0.01f, [&] { return p.fAmpEnvShape.levels[3]; }, 0.0},
        {"AmpEnv_AttackLevel", 0.5f, [&] { return p.fAmpEnvShape.levels[1]; }, Model::taperGain8(0.5f)},
        {"AmpEnv_ReleaseLevel", 0.3f, [&] { return p.fAmpEnvShape.levels[4]; }, 0.3},
        {"FilterEnv_DecayLevel", 0.2f, [&] { return p.fFilterEnvShape.levels[2]; }, 0.2},
        {"EQ_Band3_Freq", 0.0f, [&] { return p.fEqBandFreq[2]; }, 0.0},
        {"EQ_Band3_Freq", 1.0f / 3.0f, [&] { return p.fEqBandFreq[2]; }, 200.0},
        {"EQ_Band12_Gain", 0.1f, [&] { return p.fEqBandGain[11]; }, 0.1},
        {"EQ_Env_InitialLevel", 0.0f, [&] { return p.fEqEnvShape.levels[0]; }, -1.0},
        {"EQ_Env_Enable", 0.7f, [&] { return p.fEqEnvEnable; }, 1.0},
        {"NoteTranspose", -3.9f, [&] { return p.fNoteTranspose; }, -3.0},
        {"NoteRangeHigh", 3e9f, [&] { return p.fNoteRangeHigh; }, 2147483647.0},
        {"MuteTime", 0.0f, [&] { return p.fMuteTime; }, 0.000001},
        {"MuteTime", 0.1f, [&] { return p.fMuteStep; }, 2.0 / (44100.0 * 0.1)},
        {"HalfMuteTime", 0.5f, [&] { return p.fFadeStep; }, 2.0 / (44100.0 * 0.5)},
        {"AmpEnv_Attack", 0.0f, [&] { return p.fAmpEnvShape.rates[0]; }, 100.0},
        {"AmpEnv_Release", 1.0f, [&] { return p.fAmpEnvShape.rates[3]; }, 1.0 / (15.0 * 22050.0)},
        {"PitchEnv_Release", 1.0f, [&] { return p.fPitchEnvShape.rates[1]; }, 1.0 / (10.0 * 44100.0 / 8.0)},
        {"FilterEnv_Release", 1.0f, [&] { return p.fFilterEnvShape.rates[3]; }, 1.0 / (15.0 * 22050.0)},
        {"Pitch_Semitones", 12.0f, [&] { return p.fClosePitchRatio; }, 2.0},
        {"Pitch_Semitones", 1e9f, [&] { return p.fClosePitchRatio; }, 1024.0},
        {"Solo", 1.0f, [&] { return p.fSolo; }, 1.0},
    };
    // All cases run on the same object, so a row keeps the value of its last case while later
    // cases run. The lambdas capture by reference and read the field only after set() has flushed.
    for (const auto& c : cases) {
        set(c.row, c.value);
        // The tolerance is relative, plus a small absolute part without which a case expecting 0
        // would allow no deviation.
        EXPECT_NEAR(c.read(), c.expected, std::fabs(c.expected) * 1e-5 + 1e-7) << c.row << " = " << c.value;
    }
    EXPECT_GE(fOwner.fSoloUpdates, 1);
}

TEST_F(SlotParamsTest, PitchRatiosNeedEnvFiltersAndPitch)
{
    cAEKPSlotParams& p = make();
    set("Pitch_Course", 1.0f);         // +1 octave
    set("Pitch_OHRoomOffset", 0.0f);   // -1 octave
    // Both offsets are stored by now, but the ratio stays at 1 until the two switches below are
    // on. The Pitch_Semitones cases in Conversions reach their ratios without either switch.
    EXPECT_DOUBLE_EQ(p.fClosePitchRatio, 1.0);
    set("EnvFiltersEnable", 1.0f);
    set("Pitch_Enable", 1.0f);
    EXPECT_DOUBLE_EQ(p.fClosePitchRatio, 2.0);
    // The overhead and room ratio builds on the close one: +1 octave and -1 octave cancel out, 2 *
    // 0.5 = 1.
    EXPECT_DOUBLE_EQ(p.fOHRoomPitchRatio, 1.0);
}

TEST_F(SlotParamsTest, BandFilterAndSampleRate)
{
    cAEKPSlotParams& p = make();
    // A low-pass coefficient of 1 and a high-pass coefficient of 0 are the values while the filter
    // is off.
    EXPECT_FLOAT_EQ(p.fBandLowPass, 1.0f);
    EXPECT_FLOAT_EQ(p.fBandHighPass, 0.0f);
    set("FilterHiLo_Enable", 1.0f);
    set("FilterHiLo_LoFreq", 0.0f);  // 20 Hz
    EXPECT_FLOAT_EQ(p.fBandHighPass, 0.0f);  // needs EnvFiltersEnable too
    set("EnvFiltersEnable", 1.0f);
    const float twoPi = 2.0f * static_cast<float>(M_PI);
    // The coefficient of a one-pole filter is 1 - exp(-2 pi f / sampleRate). For 20 Hz at 44100 Hz
    // that is about 0.00285.
    EXPECT_NEAR(p.fBandHighPass, 1.0f - std::exp(-twoPi * 20.0f / 44100.0f), 1e-6f);
    EXPECT_NEAR(p.fBandLowPass, 1.0f - std::exp(-twoPi * 20000.0f / 44100.0f), 1e-5f);
    // The sample rate row has no slot prefix, so set() cannot reach it. Every coefficient and step
    // derived from the rate has to be recomputed when it changes.
    fModel.set("SampleRate", 48000.0f);
    fModel.flush();
    EXPECT_NEAR(p.fBandHighPass, 1.0f - std::exp(-twoPi * 20.0f / 48000.0f), 1e-6f);
    EXPECT_NEAR(p.fSmoothingCoefficient, 1.0f - std::exp(-twoPi * 40.0f / 48000.0f), 1e-7f);
    // MuteTime is still at its default of 0.06 s here, so the step is 2 / (48000 * 0.06), about
    // 0.00069.
    EXPECT_NEAR(p.fMuteStep, 2.0f / (48000.0f * 0.06f), 1e-9f);
}

TEST_F(SlotParamsTest, EnvelopeHoldAndTail)
{
    cAEKPSlotParams& p = make();
    // Five points have the indices 0 to 4. By default the sustain index is the last point;
    // NoteOffMode 1 moves it to point 3, where the release then starts.
    EXPECT_EQ(p.fAmpEnvShape.count, 5);
    EXPECT_EQ(p.fAmpEnvShape.sustainIndex, 4);
    set("NoteOffMode", 1.0f);
    EXPECT_EQ(p.fAmpEnvShape.sustainIndex, 3);
    EXPECT_EQ(p.fAmpEnvShape.releaseIndex, 3);
    EXPECT_EQ(p.fFilterEnvShape.releaseIndex, 3);
    // Levels 0, 1, 1, 1, 0: from point 1 on they never rise.
    EXPECT_EQ(p.fAmpEnvTailIndex, 1);
    set("AmpEnv_DecayLevel", 0.5f);
    set("AmpEnv_SustainLevel", 1.0f);
    // The levels now dip at point 2 and rise again to point 3, so the stretch that never rises
    // begins only at 3.
    EXPECT_EQ(p.fAmpEnvTailIndex, 3);
}

TEST_F(SlotParamsTest, OutputPairs)
{
    cAEKPSlotParams& p = make();
    // This is a reference into the parameters, so each check below sees the gains as the latest
    // set() left them.
    const auto& oh = p.fOutputPairs[0];
    EXPECT_FLOAT_EQ(oh.fGains[0], 1.0f);
    EXPECT_FLOAT_EQ(oh.fGains[1], 0.0f);
    set("OH_Pan", 1.0f);
    EXPECT_NEAR(oh.fGains[0], 0.0f, 1e-7f);
    EXPECT_NEAR(oh.fGains[1], 0.0f, 1e-7f);
    // Full pan moves everything to the second half of the gains: the first two fall to 0 and the
    // last two rise to 1.
    EXPECT_NEAR(oh.fGains[2], 1.0f, 1e-7f);
    EXPECT_NEAR(oh.fGains[3], 1.0f, 1e-7f);
    set("OH_Pan", 0.5f);
    set("OH_Width", 0.5f);
    for (float g : oh.fGains)
        EXPECT_FLOAT_EQ(g, 0.75f);
    set("OH_Invert", 1.0f);
    // The inversion is folded into the gains as well as kept as a sign, so code that uses fGains
    // must not apply fSign again.
    EXPECT_FLOAT_EQ(oh.fSign, -1.0f);
    for (float g : oh.fGains)
        EXPECT_FLOAT_EQ(g, -0.75f);
    set("OH_Level", 1.0f);
    // The level gain carries the sign too. A knob at 1 is 18 - 7 - 1 = 10 dB, a factor of about
    // 3.16, negative while inverted.
    EXPECT_NEAR(oh.fLevelGain, -Block::gainTaper18(1.0f), 1e-5f);
    set("OH_Invert", 0.0f);
    EXPECT_NEAR(oh.fLevelGain, Block::gainTaper18(1.0f), 1e-5f);
    // The other pair is untouched.
    EXPECT_FLOAT_EQ(p.fOutputPairs[1].fGains[0], 1.0f);
}

TEST_F(SlotParamsTest, ChannelMixer)
{
    cAEKPSlotParams& p = make();
    // Empty: column j plays sample channel j.
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(p.fFirstOutput[c], 10 + c);
    // Column 5 has no output in the channel map. Its part still counts as routed below, since
    // routing depends on the mixer columns and not on the map.
    EXPECT_EQ(p.fFirstOutput[5], -1);
    for (bool r : p.fRouted)
        EXPECT_TRUE(r);

    mixer("0 1 2 ");
    EXPECT_EQ(p.fFirstOutput[0], 10);
    EXPECT_EQ(p.fFirstOutput[1], 11);
    EXPECT_EQ(p.fFirstOutput[2], 12);
    EXPECT_EQ(p.fFirstOutput[3], -1);
    EXPECT_TRUE(p.fRouted[0]);
    EXPECT_TRUE(p.fRouted[1]);
    // Sample channels 1 and 2 both belong to part 1, so playing channel 2 does not route part 2.
    // Channel 4, further down, does.
    EXPECT_FALSE(p.fRouted[2]);
    EXPECT_TRUE(p.fAnyChannelRouted);
    EXPECT_EQ(p.getPartMask()[1], 1);
    EXPECT_EQ(p.getPartMask()[2], 0);

    // A last piece without a space is not read.
    mixer("0 1 2");
    EXPECT_EQ(p.fFirstOutput[2], -1);
    EXPECT_EQ(p.fMixerColumns[2], -1);

    // Two columns on one sample channel: first output and a further one.
    mixer("4 -1 4 ");
    // The later column takes the first place and the earlier one moves to the further outputs:
    // column 2 gives 12, column 0 gives 10. The further list ends with -1.
    EXPECT_EQ(p.fFirstOutput[4], 12);
    EXPECT_EQ(p.fFurtherOutputs[4][0], 10);
    EXPECT_EQ(p.fFurtherOutputs[4][1], -1);
    EXPECT_FALSE(p.fRouted[0]);
    EXPECT_TRUE(p.fRouted[2]);

    // Negative numbers are unrouted, whatever they are.
    mixer("-5 -100000 ");
    for (int c = 0; c < Block::kSampleChannels; ++c)
        EXPECT_EQ(p.fFirstOutput[c], -1);
    EXPECT_FALSE(p.fAnyChannelRouted);

    // Nothing routed at all: a text of only unrouted columns.
    mixer("x ");
    EXPECT_EQ(p.fMixerColumns[0], 0);  // strtol of "x" reads 0
}

TEST_F(SlotParamsTest, ChannelMixerBeyondSixteenThrows)
{
    cAEKPSlotParams& p = make();
    fModel.setText("Smp_Kick_ChannelMixer", "1 17 ");
    try {
        // The exception comes out of the flush, not out of setText(), which only queues the
        // change. FAIL() returns from the test rather than throwing, so the catch below cannot
        // hide it.
        fModel.flush();
        FAIL() << "no exception";
    } catch (const xVqFormatException& e) {
        EXPECT_STREQ(e.what(), "Invalid Channel-Mixer");
    }
    // The columns before the bad one were taken.
    EXPECT_EQ(p.fFirstOutput[1], 10);
}

TEST_F(SlotParamsTest, AVeryLongMixerTextIsCut)
{
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "1 ";
    fModel.setText("Smp_Kick_ChannelMixer", text);
    // Every column gets an output before make(), so that no column drops out of the lists for want
    // of one.
    for (int k = 0; k < Block::kSampleChannels; ++k)
        fSlot.fChannelMap[k] = 10 + k;
    cAEKPSlotParams& p = make();
    // The last column taken comes first, so output 26 means that reading stopped after column 16,
    // the seventeenth.
    EXPECT_EQ(p.fFirstOutput[1], 10 + 16);
    int further = 0;
    while (further < Block::kSampleChannels && p.fFurtherOutputs[1][further] != -1)
        ++further;
    // Seventeen columns on one sample channel give one first output and sixteen further ones.
    EXPECT_EQ(further, 16);
}

TEST_F(SlotParamsTest, KitPieceChangeTakesTwoSteps)
{
    auto a1 = fModel.fGlobals->addStack(7, 1);
    auto a2 = fModel.fGlobals->addStack(7, 2);
    auto b1 = fModel.fGlobals->addStack(8, 1);
    cAEKPSlotParams& p = make();
    // The routing is set before the kit piece is chosen, because users and load requests cover
    // only the routed parts.
    mixer("0 1 ");  // close and the first overhead channel: parts 0 and 1

    set("KPSelection", 7.0f);
    // Writing the row only records a request. The current kit piece and the user counts stay as
    // they were until UpdateStacksPointer() is called.
    EXPECT_EQ(p.getRequestedKitPiece(0), 7);
    EXPECT_EQ(p.getCurrentKitPiece(0), 0);
    EXPECT_EQ(a1->fUsers[0], 0);

    // Earlier steps may already have raised the counter, so only the difference from here is
    // compared.
    const int changed = fOwner.fSamplesChanged;
    p.UpdateStacksPointer(0, nullptr);
    EXPECT_EQ(p.getCurrentKitPiece(0), 7);
    EXPECT_EQ(fOwner.fSamplesChanged, changed + 1);
    // The slot lists strokes 1 and 2, so both stacks of kit piece 7 must gain users.
    for (auto* s : {a1.get(), a2.get()}) {
        EXPECT_EQ(s->fUsers[0], 1);
        EXPECT_EQ(s->fUsers[1], 1);
        EXPECT_EQ(s->fUsers[2], 0);
        // Loading is split in two: the first 32768 frames at priority 3, and what follows them at
        // priority 4.
        ASSERT_EQ(s->fLoadRequests.size(), 2u);
        EXPECT_EQ(s->fLoadRequests[0].priority, 3);
        EXPECT_EQ(s->fLoadRequests[0].offset, 0);
        EXPECT_EQ(s->fLoadRequests[0].count, 32768);
        EXPECT_EQ(s->fLoadRequests[1].priority, 4);
        EXPECT_EQ(s->fLoadRequests[1].offset, 32768);
        EXPECT_EQ(s->fLoadRequests[0].parts, (std::vector<int32_t>{0, 1}));
    }
    // Nothing pending: nothing happens.
    p.UpdateStacksPointer(0, nullptr);
    EXPECT_EQ(a1->fUsers[0], 1);
    EXPECT_EQ(fOwner.fSamplesChanged, changed + 1);

    // The routing moves the users to the new parts.
    mixer("0 ");
    EXPECT_EQ(a1->fUsers[0], 1);
    EXPECT_EQ(a1->fUsers[1], 0);

    set("KPSelection", 8.0f);
    p.UpdateStacksPointer(0, nullptr);
    // The change gives back the users of the old stack as well as adding them to the new one. Kit
    // piece 8 has no stack for stroke 2, and the change still goes through.
    EXPECT_EQ(a1->fUsers[0], 0);
    EXPECT_EQ(b1->fUsers[0], 1);

    // Destroying the parameters must return the users they still hold. The local shared pointer
    // keeps the stack alive for the check.
    fParams.reset();
    EXPECT_EQ(b1->fUsers[0], 0);
}

TEST_F(SlotParamsTest, SettingTheCurrentKitPieceAgainChangesNothing)
{
    fModel.fGlobals->addStack(7, 1);
    cAEKPSlotParams& p = make();
    set("KPSelection", 7.0f);
    p.UpdateStacksPointer(0, nullptr);
    // The kit piece comes first and the kind second, the reverse of UpdateStacksPointer(), whose
    // first argument is the kind.
    p.UpdateKitPieceId(7, 0);
    EXPECT_EQ(p.getRequestedKitPiece(0), 7);
    p.UpdateKitPieceId(9, 5);  // no such kind
    p.UpdateKitPieceId(9, -1);
    EXPECT_EQ(p.getRequestedKitPiece(0), 7);
}

}  // namespace
