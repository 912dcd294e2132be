/*
 * Plays sample data held in memory as polyphonic voices started by MIDI notes, one batch at a time
 * and only when an output is pulled. A process() call on the first output port renders a new
 * tick's batch: pending row changes are flushed, MIDI is pulled, waiting events run, then new
 * ones, then the active voices are mixed and delivered. Slots cache their model rows; a row change
 * only clears a slot's valid flag, and the next update() reads the rows again before the slot is
 * used. Voices keep a pointer to their slot and read its current values, so a change reaches notes
 * already sounding.
 */
#include "BasicSamplerBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace Block {

namespace {

// Held to this limit, the difference of two non-negative values always fits an int32_t, as in
// length - loopPos. 2^30 is also exact as a float, so the comparisons in toInt() are exact.
constexpr int32_t kIntLimit = 1 << 30;
// Source frames per output frame: far above any sensible speed, low enough
// that positions and fractions stay exact.
constexpr float kMaxRate = 256.0f;
// About -120 dB; renderVoice() ends a voice whose gain falls below it.
constexpr float kMinGain = 0.000001f;

// A row value as an int: truncated, held to +-2^30; not a number gives fallback.
int32_t toInt(float v, int32_t fallback)
{
    // Only NaN is unequal to itself.
    if (!(v == v))
        return fallback;
    // The limits are tested before the cast, because casting a float outside the int range is
    // undefined. Infinities end up here too and become the limit, not the fallback.
    if (v >= static_cast<float>(kIntLimit))
        return kIntLimit;
    if (v <= -static_cast<float>(kIntLimit))
        return -kIntLimit;
    return static_cast<int32_t>(v);
}

// A finite value held to [lo, hi]; not finite gives fallback.
float finiteIn(float v, float lo, float hi, float fallback)
{
    // Unlike toInt(), an infinity gives the fallback here, not the nearer limit.
    if (!std::isfinite(v))
        return fallback;
    return std::min(std::max(v, lo), hi);
}

std::string slotPrefix(const std::string& prefix, int32_t n)
{
    // "Slot", at most 11 characters of number, "_" and the terminator need 17 bytes, so nothing is
    // cut off.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "Slot%d_", static_cast<int>(n));
    return prefix + buffer;
}

}  // namespace

// ---------------------------------------------------------------------------

void cSamplePointerList::read(Model::iStore& store, int32_t row)
{
    static_assert(sizeof(uintptr_t) == sizeof(void*), "the list holds native pointers");
    // The result is taken as a byte count. A negative one counts as an empty list and a partial
    // pointer at the end is dropped: with 8-byte pointers, 20 bytes give 2 entries.
    const int32_t bytes = store.getData(row, fEntries, static_cast<int32_t>(sizeof fEntries));
    fCount = std::max(0, bytes) / static_cast<int32_t>(sizeof(uintptr_t));
    // Clears what a longer earlier list or a partial pointer left behind.
    for (int32_t i = fCount; i < kMaxEntries; ++i)
        fEntries[i] = 0;
}

// Compares addresses, not samples: data rewritten in place at the same addresses counts as
// unchanged.
bool cSamplePointerList::operator==(const cSamplePointerList& o) const
{
    if (fCount != o.fCount)
        return false;
    for (int32_t i = 0; i < fCount; ++i)
        if (fEntries[i] != o.fEntries[i])
            return false;
    return true;
}

int64_t cSamplePointerList::getFrames(const float** left, const float** right) const
{
    *left = *right = nullptr;
    // Entries are pairs of begin and end addresses, the end exclusive. Without a usable first pair
    // the result is 0 frames and both pointers stay null.
    if (fCount < 2 || fEntries[0] == 0 || fEntries[1] <= fEntries[0])
        return 0;
    // A first pair 1024 bytes apart holds 256 frames. Both outputs point at it until a second pair
    // proves long enough, so mono data plays on both sides.
    const int64_t frames = static_cast<int64_t>((fEntries[1] - fEntries[0]) / sizeof(float));
    *left = *right = reinterpret_cast<const float*>(fEntries[0]);
    // A second pair that cannot cover the first one's frames is not read.
    if (fCount >= 4 && fEntries[2] != 0 && fEntries[3] > fEntries[2] &&
        static_cast<int64_t>((fEntries[3] - fEntries[2]) / sizeof(float)) >= frames)
        *right = reinterpret_cast<const float*>(fEntries[2]);
    return frames;
}

// ---------------------------------------------------------------------------

