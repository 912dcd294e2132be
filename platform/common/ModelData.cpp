// Raw-data rows and value histories.
#include "Model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "VqException.h"

namespace Model {

// Loads the row's current ints, appends to that copy and writes the whole list back. With unique
// set, the search also covers values appended in this call: a row holding 3, 5 given 5, 7, 7
// becomes 3, 5, 7. Duplicates already in the row stay.
void appendRawDataInts(iStore& store, int32_t row, const std::vector<int32_t>& ints, bool unique) {
    if (ints.empty())
        return;
    std::vector<int32_t> values;
    getRawDataRecords(store, row, values);
    for (int32_t v : ints) {
        if (!unique || std::find(values.begin(), values.end(), v) == values.end())
            values.push_back(v);
    }
    store.setData(row, values.data(), static_cast<int32_t>(values.size() * sizeof(int32_t)));
}

void getRawDataFloats(iStore& store, int32_t row, std::vector<float>& out) { getRawDataRecords(store, row, out); }

void getRawDataInts(iStore& store, int32_t row, std::vector<int32_t>& out) { getRawDataRecords(store, row, out); }

void getRawDataPointers(iStore& store, int32_t row, std::vector<void*>& out) { getRawDataRecords(store, row, out); }

// ---------------------------------------------------------------------------

void cModelHistory::init(const tStorePtr& store, const std::string& name, int32_t count, float initialValue,
                         bool writeConfRow) {
    if (!store)
        VEMORA_THROW(std::runtime_error("cModelHistory::init: no store"));
    if (count < 1)
        VEMORA_THROW(std::runtime_error("cModelHistory::init: " + name + " needs at least one value"));
    fStore = store;
    fName = name;
    // Stays 0 until every row exists, so push and writeConf do nothing if one of the lookups below
    // throws.
    fCount = 0;
    fValueRows.clear();
    // push advances the index before it writes, so with a fresh index of 0 and several slots the
    // first value lands in slot 1, the row named with "_2".
    fIndexRow = findOrCreateFloat(*store, name, 0.0f, true);
    fSizeMaxRow = findOrCreateFloat(*store, name + ".SizeMax", static_cast<float>(count));
    fSizeRow = findOrCreateFloat(*store, name + ".Size", static_cast<float>(count));
    fValueRows.reserve(static_cast<size_t>(count));
    for (int32_t i = 1; i <= count; ++i)
        fValueRows.push_back(findOrCreateFloat(*store, name + "_" + std::to_string(i), initialValue));
    fCount = count;
    if (writeConfRow)
        writeConf();
}

void cModelHistory::push(float value) {
    if (fCount <= 0 || !fStore)
        return;
    // The index row may hold anything a script wrote: out-of-range, negative or
    // non-finite values still give a slot inside the history.
    const float current = fStore->getFloat(fIndexRow);
    int64_t base = -1;  // beyond the int range or not a number: start again at slot 0
    if (std::isfinite(current) && std::fabs(current) < 2147483648.0f)
        base = static_cast<int64_t>(current);
    // With 4 slots, index 3 wraps to 0. Index -7 gives -6 % 4 = -2, because the remainder keeps
    // the sign, and adding 4 makes it slot 2.
    int64_t i = (base + 1) % fCount;
    if (i < 0)
        i += fCount;
    // The value goes in before the index, so the index never names a slot whose new value is still
    // to be written.
    fStore->setFloat(fValueRows[static_cast<size_t>(i)], value);
    fStore->setFloat(fIndexRow, static_cast<float>(i));
}

// Stores row numbers, not values: the three control rows first, then the value rows in slot order,
// so slot i is at position i + 3.
void cModelHistory::writeConf() {
    if (fCount <= 0 || !fStore)
        return;
    const int32_t row = findOrCreateString(*fStore, fName + "Conf", "");
    std::vector<int32_t> rows;
    rows.reserve(static_cast<size_t>(fCount) + 3);
    rows.push_back(fSizeMaxRow);
    rows.push_back(fSizeRow);
    rows.push_back(fIndexRow);
    rows.insert(rows.end(), fValueRows.begin(), fValueRows.end());
    fStore->setData(row, rows.data(), static_cast<int32_t>(rows.size() * sizeof(int32_t)));
}

}  // namespace Model
