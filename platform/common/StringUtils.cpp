/*
 * Hashes, compares, parses, formats and converts texts, decodes UTF-8 and little-endian integers,
 * and computes checksums. Number work goes through cLocale or std::to_chars and wide case folding
 * through foldLocale, so the host's locale settings do not change results. The state that changes
 * at run time is gFoldLocale: wide comparisons fill it on demand and releaseStringLocales empties
 * it. convertUtf8ToUtf32 is the decoding core: it moves the caller's positions and says why it
 * stopped, and utf8ToWideString calls it in a loop, repairing bad bytes between calls.
 */
#include "StringUtils.h"

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include <juce_core/juce_core.h>

#include "VqException.h"

namespace {

// Numbers in texts must not follow the host's LC_NUMERIC.
locale_t cLocale() {
    // The local static is initialised once even when several threads arrive together;
    // releaseStringLocales does not touch this locale.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Case folding must not follow the host's LC_CTYPE either; C.UTF-8 folds all of Unicode.
// Made at first use, freed by releaseStringLocales.
std::atomic<locale_t> gFoldLocale{static_cast<locale_t>(nullptr)};

// Lock-free creation on first use: threads that find the slot empty may each build a locale, but
// one exchange succeeds and the losers free their own.
locale_t foldLocale() {
    locale_t loc = gFoldLocale.load(std::memory_order_acquire);
    if (loc)
        return loc;
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Nothing is stored in the slot here, so the comparison goes on with the plain C locale and
    // the next call tries again.
    if (!made)
        return cLocale();
    // When the exchange fails it loads the winner's locale into loc, which is what the last line
    // returns.
    if (gFoldLocale.compare_exchange_strong(loc, made, std::memory_order_acq_rel))
        return made;
    freelocale(made);  // another thread's came first
    return loc;
}

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// The exchange empties the slot in the same step that takes the pointer, so a second call finds
// null and frees nothing twice. A comparison still running would be left with a freed locale,
// hence the need for all users to have stopped.
void releaseStringLocales() {
    if (locale_t loc = gFoldLocale.exchange(static_cast<locale_t>(nullptr), std::memory_order_acq_rel))
        freelocale(loc);
}

// ---- Hashing and comparing ----

uint32_t hashWideString(const WideString& text) {
    uint32_t h = 0;
    size_t n = text.size();
    if (n < 16) {
        for (size_t i = 0; i < n; ++i)
            h = h * 37u + static_cast<uint16_t>(text[i]);
    } else {
        // Sampling bounds the cost for long texts: 16 units give step 2 and 8 samples, 23 units
        // give step 2 and 12 samples. Texts that differ only in skipped units get the same hash,
        // so equal hashes do not prove equal texts.
        size_t step = n / 8;
        for (size_t i = 0; i < n; i += step)
            h = h * 39u + static_cast<uint16_t>(text[i]);
    }
    return h;
}

namespace {

// Bytes from 0x80 up come out negative and so sort before ASCII: 0xE9 counts as -23. The result
// does not depend on whether plain char is signed on the platform.
int foldAscii(char c) {
    signed char s = static_cast<signed char>(c);
    if (s >= 'A' && s <= 'Z')
        return s + ('a' - 'A');
    return s;
}

// Folds one UTF-16 unit at a time, so the halves of a surrogate pair are looked up separately and
// letters above U+FFFF are not matched across case.
int foldWide(WideChar c) {
    return static_cast<uint16_t>(towlower_l(static_cast<wint_t>(static_cast<uint16_t>(c)), foldLocale()));
}

}  // namespace

int compareNoCase(const std::string& a, const std::string& b) {
    // Running to the longer length with 0 for missing units makes "ab" against "abc" end as 0 -
    // 'c', a negative result. A trailing NUL byte inside a std::string therefore compares equal to
    // no byte at all.
    size_t n = a.size() > b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        int ca = i < a.size() ? foldAscii(a[i]) : 0;
        int cb = i < b.size() ? foldAscii(b[i]) : 0;
        if (ca != cb)
            return ca - cb;
    }
    return 0;
}

int compareNoCase(const char* a, const char* b) {
    if (!a)
        a = "";
    if (!b)
        b = "";
    for (;; ++a, ++b) {
        int ca = foldAscii(*a);
        int cb = foldAscii(*b);
        if (ca != cb)
            return ca - cb;
        // Both folded bytes are equal here, so one test covers the end of both texts.
        if (ca == 0)
            return 0;
    }
}

int compareNoCaseWide(const WideString& a, const WideString& b) {
    size_t n = a.size() > b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        int ca = i < a.size() ? foldWide(a[i]) : 0;
        int cb = i < b.size() ? foldWide(b[i]) : 0;
        if (ca != cb)
            return ca - cb;
    }
    return 0;
}

