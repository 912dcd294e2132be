/*
 * Pulls frames from one source through two rings of recent frames and interpolates output frames
 * from them. setSource or open takes the source, prepare later derives step and length from its
 * rate, and read fetches blocks into the rings as the position advances. fSourcePosition is the
 * fractional place in the source, fFetched the next source frame to fetch and fPosition the output
 * frame count, so rewind and seek have to move all three together. At equal rates, a read of
 * exactly one block bypasses the rings.
 */
#include "AESampleStreamer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

cAESampleStreamer::cAESampleStreamer(std::shared_ptr<iAESampleManager> manager)
    : fManager(std::move(manager)) {
    std::memset(fRingLeft, 0, sizeof(fRingLeft));
    std::memset(fRingRight, 0, sizeof(fRingRight));
}

cAESampleStreamer::~cAESampleStreamer() { release(); }

void cAESampleStreamer::setOutputRate(double rate) {
    // Only marks the derived values stale; the next read or getLength recomputes step and length.
    fOutputRate = rate;
    fPrepared = false;
}

void cAESampleStreamer::release() {
    if (fSource)
        fSource->addUsers(-1);
    fSource = nullptr;
    fLength = 0;
}

bool cAESampleStreamer::open(const std::string& name) {
    if (fSource) {
        if (fSource->getName() == name) {
            rewind();
            return true;
        }
        release();
    }
    if (name.empty())
        return true;
    if (!fManager)
        return false;
    return setSource(fManager->findSample(name));
}

bool cAESampleStreamer::setSource(iAESampleDataSupplier* s) {
    release();
    if (!s)
        return false;
    fSource = s;
    fSource->addUsers(1);
    fSource->requestRange(kSampleLoadPriorityUrgent, 0, -1);
    // The rate may be unknown until the sample has loaded, so prepare waits for the first read or
    // length query.
    fPrepared = false;
    fDirect = false;
    rewind();
    return true;
}

void cAESampleStreamer::prepare() {
    fSourceRate = fSource->getSampleRate();
    // A rate the source cannot know yet (not loaded) plays unresampled.
    if (!(fSourceRate > 0.0) || !std::isfinite(fSourceRate))
        fSourceRate = fOutputRate;
    fDirect = fSourceRate == fOutputRate;
    // A source of 1000 frames at 22050 Hz played at 44100 Hz gets a step of 0.5 and a length of
    // 2000.
    fStep = fSourceRate / fOutputRate;
    fSourceLength = static_cast<uint32_t>(std::max(fSource->getLength(), 0));
    const double length = std::trunc(fSourceLength * fOutputRate / fSourceRate);
    fLength = length >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
    fPrepared = true;
}

uint32_t cAESampleStreamer::getLength() {
    if (fSource && !fPrepared)
        prepare();
    return fLength;
}

void cAESampleStreamer::rewind() {
    fPosition = 0;
    fFetched = 0;
    fSourcePosition = 0.0;
    // Frame -1, the left neighbour of frame 0, falls in the last ring slot, so it has to be silent
    // at the start.
    fRingLeft[kRingFrames - 1] = 0.0f;
    fRingRight[kRingFrames - 1] = 0.0f;
}

bool cAESampleStreamer::seek(int32_t frame) {
    // getLength also runs prepare when needed, so fDirect and fStep are current below.
    if (!fSource || frame < 0 || static_cast<uint32_t>(frame) >= getLength())
        return false;
    fPosition = static_cast<uint32_t>(frame);
    if (fDirect) {
        fSourcePosition = frame;
        fFetched = frame;
        return true;
    }
    // Refill the rings from a block boundary at or before the frame before the new position.
    fSourcePosition = frame * fStep;
    const int64_t i = static_cast<int64_t>(fSourcePosition);
    // For i = 200 this gives (199 / 64) * 64 = 192, so frame 199 is fetched again before it is
    // needed.
    fFetched = i >= 1 ? ((i - 1) / kFetchFrames) * kFetchFrames : 0;
    if (fFetched == 0) {
        fRingLeft[kRingFrames - 1] = 0.0f;
        fRingRight[kRingFrames - 1] = 0.0f;
    }
    return true;
}

int cAESampleStreamer::readAligned(int32_t frame, int count, float* left, float* right) {
    // Sources deliver whole blocks from the start of the block that holds the frame.
    const int aligned = std::min(fSource->alignPosition(frame), frame);
    return readStereoDropping(*fSource, aligned, frame - aligned, count, 0x7FFFFFFF, left, right);
}

// Nested form of the cubic through a, b, c and d at -1, 0, 1 and 2, kept times six until the last
// factor. At t = 0 only b remains, at t = 1 only c.
float cAESampleStreamer::lagrange(float t, float a, float b, float c, float d) {
    return (((((b - c) * 3.0f + d - a) * t + ((a + c) * 3.0f - 6.0f * b)) * t +
             (6.0f * c - d - 3.0f * b - 2.0f * a)) * t +
            6.0f * b) * 0.16666667f;
}

int32_t cAESampleStreamer::read(int32_t count, float* left, float* right) {
    if (!fSource)
        return 0;
    if (!fPrepared)
        prepare();
    if (count <= 0 || !left)
        return 0;
    const bool mono = right == nullptr || right == left;
    int32_t written = 0;
    // Other counts use the rings even at equal rates, where t stays 0.
    if (fDirect && count == kFetchFrames) {
        const int32_t start = static_cast<int32_t>(fSourcePosition);
        int h = readAligned(start, kFetchFrames, left, mono ? fScratch : right);
        h = std::min(std::max(h, 0), kFetchFrames);
        fFetched = static_cast<int64_t>(start) + h;
        fSourcePosition = static_cast<double>(fFetched);
        written = h;
    } else {
        for (; written < count; ++written) {
            const double p = fSourcePosition;
            const int64_t i = static_cast<int64_t>(p);
            const float t = static_cast<float>(p - static_cast<double>(i));
            // Short reads (loop ends, splice points) advance by what they delivered; a read
            // never runs past the ring's end.
            bool dry = false;
            // Interpolation needs frames i - 1 to i + 2. With i = 62 and 64 frames fetched, frame
            // 64 is missing and another block is read; the ring holds two blocks, so frame i - 1
            // survives.
            while (i + 2 >= fFetched) {
                const int slot = static_cast<int>(fFetched & (kRingFrames - 1));
                const int n = std::min(kFetchFrames, kRingFrames - slot);
                const int d = readAligned(static_cast<int32_t>(fFetched), n, fRingLeft + slot,
                                          fRingRight + slot);
                if (d <= 0) {
                    dry = true;
                    break;
                }
                fFetched += std::min(d, n);
            }
            if (dry)
                break;
            fSourcePosition += fStep;
            const int64_t m = kRingFrames - 1;
            left[written] = lagrange(t, fRingLeft[(i - 1) & m], fRingLeft[i & m],
                                     fRingLeft[(i + 1) & m], fRingLeft[(i + 2) & m]);
            if (!mono)
                right[written] = lagrange(t, fRingRight[(i - 1) & m], fRingRight[i & m],
                                          fRingRight[(i + 1) & m], fRingRight[(i + 2) & m]);
        }
    }
    fPosition += static_cast<uint32_t>(written);
    if (fLoop && fPosition >= fLength)
        rewind();
    return written;
}
