#include "AELoopedSample.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "StringUtils.h"

cAELoopedSample::cAELoopedSample(iAESampleDataSupplier* inner, int loopStart, int loopEnd)
    : fName(inner->getName() + "|" + intToString(loopStart) + ".." + intToString(loopEnd)),
      fInner(inner),
      fLoopStart(loopStart),
      fLoopEnd(loopEnd),
      fLoopLength(loopEnd - loopStart) {}

int cAELoopedSample::wrap(int frame) const {
    return fLoopStart + static_cast<int>((static_cast<int64_t>(frame) - fLoopStart) % fLoopLength);
}

bool cAELoopedSample::isRangeLoaded(int offset, int count) {
    int p = offset >= fLoopEnd ? wrap(offset) : offset;
    if (count < 0)
        return fInner->isRangeLoaded(std::min(p, fLoopStart), count);
    if (static_cast<int64_t>(p) + count > fLoopEnd)
        return fInner->isRangeLoaded(fLoopStart, fLoopLength);
    return fInner->isRangeLoaded(p, count);
}

void cAELoopedSample::requestRange(int priority, int offset, int count) {
    int p = offset >= fLoopEnd ? wrap(offset) : offset;
    if (count < 0) {
        fInner->requestRange(priority, std::min(p, fLoopStart), count);
    } else if (static_cast<int64_t>(p) + count > fLoopEnd) {
        fInner->requestRange(priority, fLoopStart, fLoopLength);
    } else {
        fInner->requestRange(priority, p, count);
    }
}

int cAELoopedSample::alignPosition(int frame) {
    // Reads at or past the loop end deliver from exactly the wrapped position.
    return frame >= fLoopEnd ? frame : fInner->alignPosition(frame);
}

int cAELoopedSample::ReadStereo(int offset, int count, float* left, float* right) {
    if (count <= 0)
        return 0;
    if (offset < fLoopEnd)
        return fInner->ReadStereo(
            offset, static_cast<int>(std::min<int64_t>(count, static_cast<int64_t>(fLoopEnd) - offset)),
            left, right);
    // Wrapped: the inner source delivers whole blocks from the start of the block that holds
    // the position, so read from there and drop the frames before it. Asking the inner source
    // at the wrapped position alone would restart a block-aligned source at its block and
    // shift the loop; this way the loop restarts exactly at the loop start.
    const int p = wrap(offset);
    const int aligned = std::min(fInner->alignPosition(p), p);
    return readStereoDropping(*fInner, aligned, p - aligned, count, fLoopEnd - aligned, left,
                              right);
}

float cAELoopedSample::getLevelAt(int offset) {
    // From the loop end on the inner plays from the loop start again, as reads do.
    return fInner->getLevelAt(offset >= fLoopEnd ? wrap(offset) : offset);
}
