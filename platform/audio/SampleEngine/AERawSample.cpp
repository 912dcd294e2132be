#include "AERawSample.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

cAERawSample::cAERawSample(float sampleRate, std::shared_ptr<std::vector<float>> left,
                           std::shared_ptr<std::vector<float>> right)
    : fSampleRate(sampleRate), fLeft(std::move(left)), fRight(std::move(right)) {
    if (!fLeft)
        fLeft = std::make_shared<std::vector<float>>();
    if (!fRight || fRight->size() != fLeft->size())
        fRight = fLeft;
    // The full address: sources are de-duplicated by name, so names must not collide.
    char text[40];
    std::snprintf(text, sizeof(text), "cAERawSample @%016" PRIx64,
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
    fName = text;
    fLength = static_cast<int>(std::min<size_t>(fLeft->size(), 0x7FFFFFFF));
}

int cAERawSample::ReadStereo(int offset, int count, float* left, float* right) {
    if (count <= 0)
        return 0;
    // Inside part: [max(offset, 0), min(offset + count, length)).
    const int64_t begin = std::max<int64_t>(offset, 0);
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(offset) + count, fLength);
    if (end <= begin) {
        std::memset(left, 0, sizeof(float) * count);
        std::memset(right, 0, sizeof(float) * count);
        return count;
    }
    const int64_t lead = begin - offset;
    const int64_t inside = end - begin;
    const int64_t tail = count - lead - inside;
    std::memset(left, 0, sizeof(float) * lead);
    std::memset(right, 0, sizeof(float) * lead);
    std::memcpy(left + lead, fLeft->data() + begin, sizeof(float) * inside);
    std::memcpy(right + lead, fRight->data() + begin, sizeof(float) * inside);
    std::memset(left + lead + inside, 0, sizeof(float) * tail);
    std::memset(right + lead + inside, 0, sizeof(float) * tail);
    return count;
}
