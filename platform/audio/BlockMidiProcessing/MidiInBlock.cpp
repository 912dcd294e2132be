#include "MidiInBlock.h"

#include "LogUtils.h"

namespace Block {

cMidiInBlock::cMidiInBlock(const cConstructData& data, std::vector<PlugWrap::cMidiEvent>* events)
    : abcBlock(data), fEvents(events)
{
    registerPort(&fOutEndpoint, "outMidi", kFirstOutputPort, 0);
}

void cMidiInBlock::processMidi(int32_t, cMidiBatch& batch)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::cMidiInBlock::processMidi");
    if (!fEvents || fEvents->empty()) {
        batch.fCount = 0;
        batch.fEvents = nullptr;
        return;
    }
    // Host bytes go straight to note and controller tables downstream, also
    // when the ports between are bypassed: keep them seven-bit here.
    for (PlugWrap::cMidiEvent& e : *fEvents)
        maskMidiDataBytes(e);
    batch.fCount = static_cast<int32_t>(fEvents->size());
    batch.fEvents = fEvents->data();
}

std::shared_ptr<iBlock> createMidiInBlock(const cConstructData& data, std::vector<PlugWrap::cMidiEvent>* events)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMidiInBlock");
    return makeBlock<cMidiInBlock>(data, events);
}

}  // namespace Block
