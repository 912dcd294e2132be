// The qesp content tool end to end: a 24-bit WAV drum hit through encode,
// decode and info, and damaged files giving the product's error text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "QespFile.h"
#include "QespTestSignals.h"
#include "ToolRun.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = std::string(PELMOR_BINARY_DIR) + "/bin/qesp";

// Result of one tool run. A status of -1 means the shell did not exit normally, so it can't be
// mistaken for one of the tool's exit codes.
struct sRun {
    int status = -1;
    std::string out, err;
};

// Reads in binary so that coded bytes come through unchanged. A file that can't be opened gives an
// empty string, not an error, so callers check content or size themselves.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class QespTool : public ::testing::Test {
protected:
    // Skipping returns from here before fDir is set, which is why TearDown has to cope with an
    // empty path.
    void SetUp() override {
        if (!fs::exists(kTool))
            GTEST_SKIP() << "the qesp tool is not built: " << kTool;
        // The process id keeps test processes that run at the same time apart. Tests within one
        // process reuse the same name, which works because TearDown removes the folder between
        // them.
        fDir = fs::temp_directory_path() / ("qesp-tool-test-" + std::to_string(::getpid()));
        fs::create_directories(fDir);
    }
    void TearDown() override {
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing out of the teardown.
        if (!fDir.empty())
            fs::remove_all(fDir, ec);
    }

    // Runs the tool through the shell and collects both output streams by way of files in fDir.
    // The next run overwrites those files, but each result holds its own copy of the text. args
    // goes into the command line as it is, so callers put single quotes around paths, and a path
    // must not contain one itself.
    sRun run(const std::string& args) {
        const fs::path out = fDir / "stdout.txt", err = fDir / "stderr.txt";
        const std::string command = "'" + kTool + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
        sRun r;
        const int raw = std::system(command.c_str());
        // std::system returns a wait status, not the exit code: on Linux an exit with 1 arrives as
        // 256, and WEXITSTATUS turns it back into 1.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    fs::path path(const char* name) const { return fDir / name; }

    fs::path fDir;
};

// Appends the low `bytes` bytes of v, least significant first, as WAV stores its numbers: 16 in 4
// bytes becomes 10 00 00 00 in hex. Higher bytes are dropped.
void put(std::string& out, uint32_t v, int32_t bytes) {
    for (int32_t i = 0; i < bytes; ++i)
        out.push_back(char(uint8_t(v >> (8 * i))));
}

// 24-bit stereo PCM WAV of the signal (already on the 24-bit grid).
void writeWav24(const fs::path& path, const QespTestSignals::sStereo& s, uint32_t rate) {
    std::string data;
    for (int32_t i = 0; i < s.frames(); ++i) {
        // Scaling by 2^23 gets the integer sample back exactly, since the signal is already on
        // that grid. A negative value keeps its two's complement form when cut to 3 bytes: -0.5
        // gives -4194304, or FFC00000 in hex, written as 00 00 C0.
        put(data, uint32_t(int32_t(std::lround(double(s.left[size_t(i)]) * 8388608.0))), 3);
        put(data, uint32_t(int32_t(std::lround(double(s.right[size_t(i)]) * 8388608.0))), 3);
    }
    std::string wav = "RIFF";
    // The RIFF size counts what follows this field: 4 bytes of WAVE, 24 of the fmt chunk, 8 of the
    // data chunk's header, then the samples. 48000 frames take 288000 bytes, so 288036 is written.
    put(wav, uint32_t(36 + data.size()), 4);
    wav += "WAVEfmt ";
    put(wav, 16, 4);
    put(wav, 1, 2);
    put(wav, 2, 2);
    put(wav, rate, 4);
    // Two channels of 3 bytes make 6 bytes a frame, which sets both the byte rate (288000 at 48000
    // Hz) and the block size in the next field.
    put(wav, rate * 6, 4);
    put(wav, 6, 2);
    put(wav, 24, 2);
    wav += "data";
    put(wav, uint32_t(data.size()), 4);
    wav += data;
    std::ofstream(path, std::ios::binary) << wav;
}

