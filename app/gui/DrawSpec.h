#pragma once
// The draw spec: the flat float array that the GUI script's draw() leaves, made of records
// (an opcode 1000 to 1020 and its operands) that the interpreter turns into drawing-library
// calls on the window bitmap. Records that plot data read rows of the Model store.
//
// Script numbers are not trusted: a record that does not end inside the array or carries a
// negative or absurd count stops the walk with one trace; row operands and stored row
// indices outside the store skip their record; non-finite operands never reach an int
// conversion. An unknown opcode, a font id past the font list and an odd bitmap or font id
// throw std::runtime_error, which ends the draw pass.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DrawImage.h"

struct sdFont;
class cPelmorGUIBitmap;
class cPelmorGUIFont;
namespace Model {
class iStore;
}

// What the interpreter needs from the window. Entries are indexes into the window's bitmap
// and font lists after the choice of the normal or double-resolution variant.
class iDrawSpecResources {
public:
    virtual bool isRetina() const = 0;
    // The loaded resource of a list entry, held while the record draws; null when the entry
    // does not exist or did not load.
    virtual std::shared_ptr<cPelmorGUIBitmap> getBitmapEntry(int32_t entry) = 0;
    virtual int32_t getFontCount() const = 0;
    virtual std::shared_ptr<cPelmorGUIFont> getFontEntry(int32_t entry) = 0;
    // The font of records that name none; may be null.
    virtual const sdFont* getDefaultFont() const = 0;
    // The store the data plots read; null draws no plots.
    virtual Model::iStore* getStore() const = 0;

protected:
    ~iDrawSpecResources() = default;
};

// The synthetic spectrum of record 1012: a noise table built once, then a profile and a
// curve per record.
class cSynthSpectrum {
public:
    static constexpr int32_t kTableSize = 3000;
    static constexpr int32_t kPoints = 500;

    void buildNoiseTable();
    void buildProfile(int32_t points, float roll2, float smooth, float damp, int32_t variant);
    // Fills the curve of the given number of points (at most 499) from the profile.
    void buildCurve(int32_t points, float mix, float pitch, float decay, float oddOffset);

    bool isInitialised() const { return fInitialised; }
    const float* getNoise() const { return fNoise; }
    const float* getProfile() const { return fProfile; }
    const float* getCurve() const { return fCurve; }

private:
    bool fInitialised = false;
    float fNoise[kTableSize] = {};
    float fProfile[kPoints] = {};
    float fCurve[kPoints] = {};
};

// The 15-bit linear congruential generator the spectrum's noise is made with; private so
// that nothing else on the GUI thread shifts its sequence.
class cSpecRandom {
public:
    explicit cSpecRandom(uint32_t seed) : fState(seed) {}
    int32_t next() {
        fState = fState * 214013u + 2531011u;
        return int32_t((fState >> 16) & 0x7FFF);
    }

private:
    uint32_t fState;
};

class cDrawSpecInterpreter {
public:
    // Clip pushes kept at most; a script that never pops loses its oldest entries.
    static constexpr size_t kMaxClipStack = 4096;

    // Draws the n floats of spec into surface within the clip the caller set. Throws
    // std::runtime_error for an unknown opcode or a bad font or bitmap id, leaving what was
    // drawn so far.
    void draw(int32_t n, const float* spec, sdBitmap& surface, iDrawSpecResources& res);

    // The draw pass's copy of the script's floats, kept between passes.
    std::vector<float>& getFloatBuffer() { return fFloatBuffer; }
    // Clip pushes not popped yet (at most kMaxClipStack).
    size_t getClipDepth() const { return fClipDepth; }
    const cSynthSpectrum& getSpectrum() const { return fSpecDrawer; }

private:
    struct sContext {
        sdBitmap& surface;
        iDrawSpecResources& res;
    };

    void drawBitmap(sContext& c, const float* op);
    void drawTextRecord(sContext& c, const float* op, bool wrapped, int32_t k);
    void pushClip(sContext& c, const float* op);
    void popClip(sContext& c);
    void pixelDegrade(sContext& c, const float* op);
    void drawBars(sContext& c, const float* op, int32_t bars);

    // Data plots (DrawSpecPlots.cpp).
    void drawSpectrum(sContext& c, const float* op);
    void drawMidiMarks(sContext& c, const float* op);
    void drawBeatGrid(sContext& c, const float* op);
    void drawHistory(sContext& c, const float* op);
    void drawLevelBars(sContext& c, const float* op);
    void drawSampleAnalysis(sContext& c, const float* op);
    void drawRadialPlot(sContext& c, const float* op);

    std::vector<sdRect> fClipRing;
    size_t fClipOldest = 0, fClipDepth = 0;
    std::vector<float> fFloatBuffer;
    cSynthSpectrum fSpecDrawer;
    // Scratch reused between records.
    std::string fText;
    std::vector<int32_t> fRows[3];
    std::vector<float> fValues[3];
};

// Operand conversions shared by the records.
namespace drawspec {
// Truncation toward zero, saturated to +-2^28 (NaN 0), so that sums of a few stay in int32.
int32_t toInt(float v);
// A colour operand as 0xRRGGBB.
uint32_t toColour(float v);
// An alpha operand 0..1 as (int)(alpha * 255).
int32_t toAlpha(float v);
// UTF-8 to the Latin-1 bytes the fonts draw, for text records and text extents alike:
// characters beyond Latin-1 become the byte 1. byteAt(j) gives code unit j of count; false
// when a sequence runs past the end.
template <class ByteAt>
bool latin1FromUtf8(int64_t count, ByteAt byteAt, std::string& out) {
    out.clear();
    int64_t j = 0;
    while (j < count) {
        const int32_t b = byteAt(j++);
        if (b < 0x80) {
            out.push_back(char(b));
        } else if (b & 0x20) {
            out.push_back('\1');
            j += ((b & 0x10) | 0x20) >> 4;
        } else {
            const int32_t next = j < count ? byteAt(j) : 0;
            ++j;
            const int32_t code = ((b & 0x1F) << 6) + (next & 0x3F);
            out.push_back(code <= 0xFF ? char(code) : '\1');
        }
    }
    return j == count;
}
}  // namespace drawspec
