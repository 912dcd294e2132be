/*
 * Translates drum-kit MIDI into the numbering of an internal note map, and back again. Forward,
 * processEvent sends notes, pressure and controllers through the key map, velocity curves, pedal
 * curve or position ranges, moves them to the output channel, and may ask for a note-off to
 * follow. An optional second pass then uses the tracked hi-hat openness and stick positions to
 * adjust velocities and replace placeholder notes. reverseMapEvent works from a table derived
 * lazily from the same key map. Pedal gestures depend on elapsed samples, so events belong between
 * beginBlock and endBlock, as processEvents arranges.
 */
#include "NoteMappingFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "CSVTable.h"
#include "MidiParamShared.h"
#include "MidiSustainBlocks.h"
#include "Model.h"

using PlugWrap::cMidiEvent;

namespace NoteMapping {

namespace {

// floor(x) limited to [lo, hi]; NaN gives lo.
int32_t floorClamp(float x, int32_t lo, int32_t hi)
{
    // Written as a negated comparison so that NaN takes this branch. Both limits are tested before
    // the cast, which keeps it in range.
    if (!(x >= static_cast<float>(lo)))
        return lo;
    if (x >= static_cast<float>(hi))
        return hi;
    return static_cast<int32_t>(std::floor(x));
}

// Scales a 0 to 1 parameter to a curve coordinate, for example 0.5 with scale 126 to 63, and
// limits it to what a byte holds.
uint8_t curveCoordinate(float v, float scale) { return static_cast<uint8_t>(std::clamp(Block::rowInteger(v * scale), 0, 255)); }

// 1 when f < 0, f + 1 when f < 127, else 127.
int32_t velocityFromFloor(float f)
{
    if (f < 0.0f)
        return 1;
    if (f < 127.0f)
        return static_cast<int32_t>(f) + 1;
    return 127;
}

}  // namespace

// Squeezes velocities 1 to 127 linearly into the range lo to hi. With 0 and 1 it is the identity:
// 100 gives floor(36 + 63 + 0.5) = 99, then 100. With 0 and 0.5, velocity 127 gives floor(31.5 +
// 31.5 + 0.5) = 63, then 64, and velocity 1 stays 1.
int32_t globalRangeMap(int32_t v, float lo, float hi)
{
    const float f = std::floor((static_cast<float>(v) - 64.0f) * (hi - lo) + (lo + hi) * 63.0f + 0.5f);
    return velocityFromFloor(f);
}

int32_t globalRangeReverse(int32_t v, float lo, float hi)
{
    // An empty range has no inverse and would divide by zero, so it becomes a step: with both ends
    // at 0.5, velocity 63 gives 1 and velocity 64 gives 127.
    if (hi - lo == 0.0f)
        return lo > static_cast<float>(v - 1) / 126.0f ? 1 : 127;
    const float f = std::floor((static_cast<float>(v - 1) - (lo + hi) * 63.0f) / (hi - lo) + 63.5f);
    return velocityFromFloor(f);
}

// Works on velocity - 1, so 0 to 126. An amount of 0.5 is neutral; lower ones scale towards 0 and
// higher ones lift towards 126. For example, 0.25 turns 126 into 63, and 0.75 turns 0 into 63
// while 126 stays.
int32_t amountMap(int32_t u, float a)
{
    float r;
    if (a > 0.5f)
        r = std::floor(126.0f - (252.0f - 2.0f * static_cast<float>(u)) * (1.0f - a) + 0.5f);
    else
        r = std::floor(2.0f * static_cast<float>(u) * a + 0.5f);
    // Amounts outside 0..1 (any row value) stay inside the velocity range.
    return floorClamp(r, 0, 126);
}

int32_t amountReverse(int32_t u, float a)
{
    // At the two ends the forward map gives one constant for every input, and the divisions below
    // would have a zero divisor, so the constant itself is returned.
    if (a == 0.0f)
        return 0;
    if (a == 1.0f)
        return 126;
    float e;
    if (a > 0.5f)
        e = std::floor((static_cast<float>(u) - 126.0f) * 0.5f / (1.0f - a) + 126.0f + 0.5f);
    else
        e = std::floor(static_cast<float>(u) * 0.5f / a + 0.5f);
    return floorClamp(e, 0, 126);
}

// Stretches the window lo to hi over the whole controller range. With 0.25 and 0.75, value 32
// gives -31.5 / 0.5 + 64 = 1 and value 95 gives 127; values beyond the window saturate.
int32_t positionMap(int32_t v, float lo, float hi)
{
    // A window without width acts as a switch at lo instead of dividing by zero.
    if (hi - lo == 0.0f)
        return lo > static_cast<float>(v) / 127.0f ? 0 : 127;
    return floorClamp((static_cast<float>(v) - (lo + hi) * 63.5f) / (hi - lo) + 64.0f, 0, 127);
}

// Places 0 to 127 back into the window: with 0.25 and 0.75, value 0 returns 32 and 127 returns 95.
// What the forward map saturated comes back as the edge of the window.
int32_t positionReverse(int32_t v, float lo, float hi)
{
    return floorClamp((hi - lo) * (static_cast<float>(v) - 63.5f) + (lo + hi) * 63.5f + 0.5f, 0, 127);
}

// Scales velocity v by the distance of position p from the centre 64. With c = 0.75 and p = 127
// the factor is 0.5 * 63 / 127 + 1, about 1.248, so 100 becomes 124. At c = 0.5 or p = 64 the
// velocity is unchanged.
int32_t velocityCompensation(int32_t v, float c, int32_t p)
{
    if (c == 0.5f)
        return v;
    // The whole product is truncated, not the factor alone.
    const float factor = (c - 0.5f) * 2.0f * static_cast<float>(p - 64) / 127.0f + 1.0f;
    const float scaled = factor * static_cast<float>(v);
    // A NaN product also lands here and gives 1; a result of 0 would turn the note-on into a
    // note-off.
    if (!(scaled >= 1.0f))
        return 1;
    if (scaled >= 127.0f)
        return 127;
    return std::max(1, static_cast<int32_t>(scaled));
}

// Interpolates linearly along a path from (0, 0) through the stored points to (end, end);
// backwards swaps the axes. With points (32, 64) and (96, 100), input 64 lies halfway between them
// and gives 82. With all points at (0, 0) the path is the straight line, so the curve changes
// nothing.
int32_t cTransformCurve::apply(int32_t a, int32_t end, bool backwards) const
{
    int32_t px = 0, py = 0;
    int32_t ex = end, ey = end;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t qx = backwards ? y[i] : x[i];
        const int32_t qy = backwards ? x[i] : y[i];
        // The second test catches an input exactly at the segment's start, which a vertical
        // segment (qx equal to px) would otherwise never match.
        if (a >= px && (a < qx || a == px)) {
            ex = qx;
            ey = qy;
            break;
        }
        px = qx;
        py = qy;
    }
    // A vertical segment has no slope to compute. At the far end the last point's height counts;
    // elsewhere the upper end of the jump is taken, as with a first point at x = 0.
    if (ex == px)
        return end == px ? py : ey;
    const int32_t r = static_cast<int32_t>(static_cast<float>(a - px) / static_cast<float>(ex - px) *
                                               static_cast<float>(ey - py) +
                                           0.5f + static_cast<float>(py));
    return r < 0 ? 0 : std::min(end, r);
}