// The float samples of a 32-bit float WAV's data chunk, interleaved.
std::vector<float> readFloatWav(const fs::path& path, int32_t* channels) {
    const std::string wav = slurp(path);
    std::vector<float> samples;
    // The first chunk starts after RIFF, the size and WAVE, 12 bytes in all. The walk goes by
    // chunk sizes, so other chunks may stand before or between the two it wants.
    size_t at = 12;
    while (at + 8 <= wav.size()) {
        uint32_t size;
        std::memcpy(&size, wav.data() + at + 4, 4);
        if (wav.compare(at, 4, "fmt ") == 0) {
            uint16_t format, ch;
            std::memcpy(&format, wav.data() + at + 8, 2);
            std::memcpy(&ch, wav.data() + at + 10, 2);
            // Format 3 is IEEE float. *channels is written only when a fmt chunk turns up, so the
            // caller sets a starting value that its own check rejects.
            EXPECT_EQ(format, 3);
            *channels = ch;
        } else if (wav.compare(at, 4, "data") == 0) {
            // Takes no more than the bytes really present, in case the chunk claims more. The loop
            // condition ensures the subtraction can't go below zero.
            samples.resize(std::min<size_t>(size, wav.size() - at - 8) / 4);
            std::memcpy(samples.data(), wav.data() + at + 8, samples.size() * 4);
        }
        // RIFF chunks are padded to an even length and the size field leaves the pad byte out: a
        // chunk of 5 bytes moves on by 14.
        at += 8 + size + (size & 1);
    }
    return samples;
}

// Returns the first group of the pattern's first match as a number, or -1 if the text doesn't
// match.
double captured(const std::string& text, const char* pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return -1.0;
    return std::strtod(m[1].str().c_str(), nullptr);
}

}  // namespace

TEST_F(QespTool, DrumHitEncodeDecodeInfo) {
    const int32_t frames = 48000;
    const auto hit = QespTestSignals::drumHit(frames);
    writeWav24(path("hit.wav"), hit, 48000);

    const sRun enc = run("encode '" + path("hit.wav").string() + "' '" + path("hit.qesp").string() + "'");
    ASSERT_EQ(enc.status, 0) << enc.err;
    const double percent = captured(enc.out, R"(([0-9.]+) % of 16-bit PCM)");
    const double snr = captured(enc.out, R"(signal-to-noise: ([0-9.]+) dB)");
    std::printf("qesp encode: %.1f %% of 16-bit PCM, %.2f dB\n", percent, snr);
    // The lower bound matters: a missing percentage comes back as -1 and would pass the 55 % limit
    // on its own.
    EXPECT_GT(percent, 0.0);
    EXPECT_LE(percent, 55.0);
    EXPECT_GE(snr, 45.0);

    const std::string coded = slurp(path("hit.qesp"));
    const std::vector<uint8_t> file(coded.begin(), coded.end());
    // The half-step checks happen inside the call, for each channel with a nonzero kind. The
    // count, at most two per frame, makes sure that enough samples were coded for those checks to
    // mean something.
    EXPECT_EQ(QespTestSignals::checkHalfStep(file, hit) >= frames, true);

    const sRun dec = run("decode '" + path("hit.qesp").string() + "' '" + path("out.wav").string() + "'");
    ASSERT_EQ(dec.status, 0) << dec.err;
    int32_t channels = 0;
    const std::vector<float> wav = readFloatWav(path("out.wav"), &channels);
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(wav.size(), size_t(frames) * 2);
    // The tool writes exactly what the decoder gives.
    const cQespFileView view(file.data(), file.size());
    std::vector<float> l(static_cast<size_t>(frames)), r(static_cast<size_t>(frames));
    view.readFrames(0, frames, l.data(), r.data());
    for (int32_t i = 0; i < frames; ++i) {
        ASSERT_EQ(wav[size_t(2 * i)], l[size_t(i)]) << i;
        ASSERT_EQ(wav[size_t(2 * i + 1)], r[size_t(i)]) << i;
    }
    // Measured here from the decoded samples, independently of the figure the encoder printed.
    EXPECT_GE(QespTestSignals::snrDb(hit, l, r), 45.0);

    const sRun inf = run("info '" + path("hit.qesp").string() + "'");
    ASSERT_EQ(inf.status, 0) << inf.err;
    EXPECT_NE(inf.out.find("frames: 48000"), std::string::npos) << inf.out;
    EXPECT_NE(inf.out.find("clusters: 24"), std::string::npos) << inf.out;
    EXPECT_NE(inf.out.find("kinds ("), std::string::npos) << inf.out;
}

