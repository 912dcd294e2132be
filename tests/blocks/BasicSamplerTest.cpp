// The basic sampler played through a small graph: a MIDI source into the block,
// the block into the root's output. Samples live in test memory and reach the
// block as pointer lists in its slot rows; every sound is checked against a
// reference worked out here from the sample.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "BasicSamplerBlock.h"
#include "blocks/BlocksTestSupport.h"
#include "graph/GraphTestSupport.h"

namespace {

using GraphTest::cTestMidiSource;
using GraphTest::midiEvent;
using PlugWrap::cMidiEvent;

using blockstest::kRate;

// The textbook Catmull-Rom spline between b and c.
float catmullRom(float a, float b, float c, float d, float t)
{
    return 0.5f * (2.0f * b + (c - a) * t + (2.0f * a - 5.0f * b + 4.0f * c - d) * t * t +
                   (3.0f * b - a - 3.0f * c + d) * t * t * t);
}

// A sample that changes every frame and differs between its channels.
std::vector<float> makeWave(int frames, float seed)
{
    std::vector<float> w(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        w[static_cast<size_t>(i)] = 0.5f * std::sin(seed * static_cast<float>(i) + 0.3f) + 0.001f * (i % 7);
    return w;
}

class BasicSamplerTest : public GraphTest::cGraphFixture {
protected:
    // Builds "Smp" (prefix "BS_") with the given counts, fed by "Midi", into outAudio.
    Block::cBasicSamplerBlock* build(float slots = 1.0f, float voices = 8.0f, float rate = kRate)
    {
        setRow("BS_NumSlots", slots);
        setRow("BS_NumVoices", voices);
        fBlock = add("Smp", "cBasicSampler", "", "BS_");
        fMidi = addTest<cTestMidiSource>("Midi");
        connect("Midi.outMidi", "Smp.inMidi");
        connect("Smp.out", "outAudio");
        prepare(rate);
        return static_cast<Block::cBasicSamplerBlock*>(fBlock.get());
    }
    Block::cBasicSamplerBlock* sampler() { return static_cast<Block::cBasicSamplerBlock*>(fBlock.get()); }

    void setRow(const std::string& name, float v) { fStore->setFloat(fStore->findOrCreate(name, Model::kFloatRow), v); }
    float row(const std::string& name) { return fStore->getFloat(fStore->find(name)); }
    static std::string slotRow(int n, const std::string& name) { return "BS_Slot" + std::to_string(n) + "_" + name; }
    void setSlot(int n, const std::string& name, float v) { setRow(slotRow(n, name), v); }

    // Hands the channels over as a pointer list (one pair per channel).
    void setList(int n, const std::vector<const std::vector<float>*>& channels)
    {
        std::vector<const float*> list;
        for (const auto* c : channels) {
            list.push_back(c->data());
            list.push_back(c->data() + c->size());
        }
        setRawList(n, list);
    }
    void setRawList(int n, const std::vector<const float*>& list)
    {
        const int32_t r = fStore->find(slotRow(n, "SampleSourcePtr"));
        ASSERT_GE(r, 0);
        fStore->setData(r, list.data(), static_cast<int32_t>(list.size() * sizeof(const float*)));
    }

    // A slot that plays its sample plainly: the note, no fades, the given mode.
    void plainSlot(int n, int note, int mode = 0)
    {
        setSlot(n, "NoteNumber", static_cast<float>(note));
        setSlot(n, "PlayMode", static_cast<float>(mode));
        setSlot(n, "SampleFadeOut", 0.0f);
        setSlot(n, "SampleFadeLoopMs", 0.0f);
    }

    void send(std::vector<cMidiEvent> events) { fMidi->send(events, fTick); }
    // Two slots on W: slot 1 (note 36) releases on note-off, slot 2 (note 38) does not; both
    // notes go out for the next batch.
    void startGatedAndUngated(const std::vector<float>& W)
    {
        build(2.0f);
        plainSlot(1, 36);
        plainSlot(2, 38);
        setSlot(1, "GateOnNoteOff", 1.0f);
        setList(1, {&W});
        setList(2, {&W});
        send({midiEvent(0, 0x90, 36, 127), midiEvent(0, 0x90, 38, 127)});
    }

    // Renders batches and appends both channels (zeros for a silent batch).
    void render(int batches)
    {
        for (int b = 0; b < batches; ++b) {
            Block::cAudioBatchBuffer& out = run(fTick);
            fLevels.push_back(out.fLevel);
            for (int i = 0; i < Block::kBatchFrames; ++i) {
                fLeft.push_back(out.fLevel == 0.0f ? 0.0f : out.fChannels[0][i] * out.fLevel);
                fRight.push_back(out.fLevel == 0.0f ? 0.0f : out.fChannels[1][i] * out.fLevel);
            }
            fTick += Block::kBatchFrames;
        }
    }
    void clearOutput()
    {
        fLeft.clear();
        fRight.clear();
        fLevels.clear();
    }
    void expectAllFinite()
    {
        for (size_t i = 0; i < fLeft.size(); ++i) {
            ASSERT_TRUE(std::isfinite(fLeft[i])) << "left frame " << i;
            ASSERT_TRUE(std::isfinite(fRight[i])) << "right frame " << i;
        }
    }

    std::shared_ptr<Block::iBlock> fBlock;
    cTestMidiSource* fMidi = nullptr;
    int32_t fTick = 0;
    std::vector<float> fLeft, fRight, fLevels;
};

// ---------------------------------------------------------------------------
// Play modes against a reference walk over the sample.

struct ModeCase {
    const char* name;
    int mode;
    float rate;    // the slot's Rate row (the data's rate equals the output rate)
    int loopPos;   // -1: half the length
    float fadeLoopMs;  // the raw row: 0 to 1 for 0 to 20 ms
    float halfAmp = 0.0f;  // frames over which the sample's level falls to a quarter; 0: no correction
    float extend = 1.0f;   // strength of that correction in the loop
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// The expected frames of one voice started at frame 0: position x = start +- i
// rate; past the end a loop folds it back (ping-pong: every other pass runs
// backward with the sign turned); four frames around the position are
// interpolated.
void referenceVoice(const ModeCase& c, const std::vector<float>& L, const std::vector<float>& R, int frames,
                    std::vector<float>& outL, std::vector<float>& outR)
{
    const int length = static_cast<int>(L.size());
    const int loopPos = c.loopPos < 0 ? length / 2 : c.loopPos;
    const int end = length - 3;
    const int m = length - loopPos - 3;
    const double xf = c.fadeLoopMs * 20.0 * kRate * 0.001;
    const bool looping = c.mode >= 2;
    outL.assign(static_cast<size_t>(frames), 0.0f);
    outR.assign(static_cast<size_t>(frames), 0.0f);
    double x = c.mode == 1 ? length - 4 : 0.0;
    for (int i = 0; i < frames; ++i) {
        const long p0 = static_cast<long>(std::floor(x));
        const float t = static_cast<float>(x - static_cast<double>(p0));
        long p = p0;
        float g = 1.0f;
        const bool passed = p0 >= end;
        if (passed) {
            long cpos = (p0 - end) % m;
            if (c.mode == 3 && ((p0 - end) / m) % 2 == 0) {
                cpos = m - cpos;
                g = -1.0f;
            }
            p = loopPos + cpos;
            // The loop continues the sample's decay: scaled by the level at the unfolded
            // position against the level at the frame it reads.
            if (c.halfAmp > 0.0f) {
                const double level = std::pow(0.25, 2.0 * p0 / c.halfAmp);
                const double read = std::pow(0.25, 2.0 * p / c.halfAmp) + 0.000001;
                g *= static_cast<float>((level / read - 1.0) * c.extend + 1.0);
            }
        }
        if (std::fabs(g) < 0.000001f)
            return;  // the decay has run out: the voice ends
        if (looping && xf > 0.0) {
            if (passed && p < loopPos + xf)
                g *= static_cast<float>((p - loopPos) / xf);
            if (p > end - xf)
                g *= static_cast<float>((end - p) / xf);
        }
        const long q = std::min<long>(p, length - 4);
        const size_t k = static_cast<size_t>(q);
        outL[static_cast<size_t>(i)] = g * catmullRom(L[k], L[k + 1], L[k + 2], L[k + 3], t);
        outR[static_cast<size_t>(i)] = g * catmullRom(R[k], R[k + 1], R[k + 2], R[k + 3], t);
        x += c.mode == 1 ? -c.rate : c.rate;
        if (!looping && (std::floor(x) >= end || x < 0.0))
            return;
    }
}

class BasicSamplerModes : public BasicSamplerTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(BasicSamplerModes, PlaysTheSampleAsTheReferenceWalk)
{
    const ModeCase& c = GetParam();
    const std::vector<float> L = makeWave(203, 0.21f), R = makeWave(203, 0.37f);
    build();
    plainSlot(1, 36, c.mode);
    setSlot(1, "Rate", c.rate);
    setSlot(1, "SampleLoopPos", static_cast<float>(c.loopPos));
    setSlot(1, "SampleFadeLoopMs", c.fadeLoopMs);
    setSlot(1, "SampleHalfAmpPos", c.halfAmp);
    setSlot(1, "SampleExtendFactor", c.extend);
    setList(1, {&L, &R});
    render(1);
    clearOutput();
    send({midiEvent(0, 0x90, 36, 127)});
    const int frames = 12 * Block::kBatchFrames;
    render(12);
    std::vector<float> refL, refR;
    referenceVoice(c, L, R, frames, refL, refR);
    int sounding = 0;
    for (int i = 0; i < frames; ++i) {
        ASSERT_NEAR(fLeft[static_cast<size_t>(i)], refL[static_cast<size_t>(i)], 2e-5f) << c.name << " frame " << i;
        ASSERT_NEAR(fRight[static_cast<size_t>(i)], refR[static_cast<size_t>(i)], 2e-5f) << c.name << " frame " << i;
        sounding += refL[static_cast<size_t>(i)] != 0.0f ? 1 : 0;
    }
    EXPECT_GT(sounding, 100);
    // Only the loops still sound after the data's length has passed many times, unless
    // the continued decay has run out.
    EXPECT_EQ(sampler()->getActiveVoiceCount(), c.mode >= 2 && refL.back() != 0.0f ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BasicSamplerModes,
    ::testing::Values(ModeCase{"forward half speed", 0, 0.5f, -1, 0.0f},
                      ModeCase{"forward at 1.5", 0, 1.5f, -1, 0.0f},
                      ModeCase{"backward at 0.75", 1, 0.75f, -1, 0.0f},
                      ModeCase{"loop at 1", 2, 1.0f, 100, 0.0f},
                      ModeCase{"loop at 0.75 from half the length", 2, 0.75f, -1, 0.0f},
                      ModeCase{"loop with a cross-fade", 2, 1.0f, 60, 0.02f},
                      ModeCase{"ping-pong at 1", 3, 1.0f, 100, 0.0f},
                      ModeCase{"ping-pong at 1.25", 3, 1.25f, 40, 0.0f},
                      ModeCase{"loop continuing the decay", 2, 1.0f, 100, 0.0f, 150.0f, 1.0f},
                      ModeCase{"ping-pong continuing half the decay", 3, 0.75f, 60, 0.0f, 80.0f, 0.5f}),
    [](const ::testing::TestParamInfo<ModeCase>& info) {
        std::string s = info.param.name;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return s;
    });

// A mono sample plays on both sides, from the note's frame in its batch, and
// stops when its position reaches length - 3.
TEST_F(BasicSamplerTest, NoteStartsAtItsFrameAndEndsThreeFramesBeforeTheEnd)
{
    const std::vector<float> W = makeWave(100, 0.13f);
    build();
    plainSlot(1, 36);
    setList(1, {&W});
    render(1);
    clearOutput();
    send({midiEvent(10, 0x90, 36, 127)});
    render(4);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(fLeft[static_cast<size_t>(i)], 0.0f);
    // At rate 1 the interpolation sits on the frame after the position.
    for (int k = 0; k < 97; ++k) {
        ASSERT_NEAR(fLeft[static_cast<size_t>(10 + k)], W[static_cast<size_t>(k + 1)], 1e-6f) << k;
        ASSERT_NEAR(fRight[static_cast<size_t>(10 + k)], W[static_cast<size_t>(k + 1)], 1e-6f) << k;
    }
    for (size_t i = 10 + 97; i < fLeft.size(); ++i)
        ASSERT_EQ(fLeft[i], 0.0f) << i;
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 0);
    EXPECT_EQ(fLevels.back(), 0.0f);
    // The data's rate against the output rate sets the speed: twice the rate, every other frame.
    setSlot(1, "SampleRate", 2.0f * kRate);
    clearOutput();
    send({midiEvent(0, 0x90, 36, 127)});
    render(1);
    for (int k = 0; k < 40; ++k)
        ASSERT_NEAR(fLeft[static_cast<size_t>(k)], W[static_cast<size_t>(2 * k + 1)], 1e-6f) << k;
}

// ---------------------------------------------------------------------------
// Gains: the channel matrix, velocity, fades.

TEST_F(BasicSamplerTest, ChannelMatrixMixesBothSourceChannels)
{
    const std::vector<float> L = makeWave(300, 0.11f), R = makeWave(300, 0.53f);
    build();
    plainSlot(1, 40);
    setSlot(1, "LevelLL", 0.5f);
    setSlot(1, "LevelRL", 0.25f);
    setSlot(1, "LevelLR", 0.75f);
    setSlot(1, "LevelRR", 0.0f);
    setList(1, {&L, &R});
    send({midiEvent(0, 0x90, 40, 127)});
    render(2);
    for (int k = 0; k < 128; ++k) {
        const size_t s = static_cast<size_t>(k + 1);
        ASSERT_NEAR(fLeft[static_cast<size_t>(k)], 0.5f * L[s] + 0.25f * R[s], 1e-6f) << k;
        ASSERT_NEAR(fRight[static_cast<size_t>(k)], 0.75f * L[s], 1e-6f) << k;
    }
    // All four at 0: the note starts nothing.
    setSlot(1, "LevelLL", 0.0f);
    setSlot(1, "LevelRL", 0.0f);
    setSlot(1, "LevelLR", 0.0f);
    send({midiEvent(0, 0xB0, 120, 0), midiEvent(1, 0x90, 40, 127)});
    render(1);
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 0);
}

struct VelocityCase {
    int velocity;
    float dynamic;
    float gain;
};

class BasicSamplerVelocity : public BasicSamplerTest, public ::testing::WithParamInterface<VelocityCase> {};

TEST_P(BasicSamplerVelocity, GainFollowsVelocityByTheDynamicsRow)
{
    const VelocityCase& c = GetParam();
    const std::vector<float> W(500, 0.5f);
    build();
    setRow("BS_VelToVolDynamic", c.dynamic);
    plainSlot(1, 50);
    setList(1, {&W});
    send({midiEvent(0, 0x90, 50, static_cast<uint8_t>(c.velocity))});
    render(1);
    for (int i = 0; i < 64; ++i)
        ASSERT_NEAR(fLeft[static_cast<size_t>(i)], 0.5f * c.gain, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Velocity, BasicSamplerVelocity,
                         ::testing::Values(VelocityCase{64, 1.0f, 4096.0f / 16129.0f}, VelocityCase{64, 0.0f, 1.0f},
                                           VelocityCase{127, 0.5f, 1.0f}, VelocityCase{1, 1.0f, 1.0f / 16129.0f},
                                           VelocityCase{100, 0.25f, 0.75f + 0.25f * 10000.0f / 16129.0f}));

TEST_F(BasicSamplerTest, FadeInAndFadeOutShapeTheEdgesOfTheSample)
{
    const std::vector<float> W(200, 0.5f);
    build();
    plainSlot(1, 36);
    setSlot(1, "SampleFadeIn", 10.0f);
    setSlot(1, "SampleFadeOut", 20.0f);
    setList(1, {&W});
    send({midiEvent(0, 0x90, 36, 127)});
    render(4);
    for (int p = 0; p < 197; ++p) {
        float g = 1.0f;
        if (p < 10)
            g *= p / 10.0f;
        if (p > 180)
            g *= (200 - p) / 20.0f;
        ASSERT_NEAR(fLeft[static_cast<size_t>(p)], 0.5f * g, 1e-6f) << p;
    }
    // Offset and end narrow the playable part: the fades follow it.
    setSlot(1, "SampleOffset", 50.0f);
    setSlot(1, "SampleEndPos", 150.0f);
    setSlot(1, "SampleFadeIn", 0.0f);
    clearOutput();
    send({midiEvent(0, 0x90, 36, 127)});
    render(3);
    EXPECT_EQ(row(slotRow(1, "SampleLength")), 200.0f);
    for (int p = 0; p < 97; ++p)
        ASSERT_NEAR(fLeft[static_cast<size_t>(p)], 0.5f * (p > 80 ? (100 - p) / 20.0f : 1.0f), 1e-6f) << p;
    EXPECT_EQ(fLeft[97], 0.0f);
}

// ---------------------------------------------------------------------------
// The amplitude envelope and note-off.

TEST_F(BasicSamplerTest, AttackRampsUpOverItsTime)
{
    const std::vector<float> W(20000, 0.5f);
    build();
    plainSlot(1, 36);
    setSlot(1, "AmpEnvAttack", 0.5f);
    setList(1, {&W});
    send({midiEvent(0, 0x90, 36, 127)});
    render(40);
    // Up to a quarter second at full knob: 0.25 x 0.35 x^2 / (0.65 - 0.3 x^2).
    const double seconds = 0.25 * 0.35 * 0.25 / (0.65 - 0.3 * 0.25);
    const double frames = seconds * kRate;
    for (int i = 0; i < 2400; i += 7) {
        const double expect = std::min(1.0, (i + 1) / frames);
        ASSERT_NEAR(fLeft[static_cast<size_t>(i)], 0.5 * expect, 1e-3) << i;
    }
}

TEST_F(BasicSamplerTest, NoteOffReleasesOnlyWhenTheSlotGates)
{
    const std::vector<float> W(40000, 0.5f);
    startGatedAndUngated(W);
    render(2);
    EXPECT_NEAR(fLeft[100], 1.0f, 1e-6f);  // both at full level
    clearOutput();
    send({midiEvent(0, 0x80, 36, 0), midiEvent(0, 0x90, 38, 0)});
    render(10);
    // The gated voice falls to 0 in about 5.4 ms; the other one goes on.
    const double release = 0.35 * 0.01 / (1.0 - 0.003 - 0.35) * kRate;
    for (int i = 0; i < 200; i += 5)
        ASSERT_NEAR(fLeft[static_cast<size_t>(i)], 0.5 + 0.5 * (1.0 - (i + 1) / release), 2e-3) << i;
    for (size_t i = 300; i < fLeft.size(); ++i)
        ASSERT_NEAR(fLeft[i], 0.5f, 1e-6f) << i;
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 1);
}

TEST_F(BasicSamplerTest, DecayFadesTheVoiceOutAndEndsIt)
{
    const std::vector<float> W(1000, 0.5f);
    build();
    plainSlot(1, 36, 2);  // looping: only the decay can end it
    setSlot(1, "AmpEnvDecay", 0.2f);
    setList(1, {&W});
    send({midiEvent(0, 0x90, 36, 127)});
    render(1);
    EXPECT_NEAR(fLeft[0], 0.5f, 0.01f);
    render(100);
    for (size_t i = 64; i + 64 < fLeft.size(); i += 64)
        ASSERT_LE(std::fabs(fLeft[i + 64]), std::fabs(fLeft[i]) + 1e-6f) << i;
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 0);
    EXPECT_EQ(fLevels.back(), 0.0f);
}

TEST_F(BasicSamplerTest, AllNotesOffReleasesGatedVoicesAndAllSoundOffSilencesEveryVoice)
{
    const std::vector<float> W(40000, 0.5f);
    startGatedAndUngated(W);
    render(1);
    send({midiEvent(0, 0xB0, 123, 0)});
    render(10);
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 1);  // the ungated voice stays
    clearOutput();
    send({midiEvent(0, 0xB0, 120, 0)});
    render(1);
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 0);
    EXPECT_EQ(fLevels.back(), 0.0f);
}

