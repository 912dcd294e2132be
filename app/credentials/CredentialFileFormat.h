#pragma once
// The text of one stored login: a header line, then the user id and the token as hexadecimal
// bytes, one line each. Hex keeps any byte (line ends, zero bytes, 0x80 and up) unambiguous.
// Header-only so that the fuzz target can drive the parser without the store's library.
#include <cstddef>
#include <string>
#include <utility>

#include "UserCredentials.h"

namespace credentialfile {

inline constexpr const char* kHeaderLine = "credentials 1\n";
inline constexpr const char* kUserIdKey = "userid ";
inline constexpr const char* kTokenKey = "token ";
// A login file larger than this is not one of ours.
inline constexpr size_t kMaxFileSize = 64 * 1024;

inline void appendHex(std::string& out, const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

inline std::string format(const cUserCredentials& login) {
    std::string text = kHeaderLine;
    text += kUserIdKey;
    appendHex(text, login.userId);
    text += '\n';
    text += kTokenKey;
    appendHex(text, login.token);
    text += '\n';
    return text;
}

namespace detail {

// Reads "key<hex>\n" at `at`; advances past the line.
inline bool readLine(const char* data, size_t size, size_t& at, const std::string& key,
                     std::string& out) {
    if (size - at < key.size() || key.compare(0, key.size(), data + at, key.size()) != 0)
        return false;
    size_t pos = at + key.size();
    std::string bytes;
    while (pos < size && data[pos] != '\n') {
        if (pos + 1 >= size)
            return false;
        const int high = hexValue(data[pos]);
        const int low = hexValue(data[pos + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<char>(high * 16 + low));
        pos += 2;
    }
    if (pos >= size)
        return false;
    at = pos + 1;
    out.swap(bytes);
    return true;
}

}  // namespace detail

// False for anything but exactly what `format` writes (the login is then left untouched).
inline bool parse(const char* data, size_t size, cUserCredentials& login) {
    if (data == nullptr || size > kMaxFileSize)
        return false;
    const std::string header = kHeaderLine;
    if (size < header.size() || header.compare(0, header.size(), data, header.size()) != 0)
        return false;
    size_t at = header.size();
    cUserCredentials read;
    if (!detail::readLine(data, size, at, kUserIdKey, read.userId) ||
        !detail::readLine(data, size, at, kTokenKey, read.token) || at != size)
        return false;
    login = std::move(read);
    return true;
}

}  // namespace credentialfile
