/*
 * Fills the given factory with twelve pairs of type name and create function, so that a graph can
 * build these blocks by name; only function pointers are passed, so no block is constructed here.
 */
#include "SourceBlockTypes.h"

#include "AudioPlayerBlock.h"
#include "AudioRecorderBlocks.h"
#include "BasicSamplerBlock.h"
#include "GranularSamplerBlock.h"
#include "LooperBlock.h"
#include "NoiseBlocks.h"
#include "SimpleSynthBlock.h"
#include "UtilityBlocks.h"

namespace Block {

void registerSourceBlockTypes(cBlockFactory& factory)
{
    // The names are plain string keys that the compiler cannot check against the create functions,
    // and the header's comment repeats them, so a rename has to be made in both places.
    factory.registerBlockType("cNoise", createNoiseBlock);
    factory.registerBlockType("cNoiseFX", createNoiseFXBlock);
    factory.registerBlockType("cPeakMeasure", createPeakMeasureBlock);
    factory.registerBlockType("cClickFix", createClickFixBlock);
    factory.registerBlockType("cAudioRecorder", createAudioRecorderBlock);
    factory.registerBlockType("cAudioRecorderAndPlayback", createAudioRecorderAndPlaybackBlock);
    factory.registerBlockType("cCrossover", createCrossoverBlock);
    factory.registerBlockType("cSimpleSynth", createSimpleSynthBlock);
    factory.registerBlockType("cGranularSampler", createGranularSamplerBlock);
    factory.registerBlockType("cBasicSampler", createBasicSamplerBlock);
    factory.registerBlockType("cAudioPlayer", createAudioPlayerBlock);
    factory.registerBlockType("cLooper", createLooperBlock);
}

}  // namespace Block
