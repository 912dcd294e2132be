#pragma once
// Readers of uncompressed sample files (WAV, AIFF/AIFC) over a positional byte source.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace BryAudioFiles {

class Exception : public std::exception {
public:
    explicit Exception(const std::string& message) : fMessage(message) {}
    const char* what() const noexcept override { return fMessage.c_str(); }

private:
    std::string fMessage;
};

// Positional byte source. Returns the bytes delivered: fewer at the end of the data; a source
// that cannot deliver for another reason throws.
class ByteReader {
public:
    virtual uint32_t read(uint32_t position, uint32_t count, void* destination) = 0;
    // The number of bytes there are, when the source knows it without reading (else -1): the
    // readers then limit a lying frame count by it instead of probing.
    virtual int64_t knownSize() { return -1; }
    virtual ~ByteReader() = default;
};

// The bytes of a file held in memory.
class MemoryByteReader : public ByteReader {
public:
    explicit MemoryByteReader(std::vector<uint8_t> data) : fData(std::move(data)) {}
    uint32_t read(uint32_t position, uint32_t count, void* destination) override;

private:
    std::vector<uint8_t> fData;
};

// How the samples of a data chunk are stored.
struct PcmLayout {
    int channels = 0;
    int bytesPerSample = 0;  // 1..4
    bool isFloat = false;    // 32-bit IEEE float
    bool bigEndian = false;
    bool unsigned8 = false;  // 8-bit data is unsigned
};

// Stored frames to floats with readFloat's scaling, one array per channel: the first two
// channels go to left and right; a single channel goes to both.
void decodeToChannels(const PcmLayout& layout, const uint8_t* bytes, int frames, float* left,
                      float* right);

class AudioReader {
public:
    virtual int getNumFrames() = 0;
    virtual int getNumChannels() = 0;
    virtual double getSampleRate() = 0;
    virtual bool isFloat() = 0;
    virtual int getBitsPerSample() = 0;
    // Frames [start, start + count), interleaved: count × channels values. Integer samples are
    // scaled by 1 / 2^(container bits - 1), so 16-bit data divides by 32768.
    virtual void readFloat(int start, int count, float* destination) = 0;
    // Integer samples keep their own scale (16-bit data gives -32768..32767); float samples
    // become round(v × 8388608), clamped to the int32 range.
    virtual void readInt(int start, int count, int32_t* destination) = 0;
    virtual ~AudioReader() = default;
};

// The parsed header and the two read operations. Frames outside [0, getNumFrames()) read as 0;
// the frame count never exceeds what the source actually holds.
class AudioReaderCommon : public AudioReader {
public:
    int getNumFrames() override { return fNumFrames; }
    int getNumChannels() override { return fChannels; }
    double getSampleRate() override { return static_cast<double>(fSampleRate); }
    bool isFloat() override { return fFloat; }
    int getBitsPerSample() override { return fBitsPerSample; }
    void readFloat(int start, int count, float* destination) override;
    void readInt(int start, int count, int32_t* destination) override;
    PcmLayout getLayout() const;
    // Byte position of the first frame, and the bytes of one frame.
    uint32_t getDataOffset() const { return fDataOffset; }
    int getBytesPerFrame() const { return fBytesPerFrame; }

protected:
    explicit AudioReaderCommon(ByteReader& source) : fSource(&source) {}
    // Limits the frame count to the frames the source really holds and to 32-bit positions.
    void limitFramesToSource();

    ByteReader* fSource;  // not owned
    int32_t fSampleRate = 0;
    int32_t fNumFrames = 0;
    bool fFloat = false;
    bool fBigEndian = false;
    bool fUnsigned8 = false;
    int16_t fBitsPerSample = 0;
    int16_t fChannels = 0;
    int16_t fBytesPerFrame = 0;
    uint32_t fDataOffset = 0;

private:
    void readFrames(int start, int count, float* floats, int32_t* ints);
};

// Both readers parse the header at construction and throw Exception for any problem; the
// source must outlive the reader.

// RIFF WAVE: PCM 1..32 bits (8-bit unsigned), 32-bit IEEE float, and the extensible format
// with the PCM or float sub-format.
class WAVReader : public AudioReaderCommon {
public:
    explicit WAVReader(ByteReader& source);
    explicit WAVReader(ByteReader* source);
};

// FORM AIFF or AIFC with uncompressed data: "NONE", "twos", "in24", "in32" (big-endian),
// "sowt", "lpcm" (little-endian), "fl32" (32-bit float).
class AIFFReader : public AudioReaderCommon {
public:
    explicit AIFFReader(ByteReader& source);
    explicit AIFFReader(ByteReader* source);
};

}  // namespace BryAudioFiles
