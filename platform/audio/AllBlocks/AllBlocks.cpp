/*
 * Fills a block factory through explicit calls: grouped types come in through one registration
 * function per group, five single types are entered here by key, and createBlockFactory returns
 * its factory only after all of these have run.
 */
#include "AllBlocks.h"

#include "EffectBlockTypes.h"
#include "LuaMidiProcessorBlock.h"
#include "MidiBlockTypes.h"
#include "SamplerBlockTypes.h"
#include "ShaperFXAutomationBlock.h"
#include "SourceBlockTypes.h"
#include "TransientShaperBlock.h"
#include "TransientShaperFXBlock.h"
#include "TransientTrigBlock.h"

namespace Block {

void registerAllBlockTypes(cBlockFactory& factory)
{
    registerCoreBlockTypes(factory);
    registerEffectBlockTypes(factory);
    registerSourceBlockTypes(factory);
    registerSamplerBlockTypes(factory);
    registerMidiBlockTypes(factory);
    // The compiler cannot check a key's text against its create function, so keep each pair
    // matched by hand.
    factory.registerBlockType("cLuaMidiProcessor", &createLuaMidiProcessorBlock);
    factory.registerBlockType("cTransientShaper", &createTransientShaperBlock);
    factory.registerBlockType("cTransientShaperFX", &createTransientShaperFXBlock);
    factory.registerBlockType("cShaperFXAutomation", &createShaperFXAutomationBlock);
    factory.registerBlockType("cTransientTrig", &createTransientTrigBlock);
}

std::shared_ptr<iBlockFactory> createBlockFactory()
{
    // Held as the concrete type because registerAllBlockTypes takes a cBlockFactory; callers
    // receive it as iBlockFactory.
    auto factory = std::make_shared<cBlockFactory>();
    registerAllBlockTypes(*factory);
    return factory;
}

}  // namespace Block
