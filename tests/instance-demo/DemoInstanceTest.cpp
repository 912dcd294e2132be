// The demo app as a host plays it: its channels, its parameters and their bindings to the
// graph, host buffer sizes and state.
#include <cmath>
#include <string>
#include <vector>

#include "DemoTestSupport.h"
#include "Model.h"

using namespace demotest;

namespace {

// Relative gain of the "sdb" readout between two slider values.
double sdbRatio(float to, float from) { return Model::taperGain9(to) / static_cast<double>(Model::taperGain9(from)); }

// The volume a fresh boot gives each piece, checked further down. Slider 0.5 reads -11.00 dB and
// is asserted to lie 11 dB below this value, so this one sits at 0 dB.
constexpr float kDefaultVolume = 0.7579823f;
// The isolation check in the first test depends on this length: a tail that outlived it would
// spill into the next piece's window and break the exact-zero comparison there.
constexpr int64_t kSpacing = static_cast<int64_t>(kRate * 1.25f);  // longer than any piece rings

}  // namespace

// Plays one hit per piece, far enough apart that each stretch of the render belongs to a single
// piece, then looks at every close channel in every stretch.
TEST_F(DemoTest, EveryPieceSoundsOnItsOwnChannelAndTheUnfedChannelsAreZero)
{
    // Leaves silence ahead of the first hit, so the scan below can start 64 frames early (at 4736)
    // without a negative index.
    const int64_t first = 4800;
    const std::vector<plugrender::sTimedEvent> events = everyPiece(first, kSpacing);
    const int64_t frames = first + kSpacing * static_cast<int64_t>(pieces().size());
    const auto out = render(events, frames);
    EXPECT_EQ(fRenderer->getChannelNames(), channelNames());
    ASSERT_EQ(out.size(), channelNames().size());
    for (const auto& channel : out)
        ASSERT_EQ(channel.size(), static_cast<size_t>(frames));

    // Exact zero, not a small tolerance: nothing may leak into a channel that no piece feeds.
    for (int c : unfedChannels())
        for (float x : out[static_cast<size_t>(c)])
            ASSERT_EQ(x, 0.0f) << channelNames()[static_cast<size_t>(c)];
    // The lower bound catches a silent channel, the upper one a runaway gain; 4.0 is about 12 dB
    // over full scale.
    for (int c : {0, 1, 12, 13, 14, 15}) {
        EXPECT_GT(peak(out[static_cast<size_t>(c)]), 0.05f) << c;
        EXPECT_LT(peak(out[static_cast<size_t>(c)]), 4.0f) << c;
    }
    // Each hit is on its piece's close channel, starting at its MIDI frame (the latency is
    // compensated), and on no other piece's.
    for (size_t i = 0; i < pieces().size(); ++i) {
        const sPiece& piece = pieces()[i];
        SCOPED_TRACE(piece.name);
        const int64_t from = first + static_cast<int64_t>(i) * kSpacing, to = from + kSpacing;
        for (const sPiece& other : pieces()) {
            const std::vector<float>& channel = out[static_cast<size_t>(other.channel)];
            float windowPeak = 0.0f;
            int64_t onset = -1;
            // Starting 64 frames before the hit catches a sound that comes too early, which would
            // give an onset below from. The onset is the first sample that is not exactly zero,
            // and stays -1 in silence.
            for (int64_t f = from - 64; f < to; ++f) {
                const float x = std::fabs(channel[static_cast<size_t>(f)]);
                windowPeak = std::max(windowPeak, x);
                if (onset < 0 && x != 0.0f)
                    onset = f;
            }
            if (other.channel == piece.channel) {
                EXPECT_GT(windowPeak, 0.05f);
                EXPECT_GE(onset, from);
                // Up to 15 late frames pass. An uncompensated latency of 64 would put the onset at
                // from + 64 and fail.
                EXPECT_LT(onset, from + 16);
            } else {
                EXPECT_EQ(windowPeak, 0.0f) << other.name;
            }
        }
    }
}

// Renders the same events at several block sizes and compares each with a 512-frame reference,
// sample for sample. The sizes fall below, on, between and above multiples of the engine's batch
// of 64: 17 and 100 do not divide evenly into it, 4096 holds 64 of them.
TEST_F(DemoTest, TheOutputIsTheSameWhateverTheHostBufferSize)
{
    const std::vector<plugrender::sTimedEvent> events = everyPiece(100, static_cast<int64_t>(kRate / 4));
    const int64_t frames = static_cast<int64_t>(kRate * 3);
    const auto reference = render(events, frames, {}, 512);
    // Without this guard two silent renders would compare equal and the test would prove nothing.
    ASSERT_GT(peak(reference[0]), 0.05f);
    for (int block : {1, 17, 64, 100, 4096}) {
        SCOPED_TRACE(block);
        const auto out = render(events, frames, {}, block);
        ASSERT_EQ(out.size(), reference.size());
        for (size_t c = 0; c < out.size(); ++c)
            EXPECT_TRUE(out[c] == reference[c]) << channelNames()[c];
    }
}

