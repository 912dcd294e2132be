/*
 * Turns system error codes into message suffixes and converts text between UTF-16 and UTF-8. The
 * two conversions are a pair: bytes that are not legal UTF-8 travel through the wide text as lone
 * low surrogates and come out as the same bytes. The functions keep no state between calls.
 */
#include "BrySystem.h"

#include <cstring>

namespace BrySystem {

// Empty when the system has no text for the code, which lets appendErrorCode show the bare number
// instead.
std::string errorText(int32_t code) {
    char buffer[4096];
    buffer[0] = 0;
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof(buffer));
    if (!text || !*text || std::strncmp(text, "Unknown error", 13) == 0)
        return std::string();
    std::string out(text);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n'))
        out.pop_back();
    return out;
}

// Code 0 leaves the message unchanged; 2 on Linux adds " : No such file or directory [2]", and a
// code without text adds only the number, as in " [222]".
std::string appendErrorCode(const std::string& message, int32_t code) {
    std::string out = message;
    if (code != 0) {
        std::string sys = errorText(code);
        if (!sys.empty())
            out += " : " + sys;
        out += " [" + std::to_string(code) + "]";
    }
    return out;
}

// Does no range check, so toUtf8 must filter out surrogates first. For example, 0xE9 takes the
// two-byte branch and gives C3 A9.
static void putUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string toUtf8(const WideString& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            putUtf8(out, cp);
            ++i;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            // Undoes fromUtf8's escape: DCE9 becomes the single byte E9. This test must precede
            // the general surrogate test, which would replace it.
            out.push_back(static_cast<char>(c - 0xDC00));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Other unpaired surrogates have no UTF-8 form, so they are lost here.
            putUtf8(out, 0xFFFD);
        } else {
            putUtf8(out, c);
        }
    }
    return out;
}

WideString fromUtf8(const std::string& text) {
    WideString out;
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        uint32_t cp = 0;
        int length = decodeUtf8Sequence(p, end, cp);
        if (length == 0) {
            // A byte that starts no legal sequence keeps its value in a lone low
            // surrogate, so that such a file name converts back unchanged.
            out.push_back(static_cast<WideChar>(0xDC00 + *p));
            // Skips just one byte, so decoding resumes at the next one.
            ++p;
            continue;
        }
        appendUtf16(out, cp);
        p += length;
    }
    return out;
}

}  // namespace BrySystem
