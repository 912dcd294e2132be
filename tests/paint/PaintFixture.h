#pragma once
// A window stand-in for draw-spec tests: a surface at scale 1 or 2, a few bitmaps and
// fonts in normal/double-resolution pairs, the built-in default font and a small store.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DrawSpec.h"
#include "DrawText.h"
#include "Model.h"
#include "PelmorGUIUtils.h"
#include "UserResourceLoaders.h"

namespace painttest {

constexpr uint32_t kBackground = 0xFF202830u;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Solid frames stacked vertically, each frame its own colour.
inline std::shared_ptr<cPelmorGUIBitmap> makeFrames(int32_t w, int32_t frameH, std::initializer_list<uint32_t> colours,
                                                    float scale) {
    auto b = std::make_shared<cPelmorGUIBitmap>();
    const int32_t frames = int32_t(colours.size());
    // Opaque pictures: blits copy them exactly.
    b->image.create(int32_t(w * scale), int32_t(frameH * frames * scale), 0);
    b->image.setScale(scale);
    int32_t f = 0;
    for (uint32_t c : colours) {
        const int32_t rows = int32_t(frameH * scale);
        for (int32_t y = 0; y < rows; ++y)
            for (int32_t x = 0; x < int32_t(w * scale); ++x)
                b->image.getPixels()[size_t(f * rows + y) * b->image.getWidth() + x] = 0xFF000000u | c;
        ++f;
    }
    b->frameCount = frames;
    return b;
}

// A framed square for nine slices: border colour on the outer 3 pixels, centre colour inside.
inline std::shared_ptr<cPelmorGUIBitmap> makeNineSlice(float scale) {
    auto b = std::make_shared<cPelmorGUIBitmap>();
    const int32_t side = int32_t(12 * scale), border = int32_t(3 * scale);
    b->image.create(side, side, 0);
    b->image.setScale(scale);
    for (int32_t y = 0; y < side; ++y)
        for (int32_t x = 0; x < side; ++x) {
            const bool edge = x < border || y < border || x >= side - border || y >= side - border;
            b->image.getPixels()[size_t(y) * side + x] = edge ? 0xFFE0C040u : 0xFF3060A0u;
        }
    b->nineSlice = 1;
    return b;
}

class cFakeResources : public iDrawSpecResources {
public:
    // Bitmaps: 0 four frames (red, green, blue, white) of 10 x 8; 2 nine-slice; 4 a 6 x 6
    // square with margin 2; 6 an entry without pixels. Fonts: 0 built-in, 2 a font without
    // glyphs. Each id + 1 is the double-resolution entry.
    cFakeResources() : fStore(Model::createStore(4096)) {
        for (float s : {1.0f, 2.0f})
            fBitmaps.push_back(makeFrames(10, 8, {0xE03020, 0x30C040, 0x3050E0, 0xF0F0F0}, s));
        for (float s : {1.0f, 2.0f})
            fBitmaps.push_back(makeNineSlice(s));
        for (float s : {1.0f, 2.0f}) {
            auto b = makeFrames(6, 6, {0xC0A020}, s);
            b->margin = 2;
            fBitmaps.push_back(b);
        }
        fBitmaps.push_back(std::make_shared<cPelmorGUIBitmap>());
        fBitmaps.push_back(std::make_shared<cPelmorGUIBitmap>());
        for (int i = 0; i < 2; ++i) {
            sdFont* font = nullptr;
            sdFontCreateBuiltIn(font);
            fFonts.push_back(std::make_shared<cPelmorGUIFont>(font, 0, 5));
        }
        for (int i = 0; i < 2; ++i)
            fFonts.push_back(std::make_shared<cPelmorGUIFont>(new sdFont(), 0, 5));
        sdFontCreateBuiltIn(fDefault);
    }
    ~cFakeResources() { sdFontFree(fDefault); }

    bool isRetina() const override { return fRetina; }
    std::shared_ptr<cPelmorGUIBitmap> getBitmapEntry(int32_t entry) override {
        return entry >= 0 && size_t(entry) < fBitmaps.size() ? fBitmaps[size_t(entry)] : nullptr;
    }
    int32_t getFontCount() const override { return int32_t(fFonts.size()); }
    std::shared_ptr<cPelmorGUIFont> getFontEntry(int32_t entry) override {
        return entry >= 0 && size_t(entry) < fFonts.size() ? fFonts[size_t(entry)] : nullptr;
    }
    const sdFont* getDefaultFont() const override { return fDefault; }
    Model::iStore* getStore() const override { return fStore.get(); }

