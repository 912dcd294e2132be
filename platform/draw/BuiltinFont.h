#pragma once
// The built-in 9-pixel font: a 1136 x 12 atlas of one bit per pixel, pixel n (row-major) in
// bit n % 32 of word n / 32. Glyphs stand side by side in the atlas order of the font record
// (127, 32, 33..126, 160..255), one ink-free column apart; capitals span rows 3 to 9.
#include <cstdint>

constexpr int32_t sdBuiltinAtlasWidth = 1136;
constexpr int32_t sdBuiltinAtlasHeight = 12;
constexpr int32_t sdBuiltinAtlasWords = sdBuiltinAtlasWidth * sdBuiltinAtlasHeight / 32;

// The packed atlas (sdBuiltinAtlasWords words), built once on first use.
const uint32_t* sdBuiltinFontBits();