int compareNoCaseWide(const WideChar* a, const WideChar* b) {
    static const WideChar empty[1] = {0};
    if (!a)
        a = empty;
    if (!b)
        b = empty;
    for (;; ++a, ++b) {
        int ca = foldWide(*a);
        int cb = foldWide(*b);
        if (ca != cb)
            return ca - cb;
        // Tested on the raw units, so neither pointer can step past its terminator.
        if (*a == 0 || *b == 0)
            return 0;
    }
}

// ---- Numbers ----

bool stringToInt(const std::string& text, int& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on failure but does not clear it on success, so an old ERANGE would look
    // like an overflow.
    errno = 0;
    long v = strtol_l(begin, &end, 10, cLocale());
    bool overflow = errno == ERANGE || v > INT_MAX || v < INT_MIN;
    // Matters where long is wider than int: "3000000000" fits a 64-bit long, is stored as INT_MAX
    // and still returns false.
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    value = static_cast<int>(v);
    // Comparing end with the full size rejects trailing characters ("12x", "12 ") and also a text
    // with a NUL byte inside, where parsing stops early. An empty text leaves end at begin and
    // fails with value 0.
    return end != begin && end == begin + text.size() && !overflow;
}

bool stringToDouble(const std::string& text, double& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    value = strtod_l(begin, &end, cLocale());
    // Underflow (a tiny non-zero number) is still a number; only overflow fails.
    bool overflow = errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL);
    // "1e999" sets ERANGE with HUGE_VAL and fails, whereas "inf" gives the same value without
    // ERANGE and succeeds.
    return end != begin && end == begin + text.size() && !overflow;
}

std::string floatToString(double value) {
    char buf[64];
    // General format with precision 6 matches "%g" in the C locale: 0.1 gives "0.1" and 1234567
    // gives "1.23457e+06". Such results are far shorter than the buffer.
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, 6);
    return std::string(buf, r.ptr);
}

std::string formatNumberC(const char* format, double value) {
    char buf[256];
    // uselocale changes the calling thread's locale only, so other threads keep theirs; the old
    // one must be put back before returning to the host.
    const locale_t old = uselocale(cLocale());
    const int n = std::snprintf(buf, sizeof buf, format, value);
    std::string out;
    // snprintf returns the length it needed, so a value of 256 or more means the buffer cut the
    // text. "%f" of 1e300 needs 308 characters: the second pass gets 309 for the NUL, then the
    // string shrinks to 308. A negative return leaves the result empty.
    if (n >= static_cast<int>(sizeof buf)) {
        out.resize(static_cast<size_t>(n) + 1);
        std::snprintf(&out[0], out.size(), format, value);
        out.resize(static_cast<size_t>(n));
    } else if (n > 0) {
        out.assign(buf, static_cast<size_t>(n));
    }
    uselocale(old);
    return out;
}

std::string intToString(int value) {
    char buf[16];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), value);
    return std::string(buf, r.ptr);
}

