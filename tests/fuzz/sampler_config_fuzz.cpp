// The drum sampler's conf text (output ports, kit-piece slots, keymap) read into a fresh
// configuration, with a model store for the gain rows the keymap names. Stroke types "000".."126"
// are known, as once the stacks are loaded; nothing else is.
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Model.h"
#include "StubGlobals.h"
#include "VqAudioEngine.h"
#include "VqException.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Block::cConstructData construct;
    construct.fPath = "Root/Sampler";
    construct.fType = "cTqSampler";
    construct.fStore = Model::createStore(1024);
    construct.fModelPrefix = "Smp_";
    construct.fConf = fuzz::asText(data, size);
    construct.fGlobals = std::make_shared<cStubPelmorGlobals>();
    Block::scAEGlobals config;
    std::vector<std::string> pairs;
    try {
        Block::cVqAudioEngine::parseConfig(config, construct, pairs);
    } catch (const xVqFormatException&) {
    }
    return 0;
}
