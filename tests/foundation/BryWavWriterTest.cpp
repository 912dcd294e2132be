/*
 * Checks a streaming WAV writer against hand-built header bytes, against a reader that takes the
 * file back in, and under failures such as a missing directory, a full device or a file size
 * limit. The fixture gives each of its tests a fresh directory and removes it afterwards, so a
 * listing of that directory shows whether a partial file was left behind. Signals reach the writer
 * in pieces, and finish() is what puts the new file in the place of an older one. The last test
 * touches no files and checks the length limit alone.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BryAudioFiles.h"
#include "BryWavWriter.h"

using namespace BryAudioFiles;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// A path that cannot be opened gives an empty vector, not an error, so the size and byte
// comparisons in the tests are what notice a missing file.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file when the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

// Channel c, frame f: distinct values, with signs, zeros and a denormal among them.
std::vector<std::vector<float>> testSignal(int channels, int frames) {
    std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
    // Frames that are multiples of 97 hold the denormal. The others alternate in sign and scale
    // with the channel: channel 1, frame 3 is -1 * 2 * 0.001 * 3 = -0.006, so swapped channels
    // show up.
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f)
            out[size_t(c)][size_t(f)] = f % 97 == 0 ? 1e-40f : (f % 2 ? -1.0f : 1.0f) * (c + 1) * 0.001f * (f % 1000);
    return out;
}

class WavWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart, the counter the tests
        // within one process.
        static int counter = 0;
        dir = (fs::temp_directory_path() /
               ("pelmor-wavwriter-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                  .string();
        // Clears what an earlier process with the same id may have left, since tests compare the
        // whole listing.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    // Sorted because directory iteration has no defined order and the tests compare the list as a
    // whole.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir;
};

// Writes the signal in pieces of the given lengths (cycled), as a renderer hands it over.
void writeInPieces(cWavStreamWriter& writer, const std::vector<std::vector<float>>& signal, std::vector<int> pieces) {
    const int64_t frames = signal.empty() ? 0 : int64_t(signal[0].size());
    std::vector<const float*> pointers(signal.size());
    size_t k = 0;
    // With pieces {1, 63, 700} and 5000 frames the lengths run 1, 63, 700, 1 and so on, and the
    // last is cut to the 352 frames left. With no frames write() is not called at all. The list
    // must not be empty, as its size is the divisor.
    for (int64_t done = 0; done < frames;) {
        const int64_t n = std::min<int64_t>(pieces[k++ % pieces.size()], frames - done);
        for (size_t c = 0; c < signal.size(); ++c)
            pointers[c] = signal[c].data() + done;
        writer.write(pointers.data(), n);
        done += n;
    }
}

TEST_F(WavWriterTest, HeaderBytesForStereoAndForManyChannels) {
    // Hand-assembled headers: format 3 with a 16-byte fmt chunk up to 2 channels, the extensible
    // format with the float sub-format above.
    const Bytes stereo = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                          3, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x20, 0x62, 0x05, 0, 8, 0, 32, 0,
                          'd', 'a', 't', 'a', 8, 0, 0, 0};
    // One frame of three floats is 12 bytes. The RIFF size counts what follows its own field: 4
    // for WAVE, 48 for the fmt chunk, 8 for the head of the data chunk and 12 of samples make 72.
    // The byte rate 0x0008CA00 is 48000 * 12 = 576000.
    const Bytes three = {'R', 'I', 'F', 'F', 72, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 40, 0, 0, 0,
                         0xFE, 0xFF, 3, 0, 0x80, 0xBB, 0, 0, 0x00, 0xCA, 0x08, 0, 12, 0, 32, 0,
                         22, 0, 32, 0, 0, 0, 0, 0,
                         0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
                         'd', 'a', 't', 'a', 12, 0, 0, 0};
    struct Case {
        int channels, rate;
        const Bytes* header;
    };
    for (const Case& c : {Case{2, 44100, &stereo}, Case{3, 48000, &three}}) {
        SCOPED_TRACE(c.channels);
        const std::string path = at("h.wav");
        cWavStreamWriter writer(path, c.channels, c.rate);
        const float one = 1.0f;
        // Every channel points at the same float, which is enough because a single frame is
        // written.
        std::vector<const float*> pointers(size_t(c.channels), &one);
        writer.write(pointers.data(), 1);
        writer.finish();
        // 1.0f is 0x3F800000, stored low byte first, once per channel.
        Bytes expected = *c.header;
        for (int k = 0; k < c.channels; ++k)
            expected.insert(expected.end(), {0x00, 0x00, 0x80, 0x3F});
        EXPECT_EQ(readFile(path), expected);
    }
}

TEST_F(WavWriterTest, WhatIsWrittenReadsBackWhateverThePieces) {
    struct Case {
        int channels, frames;
        std::vector<int> pieces;
    };
    // 70000 frames of 18 channels span several of the writer's internal stretches.
    const Case cases[] = {{1, 0, {64}}, {1, 1, {1}}, {2, 5000, {4096}}, {3, 5000, {1, 63, 700}},
                          {12, 9000, {4096}}, {18, 70000, {4096, 17, 30000}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.frames) + " frames");
        const auto signal = testSignal(c.channels, c.frames);
        const std::string path = at("out.wav");
        cWavStreamWriter writer(path, c.channels, 48000);
        writeInPieces(writer, signal, c.pieces);
        EXPECT_EQ(writer.getFramesWritten(), uint64_t(c.frames));
        writer.finish();
        EXPECT_EQ(entries(), std::vector<std::string>{"out.wav"});  // no partial file left

        const Bytes bytes = readFile(path);
        // The extensible fmt chunk holds 40 bytes instead of 16, which adds 24 to the 44-byte
        // header.
        const size_t header = c.channels > 2 ? 68 : 44;
        ASSERT_EQ(bytes.size(), header + size_t(c.frames) * size_t(c.channels) * 4);
        MemoryByteReader source(bytes);
        WAVReader reader(source);
        ASSERT_EQ(reader.getNumChannels(), c.channels);
        ASSERT_EQ(reader.getNumFrames(), c.frames);
        EXPECT_TRUE(reader.isFloat());
        EXPECT_EQ(reader.getBitsPerSample(), 32);
        EXPECT_EQ(reader.getSampleRate(), 48000.0);
        // The spare element keeps the buffer non-empty, so data() points at storage even in the
        // case with no frames.
        std::vector<float> interleaved(size_t(c.frames) * size_t(c.channels) + 1);
        reader.readFloat(0, c.frames, interleaved.data());
        // Compares bits, not values: == would take -0.0 for 0.0.
        for (int f = 0; f < c.frames; ++f)
            for (int ch = 0; ch < c.channels; ++ch)
                ASSERT_EQ(std::memcmp(&interleaved[size_t(f) * size_t(c.channels) + size_t(ch)],
                                      &signal[size_t(ch)][size_t(f)], 4),
                          0)
                    << "frame " << f << " channel " << ch;
    }
}

TEST_F(WavWriterTest, AnOlderFileStaysUntilTheNewOneIsFinished) {
    const std::string path = at("take.wav");
    writeFile(path, "older take");
    const auto signal = testSignal(2, 100);
    {
        cWavStreamWriter writer(path, 2, 48000);
        writeInPieces(writer, signal, {50});
        // All 100 frames have been handed over by now, yet the path still shows the old text.
        EXPECT_EQ(readFile(path), Bytes({'o', 'l', 'd', 'e', 'r', ' ', 't', 'a', 'k', 'e'}));
        // Abandoned without finish(): the partial file goes, the older one stays.
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"take.wav"});
    EXPECT_EQ(readFile(path).size(), 10u);

    cWavStreamWriter writer(path, 2, 48000);
    writeInPieces(writer, signal, {50});
    writer.finish();
    // 44 header bytes, then 100 frames * 2 channels * 4 bytes.
    EXPECT_EQ(readFile(path).size(), 44u + 800u);
    EXPECT_EQ(entries(), std::vector<std::string>{"take.wav"});
    const float x = 0.0f;
    const float* pointers[2] = {&x, &x};
    EXPECT_THROW(writer.write(pointers, 1), BryAudioFiles::Exception);
    EXPECT_THROW(writer.finish(), BryAudioFiles::Exception);
}

// Turns the outcome of a call into text, so that success and failure compare alike. An exception
// of another type passes through and fails the test.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const BryAudioFiles::Exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(WavWriterTest, UnwritablePlacesAndBadFormatsAreClearErrors) {
    // No finish() here: the constructor itself must report the missing directory.
    EXPECT_EQ(messageOf([&] { cWavStreamWriter(at("no/such/dir/out.wav"), 2, 48000); }),
              "Could not write file (" + at("no/such/dir/out.wav") + "): No such file or directory");
    // The target is a directory. Calling finish() as well lets the error come from either step,
    // and rfind with position 0 tests just the start of the message, leaving the system's reason
    // open.
    EXPECT_EQ(messageOf([&] { cWavStreamWriter(dir, 2, 48000).finish(); }).rfind("Could not write file (" + dir + "): ", 0),
              0u);
    EXPECT_NE(messageOf([&] { cWavStreamWriter(at("a.wav"), 0, 48000); }).find("Unsupported WAV format"), std::string::npos);
    // At 4 bytes a sample, 20000 channels make a frame of 80000 bytes, more than the 16-bit block
    // size field of a WAV header can hold.
    EXPECT_NE(messageOf([&] { cWavStreamWriter(at("a.wav"), 20000, 48000); }).find("Unsupported WAV format"),
              std::string::npos);
    EXPECT_NE(messageOf([&] { cWavStreamWriter(at("a.wav"), 2, 0); }).find("Unsupported WAV format"), std::string::npos);
    // A refused format must not leave a file behind, not even an empty one.
    EXPECT_TRUE(entries().empty());
}

TEST_F(WavWriterTest, AFullDeviceIsAnErrorNotASuccess) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    const auto signal = testSignal(2, 100000);
    // Construction, writing and finish() share one wrapper, because buffering decides which of
    // them first meets the device's refusal.
    const std::string message = messageOf([&] {
        cWavStreamWriter writer("/dev/full", 2, 48000);
        writeInPieces(writer, signal, {4096});
        writer.finish();
    });
    EXPECT_EQ(message, "Could not write file (/dev/full): No space left on device");
    // A device is written in place: no partial file beside it.
    cWavStreamWriter writer("/dev/null", 2, 48000);
    writeInPieces(writer, signal, {4096});
    writer.finish();
}

// In a child process: writes under a 64 KiB file size limit and prints the error.
void writeUnderFileSizeLimit(const std::string& path) {
    // The default action of this signal ends the process. Ignored, it lets the write fail with an
    // error code that the writer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // 65536 bytes against 100000 frames * 4 channels * 4 bytes = 1600000, so the limit strikes
    // while samples are being written.
    rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    const auto signal = testSignal(4, 100000);
    // The death test matches its pattern against stderr. The writer is destroyed inside messageOf,
    // before the exit below, which would not unwind it.
    std::fprintf(stderr, "%s", messageOf([&] {
                     cWavStreamWriter writer(path, 4, 48000);
                     writeInPieces(writer, signal, {4096});
                     writer.finish();
                 }).c_str());
    // Exits with 0 whatever happened, so the printed message alone tells success from failure.
    std::exit(0);
}

TEST_F(WavWriterTest, RunningOutOfRoomMidwayRemovesThePartialFileAndKeepsTheOlderOne) {
    const std::string path = at("take.wav");
    writeFile(path, "older take");
    // A file size limit stands in for a full disk; the child process carries it alone.
    EXPECT_EXIT(writeUnderFileSizeLimit(path), ::testing::ExitedWithCode(0),
                "^Could not write file \\(.*take.wav\\): File too large$");
    EXPECT_EQ(entries(), std::vector<std::string>{"take.wav"});
    EXPECT_EQ(readFile(path).size(), 10u);
}

TEST(WavWriterLimit, RiffSizesBoundTheLength) {
    // 0xFFFFFF00 bytes of data at most: 4 bytes a sample.
    struct Case {
        int channels;
        uint64_t frames;
        bool fits;
    };
    // The limit divides evenly: 0xFFFFFF00 / 4 = 0x3FFFFFC0 mono frames, / 48 = 89478480 and / 72
    // = 59652320, so one frame more is already too long. The largest 64-bit frame count has a byte
    // size beyond 64 bits and must still be refused, as must zero channels even with zero frames.
    const Case cases[] = {{1, 0x3FFFFFC0u, true},  {1, 0x3FFFFFC1u, false}, {12, 0xFFFFFF00u / 48, true},
                          {12, 0xFFFFFF00u / 48 + 1, false}, {18, 0xFFFFFF00u / 72, true},
                          {18, 0xFFFFFF00u / 72 + 1, false}, {2, ~uint64_t{0}, false}, {0, 0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(cWavStreamWriter::fits(c.channels, c.frames), c.fits) << c.channels << " x " << c.frames;
}

}  // namespace
