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

// A script reboots the plug-in while a crash rings: the old instance fades out over a few
// milliseconds instead of stopping dead between two host buffers.
TEST_F(DemoTest, RebootWhileACrashRingsDoesNotClick) {
    const int64_t rebootAt = static_cast<int64_t>(kRate / 10);
    const int64_t frames = static_cast<int64_t>(kRate / 2);
    for (int mode : {1, 3, 4, 5}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        boot();
        fRenderer->prepare(kRate, 256);
        fRenderer->waitForKit();
        auto* proxy = dynamic_cast<cPlugWrapRebootProxy*>(&fRenderer->getPlug());
        ASSERT_NE(proxy, nullptr);
        PlugWrap::iPlug* first = proxy->getCurrentPlug();
        std::vector<float> mix;
        int64_t swapFrame = -1;  // the first frame that the new instance rendered
        bool requested = false;
        fRenderer->render({noteOn(0, 49)}, 120.0, frames, [&](const float* const* channels, int n) {
            if (swapFrame < 0 && proxy->getCurrentPlug() != first)
                swapFrame = static_cast<int64_t>(mix.size());
            mix.insert(mix.end(), channels[0], channels[0] + n);
            if (!requested && static_cast<int64_t>(mix.size()) >= rebootAt) {
                Model::iStore& store = *fRenderer->getStore();
                store.setFloat(Model::requireRow(store, "reboot"), static_cast<float>(mode));
                requested = true;
            }
        });
        ASSERT_GE(swapFrame, rebootAt);
        ASSERT_LT(swapFrame + 4096, static_cast<int64_t>(mix.size()));
        // A cymbal's own sample-to-sample steps are as large as its level, so the swap shows in
        // the envelope: the crash must go on ringing through the first millisecond of the new
        // instance and die away within the fade (the new instance plays no note).
        auto peakOf = [&](int64_t from, int64_t to) {
            return peak(std::vector<float>(mix.begin() + from, mix.begin() + to));
        };
        const int64_t ms = static_cast<int64_t>(kRate / 1000);
        const float before = peakOf(swapFrame - ms, swapFrame);
        const float after = peakOf(swapFrame, swapFrame + ms);
        EXPECT_GT(before, 0.05f) << "the crash should still ring at the swap";
        EXPECT_GT(after, 0.5f * before);
        EXPECT_EQ(peakOf(swapFrame + 20 * ms, swapFrame + 4096), 0.0f);
        EXPECT_TRUE(fRenderer->takeAlerts().empty());
    }
}
