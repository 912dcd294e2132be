// Parameter declarations ("Params.csv") into a model store. The first input byte picks the
// store's capacity (small ones fill up, which must end in the store's error and nothing
// worse); the rest is the file's text. Afterwards every set column's row must list each of
// its members once, as rows of the store.
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "CSVTable.h"
#include "FuzzSupport.h"
#include "Model.h"
#include "ParamsModel.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int32_t capacity = data[0] < 128 ? 4 + data[0] : 4096;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    Model::tStorePtr store = Model::createStore(capacity);
    bool full = false;
    try {
        fillModelFromParams(*store, text);
    } catch (const std::runtime_error&) {
        full = true;
    }
    if (full && store->getObjectCount() != store->getCapacity())
        std::abort();  // only a full store may stop the fill

    const int32_t rows = store->getObjectCount();
    if (!full) {
        const cCSVTable table(text.data(), static_cast<ptrdiff_t>(text.size()));
        for (int c = 3; c < table.getNumColumns(); ++c) {
            const std::string header = table.getCell(0, c);
            if (header.compare(0, 4, "Set_") != 0)
                continue;
            const int32_t row = store->find(header);
            const int32_t bytes = store->getDataSize(row);
            if (row < 0 || bytes % 4 != 0)
                std::abort();
            std::vector<int32_t> members(static_cast<size_t>(bytes / 4));
            if (bytes > 0)
                store->getData(row, members.data(), bytes);
            std::set<int32_t> seen;
            for (int32_t member : members)
                if (member < 0 || member >= rows || !seen.insert(member).second)
                    std::abort();
        }
    }
    std::string out;
    for (int32_t row = 0; row < rows; ++row) {
        (void)getModelMetaFloat(*store, row, "Default", 0.0f);
        (void)getModelMetaString(*store, row, "HostTextStyle", out, nullptr);
    }
    return 0;
}