cHihatPedalTracker::cHihatPedalTracker() : fRecords(new cRecord[kMaxPedalRecords]) {}

// The newest value survives as the base, so the next change is still measured from where the pedal
// stands and not from zero.
void cHihatPedalTracker::dropRecords()
{
    fRises = fFalls = 0;
    if (fCount > 0)
        fBase = newest().value;
    fCount = 0;
    fFirst = 0;
}

void cHihatPedalTracker::setSampleRate(int32_t rate)
{
    if (rate <= 0)
        rate = 44100;
    // 130 ms, computed in integers so that 44100 gives exactly 5733.
    const int64_t w = static_cast<int64_t>(rate) * 130 / 1000;
    // At least one sample, and no longer than the ring has records.
    fWindow = static_cast<int32_t>(std::clamp<int64_t>(w, 1, kMaxPedalRecords));
    // Stored gaps count samples at the old rate, so they mean nothing under the new window.
    if (fCount > 0)
        dropRecords();
    fSinceNewest = fWindow;
}

// Moves the window on by t samples. The oldest record's gap counts down to the moment it leaves
// the window, and each later gap is the distance to the record before it, so the gaps plus
// fSinceNewest add up to the window length.
void cHihatPedalTracker::advance(int32_t t)
{
    if (t <= 0 || fCount == 0)
        return;
    // The newest record leaves too, so everything can go at once without walking the ring.
    if (t >= fWindow - fSinceNewest) {
        fSinceNewest = fWindow;
        dropRecords();
        return;
    }
    fSinceNewest += t;
    while (fCount > 0) {
        cRecord& oldest = fRecords[fFirst];
        if (t < oldest.gap) {
            oldest.gap -= t;
            return;
        }
        // The step from the base to this value leaves the window, so it is taken out of the total
        // it was added to, and the value becomes the new base.
        if (oldest.value > fBase)
            fRises -= oldest.value - fBase;
        else if (oldest.value < fBase)
            fFalls -= fBase - oldest.value;
        fBase = oldest.value;
        t -= oldest.gap;
        fFirst = (fFirst + 1) % kMaxPedalRecords;
        --fCount;
    }
    fSinceNewest = std::max(0, fSinceNewest - t);
}

// Only collects time; the window moves when applyPending runs. The amount may be negative when an
// event lies before the last mark, and then cancels against later time.
void cHihatPedalTracker::addPending(int32_t samples)
{
    // Bounded: the window is at most kMaxPedalRecords samples anyway.
    fPending = std::clamp(fPending + std::clamp(samples, -(1 << 29), 1 << 29), -(1 << 29), 1 << 29);
}

void cHihatPedalTracker::applyPending()
{
    if (fPending > 0)
        advance(fPending);
    fPending = 0;
}

// Brings the window up to date first, so that the gap stored for the new value is measured to the
// present sample. An unchanged value adds no record.
void cHihatPedalTracker::record(int32_t v)
{
    applyPending();
    const int32_t last = fCount > 0 ? newest().value : fBase;
    if (v == last)
        return;
    // A later change at the same sample overwrites the newest value, so the ring holds at most one
    // record per sample.
    if (fSinceNewest != 0 || fCount == 0) {
        if (fCount == kMaxPedalRecords)
            return;
        fRecords[(fFirst + fCount) % kMaxPedalRecords] = cRecord{std::max(1, fSinceNewest), v};
        ++fCount;
        fSinceNewest = 0;
    } else {
        newest().value = v;
    }
    if (v > last)
        fRises += v - last;
    else
        fFalls += last - v;
}