// ---------------------------------------------------------------------------
// Delays, blocking and stealing.

TEST_F(BasicSamplerTest, MidiDelayMovesNoteOnAndNoteOffAlike)
{
    const std::vector<float> W(40000, 0.5f);
    build(1.0f, 8.0f, 48000.0f);
    plainSlot(1, 36);
    setSlot(1, "GateOnNoteOff", 1.0f);
    setSlot(1, "MidiDelay", 0.001f);  // 48 frames
    setList(1, {&W});
    send({midiEvent(20, 0x90, 36, 127), midiEvent(20, 0x80, 36, 0)});
    render(1);
    for (float v : fLeft)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(fLevels.back(), 1.0f);  // waiting events keep the block pulled
    render(1);
    for (int i = 64; i < 68; ++i)
        EXPECT_EQ(fLeft[static_cast<size_t>(i)], 0.0f);
    // Started at frame 4 and released at once: the release runs from there.
    EXPECT_GT(fLeft[68], 0.45f);
    EXPECT_LT(fLeft[127], fLeft[68]);
    render(8);
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 0);
}

TEST_F(BasicSamplerTest, DelayedCopyOfASharedNoteStartsBothSlotsWhenItComesBack)
{
    const std::vector<float> A(40000, 0.25f), B(40000, 0.125f);
    build(2.0f);
    plainSlot(1, 36);
    plainSlot(2, 36);
    setSlot(1, "MidiDelay", 100.0f / kRate);  // to frame 35 or 36 of the next batch
    setList(1, {&A});
    setList(2, {&B});
    send({midiEvent(0, 0x90, 36, 127)});
    render(2);
    EXPECT_NEAR(fLeft[10], 0.125f, 1e-6f);  // the undelayed slot at once
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 3);
    EXPECT_NEAR(fLeft[64 + 10], 0.125f, 1e-6f);
    EXPECT_NEAR(fLeft[64 + 50], 0.25f + 2 * 0.125f, 1e-6f);
}

