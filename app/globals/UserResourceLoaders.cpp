#include "UserResourceLoaders.h"

#include <algorithm>
#include <climits>

#include "LogUtils.h"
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

// ---- Bitmaps and fonts: need the drawing library ----

namespace {

std::shared_ptr<iUserResourceBase> unavailable(const std::string& pathOrSpec, int32_t& size) {
    size = 0;
    tracePrintf("User resource kind not available yet: %s", pathOrSpec.c_str());
    return nullptr;
}

}  // namespace

std::shared_ptr<iUserResourceBase> loadBitmapUserResource(int32_t, const uint8_t*,
                                                          const std::string& path,
                                                          const std::string&, int32_t& size) {
    return unavailable(path, size);
}

std::shared_ptr<iUserResourceBase> loadFontUserResource(int32_t, const uint8_t*,
                                                        const std::string& path,
                                                        const std::string&, int32_t& size) {
    return unavailable(path, size);
}

std::shared_ptr<iUserResourceBase> pelmorProcessBitmap(iPelmorGlobals&, const std::string& spec,
                                                       int32_t, int32_t& size) {
    return unavailable(spec, size);
}