// The sum of the downward steps inside the window, not the net movement: 100 to 40 to 70 gives 60
// here and 30 in openingAmount.
int32_t cHihatPedalTracker::closingAmount()
{
    applyPending();
    return fFalls;
}

int32_t cHihatPedalTracker::openingAmount()
{
    applyPending();
    return fRises;
}

}  // namespace NoteMapping

using namespace NoteMapping;

namespace {

const char* const kPositionNames[3] = {"PosSnare", "PosRide1", "PosRide2"};
const char* const kPositionFields[5] = {"ReverseInput", "ControllerNumber", "TransitionRangeLo",
                                        "TransitionRangeHi", "VelComp"};
// Positions in the entry table, not MIDI notes: setParam hands them to setChokeMode as entry
// indexes.
const int32_t kCymbalChokeEntries[6] = {34, 36, 38, 67, 69, 71};
const int32_t kRide1ChokeEntries[4] = {21, 22, 23, 44};
const int32_t kRide2ChokeEntries[4] = {62, 63, 64, 66};

// Hi-hat notes for the placeholders 8, 7 and 9 by openness / 16.
const uint8_t kPlaceholder8[8] = {49, 49, 51, 51, 54, 55, 56, 57};
const uint8_t kPlaceholder7[8] = {50, 50, 52, 52, 54, 55, 56, 57};
const uint8_t kPlaceholder9[8] = {53, 53, 53, 53, 58, 58, 58, 58};

inline bool hasChannel(uint8_t status) { return status >= 0x80 && status < 0xF0; }

inline uint8_t noteByte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 127)); }

}  // namespace

cVqMidiFilterEdrummingandCustomMapping::cVqMidiFilterEdrummingandCustomMapping(
    const std::shared_ptr<Model::iStore>& store, const std::string& prefix)
    : fStore(store), fPrefix(prefix)
{
    fSnare.controller = 16;
    fRide1.controller = 17;
    fRide2.controller = 18;
    // addCustomEntry stops at the same limit, so adding entries never moves the table in memory.
    fEntries.reserve(kMaxEntries);
    for (int32_t i = 0; i < kSlotCount; ++i)
        fCurves[i].count = 2;
    // The slot curves have two movable points, matching their four parameters each; the pedal
    // curve has five.
    fCurves[kHihatCurve].count = 5;
    // -1 marks a note that is not sounding, since 0 is a valid note.
    std::fill(std::begin(fSounding), std::end(fSounding), static_cast<int16_t>(-1));
    std::fill(std::begin(fPlaceholderSounding), std::end(fPlaceholderSounding), static_cast<int16_t>(-1));
    std::fill(std::begin(fPreVelRows), std::end(fPreVelRows), -1);
    std::fill(std::begin(fPostVelRows), std::end(fPostVelRows), -1);
    // Without a store the object still maps events; setRow then ignores the feedback writes.
    if (!fStore)
        return;
    Model::iStore& s = *fStore;
    fLearnKeyRow = Model::findOrCreateFloat(s, prefix + "MAP_CCLearnKey", 0.0f);
    fLearnActiveRow = Model::findOrCreateFloat(s, prefix + "MAP_CCLearnActive", 0.0f);
    char name[64];
    for (int32_t i = 0; i < kSlotCount; ++i) {
        std::snprintf(name, sizeof name, "MAP_KPS%.02d_PreVel", static_cast<int>(i + 1));
        fPreVelRows[i] = Model::findOrCreateFloat(s, prefix + name, -1.0f, true);
        std::snprintf(name, sizeof name, "MAP_KPS%.02d_PostVel", static_cast<int>(i + 1));
        fPostVelRows[i] = Model::findOrCreateFloat(s, prefix + name, -1.0f, true);
    }
    fHihatInRow = Model::findOrCreateFloat(s, prefix + "MAP_CCHihat_CurrValIn", 0.0f, true);
    fHihatOutRow = Model::findOrCreateFloat(s, prefix + "MAP_CCHihat_CurrValOut", 0.0f, true);
    fSnareFbRow = Model::findOrCreateFloat(s, prefix + "MAP_CCSnareFb", 0.0f, true);
    fRide1FbRow = Model::findOrCreateFloat(s, prefix + "MAP_CCRide1Fb", 0.0f, true);
    fRide2FbRow = Model::findOrCreateFloat(s, prefix + "MAP_CCRide2Fb", 0.0f, true);
}

int32_t cVqMidiFilterEdrummingandCustomMapping::getParamCount()
{
    // Each table entry adds one velocity modifier, so the count grows while entries are added.
    return kFixedParamCount + static_cast<int32_t>(fEntries.size());
}

