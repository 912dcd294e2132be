// What a stack does while it plays: layer envelopes, the choice of layer, gain and slot for a
// hit, slot rotation, and the use counts and loading of its sources. Everything here may run on
// the audio thread: no allocation, no lock.
#include <algorithm>
#include <cmath>

#include "AEStack.h"

namespace {

const tAESampleSlot kEmptySlot{};

// y of the segment shape at x for curve c: 0 at x = 0, 1 at x = 1, linear at c = 0.5.
double shape(double x, double c) {
    if (c >= 1.0)
        return 1.0;
    if (c >= 0.5) {
        const double k = 2.0 * (c - std::sqrt(2.0 * c - 1.0));
        return k * (std::pow(k, -x) + x - 1.0);
    }
    const double k = 2.0 * (1.0 - std::sqrt(1.0 - 2.0 * c) - c);
    return 1.0 - std::pow(k, x) + k * x;
}

uint32_t rotateLeft1(uint32_t v) { return (v << 1) | (v >> 31); }

int32_t clampVelocity(int32_t v) { return v < 0 ? 0 : v > 127 ? 127 : v; }

bool masked(const int32_t* partMask, int part) { return !partMask || partMask[part] != 0; }

}  // namespace

// ---- Layer ----

cAEStackLayer::cAEStackLayer(const cAEStackLayer& other) { *this = other; }

cAEStackLayer& cAEStackLayer::operator=(const cAEStackLayer& other) {
    if (this == &other)
        return *this;
    fUpperVelocity = other.fUpperVelocity;
    fVdr = other.fVdr;
    fSlots = other.fSlots;
    fEnvelopeCount = other.fEnvelopeCount;
    fEnvelope = other.fEnvelope;
    fSegmentIndex.store(other.fSegmentIndex.load());
    fPeakLevelDb = other.fPeakLevelDb;
    fCurrentSlot.store(other.fCurrentSlot.load());
    fLastSlot.store(other.fLastSlot.load());
    return *this;
}

const tAESampleSlot& cAEStackLayer::getCurrentSlot() const {
    if (fSlots.empty())
        return kEmptySlot;
    const int32_t index = fCurrentSlot.load(std::memory_order_relaxed);
    const size_t count = fSlots.size();
    return fSlots[static_cast<size_t>(index) % count];
}

const tAESampleSlot& cAEStackLayer::getSlot(uint8_t index) const {
    if (fSlots.empty())
        return kEmptySlot;
    return fSlots[index % fSlots.size()];
}

int32_t cAEStackLayer::markCurrentSlot() {
    const int32_t current = fCurrentSlot.load(std::memory_order_relaxed);
    fLastSlot.store(current, std::memory_order_relaxed);
    return current;
}

float cAEStackLayer::getAmpEnvLevelDb(float time) {
    const int count = fEnvelopeCount;
    if (count == 0 || !(time >= 0.0f))
        return kAEStackEnvelopeDbOffset;
    int i = fSegmentIndex.load(std::memory_order_relaxed);
    if (i < 0 || i >= count)
        i = 0;
    if (i > 0 && time < fEnvelope[static_cast<size_t>(i)].time)
        i = 0;
    while (i + 1 < count && time >= fEnvelope[static_cast<size_t>(i) + 1].time)
        ++i;
    fSegmentIndex.exchange(i, std::memory_order_relaxed);

    const sAEEnvelopePoint& point = fEnvelope[static_cast<size_t>(i)];
    double startTime, startValue, endTime, endValue, curve;
    if (i == 0 && time < point.time) {
        startTime = 0.0;
        startValue = 0.0;
        endTime = point.time;
        endValue = point.value;
        curve = point.curve / 1000.0;
    } else if (i == count - 1) {
        startTime = point.time;
        startValue = point.value;
        endTime = 2.0 * point.time;
        endValue = 0.0;
        curve = 0.5;
    } else {
        const sAEEnvelopePoint& next = fEnvelope[static_cast<size_t>(i) + 1];
        startTime = point.time;
        startValue = point.value;
        endTime = next.time;
        endValue = next.value;
        curve = next.curve / 1000.0;
    }
    // A segment without length (equal times, or a last point at time 0) is at its end value.
    const double length = endTime - startTime;
    const double y = length > 0.0 ? shape((time - startTime) / length, curve) : 1.0;
    return static_cast<float>((startValue + y * (endValue - startValue)) * 0.1 +
                              kAEStackEnvelopeDbOffset);
}