float cBasicSamplerSlot::segmentRate(float x, float lo, float hi) const
{
    // The curve's denominator reaches 0 just above x = 1.
    x = finiteIn(x, 0.0f, 1.0f, 0.0f);
    double t = hi;
    if (hi != lo) {
        const double x2 = static_cast<double>(x) * x;
        // Runs from lo at x = 0 to hi at x = 1, where the fraction is 0.35 / 0.35, and rises
        // slowly at first: x = 0.5 gives about 0.15 of the way.
        t = lo + (hi - lo) * 0.35 * x2 / (1.0 - 0.3 * x2 - 0.35);
    }
    const double s = t * outputRate;
    // The rate is the reciprocal of the segment's length in frames: 0.25 s at 44100 Hz is 11025
    // frames, so 1 / 11025. The cap of 100 avoids dividing by 0 for a segment of no length.
    return s < 0.01 ? 100.0f : static_cast<float>(1.0 / s);
}

void cBasicSamplerSlot::update()
{
    // This makes update() cheap enough to call before each use of a slot, which the event and
    // render code relies on.
    if (valid)
        return;
    Model::iStore& s = *store;
    incoming.read(s, sourcePtrRow);
    const int32_t o = toInt(s.getFloat(offsetRow), 0);
    const int32_t e = toInt(s.getFloat(endPosRow), -1);
    // The data part runs only when the list, offset or end differ, so a change of level or fade
    // does not acknowledge the same list again.
    if (incoming != pointers || o != cachedOffset || e != cachedEnd) {
        cachedOffset = o;
        cachedEnd = e;
        pointers = incoming;
        left = right = nullptr;
        int64_t n = 0;
        if (pointers.fCount > 0) {
            const int64_t frames = pointers.getFrames(&left, &right);
            // Reports the whole data's length, before end and offset trim it.
            s.setFloat(lengthRow, static_cast<float>(frames));
            // This is the acknowledgement the writer waits for before it frees the old data. It
            // must come after pointers has taken the new list; an empty list is not acknowledged.
            s.setFloat(sourcePtrCountRow, s.getFloat(sourcePtrCountRow) + 1.0f);
            n = frames;
            // Any negative end stands for the whole data, as -1 does.
            if (e >= 0 && e < n)
                n = e;
            // With 1000 frames, end 800 and offset 100, left moves on by 100 and n becomes 700. An
            // offset at or past the end leaves the pointers alone and makes n 0 or less, which
            // empties the slot below.
            if (o > 0 && left) {
                left += o < n ? o : 0;
                right += o < n ? o : 0;
                n -= o;
            }
        }
        length = n > kIntLimit ? kIntLimit : static_cast<int32_t>(n);
        if (length < 1 || left == nullptr) {
            left = right = nullptr;
            length = 0;
        }
        // The fade-out start depends on length, so the cached fades are dropped and any fade of 0
        // or more is worked out again below.
        cachedFadeIn = cachedFadeOut = -1;
    }

    const int32_t fi = toInt(s.getFloat(fadeInRow), 0);
    if (fi != cachedFadeIn) {
        cachedFadeIn = fi;
        fadeInLength = std::max(fi, 0);
        fadeInStep = fi > 0 ? 1.0f / static_cast<float>(fi) : 1.0f;
    }
    const int32_t fo = toInt(s.getFloat(fadeOutRow), 0);
    if (fo != cachedFadeOut) {
        cachedFadeOut = fo;
        // With 1000 frames and a fade of 100 the fade starts at 900, and frame 950 plays at 50 *
        // 0.01 = 0.5. A fade longer than the data gives a negative start, so the sound begins
        // already reduced.
        fadeOutStart = length - std::max(fo, 0);
        fadeOutStep = fo > 0 ? 1.0f / static_cast<float>(fo) : 1.0f;
    }

    // Negative levels are allowed and invert the signal; a value that is not finite mutes its
    // path.
    levelLL = finiteIn(levelLLParam.getTaperedValue(), -4.0f, 4.0f, 0.0f);
    levelRR = finiteIn(levelRRParam.getTaperedValue(), -4.0f, 4.0f, 0.0f);
    levelLR = finiteIn(levelLRParam.getTaperedValue(), -4.0f, 4.0f, 0.0f);
    levelRL = finiteIn(levelRLParam.getTaperedValue(), -4.0f, 4.0f, 0.0f);
    float speed = rateParam.getTaperedValue();
    if (!std::isfinite(speed) || speed < 0.0f)
        speed = 1.0f;
    // The fallback -1 matches no key, since keys are masked to 0..127.
    note = toInt(noteNumberParam.getValue(), -1);
    gateOnNoteOff = gateOnNoteOffParam.getValue() == 1.0f;
    const int32_t lp = toInt(s.getFloat(loopPosRow), -1);
    // A negative loop position means the middle of the trimmed data: 500 for 1000 frames.
    loopPos = lp < 0 ? (length >> 1) : lp;
    // 0 plays forward once, 1 backward once, 2 loops and 3 loops back and forth; startVoice()
    // turns the mode into voice flags.
    mode = std::min(std::max(toInt(playModeParam.getValue(), 0), 0), 3);
    float dataRate = s.getFloat(sampleRateRow);
    if (!std::isfinite(dataRate) || dataRate <= 0.0f)
        dataRate = outputRate;
    // Source frames per output frame: data at 22050 Hz on a 44100 Hz output at speed 1 advances by
    // 0.5. It depends on outputRate, so prepare() has to invalidate the slot.
    rate = finiteIn(dataRate / outputRate * speed, 0.0f, kMaxRate, 1.0f);

    const float a = finiteIn(s.getFloat(ampEnvAttackRow), 0.0f, 1.0f, 0.0f);
    const float dk = finiteIn(s.getFloat(ampEnvDecayRow), 0.0f, 1.0f, 1.0f);
    // Without an attack, a decay below 1 or a gate, voices skip the envelope and play at their
    // velocity gain.
    envelopeOn = a > 0.0f || dk < 1.0f || gateOnNoteOff;
    if (envelopeOn) {
        // levels are the corner points; curves[i] and rates[i] describe the way from point i to
        // point i + 1. Attack, decay and gate together give the levels 0, 1, 0, 0, with the
        // sustain at index 2 and a count of 4.
        sEnvelopeShape shape;
        int32_t i = 0;
        if (a > 0.0f) {
            shape.levels[0] = 0.0f;
            shape.curves[0] = 0.5f;
            shape.rates[0] = segmentRate(a, 0.0f, 0.25f);
            i = 1;
        }
        shape.levels[i] = 1.0f;
        if (dk < 1.0f) {
            shape.curves[i] = 0.0311228f;
            shape.rates[i] = segmentRate(dk, 0.005f, 5.0f);
            i += 1;
            shape.levels[i] = 0.0f;
        }
        // The sustain point is the last one before the release segment. With a gate alone that is
        // index 0 at level 1, followed by a fall to 0.
        shape.sustainIndex = shape.releaseIndex = i;
        if (gateOnNoteOff) {
            shape.curves[i] = 0.5f;
            // A fixed short release of about 5.4 ms, so that a note-off does not cut the sound
            // abruptly.
            shape.rates[i] = segmentRate(0.1f, 0.0f, 1.0f);
            i += 1;
            shape.levels[i] = 0.0f;
        }
        shape.count = i + 1;
        envelope = shape;
    }
    valid = true;
}

