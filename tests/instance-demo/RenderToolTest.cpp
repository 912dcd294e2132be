// pelmor-render as a user runs it over the demo app: its output file, its state files, its
// messages and exit codes.
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DemoTestSupport.h"
#include "RenderToolSupport.h"
#include "TempoSong.h"
#include "platform/PlugWrap/StateBlob.h"
#include "ToolRun.h"

namespace fs = std::filesystem;
using namespace demotest;

namespace {

std::string groove(const char* name) { return std::string(PELMOR_SOURCE_DIR) + "/content/demo/grooves/" + name; }

std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A short standard MIDI file at 120 bpm: every kit piece once, a quarter note apart.
void writeShortSong(const std::string& path)
{
    std::vector<uint8_t> track = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
    for (const sPiece& piece : pieces()) {
        const uint8_t events[] = {0x00, 0x90, piece.note, 100, 0x83, 0x60, 0x80, piece.note, 0};  // 480 ticks
        track.insert(track.end(), std::begin(events), std::end(events));
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    for (int shift = 24; shift >= 0; shift -= 8)
        file.push_back(static_cast<uint8_t>(track.size() >> shift));
    file.insert(file.end(), track.begin(), track.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
}

uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// The demo app's scripts and tables copied, its kit pack linked.
void copyApp(const std::string& to)
{
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(PELMOR_DEMO_APP_DIR)) {
        const fs::path target = fs::path(to) / e.path().filename();
        if (e.path().extension() == ".tarnbox")
            fs::create_symlink(e.path(), target);
        else
            fs::copy(e.path(), target, fs::copy_options::recursive);
    }
}

class RenderTool : public DemoTest {
protected:
    void SetUp() override
    {
        DemoTest::SetUp();
        if (IsSkipped())
            return;
        static int counter = 0;
        fDir = (fs::temp_directory_path() /
                ("pelmor-render-tool-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                   .string();
        fs::remove_all(fDir);
        fs::create_directories(fDir);
    }
    void TearDown() override
    {
        if (!fDir.empty())
            fs::remove_all(fDir);
        DemoTest::TearDown();
    }
    std::string at(const std::string& name) const { return fDir + "/" + name; }
    toolrun::sRun run(const std::vector<std::string>& args) { return toolrun::runTool(renderTool(), args, fDir); }

    std::string fDir;
};

}  // namespace

TEST_F(RenderTool, RendersAGrooveAsTheLibraryDoesAndReportsWhatItDid)
{
    const toolrun::sRun r = run({PELMOR_DEMO_APP_DIR, groove("pop.mid"), at("pop.wav"), "--block", "300"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("booted "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("output channels: 1 Mix, 2 Mix, 3 Kick, 4 Snare"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("17 Bus, 18 Bus\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("real-time multiple: "), std::string::npos) << r.out;

    const std::vector<uint8_t> file = readBytes(at("pop.wav"));
    ASSERT_GT(file.size(), 100u);
    EXPECT_EQ(le16(file, 22), 18u);     // channels
    EXPECT_EQ(le32(file, 24), 48000u);  // rate

    // The same song through the library in this process, written whole.
    double bpm = 0.0;
    const auto events = kitrender::midiFileToFrames(groove("pop.mid"), kRate, &bpm);
    boot();
    fRenderer->prepare(kRate, 300);
    fRenderer->waitForKit();
    std::vector<std::vector<float>> out;
    fRenderer->render(events, bpm, events.back().frame + static_cast<int64_t>(kRate * 2), out);
    EXPECT_TRUE(file == kitrender::floatWavFile(out, static_cast<int>(kRate)));
    // The default mix leaves headroom.
    for (int c : {0, 1}) {
        EXPECT_GT(peak(out[static_cast<size_t>(c)]), 0.1f);
        EXPECT_LT(peak(out[static_cast<size_t>(c)]), 1.0f);
    }
}

TEST_F(RenderTool, ParametersAndStatesTravelThroughStateFiles)
{
    // A muted kick saved with the state comes back muted from the state alone.
    writeShortSong(at("song.mid"));
    const toolrun::sRun saved = run({PELMOR_DEMO_APP_DIR, at("song.mid"), at("muted.wav"), "--param",
                                     "Kick Mute=1", "--param", "Master Volume=0.6", "--save-state", at("song.state")});
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    ASSERT_TRUE(fs::exists(at("song.state")));
    const toolrun::sRun restored = run({PELMOR_DEMO_APP_DIR, at("song.mid"), at("restored.wav"), "--state",
                                        at("song.state")});
    ASSERT_EQ(restored.exitCode, 0) << restored.err;
    const toolrun::sRun plain = run({PELMOR_DEMO_APP_DIR, at("song.mid"), at("plain.wav")});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const std::vector<uint8_t> muted = readBytes(at("muted.wav"));
    EXPECT_GT(muted.size(), static_cast<size_t>(18 * 4 * kRate * 4));  // the song and its ring
    EXPECT_TRUE(readBytes(at("restored.wav")) == muted);
    EXPECT_FALSE(readBytes(at("plain.wav")) == muted);
}

// A failed work exits 1, a usage error 2 (with the usage); --help and -h print the usage on
// stdout and exit 0. Outputs that cannot be written fail before the boot.
TEST_F(RenderTool, BadArgumentsAndFilesGiveAMessageAndTheirExitCode)
{
    std::ofstream(at("garbage.state"), std::ios::binary) << "not a state";
    // Apps whose scripts fail: at the boot, and in every batch once it plays.
    fs::create_directories(at("badboot"));
    std::ofstream(at("badboot/Boot.lua")) << "error('the boot script broke')\n";
    std::ofstream(at("badboot/GUIBoot.lua")) << "-- the window's script\n";
    fs::create_directories(at("badaudio"));
    std::ofstream(at("badaudio/AudioBoot.lua")) << "function process() error('the audio script broke') end\n";
    std::ofstream(at("badaudio/GUIBoot.lua")) << "-- the window's script\n";
    fs::create_directories(at("folder"));
    struct sCase {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string message;  // a part of the error output (of stdout for exit 0)
    };
    writeShortSong(at("song.mid"));
    const std::string app = PELMOR_DEMO_APP_DIR, mid = at("song.mid"), out = at("out.wav");
    const sCase cases[] = {
        {"--help", {"--help"}, 0, "usage: pelmor-render APPDIR IN.mid OUT.wav"},
        {"-h", {app, mid, out, "-h"}, 0, "exit codes: 0 rendered"},
        {"no arguments", {}, 2, "usage: pelmor-render"},
        {"missing MIDI file", {app, at("none.mid"), out}, 1,
         "pelmor-render: Could not open file (" + at("none.mid") + "): No such file or directory\n"},
        {"MIDI file is a folder", {app, at("folder"), out}, 1,
         "pelmor-render: Could not open file (" + at("folder") + "): Is a directory\n"},
        {"not a MIDI file", {app, at("garbage.state"), out}, 1, "pelmor-render: Invalid MIDI file"},
        {"missing app folder", {at("nowhere"), mid, out}, 1, "pelmor-render: No such app folder (" + at("nowhere") + ")"},
        {"unknown parameter", {app, mid, out, "--param", "Cowbell Volume=0.5"}, 2,
         "pelmor-render: No such parameter (Cowbell Volume); the nearest: \"Master Volume\", "},
        {"list of parameters", {app, "--list-params"}, 0, "\n1      Kick Volume "},
        {"list with a song", {app, mid, "--list-params"}, 2, "usage: pelmor-render"},
        {"value above 1", {app, mid, out, "--param", "Kick Volume=2"}, 2, "must be a number from 0 to 1 (2)"},
        {"value not a number", {app, mid, out, "--param", "Kick Volume=loud"}, 2, "must be a number from 0 to 1 (loud)"},
        {"no value", {app, mid, out, "--param", "Kick Volume"}, 2, "NAME=VALUE"},
        {"missing state file", {app, mid, out, "--state", at("none.state")}, 1, "Could not open file"},
        {"refused state", {app, mid, out, "--state", at("garbage.state")}, 1, "setStateInformation Failed"},
        {"bad block", {app, mid, out, "--block", "0"}, 2, "--block must be 1..65536 frames (0)"},
        {"bad rate", {app, mid, out, "--rate", "fast"}, 2, "--rate must be 8000..384000 Hz (fast)"},
        {"unknown option", {app, mid, out, "--loud"}, 2, "pelmor-render: Unknown option --loud\nusage: pelmor-render"},
        {"a player without a groove", {app, mid, out, "--player", "Groove"}, 2, "pelmor-render: --player goes with --groove"},
        {"unwritable output", {app, mid, at("no/such/out.wav")}, 1,
         "pelmor-render: Could not write file (" + at("no/such/out.wav") + "): No such file or directory\n"},
        {"output is a folder", {app, mid, at("folder")}, 1,
         "pelmor-render: Could not write file (" + at("folder") + "): Is a directory\n"},
        {"state to a missing folder", {app, mid, out, "--save-state", "/nonexistent-folder/x"}, 1,
         "pelmor-render: Could not write file (/nonexistent-folder/x): No such file or directory\n"},
        {"boot alert", {at("badboot"), mid, out}, 1, "the boot script broke"},
        {"alert while playing", {at("badaudio"), mid, out}, 1, "the audio script broke"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        const toolrun::sRun r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        if (c.exitCode == 0) {
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("rendered"), std::string::npos) << r.out;
        }
        EXPECT_FALSE(fs::exists(out));
    }
}

// A WAV file's header is completed last, so a pipe cannot take one: it is refused before the
// boot, not once the whole song has gone into the pipe.
TEST_F(RenderTool, APipeAsTheOutputIsRefusedBeforeTheBoot)
{
    writeShortSong(at("song.mid"));
    const std::string pipe = at("out.pipe");
    const toolrun::sRun r =
        toolrun::runToolIntoPipe(renderTool(), {PELMOR_DEMO_APP_DIR, at("song.mid"), pipe}, fDir, pipe, 60.0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "pelmor-render: Could not write file (" + pipe +
                         "): a WAV file goes to a file, not a pipe or a terminal (its header is completed last)\n");
    EXPECT_EQ(r.out.find("booted"), std::string::npos) << r.out;
}

// A damaged file of the app gives one line on stderr with the reason: no advice to reinstall,
// no line ends of the window's alert, no raw bytes of the file. A folder above two apps is
// refused, naming them, since the app's files are found by name anywhere below it.
TEST_F(RenderTool, DamagedAppFilesAndTwoAppsGiveOneLineWithTheReason)
{
    writeShortSong(at("song.mid"));
    std::string random(3000, '\0');
    uint32_t seed = 17;
    for (char& byte : random)
        byte = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    struct sCase {
        const char* what;
        const char* file;     // replaced by random bytes in a copy of the demo app
        int exitCode;
        std::string message;  // a part of the line
    };
    const sCase cases[] = {
        {"Params.csv", "Params.csv", 1, ""},
        {"the audio boot script", "AudioBoot.lua", 1, "/app/AudioBoot.lua:1: "},
        {"the boot script", "Boot.lua", 1, ":1: "},
        // The mix effects' table: the render goes on without them, and says so.
        {"the mix effects", "MixFX.txt", 0, "MixFX: its text holds a zero byte at byte "},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(at("app"));
        copyApp(at("app"));
        std::ofstream(at("app/") + c.file, std::ios::binary) << random;
        const toolrun::sRun r = run({at("app"), at("song.mid"), at("out.wav")});
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err.rfind("pelmor-render: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        for (char ch : r.err.substr(0, r.err.size() - 1))
            EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F) << r.err;
        EXPECT_EQ(r.err.find("Installer"), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(at("out.wav")), c.exitCode == 0);
        fs::remove(at("out.wav"));
    }
    fs::remove_all(at("two"));
    copyApp(at("two/first"));
    copyApp(at("two/second"));
    const toolrun::sRun r = run({at("two"), at("song.mid"), at("out.wav")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "pelmor-render: " + at("two") + ": holds more than one app (first/, second/); give the folder of one\n");
    EXPECT_EQ(r.out.find("booted"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(at("out.wav")));
}

// A kit pack cut short (a copy to a share that stopped) or with a damaged table of contents is
// named in the error line, as damaged, with the tool that checks it: not told as a file of the
// kit that is missing.
TEST_F(RenderTool, AKitPackCutShortOrDamagedIsNamedInTheError)
{
    const std::string packName = "DemoKit-wav.tarnbox";
    const std::vector<uint8_t> pack = readBytes(std::string(PELMOR_DEMO_APP_DIR) + "/" + packName);
    ASSERT_GT(pack.size(), static_cast<size_t>(4 << 20));
    writeShortSong(at("song.mid"));
    const size_t tableSize = le32(pack, pack.size() - 4);
    ASSERT_LT(tableSize, pack.size() / 2);
    struct sCase {
        const char* what;
        size_t keep;          // bytes kept from the start
        size_t damagedFrom;   // bytes flipped from here on (none past the end)
    };
    const sCase cases[] = {
        {"cut by 100 bytes", pack.size() - 100, pack.size()},
        {"cut by 1 MB", pack.size() - (1 << 20), pack.size()},
        {"cut to half", pack.size() / 2, pack.size()},
        {"a damaged table of contents", pack.size(), pack.size() - 4 - tableSize / 2},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(at("app"));
        copyApp(at("app"));
        const std::string damaged = at("app/") + packName;
        fs::remove(damaged);
        std::vector<uint8_t> bytes(pack.begin(), pack.begin() + static_cast<std::ptrdiff_t>(c.keep));
        for (size_t i = c.damagedFrom; i < bytes.size() && i < c.damagedFrom + 16; ++i)
            bytes[i] ^= 0xA5;
        std::ofstream(damaged, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const toolrun::sRun r = run({at("app"), at("song.mid"), at("out.wav")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind("pelmor-render: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("the content pack " + damaged + " is damaged or cut short"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("`pelmor-pack verify " + damaged + "` checks it"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_FALSE(fs::exists(at("out.wav")));
    }
}

// Outputs that cannot be written, and damaged states, end the run before the plug-in boots.
TEST_F(RenderTool, WhatCannotWorkFailsBeforeTheBoot)
{
    writeShortSong(at("song.mid"));
    const std::string app = PELMOR_DEMO_APP_DIR, mid = at("song.mid"), out = at("out.wav");
    const toolrun::sRun saved =
        run({app, mid, at("saved.wav"), "--param", "Master Volume=0.2", "--save-state", at("saved.state")});
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    const std::vector<uint8_t> state = readBytes(at("saved.state"));
    ASSERT_GT(state.size(), 300u);
    std::vector<uint8_t> random(2000);
    uint32_t seed = 99;
    for (uint8_t& byte : random)
        byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    std::ofstream(at("random.state"), std::ios::binary).write(reinterpret_cast<const char*>(random.data()), 2000);
    std::ofstream(at("cut.state"), std::ios::binary).write(reinterpret_cast<const char*>(state.data()), 300);
    // Cut right after a value, as a host that kept the first 90 % of the bytes: it ends cleanly.
    size_t pairEnd = 0, texts = 0;
    for (size_t n = 4; n < state.size() * 9 / 10; ++n)
        if (state[n] == 0 && ++texts % 2 == 0)
            pairEnd = n + 1;
    ASSERT_GT(pairEnd, 300u);
    std::ofstream(at("pair-cut.state"), std::ios::binary).write(reinterpret_cast<const char*>(state.data()),
                                                               static_cast<std::streamsize>(pairEnd));
    struct sCase {
        const char* what;
        std::vector<std::string> extra;
        std::string message;
    };
    const sCase cases[] = {
        {"2000 random bytes", {"--state", at("random.state")},
         "pelmor-render: The state " + at("random.state") + " is refused: setStateInformation Failed, not magic PELM\n"},
        {"a state cut to 300 bytes", {"--state", at("cut.state")},
         "pelmor-render: The state " + at("cut.state") + " is refused: setStateInformation Failed, odd ending, "},
        {"a state cut after a value", {"--state", at("pair-cut.state")},
         "pelmor-render: The state " + at("pair-cut.state") + " is refused: setStateInformation Failed, cut short: "},
        {"state to a missing folder", {"--save-state", "/nonexistent-folder/x"},
         "pelmor-render: Could not write file (/nonexistent-folder/x): No such file or directory\n"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {app, mid, out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const toolrun::sRun r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.out.find("booted"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(out));
    }
}

// A saved state whose number is replaced by a text that is no number is refused once the
// plug-in has booted, naming the setting; nothing is written.
TEST_F(RenderTool, AStateWithATextWhereANumberBelongsIsRefused)
{
    writeShortSong(at("song.mid"));
    const std::string app = PELMOR_DEMO_APP_DIR, mid = at("song.mid"), out = at("out.wav");
    const toolrun::sRun saved = run({app, mid, at("saved.wav"), "--save-state", at("saved.state")});
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    const std::vector<uint8_t> bytes = readBytes(at("saved.state"));
    PlugWrap::tStateMap state;
    std::string error;
    ASSERT_TRUE(PlugWrap::parseStateBlob(bytes.data(), bytes.size(), state, error)) << error;
    ASSERT_EQ(state.count("Master Volume"), 1u);
    state["Master Volume"] = "xxxxxxxxxxx";
    const std::vector<uint8_t> damaged = PlugWrap::makeStateBlob(state);
    std::ofstream(at("text.state"), std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    const toolrun::sRun r = run({app, mid, out, "--state", at("text.state")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "pelmor-render: The state " + at("text.state") +
                         " is refused: setStateInformation Failed, \"Master Volume\" is not a number: \"xxxxxxxxxxx\"\n");
    EXPECT_FALSE(fs::exists(out));
}

// A song whose tempo changes (120, then 60 quarter notes a minute from beat 4) plays its hits
// where its tempo map puts them: as the same hits written at one tempo, 5.02 s and the ring-out
// long.
TEST_F(RenderTool, ASongWhoseTempoChangesPlaysItsHitsWhereItsTempoMapPutsThem)
{
    temposong::write(at("one.mid"), temposong::oneTempoSong());
    const toolrun::sRun one = run({PELMOR_DEMO_APP_DIR, at("one.mid"), at("one.wav")});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    const std::vector<uint8_t> want = readBytes(at("one.wav"));
    ASSERT_GT(want.size(), 100u);
    // 18 channels of 4 bytes after a 68-byte header.
    EXPECT_EQ((want.size() - 68) / (18 * 4),
              static_cast<size_t>(std::llround(temposong::kLastEventSeconds * kRate)) + static_cast<size_t>(2 * kRate));
    for (int type : {1, 0}) {
        SCOPED_TRACE(type);
        temposong::write(at("tempo.mid"), temposong::tempoChangeSong(type));
        const toolrun::sRun r = run({PELMOR_DEMO_APP_DIR, at("tempo.mid"), at("tempo.wav")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(": 7.02 s of audio"), std::string::npos) << r.out;
        EXPECT_TRUE(readBytes(at("tempo.wav")) == want);
    }
}

// Notes that the note map leads nowhere (piano notes on channel 1) or that reach no piece in the
// instrument's layout (channel 16) play nothing: the render says which, once, and succeeds.
TEST_F(RenderTool, NotesThatReachNoPieceAreNamedOnStandardError)
{
    temposong::write(at("stray.mid"), temposong::strayNotesSong());
    const toolrun::sRun r = run({PELMOR_DEMO_APP_DIR, at("stray.mid"), at("stray.wav")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, std::string("pelmor-render: ") + temposong::kStrayNotesLine + "\n");
    EXPECT_NE(r.out.find("rendered "), std::string::npos) << r.out;
    // A song whose notes all play says nothing.
    const toolrun::sRun pop = run({PELMOR_DEMO_APP_DIR, groove("pop.mid"), at("pop.wav")});
    EXPECT_EQ(pop.exitCode, 0);
    EXPECT_EQ(pop.err, "");
}
