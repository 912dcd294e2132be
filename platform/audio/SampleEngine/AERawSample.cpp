/*
 * Serves a sample whose frames already sit in memory, so a read is a plain copy padded with
 * silence. The constructor settles both channel vectors and the length, then scans the frames once
 * for the peak of each region. getLevelAt and getPeakPosition answer from that scan, so the shared
 * vectors must not change afterwards.
 */
#include "AERawSample.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "QespDecoder.h"

cAERawSample::cAERawSample(float sampleRate, std::shared_ptr<std::vector<float>> left,
                           std::shared_ptr<std::vector<float>> right)
    : fSampleRate(sampleRate), fLeft(std::move(left)), fRight(std::move(right)) {
    if (!fLeft)
        fLeft = std::make_shared<std::vector<float>>();
    // A missing right channel, or one of another length, falls back to the left: one length then
    // bounds both copies, and isMono() sees equal pointers.
    if (!fRight || fRight->size() != fLeft->size())
        fRight = fLeft;
    // The full address: sources are de-duplicated by name, so names must not collide.
    char text[40];
    std::snprintf(text, sizeof(text), "cAERawSample @%016" PRIx64,
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
    fName = text;
    fLength = static_cast<int>(std::min<size_t>(fLeft->size(), 0x7FFFFFFF));

    // Rounds up so that a partial last region counts: 5000 frames give (5000 + 2047) / 2048 = 3
    // regions, the last with 904 frames. The 64-bit sum cannot overflow near the length cap.
    const int regions = static_cast<int>((static_cast<int64_t>(fLength) + kQespFramesPerCluster - 1) /
                                         kQespFramesPerCluster);
    fRegionLevels.assign(static_cast<size_t>(regions), 0.0f);
    const float* l = fLeft->data();
    const float* r = fRight->data();
    int loudest = 0;
    for (int region = 0; region < regions; ++region) {
        const int64_t first = static_cast<int64_t>(region) * kQespFramesPerCluster;
        const int64_t end = std::min<int64_t>(first + kQespFramesPerCluster, fLength);
        float level = 0.0f;
        for (int64_t i = first; i < end; ++i)
            level = std::max({level, std::fabs(l[i]), std::fabs(r[i])});
        fRegionLevels[static_cast<size_t>(region)] = level;
        // Strictly greater, so the first of equally loud regions stays.
        if (level > fRegionLevels[static_cast<size_t>(loudest)])
            loudest = region;
    }
    fPeakPosition = loudest * kQespFramesPerCluster;
}

float cAERawSample::getLevelAt(int offset) {
    // Needed before the division, which rounds toward zero: frame -1 would otherwise land in
    // region 0.
    if (offset < 0)
        return 0.0f;
    const size_t region = static_cast<size_t>(offset / kQespFramesPerCluster);
    return region < fRegionLevels.size() ? fRegionLevels[region] : 0.0f;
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
    // Offset -10, count 30 and length 15 give begin 0 and end 15, so lead 10, inside 15 and tail 5
    // add up to 30.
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
