// The drum sampler block in a graph: layout, ports, the once-per-tick render,
// drive and wake, microphone routing, voice counts, loading status.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AEVoicePool.h"
#include "SamplerTestFakes.h"
#include "TqSamplerBlock.h"
#include "VqException.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;
using namespace SamplerTest;
using Block::cTqSamplerBlock;

namespace {

// Ports: Close (1), OH (2), Room (2), Unused (1, a channel nobody feeds). Slot Kick
// sends its close mix and two pairs there; note 36 plays it.
std::string micConf()
{
    // Numbered by first appearance, the names give six output channels: 0 Close, 1 OH_L, 2 OH_R, 3
    // Room_L, 4 Room_R, 5 Nobody. The tests index their sums and their mixer columns by these
    // numbers, so a port or name moved here changes what those tests measure.
    return table({{"OutPortName", "Channels"},
                  {"Close", "1", "Close"},
                  {"OH", "2", "OH_L", "OH_R"},
                  {"Room", "2", "Room_L", "Room_R"},
                  {"Unused", "1", "Nobody"},
                  {"---"},
                  {"KPSlotName", "VoiceStealingGroup", "MonoMix", "OH_L", "OH_R", "Room_L", "Room_R"},
                  {"Kick", "Drums", "Close", "OH_L", "OH_R", "Room_L", "Room_R"},
                  {"Snare", "Drums", "Close", "OH_L", "OH_R", "Room_L", "Room_R"},
                  {"---"},
                  {"Note", "Slot", "Stroke"},
                  {"36", "Kick", "A"},
                  {"38", "Snare", "A"}});
}

// Fixture around one sampler at a time. makeSampler builds it through the factory, makeMicSampler
// adds a kit piece and a MIDI source, and pull or playAndMeasure then ask its ports for audio tick
// by tick.
class SamplerBlockTest : public cGraphFixture {
protected:
    cTqSamplerBlock* makeSampler(const std::string& conf, bool withDrives = true)
    {
        // The last argument is the prefix of the block's own rows, which is why the tests write
        // names such as Smp_Kick_KPSelection.
        cConstructData d = data("Sampler", "cTqSampler", conf, "Smp_");
        d.fGlobals = fGlobals;
        if (!withDrives)
            d.fDriveManager.reset();
        // A configuration error throws here, before anything is added to the graph, and fSampler
        // keeps its former value.
        auto block = fFactory->create(d);
        fRootC->addBlock("Sampler", block);
        // Only a plain pointer is kept, so it must not be used once the graph has let go of the
        // block.
        fSampler = dynamic_cast<cTqSamplerBlock*>(block.get());
        return fSampler;
    }
    // A sampler playing a kit piece whose three microphones hold constant samples.
    cTqSamplerBlock* makeMicSampler(float value = 0.5f)
    {
        // The stack and the selection row come before the block is built. A later change of
        // selection waits for an idle tick, and most tests play their note without sending one.
        fStack = fGlobals->addStack(5, fGlobals->addStrokeType("A"), value, 44100);
        fStore->setFloat(fStore->findOrCreate("Smp_Kick_KPSelection", Model::kFloatRow), 5.0f);
        makeSampler(micConf());
        fMidi = addTest<cTestMidiSource>("M");
        connect("M.outMidi", "Sampler.inMidi");
        prepare();
        return fSampler;
    }
    // The flush passes on the changes waiting at fListener, so the next line of a test already
    // sees their effect. IdleTimerTick is written without a flush in these tests and acts at once.
    void setRow(const std::string& name, float v)
    {
        fStore->setFloat(fStore->findOrCreate(name, Model::kFloatRow), v);
        fStore->flushObserver(fListener);
    }
    // Pulls port k for the tick into a buffer of n channels.
    cAudioBatchBuffer& pull(int32_t k, int32_t tick, int32_t n)
    {
        // Every pull reuses the one fBuffer, so a returned reference shows the latest pull only.
        // The level is zeroed first, so a level above zero afterwards must have been set by
        // process.
        fBuffer.setChannelCount(n);
        fBuffer.fTick = tick;
        fBuffer.fLevel = 0.0f;
        fSampler->process(Block::kFirstOutputPort + k, fBuffer);
        return fBuffer;
    }
    // Plays note 36 and sums every output channel over batches 2 and 3.
    std::vector<double> playAndMeasure(uint8_t note = 36)
    {
        // The base starts at -1024, so the first call begins at tick 0 and the next at 1024. One
        // call uses only 256 ticks (four batches of 64), so the ticks keep rising and two calls
        // never overlap.
        fTickBase += 1024;
        fMidi->send({midiEvent(0, 0x90, note, 127)}, fTickBase);
        std::vector<double> sums(6, 0.0);
        // The widths of the four ports in micConf, in port order. They add up to the six sums.
        const int32_t counts[4] = {1, 2, 2, 1};
        for (int32_t batch = 0; batch < 4; ++batch) {
            int32_t channel = 0;
            for (int32_t k = 0; k < 4; ++k) {
                // Batches 0 and 1 are pulled but not summed, which keeps the start of the note out
                // of the figures. Each sum therefore covers 128 samples. The samples are
                // multiplied by the level, so a port at level 0 adds nothing whatever its buffer
                // holds.
                cAudioBatchBuffer& b = pull(k, fTickBase + batch * 64, counts[k]);
                for (int32_t c = 0; c < counts[k]; ++c, ++channel)
                    if (batch >= 2)
                        for (int i = 0; i < 64; ++i)
                            sums[static_cast<size_t>(channel)] += b.fLevel * b.fChannels[c][i];
            }
        }
        return sums;
    }