std::string toHexString(int value, int digits) {
    static const char kHex[] = "0123456789abcdef";
    if (digits <= 0)
        return std::string();
    // Widening first makes the digits beyond the eighth repeat the sign: -1 with 10 digits gives
    // ten 'f'. Fewer digits keep the low end: 0x1234 with 2 digits gives "34".
    int64_t v = value;
    std::string out(static_cast<size_t>(digits), '0');
    for (int i = 0; i < digits; ++i) {
        int shift = 4 * (digits - 1 - i);
        // Shifting a 64-bit value by 64 or more is undefined, so from the 17th digit up the sign
        // supplies the nibble directly.
        int nibble = shift >= 64 ? (v < 0 ? 15 : 0) : static_cast<int>((static_cast<uint64_t>(v) >> shift) & 15);
        out[static_cast<size_t>(i)] = kHex[nibble];
    }
    return out;
}

std::string versionToString(int version) {
    uint32_t v = static_cast<uint32_t>(version);
    // The length is fixed at five, with the dots at 1 and 3 left from the fill; bits 24-31 of the
    // version are ignored.
    std::string out(5, '.');
    out[0] = static_cast<char>(('0' + ((v >> 16) & 0xFF)) & 0xFF);
    out[2] = static_cast<char>(('0' + ((v >> 8) & 0xFF)) & 0xFF);
    out[4] = static_cast<char>(('0' + (v & 0xFF)) & 0xFF);
    return out;
}

// ---- Text conversions ----

std::string wideToNarrow(const WideString& text) {
    // Lossy above 0xFF: U+0153 becomes the byte 0x53. It does undo narrowToWide, whose sign
    // extension leaves the low byte unchanged.
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(static_cast<uint16_t>(text[i]) & 0xFF);
    return out;
}

WideString narrowToWide(const std::string& text) {
    WideString out(text.size(), u'\0');
    // Byte 0xE9 becomes 0xFFE9, not U+00E9, so this is no Latin-1 or UTF-8 decoding; use
    // utf8ToWideString for real text.
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<WideChar>(static_cast<int16_t>(static_cast<signed char>(text[i])));
    return out;
}

std::string wideToUtf8(const WideString& text) {
    // The framework pairs a high surrogate with any following unit of 0xDC00 and above and
    // writes lone surrogates as invalid UTF-8: hand it well-formed UTF-16 only.
    WideString clean;
    clean.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t u = static_cast<uint16_t>(text[i]);
        // The length test comes before the look at the next unit. A valid pair is copied whole and
        // the extra increment skips its second half, which would otherwise be taken for a lone
        // surrogate.
        if (isHighSurrogate(u) && i + 1 < text.size() && isLowSurrogate(static_cast<uint16_t>(text[i + 1]))) {
            clean.push_back(text[i]);
            clean.push_back(text[++i]);
        } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
            clean.push_back(u'\xFFFD');
        } else {
            clean.push_back(text[i]);
        }
    }
    static_assert(sizeof(juce::CharPointer_UTF16::CharType) == sizeof(WideChar), "UTF-16 units");
    // The framework reads up to the first zero unit, so a NUL inside the text ends the result
    // there.
    juce::String s(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(clean.c_str())));
    return s.toStdString();
}