// ---- Stack: layer choice ----

cAEStackLayer* scAEStack::getLayer(int index) {
    if (index < 0 || index >= static_cast<int>(fLayers.size()))
        return nullptr;
    return &fLayers[static_cast<size_t>(index)];
}

void scAEStack::rotate(cAEStackLayer& layer) {
    const uint32_t count = static_cast<uint32_t>(layer.fSlots.size());
    if (count < 2)
        return;
    uint32_t s = fRotationState;
    s = s * 0x2E7B04D9u - 0x3A51B97u;
    s = rotateLeft1(s);
    s = s * 842499503u - 905105367u;
    s = rotateLeft1(s);
    fRotationState = s;
    const uint32_t step = (s >> 7) % (count - 1) + 1;
    uint32_t next = static_cast<uint32_t>(layer.fLastSlot.load(std::memory_order_relaxed)) + step;
    if (next >= count)
        next -= count;
    if (next >= count)  // a last slot out of range (never set so) still gives a valid slot
        next %= count;
    layer.fCurrentSlot.exchange(static_cast<int32_t>(next), std::memory_order_relaxed);
}

int32_t scAEStack::rotatedSlot(cAEStackLayer& layer) {
    if (layer.fSlots.size() < 2)
        return 0;
    rotate(layer);
    return layer.fCurrentSlot.load(std::memory_order_relaxed);
}

int scAEStack::findVelocityLayer(int32_t velocity, float& t, float& rangeBelow) const {
    const int32_t v = clampVelocity(velocity);
    const int last = static_cast<int>(fLayers.size()) - 1;
    int32_t lower = 0;
    int i = 0;
    float below = 0.0f;
    while (i < last && fLayers[static_cast<size_t>(i)].fUpperVelocity < v) {
        lower = fLayers[static_cast<size_t>(i)].fUpperVelocity + 1;
        below += fLayers[static_cast<size_t>(i)].fVdr;
        ++i;
    }
    // An empty velocity span (more than 64 layers) puts the velocity at the layer's top.
    const int32_t span = fLayers[static_cast<size_t>(i)].fUpperVelocity - lower;
    t = span > 0 ? static_cast<float>(v - lower) / static_cast<float>(span) : 1.0f;
    t = std::min(std::max(t, 0.0f), 1.0f);
    rangeBelow = below;
    return i;
}

bool scAEStack::selectLayerByLevel(float level, cAEStackLayer*& layer, float* gainDb,
                                   float* restDb) {
    if (fLayers.empty())
        return false;
    const float l = level >= 0.0f ? std::min(level, 1.0f) : 0.0f;  // NaN counts as 0
    const float target = (1.0f - l) * fDynamicRange;
    float acc = 0.0f;
    int i = static_cast<int>(fLayers.size()) - 1;
    while (i > 0 && acc + fLayers[static_cast<size_t>(i)].fVdr <= target) {
        acc += fLayers[static_cast<size_t>(i)].fVdr;
        --i;
    }
    cAEStackLayer& chosen = fLayers[static_cast<size_t>(i)];
    // A layer without slots has nothing to play.
    if (chosen.fSlots.empty())
        return false;
    rotate(chosen);
    layer = &chosen;
    if (gainDb)
        *gainDb = -acc;
    if (restDb)
        *restDb = acc - target;
    return true;
}

bool scAEStack::selectLayerByVelocity(int32_t velocity, bool top, float& gain,
                                      cAEStackLayer*& layer) {
    if (fLayers.empty())
        return false;
    const int32_t v = clampVelocity(velocity);
    int index;
    float db;
    int32_t slot = 0;
    if (top) {
        index = static_cast<int>(fLayers.size()) - 1;
        db = -(1.0f - static_cast<float>(v) / 127.0f) * fDynamicRange;
    } else {
        float t, below;
        index = findVelocityLayer(v, t, below);
        db = -(1.0f - t) * fLayers[static_cast<size_t>(index)].fVdr;
        slot = rotatedSlot(fLayers[static_cast<size_t>(index)]);
    }
    gain = std::pow(10.0f, db / 20.0f);
    cAEStackLayer& chosen = fLayers[static_cast<size_t>(index)];
    if (chosen.fSlots.empty())
        return false;
    chosen.fCurrentSlot.exchange(slot, std::memory_order_relaxed);
    layer = &chosen;
    return true;
}

