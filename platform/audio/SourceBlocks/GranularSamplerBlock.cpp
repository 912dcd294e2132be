/*
 * Plays float sample data held in memory, either as one continuous moving read or as a cloud of
 * short overlapping grains. The block pulls pending MIDI events and hands them to the engine,
 * which turns controllers into parameter values; the engine's render then reads those values,
 * takes over a changed pointer list, moves the play position and mixes the batch. Grains live in a
 * fixed pool and carry their state from batch to batch, so a new pointer list has to free them
 * all. The output rate from prepare underlies the conversions from milliseconds to frames.
 */
#include "GranularSamplerBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "AECurves.h"
#include "BlockParams.h"

namespace Block {

namespace {

constexpr float kInv127 = 0.007874016f;
constexpr float kInv126 = 0.007936508f;
constexpr float kInv32767 = 3.0518509e-5f;
// Millisecond rows are held to this range, so that no product of them leaves the int range.
constexpr float kMaxMilliseconds = 10000.0f;

// Truncation that stays defined for any value: NaN gives 0, the rest is held to +-1e9.
inline int32_t toInt(double v)
{
    // Only NaN differs from itself, and casting it to an integer would be undefined behaviour.
    if (v != v)
        return 0;
    // With both bounds at 1e9, the sum of two results still fits in 32 bits.
    if (v < -1e9)
        return -1000000000;
    if (v > 1e9)
        return 1000000000;
    return static_cast<int32_t>(v);
}

// NaN gives lo.
inline float clampValue(float v, float lo, float hi) { return v >= lo ? (v <= hi ? v : hi) : lo; }

inline const float* floatsAt(uint64_t address)
{
    return reinterpret_cast<const float*>(static_cast<uintptr_t>(address));
}

}  // namespace

// ---- sGrain ---------------------------------------------------------------

void sGrain::render(int32_t channels, float* const* out, int32_t pairs, const float* const* begins, int32_t start,
                    int32_t dataLength)
{
    // At most two channels; each reads its pair (or the one pair of mono data).
    const float* left = begins[0];
    // The modulus needs at least one pair; the engine returns before rendering grains when it has
    // none. With one pair the right channel reads pair 0 as well.
    const float* right = begins[1 % pairs];
    float* outLeft = out[0];
    float* outRight = channels >= 2 ? out[1] : nullptr;
    // The weight depends on the distance to the nearer end of the grain. With 100 frames and a
    // fade of 20, frame 1 gives e = 1 and weight 0.05, frame 20 reaches full weight, and frame 90
    // gives e = 10 and weight 0.5.
    const int32_t h = frames / 2;
    const float invFade = fade != 0 ? 1.0f / static_cast<float>(fade) : 0.0f;
    // The position runs in one double (frame and fraction together), so that the step is a
    // single addition from frame to frame; it goes back into the fields when the batch ends.
    double x = static_cast<double>(position) + static_cast<double>(fraction);
    const double dx = step;
    // Interpolation reads one frame beyond the current one, so the position has to stay below the
    // last frame.
    const double last = static_cast<double>(dataLength) - 1.0;
    int32_t n = counter;
    bool done = false;
    for (int32_t i = 0; i < kBatchFrames; ++i) {
        // A negative counter is a start delay: with -10, ten frames pass silently and the eleventh
        // is the grain's first. Because the counter is kept at the end, a delay can span several
        // batches.
        ++n;
        if (n <= 0)
            continue;
        // A length of zero or less ends here on the first sounding frame, before anything is added
        // to the output.
        if (n > frames) {
            done = true;
            break;
        }
        x += dx;
        const int32_t whole = static_cast<int32_t>(x);
        if (!(x < last) || whole + 1 >= dataLength) {
            done = true;
            break;
        }
        const float t = static_cast<float>(x - static_cast<double>(whole));
        const int32_t e = h - std::abs(n - h);
        const float w = fade != 0 && e < fade ? static_cast<float>(e) * invFade : 1.0f;
        const int32_t j = whole + start;
        outLeft[i] += w * (interpolate ? left[j] + (left[j + 1] - left[j]) * t : left[j]);
        if (outRight)
            outRight[i] += w * (interpolate ? right[j] + (right[j + 1] - right[j]) * t : right[j]);
    }
    // Marking the counter is enough to give the slot back; setUpGrain overwrites the other fields
    // before the slot sounds again.
    if (done) {
        counter = kFree;
        return;
    }
    counter = n;
    position = static_cast<int32_t>(x);
    fraction = static_cast<float>(x - static_cast<double>(position));
}

// ---- cGranularEngine ------------------------------------------------------

cGranularEngine::cGranularEngine(const cConstructData& d) : fStore(d.fStore)
{
    const std::string& p = d.fModelPrefix;
    fSourcePtrRow = fStore->findOrCreate(p + "SampleSourcePtr", Model::kObjectRow);
    fSourcePtrCountRow = Model::findOrCreateFloat(*fStore, p + "SampleSourcePtrCount", 0.0f);
    fStartRow = Model::findOrCreateFloat(*fStore, p + "SampleStart", 0.0f);
    fLengthRow = Model::findOrCreateFloat(*fStore, p + "SampleLength", 0.0f);
    bindFloatWrap(fAmplitude, d, "Amplitude", 0.758f);
    bindFloatWrap(fEmitInterval, d, "EmitInterval", 5.0f);
    bindFloatWrap(fPlayMode, d, "PlayMode", 0.0f);
    bindFloatWrap(fPlayPosFiltered, d, "PlayPosFiltered", 0.0f);
    fPlayPosRow = bindFloatWrap(fPlayPos, d, "PlayPos", 0.0f);
    bindFloatWrap(fPlayRate, d, "PlayRate", 1.0f);
    bindFloatWrap(fDestPosJitter, d, "DestPosJitter", 0.0f);
    bindFloatParam(fSourcePosJitter, d, "SourcePosJitter", Model::makeMetaString(0.5f, 0, 0.0f, 10.0f, 0.5f));
    bindFloatParam(fGrainLength, d, "GrainLength", Model::makeMetaString(0.5f, 0, 1.0f, 80.0f, 0.5f));
    bindFloatWrap(fGrainLengthJitter, d, "GrainLengthJitter", 0.0f);
    bindFloatWrap(fGrainPlayRate, d, "GrainPlayRate", 1.0f);
    bindFloatWrap(fGrainPlayRateJitter, d, "GrainPlayRateJitter", 0.0f);
    bindFloatParam(fGrainFade, d, "GrainFade", Model::makeMetaString(0.5f, 0, 0.0f, 0.5f, 0.5f));
    bindFloatWrap(fInterpolate, d, "Interpolate", 1.0f);
    bindFloatWrap(fPitchSmoothness, d, "PitchSmoothness", 0.005f);
    // Starting from the knob's gain means the first batch has no ramp from some other level,
    // unless a note-off or the overlap scaling changes it.
    fGain = knobToGainPlus10dB(std::min(fAmplitude.getValue(), 1.0f));
}

void cGranularEngine::prepare(float sampleRate)
{
    // The rate is a divisor in render and setUpGrain, so zero, negative, NaN and huge rates are
    // replaced by 44100. At 48000 the stored value is 48 frames per millisecond.
    const float rate = sampleRate > 0.0f && sampleRate < 1.0e7f ? sampleRate : 44100.0f;
    fRateKHz = rate * 0.001f;
}

void cGranularEngine::freeAllGrains()
{
    for (sGrain& g : fGrains)
        g.counter = sGrain::kFree;
}

int32_t cGranularEngine::getActiveGrainCount() const
{
    int32_t n = 0;
    for (const sGrain& g : fGrains)
        n += g.isFree() ? 0 : 1;
    return n;
}

// A linear congruential generator; the higher bits are returned as 0 to 32767, which setUpGrain
// scales to 0..1.
int32_t cGranularEngine::nextRandom()
{
    fRandom = fRandom * 1103515245u + 12345u;
    return static_cast<int32_t>((fRandom >> 16) & 0x7FFF);
}

// noteOff is only ever raised here, so the caller must start it as false, and one release holds
// for the whole batch even when a note-on follows it. The note number is not used: a note-on just
// rewinds both positions.
void cGranularEngine::handleMidiEvent(const PlugWrap::cMidiEvent& e, bool& noteOff)
{
    const int status = e.status & 0xF0;
    const int d1 = e.data1 & 0x7F;
    const int d2 = e.data2 & 0x7F;
    if (status == 0x90 && d2 > 0) {
        fPlayPos.setValue(0.0f);
        fPlayPosFiltered.setValue(0.0f);
    } else if (status == 0x80 || status == 0x90) {
        // A note-on with velocity 0 lands here too, since MIDI treats it as a release.
        noteOff = true;
    } else if (status == 0xB0) {
        const float v = static_cast<float>(d2);
        switch (d1) {
        case 1: fPlayPos.setValue(v * kInv127); break;
        case 2: fPlayPosFiltered.setValue(v * kInv127); break;
        case 5: fEmitInterval.setValue(v * 0.5f); break;
        case 71: fPlayRate.setValue(v * 0.0625f); break;
        case 72: {
            const float x = v * kInv127;
            // The fourth power gives fine control at the low end: controller value 64 yields only
            // about 0.064.
            fGrainPlayRateJitter.setValue(x * x * x * x);
            break;
        }
        case 73: fDestPosJitter.setValue(v * 0.1f); break;
        case 74: fSourcePosJitter.setValue(v * kInv127); break;
        // The raw controller value is the mode, so 3 selects kind 1 with the position advancing by
        // itself.
        case 75: fPlayMode.setValue(v); break;
        case 91: fGrainLength.setValue(v * kInv127); break;
        case 92:
        case 93: fGrainLengthJitter.setValue(v * kInv126); break;
        default: break;
        }
    }
}

// Compares the row's pointers with the list in use and does nothing when they match. The start and
// length rows are therefore reset only for a new list, and values written to them afterwards
// survive the following batches.
void cGranularEngine::adoptPointerList()
{
    const int32_t got = fStore->getData(fSourcePtrRow, fIncoming.data(), static_cast<int32_t>(sizeof(fIncoming)));
    // A negative result counts as an empty list, and a trailing partial entry is dropped.
    const int32_t n = std::max(got, 0) / static_cast<int32_t>(sizeof(uint64_t));
    if (n == fPointerCount && std::equal(fIncoming.begin(), fIncoming.begin() + n, fPointers.begin()))
        return;
    fPointers = fIncoming;
    fPointerCount = n;
    // The entries are byte addresses, so a distance of 4000 bytes is 1000 floats.
    const int64_t first = n >= 2 ? (static_cast<int64_t>(fPointers[1]) - static_cast<int64_t>(fPointers[0])) / 4 : 0;
    fStore->setFloat(fStartRow, 0.0f);
    fStore->setFloat(fLengthRow, static_cast<float>(first));
    fStore->setFloat(fSourcePtrCountRow, fStore->getFloat(fSourcePtrCountRow) + 1.0f);
    // Grains of the previous data must not go on reading the new one.
    freeAllGrains();
    // Only pairs whose begin is a float address and whose end is not before it are played;
    // every channel reads no further than the shortest pair it may use.
    fPairs = 0;
    fDataFrames = 0;
    const int32_t pairs = std::min(n / 2, fChannels);
    int64_t frames = INT64_MAX;
    for (int32_t i = 0; i < pairs; ++i) {
        const uint64_t b = fPointers[static_cast<size_t>(2 * i)];
        const uint64_t e = fPointers[static_cast<size_t>(2 * i + 1)];
        // One bad pair rejects the whole list, leaving no pairs, and render then stays silent.
        if (b == 0 || b % alignof(float) != 0 || e < b) {
            frames = 0;
            break;
        }
        frames = std::min<int64_t>(frames, static_cast<int64_t>((e - b) / sizeof(float)));
        fBegins[i] = floatsAt(b);
    }
    // Interpolation needs two neighbouring frames, and positions are kept in 32-bit integers,
    // hence both limits.
    if (pairs > 0 && frames >= 2 && frames < INT32_MAX) {
        fPairs = pairs;
        fDataFrames = frames;
    }
}

// Prepares a free grain to start at frame k of the current batch. The caller guarantees a length
// of at least 2. On an early return the grain stays free, because its counter is written only near
// the end.
void cGranularEngine::setUpGrain(sGrain& g, int32_t k, int32_t kind, float oldPos, float playPos, float length)
{
    const float r1 = static_cast<float>(nextRandom()) * kInv32767;
    const float r2 = static_cast<float>(nextRandom()) * kInv32767;
    const float r3 = static_cast<float>(nextRandom()) * kInv32767;
    const float r4 = static_cast<float>(nextRandom()) * kInv32767;
    const float delayMs = clampValue(fDestPosJitter.getValue(), 0.0f, kMaxMilliseconds);
    const float lengthMs = clampValue(fGrainLength.getTaperedValue(), 0.0f, kMaxMilliseconds);
    // The jitter spreads the length evenly to both sides: 40 ms at 48 kHz is 1920 frames, and a
    // jitter of 0.5 gives 960 to 2880.
    int32_t frames = toInt(lengthMs * fRateKHz * (fGrainLengthJitter.getValue() * (2.0f * r2 - 1.0f) + 1.0f));
    // Data frames per output frame: data at 44100 played at 48000 with rate 1 and no jitter steps
    // by 0.91875.
    const float step = fGrainPlayRate.getValue() * (fGrainPlayRateJitter.getValue() * (2.0f * r3 - 1.0f) + 1.0f) *
                       fDataRate / (fRateKHz * 1000.0f);
    // A grain that would not move through the data (or would leap out of it) is not started.
    if (!(step > 0.0f) || !(step < length))
        return;
    const float jitterMs = clampValue(fSourcePosJitter.getTaperedValue(), 0.0f, kMaxMilliseconds);
    // The start point is interpolated between the old and new play position, so grains started
    // within one batch don't share one spot; k = 32 lies halfway.
    float p = ((playPos - oldPos) * static_cast<float>(k) / 64.0f + oldPos) * length +
              jitterMs * fRateKHz * (2.0f * r4 - 1.0f);
    // Jitter past either end is mirrored back inside: with length 1000, -30 becomes 30 and 1040
    // becomes 960. The clamp catches jitter larger than the data itself.
    if (p < 0.0f)
        p = -p;
    if (p > length)
        p = 2.0f * length - p;
    p = clampValue(p, 0.0f, length - 1.0f);
    g.position = toInt(p);
    g.fraction = p - static_cast<float>(g.position);
    g.step = step;
    // Shortens the grain to what the data can supply, so its fade-out is placed before the end:
    // 100 frames left at step 2 allow 50.
    frames = std::min(frames, toInt((length - static_cast<float>(g.position)) / step));
    g.frames = frames;
    g.interpolate = fInterpolate.getValue() != 0.0f;
    g.fade = toInt(static_cast<float>(frames) * clampValue(fGrainFade.getTaperedValue(), 0.0f, 0.5f));
    // Adding k delays the grain to its own frame, because render runs it from the start of this
    // same batch.
    g.counter = -(toInt(delayMs * fRateKHz * r1) + k);
    // The next grain starts as this one begins to fade. With 1920 frames and a fade of 480 the
    // wait is 1440; the old weight is then 479/480 and the new one 1/480, which add up to 1 when
    // no start delay is set.
    if (kind == 2)
        fEmitCounter = frames - g.fade;
}

void cGranularEngine::render(bool noteOff, cAudioBatchBuffer& buffer)
{
    buffer.fLevel = 0.0f;
    for (int32_t c = 0; c < buffer.fCount; ++c)
        clearBatchChannel(buffer.fChannels[c]);
    const int32_t channels = std::min(fChannels, buffer.fCount);
    // The lowest bit says whether the position advances by itself; the remaining bits choose the
    // kind of playback.
    const int32_t mode = toInt(clampValue(fPlayMode.getValue(), 0.0f, 255.0f));
    const int32_t kind = mode >> 1;
    const bool advance = (mode & 1) != 0;

    const float a = fAmplitude.getValue();
    // Also true for NaN. Returning here leaves the pointer list unread and the play position where
    // it is until the level rises again.
    if (!(a >= 0.01f)) {
        if (fGain != 0.0f)
            freeAllGrains();
        return;
    }
    // The knob tops out at +10 dB.
    float g = knobToGainPlus10dB(std::min(a, 1.0f));
    // A target of zero makes the ramp at the end fade this batch out, after which the grains are
    // freed.
    if (noteOff)
        g = 0.0f;
    if (kind == 1) {
        // Grains overlap in proportion to their duration over the interval.
        const float lengthMs = std::max(clampValue(fGrainLength.getTaperedValue(), 0.0f, kMaxMilliseconds), 0.01f);
        const float fade = clampValue(fGrainFade.getTaperedValue(), 0.0f, 0.5f);
        // Evens out the loudness of overlapping grains: an interval of 5 ms, a length of 40 ms and
        // a fade of 0.25 give 5 / 30, as about six grains sound at once. The 0.01 floor on the
        // length prevents a division by zero.
        g = g * clampValue(fEmitInterval.getValue(), 0.0f, kMaxMilliseconds) / ((1.0f - fade) * lengthMs);
    }
    const float oldGain = fGain;
    fGain = g;

    // Must come before the start and length rows are read, since a new list rewrites both.
    adoptPointerList();
    if (fPairs == 0)
        return;

    // The rows may ask for more than the data holds: read no further than its end. Past 2^24
    // frames a float no longer holds every frame count (it may round up past the end), so the
    // bounds are kept in integers: room frames from start may be read.
    const int32_t start =
        static_cast<int32_t>(std::min<int64_t>(std::max(toInt(fStore->getFloat(fStartRow)), 0), fDataFrames));
    const int64_t room = fDataFrames - start;
    float length = fStore->getFloat(fLengthRow);
    // The negated comparison also sends NaN to the full remaining length.
    if (!(length <= static_cast<float>(room)))
        length = static_cast<float>(room);
    if (!(length >= 2.0f))
        return;
    fLength = length;

    float adv = 0.0f;
    if (advance) {
        const float rate = fPlayRate.getValue();
        // The position is a fraction of the length. A rate of 1 crosses it in one second, and a
        // rate of 0 means the data's natural speed.
        adv = rate != 0.0f ? rate * 64.0f / (fRateKHz * 1000.0f) : 64.0f / length * fDataRate / (fRateKHz * 1000.0f);
    }
    const float oldPos = clampValue(fPlayPos.getValue(), -1.0f, 2.0f);
    float playPos = oldPos + adv;
    if (noteOff || playPos > 1.0f)
        playPos = 1.0f;
    // Catches NaN as well as a negative rate that has run too far back.
    if (!(playPos >= -1.0f))
        playPos = -1.0f;
    fPlayPos.setValue(playPos);

    float* const* out = buffer.fChannels;
    if (kind == 0) {
        const float filtered = fPlayPosFiltered.getValue();
        // Playback stops once the position is at the end; without advance it goes on until the
        // filtered position has arrived there too.
        if (!(playPos >= 1.0f && (filtered >= 1.0f || advance))) {
            const float f = clampValue(filtered, -1.0f, 2.0f);
            // Without advance the read point glides: with smoothness 0.005 it covers 0.5% of the
            // remaining distance per batch, for example from 0 to 0.0025 towards 0.5.
            const float s = advance ? 1.0f : clampValue(fPitchSmoothness.getValue(), 0.0f, 1.0f);
            const float next = f + (playPos - f) * s;
            fPlayPosFiltered.setValue(next);
            // The pitch follows from how far the read point moves: 0.0025 of 48000 frames over 64
            // output frames is 1.875 frames per step.
            const double dx = static_cast<double>((next - f) * length / 64.0f);
            double x = static_cast<double>(length * f);
            const bool interpolate = fInterpolate.getValue() != 0.0f;
            for (int32_t i = 0; i < kBatchFrames; ++i) {
                x += dx;
                const double q = std::floor(x);
                // Leaving the readable range on either side keeps the rest of the batch silent.
                if (q + 1.0 >= length || q + 1.0 >= static_cast<double>(room) || q < 0.0)
                    break;
                const float t = static_cast<float>(x - q);
                const int32_t j = start + static_cast<int32_t>(q);
                for (int32_t c = 0; c < channels; ++c) {
                    // Extra output channels reuse the pairs in turn, so mono data reaches every
                    // channel.
                    const float* d = fBegins[c < fPairs ? c : c % fPairs];
                    out[c][i] += interpolate ? d[j] + (d[j + 1] - d[j]) * t : d[j];
                }
            }
        }
    } else if (playPos > 0.0f && playPos < 1.0f) {
        // Grains only get busy here, so the first free one is never before the last found.
        int32_t firstFree = 0;
        for (int32_t k = 0; k < kBatchFrames; ++k) {
            // The countdown carries over between batches, so emission intervals do not depend on
            // batch borders.
            if (--fEmitCounter > 0)
                continue;
            fEmitCounter = 0;
            while (firstFree < kGrains && !fGrains[static_cast<size_t>(firstFree)].isFree())
                ++firstFree;
            // With the pool full no grain starts; kind 1 then waits a whole interval, while kind 2
            // tries again on the next frame.
            if (firstFree < kGrains)
                setUpGrain(fGrains[static_cast<size_t>(firstFree)], k, kind, oldPos, playPos, length);
            if (kind == 1)
                fEmitCounter = toInt(clampValue(fEmitInterval.getValue(), 0.0f, kMaxMilliseconds) * fRateKHz);
        }
        const int32_t dataLength = static_cast<int32_t>(std::min<int64_t>(toInt(length), room));
        for (sGrain& grain : fGrains)
            if (!grain.isFree())
                grain.render(channels, out, fPairs, fBegins, start, dataLength);
        // Keeps the filtered position in step, so a switch to the continuous kind starts here
        // instead of gliding from an old place.
        fPlayPosFiltered.setValue(playPos);
    }

    // The mix was summed without gain, so the ramp is applied once per channel. It reaches 63/64
    // of the change at k = 63, and the next batch continues from the new gain.
    for (int32_t c = 0; c < channels; ++c) {
        float* ch = out[c];
        if (fGain != oldGain) {
            for (int32_t k = 0; k < kBatchFrames; ++k)
                ch[k] *= oldGain + (fGain - oldGain) * static_cast<float>(k) / 64.0f;
        } else {
            for (int32_t k = 0; k < kBatchFrames; ++k)
                ch[k] *= fGain;
        }
    }
    // Only after the ramp, so that the grains sound through their fade-out.
    if (noteOff)
        freeAllGrains();
    if (playPos > 0.0f && playPos < 1.0f)
        buffer.fLevel = 1.0f;
}

// ---- cGranularSamplerBlock -------------------------------------------------

cGranularSamplerBlock::cGranularSamplerBlock(const cConstructData& data)
    : abcBlock(data), fStore(data.fStore), fEngine(fConstructData)
{
    registerPort(&fMidiInEndpoint, "inMidi", 0, 0);
    registerPort(&fOutEndpoint, "out", kFirstOutputPort, 2);
    fTimeStampRow = fStore->findOrCreate("TimeStamp", Model::kFloatRow);
    // Rows that can end a silence: the position, the level and a new sample.
    listenToRow(fConstructData, fConstructData.fListenerHandle, fEngine.getPlayPosRow(), this);
    // The engine is built before this body runs and has already created these rows, so a plain
    // find is enough.
    listenToRow(fConstructData, fConstructData.fListenerHandle, fStore->find(data.fModelPrefix + "Amplitude"), this);
    listenToRow(fConstructData, fConstructData.fListenerHandle, fStore->find(data.fModelPrefix + "SampleSourcePtr"),
                this);
}

cGranularSamplerBlock::~cGranularSamplerBlock()
{
    if (fConstructData.fTies)
        fConstructData.fTies->release();
}

void cGranularSamplerBlock::process(int32_t, cAudioBatchBuffer& buffer)
{
    bool noteOff = false;
    if (fMidiInConnection.fActive) {
        // Lowered before the events are pulled, so a flag raised during the pull stays for the
        // next batch.
        fMidiInConnection.fActive = false;
        // Scripts alone may drive the block: an input port nobody feeds yields no events.
        iProcessor* source = fMidiInConnection.fSource;
        const bool unfed = source && source->getOwnerPortManager() == fPortManager.get() &&
                           fPortManager->getPortSources(fMidiInConnection.fSourcePort).empty();
        if (source && !unfed) {
            cMidiBatch batch;
            batch.fTick = buffer.fTick;
            fMidiInConnection.fSource->processMidi(fMidiInConnection.fSourcePort, batch);
            if (batch.fEvents)
                for (int32_t i = 0; i < batch.fCount; ++i)
                    fEngine.handleMidiEvent(batch.fEvents[i], noteOff);
        }
    }
    // Rendering comes after the events so that they take effect in this batch, and it runs even
    // when there were none.
    fEngine.render(noteOff, buffer);
}

void cGranularSamplerBlock::wake(int32_t, int32_t tick) { wakeEndpoint(fOutEndpoint, tick); }

// Serves all three watched rows alike: whichever changed, the output is woken only while the play
// position lies strictly between 0 and 1.
void cGranularSamplerBlock::objectChanged(int32_t, int32_t)
{
    const float p = fStore->getFloat(fEngine.getPlayPosRow());
    if (!(p > 0.0f && p < 1.0f))
        return;
    const float t = fStore->getFloat(fTimeStampRow);
    // NaN or a value too large for a 32-bit tick becomes 0, as the cast would be undefined.
    wake(0, t == t && std::fabs(t) < 2.0e9f ? static_cast<int32_t>(t) : 0);
}

std::shared_ptr<iBlock> createGranularSamplerBlock(const cConstructData& data)
{
    return makeBlock<cGranularSamplerBlock>(data);
}

}  // namespace Block
