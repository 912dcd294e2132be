#pragma once
// A mixin that mirrors a block's fixed, numbered parameter list in float rows
// of the store ("<prefix><name>") and keeps block members current through a
// queued observer handle of its own, which the block flushes on the audio
// thread before it reads its parameters.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Model.h"

// Parameter types of describeParameter.
enum : int32_t { kSyncedFloat = 0, kSyncedBool = 1 };

class abcModelSyncedParameters : public Model::iObserver {
public:
    // count: the number of declared parameters (indexes 0 to count - 1).
    abcModelSyncedParameters(const std::shared_ptr<Model::iStore>& store, const std::string& prefix, int32_t count);
    ~abcModelSyncedParameters() override;
    abcModelSyncedParameters(const abcModelSyncedParameters&) = delete;
    abcModelSyncedParameters& operator=(const abcModelSyncedParameters&) = delete;

    // A parameter row changed (or registration reads it first): updates the
    // member, then calls parameterChanged.
    void objectChanged(int32_t row, int32_t userId) override;

    // Hook after a member was updated. type is -1 for an index the table does
    // not describe.
    virtual void parameterChanged(int32_t index, int32_t type, int32_t row);

    // The block's parameter table. For an index of the table it writes, through
    // every pointer that is not null: the name without prefix (a text that
    // lives as long as the block), the member's value (one byte for a bool, a
    // float otherwise), the type (kSyncedFloat or kSyncedBool) and the default;
    // with newValue it stores that value (same width) into the member. For any
    // other index it writes nothing.
    virtual void describeParameter(int32_t index, const char** name, void* value, const void* newValue,
                                   int32_t* type, float* defaultValue) = 0;

    // Creates the rows of the declared parameters (a missing row gets the
    // default), listens to them, reads each at once, and registers them in
    // "Set_" + (prefix without its last character), and "Set_State", as the
    // flags ask; a ".Default" row is made unless the default is -9876.
    void registerParameters(bool addToBlockSet, bool addToStateSet);
    // Registers count further float parameters named by format applied to 1 to
    // count, whose values go to targets[0] to targets[count - 1]. Returns the
    // user id of the first.
    int32_t registerIndexedParameters(bool addToBlockSet, bool addToStateSet, float* targets, const char* format,
                                      int32_t count, float defaultValue);

    const std::shared_ptr<Model::iObserverHandle>& getObserverHandle() const { return fHandle; }
    // Delivers the pending parameter changes on the calling thread; returns how many.
    int32_t flushParameters();
    // The row of a declared or indexed parameter, or -1.
    int32_t getParameterRow(int32_t userId) const;
    int32_t getParameterCount() const { return fCount; }

    // The integer part of a parameter value, NaN as 0 and saturated at
    // +-1e9: rows hold any float, and converting an out-of-range float is
    // undefined.
    static int32_t integerParameter(float value);

    // Helpers for describeParameter implementations.
    static void describeFloat(float& member, const char* memberName, float memberDefault, const char** name,
                              void* value, const void* newValue, int32_t* type, float* defaultValue);
    static void describeBool(bool& member, const char* memberName, float memberDefault, const char** name,
                             void* value, const void* newValue, int32_t* type, float* defaultValue);

protected:
    std::shared_ptr<Model::iStore> fSyncedStore;
    std::shared_ptr<Model::iObserverHandle> fHandle;
    std::string fPrefix;
    int32_t fCount;
    // Row of each parameter by user id (declared first, then indexed).
    std::vector<int32_t> fRows;
    // Targets of the indexed parameters, by user id - fCount.
    std::vector<float*> fIndexedTargets;

private:
    int32_t registerRow(const std::string& name, float defaultValue, int32_t userId, bool addToBlockSet,
                        bool addToStateSet);
    void ensureHandle();
};