TEST_F(QespTool, DamagedFilesExitWithTheErrorText) {
    const auto hit = QespTestSignals::drumHit(5000);
    writeWav24(path("hit.wav"), hit, 44100);
    ASSERT_EQ(run("encode '" + path("hit.wav").string() + "' '" + path("hit.qesp").string() + "'").status, 0);
    const std::string good = slurp(path("hit.qesp"));
    // The offsets take a 32-byte header followed by 16-byte table entries. Cuts at 20 and 40 end
    // inside the header and the first entry; 32 + 12 hits the first entry and 32 + 16 + 8 the
    // second. Each damaged case changes its own copy of the good file.
    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"truncated header", good.substr(0, 20), "End of file error"},
        {"truncated table", good.substr(0, 40), "End of file error"},
        {"kind above 9", [&] { std::string b = good; b[32 + 12] = 12; return b; }(), "Invalid data format"},
        {"position past the end", [&] { std::string b = good; b[32 + 16 + 8] = 0x7F; return b; }(), "Invalid data format"},
        {"not a compressed file", std::string(400, 'x'), "Invalid data format"},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the tool opens it.
        std::ofstream(path("bad.qesp"), std::ios::binary) << c.bytes;
        for (const std::string command : {"info", "decode"}) {
            const sRun r = run(command + " '" + path("bad.qesp").string() + "'" +
                               (command == "decode" ? " '" + path("bad.wav").string() + "'" : ""));
            EXPECT_EQ(r.status, 1) << c.name << ", " << command;
            // One line that names the file.
            EXPECT_EQ(r.err, "qesp: " + path("bad.qesp").string() + ": " + c.error + "\n")
                << c.name << ", " << command;
        }
    }
    const sRun missing = run("info '" + path("none.qesp").string() + "'");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Could not open file"), std::string::npos);
    // On Linux a folder can be opened for reading and fails only at the read, so this is a
    // different case from the missing file above.
    fs::create_directories(path("folder.qesp"));
    for (const std::string command : {"info", "decode"}) {
        const sRun folder = run(command + " '" + path("folder.qesp").string() + "'" +
                                (command == "decode" ? " '" + path("bad.wav").string() + "'" : ""));
        EXPECT_EQ(folder.status, 1) << command;
        EXPECT_EQ(folder.err, "qesp: Could not open file (" + path("folder.qesp").string() + "): Is a directory\n")
            << command;
    }
    // Usage errors name what is wrong.
    const struct {
        const char* args;
        const char* error;
    } usage[] = {
        {"", "qesp: no command\n"},
        {"encode", "qesp: encode needs IN.wav and OUT.qesp\n"},
        {"transcode a b", "qesp: unknown command transcode\n"},
        {"encode a b --target x", "qesp: --target wants a number of dB (x)\n"},
        {"encode a b --target", "qesp: --target needs a value\n"},
        {"info a --loud", "qesp: unknown option --loud\n"},
    };
    // Usage errors exit with 2, file errors with 1. Only the start of stderr is compared, because
    // the usage text follows the message.
    for (const auto& u : usage) {
        const sRun r = run(u.args);
        EXPECT_EQ(r.status, 2) << u.args;
        EXPECT_EQ(r.err.compare(0, std::strlen(u.error), u.error), 0) << u.args << ": " << r.err;
        EXPECT_NE(r.err.find("usage: qesp "), std::string::npos) << u.args;
    }
    for (const char* help : {"--help", "-h"}) {
        const sRun r = run(help);
        EXPECT_EQ(r.status, 0) << help;
        // 12 is the length of "usage: qesp ". Help that was asked for goes to stdout with status
        // 0, unlike the usage text after an error.
        EXPECT_EQ(r.out.compare(0, 12, "usage: qesp "), 0) << help << ": " << r.out;
        EXPECT_EQ(r.err, "") << help;
    }
}

