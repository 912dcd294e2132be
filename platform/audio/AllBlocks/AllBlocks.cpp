#include "AllBlocks.h"

#if __has_include("EffectBlockTypes.h")
#include "EffectBlockTypes.h"
#define PELMOR_HAS_EFFECT_BLOCK_TYPES 1
#endif
#if __has_include("MidiBlockTypes.h")
#include "MidiBlockTypes.h"
#define PELMOR_HAS_MIDI_BLOCK_TYPES 1
#endif
#if __has_include("SamplerBlockTypes.h")
#include "SamplerBlockTypes.h"
#define PELMOR_HAS_SAMPLER_BLOCK_TYPES 1
#endif
#if __has_include("SourceBlockTypes.h")
#include "SourceBlockTypes.h"
#define PELMOR_HAS_SOURCE_BLOCK_TYPES 1
#endif

namespace Block {

void registerAllBlockTypes(cBlockFactory& factory)
{
    registerCoreBlockTypes(factory);
#ifdef PELMOR_HAS_EFFECT_BLOCK_TYPES
    registerEffectBlockTypes(factory);
#endif
#ifdef PELMOR_HAS_SOURCE_BLOCK_TYPES
    registerSourceBlockTypes(factory);
#endif
#ifdef PELMOR_HAS_SAMPLER_BLOCK_TYPES
    registerSamplerBlockTypes(factory);
#endif
#ifdef PELMOR_HAS_MIDI_BLOCK_TYPES
    registerMidiBlockTypes(factory);
#endif
}

std::shared_ptr<iBlockFactory> createBlockFactory()
{
    auto factory = std::make_shared<cBlockFactory>();
    registerAllBlockTypes(*factory);
    return factory;
}

}  // namespace Block