void cVqMidiFilterEdrummingandCustomMapping::getParamName(int32_t index, char* text, size_t size)
{
    if (text == nullptr || size == 0)
        return;
    const int i = static_cast<int>(index);
    text[0] = 0;
    if (index < 0 || index >= getParamCount())
        return;
    if (index < kSlotTransform) {
        std::snprintf(text, size, "MAP_KeyMap_%03d", i);
    } else if (index < kHihatReverse) {
        // Four parameters per slot in the order X1, Y1, X2, Y2: k = 5 gives slot 2, Y, point 1,
        // hence MAP_KPS02_TransformY1. setParam splits the index in the same way.
        const int k = i - kSlotTransform;
        std::snprintf(text, size, "MAP_KPS%02d_Transform%c%d", k / 4 + 1, (k % 2) == 0 ? 'X' : 'Y', (k % 4) / 2 + 1);
    } else if (index >= kHihatTransform && index < kCCLearnActive) {
        const int k = i - kHihatTransform;
        std::snprintf(text, size, "MAP_CCHihat_Transform%c%d", (k % 2) == 0 ? 'X' : 'Y', k / 2 + 1);
    } else if (index >= kPosSnare && index < kChokeStyleCym1) {
        const int k = i - kPosSnare;
        std::snprintf(text, size, "MAP_%s_%s", kPositionNames[k / 5], kPositionFields[k % 5]);
    } else if (index >= kChokeStyleCym1 && index < kChokeStyleRide1) {
        std::snprintf(text, size, "MAP_ChokeStyle_Cym%d", i - kChokeStyleCym1 + 1);
    } else if (index >= kVelModifier) {
        std::snprintf(text, size, "MAP_ST%03d_Vel_Modifier", i - kVelModifier);
    } else {
        const char* fixed = "";
        switch (index) {
        case kHihatReverse: fixed = "MAP_CCHihat_ReverseInput"; break;
        case kPedalController: fixed = "MAP_CCHihat_PedalControllerNumber"; break;
        case kPedalController2: fixed = "MAP_CCHihat_PedalControllerNumber2"; break;
        case kChickSensitivity: fixed = "MAP_CCHihat_ChickSensitivity"; break;
        case kSplashSensitivity: fixed = "MAP_CCHihat_SplashSensitivity"; break;
        case kCCLearnActive: fixed = "MAP_CCLearnActive"; break;
        case kCCLearnKey: fixed = "MAP_CCLearnKey"; break;
        case kChokeStyleRide1: fixed = "MAP_ChokeStyle_Ride1"; break;
        case kChokeStyleRide2: fixed = "MAP_ChokeStyle_Ride2"; break;
        case kGlobalVelLo: fixed = "MAP_Global_Vel_Lo"; break;
        case kGlobalVelHi: fixed = "MAP_Global_Vel_Hi"; break;
        case kNoProcessing: fixed = "MAP_Internal_NoProcessing"; break;
        case kIgnoreAllMidi: fixed = "MAP_Internal_IgnoreAllMidi"; break;
        case kSampleRate: fixed = "MAP_Internal_SampleRate"; break;
        case kBPM: fixed = "MAP_Internal_BPM"; break;
        default: break;
        }
        std::snprintf(text, size, "%s", fixed);
    }
}

std::string cVqMidiFilterEdrummingandCustomMapping::getParamName(int32_t index)
{
    char text[64];
    getParamName(index, text, sizeof text);
    return text;
}

float cVqMidiFilterEdrummingandCustomMapping::getParamDefault(int32_t index)
{
    if (index >= kVelModifier)
        return 0.5f;
    // Five fields per position, in the order of kPositionFields. Field 1 is the controller number,
    // so k = 6 gives 17; field 4 is the compensation, with the neutral 0.5.
    if (index >= kPosSnare && index < kChokeStyleCym1) {
        const int32_t k = index - kPosSnare;
        if (k % 5 == 1)
            return static_cast<float>(16 + k / 5);
        return k % 5 == 4 ? 0.5f : 0.0f;
    }
    switch (index) {
    case kPedalController: return 4.0f;
    case kPedalController2: return 1.0f;
    case kGlobalVelHi: return 1.0f;
    case kBPM: return 120.0f;
    default: return 0.0f;
    }
}

void cVqMidiFilterEdrummingandCustomMapping::setChokeMode(int32_t entry, int32_t mode)
{
    // Choke parameters exist even when the loaded table is shorter than the entry they address;
    // such a setting is dropped, so entries must be loaded before it is set.
    if (entry < static_cast<int32_t>(fEntries.size()))
        fEntries[entry].chokeMode = static_cast<uint8_t>(std::clamp(mode, 0, 255));
}

void cVqMidiFilterEdrummingandCustomMapping::setParam(int32_t index, float v)
{
    // A value that is not a number changes nothing.
    if (!std::isfinite(v))
        return;
    const int32_t n = Block::rowInteger(v);
    if (index < 0)
        return;
    if (index < kSlotTransform) {
        fKeyMap[index] = n;
        // The reverse table is derived from fKeyMap; it is rebuilt at the next reverse event, not
        // for each of many key changes.
        fReverseCurrent = false;
        return;
    }
    if (index < kHihatReverse) {
        const int32_t k = index - kSlotTransform;
        cTransformCurve& c = fCurves[k / 4];
        const int32_t point = (k % 4) / 2;
        // Slot curves work on velocity - 1 and so span 0 to 126, while the pedal curve below takes
        // raw controller values and spans 0 to 127.
        if ((k % 2) == 0)
            c.x[point] = curveCoordinate(v, 126.0f);
        else
            c.y[point] = curveCoordinate(v, 126.0f);
        return;
    }
    if (index >= kHihatTransform && index < kCCLearnActive) {
        const int32_t k = index - kHihatTransform;
        cTransformCurve& c = fCurves[kHihatCurve];
        if ((k % 2) == 0)
            c.x[k / 2] = curveCoordinate(v, 127.0f);
        else
            c.y[k / 2] = curveCoordinate(v, 127.0f);
        return;
    }
    if (index >= kPosSnare && index < kChokeStyleCym1) {
        const int32_t k = index - kPosSnare;
        cPosition& p = k < 5 ? fSnare : (k < 10 ? fRide1 : fRide2);
        switch (k % 5) {
        case 0: p.reverse = n; break;
        case 1: p.controller = n; break;
        case 2: p.lo = v; break;
        case 3: p.hi = v; break;
        default: p.compensation = v; break;
        }
        return;
    }
    if (index >= kChokeStyleCym1 && index < kChokeStyleRide1) {
        setChokeMode(kCymbalChokeEntries[index - kChokeStyleCym1], n);
        return;
    }
    if (index >= kVelModifier) {
        const size_t k = static_cast<size_t>(index - kVelModifier);
        if (k < fEntries.size())
            fEntries[k].amount = v;
        return;
    }
    switch (index) {
    case kHihatReverse: fCurves[kHihatCurve].reverse = static_cast<uint8_t>(n != 0); break;
    case kPedalController: fPedalA = n; break;
    case kPedalController2: fPedalB = n; break;
    // Squared, which gives finer control at the low end: 0.5 acts as 0.25.
    case kChickSensitivity: fChickSensitivity = v * v; break;
    case kSplashSensitivity: fSplashSensitivity = v * v; break;
    case kCCLearnActive: fCCLearn = v != 0.0f; break;
    case kChokeStyleRide1:
        for (int32_t e : kRide1ChokeEntries)
            setChokeMode(e, n);
        break;
    case kChokeStyleRide2:
        for (int32_t e : kRide2ChokeEntries)
            setChokeMode(e, n);
        break;
    case kGlobalVelLo: fGlobalLo = v; break;
    case kGlobalVelHi: fGlobalHi = v; break;
    case kNoProcessing: fNoProcessing = v != 0.0f; break;
    case kIgnoreAllMidi: fIgnoreAll = v != 0.0f; break;
    case kSampleRate:
        fSampleRate = n == 0 ? 44100 : n;
        fTracker.setSampleRate(fSampleRate);
        break;
    case kBPM: fBPM = v; break;
    default: break;  // the learn key row only receives learnt numbers
    }
}

