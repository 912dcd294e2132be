/*
 * Reshapes the notes of the main MIDI input according to a chord held on a second input, with a
 * mode for each channel: pass, drop, follow the chord or arpeggiate it. processEvents reads the
 * chord input first, settles on a chord once its note-ons have paused, and then handles the main
 * input event by event. The arpeggio reads the held keys directly, while following channels use
 * the settled pitch classes and bass. Each channel records which output every input key is
 * sounding, so that a note-off ends the right note after the chord has changed.
 */
#include "MidiChordBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "LogUtils.h"
#include "Model.h"

namespace Block {

namespace {

// Room for a re-targeting of every channel (a pedal, 128 note-offs and 128
// note-ons each) plus a busy batch, so that the audio thread does not grow
// the output.
constexpr size_t kReservedOutput = 8192;
// The held list keeps one entry per chord note-on still held; repeated
// note-ons of one key without note-offs must not grow it without bound.
constexpr size_t kMaxHeldList = 128;
// Seconds without a new chord note-on before the chord is evaluated, so that keys struck slightly
// apart count as one chord.
constexpr float kSettleTime = 0.04f;
// Lies outside the note range 0 to 127, and as a single byte it can fill the maps with memset.
constexpr uint8_t kNone = 255;

// Times this block makes itself must stay inside the batch.
int32_t batchOffset(int32_t time) { return std::clamp(time, 0, 63); }

// In MIDI a note-on with velocity 0 is a note-off, so it is excluded here and accepted below.
bool isNoteOn(const PlugWrap::cMidiEvent& e) { return (e.status & 0xF0) == 0x90 && e.data2 > 0; }
bool isNoteOff(const PlugWrap::cMidiEvent& e)
{
    return (e.status & 0xF0) == 0x80 || ((e.status & 0xF0) == 0x90 && e.data2 == 0);
}

// Robert Jenkins' 32-bit integer hash, top bit cleared.
int32_t scrambleStep(int32_t step)
{
    uint32_t a = static_cast<uint32_t>(step);
    a = (a + 0x7ED55D16u) + (a << 12);
    a = (a ^ 0xC761C23Cu) ^ (a >> 19);
    a = (a + 0x165667B1u) + (a << 5);
    a = (a + 0xD3A2646Cu) ^ (a << 9);
    a = (a + 0xFD7046C5u) + (a << 3);
    a = (a ^ 0xB55A4F09u) ^ (a >> 16);
    // Without a sign bit the remainders the arpeggio takes from this are valid indices.
    return static_cast<int32_t>(a & 0x7FFFFFFFu);
}

}  // namespace

cMidiChordTransformBlock::cMidiChordTransformBlock(const cConstructData& data)
    : abcMidiFilter(data), abcModelSyncedParameters(data.fStore, data.fModelPrefix, kParameterCount)
{
    // Every channel starts by passing its events, with nothing pressed and no output sounding.
    for (int32_t c = 0; c < 16; ++c) {
        fMode[c] = static_cast<float>(kPass);
        fNumOctaves[c] = 1.0f;
        fSingleNoteRepeat[c] = 1.0f;
        cChannelState& ch = fChannels[c];
        std::memset(ch.pressed, 0, sizeof ch.pressed);
        std::memset(ch.velocity, 0, sizeof ch.velocity);
        std::memset(ch.outputOf, kNone, sizeof ch.outputOf);
        std::memset(ch.inputOf, kNone, sizeof ch.inputOf);
    }
    fHeldList.reserve(kMaxHeldList);

    Model::iStore& store = *fSyncedStore;
    const std::string& prefix = fConstructData.fModelPrefix;
    fGlobalTimeRow = Model::findOrCreateFloat(store, "GlobalTime", 0.0f);
    fChordAndBassRow = Model::findOrCreateFloat(store, prefix + "ChordAndBassFeedback", 0.0f);
    fBassRow = Model::findOrCreateFloat(store, prefix + "BassFeedback", 0.0f);
    registerPort(&fChordEndpoint, "inMidiChord", 1, 0);

    const bool inBlockSet = fConstructData.fAddToBlockSet;
    const bool inStateSet = fConstructData.fAddToStateSet;
    registerParameters(inBlockSet, inStateSet);
    registerIndexedParameters(inBlockSet, inStateSet, fMode, "Mode_%d", 16, static_cast<float>(kPass));
    registerIndexedParameters(inBlockSet, inStateSet, fNumOctaves, "NumOctaves_%d", 16, 1.0f);
    registerIndexedParameters(inBlockSet, inStateSet, fSingleNoteRepeat, "SingleNoteRepeat_%d", 16, 1.0f);
}

void cMidiChordTransformBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    if (fOutEvents.capacity() < kReservedOutput)
        fOutEvents.reserve(kReservedOutput);
    // A sample rate that is not finite and positive leaves the previous one in force.
    if (std::isfinite(sampleRate) && sampleRate > 0.0f)
        fSampleRate = sampleRate;
}

