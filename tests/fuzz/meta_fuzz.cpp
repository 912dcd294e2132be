// Meta texts of float parameters: parse (with and without their strings, and over a meta
// already filled), then every taper and display path over a few normalised values.
#include <cmath>
#include <limits>
#include <string_view>

#include "FuzzSupport.h"
#include "Model.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string terminated = fuzz::asText(data, size);
    float numbers[8];
    int32_t end = 0;
    (void)Model::parseMetaNumbers(text, numbers, 8, &end);
    (void)Model::parseMetaNumbers(terminated.c_str(), numbers, 3, &end);

    for (bool strings : {true, false}) {
        Model::cMetaData meta;
        Model::cMetaData::parse(text, meta, strings);
        Model::cMetaData::parse(terminated.c_str(), meta, strings);  // an update of a filled meta
        const float xs[] = {0.0f, 0.25f, 0.5f, 1.0f, -0.5f, 2.0f,
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
        std::string out;
        for (float x : xs) {
            Model::cMetaData::formatValue(meta, out, x);
            const float v = meta.toValue(x);
            (void)meta.fromValue(v);
            (void)meta.fromValue(x);
        }
        (void)Model::makeMetaString(meta.defaultValue, meta.taper.kind, meta.taper.min, meta.taper.max,
                                    meta.taper.mid, meta.format ? meta.format->c_str() : nullptr);
    }
    return 0;
}