TEST_F(DemoTest, TheHostSeesItsParametersWithTheirReadouts)
{
    plugrender::cPlugRenderer& r = boot();
    PlugWrap::iPlug& plug = r.getPlug();
    // Master, overhead and room volumes, three per piece, the three mix inserts, the reverb send
    // the groove player's switch, the snare echo's send, the overhead width and the hi-hat's
    // openness.
    EXPECT_EQ(plug.getParamCount(), 3 + 3 * static_cast<int>(pieces().size()) + 4 + 1 + 2 + 1);
    EXPECT_TRUE(plug.hasEditor());
    EXPECT_EQ(r.getLatency(), 0);  // not prepared yet
    struct sCase {
        const char* name;
        float value;
        const char* text;
    };
    // The value is handed to getParamAsText, so each text is checked for a chosen position and not
    // for the parameter's current one. A switch need not be at an end to read as set: 0.7 on "Tom
    // 2 Mute" gives "On".
    for (const sCase& c : {sCase{"Master Volume", 1.0f, "10.00 dB"}, sCase{"Master Volume", 0.0f, "-inf"},
                           sCase{"Room Volume", 0.5f, "-11.00 dB"}, sCase{"Kick Pan", 0.5f, "0"},
                           sCase{"Tom 3 Pan", 0.0f, "<100"}, sCase{"Ride Mute", 0.0f, "Off"},
                           sCase{"Ride Mute", 1.0f, "On"}, sCase{"Tom 2 Mute", 0.7f, "On"},
                           sCase{"Mix Low Cut", 0.5f, "632 Hz"}, sCase{"Mix Limiter", 0.75f, "75%"},
                           sCase{"Mix Compressor", 0.5f, "50%"}, sCase{"Room Reverb", 0.25f, "25%"},
                           sCase{"Groove Play", 0.0f, "Off"}, sCase{"Groove Play", 1.0f, "On"},
                           sCase{"Snare Echo", 0.4f, "40%"}, sCase{"Overhead Width", 0.5f, "50%"},
                           sCase{"HiHat Openness", 0.3f, "30%"}}) {
        SCOPED_TRACE(std::string(c.name) + " " + c.text);
        const int index = r.findParam(c.name);
        // A name that is not found must stop the test here, before the index is used on the
        // plug-in.
        ASSERT_GE(index, 0);
        EXPECT_EQ(plug.getParamAsText(index, c.value), c.text);
    }
    for (const sPiece& piece : pieces()) {
        SCOPED_TRACE(piece.name);
        const std::string name = piece.name;
        ASSERT_GE(r.findParam(name + " Volume"), 0);
        // These are the values the boot itself left, which the later tests rely on as their
        // baseline. Mute has two steps because it is a switch, while volume is continuous.
        EXPECT_EQ(plug.getParam(r.findParam(name + " Volume")), kDefaultVolume);
        EXPECT_EQ(plug.getParam(r.findParam(name + " Pan")), 0.5f);
        EXPECT_EQ(plug.getParam(r.findParam(name + " Mute")), 0.0f);
        EXPECT_EQ(plug.getParamNumSteps(r.findParam(name + " Mute")), 2);
        EXPECT_EQ(plug.getParamNumSteps(r.findParam(name + " Volume")), PlugWrap::kContinuousParamSteps);
    }
    r.prepare(kRate, 512);
    EXPECT_EQ(r.getLatency(), 64);  // the engine's batch
}