// ---------------------------------------------------------------------------

cBasicSamplerBlock::cBasicSamplerBlock(const cConstructData& data)
    : abcBlock(data), store(data.fStore)
{
    if (!store)
        throw std::runtime_error("cBasicSampler: no model store");
    // The bindings and listeners below all take this handle, so it has to exist first.
    handle = store->createObserverHandle(this, false);
    registerPort(&midiInEndpoint, "inMidi", 0, 0);
    registerPort(&outEndpoint, "out", kFirstOutputPort, 2);

    const std::string& prefix = fConstructData.fModelPrefix;
    numSlots.bind(store, Model::findOrCreateFloat(store, prefix + "NumSlots", 1.0f), handle);
    numVoices.bind(store, Model::findOrCreateFloat(store, prefix + "NumVoices", 1.0f), handle);
    velToVolDynamic.bind(store, Model::findOrCreateFloat(store, prefix + "VelToVolDynamic", 1.0f), handle);

    // Not a number reads as the rows' default; below 0 as none.
    slotCount = std::min(std::max(toInt(numSlots.getValue(), 1), 0), kMaxSlots);
    const int32_t voiceCount = std::min(std::max(toInt(numVoices.getValue(), 1), 0), kMaxVoices);
    // Voices hold plain pointers into this array, so it must not be replaced while the block
    // plays. Both counts are taken once, here; later changes to their rows do not resize anything.
    slots.reset(new cBasicSamplerSlot[static_cast<size_t>(std::max(slotCount, 1))]);
    voices.resize(static_cast<size_t>(voiceCount));
    delayed.reserve(kDelayedCapacity);

    // n counts from 1 in the row names and as the listeners' user id; objectChanged() subtracts 1
    // to find the slot.
    for (int32_t n = 1; n <= slotCount; ++n) {
        cBasicSamplerSlot& slot = slots[static_cast<size_t>(n - 1)];
        slot.store = store;
        const std::string sp = slotPrefix(prefix, n);
        slot.sourcePtrRow = Model::findOrCreateString(store, sp + "SampleSourcePtr", "");
        slot.sourcePtrCountRow = Model::findOrCreateFloat(store, sp + "SampleSourcePtrCount", 0.0f);
        slot.offsetRow = Model::findOrCreateFloat(store, sp + "SampleOffset", 0.0f);
        slot.endPosRow = Model::findOrCreateFloat(store, sp + "SampleEndPos", -1.0f);
        slot.loopPosRow = Model::findOrCreateFloat(store, sp + "SampleLoopPos", -1.0f);
        slot.fadeInRow = Model::findOrCreateFloat(store, sp + "SampleFadeIn", 0.0f);
        slot.fadeOutRow = Model::findOrCreateFloat(store, sp + "SampleFadeOut", 100.0f);
        slot.sampleRateRow = Model::findOrCreateFloat(store, sp + "SampleRate", 44100.0f);
        slot.lengthRow = Model::findOrCreateFloat(store, sp + "SampleLength", 0.0f);
        slot.ampEnvAttackRow = Model::findOrCreateFloat(store, sp + "AmpEnvAttack", 0.0f);
        slot.ampEnvDecayRow = Model::findOrCreateFloat(store, sp + "AmpEnvDecay", 1.0f);
        // The data's rate too: a new rate must reach the cached speed.
        for (int32_t row : {slot.sourcePtrRow, slot.loopPosRow, slot.endPosRow, slot.offsetRow, slot.fadeInRow,
                            slot.fadeOutRow, slot.ampEnvAttackRow, slot.ampEnvDecayRow, slot.sampleRateRow})
            listenToRow(fConstructData, handle, row, this, n);

        struct cParamDefault {
            Model::cFloatParam* param;
            const char* name;
            float defaultValue;
        };
        const cParamDefault params[] = {
            {&slot.levelLLParam, "LevelLL", 1.0f},        {&slot.levelRRParam, "LevelRR", 1.0f},
            {&slot.levelLRParam, "LevelLR", 0.0f},        {&slot.levelRLParam, "LevelRL", 0.0f},
            {&slot.rateParam, "Rate", 1.0f},              {&slot.noteNumberParam, "NoteNumber", -1.0f},
            {&slot.playModeParam, "PlayMode", 0.0f},      {&slot.gateOnNoteOffParam, "GateOnNoteOff", 0.0f},
            {&slot.midiDelayParam, "MidiDelay", 0.0f},    {&slot.blockedByParam, "BlockedBy", 0.0f},
            {&slot.halfAmpPosParam, "SampleHalfAmpPos", 0.0f}, {&slot.extendFactorParam, "SampleExtendFactor", 1.0f},
        };
        for (const cParamDefault& p : params) {
            const std::string meta = Model::makeMetaString(p.defaultValue, 24, 0.0f, 1.0f, 0.5f, nullptr);
            p.param->bind(store, (sp + p.name).c_str(), -1, handle, meta.c_str(), false);
        }
        const std::string loopMeta = Model::makeMetaString(0.5f, 0, 0.0f, 20.0f, 0.5f, nullptr);
        slot.fadeLoopMsParam.bind(store, (sp + "SampleFadeLoopMs").c_str(), -1, handle, loopMeta.c_str(), false);
        // Only parameters that update() caches need a listener. Delay, blocking note,
        // half-amplitude position, extend factor and loop fade are read afresh where they are
        // used.
        for (Model::cFloatParam* p : {&slot.levelLLParam, &slot.levelRRParam, &slot.levelLRParam, &slot.levelRLParam,
                                      &slot.rateParam, &slot.noteNumberParam, &slot.playModeParam,
                                      &slot.gateOnNoteOffParam})
            listenToRow(fConstructData, handle, p->getRow(), this, n);
    }
}

