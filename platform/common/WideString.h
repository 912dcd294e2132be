#pragma once
// Wide text in this program is UTF-16 code units whatever the platform's
// wchar_t width; convert to UTF-8 at every system call.
#include <cstdint>
#include <string>

using WideString = std::u16string;
using WideChar = char16_t;

// Decodes one well-formed UTF-8 sequence at p (shortest form, no surrogates, at
// most U+10FFFF) into cp: its length in bytes, or 0 when the bytes at p are not one.
inline int decodeUtf8Sequence(const unsigned char* p, const unsigned char* end, uint32_t& cp)
{
    if (p >= end)
        return 0;
    const unsigned c = *p;
    int trail;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        trail = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        trail = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        trail = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (end - p <= trail)
        return 0;
    for (int i = 1; i <= trail; ++i) {
        const unsigned t = p[i];
        if ((t & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (t & 0x3F);
    }
    const bool overlong = (trail == 2 && cp < 0x800) || (trail == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return trail + 1;
}

// Appends a code point (at most U+10FFFF) as one or two UTF-16 units.
inline void appendUtf16(WideString& out, uint32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<WideChar>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<WideChar>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<WideChar>(cp));
    }
}
