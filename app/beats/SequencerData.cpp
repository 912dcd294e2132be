/*
 * Turns a MIDI loop and a table of named float parameters into a reshaped loop. FilterAndUpdate
 * works on a copy of the events. It derives its settings, clears and stamps grid hits, then runs
 * one loop that retimes, filters, revoices and rescales events one by one. After that come
 * duplicate removal, the bar count, humanizing and an optional sort, and only then are events and
 * length handed back together. The stages share that one vector, so the order of the steps
 * matters. The small pure functions supply the curves, note maps and hashes, and the class's
 * insert and delete methods keep note-ons paired with their note-offs.
 */
#include "SequencerData.h"

#include <algorithm>
#include <cmath>

#include "LogUtils.h"

using PlugWrap::cMidiEvent;

namespace {

// A parameter's index is its position in kParams; the struct holds only the lookup name and the
// default.
struct cParamInfo {
    const char* name;
    float value;
};

// The order must match the kSeq indices: names are looked up by position here, while
// FilterAndUpdate reads the same positions through the constants.
const cParamInfo kParams[kSeqParamCount] = {
    {"Enable", 0.0f},
    {"BaseTime", 16.0f},
    {"Velocity_Enable", 0.0f},
    {"Velocity_Min", 0.0f},
    {"Velocity_Max", 1.0f},
    {"Velocity_Intensity", 0.5f},
    {"Humanize_Vel_Enable", 0.0f},
    {"Humanize_Vel", 0.0f},
    {"Humanize_Vel_Seed", 0.0f},
    {"Humanize_Pos_Enable", 0.0f},
    {"Humanize_Pos", 0.0f},
    {"Humanize_Pos_Seed", 0.0f},
    {"Quantize_Enable", 0.0f},
    {"Quantize_Amount", 1.0f},
    {"Swing_Enable", 0.0f},
    {"Swing_Amount", 0.5f},
    {"FilterByVel_Enable", 0.0f},
    {"FilterByVel_Low", 0.0f},
    {"FilterByVel_High", 1.0f},
    {"Accentuate_Enable", 0.0f},
    {"Accentuate_Small", 0.5f},
    {"Accentuate_Medium", 0.5f},
    {"Speed", 0.5f},
    {"TimeWrap_Enable", 0.0f},
    {"TimeWrap_Fine", 0.5f},
    {"TimeWrap", 0.5f},
    {"Bar_Count", 0.0f},
    {"Mixer_Enable", 0.0f},
    {"Mixer_CyAmt", 0.5f},
    {"Mixer_RiAmt", 0.5f},
    {"Mixer_ToAmt", 0.5f},
    {"Mixer_HiAmt", 0.5f},
    {"Mixer_SnAmt", 0.5f},
    {"Mixer_KiAmt", 0.5f},
    {"Mixer_CyTrans", 0.0f},
    {"Mixer_RiTrans", 0.0f},
    {"Mixer_ToTrans", 0.0f},
    {"Mixer_HiTrans", 0.0f},
    {"Mixer_SnTrans", 0.0f},
    {"Mixer_KiTrans", 0.0f},
    {"GridClear_Ki", 0.0f},
    {"GridClear_Sn", 0.0f},
    {"GridClear_Ri", 0.0f},
    {"GridClear_Hi", 0.0f},
    {"GridInsert_Kick", 0.0f},
    {"GridInsert_Snare", 0.0f},
    {"GridInsert_SideStick", 0.0f},
    {"GridInsert_ClosedHH", 0.0f},
    {"GridInsert_OpenHH", 0.0f},
    {"GridInsert_Ride", 0.0f},
};

// Times and lengths stay far inside int32 so that no later sum overflows, and
// grid inserts stay bounded; 2^22 ticks are over half an hour at 120 bpm.
constexpr int64_t kMaxTicks = int64_t(1) << 22;
constexpr float kPi = 3.14159265358979f;
constexpr int32_t kGridStep = 480;
// Four ticks short of kGridStep, so a stamped note ends before the next step can strike the same
// note.
constexpr int32_t kGridNoteLength = 476;
// Distance, measured across the loop point, within which two hits on one note count as a repeat.
constexpr int32_t kSeamTicks = 160;

// Truncation toward zero that saturates instead of overflowing; NaN gives 0.
int32_t toInt(double v)
{
    // Only NaN differs from itself. The range tests that follow are needed because casting an
    // out-of-range double to int32_t is undefined.
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

int32_t clampTicks(int64_t t) { return static_cast<int32_t>(std::clamp<int64_t>(t, 0, kMaxTicks)); }

// The floor is 1, not 0, because MIDI reads a note-on with velocity 0 as a note-off.
uint8_t clampVelocity(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 1, 127)); }

// The low four bits hold the channel and are masked away. A note-on with velocity 0 still passes,
// so callers that may meet one must test data2 as well.
bool isNoteOn(const cMidiEvent& e) { return (e.status & 0xF0) == 0x90; }
bool isNoteOff(const cMidiEvent& e) { return (e.status & 0xF0) == 0x80; }