void cMidiChordTransformBlock::describeParameter(int32_t index, const char** name, void* value, const void* newValue,
                                                 int32_t* type, float* defaultValue)
{
    if (index == kChordReleaseTime)
        describeFloat(fChordReleaseTime, "ChordReleaseTime", 0.3f, name, value, newValue, type, defaultValue);
}

void cMidiChordTransformBlock::append(int32_t time, uint8_t status, uint8_t data1, uint8_t data2)
{
    fOutEvents.push_back(PlugWrap::cMidiEvent{time, status, data1, data2, 0});
}

// Updates the held keys from the chord input: a count per key, the total, and the list in the
// order played. The chord itself is not evaluated here; a note-on just marks it as pending and
// restarts the settle time.
void cMidiChordTransformBlock::readChordInput(const cMidiBatch& chord, bool& touched)
{
    const float now = fSyncedStore->getFloat(fGlobalTimeRow);
    for (int32_t i = 0; i < chord.fCount; ++i) {
        PlugWrap::cMidiEvent e = chord.fEvents[i];
        maskMidiDataBytes(e);
        const int32_t note = e.data1;
        if (isNoteOn(e)) {
            ++fHeldCount[note];
            fChordOnTime = batchOffset(e.time);
            fLastChordOn = now;
            fUpdatePending = true;
            ++fTotalHeld;
            // A new key cancels the release countdown, so changing chords with a short gap does
            // not clear the chord in between.
            fReleasePending = false;
            if (fHeldList.size() < kMaxHeldList)
                fHeldList.push_back(static_cast<uint8_t>(note));
            touched = true;
        } else if (isNoteOff(e)) {
            // A note-off without its note-on (the block came in mid-performance)
            // must not drive the counts below 0, or the chord would never clear.
            if (fHeldCount[note] <= 0)
                continue;
            --fHeldCount[note];
            --fTotalHeld;
            // The countdown starts when the last key goes up; releasing part of a chord changes
            // neither the flags nor the bass.
            fReleasePending = fTotalHeld == 0;
            fLastChordRelease = now;
            fHeldList.erase(std::remove(fHeldList.begin(), fHeldList.end(), static_cast<uint8_t>(note)),
                            fHeldList.end());
            touched = true;
        } else if ((e.status & 0xF0) == 0xB0 && note == 1) {
            // Controller 1 scales the velocity of following notes. chordFollow doubles the scale,
            // so 64 is about neutral (64 / 127 * 2 = 1.008) and 0 leaves the minimum velocity.
            fVelocityScale = static_cast<float>(e.data2) / 127.0f;
        }
    }
}