void cVqMidiFilterEdrummingandCustomMapping::beginBlock(int32_t length)
{
    // fLength also limits the event times that mapPedal accepts. A mark of 0 or more means a block
    // is open, and it holds the sample up to which pedal time has been counted.
    fLength = std::max(0, length);
    fTracker.mark = 0;
}

int32_t cVqMidiFilterEdrummingandCustomMapping::endBlock()
{
    // Counts the samples after the last pedal event. In a block of 512 with a pedal event at 100,
    // mapPedal added 100 and this adds 412. A second call without beginBlock adds nothing.
    const int32_t elapsed = fTracker.mark < 0 ? 0 : fLength - fTracker.mark;
    fTracker.addPending(elapsed);
    fTracker.mark = -1;
    return elapsed;
}

void cVqMidiFilterEdrummingandCustomMapping::addCustomEntry(int32_t note, int32_t slot, int32_t chokeNote)
{
    if (fEntries.size() >= static_cast<size_t>(kMaxEntries))
        return;
    sNoteMapEntry e;
    // Notes outside 0 to 127 may be stored, but mapNote drops events whose entry has one.
    e.note = std::clamp(note, -1, 255);
    // An unknown slot code shares the hi-hat's code, as "KPS_None" does.
    e.slot = static_cast<uint8_t>(slot >= 0 && slot < kSlotCount ? slot : 2);
    e.chokeNote = std::clamp(chokeNote, -1, 255);
    fEntries.push_back(e);
    fReverseCurrent = false;
}

bool cVqMidiFilterEdrummingandCustomMapping::loadKitPieceSlotTable(const cCSVTable& table)
{
    const int noteColumn = table.findColumn(0, "MasterMapNoteNr");
    const int slotColumn = table.findColumn(0, "KitPieceSlot");
    const int chokeColumn = table.findColumn(0, "ChokeNoteNr");
    // The column names are looked up in row 0, and row 1 is skipped as well.
    for (int r = 2; r < table.getNumRows(); ++r) {
        const char* name = slotColumn < 0 ? "" : table.getCell(r, slotColumn);
        const int32_t slot = Block::cMidiNoteCountBlock::slotIndex(name);
        // Stops at the first unknown slot name. Entries of the earlier rows stay in the table, so
        // a false result can leave it partly filled.
        if (slot < 0)
            return false;
        const int32_t choke = chokeColumn < 0 ? 0 : table.getInt(r, chokeColumn);
        const int32_t note = noteColumn < 0 ? 0 : table.getInt(r, noteColumn);
        addCustomEntry(note, slot, choke);
    }
    return true;
}

int32_t cVqMidiFilterEdrummingandCustomMapping::popOutputEvents(uint64_t* destination, int32_t maximum)
{
    const int32_t taken = destination == nullptr ? 0 : fTracker.gui.pop(std::max(0, maximum), destination);
    // Whatever did not fit the destination is thrown away, so the next call starts with newer
    // events; a null destination just empties the queue.
    while (fTracker.gui.pop(128, nullptr) > 0) {
    }
    return taken;
}

const cVqMidiFilterEdrummingandCustomMapping::sNoteMapEntry* cVqMidiFilterEdrummingandCustomMapping::entryOf(
    int32_t note) const
{
    const int32_t e = fKeyMap[note & 127];
    // Entry 0 means unmapped. The key map holds any integer a parameter gave it, so the upper
    // bound is checked at each use.
    if (e <= 0 || e >= static_cast<int32_t>(fEntries.size()))
        return nullptr;
    return &fEntries[static_cast<size_t>(e)];
}

void cVqMidiFilterEdrummingandCustomMapping::setRow(int32_t row, float value)
{
    if (fStore && row >= 0)
        fStore->setFloat(row, value);
}