// The hash's first step, then the five that follow it.
uint32_t hashTail(uint32_t a)
{
    // The steps use unsigned arithmetic, so overflow wraps modulo 2^32 and the result is the same
    // on each platform.
    a = (a ^ 0xC761C23Cu) ^ (a >> 19);
    a = (a + 0x165667B1u) + (a << 5);
    a = (a + 0xD3A2646Cu) ^ (a << 9);
    a = (a + 0xFD7046C5u) + (a << 3);
    a = (a ^ 0xB55A4F09u) ^ (a >> 16);
    return a;
}

// The velocity curve: 0.5 keeps the velocity, towards 0 it scales down, towards
// 1 it pushes up to 127. Out-of-range shapes are held to 1..127.
uint8_t velocityCurve(uint8_t velocity, float shape)
{
    // Works on 0..126 and adds 1 at the end. Velocity 101 with shape 0.25 gives 2 * 100 * 0.25 =
    // 50, so 51; with shape 0.75 it gives 126 - 2 * 26 * 0.25 = 113, so 114.
    const float w = static_cast<float>(velocity) - 1.0f;
    const float x = shape > 0.5f ? 126.0f - 2.0f * (126.0f - w) * (1.0f - shape) : 2.0f * w * shape;
    return clampVelocity(static_cast<int64_t>(toInt(std::floor(x + 0.5f))) + 1);
}

int32_t remapRide(int32_t note, int32_t mode)
{
    // Indexed by mode itself; entry 0 is a filler, since mode 0 returns before the lookup.
    static const int32_t kDirect[13] = {-1, 60, 62, 61, 49, 51, 50, 52, 54, 55, 56, 57, 48};
    if (mode < 1 || mode > 12)
        return note;
    // Note 63 is the exception: these modes send it to 48, while the other valid modes leave it
    // alone. In mode 8, note 60 becomes 54 and 63 becomes 48.
    if (mode >= 8 && mode <= 11)
        return note == 63 ? 48 : kDirect[mode];
    return note == 63 ? note : kDirect[mode];
}

int32_t remapToms(int32_t note, int32_t mode)
{
    // Mode 1 moves the upper note of each pair down, as 72 to 71, and mode 2 does the reverse.
    // Notes already on the wanted side stay.
    if (mode == 1 && (note == 72 || note == 70 || note == 68 || note == 66))
        return note - 1;
    if (mode == 2 && (note == 71 || note == 69 || note == 67 || note == 65))
        return note + 1;
    return note;
}

int32_t remapHiHat(int32_t note, int32_t mode)
{
    // Modes 1 to 4 slide notes within 54..57 by one or two steps and stop at the ends: mode 2
    // sends 54 to 56, but both 55 and 56 to 57.
    switch (mode) {
    case 1:
        return note >= 54 && note <= 56 ? note + 1 : note;
    case 2:
        return note == 54 ? 56 : note == 55 || note == 56 ? 57 : note;
    case 3:
        return note >= 55 && note <= 57 ? note - 1 : note;
    case 4:
        return note == 55 || note == 56 ? 54 : note == 57 ? 55 : note;
    case 5:
        return note == 50 || note == 52 ? note - 1 : note;
    case 6:
        return note == 49 || note == 51 ? note + 1 : note;
    case 7:
        // Unlike the modes above, this one leaves no note as it was unless it is already 53 or 58:
        // 54..57 collapse to 58 and the rest to 53.
        return note >= 54 && note <= 57 ? 58 : 53;
    default:
        break;
    }
    // Modes 8 to 19 ignore the incoming note and send the whole row to one note.
    static const int32_t kDirect[12] = {49, 51, 50, 52, 54, 55, 56, 57, 48, 60, 62, 61};
    return mode >= 8 && mode <= 19 ? kDirect[mode - 8] : note;
}

int32_t remapSnare(int32_t note, int32_t mode)
{
    static const int32_t kDirect[6] = {38, 37, 42, 43, 41, 44};
    return mode >= 1 && mode <= 6 ? kDirect[mode - 1] : note;
}

// Ties a pattern parameter to the note and velocity it stamps; the parameter's value is read as a
// 16-bit step mask.
struct cGridInsert {
    int32_t param;
    uint8_t note, velocity;
};

const cGridInsert kGridInserts[] = {
    {kSeqGridInsertKick, 36, 60},     {kSeqGridInsertSnare, 38, 100},  {kSeqGridInsertSideStick, 42, 80},
    {kSeqGridInsertClosedHH, 49, 40}, {kSeqGridInsertOpenHH, 54, 30}, {kSeqGridInsertRide, 60, 50},
};

// The time is narrowed to 32 bits, so callers must bound it first, as the loops below do by
// comparing it with the bar or loop length.
cMidiEvent makeEvent(int64_t time, uint8_t status, uint8_t data1, uint8_t data2)
{
    return cMidiEvent{static_cast<int32_t>(time), status, data1, data2, 0};
}