WideString utf8ToWideString(const char* text) {
    // Decoded here rather than by the framework's string type: its UTF-8 reader turns a
    // stray lead or continuation byte into code point 0, sizes its buffer up to there and
    // then copies the raw bytes up to the real NUL, past the end of that buffer.
    WideString out;
    if (!text)
        return out;
    const uint8_t* src = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* end = src + std::strlen(text);
    // The byte count is an upper bound for the units: four bytes give at most two units when
    // legal, and a bad byte gives one.
    out.reserve(static_cast<size_t>(end - src));
    uint32_t points[64];
    while (src < end) {
        uint32_t* t = points;
        // The converter advances src and t. A full points array just ends this round, and the next
        // one resumes at the first sequence not yet converted.
        int r = convertUtf8ToUtf32(src, end, t, points + 64, true);
        for (const uint32_t* p = points; p < t; ++p) {
            uint32_t c = *p;
            if (c >= 0x10000) {
                // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten,
                // 0x200, give 0xDE00.
                c -= 0x10000;
                out.push_back(static_cast<WideChar>(0xD800 + (c >> 10)));
                out.push_back(static_cast<WideChar>(0xDC00 + (c & 0x3FF)));
            } else {
                out.push_back(static_cast<WideChar>(c));
            }
        }
        if (r == kUtfSourceIllegal || r == kUtfSourceExhausted) {
            // One replacement per byte that starts no legal sequence.
            out.push_back(static_cast<WideChar>(0xFFFD));
            // Stepping one byte guarantees progress. A text cut off after E2 82 yields two
            // replacements: E2 is reported as exhausted, then 82 as illegal.
            ++src;
        }
    }
    return out;
}

std::string juceStringToStdString(const juce::String& text) { return text.toStdString(); }

void stringToIntArray(const std::string& text, int n, int* array) {
    if (n < 0 || !array)
        return;
    // The array must hold count + 1 ints, because the terminator follows the copied values; n = 0
    // writes the terminator alone.
    size_t count = text.size() < static_cast<size_t>(n) ? text.size() : static_cast<size_t>(n);
    for (size_t i = 0; i < count; ++i)
        array[i] = static_cast<signed char>(text[i]);
    array[count] = 0;
}

void wideStringToIntArray(const WideString& text, int n, int* array) {
    if (n < 0 || !array)
        return;
    size_t count = text.size() < static_cast<size_t>(n) ? text.size() : static_cast<size_t>(n);
    // Zero-extended, so 0xE9 is stored as 233, where stringToIntArray stores -23 for the same
    // byte. intArrayToWide restores these units up to the first zero.
    for (size_t i = 0; i < count; ++i)
        array[i] = static_cast<uint16_t>(text[i]);
    array[count] = 0;
}

WideString intArrayToWide(const int* array) {
    WideString out;
    if (!array)
        return out;
    for (const int* p = array; *p != 0; ++p)
        out.push_back(static_cast<WideChar>(static_cast<uint32_t>(*p) & 0xFFFF));
    return out;
}

// ---- Text utilities ----

const char* readToken(const char* text, std::string& token, const char* delimiters) {
    // With null delimiters the whole text is the token. The returned pointer stays on the
    // delimiter, so the caller must step over it or the next call yields an empty token.
    size_t n = std::strcspn(text, delimiters ? delimiters : "");
    token.assign(text, n);
    return text + n;
}

const char* skipToNextLine(const char* text) {
    const char* p = text;
    while (*p != 0 && *p != '\r' && *p != '\n' && *p != 0x1A)
        ++p;
    // The terminator is not stepped over, so repeated calls at the end of the text stay there.
    if (*p == 0)
        return p;
    if (p[0] == '\r' && p[1] == '\n')
        return p + 2;
    return p + 1;
}

void replaceAll(std::string& text, const std::string& search, const std::string& replacement) {
    if (search.empty())
        return;
    size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        // Skipping the inserted text lets the loop finish even when the replacement contains the
        // search text, as in "a" to "aa".
        pos += replacement.size();
    }
}

std::string replaceAllCopy(const std::string& text, const std::string& search,
                           const std::string& replacement) {
    std::string out(text);
    replaceAll(out, search, replacement);
    return out;
}

std::string urlEncodeSpaceAndPlus(const std::string& text) {
    // The order of the two passes does not matter, since neither replacement contains the other's
    // search character. An existing '%' stays as it is.
    std::string out = replaceAllCopy(text, " ", "%20");
    replaceAll(out, "+", "%2B");
    return out;
}