// A WAV whose data chunk holds fewer frames than its header says (a cut file) is encoded with a
// warning that says how many; one that holds none is an error and gives no output.
TEST_F(QespTool, CutAndEmptyDataChunksAreReported) {
    const int32_t frames = 4000;
    writeWav24(path("hit.wav"), QespTestSignals::drumHit(frames), 48000);
    const std::string whole = slurp(path("hit.wav"));
    // Size of everything writeWav24 puts before the samples: 12 + 24 + 8 bytes.
    const size_t header = 44;
    // The header is kept unchanged and still promises 4000 frames, or 24000 bytes. Half of that,
    // 12000 bytes, ends on a frame boundary and leaves exactly 2000 frames.
    std::ofstream(path("half.wav"), std::ios::binary) << whole.substr(0, header + (whole.size() - header) / 2);
    std::ofstream(path("empty.wav"), std::ios::binary) << whole.substr(0, header);

    const sRun half = run("encode '" + path("half.wav").string() + "' '" + path("half.qesp").string() + "'");
    EXPECT_EQ(half.status, 0) << half.err;
    EXPECT_NE(half.err.find("qesp: warning: " + path("half.wav").string() +
                            ": the data chunk holds 2000 of its 4000 frames"),
              std::string::npos)
        << half.err;
    EXPECT_NE(half.out.find("2000 frames"), std::string::npos) << half.out;

    const sRun empty = run("encode '" + path("empty.wav").string() + "' '" + path("empty.qesp").string() + "'");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "qesp: " + path("empty.wav").string() +
                             ": no audio in the data chunk (the file ends before its 4000 frames)\n");
    EXPECT_FALSE(fs::exists(path("empty.qesp")));

    // The whole file: no warning.
    const sRun good = run("encode '" + path("hit.wav").string() + "' '" + path("hit.qesp").string() + "'");
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.err, "");
}

// A write that fails part way (a file size limit, as a disk that fills) leaves no file, says why
// and keeps an older file of that name as it was.
TEST_F(QespTool, AFailedWriteLeavesNoFile) {
    writeWav24(path("hit.wav"), QespTestSignals::drumHit(48000), 48000);
    ASSERT_EQ(run("encode '" + path("hit.wav").string() + "' '" + path("hit.qesp").string() + "'").status, 0);
    // The coded file has to be well above the 8192 limit used below, or the encode would finish
    // and its case would test nothing. The decoded WAV, at 8 bytes a frame, is larger still.
    ASSERT_GT(fs::file_size(path("hit.qesp")), 20000u);
    std::ofstream(path("old.wav"), std::ios::binary) << "older";
    struct sCase {
        std::vector<std::string> args;
        fs::path out;
    };
    const sCase cases[] = {
        {{"encode", path("hit.wav").string(), path("cut.qesp").string()}, path("cut.qesp")},
        {{"decode", path("hit.qesp").string(), path("cut.wav").string()}, path("cut.wav")},
        {{"decode", path("hit.qesp").string(), path("old.wav").string()}, path("old.wav")},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.out.string());
        const toolrun::sRun r = toolrun::runTool(kTool, c.args, (fDir / "run").string(), 8192);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_NE(r.err.find(c.out.string()), std::string::npos) << r.err;
        // This is the system's text for EFBIG, so the message must carry the real cause of the
        // failed write.
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        if (c.out == path("old.wav"))
            EXPECT_EQ(slurp(c.out), "older");
        else
            EXPECT_FALSE(fs::exists(c.out));
    }
    // Catches partial output left under some other name. Folders pass, and so do the extensions
    // this test uses itself; a new kind of test file has to be added here.
    for (const auto& entry : fs::directory_iterator(fDir))
        EXPECT_TRUE(entry.is_directory() || entry.path().extension() == ".wav" || entry.path().extension() == ".qesp" ||
                    entry.path().extension() == ".txt")
            << "left behind: " << entry.path();
}
