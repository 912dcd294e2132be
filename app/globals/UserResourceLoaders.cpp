/*
 * Turns file bytes into the objects that the user-resource cache holds (sample data, bitmaps,
 * fonts) and derives new bitmaps from cached ones. A loader takes the bytes and returns the object
 * with its size in bytes. The bitmap processor takes a spec instead: it splits off the source
 * entry, gets the source object through the cache and changes a copy. Bitmap, font and processing
 * errors are traced and still give an object, while errors from decoding sound pass to the caller.
 */
#include "UserResourceLoaders.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdlib>

#include "LogUtils.h"
#include "PelmorGUIUtils.h"
#include "ProductConstants.h"

void registerUserResourceLoaders(std::vector<tUserResourceLoader>& loaders,
                                 std::vector<tUserResourceProcessor>& processors) {
    loaders.assign({&loadBitmapUserResource, &loadFontUserResource, &loadSampleDataUserResource});
    processors.assign(6, &pelmorProcessBitmap);
}

// ---- Sample data ----

std::shared_ptr<iUserResourceBase> loadSampleDataUserResource(int32_t count, const uint8_t* bytes,
                                                              const std::string& /*path*/,
                                                              const std::string& /*params*/,
                                                              int32_t& size) {
    size = 0;
    std::vector<float> interleaved;
    int32_t channels = 0;
    int32_t sampleRate = 0;
    parseWav(count, bytes, interleaved, &channels, &sampleRate);

    auto data = std::make_shared<cPelmorSampleData>();
    // Whole frames only: 7 values in 2 channels give 3 frames, and the odd value at the end is
    // dropped. Zero channels give zero frames instead of a division by zero.
    const size_t frames = channels > 0 ? interleaved.size() / static_cast<size_t>(channels) : 0;
    // The buffer gets its final size before the loop takes pointers into it. A later resize could
    // move the samples and leave the entries of channelRanges dangling.
    data->samples.resize(frames * static_cast<size_t>(std::max(channels, 0)));
    float peak = 0.0f;
    float* out = data->samples.data();
    // Splits the interleaved values by channel: with 2 channels and 3 frames, values 0, 2 and 4
    // come first, then 1, 3 and 5.
    for (int32_t c = 0; c < channels; ++c) {
        float* first = out;
        for (size_t f = 0; f < frames; ++f) {
            // A NaN or infinite sample would make the whole file NaN or silent once scaled.
            float v = interleaved[static_cast<size_t>(channels) * f + c];
            if (!std::isfinite(v))
                v = 0.0f;
            *out++ = v;
            peak = std::max(peak, v);
        }
        data->channelRanges.push_back(first);
        data->channelRanges.push_back(out);
    }
    // Only a positive peak scales; silence or an all-negative file would make the gain
    // infinite or flip the signal.
    if (peak > 0.0f) {
        // A peak of 0.5 gives a gain of 1.516, which brings that sample to 0.758. One gain serves
        // all channels, so their balance stays the same.
        const float gain = 0.758f / peak;
        for (float& v : data->samples)
            v *= gain;
    }
    data->frames = static_cast<int32_t>(frames);
    data->channels = channels;
    data->sampleRate = sampleRate;
    const int64_t bytesUsed = static_cast<int64_t>(data->samples.size()) * 4;
    size = static_cast<int32_t>(std::min<int64_t>(bytesUsed, INT32_MAX));
    return data;
}

// ---- Bitmaps and fonts ----

