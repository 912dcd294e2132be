// The host tool run as a user runs it: on plug-ins that do not load, on a small effect built on
// our own VST2 base classes, and on a third-party gain plug-in from the distribution.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BryAudioFiles.h"
#include "BryWavWriter.h"
#include "TempoSong.h"
#include "ToolRun.h"

namespace fs = std::filesystem;

namespace {

const std::string kHost = std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-host";
const std::string kPlugins = std::string(PELMOR_BINARY_DIR) + "/tests/host-plugins";
// A three-band equaliser whose master level is a plain gain while its bands stay at 0 dB.
const std::string kThirdPartyGain = "/usr/lib/vst/3BandEQ-vst.so";

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void put32be(std::vector<uint8_t>& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

// A type-0 MIDI file at 100 quarter notes a minute, 480 ticks a quarter, with the given
// (delta ticks, status, data1, data2) events.
std::vector<uint8_t> midiFile(const std::vector<std::array<int, 4>>& events)
{
    std::vector<uint8_t> track = {0x00, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0};  // 600000 us a quarter
    for (const auto& e : events) {
        track.push_back(static_cast<uint8_t>(e[0] >> 7 | 0x80));
        track.push_back(static_cast<uint8_t>(e[0] & 0x7F));
        track.push_back(static_cast<uint8_t>(e[1]));
        track.push_back(static_cast<uint8_t>(e[2]));
        track.push_back(static_cast<uint8_t>(e[3]));
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    put32be(file, static_cast<uint32_t>(track.size()));
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

// Two channels of distinct sines, frames long, at 48 kHz.
std::vector<std::vector<float>> testSignal(int frames)
{
    std::vector<std::vector<float>> s(2, std::vector<float>(static_cast<size_t>(frames)));
    for (int i = 0; i < frames; ++i) {
        s[0][static_cast<size_t>(i)] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000.0));
        s[1][static_cast<size_t>(i)] = -0.125f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / 48000.0));
    }
    return s;
}

void writeWav(const std::string& path, const std::vector<std::vector<float>>& channels)
{
    BryAudioFiles::cWavStreamWriter writer(path, static_cast<int>(channels.size()), 48000);
    std::vector<const float*> pointers;
    for (const auto& c : channels)
        pointers.push_back(c.data());
    writer.write(pointers.data(), static_cast<int64_t>(channels[0].size()));
    writer.finish();
}

// Planar channels of a WAV file.
std::vector<std::vector<float>> readWav(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BryAudioFiles::MemoryByteReader source(bytes);
    BryAudioFiles::WAVReader wav(source);
    const int channels = wav.getNumChannels(), frames = wav.getNumFrames();
    std::vector<float> interleaved(static_cast<size_t>(channels * frames));
    wav.readFloat(0, frames, interleaved.data());
    std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            out[static_cast<size_t>(c)][static_cast<size_t>(f)] = interleaved[static_cast<size_t>(f * channels + c)];
    return out;
}

class HostTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "pelmor-host-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        fDir = pattern;
        writeBytes(fDir + "/empty.mid", midiFile({}));
        writeWav(fDir + "/in.wav", testSignal(24000));
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(fDir, ignored);
    }
    toolrun::sRun host(const std::vector<std::string>& args) { return toolrun::runTool(kHost, args, fDir); }

    std::string fDir;
};

}  // namespace

TEST_F(HostTool, PlugInsThatDoNotLoadAreRefusedWithAMessage)
{
    writeBytes(fDir + "/text.so", {'n', 'o', 't', ' ', 'E', 'L', 'F', '\n'});
    struct sCase {
        std::string plugin;
        const char* message;
    };
    const sCase cases[] = {
        {fDir + "/text.so", "Not a loadable plug-in"},
        {fDir + "/missing.so", "Not a loadable plug-in"},
        {kPlugins + "/libpelmor-test-noentry.so", "no VST2 entry point"},
        {kPlugins + "/libpelmor-test-nullentry.so", "entry point returned no effect"},
        {kPlugins + "/libpelmor-test-badrecord.so", "returned no VST2 effect record"},
        // Refused before dlopen, whose loader would touch the pages past the file's end.
        {toolrun::cutCopy(kPlugins + "/libpelmor-test-noentry.so", fDir + "/cut.so"),
         ": not a loadable plug-in (cut short)\n"},
    };
    for (const sCase& c : cases) {
        const toolrun::sRun run = host({c.plugin, fDir + "/empty.mid", fDir + "/out.wav"});
        EXPECT_EQ(run.exitCode, 1) << c.plugin << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.plugin << "\n" << run.err;
        EXPECT_FALSE(fs::exists(fDir + "/out.wav")) << c.plugin;
    }
}

