#pragma once
// What the relation tests share: a store with numbered float rows, operand formatting and a
// capture of the trace lines.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogUtils.h"
#include "Model.h"
#include "RelationSpec.h"

namespace reltest {

// A number as the script side writes it: upper-case hex of floor(x × 65536), negative values
// as their 32-bit two's complement.
inline std::string fixed(double x) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", static_cast<uint32_t>(static_cast<int32_t>(std::floor(x * 65536.0))));
    return buf;
}

inline std::string hex(int32_t row) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", static_cast<uint32_t>(row));
    return buf;
}

// Collects every trace line while it lives.
struct cTraceCapture {
    std::vector<std::string> lines;
    cTraceCapture() { setTraceCallback(&cTraceCapture::callback, reinterpret_cast<intptr_t>(this)); }
    ~cTraceCapture() { setTraceCallback(nullptr, 0); }
    static void callback(const char* line, intptr_t user) {
        reinterpret_cast<cTraceCapture*>(user)->lines.push_back(line);
    }
    int count(const std::string& part) const {
        int n = 0;
        for (const auto& l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }
};

// A store whose rows 2 .. kRows-1 are float rows "P2", "P3", ... (rows 0 and 1 are the store's
// own instance rows, which other stores of the process write).
struct cRowStore {
    static constexpr int32_t kRows = 96;
    std::shared_ptr<Model::iStore> store = Model::createStore(4096);

    cRowStore() {
        for (int32_t i = store->getObjectCount(); i < kRows; ++i)
            store->findOrCreate("P" + std::to_string(i), Model::kFloatRow);
    }
    float get(int32_t row) const { return store->getFloat(row); }
    void set(int32_t row, float v) { store->setFloat(row, v); }
    // A text row holding the text.
    int32_t textRow(const std::string& name, const std::string& text) {
        const int32_t row = store->findOrCreate(name, Model::kObjectRow);
        store->setData(row, text.c_str(), -1);
        return row;
    }
    std::vector<float> snapshot() const {
        std::vector<float> v;
        for (int32_t i = 2; i < store->getObjectCount(); ++i)
            v.push_back(store->getFloat(i));
        return v;
    }
};

// A handler over a fresh row store, with a queued handle for its listeners.
class cHandlerTest : public ::testing::Test {
protected:
    cRowStore rows;
    cRelationSpecHandler handler;
    Model::tHandlePtr handle = rows.store->createObserverHandle(nullptr, false);

    void SetUp() override { handler.setStore(rows.store); }
    void TearDown() override { handle.reset(); }
};

}  // namespace reltest
