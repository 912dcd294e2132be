/*
 * Orders load jobs by their fields, and reads from a block start while discarding the frames
 * before the wanted one, either straight into the caller's arrays or through a small stack buffer.
 */
#include "AESampleDataSupplier.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace {
// The pointer is compared as an integer, because < on pointers to unrelated objects has no
// specified order.
inline auto jobKey(const sSampleLoadJob& j) {
    return std::make_tuple(j.locationKey, reinterpret_cast<uintptr_t>(j.sample), j.firstCluster,
                           j.clusterCount, j.priority);
}
}  // namespace

bool operator<(const sSampleLoadJob& a, const sSampleLoadJob& b) { return jobKey(a) < jobKey(b); }
bool operator==(const sSampleLoadJob& a, const sSampleLoadJob& b) {
    return jobKey(a) == jobKey(b);
}

int readStereoDropping(iAESampleDataSupplier& source, int aligned, int drop, int count,
                       int limit, float* left, float* right) {
    constexpr int kScratchFrames = 128;
    // Keeps the result below aligned + limit: drop 5 and limit 100 cut a count of 200 to 95.
    count = std::min(count, limit - std::max(drop, 0));
    if (count <= 0)
        return 0;
    if (drop <= 0)
        return source.ReadStereo(aligned, count, left, right);
    // The dropped frames use up part of the read: drop 100 and count 500 return at most 400. A
    // source that stops within the dropped part falls through to the scratch buffer.
    if (count >= drop + kScratchFrames / 2) {
        const int n = source.ReadStereo(aligned, count, left, right);
        if (n > drop) {
            std::memmove(left, left + drop, sizeof(float) * (n - drop));
            std::memmove(right, right + drop, sizeof(float) * (n - drop));
            return n - drop;
        }
    }
    float scratchLeft[kScratchFrames];
    float scratchRight[kScratchFrames];
    if (drop >= kScratchFrames)
        return 0;
    // The scratch buffer holds dropped and wanted frames together: drop 30 and count 50 read 80
    // frames and return 50.
    const int want = std::min(count, kScratchFrames - drop) + drop;
    const int n = std::min(source.ReadStereo(aligned, want, scratchLeft, scratchRight), want);
    if (n <= drop)
        return 0;
    const int frames = std::min(n - drop, count);
    std::memcpy(left, scratchLeft + drop, sizeof(float) * frames);
    std::memcpy(right, scratchRight + drop, sizeof(float) * frames);
    return frames;
}