// The first index whose event is later than `time`.
size_t insertPosition(const std::vector<cMidiEvent>& events, int32_t time)
{
    // A linear scan finds the first later event even if the list is not in time order, which a
    // binary search could not promise. Events at the same time are passed, so a new one goes after
    // them.
    size_t i = 0;
    while (i < events.size() && events[i].time <= time)
        ++i;
    return i;
}

}  // namespace

const char* sequencerParamName(int32_t index)
{
    return index >= 0 && index < kSeqParamCount ? kParams[index].name : "";
}

float sequencerParamDefault(int32_t index)
{
    return index >= 0 && index < kSeqParamCount ? kParams[index].value : 0.0f;
}

// The match is exact and case-sensitive; an unknown name gives -1.
int32_t sequencerParamIndex(const std::string& name)
{
    for (int32_t i = 0; i < kSeqParamCount; ++i)
        if (name == kParams[i].name)
            return i;
    return -1;
}

cSequencerParams::cSequencerParams()
{
    for (int32_t i = 0; i < kSeqParamCount; ++i)
        fValues[i] = kParams[i].value;
}

// An unknown name changes nothing and returns false. The value is stored as given; FilterAndUpdate
// replaces non-finite values and limits ranges when it uses them.
bool cSequencerParams::set(const std::string& name, float value)
{
    const int32_t i = sequencerParamIndex(name);
    if (i < 0)
        return false;
    fValues[i] = value;
    return true;
}

// The multiplication is a + (a << 12) modulo 2^32. Equal inputs give equal results, which makes
// humanizing repeatable for a given seed.
uint32_t sequencerHash(uint32_t a) { return hashTail(a * 4097u + 0x7ED55D16u); }

float sequencerUniform(uint32_t h)
{
    // Keeps the low 29 bits and scales them to -1..1: 0 gives -1 and 2^28 gives 0.
    return static_cast<float>(h & 0x1FFFFFFFu) * (1.0f / 268435456.0f) - 1.0f;
}

float grooveHash(int32_t a)
{
    const uint32_t ua = static_cast<uint32_t>(a);
    const uint32_t h1 = sequencerHash(ua);
    const uint32_t b = h1 + ua;
    const uint32_t h2 = hashTail(b * 4097u - 0x55A41AADu);
    const uint32_t h3 = hashTail(b * 4097u + 0x2F80D71Du);
    // The product of three values in -1..1 clusters near zero, so most shifts are small and large
    // ones are rare.
    return sequencerUniform(h2) * sequencerUniform(h1) * sequencerUniform(h3);
}

float swingPhase(float phase, float swing)
{
    // Weights the push with a raised cosine: c is 1 in mid-cycle and 0 at both ends, so cycle
    // boundaries stay put. Swing 0.625 moves phase 0.5 to 0.625.
    const float x = 2.0f * phase - 1.0f;
    const float c = std::fabs(x) >= 1.0f ? 0.0f : (std::cos(kPi * x) + 1.0f) * 0.5f;
    return std::clamp((swing - 0.5f) * c + phase, 0.0f, 1.0f);
}

float signedPow(float x, float shape)
{
    if (x == 0.0f)
        return 0.0f;
    // Shape 0.5 gives exponent 1, a straight line, and 0.75 gives exponent 3. The shape must stay
    // below 1 or the division fails.
    const float m = std::pow(std::fabs(x), shape / (1.0f - shape));
    return x < 0.0f ? -m : m;
}

float shapedPulse(float x, float shape, float width)
{
    // Shifting by half the width centres the high plateau of y on whole values of x.
    const float d = x - width * 0.5f;
    const float f = d - std::floor(d);
    const float g = std::clamp(2.0f * std::fabs(0.5f - shape) - 0.5f, 0.0f, 1.0f) + 0.5f;
    // h is the length of the falling ramp. With shape 0.5 and width 0.1 it is 0.6 * 0.5 + 0.1 =
    // 0.4.
    const float h = (1.0f - 4.0f * width) * 2.0f * (std::clamp(shape, 0.25f, 0.75f) - 0.25f) + width;
    // Over one period y falls from 1 to 0 up to h, rests at 0 for width, climbs back and rests at
    // 1 for the last width. The return maps this to -1..1 upside down, so whole values of x give
    // -1.
    float y;
    if (f < h)
        y = std::pow(1.0f - f / h, 1.0f / (1.0f - g) - 1.0f);
    else if (f < h + width)
        y = 0.0f;
    else if (f >= 1.0f - width)
        y = 1.0f;
    else
        y = signedPow((f - (1.0f - width)) / (1.0f - 2.0f * width - h) + 1.0f, g);
    return 1.0f - 2.0f * y;
}

float accentOffset(float phase, float small, float medium)
{
    // The small accent repeats each unit of phase and the medium one every two. With small at 0.75
    // and medium at 0.5, phase 0 gives +0.5 and phase 0.5 gives -0.5, because the sum is negated
    // on return.
    const float a = small != 0.5f ? shapedPulse(phase, 0.5f, 0.1f) * (small - 0.5f) * 2.0f : 0.0f;
    const float b = medium != 0.5f ? shapedPulse(phase * 0.5f, 0.5f, 0.05f) * (medium - 0.5f) * 2.0f : 0.0f;
    return -(a + b);
}

