#pragma once
// The demo window's artwork, drawn from code: the built-in 9-pixel font as atlas fonts for
// scale 1 and 2, and the window's background panel at both resolutions.
#include <string>

#include "PngWriter.h"

namespace demoart {

// The background's size in logical pixels (the demo window's size).
constexpr int kBackWidth = 800;
constexpr int kBackHeight = 500;

// The built-in font's glyphs, their pixels as they are, laid out as an atlas font read at
// scale 1: the first glyph after the 32-column margin (letter spacing 0) and the space one
// column wider, since atlas fonts take one pixel off it.
sPngPixels fontAtlas1x();

// The picture at twice the size by the Scale2x rule, applied to the background (the top-left
// pixel's colour) only: a background pixel becomes four quarters, and a quarter takes the
// colour of the two neighbours it touches when they agree and each differs from the neighbour
// opposite it. That fills
// the steps of diagonals and rounds inner corners, while strokes stay whole: plain Scale2x
// also cuts the outer corners of strokes, which turns a 9-pixel D into an O. Edges repeat
// their outer pixels.
sPngPixels scale2x(const sPngPixels& in);

// The atlas read at scale 2: the scale-1 atlas through scale2x, so that every glyph keeps its
// columns, rows and advance in logical units.
sPngPixels fontAtlas2x();

// The background at scale 1 or 2 (kBackWidth x kBackHeight logical pixels): a vertical charcoal
// gradient with faint horizontal brushing and grain, drawn at the scale's own resolution from
// fixed seeds. Opaque.
sPngPixels background(int scale);

// Writes gen_font9.png, gen_font9_2x.png, gen_back.png and gen_back_2x.png into the folder.
// Throws std::runtime_error (the folder is missing) or xPngException (a file cannot be written).
void writeDemoArt(const std::string& folder);

}  // namespace demoart