TEST_F(DemoTest, HiHatOpennessOpensTheClosedHiHat)
{
    // A closed hi-hat (General MIDI 42, pedal closed) rings on when the openness control is up.
    const std::vector<plugrender::sTimedEvent> events = {noteOn(100, 42, 100)};
    const int64_t frames = static_cast<int64_t>(kRate);
    // Sums the squared samples from the given time to the end of the channel. Starting at 0.1 s
    // leaves out most of the strike, so the comparison is about how long the hit rings.
    auto energyAfter = [&](const std::vector<float>& channel, double seconds) {
        double sum = 0.0;
        for (size_t i = static_cast<size_t>(seconds * kRate); i < channel.size(); ++i)
            sum += static_cast<double>(channel[i]) * channel[i];
        return sum;
    };
    const int index = boot().findParam("HiHat Openness");
    ASSERT_GE(index, 0);
    // The default is fully closed, so the render without parameters below serves as the zero case.
    EXPECT_EQ(fRenderer->getPlug().getParam(index), 0.0f);
    const auto closed = render(events, frames);
    const auto half = render(events, frames, {{"HiHat Openness", 0.5f}});
    const auto open = render(events, frames, {{"HiHat Openness", 1.0f}});
    const double closedTail = energyAfter(closed[4], 0.1), halfTail = energyAfter(half[4], 0.1),
                 openTail = energyAfter(open[4], 0.1);
    // In energy, a factor of 4 is about 6 dB and 1.5 about 1.8 dB, so fully open must hold more
    // than six times the closed tail.
    EXPECT_GT(halfTail, closedTail * 4.0);
    EXPECT_GT(openTail, halfTail * 1.5);
    // Only the hi-hat changes.
    EXPECT_EQ(peak(open[2]), 0.0f);
    EXPECT_EQ(peak(open[3]), 0.0f);
}

// Compares two renders sample by sample: halving the slider must scale the mix by one constant
// factor, with no change of shape or timing.
TEST_F(DemoTest, MasterVolumeScalesTheMixByItsReadoutCurve)
{
    const std::vector<plugrender::sTimedEvent> events = everyPiece(100, static_cast<int64_t>(kRate / 4));
    const int64_t frames = static_cast<int64_t>(kRate * 3);
    const auto unity = render(events, frames);
    const auto quieter = render(events, frames, {{"Master Volume", 0.5f}});
    const double ratio = sdbRatio(0.5f, kDefaultVolume);
    // The factor is about 0.282. It is asserted first because the sample comparison below is
    // meaningless if the curve itself disagrees with the -11 dB readout.
    ASSERT_NEAR(ratio, std::pow(10.0, -11.0 / 20.0), 1e-4);
    for (int c : {0, 1}) {
        const float p = peak(unity[static_cast<size_t>(c)]);
        ASSERT_GT(p, 0.05f);
        double worst = 0.0;
        for (size_t f = 0; f < unity[0].size(); ++f)
            worst = std::max(worst, std::fabs(quieter[static_cast<size_t>(c)][f] - ratio * unity[static_cast<size_t>(c)][f]));
        // The allowance is relative to the peak and covers float rounding: at a peak of 0.5 no
        // sample may be off by more than 0.000005.
        EXPECT_LT(worst, 1e-5 * p) << c;
    }
    // The single channels come before the master.
    for (size_t c = 2; c < unity.size(); ++c)
        EXPECT_TRUE(quieter[c] == unity[c]) << channelNames()[c];
}

// Renders each piece twice more, once softer and once muted, against a shared baseline at default
// volumes, which is why the expected ratio starts from the default.
TEST_F(DemoTest, EachPiecesVolumeAndMuteReachItsOwnSlotOnly)
{
    const std::vector<plugrender::sTimedEvent> events = everyPiece(100, static_cast<int64_t>(kRate / 4));
    const int64_t frames = static_cast<int64_t>(kRate * 3);
    const auto baseline = render(events, frames);
    const double ratio = sdbRatio(0.5f, kDefaultVolume);
    for (const sPiece& piece : pieces()) {
        SCOPED_TRACE(piece.name);
        const size_t own = static_cast<size_t>(piece.channel);
        const auto softer = render(events, frames, {{std::string(piece.name) + " Volume", 0.5f}});
        const auto muted = render(events, frames, {{std::string(piece.name) + " Mute", 1.0f}});
        const float p = peak(baseline[own]);
        ASSERT_GT(p, 0.05f);
        double worst = 0.0;
        for (size_t f = 0; f < baseline[own].size(); ++f)
            worst = std::max(worst, std::fabs(softer[own][f] - ratio * baseline[own][f]));
        EXPECT_LT(worst, 1e-4 * p);
        EXPECT_EQ(peak(muted[own]), 0.0f);
        // The close channels of the other pieces must match bit for bit. The mix is left out
        // because it sums the close microphones and so rightly changes.
        for (const sPiece& other : pieces())
            if (other.channel != piece.channel) {
                EXPECT_TRUE(softer[static_cast<size_t>(other.channel)] == baseline[static_cast<size_t>(other.channel)])
                    << other.name;
                EXPECT_TRUE(muted[static_cast<size_t>(other.channel)] == baseline[static_cast<size_t>(other.channel)])
                    << other.name;
            }
    }
}

