#pragma once
// MIDI to parameter rows, key triggers from rows, and cross-modulation of pedal, bend and velocity.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createMidiToParamBlock(const cConstructData& data);
std::shared_ptr<iBlock> createMidiTrigBlock(const cConstructData& data);
std::shared_ptr<iBlock> createMidiXModBlock(const cConstructData& data);

}  // namespace Block
