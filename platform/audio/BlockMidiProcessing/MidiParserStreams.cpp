/*
 * Implements the in-memory byte sources and sinks. The sources keep a position and a byte count
 * fixed at construction, and a peek leaves the position alone while a read moves it. The hex text
 * source decodes two characters per byte on demand, and the hex sink does the reverse, so neither
 * holds a decoded copy.
 */
#include "MidiParserStreams.h"
#include "StringUtils.h"

#include <cstring>
#include <limits>

namespace {

constexpr size_t kMaxStreamSize = static_cast<size_t>(std::numeric_limits<int32_t>::max());

uint8_t hexPair(char high, char low)
{
    // "2B" gives digit values 2 and 11, so (2 << 4) | 11 = 43.
    const int h = hexDigitValue(high);
    const int l = hexDigitValue(low);
    if (l < 0)
        return 0xFF;
    return static_cast<uint8_t>(((h & 0xF) << 4) | l);
}

const char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

// ---------------------------------------------------------------------------

cMidiParserReadStreamMem::cMidiParserReadStreamMem(size_t size, const void* data)
    : fData(static_cast<const uint8_t*>(data)),
      fSize(data ? static_cast<int32_t>(size < kMaxStreamSize ? size : kMaxStreamSize) : 0)
{
}

// A real zero byte looks the same as the end; only getPosition against getSize tells them apart.
uint8_t cMidiParserReadStreamMem::peekByte()
{
    return fPosition < fSize ? fData[fPosition] : 0;
}

uint8_t cMidiParserReadStreamMem::readByte()
{
    return fPosition < fSize ? fData[fPosition++] : 0;
}

int32_t cMidiParserReadStreamMem::getSize()
{
    return fSize;
}

int32_t cMidiParserReadStreamMem::getPosition()
{
    return fPosition;
}

// ---------------------------------------------------------------------------

cMidiParserReadTextMem::cMidiParserReadTextMem(const char* text) : fText(text), fSize(0)
{
    if (text) {
        // Integer division drops an odd last character: 5 characters make 2 bytes.
        const size_t bytes = std::strlen(text) / 2;
        fSize = static_cast<int32_t>(bytes < kMaxStreamSize ? bytes : kMaxStreamSize);
    }
}

uint8_t cMidiParserReadTextMem::peekByte()
{
    if (fPosition >= fSize)
        return 0;
    // Widened before use as an index, because twice a position above 2^30 would overflow int32_t.
    const char* p = fText + 2 * static_cast<size_t>(fPosition);
    return hexPair(p[0], p[1]);
}

uint8_t cMidiParserReadTextMem::readByte()
{
    // Decodes before stepping, so peek and read agree on the value.
    const uint8_t value = peekByte();
    if (fPosition < fSize)
        ++fPosition;
    return value;
}

int32_t cMidiParserReadTextMem::getSize()
{
    return fSize;
}

int32_t cMidiParserReadTextMem::getPosition()
{
    return fPosition;
}

// ---------------------------------------------------------------------------

cMidiParserWriteStreamMem::cMidiParserWriteStreamMem(std::vector<uint8_t>& bytes) : fBytes(bytes) {}

int cMidiParserWriteStreamMem::writeByte(uint8_t value)
{
    fBytes.push_back(value);
    ++fWritten;
    return 1;
}

int32_t cMidiParserWriteStreamMem::getSize()
{
    return fWritten;
}

// ---------------------------------------------------------------------------

cMidiParserWriteTextMem::cMidiParserWriteTextMem(std::vector<char>& text) : fText(text) {}

int cMidiParserWriteTextMem::writeByte(uint8_t value)
{
    // 0x4D is appended as '4', then 'D', the order hexPair expects.
    fText.push_back(kHexDigits[value >> 4]);
    fText.push_back(kHexDigits[value & 0xF]);
    ++fWritten;
    return 1;
}

int32_t cMidiParserWriteTextMem::getSize()
{
    return fWritten;
}
