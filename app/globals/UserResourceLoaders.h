#pragma once
// The loaders and processors of the user-resource cache (bitmap, font, sample data; the
// derived bitmaps), and the sample data that scripts and the GUI draw and play from.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PelmorGlobals.h"

// A whole sound file, one channel after the other, scaled so that its largest sample value is
// 0.758 (kept as read when no sample is above 0).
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

// Bitmap and font loading and the bitmap processor need the drawing library; until it is
// linked they trace "User resource kind not available yet: " with the path or spec and give
// nothing (size 0).
std::shared_ptr<iUserResourceBase> loadBitmapUserResource(int32_t count, const uint8_t* bytes,
                                                          const std::string& path,
                                                          const std::string& params,
                                                          int32_t& size);
std::shared_ptr<iUserResourceBase> loadFontUserResource(int32_t count, const uint8_t* bytes,
                                                        const std::string& path,
                                                        const std::string& params,
                                                        int32_t& size);
std::shared_ptr<iUserResourceBase> pelmorProcessBitmap(iPelmorGlobals& globals,
                                                       const std::string& spec, int32_t kind,
                                                       int32_t& size);
