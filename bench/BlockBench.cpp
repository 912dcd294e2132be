// The reference for the block benchmarks (BM_Block...): the same 64 stereo frames copied
// into a batch buffer and out again, as a block that only passes its input on would cost.
#include <cstring>
#include <vector>

#include "BlockBenchSupport.h"

namespace {

void BM_BlockReferenceCopy64(benchmark::State& state)
{
    std::vector<float> left(64, 0.5f), right(64, -0.5f), batchL(64), batchR(64);
    for (auto _ : state) {
        std::memcpy(batchL.data(), left.data(), sizeof(float) * 64);
        std::memcpy(batchR.data(), right.data(), sizeof(float) * 64);
        benchmark::ClobberMemory();
        std::memcpy(left.data(), batchL.data(), sizeof(float) * 64);
        std::memcpy(right.data(), batchR.data(), sizeof(float) * 64);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockReferenceCopy64);

// A source straight into the root's output: the graph's own cost around a block.
void BM_BlockSourceOnly(benchmark::State& state)
{
    blockbench::cBlockBench g;
    g.addSource("Src");
    g.fRootC->connect("Src.out", "outAudio");
    g.finish();
    blockbench::runBatches(state, g);
}
BENCHMARK(BM_BlockSourceOnly);

}  // namespace