    Model::tStorePtr fStore;
    bool fRetina = false;
    std::vector<std::shared_ptr<cPelmorGUIBitmap>> fBitmaps;
    std::vector<std::shared_ptr<cPelmorGUIFont>> fFonts;
    sdFont* fDefault = nullptr;

    // A float row and its index.
    int32_t floatRow(const std::string& name, float v) {
        const int32_t row = fStore->findOrCreate(name, 0);
        fStore->setFloat(row, v);
        return row;
    }
    // A row holding the given 32-bit ints as raw data.
    int32_t intsRow(const std::string& name, const std::vector<int32_t>& ints) {
        const int32_t row = fStore->findOrCreate(name, 1);
        fStore->setData(row, ints.data(), int32_t(ints.size() * sizeof(int32_t)));
        return row;
    }
    // Rows holding the values, and a row listing them after `header` leading indices.
    int32_t valuesRow(const std::string& name, const std::vector<float>& values, std::vector<int32_t> header = {}) {
        std::vector<int32_t> rows = header;
        for (size_t k = 0; k < values.size(); ++k)
            rows.push_back(floatRow(name + "_" + std::to_string(k), values[k]));
        return intsRow(name + "List", rows);
    }
    // A history "Conf" row: size max, size and current index rows, then one row per entry.
    int32_t historyRow(const std::string& name, const std::vector<float>& values, int32_t pos) {
        const int32_t sizeMax = floatRow(name + ".SizeMax", float(values.size()));
        const int32_t size = floatRow(name + ".Size", float(values.size()));
        const int32_t index = floatRow(name, float(pos));
        return valuesRow(name, values, {sizeMax, size, index});
    }
};

// A surface of w x h logical units at the scale, filled with kBackground.
inline void makeSurface(sdBitmap& s, int32_t w, int32_t h, float scale) {
    s.create(int32_t(w * scale), int32_t(h * scale), sdImageHasAlpha);
    s.setScale(scale);
    std::fill(s.getPixels(), s.getPixels() + size_t(s.getWidth()) * s.getHeight(), kBackground);
}

// A draw spec under construction.
struct sSpec {
    std::vector<float> f;
    sSpec& add(std::initializer_list<float> values) {
        f.insert(f.end(), values);
        return *this;
    }
    // A 1001 or 1013 record whose text floats are the given bytes.
    sSpec& text(float opcode, float x, float y, float w, float h, float font, uint32_t colour, float alpha,
                float align, float spacing, const std::vector<int32_t>& bytes) {
        add({opcode, x, y, w, h, font, float(colour), alpha, align, spacing, float(bytes.size())});
        for (int32_t b : bytes)
            f.push_back(float(b));
        return *this;
    }
    sSpec& text(float opcode, float x, float y, float w, float h, float font, uint32_t colour, float alpha,
                float align, const std::string& s) {
        std::vector<int32_t> bytes;
        for (unsigned char ch : s)
            bytes.push_back(ch);
        return text(opcode, x, y, w, h, font, colour, alpha, align, 0, bytes);
    }
    int32_t n() const { return int32_t(f.size()); }
};

inline uint32_t pixelAt(const sdBitmap& s, int32_t x, int32_t y) {
    return s.getPixels()[size_t(y) * s.getWidth() + x];
}

// Bounding box (pixels) of what differs from kBackground; w 0 when nothing does.
struct sBox {
    int32_t x = 0, y = 0, w = 0, h = 0;
};
inline sBox changedBox(const sdBitmap& s) {
    int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    for (int32_t y = 0; y < s.getHeight(); ++y)
        for (int32_t x = 0; x < s.getWidth(); ++x)
            if (pixelAt(s, x, y) != kBackground) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
    if (x1 < 0)
        return {};
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}
inline int32_t changedCount(const sdBitmap& s) {
    int32_t n = 0;
    for (int32_t i = 0; i < s.getWidth() * s.getHeight(); ++i)
        n += s.getPixels()[i] != kBackground;
    return n;
}

}  // namespace painttest
