/*
 * Joins two sources by translating positions: frames before the splice point go to the first,
 * later ones to the second, moved by fSecondOffset - fSplicePoint. It holds no audio itself, so
 * loading, reading, levels and user counts are passed on to the parts, which it does not delete.
 * splitRange serves the loading calls. A reader aligns a position with alignPosition and then
 * calls ReadStereo, and both treat the splice point as a block start of its own.
 */
#include "AESplicedSample.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {
// Takes 64-bit values so that sums of positions are formed without overflow and limited only
// afterwards.
inline int clampInt(int64_t v, int64_t lo, int64_t hi) {
    return static_cast<int>(std::min(std::max(v, lo), hi));
}
}  // namespace

cAESplicedSample::cAESplicedSample(iAESampleDataSupplier* first, int splicePoint,
                                   iAESampleDataSupplier* second, int secondOffset)
    : fName(first->getName() + "->" + second->getName()),
      fFirst(first),
      fSplicePoint(splicePoint),
      fSecond(second),
      fSecondOffset(secondOffset) {}

bool cAESplicedSample::isMono() { return fFirst->isMono() && fSecond->isMono(); }

int cAESplicedSample::getLength() {
    // With a splice point of 1000, a second offset of 200 and a second part of 5000 frames, the
    // length is 5800.
    const int64_t length =
        static_cast<int64_t>(fSecond->getLength()) + fSplicePoint - fSecondOffset;
    return clampInt(length, 0, 0x7FFFFFFF);
}

float cAESplicedSample::getSampleRate() { return fFirst->getSampleRate(); }

int cAESplicedSample::alignPosition(int frame) {
    if (frame < fSplicePoint)
        return fFirst->alignPosition(frame);
    const int64_t inSecond = static_cast<int64_t>(frame) + fSecondOffset - fSplicePoint;
    const int64_t aligned =
        static_cast<int64_t>(fSecond->alignPosition(clampInt(inSecond, INT32_MIN, INT32_MAX))) +
        fSplicePoint - fSecondOffset;
    // A block of the second part may begin before its offset. With splice point 1000, offset 200
    // and blocks of 64, frame 1010 is second frame 210, whose block starts at 192, or 992 here; it
    // is raised to 1000, where ReadStereo handles the partial block.
    return clampInt(std::max<int64_t>(fSplicePoint, aligned), INT32_MIN, INT32_MAX);
}

// With splice point 1000 and second offset 200, offset 900 and count 300 give 100 frames from 900
// of the first part and 200 frames from 200 of the second. A range wholly on one side leaves the
// other count at 0, except that a negative count keeps -1 for the second part.
cAESplicedSample::sRanges cAESplicedSample::splitRange(int offset, int count) const {
    sRanges r;
    const int64_t p = offset;
    const int64_t shift = static_cast<int64_t>(fSecondOffset) - fSplicePoint;
    r.firstOffset = clampInt(p, 0, fSplicePoint);
    r.secondOffset = clampInt(std::max<int64_t>(p + shift, fSecondOffset), 0, INT32_MAX);
    if (count < 0) {
        r.firstCount = fSplicePoint - r.firstOffset;
        r.secondCount = -1;
    } else {
        r.firstCount = clampInt(p + count, 0, fSplicePoint) - r.firstOffset;
        const int64_t secondEnd = std::max<int64_t>(p + shift + count, fSecondOffset);
        r.secondCount = clampInt(secondEnd - r.secondOffset, 0, INT32_MAX);
    }
    return r;
}

bool cAESplicedSample::isRangeLoaded(int offset, int count) {
    const sRanges r = splitRange(offset, count);
    if (r.firstCount != 0 && !fFirst->isRangeLoaded(r.firstOffset, r.firstCount))
        return false;
    if (r.secondCount != 0 && !fSecond->isRangeLoaded(r.secondOffset, r.secondCount))
        return false;
    return true;
}

void cAESplicedSample::requestRange(int priority, int offset, int count) {
    const sRanges r = splitRange(offset, count);
    if (r.firstCount != 0)
        fFirst->requestRange(priority, r.firstOffset, r.firstCount);
    if (r.secondCount != 0)
        fSecond->requestRange(priority, r.secondOffset, r.secondCount);
}

int cAESplicedSample::ReadStereo(int offset, int count, float* left, float* right) {
    if (count <= 0)
        return 0;
    if (offset < fSplicePoint) {
        const int n = fFirst->ReadStereo(offset, count, left, right);
        // The first part may deliver frames beyond the splice point; they are left out of the
        // count, so the next read starts exactly at the join.
        return static_cast<int>(std::min<int64_t>(n, static_cast<int64_t>(fSplicePoint) - offset));
    }
    if (offset > fSplicePoint) {
        const int64_t inSecond = static_cast<int64_t>(offset) + fSecondOffset - fSplicePoint;
        return fSecond->ReadStereo(clampInt(inSecond, INT32_MIN, INT32_MAX), count, left, right);
    }
    // At the splice point: read the second part from the start of its block and drop the
    // frames before its offset, so the join is exact whatever the block size.
    const int aligned = std::min(fSecond->alignPosition(fSecondOffset), fSecondOffset);
    return readStereoDropping(*fSecond, aligned, fSecondOffset - aligned, count, INT32_MAX,
                              left, right);
}

float cAESplicedSample::getLevelAt(int offset) {
    if (offset < fSplicePoint)
        return fFirst->getLevelAt(offset);
    const int64_t inSecond = static_cast<int64_t>(offset) + fSecondOffset - fSplicePoint;
    return fSecond->getLevelAt(clampInt(inSecond, INT32_MIN, INT32_MAX));
}

int cAESplicedSample::getPeakPosition() {
    const int firstPeak = fFirst->getPeakPosition();
    const int secondPeak = fSecond->getPeakPosition();
    // On equal levels the second part's peak is taken.
    if (fFirst->getLevelAt(firstPeak) > fSecond->getLevelAt(secondPeak))
        return firstPeak;
    return clampInt(static_cast<int64_t>(secondPeak) + fSplicePoint - fSecondOffset, INT32_MIN,
                    INT32_MAX);
}

// Both parts are counted together, so neither is left without a user while the spliced source has
// one.
void cAESplicedSample::addUsers(int delta) {
    fFirst->addUsers(delta);
    fSecond->addUsers(delta);
}