bool scAEStack::selectLayerBetween(int32_t velocityA, int32_t velocityB, bool randomSlot,
                                   float mix, float& gain, cAEStackLayer*& layer) {
    if (fLayers.empty())
        return false;
    float t1, below1;
    const int i = findVelocityLayer(velocityA, t1, below1);
    const float vdrI = fLayers[static_cast<size_t>(i)].fVdr;
    const float r1 = below1 - fDynamicRange + vdrI;
    float t2 = t1, r2 = r1;
    if (clampVelocity(velocityB) != clampVelocity(velocityA)) {
        float below2;
        const int j = findVelocityLayer(velocityB, t2, below2);
        r2 = below2 - fDynamicRange + fLayers[static_cast<size_t>(j)].fVdr;
    }
    cAEStackLayer& chosen = fLayers[static_cast<size_t>(i)];
    const int count = static_cast<int>(chosen.fSlots.size());
    int32_t slot = 0;
    if (count >= 2) {
        if (randomSlot)
            slot = rotatedSlot(chosen);
        else
            slot = std::min(static_cast<int32_t>(static_cast<float>(count) * t1), count - 1);
    }
    const float db = (r2 - (1.0f - t2) * vdrI) * (1.0f - mix) - r1;
    gain = std::pow(10.0f, db / 20.0f);
    if (count == 0)
        return false;
    chosen.fCurrentSlot.exchange(slot, std::memory_order_relaxed);
    layer = &chosen;
    return true;
}

// ---- Stack: envelopes ----

bool scAEStack::hasAmpEnv() const {
    return !fLayers.empty() && fLayers.front().fEnvelopeCount >= 1;
}

float scAEStack::getFirstLayerEnvLevel() {
    return fLayers.empty() ? kAEStackEnvelopeDbOffset : fLayers.front().getAmpEnvLevelDb(0.14f);
}

float scAEStack::getLastLayerEnvLevel() {
    return fLayers.empty() ? kAEStackEnvelopeDbOffset : fLayers.back().getAmpEnvLevelDb(0.14f);
}

// ---- Stack: sources ----

void scAEStack::addUsers(int32_t delta, const int32_t* partMask) {
    for (cAEStackLayer& layer : fLayers)
        for (const tAESampleSlot& slot : layer.fSlots)
            for (int k = 0; k < kAEStackPartCount; ++k)
                if (slot[static_cast<size_t>(k)] && masked(partMask, k))
                    slot[static_cast<size_t>(k)]->addUsers(delta);
}

void scAEStack::getLoadStatus(int32_t& headLoaded, int32_t& fullyLoaded, int32_t& total,
                              const int32_t* partMask, bool sparse) {
    headLoaded = 0;
    fullyLoaded = 0;
    total = 0;
    const size_t layerStep = sparse ? 4 : 1;
    const size_t slotStep = sparse ? 2 : 1;
    for (size_t l = 0; l < fLayers.size(); l += layerStep) {
        const cAEStackLayer& layer = fLayers[l];
        for (size_t s = 0; s < layer.fSlots.size(); s += slotStep) {
            for (int k = 0; k < kAEStackPartCount; ++k) {
                iAESampleDataSupplier* part = layer.fSlots[s][static_cast<size_t>(k)];
                if (!part || !masked(partMask, k))
                    continue;
                part->addUsers(1);  // keeps the part loaded while it is asked
                if (part->isRangeLoaded(0, 32768)) {
                    ++headLoaded;
                    if (part->isRangeLoaded(0, part->getLength()))
                        ++fullyLoaded;
                }
                ++total;
                part->addUsers(-1);
            }
        }
    }
}

void scAEStack::requestLoad(int32_t priority, int32_t offset, int32_t count,
                            const int32_t* partMask) {
    for (cAEStackLayer& layer : fLayers)
        for (const tAESampleSlot& slot : layer.fSlots)
            for (int k = 0; k < kAEStackPartCount; ++k)
                if (slot[static_cast<size_t>(k)] && masked(partMask, k))
                    slot[static_cast<size_t>(k)]->requestRange(priority, offset, count);
}
