// pelmor-render with a groove for the demo's player: the hits sound in the file it writes,
// and a groove it cannot use ends the run with a message and exit code 1.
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

    // Off, the same run is silent.
    const toolrun::sRun off = run({PELMOR_DEMO_APP_DIR, at("empty.mid"), at("off.wav"), "--groove", at("groove.mid")});
    ASSERT_EQ(off.exitCode, 0) << off.err;
    for (const std::vector<float>& channel : readFloatWav(at("off.wav")))
        EXPECT_EQ(peak(channel), 0.0f);
}

TEST_F(GrooveRenderTool, AGrooveItCannotUseGivesAMessageAndExitCode1)
{
    writeEmptySong(at("song.mid"));
    writeGroove(at("good.mid"), {{0, 36}}, 1920);
    std::ofstream(at("text.mid")) << "not a MIDI file";
    struct sCase {
        const char* what;
        std::vector<std::string> extra;
        std::string message;
    };
    const sCase cases[] = {
        {"missing groove", {"--groove", at("none.mid")}, "pelmor-render: Cannot read the groove " + at("none.mid")},
        {"not a MIDI file", {"--groove", at("text.mid")}, "pelmor-render: The groove " + at("text.mid") +
                                                              " is not a readable MIDI file"},
        {"no such player", {"--groove", at("good.mid"), "--player", "Cowbell"},
         "pelmor-render: No MIDI player \"Cowbell\" with a slot 1"},
        {"no groove file named", {"--groove"}, "--groove needs a value"},
        {"empty player name", {"--groove", at("good.mid"), "--player", ""}, "--player needs a name"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {PELMOR_DEMO_APP_DIR, at("song.mid"), at("out.wav")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const toolrun::sRun r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(at("out.wav")));
    }
}

}  // namespace