// Takes the lowest held key as the bass and the pitch classes of the other keys as the chord. The
// bass joins the chord when the next key is at most 9 semitones above it or no more than two keys
// are held. So 60, 64, 67 give the classes 0, 4, 7, whereas 36, 64, 67, 71 give 4, 7, 11 with bass
// class 0 kept apart.
void cMidiChordTransformBlock::updateChord(int32_t time)
{
    bool flags[12] = {};
    int32_t bassNote = -1;
    int32_t secondNote = -1;
    int32_t heldNotes = 0;
    for (int32_t n = 0; n < 128; ++n) {
        if (fHeldCount[n] <= 0)
            continue;
        ++heldNotes;
        if (bassNote < 0) {
            bassNote = n;
            continue;
        }
        if (secondNote < 0)
            secondNote = n;
        flags[n % 12] = true;
    }
    // All keys are up again: the previous chord stays until the release time has passed.
    if (bassNote < 0)
        return;
    if ((secondNote >= 0 && secondNote - bassNote <= 9) || heldNotes <= 2)
        flags[bassNote % 12] = true;
    // Stored as 1 to 12, because 0 means that there is no chord.
    const int32_t bass = bassNote % 12 + 1;
    // The same chord in another octave changes nothing, so sounding notes are left alone.
    if (bass == fBass && std::equal(flags, flags + 12, fFlags))
        return;
    std::copy(flags, flags + 12, fFlags);
    fBass = bass;
    sendChordFeedback(time);
}

// Publishes the chord to the model and marks it as changed. Following channels with the pedal down
// get a pedal-up, so that notes of the old chord do not ring on; retargetAllChannels presses the
// pedal again.
void cMidiChordTransformBlock::sendChordFeedback(int32_t time)
{
    for (int32_t c = 0; c < 16; ++c) {
        cChannelState& ch = fChannels[c];
        if (integerParameter(fMode[c]) == kChordFollow && ch.lastSustain >= 64) {
            ch.sustainSent = 0;
            append(time, static_cast<uint8_t>(0xB0 | c), 64, 0);
        }
    }
    // Bass times 65536 plus one bit per pitch class: C major over C is 65536 + 1 + 16 + 128 =
    // 65681. The largest value, 790527, is still exact in a float.
    float value = static_cast<float>(fBass) * 65536.0f;
    for (int32_t p = 0; p < 12; ++p)
        if (fFlags[p])
            value += static_cast<float>(1 << p);
    fSyncedStore->setFloat(fChordAndBassRow, value);
    fSyncedStore->setFloat(fBassRow, static_cast<float>(fBass));
    // The held notes are not moved yet. That happens at the next note-on in a following channel.
    fChordChanged = true;
}

// Below note 50 just the bass counts; from 50 up the pitch classes of the chord do. Without a
// chord fBass - 1 is -1, which no note matches.
bool cMidiChordTransformBlock::isChordNote(int32_t note) const
{
    if (note < 50)
        return note % 12 == fBass - 1;
    return fFlags[note % 12];
}

// Searches outwards from the note, the lower candidate first at equal distance, and skips outputs
// already in use on the channel. With the chord C, E, G, input 62 gives 60, or 64 if 60 is taken.
// Returns -1 when nothing within 11 semitones is free.
int32_t cMidiChordTransformBlock::nearestFreeChordNote(const cChannelState& ch, int32_t note) const
{
    if (fBass == 0)
        return -1;
    for (int32_t d = 0; d <= 11; ++d)
        for (int32_t candidate : {note - d, note + d}) {
            if (candidate < 0 || candidate > 127 || !isChordNote(candidate))
                continue;
            if (ch.inputOf[candidate] == kNone)
                return candidate;
        }
    return -1;
}

// Records the link in both directions; forget undoes it. The output is not checked for an earlier
// owner.
void cMidiChordTransformBlock::pair(cChannelState& ch, int32_t input, int32_t output)
{
    ch.outputOf[input] = static_cast<uint8_t>(output);
    ch.inputOf[output] = static_cast<uint8_t>(input);
}

void cMidiChordTransformBlock::forget(cChannelState& ch, int32_t input)
{
    const uint8_t output = ch.outputOf[input];
    if (output == kNone)
        return;
    // In the arpeggio two input keys can share one output, and inputOf then names the later one,
    // whose entry must survive.
    if (ch.inputOf[output] == input)
        ch.inputOf[output] = kNone;
    ch.outputOf[input] = kNone;
}

