// Every MIDI block key reaches the block factory that the engine uses.
#include <gtest/gtest.h>

#include "AllBlocks.h"
#include "BlockFactory.h"

namespace {

TEST(MidiBlockKeys, EveryKeyIsRegistered)
{
    Block::cBlockFactory factory;
    Block::registerAllBlockTypes(factory);
    for (const char* key : {"cLuaMidiProcessor", "cMidiChordTransform", "cMidiFilterMap", "cMidiNoteCount", "cMidiPlayer",
                            "cMidiRecorder", "cMidiSustain", "cMidiToParam", "cMidiTool", "cMidiTrig", "cMidiXMod"})
        EXPECT_TRUE(factory.hasBlockType(key)) << key;
    // The input block is the engine's own, made without the factory.
    EXPECT_FALSE(factory.hasBlockType("cMidiIn"));
}

}  // namespace
