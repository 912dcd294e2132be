#pragma once
// The MIDI block types of the block factory.
#include "BlockFactory.h"

namespace Block {

// Registers "cMidiTool". The MIDI input block has no key: the audio engine
// makes it with createMidiInBlock.
void registerMidiBlockTypes(cBlockFactory& factory);

}  // namespace Block