void splitString(const std::string& text, const std::string& delimiter,
                 std::vector<std::string>& pieces) {
    if (delimiter.empty()) {
        pieces.push_back(text);
        return;
    }
    size_t start = 0;
    for (;;) {
        size_t at = text.find(delimiter, start);
        if (at == std::string::npos) {
            // The rest after the last delimiter is added even when empty: "a,,b" gives "a", "",
            // "b" and "a," gives "a", "". Earlier contents of pieces are kept.
            pieces.push_back(text.substr(start));
            return;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
}

char* trimSpaces(char* text) {
    size_t len = std::strlen(text);
    size_t first = 0;
    while (first < len && text[first] == ' ')
        ++first;
    size_t last = len;
    // Stopping at first keeps a text of spaces alone from being counted twice; kept is then 0.
    while (last > first && text[last - 1] == ' ')
        --last;
    size_t kept = last - first;
    // The ranges can overlap, hence memmove. For "  ab " first is 2, last is 4 and kept is 2, so
    // "ab" moves to the front and the result points at 'b'.
    if (first > 0)
        std::memmove(text, text + first, kept);
    text[kept] = 0;
    return kept == 0 ? text : text + kept - 1;
}

// ---- Little-endian integers ----

const uint8_t* readInt32(const uint8_t* pos, const uint8_t* end, int32_t& value) {
    // The order check comes before the subtraction, so a position past the end is refused rather
    // than measured.
    if (pos == nullptr || end == nullptr || end < pos || end - pos < 4)
        VEMORA_THROW(xEOFException());
    // Assembled byte by byte, so neither host byte order nor alignment matters: 01 02 00 00 reads
    // as 513. The casts keep the top byte's shift unsigned.
    uint32_t v = static_cast<uint32_t>(pos[0]) | (static_cast<uint32_t>(pos[1]) << 8) |
                 (static_cast<uint32_t>(pos[2]) << 16) | (static_cast<uint32_t>(pos[3]) << 24);
    value = static_cast<int32_t>(v);
    return pos + 4;
}

const uint8_t* readInt64(const uint8_t* pos, const uint8_t* end, int64_t& value) {
    // All 8 bytes are checked up front, so a short input fails before either half is read.
    if (pos == nullptr || end == nullptr || end < pos || end - pos < 8)
        VEMORA_THROW(xEOFException());
    int32_t high = 0;
    int32_t low = 0;
    pos = readInt32(pos, end, high);
    pos = readInt32(pos, end, low);
    // The low word goes through uint32_t because a negative one would otherwise sign-extend over
    // the high half. Bytes 01 00 00 00 02 00 00 00 give 0x100000002.
    value = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                 static_cast<uint32_t>(low));
    return pos;
}

// ---- UTF-8 decoding ----

namespace {

// Trailing bytes by lead byte: 0x00-0xBF 0, 0xC0-0xDF 1, 0xE0-0xEF 2, 0xF0-0xF7 3,
// 0xF8-0xFB 4, 0xFC-0xFF 5.
int trailingBytes(uint8_t lead) {
    // Continuation bytes count as 0 here too; isLegalUtf8 then refuses them as one-byte sequences.
    if (lead < 0xC0)
        return 0;
    if (lead < 0xE0)
        return 1;
    if (lead < 0xF0)
        return 2;
    if (lead < 0xF8)
        return 3;
    if (lead < 0xFC)
        return 4;
    return 5;
}

// Sum of the marker bits that pile up when raw bytes are added and shifted, by number of trailing
// bytes. For C3 A9: (0xC3 << 6) + 0xA9 = 0x3169, minus 0x3080 leaves 0xE9.
const uint32_t kOffsetsFromUtf8[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                      0x03C82080u, 0xFA082080u, 0x82082080u};

// Legal-sequence test of the reference converter. In lenient mode the 0xED rule is left
// out so that encoded surrogates reach the surrogate rule and become U+FFFD.
bool isLegalUtf8(const uint8_t* source, int length, bool lenient) {
    uint8_t a;
    // Checks run from the last byte back to the lead through the fallthroughs. All `length` bytes
    // must be readable, which the caller has tested.
    const uint8_t* p = source + length;
    switch (length) {
    default:
        return false;
    case 4:
        if ((a = *--p) < 0x80 || a > 0xBF)
            return false;
        [[fallthrough]];
    case 3:
        if ((a = *--p) < 0x80 || a > 0xBF)
            return false;
        [[fallthrough]];
    case 2:
        if ((a = *--p) > 0xBF)
            return false;
        // Some leads narrow the second byte: E0 and F0 exclude overlong forms, ED excludes
        // surrogates in strict mode, and F4 excludes values above U+10FFFF.
        switch (*source) {
        case 0xE0:
            if (a < 0xA0)
                return false;
            break;
        case 0xED:
            if (lenient ? a < 0x80 : a > 0x9F)
                return false;
            break;
        case 0xF0:
            if (a < 0x90)
                return false;
            break;
        case 0xF4:
            if (a > 0x8F)
                return false;
            break;
        default:
            if (a < 0x80)
                return false;
        }
        [[fallthrough]];
    case 1:
        // Covers stray continuation bytes and the leads C0 and C1, which could encode nothing but
        // overlong ASCII.
        if (*source >= 0x80 && *source < 0xC2)
            return false;
    }
    if (*source > 0xF4)
        return false;
    return true;
}

}  // namespace

int convertUtf8ToUtf32(const uint8_t*& sourceStart, const uint8_t* sourceEnd, uint32_t*& targetStart,
                       uint32_t* targetEnd, bool lenient) {
    int result = kUtfConversionOK;
    const uint8_t* source = sourceStart;
    uint32_t* target = targetStart;
    while (source < sourceEnd) {
        int extra = trailingBytes(*source);
        // A sequence needs extra + 1 bytes, so having just `extra` left is too few. This test must
        // precede isLegalUtf8, which reads them all.
        if (sourceEnd - source <= extra) {
            result = kUtfSourceExhausted;
            break;
        }
        if (!isLegalUtf8(source, extra + 1, lenient)) {
            result = kUtfSourceIllegal;
            break;
        }
        uint32_t ch = 0;
        for (int i = 0; i < extra; ++i) {
            ch += *source++;
            ch <<= 6;
        }
        ch += *source++;
        ch -= kOffsetsFromUtf8[extra];

        // Checked after decoding, so source has to go back over the whole sequence. A target that
        // fills exactly as the input ends still reports OK.
        if (target >= targetEnd) {
            source -= extra + 1;
            result = kUtfTargetExhausted;
            break;
        }
        if (ch <= 0x10FFFF) {
            if (ch >= 0xD800 && ch <= 0xDFFF) {
                if (!lenient) {
                    source -= extra + 1;
                    result = kUtfSourceIllegal;
                    break;
                }
                *target++ = 0xFFFD;
            } else {
                *target++ = ch;
            }
        } else {
            result = kUtfSourceIllegal;
            *target++ = 0xFFFD;
        }
    }
    // Written back on every outcome, so a caller can take what was converted and resume or skip
    // from the stopping point.
    sourceStart = source;
    targetStart = target;
    return result;
}

// ---- CRC-32 ----

uint32_t crc32Update(const uint8_t* begin, const uint8_t* end, uint32_t crc) {
    if (begin == nullptr || end <= begin)
        return crc;
    uLong c = crc;
    size_t left = static_cast<size_t>(end - begin);
    while (left > 0) {
        // zlib takes a 32-bit length, so larger ranges go in pieces of at most 0x40000000 bytes,
        // each continuing from the previous sum.
        uInt chunk = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
        c = crc32(c, begin, chunk);
        begin += chunk;
        left -= chunk;
    }
    return static_cast<uint32_t>(c);
}

// ---- System query ----

std::string getInternetExplorerVersion() { return std::string(); }

// Tests explicit ranges without any locale; -1 cannot be confused with a digit, whose values run
// from 0 to 15.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}
