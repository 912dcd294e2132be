// qesp: content tool for compressed sample files.
//   qesp encode IN.wav OUT.qesp [--target DB]   encode; prints size ratio and SNR
//   qesp decode IN.qesp OUT.wav                 decode to 32-bit float WAV
//   qesp info IN.qesp                           frames, clusters, kinds used
// Errors (unreadable or damaged files, failed writes) print "qesp: " and the
// error text to stderr and exit with status 1, leaving no output file; wrong
// usage exits with status 2, --help prints the usage and exits with 0.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/WholeFile.h"
#include "BryAudioFiles.h"
#include "../common/PartialWav.h"
#include "BryWavWriter.h"
#include "QespDecoder.h"
#include "QespEncoder.h"
#include "QespFile.h"

namespace {

using toolfiles::readFile;

// Parse errors of a file's content name the file.
template <class Make>
auto parsed(const std::string& path, Make make) -> decltype(make()) {
    // Passes on whatever the callable returns, including nothing, so one wrapper serves both the
    // calls that build a reader or view and the decodeAll call in decode. Each std::exception
    // leaves as a std::runtime_error with the path put in front.
    try {
        return make();
    } catch (const std::exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

// Lets the WAV reader work on a file already in memory. It holds a reference and no copy, so the
// vector must outlive the reader and must not be resized meanwhile; readWav declares the bytes
// first for that reason.
class cMemoryByteReader : public BryAudioFiles::ByteReader {
public:
    explicit cMemoryByteReader(const std::vector<uint8_t>& bytes) : fBytes(bytes) {}
    uint32_t read(uint32_t position, uint32_t count, void* destination) override {
        // A position at or past the end reads nothing. The test also keeps the subtraction below
        // from wrapping round.
        if (position >= fBytes.size())
            return 0;
        // A read that crosses the end is shortened: in a 100-byte file, 20 bytes asked for at
        // position 90 give 10, and the return value says so.
        const uint32_t n = uint32_t(std::min<size_t>(count, fBytes.size() - position));
        std::memcpy(destination, fBytes.data() + position, n);
        return n;
    }

private:
    const std::vector<uint8_t>& fBytes;
};

// Decoded input as two separate planes of equal length. A mono file has the same samples in both,
// so the encoder can be handed both pointers for either channel count.
struct sAudio {
    int32_t channels = 0;
    float sampleRate = 0.0f;
    std::vector<float> left, right;
};

sAudio readWav(const std::string& path) {
    const std::vector<uint8_t> bytes = readFile(path);
    cMemoryByteReader source(bytes);
    BryAudioFiles::WAVReader reader = parsed(path, [&] { return BryAudioFiles::WAVReader(source); });
    sAudio audio;
    audio.channels = reader.getNumChannels();
    if (audio.channels != 1 && audio.channels != 2)
        throw std::runtime_error(path + ": more than two channels");
    audio.sampleRate = float(reader.getSampleRate());
    const int32_t frames = reader.getNumFrames();
    // The data chunk's size field (just before its first frame) against the frames there are.
    uint32_t declaredBytes = 0;
    const uint32_t sizeAt = reader.getDataOffset() - 4;
    // Least significant byte first: bytes 00 10 00 00 make 4096, which at 4 bytes a frame is 1024
    // declared frames.
    for (int i = 0; i < 4; ++i)
        declaredBytes |= uint32_t(bytes[sizeAt + uint32_t(i)]) << (8 * i);
    const uint32_t declared = declaredBytes / uint32_t(reader.getBytesPerFrame());
    // An empty chunk is refused in either case, but the message tells a file that declares no
    // audio from one that was cut off before its first frame.
    if (frames == 0)
        throw std::runtime_error(path + ": no audio in the data chunk" +
                                 (declared > 0 ? " (the file ends before its " + std::to_string(declared) +
                                                     " frames)"
                                               : std::string()));
    // A partly cut file is still worth encoding, so this only warns on stderr and goes on with the
    // frames that are present.
    if (uint32_t(frames) < declared)
        std::fprintf(stderr, "qesp: warning: %s: the data chunk holds %d of its %u frames (the file is cut short); "
                             "encoding the %d there are\n",
                     path.c_str(), frames, declared, frames);
    audio.left.resize(size_t(frames));
    audio.right.resize(size_t(frames));
    // Holds 2048 interleaved frames, the most that one turn of the loop reads.
    std::vector<float> chunk(size_t(2048) * size_t(audio.channels));
    for (int32_t at = 0; at < frames; at += 2048) {
        // The last turn takes what is left: 5000 frames are read as 2048, 2048 and 904.
        const int32_t n = std::min(2048, frames - at);
        reader.readFloat(at, n, chunk.data());
        for (int32_t i = 0; i < n; ++i) {
            audio.left[size_t(at + i)] = chunk[size_t(i * audio.channels)];
            // Picks the last channel of the frame: index 2i+1 for stereo, and for mono index i,
            // the sample the left plane got.
            audio.right[size_t(at + i)] = chunk[size_t(i * audio.channels + audio.channels - 1)];
        }
    }
    return audio;
}

// 32-bit float WAV (format 3), so the decoded samples are kept exactly; written beside the
// target and renamed into place once complete.
void writeFloatWav(const std::string& path, const std::vector<float>& left, const std::vector<float>& right,
                   int32_t channels, uint32_t sampleRate) {
    // Both limits are tested before the writer is made, so a refused file never gets as far as
    // opening its output.
    if (!BryAudioFiles::cWavStreamWriter::fits(channels, left.size()))
        throw std::runtime_error("Too many frames for a WAV file");
    // The writer takes the rate as an int, and a larger value would not survive the cast below.
    if (sampleRate > 0x7FFFFFFFu)
        throw std::runtime_error("Sample rate too high for a WAV file");
    toolfiles::cWavOutput writer(path, channels, int(sampleRate));
    const float* planes[2] = {left.data(), right.data()};
    writer.write(planes, int64_t(left.size()));
    writer.finish();
}

// Counts the clusters for each (kindA, kindB) pair and returns a line for each pair found. The map
// orders them by kindA, then kindB, so equal files print equal text; no clusters give an empty
// string.
std::string kindsUsed(const cQespFileView& view) {
    std::map<std::pair<int32_t, int32_t>, int32_t> pairs;
    for (const auto& c : view.clusters())
        ++pairs[{c.kindA, c.kindB}];
    std::string text;
    for (const auto& p : pairs) {
        // The longest possible line, with two 11-character numbers and a 10-digit count, is under
        // 60 characters.
        char line[80];
        std::snprintf(line, sizeof line, "  kinds (%d, %d): %d cluster%s\n", p.first.first, p.first.second,
                      p.second, p.second == 1 ? "" : "s");
        text += line;
    }
    return text;
}

// Sizes both planes to the header's frame count, whatever the channel count, and reads the whole
// range in one call. Errors from the read pass through; decode adds the file name to them.
void decodeAll(const cQespFileView& view, std::vector<float>& left, std::vector<float>& right) {
    const int32_t frames = view.header().frames;
    left.assign(size_t(frames), 0.0f);
    right.assign(size_t(frames), 0.0f);
    view.readFrames(0, frames, left.data(), right.data());
}

// Reads, encodes and writes the file, then decodes the same bytes from memory to report size and
// signal-to-noise ratio. The output path is checked first, so a bad one is reported before the
// slow work starts.
int encode(const std::string& in, const std::string& out, double target) {
    toolfiles::checkOutputPath(out);
    const sAudio audio = readWav(in);
    sQespEncoderSettings settings;
    settings.targetSnrDb = target;
    const int32_t frames = int32_t(audio.left.size());
    const std::vector<uint8_t> file =
        encodeQespFile(audio.left.data(), audio.right.data(), frames, audio.channels, audio.sampleRate, settings);
    toolfiles::writeWholeFile(out, file.data(), file.size());

    // Judge the result by decoding what was written.
    const cQespFileView view(file.data(), file.size());
    std::vector<float> left, right;
    decodeAll(view, left, right);
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i < left.size(); ++i) {
        const double el = double(left[i]) - audio.left[i], er = double(right[i]) - audio.right[i];
        // Sums the squares of the input and of the difference over all samples. The right plane
        // counts only for stereo, since in mono it merely repeats the left.
        signal += double(audio.left[i]) * audio.left[i];
        error += el * el;
        if (audio.channels == 2) {
            signal += double(audio.right[i]) * audio.right[i];
            error += er * er;
        }
    }
    // Two bytes a sample: 1000 stereo frames are 4000 bytes of PCM, so a 1000-byte file prints as
    // 25.0 %.
    const double pcmBytes = double(frames) * audio.channels * 2.0;
    std::printf("%d frames, %d channel%s, %.0f Hz, %d clusters\n", frames, audio.channels,
                audio.channels == 1 ? "" : "s", double(audio.sampleRate), view.header().clusterCount);
    std::printf("size: %zu bytes, %.1f %% of 16-bit PCM\n", file.size(),
                pcmBytes > 0 ? 100.0 * double(file.size()) / pcmBytes : 0.0);
    // An error of zero would divide by zero below, so it is reported as exact. A signal sum 1000
    // times the error sum prints 30.00 dB.
    if (error > 0.0)
        std::printf("signal-to-noise: %.2f dB\n", 10.0 * std::log10(signal / error));
    else
        std::printf("signal-to-noise: exact\n");
    std::printf("%s", kindsUsed(view).c_str());
    return 0;
}

// Parses and decodes everything before the output file is begun, so damaged input fails without
// touching it. The view is built on the storage of the bytes, which therefore has to stay alive
// and unchanged beside it.
int decode(const std::string& in, const std::string& out) {
    toolfiles::checkOutputPath(out);
    const std::vector<uint8_t> bytes = readFile(in);
    const cQespFileView view = parsed(in, [&] { return cQespFileView(bytes.data(), bytes.size()); });
    std::vector<float> left, right;
    parsed(in, [&] { decodeAll(view, left, right); });
    // Keeps the header's rate within what a uint32_t holds and at least 1. A rate of 3.0e9 passes
    // here but is then refused by writeFloatWav; the line printed at the end shows the header's
    // own value.
    const float rate = std::clamp(view.header().sampleRate, 1.0f, 4.0e9f);
    writeFloatWav(out, left, right, view.header().channels, uint32_t(std::lround(rate)));
    std::printf("%d frames, %d channel%s, %.0f Hz\n", view.header().frames, view.header().channels,
                view.header().channels == 1 ? "" : "s", double(view.header().sampleRate));
    return 0;
}

// Prints what the header and the cluster list say, without calling for any samples to be decoded.
int info(const std::string& in) {
    const std::vector<uint8_t> bytes = readFile(in);
    const cQespFileView view = parsed(in, [&] { return cQespFileView(bytes.data(), bytes.size()); });
    const sQespHeader& h = view.header();
    std::printf("form: %s\n", h.bigEndian ? "A (big-endian, 32-byte header)" : "B (little-endian, 296-byte header)");
    std::printf("channels: %d\nframes: %d\nsample rate: %g Hz\n", h.channels, h.frames, double(h.sampleRate));
    std::printf("clusters: %d\ndata: %lld bytes at offset %d\n", h.clusterCount, static_cast<long long>(h.dataSize),
                h.dataOffset);
    // Without clusters there is no loudest one to look for.
    if (h.clusterCount > 0)
        std::printf("loudest cluster: %d\n", qespLoudestCluster(view.clusters()));
    std::printf("kinds used:\n%s", kindsUsed(view).c_str());
    return 0;
}

const char* const kUsage =
    "usage: qesp encode IN.wav OUT.qesp [--target DB]\n"
    "       qesp decode IN.qesp OUT.wav\n"
    "       qesp info IN.qesp\n"
    "Exit status: 0 done, 1 the work failed (unreadable or damaged input, a failed write),\n"
    "2 wrong usage.\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

// Prints the reason, then the usage, and hands back status 2, so that main can return the call
// directly.
int usageError(const std::string& why) {
    std::fprintf(stderr, "qesp: %s\n", why.c_str());
    return usage();
}

int main(int argc, char** argv) {
    // Comes before any command can start an output file.
    toolsignals::install();
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Help counts only as the sole argument, and goes to stdout because it was asked for.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.empty())
        return usageError("no command");
    // Starts after the command, so a command that begins with a dash is reported as an unknown
    // command further down. A lone "-" passes as a file name.
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i].size() > 1 && args[i][0] == '-' && !(args[0] == "encode" && args[i] == "--target"))
            return usageError("unknown option " + args[i]);
    try {
        if (args[0] == "encode") {
            // The encoder's own default holds unless --target is given; if it is given more than
            // once, the last value counts.
            double target = sQespEncoderSettings().targetSnrDb;
            std::vector<std::string> files;
            for (size_t i = 1; i < args.size(); ++i) {
                if (args[i] != "--target") {
                    files.push_back(args[i]);
                    continue;
                }
                if (i + 1 >= args.size())
                    return usageError("--target needs a value");
                // Stepping the index here keeps the value from being taken for a file name in the
                // next turn.
                const std::string& text = args[++i];
                // The number must use up the whole text: "40dB" stops at the "d" and is refused.
                // The finite test is needed because from_chars also accepts "inf" and "nan".
                const auto got = std::from_chars(text.data(), text.data() + text.size(), target);
                if (got.ec != std::errc() || got.ptr != text.data() + text.size() || !std::isfinite(target))
                    return usageError("--target wants a number of dB (" + text + ")");
            }
            if (files.size() != 2)
                return usageError("encode needs IN.wav and OUT.qesp");
            return encode(files[0], files[1], target);
        }
        if (args[0] == "decode")
            return args.size() == 3 ? decode(args[1], args[2]) : usageError("decode needs IN.qesp and OUT.wav");
        if (args[0] == "info")
            return args.size() == 2 ? info(args[1]) : usageError("info needs IN.qesp");
        return usageError("unknown command " + args[0]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qesp: %s\n", e.what());
        return 1;
    }
}
