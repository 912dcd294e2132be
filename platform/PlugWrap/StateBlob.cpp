#include "StateBlob.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace PlugWrap {

namespace {

const char kMagic[4] = {'P', 'E', 'L', 'M'};

// The first pair of a blob written now: how many pairs follow it. A blob cut at a pair
// boundary still ends cleanly, so only the count tells it from a whole one. Blobs written
// before it have no such pair and are read as they were; a reader that does not know it takes
// it for a setting that no row has.
const char kCountKey[] = "#pairs";

// A text's length up to its first zero byte: the blob has no way to hold one.
size_t textLength(const std::string& text) { return std::strlen(text.c_str()); }

uint8_t* putText(uint8_t* at, const std::string& text, size_t length) {
    std::memcpy(at, text.data(), length);
    at[length] = 0;
    return at + length + 1;
}

const size_t kNoCount = static_cast<size_t>(-1);

// Decimal digits only; kNoCount for anything else.
size_t readCount(const std::string& text) {
    if (text.empty() || text.size() > 9)
        return kNoCount;
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return kNoCount;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    return value;
}

}  // namespace

std::vector<uint8_t> makeStateBlob(const tStateMap& state) {
    // Sized exactly first and filled in place: no size is guessed and no insert grows it.
    // An empty map keeps its bare magic, which readers refuse as before.
    const std::string count = state.empty() ? std::string() : std::to_string(state.size());
    size_t size = sizeof(kMagic) + (state.empty() ? 0 : sizeof(kCountKey) + count.size() + 1);
    for (const auto& entry : state)
        size += textLength(entry.first) + textLength(entry.second) + 2;
    std::vector<uint8_t> blob(size);
    uint8_t* at = blob.data();
    std::memcpy(at, kMagic, sizeof(kMagic));
    at += sizeof(kMagic);
    if (!state.empty()) {
        at = putText(at, kCountKey, sizeof(kCountKey) - 1);
        at = putText(at, count, count.size());
    }
    for (const auto& entry : state) {
        at = putText(at, entry.first, textLength(entry.first));
        at = putText(at, entry.second, textLength(entry.second));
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
    bool counted = false;
    size_t expectedPairs = 0;
    for (size_t start = sizeof(kMagic); start < size;) {
        const void* zero = std::memchr(bytes + start, 0, size - start);
        if (zero == nullptr) {
            // A blob cut short inside a key or a value: what it holds is not the state that was
            // saved, so none of it is taken.
            if (count % 2 != 0) {
                error = "setStateInformation Failed, odd ending, count = " + std::to_string(count) +
                        ", missing value: " + key;
            } else {
                std::string cut(reinterpret_cast<const char*>(bytes + start), std::min<size_t>(size - start, 64));
                for (char& c : cut)
                    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
                        c = '?';
                error = "setStateInformation Failed, odd ending, count = " + std::to_string(count) +
                        ", unterminated key: " + cut;
            }
            return false;
        }
        const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes);
        std::string text(reinterpret_cast<const char*>(bytes + start), end - start);
        if (count % 2 == 0) {
            key = std::move(text);
        } else if (count == 1 && key == kCountKey) {
            counted = true;
            expectedPairs = readCount(text);
        } else {
            parsed[key] = std::move(text);  // a repeated key takes the later value
        }
        ++count;
        start = end + 1;
    }
    if (count % 2 != 0) {
        error = "setStateInformation Failed, odd ending, count = " + std::to_string(count) +
                ", missing value: " + key;
        return false;
    }
    if (counted) {
        const size_t pairs = count / 2 - 1;
        if (expectedPairs == kNoCount) {
            error = "setStateInformation Failed, the pair count is not a number";
            return false;
        }
        if (pairs != expectedPairs) {
            error = pairs < expectedPairs ? "setStateInformation Failed, cut short: " + std::to_string(pairs) + " of " +
                                                std::to_string(expectedPairs) + " pairs"
                                          : "setStateInformation Failed, " + std::to_string(pairs) +
                                                " pairs where the count says " + std::to_string(expectedPairs);
            return false;
        }
    }
    state = std::move(parsed);
    error.clear();
    return true;
}

}  // namespace PlugWrap