TEST_F(BasicSamplerTest, BlockedByNoteKeepsTheSlotSilent)
{
    const std::vector<float> W(40000, 0.5f);
    build(2.0f);
    plainSlot(1, 36);
    plainSlot(2, 38);
    setSlot(1, "BlockedBy", 38.0f);
    setList(1, {&W});
    setList(2, {&W});
    send({midiEvent(0, 0x90, 38, 127), midiEvent(5, 0x90, 36, 127)});
    render(1);
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 1);
    send({midiEvent(0, 0xB0, 120, 0), midiEvent(5, 0x90, 36, 127)});
    render(1);
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 1);  // nothing blocks it now
}

TEST_F(BasicSamplerTest, NewNoteTakesVoiceZeroWhenAllAreBusy)
{
    const std::vector<float> A(40000, 0.1f), B(40000, 0.2f), C(40000, 0.4f);
    build(3.0f, 2.0f);
    plainSlot(1, 36);
    plainSlot(2, 37);
    plainSlot(3, 38);
    setList(1, {&A});
    setList(2, {&B});
    setList(3, {&C});
    send({midiEvent(0, 0x90, 36, 127), midiEvent(0, 0x90, 37, 127)});
    render(1);
    EXPECT_NEAR(fLeft[10], 0.3f, 1e-6f);
    send({midiEvent(0, 0x90, 38, 127)});
    render(1);
    EXPECT_NEAR(fLeft[64 + 10], 0.6f, 1e-6f);  // the first note's voice went to the third
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 2);
    // A note whose slot has no data takes no voice over.
    setRawList(1, {});
    send({midiEvent(0, 0x90, 37, 127), midiEvent(0, 0x90, 38, 127)});
    render(1);
    send({midiEvent(0, 0x90, 36, 127)});
    render(1);
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 2);
    EXPECT_NEAR(fLeft[3 * 64 + 10], 0.6f, 1e-6f);
}