// Moves held notes to the new chord. Notes go off or on at the time of the latest chord note-on in
// this batch (0 if there was none), while the pedal uses the time of the triggering event.
void cMidiChordTransformBlock::retargetAllChannels(int32_t eventTime)
{
    fChordChanged = false;
    const int32_t time = fChordOnTime;
    for (int32_t j = 0; j < 16; ++j) {
        cChannelState& ch = fChannels[j];
        const uint8_t status = static_cast<uint8_t>(j);
        if (ch.lastSustain >= 64 && ch.sustainSent != 127) {
            ch.sustainSent = 127;
            append(eventTime, static_cast<uint8_t>(0xB0 | status), 64, 127);
        }
        // Ends the outputs that do not fit the new chord; those that still fit sound on. This pass
        // is complete before the next begins, so that the outputs it frees can be chosen again.
        for (int32_t in = 0; in < 128; ++in) {
            const uint8_t out = ch.outputOf[in];
            if (out == kNone || isChordNote(out))
                continue;
            append(time, static_cast<uint8_t>(0x80 | status), out, 64);
            forget(ch, in);
        }
        // Gives an output to every pressed key that lacks one, including keys that found none
        // under the earlier chord. chordFollow alone sets pressed, so arpeggio keys are not struck
        // again.
        for (int32_t in = 0; in < 128; ++in) {
            if (!ch.pressed[in] || ch.outputOf[in] != kNone)
                continue;
            const int32_t target = nearestFreeChordNote(ch, in);
            if (target < 0)
                continue;
            append(time, static_cast<uint8_t>(0x90 | status), static_cast<uint8_t>(target), ch.velocity[in]);
            pair(ch, in, target);
        }
    }
}

void cMidiChordTransformBlock::chordFollow(const PlugWrap::cMidiEvent& e, int32_t c)
{
    cChannelState& ch = fChannels[c];
    const int32_t note = e.data1;
    if (isNoteOn(e)) {
        // Done before the new note is placed, so that the keys already held choose their outputs
        // first.
        if (fChordChanged)
            retargetAllChannels(e.time);
        if (ch.pressed[note])
            return;
        ch.pressed[note] = 1;
        const float scaled = static_cast<float>(e.data2) * fVelocityScale * 2.0f;
        // The lower bound of 1 matters because velocity 0 would be a note-off. Velocity 100 at
        // controller value 64 gives 100.8, cut to 100.
        ch.velocity[note] = static_cast<uint8_t>(std::clamp(static_cast<int32_t>(std::min(scaled, 127.0f)), 1, 127));
        const int32_t target = nearestFreeChordNote(ch, note);
        // The key stays marked as pressed, so a later chord can still give it a note.
        if (target < 0)
            return;
        append(e.time, static_cast<uint8_t>(0x90 | c), static_cast<uint8_t>(target), ch.velocity[note]);
        pair(ch, note, target);
    } else if (isNoteOff(e)) {
        if (!ch.pressed[note])
            return;
        ch.pressed[note] = 0;
        ch.velocity[note] = 0;
        // The output recorded at the note-on is ended, not one worked out anew, since the chord
        // may differ by now.
        const uint8_t out = ch.outputOf[note];
        if (out != kNone) {
            append(e.time, static_cast<uint8_t>(0x80 | c), out, 64);
            forget(ch, note);
        }
    } else if ((e.status & 0xF0) == 0xB0 && note == 64) {
        const int32_t value = e.data2;
        // Sends the pedal just when it crosses 64. While a chord change is waiting, the position
        // is merely stored below, and retargetAllChannels presses the pedal if it is still down.
        if (!fChordChanged) {
            if (value >= 64 && ch.lastSustain < 64) {
                ch.sustainSent = 127;
                append(e.time, e.status, 64, 127);
            } else if (value < 64 && ch.lastSustain >= 64) {
                ch.sustainSent = 0;
                append(e.time, e.status, 64, 0);
            }
        }
        ch.lastSustain = value;
    }
}