TEST_F(DemoTest, EachPiecesPanPlacesItsCloseMicrophoneInTheMix)
{
    // Without the pairs the mix holds the close microphones only: one piece hard left, the
    // others hard right.
    const std::vector<plugrender::sTimedEvent> events = everyPiece(100, static_cast<int64_t>(kRate / 4));
    const int64_t frames = static_cast<int64_t>(kRate * 3);
    // A close channel already carries its piece's volume, so the mix should differ from it by this
    // factor alone when the pan is hard to one side.
    const double master = 0.5 * Model::taperGain9(kDefaultVolume);  // with the mix's headroom
    for (const sPiece& piece : pieces()) {
        SCOPED_TRACE(piece.name);
        tParams params = {{"Overhead Volume", 0.0f}, {"Room Volume", 0.0f}};
        for (const sPiece& other : pieces())
            params.emplace_back(std::string(other.name) + " Pan", other.channel == piece.channel ? 0.0f : 1.0f);
        const auto out = render(events, frames, params);
        double worstLeft = 0.0, worstRight = 0.0;
        for (size_t f = 0; f < out[0].size(); ++f) {
            double others = 0.0;
            for (const sPiece& other : pieces())
                if (other.channel != piece.channel)
                    others += out[static_cast<size_t>(other.channel)][f];
            // With a factor of 0.5, a sample of 0.2 on this piece's channel must appear as 0.1 on
            // the left, and others summing to 0.1 must appear as 0.05 on the right.
            worstLeft = std::max(worstLeft, std::fabs(out[0][f] - master * out[static_cast<size_t>(piece.channel)][f]));
            worstRight = std::max(worstRight, std::fabs(out[1][f] - master * others));
        }
        // Guards against a silent piece, for which the left comparison would hold trivially.
        EXPECT_GT(peak(out[static_cast<size_t>(piece.channel)]), 0.05f);
        EXPECT_LT(worstLeft, 1e-5);
        EXPECT_LT(worstRight, 1e-5);
    }
}

TEST_F(DemoTest, ARestoredStateRendersAsTheParametersItSaved)
{
    const std::vector<plugrender::sTimedEvent> events = everyPiece(100, static_cast<int64_t>(kRate / 4));
    const int64_t frames = static_cast<int64_t>(kRate * 3);
    const tParams saved = {{"Master Volume", 0.6f}, {"Snare Pan", 0.2f}, {"HiHat Mute", 1.0f},
                           {"Tom 2 Volume", 0.4f}, {"Room Volume", 0.3f}};
    const auto direct = render(events, frames, saved);

    boot();
    setParams(saved);
    const std::vector<uint8_t> blob = fRenderer->getStateBlob();
    // Every saved parameter is moved away, so a value the blob failed to restore would show. "Kick
    // Pan" was not set before saving, so the blob must also bring back its default or the mix
    // would differ from the direct render.
    setParams({{"Master Volume", 0.9f}, {"Snare Pan", 0.9f}, {"HiHat Mute", 0.0f}, {"Tom 2 Volume", 0.9f},
               {"Room Volume", 0.9f}, {"Kick Pan", 0.1f}});
    fRenderer->setStateBlob(blob);
    const auto restored = prepareAndRender(events, frames);
    for (size_t c = 0; c < direct.size(); ++c)
        EXPECT_TRUE(restored[c] == direct[c]) << channelNames()[c];

    // And in a new instance, as a host reopening a song.
    boot();
    // The blob is a copy held by the test, so it outlasts the instance that wrote it. It goes in
    // before the prepare, as in the first half.
    fRenderer->setStateBlob(blob);
    const auto reopened = prepareAndRender(events, frames);
    for (size_t c = 0; c < direct.size(); ++c)
        EXPECT_TRUE(reopened[c] == direct[c]) << channelNames()[c];
}

TEST_F(DemoTest, TheAppFolderHoldsOneKitAndEveryFileIsFoundByName)
{
    // Two kit packs would make flat lookups of the kit's tables ambiguous.
    int packs = 0;
    // The iterator does not descend into subfolders, so packs directly in the app folder are what
    // is counted.
    for (const auto& entry : std::filesystem::directory_iterator(PELMOR_DEMO_APP_DIR))
        packs += entry.path().extension() == ".tarnbox" ? 1 : 0;
    EXPECT_EQ(packs, 1);

    globalstest::cGlobalsFolders folders;
    folders.addDomain("app", PELMOR_DEMO_APP_DIR);
    auto globals = folders.makeGlobals();
    for (const char* name : {"Params.csv", "Boot.lua", "AudioBoot.lua", "GUIBoot.lua", "Sampler.txt", "kit.txt"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(globals->resourceExists("app", name, true));
        std::string text;
        // The string is new for each name, so text left from the previous file cannot make the
        // check below pass.
        globals->getTextResource("app", name, true, text);
        EXPECT_FALSE(text.empty());
    }
}