// Maps a note-on, note-off or key pressure through the entry of its key; false tells the caller to
// drop the event. Output notes are remembered per input key, whatever the input channel was.
bool cVqMidiFilterEdrummingandCustomMapping::mapNote(cMidiEvent& e, bool& addNoteOff)
{
    const int32_t input = e.data1;
    uint8_t kind = e.status & 0xF0;
    // A note-on with velocity 0 is a note-off in MIDI; turning it into one here lets both forms
    // release the remembered note.
    if (kind == 0x90 && e.data2 == 0) {
        e.status = 0x8F;
        kind = 0x80;
    }
    if (kind == 0x80 && fSounding[input] >= 0) {
        // The note-off goes where its note-on went, whatever the map says now.
        e.data1 = static_cast<uint8_t>(fSounding[input]);
        fSounding[input] = -1;
        return true;
    }
    const sNoteMapEntry* entry = entryOf(input);
    if (entry == nullptr || entry->note < 0 || entry->note >= 128)
        return false;
    e.data1 = static_cast<uint8_t>(entry->note);
    if (kind == 0x90) {
        fSounding[input] = static_cast<int16_t>(entry->note);
        const int32_t slot = entry->slot;
        setRow(fPreVelRows[slot], static_cast<float>(e.data2) / 127.0f);
        int32_t v = e.data2;
        // The order is global range, slot curve, entry amount; reverseMapEvent relies on it to
        // undo the steps from the last to the first.
        if (fGlobalLo != 0.0f || fGlobalHi != 1.0f)
            v = globalRangeMap(v, fGlobalLo, fGlobalHi);
        const cTransformCurve& curve = fCurves[slot];
        // The curve runs on 0 to 126, so velocity 100 enters as 99, or as 27 when reversed, and
        // the added 1 keeps the result from becoming 0.
        v = curve.apply(curve.reverse ? 127 - v : v - 1, 126) + 1;
        if (entry->amount != 0.5f)
            v = amountMap(v - 1, entry->amount) + 1;
        e.data2 = static_cast<uint8_t>(std::clamp(v, 1, 127));
        setRow(fPostVelRows[slot], static_cast<float>(e.data2) / 127.0f);
        return true;
    }
    if (kind == 0x80)
        return true;
    // Polyphonic pressure: a choke.
    if (entry->chokeMode != 1 || entry->chokeNote < 0 || entry->chokeNote >= 128)
        return false;
    e.status = 0x9F;
    e.data1 = static_cast<uint8_t>(entry->chokeNote);
    // The pressure becomes the velocity of the choke note, and a velocity of 0 would read as a
    // note-off.
    if (e.data2 == 0)
        e.data2 = 1;
    addNoteOff = true;
    return true;
}

// Converts a pedal value to controller 4 and watches its recent movement. A quick closing or a
// close followed by a reopening replaces the controller event with a note-on, for which a note-off
// is requested.
bool cVqMidiFilterEdrummingandCustomMapping::mapPedal(cMidiEvent& e, bool& addNoteOff)
{
    const cTransformCurve& curve = fCurves[kHihatCurve];
    const int32_t in = curve.reverse ? 127 - e.data2 : e.data2;
    setRow(fHihatInRow, static_cast<float>(in) / 127.0f);
    const int32_t out = curve.apply(in, 127);
    e.data1 = 4;
    e.data2 = static_cast<uint8_t>(out);
    setRow(fHihatOutRow, static_cast<float>(out) / 127.0f);
    // Outside a block there is no time base, so the value is recorded without moving the window.
    if (fTracker.mark >= 0) {
        const int32_t t = std::clamp(e.time, 0, fLength);
        fTracker.addPending(t - fTracker.mark);
        fTracker.mark = t;
    }
    fTracker.record(out);

    const int32_t closing = fTracker.closingAmount();
    // Counts only when the pedal ends nearly closed. With sensitivity 1 and 40 steps of closing,
    // 40 exceeds 15 and the velocity is 25 * 2 / 1.01, so 49.
    const float chick = out < 30 ? static_cast<float>(closing) * fChickSensitivity : 0.0f;
    if (!fTracker.chick && chick > 15.0f) {
        // The event turns into a note, so the second pass will not see a controller 4 to take the
        // openness from; it is stored here instead.
        fTracker.openness = out;
        e.status = 0x9F;
        e.data1 = 48;
        e.data2 = static_cast<uint8_t>(
            floorClamp((chick - 15.0f) * 2.0f / (fChickSensitivity + 0.01f), 1, 127));
        // The two flags keep one movement from triggering repeatedly. Each trigger sets its own
        // and clears the other; secondPass also clears them by openness.
        fTracker.splash = false;
        fTracker.chick = true;
        addNoteOff = true;
        return true;
    }
    if (fTracker.splash || closing <= 15)
        return false;
    // Needs the pedal open again, and more than 15 steps of closing still in the window. With
    // sensitivity 1 and 21 steps of opening the strength is 58.8, which passes 30 and gives
    // velocity 28.
    const float splash =
        out > 40 ? static_cast<float>(fTracker.openingAmount()) * (fSplashSensitivity * 2.8f) : 0.0f;
    if (splash > 30.0f) {
        fTracker.openness = out;
        e.status = 0x9F;
        e.data1 = 59;
        e.data2 = static_cast<uint8_t>(floorClamp(splash - 30.0f, 1, 127));
        fTracker.chick = false;
        fTracker.splash = true;
        addNoteOff = true;
    }
    return true;
}