namespace {

// Atomic because loads of different cache entries can run at the same time, each under its own
// entry's lock.
std::atomic<int64_t> gPixelDataSize{0};

int32_t imageBytes(const sdBitmap& bitmap) {
    return int32_t(std::min<int64_t>(int64_t(bitmap.getWidth()) * bitmap.getHeight() * 4,
                                     INT32_MAX));
}

// A command word as a decimal integer (strtol), kept inside int32.
int64_t wordValue(const std::string& word) {
    // strtol stops at the first character that is no digit, so "12px" reads as 12 and a word
    // without a leading number as 0.
    const long v = std::strtol(word.c_str(), nullptr, 10);
    return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
}

// The options of a bitmap or font file's name over the loaders' defaults.
struct sNameOptions {
    int32_t frames = 1;
    bool nineSlice = false;
    bool doubleRes = false;
    int32_t margin = 0;
    int32_t blendMode = 0;
};

sNameOptions readNameOptions(const std::string& path, int32_t defaultBlendMode) {
    sNameOptions o;
    o.blendMode = defaultBlendMode;
    parseBitmapName(path.c_str(), &o.frames, &o.nineSlice, &o.doubleRes, &o.margin, &o.blendMode);
    return o;
}

// Whether a w x h picture fits the image limits; traced when it does not.
bool fitsImageLimits(int64_t w, int64_t h, const std::string& spec) {
    if (w <= sdImageMaxSide && h <= sdImageMaxSide && w * h <= sdImageMaxPixels)
        return true;
    tracePrintf("pelmorProcessBitmap: %lld x %lld is beyond the image limits, the picture is kept: %s",
                static_cast<long long>(w), static_cast<long long>(h), spec.c_str());
    return false;
}

// Halves a strip of frames one frame at a time, so that every frame of an odd pixel height
// keeps its own rows.
void halveFrames(sdBitmap& image, int32_t frames) {
    const int32_t frameH = frames > 1 ? image.getHeight() / frames : image.getHeight();
    if (frames <= 1 || (frameH % 2 == 0 && image.getHeight() % frames == 0)) {
        image.halveResolution();
        return;
    }
    // Example with 3 frames in 15 rows: each frame has 5 rows, so halving the whole strip would
    // mix the last row of one frame with the first of the next. Halved alone, each gives 2 rows
    // and the new strip has 6.
    const int32_t w = image.getWidth(), halfW = w / 2, halfH = frameH / 2;
    sdBitmap strip, frame;
    const int32_t alpha = image.image->flags & sdImageHasAlpha;
    if (!strip.create(halfW, halfH * frames, alpha))
        return;
    for (int32_t f = 0; f < frames; ++f) {
        if (!frame.create(w, frameH, alpha))
            return;
        std::memcpy(frame.getPixels(), image.getPixels() + size_t(f) * frameH * w, size_t(frameH) * w * 4);
        frame.halveResolution();
        std::memcpy(strip.getPixels() + size_t(f) * halfH * halfW, frame.getPixels(), size_t(halfH) * halfW * 4);
    }
    const float scale = image.getScale();
    image.copyFrom(strip);
    image.setScale(scale);
}

}  // namespace

int64_t getLoadedPixelDataSize() { return gPixelDataSize.load(); }

std::shared_ptr<iUserResourceBase> loadBitmapUserResource(int32_t count, const uint8_t* bytes,
                                                          const std::string& path,
                                                          const std::string& /*params*/,
                                                          int32_t& size) {
    const sNameOptions o = readNameOptions(path, 0);
    const bool jpeg = path.size() > 3 && path.compare(path.size() - 3, 3, "jpg") == 0;
    if (count <= 0 || !bytes)
        tracePrintf("Bitmap resource could not be opened: %s", path.c_str());
    auto bitmap = std::make_shared<cPelmorGUIBitmap>(count, bytes, o.frames, o.nineSlice ? 1 : 0,
                                                     o.margin, o.blendMode, jpeg);
    if (count > 0 && bytes && !bitmap->image.image)
        tracePrintf("Bitmap resource could not be decoded: %s", path.c_str());
    size = imageBytes(bitmap->image);
    gPixelDataSize.fetch_add(size);
    if (o.doubleRes)
        bitmap->image.setScale(2.0f);
    return bitmap;
}

std::shared_ptr<iUserResourceBase> loadFontUserResource(int32_t count, const uint8_t* bytes,
                                                        const std::string& path,
                                                        const std::string& params,
                                                        int32_t& size) {
    const sNameOptions o = readNameOptions(path, 5);
    auto font = std::make_shared<cPelmorGUIFont>(nullptr, 0, o.blendMode);
    if (count <= 0 || !bytes) {
        tracePrintf("Font resource could not be opened: %s", path.c_str());
    } else if (!loadFontFromMemory(font->font, size_t(count), bytes, sdKeepSpacing,
                                   o.doubleRes ? 2.0f : 1.0f)) {
        tracePrintf("Font resource could not be decoded: %s", path.c_str());
        sdFontFree(font->font);
    } else if (params == kFontSmoothedTo2x && !o.doubleRes) {
        // The atlas smoothed to twice its size, as the default font is, so that text on a
        // double-resolution surface keeps its logical size.
        const sdImage& atlas = font->font->image;
        std::vector<uint32_t> doubled;
        sdScale2xSmooth(atlas.pixels, atlas.width, atlas.height, doubled);
        // Taken before createFromAtlas, since atlas refers to the image inside the font that the
        // call rebuilds.
        const int32_t w = atlas.width * 2, h = atlas.height * 2;
        if (doubled.empty() || !font->font->createFromAtlas(doubled.data(), w, h, sdKeepSpacing, 2.0f)) {
            tracePrintf("Font resource could not be doubled: %s", path.c_str());
            sdFontFree(font->font);
        }
    }
    size = std::max(count, 0);
    return font;
}