// ---------------------------------------------------------------------------
// The pointer-list hand-over.

TEST_F(BasicSamplerTest, NewListIsAcknowledgedAndStopsEveryVoice)
{
    const std::vector<float> A(40000, 0.25f), B(40000, 0.5f), C(40000, 0.125f);
    build(2.0f);
    plainSlot(1, 36);
    plainSlot(2, 38);
    setList(1, {&A});
    setList(2, {&B});
    send({midiEvent(0, 0x90, 36, 127), midiEvent(0, 0x90, 38, 127)});
    render(1);
    EXPECT_EQ(row(slotRow(1, "SampleSourcePtrCount")), 1.0f);
    EXPECT_EQ(row(slotRow(1, "SampleLength")), 40000.0f);
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 2);

    // The same list again is no change: both voices go on.
    setList(1, {&A});
    render(1);
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 2);
    EXPECT_EQ(row(slotRow(1, "SampleSourcePtrCount")), 1.0f);

    // A new list for slot 1 stops the voices of both slots at once.
    setList(1, {&C});
    clearOutput();
    render(1);
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 0);
    EXPECT_EQ(fLevels.back(), 0.0f);
    send({midiEvent(0, 0x90, 36, 127)});
    render(1);
    EXPECT_EQ(row(slotRow(1, "SampleSourcePtrCount")), 2.0f);
    EXPECT_NEAR(fLeft[64 + 10], 0.125f, 1e-6f);
    EXPECT_EQ(row(slotRow(2, "SampleSourcePtrCount")), 1.0f);

    // An emptied list: nothing plays, and nothing more is acknowledged.
    setRawList(1, {});
    send({midiEvent(0, 0x90, 36, 127)});
    render(1);
    EXPECT_EQ(sampler()->getActiveVoiceCount(), 0);
}

