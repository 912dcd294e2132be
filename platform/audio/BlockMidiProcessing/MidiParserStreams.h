#pragma once
// Byte sources and sinks of the Standard MIDI File reader and writer: plain bytes
// in memory, and hex text (two digits per byte) in which MIDI files travel inside
// database rows, script strings and model values. None of them owns its buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

class iMidiParserReadStream {
public:
    // The next byte, not consumed. 0 at the end of the source.
    virtual uint8_t peekByte() = 0;
    // The next byte, consumed. 0 at the end of the source, where the position stays.
    virtual uint8_t readByte() = 0;
    // Total number of bytes.
    virtual int32_t getSize() = 0;
    // Number of bytes consumed.
    virtual int32_t getPosition() = 0;
    virtual ~iMidiParserReadStream() = default;
};

class iMidiParserWriteStream {
public:
    // Appends one byte; returns 1.
    virtual int writeByte(uint8_t value) = 0;
    // Number of bytes written through this sink.
    virtual int32_t getSize() = 0;
    virtual ~iMidiParserWriteStream() = default;
};

// Reads `size` bytes at `data` in order.
class cMidiParserReadStreamMem final : public iMidiParserReadStream {
public:
    cMidiParserReadStreamMem(size_t size, const void* data);
    uint8_t peekByte() override;
    uint8_t readByte() override;
    int32_t getSize() override;
    int32_t getPosition() override;

private:
    const uint8_t* fData;
    int32_t fSize;
    int32_t fPosition = 0;
};

// Reads a NUL-terminated hex text, two characters per byte, high nibble first,
// either case. A last odd character is ignored. A character that is no hex digit
// counts as -1: as the first of a pair it gives the high nibble 0xF, as the second
// the whole byte 0xFF.
class cMidiParserReadTextMem final : public iMidiParserReadStream {
public:
    explicit cMidiParserReadTextMem(const char* text);
    uint8_t peekByte() override;
    uint8_t readByte() override;
    int32_t getSize() override;
    int32_t getPosition() override;

private:
    const char* fText;
    int32_t fSize;  // in bytes, i.e. characters / 2
    int32_t fPosition = 0;
};

// Appends the bytes to a caller-owned vector.
class cMidiParserWriteStreamMem final : public iMidiParserWriteStream {
public:
    explicit cMidiParserWriteStreamMem(std::vector<uint8_t>& bytes);
    int writeByte(uint8_t value) override;
    int32_t getSize() override;

private:
    std::vector<uint8_t>& fBytes;
    int32_t fWritten = 0;
};

// Appends two upper-case hex digits per byte to a caller-owned character vector;
// appends no terminator.
class cMidiParserWriteTextMem final : public iMidiParserWriteStream {
public:
    explicit cMidiParserWriteTextMem(std::vector<char>& text);
    int writeByte(uint8_t value) override;
    int32_t getSize() override;

private:
    std::vector<char>& fText;
    int32_t fWritten = 0;
};
