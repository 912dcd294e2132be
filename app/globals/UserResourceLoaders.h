#pragma once
// The loaders and processors of the user-resource cache (bitmap, font, sample data; the
// derived bitmaps), and the sample data that scripts and the GUI draw and play from.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DrawText.h"
#include "PelmorGlobals.h"

// A whole sound file, one channel after the other, scaled so that its largest sample value is
// 0.758 (kept as read when no sample is above 0); NaN and infinite samples are 0.
class cPelmorSampleData : public iUserResourceBase {
public:
    cPelmorSampleData() = default;
    // The channel ranges point into samples.
    cPelmorSampleData(const cPelmorSampleData&) = delete;
    cPelmorSampleData& operator=(const cPelmorSampleData&) = delete;

    // channel c's samples run from channelRanges[2c] to channelRanges[2c + 1].
    std::vector<float> samples;
    std::vector<float*> channelRanges;
    int32_t frames = 0;
    int32_t channels = 0;
    int32_t sampleRate = 0;
};

// Decodes a WAV or AIFF file. Decoding errors propagate (an empty or unknown file throws
// "parseWav UNKNOWN FORMAT"); size is frames × channels × 4.
std::shared_ptr<iUserResourceBase> loadSampleDataUserResource(int32_t count, const uint8_t* bytes,
                                                              const std::string& path,
                                                              const std::string& params,
                                                              int32_t& size);

// A font of the window: the drawing library's font (none when its atlas did not load) and the
// blend mode of its text.
class cPelmorGUIFont : public iUserResourceBase {
public:
    cPelmorGUIFont(sdFont* loaded, int32_t zero, int32_t mode)
        : font(loaded), unused(zero), blendMode(mode) {}
    ~cPelmorGUIFont() override { sdFontFree(font); }
    cPelmorGUIFont(const cPelmorGUIFont&) = delete;
    cPelmorGUIFont& operator=(const cPelmorGUIFont&) = delete;

    sdFont* font = nullptr;
    int32_t unused = 0;
    int32_t blendMode = 5;
};

// Keeps a cached resource and its loaded object alive for a scope, so that a purge cannot
// free the object while it is used; loaded is empty when the entry is, or holds another type.
template <class T>
class cUseCachedResourceInScope {
public:
    cUseCachedResourceInScope(std::shared_ptr<iSharedUserResource> shared, bool reload)
        : resource(std::move(shared)) {
        if (resource)
            loaded = std::dynamic_pointer_cast<T>(resource->getResource(reload));
    }

    std::shared_ptr<iSharedUserResource> resource;
    std::shared_ptr<T> loaded;
};

// Bytes of bitmap pixels the bitmap loader has decoded in this process; it only grows.
int64_t getLoadedPixelDataSize();

// Bitmap files (PNG, BMP, TGA; JPEG when the path ends in "jpg") with the options of their
// names. A file that cannot be opened or decoded gives a bitmap without an image (traced);
// size is width x height x 4.
std::shared_ptr<iUserResourceBase> loadBitmapUserResource(int32_t count, const uint8_t* bytes,
                                                          const std::string& path,
                                                          const std::string& params,
                                                          int32_t& size);
// The parameters of a font entry made for double-resolution surfaces from a normal atlas.
inline const std::string kFontSmoothedTo2x = "smooth2x";

// Font atlases; scale 2 for a "_2x" name, the blend mode of the name (5 when none). With
// kFontSmoothedTo2x a normal atlas is smoothed to twice its size at scale 2 (sdScale2xSmooth).
// A file that cannot be opened or decoded gives a font object without a font (traced); size is
// the file's byte count.
std::shared_ptr<iUserResourceBase> loadFontUserResource(int32_t count, const uint8_t* bytes,
                                                        const std::string& path,
                                                        const std::string& params,
                                                        int32_t& size);
// Derived bitmaps: kind 0 resize, 1 resize at double resolution, 2 colour adjust, 3 halve
// (frame by frame), 4 double, 5 colour multiply, with the spec's command words as decimal
// integers (empty words are missing ones). A size beyond the image limits keeps the source
// picture and its scale (traced).
std::shared_ptr<iUserResourceBase> pelmorProcessBitmap(iPelmorGlobals& globals,
                                                       const std::string& spec, int32_t kind,
                                                       int32_t& size);
