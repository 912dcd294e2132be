/*
 * Ties the names of ten MIDI block types to the functions that create them, so that the factory
 * can make a block from its name.
 */
#include "MidiBlockTypes.h"

#include "MidiChordBlock.h"
#include "MidiFilterMapBlock.h"
#include "MidiParamBlocks.h"
#include "MidiPlayerBlock.h"
#include "MidiRecorderBlock.h"
#include "MidiSustainBlocks.h"
#include "MidiToolBlock.h"

namespace Block {

void registerMidiBlockTypes(cBlockFactory& factory)
{
    // The strings are the keys a type is requested by, so renaming one breaks whatever still uses
    // the old key. The function names may change freely.
    factory.registerBlockType("cMidiChordTransform", &createMidiChordTransformBlock);
    factory.registerBlockType("cMidiFilterMap", &createMidiFilterMapBlock);
    factory.registerBlockType("cMidiNoteCount", &createMidiNoteCountBlock);
    factory.registerBlockType("cMidiPlayer", &createMidiPlayerBlock);
    factory.registerBlockType("cMidiRecorder", &createMidiRecorderBlock);
    factory.registerBlockType("cMidiSustain", &createMidiSustainBlock);
    factory.registerBlockType("cMidiToParam", &createMidiToParamBlock);
    factory.registerBlockType("cMidiTool", &createMidiToolBlock);
    factory.registerBlockType("cMidiTrig", &createMidiTrigBlock);
    factory.registerBlockType("cMidiXMod", &createMidiXModBlock);
}

}  // namespace Block