void cVqGUISequencerData::InsertEvent(int32_t time, uint8_t status, uint8_t data1, uint8_t data2)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("cVqGUISequencerData::InsertEvent");
    fEvents.insert(fEvents.begin() + static_cast<std::ptrdiff_t>(insertPosition(fEvents, time)),
                   makeEvent(time, status, data1, data2));
}

void cVqGUISequencerData::insertEvents(std::vector<cMidiEvent> added)
{
    if (added.empty())
        return;
    // Each event would land before the first one later than it; so an existing
    // event is passed over exactly when the latest time up to it is not later.
    std::stable_sort(added.begin(), added.end(),
                     [](const cMidiEvent& a, const cMidiEvent& b) { return a.time < b.time; });
    std::vector<cMidiEvent> merged;
    merged.reserve(fEvents.size() + added.size());
    size_t j = 0;
    // Running maximum of the existing times, which keeps the placement equal to InsertEvent's even
    // where the existing events are out of order.
    int32_t latest = 0;
    for (size_t i = 0; i < fEvents.size(); ++i) {
        latest = i == 0 ? fEvents[i].time : std::max(latest, fEvents[i].time);
        // The strict comparison puts an added event behind existing ones of the same time. Adding
        // 480 and 100 to 0 and 480 gives 0, 100, 480, 480, with the added 480 last.
        while (j < added.size() && added[j].time < latest)
            merged.push_back(added[j++]);
        merged.push_back(fEvents[i]);
    }
    merged.insert(merged.end(), added.begin() + static_cast<std::ptrdiff_t>(j), added.end());
    fEvents.swap(merged);
}

