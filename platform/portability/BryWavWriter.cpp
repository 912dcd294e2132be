/*
 * Streams planar float audio into a little-endian WAV file through one fixed interleaving buffer.
 * The constructor opens the output and writes a header with zero sizes, write() appends stretches
 * of frames and counts them, and finish() patches the two sizes from that count and moves a
 * partial file over its target. A failure while writing goes through fail(), which discards the
 * output before throwing; fFd at -1 then makes later write() and finish() calls throw.
 */
#include "BryWavWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BryAudioFiles {

namespace {

// Bytes of interleaved audio handed to the system per call.
constexpr size_t kStretchBytes = size_t{1} << 18;

// Low byte first whatever the host's byte order, and p moves past what was written.
void put16(uint8_t*& p, uint32_t v)
{
    *p++ = static_cast<uint8_t>(v);
    *p++ = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t*& p, uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p, v >> 16);
}

void put4(uint8_t*& p, const char* tag)
{
    std::memcpy(p, tag, 4);
    p += 4;
}

bool isSpecialFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

// The length is 12 + 24 + 8 = 44 bytes for one or two channels and 12 + 48 + 8 = 68 above. In both
// the data size is the last field, which the constructor relies on to find it.
size_t makeFloatWavHeader(int channels, int sampleRate, uint64_t dataBytes, uint8_t* header)
{
    const bool extensible = channels > 2;
    const uint32_t fmtBytes = extensible ? 40 : 16;
    const uint32_t n = static_cast<uint32_t>(channels);
    uint8_t* p = header;
    put4(p, "RIFF");
    put32(p, static_cast<uint32_t>(4 + 8 + fmtBytes + 8 + dataBytes));
    put4(p, "WAVE");
    put4(p, "fmt ");
    put32(p, fmtBytes);
    put16(p, extensible ? 0xFFFE : 3);
    put16(p, n);
    put32(p, static_cast<uint32_t>(sampleRate));
    put32(p, static_cast<uint32_t>(sampleRate) * n * 4);
    put16(p, n * 4);
    put16(p, 32);
    if (extensible) {
        put16(p, 22);
        put16(p, 32);
        put32(p, 0);  // no speaker positions: the channels are the caller's own
        // The IEEE float sub-format.
        static const uint8_t kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        std::memcpy(p, kFloatGuid, 16);
        p += 16;
    }
    put4(p, "data");
    put32(p, static_cast<uint32_t>(dataBytes));
    return static_cast<size_t>(p - header);
}

// Dividing the limit avoids an overflow in frames * channels * 4: stereo allows 0xFFFFFF00 / 8 =
// 536870880 frames. The limit also leaves room for the header bytes counted in the RIFF size.
bool cWavStreamWriter::fits(int channels, uint64_t frames)
{
    return channels > 0 && frames <= kMaxDataBytes / (static_cast<uint64_t>(channels) * 4);
}