std::shared_ptr<iUserResourceBase> pelmorProcessBitmap(iPelmorGlobals& globals,
                                                       const std::string& spec, int32_t kind,
                                                       int32_t& size) {
    size = 0;
    std::shared_ptr<iSharedUserResource> sourceEntry;
    std::vector<std::string> words;
    splitProcessedResourceSpec(globals, spec, sourceEntry, words);
    // An empty word (a command without arguments, doubled spaces) is a missing one.
    words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
    std::shared_ptr<cPelmorGUIBitmap> source;
    // The cast gives null for a source of another type, which then takes the same error path as
    // one that failed to load.
    if (sourceEntry)
        source = std::dynamic_pointer_cast<cPelmorGUIBitmap>(sourceEntry->getResource(false));

    auto result = std::make_shared<cPelmorGUIBitmap>();
    // Nothing to derive from a source that did not load or decode: an empty bitmap.
    if (!source || !source->image.getPixels()) {
        tracePrintf("pelmorProcessBitmap error: %s", spec.c_str());
        return result;
    }
    sdBitmap& image = result->image;
    // The operations below change pixels in place, so they work on a copy; the cached source may
    // be in use elsewhere.
    image.copyFrom(source->image);
    result->frameCount = source->frameCount;
    result->nineSlice = source->nineSlice;
    result->margin = source->margin;
    result->blendMode = source->blendMode;

    // The default is for a word that is not there; a word without digits is there and counts as 0.
    auto word = [&](size_t i, int64_t missing) {
        return i < words.size() ? wordValue(words[i]) : missing;
    };
    switch (kind) {
    case 0:
    case 1: {
        const int64_t frames = std::max(source->frameCount, 1);
        int64_t w = word(0, 1);
        int64_t h = 0;
        if (words.size() > 1) {
            h = word(1, 0);
        } else {
            const int64_t logicalW = source->image.getLogicalWidth();
            // With the width alone given, the height follows from one frame's logical shape: a 100
            // x 240 source of 4 frames has 60 rows in each, so width 50 gives 50 * 60 / 100 = 30,
            // and 120 for the strip.
            h = logicalW > 0 ? w * (source->image.getLogicalHeight() / frames) / logicalW : 1;
        }
        h *= frames;
        // Clamped after the multiplication, so the height limit holds for the whole strip of
        // frames. Zero and negative sizes become 1.
        w = std::clamp<int64_t>(w, 1, 16000);
        h = std::clamp<int64_t>(h, 1, 16000);
        // Kind 1 makes twice the pixels at scale 2: 50 x 120 becomes 100 x 240 pixels with the
        // same logical size.
        const int32_t f = kind == 1 ? 2 : 1;
        if (!fitsImageLimits(w * f, h * f, spec))
            break;
        image.resize(int32_t(w) * f, int32_t(h) * f, true);
        image.setScale(float(f));
        break;
    }
    case 2: {
        static const float kDefaults[9] = {0, 1, 0, 1, 1, 1, 0, 0, 0};
        float p[9];
        // Words are percentages: 150 gives 1.5. Missing ones at the end take the defaults, so a
        // spec can stop early.
        for (size_t i = 0; i < 9; ++i)
            p[i] = i < words.size() ? float(wordValue(words[i])) * 0.01f : kDefaults[i];
        image.adjustColor(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
        break;
    }
    case 5: {
        float rgb[3];
        // The factor is 1/255, so 255 leaves a channel as it is and 128 multiplies it by about
        // 0.502.
        for (size_t i = 0; i < 3; ++i)
            rgb[i] = i < words.size() ? float(wordValue(words[i])) * 0.003921569f : 1.0f;
        image.adjustColor(0, 1, 0, rgb[0], rgb[1], rgb[2], 0, 0, 0);
        break;
    }
    case 4:
        if (!fitsImageLimits(int64_t(image.getWidth()) * 2, int64_t(image.getHeight()) * 2, spec))
            break;
        image.resize(image.getWidth() * 2, image.getHeight() * 2, false);
        image.setScale(2.0f);
        break;
    case 3: {
        const int64_t n = word(0, 1);
        const int32_t frames = std::max(result->frameCount, 1);
        for (int64_t i = 0; i < n; ++i) {
            // Stops at 2 pixels of width or of frame height whatever n says: a single 16 x 16
            // frame with n = 5 goes to 8, 4 and 2 and ends after three rounds.
            if (image.getWidth() <= 2 || image.getHeight() / frames <= 2)
                break;
            // The scale falls with the pixels so that the logical size stays: 200 x 100 at scale 2
            // and 100 x 50 at scale 1 both measure 100 x 50.
            const float scale = image.getScale();
            halveFrames(image, frames);
            image.setScale(scale * 0.5f);
        }
        break;
    }
    default:
        tracePrintf("pelmorProcessBitmap error: %s", spec.c_str());
        break;
    }
    size = imageBytes(image);
    return result;
}
