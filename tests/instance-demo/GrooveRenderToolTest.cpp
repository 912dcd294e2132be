// pelmor-render with a groove for the demo's player: the hits sound in the file it writes, the
// file ends with the last pass ringing out, and a groove it cannot use ends the run with a
// message and an error exit.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cstring>
#include "DemoGrooveSupport.h"
#include "RenderToolSupport.h"
#include "ToolRun.h"

namespace fs = std::filesystem;
using namespace demotest;

namespace {

// The channels of a 32-bit float WAV file as the tool writes it (empty when it is none).
std::vector<std::vector<float>> readFloatWav(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24); };
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0)
        return {};
    const size_t channels = static_cast<size_t>(b[22] | b[23] << 8);
    for (size_t at = 12; at + 8 <= b.size() && channels > 0; at += 8 + u32(at + 4)) {
        if (std::memcmp(b.data() + at, "data", 4) != 0)
            continue;
        const size_t frames = std::min<size_t>(u32(at + 4), b.size() - at - 8) / (4 * channels);
        std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
        for (size_t f = 0; f < frames; ++f)
            for (size_t c = 0; c < channels; ++c)
                std::memcpy(&out[c][f], b.data() + at + 8 + 4 * (f * channels + c), 4);
        return out;
    }
    return {};
}

class GrooveRenderTool : public DemoGrooveTest {
protected:
    toolrun::sRun run(const std::vector<std::string>& args) { return toolrun::runTool(renderTool(), args, fFolders.root()); }

    // A MIDI file with nothing but its tempo: the transport runs, the host sends no notes.
    void writeEmptySong(const std::string& path) { writeGroove(path, {}, 1920); }
};

