#pragma once
// Small helpers shared by the portability library's own sources (not for other code):
// system error texts and the UTF-16 <-> UTF-8 conversion used at every system call.
#include <cstdint>
#include <string>

#include "WideString.h"

namespace BrySystem {

// The system's text for an errno value, or "" when the system has none.
std::string errorText(int32_t code);

// message + (code != 0 ? [" : " + system text] + " [" + code + "]" : "").
std::string appendErrorCode(const std::string& message, int32_t code);

// UTF-16 to UTF-8 for system calls. A lone surrogate U+DC80..U+DCFF stands for the raw byte
// 0x80..0xFF (how undecodable file names come back from the system); other lone surrogates
// become U+FFFD.
std::string toUtf8(const WideString& text);

// UTF-8 from the system to UTF-16; a byte that is not part of a valid sequence becomes the
// lone surrogate U+DC00 + byte, so every name found on disk can be addressed again.
WideString fromUtf8(const std::string& text);

}  // namespace BrySystem