cBasicSamplerBlock::~cBasicSamplerBlock()
{
    // Listeners leave before the slots they point into.
    fConstructData.fTies->release();
}

int32_t cBasicSamplerBlock::getActiveVoiceCount() const
{
    int32_t n = 0;
    for (const cBasicSamplerVoice& v : voices)
        n += v.active ? 1 : 0;
    return n;
}

void cBasicSamplerBlock::prepare(float sampleRate)
{
    if (delayed.capacity() < static_cast<size_t>(kDelayedCapacity))
        delayed.reserve(kDelayedCapacity);
    // Slots divide by this rate, so 0, negative and non-finite rates are replaced.
    outputRate = sampleRate > 0.0f && std::isfinite(sampleRate) ? sampleRate : 44100.0;
    for (int32_t i = 0; i < slotCount; ++i) {
        slots[static_cast<size_t>(i)].outputRate = static_cast<float>(outputRate);
        slots[static_cast<size_t>(i)].valid = false;
    }
    rendered.have = false;
}

void cBasicSamplerBlock::wake(int32_t, int32_t tick) { wakeEndpoint(outEndpoint, tick); }

void cBasicSamplerBlock::objectChanged(int32_t row, int32_t userId)
{
    if (userId < 1 || userId > slotCount)
        return;
    cBasicSamplerSlot& slot = slots[static_cast<size_t>(userId - 1)];
    // Only marks the slot; the rows are read at the next update().
    slot.valid = false;
    // The writer frees the old data once the slot acknowledges the new list, so
    // no voice may read it after this.
    if (row == slot.sourcePtrRow)
        for (cBasicSamplerVoice& v : voices)
            v.active = false;
}