// ---------------------------------------------------------------------------
// Bad rows and lists: silence or a safe default, never a crash or a NaN.

TEST_F(BasicSamplerTest, BadCountsGiveASafeBlock)
{
    struct Case {
        float slots, voices;
        int expectSlots, expectVoices;
    };
    const Case cases[] = {{0.0f, 0.0f, 0, 0},
                          {-3.0f, -1e9f, 0, 0},
                          {1e9f, 1e9f, Block::cBasicSamplerBlock::kMaxSlots, Block::cBasicSamplerBlock::kMaxVoices},
                          {2.5f, std::numeric_limits<float>::infinity(), 2, Block::cBasicSamplerBlock::kMaxVoices}};
    addTest<cTestMidiSource>("Midi");
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(k);
        const std::string p = "C" + std::to_string(k++) + "_";
        setRow(p + "NumSlots", c.slots);
        setRow(p + "NumVoices", c.voices);
        auto b = add("S" + std::to_string(k), "cBasicSampler", "", p);
        connect("Midi.outMidi", "S" + std::to_string(k) + ".inMidi");
        auto* s = static_cast<Block::cBasicSamplerBlock*>(b.get());
        EXPECT_EQ(s->getSlotCount(), c.expectSlots);
        EXPECT_EQ(s->getVoiceCount(), c.expectVoices);
        b->prepare(kRate);
        PlugWrap::cMidiEvent on = midiEvent(0, 0x90, 36, 127);
        s->handleMidiEvent(on, false);
        Block::cAudioBatchBuffer out(2);
        out.fTick = 0;
        b->process(Block::kFirstOutputPort, out);
        EXPECT_EQ(out.fLevel, 0.0f);
    }
}

