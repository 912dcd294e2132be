// Relation spec texts through the model sync: the text is written to an attached spec row and
// compiled at the next sync; then the inputs change, the relations run (queued and direct) and
// the noise relations step. Every compiled relation must name rows of the store only.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "ModelSync.h"

namespace {

constexpr int32_t kRows = 64;

struct cFixture {
    std::shared_ptr<Model::iStore> store = Model::createStore(256);
    cModelSync sync;
    int32_t spec = -1;

    cFixture() {
        for (int32_t i = store->getObjectCount(); i < kRows; ++i)
            store->findOrCreate("P" + std::to_string(i), Model::kFloatRow);
        // Tapers for S and U on rows 0x14 to 0x17: linear, exponential, value list, gain.
        const char* metas[] = {"{ 0, 0, 0, 10 }", "{ 0, 1, 20, 20000 }", "{ 0, 28, 0, 1\"A,0\nB,1\nC,4\"", "{ 0, 9 }"};
        for (int i = 0; i < 4; ++i) {
            const int32_t row = store->findOrCreate("P" + std::to_string(0x14 + i) + ".meta", Model::kObjectRow);
            store->setData(row, metas[i], -1);
        }
        spec = store->findOrCreate("Spec", Model::kObjectRow);
        sync.bind(store);
        sync.attachSpecRow(spec);
    }
};

void syncOnce(cModelSync& sync, float elapsed) {
    try {
        sync.doSync(elapsed, true);
    } catch (const std::exception&) {
        // the compiler's expected-space error, a text too long: reported, the fuzz goes on
    }
}

}  // namespace

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static cFixture* f = new cFixture();
    // The bytes as they are: the sync reads the row up to its first NUL.
    f->store->setData(f->spec, data, static_cast<int32_t>(size));
    syncOnce(f->sync, 0.0f);

    const cRelationSpecHandler& h = f->sync.getHandler(0);
    if (h.getCount() < 0 || h.getCount() > kMaxRelationsPerSpec)
        __builtin_trap();
    const int32_t rows = f->store->getObjectCount();
    auto inStore = [rows](int32_t row) { return row >= 0 && row < rows; };
    for (int32_t i = 0; i < h.getCount(); ++i) {
        const cRelation& r = h.getRelation(i);
        if (!inStore(r.in0) || (r.out != -1 && !inStore(r.out)) || (r.in1 != -1 && !inStore(r.in1)))
            __builtin_trap();
    }

    // Drive the relations: values that reach every style, curve end and taper edge.
    const float values[] = {0.0f, 0.5f, 1.0f, -1.0f, 0.25f, 3.0f, 1e-12f, 1e30f};
    for (int round = 0; round < 3; ++round) {
        for (int32_t row = 2; row < kRows; ++row)
            f->store->setFloat(row, values[(row + round) % 8]);
        syncOnce(f->sync, static_cast<float>(round));
    }
    return 0;
}