// Each note-on plays one note of the held chord and moves the channel's step on; its note-off ends
// that note. The position splits into u, the index among the q held entries, and s, the octave
// above it out of r.
void cMidiChordTransformBlock::arpeggio(const PlugWrap::cMidiEvent& e, int32_t c, int32_t mode)
{
    cChannelState& ch = fChannels[c];
    const int32_t note = e.data1;
    const bool echoing = fSingleNoteRepeat[c] == 0.0f;
    const int32_t q = static_cast<int32_t>(fHeldList.size());
    // With a single chord key in echo mode, processEvents has already passed that key on, so just
    // note-offs of earlier arpeggio notes matter here.
    if ((echoing && q <= 1) || !isNoteOn(e)) {
        if (isNoteOff(e) && ch.outputOf[note] != kNone) {
            append(e.time, static_cast<uint8_t>(0x80 | c), ch.outputOf[note], 64);
            forget(ch, note);
        }
        return;
    }
    // A second chord key has ended the echo, so the echoed note goes off before the arpeggio takes
    // over.
    if (echoing && ch.echoedNote >= 0) {
        append(e.time, static_cast<uint8_t>(0x80 | c), static_cast<uint8_t>(ch.echoedNote), 64);
        ch.echoedNote = -1;
    }
    if (q == 0) {
        ch.step = 0;
        return;
    }
    // Octaves below 1 would divide by zero.
    const int32_t r = std::max(1, integerParameter(fNumOctaves[c]));
    const int32_t p = ch.step;
    // Step products in 64 bits: R can be as large as a row allows.
    const int64_t cycle = static_cast<int64_t>(r) * q;
    int32_t u = 0;
    int32_t s = 0;
    int64_t next = p;
    switch (mode) {
    // With three keys and two octaves the steps 0 to 5 give u = 0, 1, 2, 0, 1, 2 and s = 0, 0, 0,
    // 1, 1, 1.
    case kArpUp:
        u = p % q;
        s = (p / q) % r;
        next = (p + 1) % cycle;
        break;
    case kArpUpDown: {
        // Up and down again without repeating either end. Three keys and two octaves make 2 * 6 -
        // 2 = 10 steps: 0 to 5 rise, and step 6 gives u = 4 % 3 = 1, s = 4 - 7 / 3 - 1 = 1, the
        // position just below the top. One key in one octave would give 0, hence the minimum of 1.
        const int64_t e2 = std::max<int64_t>(2 * cycle - 2, 1);
        const int64_t pp = p % e2;
        if (pp < cycle) {
            u = p % q;
            s = (p / q) % r;
        } else {
            u = static_cast<int32_t>((e2 - pp) % q);
            s = static_cast<int32_t>(2 * static_cast<int64_t>(r) - (pp + 1) / q - 1);
        }
        next = (pp + 1) % e2;
        break;
    }
    // The mirror image of going up: step 0 is the highest key in the highest octave.
    case kArpDown:
        u = q - 1 - p % q;
        s = r - 1 - (p / q) % r;
        next = (p + 1) % cycle;
        break;
    case kArpRandom: {
        // The hash depends on the step alone, so the same steps over the same keys repeat the same
        // notes.
        const int32_t h = scrambleStep(p);
        u = h % q;
        s = (h / q) % r;
        next = p == INT32_MAX ? 0 : p + 1;
        break;
    }
    case kArpPlayed:
        u = p % q;
        s = (p / q) % r;
        next = (p + 1) % cycle;
        break;
    // The input key picks the position and the step stays as it is. Key 64 with three keys and two
    // octaves gives u = 64 % 3 = 1 and s = 21 % 2 = 1.
    case kArpByKey:
        u = note % q;
        s = (note / q) % r;
        break;
    default:  // no stepping
        u = p % q;
        s = (p / q) % r;
        break;
    }
    ch.step = static_cast<int32_t>(next);

    int32_t base = -1;
    // This mode takes the entries in the order played; the others count the distinct held keys
    // upwards from the lowest.
    if (mode == kArpPlayed) {
        base = fHeldList[static_cast<size_t>(u)];
    } else {
        int32_t k = 0;
        for (int32_t n = 0; n < 128 && base < 0; ++n)
            if (fHeldCount[n] > 0 && k++ == u)
                base = n;
    }
    // Fewer distinct notes than held entries (a key pressed twice): no note.
    if (base < 0)
        return;
    const int64_t octaveUp = 12 * static_cast<int64_t>(std::max(s, 0));
    // Octaves that would pass the top of the MIDI range end at note 127.
    const int32_t output = static_cast<int32_t>(std::min<int64_t>(base + octaveUp, 127));
    // A repeated note-on of the same key ends its previous output first, which would otherwise
    // lose its note-off.
    if (ch.outputOf[note] != kNone) {
        append(e.time, static_cast<uint8_t>(0x80 | c), ch.outputOf[note], 64);
        forget(ch, note);
    }
    pair(ch, note, output);
    append(e.time, static_cast<uint8_t>(0x90 | c), static_cast<uint8_t>(output), e.data2);
}

