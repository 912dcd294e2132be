// The demo's groove player: a groove loaded into it (through the Lua table and player-data
// conversions) plays from the sampler in time with the host's transport, and "Groove Play"
// at 0 leaves the render as it was.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "DemoGrooveSupport.h"
#include "Model.h"

using namespace demotest;

namespace {

constexpr int32_t kBar = 4 * 1920;
constexpr int32_t kGrooveLength = 2 * kBar;
// Two bars; every hit on a piece of its own, so each close microphone is silent before it. The
// notes are the instrument's own: the player's hits bypass the host input's note map, and the
// reference sends them on channel 16, which the map passes unchanged.
const std::vector<sGrooveHit> kHits = {{0, 36},           {2200, 38},        {4111, 67},       {5800, 69},
                                       {kBar + 960, 71}, {kBar + 2977, 49}, {kBar + 5000, 60}};

// The host channel of each of those notes' kit pieces.
int channelOf(uint8_t note)
{
    static const std::pair<uint8_t, int> channels[] = {{36, 2}, {38, 3}, {49, 4}, {71, 5}, {69, 6}, {67, 7}, {60, 10}};
    for (const auto& [n, channel] : channels)
        if (n == note)
            return channel;
    return -1;
}

plugrender::sTimedEvent layoutNoteOn(int64_t frame, uint8_t note)
{
    plugrender::sTimedEvent e = noteOn(frame, note);
    e.event.status = 0x9F;
    return e;
}

// The first frame from `from` on where the channel is not silent, or -1.
int64_t onset(const std::vector<float>& channel, int64_t from)
{
    for (int64_t f = std::max<int64_t>(0, from); f < static_cast<int64_t>(channel.size()); ++f)
        if (channel[static_cast<size_t>(f)] != 0.0f)
            return f;
    return -1;
}

struct sTimingCase {
    double bpm;
    float rate;
    // From this frame (0: none) the transport goes on from `jumpQuarters`.
    int64_t jumpFrame;
    double jumpQuarters;

    double framesPerQuarter() const { return 60.0 * rate / bpm; }

    // The frames where the looped groove's tick falls, up to `frames`: the player locks the
    // groove's start to the host's bar grid (position 0 and every groove length after it).
    std::vector<int64_t> framesOf(int32_t tick, int64_t frames) const
    {
        std::vector<int64_t> out;
        const double loop = static_cast<double>(kGrooveLength) / 1920.0;
        auto segment = [&](int64_t start, int64_t end, double startQuarters) {
            const double at = tick / 1920.0;
            for (double k = std::max(0.0, std::ceil((startQuarters - at) / loop - 1e-9));; ++k) {
                const int64_t frame =
                    start + std::llround((at + k * loop - startQuarters) * framesPerQuarter());
                if (frame >= end)
                    break;
                out.push_back(frame);
            }
        };
        if (jumpFrame > 0) {
            segment(0, jumpFrame, 0.0);
            segment(jumpFrame, frames, jumpQuarters);
        } else {
            segment(0, frames, 0.0);
        }
        return out;
    }
};

using DemoGroove = DemoGrooveTest;

// Each hit of the groove played by the player starts where the same note, sent by the host at
// the frame its tick falls on, starts: within one frame, on every pass and after a jump.
TEST_F(DemoGroove, EveryOnsetLiesWithinOneFrameOfItsTick)
{
    ASSERT_TRUE(grooveReachesTheSampler()) << "the engine does not get the groove player's hits to the sampler";
    writeGroove(at("groove.mid"), kHits, kGrooveLength);
    const sTimingCase cases[] = {
        // Rates at which a batch of the engine spans whole ticks.
        {90.0, 46080.0f, 0, 0.0},
        {120.0, 49152.0f, 0, 0.0},
        {174.0, 44544.0f, 0, 0.0},
        // And the common ones.
        {90.0, 48000.0f, 0, 0.0},
        {120.0, 48000.0f, 0, 0.0},
        {174.0, 48000.0f, 0, 0.0},
        {120.0, 44100.0f, 0, 0.0},
        // Jumps into the middle of the second bar during the first pass, and back to the start.
        {120.0, 49152.0f, 49152, 6.5},
        {174.0, 48000.0f, 48128, 5.25},
        {90.0, 48000.0f, 96256, 0.0},
    };
    for (const sTimingCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.bpm) + " bpm at " + std::to_string(c.rate) + " Hz, jump at " +
                     std::to_string(c.jumpFrame));
        const int64_t frames = static_cast<int64_t>(c.framesPerQuarter() * 12.0);
        std::vector<plugrender::sTimedEvent> reference;
        for (const sGrooveHit& hit : kHits)
            for (int64_t frame : c.framesOf(hit.tick, frames))
                reference.push_back(layoutNoteOn(frame, hit.note));
        std::sort(reference.begin(), reference.end(),
                  [](const plugrender::sTimedEvent& a, const plugrender::sTimedEvent& b) { return a.frame < b.frame; });
        ASSERT_GT(reference.size(), kHits.size());
        std::vector<plugrender::cPlugRenderer::sTransportJump> jumps;
        if (c.jumpFrame > 0)
            jumps.push_back({c.jumpFrame, c.jumpQuarters});
        const auto expected = renderGroove("", c.bpm, c.rate, reference, frames, {}, jumps);
        const auto played = renderGroove(at("groove.mid"), c.bpm, c.rate, {}, frames, {{"Groove Play", 1.0f}}, jumps);

