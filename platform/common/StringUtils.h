#pragma once
// Stateless text, number and checksum helpers; every function is safe on any thread.
// Narrow texts are std::string (UTF-8 or plain bytes); wide texts are UTF-16 (WideString).
// Numbers are parsed and formatted as in the C locale, whatever locale the host set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "WideString.h"

namespace juce {
class String;
}

// ---- Hashing and comparing ----

// Below 16 units: h = h*37 + c over all units; otherwise h = h*39 + c over every
// (length / 8)-th unit from position 0.
uint32_t hashWideString(const WideString& text);

// Byte-wise compare with only 'A'..'Z' folded; 0 when equal, else the difference of the
// first differing folded bytes (as signed char). A shorter text compares as if followed by 0.
int compareNoCase(const std::string& a, const std::string& b);
int compareNoCase(const char* a, const char* b);  // null counts as ""

// Unit-wise compare after lower-casing each unit (towlower under a fixed UTF-8 "C" locale);
// the first difference decides as unsigned 16-bit values; a prefix sorts first.
int compareNoCaseWide(const WideString& a, const WideString& b);
int compareNoCaseWide(const WideChar* a, const WideChar* b);  // null counts as ""

// ---- Numbers ----

// Base 10 (leading white space and a sign allowed). True only when at least one character
// was read, the whole text was used and the number fits in an int; the out value is
// written in every case (clamped to the int range on overflow).
bool stringToInt(const std::string& text, int& value);
// strtod rules in the C locale; the same success rule (overflow gives +-HUGE_VAL and false).
bool stringToDouble(const std::string& text, double& value);
std::string floatToString(double value);  // "%g"
// printf of one double through a format of one floating conversion, in the C locale; any
// length.
std::string formatNumberC(const char* format, double value);
std::string intToString(int value);       // "%d"
// `digits` lowercase hex digits of the value sign-extended to 64 bits, most significant first.
std::string toHexString(int value, int digits);
// The value of one hexadecimal digit (either case); -1 for anything else.
int hexDigitValue(char c);
// major (bits 16-23), minor (8-15), revision (0-7) as three characters '0' + part joined by
// dots: 0x010203 gives "1.2.3", a part of 10 gives ':'.
std::string versionToString(int version);

// ---- Text conversions ----

std::string wideToNarrow(const WideString& text);  // low byte of each unit
WideString narrowToWide(const std::string& text);  // each byte sign-extended to 16 bits
std::string wideToUtf8(const WideString& text);    // unpaired surrogates become U+FFFD
// Each byte that starts no legal UTF-8 sequence becomes U+FFFD; null gives "".
WideString utf8ToWideString(const char* text);
std::string juceStringToStdString(const juce::String& text);

// Writes min(length, n) bytes, each sign-extended, then a terminating 0: at most n + 1
// ints. Nothing is written when n < 0.
void stringToIntArray(const std::string& text, int n, int* array);
// The same for UTF-16 units, zero-extended.
void wideStringToIntArray(const WideString& text, int n, int* array);
// The low 16 bits of each int up to the first 0.
WideString intArrayToWide(const int* array);

// ---- Text utilities ----

// token = the characters before the first delimiter character (or all of them); returns
// the position of that delimiter or of the terminating NUL.
const char* readToken(const char* text, std::string& token, const char* delimiters);
// A line ends at CR, LF or Ctrl-Z (CR LF counts as one end); returns the position after
// the end, or of the terminating NUL when there is none.
const char* skipToNextLine(const char* text);
// Replaces left to right and never searches inserted text again; an empty search text
// leaves the text unchanged.
void replaceAll(std::string& text, const std::string& search, const std::string& replacement);
std::string replaceAllCopy(const std::string& text, const std::string& search,
                           const std::string& replacement);
// " " becomes "%20" and "+" becomes "%2B"; nothing else is escaped.
std::string urlEncodeSpaceAndPlus(const std::string& text);
// Appends the pieces between occurrences of the delimiter; empty pieces remain (an empty
// text gives one empty piece). An empty delimiter appends the whole text as one piece.
void splitString(const std::string& text, const std::string& delimiter,
                 std::vector<std::string>& pieces);
// Removes leading and trailing ' ' in place; returns the position of the last remaining
// character, or of the terminating NUL when nothing remains.
char* trimSpaces(char* text);

// ---- Little-endian integers ----

// Throws xEOFException (through VEMORA_THROW) and writes nothing when fewer than 4 bytes
// lie before `end`.
const uint8_t* readInt32(const uint8_t* pos, const uint8_t* end, int32_t& value);
// High word first: the first 32-bit word read is the high half. Needs 8 bytes, else
// throws xEOFException and writes nothing.
const uint8_t* readInt64(const uint8_t* pos, const uint8_t* end, int64_t& value);

inline const char* readInt32(const char* pos, const char* end, int32_t& value) {
    return reinterpret_cast<const char*>(readInt32(reinterpret_cast<const uint8_t*>(pos),
                                                   reinterpret_cast<const uint8_t*>(end), value));
}
inline const char* readInt64(const char* pos, const char* end, int64_t& value) {
    return reinterpret_cast<const char*>(readInt64(reinterpret_cast<const uint8_t*>(pos),
                                                   reinterpret_cast<const uint8_t*>(end), value));
}

// ---- UTF-8 decoding and CRC-32 ----

enum eUtfConversionResult {
    kUtfConversionOK = 0,
    kUtfSourceExhausted = 1,  // a sequence runs past the end
    kUtfTargetExhausted = 2,  // the source position is set back to the sequence start
    kUtfSourceIllegal = 3
};

// The Unicode reference conversion (ConvertUTF8toUTF32). Both positions are left after
// the last sequence converted. Strict: surrogates stop with kUtfSourceIllegal (position
// at the sequence); lenient: they are written as U+FFFD.
int convertUtf8ToUtf32(const uint8_t*& source, const uint8_t* sourceEnd, uint32_t*& target,
                       uint32_t* targetEnd, bool lenient);

// The IEEE 802.3 CRC-32 as zlib computes it: 0 starts a checksum, results chain.
uint32_t crc32Update(const uint8_t* begin, const uint8_t* end, uint32_t crc);

// Frees the locale that case folding made, for a plug-in library that is being unloaded (no
// thread of ours left to compare texts); the next comparison makes it again.
void releaseStringLocales();

// ---- System query ----

// There is no such browser on this platform: always "".
std::string getInternetExplorerVersion();
