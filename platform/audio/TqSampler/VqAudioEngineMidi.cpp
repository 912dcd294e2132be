// MIDI of the drum sampler: notes, the sustain, sostenuto and soft pedals with
// their pseudo-notes, all sound off and reset all controllers.
#include "AEVoicePool.h"
#include "LogUtils.h"
#include "UnplayedNotes.h"
#include "VqAudioEngine.h"

namespace Block {

namespace {

// Controller values 64 to 127 count as pedal down and 0 to 63 as up, the usual MIDI rule for
// switches.
constexpr uint8_t kPedalDown = 64;

PlugWrap::cMidiEvent makeEvent(const PlugWrap::cMidiEvent& from, uint8_t status, uint8_t note, uint8_t velocity,
                               uint8_t spare)
{
    // Value-initialised, so a field not set here is zero. The time is kept from the source event,
    // so derived notes fall at the same moment.
    PlugWrap::cMidiEvent e{};
    e.time = from.time;
    e.status = status;
    e.data1 = note;
    e.data2 = velocity;
    e.spare = spare;
    return e;
}

}  // namespace

// Starts one pseudo-note and releases its counterpart, both at velocity 64 and on the pedal's
// channel. They go straight to trigger, so they leave the key counts and hold flags alone.
void cVqAudioEngine::pedalPseudoNotes(const PlugWrap::cMidiEvent& event, int32_t firstNote, int32_t secondNote)
{
    const uint8_t channel = event.status & 0x0F;
    trigger(makeEvent(event, static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(firstNote), 64, 0),
            kTriggerPedalNoise);
    trigger(makeEvent(event, static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(secondNote), 64, 0),
            kTriggerPedalNoise);
}

// Either releases the note now or leaves the release to a pedal. The note indexes the tables
// directly, so the data bytes must already be masked, as handleMidiEvent does.
void cVqAudioEngine::noteOff(const PlugWrap::cMidiEvent& event)
{
    const size_t channel = event.status & 0x0F;
    const size_t note = event.data1;
    // One note-off clears the whole count, however many note-ons came before it.
    fNoteDownCounts[channel][note] = 0;
    if (fControllers[channel][64] >= kPedalDown) {
        // The release is owed until the sustain pedal rises, when handleMidiEvent sends it. A
        // sostenuto flag stays set and can delay it further.
        fSustainHeld[channel][note] = 1;
        return;
    }
    if (fControllers[channel][66] >= kPedalDown && fSostenutoHeld[channel][note])
        return;
    trigger(event, kTriggerNormal);
    fSostenutoHeld[channel][note] = 0;
}

bool cVqAudioEngine::reachesPiece(int32_t note, int32_t channel) const
{
    const scAEGlobals* config = fConfig.get();
    const tKeymapNote* list = config ? config->getKeymapNote(note) : nullptr;
    if (!list)
        return false;
    for (const sKeymapEntry& e : *list) {
        // A negative stroke index marks the end of the used entries, which are filled from the
        // front.
        if (e.fStrokeIndex < 0)
            break;
        // Keymap channels count from 1, with 0 for all channels, while the argument counts from 0:
        // an entry for channel 10 matches argument 9.
        if (e.fChannel != 0 && e.fChannel != channel + 1)
            continue;
        const cAEKPSlotParams* slot = getSlotParams(e.fSlot);
        if (slot && slot->getRequestedKitPiece(kKindMain) != 0)
            return true;
    }
    return false;
}

void cVqAudioEngine::handleMidiEvent(const PlugWrap::cMidiEvent& input)
{
    // The unsigned sum skips times -1 to 64: -1 wraps to 0 and 64 gives 65. Times above 64 or
    // below -1 are traced.
    if (isTraceEnabled() && static_cast<uint32_t>(input.time) + 1u > 65u)
        tracePrintf("Midi msg: %d(%x)\t%d(%02x): %d(%02x), %d(%02x), %d(%02x)", input.time, input.time, input.status,
                    input.status, input.data1, input.data1, input.data2, input.data2, input.spare, input.spare);
    // Data bytes of 0x80 and above are not MIDI data: every table below is indexed by them.
    PlugWrap::cMidiEvent event = input;
    maskMidiDataBytes(event);
    const uint8_t channelByte = event.status & 0x0F;
    const size_t channel = channelByte;
    const size_t number = event.data1;

    switch (event.status & 0xF0) {
    case 0x80:
        noteOff(event);
        return;
    case 0x90:
        // A note-on with velocity 0 is a note-off in MIDI. The call recurses only once, as the
        // status is now 0x80.
        if (event.data2 == 0) {
            PlugWrap::cMidiEvent off = event;
            off.status = static_cast<uint8_t>(0x80 | channelByte);
            handleMidiEvent(off);
            return;
        }
        // This only counts the note; it is still triggered below.
        if (fVoicePool && !reachesPiece(static_cast<int32_t>(number), channelByte))
            countUnplayedNote(channelByte, static_cast<int32_t>(number));
        // The count stops at 255, and 0 has to keep meaning that the key is up.
        if (fNoteDownCounts[channel][number] < 255)
            ++fNoteDownCounts[channel][number];
        // The key is down again, so a release still owed from an earlier strike is dropped.
        fSustainHeld[channel][number] = 0;
        if (fControllers[channel][64] >= kPedalDown)
            trigger(event, kTriggerPedalDownRepeat);
        trigger(event, kTriggerNormal);
        return;
    case 0xB0:
        break;
    default:
        // Pitch bend comes from the "PitchBend" row; other messages play no part.
        return;
    }

    const uint8_t value = event.data2;
    const uint8_t previous = fControllers[channel][number];
    // Only crossing 64 counts as a pedal move: 30 to 100 is down, 100 to 90 is neither, 90 to 0 is
    // up. Pedals that send many values therefore act once per press.
    const bool down = value >= kPedalDown && previous < kPedalDown;
    const bool up = value < kPedalDown && previous >= kPedalDown;
    switch (number) {
    case 64:
        if (down) {
            pedalPseudoNotes(event, 1, 2);
        } else if (up) {
            for (size_t n = 0; n < kMidiNumbers; ++n) {
                // Notes that sostenuto holds or whose key is still down are not released here; a
                // later pedal-up or note-off does that. The sustain flag is cleared for them as
                // well.
                if (fSustainHeld[channel][n] && !fSostenutoHeld[channel][n] && fNoteDownCounts[channel][n] == 0)
                    trigger(makeEvent(event, static_cast<uint8_t>(0x80 | channelByte), static_cast<uint8_t>(n), 64,
                                      event.spare),
                            kTriggerNormal);
                fSustainHeld[channel][n] = 0;
            }
            // The end of every pedal-down stroke.
            if (fVoicePool)
                fVoicePool->muteGroupKey(kPedalDownGroupKey);
            pedalPseudoNotes(event, 2, 1);
        }
        break;
    case 66:
        if (down) {
            // Only keys down at this moment are caught; notes struck later are not held by this
            // pedal.
            for (size_t n = 0; n < kMidiNumbers; ++n)
                if (fNoteDownCounts[channel][n] != 0)
                    fSostenutoHeld[channel][n] = 1;
            pedalPseudoNotes(event, 3, 4);
        } else if (up) {
            for (size_t n = 0; n < kMidiNumbers; ++n) {
                if (!fSostenutoHeld[channel][n])
                    continue;
                // With sustain down the hold passes to that pedal, which releases the note when it
                // rises. Otherwise a note whose key is up is released now, and one still pressed
                // waits for its note-off.
                if (fControllers[channel][64] >= kPedalDown)
                    fSustainHeld[channel][n] = 1;
                else if (fNoteDownCounts[channel][n] == 0)
                    trigger(makeEvent(event, static_cast<uint8_t>(0x80 | channelByte), static_cast<uint8_t>(n), 64,
                                      event.spare),
                            kTriggerNormal);
                fSostenutoHeld[channel][n] = 0;
            }
            pedalPseudoNotes(event, 4, 3);
        }
        break;
    case 67:
        if (down)
            pedalPseudoNotes(event, 5, 6);
        else if (up)
            pedalPseudoNotes(event, 6, 5);
        break;
    case 120:
        if (fVoicePool)
            fVoicePool->muteAll();
        break;
    case 121:
        fControllers[channel].fill(0);
        // Volume and pan do not rest at 0: volume goes to 100 and pan to 64, the centre.
        fControllers[channel][7] = 100;
        fControllers[channel][10] = 64;
        if (fPitchBendRow >= 0)
            fStore->setFloat(fPitchBendRow, 0.5f);
        break;
    default:
        break;
    }
    // Stored after the switch, so whatever is called above and reads this controller still finds
    // its old value.
    fControllers[channel][number] = value;
}

}  // namespace Block
