/*
 * Gives derived blocks one MIDI input and one output, and pulls the input once per activation.
 */
#include "MidiParamShared.h"

namespace Block {

abcMidiOwnLayout::abcMidiOwnLayout(const cConstructData& data) : abcBlock(data)
{
    registerPort(&fInEndpoint, "inMidi", 0, 0);
    registerPort(&fOutEndpoint, "outMidi", kFirstOutputPort, 0);
}

bool abcMidiOwnLayout::pullInput(cMidiBatch& batch)
{
    if (!fInConnection.fActive || !fInConnection.fSource)
        return false;
    // Cleared first, so that a source which writes nothing yields an empty batch instead of old
    // events.
    batch.fEvents = nullptr;
    batch.fCount = 0;
    fInConnection.fSource->processMidi(fInConnection.fSourcePort, batch);
    fInConnection.fActive = false;
    if (batch.fCount < 0 || !batch.fEvents) {
        batch.fEvents = nullptr;
        batch.fCount = 0;
    }
    return true;
}

}  // namespace Block