int32_t cBasicSamplerBlock::delayFrames(cBasicSamplerSlot& slot)
{
    // The parameter is in seconds: 0.01 at 44100 Hz gives 441 frames.
    const double f = static_cast<double>(slot.midiDelayParam.getValue()) * outputRate;
    // Written as a negated test so that NaN also means no delay.
    if (!(f > 0.0))
        return 0;
    return f >= static_cast<double>(kIntLimit) ? kIntLimit : static_cast<int32_t>(f);
}

void cBasicSamplerBlock::delay(const PlugWrap::cMidiEvent& event, int64_t time)
{
    // The list is reserved up front; beyond it an event is dropped rather than
    // allocating on the audio thread.
    if (delayed.size() >= delayed.capacity())
        return;
    PlugWrap::cMidiEvent copy = event;
    // The time counts from the start of the current batch; renderBatch() takes one batch length
    // off per batch until the event is due.
    copy.time = static_cast<int32_t>(std::min<int64_t>(time, kIntLimit));
    delayed.push_back(copy);
}

void cBasicSamplerBlock::releaseVoice(cBasicSamplerVoice& voice)
{
    voice.envelope.release(voice.slot->envelope);
}

void cBasicSamplerBlock::handleMidiEvent(const PlugWrap::cMidiEvent& event, bool isDelayed)
{
    // Dropping the low four bits makes the block answer on every MIDI channel.
    const int32_t status = event.status & 0xF0;
    const int32_t key = event.data1 & 0x7F;
    const int32_t velocity = event.data2 & 0x7F;
    // Events before the batch start at its first frame.
    const int64_t time = std::min<int64_t>(std::max<int32_t>(event.time, 0), kIntLimit);

    // A note-on with velocity 0 is a note-off by MIDI convention and goes to the branch below.
    if (status == 0x90 && velocity > 0) {
        // The search does not stop at the first match, so several slots on one note sound
        // together.
        for (int32_t n = 0; n < slotCount; ++n) {
            cBasicSamplerSlot& slot = slots[static_cast<size_t>(n)];
            slot.update();
            if (slot.note != key)
                continue;
            // An event from the waiting list has already served its delay, so none is added again.
            const int32_t f = isDelayed ? 0 : delayFrames(slot);
            if (time + f >= kBatchFrames) {
                delay(event, time + f);
                continue;
            }
            // Names a note, not a slot: while a voice of that note is active, this slot does not
            // start. 0 turns the test off, so note 0 cannot block.
            const int32_t g = toInt(slot.blockedByParam.getValue(), 0);
            if (g != 0) {
                bool blocked = false;
                for (const cBasicSamplerVoice& v : voices)
                    blocked = blocked || (v.active && v.note == g);
                if (blocked)
                    continue;
            }
            if (voices.empty())
                continue;
            // The first free voice is used; when all are busy, voice 0 is taken over, whatever its
            // age.
            cBasicSamplerVoice* voice = &voices[0];
            for (cBasicSamplerVoice& v : voices)
                if (!v.active) {
                    voice = &v;
                    break;
                }
            slot.velocityDynamic = velToVolDynamic.getValue();
            startVoice(*voice, slot, static_cast<int32_t>(time + f), velocity, key);
        }
    } else if (status == 0x80 || status == 0x90) {
        if (!isDelayed) {
            for (int32_t n = 0; n < slotCount; ++n) {
                cBasicSamplerSlot& slot = slots[static_cast<size_t>(n)];
                slot.update();
                if (slot.note != key)
                    continue;
                const int32_t e = delayFrames(slot);
                if (time + e >= kBatchFrames) {
                    // The note-off waits as long as its note-on did, and returning here keeps the
                    // voice held until then. The first slot with this note sets the delay.
                    delay(event, time + e);
                    return;
                }
                break;
            }
        }
        // The oldest held voice of the note lets go.
        for (cBasicSamplerVoice& v : voices)
            if (v.active && v.note == key && v.envelopeOn && v.envelope.looping && v.slot->gateOnNoteOff) {
                // Events are handled before any frame is rendered, so a release acts from the
                // batch's first frame; only note starts keep their place inside the batch.
                releaseVoice(v);
                break;
            }
    } else if (status == 0xB0) {
        // Controller 120 is All Sound Off and stops voices at once; 123 is All Notes Off and only
        // releases gated voices that are still held.
        if (key == 120) {
            for (cBasicSamplerVoice& v : voices)
                v.active = false;
        } else if (key == 123) {
            for (cBasicSamplerVoice& v : voices)
                if (v.active && v.envelopeOn && v.envelope.looping && v.slot->gateOnNoteOff)
                    releaseVoice(v);
        }
    }
}