bool cVqMidiFilterEdrummingandCustomMapping::mapController(cMidiEvent& e, bool& addNoteOff)
{
    const int32_t c = e.data1;
    const int32_t value = e.data2;
    // Learning takes the next controller of any number, the pedal's included, reports its number
    // in the row and ends; the event goes on with its number and value unchanged.
    if (fCCLearn) {
        setRow(fLearnKeyRow, static_cast<float>(c));
        setRow(fLearnActiveRow, 0.0f);
        fCCLearn = false;
        return true;
    }
    if ((c == fPedalA || c == fPedalB) && e.time != -1)
        return mapPedal(e, addNoteOff);
    const cPosition* positions[3] = {&fSnare, &fRide1, &fRide2};
    // The first match wins, so when positions share a controller the snare comes before ride 1 and
    // ride 2. The output numbers 16 to 18 are fixed, as secondPass reads the positions by them.
    for (int32_t i = 0; i < 3; ++i) {
        const cPosition& p = *positions[i];
        if (p.controller == -1 || c != p.controller)
            continue;
        e.data1 = static_cast<uint8_t>(16 + i);
        e.data2 = static_cast<uint8_t>(positionMap(p.reverse ? 127 - value : value, p.lo, p.hi));
        return true;
    }
    return false;
}

// Runs on events that already carry the output channel. Controllers update the tracked state,
// which later notes use, so a position or pedal value has to arrive before the note it should
// affect.
void cVqMidiFilterEdrummingandCustomMapping::secondPass(cMidiEvent& e)
{
    const uint8_t kind = e.status & 0xF0;
    if ((e.status & 0x0F) != kOutputChannel)
        return;
    if (kind == 0xB0) {
        switch (e.data1) {
        case 4: fTracker.openness = e.data2; break;
        case 16:
            fTracker.snarePosition = e.data2;
            setRow(fSnareFbRow, static_cast<float>(e.data2) / 127.0f);
            break;
        case 17:
            fTracker.ride1Position = e.data2;
            setRow(fRide1FbRow, static_cast<float>(e.data2) / 127.0f);
            break;
        case 18:
            fTracker.ride2Position = e.data2;
            setRow(fRide2FbRow, static_cast<float>(e.data2) / 127.0f);
            break;
        default: break;
        }
    }
    const bool noteOn = kind == 0x90 && e.data2 != 0;
    if (noteOn) {
        // Must come before the placeholder replacement below, because it selects by the mapped
        // note number.
        if (e.data1 == 5 || e.data1 == 6)
            e.data2 = static_cast<uint8_t>(velocityCompensation(e.data2, fSnare.compensation, fTracker.snarePosition));
        else if (e.data1 == 4)
            e.data2 = static_cast<uint8_t>(velocityCompensation(e.data2, fRide1.compensation, fTracker.ride1Position));
        else if (e.data1 == 3)
            e.data2 = static_cast<uint8_t>(velocityCompensation(e.data2, fRide2.compensation, fTracker.ride2Position));
    }
    if (kind == 0x80 || kind == 0x90) {
        // Eight steps of 16: openness 40 gives index 2, so placeholder 8 becomes 51 and
        // placeholder 7 becomes 52.
        const int32_t index = std::clamp(fTracker.openness / 16, 0, 7);
        const uint8_t* table = e.data1 == 8 ? kPlaceholder8 : e.data1 == 7 ? kPlaceholder7
                                                            : e.data1 == 9 ? kPlaceholder9 : nullptr;
        if (table != nullptr) {
            // A placeholder's note-off goes to the hi-hat note its note-on
            // chose, though the openness has moved since.
            int16_t& sounding = fPlaceholderSounding[e.data1 - 7];
            if (noteOn) {
                e.data1 = table[index];
                sounding = e.data1;
            } else if (sounding >= 0) {
                e.data1 = static_cast<uint8_t>(sounding);
                sounding = -1;
            } else {
                e.data1 = table[index];
            }
        }
    }
    // The gap between the thresholds prevents chatter: a chick needs a value below 30 and is armed
    // again above 45, a splash needs one above 40 and is armed again below 25.
    if (fTracker.openness > 45)
        fTracker.chick = false;
    if (fTracker.openness < 25)
        fTracker.splash = false;
}

bool cVqMidiFilterEdrummingandCustomMapping::processEvent(cMidiEvent& e, bool& addNoteOff, bool secondPassFlag)
{
    addNoteOff = false;
    // Returns before anything is touched, so in this mode the ignore-all setting has no effect
    // either.
    if (fNoProcessing)
        return true;
    Block::maskMidiDataBytes(e);
    bool keep = true;
    // System messages carry no channel and pass unchanged.
    if (hasChannel(e.status) && (e.status & 0x0F) != kOutputChannel) {
        // Messages other than notes, pressure and controllers change only their channel and are
        // kept.
        e.status |= kOutputChannel;
        switch (e.status & 0xF0) {
        case 0x80:
        case 0x90:
        case 0xA0: keep = mapNote(e, addNoteOff); break;
        case 0xB0: keep = mapController(e, addNoteOff); break;
        default: break;
        }
    }
    // The queue receives the event as mapped, before the second pass and even when it will be
    // dropped. Once 128 wait, further ones are left out until popOutputEvents empties it.
    if (fTracker.gui.getCount() < 128) {
        uint8_t bytes[8] = {0, 0, 0, e.status, e.data1, e.data2, 0, 0};
        uint64_t item;
        std::memcpy(&item, bytes, sizeof item);
        fTracker.gui.push(item);
    }
    // Also runs for an event that will not be kept, so the openness follows the pedal even when
    // its controller message is withheld.
    if (secondPassFlag)
        secondPass(e);
    return keep && !fIgnoreAll;
}