TEST_F(BasicSamplerTest, BadSlotRowsNeverCrashOrGiveNaN)
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> L = makeWave(400, 0.3f), R = makeWave(400, 0.7f);
    struct Case {
        const char* row;
        float value;
        int mode;
        bool sounds;
    };
    const Case cases[] = {
        {"SampleOffset", -100.0f, 0, true},     // negative offset: from the start
        {"SampleOffset", 1e12f, 0, false},      // beyond the data
        {"SampleEndPos", -7.0f, 0, true},       // any negative end: the whole data
        {"SampleEndPos", 2.0f, 0, false},       // shorter than 4 frames
        {"SampleLoopPos", 1e9f, 2, false},      // a loop past the end
        {"SampleLoopPos", 398.0f, 3, false},    // a loop of 2 frames
        {"SampleLoopPos", 396.0f, 3, true},     // a loop of 4 frames: the shortest that plays
        {"SampleRate", -44100.0f, 0, true},     // taken as the output rate
        {"SampleRate", inf, 2, true},           // taken as the output rate
        {"Rate", -2.0f, 1, true},
        {"Rate", 1e30f, 2, true},              // held to the fastest speed
        {"SampleFadeIn", -50.0f, 0, true},
        {"SampleFadeOut", 1e9f, 0, true},       // a fade far longer than the data: very quiet
        {"SampleFadeLoopMs", -3.0f, 2, true},
        {"SampleFadeLoopMs", 1e9f, 3, true},
        {"SampleHalfAmpPos", -10.0f, 2, true},
        {"SampleHalfAmpPos", 3.0f, 2, true},
        {"SampleExtendFactor", inf, 2, true},
        {"LevelLL", inf, 0, true},
        {"PlayMode", 99.0f, 0, true},
        {"MidiDelay", inf, 0, false},           // waits, never sounds
        {"MidiDelay", -5.0f, 0, true},
        {"AmpEnvAttack", 7.0f, 0, true},
        {"AmpEnvDecay", -3.0f, 0, true},
    };
    build(2.0f, 4.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " = " + std::to_string(c.value));
        plainSlot(1, 36, c.mode);
        setList(1, {&L, &R});
        setSlot(1, c.row, c.value);
        clearOutput();
        send({midiEvent(0, 0xB0, 120, 0), midiEvent(3, 0x90, 36, 100)});
        render(30);
        expectAllFinite();
        float peak = 0.0f;
        for (size_t i = 0; i < fLeft.size(); ++i)
            peak = std::max(peak, std::max(std::fabs(fLeft[i]), std::fabs(fRight[i])));
        EXPECT_EQ(peak > 0.0f, c.sounds) << "peak " << peak;
        EXPECT_LE(peak, 8.0f);
        // Back to the defaults for the next case.
        send({midiEvent(0, 0xB0, 120, 0)});
        render(1);
        for (const char* r : {"SampleOffset", "SampleFadeIn"})
            setSlot(1, r, 0.0f);
        setSlot(1, "SampleEndPos", -1.0f);
        setSlot(1, "SampleLoopPos", -1.0f);
        setSlot(1, "SampleRate", kRate);
        setSlot(1, "AmpEnvDecay", 1.0f);
        for (const char* r : {"Rate", "LevelLL", "LevelRR", "SampleExtendFactor"})
            setSlot(1, r, 1.0f);
        for (const char* r : {"SampleHalfAmpPos", "MidiDelay", "AmpEnvAttack"})
            setSlot(1, r, 0.0f);
    }
}