void cBasicSamplerBlock::startVoice(cBasicSamplerVoice& voice, cBasicSamplerSlot& slot, int32_t offset,
                                    int32_t velocity, int32_t note)
{
    // A voice taken over by a note whose slot cannot play keeps its own slot.
    slot.update();
    // A slot with no audible path does not use up a voice.
    if (slot.levelLL == 0.0f && slot.levelRR == 0.0f && slot.levelLR == 0.0f && slot.levelRL == 0.0f)
        return;
    // The render reads four frames from each position: shorter data, or a
    // loop of 3 frames or less, is not played.
    if (!slot.hasData())
        return;
    const int32_t loopLength = slot.length - slot.loopPos;
    const bool looping = slot.mode >= 2;
    if (looping && (slot.loopPos < 0 || loopLength - 3 < 1))
        return;

    // The voice is changed only from here on, after every check has passed.
    voice.slot = &slot;
    voice.startOffset = std::min(std::max(offset, 0), kBatchFrames - 1);
    voice.active = true;
    voice.position = 0;
    voice.fraction = 0.0f;
    voice.reverse = voice.looping = voice.alternate = false;
    const float x = finiteIn(slot.velocityDynamic, 0.0f, 1.0f, 0.0f);
    const float v = static_cast<float>(velocity);
    // 16129 is 127 squared. At full dynamic, velocity 64 gives 4096 / 16129, about 0.25; at
    // dynamic 0 every velocity gives 1.
    voice.velocityGain = (1.0f - x) + x * v * v / 16129.0f;
    voice.loopLength = loopLength;
    voice.note = note;
    if (slot.mode == 1) {
        voice.reverse = true;
        // The last position from which four frames can be read; reverse play runs from here down
        // to 0.
        voice.position = slot.length - 4;
    } else if (slot.mode == 2) {
        voice.looping = true;
    } else if (slot.mode == 3) {
        voice.looping = voice.alternate = true;
    }
    voice.envelopeOn = slot.envelopeOn;
    voice.envelope = cSegmentEnvelope();
    if (voice.envelopeOn)
        voice.envelope.start(slot.envelope);
}

