#pragma once
// The MIDI block types of the block factory.
#include "BlockFactory.h"

namespace Block {

// Registers the MIDI block keys of this library. The MIDI input block has no key: the audio
// engine makes it with createMidiInBlock. "cLuaMidiProcessor" needs a Lua state and is
// registered beside the other libraries' keys (AllBlocks).
void registerMidiBlockTypes(cBlockFactory& factory);

}  // namespace Block