TEST_F(BasicSamplerTest, BrokenPointerListsPlayNothingOrTheFirstChannel)
{
    const std::vector<float> L = makeWave(300, 0.3f), shortR = makeWave(10, 0.9f);
    build();
    plainSlot(1, 36);
    struct Case {
        const char* name;
        std::vector<const float*> list;
        bool sounds;
    };
    const Case cases[] = {
        {"end before begin", {L.data() + 100, L.data()}, false},
        {"begin equals end", {L.data(), L.data()}, false},
        {"null begin", {nullptr, L.data() + 100}, false},
        {"only a begin", {L.data()}, false},
        {"three frames", {L.data(), L.data() + 3}, false},
        {"a right channel shorter than the left", {L.data(), L.data() + 300, shortR.data(), shortR.data() + 10}, true},
        {"a null right channel", {L.data(), L.data() + 300, nullptr, nullptr}, true},
        {"three entries", {L.data(), L.data() + 300, shortR.data()}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setRawList(1, c.list);
        clearOutput();
        send({midiEvent(0, 0x90, 36, 127)});
        render(6);
        expectAllFinite();
        EXPECT_EQ(fLeft[20] != 0.0f, c.sounds);
        if (c.sounds) {
            // The second channel cannot cover the first: the first plays on both sides.
            for (int k = 0; k < 200; ++k)
                ASSERT_EQ(fRight[static_cast<size_t>(k)], fLeft[static_cast<size_t>(k)]) << k;
        }
    }
}

TEST_F(BasicSamplerTest, EventsBeforeTheBatchStartAtItsFirstFrame)
{
    const std::vector<float> W(1000, 0.5f);
    build();
    plainSlot(1, 36);
    setList(1, {&W});
    send({midiEvent(-40, 0x90, 36, 127)});
    render(1);
    EXPECT_NEAR(fLeft[0], 0.5f, 1e-6f);
}

}  // namespace
