// The render tool as a user runs it: its output file, its messages and exit codes, and
// the memory it needs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/types.h>
#include <csignal>
#include <cstring>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "KitRender.h"
#include "MidiFile.h"
#include "RenderTestSupport.h"
#include "TempHome.h"
#include "TempoSong.h"
#include "ToolRun.h"
#include "WavChannels.h"

namespace fs = std::filesystem;

namespace {

using rendertest::groove;
using rendertest::kitDir;
using rendertest::kRate;
using rendertest::readBytes;

std::string tool() { return std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-kit-render"; }
// The kit as installed content: the wav pack in the demo app's folder, the other beside it.
std::string kitPack(const std::string& variant)
{
    if (variant == "wav")
        return std::string(PELMOR_BINARY_DIR) + "/demo-content/Vemora Audio/Brontal 2/App/DemoKit-wav.tarnbox";
    return std::string(PELMOR_BINARY_DIR) + "/demo-packs/DemoKit-" + variant + ".tarnbox";
}

using toolrun::readText;
using toolrun::sRun;

// Runs the tool with the given arguments (see toolrun::runTool).
sRun runTool(const std::vector<std::string>& args, const std::string& scratch, rlim_t fileSizeLimit = 0)
{
    return toolrun::runTool(tool(), args, scratch, fileSizeLimit);
}

// A demo groove with its tracks merged into one.
void readGroove(const char* name, cMidiFile& file)
{
    std::string bytes = readText(groove(name));
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    ASSERT_EQ(file.read(source), 0);
    file.mergeTracks(0xFFFF, false);
    ASSERT_FALSE(file.fTracks.empty());
}

// The demo groove played `times` over in one track, or a single note at `noteAtSeconds`.
void writeMidi(const std::string& path, int times, double noteAtSeconds = 0)
{
    cMidiFile file;
    ASSERT_NO_FATAL_FAILURE(readGroove("dense.mid", file));
    cMidiTrack& track = file.fTracks[0];
    if (noteAtSeconds > 0) {
        PlugWrap::cMidiEvent note = track.fEvents.front();
        note.time = static_cast<int32_t>(noteAtSeconds * 1e6 / file.fTempo * (file.fDivision & 0xFFFF));
        track.fEvents.assign(1, note);
    } else {
        const std::vector<PlugWrap::cMidiEvent> once = track.fEvents;
        for (int k = 1; k < times; ++k)
            for (size_t i = 0; i < once.size(); ++i) {
                PlugWrap::cMidiEvent e = once[i];
                if (i == 0)
                    e.time += track.fEndPadding;  // the loop keeps the groove's own length
                track.fEvents.push_back(e);
            }
    }
    std::vector<uint8_t> out;
    cMidiParserWriteStreamMem sink(out);
    ASSERT_EQ(file.write(&sink, 0, nullptr), 0);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                static_cast<std::streamsize>(out.size()));
}

// The first seconds of a demo groove.
void writeFirstSeconds(const std::string& path, const char* name, double seconds)
{
    cMidiFile file;
    ASSERT_NO_FATAL_FAILURE(readGroove(name, file));
    cMidiTrack& track = file.fTracks[0];
    const double ticksPerSecond = 1e6 / file.fTempo * (file.fDivision & 0xFFFF);
    int64_t ticks = 0;
    size_t keep = 0;
    while (keep < track.fEvents.size() && (ticks += track.fEvents[keep].time) < seconds * ticksPerSecond)
        ++keep;
    ASSERT_GT(keep, 0u);
    ASSERT_LT(keep, track.fEvents.size());
    track.fEvents.resize(keep);
    track.fEndPadding = 0;
    std::vector<uint8_t> out;
    cMidiParserWriteStreamMem sink(out);
    ASSERT_EQ(file.write(&sink, 0, nullptr), 0);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                static_cast<std::streamsize>(out.size()));
}

float peak(const std::vector<float>& channel)
{
    float p = 0.0f;
    for (float v : channel)
        p = std::max(p, std::fabs(v));
    return p;
}

class KitRenderTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        dir = (fs::temp_directory_path() /
               ("pelmor-kitrender-tool-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                  .string();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    // A fresh copy of the demo kit in "kit", damaged as given; its folder.
    std::string damagedKit(const std::function<void(const std::string& kit)>& damage) const
    {
        const std::string kit = at("kit");
        fs::remove_all(kit);
        fs::copy(kitDir(), kit, fs::copy_options::recursive);
        damage(kit);
        return kit;
    }
    // Output files, finished or partial.
    std::vector<std::string> wavFiles() const
    {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".wav" || e.path().extension() == ".part")
                names.push_back(e.path().filename().string());
        return names;
    }

    std::string dir;
};

