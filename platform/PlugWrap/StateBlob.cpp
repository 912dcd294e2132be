#include "StateBlob.h"

#include <cstring>
#include <utility>

namespace PlugWrap {

namespace {

const char kMagic[4] = {'P', 'E', 'L', 'M'};

// A text's bytes up to its first zero byte: the blob has no way to hold one.
void appendText(std::vector<uint8_t>& blob, const std::string& text) {
    const size_t length = std::strlen(text.c_str());
    blob.insert(blob.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
    blob.push_back(0);
}

}  // namespace

std::vector<uint8_t> makeStateBlob(const tStateMap& state) {
    size_t size = sizeof(kMagic);
    for (const auto& entry : state)
        size += entry.first.size() + entry.second.size() + 2;
    std::vector<uint8_t> blob;
    blob.reserve(size);
    blob.insert(blob.end(), kMagic, kMagic + sizeof(kMagic));
    for (const auto& entry : state) {
        appendText(blob, entry.first);
        appendText(blob, entry.second);
    }
    return blob;
}

bool parseStateBlob(const uint8_t* bytes, size_t size, tStateMap& state, std::string& error) {
    if (bytes == nullptr || size < 6) {
        error = "setStateInformation Failed, to small";
        return false;
    }
    if (std::memcmp(bytes, kMagic, sizeof(kMagic)) != 0) {
        error = "setStateInformation Failed, not magic PELM";
        return false;
    }
    // Built aside so that a refused blob leaves the caller's map as it was.
    tStateMap parsed;
    std::string key;
    size_t count = 0;
    size_t start = sizeof(kMagic);
    for (;;) {
        const void* zero = std::memchr(bytes + start, 0, size - start);
        if (zero == nullptr)
            break;  // bytes after the last zero byte end no string
        const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes);
        std::string text(reinterpret_cast<const char*>(bytes + start), end - start);
        if (count % 2 == 0)
            key = std::move(text);
        else
            parsed[key] = std::move(text);  // a repeated key takes the later value
        ++count;
        start = end + 1;
        if (start >= size)
            break;
    }
    if (count % 2 != 0) {
        error = "setStateInformation Failed, odd ending, count = " + std::to_string(count) +
                ", missing value: " + key;
        return false;
    }
    state = std::move(parsed);
    error.clear();
    return true;
}

}  // namespace PlugWrap