    // Must outlive no single block but match it: a test that builds a fresh sampler from scratch
    // replaces these globals too, or kit pieces added earlier would still be there.
    std::shared_ptr<cFakeGlobals> fGlobals = std::make_shared<cFakeGlobals>();
    cTqSamplerBlock* fSampler = nullptr;
    cTestMidiSource* fMidi = nullptr;
    std::shared_ptr<cFakeStack> fStack;
    cAudioBatchBuffer fBuffer{2};
    int32_t fTickBase = -1024;
};

TEST_F(SamplerBlockTest, LayoutFollowsTheConfiguration)
{
    // Channel A is used by both ports but counts once, so five port channels come down to four
    // output channels.
    const std::string conf = table({{"OutPortName"},
                                    {"Main", "3", "A", "B", "C"},
                                    {"Extra", "2", "D", "A"},
                                    {"---"},
                                    {"KPSlotName", "VoiceStealingGroup", "MonoMix"},
                                    {"---"},
                                    {"header"}});
    cTqSamplerBlock* s = makeSampler(conf);
    EXPECT_EQ(s->getOutputChannelCount(), 4);
    // Four channels of 64 samples each. Channel 3 therefore starts 3 x 64 = 192 floats into the
    // buffer.
    EXPECT_EQ(s->getChannelFloats(), 256);
    EXPECT_EQ(s->getChannel(3) - s->getChannelBuffer(), 192);
    // The channel buffer has to start on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s->getChannelBuffer()) % 16, 0u);
    auto pm = s->getPortManager();
    // The MIDI input is port 0 and has no audio channels. Output ports are numbered from 1000 in
    // the order of the configuration.
    EXPECT_EQ(pm->findPort("inMidi"), 0);
    EXPECT_EQ(pm->getChannelCount(0), 0);
    EXPECT_EQ(pm->findPort("Main"), 1000);
    EXPECT_EQ(pm->findPort("Extra"), 1001);
    EXPECT_EQ(pm->getChannelCount(1000), 3);
    EXPECT_EQ(pm->getChannelCount(1001), 2);
    EXPECT_GE(s->getDriveKey(), 60000);
    EXPECT_LT(s->getDriveKey(), 61000);
    // -1 stands for "nothing rendered yet"; tick 0 is a real tick.
    EXPECT_EQ(s->getLastTick(), -1);
}

TEST_F(SamplerBlockTest, WithoutADriveManagerTheBlockIsNotDriven)
{
    // The configuration is the same as in the driven tests, so the missing drive manager alone
    // accounts for the key of -1.
    cTqSamplerBlock* s = makeSampler(micConf(), false);
    EXPECT_EQ(s->getDriveKey(), -1);
}

TEST_F(SamplerBlockTest, AConfigurationErrorBuildsNoBlock)
{
    // The text stops after its first port, so the parser never meets the --- that must end the
    // port section.
    cConstructData d = data("Bad", "cTqSampler", "OutPortName\nMain\t1\tA\n", "Bad_");
    EXPECT_THROW_TEXT(fFactory->create(d), "Missing start of KPSlot configuration section (expexted ---)");
}

TEST_F(SamplerBlockTest, TwoPortsOfOneNameBuildNoBlock)
{
    // The two ports carry different channels, A and B, so it is the repeated port name that is
    // refused. The text itself parses without error.
    const std::string conf = table({{"OutPortName"},
                                    {"Main", "1", "A"},
                                    {"Main", "1", "B"},
                                    {"---"},
                                    {"KPSlotName", "VoiceStealingGroup", "MonoMix"},
                                    {"---"},
                                    {"header"}});
    EXPECT_THROW_TEXT(makeSampler(conf), "Port already registred: Main");
}

TEST_F(SamplerBlockTest, AStoredMixerTextBeyondSixteenBuildsNoBlock)
{
    // The mixer text is stored before the block exists, so it is read while the block is being
    // built. The 17 in its second column lies beyond the sixteen sample channels.
    Model::findOrCreateString(fStore, "Smp_Snare_ChannelMixer", "0 17 ");
    cConstructData d = data("Sampler", "cTqSampler", micConf(), "Smp_");
    d.fGlobals = fGlobals;
    EXPECT_THROW_TEXT(fFactory->create(d), "Invalid Channel-Mixer");
    // Nothing of the failed block still listens.
    fStore->setFloat(fStore->find("Smp_Kick_Level"), 0.1f);
    fStore->setFloat(fStore->find("Smp_Snare_Level"), 0.1f);
    fStore->setFloat(fStore->find("IdleTimerTick"), 5.0f);
    // Zero means that none of the three writes left a change waiting for fListener. An observer
    // left behind by the half-built block would show up here.
    EXPECT_EQ(fStore->flushObserver(fListener), 0);
}

TEST_F(SamplerBlockTest, APortWithNothingToPlayIsSilent)
{
    makeMicSampler();
    cAudioBatchBuffer& b = pull(0, 0, 1);
    EXPECT_EQ(b.fLevel, 0.0f);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(b.fChannels[0][i], 0.0f);
    // An unknown port carries nothing.
    fBuffer.fTick = 64;
    // The level is set to 1 beforehand, so the 0 checked below can only come from process. micConf
    // has four ports, 1000 to 1003, which leaves 1009 unknown.
    fBuffer.fLevel = 1.0f;
    fSampler->process(1009, fBuffer);
    EXPECT_EQ(fBuffer.fLevel, 0.0f);
}

TEST_F(SamplerBlockTest, ANoteReachesEveryMicrophoneOnce)
{
    makeMicSampler();
    const std::vector<double> sums = playAndMeasure();
    for (int c = 0; c < 5; ++c)
        EXPECT_GT(sums[static_cast<size_t>(c)], 1.0) << "channel " << c;
    // Channel 5 belongs to the port Unused. No slot column names it, so it must be exactly zero
    // and not merely quiet.
    EXPECT_EQ(sums[5], 0.0);
    // Four ports pulled per tick, the MIDI pulled once per tick.
    EXPECT_EQ(fMidi->fPulls, 1);
    // The first call starts at tick 0, so its four batches are ticks 0, 64, 128 and 192.
    EXPECT_EQ(fSampler->getLastTick(), 192);
}

TEST_F(SamplerBlockTest, PortChannelsBeyondThePortAreCleared)
{
    makeMicSampler();
    fMidi->send({midiEvent(0, 0x90, 36, 127)}, 0);
    // Pulling only the Close port is enough to take in the note at tick 0; the OH port is first
    // asked at the next tick.
    pull(0, 0, 1);
    // OH has two channels but the buffer has three. The reference stays good for the next pull,
    // which uses the same buffer, so the 7s written into the third channel are what that pull has
    // to clear.
    cAudioBatchBuffer& b = pull(1, 64, 3);
    for (int i = 0; i < 64; ++i)
        b.fChannels[2][i] = 7.0f;
    pull(1, 128, 3);
    // A level of 1 shows that the port carried sound, so the zeros below do not come from the
    // handling of a silent port.
    EXPECT_EQ(b.fLevel, 1.0f);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(b.fChannels[2][i], 0.0f);
}

TEST_F(SamplerBlockTest, PanWidthLevelAndInvertShapeEachPair)
{
    makeMicSampler();
    // The reference run with all rows at their defaults. Each case below is compared with it,
    // output by output.
    const std::vector<double> centre = playAndMeasure();
    ASSERT_GT(centre[1], 1.0);

    struct sCase {
        const char* what;
        std::vector<std::pair<std::string, float>> rows;
        std::vector<double> factors;  // expected sums / centre for OH_L, OH_R, Room_L, Room_R
    };
    // 10 dB as an amplitude factor: 10^(10/20) = 10^0.5, about 3.16.
    const double up10 = std::pow(10.0, 0.5);  // gainTaper18(1)
    // Factors are relative to the reference run. A pan of 1, for example, takes OH_L to 0 and OH_R
    // to 2 while both Room factors stay at 1. Each case touches one pair and expects 1 for the
    // other, so a row that leaked into the wrong pair would fail.
    const std::vector<sCase> cases = {
        {"OH hard right", {{"Smp_Kick_OH_Pan", 1.0f}}, {0.0, 2.0, 1.0, 1.0}},
        {"OH hard left", {{"Smp_Kick_OH_Pan", 0.0f}}, {2.0, 0.0, 1.0, 1.0}},
        {"Room mono", {{"Smp_Kick_Room_Width", 0.5f}}, {1.0, 1.0, 1.5, 1.5}},
        {"Room swapped", {{"Smp_Kick_Room_Width", 0.0f}}, {1.0, 1.0, 1.0, 1.0}},
        {"OH inverted", {{"Smp_Kick_OH_Invert", 1.0f}}, {-1.0, -1.0, 1.0, 1.0}},
        {"Room +10 dB", {{"Smp_Kick_Room_Level", 1.0f}}, {1.0, 1.0, up10, up10}},
        {"OH off", {{"Smp_Kick_OH_Level", 0.0f}}, {0.0, 0.0, 1.0, 1.0}},
    };
    for (const auto& c : cases) {
        // The old graph goes first, while the store its blocks were built on is still the
        // fixture's current one.
        fRoot.reset();
        fStore = Model::createStore(8192);
        // Observer handles belong to the store that made them, so both are made anew with it.
        fListener = fStore->createObserverHandle(nullptr, false);
        fParams = fStore->createObserverHandle(nullptr, false);
        fDrives = std::make_shared<Block::cDriveManager>();
        // makeMicSampler adds kit piece 5 again for each case, hence new globals for it.
        fGlobals = std::make_shared<cFakeGlobals>();
        // The root must stand before makeMicSampler, which adds the sampler to it. fTickBase is
        // not reset, so each new sampler gets its first tick at a later multiple of 1024.
        makeRoot("in,0,out,2");
        // The rows are written before the block is built, so it starts out with these values and
        // the measurement does not include a change from the defaults.
        for (const auto& r : c.rows)
            fStore->setFloat(fStore->findOrCreate(r.first, Model::kFloatRow), r.second);
        makeMicSampler();
        const std::vector<double> s = playAndMeasure();
        // k + 1 skips the Close channel, so factors 0 to 3 meet outputs 1 to 4. The tolerance is
        // 1% of the reference and not of the expected value, which is 0 for a side that is panned
        // away or switched off.
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(s[static_cast<size_t>(k + 1)], centre[static_cast<size_t>(k + 1)] * c.factors[k],
                        std::fabs(centre[static_cast<size_t>(k + 1)]) * 0.01 + 1e-6)
                << c.what << ", output " << k;
        EXPECT_NEAR(s[0], centre[0], std::fabs(centre[0]) * 0.01) << c.what << ": the close channel stays";
    }
}

TEST_F(SamplerBlockTest, TheChannelMixerPicksTheMicrophones)
{
    // The text lists one column only. The columns it leaves out play nothing, so sample channel 0
    // reaches Close and the four pair outputs stay at exactly zero.
    Model::findOrCreateString(fStore, "Smp_Kick_ChannelMixer", "0 ");
    makeMicSampler();
    const std::vector<double> s = playAndMeasure();
    EXPECT_GT(s[0], 1.0);
    for (int c = 1; c < 6; ++c)
        EXPECT_EQ(s[static_cast<size_t>(c)], 0.0) << c;
}

TEST_F(SamplerBlockTest, ARoomMicrophoneCanFeedTwoOutputs)
{
    // Column 0 -> close mix, column 1 (the OH_L output) and column 3 (Room_L) both take
    // sample channel 3, the room pair's left microphone.
    Model::findOrCreateString(fStore, "Smp_Kick_ChannelMixer", "0 3 -1 3 ");
    makeMicSampler();
    const std::vector<double> s = playAndMeasure();
    EXPECT_GT(s[1], 1.0);
    // Column 2 holds -1, which switches OH_R off. Column 4 is not in the text at all, and Room_R
    // is silent below for that reason.
    EXPECT_EQ(s[2], 0.0);
    EXPECT_NEAR(s[1], s[3], std::fabs(s[3]) * 0.01);
    EXPECT_EQ(s[4], 0.0);
}

TEST_F(SamplerBlockTest, MutedAndSoloedSlots)
{
    // Snare gets a kit piece of its own, number 6, so that both slots are loaded when one of them
    // is soloed.
    fGlobals->addStack(6, fGlobals->addStrokeType("A"), 0.5f, 44100);
    fStore->setFloat(fStore->findOrCreate("Smp_Snare_KPSelection", Model::kFloatRow), 6.0f);
    makeMicSampler();
    setRow("Smp_Snare_Solo", 1.0f);
    EXPECT_TRUE(fSampler->getEngine().fAnySoloed.load());
    // Note 36 plays Kick, so its Close sum shows what a solo on Snare does to the other slots.
    EXPECT_EQ(playAndMeasure(36)[0], 0.0) << "another slot is soloed";
    setRow("Smp_Snare_Solo", 0.0f);
    EXPECT_FALSE(fSampler->getEngine().fAnySoloed.load());
    // The solo is off again by now, so the silence that follows has to come from the mute.
    setRow("Smp_Kick_Mute", 1.0f);
    EXPECT_EQ(playAndMeasure(36)[0], 0.0) << "muted";
}

TEST_F(SamplerBlockTest, DriveHandlesMidiAndWakesTheConsumers)
{
    makeMicSampler();
    // Connecting the OH port to the graph's output lets run pull the sampler through the graph and
    // not directly as pull does. The graph has changed since makeMicSampler, hence the second
    // prepare.
    connect("Sampler.OH", "outAudio");
    prepare();
    EXPECT_EQ(run(0).fLevel, 0.0f);
    EXPECT_EQ(run(64).fLevel, 0.0f);
    // The note is sent for the very tick that is run next and must be heard in that same batch,
    // not one later.
    fMidi->send({midiEvent(0, 0x90, 36, 127)}, 128);
    cAudioBatchBuffer& out = run(128);
    EXPECT_EQ(out.fLevel, 1.0f);
    // Looks at the last of the 64 samples, where the voice has had the whole batch to rise.
    EXPECT_GT(std::fabs(out.fChannels[0][63]), 0.1f);
    EXPECT_EQ(fSampler->getLastTick(), 128);
}

TEST_F(SamplerBlockTest, TheTimeStampRowDrivesTheBlock)
{
    makeMicSampler();
    fMidi->send({midiEvent(0, 0x90, 36, 127)}, 640);
    // The row's value is the tick itself. No port is pulled in this test, so the flush alone has
    // to make the block render and take in the note.
    fStore->setFloat(fStore->findOrCreate("TimeStamp", Model::kFloatRow), 640.0f);
    fStore->flushObserver(fListener);
    EXPECT_EQ(fSampler->getLastTick(), 640);
    EXPECT_EQ(fMidi->fPulls, 1);
    EXPECT_EQ(fSampler->getEngine().getVoicePool()->countActive(true), 1);
}

TEST_F(SamplerBlockTest, VoiceCountRowsAreClamped)
{
    struct sCase {
        float value;
        int32_t voices;
    };
    // The range is 1 to 200 and fractions are dropped: 12.7 gives 12, 300 gives 200, and both 0
    // and -5 give 1.
    for (const sCase c : {sCase{0.0f, 1}, sCase{300.0f, 200}, sCase{12.7f, 12}, sCase{-5.0f, 1}}) {
        // The row is set before the block is built, as the engine sizes its voice pool from it.
        // Each pass builds a new block and drops it at the end.
        fStore->setFloat(fStore->findOrCreate("V_TotalVoiceCount", Model::kFloatRow), c.value);
        cConstructData d = data("V", "cTqSampler", micConf(), "V_");
        auto block = fFactory->create(d);
        auto* s = dynamic_cast<cTqSamplerBlock*>(block.get());
        EXPECT_EQ(s->getEngine().getVoicePool()->getTotalVoices(), c.voices) << c.value;
    }
    // Neither NaN nor 1e30 fits an int32_t, and a plain cast of either is undefined in C++. They
    // still have to end at the limits, 1 and 200.
    EXPECT_EQ(Block::cVqAudioEngine::voiceCountFromRow(std::nanf("")), 1);
    EXPECT_EQ(Block::cVqAudioEngine::voiceCountFromRow(1e30f), 200);
}

TEST_F(SamplerBlockTest, EngineRows)
{
    makeMicSampler();
    EXPECT_GE(fStore->find("Smp_NoteTuning_7"), 0);
    // The pitch bend row carries no block prefix, unlike the tuning and voice count rows, so the
    // prefixed name must not exist.
    EXPECT_GE(fStore->find("PitchBend"), 0);
    EXPECT_EQ(fStore->find("Smp_PitchBend"), -1);
    EXPECT_FLOAT_EQ(fStore->getFloat(fStore->find("Smp_TotalVoiceCount")), 20.0f);
    EXPECT_FLOAT_EQ(fStore->getFloat(fStore->find("Smp_MaxActiveVoiceCount")), 16.0f);
    EXPECT_FLOAT_EQ(fStore->getFloat(fStore->find("Smp_PitchBendRangeDown")), -2.0f);
    EXPECT_FLOAT_EQ(fStore->getFloat(fStore->find("Smp_Vibrato_XMod")), 0.5f);
    Block::cVqAudioEngine& e = fSampler->getEngine();
    // Without tempo and position rows the time is 0.
    EXPECT_EQ(e.getHostSeconds(), 0.0);
    setRow("HostTempo", 120.0f);
    setRow("HostPosition", 3840.0f);
    // The rows did not exist when the engine was built: it keeps not seeing them.
    EXPECT_EQ(e.getHostSeconds(), 0.0);
}

TEST_F(SamplerBlockTest, HostSecondsFromTempoAndPosition)
{
    // Both rows are written before the sampler is built, the reverse of the order in EngineRows,
    // so the engine finds them. At 120 beats a minute a second holds two beats; 3840 for one
    // second thus means 1920 position units to a beat.
    setRow("HostTempo", 120.0f);
    setRow("HostPosition", 3840.0f);
    makeMicSampler();
    EXPECT_DOUBLE_EQ(fSampler->getEngine().getHostSeconds(), 1.0);
}

TEST_F(SamplerBlockTest, ATickJumpSettlesTheRamps)
{
    makeMicSampler();
    Block::cVqAudioEngine& e = fSampler->getEngine();
    setRow("PitchBend", 1.0f);
    setRow("XMod", 0.25f);
    // Moves the ramps straight to their targets. A bend of 1 means the full upward range, here 2,
    // with no glide from the old value.
    e.resetRamps();
    EXPECT_FLOAT_EQ(e.fPitchBendRamp.current, 2.0f);
    EXPECT_FLOAT_EQ(e.fXModValue, 0.25f);
    float out = 0.0f;
    // setTarget reports whether there is anything to ramp. The ramp already stands at 2, so it
    // returns false and still writes the current value to out.
    EXPECT_FALSE(e.fPitchBendRamp.setTarget(&out, 2.0f)) << "the jump counts as no change";
    EXPECT_FLOAT_EQ(out, 2.0f);
    // 0.52 is slightly off the middle of the 0 to 1 range and still counts as no bend at all.
    setRow("PitchBend", 0.52f);
    EXPECT_FLOAT_EQ(e.getPitchBendTarget(), 0.0f);
    // The lowest position gives the whole downward range, the default of -2 seen in
    // Smp_PitchBendRangeDown.
    setRow("PitchBend", 0.0f);
    EXPECT_FLOAT_EQ(e.getPitchBendTarget(), -2.0f);
}

TEST_F(SamplerBlockTest, LoadingStatusWithoutKitPieces)
{
    makeMicSampler();
    // Selection 0 leaves the slot without a kit piece, so there are no stacks to wait for.
    fStore->setFloat(fStore->find("Smp_Kick_KPSelection"), 0.0f);
    fStore->flushObserver(fListener);
    const int32_t tick = fStore->findOrCreate("IdleTimerTick", Model::kFloatRow);
    fStore->setFloat(tick, 1.0f);  // the change becomes current and starts a load cycle
    const int32_t data = fStore->find("Smp_LoadingData");
    const int32_t progress = fStore->find("Smp_LoadingProgress");
    EXPECT_EQ(fStore->getFloat(data), 1.0f);
    EXPECT_EQ(fStore->getFloat(progress), 1.0f) << "no stacks: complete at once";
    // Progress is complete on the first tick, but LoadingData falls to 0 only on the next one.
    fStore->setFloat(tick, 2.0f);
    EXPECT_EQ(fStore->getFloat(data), 0.0f) << "no sample manager counts as idle";
    // With LoadingData 0 the progress shows 1.
    fStore->setFloat(progress, 0.4f);
    // The 0.4 was written by the test itself. With LoadingData at 0 the tick must put the row back
    // to 1.
    fStore->setFloat(tick, 3.0f);
    EXPECT_EQ(fStore->getFloat(progress), 1.0f);
}

TEST_F(SamplerBlockTest, LoadingStatusFollowsTheStacks)
{
    std::vector<std::shared_ptr<cFakeStack>> stacks;
    std::string keymap;
    // Forty strokes on one note are more than the 24 entries a note keeps, yet each row still adds
    // its stroke to Kick, so all forty stacks count towards progress. Every second one is
    // resident, twenty in all.
    for (int i = 0; i < 40; ++i) {
        // S0 to S39 stay within three characters; the parser refuses a stroke name of four.
        const std::string stroke = "S" + std::to_string(i);
        stacks.push_back(fGlobals->addStack(9, fGlobals->addStrokeType(stroke)));
        stacks.back()->fResident = i % 2 == 0;
        keymap += "40\tKick\t" + stroke + "\n";
    }
    // micConf ends inside its keymap section, so rows can simply be appended. The stroke types are
    // added first because the parser looks up their ids and gives -1 to an unknown name.
    makeSampler(micConf() + keymap);
    setRow("Smp_Kick_KPSelection", 9.0f);
    const int32_t tick = fStore->findOrCreate("IdleTimerTick", Model::kFloatRow);
    const int32_t data = fStore->find("Smp_LoadingData");
    const int32_t progress = fStore->find("Smp_LoadingProgress");
    fStore->setFloat(tick, 1.0f);
    EXPECT_EQ(fStore->getFloat(data), 1.0f);
    int queries = 0;
    for (auto& s : stacks)
        queries += s->fStatusQueries;
    EXPECT_EQ(queries, 32) << "a budget of 32 stacks per slot and tick";
    // Of the first 32 stacks half are resident, hence 16 of 40. The second tick reaches the other
    // 8 and finds 4 more, which makes 20 of 40.
    EXPECT_FLOAT_EQ(fStore->getFloat(progress), 16.0f / 40.0f);
    fStore->setFloat(tick, 2.0f);
    EXPECT_FLOAT_EQ(fStore->getFloat(progress), 20.0f / 40.0f);
    fStore->setFloat(tick, 3.0f);
    EXPECT_FLOAT_EQ(fStore->getFloat(progress), 20.0f / 40.0f) << "never more than what is resident";
    EXPECT_EQ(fStore->getFloat(data), 1.0f);
    for (auto& s : stacks)
        s->fResident = true;
    // Completion again takes two ticks: this one brings the progress to 1, the next one clears
    // LoadingData.
    fStore->setFloat(tick, 4.0f);
    EXPECT_FLOAT_EQ(fStore->getFloat(progress), 1.0f);
    fStore->setFloat(tick, 5.0f);
    EXPECT_EQ(fStore->getFloat(data), 0.0f);
}

// Whoever waits for the kit (an offline render) reads "LoadingData": a kit piece asked for but
// not yet swapped in by an idle tick must count as loading, also when a tick's status check
// runs between the request and the swap.
TEST_F(SamplerBlockTest, ARequestedKitPieceCountsAsLoadingUntilATickSwapsItInAndItLoads)
{
    // Kit piece 7 has to exist before the sampler is asked for it; makeMicSampler adds and selects
    // piece 5.
    fGlobals->addStack(7, fGlobals->addStrokeType("A"), 0.5f, 44100);
    makeMicSampler();
    const int32_t tick = fStore->findOrCreate("IdleTimerTick", Model::kFloatRow);
    const int32_t data = fStore->find("Smp_LoadingData");
    float ticks = 0.0f;
    // Stops after ten ticks, so a kit that never finishes fails the check after the call and does
    // not hang the test. The counter runs on between calls, which gives each write a new value.
    auto tickUntilLoaded = [&] {
        for (int i = 0; i < 10 && fStore->getFloat(data) != 0.0f; ++i)
            fStore->setFloat(tick, ++ticks);
    };
    tickUntilLoaded();
    ASSERT_EQ(fStore->getFloat(data), 0.0f);
    Block::cVqAudioEngine& e = fSampler->getEngine();
    Block::cAEKPSlotParams* kick = nullptr;
    // getSlotParams returns null past the last slot, which ends the search. A missing Kick leaves
    // kick null and the assertion below stops the test before it is used.
    for (int32_t i = 0; (kick = e.getSlotParams(i)) && kick->getName() != "Kick"; ++i) {
    }
    ASSERT_NE(kick, nullptr);
    ASSERT_EQ(kick->getCurrentKitPiece(Block::kKindMain), 5);

    setRow("Smp_Kick_KPSelection", 7.0f);
    EXPECT_EQ(kick->getCurrentKitPiece(Block::kKindMain), 5) << "only a tick swaps";
    EXPECT_EQ(fStore->getFloat(data), 1.0f) << "loading from the request on";
    // Called directly to put a status check between the request and the swap. Piece 5 is fully
    // loaded at this point, so a check that looked only at the current piece would report idle.
    e.updateLoadingStatus();
    EXPECT_EQ(fStore->getFloat(data), 1.0f) << "a status check before the swap keeps it loading";
    // One tick is enough for the swap. The loading of piece 7 may take further ticks, which
    // tickUntilLoaded supplies.
    fStore->setFloat(tick, ++ticks);
    EXPECT_EQ(kick->getCurrentKitPiece(Block::kKindMain), 7);
    tickUntilLoaded();
    EXPECT_EQ(fStore->getFloat(data), 0.0f);

    // Asking for the piece already in changes nothing.
    setRow("Smp_Kick_KPSelection", 7.0f);
    // Piece 7 is already current, so the repeated request must not raise LoadingData again, or a
    // waiting reader would be held up for nothing.
    EXPECT_EQ(fStore->getFloat(data), 0.0f);
}

TEST_F(SamplerBlockTest, ManyBlocksComeAndGo)
{
    makeMicSampler();
    auto& a = *fStack;
    // The user count of the stack while only the fixture's sampler plays it.
    const int users = a.fUsers[0];
    EXPECT_EQ(users, 1);
    for (int i = 0; i < 5; ++i) {
        // The same prefix makes each new block read the same rows and so select the same kit
        // piece. The count is 2 while both live and has to drop back when b is released at the end
        // of the pass.
        cConstructData d = data("X", "cTqSampler", micConf(), "Smp_");
        d.fGlobals = fGlobals;
        auto b = fFactory->create(d);
        EXPECT_EQ(a.fUsers[0], 2);
    }
    EXPECT_EQ(a.fUsers[0], users);
}

}  // namespace