void cVqGUISequencerData::DeleteEvent(int32_t index)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("cVqGUISequencerData::DeleteEvent");
    if (index < 0 || index >= getEventCount())
        return;
    // A copy, because the erase on the next line invalidates references into the vector.
    const cMidiEvent gone = fEvents[static_cast<size_t>(index)];
    fEvents.erase(fEvents.begin() + index);
    // Other events go alone; only a sounding note-on takes a partner with it.
    if (!isNoteOn(gone) || gone.data2 == 0)
        return;
    const uint8_t channel = gone.status & 0x0F;
    // The erase moved the following event into index, so the search for the first matching
    // note-off starts there.
    for (size_t i = static_cast<size_t>(index); i < fEvents.size(); ++i) {
        const cMidiEvent& e = fEvents[i];
        if ((e.status & 0x0F) == channel && e.data1 == gone.data1 && (isNoteOff(e) || (isNoteOn(e) && e.data2 == 0))) {
            fEvents.erase(fEvents.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void cVqGUISequencerData::DeleteDoubles()
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("cVqGUISequencerData::DeleteDoubles");
    for (size_t i = 0; i < fEvents.size(); ++i) {
        // Time, status and note come from this copy, while the surviving velocity is written to
        // fEvents[i] itself. Position i stays valid because removals happen only after it.
        const cMidiEvent first = fEvents[i];
        const bool candidate = (isNoteOn(first) && first.data2 != 0) || (first.status & 0xF0) == 0xB0;
        if (!candidate)
            continue;
        size_t j = i + 1;
        // Only the unbroken run of events at this time is compared, so doubles must lie next to
        // each other in time.
        while (j < fEvents.size() && fEvents[j].time == first.time) {
            if (fEvents[j].status == first.status && fEvents[j].data1 == first.data1) {
                // The louder hit wins; for a controller, the higher value.
                fEvents[i].data2 = std::max(fEvents[i].data2, fEvents[j].data2);
                // Also removes the first matching note-off after the double, so with note-offs at
                // 100 and 200 the surviving hit lasts until 200. j stays put because the next
                // event has moved into its place.
                DeleteEvent(static_cast<int32_t>(j));
            } else {
                ++j;
            }
        }
    }
}

// Changes length and events in place, or leaves both untouched when there are no events, no params
// or Enable is 0. params must point to kSeqParamCount floats.
void cVqGUISequencerData::FilterAndUpdate(float& length, std::vector<cMidiEvent>& events, const float* params,
                                          int32_t numerator, int32_t denominator)
{
    if (events.empty() || params == nullptr)
        return;
    // Parameters come from a script table: a value that is not finite counts as
    // its default, and the ones that size the grid, the length or the work are
    // held to their working ranges.
    float p[kSeqParamCount];
    for (int32_t i = 0; i < kSeqParamCount; ++i)
        p[i] = std::isfinite(params[i]) ? params[i] : kParams[i].value;
    if (p[kSeqEnable] == 0.0f)
        return;
    // The upper limit keeps the divisors Q and W from reaching zero: at 7680 they are 1 and 2.
    p[kSeqBaseTime] = std::clamp(p[kSeqBaseTime], 1.0f, 7680.0f);
    p[kSeqSpeed] = std::clamp(p[kSeqSpeed], 0.0f, 1.0f);
    p[kSeqBarCount] = std::clamp(p[kSeqBarCount], 0.0f, 1.0f);
    numerator = std::clamp(numerator, 1, 32);
    denominator = std::clamp(denominator, 1, 64);
    const auto on = [&p](int32_t i) { return p[i] != 0.0f; };
    const auto mode = [&p](int32_t i) { return toInt(p[i]); };

    cVqGUISequencerData work;
    {
        cTraceScope scope(isTraceEnabled());
        scope.enter("cVqGUISequencerData::ResizeEvents");
        work.fEvents = events;
        for (cMidiEvent& e : work.fEvents)
            e.time = clampTicks(e.time);
    }
    // ev names the vector object inside work, so it stays valid when DeleteEvent or insertEvents
    // changes the contents. References to single elements do not.
    std::vector<cMidiEvent>& ev = work.fEvents;
    int32_t L = clampTicks(toInt(length));
    // The length before the speed change; time wrapping rotates in these unscaled ticks.
    const int32_t L0 = L;

    // Derived values.
    const int32_t Q = toInt(30720.0f / (4.0f * p[kSeqBaseTime]));
    // Q is the quantize grid and W the swing cycle of two grid steps. BaseTime 16 gives 480 and
    // 960.
    const int32_t W = toInt(30720.0f / (2.0f * p[kSeqBaseTime]));
    const float speed = p[kSeqSpeed];
    // Maps 0..0.5 to 0.5..1 and 0.5..1 to 1..2. F multiplies times, so a larger value makes the
    // loop longer.
    const float F = speed < 0.5f ? speed + 0.5f : 2.0f * speed;
    if (F != 1.0f)
        L = toInt(static_cast<double>(L) * F + 0.5);
    float u = 0.5f;
    if (on(kSeqSwingEnable)) {
        const float s = (p[kSeqSwingAmount] - 0.5f) * 2.0f;
        // The signed square gives finer control near the centre: amount 0.75 gives s = 0.5 and u =
        // 0.625, while 0.5 stays exactly neutral.
        u = (std::fabs(s) * s + 1.0f) * 0.5f;
    }
    const float quantise = on(kSeqQuantizeEnable) ? p[kSeqQuantizeAmount] : 0.0f;
    const float velMin = p[kSeqVelocityMin];
    const float velMax = p[kSeqVelocityMax];
    const bool velRange = on(kSeqVelocityEnable) && (velMin != 0.0f || velMax != 1.0f);
    int32_t low = 1;
    int32_t high = 127;
    if (on(kSeqFilterByVelEnable)) {
        // Maps 0..1 to velocities 1..127, with 0.5 giving 64. The clamp keeps extreme settings
        // from overflowing when 1 is added.
        low = toInt(std::clamp(p[kSeqFilterByVelLow] * 126.0f + 0.5f, -1.0e6f, 1.0e6f)) + 1;
        high = toInt(std::clamp(p[kSeqFilterByVelHigh] * 126.0f + 0.5f, -1.0e6f, 1.0e6f)) + 1;
    }
    const float accSmall = p[kSeqAccentuateSmall];
    const float accMedium = p[kSeqAccentuateMedium];
    const bool accent = on(kSeqAccentuateEnable) && !(accSmall == 0.5f && accMedium == 0.5f);
    float R = 0.0f;
    if (on(kSeqTimeWrapEnable)) {
        const float g = (p[kSeqTimeWrapFine] - 0.5f) * 2.0f;
        // R is the rotation in grid steps: whole steps from -16 to 16 for settings in 0..1, plus
        // up to half a step of fine adjustment. Both settings at 0.5 give exactly 0, which skips
        // the wrap.
        R = std::floor(p[kSeqTimeWrap] * 32.0f - 15.5f) + (std::fabs(g) * g + 1.0f) * 0.5f - 0.5f;
    }
    const float Hv = on(kSeqHumanizeVelEnable) ? std::pow(p[kSeqHumanizeVel], 4.0f) : 0.0f;
    const float Hp = on(kSeqHumanizePosEnable) ? p[kSeqHumanizePos] * p[kSeqHumanizePos] : 0.0f;
    const float intensity = p[kSeqVelocityIntensity];
    bool mixer = false;
    if (on(kSeqMixerEnable))
        for (int32_t i = 0; i < 6; ++i)
            mixer = mixer || p[kSeqMixerCyAmt + i] != 0.5f || mode(kSeqMixerCyTrans + i) != 0;
    // These settings can bring separate events onto the same tick, so duplicates are removed after
    // the main loop.
    const bool cleanUp = p[kSeqBarCount] != 0.0f || F != 1.0f || Hp != 0.0f || quantise != 0.0f || R != 0.0f ||
                         u > 0.818f || u < 0.18199998f;
    bool unsorted = false;

    // Silent note-ons are note-offs.
    for (cMidiEvent& e : ev)
        if (isNoteOn(e) && e.data2 == 0) {
            // Must come before the velocity steps: their floor of 1 would otherwise turn a silent
            // note-on into an audible hit. Later tests can then rely on the status alone.
            e.status = static_cast<uint8_t>(0x80 | (e.status & 0x0F));
            e.data2 = 64;
        }

    // Grid clear.
    const bool clearRow[6] = {false, on(kSeqGridClearRi), false, on(kSeqGridClearHi), on(kSeqGridClearSn),
                              on(kSeqGridClearKi)};
    if (clearRow[1] || clearRow[3] || clearRow[4] || clearRow[5]) {
        // The index advances only when nothing was removed, since a deletion moves the next event
        // into place i.
        for (size_t i = 0; i < ev.size();) {
            if ((isNoteOn(ev[i]) || isNoteOff(ev[i])) && clearRow[noteToDrumRow(ev[i].data1)])
                work.DeleteEvent(static_cast<int32_t>(i));
            else
                ++i;
        }
    }

    // Grid insert: 16-step patterns stamped in every 480 ticks.
    bool anyPattern = false;
    for (const cGridInsert& g : kGridInserts)
        anyPattern = anyPattern || mode(g.param) != 0;
    if (anyPattern) {
        unsorted = true;
        std::vector<cMidiEvent> added;
        for (int64_t t = 0; t < L; t += kGridStep) {
            const int32_t k = static_cast<int32_t>((t / kGridStep) % 16);
            for (const cGridInsert& g : kGridInserts) {
                // Bit k of the parameter switches step k. A value of 17 has bits 0 and 4 set, so
                // it strikes at ticks 0 and 1920 of each 7680.
                if ((static_cast<uint32_t>(mode(g.param)) & (1u << k)) == 0)
                    continue;
                added.push_back(makeEvent(t, 0x9F, g.note, g.velocity));
                added.push_back(makeEvent(t + kGridNoteLength, 0x8F, g.note, g.velocity));
            }
        }
        work.insertEvents(std::move(added));
    }

    VEMORA_TRACE("\nFilterAndUpdate Offline filter main loop");
    const float amounts[6] = {p[kSeqMixerCyAmt], p[kSeqMixerRiAmt], p[kSeqMixerToAmt],
                              p[kSeqMixerHiAmt], p[kSeqMixerSnAmt], p[kSeqMixerKiAmt]};
    const int32_t kickLayer = mode(kSeqMixerKiTrans);
    for (size_t i = 0; i < ev.size();) {
        // e is a working copy; it must be written back to ev[i] before a call that reads the event
        // from the vector.
        cMidiEvent e = ev[i];
        int64_t time = e.time;
        if (quantise != 0.0f) {
            const double n = toInt(static_cast<double>(time) / Q + 0.5);
            // Moves only the chosen share of the way to the nearest grid line. At Q = 480, time
            // 500 has n = 1 and a distance of -20, so amount 0.5 shifts it by -10.
            const int64_t shift = toInt((n * Q - static_cast<double>(time)) * quantise);
            if (shift != 0) {
                time += shift;
                // Note-offs end just before the grid point they land on; never before the start.
                if (isNoteOff(e))
                    time = std::max<int64_t>(time - 1, 0);
            }
        }
        if (u != 0.5f && time >= 0) {
            // Swing acts inside one cycle and the whole cycles are added back. With W = 960 and u
            // = 0.625, tick 480 moves to 600 while 960 stays.
            const int64_t whole = time / W;
            const float phase = static_cast<float>(static_cast<double>(time % W) / W);
            time = toInt((static_cast<double>(swingPhase(phase, u)) + static_cast<double>(whole)) * W);
        }
        e.time = clampTicks(time);
        ev[i] = e;

        if (isNoteOn(e)) {
            const int32_t v = e.data2;
            // With low above high the filter turns round and drops the band strictly between them.
            const bool outside = low <= high ? (v < low || v > high) : (v > high && v < low);
            if (outside) {
                work.DeleteEvent(static_cast<int32_t>(i));
                continue;
            }
            if (velRange) {
                const double lo = velMin;
                const double hi = velMax;
                // Maps 0..126 linearly onto the range. With limits 0.25 and 0.75, velocity 1
                // becomes 33 and 127 becomes 96.
                const double r = std::floor((v - 1.0 - 63.0) * (hi - lo) + (hi + lo) * 63.0 + 0.5);
                e.data2 = static_cast<uint8_t>(std::clamp(r, 0.0, 126.0) + 1.0);
            }
            if (accent) {
                const float a = accentOffset(static_cast<float>(e.time) / static_cast<float>(W), accSmall, accMedium);
                // A full accent offset of 1 is worth 64 velocity steps. Small at 0.75 gives +32 at
                // tick 0 and -32 at tick 480 when W is 960.
                e.data2 = clampVelocity(toInt(static_cast<double>(a) * 64.0 + e.data2 + 0.5));
            }
            if (intensity != 0.5f)
                e.data2 = velocityCurve(e.data2, intensity);
            ev[i] = e;
        }

        // Note-offs take the same note map as note-ons, so a pair still matches after both have
        // been remapped.
        if (mixer && (isNoteOn(e) || isNoteOff(e))) {
            const int32_t row = noteToDrumRow(e.data1);
            int32_t note = e.data1;
            switch (row) {
            case 1:
                note = remapRide(note, mode(kSeqMixerRiTrans));
                break;
            case 2:
                note = remapToms(note, mode(kSeqMixerToTrans));
                break;
            case 3:
                note = remapHiHat(note, mode(kSeqMixerHiTrans));
                break;
            case 4:
                note = remapSnare(note, mode(kSeqMixerSnTrans));
                break;
            default:
                break;
            }
            e.data1 = static_cast<uint8_t>(note);
            ev[i] = e;
            if (row == 5 && kickLayer != 0) {
                // The layer goes after this event even when earlier events were
                // moved past it, so the loop never meets this kick again.
                size_t at = i + 1;
                while (at < ev.size() && ev[at].time <= e.time)
                    ++at;
                ev.insert(ev.begin() + static_cast<std::ptrdiff_t>(at),
                          makeEvent(e.time, e.status, kickLayer == 1 ? 65 : 47, e.data2));
            }
            // The amounts are in row order. Zero needs its own branch because velocityCurve does
            // not go below velocity 1 and so cannot silence a note.
            const float A = amounts[row];
            if (A == 0.0f) {
                work.DeleteEvent(static_cast<int32_t>(i));
                continue;
            }
            e.data2 = velocityCurve(e.data2, A);
        }

        time = e.time;
        if (R != 0.0f && L0 > 0) {
            // Subtracting the floor wraps negative positions too. With L0 = 7680, Q = 480 and R =
            // -1, tick 0 gives -0.0625, which becomes 0.9375 and lands on 7200.
            const double x = (static_cast<double>(Q) * R + static_cast<double>(time)) / L0;
            time = toInt((x - std::floor(x)) * L0);
        }
        if (F != 1.0f)
            time = toInt(static_cast<double>(time) * F + 0.5);
        // Holds events inside the scaled loop, including stamped note-offs that ran past its end.
        e.time = static_cast<int32_t>(std::clamp<int64_t>(time, 0, L));
        ev[i] = e;
        ++i;
    }

    if (cleanUp)
        work.DeleteDoubles();

    VEMORA_TRACE("\nFilterAndUpdate OfflineTransform Bar Count");
    // The lower limit on L also keeps the division by L1 below valid and the number of copies
    // bounded.
    if (p[kSeqBarCount] != 0.0f && L > 30) {
        const float bars = p[kSeqBarCount] * 32.0f;
        // 4/4 gives 7680 ticks and 6/8 gives 5760. D is then the length of the whole bars the loop
        // contains.
        const int32_t bar = static_cast<int32_t>(numerator * 4.0 / denominator * 1920.0);
        int64_t D = static_cast<int64_t>(L / bar) * bar;
        if (D == 0) {
            // Shorter than a bar: repeat it to fill one.
            const int32_t L1 = L;
            L = bar;
            D = bar;
            std::vector<cMidiEvent> added;
            const size_t n = ev.size();
            for (int32_t k = 1; k <= bar / L1; ++k)
                for (size_t i = 0; i < n; ++i) {
                    // Copies start at k = 1 because the original events serve as the first pass;
                    // the last copy is cut at the bar line.
                    const int64_t t = static_cast<int64_t>(k) * L1 + ev[i].time;
                    if (t < bar)
                        added.push_back(makeEvent(t, ev[i].status, ev[i].data1, ev[i].data2));
                }
            work.insertEvents(std::move(added));
        } else {
            // A target under one bar keeps its part bar rather than nothing.
            if (static_cast<double>(D) > static_cast<double>(bar) * bars)
                D = bars >= 1.0f ? static_cast<int64_t>(static_cast<int32_t>(bars)) * bar
                                 : static_cast<int64_t>(static_cast<float>(bar) * bars);
            while (!ev.empty() && ev.back().time >= D)
                ev.pop_back();
        }
        // BarCount 0.125 means 4 bars, so in 4/4 the new length is 30720.
        L = static_cast<int32_t>(static_cast<float>(bar) * bars);
        // Nothing may lie beyond the new end (a target under one bar ends inside it).
        ev.erase(std::remove_if(ev.begin(), ev.end(), [L](const cMidiEvent& e) { return e.time > L || (e.time == L && !isNoteOff(e)); }), ev.end());
        // May exceed the copies needed. A two-bar loop stretched to 4 bars gives m = 8, but k = 1
        // already fills it and the t < L test drops the rest.
        const int32_t m = static_cast<int32_t>(static_cast<float>(D / bar) * bars);
        std::vector<cMidiEvent> added;
        const size_t n = ev.size();
        for (int32_t k = 1; k < m; ++k)
            for (size_t i = 0; i < n; ++i) {
                const int64_t t = k * D + ev[i].time;
                if (t < L)
                    added.push_back(makeEvent(t, ev[i].status, ev[i].data1, ev[i].data2));
            }
        work.insertEvents(std::move(added));

        // Close every note still sounding at the end of the loop.
        int32_t count[16][128] = {};
        // Counts per channel and note, so a positive balance marks a note left open, often because
        // its note-off was cut at the new end.
        for (const cMidiEvent& e : ev) {
            if (isNoteOn(e))
                ++count[e.status & 0x0F][e.data1 & 0x7F];
            else if (isNoteOff(e))
                --count[e.status & 0x0F][e.data1 & 0x7F];
        }
        added.clear();
        for (int32_t c = 0; c < 16; ++c)
            for (int32_t note = 0; note < 128; ++note)
                if (count[c][note] > 0)
                    added.push_back(makeEvent(L, static_cast<uint8_t>(0x80 | c), static_cast<uint8_t>(note), 64));
        // Must precede the seam pass, so that a hit removed there finds its closing note-off and
        // takes it along.
        work.insertEvents(std::move(added));

        // Seam: a hit just before the loop end that repeats a hit just after the
        // start would sound twice when the loop wraps.
        for (int64_t idx = static_cast<int64_t>(ev.size()) - 1;
             idx >= 0 && static_cast<int64_t>(L) - ev[static_cast<size_t>(idx)].time <= kSeamTicks; --idx) {
            const cMidiEvent e = ev[static_cast<size_t>(idx)];
            if (!isNoteOn(e))
                continue;
            // What is left of the seam distance after the loop point. With L = 7680, a hit at 7600
            // uses 80 ticks, so an equal note at tick 80 or earlier removes it.
            const int64_t limit = kSeamTicks - (static_cast<int64_t>(L) - e.time);
            for (int64_t j = 0; j < idx && ev[static_cast<size_t>(j)].time <= limit; ++j)
                if (isNoteOn(ev[static_cast<size_t>(j)]) && ev[static_cast<size_t>(j)].data1 == e.data1) {
                    // The late hit goes and the early one stays. Removal touches only idx and
                    // later positions, so the backward walk remains valid.
                    work.DeleteEvent(static_cast<int32_t>(idx));
                    break;
                }
        }
    }

    VEMORA_TRACE("\nFilterAndUpdate OfflineTransform Humanize");
    if (Hv != 0.0f) {
        const uint32_t seed = static_cast<uint32_t>(toInt(p[kSeqHumanizeVelSeed]));
        for (cMidiEvent& e : ev) {
            if (!isNoteOn(e))
                continue;
            // Hashing seed plus time gives notes on one tick the same change, and repeated bars
            // different ones because their times differ. It runs before positions are humanized,
            // so those shifts do not alter the velocities.
            const float r = sequencerUniform(sequencerHash(seed + static_cast<uint32_t>(e.time)));
            // Humanize_Vel 0.5 gives Hv = 0.0625, so the change is at most 7 steps either way.
            const int32_t w = toInt(static_cast<double>(r * Hv * 126.0f));
            if (w != 0)
                e.data2 = clampVelocity(static_cast<int64_t>(e.data2) + w);
        }
    }
    if (Hp != 0.0f) {
        const uint32_t seed = static_cast<uint32_t>(toInt(p[kSeqHumanizePosSeed]));
        // Moves one event, holds it between 0 and L - 1 and notes whether it passed a neighbour,
        // which makes the final sort necessary.
        const auto shift = [&](size_t idx, int32_t w) {
            int64_t t = static_cast<int64_t>(ev[idx].time) + w;
            if (w < 0) {
                t = std::max<int64_t>(t, 0);
                if (idx > 0 && t < ev[idx - 1].time)
                    unsorted = true;
            } else {
                if (t >= L)
                    t = std::max<int64_t>(static_cast<int64_t>(L) - 1, 0);
                if (idx + 1 < ev.size() && t > ev[idx + 1].time)
                    unsorted = true;
            }
            ev[idx].time = static_cast<int32_t>(t);
        };
        for (size_t i = 0; i < ev.size(); ++i) {
            if (!isNoteOn(ev[i]))
                continue;
            const int32_t hashed = static_cast<int32_t>(seed + static_cast<uint32_t>(ev[i].time));
            // The largest shift is 480 ticks at full amount; Humanize_Pos 0.5 gives Hp = 0.25 and
            // at most 120.
            const int32_t w = toInt(static_cast<double>(grooveHash(hashed) * Hp * 480.0f));
            if (w == 0)
                continue;
            const uint8_t offStatus = static_cast<uint8_t>(0x80 | (ev[i].status & 0x0F));
            const uint8_t note = ev[i].data1;
            shift(i, w);
            for (size_t j = i + 1; j < ev.size(); ++j)
                if (ev[j].status == offStatus && ev[j].data1 == note) {
                    // The note-off moves by the same amount as its note-on, so the note keeps its
                    // length unless one of them is stopped at a loop edge.
                    shift(j, w);
                    break;
                }
        }
    }

    // A stable sort by time keeps events of equal time in their order.
    if (unsorted)
        std::stable_sort(ev.begin(), ev.end(),
                         [](const cMidiEvent& a, const cMidiEvent& b) { return a.time < b.time; });

    {
        cTraceScope scope(isTraceEnabled());
        scope.enter("cVqGUISequencerData::ResizeEvents");
        events.swap(ev);
    }
    // L already includes the speed factor and any new bar count, so it belongs with the events
    // just swapped in.
    length = static_cast<float>(L);
}
