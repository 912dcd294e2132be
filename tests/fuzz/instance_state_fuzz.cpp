// A state blob as a host hands it back, through the instance's restore: the bytes are read as
// the plug-in processor's setStateInformation reads them and applied to an instance booted
// once per process over a small app (the restore tests' app), which then plays a few buffers
// with notes held. Any output sample that is not finite, or a host parameter that reads back
// outside 0..1, is a failure. Before each input the instance gets its boot state back, so an
// input fails or passes on its own.
#include <cstdlib>
#include <memory>
#include <string>

#include "Alert.h"
#include "FuzzSupport.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "globals/GlobalsTestSupport.h"
#include "instance/StateAppFixture.h"
#include "platform/PlugWrap/StateBlob.h"

namespace {

constexpr int kBlocks = 3;

// Boxes are not shown: a failed boot aborts the run.
class cQuietAlerts : public iAlertHandler {
public:
    bool showAlert(const std::string&, const std::string&) override { return true; }
};

struct sBootedInstance {
    globalstest::cGlobalsFolders folders;
    cQuietAlerts alerts;
    std::unique_ptr<cPelmorInstance> instance;
    PlugWrap::tStateMap bootState;
    statefixture::cPlayer player;

    sBootedInstance() {
        setAlertHandler(&alerts);
        statefixture::writeApp([this](const std::string& path, const char* text) { folders.write(path, text); });
        folders.useForProcessGlobals();
        instance = std::make_unique<cPelmorInstance>(nullptr);
        if (!instance->isBooted())
            std::abort();
        instance->prepare(0, 2, statefixture::kRate, statefixture::kBlockFrames);
        instance->getState(bootState);
    }
    ~sBootedInstance() {
        instance.reset();
        setAlertHandler(nullptr);
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
    }
};

sBootedInstance& booted() {
    static sBootedInstance b;
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietTraceLog();
    booted();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sBootedInstance& b = booted();
    cPelmorInstance& instance = *b.instance;
    PlugWrap::tStateMap state;
    std::string error;
    if (!PlugWrap::parseStateBlob(data, size, state, error))
        return 0;  // the processor only traces a refused blob
    instance.setState(b.bootState);
    instance.setState(state);
    const statefixture::sRender out = b.player.play(instance, kBlocks);
    if (out.nonFinite != 0)
        std::abort();
    for (int i = 0; i < instance.getParamCount(); ++i) {
        const float value = instance.getParam(i);
        if (!(value >= 0.0f && value <= 1.0f))
            std::abort();
    }
    return 0;
}