        for (const plugrender::sTimedEvent& hit : reference) {
            SCOPED_TRACE("note " + std::to_string(hit.event.data1) + " at frame " + std::to_string(hit.frame));
            const int channel = channelOf(hit.event.data1);
            ASSERT_GE(channel, 0);
            const size_t ch = static_cast<size_t>(channel);
            const int64_t want = onset(expected[ch], hit.frame - 64);
            const int64_t got = onset(played[ch], hit.frame - 64);
            // The reference found its own hit (the sampler's interpolation may lead it by a few frames).
            ASSERT_LE(std::llabs(want - hit.frame), 4);
            EXPECT_LE(std::llabs(got - want), 1) << "played at " << got << ", expected at " << want;
        }
    }
}

// How the host cuts its buffers changes nothing the player plays: the demo's grooves, and a
// groove that opens with three pieces on its first tick and ends its notes on the loop's end,
// render bit for bit the same in host buffers of 1 to 4096 frames, and the first tick sounds.
TEST_F(DemoGroove, GroovesRenderTheSameInEveryHostBufferSize)
{
    writeGrooveNotes(at("downbeat.mid"), {{0, 36}, {0, 49}, {0, 51}, {1920, 38}, {3840, 42}, {5760, 38}}, 1920, kBar);
    std::vector<std::string> grooves = demoGrooveFiles();
    EXPECT_FALSE(grooves.empty()) << "the demo's grooves were not found above " << PELMOR_DEMO_APP_DIR;
    grooves.insert(grooves.begin(), at("downbeat.mid"));
    const int64_t frames = 3 * static_cast<int64_t>(kRate);
    for (const std::string& groove : grooves) {
        SCOPED_TRACE(groove);
        const auto reference =
            renderGroove(groove, 120.0, kRate, {}, frames, {{"Groove Play", 1.0f}}, {}, 512);
        ASSERT_GT(peak(reference[0]), 0.0f);
        if (groove == at("downbeat.mid")) {
            const int64_t first = onset(reference[0], 0);
            EXPECT_GE(first, 0);
            EXPECT_LT(first, 480) << "the first tick sounds at once";
        }
        for (int block : {1, 17, 51, 64, 100, 441, 4096}) {
            SCOPED_TRACE("host buffers of " + std::to_string(block) + " frames");
            const auto out = renderGroove(groove, 120.0, kRate, {}, frames, {{"Groove Play", 1.0f}}, {}, block);
            ASSERT_EQ(out.size(), reference.size());
            for (size_t c = 0; c < out.size(); ++c) {
                size_t differ = 0;
                while (differ < out[c].size() && out[c][differ] == reference[c][differ])
                    ++differ;
                EXPECT_EQ(differ, reference[c].size()) << "channel " << c << " first differs at frame " << differ;
            }
        }
    }
}

