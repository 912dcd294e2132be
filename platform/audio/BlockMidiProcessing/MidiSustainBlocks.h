#pragma once
// The sustain pedal applied to notes, and the note counter with its feedback rows.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createMidiSustainBlock(const cConstructData& data);
std::shared_ptr<iBlock> createMidiNoteCountBlock(const cConstructData& data);

}  // namespace Block
