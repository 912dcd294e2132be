#pragma once
// The relation-spec sync of one Lua state: keeps derived model rows up to date from relation
// specs. Its relations arrive with the relation compiler; until then it binds to its store and
// a sync does nothing.
#include <memory>

#include "Model.h"

class cModelSync {
public:
    static constexpr int kSlots = 16;

    void bind(std::shared_ptr<Model::iStore> store) { fStore = std::move(store); }
    // Steps the noise relations by elapsed (when tickNoise is set) and flushes the queued
    // relations.
    void doSync(float /*elapsed*/, bool /*tickNoise*/) {}

private:
    std::shared_ptr<Model::iStore> fStore;
};