// The chord input is read and evaluated before the main input, so that notes in this batch already
// meet the chord as it stands now.
void cMidiChordTransformBlock::processEvents(cMidiBatch& input)
{
    cMidiBatch chord;
    chord.fTick = input.fTick;
    if (fChordConnection.fActive && fChordConnection.fSource) {
        fChordConnection.fSource->processMidi(fChordConnection.fSourcePort, chord);
        fChordConnection.fActive = false;
    }
    flushParameters();

    bool touched = false;
    // Offsets count from the start of the batch, so one from an earlier batch must not remain.
    fChordOnTime = 0;
    readChordInput(chord, touched);

    const float now = fSyncedStore->getFloat(fGlobalTimeRow);
    if (fUpdatePending) {
        const float g = now - fLastChordOn;
        // Once the chord has settled, the time beyond the limit becomes a frame offset: 0.0405 s
        // at 48000 Hz gives 0.0005 * 48000 = 24.
        if (g > kSettleTime || fTotalHeld == 0) {
            // A chord released within the settle time would give a negative
            // offset; a NaN clock gives 0.
            float offset = (g - kSettleTime) * fSampleRate;
            offset = std::isfinite(offset) ? std::clamp(offset, 0.0f, 63.0f) : 0.0f;
            updateChord(static_cast<int32_t>(offset));
            fUpdatePending = false;
        }
    }
    // After the release time the chord is cleared. With bass 0 following channels find no target,
    // so new notes stay silent until another chord settles.
    if (fReleasePending && now - fLastChordRelease > fChordReleaseTime) {
        std::fill(fFlags, fFlags + 12, false);
        fBass = 0;
        sendChordFeedback(0);
        fReleasePending = false;
    }

    // With fewer than two held entries, an arpeggio channel whose SingleNoteRepeat is 0 hears the
    // chord key itself. The note is remembered so that arpeggio can end it when a second key
    // joins.
    if (touched && fHeldList.size() < 2 && chord.fCount > 0) {
        for (int32_t c = 0; c < 16; ++c) {
            const int32_t mode = integerParameter(fMode[c]);
            if (mode < kArpUp || mode > kArpByKey || fSingleNoteRepeat[c] != 0.0f)
                continue;
            const PlugWrap::cMidiEvent& first = chord.fEvents[0];
            fChannels[c].echoedNote = fHeldList.empty() ? -1 : (first.data1 & 0x7F);
            fOutEvents.push_back(first);
        }
    }

    for (int32_t i = 0; i < input.fCount; ++i) {
        PlugWrap::cMidiEvent e = input.fEvents[i];
        if (e.status >= 0xF0) {
            // System messages belong to no channel.
            fOutEvents.push_back(e);
            continue;
        }
        // The note number indexes tables of 128 entries, so the data bytes are masked before use;
        // the pass mode still forwards the event as it came.
        maskMidiDataBytes(e);
        const int32_t c = e.status & 0x0F;
        const int32_t mode = integerParameter(fMode[c]);
        if (mode == kPass)
            fOutEvents.push_back(input.fEvents[i]);
        else if (mode == kDrop)
            continue;
        else if (mode == kChordFollow)
            chordFollow(e, c);
        else
            arpeggio(e, c, mode);
    }
}

std::shared_ptr<iBlock> createMidiChordTransformBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMidiChordTransformBlock");
    return makeBlock<cMidiChordTransformBlock>(data);
}

}  // namespace Block