void cBasicSamplerBlock::renderVoice(cBasicSamplerVoice& voice, float* outL, float* outR)
{
    cBasicSamplerSlot& slot = *voice.slot;
    // Rows may have changed since the note began, so data and length are checked again before
    // reading.
    slot.update();
    if (!slot.hasData()) {
        voice.active = false;
        return;
    }
    const float step = voice.reverse ? -slot.rate : slot.rate;
    // The first position whose four-frame read would leave the data: with 1000 frames end is 997,
    // and 996 reads frames 996 to 999.
    const int32_t end = slot.length - 3;
    // The loop's period. With loopPos 500 and 1000 frames m is 497, so position 997 reads at 500
    // again and 1493 at 996.
    const int64_t m = voice.loopLength - 3;
    if (voice.looping && m < 1) {
        voice.active = false;
        return;
    }
    const int32_t halfAmp = std::max(toInt(slot.halfAmpPosParam.getTaperedValue(), 0), 0);
    const float extend = finiteIn(slot.extendFactorParam.getTaperedValue(), -16.0f, 16.0f, 1.0f);
    const float xf = finiteIn(slot.fadeLoopMsParam.getTaperedValue(), 0.0f, 1000.0f, 0.0f) *
                     static_cast<float>(outputRate) * 0.001f;
    const int64_t lastRead = static_cast<int64_t>(slot.length) - 4;
    const float* left = slot.left;
    const float* right = slot.right;

    // Frames before the note's start are left untouched and do not advance its envelope.
    const int32_t first = std::min(std::max(voice.startOffset, 0), kBatchFrames);
    float amp[kBatchFrames];
    if (voice.envelopeOn) {
        float level = 0.0f, phase = 0.0f;
        int32_t index = 0;
        for (int32_t i = first; i < kBatchFrames; ++i) {
            voice.envelope.advance(slot.envelope, level, phase, index);
            amp[i] = level * voice.velocityGain;
        }
    } else {
        for (int32_t i = first; i < kBatchFrames; ++i)
            amp[i] = voice.velocityGain;
    }

    // Locals: the output stores could otherwise alias every float read here.
    const bool looping = voice.looping, alternate = voice.alternate;
    const int32_t loopPos = slot.loopPos, length = slot.length, fadeInLength = slot.fadeInLength,
                  fadeOutStart = slot.fadeOutStart;
    const float fadeInStep = slot.fadeInStep, fadeOutStep = slot.fadeOutStep;
    const float ll = slot.levelLL, rl = slot.levelRL, lr = slot.levelLR, rr = slot.levelRR;
    int64_t position = voice.position;
    float fraction = voice.fraction;
    // The loop fold of the last frame: offset d past the end, pass q and place c in it.
    // Positions mostly move on by 0 or 1 frame, so the fold rarely needs a division.
    int64_t foldD = -1, foldC = 0, foldQ = 0;
    bool active = true;

    for (int32_t i = first; i < kBatchFrames; ++i) {
        float g = amp[i];
        // position keeps growing through the loop passes; p is the place in the data it is folded
        // back to. The decay below needs both.
        int64_t p = position;
        const bool passed = p >= end;
        if (passed) {
            if (!looping) {
                // The data shrank under a voice that was still inside it.
                active = false;
                break;
            }
            const int64_t d = p - end;
            if (foldD >= 0 && d >= foldD && d - foldD <= 4) {
                for (; foldD < d; ++foldD)
                    if (++foldC == m) {
                        foldC = 0;
                        ++foldQ;
                    }
            } else {
                // With m = 497, d = 1000 gives place 6 in pass 2.
                foldD = d;
                foldC = d % m;
                foldQ = d / m;
            }
            int64_t c = foldC;
            // Even passes run backward from the end to loopPos, with the sign of the gain flipped.
            if (alternate && (foldQ & 1) == 0) {
                c = m - c;
                g = -g;
            }
            const int64_t r = loopPos + c;
            if (halfAmp != 0) {
                // ff / dd is close to 2^(-4 (p - r) / halfAmp), so repeats go on fading as if the
                // data were longer. With halfAmp 4000 and p 1000 frames past r the factor is 0.5
                // at extend 1, and 1 at extend 0. The small constant keeps the divisor above 0 for
                // large r.
                const double dd = std::exp2(-4.0 * static_cast<double>(r) / halfAmp) + 0.000001;
                const double ff = std::exp2(-4.0 * static_cast<double>(p) / halfAmp);
                g *= static_cast<float>((ff / dd - 1.0) * extend + 1.0);
            } else {
                g *= static_cast<float>((1.0 / 1.000001 - 1.0) * extend + 1.0);
            }
            p = r;
        }
        // Tested before the fades, because a fade-in makes the gain 0 at frame 0 and would end the
        // voice as it starts. fabs allows for flipped signs, and the negated form also ends the
        // voice on NaN.
        if (!(std::fabs(g) >= kMinGain)) {
            active = false;
            break;
        }
        if (p < fadeInLength)
            g *= static_cast<float>(p) * fadeInStep;
        if (looping) {
            // After a wrap the sound fades in from loopPos, and the next test fades it out towards
            // end, which hides the seam. With xf = 100, loopPos 500 and end 997, frames 550 and
            // 947 both play at half gain.
            if (xf > 0.0f && passed && static_cast<float>(p) < static_cast<float>(loopPos) + xf)
                g *= static_cast<float>(p - loopPos) / xf;
            if (xf > 0.0f && static_cast<float>(p) > static_cast<float>(end) - xf)
                g *= static_cast<float>(end - p) / xf;
        } else if (p > fadeOutStart) {
            g *= static_cast<float>(length - p) * fadeOutStep;
        }

        // The ping-pong's turning frame and rows changed under a playing voice
        // would read past the data: hold the read inside it.
        const int64_t at = std::min(std::max<int64_t>(p, 0), lastRead);
        const float t = fraction;
        const float* l = left + at;
        const float* q = right + at;
        // Catmull-Rom interpolation between l[1] and l[2], with l[0] and l[3] shaping the slope.
        // At t = 0 it returns l[1], one frame after the read position.
        const float yl =
            (((l[3] - 3.0f * l[2] + 3.0f * l[1] - l[0]) * t + (2.0f * l[0] - 5.0f * l[1] + 4.0f * l[2] - l[3])) * t +
             (l[2] - l[0])) * t * 0.5f + l[1];
        const float yr =
            (((q[3] - 3.0f * q[2] + 3.0f * q[1] - q[0]) * t + (2.0f * q[0] - 5.0f * q[1] + 4.0f * q[2] - q[3])) * t +
             (q[2] - q[0])) * t * 0.5f + q[1];
        // Levels are named source first: rl takes the right data to the left output. The sums add
        // to what earlier voices wrote, so the caller has to clear the buffers.
        outL[i] += (yl * ll + yr * rl) * g;
        outR[i] += (yl * lr + yr * rr) * g;

        const float s = step + fraction;
        // floor without a library call
        int64_t whole = static_cast<int64_t>(s);
        // The cast truncates towards 0, which is wrong for reverse steps: s = -0.5 gives 0,
        // corrected to -1 with a fraction of 0.5. The fraction thus stays at 0 or above.
        if (static_cast<float>(whole) > s)
            --whole;
        position += whole;
        fraction = s - static_cast<float>(whole);
        if (!looping && (position >= end || position < 0)) {
            active = false;
            break;
        }
    }
    voice.position = position;
    voice.fraction = fraction;
    voice.active = active;
    // The offset applies only to the batch in which the note starts.
    voice.startOffset = 0;
}

