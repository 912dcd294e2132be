// A 6-plug chain per 64-frame stereo batch, still and with every bound row moving each batch
// (compare with BM_PlugReferenceGain64). The "Chain" pair runs the real plugs; the "Frame" pair
// runs the same text over plain gain stand-ins, which leaves the chain's own cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "AEPlugChain.h"
#include "Model.h"
#include "VqException.h"

namespace {

// Rows whose first column is "-" bind a further parameter of the plug named above them, so eight
// rows make six plugs. Row names here lack the "FX_" prefix that build() passes to create(): "Vol"
// becomes the store row "FX_Vol" used in kRows.
const char* const kSixPlugs =
    "plug\tparam\tvalue\tmin\tmax\tscale\n"
    "gain\tdb\tVol\t-60\t6\n"
    "panWidth\tpan\tPan\n"
    "lp12\tfreq\tCut\t200\t20000\tlog\n"
    "lp6\tfreq\tTone\t200\t20000\tlogcut\n"
    "satLimit\t0\tLimit\n"
    "-\t<0\tLimitMeter\n"
    "distort\t0\tDrive\t0\t100\tsqr\n"
    "-\t[enabled]\tDriveOn\n";
// The rows that run() moves. FX_DriveOn is left out because build() switches it on once and it has
// to stay on while the others sweep; FX_LimitMeter is not driven from here either.
const char* const kRows[] = {"FX_Vol", "FX_Pan", "FX_Cut", "FX_Tone", "FX_Limit", "FX_Drive"};

// Takes the place of whichever plug the text names, since the factory in build() ignores its
// arguments. Any parameter name resolves to index 0.
class cStandIn : public abcAEPlug {
public:
    bool isStereo() override { return true; }
    int getNumParams() override { return 9; }
    int getNumFeedbacks() override { return 1; }
    int findParam(const std::string&) override { return 0; }
    void getParamRange(int, float* min, float* max) override { *min = -100.0f, *max = 20000.0f; }
    void prepare(float, int, bool) override {}
    void setParam(int index, float value) override
    {
        if (index == 0)
            fGain = 1.0f + value * 1e-9f;
    }
    float getFeedback(int) override { return fGain; }
    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        if (bypass || *silent)
            return;
        for (int i = 0; i < frames; ++i) {
            left[i] *= fGain;
            right[i] *= fGain;
        }
    }

private:
    float fGain = 1.0f;
};

struct cChainRig {
    std::shared_ptr<Model::iStore> store = Model::createStore(1024);
    std::shared_ptr<Model::iObserverHandle> handle = store->createObserverHandle(nullptr, false);
    std::shared_ptr<scAEPlugChain> chain;
    std::vector<int32_t> rows;
    alignas(16) float left[64];
    alignas(16) float right[64];

    // Nothing else here makes the rows, so the lookup has to follow create(). The start values are
    // flushed before prepare(), outside the timed loop. On an exception the benchmark is marked as
    // skipped and false tells the caller not to call run().
    bool build(benchmark::State& state, bool standIns)
    {
        try {
            if (standIns)
                chain = scAEPlugChain::create(u"bench", kSixPlugs, true, "FX_", store, handle, true, true,
                                              [](const std::string&, const std::shared_ptr<Model::iStore>&) {
                                                  return std::make_shared<cStandIn>();
                                              });
            else
                chain = scAEPlugChain::create(u"bench", kSixPlugs, true, "FX_", store, handle, true, true);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());  // the plugs are not all built yet
            return false;
        }
        for (const char* name : kRows)
            rows.push_back(store->find(name));
        for (const int32_t row : rows)
            store->setFloat(row, 0.5f);
        store->setFloat(store->find("FX_DriveOn"), 1.0f);
        store->flushObserver(handle);
        chain->prepare(44100.0f, 64, true);
        for (int i = 0; i < 64; ++i) {
            left[i] = 0.3f * std::sin(0.1f * static_cast<float>(i));
            right[i] = 0.3f * std::cos(0.1f * static_cast<float>(i));
        }
        return true;
    }

    void run(benchmark::State& state, bool moving)
    {
        int step = 0;
        for (auto _ : state) {
            if (moving) {
                // Sweeps between 0.1 and 0.9, starting at 0.5, with one cycle in about 126
                // batches, so the rows get a new value from batch to batch.
                const float x = 0.5f + 0.4f * std::sin(0.05f * static_cast<float>(step++));
                for (const int32_t row : rows)
                    store->setFloat(row, x);
                // Inside the timed loop on purpose: handing the changes over is part of the cost
                // of the moving case.
                store->flushObserver(handle);
            }
            bool silent = false;
            // Works in place, so this batch's output is the next batch's input.
            chain->process(64, false, &silent, left, right);
            benchmark::ClobberMemory();
            for (int i = 0; i < 64; i += 16) {  // keep the signal from dying away or growing
                left[i] = 0.3f;
                right[i] = -0.3f;
            }
        }
        state.SetItemsProcessed(state.iterations());
    }
};

void BM_PlugChainSixPlugs(benchmark::State& state)
{
    cChainRig rig;
    if (rig.build(state, false))
        rig.run(state, state.range(0) != 0);
}
BENCHMARK(BM_PlugChainSixPlugs)->ArgName("moving")->Arg(0)->Arg(1);

void BM_PlugChainFrameSixStandIns(benchmark::State& state)
{
    cChainRig rig;
    if (rig.build(state, true))
        rig.run(state, state.range(0) != 0);
}
BENCHMARK(BM_PlugChainFrameSixStandIns)->ArgName("moving")->Arg(0)->Arg(1);

}  // namespace
