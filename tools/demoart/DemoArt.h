#pragma once
// The demo window's artwork, drawn from code: the built-in 9-pixel font as atlas fonts for
// scale 1 and 2, and the window's background panel at both resolutions.
#include <string>

#include "PngWriter.h"

namespace demoart {

// The background's size in logical pixels (the demo window's size).
constexpr int kBackWidth = 800;
constexpr int kBackHeight = 500;

// The built-in font laid out as an atlas font read at scale 1 (sdBuiltinFontAtlas).
sPngPixels fontAtlas1x();

// The picture at twice the size, diagonals smoothed and strokes kept whole (sdScale2xSmooth).
sPngPixels scale2x(const sPngPixels& in);

// The atlas read at scale 2: the scale-1 atlas through scale2x, so that every glyph keeps its
// columns, rows and advance in logical units.
sPngPixels fontAtlas2x();

// The background at scale 1 or 2 (kBackWidth x kBackHeight logical pixels): a vertical charcoal
// gradient with faint horizontal brushing and grain, drawn at the scale's own resolution from
// fixed seeds. Opaque.
sPngPixels background(int scale);

// Writes gen_font9.png, gen_font9_2x.png, gen_back.png and gen_back_2x.png into the folder.
// Throws std::runtime_error (the folder is missing, a file cannot be written).
void writeDemoArt(const std::string& folder);

}  // namespace demoart