TEST_F(GrooveRenderTool, AGrooveFileSoundsWhenGroovePlayIsOn)
{
    ASSERT_TRUE(grooveReachesTheSampler()) << "the engine does not get the groove player's hits to the sampler";
    // One bar: kick on 1 and 3, snare on 2 and 4.
    writeGroove(at("groove.mid"), {{0, 36}, {1920, 38}, {3840, 36}, {5760, 38}}, 4 * 1920);
    writeEmptySong(at("empty.mid"));
    const toolrun::sRun r = run({PELMOR_DEMO_APP_DIR, at("empty.mid"), at("groove.wav"), "--groove", at("groove.mid"),
                                 "--param", "Groove Play=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("groove " + at("groove.mid") + ": 8 events, 4.00 quarter notes, into player Groove"),
              std::string::npos)
        << r.out;

    const std::vector<std::vector<float>> out = readFloatWav(at("groove.wav"));
    ASSERT_EQ(out.size(), channelNames().size());
    // One pass at 120 bpm (2 s) and the ring-out.
    EXPECT_EQ(out[0].size(), static_cast<size_t>(4 * kRate));
    // Kick and snare sound in every half of the bar, nothing else does.
    const size_t half = static_cast<size_t>(kRate);
    for (size_t c : {2u, 3u})
        for (size_t start : {size_t{0}, half}) {
            const std::vector<float> part(out[c].begin() + static_cast<long>(start),
                                          out[c].begin() + static_cast<long>(start + half));
            EXPECT_GT(peak(part), 0.01f) << "channel " << c << " from frame " << start;
        }
    EXPECT_EQ(peak(out[4]), 0.0f);  // hi-hat

    // Off, the same run is silent, and says why.
    const toolrun::sRun off = run({PELMOR_DEMO_APP_DIR, at("empty.mid"), at("off.wav"), "--groove", at("groove.mid")});
    ASSERT_EQ(off.exitCode, 0) << off.err;
    EXPECT_NE(off.err.find("pelmor-render: warning: the MIDI player Groove is off, so the groove does not sound"),
              std::string::npos)
        << off.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    for (const std::vector<float>& channel : readFloatWav(at("off.wav")))
        EXPECT_EQ(peak(channel), 0.0f);
}

// The tail lets the last pass ring out and nothing new starts in it: the player does not begin
// the groove again, and what still sounds at the pass's end is not cut.
TEST_F(GrooveRenderTool, NothingStartsInTheTailAndTheLastPassRingsOut)
{
    ASSERT_TRUE(grooveReachesTheSampler()) << "the engine does not get the groove player's hits to the sampler";
    // One bar at 120 bpm (2 s): kick on 1 and 3, snare on 2, a crash (note 77 of the instrument's
    // layout, which the player's notes are in) on 4, at 1.5 s.
    writeGroove(at("groove.mid"), {{0, 36}, {1920, 38}, {3840, 36}, {5760, 77}}, 4 * 1920);
    writeEmptySong(at("empty.mid"));
    const toolrun::sRun r = run({PELMOR_DEMO_APP_DIR, at("empty.mid"), at("groove.wav"), "--groove", at("groove.mid"),
                                 "--param", "Groove Play=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::vector<float>> out = readFloatWav(at("groove.wav"));
    ASSERT_EQ(out.size(), channelNames().size());
    ASSERT_EQ(out[0].size(), static_cast<size_t>(4 * kRate));
    auto part = [&](size_t channel, double from, double to) {
        return std::vector<float>(out[channel].begin() + static_cast<long>(from * kRate),
                                  out[channel].begin() + static_cast<long>(to * kRate));
    };
    auto rms = [](const std::vector<float>& v) {
        double sum = 0;
        for (float x : v)
            sum += static_cast<double>(x) * x;
        return std::sqrt(sum / static_cast<double>(v.size()));
    };
    // No kick in the tail: what is left there of the one at 1.0 s is far below a hit.
    EXPECT_LT(peak(part(2, 2.0, 4.0)), 0.25f * peak(part(2, 1.0, 1.5)));
    // The crash of 1.5 s still rings at the pass's end, as it did just before it.
    EXPECT_GT(rms(part(9, 2.0, 2.02)), 0.5 * rms(part(9, 1.98, 2.0)));
    EXPECT_GT(rms(part(9, 2.0, 2.02)), 1e-3);
    // And the file ends in silence.
    for (size_t c = 0; c < out.size(); ++c)
        EXPECT_LT(peak(part(c, 3.95, 4.0)), 1e-3f) << "channel " << c;
}

// What the demo script renders: a song of the groove's tempo without notes, and the demo's pop
// groove played by the player. Its last 50 ms fade to silence.
TEST_F(GrooveRenderTool, TheDemoGrooveRenderEndsInSilence)
{
    const std::vector<std::string> grooves = demoGrooveFiles();
    const auto pop = std::find_if(grooves.begin(), grooves.end(),
                                  [](const std::string& g) { return g.size() >= 7 && g.substr(g.size() - 7) == "pop.mid"; });
    if (pop == grooves.end())
        GTEST_SKIP() << "the demo's grooves are not beside the installed app";
    const unsigned char song[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xE0, 'M', 'T', 'r', 'k', 0, 0, 0, 11,
                                  0, 0xFF, 0x51, 3, 0x09, 0x89, 0x68, 0, 0xFF, 0x2F, 0};
    std::ofstream(at("transport-96bpm.mid"), std::ios::binary).write(reinterpret_cast<const char*>(song), sizeof song);
    const toolrun::sRun r = run({PELMOR_DEMO_APP_DIR, at("transport-96bpm.mid"), at("pop-player.wav"), "--groove", *pop,
                                 "--param", "Groove Play=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::vector<float>> out = readFloatWav(at("pop-player.wav"));
    ASSERT_EQ(out.size(), channelNames().size());
    const size_t frames = out[0].size();
    ASSERT_GT(frames, static_cast<size_t>(60 * kRate));
    float loud = 0;
    for (size_t c = 0; c < out.size(); ++c) {
        loud = std::max(loud, peak(out[c]));
        const std::vector<float> end(out[c].end() - static_cast<long>(0.05 * kRate), out[c].end());
        EXPECT_LT(peak(end), 1e-3f) << "channel " << c;
    }
    EXPECT_GT(loud, 0.1f);
}

TEST_F(GrooveRenderTool, AGrooveItCannotUseGivesAMessageAndAnErrorExit)
{
    writeEmptySong(at("song.mid"));
    writeGroove(at("good.mid"), {{0, 36}}, 1920);
    std::ofstream(at("text.mid")) << "not a MIDI file";
    struct sCase {
        const char* what;
        std::vector<std::string> extra;
        std::string message;
        int exitCode;
    };
    const sCase cases[] = {
        {"missing groove", {"--groove", at("none.mid")}, "pelmor-render: Cannot read the groove " + at("none.mid"), 1},
        {"a folder for a groove", {"--groove", fFolders.root()},
         "pelmor-render: Cannot read the groove " + fFolders.root() + ": Could not open file (" + fFolders.root() +
             "): Is a directory\n", 1},
        {"not a MIDI file", {"--groove", at("text.mid")}, "pelmor-render: The groove " + at("text.mid") +
                                                              " is not a readable MIDI file", 1},
        {"no such player", {"--groove", at("good.mid"), "--player", "Cowbell"},
         "pelmor-render: No MIDI player \"Cowbell\" with a slot 1", 1},
        {"no groove file named", {"--groove"}, "--groove needs a value", 2},
        {"empty player name", {"--groove", at("good.mid"), "--player", ""}, "--player needs a name", 2},
        {"a player without a groove", {"--player", "Groove"}, "pelmor-render: --player goes with --groove", 2},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {PELMOR_DEMO_APP_DIR, at("song.mid"), at("out.wav")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const toolrun::sRun r = run(args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(at("out.wav")));
    }
}

}  // namespace