// Switched off, the player only passes the host's MIDI on: with a groove loaded, the render is
// the one without a groove, bit for bit. Switched on, the groove adds its hits.
TEST_F(DemoGroove, GroovePlayOffLeavesTheRenderUnchanged)
{
    writeGroove(at("groove.mid"), kHits, kGrooveLength);
    const std::vector<plugrender::sTimedEvent> song = everyPiece(1000, 9000);
    const int64_t frames = 120000;
    const auto plain = renderGroove("", 120.0, kRate, song, frames, {});
    const auto off = renderGroove(at("groove.mid"), 120.0, kRate, song, frames, {{"Groove Play", 0.0f}});
    for (size_t c = 0; c < plain.size(); ++c)
        EXPECT_TRUE(off[c] == plain[c]) << "channel " << c;

    ASSERT_TRUE(grooveReachesTheSampler()) << "the engine does not get the groove player's hits to the sampler";
    const auto on = renderGroove(at("groove.mid"), 120.0, kRate, song, frames, {{"Groove Play", 1.0f}});
    EXPECT_FALSE(on[0] == plain[0]);
}

// "Groove Play" is a host parameter with its state; it switches the player's playing and its
// following of the host together.
TEST_F(DemoGroove, GroovePlayTravelsWithTheState)
{
    boot();
    setParams({{"Groove Play", 1.0f}});
    const std::vector<uint8_t> blob = fRenderer->getStateBlob();
    boot();
    const int index = fRenderer->findParam("Groove Play");
    ASSERT_GE(index, 0);
    std::shared_ptr<Model::iStore> store = fRenderer->getStore();
    EXPECT_EQ(store->getFloat(store->find("Groove_Play")), 0.0f);
    EXPECT_EQ(store->getFloat(store->find("Groove_Synced")), 0.0f);
    fRenderer->setStateBlob(blob);
    EXPECT_EQ(fRenderer->getPlug().getParam(index), 1.0f);
    store = fRenderer->getStore();
    EXPECT_EQ(store->getFloat(store->find("Groove_Play")), 1.0f);
    EXPECT_EQ(store->getFloat(store->find("Groove_Synced")), 1.0f);
    EXPECT_EQ(store->getFloat(store->find("Groove_UseHostTempo")), 1.0f);
    EXPECT_EQ(store->getFloat(store->find("Groove_HandlesMidiIn")), 1.0f);
}

// The loader names what is wrong with a groove and writes nothing then.
TEST_F(DemoGroove, BadGroovesAreRefusedWithTheirReason)
{
    std::ofstream(at("text.mid")) << "not a MIDI file";
    std::ofstream(at("empty.mid"));
    writeGroove(at("silent.mid"), {}, kBar);
    writeGroove(at("good.mid"), kHits, kGrooveLength);
    struct sCase {
        std::string path, player, message;
    };
    const sCase cases[] = {
        {at("none.mid"), "Groove", "Cannot read the groove"},
        {at("text.mid"), "Groove", "is not a readable MIDI file"},
        {at("empty.mid"), "Groove", "is not a readable MIDI file"},
        {at("silent.mid"), "Groove", "holds nothing to play"},
        {at("good.mid"), "Cowbell", "No MIDI player \"Cowbell\""},
    };
    boot();
    std::shared_ptr<Model::iStore> store = fRenderer->getStore();
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.path + " " + c.player);
        try {
            plugrender::loadGrooveIntoPlayer(*store, c.player, 1, c.path);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_LE(store->getDataSize(store->find("Groove_Events_1")), 1);  // the empty text
    }
    const plugrender::sGroove groove = plugrender::loadGrooveIntoPlayer(*store, "Groove", 1, at("good.mid"));
    EXPECT_EQ(groove.lengthTicks, kGrooveLength);
    EXPECT_EQ(groove.events, 2 * static_cast<int>(kHits.size()));
    EXPECT_EQ(store->getDataSize(store->find("Groove_Events_1")), 8 * groove.events);
}

}  // namespace
