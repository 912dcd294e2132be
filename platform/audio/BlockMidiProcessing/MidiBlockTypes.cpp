#include "MidiBlockTypes.h"

#include "MidiToolBlock.h"

namespace Block {

void registerMidiBlockTypes(cBlockFactory& factory)
{
    factory.registerBlockType("cMidiTool", &createMidiToolBlock);
}

}  // namespace Block
