#include "UserResourceLoaders.h"

#include <algorithm>
#include <atomic>
#include <climits>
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
    const size_t frames = channels > 0 ? interleaved.size() / static_cast<size_t>(channels) : 0;
    data->samples.resize(frames * static_cast<size_t>(std::max(channels, 0)));
    float peak = 0.0f;
    float* out = data->samples.data();
    for (int32_t c = 0; c < channels; ++c) {
        float* first = out;
        for (size_t f = 0; f < frames; ++f) {
            const float v = interleaved[static_cast<size_t>(channels) * f + c];
            *out++ = v;
            peak = std::max(peak, v);
        }
        data->channelRanges.push_back(first);
        data->channelRanges.push_back(out);
    }
    // Only a positive peak scales; silence or an all-negative file would make the gain
    // infinite or flip the signal.
    if (peak > 0.0f) {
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

std::atomic<int64_t> gPixelDataSize{0};

int32_t imageBytes(const sdBitmap& bitmap) {
    return int32_t(std::min<int64_t>(int64_t(bitmap.getWidth()) * bitmap.getHeight() * 4,
                                     INT32_MAX));
}

// A command word as a decimal integer (strtol), kept inside int32.
int64_t wordValue(const std::string& word) {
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
                                                        const std::string& /*params*/,
                                                        int32_t& size) {
    const sNameOptions o = readNameOptions(path, 5);
    auto font = std::make_shared<cPelmorGUIFont>(nullptr, 0, o.blendMode);
    if (count <= 0 || !bytes) {
        tracePrintf("Font resource could not be opened: %s", path.c_str());
    } else if (!loadFontFromMemory(font->font, size_t(count), bytes, sdKeepSpacing,
                                   o.doubleRes ? 2.0f : 1.0f)) {
        tracePrintf("Font resource could not be decoded: %s", path.c_str());
        sdFontFree(font->font);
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
    std::shared_ptr<cPelmorGUIBitmap> source;
    if (sourceEntry)
        source = std::dynamic_pointer_cast<cPelmorGUIBitmap>(sourceEntry->getResource(false));

    auto result = std::make_shared<cPelmorGUIBitmap>();
    // Nothing to derive from a source that did not load or decode: an empty bitmap.
    if (!source || !source->image.getPixels()) {
        tracePrintf("pelmorProcessBitmap error: %s", spec.c_str());
        return result;
    }
    sdBitmap& image = result->image;
    image.copyFrom(source->image);
    result->frameCount = source->frameCount;
    result->nineSlice = source->nineSlice;
    result->margin = source->margin;
    result->blendMode = source->blendMode;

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
            h = logicalW > 0 ? w * (source->image.getLogicalHeight() / frames) / logicalW : 1;
        }
        h *= frames;
        w = std::clamp<int64_t>(w, 1, 16000);
        h = std::clamp<int64_t>(h, 1, 16000);
        const int32_t f = kind == 1 ? 2 : 1;
        image.resize(int32_t(w) * f, int32_t(h) * f, true);
        image.setScale(float(f));
        break;
    }
    case 2: {
        static const float kDefaults[9] = {0, 1, 0, 1, 1, 1, 0, 0, 0};
        float p[9];
        for (size_t i = 0; i < 9; ++i)
            p[i] = i < words.size() ? float(wordValue(words[i])) * 0.01f : kDefaults[i];
        image.adjustColor(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
        break;
    }
    case 5: {
        float rgb[3];
        for (size_t i = 0; i < 3; ++i)
            rgb[i] = i < words.size() ? float(wordValue(words[i])) * 0.003921569f : 1.0f;
        image.adjustColor(0, 1, 0, rgb[0], rgb[1], rgb[2], 0, 0, 0);
        break;
    }
    case 4:
        image.resize(image.getWidth() * 2, image.getHeight() * 2, false);
        image.setScale(2.0f);
        break;
    case 3: {
        const int64_t n = !words.empty() && !words[0].empty() ? wordValue(words[0]) : 1;
        for (int64_t i = 0; i < n; ++i) {
            if (image.getWidth() <= 2 || image.getHeight() <= 2)
                break;
            const float scale = image.getScale();
            image.halveResolution();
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
