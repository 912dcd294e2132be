#pragma once
// Parameter rows of blocks: a block's row for a name is modelPrefix + name; its
// own parameter set is "Set_" + the prefix without its last character; the set
// "State" lists what the plug-in state saves. Views bind to those rows here.
#include <memory>
#include <string>

#include "BlockInterfaces.h"

namespace Model {
class cFloatWrap;
class cFloatParam;
}  // namespace Model

namespace Block {

// The default that marks a parameter without a ".Default" row.
constexpr float kNoDefaultValue = -9876.0f;

// Finds or creates modelPrefix + name (a new row holds the default), binds the
// view through the parameter handle; a new row joins the block's set (and
// "State") as the data asks and gets its ".Default" row. Returns the row.
int32_t bindFloatWrap(Model::cFloatWrap& view, const cConstructData& data, const char* name, float defaultValue);
// The same for a float parameter whose range, taper and default come from its
// ".meta" row (created from metaText when missing); no ".Default" row.
void bindFloatParam(Model::cFloatParam& view, const cConstructData& data, const char* name,
                    const std::string& metaText);
// A value the block writes for the user interface: found or created with the
// initial value (and "<row>.AudioToGui" = 1 when asked); no set membership.
int32_t bindOutputFloatWrap(Model::cFloatWrap& view, const cConstructData& data, const char* name,
                            float initialValue, bool audioToGui);
// With addToBlockSet: adds the row to "State" (when addToStateSet) and to the
// set; then, unless the default is kNoDefaultValue, creates "<row>.Default"
// when missing. Throws "No such model param: <row>" when a set needs a row
// that does not exist.
void registerParamRow(const std::shared_ptr<Model::iStore>& store, bool addToBlockSet, const std::string& setName,
                      const std::string& rowName, float defaultValue, bool addToStateSet);
// Adds the row's number to "Set_" + setName (created as an empty text when
// missing) unless it is there already.
void addParamToSet(const std::shared_ptr<Model::iStore>& store, const std::string& setName,
                   const std::string& rowName);
// The block's own set name: the prefix without its last character.
std::string blockSetName(const std::string& modelPrefix);

}  // namespace Block
