#pragma once
// What the model store tests share.
#include <cstdint>
#include <string>

#include "Model.h"

namespace modeltest {

// A row's value as the store's string form.
inline std::string text(const Model::tStorePtr& s, int32_t row) {
    std::string out;
    s->getString(row, out);
    return out;
}

}  // namespace modeltest
