/*
 * Pairs the string key of each effect block with the function that creates it, and hands the pairs
 * to a factory. The table is the single source: registration walks it from top to bottom, so a new
 * block needs its header included and one row here.
 */
#include "EffectBlockTypes.h"

#include "BitColourBlocks.h"
#include "ChorusBlocks.h"
#include "DelayBlock.h"
#include "DynamicsBlocks.h"
#include "PhaserBlocks.h"
#include "PitchShifterBlock.h"
#include "PlugChainBlock.h"
#include "ResonatorBlocks.h"
#include "ResonatorNetworkBlock.h"
#include "SimpleReverbBlock.h"
#include "WidthBlocks.h"
#include "WobblerBlock.h"

namespace Block {

const std::vector<sEffectBlockType>& getEffectBlockTypes()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid and later calls build nothing.
    static const std::vector<sEffectBlockType> types = {
        {"cPlugChain", createPlugChainBlock},
        {"cTremolo", createTremoloBlock},
        {"cBitColor", createBitColorBlock},
        {"cDelay", createDelayBlock},
        {"cChorus", createChorusBlock},
        {"cPhaser", createPhaserBlock},
        {"cWobbler", createWobblerBlock},
        {"cFlutter", createFlutterBlock},
        {"cStereoWidth", createStereoWidthBlock},
        {"cPitchShifter", createPitchShifterBlock},
        {"cLimiter", createLimiterBlock},
        {"cReso12", createReso12Block},
        {"cResoX", createResoXBlock},
        {"cReso1", createReso1Block},
        {"cSampleDegrader", createSampleDegraderBlock},
        {"cAudioWaveViz", createAudioWaveVizBlock},
        {"cSimpleComp", createSimpleCompBlock},
        {"cSimpleReverb", createSimpleReverbBlock},
    };
    return types;
}

void registerEffectBlockTypes(cBlockFactory& factory)
{
    // Passes the rows on unchecked, so the table itself must keep its keys distinct.
    for (const sEffectBlockType& t : getEffectBlockTypes())
        factory.registerBlockType(t.key, t.create);
}

}  // namespace Block
