/*
 * Binds a block's parameter views to store rows named by the model prefix plus the parameter name.
 * The parameter binders note whether the row exists before they bind, because only a new row may
 * join the block's set and "State". Output values take a shorter path through bindOutputFloatWrap,
 * which touches neither sets nor default rows.
 */
#include "BlockParams.h"

#include "Model.h"

namespace Block {

std::string blockSetName(const std::string& modelPrefix)
{
    // Drops the last character, whatever it is: "Osc1." gives "Osc1".
    return modelPrefix.empty() ? std::string() : modelPrefix.substr(0, modelPrefix.size() - 1);
}

void addParamToSet(const std::shared_ptr<Model::iStore>& store, const std::string& setName,
                   const std::string& rowName)
{
    const std::string setRowName = "Set_" + setName;
    int32_t setRow = store->find(setRowName);
    if (setRow == -1) {
        setRow = store->findOrCreate(setRowName, Model::kObjectRow);
        store->setData(setRow, "", -1);
    }
    // The set stores row numbers, not names, so the parameter's row must exist by now.
    const int32_t row = Model::requireRow(*store, rowName);
    Model::appendRawDataInts(*store, setRow, std::vector<int32_t>{row}, true);
}

void registerParamRow(const std::shared_ptr<Model::iStore>& store, bool addToBlockSet, const std::string& setName,
                      const std::string& rowName, float defaultValue, bool addToStateSet)
{
    // "State" depends on the block set: addToStateSet alone has no effect.
    if (addToBlockSet) {
        if (addToStateSet)
            addParamToSet(store, "State", rowName);
        addParamToSet(store, setName, rowName);
    }
    if (defaultValue != kNoDefaultValue) {
        const std::string defaultName = rowName + ".Default";
        // An existing ".Default" row keeps its value.
        if (store->find(defaultName) == -1)
            store->setFloat(store->findOrCreate(defaultName, Model::kFloatRow), defaultValue);
    }
}

int32_t bindFloatWrap(Model::cFloatWrap& view, const cConstructData& data, const char* name, float defaultValue)
{
    const std::string rowName = data.fModelPrefix + name;
    int32_t row = data.fStore->find(rowName);
    const bool isNew = row == -1;
    if (isNew) {
        row = data.fStore->findOrCreate(rowName, Model::kFloatRow);
        // Only a new row receives the default; an existing one keeps its current value.
        data.fStore->setFloat(row, defaultValue);
    }
    view.bind(data.fStore, row, data.fParameterHandle);
    // With isNew false the row joins no set, so binding it again adds no second entry, but a
    // missing ".Default" row is still created.
    registerParamRow(data.fStore, data.fAddToBlockSet && isNew, blockSetName(data.fModelPrefix), rowName,
                     defaultValue, data.fAddToStateSet && isNew);
    return row;
}

void bindFloatParam(Model::cFloatParam& view, const cConstructData& data, const char* name,
                    const std::string& metaText)
{
    const std::string rowName = data.fModelPrefix + name;
    // Has to be read before the bind, after which the row could exist and no longer count as new.
    const bool isNew = data.fStore->find(rowName) == -1;
    view.bind(data.fStore, rowName.c_str(), -1, data.fParameterHandle, metaText.c_str(), true);
    registerParamRow(data.fStore, data.fAddToBlockSet && isNew, blockSetName(data.fModelPrefix), rowName,
                     kNoDefaultValue, data.fAddToStateSet && isNew);
}

int32_t bindOutputFloatWrap(Model::cFloatWrap& view, const cConstructData& data, const char* name,
                            float initialValue, bool audioToGui)
{
    const std::string rowName = data.fModelPrefix + name;
    const int32_t row = Model::findOrCreateFloat(*data.fStore, rowName, initialValue, audioToGui);
    view.bind(data.fStore, row, data.fParameterHandle);
    return row;
}

}  // namespace Block
