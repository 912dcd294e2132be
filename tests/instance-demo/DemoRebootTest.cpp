// The demo app re-created by a script's reboot request in each mode, between host buffers:
// the plug-in keeps rendering clean audio, the kit plays again in the new instance, and the
// state carries over in the modes that carry it.
#include "DemoTestSupport.h"
#include "Model.h"
#include "PelmorInstance.h"
#include "RebootProxy.h"

using namespace demotest;

namespace {

float parameterValue(plugrender::cPlugRenderer& renderer, const std::string& name) {
    return renderer.getPlug().getParam(renderer.findParam(name));
}

bool allFinite(const std::vector<std::vector<float>>& out) {
    for (const auto& channel : out)
        for (float x : channel)
            if (!std::isfinite(x))
                return false;
    return true;
}

}  // namespace

TEST_F(DemoTest, RebootsInEveryModeKeepTheKitPlaying) {
    const std::vector<plugrender::sTimedEvent> events = everyPiece(100, static_cast<int64_t>(kRate / 8));
    const int64_t frames = static_cast<int64_t>(kRate * 1.5);
    boot();
    setParams({{"Snare Volume", 0.5f}});
    std::vector<std::vector<float>> out = prepareAndRender(events, frames, 256);
    ASSERT_GT(peak(out[0]), 0.05f);

    struct sCase {
        int mode;
        bool newInstance;
        bool keepsState;
    };
    for (const sCase c : {sCase{1, true, false}, sCase{2, false, true}, sCase{3, true, true}, sCase{4, true, true},
                          sCase{5, true, false}}) {
        setParams({{"Snare Volume", 0.5f}});
        auto* proxy = dynamic_cast<cPlugWrapRebootProxy*>(&fRenderer->getPlug());
        ASSERT_NE(proxy, nullptr);
        PlugWrap::iPlug* before = proxy->getCurrentPlug();
        // What a script does: write the mode into "reboot"; the next idle tick reboots.
        Model::iStore& store = *fRenderer->getStore();
        store.setFloat(Model::requireRow(store, "reboot"), static_cast<float>(c.mode));
        proxy->idle();
        EXPECT_EQ(proxy->getCurrentPlug() != before, c.newInstance) << "mode " << c.mode;
        ASSERT_TRUE(fRenderer->getInstance() && fRenderer->getInstance()->isBooted()) << "mode " << c.mode;
        EXPECT_EQ(parameterValue(*fRenderer, "Snare Volume"), c.keepsState ? 0.5f : 0.7579823f) << "mode " << c.mode;

        fRenderer->waitForKit();
        out.clear();
        fRenderer->render(events, 120.0, frames, out);
        EXPECT_TRUE(allFinite(out)) << "mode " << c.mode;
        EXPECT_GT(peak(out[0]), 0.05f) << "mode " << c.mode;
        EXPECT_LT(peak(out[0]), 1.0f) << "mode " << c.mode;
        for (int channel : unfedChannels())
            EXPECT_EQ(peak(out[static_cast<size_t>(channel)]), 0.0f) << "mode " << c.mode;
        // A process call has returned in the new instance: the next tick lets the old one go.
        proxy->idle();
        EXPECT_FALSE(proxy->hasPreviousInstance()) << "mode " << c.mode;
        EXPECT_TRUE(fRenderer->takeAlerts().empty()) << "mode " << c.mode;
    }
}