// Usage errors exit 2 (with the usage), a failed work exits 1; --help and -h print the usage
// on stdout and exit 0; an output that cannot be written fails before the plug-in is loaded.
TEST_F(HostTool, BadArgumentsAreRefused)
{
    const std::string probe = kPlugins + "/libpelmor-test-probe.so";
    const std::string mid = fDir + "/empty.mid", out = fDir + "/out.wav";
    fs::create_directories(fDir + "/folder");
    // The input less its last 12000 frames (2 channels of float), as a copy that stopped.
    const std::string cut = fDir + "/cut.wav";
    fs::copy_file(fDir + "/in.wav", cut);
    fs::resize_file(cut, fs::file_size(cut) - 12000 * 8);
    struct sCase {
        std::vector<std::string> args;
        int exitCode;
        std::string message;  // in stderr, or in stdout for exit 0
    };
    const sCase cases[] = {
        {{probe, mid, out, "--param", "1=0.5"}, 2, "the plug-in has 1 parameters"},
        {{probe, mid, out, "--param", "0=2"}, 2, "--param wants NAME=VALUE (or INDEX=VALUE) with VALUE in 0..1 (0=2)"},
        {{probe, mid, out, "--param", "x"}, 2, "--param wants NAME=VALUE"},
        {{probe, mid, out, "--param", "Volume=0.5"}, 2,
         "pelmor-host: No such parameter (Volume); the nearest: \"Gain\" (--list-params lists them all)\n"},
        {{probe, "--list-params"}, 0,
         "index  name  default       at 0      at 1\n"
         "0      Gain  1 (1.000000)  0.000000  1.000000\n"},
        {{probe, "--list-params", mid}, 2, "usage: pelmor-host"},
        {{probe, mid, out, "--block", "0"}, 2, "--block must be"},
        {{probe, mid, out, "--settle", "-1"}, 2, "--settle must be"},
        {{probe, mid, out, "--loud"}, 2, "pelmor-host: Unknown option --loud\nusage: pelmor-host"},
        {{probe, mid}, 2, "usage: pelmor-host"},
        {{}, 2, "usage: pelmor-host"},
        {{"--help"}, 0, "usage: pelmor-host PLUGIN.so IN.mid OUT.wav"},
        {{probe, mid, out, "-h"}, 0, "exit codes: 0 done"},
        {{probe, mid, out, "--in", fDir + "/none.wav"}, 1, "Could not open file"},
        {{probe, mid, out, "--in", cut}, 1,
         "pelmor-host: The --in file is cut short (" + cut + "): its header announces 24000 frames, it holds 12000\n"},
        {{probe, fDir + "/in.wav", out}, 1, "Invalid MIDI file"},
        {{probe, fDir + "/folder", out}, 1, "Could not open file (" + fDir + "/folder): Is a directory"},
        {{probe, mid, out, "--rate", "44100", "--in", fDir + "/in.wav"}, 1, "--in has 48000 Hz"},
        {{probe, mid, fDir + "/folder"}, 1, "Could not write file (" + fDir + "/folder): Is a directory"},
        {{probe, mid, out, "--save-state", "/nonexistent-folder/x"}, 1,
         "pelmor-host: Could not write file (/nonexistent-folder/x): No such file or directory\n"},
        {{probe, mid, out, "--load-state", fDir + "/in.wav"}, 1, "pelmor-host: The plug-in refused the state ("},
    };
    for (const sCase& c : cases) {
        const std::string what = c.args.empty() ? "no arguments" : c.args.back();
        const toolrun::sRun run = host(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << what << "\n" << run.err;
        if (c.exitCode == 0) {
            EXPECT_NE(run.out.find(c.message), std::string::npos) << what << "\n" << run.out;
            EXPECT_EQ(run.err, "") << what;
        } else {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << what << "\n" << run.err;
            EXPECT_EQ(run.out.find("rendered"), std::string::npos) << what << "\n" << run.out;
        }
        EXPECT_FALSE(fs::exists(out)) << what;
    }
}

// A WAV file's header is completed last, so a pipe cannot take one: it is refused before the
// plug-in is loaded, not once the whole song has gone into the pipe.
TEST_F(HostTool, APipeAsTheOutputIsRefusedBeforeThePlugInLoads)
{
    const std::string pipe = fDir + "/out.pipe";
    const toolrun::sRun run = toolrun::runToolIntoPipe(kHost, {kPlugins + "/libpelmor-test-probe.so",
                                                               fDir + "/empty.mid", pipe},
                                                       fDir, pipe, 60.0);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "pelmor-host: Could not write file (" + pipe +
                           "): a WAV file goes to a file, not a pipe or a terminal (its header is completed last)\n");
    EXPECT_EQ(run.out, "");
}

