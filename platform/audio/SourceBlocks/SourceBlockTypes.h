#pragma once
// The recording, playing, sampling, noise, utility and synth blocks of the graph.
#include "BlockFactory.h"

namespace Block {

// "cNoise", "cNoiseFX", "cPeakMeasure", "cClickFix", "cAudioRecorder",
// "cAudioRecorderAndPlayback", "cCrossover", "cSimpleSynth", "cGranularSampler",
// "cBasicSampler", "cAudioPlayer", "cLooper".
void registerSourceBlockTypes(cBlockFactory& factory);

}  // namespace Block