TEST_F(KitRenderTool, WritesTheSameFileAsTheWholeSongBuiltInMemory)
{
    const sRun run = runTool({kitDir(), groove("dense.mid"), at("out.wav")}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("kit " + kitDir() + " loaded in "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("rendered " + groove("dense.mid") + ": "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("real-time multiple: "), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");  // not a terminal: no progress line

    std::vector<kitrender::sTimedEvent> events = kitrender::midiFileToFrames(groove("dense.mid"), kRate);
    const int64_t frames = events.back().frame + static_cast<int64_t>(2 * kRate) + 64;
    std::vector<std::vector<float>> out;
    kitrender::cKitRenderer(kitDir(), kRate).render(events, frames, 512, out);
    EXPECT_TRUE(readBytes(at("out.wav")) == kitrender::floatWavFile(out, static_cast<int>(kRate)));
}

TEST_F(KitRenderTool, AFailedWriteIsAnErrorAndLeavesNoFile)
{
    struct Case {
        const char* name;
        std::string output;
        rlim_t fileSizeLimit;
        std::string message;
    };
    const Case cases[] = {
        {"missing folder", at("no/such/out.wav"), 0,
         "pelmor-kit-render: Could not write file (" + at("no/such/out.wav") + "): No such file or directory\n"},
        {"full device", "/dev/full", 0, "pelmor-kit-render: Could not write file (/dev/full): No space left on device\n"},
        // Stands in for a disk that fills midway.
        {"file size limit", at("out.wav"), 1 << 20,
         "pelmor-kit-render: Could not write file (" + at("out.wav") + "): File too large\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.output == "/dev/full" && !fs::exists("/dev/full"))
            continue;
        const sRun run = runTool({kitDir(), groove("dense.mid"), c.output}, dir, c.fileSizeLimit);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(run.out.find("rendered"), std::string::npos) << run.out;
        EXPECT_TRUE(wavFiles().empty());
    }
}

// A WAV file's header is completed last, so a pipe cannot take one: it is refused before the
// kit loads, not once the whole song has gone into the pipe.
TEST_F(KitRenderTool, APipeAsTheOutputIsRefusedBeforeTheKitLoads)
{
    const std::string pipe = at("out.pipe");
    const sRun run = toolrun::runToolIntoPipe(tool(), {kitDir(), groove("dense.mid"), pipe}, dir, pipe, 60.0);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "pelmor-kit-render: Could not write file (" + pipe +
                           "): a WAV file goes to a file, not a pipe or a terminal (its header is completed last)\n");
    EXPECT_EQ(run.out.find("kit "), std::string::npos) << run.out;
}

TEST_F(KitRenderTool, ASongTooLongForOneWavFileIsRefusedBeforeRendering)
{
    // 12 channels of 32-bit float hold about 31 minutes at 48 kHz in a RIFF file.
    writeMidi(at("late.mid"), 1, 40 * 60);
    const sRun run = runTool({kitDir(), at("late.mid"), at("out.wav")}, dir);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("pelmor-kit-render: Output too long for a WAV file"), std::string::npos) << run.err;
    EXPECT_TRUE(wavFiles().empty());
    // Only the trace log's echo: no report of a kit or a render.
    EXPECT_EQ(run.out.find("loaded in"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("rendered"), std::string::npos) << run.out;
}

TEST_F(KitRenderTool, MemoryDoesNotGrowWithTheSongsLength)
{
    writeMidi(at("once.mid"), 1);
    writeMidi(at("long.mid"), 6);  // about three minutes
    const sRun once = runTool({kitDir(), at("once.mid"), at("once.wav")}, dir);
    const sRun longer = runTool({kitDir(), at("long.mid"), at("long.wav")}, dir);
    ASSERT_EQ(once.exitCode, 0) << once.err;
    ASSERT_EQ(longer.exitCode, 0) << longer.err;
    const auto bytesOnce = fs::file_size(at("once.wav")), bytesLong = fs::file_size(at("long.wav"));
    EXPECT_GT(bytesLong, 5 * bytesOnce);
    // The song in memory would add its whole size (100+ MB here) to the peak.
    EXPECT_LT(longer.peakKb, once.peakKb + 16 * 1024) << once.peakKb << " KB for " << bytesOnce << " bytes";
    EXPECT_LT(longer.peakKb, 150 * 1024);
}

TEST_F(KitRenderTool, RendersTheSameFromTheKitsPackAsFromItsFolder)
{
    writeFirstSeconds(at("short.mid"), "pop.mid", 4.0);
    for (const char* variant : {"wav", "qesp"}) {
        SCOPED_TRACE(variant);
        const std::string pack = kitPack(variant);
        ASSERT_TRUE(fs::exists(pack));
        const sRun fromFolder = runTool({kitDir(variant), at("short.mid"), at("folder.wav")}, dir);
        const sRun fromPack = runTool({pack, at("short.mid"), at("pack.wav")}, dir);
        ASSERT_EQ(fromFolder.exitCode, 0) << fromFolder.err;
        ASSERT_EQ(fromPack.exitCode, 0) << fromPack.err;
        EXPECT_NE(fromPack.out.find("kit " + pack + " loaded in "), std::string::npos) << fromPack.out;
        const std::vector<uint8_t> folderBytes = readBytes(at("folder.wav"));
        EXPECT_GT(folderBytes.size(), static_cast<size_t>(4 * kRate * 4));
        EXPECT_TRUE(readBytes(at("pack.wav")) == folderBytes);
    }
}

TEST_F(KitRenderTool, AKitItCannotUseIsAnErrorNamingTheKit)
{
    // A pack cut short loses its table of contents; a folder without the sampler's set-up has
    // nothing to play.
    const std::vector<uint8_t> pack = readBytes(kitPack("wav"));
    ASSERT_GT(pack.size(), 1000u);
    std::ofstream(at("cut.tarnbox"), std::ios::binary)
        .write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size() / 2));
    fs::create_directories(at("nosetup/Stacks"));
    std::ofstream(at("nosetup/kit.txt")) << "Slot\tKP\n";
    struct Case {
        const char* name;
        std::string kit;
        std::string message;  // the start of the error line
    };
    const Case cases[] = {
        {"missing kit", at("no/such/kit"), "pelmor-kit-render: No such kit folder or pack (" + at("no/such/kit") + ")\n"},
        {"truncated pack", at("cut.tarnbox"), "pelmor-kit-render: "},
        {"no Sampler.txt", at("nosetup"), "pelmor-kit-render: No Sampler.txt in the kit (" + at("nosetup") + ")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sRun run = runTool({c.kit, groove("pop.mid"), at("out.wav")}, dir);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.compare(0, c.message.size(), c.message), 0) << run.err;
        EXPECT_NE(run.err.find(c.kit), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("rendered"), std::string::npos) << run.out;
        EXPECT_TRUE(wavFiles().empty());
    }
}

// Kits that load but whose notes reach no sample with frames would render silence: refused
// with the reason. Samples whose data chunk is shorter than their header says are named.
TEST_F(KitRenderTool, AKitWhoseNotesReachNoAudioIsRefusedWithTheReason)
{
    writeFirstSeconds(at("short.mid"), "pop.mid", 4.0);
    std::vector<uint8_t> random(4000);
    uint32_t seed = 5;
    for (uint8_t& byte : random)
        byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    struct Case {
        const char* name;
        std::function<void(const std::string& kit)> damage;
        std::string message;  // the error line after "pelmor-kit-render: "
        std::string named;    // a line on stderr that names a cut sample ("" for none)
    };
    const auto everyWav = [](const std::string& kit, const std::function<void(const fs::path&)>& change) {
        for (auto& e : fs::recursive_directory_iterator(kit))
            if (e.path().extension() == ".wav")
                change(e.path());
    };
    const Case cases[] = {
        {"every sample cut to its header",
         [&](const std::string& kit) { everyWav(kit, [](const fs::path& wav) { fs::resize_file(wav, 44); }); },
         "No sample of the kit's selected pieces holds audio: the files are cut short", "of its "},
        {"kit.txt replaced by random bytes",
         [&](const std::string& kit) {
             std::ofstream(kit + "/kit.txt", std::ios::binary)
                 .write(reinterpret_cast<const char*>(random.data()), static_cast<std::streamsize>(random.size()));
         },
         "kit.txt selects none of the kit's kit pieces: it is unreadable or not this kit's", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kit = damagedKit(c.damage);
        const sRun run = runTool({kit, at("short.mid"), at("out.wav")}, dir);
        EXPECT_EQ(run.exitCode, 1);
        const std::string line = "pelmor-kit-render: " + c.message + " (" + kit + ")\n";
        ASSERT_GE(run.err.size(), line.size()) << run.err;
        EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line) << run.err;
        if (!c.named.empty()) {
            EXPECT_NE(run.err.find("pelmor-kit-render: kit: Samples/"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(": the data chunk holds 0 " + c.named), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.out.find("rendered"), std::string::npos) << run.out;
        EXPECT_TRUE(wavFiles().empty());
    }
    // One sample cut half way still renders (the rest of the kit sounds), and is named.
    const std::string kit = at("kit");
    fs::remove_all(kit);
    fs::copy(kitDir(), kit, fs::copy_options::recursive);
    std::vector<fs::path> wavs;
    everyWav(kit, [&](const fs::path& wav) { wavs.push_back(wav); });
    ASSERT_FALSE(wavs.empty());
    std::sort(wavs.begin(), wavs.end());
    fs::resize_file(wavs[0], 44 + (fs::file_size(wavs[0]) - 44) / 2);
    const sRun run = runTool({kit, at("short.mid"), at("out.wav")}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string name = wavs[0].lexically_relative(kit).generic_string();
    EXPECT_NE(run.err.find("pelmor-kit-render: kit: " + name + ": the data chunk holds "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("frames (the file is cut short)"), std::string::npos) << run.err;
}

// A kit that lacks files says so on stderr, once per stack file and by the real names looked
// for, and plays what it has: a kick without its close microphone still sounds in the overheads,
// a snare without any file is named by its files, and the other pieces play.
TEST_F(KitRenderTool, FilesAKitLacksAreNamedOnceAndTheRestPlays)
{
    // Kick (36) at 0 s and snare (38) at 0.5 s on channel 16, 480 ticks a quarter at 120 bpm.
    const uint8_t midi[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0,
                            'M', 'T', 'r', 'k', 0, 0, 0, 22,
                            0x00, 0x9F, 36, 100, 0x83, 0x60, 0x8F, 36, 0,
                            0x00, 0x9F, 38, 100, 0x83, 0x60, 0x8F, 38, 0,
                            0x00, 0xFF, 0x2F, 0x00};
    std::ofstream(at("two.mid"), std::ios::binary).write(reinterpret_cast<const char*>(midi), sizeof midi);
    struct Case {
        const char* name;
        std::function<void(const std::string& kit)> damage;
        std::vector<std::string> lines;  // what each "kit:" line on stderr starts with
        std::vector<std::string> named;  // file names the lines give
        int silent;                      // the channel left silent
    };
    const Case cases[] = {
        {"the kick's close-microphone files removed",
         [](const std::string& kit) {
             for (auto& e : fs::directory_iterator(kit + "/Samples/Kick"))
                 if (e.path().filename().string().find("_CL_") != std::string::npos)
                     fs::remove(e.path());
         },
         {"100001_hit.stackv3: kit piece 100001, stroke hit: no file of microphone CL (close) in any layer"},
         {"100001_hit_CL_v1_h1.wav", "100001_hit_CL_v4_h3.wav"},
         0},
        {"the snare's files removed", [](const std::string& kit) { fs::remove_all(kit + "/Samples/Snare"); },
         {"100002_hit.stackv3: kit piece 100002, stroke hit: no sample file in any layer",
          "100002_ssk.stackv3: kit piece 100002, stroke ssk: no sample file in any layer"},
         {"100002_hit_CL_v1_h1.wav", "100002_hit_OH_v1_h1.wav", "100002_hit_RM_v1_h1.wav", "100002_ssk_CL_v1_h1.wav"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kit = damagedKit(c.damage);
        const sRun run = runTool({kit, at("two.mid"), at("out.wav")}, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::vector<std::string> lines;
        std::istringstream err(run.err);
        for (std::string line; std::getline(err, line);)
            if (line.rfind("pelmor-kit-render: kit: ", 0) == 0)
                lines.push_back(line.substr(24));
        ASSERT_EQ(lines.size(), c.lines.size()) << run.err;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].compare(0, c.lines[i].size(), c.lines[i]), 0) << lines[i];
        for (const std::string& name : c.named)
            EXPECT_NE(run.err.find(name), std::string::npos) << name << "\n" << run.err;
        EXPECT_EQ(run.err.find("_XX_"), std::string::npos) << run.err;
        const auto channels = toolrun::readWavChannels(at("out.wav"));
        ASSERT_EQ(channels.size(), 12u);
        EXPECT_LT(peak(channels[static_cast<size_t>(c.silent)]), 1e-6f);
        EXPECT_GT(peak(channels[1 - c.silent]), 1e-3f) << "the other piece's close microphone";
        EXPECT_GT(peak(channels[8]), 1e-3f) << "the overheads";
    }
}

// A named pipe where one sample of a kit folder lies (what a download or a network disk may
// leave) neither holds the load nor silences the other pieces: the kit renders as it does with
// that file missing, and the trace says why the file was left out.
TEST_F(KitRenderTool, APipeInPlaceOfOneSampleIsLeftOutAsAMissingFileIs)
{
    writeFirstSeconds(at("short.mid"), "pop.mid", 4.0);
    const std::string kit = at("kit");
    fs::copy(kitDir(), kit, fs::copy_options::recursive);
    std::vector<std::string> rides;
    for (auto& e : fs::directory_iterator(kit + "/Samples/Ride"))
        rides.push_back(e.path().string());
    ASSERT_FALSE(rides.empty());
    const std::string sample = *std::min_element(rides.begin(), rides.end());

    // Bounded: without the refusal the tool would wait in the open forever.
    auto render = [&](const std::string& out) {
        return toolrun::runTool("/usr/bin/timeout", {"-s", "KILL", "120", tool(), kit, at("short.mid"), out}, dir);
    };
    const sRun whole = render(at("whole.wav"));
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    fs::remove(sample);
    const sRun missing = render(at("missing.wav"));
    ASSERT_EQ(missing.exitCode, 0) << missing.err;
    ASSERT_EQ(::mkfifo(sample.c_str(), 0644), 0);
    ::setenv("PELMOR_TRACE_STDERR", "1", 1);
    const sRun piped = render(at("piped.wav"));
    ::unsetenv("PELMOR_TRACE_STDERR");
    ASSERT_EQ(piped.exitCode, 0) << "killed after 120 s: " << (piped.exitCode == 128 + SIGKILL) << "\n" << piped.err;
    EXPECT_NE(piped.err.find("Resource refused: Error opening file : " + sample + " : Not a regular file"),
              std::string::npos)
        << piped.err;

    EXPECT_TRUE(readBytes(at("piped.wav")) == readBytes(at("missing.wav")));
    const auto wholeChannels = toolrun::readWavChannels(at("whole.wav"));
    const auto pipedChannels = toolrun::readWavChannels(at("piped.wav"));
    ASSERT_EQ(pipedChannels.size(), wholeChannels.size());
    size_t sounding = 0;
    for (size_t c = 0; c < wholeChannels.size(); ++c)
        if (peak(wholeChannels[c]) > 1e-3f) {
            ++sounding;
            EXPECT_GT(peak(pipedChannels[c]), 1e-3f) << "channel " << c;
        }
    EXPECT_GE(sounding, 4u);
}

// The hits of a song whose tempo changes fall where its tempo map puts them: the render is the
// one of the same hits written at one tempo, 5.02 s and the ring-out long.
TEST_F(KitRenderTool, TempoChangesInTheSongPlaceItsHits)
{
    temposong::write(at("one.mid"), temposong::oneTempoSong());
    const sRun reference = runTool({kitDir(), at("one.mid"), at("one.wav")}, dir);
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    const std::vector<uint8_t> want = readBytes(at("one.wav"));
    const auto channels = toolrun::readWavChannels(at("one.wav"));
    ASSERT_EQ(channels.size(), 12u);
    EXPECT_EQ(channels[0].size(), static_cast<size_t>(std::llround(temposong::kLastEventSeconds * kRate)) +
                                      static_cast<size_t>(2 * kRate) + 64);
    // The kick sounds at 5.0 s (the ninth half second would be silent at 120 bpm).
    float late = 0;
    for (size_t i = static_cast<size_t>(5.0 * kRate); i < static_cast<size_t>(5.1 * kRate); ++i)
        for (const auto& channel : channels)
            late = std::max(late, std::fabs(channel[i]));
    EXPECT_GT(late, 0.01f);
    for (int type : {1, 0}) {
        SCOPED_TRACE(type);
        temposong::write(at("tempo.mid"), temposong::tempoChangeSong(type));
        const sRun run = runTool({kitDir(), at("tempo.mid"), at("tempo.wav")}, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(readBytes(at("tempo.wav")) == want);
    }
}

// A kit folder that lacks all of its samples (only its set-up and kit table copied, or its
// samples folder gone) renders silence: it is refused. One that lacks a few keeps a line for
// each (see the pipe test) and renders.
TEST_F(KitRenderTool, AKitWithoutSamplesIsRefused)
{
    writeFirstSeconds(at("short.mid"), "pop.mid", 1.0);
    fs::create_directories(at("setup-only"));
    fs::copy(kitDir() + "/kit.txt", at("setup-only/kit.txt"));
    fs::copy(kitDir() + "/Sampler.txt", at("setup-only/Sampler.txt"));
    fs::copy(kitDir(), at("no-samples"), fs::copy_options::recursive);
    fs::remove_all(at("no-samples/Samples"));
    for (const std::string& kit : {at("setup-only"), at("no-samples")}) {
        SCOPED_TRACE(kit);
        const sRun run = runTool({kit, at("short.mid"), at("out.wav")}, dir);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("pelmor-kit-render: The kit has no samples (" + kit + ")\n"), std::string::npos)
            << run.err;
        EXPECT_EQ(run.out.find("rendered"), std::string::npos) << run.out;
        EXPECT_TRUE(wavFiles().empty());
    }
}

// --help answers on stdout with exit 0; usage errors exit 2 with the usage on stderr; a failed
// work exits 1, and an output that cannot be written fails before the kit is loaded.
TEST_F(KitRenderTool, CommandLineConventions)
{
    writeFirstSeconds(at("short.mid"), "pop.mid", 1.0);
    fs::create_directories(at("outdir"));
    const std::string mid = at("short.mid"), out = at("out.wav");
    struct sCase {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string err;  // a part of stderr ("" when it stays empty)
        std::string out;  // a part of stdout
    };
    const sCase cases[] = {
        {"--help", {"--help"}, 0, "", "usage: pelmor-kit-render KIT IN.mid OUT.wav"},
        {"-h among others", {kitDir(), mid, out, "-h"}, 0, "", "exit codes: 0 rendered"},
        {"no arguments", {}, 2, "usage: pelmor-kit-render", ""},
        {"two arguments", {kitDir(), mid}, 2, "usage: pelmor-kit-render", ""},
        {"unknown option", {kitDir(), mid, out, "--loud"}, 2, "pelmor-kit-render: Unknown option --loud\nusage:", ""},
        {"bad rate", {kitDir(), mid, out, "--rate", "fast"}, 2, "--rate must be 8000..384000 Hz (fast)", ""},
        {"rate out of range", {kitDir(), mid, out, "--rate", "1000"}, 2, "--rate must be", ""},
        {"bad block", {kitDir(), mid, out, "--block", "0"}, 2, "--block must be 1..65536 frames (0)", ""},
        {"bad cache", {kitDir(), mid, out, "--cache-mb", "lots"}, 2, "--cache-mb wants a number of megabytes", ""},
        {"missing value", {kitDir(), mid, out, "--rate"}, 2, "--rate needs a value", ""},
        {"--whole with --cache-mb", {kitDir(), mid, out, "--whole", "--cache-mb", "5"}, 2,
         "pelmor-kit-render: --cache-mb and --whole exclude each other", ""},
        {"output is a folder", {kitDir(), mid, at("outdir")}, 1,
         "pelmor-kit-render: Could not write file (" + at("outdir") + "): Is a directory\n", ""},
        {"missing MIDI file", {kitDir(), at("none.mid"), out}, 1,
         "pelmor-kit-render: Could not open file (" + at("none.mid") + "): No such file or directory\n", ""},
        {"MIDI file is a folder", {kitDir(), at("outdir"), out}, 1,
         "pelmor-kit-render: Could not open file (" + at("outdir") + "): Is a directory\n", ""},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        const sRun run = runTool(c.args, dir);
        EXPECT_EQ(run.exitCode, c.exitCode);
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        if (c.exitCode != 0) {
            EXPECT_EQ(run.out.find("loaded in"), std::string::npos) << run.out;
        }
        EXPECT_TRUE(wavFiles().empty());
    }
}

// Stopped while it writes (Ctrl-C, a kill, a closed terminal), a render tool removes its partial
// file and ends by that signal, so the shell sees 128 + its number.
TEST_F(KitRenderTool, AStopWhileRenderingLeavesNoPartialFile)
{
    writeMidi(at("long.mid"), 30);  // about a quarter of an hour: far from done when stopped
    const std::string bin = std::string(PELMOR_BINARY_DIR) + "/bin/";
    const std::string app = std::string(PELMOR_BINARY_DIR) + "/demo-content/Vemora Audio/Brontal 2/App";
    struct sTool {
        const char* name;
        std::vector<std::string> args;
    };
    std::vector<sTool> tools = {
        {"pelmor-kit-render", {kitDir(), at("long.mid"), at("out.wav")}},
        {"pelmor-render", {app, at("long.mid"), at("out.wav")}},
    };
    // The host tool over the VST2 plug-in, where this tree builds them.
    const std::string plugin = std::string(PELMOR_BINARY_DIR) + "/lib/Pelmor.so";
    if (fs::exists(plugin) && fs::exists(bin + "pelmor-host"))
        tools.push_back({"pelmor-host", {plugin, at("long.mid"), at("out.wav")}});
    auto writing = [&] {
        for (const std::string& name : wavFiles())
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0)
                return true;
        return false;
    };
    for (const sTool& tool : tools)
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(tool.name) + " stopped by " + strsignal(signal));
            const toolrun::sStarted started = toolrun::startTool(bin + tool.name, tool.args, dir);
            ASSERT_GT(started.pid, 0);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            siginfo_t ended{};
            bool running = true;
            while (!writing() && running && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ended.si_pid = 0;
                running = ::waitid(P_PID, static_cast<id_t>(started.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                          ended.si_pid == 0;
            }
            const bool wasWriting = writing();
            ::kill(started.pid, signal);
            const sRun run = toolrun::waitTool(started);
            ASSERT_TRUE(wasWriting) << run.err;
            EXPECT_EQ(run.exitCode, 128 + signal) << run.err;
            EXPECT_TRUE(wavFiles().empty()) << wavFiles().front();
        }
}

}  // namespace

namespace {

// A format-0 MIDI file at 120 quarter notes a minute: {tick, status, data 1, data 2} each, in order.
void writeEvents(const std::string& path, const std::vector<std::array<int, 4>>& events)
{
    temposong::write(path, temposong::eventSong(events));
}

float peakOf(const std::vector<float>& channel, size_t from, size_t to)
{
    float p = 0;
    for (size_t i = from; i < to && i < channel.size(); ++i)
        p = std::max(p, std::fabs(channel[i]));
    return p;
}

}  // namespace

// A kit of cymbals that ring for seconds (the kit maker's long tails): a crash on the last beat
// rings out whole, past the 2 s every render used to end at, and the file ends in silence
// without running to the bound; a tail set by hand cuts it where it is told.
TEST_F(KitRenderTool, ALongRingingCrashRingsOutAndTheTailByHandCutsIt)
{
    const sRun made = toolrun::runTool(std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-demokit",
                                       {at("long"), "--wav-only", "--layers", "1", "--alternates", "1", "--length", "8"},
                                       dir);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // A bar: a kick and a crash (the instrument's 77, channel 16) on beat 4, at 1.5 s.
    writeEvents(at("bar.mid"), {{1440, 0x9F, 36, 110}, {1440, 0x9F, 77, 120}, {1560, 0x8F, 36, 0}, {1560, 0x8F, 77, 0}});
    const int64_t last = static_cast<int64_t>(1.625 * kRate) + 64;  // the last event, one batch late

    const sRun run = runTool({at("long/wav"), at("bar.mid"), at("rings.wav")}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto rings = toolrun::readWavChannels(at("rings.wav"));
    ASSERT_EQ(rings.size(), 12u);
    const size_t frames = rings[0].size();
    EXPECT_GT(frames, static_cast<size_t>(last + 3 * kRate)) << "the crash rings past the old 2 s";
    EXPECT_LE(frames, static_cast<size_t>(last + 30 * kRate));
    for (size_t c = 0; c < rings.size(); ++c)
        EXPECT_LT(peakOf(rings[c], frames - static_cast<size_t>(0.01 * kRate), frames), 3.2e-5f)
            << "channel " << c << ": the last 10 ms below -90 dBFS";
    EXPECT_GT(peakOf(rings[6], 0, frames), 0.1f) << "the crash plays";

    const sRun cut = runTool({at("long/wav"), at("bar.mid"), at("cut.wav"), "--tail", "2"}, dir);
    ASSERT_EQ(cut.exitCode, 0) << cut.err;
    const auto fixed = toolrun::readWavChannels(at("cut.wav"));
    ASSERT_EQ(fixed.size(), 12u);
    ASSERT_EQ(fixed[0].size(), static_cast<size_t>(last + 2 * kRate));
    // The same frames as far as they go: only the tail differs.
    for (size_t c = 0; c < fixed.size(); ++c)
        EXPECT_TRUE(std::equal(fixed[c].begin(), fixed[c].end(), rings[c].begin())) << "channel " << c;
    EXPECT_GT(peakOf(fixed[6], fixed[6].size() - static_cast<size_t>(0.01 * kRate), fixed[6].size()), 1e-3f);
}

// Which close microphone a General MIDI note sounds on: the demo kit (the instrument's layout)
// plays it scrambled unless the app's note map reads it, a kit whose key map is General MIDI
// plays it as it is, and channel 16 stays the instrument's layout through the map.
TEST_F(KitRenderTool, GeneralMidiPlaysThroughTheAppsNoteMapOrAKitsOwnGeneralMidiKeyMap)
{
    // A copy of the demo kit whose key map puts General MIDI's 42 on the closed hi-hat and 49
    // on the crash, as kits made elsewhere may.
    fs::copy(kitDir(), at("gm"), fs::copy_options::recursive);
    {
        std::string text = readText(at("gm/Sampler.txt"));
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"\n42\tSnare\tssk", "\n42\tHiHat\tcls\tH\tH"},
                 {"\n49\tHiHat\tcls\tH\tH\n49\tHiHat\thlf\tH\t-\tHiHatOpenness", "\n49\tCrash\thit"}}) {
            const size_t found = text.find(from);
            ASSERT_NE(found, std::string::npos) << from;
            text.replace(found, from.size(), to);
        }
        std::ofstream(at("gm/Sampler.txt"), std::ios::binary) << text;
    }
    const std::string app = std::string(PELMOR_SOURCE_DIR) + "/content/demo/app";
    // Close microphones: 0 kick, 1 snare, 2 hi-hat, 6 crash, 7 ride.
    struct sCase {
        const char* name;
        std::string kit;
        bool noteMap;
        int status, note;
        size_t sounds, silent;
    };
    const sCase cases[] = {
        {"42 through the map", kitDir(), true, 0x99, 42, 2, 1},
        {"49 through the map", kitDir(), true, 0x99, 49, 6, 2},
        {"42 without the map", kitDir(), false, 0x99, 42, 1, 2},
        {"49 without the map", kitDir(), false, 0x99, 49, 2, 6},
        {"77 on channel 16 through the map", kitDir(), true, 0x9F, 77, 6, 2},
        {"42 on a General MIDI kit", at("gm"), false, 0x99, 42, 2, 1},
        {"49 on a General MIDI kit", at("gm"), false, 0x99, 49, 6, 2},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeEvents(at("note.mid"), {{0, c.status, c.note, 110}, {120, c.status & 0xEF, c.note, 0}});
        std::vector<std::string> args = {c.kit, at("note.mid"), at("note.wav"), "--tail", "0.5"};
        if (c.noteMap)
            args.insert(args.end(), {"--note-map", app});
        const sRun run = runTool(args, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const auto out = toolrun::readWavChannels(at("note.wav"));
        ASSERT_EQ(out.size(), 12u);
        EXPECT_GT(peakOf(out[c.sounds], 0, out[c.sounds].size()), 0.05f);
        EXPECT_EQ(peakOf(out[c.silent], 0, out[c.silent].size()), 0.0f);
    }
}

// Notes that reach no kit piece play nothing, and the render says which, once, at its end.
TEST_F(KitRenderTool, NotesThatReachNoPieceAreNamedOnStandardError)
{
    // 20 is in no key map; 46 on channel 10 is no entry of the app's note map.
    writeEvents(at("stray.mid"), {{0, 0x90, 20, 100}, {0, 0x99, 36, 100}, {240, 0x90, 20, 90}, {240, 0x94, 100, 90},
                                  {480, 0x99, 127, 80}});
    const std::string app = std::string(PELMOR_SOURCE_DIR) + "/content/demo/app";
    struct sCase {
        const char* name;
        std::vector<std::string> options;
        std::string line;
    };
    const sCase cases[] = {
        {"the kit's key map", {},
         "pelmor-kit-render: 4 notes reached no kit piece: 20 on channel 1 (2x), 100 on channel 5, "
         "127 on channel 10\n"},
        {"the app's note map", {"--note-map", app},
         "pelmor-kit-render: 4 notes reached no kit piece: 20 on channel 1 (2x), 100 on channel 5, "
         "127 on channel 10\n"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {kitDir(), at("stray.mid"), at("out.wav"), "--tail", "0.5"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const sRun run = runTool(args, dir);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, c.line);
        EXPECT_NE(run.out.find("rendered"), std::string::npos) << run.out;
    }
}

// The hi-hat pedal through --note-map follows the plug-in's rule, whichever way round it is: a
// note 42 after each pedal position (and with no pedal at all) rings as long through the tool
// as through the plug-in over the same app, closed or open.
TEST_F(KitRenderTool, TheNoteMapsHiHatPedalPlaysAsThePlugInPlaysIt)
{
    const std::string app = std::string(PELMOR_BINARY_DIR) + "/demo-content/Vemora Audio/Brontal 2/App";
    // Seconds from the note until the channel stays 40 dB under its peak.
    auto ringSeconds = [](const std::vector<float>& channel, size_t from) {
        const float peak = peakOf(channel, from, channel.size());
        size_t last = from;
        for (size_t i = from; i < channel.size(); ++i)
            if (std::fabs(channel[i]) > peak * 0.01f)
                last = i;
        return static_cast<double>(last - from) / kRate;
    };
    std::vector<bool> open;
    for (int pedal : {127, 0, -1}) {
        SCOPED_TRACE(pedal);
        std::vector<std::array<int, 4>> events;
        if (pedal >= 0)
            events.push_back({0, 0xB9, 4, pedal});
        events.insert(events.end(), {{240, 0x99, 42, 100}, {300, 0x89, 42, 0}});
        writeEvents(at("pedal.mid"), events);
        const sRun kit = runTool({kitDir(), at("pedal.mid"), at("kit.wav"), "--note-map", app, "--tail", "1.5"}, dir);
        ASSERT_EQ(kit.exitCode, 0) << kit.err;
        const sRun plug = toolrun::runTool(std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-render",
                                           {app, at("pedal.mid"), at("plug.wav"), "--tail", "1.5"}, dir);
        ASSERT_EQ(plug.exitCode, 0) << plug.err;
        const double toolRing = ringSeconds(toolrun::readWavChannels(at("kit.wav"))[2], static_cast<size_t>(0.25 * kRate));
        const double plugRing = ringSeconds(toolrun::readWavChannels(at("plug.wav"))[4], static_cast<size_t>(0.25 * kRate));
        EXPECT_EQ(toolRing > 0.4, plugRing > 0.4) << toolRing << " s through the tool, " << plugRing << " s in the plug-in";
        open.push_back(plugRing > 0.4);
    }
    // One pedal position closes the hi-hat and the other opens it.
    ASSERT_EQ(open.size(), 3u);
    EXPECT_NE(open[0], open[1]);
}