cWavStreamWriter::cWavStreamWriter(const std::string& path, int channels, int sampleRate)
    : fPath(path), fChannels(channels)
{
    // The header stores the frame size, channels * 4, in 16 bits, so at most 16383 channels (65532
    // bytes) are accepted.
    if (channels < 1 || channels > 0xFFFF / 4 || sampleRate < 1)
        throw Exception("Unsupported WAV format for " + path + " (" + std::to_string(channels) + " channels, " +
                        std::to_string(sampleRate) + " Hz)");
    const size_t frameBytes = static_cast<size_t>(channels) * 4;
    // Rounded down to whole frames: 6 channels make 24-byte frames, and 262144 / 24 = 10922 of
    // them fill 262128 bytes.
    fBuffer.resize(std::max(frameBytes, kStretchBytes / frameBytes * frameBytes));

    // Devices and pipes are written in place; files go through a partial file renamed at the end.
    if (isSpecialFile(path)) {
        fFd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } else {
        // The process id and this counter keep writers of the same target from sharing a partial
        // file.
        static std::atomic<unsigned> sSerial{0};
        fTempPath = path + "." + std::to_string(::getpid()) + "-" + std::to_string(sSerial++) + ".part";
        fFd = ::open(fTempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fFd < 0) {
        const int error = errno;
        fTempPath.clear();
        throw Exception("Could not write file (" + path + "): " + std::strerror(error));
    }

    uint8_t header[kMaxFloatWavHeaderBytes];
    const size_t headerBytes = makeFloatWavHeader(channels, sampleRate, 0, header);
    fDataSizeOffset = static_cast<uint32_t>(headerBytes - 4);  // sizes patched by finish()
    try {
        writeAll(header, headerBytes);
    } catch (...) {
        // No destructor runs for a constructor that throws, so the cleanup happens here; when
        // fail() has already discarded, this does nothing.
        discard();
        throw;
    }
}

cWavStreamWriter::~cWavStreamWriter()
{
    discard();
}

void cWavStreamWriter::discard()
{
    if (fFd >= 0)
        ::close(fFd);
    fFd = -1;
    if (!fTempPath.empty())
        ::unlink(fTempPath.c_str());
    fTempPath.clear();
}

// The error is passed by value because the close and unlink in discard() may change errno.
void cWavStreamWriter::fail(const std::string& what, int error)
{
    discard();
    throw Exception(what + " (" + fPath + "): " + std::strerror(error));
}

void cWavStreamWriter::writeAll(const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t n = ::write(fFd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("Could not write file", n < 0 ? errno : ENOSPC);
        bytes += n;
        count -= static_cast<size_t>(n);
    }
}

void cWavStreamWriter::write(const float* const* channels, int64_t frames)
{
    if (fFd < 0)
        throw Exception("Could not write file (" + fPath + "): already closed");
    if (frames <= 0)
        return;
    if (!fits(fChannels, fFrames + static_cast<uint64_t>(frames)))
        fail("Output too long for a WAV file", EFBIG);
    const size_t n = static_cast<size_t>(fChannels);
    // Stereo gives 262144 / 8 = 32768 frames per stretch, so 100000 frames go out as three full
    // stretches and one of 1696.
    const int64_t stretch = static_cast<int64_t>(fBuffer.size() / (n * 4));
    for (int64_t start = 0; start < frames; start += stretch) {
        const int64_t count = std::min(stretch, frames - start);
        uint8_t* p = fBuffer.data();
        for (int64_t f = start; f < start + count; ++f)
            for (size_t c = 0; c < n; ++c) {
                uint32_t bits;
                std::memcpy(&bits, channels[c] + f, 4);
                put32(p, bits);
            }
        writeAll(fBuffer.data(), static_cast<size_t>(p - fBuffer.data()));
    }
    fFrames += static_cast<uint64_t>(frames);
}

void cWavStreamWriter::finish()
{
    if (fFd < 0)
        throw Exception("Could not write file (" + fPath + "): already closed");
    const uint64_t dataBytes = fFrames * static_cast<uint64_t>(fChannels) * 4;
    uint8_t sizes[4];
    uint8_t* p = sizes;
    // The header length less the 8 bytes of the RIFF tag and size: for stereo 40 + 4 - 8 = 36,
    // plus the audio.
    put32(p, static_cast<uint32_t>(fDataSizeOffset + 4 - 8 + dataBytes));
    ssize_t n = ::pwrite(fFd, sizes, 4, 4);
    if (n != 4)
        fail("Could not write file", n < 0 ? errno : EIO);
    p = sizes;
    put32(p, static_cast<uint32_t>(dataBytes));
    n = ::pwrite(fFd, sizes, 4, fDataSizeOffset);
    if (n != 4)
        fail("Could not write file", n < 0 ? errno : EIO);
    // Cleared before closing, so that fail() does not close the same descriptor number again when
    // close() reports an error.
    const int fd = fFd;
    fFd = -1;
    if (::close(fd) != 0)
        fail("Could not write file", errno);
    if (!fTempPath.empty() && ::rename(fTempPath.c_str(), fPath.c_str()) != 0)
        fail("Could not write file", errno);
    fTempPath.clear();
}

}  // namespace BryAudioFiles