// A song whose tempo changes (120, then 60 quarter notes a minute from beat 4): the notes reach
// the plug-in where the tempo map puts them, and the transport's position follows the map.
TEST_F(HostTool, TheNotesAndTheTransportFollowTheSongsTempoMap)
{
    for (int type : {1, 0}) {
        SCOPED_TRACE(type);
        temposong::write(fDir + "/tempo.mid", temposong::tempoChangeSong(type));
        // The probe's beat channel never falls silent: a tail by hand ends the file.
        const toolrun::sRun run =
            host({kPlugins + "/libpelmor-test-probe.so", fDir + "/tempo.mid", fDir + "/out.wav", "--tail", "2"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto out = readWav(fDir + "/out.wav");
        ASSERT_EQ(out.size(), 4u);
        ASSERT_EQ(out[2].size(), static_cast<size_t>(std::llround(temposong::kLastEventSeconds * 48000.0)) + 96000u);
        std::vector<size_t> notes;
        for (size_t i = 0; i < out[2].size(); ++i)
            if (out[2][i] != 0.0f)
                notes.push_back(i);
        ASSERT_EQ(notes.size(), 8u);
        for (size_t beat = 0; beat < 8; ++beat)
            EXPECT_EQ(notes[beat], static_cast<size_t>(temposong::kBeatSeconds[beat] * 48000.0)) << beat;
        // Every 512-frame block starts at the map's position: 2 quarters a second, 1 from 2 s on.
        for (size_t block = 0; block * 512 < out[3].size(); block += 7) {
            const double seconds = block * 512.0 / 48000.0;
            const double quarters = seconds < 2.0 ? seconds * 2.0 : 4.0 + (seconds - 2.0);
            EXPECT_NEAR(out[3][block * 512], quarters, 1e-4) << block;
        }
    }
}

// Our base classes on the plug-in side, the tool's own header on the host side.
TEST_F(HostTool, OurOwnEffectPlaysThroughTheHost)
{
    // Two note-ons a quarter apart at 100 quarters a minute: frames 28800 and 57600 at 48 kHz.
    writeBytes(fDir + "/notes.mid", midiFile({{480, 0x99, 36, 100}, {240, 0x89, 36, 0}, {240, 0x99, 38, 90}}));
    const toolrun::sRun run = host({kPlugins + "/libpelmor-test-probe.so", fDir + "/notes.mid", fDir + "/out.wav",
                                    "--in", fDir + "/in.wav", "--param", "0=0.5", "--save-state",
                                    fDir + "/state.bin", "--tail", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("plug-in: Probe"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("vendor: Pelmor tests"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("id Prob, 2 inputs, 4 outputs, 1 parameters"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("output channels: 1 Left, 2 Right, 3 Notes, 4 Beat"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("param 0 Gain = 0.500000"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("automation from the plug-in: 1 begin, 1 changes, 1 end; 1 i/o changes"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("real-time multiple:"), std::string::npos);

    const auto out = readWav(fDir + "/out.wav");
    ASSERT_EQ(out.size(), 4u);
    // The last note plus the two seconds of tail given, longer than the input.
    ASSERT_EQ(out[0].size(), 57600u + 96000u);
    const auto in = testSignal(24000);
    for (size_t i = 0; i < out[0].size(); ++i) {
        const float l = i < 24000 ? in[0][i] * 0.5f : 0.0f, r = i < 24000 ? in[1][i] * 0.5f : 0.0f;
        ASSERT_EQ(out[0][i], l) << i;
        ASSERT_EQ(out[1][i], r) << i;
    }
    for (size_t i = 0; i < out[2].size(); ++i) {
        const float note = i == 28800 ? 36.0f : i == 57600 ? 38.0f : 0.0f;
        ASSERT_EQ(out[2][i], note) << i;
    }
    // The transport runs from 0 at the file's tempo: each 512-frame block starts at its beat.
    for (size_t block : {0u, 1u, 100u, 299u}) {
        const double beat = block * 512.0 / 48000.0 * 100.0 / 60.0;
        EXPECT_NEAR(out[3][block * 512], beat, 1e-4) << block;
        EXPECT_EQ(out[3][block * 512 + 511], out[3][block * 512]) << block;
    }

    // The saved chunk restores the gain in a new run without the parameter.
    std::ifstream state(fDir + "/state.bin", std::ios::binary);
    std::vector<uint8_t> chunk((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
    ASSERT_EQ(chunk.size(), 4u);
    const toolrun::sRun again = host({kPlugins + "/libpelmor-test-probe.so", fDir + "/empty.mid",
                                      fDir + "/again.wav", "--in", fDir + "/in.wav", "--load-state",
                                      fDir + "/state.bin", "--block", "441", "--tail", "0"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    const auto restored = readWav(fDir + "/again.wav");
    ASSERT_EQ(restored[0].size(), 24000u);
    for (size_t i = 0; i < 24000; ++i)
        ASSERT_EQ(restored[0][i], out[0][i]) << i;
}

TEST_F(HostTool, ThirdPartyGainPlugInScalesItsInput)
{
    if (!fs::exists(kThirdPartyGain))
        GTEST_SKIP() << kThirdPartyGain << " is missing (scripts/setup installs dpf-plugins-vst)";
    // The plug-in's master level spans -24..24 "dB" over 0..1, its decibels 6 to a doubling.
    struct sCase {
        const char* master;
        double gain;
    };
    const sCase cases[] = {{nullptr, 1.0}, {"0.5", 1.0}, {"0.625", 2.0}, {"0.75", 4.0}, {"0.375", 0.5}};
    const auto in = testSignal(24000);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.master ? c.master : "default");
        std::vector<std::string> args = {kThirdPartyGain, fDir + "/empty.mid", fDir + "/gain.wav", "--in",
                                         fDir + "/in.wav", "--block", "256", "--settle", "0"};
        if (c.master) {
            args.push_back("--param");
            args.push_back(std::string("3=") + c.master);
        }
        const toolrun::sRun run = host(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find("2 inputs, 2 outputs"), std::string::npos) << run.out;
        // The plug-in checks the order of the host's calls and complains on stderr.
        EXPECT_EQ(run.err.find("assertion"), std::string::npos) << run.err;
        const auto out = readWav(fDir + "/gain.wav");
        ASSERT_EQ(out.size(), 2u);
        // The input ends loud: the file goes on until it has stayed under -100 dBFS for 0.1 s.
        ASSERT_EQ(out[0].size(), in[0].size() + 4800);
        for (size_t ch = 0; ch < 2; ++ch)
            for (size_t i = in[ch].size(); i < out[ch].size(); ++i)
                ASSERT_LE(std::fabs(out[ch][i]), 1e-5f) << i;
        double worst = 0;
        for (size_t ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < in[ch].size(); ++i)
                worst = std::max(worst, std::fabs(out[ch][i] - in[ch][i] * c.gain));
        EXPECT_LT(worst, 1e-5 * c.gain);
    }
    // It keeps no state chunk: asking for one is refused before anything is rendered, and the
    // plug-in, never resumed, is closed without a suspend.
    const toolrun::sRun run = host({kThirdPartyGain, fDir + "/empty.mid", fDir + "/none.wav", "--save-state",
                                    fDir + "/state.bin"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("keeps no state chunk"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("assertion"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(fDir + "/none.wav"));
}