void cBasicSamplerBlock::renderBatch(int32_t tick)
{
    // Comes first, so that a change reported here stops voices and marks slots stale before any
    // event or voice uses them.
    store->flushObserver(handle);

    cMidiBatch batch;
    batch.fTick = tick;
    if (midiInConnection.fActive) {
        // Cleared before the pull, so the source is asked again only after the connection has been
        // made active anew.
        midiInConnection.fActive = false;
        if (midiInConnection.fSource)
            midiInConnection.fSource->processMidi(midiInConnection.fSourcePort, batch);
    }

    // Waiting events move one batch closer; the due ones run, in order.
    size_t kept = 0;
    const size_t waiting = delayed.size();
    for (size_t i = 0; i < waiting; ++i) {
        // A copy, because the list is compacted in place. With batches of 32 frames, time 70
        // becomes 38, then 6, and the event runs at frame 6. A due event passed on as delayed does
        // not call delay(), so the list cannot grow during this loop.
        PlugWrap::cMidiEvent e = delayed[i];
        e.time -= kBatchFrames;
        if (e.time > kBatchFrames - 1)
            delayed[kept++] = e;
        else
            handleMidiEvent(e, true);
    }
    // Shrinking keeps the reserved capacity that delay() checks against.
    delayed.resize(kept);

    if (batch.fEvents)
        for (int32_t i = 0; i < batch.fCount; ++i)
            handleMidiEvent(batch.fEvents[i], false);

    clearBatchChannel(rendered.left);
    clearBatchChannel(rendered.right);
    rendered.level = 0.0f;
    for (cBasicSamplerVoice& v : voices)
        if (v.active) {
            renderVoice(v, rendered.left, rendered.right);
            // Set even if the voice ended in this batch, since its last frames are already in the
            // buffers.
            rendered.level = 1.0f;
        }
    // Waiting events keep the block pulled.
    if (!delayed.empty())
        rendered.level = 1.0f;
}

void cBasicSamplerBlock::process(int32_t port, cAudioBatchBuffer& buffer)
{
    // Only the first output port triggers a render; it must happen before deliver() copies the
    // result.
    if (port == kFirstOutputPort && rendered.isNewTick(buffer.fTick))
        renderBatch(buffer.fTick);
    rendered.deliver(port, buffer);
}

void cStereoBatch::deliver(int32_t port, cAudioBatchBuffer& buffer) const
{
    buffer.fLevel = port == kFirstOutputPort ? level : 0.0f;
    // At level 0 the channels are not written, so a reader must go by fLevel and not by the
    // samples.
    if (buffer.fLevel == 0.0f)
        return;
    if (buffer.fCount > 0)
        copyBatchChannel(buffer.fChannels[0], left);
    if (buffer.fCount > 1)
        copyBatchChannel(buffer.fChannels[1], right);
    for (int32_t c = 2; c < buffer.fCount; ++c)
        clearBatchChannel(buffer.fChannels[c]);
}

std::shared_ptr<iBlock> createBasicSamplerBlock(const cConstructData& data)
{
    return makeBlock<cBasicSamplerBlock>(data);
}

}  // namespace Block
