#pragma once
// The factory of the whole program: every block type that is built in.
#include <memory>

#include "BlockFactory.h"

namespace Block {

// Registers the create functions of every library's block types. A library
// takes part by offering a header with its registration function:
//   "EffectBlockTypes.h"  void Block::registerEffectBlockTypes(cBlockFactory&)  (effect blocks)
//   "MidiBlockTypes.h"    void Block::registerMidiBlockTypes(cBlockFactory&)    (MIDI blocks)
//   "SamplerBlockTypes.h" void Block::registerSamplerBlockTypes(cBlockFactory&) ("cTqSampler")
//   "SourceBlockTypes.h"  void Block::registerSourceBlockTypes(cBlockFactory&)  (recorders, players,
//                          samplers, looper, noise, synth, crossover, click-fix and peak-meter blocks)
// Keys whose library is not built yet answer "Unknown block".
void registerAllBlockTypes(cBlockFactory& factory);

// A new factory that knows every built-in block type.
std::shared_ptr<iBlockFactory> createBlockFactory();

}  // namespace Block
