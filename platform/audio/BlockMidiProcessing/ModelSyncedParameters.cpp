/*
 * Ties block members to float rows of the store. Registration finds or creates a row, records it
 * under its user id, attaches the observer handle and reads the value once; later changes arrive
 * when flushParameters is called. Both paths end in objectChanged, which stores the value and then
 * calls the parameterChanged hook. Declared parameters go through the derived class's
 * describeParameter table, while indexed ones are written straight to the caller's float pointers.
 * User ids start at 0 for declared parameters and go on from fCount for indexed ones, so the
 * number alone selects the path.
 */
#include "ModelSyncedParameters.h"

#include <cstdio>

#include "BlockParams.h"

abcModelSyncedParameters::abcModelSyncedParameters(const std::shared_ptr<Model::iStore>& store,
                                                   const std::string& prefix, int32_t count)
    : fSyncedStore(store), fPrefix(prefix), fCount(count < 0 ? 0 : count)
{
}

abcModelSyncedParameters::~abcModelSyncedParameters()
{
    // The registrations end with the handle; drop it before the observer goes.
    fHandle.reset();
}

void abcModelSyncedParameters::parameterChanged(int32_t, int32_t, int32_t) {}

void abcModelSyncedParameters::ensureHandle()
{
    if (!fHandle && fSyncedStore)
        fHandle = fSyncedStore->createObserverHandle(this, false);
}

int32_t abcModelSyncedParameters::registerRow(const std::string& name, float defaultValue, int32_t userId,
                                              bool addToBlockSet, bool addToStateSet)
{
    int32_t row = fSyncedStore->find(name);
    // Only a missing row receives the default; a row that exists keeps its value, and the member
    // takes that value below.
    if (row == -1) {
        row = fSyncedStore->findOrCreate(name, Model::kFloatRow);
        fSyncedStore->setFloat(row, defaultValue);
    }
    // Ids may leave gaps: the slots between read -1, which getParameterRow also gives for an id
    // out of range.
    if (static_cast<int32_t>(fRows.size()) <= userId)
        fRows.resize(static_cast<size_t>(userId) + 1, -1);
    fRows[static_cast<size_t>(userId)] = row;
    fSyncedStore->addListener(fHandle, row, userId, nullptr, false);
    // Reads the row directly, so the member is current before the first flush. The hook therefore
    // already runs during registration.
    objectChanged(row, userId);
    Block::registerParamRow(fSyncedStore, addToBlockSet, Block::blockSetName(fPrefix), name, defaultValue,
                            addToStateSet);
    return row;
}

// Calls the pure virtual describeParameter, so it can run from the derived class's constructor at
// the earliest, not from this base's.
void abcModelSyncedParameters::registerParameters(bool addToBlockSet, bool addToStateSet)
{
    if (!fSyncedStore)
        return;
    ensureHandle();
    for (int32_t i = 0; i < fCount; ++i) {
        const char* name = nullptr;
        float defaultValue = -1.0f;
        describeParameter(i, &name, nullptr, nullptr, nullptr, &defaultValue);
        registerRow(fPrefix + (name ? name : ""), defaultValue, i, addToBlockSet, addToStateSet);
    }
}

// The raw target pointers are kept and written on later changes, so the array has to outlive the
// registration.
int32_t abcModelSyncedParameters::registerIndexedParameters(bool addToBlockSet, bool addToStateSet, float* targets,
                                                            const char* format, int32_t count, float defaultValue)
{
    const int32_t first = fCount + static_cast<int32_t>(fIndexedTargets.size());
    if (!fSyncedStore || !targets || !format)
        return first;
    ensureHandle();
    for (int32_t k = 1; k <= count; ++k) {
        char name[256];
        std::snprintf(name, sizeof name, format, static_cast<int>(k));
        const int32_t userId = fCount + static_cast<int32_t>(fIndexedTargets.size());
        // The target must be in the list before registerRow, whose immediate read looks it up by
        // user id - fCount. With 28 declared parameters the first indexed id is 28 and finds
        // target 0.
        fIndexedTargets.push_back(targets + (k - 1));
        registerRow(fPrefix + name, defaultValue, userId, addToBlockSet, addToStateSet);
    }
    return first;
}

void abcModelSyncedParameters::objectChanged(int32_t row, int32_t userId)
{
    int32_t type = -1;
    if (userId >= 0 && userId < fCount) {
        // Asks the table for the type first, because newValue must point to a value of the
        // member's own width.
        describeParameter(userId, nullptr, nullptr, nullptr, &type, nullptr);
        const float f = fSyncedStore->getFloat(row);
        if (type == kSyncedFloat) {
            describeParameter(userId, nullptr, nullptr, &f, nullptr, nullptr);
        } else if (type == kSyncedBool) {
            // A NaN is neither below nor above 0: false.
            const bool b = f < 0.0f || f > 0.0f;
            describeParameter(userId, nullptr, nullptr, &b, nullptr, nullptr);
        }
    } else {
        const int32_t k = userId - fCount;
        if (k >= 0 && k < static_cast<int32_t>(fIndexedTargets.size()))
            *fIndexedTargets[static_cast<size_t>(k)] = fSyncedStore->getFloat(row);
        type = kSyncedFloat;
    }
    parameterChanged(userId, type, row);
}

int32_t abcModelSyncedParameters::flushParameters()
{
    return fHandle ? fSyncedStore->flushObserver(fHandle) : 0;
}

int32_t abcModelSyncedParameters::getParameterRow(int32_t userId) const
{
    return userId >= 0 && userId < static_cast<int32_t>(fRows.size()) ? fRows[static_cast<size_t>(userId)] : -1;
}

int32_t abcModelSyncedParameters::integerParameter(float value)
{
    if (!(value == value))
        return 0;
    if (value > 1.0e9f)
        return 1000000000;
    if (value < -1.0e9f)
        return -1000000000;
    // Truncates towards zero, so -2.7 gives -2. The tests above keep the value inside the int32_t
    // range.
    return static_cast<int32_t>(value);
}

void abcModelSyncedParameters::describeFloat(float& member, const char* memberName, float memberDefault,
                                             const char** name, void* value, const void* newValue, int32_t* type,
                                             float* defaultValue)
{
    if (name)
        *name = memberName;
    if (value)
        *static_cast<float*>(value) = member;
    if (newValue)
        member = *static_cast<const float*>(newValue);
    if (type)
        *type = kSyncedFloat;
    if (defaultValue)
        *defaultValue = memberDefault;
}

void abcModelSyncedParameters::describeBool(bool& member, const char* memberName, float memberDefault,
                                            const char** name, void* value, const void* newValue, int32_t* type,
                                            float* defaultValue)
{
    if (name)
        *name = memberName;
    // The old value is copied out before a new one is stored, so a call that passes both pointers
    // swaps them in one step.
    if (value)
        *static_cast<bool*>(value) = member;
    if (newValue)
        member = *static_cast<const bool*>(newValue);
    if (type)
        *type = kSyncedBool;
    if (defaultValue)
        *defaultValue = memberDefault;
}
