#pragma once
// Wide text in this program is UTF-16 code units whatever the platform's
// wchar_t width; convert to UTF-8 at every system call.
#include <string>

using WideString = std::u16string;
using WideChar = char16_t;