void cVqMidiFilterEdrummingandCustomMapping::rebuildReverseMap()
{
    std::memset(fReverseMap, 0, sizeof fReverseMap);
    for (int32_t i = 0; i < 128; ++i) {
        const sNoteMapEntry* entry = entryOf(i);
        // When several keys lead to the same note, the highest key wins, because the loop
        // overwrites. 0 in the table stands for no key.
        if (entry != nullptr && entry->note >= 0 && entry->note < 128)
            fReverseMap[entry->note] = static_cast<uint8_t>(i);
    }
    fReverseCurrent = true;
}

// Turns a mapped event back into the one a drum kit would send, on the first channel. False means
// there is no counterpart and the event is dropped.
bool cVqMidiFilterEdrummingandCustomMapping::reverseMapEvent(cMidiEvent& e)
{
    if (fNoProcessing)
        return true;
    if (!fReverseCurrent)
        rebuildReverseMap();
    Block::maskMidiDataBytes(e);
    if (!hasChannel(e.status))
        return true;
    e.status &= 0xF0;
    uint8_t kind = e.status;
    if (kind == 0x90 && e.data2 == 0) {
        e.status = 0x80;
        kind = 0x80;
    }
    if (kind == 0x80 || kind == 0x90) {
        const int32_t input = fReverseMap[e.data1];
        if (input == 0)
            return false;
        const sNoteMapEntry* entry = entryOf(input);
        if (entry == nullptr)
            return false;
        e.data1 = static_cast<uint8_t>(input);
        if (kind == 0x90) {
            int32_t v = e.data2;
            // The amount was applied last on the way forward, so it is undone first: with 0.25, a
            // stored 63 returns to 126.
            if (entry->amount != 0.5f)
                v = amountReverse(v - 1, entry->amount) + 1;
            const cTransformCurve& curve = fCurves[entry->slot];
            v = curve.apply(curve.reverse ? 127 - v : v - 1, 126, true) + 1;
            if (fGlobalLo != 0.0f || fGlobalHi != 1.0f)
                v = globalRangeReverse(v, fGlobalLo, fGlobalHi);
            e.data2 = static_cast<uint8_t>(std::clamp(v, 1, 127));
        }
        return true;
    }
    if (kind != 0xB0)
        return true;
    const int32_t value = e.data2;
    if (e.data1 == 4) {
        // Two pedal controllers may feed the forward map, but the way back has one target, the
        // first of them.
        if (fPedalA < 0 || fPedalA > 127)
            return false;
        // The forward map turns the pedal round before its curve: undone in the other order.
        const cTransformCurve& curve = fCurves[kHihatCurve];
        const int32_t back = curve.apply(value, 127, true);
        e.data1 = static_cast<uint8_t>(fPedalA);
        e.data2 = noteByte(curve.reverse ? 127 - back : back);
        return true;
    }
    if (e.data1 >= 16 && e.data1 <= 18) {
        const cPosition& p = e.data1 == 16 ? fSnare : (e.data1 == 17 ? fRide1 : fRide2);
        if (p.controller < 0 || p.controller > 127)
            return false;
        e.data1 = static_cast<uint8_t>(p.controller);
        // The forward map flips the value before the range is applied, so here the range is undone
        // first and the flip second.
        const int32_t v = positionReverse(value, p.lo, p.hi);
        e.data2 = static_cast<uint8_t>(p.reverse ? 127 - v : v);
        return true;
    }
    // Other controllers are dropped, as they are on the way forward.
    return false;
}

// Maps a whole block in place, without the second pass. Events of equal time must be adjacent,
// since the grouping compares neighbours; an added note-off then lands before the first event of a
// later time.
void cVqMidiFilterEdrummingandCustomMapping::processEvents(int32_t length, std::vector<cMidiEvent>& events,
                                                           bool reverse)
{
    beginBlock(length);
    // One pass into a new list. A kept event that asks for a note-off gets it behind the events
    // that share its time, and the note-off is mapped in its turn: the latest one of a time
    // comes first (at the last tick, where the note-off shares that time, the earliest).
    std::vector<cMidiEvent> out;
    out.reserve(events.size());
    std::vector<cMidiEvent> offs;
    for (size_t i = 0; i < events.size(); ++i) {
        cMidiEvent e = events[i];
        bool addNoteOff = false;
        const bool keep = reverse ? reverseMapEvent(e) : processEvent(e, addNoteOff, false);
        if (keep) {
            out.push_back(e);
            if (addNoteOff) {
                cMidiEvent off = e;
                off.status = 0x8F;
                // One sample later, so the note has a length; the largest time cannot be raised
                // without overflow and is kept.
                off.time = e.time == INT32_MAX ? INT32_MAX : e.time + 1;
                offs.push_back(off);
            }
        }
        // Waits until the last event of this time has been handled, even if that one was dropped.
        if (offs.empty() || (i + 1 < events.size() && events[i + 1].time == events[i].time))
            continue;
        if (events[i].time != INT32_MAX)
            std::reverse(offs.begin(), offs.end());
        for (cMidiEvent& off : offs) {
            bool ignored = false;
            // A note-off that asks for another one is not followed up, so the additions cannot
            // chain.
            if (processEvent(off, ignored, false))
                out.push_back(off);
        }
        offs.clear();
    }
    events.swap(out);
    endBlock();
}
