// The drum sampler's conf text (output ports, kit-piece slots, keymap) read into a fresh
// configuration, with a model store for the gain rows the keymap names.
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Model.h"
#include "PelmorGlobals.h"
#include "VqAudioEngine.h"
#include "VqException.h"

namespace {

// Stroke types "000".."126" are known, as once the stacks are loaded; nothing else is.
class StrokeNames : public iPelmorGlobals {
public:
    std::shared_ptr<iMultiSample> getMultiSample(int32_t, int32_t) override { return nullptr; }
    int32_t strokeTypeNameToId(const std::string& name) override {
        if (name.size() != 3)
            return -1;
        int v = 0;
        for (char c : name) {
            if (c < '0' || c > '9')
                return -1;
            v = v * 10 + (c - '0');
        }
        return v <= 126 ? v : -1;
    }
    void loadStacks(const std::vector<std::string>&) override {}
    std::shared_ptr<iAESampleManager> getSampleManager() override { return nullptr; }
};

}  // namespace

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Block::cConstructData construct;
    construct.fPath = "Root/Sampler";
    construct.fType = "cTqSampler";
    construct.fStore = Model::createStore(1024);
    construct.fModelPrefix = "Smp_";
    construct.fConf = fuzz::asText(data, size);
    construct.fGlobals = std::make_shared<StrokeNames>();
    Block::scAEGlobals config;
    std::vector<std::string> pairs;
    try {
        Block::cVqAudioEngine::parseConfig(config, construct, pairs);
    } catch (const xVqFormatException&) {
    }
    return 0;
}
