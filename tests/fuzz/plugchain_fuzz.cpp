// Plug-chain texts: build a chain (real plugs where they exist, stand-ins for the other
// keywords), run it, drive every bound row with hostile values, then check that a dead chain
// leaves no listener behind.
#include <cmath>
#include <set>

#include "AEPlugChain.h"
#include "FuzzSupport.h"
#include "Model.h"
#include "VqException.h"

// Builds a chain from the input text, writes awkward values to the rows it binds, processes blocks
// after each write and checks the feedback range. The chain lives in an inner scope and is gone
// before the last step, which changes the plain rows again and expects the observer handle to have
// nothing to deliver. That step also runs when creation threw, so a half-built chain must clean up
// as well.
PELMOR_FUZZ_QUIET_INIT

namespace {

// Answers like a plug of the keyword table without sound of its own: a gain on parameter 0.
class cStandInPlug : public abcAEPlug {
public:
    cStandInPlug(bool stereo, int params, int feedbacks) : fStereo(stereo), fParams(params), fFeedbacks(feedbacks) {}
    bool isStereo() override { return fStereo; }
    int getNumParams() override { return fParams; }
    int getNumFeedbacks() override { return fFeedbacks; }
    int findParam(const std::string& name) override { return name == "db" ? 0 : -1; }
    void getParamRange(int, float* min, float* max) override { *min = -100.0f, *max = 100.0f; }
    void prepare(float, int, bool) override {}
    void setParam(int index, float value) override
    {
        // A bad index traps instead of being ignored, because it means the chain bound a parameter
        // the plug does not have.
        if (index < 0 || index >= fParams)
            __builtin_trap();
        // Values are decibels: -20 gives a gain of 0.1. Non-finite values keep the old gain and
        // the cap at 100 limits it to 100000, so fGain stays finite.
        if (index == 0 && std::isfinite(value))
            fGain = std::pow(10.0f, std::fmin(value, 100.0f) / 20.0f);
    }
    float getFeedback(int) override { return fGain; }
    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        if (bypass || *silent)
            return;
        for (int i = 0; i < frames; ++i) {
            left[i] *= fGain;
            // Mono callers pass one buffer for both sides; without this test its samples would get
            // the gain twice.
            if (right != left)
                right[i] *= fGain;
        }
    }

private:
    bool fStereo;
    int fParams, fFeedbacks;
    float fGain = 1.0f;
};

std::shared_ptr<iAEPlug> makePlug(const std::string& keyword, const std::shared_ptr<Model::iStore>& store)
{
    if (auto plug = createAEPlug(keyword, store))
        return plug;
    if (keyword == "gain" || keyword == "satLimit")
        return std::make_shared<cStandInPlug>(true, 2, keyword == "satLimit" ? 1 : 0);
    if (keyword == "lp6" || keyword == "hp6")
        return std::make_shared<cStandInPlug>(false, 1, 0);
    if (keyword == "distort" || keyword == "magicDistort" || keyword == "tapeSat")
        return std::make_shared<cStandInPlug>(true, 9, keyword == "tapeSat" ? 1 : 0);
    if (keyword == "panWidth" || keyword == "roomVerb")
        return std::make_shared<cStandInPlug>(true, 4, 0);
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto store = Model::createStore(4096);
    auto handle = store->createObserverHandle(nullptr, false);
    // A set, because several bindings may share a row.
    std::set<int32_t> rows;
    {
        std::shared_ptr<scAEPlugChain> chain;
        try {
            chain = scAEPlugChain::create(u"fuzz", fuzz::asText(data, size), true, "FX_", store, handle, true, true,
                                          makePlug);
        } catch (const xVqFormatException&) {
        } catch (const std::runtime_error&) {
            // the store filled up
        }
        if (chain) {
            chain->prepare(44100.0f, 64, true);
            alignas(16) float left[64], right[64];
            for (int i = 0; i < 64; ++i)
                left[i] = right[i] = 0.5f;
            for (const auto& binding : chain->getBindings())
                rows.insert(binding.first);
            for (const float x : {0.5f, -1.0f, 2.0f, NAN, INFINITY, -INFINITY, 0.04f, 0.96f}) {
                for (const int32_t row : rows)
                    store->setFloat(row, x);
                // Delivers the new row values before the blocks below are processed.
                store->flushObserver(handle);
                bool silent = false;
                chain->process(64, false, &silent, left, right);
                chain->process(64, false, &silent, left, left);
                for (int i = 0; i < chain->getFeedbackCount(); ++i) {
                    int row = -1;
                    float value = -1.0f;
                    chain->getFeedback(i, &row, &value);
                    // Written as a negated range so that NaN traps too. The starting value of -1
                    // also traps if getFeedback leaves it unwritten.
                    if (!(value >= 0.0f && value <= 1.0f))
                        __builtin_trap();
                }
            }
            chain->reset();
        }
    }
    // Whatever happened, nothing listens any more.
    for (int32_t row = 0; row < store->getObjectCount(); ++row)
        if (!store->isObject(row))
            store->setFloat(row, store->getFloat(row) + 1.0f);
    if (store->flushObserver(handle) != 0)
        __builtin_trap();
    return 0;
}
